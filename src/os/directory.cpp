/*
 * Wraps a `DIR*` stream: `open_at` opens a descriptor and hands it to `adopt`, which builds the
 * stream that `next` reads until `close`.
 */
#include "os/directory.hpp"

#include <cerrno>

namespace tarnwick::os {

std::expected<Directory, int> Directory::open_at(int at, const char* name, int flags) {
  Fd fd(openat(at, name, flags | O_DIRECTORY));
  if (!fd) return std::unexpected(errno);
  return adopt(std::move(fd));
}

std::expected<Directory, int> Directory::adopt(Fd fd) {
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return std::unexpected(errno);  // `fd` closes it
  // The stream owns the descriptor from here on; if `fd` kept it, it would be closed twice.
  fd.release();
  return Directory(dir);
}

int Directory::fd() const {
  return dir_ == nullptr ? -1 : ::dirfd(dir_);
}

std::expected<std::optional<Directory::Entry>, int> Directory::next() {
  if (dir_ == nullptr) return std::unexpected(EBADF);
  while (true) {
    // readdir answers null both at the end and on failure, and only errno tells them apart, so a
    // stale value must be cleared first.
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      return std::nullopt;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    return Entry{name, entry->d_type};
  }
}

void Directory::close() {
  if (dir_ != nullptr) ::closedir(std::exchange(dir_, nullptr));
}

}  // namespace tarnwick::os
