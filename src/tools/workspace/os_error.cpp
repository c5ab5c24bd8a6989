/*
 * Turns an errno value into text by letting `IoError` word it.
 */
#include "tools/workspace/os_error.hpp"

#include "persistence/persistence.hpp"

namespace tarnwick::tools::workspace {

std::string os_error_text(int err) {
  return IoError::from_errno(err).message();
}

}  // namespace tarnwick::tools::workspace
