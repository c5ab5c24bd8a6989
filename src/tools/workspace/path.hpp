// Paths as the workspace tools treat them: byte strings, joined and compared lexically.
//
// A path argument is joined to the agent's working directory (`join_path`); nothing resolves
// links, removes "." or "..", or confines the result. The component rules below read a path
// the way people write one: a leading "/" is the root, pieces between slashes are names,
// empty pieces and "." pieces are no components (except a leading "." of a relative path),
// ".." is a component of its own. They never touch the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tools::workspace {

// `path` under `working_dir`: an absolute `path` replaces it; otherwise it is appended after
// one "/" (none when `working_dir` is empty or already ends in "/"). An empty `path` gives the
// working directory with a trailing "/".
std::filesystem::path join_path(const std::filesystem::path& working_dir, std::string_view path);

struct Component {
  enum class Kind { Root, CurDir, ParentDir, Normal };
  Kind kind;
  std::string_view text;  // a view into the path the component was read from
};

// The lexical components of `path`, in order.
std::vector<Component> components(std::string_view path);

// True when the components of `base` are the leading components of `path`.
bool starts_with(std::string_view path, std::string_view base);

// True when `path` starts with `base` and its components after `base` never climb above it:
// each ".." takes back a name before it, so "base/src/.." lies within, "base/src/../.." not.
bool lies_within(std::string_view path, std::string_view base);

// What follows `base` in `path`, as written there (leading and trailing separators and "."
// pieces trimmed), when `path` starts with `base`; "" when they are equal.
std::optional<std::string_view> strip_prefix(std::string_view path, std::string_view base);

// The path without its last component (as written, trailing separators trimmed); none for
// the root alone and for the empty path. "a" has the parent "".
std::optional<std::string_view> parent(std::string_view path);

// The names of `path`: its components without the root, "." and "..".
std::vector<std::string_view> names(std::string_view path);

// The text form shown to a model: invalid UTF-8 becomes U+FFFD.
std::string display(std::string_view path);

}  // namespace tarnwick::tools::workspace
