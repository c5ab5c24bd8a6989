#include "tools/workspace/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "tools/workspace/os_error.hpp"

namespace tarnwick::tools::workspace {

FileKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Symlink;
  if (S_ISREG(mode)) return FileKind::Regular;
  return FileKind::Other;
}

// `name_` is the tail of the walker's path buffer, so its bytes end in a NUL and can be
// handed to the system calls as they are.
std::expected<const struct stat*, int> WalkEntry::lstat() const {
  if (!have_lstat_) {
    have_lstat_ = true;
    if (::fstatat(dir_fd_, name_.data(), &lstat_, AT_SYMLINK_NOFOLLOW) != 0) lstat_error_ = errno;
  }
  if (lstat_error_ != 0) return std::unexpected(lstat_error_);
  return &lstat_;
}

std::expected<const struct stat*, int> WalkEntry::stat() const {
  if (kind_ != FileKind::Symlink) return lstat();
  if (!have_stat_) {
    have_stat_ = true;
    if (::fstatat(dir_fd_, name_.data(), &stat_, 0) != 0) stat_error_ = errno;
  }
  if (stat_error_ != 0) return std::unexpected(stat_error_);
  return &stat_;
}

bool WalkEntry::leads_to_directory() const {
  if (kind_ == FileKind::Directory) return true;
  if (kind_ != FileKind::Symlink) return false;
  auto st = stat();
  return st && S_ISDIR((*st)->st_mode);
}

std::string WalkError::message() const {
  return os_error_text(error);
}

WalkStep WalkVisitor::error(const WalkError&) {
  return WalkStep::Next;
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

int open_at_retrying(int dir_fd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

struct Pending {
  std::string name;
  unsigned char type;
};

// One directory on the current path.
struct Level {
  DIR* dir = nullptr;  // the open stream, or null once closed
  int fd = -1;         // the stream's descriptor, a reopened one, or -1 when closed
  bool buffered = false;
  std::vector<Pending> pending;  // names read ahead when the stream was closed
  std::size_t next = 0;
  int pending_error = 0;  // a read failure met while reading ahead, reported after them
  dev_t dev = 0;
  ino_t ino = 0;
  std::size_t path_len = 0;  // its path is the first `path_len` bytes of the walker's buffer
  std::string name;          // its name in its parent ("" for the root)
  bool through_link = false;
};

std::optional<FileKind> kind_of_dirent(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return FileKind::Directory;
    case DT_LNK:
      return FileKind::Symlink;
    case DT_REG:
      return FileKind::Regular;
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return FileKind::Other;
  }
}

}  // namespace

class Walker {
 public:
  Walker(const std::filesystem::path& root, WalkVisitor& visitor, WalkOptions options)
      : root_(root), visitor_(visitor), options_(options) {
    if (options_.max_open < 2) options_.max_open = 2;
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
  ~Walker() {
    while (!stack_.empty()) pop();
  }

  WalkEnd run() {
    const int fd = open_at_retrying(AT_FDCWD, root_.c_str(), kDirFlags);
    if (fd < 0) return report(WalkError::Op::OpenDirectory, 0, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return report(WalkError::Op::OpenDirectory, 0, err);
    }
    if (!push(fd, st, std::string(), false)) return report(WalkError::Op::OpenDirectory, 0, errno);

    while (!stack_.empty()) {
      if (options_.stop && options_.stop->load(std::memory_order_acquire)) return WalkEnd::Stopped;
      const std::size_t top = stack_.size() - 1;

      unsigned char type = DT_UNKNOWN;
      int read_error = 0;
      if (!next_name(top, type, read_error)) {
        const std::size_t len = stack_[top].path_len;
        pop();
        if (read_error != 0 &&
            report(WalkError::Op::ReadDirectory, len, read_error) == WalkEnd::Stopped)
          return WalkEnd::Stopped;
        continue;
      }
      if (stack_[top].fd < 0 && !reopen(top)) {
        const int err = errno;
        const std::size_t len = stack_[top].path_len;
        pop();
        if (report(WalkError::Op::OpenDirectory, len, err) == WalkEnd::Stopped)
          return WalkEnd::Stopped;
        continue;
      }

      WalkEntry entry;
      entry.path_ = path_;
      entry.name_ = std::string_view(path_).substr(name_start_);
      entry.depth_ = stack_.size();
      entry.dir_fd_ = stack_[top].fd;
      if (auto kind = kind_of_dirent(type)) {
        entry.kind_ = *kind;
      } else {
        auto st = entry.lstat();
        if (!st) {
          if (report(WalkError::Op::ReadEntry, path_.size(), st.error()) == WalkEnd::Stopped)
            return WalkEnd::Stopped;
          continue;
        }
        entry.kind_ = kind_of_mode((*st)->st_mode);
      }

      const WalkStep step = visitor_.entry(entry);
      if (step == WalkStep::Stop) return WalkEnd::Stopped;
      if (step == WalkStep::Descend &&
          (entry.kind_ == FileKind::Directory || entry.kind_ == FileKind::Symlink)) {
        if (descend(top, entry.kind_ == FileKind::Symlink) == WalkEnd::Stopped)
          return WalkEnd::Stopped;
      }
    }
    return WalkEnd::Completed;
  }

 private:
  // Reports a failure at the first `path_len` bytes of the path buffer; Stopped when the
  // visitor asks to stop.
  WalkEnd report(WalkError::Op op, std::size_t path_len, int err) {
    WalkError error{op, path_.substr(0, path_len), err};
    if (visitor_.error(error) == WalkStep::Stop) return WalkEnd::Stopped;
    return WalkEnd::Completed;
  }

  // Takes the next name of the directory at `index` into the path buffer; false at its end
  // (with `read_error` set when reading failed).
  bool next_name(std::size_t index, unsigned char& type, int& read_error) {
    Level& level = stack_[index];
    while (true) {
      const char* name = nullptr;
      if (level.buffered) {
        if (level.next >= level.pending.size()) {
          read_error = level.pending_error;
          return false;
        }
        const Pending& p = level.pending[level.next++];
        name = p.name.c_str();
        type = p.type;
      } else {
        errno = 0;
        const dirent* de = ::readdir(level.dir);
        if (de == nullptr) {
          read_error = errno;
          return false;
        }
        name = de->d_name;
        type = de->d_type;
      }
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      path_.resize(level.path_len);
      if (!path_.empty()) path_.push_back('/');
      name_start_ = path_.size();
      path_.append(name);
      return true;
    }
  }

  // Opens the entry just reported (the tail of the path buffer) as a directory and makes it
  // the top of the stack, unless that would close a cycle.
  WalkEnd descend(std::size_t parent, bool through_link) {
    if (open_count_ >= options_.max_open) close_oldest(parent);
    const std::string name(std::string_view(path_).substr(name_start_));
    int flags = kDirFlags;
    if (!through_link) flags |= O_NOFOLLOW;
    const int fd = open_at_retrying(stack_[parent].fd, name.c_str(), flags);
    if (fd < 0) return report(WalkError::Op::OpenDirectory, path_.size(), errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return report(WalkError::Op::OpenDirectory, path_.size(), err);
    }
    for (const Level& level : stack_) {
      if (level.dev == st.st_dev && level.ino == st.st_ino) {
        ::close(fd);
        return WalkEnd::Completed;
      }
    }
    if (!push(fd, st, name, through_link))
      return report(WalkError::Op::OpenDirectory, path_.size(), errno);
    return WalkEnd::Completed;
  }

  // Pushes an open directory descriptor (taken over, also on failure).
  bool push(int fd, const struct stat& st, std::string name, bool through_link) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return false;
    }
    Level level;
    level.dir = dir;
    level.fd = fd;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    level.path_len = path_.size();
    level.name = std::move(name);
    level.through_link = through_link;
    stack_.push_back(std::move(level));
    ++open_count_;
    return true;
  }

  void release(Level& level) {
    if (level.dir != nullptr) {
      ::closedir(level.dir);
      level.dir = nullptr;
      --open_count_;
    } else if (level.fd >= 0) {
      ::close(level.fd);
      --open_count_;
    }
    level.fd = -1;
  }

  void pop() {
    release(stack_.back());
    stack_.pop_back();
  }

  // Frees one descriptor: the oldest directory holding one, other than `keep`, reads the rest
  // of its names into memory and closes.
  void close_oldest(std::size_t keep) {
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      Level& level = stack_[i];
      if (i == keep || level.fd < 0) continue;
      if (level.dir != nullptr && !level.buffered) {
        while (true) {
          errno = 0;
          const dirent* de = ::readdir(level.dir);
          if (de == nullptr) {
            level.pending_error = errno;
            break;
          }
          level.pending.push_back({de->d_name, de->d_type});
        }
        level.buffered = true;
      }
      release(level);
      return;
    }
  }

  // Gives the directory at `index` a descriptor again, opening it name by name from the
  // nearest ancestor that holds one (or from the root's path) and checking each step's
  // device and inode. False with errno set on failure.
  bool reopen(std::size_t index) {
    if (open_count_ >= options_.max_open) close_oldest(index);
    std::size_t from = index;
    while (from > 0 && stack_[from].fd < 0) --from;
    int fd = stack_[from].fd;
    bool owned = false;
    if (fd < 0) {
      fd = open_at_retrying(AT_FDCWD, root_.c_str(), kDirFlags);
      if (fd < 0 || !matches(fd, stack_[0])) return fail_reopen(fd, true);
      owned = true;
    }
    for (std::size_t i = from + 1; i <= index; ++i) {
      int flags = kDirFlags;
      if (!stack_[i].through_link) flags |= O_NOFOLLOW;
      const int next = open_at_retrying(fd, stack_[i].name.c_str(), flags);
      const int err = errno;
      if (owned) ::close(fd);
      if (next < 0) {
        errno = err;
        return false;
      }
      fd = next;
      owned = true;
      if (!matches(fd, stack_[i])) return fail_reopen(fd, true);
    }
    if (!owned) return true;  // already held one
    stack_[index].fd = fd;
    ++open_count_;
    return true;
  }

  static bool matches(int fd, const Level& level) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (st.st_dev == level.dev && st.st_ino == level.ino) return true;
    errno = ESTALE;  // the tree changed under the walk
    return false;
  }

  static bool fail_reopen(int fd, bool owned) {
    const int err = errno;
    if (fd >= 0 && owned) ::close(fd);
    errno = err;
    return false;
  }

  const std::filesystem::path& root_;
  WalkVisitor& visitor_;
  WalkOptions options_;
  std::vector<Level> stack_;
  std::size_t open_count_ = 0;
  std::string path_;
  std::size_t name_start_ = 0;
};

WalkEnd walk(const std::filesystem::path& root, WalkVisitor& visitor, WalkOptions options) {
  Walker walker(root, visitor, options);
  return walker.run();
}

}  // namespace tarnwick::tools::workspace
