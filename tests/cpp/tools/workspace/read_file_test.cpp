#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "tools/outcome.hpp"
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

// Text at the start of a sparse file whose hole (NUL bytes) begins at `text_bytes`: a read
// that reaches the hole sees a binary file, one that stops before it never looks there.
void put_text_then_hole(const fs::path& p, std::size_t text_bytes, off_t size) {
  std::string text;
  for (int i = 1; text.size() + 16 <= text_bytes; ++i) text += fmt::format("line {:09}\n", i);
  put_file(p, text);
  ASSERT_EQ(::truncate(p.c_str(), size), 0);
}

// A file larger than the memory the process may take reads its window like any other; only a
// read that reaches its NUL bytes calls it binary. The limit is set in a child process;
// sanitizers reserve address space of their own, so they cannot run this.
TEST_F(ReadFileTest, AFileLargerThanTheMemoryAllowedReadsItsWindow) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
#endif
  const fs::path huge = dir_ / "huge";
  put_text_then_hole(huge, 100 << 10, off_t{4} << 30);  // sparse: takes no disk space
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit limit{std::size_t{1} << 31, std::size_t{1} << 31};
    ::setrlimit(RLIMIT_AS, &limit);
    Event window = files::read_file(ReadFileArgs{"huge", 2, 2}, ToolContext(dir_));
    Event all = files::read_file(ReadFileArgs{"huge"}, ToolContext(dir_));
    const bool ok = text_of(window) == "2\tline 000000002\n3\tline 000000003" &&
                    text_of(all) ==
                        "huge is a binary file (4294967296 bytes), not text; it cannot be read "
                        "as source. Judge from the information you already have.";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// read_file reads forward only as far as its window needs (whole chunks of 64 KiB, at least
// one): the NUL bytes past the window are never read, so they make no difference.
TEST_F(ReadFileTest, ReadsOnlyAsFarAsTheWindowNeeds) {
  const fs::path file = dir_ / "log";
  put_text_then_hole(file, 1 << 20, off_t{1} << 30);
  struct Case {
    ReadFileArgs args;
    std::string out;
  };
  const std::string binary =
      "log is a binary file (1073741824 bytes), not text; it cannot be read as source. Judge "
      "from the information you already have.";
  const Case cases[] = {
      {{"log", 1, 3}, "1\tline 000000001\n2\tline 000000002\n3\tline 000000003"},
      {{"log", 60000, 1}, "60000\tline 000060000"},
      {{"log", 2, 1, 6, 4}, "2:6\t0000"},
      {{"log", 1, 0}, ""},
      // Reads go by chunks of 64 KiB: line 65536 ends with the 15th, 65537 lies in the 16th,
      // which also holds the first NUL byte.
      {{"log", 65536, 1}, "65536\tline 000065536"},
      {{"log", 65537, 1}, binary},
      {{"log"}, binary},
      {{"log", 70000}, binary},
  };
  for (const Case& c : cases) {
    Event e = files::read_file(c.args, context());
    EXPECT_TRUE(finished(e));
    EXPECT_EQ(text_of(e), c.out) << c.args.offset;
  }
  // A NUL byte within the first 64 KiB makes the file binary, however small the window.
  put_file(dir_ / "head", std::string("a\nb\n") + std::string(1000, 'c') + '\0');
  EXPECT_EQ(text_of(files::read_file(ReadFileArgs{"head", 1, 1}, context())),
            "head is a binary file (1005 bytes), not text; it cannot be read as source. Judge "
            "from the information you already have.");
}

// One call returns at most kReadCeiling bytes: whole lines, then a note saying where to read
// on; a longer first line is cut on a character boundary and the note gives its column. So an
// offloaded output is bounded like any other.
TEST_F(ReadFileTest, TheCeilingBoundsTheOutput) {
  const std::string line(99, 'x');
  std::string text;
  while (text.size() <= files::kReadCeiling + (1 << 20)) text += line + "\n";
  put_file(dir_ / "big.txt", text);
  const std::string all = text_of(files::read_file(ReadFileArgs{"big.txt"}, context()));
  const std::size_t note_at = all.rfind("\n\n");
  ASSERT_NE(note_at, std::string::npos);
  const std::string note = all.substr(note_at + 2);
  const std::string lines = all.substr(0, note_at);
  EXPECT_LE(lines.size(), files::kReadCeiling);
  EXPECT_GT(lines.size(), files::kReadCeiling - 120);
  const std::size_t shown =
      static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) + 1;
  const std::uint64_t next = shown + 1;
  EXPECT_TRUE(lines.ends_with(std::to_string(shown) + "\t" + line));
  EXPECT_EQ(note, "Output stops before line " + std::to_string(next) +
                      ": one `read_file` call returns at most 10485760 bytes. Read on with "
                      "`offset` " +
                      std::to_string(next) + ".");
  // Reading on from there gives the next line.
  EXPECT_EQ(text_of(files::read_file(ReadFileArgs{"big.txt", next, 1}, context())),
            std::to_string(next) + "\t" + line);

  // One line longer than the ceiling: cut, and the column to read on from.
  put_file(dir_ / "one.txt", "short\n" + std::string(files::kReadCeiling + 10, 'y') + "\n");
  const std::string cut = text_of(files::read_file(ReadFileArgs{"one.txt", 2}, context()));
  EXPECT_EQ(cut, "2\t" + std::string(files::kReadCeiling - 2, 'y') +
                     "\n\nLine 2 is longer than one `read_file` call returns (10485760 bytes), "
                     "so it stops after byte 10485758. Read on with `offset` 2, `limit` 1 and "
                     "`column` 10485759.");
  EXPECT_EQ(text_of(files::read_file(ReadFileArgs{"one.txt", 2, 1, 10485759}, context())),
            "2:10485759\t" + std::string(12, 'y'));

  // Offloaded, the output is as bounded as it was.
  auto host = std::make_shared<testing::FakeHost>(dir_ / "session");
  ToolContext ctx = context();
  ctx.set_host(host);
  ctx.task_id = "t-1";
  Event e = files::read_file(ReadFileArgs{"big.txt"}, ctx);
  const tool::CallRef calls[] = {{"c1", "read_file"}};
  tool::cap_results(calls, std::span<Event>(&e, 1), ctx);
  ASSERT_TRUE(e.data().contains("output_path"));
  EXPECT_EQ(fs::file_size(dir_ / "session" / e.data()["output_path"].get<std::string>()),
            all.size());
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

// A file larger than the memory the system has available is never read whole: edit_file,
// which needs all of it, answers at once instead of reading it into memory it does not have,
// and read_file looks at its first bytes only.
TEST_F(ReadFileTest, AFileLargerThanTheAvailableMemoryIsNeverReadWhole) {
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
  Event edit = files::edit_file(EditFileArgs{"huge", "a", "b"}, ToolContext(dir_));
  EXPECT_EQ(text_of(edit),
            "huge could not be read: file too large to hold in memory. Check the path with "
            "`list_directory` before editing it.");
  Event read = files::read_file(ReadFileArgs{"huge"}, ToolContext(dir_));
  EXPECT_EQ(text_of(read),
            "huge is a binary file (1099511627776 bytes), not text; it cannot be read as source. "
            "Judge from the information you already have.");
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
