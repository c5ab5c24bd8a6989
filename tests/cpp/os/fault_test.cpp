#include "os/fault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "os/fd.hpp"
#include "persistence/temp_dir.hpp"

namespace tarnwick::os {
namespace {

class OsFaultTest : public testing::TempDirTest {
 protected:
  void TearDown() override {
    fault::disarm();
    TempDirTest::TearDown();
  }
  std::string in_dir(const char* name) const { return (dir_ / name).string(); }
};

// Each kind of call fails as its system call would, with the rule's error, only on the paths
// the rule names; the others go through.
TEST_F(OsFaultTest, ChosenCallsFailWithTheChosenError) {
  const Fd dir(os::open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir);
  Fd file(os::openat(dir.get(), "a.txt", O_WRONLY | O_CREAT, 0644));
  ASSERT_TRUE(file);
  fault::arm({{.calls = fault::kWrite, .path = "a.txt", .error = ENOSPC},
              {.calls = fault::kRename | fault::kMkdir, .path = "/ro", .error = EROFS},
              {.calls = fault::kOpen, .path = "broken", .error = EIO},
              {.calls = fault::kFlush, .path = "a.txt", .error = EIO}});
  EXPECT_EQ(write_all(file.get(), "x"), ENOSPC);
  EXPECT_EQ(pwrite_all(file.get(), "x", 0), ENOSPC);
  errno = 0;
  EXPECT_EQ(fsync(file.get()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(mkdirat(dir.get(), "ro", 0755), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(renameat(dir.get(), "a.txt", dir.get(), "ro"), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(os::open(in_dir("broken").c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EIO);
  // Other paths and calls are untouched.
  Fd other(os::openat(dir.get(), "b.txt", O_WRONLY | O_CREAT, 0644));
  ASSERT_TRUE(other);
  EXPECT_EQ(write_all(other.get(), "y"), 0);
  EXPECT_EQ(mkdirat(dir.get(), "rw", 0755), 0);
  EXPECT_EQ(fault::count(), 6u);
  const auto failures = fault::failures();
  ASSERT_EQ(failures.size(), 6u);
  EXPECT_EQ(failures[0].call, fault::kWrite);
  EXPECT_EQ(failures[0].path, in_dir("a.txt"));
  EXPECT_EQ(failures[0].error, ENOSPC);
  EXPECT_EQ(failures[5].path, in_dir("broken"));
  // Disarmed, everything goes through again and nothing was left half done.
  fault::disarm();
  EXPECT_EQ(write_all(file.get(), "z"), 0);
  struct stat st {};
  ASSERT_EQ(::stat(in_dir("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1);
}

// `after` lets the first calls through, `times` heals the disk after as many failures, and a
// probability draws from its seed: the same seed fails the same calls.
TEST_F(OsFaultTest, CountsAndChancesRepeat) {
  Fd file(os::open(in_dir("c.txt").c_str(), O_WRONLY | O_CREAT, 0644));
  ASSERT_TRUE(file);
  fault::arm({{.calls = fault::kWrite, .error = EIO, .after = 2, .times = 3}});
  std::string outcomes;
  for (int i = 0; i < 7; ++i) outcomes += write_all(file.get(), "x") == 0 ? '.' : 'F';
  EXPECT_EQ(outcomes, "..FFF..");

  auto draw = [&](std::uint64_t seed) {
    fault::arm({{.calls = fault::kWrite, .error = EIO, .probability = 0.5, .seed = seed}});
    std::string seen;
    for (int i = 0; i < 64; ++i) seen += write_all(file.get(), "x") == 0 ? '.' : 'F';
    return seen;
  };
  const std::string first = draw(11);
  EXPECT_EQ(draw(11), first);
  EXPECT_NE(first.find('F'), std::string::npos);
  EXPECT_NE(first.find('.'), std::string::npos);
  EXPECT_NE(draw(12), first);
}

}  // namespace
}  // namespace tarnwick::os
