// The session writer: one ordered writer for the files of session directories. Its batches
// are written by a thread of its own, or by a caller that waits for them, so that no caller
// ever waits for a disk unless it asks to.
//
// Callers submit records (a file written whole, or lines appended) and get a sequence
// number. The writer takes whatever is queued as one batch, plans it (`write_plan.hpp`: a
// folder's records keep their order, repeated writes merge) and carries it out relative to
// descriptors of the session directory's folders, never following a link below the session
// directory and never writing through a special file:
//
// - a whole file goes to a new temporary file ".<name>.tmp.<pid>.<n>" beside it and is
//   renamed over it: a reader (or a process started after a crash) sees the old content or
//   the new, never a mix;
// - lines are appended in one write per file per batch on an O_APPEND descriptor, under the
//   file's lock; a file that ends in a torn line is repaired first (see `Record::rebuild`).
//
// Written is not yet flushed: the records of a batch are in the operating system's cache,
// which survives the process (a crash, SIGKILL) but not the machine. A second thread flushes
// in groups, one `syncfs` for each file system written since the last flush, at most every
// `kFlushInterval` unless a caller waits for a flush. So a batch of any size costs one flush.
// A flush that fails is not tried again as if nothing happened: its error reaches whoever
// waits for a flush of what it covered (`flush_failure`), as a failed commit reaches the caller.
//
// Waiting: `wait_written`/`written` for a record to be carried out (or to have failed), and
// `wait_flushed`/`flushed` for it to reach the disk. Every record submitted before a wait's
// number is covered by it, in every session: numbers are process-wide. A waiter that finds no
// batch being written and a short queue writes the queue itself, on its own thread, instead
// of handing it to the writer's thread and sleeping until it is done: the hand-off and the
// wake-up back cost more than a few records. Batches stay one at a time, in order.
//
// Failures never stop the writer. A record that fails is reported once per file through its
// destination (path and error), and, unless it asked not to be, written again later (at most
// once a second) until it succeeds. Meanwhile the later records of its folder are held behind
// it and written by the retry in their order, so a folder never shows a later state before an
// earlier one; a record whose caller waits for its outcome is refused instead (after one more
// try of the folder). What happens before and after each write is decided by
// `write_policy.hpp`. Written is not stored: `wait_stored`/`stored` wait until no record up
// to a number is waiting for a retry in a session directory, which is what a caller waits for
// before it reports anything done. At exit, the files still waiting are named on standard
// error.
//
// The writer is process-wide, made on first use, and made again in a child process after
// fork(). At exit, what is queued is written (for at most a few seconds).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "persistence/persistence.hpp"
#include "persistence/write_plan.hpp"

namespace tarnwick::persistence {

inline constexpr auto kFlushInterval = std::chrono::milliseconds(50);
inline constexpr auto kRetryInterval = std::chrono::seconds(1);

// Where records go: a session directory (used as given, links in it followed) and how its
// failures are told.
struct Destination {
  std::filesystem::path root;
  // Called on the thread writing the batch with one line (ending in "\n") per failed file.
  std::function<void(std::string_view line)> report;
};
using DestinationPtr = std::shared_ptr<const Destination>;

struct Record {
  using Kind = plan::Kind;
  // The whole content of a file whose append failed or which ended torn, read from the
  // caller's state, and the sequence number up to which that content holds the appends
  // (appends numbered up to it are then dropped). Called on the thread writing the batch with no
  // lock of the writer held.
  using Rebuild = std::function<std::optional<std::pair<std::string, std::uint64_t>>()>;
  using Done = std::function<void(const std::expected<void, IoError>&)>;

  Kind kind = Kind::Whole;
  DestinationPtr destination;
  // Below the root, components joined by "/": "tasks/t-3/task.json". Every component is a
  // plain name (no "." or ".."); folders are made as needed.
  std::string relative;
  std::string bytes;  // the content, or whole lines to append
  // Written again after a failure (false: the first outcome stands, told to `done`).
  bool retry = true;
  Rebuild rebuild;
  // Told the outcome of the first attempt, on the thread writing the batch.
  Done done;
};

// What the writer has done since the process started (for benchmarks and tests).
struct WriterCounters {
  std::uint64_t records = 0;
  std::uint64_t batches = 0;
  std::uint64_t caller_batches = 0;  // of those, written by a caller waiting for them
  std::uint64_t flushes = 0;         // flush system calls (syncfs, fsync)
  std::uint64_t failures = 0;
};

class SessionWriter {
 public:
  // The process's writer.
  static SessionWriter& get();
  // Counters of the process's writer, zero when there is none yet (none is made).
  static WriterCounters counters();
  // Waits until everything submitted so far in this process is written; returns at once when
  // no writer was ever made.
  static void drain();

  // Queues one record; answers its number. Never blocks on a disk.
  std::uint64_t submit(Record record);
  // The number of the latest record submitted.
  std::uint64_t submitted() const;

  // Blocks until record `seq` and all before it are written (or failed).
  void wait_written(std::uint64_t seq);
  // The same for at most `limit`; false when the time ran out first.
  bool wait_written_for(std::uint64_t seq, std::chrono::milliseconds limit);
  boost::asio::awaitable<void> written(std::uint64_t seq);
  // Blocks until record `seq` and every earlier record of `destination` are stored: written
  // and none of them waiting for a retry after a failed write (a record that asked for no
  // retry counts as stored once tried: its caller heard the outcome). On a disk that keeps
  // failing it waits for as long; the awaitable form ends when its caller is cancelled.
  void wait_stored(std::uint64_t seq, const Destination* destination);
  boost::asio::awaitable<void> stored(std::uint64_t seq, const Destination* destination);
  bool is_stored(std::uint64_t seq, const Destination* destination) const;
  // One line per file that is waiting for a retry: "tarnwick: {path} could not be written:
  // {error}".
  std::vector<std::string> unstored_files() const;
  // The same, until they are flushed to the disk as well (or the flush failed).
  void wait_flushed(std::uint64_t seq);
  boost::asio::awaitable<void> flushed(std::uint64_t seq);
  // After a wait for a flush: the error of a failed flush of `destination`'s file system that
  // covered a record up to `seq`, none when those records reached the disk. A failure stays:
  // after a flush reports an error the kernel may have dropped the pages it could not write
  // and count them clean, so a later flush that succeeds does not show they reached the disk.
  std::optional<IoError> flush_failure(std::uint64_t seq, const Destination* destination) const;

  struct Impl;
  explicit SessionWriter(std::unique_ptr<Impl> impl);
  ~SessionWriter();
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::persistence
