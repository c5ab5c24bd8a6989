// Failures made to order, for tests: chosen calls of this layer fail as the system call
// would, with the error a rule names (ENOSPC, EIO, EROFS, ...), so the rooms above are tested
// on a full, broken or read-only disk without one.
//
//   os::fault::arm({{.calls = os::fault::kWrite, .path = "/tasks/", .error = ENOSPC,
//                    .probability = 0.2, .seed = 7}});
//   ... run ...
//   os::fault::disarm();
//
// A rule matches a call by its kind and by a piece of the path it touches (the descriptor's
// path for a write or a flush); of the matching calls it lets `after` through, then fails the
// next `times`, each with the chance `probability` (drawn from `seed`, so a trial repeats).
// The first rule that fails a call decides it. Failures are counted and kept (the last
// `kKeptFailures`), so a test can check that each was reported.
//
// Off, the cost is one relaxed load of a flag per call.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarnwick::os::fault {

enum Call : unsigned {
  kOpen = 1u << 0,    // open, openat: every open, reading ones too
  kWrite = 1u << 1,   // write_all, pwrite_all
  kFlush = 1u << 2,   // fsync, syncfs
  kRename = 1u << 3,  // rename, renameat
  kMkdir = 1u << 4,   // mkdirat
  kAll = (1u << 5) - 1,
};

struct Rule {
  unsigned calls = kAll;
  std::string path;  // a piece of the path; empty: any
  int error = 5;     // EIO
  std::uint64_t after = 0;
  std::uint64_t times = std::numeric_limits<std::uint64_t>::max();
  double probability = 1.0;
  std::uint64_t seed = 1;
};

struct Failure {
  Call call;
  std::string path;
  int error;
};

inline constexpr std::size_t kKeptFailures = 4096;

// Replaces the rules in force (an empty list disarms).
void arm(std::vector<Rule> rules);
void disarm();
// Failures made since the last `arm`, and the last of them.
std::uint64_t count();
std::vector<Failure> failures();

namespace detail {
inline std::atomic<bool> armed{false};
int check(Call call, int dir, const char* name);
int check_fd(Call call, int fd);
}  // namespace detail

// The error number a call of `call` on `name` (relative to the folder descriptor `dir`, or
// AT_FDCWD) is to fail with, 0 for none.
inline int at(Call call, int dir, const char* name) {
  if (!detail::armed.load(std::memory_order_relaxed)) [[likely]]
    return 0;
  return detail::check(call, dir, name);
}
// The same for a call on the open descriptor `fd`.
inline int on(Call call, int fd) {
  if (!detail::armed.load(std::memory_order_relaxed)) [[likely]]
    return 0;
  return detail::check_fd(call, fd);
}

}  // namespace tarnwick::os::fault
