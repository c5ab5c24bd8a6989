#include "agents/knowledge/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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
  return path.size() == root.size() || path[root.size()] == '/';
}

std::expected<std::string, IoError> read_text(const std::filesystem::path& path) {
  auto bytes = persistence::read_file(path);
  if (!bytes) return bytes;
  if (!text::is_valid_utf8(*bytes))
    return std::unexpected(IoError::other("stream did not contain valid UTF-8"));
  return bytes;
}

// ---- Listing ----

std::expected<Listing, IoError> Listing::adopt(int fd) {
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  return Listing(dir);
}

std::expected<Listing, IoError> Listing::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return adopt(fd);
}

std::expected<Listing, IoError> Listing::open_at(int parent, const char* name) {
  int fd;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return adopt(fd);
}

Listing::~Listing() {
  if (dir_ != nullptr) ::closedir(dir_);
}

int Listing::fd() const {
  return ::dirfd(dir_);
}

std::expected<struct stat, IoError> Listing::identity() const {
  struct stat st {};
  if (::fstat(fd(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return st;
}

std::expected<std::optional<std::string>, IoError> Listing::next() {
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(IoError::from_errno(errno));
      return std::nullopt;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return std::string(name);
  }
}

}  // namespace tarnwick::knowledge::files
