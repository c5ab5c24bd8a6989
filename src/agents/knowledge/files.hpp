// File-system helpers of the knowledge store (internal): the page-file name rule, the real
// location of a path and the containment test that keeps reads and deletions inside the
// store. Directories are read and walked with the OS room's `os::Directory` and `os::walk`.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "persistence/persistence.hpp"

namespace tarnwick::knowledge::files {

// True when the name's extension is exactly "md" (a name whose only dot leads has none).
bool has_md_extension(std::string_view name);

// The path with every symbolic link resolved (realpath), or the OS error.
std::expected<std::string, IoError> real_path(const std::filesystem::path& path);

// True when `path` is `root` or lies below it (both real paths).
bool within(std::string_view root, std::string_view path);

// Reads a whole file as UTF-8 text: the read's error, or "stream did not contain valid
// UTF-8".
std::expected<std::string, IoError> read_text(const std::filesystem::path& path);

}  // namespace tarnwick::knowledge::files
