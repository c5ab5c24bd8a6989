// What the tests that start child processes share: the process probe built with the tests
// (tests/support/process_probe.cpp), a scratch folder, and checks on how children ended.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "os/fd.hpp"
#include "testdata.hpp"

namespace tarnwick::testing {

inline const std::string kProbe = TARNWICK_PROCESS_PROBE;

// A fresh folder, removed with everything in it at the end of the scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-proc-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = std::filesystem::canonical(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reaped: not even a zombie is left waiting for this process.
inline bool reaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 &&
         errno == ECHILD;
}

// No process of the group is left, not even a zombie.
inline bool group_gone(pid_t group) {
  return ::kill(-group, 0) == -1 && errno == ESRCH;
}

// Orphaned grandchildren come to this process to be reaped, so a test can see how they ended
// and leaves no zombie behind (init may not reap them on every machine).
inline bool adopt_orphans() {
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

// Kills an adopted process and reaps it.
inline void kill_adopted(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  (void)os::waitpid(pid, &status, 0);
}

}  // namespace tarnwick::testing
