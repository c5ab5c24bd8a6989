/*
 * Decides which names count as pages, finds where a path really lies and whether that is under a
 * given root, and reads files as checked UTF-8. The containment test compares characters only, so
 * callers pass both sides through real_path first.
 */
#include "agents/knowledge/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "text/text.hpp"

namespace tarnwick::knowledge::files {

bool has_md_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "md";
}

std::expected<std::string, IoError> real_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::unexpected(IoError::from_errno(errno));
  return std::string(resolved.get());
}

bool within(std::string_view root, std::string_view path) {
  if (root == "/") return path.starts_with('/');
  if (!path.starts_with(root)) return false;
  // The byte after the root must be a slash: with root /a/kb, /a/kb/x passes and /a/kb2 does not.
  return path.size() == root.size() || path[root.size()] == '/';
}

std::expected<std::string, IoError> read_text(const std::filesystem::path& path) {
  auto bytes = persistence::read_file(path);
  if (!bytes) return bytes;
  if (!text::is_valid_utf8(*bytes))
    return std::unexpected(IoError::other("stream did not contain valid UTF-8"));
  return bytes;
}

}  // namespace tarnwick::knowledge::files
