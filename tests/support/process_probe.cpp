// process_probe: a small program the process and command-tool tests start. Its arguments are
// actions, run in order:
//
//   fds            prints "fds: 0 1 2" (the descriptors open at start)
//   sigpipe        prints "sigpipe: default", "sigpipe: ignored" or "sigpipe: handled"
//   sigmask        prints "blocked: none" or "blocked: some"
//   pgrp           prints "leader: yes" when it leads its own process group, else "leader: no"
//   pid            prints "pid: N"
//   cwd            prints "cwd: DIR"
//   stdin          prints "stdin: tty", or reads it to its end and prints "stdin: N bytes"
//   out TEXT       writes TEXT to standard output      err TEXT   the same to standard error
//   bytes N        writes N bytes to standard output
//   sleep MS       sleeps
//   pidfile PATH   writes its pid and a line feed to PATH; a later grandchild appends its own
//   grandchild MS  forks a process that keeps standard output and error open for MS ms, and
//                  prints "grandchild: PID"
//   exit N         exits with code N                   signal N   raises signal N
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "os/fd.hpp"

namespace {

void write_all(int fd, std::string_view text) {
  if (tarnwick::os::write_all(fd, text) != 0) std::_Exit(120);
}

void say(const std::string& line) {
  write_all(1, line + "\n");
}

void append_line(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  const tarnwick::os::Fd fd(tarnwick::os::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
  if (!fd) std::_Exit(121);
  write_all(fd.get(), line + "\n");
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // After an interruption the rest of the time is slept.
  (void)tarnwick::os::retrying([&] { return ::nanosleep(&ts, &ts); });
}

std::string open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "unknown";
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : " ") + std::to_string(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Report what was inherited before anything here opens a descriptor.
  std::string pidfile;
  for (int i = 1; i < argc; ++i) {
    const std::string_view action = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (action == "fds") {
      say("fds: " + open_descriptors());
    } else if (action == "sigpipe") {
      struct sigaction current {};
      ::sigaction(SIGPIPE, nullptr, &current);
      const char* kind = current.sa_handler == SIG_DFL   ? "default"
                         : current.sa_handler == SIG_IGN ? "ignored"
                                                         : "handled";
      say(std::string("sigpipe: ") + kind);
    } else if (action == "sigmask") {
      sigset_t mask;
      sigemptyset(&mask);
      ::sigprocmask(SIG_BLOCK, nullptr, &mask);
      bool any = false;
      for (int s = 1; s < NSIG; ++s) any = any || sigismember(&mask, s) == 1;
      say(any ? "blocked: some" : "blocked: none");
    } else if (action == "pgrp") {
      say(::getpgrp() == ::getpid() ? "leader: yes" : "leader: no");
    } else if (action == "pid") {
      say("pid: " + std::to_string(::getpid()));
    } else if (action == "pidfile") {
      pidfile = value;
      append_line(pidfile, std::to_string(::getpid()));
      ++i;
    } else if (action == "cwd") {
      char buf[4096];
      say(std::string("cwd: ") + (::getcwd(buf, sizeof buf) ? buf : "?"));
    } else if (action == "stdin") {
      if (::isatty(0) == 1) {
        say("stdin: tty");
      } else {
        std::size_t total = 0;
        char buf[4096];
        for (ssize_t n; (n = tarnwick::os::read(0, buf, sizeof buf)) > 0;)
          total += static_cast<std::size_t>(n);
        say("stdin: " + std::to_string(total) + " bytes");
      }
    } else if (action == "out") {
      write_all(1, value);
      ++i;
    } else if (action == "err") {
      write_all(2, value);
      ++i;
    } else if (action == "bytes") {
      std::size_t left = std::strtoull(value, nullptr, 10);
      const std::string block(64 * 1024, 'x');
      while (left > 0) {
        const std::size_t n = left < block.size() ? left : block.size();
        write_all(1, std::string_view(block).substr(0, n));
        left -= n;
      }
      ++i;
    } else if (action == "sleep") {
      sleep_ms(std::atol(value));
      ++i;
    } else if (action == "grandchild") {
      const long ms = std::atol(value);
      const pid_t pid = ::fork();
      if (pid == 0) {
        sleep_ms(ms);
        std::_Exit(0);
      }
      append_line(pidfile, std::to_string(pid));
      say("grandchild: " + std::to_string(pid));
      ++i;
    } else if (action == "exit") {
      return std::atoi(value);
    } else if (action == "signal") {
      ::raise(std::atoi(value));
      ++i;
    } else {
      write_all(2, std::string("process_probe: unknown action ") + std::string(action) + "\n");
      return 125;
    }
  }
  return 0;
}
