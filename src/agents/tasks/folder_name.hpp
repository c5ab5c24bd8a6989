// The rule for task ids that become folder names of the session directory.
#pragma once

#include <string_view>

namespace tarnwick::tasks {

// True when `id` is one plain path component: not empty, not "." or "..", and without "/",
// "\" or NUL. A task id names `<dir>/tasks/<id>` and the files in it, so an id that is not
// one could reach outside that folder.
inline bool is_folder_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace tarnwick::tasks
