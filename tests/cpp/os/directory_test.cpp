/*
 * Runs Directory against a real temporary directory to check that entries carry the right names
 * and types, that failures come back as errno values, and that a descriptor is closed or handed on
 * as ownership moves. Cases lay out files under dir_, open or adopt a descriptor, and drain the
 * stream through listed(). It sorts what it collects, because the file system promises no order.
 */
#include "os/directory.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/temp_dir.hpp"

namespace tarnwick::os {
namespace {

using OsDirectory = testing::TempDirTest;

// "name type" of every entry, sorted.
std::vector<std::string> listed(Directory& dir) {
  std::vector<std::string> out;
  while (true) {
    auto entry = dir.next();
    // next() can fail, give an entry, or succeed with nothing at the end. EXPECT records a failure
    // without leaving the function, so the break below must also stop on errors.
    EXPECT_TRUE(entry);
    if (!entry || !*entry) break;
    const unsigned char type = (*entry)->type;
    const char* kind = type == DT_DIR ? "d" : type == DT_REG ? "f" : type == DT_LNK ? "l" : "?";
    out.push_back(std::string((*entry)->name) + " " + kind);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(OsDirectory, ListsEveryEntryButTheDotsWithItsType) {
  // The unnamed stream is destroyed at the end of the statement, leaving an empty, closed file.
  std::ofstream(dir_ / "file");
  std::ofstream(dir_ / ".hidden");
  std::filesystem::create_directory(dir_ / "sub");
  std::filesystem::create_symlink("file", dir_ / "link");
  auto dir = Directory::open_at(AT_FDCWD, dir_.c_str());
  ASSERT_TRUE(dir);
  // Close-on-exec keeps the descriptor from leaking into programs started later.
  EXPECT_NE(::fcntl(dir->fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(listed(*dir), (std::vector<std::string>{".hidden f", "file f", "link l", "sub d"}));
  // At the end it stays at the end.
  auto again = dir->next();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // Opened relative to a descriptor, and through a link unless told not to follow it.
  std::filesystem::create_directory_symlink("sub", dir_ / "to_sub");
  auto sub = Directory::open_at(dir->fd(), "to_sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(listed(*sub).empty());
  auto refused = Directory::open_at(dir->fd(), "to_sub", O_RDONLY | O_NOFOLLOW);
  ASSERT_FALSE(refused);
  // Systems differ on the error for a link that may not be followed when a directory is wanted, so
  // either is accepted.
  EXPECT_TRUE(refused.error() == ELOOP || refused.error() == ENOTDIR) << refused.error();
}

TEST_F(OsDirectory, FailuresAreErrorNumbers) {
  std::ofstream(dir_ / "file");
  struct Case {
    const char* name;
    int err;
  };
  const Case cases[] = {{"missing", ENOENT}, {"file", ENOTDIR}};
  for (const Case& c : cases) {
    auto dir = Directory::open_at(AT_FDCWD, (dir_ / c.name).c_str());
    ASSERT_FALSE(dir) << c.name;
    EXPECT_EQ(dir.error(), c.err) << c.name;
  }
  // A default-made Directory holds no stream, and next() on it must report an error instead of
  // looking like an empty directory.
  Directory closed;
  EXPECT_FALSE(closed.is_open());
  EXPECT_EQ(closed.fd(), -1);
  auto next = closed.next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), EBADF);
}

TEST_F(OsDirectory, AdoptingWhatIsNoDirectoryClosesIt) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Owned at once, so a failed assertion below still closes this end.
  Fd peer(pair[1]);
  auto dir = Directory::adopt(Fd(pair[0]));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), ENOTDIR);
  char c;
  // A read gives 0 only after the last descriptor of the other end is closed; had adopt leaked it,
  // this call would block.
  EXPECT_EQ(os::read(peer.get(), &c, 1), 0);  // the adopted end is gone
}

TEST_F(OsDirectory, MovesHandTheStreamOver) {
  std::ofstream(dir_ / "a");
  auto opened = Directory::open_at(AT_FDCWD, dir_.c_str());
  ASSERT_TRUE(opened);
  Directory moved(std::move(*opened));
  // The source must give up the stream, or two destructors would close the same one.
  EXPECT_FALSE(opened->is_open());
  Directory target;
  target = std::move(moved);
  EXPECT_FALSE(moved.is_open());
  EXPECT_EQ(listed(target), std::vector<std::string>{"a f"});
  target.close();
  EXPECT_FALSE(target.is_open());
}

}  // namespace
}  // namespace tarnwick::os
