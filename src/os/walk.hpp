// The one directory walker: the workspace tools (list_directory, glob, directory listings in
// hints), grep's corpus and the knowledge store's index rebuild all walk with it.
//
//   struct Files : os::WalkVisitor {
//     WalkStep entry(const WalkEntry& e) override {
//       if (e.kind() == FileKind::Regular) found.emplace_back(e.path());
//       return e.kind() == FileKind::Directory ? WalkStep::Descend : WalkStep::Next;
//     }
//   } files;
//   os::walk(root, files);
//
// The walk opens `root` (links followed) and reports every entry beneath it depth first: an
// entry, then, when the visitor asked to descend into it, everything below it, then the next
// entry. Entries come in the order the file system lists them; nothing is filtered (hidden
// names included) and nothing is sorted. "." and ".." are never reported.
//
// Links are never followed on their own: an entry's kind is its own type. The visitor decides
// what to descend into: a directory, or a symbolic link, which is then opened through the link
// (a link that does not lead to a directory fails to open and is reported as an error). A
// descent that would enter a directory already open on the current path (same device and
// inode: a link or mount cycle) is skipped silently; the same directory reached along two
// different paths is walked along both.
//
// Failures (a directory that cannot be opened or read, an entry whose type cannot be read)
// go to the visitor's `error`, which skips the failing part or stops the walk.
//
// Descriptors: each directory on the current path holds one while it is read. Past
// `max_open` of them the oldest are closed after reading their remaining names into memory,
// and reopened (checked against their device and inode) when the walk returns to them, so a
// deep tree never runs out of descriptors.
//
// Long paths: an entry is always reached relative to its directory's descriptor
// (`WalkEntry::directory_fd()` and its name), never by its whole path, so trees whose paths
// pass PATH_MAX are walked and their files opened all the same.
//
// All of it is blocking work: run it through `runtime::blocking`. `walk_parallel` (below)
// spreads one walk over several threads for callers that sort the results themselves.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::os {

// An entry's own type (no link followed).
enum class FileKind : std::uint8_t { Directory, Symlink, Regular, Other };

// The kind of a `st_mode`.
FileKind kind_of_mode(mode_t mode);

// One entry, valid only during the `entry` call that receives it.
class WalkEntry {
 public:
  // The path relative to the root: names joined by "/", as bytes.
  std::string_view path() const { return path_; }
  // The last name of `path()`.
  std::string_view name() const { return name_; }
  FileKind kind() const { return kind_; }
  // 1 for the entries of the root, 2 below them, and so on.
  std::size_t depth() const { return depth_; }

  // The entry's own metadata (no link followed), read on first use; an errno on failure.
  std::expected<const struct stat*, int> lstat() const;
  // The metadata of what the entry leads to (links followed), read on first use.
  std::expected<const struct stat*, int> stat() const;
  // True when the entry is a directory or a link that leads to one.
  bool leads_to_directory() const;

  // The descriptor of the directory holding the entry (for `openat`, `fstatat`), valid
  // during the call.
  int directory_fd() const { return dir_fd_; }

  // In `walk_parallel`: bytes that sort (as unsigned bytes) in the order the sequential walk
  // would have reported the entry. Empty in `walk`.
  std::string_view order() const { return order_; }

 private:
  friend class Walker;
  friend class ParallelWalker;
  std::string_view path_;
  std::string_view order_;
  std::string_view name_;
  FileKind kind_ = FileKind::Other;
  std::size_t depth_ = 0;
  int dir_fd_ = -1;
  mutable bool have_lstat_ = false;
  mutable bool have_stat_ = false;
  mutable int lstat_error_ = 0;
  mutable int stat_error_ = 0;
  mutable struct stat lstat_ {};
  mutable struct stat stat_ {};
};

// What the walk does after an entry or an error.
enum class WalkStep {
  Next,     // go on with the next entry (after an error: skip what failed)
  Descend,  // walk into this entry (a directory, or a link leading to one); as Next elsewhere
  Stop,     // end the whole walk
};

struct WalkError {
  enum class Op { OpenDirectory, ReadDirectory, ReadEntry };
  Op op;
  std::string path;  // relative to the root; "" for the root itself
  int error = 0;     // errno

  // The OS text, "{} (os error {})".
  std::string message() const;
};

class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  virtual WalkStep entry(const WalkEntry& entry) = 0;
  // Defaults to skipping what failed.
  virtual WalkStep error(const WalkError& error);
};

struct WalkOptions {
  // Read before each entry; once set, the walk ends as if stopped.
  const std::atomic<bool>* stop = nullptr;
  // Directory descriptors held at most (values below 2 count as 2).
  std::size_t max_open = 64;
};

enum class WalkEnd { Completed, Stopped };

// Walks the tree below `root`. Stopped when the visitor or the stop flag ended it.
WalkEnd walk(const std::filesystem::path& root, WalkVisitor& visitor, WalkOptions options = {});

// Runs a helper's share of a parallel walk on another thread; the room starts no threads of
// its own (the tools hand it `runtime::post_blocking`, the blocking pool).
using StartHelper = std::function<void(std::function<void()>)>;

// The same walk spread over up to `threads` threads (the calling one and helpers started by
// `start_helper`), for callers that put the results in an order of their own: each
// directory is read whole by one thread, and each thread reports to its own visitor, made by
// `make_visitor` on that thread. The same entries are reported, with the same decisions and
// cycle cuts, in no fixed order across threads; `WalkEntry::order()` recovers the
// sequential order. A visitor's Stop ends the whole walk, and so does an exception thrown
// by a visitor, which is rethrown here once every helper has left. Returns the visitors that
// took part, once every helper has let go of them.
using VisitorFactory = std::function<std::unique_ptr<WalkVisitor>()>;
std::vector<std::unique_ptr<WalkVisitor>> walk_parallel(const std::filesystem::path& root,
                                                        const VisitorFactory& make_visitor,
                                                        std::size_t threads,
                                                        const StartHelper& start_helper,
                                                        WalkOptions options = {});

}  // namespace tarnwick::os
