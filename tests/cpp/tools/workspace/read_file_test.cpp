#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tools/workspace/file_io.hpp"
#include "tools/workspace/file_tools.hpp"
#include "tools/workspace/hints.hpp"
#include "workspace_support.hpp"

namespace tarnwick::tools {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::finished;
using testing::put_file;
using testing::text_of;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ReadFileLines, SelectionAndSlicing) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t offset = 1;
    std::optional<std::uint64_t> limit, column, length;
    std::string out;
  };
  const Case cases[] = {
      {"crlf dropped, final lf starts nothing", "a\r\nb\n", 1, {}, {}, {}, "1\ta\n2\tb"},
      {"two lf give an empty line", "a\n\nb", 1, {}, {}, {}, "1\ta\n2\t\n3\tb"},
      {"lone cr stays", "a\rb\nc\r", 1, {}, {}, {}, "1\ta\rb\n2\tc\r"},
      {"empty file", "", 1, {}, {}, {}, ""},
      {"limit 0", "a\nb\n", 1, 0, {}, {}, ""},
      {"offset 0 reads from line 1", "a\nb\n", 0, 1, {}, {}, "1\ta"},
      {"offset past the end", "a\nb\n", 3, {}, {}, {}, ""},
      {"offset far past the end", "a\n", kMax, kMax, {}, {}, ""},
      {"largest limit from line 5", "1\n2\n3\n4\n5\n6\n7", 5, kMax, {}, {}, "5\t5\n6\t6\n7\t7"},
      {"window", "1\n2\n3\n4\n", 2, 2, {}, {}, "2\t2\n3\t3"},
      {"length without column has no effect", "abcdef\n", 1, {}, {}, 2, "1\tabcdef"},
      {"column 3 inside a two-byte character moves forward",
       "a\xC3\xA9z\n",
       1,
       {},
       3,
       {},
       "1:4\tz"},
      {"column 1 and length 1 ending inside a character",
       "\xC3\xA9\xC3\xA9",
       1,
       {},
       1,
       1,
       "1:1\t\xC3\xA9"},
      {"column past the end", "abc\nx\n", 1, {}, 10, {}, "1:4\t\n2:2\t"},
      {"column 0 is column 1", "abc", 1, {}, 0, 2, "1:1\tab"},
      {"largest length", "abcdef\nxy", 1, {}, 2, kMax, "1:2\tbcdef\n2:2\ty"},
      {"largest column", "abc", 1, {}, kMax, kMax, "1:4\t"},
      {"four-byte character cut", "\xF0\x9F\x98\x80x", 1, {}, 2, 1, "1:5\tx"},
  };
  for (const Case& c : cases) {
    ReadFileArgs args{"f", c.offset, c.limit, c.column, c.length};
    EXPECT_EQ(files::format_lines(c.text, args), c.out) << c.name;
  }
}

TEST(ReadFileLines, NumbersCarryAcrossDigits) {
  std::string text, expected;
  for (int i = 1; i <= 1001; ++i) {
    text += "x\n";
    if (i >= 8) expected += (expected.empty() ? "" : "\n") + std::to_string(i) + "\tx";
  }
  EXPECT_EQ(files::format_lines(text, ReadFileArgs{"f", 8}), expected);
}

class ReadFileTest : public testing::WorkspaceToolTest {};

TEST_F(ReadFileTest, ReadsThroughTheTool) {
  put_file(dir_ / "src/main.rs", "fn main() {\r\n}\n");
  Event e = call(ReadFileTool{}, Json{{"path", "src/main.rs"}, {"unknown", 1}, {"limit", nullptr}});
  EXPECT_TRUE(finished(e));
  EXPECT_EQ(text_of(e), "1\tfn main() {\n2\t}");
}

TEST_F(ReadFileTest, BinaryAndLossyContent) {
  put_file(dir_ / "blob", std::string("ab\0cd", 5));
  Event binary = call(ReadFileTool{}, Json{{"path", "blob"}});
  EXPECT_TRUE(finished(binary));
  EXPECT_EQ(text_of(binary),
            "blob is a binary file (5 bytes), not text; it cannot be read as source. Judge from "
            "the information you already have.");

  put_file(dir_ / "latin1", "caf\xE9\nok\n");
  Event lossy = call(ReadFileTool{}, Json{{"path", "latin1"}});
  EXPECT_EQ(text_of(lossy), "1\tcaf\xEF\xBF\xBD\n2\tok");
}

TEST_F(ReadFileTest, ADirectoryIsListed) {
  put_file(dir_ / "d/b.txt", "");
  put_file(dir_ / "d/a.txt", "");
  fs::create_directory(dir_ / "d/sub");
  fs::create_directory_symlink(dir_ / "d/sub", dir_ / "d/link");
  Event e = call(ReadFileTool{}, Json{{"path", "d"}});
  EXPECT_FALSE(finished(e));
  EXPECT_FALSE(e.directive());
  EXPECT_EQ(text_of(e),
            "'d' is a directory, not a file. Read one of its entries by appending the name to "
            "the path:\n  a.txt\n  b.txt\n  link/\n  sub/");

  for (int i = 0; i < 100; ++i) put_file(dir_ / "many" / fmt::format("f{:03}", i), "");
  auto exactly = workspace::directory_entries(dir_ / "many");
  ASSERT_TRUE(exactly);
  EXPECT_FALSE(exactly->ends_with("more"));
  for (int i = 100; i < 105; ++i) put_file(dir_ / "many" / fmt::format("f{:03}", i), "");
  auto more = workspace::directory_entries(dir_ / "many");
  ASSERT_TRUE(more);
  EXPECT_TRUE(more->starts_with("f000\n  f001\n")) << *more;
  EXPECT_TRUE(more->ends_with("\n  f099\n  … and 5 more")) << *more;
  EXPECT_FALSE(workspace::directory_entries(dir_ / "absent"));
}

TEST_F(ReadFileTest, NotFoundHints) {
  put_file(dir_ / "src/main.rs", "");
  const std::string wd = dir_.native();
  struct Case {
    std::string path, message;
  };
  const Case cases[] = {
      {"src/mian.rs", "File does not exist: src/mian.rs. '" + wd + "/src' contains:\n  main.rs"},
      {"/no-such-root-dir/src/main.rs",
       "File does not exist: /no-such-root-dir/src/main.rs. Note: your current working "
       "directory is " +
           wd + ". Did you mean " + wd + "/src/main.rs?"},
      {"/no-such-root-dir/nothing/here",
       "File does not exist: /no-such-root-dir/nothing/here. Note: your current working "
       "directory is " +
           wd + "."},
      // A ".." that stays within the working directory lists the folder it names.
      {"src/../nope/x",
       "File does not exist: src/../nope/x. '" + wd + "/src/..' contains:\n  src/"},
      {"src/../src/mian.rs",
       "File does not exist: src/../src/mian.rs. '" + wd + "/src/../src' contains:\n  main.rs"},
      // Climbing out with ".." lists nothing outside the working directory.
      {"../no-such-sibling/x",
       "File does not exist: ../no-such-sibling/x. Note: your current "
       "working directory is " +
           wd + "."},
  };
  for (const Case& c : cases) {
    Event e = call(ReadFileTool{}, Json{{"path", c.path}});
    EXPECT_EQ(text_of(e), c.message) << c.path;
    EXPECT_FALSE(e.directive()) << c.path;
  }
}

TEST_F(ReadFileTest, NonRegularFilesFailAtOnce) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fed").c_str(), 0600), 0);
  const int writer = ::open((dir_ / "fed").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "data", 4), 4);
  for (const std::string path : {"fifo", "fed", "/dev/zero"}) {
    const auto start = std::chrono::steady_clock::now();
    Event e = call(ReadFileTool{}, Json{{"path", path}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << path;
    EXPECT_EQ(text_of(e), path +
                              " could not be read: not a regular file. Check the path with "
                              "`list_directory` before retrying.");
  }
  ::close(writer);

  put_file(dir_ / "plain", "x");
  Event under_file = call(ReadFileTool{}, Json{{"path", "plain/inner"}});
  EXPECT_EQ(text_of(under_file),
            "plain/inner could not be read: Not a directory (os error 20). Check the path with "
            "`list_directory` before retrying.");
}

// A file larger than the memory the process may take fails like any unreadable file. The
// limit is set in a child process; sanitizers reserve address space of their own, so they
// cannot run this.
TEST_F(ReadFileTest, AFileTooLargeForMemoryFails) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
#endif
  const fs::path huge = dir_ / "huge";
  put_file(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), off_t{4} << 30), 0);  // sparse: takes no disk space
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit limit{std::size_t{1} << 31, std::size_t{1} << 31};
    ::setrlimit(RLIMIT_AS, &limit);
    Event e = files::read_file(ReadFileArgs{"huge"}, ToolContext(dir_));
    const bool ok = text_of(e) ==
                    "huge could not be read: file too large to hold in memory. Check the path "
                    "with `list_directory` before retrying.";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The memory a read takes follows the bytes read, never the size a file claims: a file past
// the limit is refused before anything is read, and one that is within it reads whole.
TEST_F(ReadFileTest, ReadsAreBoundedByTheLimitNotTheClaim) {
  const fs::path sparse = dir_ / "sparse";
  put_file(sparse, "");
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{64} << 20), 0);
  const fs::path exact = dir_ / "exact";
  put_file(exact, std::string(100 << 10, 'x'));
  struct Case {
    fs::path path;
    std::size_t limit;
    std::optional<std::size_t> size;  // none: too large
  };
  const Case cases[] = {
      {sparse, std::size_t{1} << 20, std::nullopt},
      {sparse, std::size_t{64} << 20, std::size_t{64} << 20},
      {exact, 100 << 10, 100 << 10},
      {exact, (100 << 10) - 1, std::nullopt},
      {exact, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = workspace::read_regular_file(c.path, c.limit);
    ASSERT_EQ(read.has_value(), c.size.has_value()) << c.path << " " << c.limit;
    if (read)
      EXPECT_EQ(read->size(), *c.size) << c.path;
    else
      EXPECT_EQ(read.error().text, workspace::kTooLarge) << c.path;
  }
}

// A file larger than the memory the system has available answers at once instead of being
// read into memory it does not have.
TEST_F(ReadFileTest, AFileLargerThanTheAvailableMemoryIsRefusedUnread) {
  const fs::path huge = dir_ / "huge";
  put_file(huge, "");
  // Far past the limit, not just past it: what is available moves between this measure and
  // the one the read takes, and a file the read then holds would be read whole.
  constexpr off_t kHuge = off_t{1} << 40;  // sparse
  if (workspace::memory_for_reads() >= static_cast<std::size_t>(kHuge / 4))
    GTEST_SKIP() << "this machine has more memory available than the file would claim";
  if (::truncate(huge.c_str(), kHuge) != 0) {
    const int err = errno;
    if (err == EFBIG || err == EINVAL) GTEST_SKIP() << "this file system keeps no file that large";
    FAIL() << "truncate: " << std::strerror(err);
  }
  Event e = files::read_file(ReadFileArgs{"huge"}, ToolContext(dir_));
  EXPECT_EQ(text_of(e),
            "huge could not be read: file too large to hold in memory. Check the path with "
            "`list_directory` before retrying.");
}

TEST_F(ReadFileTest, ArgumentsThatDoNotRead) {
  struct Case {
    Json args;
    std::string message;
  };
  const Case cases[] = {
      {Json{{"offset", 1}}, "`read_file` could not read its arguments: missing field `path`"},
      {Json{{"path", "a"}, {"offset", -1}},
       "`read_file` could not read its arguments: `offset`: invalid value: integer `-1`, "
       "expected a non-negative integer"},
      {Json{{"path", "a"}, {"limit", 1.5}},
       "`read_file` could not read its arguments: `limit`: invalid type: floating point `1.5`, "
       "expected a non-negative integer"},
      {Json{{"path", 7}},
       "`read_file` could not read its arguments: `path`: invalid type: integer `7`, expected a "
       "string"},
      // A negative number is of the wrong type for a text; only a count calls it a bad value.
      {Json{{"path", -7}},
       "`read_file` could not read its arguments: `path`: invalid type: integer `-7`, expected a "
       "string"},
      // `offset` has a default but is not optional: null is no count.
      {Json{{"path", "a"}, {"offset", nullptr}},
       "`read_file` could not read its arguments: `offset`: invalid type: null, expected a "
       "non-negative integer"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(call(ReadFileTool{}, c.args)), c.message);
}

}  // namespace
}  // namespace tarnwick::tools
