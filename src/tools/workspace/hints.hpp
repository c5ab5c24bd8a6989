// The texts the workspace tools add to a failure about a path: the short listing of a
// directory, and the hint closing a "does not exist" failure of read_file and list_directory.
//
// Hints stay inside the working directory: a directory is listed only when it lies lexically
// within it (no ".." climbing out), and a suggestion is always a path under it. Blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "prompts/directives.hpp"

namespace tarnwick::tools::workspace {

// At most this many names are listed; the rest are counted in "… and {} more".
inline constexpr std::size_t kListedEntries = 100;

// The names in `dir` (links followed to mark directories with "/"), sorted by bytes, at most
// 100 plus "… and {} more", joined by "\n  "; none when the directory cannot be opened.
// Entries that cannot be read are left out.
std::optional<std::string> directory_entries(const std::filesystem::path& dir);

// A path under `working_dir` that exists and ends in the names of `path` (all of them, then
// all but the first, and so on), or none.
std::optional<std::filesystem::path> suggest_path(const std::filesystem::path& working_dir,
                                                  const std::filesystem::path& path);

// The hint for the joined `path` that does not exist: the nearest existing directory's
// listing ("path_hint_directory_listed"), a suggestion ("path_hint_suggestion"), or the
// working directory ("path_hint_working_directory").
std::string not_found_hint(const std::filesystem::path& working_dir,
                           const std::filesystem::path& path,
                           const prompts::DirectiveStore& directives);

}  // namespace tarnwick::tools::workspace
