/*
 * Decides whether a call is to fail, from a list of rules held with their counters in one
 * process-wide state under one mutex. `check` and `check_fd` first turn the call's arguments into
 * a path, then `decide` runs it past the rules in order. `arm` and `disarm` swap the rules and set
 * the flag that lets callers skip all this.
 */
#include "os/fault.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <random>

namespace tarnwick::os::fault {

namespace {

struct Armed {
  Rule rule;
  std::uint64_t seen = 0;
  std::uint64_t failed = 0;
  std::mt19937_64 draw;
};

struct State {
  std::mutex mutex;
  std::vector<Armed> rules;
  std::deque<Failure> kept;
  std::uint64_t count = 0;
};

State& state() {
  static auto* s = new State();  // never destroyed: calls may come during exit
  return *s;
}

// An empty result, when the link cannot be read, matches only rules that name no path.
std::string fd_path(int fd) {
  if (fd == AT_FDCWD) return ".";
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

int decide(Call call, const std::string& path) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (Armed& a : s.rules) {
    if ((a.rule.calls & call) == 0) continue;
    if (!a.rule.path.empty() && path.find(a.rule.path) == std::string::npos) continue;
    // With `after` 2 and `times` 1, the calls seen as 0 and 1 pass, the third fails and later ones
    // pass. A call that an earlier rule failed never gets here, so this rule does not count it.
    if (a.seen++ < a.rule.after || a.failed >= a.rule.times) continue;
    if (a.rule.probability < 1.0 &&
        std::uniform_real_distribution<double>(0.0, 1.0)(a.draw) >= a.rule.probability)
      continue;
    ++a.failed;
    ++s.count;
    if (s.kept.size() == kKeptFailures) s.kept.pop_front();
    s.kept.push_back(Failure{call, path, a.rule.error});
    return a.rule.error;
  }
  return 0;
}

}  // namespace

void arm(std::vector<Rule> rules) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.rules.clear();
  for (auto& r : rules) {
    const std::uint64_t seed = r.seed;
    s.rules.push_back(Armed{std::move(r), 0, 0, std::mt19937_64(seed)});
  }
  s.kept.clear();
  s.count = 0;
  detail::armed.store(!s.rules.empty(), std::memory_order_relaxed);
}

void disarm() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.rules.clear();
  // The count and the kept failures stay readable until the next `arm`.
  detail::armed.store(false, std::memory_order_relaxed);
}

std::uint64_t count() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.count;
}

std::vector<Failure> failures() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return {s.kept.begin(), s.kept.end()};
}

namespace detail {

int check(Call call, int dir, const char* name) {
  std::string path;
  // Name "a" in a directory open at "/x/tasks" gives "/x/tasks/a"; an absolute name, or one
  // relative to the working directory, is matched as passed.
  if (name[0] != '/' && dir != AT_FDCWD) {
    path = fd_path(dir);
    path += '/';
  }
  path += name;
  return decide(call, path);
}

int check_fd(Call call, int fd) {
  return decide(call, fd_path(fd));
}

}  // namespace detail

}  // namespace tarnwick::os::fault
