#include "os/walk.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "os/directory.hpp"
#include "os/fd.hpp"

namespace tarnwick::os {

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
  return error_text(error);
}

WalkStep WalkVisitor::error(const WalkError&) {
  return WalkStep::Next;
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK;

// A directory just opened, with its identity.
struct OpenDir {
  Fd fd;
  struct stat st {};
};

// Opens `name` in the directory `at` with `flags` and reads its device and inode.
std::expected<OpenDir, int> open_dir(int at, const char* name, int flags) {
  OpenDir out{Fd(openat(at, name, flags))};
  if (!out.fd) return std::unexpected(errno);
  if (fstat(out.fd.get(), out.st) != 0) return std::unexpected(errno);
  return out;
}

bool same_directory(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

struct Pending {
  std::string name;
  unsigned char type;
};

// One directory on the current path.
struct Level {
  Directory stream;  // open until its names are read ahead
  Fd reopened;       // the descriptor a directory read ahead got back, if any
  bool buffered = false;
  std::vector<Pending> pending;  // names read ahead when the stream was closed
  std::size_t next = 0;
  int pending_error = 0;  // a read failure met while reading ahead, reported after them
  dev_t dev = 0;
  ino_t ino = 0;
  std::size_t path_len = 0;  // its path is the first `path_len` bytes of the walker's buffer
  std::string name;          // its name in its parent ("" for the root)
  bool through_link = false;

  // The stream's descriptor, a reopened one, or -1 when closed.
  int fd() const { return stream.is_open() ? stream.fd() : reopened.get(); }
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
    auto root = open_dir(AT_FDCWD, root_.c_str(), kDirFlags);
    if (!root) return report(WalkError::Op::OpenDirectory, 0, root.error());
    if (int err = push(std::move(root->fd), root->st, std::string(), false))
      return report(WalkError::Op::OpenDirectory, 0, err);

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
      if (const int err = stack_[top].fd() < 0 ? reopen(top) : 0; err != 0) {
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
      entry.dir_fd_ = stack_[top].fd();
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
      auto entry = level.stream.next();
      if (!entry || !*entry) {
        read_error = entry ? 0 : entry.error();
        return false;
      }
      name = (*entry)->name;
      type = (*entry)->type;
    }
    path_.resize(level.path_len);
    if (!path_.empty()) path_.push_back('/');
    name_start_ = path_.size();
    path_.append(name);
    return true;
  }

  // Opens the entry just reported (the tail of the path buffer) as a directory and makes it
  // the top of the stack, unless that would close a cycle.
  WalkEnd descend(std::size_t parent, bool through_link) {
    if (open_count_ >= options_.max_open) close_oldest(parent);
    const std::string name(std::string_view(path_).substr(name_start_));
    int flags = kDirFlags;
    if (!through_link) flags |= O_NOFOLLOW;
    auto opened = open_dir(stack_[parent].fd(), name.c_str(), flags);
    if (!opened) return report(WalkError::Op::OpenDirectory, path_.size(), opened.error());
    for (const Level& level : stack_)
      if (same_directory(opened->st, level.dev, level.ino)) return WalkEnd::Completed;
    if (int err = push(std::move(opened->fd), opened->st, name, through_link))
      return report(WalkError::Op::OpenDirectory, path_.size(), err);
    return WalkEnd::Completed;
  }

  // Pushes an open directory descriptor (taken over, also on failure): 0, or the error.
  int push(Fd fd, const struct stat& st, std::string name, bool through_link) {
    auto dir = Directory::adopt(std::move(fd));
    if (!dir) return dir.error();
    Level level;
    level.stream = std::move(*dir);
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    level.path_len = path_.size();
    level.name = std::move(name);
    level.through_link = through_link;
    stack_.push_back(std::move(level));
    ++open_count_;
    return 0;
  }

  void release(Level& level) {
    if (level.fd() >= 0) --open_count_;
    level.stream.close();
    level.reopened.reset();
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
      if (i == keep || level.fd() < 0) continue;
      if (level.stream.is_open() && !level.buffered) {
        while (true) {
          auto entry = level.stream.next();
          if (!entry || !*entry) {
            level.pending_error = entry ? 0 : entry.error();
            break;
          }
          level.pending.push_back({(*entry)->name, (*entry)->type});
        }
        level.buffered = true;
      }
      release(level);
      return;
    }
  }

  // Gives the directory at `index` a descriptor again, opening it name by name from the
  // nearest ancestor that holds one (or from the root's path) and checking each step's
  // device and inode (ESTALE: the tree changed under the walk). 0, or the error.
  int reopen(std::size_t index) {
    if (open_count_ >= options_.max_open) close_oldest(index);
    std::size_t from = index;
    while (from > 0 && stack_[from].fd() < 0) --from;
    Fd owned;  // the last directory opened on the way
    int fd = stack_[from].fd();
    for (std::size_t i = fd < 0 ? from : from + 1; i <= index; ++i) {
      int flags = kDirFlags;
      if (i > 0 && !stack_[i].through_link) flags |= O_NOFOLLOW;
      auto next = i == 0 ? open_dir(AT_FDCWD, root_.c_str(), flags)
                         : open_dir(fd, stack_[i].name.c_str(), flags);
      if (!next) return next.error();
      if (!same_directory(next->st, stack_[i].dev, stack_[i].ino)) return ESTALE;
      owned = std::move(next->fd);
      fd = owned.get();
    }
    if (!owned) return 0;  // already held one
    stack_[index].reopened = std::move(owned);
    ++open_count_;
    return 0;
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

// ---- the parallel walk ----

namespace {

// A directory on the way from the root, with its ancestors: the cycle guard.
struct Ancestor {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const Ancestor> up;
};

bool on_path(const Ancestor* a, dev_t dev, ino_t ino) {
  for (; a != nullptr; a = a->up.get())
    if (a->dev == dev && a->ino == ino) return true;
  return false;
}

// One directory still to read.
struct DirTask {
  std::string path;   // relative to the root
  std::string order;  // the order key of the directory itself
  std::shared_ptr<const Ancestor> self;
  bool through_link = false;
  std::size_t depth = 1;  // of its entries
};

// Appends `index` so that keys compare as the sequential walk orders entries: a directory's
// entries in listing order, each right after its parent.
void append_order(std::string& key, std::uint32_t index) {
  const char bytes[4] = {static_cast<char>(index >> 24), static_cast<char>(index >> 16),
                         static_cast<char>(index >> 8), static_cast<char>(index)};
  key.append(bytes, 4);
}

// Opens the directory at `path` below the root's descriptor; a path too long for one call
// is opened name by name.
std::expected<OpenDir, int> open_below(int root_fd, const std::string& path, bool through_link) {
  const int last = through_link ? kDirFlags : kDirFlags | O_NOFOLLOW;
  if (path.empty()) return open_dir(root_fd, ".", kDirFlags);
  if (path.size() < 2048) return open_dir(root_fd, path.c_str(), last);
  Fd step;  // the directory reached so far below the root
  int at = root_fd;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) return open_dir(at, path.c_str() + start, last);
    const std::string name = path.substr(start, slash - start);
    Fd next(openat(at, name.c_str(), kDirFlags));
    if (!next) return std::unexpected(errno);
    step = std::move(next);
    at = step.get();
    start = slash + 1;
  }
}

struct ParallelState {
  std::filesystem::path root;
  VisitorFactory make_visitor;
  WalkOptions options;
  Fd root_fd;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<DirTask> pending;  // taken from the back
  std::size_t busy = 0;          // threads reading a directory
  std::size_t inside = 0;        // helpers that joined and have not left
  bool done = false;
  std::atomic<bool> stopped{false};
  std::exception_ptr failure;  // the first exception a visitor threw; rethrown to the caller
  std::vector<std::unique_ptr<WalkVisitor>> visitors;
};

}  // namespace

class ParallelWalker {
 public:
  // Takes directories until none is left anywhere or the walk stopped.
  static void work(ParallelState& st, WalkVisitor& visitor) {
    std::vector<DirTask> found;
    std::unique_lock lock(st.mutex);
    while (true) {
      st.changed.wait(lock, [&] { return st.done || !st.pending.empty(); });
      if (st.done) return;
      DirTask task = std::move(st.pending.back());
      st.pending.pop_back();
      ++st.busy;
      lock.unlock();
      found.clear();
      bool stop = true;
      std::exception_ptr thrown;
      try {
        stop = read_directory(st, visitor, task, found);
      } catch (...) {
        // A visitor that throws ends the walk; leaving without the bookkeeping below would
        // leave the other threads waiting for this directory forever.
        thrown = std::current_exception();
      }
      lock.lock();
      --st.busy;
      if (thrown && !st.failure) st.failure = std::move(thrown);
      if (stop) {
        st.stopped.store(true, std::memory_order_release);
        st.done = true;
        st.changed.notify_all();
        return;
      }
      // The first subdirectory on top, so the walk stays close to depth first.
      for (auto it = found.rbegin(); it != found.rend(); ++it) st.pending.push_back(std::move(*it));
      if (st.pending.empty() && st.busy == 0) {
        st.done = true;
        st.changed.notify_all();
        return;
      }
      if (!found.empty()) st.changed.notify_all();
    }
  }

 private:
  static bool should_stop(const ParallelState& st) {
    if (st.stopped.load(std::memory_order_acquire)) return true;
    return st.options.stop && st.options.stop->load(std::memory_order_acquire);
  }

  // True when the visitor ended the walk (or it was stopped).
  static bool report(WalkVisitor& visitor, WalkError::Op op, std::string path, int err) {
    WalkError error{op, std::move(path), err};
    return visitor.error(error) == WalkStep::Stop;
  }

  static bool read_directory(ParallelState& st, WalkVisitor& visitor, const DirTask& task,
                             std::vector<DirTask>& found) {
    auto opened = open_below(st.root_fd.get(), task.path, task.through_link);
    if (!opened) return report(visitor, WalkError::Op::OpenDirectory, task.path, opened.error());
    // ESTALE: the tree changed under the walk.
    if (!same_directory(opened->st, task.self->dev, task.self->ino))
      return report(visitor, WalkError::Op::OpenDirectory, task.path, ESTALE);
    auto dir = Directory::adopt(std::move(opened->fd));
    if (!dir) return report(visitor, WalkError::Op::OpenDirectory, task.path, dir.error());
    std::string path = task.path;
    std::string order = task.order;
    std::uint32_t index = 0;
    bool stop = false;
    while (!stop) {
      if (should_stop(st)) {
        stop = true;
        break;
      }
      auto next = dir->next();
      if (!next) {
        stop = report(visitor, WalkError::Op::ReadDirectory, task.path, next.error());
        break;
      }
      if (!*next) break;
      const char* name = (*next)->name;
      path.resize(task.path.size());
      if (!path.empty()) path.push_back('/');
      const std::size_t name_start = path.size();
      path.append(name);
      order.resize(task.order.size());
      append_order(order, index++);

      WalkEntry entry;
      entry.path_ = path;
      entry.name_ = std::string_view(path).substr(name_start);
      entry.order_ = order;
      entry.depth_ = task.depth;
      entry.dir_fd_ = dir->fd();
      if (auto kind = kind_of_dirent((*next)->type)) {
        entry.kind_ = *kind;
      } else {
        auto lst = entry.lstat();
        if (!lst) {
          stop = report(visitor, WalkError::Op::ReadEntry, path, lst.error());
          continue;
        }
        entry.kind_ = kind_of_mode((*lst)->st_mode);
      }
      const WalkStep step = visitor.entry(entry);
      if (step == WalkStep::Stop) {
        stop = true;
        break;
      }
      if (step != WalkStep::Descend ||
          (entry.kind_ != FileKind::Directory && entry.kind_ != FileKind::Symlink))
        continue;
      const bool through_link = entry.kind_ == FileKind::Symlink;
      struct stat child {};
      if (::fstatat(entry.dir_fd_, entry.name_.data(), &child,
                    through_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        stop = report(visitor, WalkError::Op::OpenDirectory, path, errno);
        continue;
      }
      if (!S_ISDIR(child.st_mode)) {
        stop = report(visitor, WalkError::Op::OpenDirectory, path, ENOTDIR);
        continue;
      }
      if (on_path(task.self.get(), child.st_dev, child.st_ino)) continue;
      found.push_back(
          DirTask{path, order,
                  std::make_shared<const Ancestor>(Ancestor{child.st_dev, child.st_ino, task.self}),
                  through_link, task.depth + 1});
    }
    return stop;
  }
};

std::vector<std::unique_ptr<WalkVisitor>> walk_parallel(const std::filesystem::path& root,
                                                        const VisitorFactory& make_visitor,
                                                        std::size_t threads,
                                                        const StartHelper& start_helper,
                                                        WalkOptions options) {
  auto st = std::make_shared<ParallelState>();
  st->root = root;
  st->make_visitor = make_visitor;
  st->options = options;
  st->visitors.push_back(make_visitor());
  WalkVisitor& mine = *st->visitors.front();

  auto opened = open_dir(AT_FDCWD, root.c_str(), kDirFlags);
  if (!opened) {
    (void)mine.error(WalkError{WalkError::Op::OpenDirectory, std::string(), opened.error()});
    return std::move(st->visitors);
  }
  st->root_fd = std::move(opened->fd);
  st->pending.push_back(DirTask{
      std::string(), std::string(),
      std::make_shared<const Ancestor>(Ancestor{opened->st.st_dev, opened->st.st_ino, nullptr}),
      false, 1});

  for (std::size_t i = 1; i < threads && start_helper; ++i) {
    start_helper([st] {
      WalkVisitor* visitor = nullptr;
      {
        std::lock_guard lock(st->mutex);
        if (st->done) return;  // joined too late: the walk no longer needs this thread
        try {
          st->visitors.push_back(st->make_visitor());
        } catch (...) {
          return;  // the walk goes on without this thread
        }
        ++st->inside;
        visitor = st->visitors.back().get();
      }
      ParallelWalker::work(*st, *visitor);
      std::lock_guard lock(st->mutex);
      --st->inside;
      st->changed.notify_all();
    });
  }
  ParallelWalker::work(*st, mine);

  std::unique_lock lock(st->mutex);
  st->changed.wait(lock, [&] { return st->done && st->inside == 0; });
  st->root_fd.reset();
  if (st->failure) std::rethrow_exception(st->failure);
  return std::move(st->visitors);
}

}  // namespace tarnwick::os
