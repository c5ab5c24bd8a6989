#include "persistence/session_writer.hpp"

#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "os/fd.hpp"
#include "persistence/write_policy.hpp"
#include "runtime/watch.hpp"
#include "text/text.hpp"

namespace tarnwick::persistence {

namespace {

using Clock = std::chrono::steady_clock;

pid_t current_pid();

// How long the writer gathers records that nobody waits for before writing them as one batch.
// A waiter writes what is queued itself (see `write_here`), so this delays only what no one
// waits for; a long gathering folds more of a task's records (the task file written at the
// claim and again at the end) into the batch of its final write.
constexpr auto kGather = std::chrono::milliseconds(5);
// A batch is taken at once when this many records are queued.
constexpr std::size_t kBatchCap = 4096;
// A caller that waits for its records writes the queue itself when no batch is being written
// and at most this many records are queued; a longer queue is left to the writer's thread.
constexpr std::size_t kCallerBatchCap = 64;
// Lines of a log that could not be appended, kept to be appended later; past this they are
// dropped (and that is reported).
constexpr std::size_t kMaxPendingLog = std::size_t{16} << 20;
// Marks of files this process appended to, kept so that they need no look at their last byte.
// Each holds its file's path, and a session appends to a file of every task it ever had: the
// files appended to lately are what a mark is for, so a few thousand are plenty.
constexpr std::size_t kMaxMarks = 4096;

std::string full_path(const DestinationPtr& d, const std::string& relative) {
  return d ? (d->root / relative).string() : relative;
}

std::string full_path(const Record& r) { return full_path(r.destination, r.relative); }

// Lines past the cap of what may wait for a file are dropped: told, with the file's path.
void report_dropped(const Record& r) {
  if (!r.destination || !r.destination->report) return;
  r.destination->report(fmt::format(
      "tarnwick: {} could not be written: more than {} MiB of lines waited for it; they were "
      "dropped\n",
      text::lossy_utf8(full_path(r)), kMaxPendingLog >> 20));
}

// The key of a path below a session directory: root, NUL, the path below it. Written into
// `key`, whose capacity is reused.
void path_key(std::string_view root, std::string_view below, std::string& key) {
  key.assign(root);
  key += '\0';
  key += below;
}

// Looks text keys up by view, without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// The session directories a batch wrote to: almost always one, so a short list whose strings
// keep their capacity from batch to batch instead of a set built anew each batch.
class BatchRoots {
 public:
  bool contains(std::string_view root) const {
    return std::find(names_.begin(), names_.begin() + used_, root) != names_.begin() + used_;
  }
  void add(std::string_view root) {
    if (used_ == names_.size()) names_.emplace_back();
    names_[used_++].assign(root);
  }
  void clear() { used_ = 0; }
  auto begin() const { return names_.begin(); }
  auto end() const { return names_.begin() + used_; }

 private:
  std::vector<std::string> names_;
  std::size_t used_ = 0;
};

// The root as the keys hold it: empty for none (`root_text` names the folder opened).
std::string_view root_of(const DestinationPtr& d) {
  return d ? std::string_view(d->root.native()) : std::string_view();
}

// The keys of a record's file and of its folder.
void file_key(const Record& r, std::string& key) {
  path_key(root_of(r.destination), r.relative, key);
}

void folder_key(const Record& r, std::string& key) {
  const auto slash = r.relative.rfind('/');
  path_key(root_of(r.destination),
           std::string_view(r.relative).substr(0, slash == std::string::npos ? 0 : slash), key);
}

std::string_view file_name(std::string_view relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

IoError os_failure(int err, const std::string& path) {
  if (err == ELOOP) return IoError::symbolic_link(path);
  return IoError::from_errno(err);
}

// Where this process left a file it appended to: when the file is still so, its last byte
// needs no look.
struct Mark {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
};

struct Queued {
  std::uint64_t seq;
  Record record;
};

// Descriptors kept open between batches: folders, and files appended to (a task's folder and
// conversation are written in several batches, so one of each per task in progress). Each
// kind takes at most a quarter of the process's descriptor limit; the rest stay the host's.
constexpr std::size_t kMaxOpenDirs = 1024;
constexpr std::size_t kMaxOpenAppends = 1024;

std::size_t descriptor_cap(std::size_t most) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 8, most);
}

}  // namespace

struct SessionWriter::Impl {
  // ---- shared state, under `mutex` ----
  std::mutex mutex;
  std::condition_variable wake;      // the writer thread waits on it
  std::condition_variable progress;  // blocking waits
  std::condition_variable flush_wake;
  std::vector<Queued> queue;
  std::uint64_t last_seq = 0;
  std::uint64_t written = 0;
  std::uint64_t flushed = 0;
  std::uint64_t unflushed_upto = 0;
  std::set<std::string> unflushed_roots;
  // Session directories whose flush failed: the first record that flush covered, and why.
  // Never cleared (see `flush_failure`).
  struct FlushFailure {
    std::uint64_t from;
    IoError error;
  };
  std::map<std::string, FlushFailure, std::less<>> flush_failures;
  std::size_t urgent = 0;        // callers waiting for a write
  std::size_t flush_urgent = 0;  // callers waiting for a flush
  std::size_t blocked = 0;       // threads blocked in a wait: only then is `progress` told
  bool flusher_idle = false;     // the flusher waits for something to flush
  bool retries_pending = false;
  // A batch is being written, by the writer's thread or by a caller waiting for it. Whoever
  // sets it owns the writer's own state below until `publish` clears it.
  bool busy = false;
  bool writer_asleep = false;    // the writer's thread waits for a record (or for `busy` to end)

  // Records written but not stored (waiting for a retry), by destination; and the line that
  // names each such file, for the report at exit.
  std::map<const Destination*, std::multiset<std::uint64_t>> unstored;
  std::map<std::string, std::string> unstored_lines;
  std::atomic<std::size_t> unstored_count{0};

  runtime::Watch<std::uint64_t> written_watch{0};
  runtime::Watch<std::uint64_t> stored_watch{0};  // counts the records that became stored late
  runtime::Watch<std::uint64_t> flushed_watch{0};

  std::atomic<std::uint64_t> records{0};
  std::atomic<std::uint64_t> batches{0};
  std::atomic<std::uint64_t> caller_batches{0};
  std::atomic<std::uint64_t> flushes{0};
  std::atomic<std::uint64_t> failures{0};

  // ---- the writer thread's own state ----
  // Records waiting for a retry and, held behind them, the later records of their folders,
  // in the order they came (`plan::join`); the count per folder tells which folders wait. A
  // retry writes them in that order and stops in a folder at the first that fails again.
  struct HeldRecord {
    plan::Held what;
    std::string key;     // the file's
    std::string folder;  // the folder's key
    DestinationPtr destination;
    std::string relative;
    std::string bytes;  // the content (Whole) or the lines (Lines)
    Record::Rebuild rebuild;
    std::uint64_t seq;  // the earliest record it stands for
  };
  std::list<HeldRecord> held;
  std::unordered_map<std::string, std::size_t> held_in;
  std::unordered_map<std::string, IoError> folder_error;  // why each waiting folder waits
  // Appends up to this number are already in the file a rebuild wrote.
  std::unordered_map<std::string, std::uint64_t> covered;
  std::unordered_set<std::string> failing;  // files whose failure was reported
  // Files not written as recorded, each with its earliest waiting record; the changes since
  // the last publish, which makes them known to waiters.
  struct Unstored {
    const Destination* destination;
    std::uint64_t seq;
  };
  std::unordered_map<std::string, Unstored> unstored_of;
  struct StoredChange {
    const Destination* destination;
    std::uint64_t seq;
    bool waiting;  // true: now waits; false: now stored
    std::string key;
    std::string line;  // for a waiting one: "tarnwick: {path} could not be written: {error}"
  };
  std::vector<StoredChange> stored_changes;
  std::unordered_map<std::string, Mark> marks;
  Clock::time_point next_retry{};

  // Descriptors kept from batch to batch, so a batch opens no folder it opened before: the
  // folders by key (root, NUL, the path below it), and the files appended to. A session
  // directory is looked at once per batch; when it is no longer the folder they were opened
  // in (moved, replaced), its descriptors are dropped. A folder removed under a descriptor is
  // noticed by the write that fails in it (ENOENT), which is then tried once more afresh.
  struct OpenDir {
    os::Fd fd;
    std::uint64_t used = 0;
  };
  std::unordered_map<std::string, OpenDir> dirs;
  struct RootMark {
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::unordered_map<std::string, RootMark, TextHash, std::equal_to<>> root_marks;
  struct OpenAppend {
    os::Fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    Clock::time_point looked{};
    std::uint64_t used = 0;
  };
  std::unordered_map<std::string, OpenAppend> appends;
  const std::size_t max_open_dirs = descriptor_cap(kMaxOpenDirs);
  const std::size_t max_open_appends = descriptor_cap(kMaxOpenAppends);
  std::uint64_t use_clock = 0;
  BatchRoots batch_roots;  // the session directories this batch wrote to, each checked once
  // Kept from batch to batch so that a batch's keys reuse their capacity.
  std::vector<std::string> batch_files;
  std::vector<std::string> batch_folders;
  std::string scratch_key;
  std::vector<Queued> batch;  // the batch being written

  void writer_loop();
  // With `busy` just set under `lock`: takes the queue, writes it with `lock` released,
  // publishes it (which clears `busy`) and takes `lock` again.
  void write_queued(std::unique_lock<std::mutex>& lock);
  // Under `lock`, for a caller that needs records written: when no batch is being written and
  // the queue is short, writes the queue on the caller's thread, covering every record
  // submitted so far. A hand-off to the writer's thread and back costs two thread wake-ups,
  // more than writing a few records. False when it left the work to the writer's thread.
  bool write_here(std::unique_lock<std::mutex>& lock);
  void flusher_loop();
  void write_batch(std::vector<Queued>& batch);
  // Writes the held records (of `only` alone, when given) in their order; a folder whose
  // record fails again keeps it and every later one.
  void run_retries(const std::string* only = nullptr);
  void hold(HeldRecord record, const IoError& error);
  std::vector<plan::HeldItem> held_of(const std::string& folder) const;

  std::expected<int, IoError> folder(const DestinationPtr& d, std::string_view relative);
  std::expected<int, IoError> dir_at(std::string_view root, std::string_view below);
  void forget_root(std::string_view root);
  std::expected<void, IoError> write_whole_once(const DestinationPtr& d, const std::string& relative,
                                                std::string_view bytes);
  std::expected<void, IoError> append_once(const Record& first, std::string_view bytes,
                                           const std::string& key, bool& torn);
  std::expected<void, IoError> write_whole(const DestinationPtr& d, const std::string& relative,
                                           std::string_view bytes);
  std::expected<void, IoError> append(const Record& first, std::string_view bytes,
                                      const std::string& key, bool& torn);
  // Writes the file whole from its caller's state (nothing when the caller let it go).
  std::expected<void, IoError> rebuild_now(const std::string& key, const DestinationPtr& d,
                                           const std::string& relative,
                                           const Record::Rebuild& rebuild);
  // The file `key` could not be written: its records from `seq` on wait (told once per file).
  void failed(const std::string& key, const DestinationPtr& d, const std::string& path,
              const IoError& error, std::uint64_t seq);
  // The file `key` holds what was recorded for it.
  void succeeded(const std::string& key);
  std::uint64_t unstored_seq(const std::string& key) const;
  // Under `mutex`: whether record `seq` and every earlier one of `d` are stored.
  bool stored_locked(std::uint64_t seq, const Destination* d) const;
  void publish(std::uint64_t seq);
};

// ---- folders ----

namespace {

// How often a file kept open for appends is looked at by its name: replaced or removed from
// outside, it is opened again.
constexpr auto kAppendLook = std::chrono::milliseconds(100);

// The session directory of `d` as the writer names it ("." for none).
std::string_view root_text(const DestinationPtr& d) {
  if (!d || d->root.empty()) return ".";
  return d->root.native();
}

// Keeps `cache` within `cap`: past it, the least recently used quarter goes at once, so the
// cost of the scan spreads over the quarter's worth of entries added before the next one.
template <class Map>
void trim(Map& cache, std::size_t cap) {
  if (cache.size() <= cap) return;
  std::vector<std::uint64_t> uses;
  uses.reserve(cache.size());
  for (const auto& e : cache) uses.push_back(e.second.used);
  const std::size_t drop = cache.size() - cap + cap / 4;
  std::nth_element(uses.begin(), uses.begin() + static_cast<std::ptrdiff_t>(drop - 1), uses.end());
  const std::uint64_t oldest_kept = uses[drop - 1];
  std::erase_if(cache, [&](const auto& e) { return e.second.used <= oldest_kept; });
}

}  // namespace

void SessionWriter::Impl::forget_root(std::string_view root) {
  std::string prefix(root);
  prefix += '\0';
  std::erase_if(dirs, [&](const auto& e) { return e.first.starts_with(prefix); });
  std::erase_if(appends, [&](const auto& e) { return e.first.starts_with(prefix); });
  prefix.pop_back();
  root_marks.erase(prefix);
}

std::expected<int, IoError> SessionWriter::Impl::dir_at(std::string_view root,
                                                        std::string_view below) {
  // Looked up through a key kept between calls: a folder opened before costs no allocation.
  path_key(root, below, scratch_key);
  if (auto it = dirs.find(scratch_key); it != dirs.end()) {
    it->second.used = ++use_clock;
    return it->second.fd.get();
  }
  std::string key = scratch_key;
  os::Fd dir;
  if (below.empty()) {
    // The session directory itself is used as given, links included.
    const std::string root_path(root);
    dir.reset(os::open(root_path.c_str(), O_RDONLY | O_DIRECTORY));
    if (!dir && errno == ENOENT) {
      std::error_code ec;
      std::filesystem::create_directories(root_path, ec);
      if (ec) return std::unexpected(IoError::from_code(ec));
      dir.reset(os::open(root_path.c_str(), O_RDONLY | O_DIRECTORY));
    }
    if (!dir) return std::unexpected(IoError::from_errno(errno));
    struct stat st {};
    if (os::fstat(dir.get(), st) == 0) root_marks[root_path] = RootMark{st.st_dev, st.st_ino};
  } else {
    // Below it nothing is followed: a link planted where a folder of the session belongs is
    // refused, never written through.
    const auto slash = below.rfind('/');
    const std::string_view parent_below = slash == std::string_view::npos ? std::string_view() : below.substr(0, slash);
    const std::string part(slash == std::string_view::npos ? below : below.substr(slash + 1));
    auto parent = dir_at(root, parent_below);
    if (!parent) return parent;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    dir.reset(os::openat(*parent, part.c_str(), kFlags));
    if (!dir && errno == ENOENT) {
      if (os::mkdirat(*parent, part.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(IoError::from_errno(errno));
      dir.reset(os::openat(*parent, part.c_str(), kFlags));
    }
    if (!dir) {
      const int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        struct stat st {};
        if (::fstatat(*parent, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return std::unexpected(
              IoError::symbolic_link(std::string(root) + "/" + std::string(below)));
      }
      return std::unexpected(IoError::from_errno(err));
    }
  }
  const int fd = dir.get();
  dirs.emplace(std::move(key), OpenDir{std::move(dir), ++use_clock});
  trim(dirs, max_open_dirs);
  return fd;
}

std::expected<int, IoError> SessionWriter::Impl::folder(const DestinationPtr& d,
                                                        std::string_view relative) {
  const std::string_view root = root_text(d);
  if (!batch_roots.contains(root)) {
    batch_roots.add(root);
    // Once per batch: is the session directory still the folder its descriptors are in? (A
    // relative one names another folder once the process changed its working folder, at
    // once.) The root is the whole of a path's text, so it ends in a NUL.
    struct stat st {};
    auto mark = root_marks.find(root);
    if (mark != root_marks.end() &&
        (::stat(root.data(), &st) != 0 || st.st_dev != mark->second.dev ||
         st.st_ino != mark->second.ino))
      forget_root(root);
  }
  const auto slash = relative.rfind('/');
  const std::string_view below =
      slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  return dir_at(root, below);
}

// ---- the two kinds of writes ----

std::expected<void, IoError> SessionWriter::Impl::write_whole(const DestinationPtr& d,
                                                              const std::string& relative,
                                                              std::string_view bytes) {
  auto done = write_whole_once(d, relative, bytes);
  if (done || done.error().code != std::errc::no_such_file_or_directory) return done;
  // A kept folder descriptor may name a folder removed meanwhile: once more, afresh.
  forget_root(root_text(d));
  return write_whole_once(d, relative, bytes);
}

std::expected<void, IoError> SessionWriter::Impl::write_whole_once(const DestinationPtr& d,
                                                                   const std::string& relative,
                                                                   std::string_view bytes) {
  auto dir = folder(d, relative);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string_view name = file_name(relative);
  const std::uint64_t n = temp_counter.fetch_add(1, std::memory_order_relaxed);
  std::string temp = ".";
  if (text::is_valid_utf8(name))
    temp += name;
  else
    temp += text::lossy_utf8(name);
  fmt::format_to(std::back_inserter(temp), ".tmp.{}.{}", current_pid(), n);
  os::Fd file(os::openat(*dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  if (!file) return std::unexpected(IoError::from_errno(errno));
  int err = os::write_all(file.get(), bytes);
  if (err == 0) err = file.close();
  const std::string target(name);
  if (err == 0 && os::renameat(*dir, temp.c_str(), *dir, target.c_str()) != 0) err = errno;
  if (err != 0) {
    (void)::unlinkat(*dir, temp.c_str(), 0);
    return std::unexpected(IoError::from_errno(err));
  }
  // The file is a new one now: a descriptor kept for appends holds the old.
  if (!appends.empty()) {
    path_key(root_of(d), relative, scratch_key);
    appends.erase(scratch_key);
  }
  return {};
}

std::expected<void, IoError> SessionWriter::Impl::append(const Record& first, std::string_view bytes,
                                                         const std::string& key, bool& torn) {
  auto done = append_once(first, bytes, key, torn);
  if (done || done.error().code != std::errc::no_such_file_or_directory) return done;
  forget_root(root_text(first.destination));
  return append_once(first, bytes, key, torn);
}

std::expected<void, IoError> SessionWriter::Impl::append_once(const Record& first,
                                                              std::string_view bytes,
                                                              const std::string& key, bool& torn) {
  torn = false;
  auto dir = folder(first.destination, first.relative);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string name(file_name(first.relative));
  const auto now = Clock::now();
  auto kept = appends.find(key);
  if (kept != appends.end() && now - kept->second.looked >= kAppendLook) {
    // Still the file its name gives? One replaced or removed from outside is opened again.
    struct stat by_name {};
    if (::fstatat(*dir, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 ||
        by_name.st_dev != kept->second.dev || by_name.st_ino != kept->second.ino) {
      appends.erase(kept);
      kept = appends.end();
    } else {
      kept->second.looked = now;
    }
  }
  if (kept == appends.end()) {
    // Read access only to look at the last byte; O_NONBLOCK keeps the open from waiting on a
    // FIFO planted in the file's place.
    os::Fd file(os::openat(*dir, name.c_str(),
                           O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (!file) return std::unexpected(os_failure(errno, full_path(first)));
    struct stat st {};
    if (os::fstat(file.get(), st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::not_regular(full_path(first)));
    kept = appends.emplace(key, OpenAppend{std::move(file), st.st_dev, st.st_ino, now, 0}).first;
  }
  kept->second.used = ++use_clock;
  const int fd = kept->second.fd.get();
  // The file ends where this process's last append left it: nobody else wrote to it since,
  // so it ends in a whole line and needs neither the lock nor a look. One call tells: the end
  // of the file against the mark. (Another process's append, or a file changed under the
  // descriptor, moves the end, and the careful way below follows.)
  if (auto mark = marks.find(key); mark != marks.end() && mark->second.dev == kept->second.dev &&
                                   mark->second.ino == kept->second.ino) {
    const off_t end = os::lseek(fd, 0, SEEK_END);
    if (end == mark->second.size) {
      if (const int err = os::write_all(fd, bytes); err != 0) {
        appends.erase(key);
        return std::unexpected(IoError::from_errno(err));
      }
      mark->second.size = end + static_cast<off_t>(bytes.size());
      trim(appends, max_open_appends);
      return {};
    }
  }
  // Appenders of other processes hold the lock while they write, so the look at the last byte
  // never sees a write half done. Where locks are not supported it goes on unlocked.
  const bool locked = os::flock(fd, LOCK_EX) == 0;
  struct stat st {};
  if (os::fstat(fd, st) != 0) {
    const int err = errno;
    if (locked) (void)os::flock(fd, LOCK_UN);
    return std::unexpected(IoError::from_errno(err));
  }
  std::string joined;
  if (st.st_size > 0) {
    auto mark = marks.find(key);
    const bool known = mark != marks.end() && mark->second.dev == st.st_dev &&
                       mark->second.ino == st.st_ino && mark->second.size == st.st_size;
    if (!known) {
      char last = '\n';
      if (os::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
        if (first.rebuild) {
          if (locked) (void)os::flock(fd, LOCK_UN);
          torn = true;
          return {};
        }
        // The fragment becomes a line of its own, which readers skip; the new lines stay whole.
        joined.reserve(bytes.size() + 1);
        joined.push_back('\n');
        joined.append(bytes);
        bytes = joined;
      }
    }
  }
  const int err = os::write_all(fd, bytes);
  if (locked) (void)os::flock(fd, LOCK_UN);
  if (err != 0) {
    appends.erase(key);
    return std::unexpected(IoError::from_errno(err));
  }
  if (marks.size() >= kMaxMarks) marks.clear();
  marks[key] = Mark{st.st_dev, st.st_ino, st.st_size + static_cast<off_t>(bytes.size())};
  trim(appends, max_open_appends);
  return {};
}

std::expected<void, IoError> SessionWriter::Impl::rebuild_now(const std::string& key,
                                                              const DestinationPtr& d,
                                                              const std::string& relative,
                                                              const Record::Rebuild& rebuild) {
  auto content = rebuild ? rebuild() : std::nullopt;
  if (!content) return {};  // nothing to write any more (the session let go of the file's owner)
  auto done = write_whole(d, relative, content->first);
  if (!done) return done;
  marks.erase(key);
  covered[key] = content->second;
  return {};
}

// ---- failures ----

void SessionWriter::Impl::failed(const std::string& key, const DestinationPtr& d,
                                 const std::string& path, const IoError& error, std::uint64_t seq) {
  failures.fetch_add(1, std::memory_order_relaxed);
  const std::string line =
      fmt::format("tarnwick: {} could not be written: {}", text::lossy_utf8(path), error.message());
  if (auto it = unstored_of.find(key); it == unstored_of.end()) {
    unstored_of.emplace(key, Unstored{d.get(), seq});
    stored_changes.push_back(StoredChange{d.get(), seq, true, key, line});
  } else if (seq < it->second.seq) {
    // An earlier record of the file is now known to be waiting too.
    stored_changes.push_back(StoredChange{d.get(), it->second.seq, false, key, {}});
    it->second.seq = seq;
    stored_changes.push_back(StoredChange{d.get(), seq, true, key, line});
  }
  {
    std::lock_guard lock(mutex);
    retries_pending = true;
  }
  if (!failing.insert(key).second) return;  // told once, until it is written again
  if (d && d->report)
    d->report(line + "; the session keeps it in memory and writes it again\n");
}

void SessionWriter::Impl::succeeded(const std::string& key) {
  if (!failing.empty()) failing.erase(key);
  if (unstored_of.empty()) return;
  auto it = unstored_of.find(key);
  if (it == unstored_of.end()) return;
  stored_changes.push_back(StoredChange{it->second.destination, it->second.seq, false, key, {}});
  unstored_of.erase(it);
}

void SessionWriter::Impl::hold(HeldRecord record, const IoError& error) {
  // The first retry comes a full interval after the failure that started the wait.
  if (held.empty()) next_retry = Clock::now() + kRetryInterval;
  folder_error.insert_or_assign(record.folder, error);
  ++held_in[record.folder];
  held.push_back(std::move(record));
  std::lock_guard lock(mutex);
  retries_pending = true;
}

std::vector<plan::HeldItem> SessionWriter::Impl::held_of(const std::string& folder) const {
  std::vector<plan::HeldItem> items;
  for (const auto& h : held)
    if (h.folder == folder) items.push_back(plan::HeldItem{h.what, h.key});
  return items;
}

void SessionWriter::Impl::run_retries(const std::string* only) {
  std::unordered_set<std::string> stopped;  // folders whose record failed again in this pass
  for (auto it = held.begin(); it != held.end();) {
    HeldRecord& h = *it;
    if ((only != nullptr && h.folder != *only) || stopped.contains(h.folder)) {
      ++it;
      continue;
    }
    std::expected<void, IoError> done;
    switch (h.what) {
      case plan::Held::Whole:
        done = write_whole(h.destination, h.relative, h.bytes);
        break;
      case plan::Held::Rebuild:
        done = rebuild_now(h.key, h.destination, h.relative, h.rebuild);
        break;
      case plan::Held::Lines: {
        Record probe;
        probe.destination = h.destination;
        probe.relative = h.relative;
        probe.rebuild = h.rebuild;
        bool torn = false;
        done = append(probe, h.bytes, h.key, torn);
        // A line torn meanwhile: the caller's state stands for the lines.
        if (done && torn) done = rebuild_now(h.key, h.destination, h.relative, h.rebuild);
        break;
      }
    }
    if (!done) {
      failed(h.key, h.destination, full_path(h.destination, h.relative),
             done.error(), h.seq);
      folder_error.insert_or_assign(h.folder, done.error());
      stopped.insert(h.folder);
      ++it;
      continue;
    }
    succeeded(h.key);
    if (auto n = held_in.find(h.folder); n != held_in.end() && --n->second == 0) {
      held_in.erase(n);
      folder_error.erase(h.folder);
    }
    it = held.erase(it);
  }
  std::lock_guard lock(mutex);
  retries_pending = !held.empty();
}

std::uint64_t SessionWriter::Impl::unstored_seq(const std::string& key) const {
  auto it = unstored_of.find(key);
  return it == unstored_of.end() ? 0 : it->second.seq;
}

// ---- one batch ----

void SessionWriter::Impl::write_batch(std::vector<Queued>& batch) {
  batch_roots.clear();
  if (!held.empty() && Clock::now() >= next_retry) {
    run_retries();
    next_retry = Clock::now() + kRetryInterval;
  }

  auto& files = batch_files;
  auto& folder_keys = batch_folders;
  // Assigned in place: the strings keep their capacity from earlier batches.
  if (files.size() < batch.size()) files.resize(batch.size());
  if (folder_keys.size() < batch.size()) folder_keys.resize(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    file_key(batch[i].record, files[i]);
    folder_key(batch[i].record, folder_keys[i]);
  }
  std::vector<plan::Item> items;
  items.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i)
    items.push_back(plan::Item{batch[i].record.kind, files[i], folder_keys[i]});
  const auto steps = plan::plan(items);

  for (const auto& step : steps) {
    const std::size_t head = step.records.front();
    const Record& first = batch[head].record;
    const std::string& key = files[head];
    const std::string& folder = folder_keys[head];
    // The step's earliest record: until the file is written, it and every later one wait.
    std::uint64_t earliest = batch[head].seq;
    for (std::size_t r : step.superseded) earliest = std::min(earliest, batch[r].seq);
    const auto tell = [&](const std::expected<void, IoError>& outcome) {
      for (const auto* told : {&step.records, &step.superseded})
        for (std::size_t r : *told)
          if (batch[r].record.done) batch[r].record.done(outcome);
    };

    // ---- behind a waiting record of its folder? ----
    policy::Go go = policy::Go::Write;
    if (!held_in.empty() && held_in.contains(folder)) {
      // Its caller waits for the outcome: the folder is tried again first.
      if (!first.retry) run_retries(&folder);
      go = policy::admit(policy::Ahead{held_in.contains(folder), first.retry});
    }
    if (go == policy::Go::Refuse) {
      failures.fetch_add(1, std::memory_order_relaxed);
      tell(std::unexpected(folder_error.at(folder)));
      continue;
    }

    // ---- the bytes ----
    std::string bytes;
    const Record::Rebuild* rebuild = nullptr;
    if (step.kind == plan::Kind::Append) {
      auto cover = covered.find(key);
      for (std::size_t r : step.records) {
        if (cover != covered.end() && batch[r].seq <= cover->second) continue;
        // The batch's records are done with once written: the first one's lines are taken.
        if (bytes.empty())
          bytes = std::move(batch[r].record.bytes);
        else
          bytes += batch[r].record.bytes;
        if (batch[r].record.rebuild) rebuild = &batch[r].record.rebuild;
      }
      if (cover != covered.end()) covered.erase(cover);
    }

    if (go == policy::Go::Hold) {
      const IoError error = folder_error.at(folder);
      const auto held_items = held_of(folder);
      switch (plan::join(held_items, step.kind, key)) {
        case plan::Join::Covered:
          // The rebuild held for the file writes these lines too.
          for (auto& h : held)
            if (h.key == key && h.what == plan::Held::Rebuild && rebuild) h.rebuild = *rebuild;
          break;
        case plan::Join::IntoLast: {
          auto last = std::find_if(held.rbegin(), held.rend(),
                                   [&](const HeldRecord& h) { return h.folder == folder; });
          if (step.kind == plan::Kind::Whole) {
            last->bytes = first.bytes;
          } else if (last->bytes.size() + bytes.size() <= kMaxPendingLog) {
            last->bytes += bytes;
            if (rebuild) last->rebuild = *rebuild;
          } else {
            report_dropped(first);
          }
          break;
        }
        case plan::Join::After:
          if (step.kind == plan::Kind::Append && bytes.empty()) break;
          hold(HeldRecord{step.kind == plan::Kind::Whole ? plan::Held::Whole : plan::Held::Lines,
                          key, folder, first.destination, first.relative,
                          step.kind == plan::Kind::Whole ? first.bytes : std::move(bytes),
                          rebuild ? *rebuild : Record::Rebuild{}, earliest},
               error);
          break;
      }
      tell(std::unexpected(error));
      continue;
    }

    // ---- write ----
    policy::Outcome seen;
    seen.kind = step.kind;
    seen.retry = first.retry;
    std::expected<void, IoError> outcome;
    if (step.kind == plan::Kind::Whole) {
      outcome = write_whole(first.destination, first.relative, first.bytes);
    } else {
      if (bytes.empty()) {
        tell(outcome);
        continue;
      }
      bool torn = false;
      outcome = append(first, bytes, key, torn);
      seen.torn = torn;
      seen.rebuildable = rebuild != nullptr;
      seen.lines_fit = bytes.size() <= kMaxPendingLog;
    }
    seen.ok = outcome.has_value();
    seen.reported = !failing.empty() && failing.contains(key);

    // ---- ask, act ----
    const policy::Actions act = policy::decide(seen);
    if (act.rebuild_now) {
      outcome = rebuild_now(key, first.destination, first.relative, *rebuild);
      if (outcome) {
        succeeded(key);
      } else {
        hold(HeldRecord{plan::Held::Rebuild, key, folder, first.destination, first.relative, {},
                        *rebuild, earliest},
             outcome.error());
        failed(key, first.destination, full_path(first), outcome.error(), earliest);
      }
    }
    if (act.stored) succeeded(key);
    if (act.count_failure && act.keep == policy::Keep::Nothing)
      failures.fetch_add(1, std::memory_order_relaxed);
    switch (act.keep) {
      case policy::Keep::Nothing:
        break;
      case policy::Keep::Whole:
        hold(HeldRecord{plan::Held::Whole, key, folder, first.destination, first.relative,
                        first.bytes, {}, earliest},
             outcome.error());
        break;
      case policy::Keep::Rebuild:
        hold(HeldRecord{plan::Held::Rebuild, key, folder, first.destination, first.relative, {},
                        *rebuild, earliest},
             outcome.error());
        break;
      case policy::Keep::Lines:
        // Past the cap the lines are dropped, and told; the file still waits for its retry.
        if (act.report_dropped) bytes.clear();
        hold(HeldRecord{plan::Held::Lines, key, folder, first.destination, first.relative,
                        std::move(bytes), {}, earliest},
             outcome.error());
        break;
    }
    if (act.keep != policy::Keep::Nothing)
      failed(key, first.destination, full_path(first), outcome.error(), earliest);
    if (act.report_dropped) report_dropped(first);
    tell(outcome);
  }
}

void SessionWriter::Impl::publish(std::uint64_t seq) {
  bool tell_waiters = false;
  bool tell_flusher = false;
  bool tell_writer = false;
  bool late_stored = false;
  {
    std::lock_guard lock(mutex);
    for (auto& c : stored_changes) {
      if (c.waiting) {
        unstored[c.destination].insert(c.seq);
        unstored_lines[c.key] = std::move(c.line);
        unstored_count.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      auto of = unstored.find(c.destination);
      if (of == unstored.end()) continue;
      if (auto at = of->second.find(c.seq); at != of->second.end()) {
        of->second.erase(at);
        unstored_count.fetch_sub(1, std::memory_order_relaxed);
        late_stored = true;
      }
      if (of->second.empty()) unstored.erase(of);
      unstored_lines.erase(c.key);
    }
    stored_changes.clear();
    written = seq;
    unflushed_upto = seq;
    unflushed_roots.insert(batch_roots.begin(), batch_roots.end());
    busy = false;
    tell_waiters = blocked > 0;
    tell_flusher = flusher_idle;
    // Records that came while a caller wrote wait for the writer's thread, and so do
    // retries: a thread asleep with nothing to retry wakes for nothing else.
    tell_writer = writer_asleep && (!queue.empty() || retries_pending);
    if (tell_writer) writer_asleep = false;
  }
  // Each wake-up costs a system call and a thread switch: only the sleeping are woken.
  if (tell_waiters) progress.notify_all();
  if (tell_flusher) flush_wake.notify_one();
  if (tell_writer) wake.notify_one();
  // Batches are published one at a time but their waiters may be told out of order: the
  // watch only ever moves forward.
  written_watch.modify([seq](std::uint64_t& w) {
    if (w >= seq) return false;
    w = seq;
    return true;
  });
  if (late_stored) stored_watch.modify([](std::uint64_t& n) {
    ++n;
    return true;
  });
}

bool SessionWriter::Impl::stored_locked(std::uint64_t seq, const Destination* d) const {
  if (written < seq) return false;
  auto of = unstored.find(d);
  return of == unstored.end() || *of->second.begin() > seq;
}

void SessionWriter::Impl::write_queued(std::unique_lock<std::mutex>& lock) {
  batch.swap(queue);
  const std::uint64_t upto = batch.empty() ? written : batch.back().seq;
  lock.unlock();
  write_batch(batch);
  batches.fetch_add(1, std::memory_order_relaxed);
  records.fetch_add(batch.size(), std::memory_order_relaxed);
  batch.clear();
  publish(upto);
  lock.lock();
}

bool SessionWriter::Impl::write_here(std::unique_lock<std::mutex>& lock) {
  if (busy || queue.size() > kCallerBatchCap) return false;
  busy = true;
  caller_batches.fetch_add(1, std::memory_order_relaxed);
  write_queued(lock);
  return true;
}

void SessionWriter::Impl::writer_loop() {
  std::unique_lock lock(mutex);
  for (;;) {
    while (queue.empty() || busy) {
      writer_asleep = true;
      if (retries_pending) {
        const bool timed_out = wake.wait_for(lock, kRetryInterval) == std::cv_status::timeout;
        writer_asleep = false;
        if (timed_out && !busy) break;
      } else {
        wake.wait(lock);
        writer_asleep = false;
      }
    }
    if (!queue.empty() && urgent == 0 && queue.size() < kBatchCap)
      wake.wait_for(lock, kGather, [&] { return urgent > 0 || queue.size() >= kBatchCap; });
    // A caller may have taken the records meanwhile, and may be writing them still.
    if (busy) continue;
    if (queue.empty() && !retries_pending) continue;
    busy = true;
    write_queued(lock);
  }
}

void SessionWriter::Impl::flusher_loop() {
  Clock::time_point last = Clock::now() - kFlushInterval;
  std::unique_lock lock(mutex);
  for (;;) {
    flusher_idle = true;
    flush_wake.wait(lock, [&] { return unflushed_upto > flushed; });
    flusher_idle = false;
    // Group commit: while one flush waits for the disk, the next batches gather; without a
    // caller waiting, flushes are at least `kFlushInterval` apart.
    const auto due = last + kFlushInterval;
    if (flush_urgent == 0 && Clock::now() < due)
      flush_wake.wait_until(lock, due, [&] { return flush_urgent > 0; });
    const std::uint64_t upto = unflushed_upto;
    const std::uint64_t from = flushed + 1;
    std::set<std::string> roots;
    roots.swap(unflushed_roots);
    lock.unlock();
    std::map<dev_t, int> done;  // file system -> its flush's error (0: flushed)
    std::vector<std::pair<std::string, int>> failed;
    for (const auto& root : roots) {
      os::Fd dir(os::open(root.c_str(), O_RDONLY | O_DIRECTORY));
      struct stat st {};
      if (!dir || os::fstat(dir.get(), st) != 0) continue;
      auto [at, first] = done.try_emplace(st.st_dev, 0);
      if (first) {
        // One call flushes every file written on that file system, whatever their number.
        int err = os::syncfs(dir.get()) == 0 ? 0 : errno;
        if (err == ENOSYS) err = os::fsync(dir.get()) == 0 ? 0 : errno;
        at->second = err;
        flushes.fetch_add(1, std::memory_order_relaxed);
      }
      if (at->second != 0) failed.emplace_back(root, at->second);
    }
    last = Clock::now();
    lock.lock();
    for (const auto& [root, err] : failed)
      flush_failures.try_emplace(root, FlushFailure{from, IoError::from_errno(err)});
    flushed = upto;
    const bool tell_waiters = blocked > 0;
    lock.unlock();
    if (tell_waiters) progress.notify_all();
    flushed_watch.set(upto);
    lock.lock();
  }
}

// ---- the process's writer ----

namespace {

struct Slot {
  pid_t pid;
  SessionWriter* writer;
};

std::atomic<Slot*> g_slot{nullptr};

// The process id, read once (and again in a child after fork()): asked for every record, it
// would cost a system call each time.
std::atomic<pid_t> g_pid{0};

pid_t current_pid() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  pid = ::getpid();
  g_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

void drain_at_exit() {
  Slot* s = g_slot.load(std::memory_order_acquire);
  if (s == nullptr || s->pid != current_pid()) return;
  // Bounded: a disk that hangs must not hang the exit.
  (void)s->writer->wait_written_for(s->writer->submitted(), std::chrono::seconds(5));
  // What is still waiting for a retry is lost with the process: named, so it can be redone.
  // Straight to standard error: the loggers' own statics may be gone by now.
  for (const auto& line : s->writer->unstored_files())
    (void)os::write_all(STDERR_FILENO, line + "; it is lost at exit\n");
}

}  // namespace

SessionWriter::SessionWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SessionWriter::~SessionWriter() = default;

SessionWriter& SessionWriter::get() {
  const pid_t pid = current_pid();
  Slot* s = g_slot.load(std::memory_order_acquire);
  if (s != nullptr && s->pid == pid) return *s->writer;
  // First use in this process (or in a child after fork(), whose copy of the parent's writer
  // has no threads and may hold a lock taken at the fork): a new writer, never destroyed.
  auto* fresh = new Slot{pid, new SessionWriter(std::make_unique<Impl>())};
  if (!g_slot.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) {
    if (s != nullptr && s->pid == pid) {
      delete fresh->writer;
      delete fresh;
      return *s->writer;
    }
    g_slot.store(fresh, std::memory_order_release);
  }
  Impl* impl = fresh->writer->impl_.get();
  std::thread([impl] {
    runtime::name_this_thread("tarnwick-writer");
    impl->writer_loop();
  }).detach();
  std::thread([impl] {
    runtime::name_this_thread("tarnwick-flush");
    impl->flusher_loop();
  }).detach();
  static std::atomic<pid_t> registered{0};
  if (registered.exchange(pid) != pid) std::atexit(drain_at_exit);
  return *fresh->writer;
}

WriterCounters SessionWriter::counters() {
  Slot* s = g_slot.load(std::memory_order_acquire);
  if (s == nullptr || s->pid != current_pid()) return {};
  const Impl& i = *s->writer->impl_;
  return WriterCounters{i.records.load(), i.batches.load(), i.caller_batches.load(),
                        i.flushes.load(), i.failures.load()};
}

void SessionWriter::drain() {
  Slot* s = g_slot.load(std::memory_order_acquire);
  if (s == nullptr || s->pid != current_pid()) return;
  s->writer->wait_written(s->writer->submitted());
}

std::uint64_t SessionWriter::submit(Record record) {
  std::uint64_t seq;
  bool tell_writer;
  {
    std::lock_guard lock(impl_->mutex);
    seq = ++impl_->last_seq;
    impl_->queue.push_back(Queued{seq, std::move(record)});
    // A record joining a batch being gathered or written needs no wake-up: the writer's
    // thread sleeps only on an empty queue, and whoever is writing tells it of records left.
    tell_writer = impl_->writer_asleep && !impl_->busy;
    if (tell_writer) impl_->writer_asleep = false;
  }
  if (tell_writer) impl_->wake.notify_one();
  return seq;
}

std::uint64_t SessionWriter::submitted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_seq;
}

void SessionWriter::wait_written(std::uint64_t seq) {
  std::unique_lock lock(impl_->mutex);
  if (impl_->written >= seq || impl_->write_here(lock)) return;
  ++impl_->urgent;
  ++impl_->blocked;
  impl_->wake.notify_one();
  impl_->progress.wait(lock, [&] { return impl_->written >= seq; });
  --impl_->blocked;
  --impl_->urgent;
}

bool SessionWriter::wait_written_for(std::uint64_t seq, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  if (impl_->written >= seq) return true;
  ++impl_->urgent;
  ++impl_->blocked;
  impl_->wake.notify_one();
  const bool done = impl_->progress.wait_for(lock, limit, [&] { return impl_->written >= seq; });
  --impl_->blocked;
  --impl_->urgent;
  return done;
}

namespace {

// Counts a waiting coroutine as urgent for as long as its frame waits, and tells the thread
// that waits on `cv` unless `busy` is set (whoever set it tells that thread when it is done).
class UrgentWait {
 public:
  UrgentWait(std::mutex& m, std::size_t& count, std::condition_variable& cv,
             const bool* busy = nullptr)
      : mutex_(m), count_(count) {
    bool tell = true;
    {
      std::lock_guard lock(mutex_);
      ++count_;
      tell = busy == nullptr || !*busy;
    }
    if (tell) cv.notify_one();
  }
  ~UrgentWait() {
    std::lock_guard lock(mutex_);
    --count_;
  }
  UrgentWait(const UrgentWait&) = delete;
  UrgentWait& operator=(const UrgentWait&) = delete;

 private:
  std::mutex& mutex_;
  std::size_t& count_;
};

}  // namespace

boost::asio::awaitable<void> SessionWriter::written(std::uint64_t seq) {
  {
    std::unique_lock lock(impl_->mutex);
    if (impl_->written >= seq || impl_->write_here(lock)) co_return;
  }
  UrgentWait urgent(impl_->mutex, impl_->urgent, impl_->wake, &impl_->busy);
  auto done = impl_->written_watch.wait_until([seq](std::uint64_t w) { return w >= seq; });
  (void)co_await std::move(done);
}

bool SessionWriter::is_stored(std::uint64_t seq, const Destination* destination) const {
  // Nothing anywhere waits for a retry: stored is written (the common case, without the
  // writer's lock). The watch is read first: a publish that reached it counted its failures
  // before.
  if (impl_->written_watch.get() >= seq &&
      impl_->unstored_count.load(std::memory_order_acquire) == 0)
    return true;
  std::lock_guard lock(impl_->mutex);
  return impl_->stored_locked(seq, destination);
}

std::vector<std::string> SessionWriter::unstored_files() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> lines;
  for (const auto& [key, line] : impl_->unstored_lines) lines.push_back(line);
  return lines;
}


void SessionWriter::wait_stored(std::uint64_t seq, const Destination* destination) {
  wait_written(seq);
  if (impl_->unstored_count.load(std::memory_order_relaxed) == 0) return;
  std::unique_lock lock(impl_->mutex);
  ++impl_->blocked;
  impl_->progress.wait(lock, [&] { return impl_->stored_locked(seq, destination); });
  --impl_->blocked;
}

boost::asio::awaitable<void> SessionWriter::stored(std::uint64_t seq,
                                                   const Destination* destination) {
  co_await written(seq);
  // Nothing waits for a retry anywhere: written is stored.
  if (impl_->unstored_count.load(std::memory_order_relaxed) == 0) co_return;
  for (;;) {
    const std::uint64_t seen = impl_->stored_watch.get();
    if (is_stored(seq, destination)) co_return;
    auto later = impl_->stored_watch.wait_until([seen](std::uint64_t n) { return n != seen; });
    (void)co_await std::move(later);
  }
}

std::optional<IoError> SessionWriter::flush_failure(std::uint64_t seq,
                                                    const Destination* destination) const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->flush_failures.empty()) return std::nullopt;
  const std::string_view root =
      destination == nullptr || destination->root.empty() ? std::string_view(".")
                                                          : std::string_view(destination->root.native());
  auto it = impl_->flush_failures.find(root);
  if (it == impl_->flush_failures.end() || it->second.from > seq) return std::nullopt;
  return it->second.error;
}

void SessionWriter::wait_flushed(std::uint64_t seq) {
  wait_written(seq);
  std::unique_lock lock(impl_->mutex);
  if (impl_->flushed >= seq) return;
  ++impl_->flush_urgent;
  ++impl_->blocked;
  impl_->flush_wake.notify_one();
  impl_->progress.wait(lock, [&] { return impl_->flushed >= seq; });
  --impl_->blocked;
  --impl_->flush_urgent;
}

boost::asio::awaitable<void> SessionWriter::flushed(std::uint64_t seq) {
  co_await written(seq);
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->flushed >= seq) co_return;
  }
  UrgentWait urgent(impl_->mutex, impl_->flush_urgent, impl_->flush_wake);
  auto done = impl_->flushed_watch.wait_until([seq](std::uint64_t f) { return f >= seq; });
  (void)co_await std::move(done);
}

}  // namespace tarnwick::persistence
