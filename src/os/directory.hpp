// Reading a directory entry by entry over a descriptor of its own.
//
//   auto dir = os::Directory::open_at(AT_FDCWD, "pages");
//   if (!dir) return os::error_text(dir.error());
//   while (true) {
//     auto entry = dir->next();
//     if (!entry) return os::error_text(entry.error());
//     if (!*entry) break;
//     use((*entry)->name, (*entry)->type);
//   }
//
// "." and ".." are never reported; the rest comes in the order the file system lists it.
// Failures are error numbers, shown through `os::error_text`.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <expected>
#include <optional>
#include <utility>

#include "os/fd.hpp"

namespace tarnwick::os {

class Directory {
 public:
  struct Entry {
    const char* name;    // NUL-terminated; valid until the next `next` or the close
    unsigned char type;  // d_type: DT_DIR, DT_REG, DT_LNK, ..., DT_UNKNOWN when not told
  };

  Directory() = default;  // not open
  // Opens `name` in the directory `at` (a descriptor, or AT_FDCWD) as a directory, with
  // O_DIRECTORY and O_CLOEXEC added to `flags` (links followed unless O_NOFOLLOW is there).
  static std::expected<Directory, int> open_at(int at, const char* name, int flags = O_RDONLY);
  // Reads the open directory `fd`, which it takes over (closed when it cannot be read).
  static std::expected<Directory, int> adopt(Fd fd);

  Directory(Directory&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  Directory& operator=(Directory&& other) noexcept {
    if (this != &other) {
      close();
      dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() { close(); }

  bool is_open() const { return dir_ != nullptr; }
  // The descriptor (for `openat`, `fstatat`, `unlinkat`); -1 when not open.
  int fd() const;
  // The next entry; none at the end; the error number when reading fails.
  std::expected<std::optional<Entry>, int> next();
  void close();

 private:
  explicit Directory(DIR* dir) : dir_(dir) {}
  DIR* dir_ = nullptr;
};

}  // namespace tarnwick::os
