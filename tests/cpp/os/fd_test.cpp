#include "os/fd.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "persistence/temp_dir.hpp"

namespace tarnwick::os {
namespace {

TEST(OsErrorText, OneGrammarForEveryError) {
  struct Case {
    int err;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {EACCES, "Permission denied (os error 13)"},
      {ENOTDIR, "Not a directory (os error 20)"},
      {EISDIR, "Is a directory (os error 21)"},
      {EPIPE, "Broken pipe (os error 32)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.err), c.text) << c.err;
  EXPECT_EQ(error_text("End of file", 2), "End of file (os error 2)");
}

// True once every write end of the pipe is closed: a read then sees the end at once.
bool write_end_closed(int read_end) {
  char c;
  return os::read(read_end, &c, 1) == 0;
}

TEST(OsFd, MovesCarryTheDescriptorAndClosingHappensOnce) {
  auto p = os::pipe();
  ASSERT_TRUE(p);
  const int raw = p->write.get();

  Fd moved(std::move(p->write));
  EXPECT_FALSE(p->write.valid());
  EXPECT_EQ(moved.get(), raw);

  Fd target;
  target = std::move(moved);
  EXPECT_FALSE(moved);
  EXPECT_EQ(target.get(), raw);
  auto& same = target;
  target = std::move(same);  // a move onto itself keeps the descriptor
  EXPECT_EQ(target.get(), raw);

  // Moving onto a holder closes what it held.
  auto other = os::pipe();
  ASSERT_TRUE(other);
  other->write = std::move(target);
  EXPECT_TRUE(write_end_closed(other->read.get()));
  EXPECT_EQ(other->write.get(), raw);
  EXPECT_EQ(os::write_all(raw, "x"), 0);

  // Release gives it up unclosed; the destructor closes what is held.
  const int released = other->write.release();
  EXPECT_EQ(released, raw);
  { Fd owner(released); }
  char c;
  EXPECT_EQ(os::read(p->read.get(), &c, 1), 1);
  EXPECT_TRUE(write_end_closed(p->read.get()));
}

TEST(OsFd, CloseReportsItsErrorOnceAndResetCloses) {
  Fd empty;
  EXPECT_EQ(empty.close(), 0);

  auto p = os::pipe();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->write.close(), 0);
  EXPECT_FALSE(p->write.valid());
  EXPECT_EQ(p->write.close(), 0);  // nothing left to close
  EXPECT_TRUE(write_end_closed(p->read.get()));

  // A number no process has open: the close fails, and the holder lets go all the same.
  Fd bogus(1 << 29);
  EXPECT_EQ(bogus.close(), EBADF);
  EXPECT_FALSE(bogus.valid());

  auto q = os::pipe();
  ASSERT_TRUE(q);
  q->write.reset();
  EXPECT_FALSE(q->write.valid());
  EXPECT_TRUE(write_end_closed(q->read.get()));
}

TEST(OsFd, DescriptorsAreCloseOnExec) {
  auto p = os::pipe();
  ASSERT_TRUE(p);
  const Fd file(os::open("/dev/null", O_RDONLY));
  const Fd dir(os::open("/", O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(file && dir);
  const Fd inside(os::openat(dir.get(), "dev", O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(inside);
  for (int fd : {p->read.get(), p->write.get(), file.get(), dir.get(), inside.get()})
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
}

TEST(OsFd, WritersAnswerTheErrorThatEndedThem) {
  auto p = os::pipe();
  ASSERT_TRUE(p);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd near(pair[0]), far(pair[1]);
  far.reset();
  struct Case {
    const char* name;
    std::function<int()> call;
    int err;
  };
  const Case cases[] = {
      {"write to a read end", [&] { return os::write_all(p->read.get(), "x"); }, EBADF},
      {"pwrite to a pipe", [&] { return os::pwrite_all(p->write.get(), "x", 0); }, ESPIPE},
      {"send on a pipe", [&] { return os::send_all(p->write.get(), "x", MSG_NOSIGNAL); }, ENOTSOCK},
      {"send to a closed peer", [&] { return os::send_all(near.get(), "x", MSG_NOSIGNAL); }, EPIPE},
      {"nothing to write", [&] { return os::write_all(p->read.get(), ""); }, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.err) << c.name;
}

class OsFdFile : public testing::TempDirTest {};

TEST_F(OsFdFile, PwriteAllWritesAtTheOffsetAndReadsSeeIt) {
  const std::string path = (dir_ / "f").string();
  Fd fd(os::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(fd);
  ASSERT_EQ(os::write_all(fd.get(), "0123456789"), 0);
  ASSERT_EQ(os::pwrite_all(fd.get(), "abc", 4), 0);
  char buffer[16] = {};
  EXPECT_EQ(os::pread(fd.get(), buffer, sizeof buffer, 0), 10);
  EXPECT_EQ(std::string(buffer), "0123abc789");
  struct stat st {};
  ASSERT_EQ(os::fstat(fd.get(), st), 0);
  EXPECT_EQ(st.st_size, 10);
}

// ---- interrupted system calls ----

std::atomic<int> handled{0};

void count_signal(int) {
  handled.fetch_add(1);
}

// Whether thread `tid` of this process sleeps in the kernel, as a blocked call does (its
// state in procfs, the letter after the command's closing parenthesis).
bool sleeping_in_kernel(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// SIGUSR1 with a handler installed without SA_RESTART, so a blocked call it interrupts fails
// with EINTR unless the caller retries; the former disposition comes back afterwards.
class Interrupting : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
  }
  void TearDown() override {
    ::sigaction(SIGUSR1, &previous_, nullptr);
    TempDirTest::TearDown();
  }

  struct Outcome {
    long result = 0;
    int err = 0;
  };

  // Runs `call` on a thread of its own, interrupts it with five signals (each one delivered
  // before the next is sent) unless it returns first, then runs `release` to let it finish.
  static Outcome interrupted(const std::function<long()>& call,
                             const std::function<void()>& release) {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    Outcome out;
    std::thread worker([&] {
      tid.store(::gettid());
      out.result = call();
      out.err = errno;
      returned.store(true);
    });
    while (tid.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 5 && !returned.load(); ++i) {
      // A signal that lands before the call blocks interrupts nothing: wait until the thread
      // sleeps in the call (bounded, for a call that never blocks).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!returned.load() && !sleeping_in_kernel(tid.load()) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      const int before = handled.load();
      ::pthread_kill(worker.native_handle(), SIGUSR1);
      while (handled.load() == before && !returned.load()) std::this_thread::yield();
    }
    release();
    worker.join();
    return out;
  }

 private:
  struct sigaction previous_ {};
};

TEST_F(Interrupting, TheSignalInterruptsAPlainBlockingRead) {
  // The control: without a retry the read fails, so the cases below do meet interruptions.
  auto p = os::pipe();
  ASSERT_TRUE(p);
  char c = 0;
  const Outcome out = interrupted([&] { return ::read(p->read.get(), &c, 1); },
                                  [&] { (void)os::write_all(p->write.get(), "x"); });
  EXPECT_EQ(out.result, -1);
  EXPECT_EQ(out.err, EINTR);
}

TEST_F(Interrupting, RetryingCallsCarryOnThroughSignals) {
  auto p = os::pipe();
  ASSERT_TRUE(p);
  char c = 0;
  Outcome out = interrupted([&] { return os::read(p->read.get(), &c, 1); },
                            [&] { (void)os::write_all(p->write.get(), "r"); });
  EXPECT_EQ(out.result, 1);
  EXPECT_EQ(c, 'r');

  pollfd ready{p->read.get(), POLLIN, 0};
  out = interrupted([&] { return os::poll(&ready, 1, -1); },
                    [&] { (void)os::write_all(p->write.get(), "p"); });
  EXPECT_EQ(out.result, 1);
  EXPECT_NE(ready.revents & POLLIN, 0);
  ASSERT_EQ(os::read(p->read.get(), &c, 1), 1);

  // A write larger than the pipe holds blocks until the reader drains it, and resumes after
  // each interruption where it stopped. The writer closes its end when done, so the drain
  // ends however the write ended.
  const std::string big(1 << 20, 'w');
  std::string drained;
  out = interrupted(
      [&] {
        const int err = os::write_all(p->write.get(), big);
        p->write.reset();
        return static_cast<long>(err);
      },
      [&] {
        char buffer[65536];
        for (ssize_t n; (n = os::read(p->read.get(), buffer, sizeof buffer)) > 0;)
          drained.append(buffer, static_cast<std::size_t>(n));
      });
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(drained.size(), big.size());
  EXPECT_TRUE(drained == big);

  // An exclusive lock held through another open file description.
  const std::string path = (dir_ / "lock").string();
  Fd holder(os::open(path.c_str(), O_RDWR | O_CREAT, 0600));
  Fd waiter(os::open(path.c_str(), O_RDWR));
  ASSERT_TRUE(holder && waiter);
  ASSERT_EQ(os::flock(holder.get(), LOCK_EX), 0);
  out = interrupted([&] { return static_cast<long>(os::flock(waiter.get(), LOCK_EX)); },
                    [&] { (void)os::flock(holder.get(), LOCK_UN); });
  EXPECT_EQ(out.result, 0);
}

TEST_F(Interrupting, WaitpidWaitsThroughSignalsForTheChild) {
  auto p = os::pipe();
  ASSERT_TRUE(p);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    char c;
    (void)os::read(p->read.get(), &c, 1);
    ::_exit(7);
  }
  int status = 0;
  const Outcome out = interrupted([&] { return static_cast<long>(os::waitpid(child, &status, 0)); },
                                  [&] { (void)os::write_all(p->write.get(), "x"); });
  EXPECT_EQ(out.result, child);
  if (out.result != child) (void)::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace tarnwick::os
