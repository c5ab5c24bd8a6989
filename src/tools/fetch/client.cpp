#include "tools/fetch/client.hpp"

namespace tarnwick::tools::fetch {

std::expected<Send, std::string> make_sender(const FetchTool&) {
  // The providers' HTTP transport is not in this build yet; fetching waits for it.
  return std::unexpected(std::string("no HTTP transport is available in this build"));
}

}  // namespace tarnwick::tools::fetch
