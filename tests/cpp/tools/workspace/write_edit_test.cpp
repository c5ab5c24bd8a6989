/*
 * Runs the write and edit tools against a real directory and checks the reply text, the directive
 * and the bytes left on disk. Ordinary cases pass JSON arguments to the tool objects, while the
 * write-failure cases call files::write_file and files::edit_file directly so that a writer that
 * gives up part way can be handed in. The last test replaces that writer with a kernel file-size
 * limit in a forked child. A failed call must leave the former bytes in place, so failure checks
 * are usually paired with a read of the file afterwards.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "tools/workspace/file_io.hpp"
#include "tools/workspace/file_tools.hpp"
#include "workspace_support.hpp"

namespace tarnwick::tools {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::finished;
using testing::put_file;
using testing::text_of;

class WriteFileTest : public testing::WorkspaceToolTest {};

TEST_F(WriteFileTest, CreatesMissingParents) {
  Event e = call(WriteFileTool{}, Json{{"path", "a/b/new.txt"}, {"content", "hi\n"}});
  EXPECT_TRUE(finished(e));
  EXPECT_EQ(text_of(e), "File written: a/b/new.txt");
  EXPECT_EQ(file_bytes(dir_ / "a/b/new.txt"), "hi\n");

  // The second call finds the parents and the file in place. The new content is shorter than the
  // old, so a write that did not truncate would leave "xi\n" instead of "x".
  Event again = call(WriteFileTool{}, Json{{"path", "a/b/new.txt"}, {"content", "x"}});
  EXPECT_TRUE(finished(again));
  EXPECT_EQ(file_bytes(dir_ / "a/b/new.txt"), "x");
}

TEST_F(WriteFileTest, AParentThatIsAFileFailsTaggedAndWritesNothing) {
  // A regular file stands where a directory is needed, so making plain/sub fails with ENOTDIR,
  // which is error 20 on Linux.
  put_file(dir_ / "plain", "keep");
  Event e = call(WriteFileTool{}, Json{{"path", "plain/sub/x.txt"}, {"content", "data"}});
  EXPECT_FALSE(finished(e));
  EXPECT_EQ(e.directive(), std::optional<std::string>("write_file_parent_not_created"));
  EXPECT_EQ(text_of(e),
            "The parent directories of plain/sub/x.txt could not be created: Not a directory (os "
            "error 20). Nothing was written.");
  EXPECT_EQ(file_bytes(dir_ / "plain"), "keep");
}

TEST_F(WriteFileTest, KeepsTheInodeAndRefusesNonRegularFiles) {
  put_file(dir_ / "target", "old");
  // The hard link shares the target's inode. If the tool replaced the file by renaming a new one
  // over it, "hard" would still read "old".
  fs::create_hard_link(dir_ / "target", dir_ / "hard");
  fs::create_symlink("target", dir_ / "soft");
  ASSERT_EQ(::chmod((dir_ / "target").c_str(), 0640), 0);
  EXPECT_TRUE(finished(call(WriteFileTool{}, Json{{"path", "soft"}, {"content", "new"}})));
  EXPECT_EQ(file_bytes(dir_ / "hard"), "new");
  EXPECT_TRUE(fs::is_symlink(dir_ / "soft"));
  // The mode set above, 0640, is read and write for the owner and read for the group; the write
  // must not reset it to a default.
  EXPECT_EQ(fs::status(dir_ / "target").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A blocking open of a FIFO for writing waits for a reader, and there is none here. The tool has
  // to refuse it by its file type without waiting, hence the one-second bound.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  Event fifo = call(WriteFileTool{}, Json{{"path", "fifo"}, {"content", "x"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(fifo.directive(), std::optional<std::string>("write_file_failed"));
  EXPECT_EQ(text_of(fifo), "fifo could not be written: not a regular file. Nothing was written.");

  // A directory is refused too, but with the system's EISDIR text and not with the "not a regular
  // file" wording used for the FIFO.
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(text_of(call(WriteFileTool{}, Json{{"path", "folder"}, {"content", "x"}})),
            "folder could not be written: Is a directory (os error 21). Nothing was written.");
}

// A writer that fails after `budget` bytes, `failures` times; then writes normally.
struct FailingWriter {
  // Upper bound on the bytes a failing call still writes; shorter input is written whole and the
  // call fails all the same.
  std::size_t budget;
  // Failing calls left. With 1 the first write fails and a following one that restores the old
  // bytes succeeds; with 2 the restoring write fails as well.
  int failures;
  int operator()(int fd, std::string_view bytes) {
    if (failures == 0) return workspace::write_fully(fd, bytes);
    --failures;
    (void)workspace::write_fully(fd, bytes.substr(0, std::min(budget, bytes.size())));
    // The error number is the return value, and errno is not involved. The tests expect it back as
    // "No space left on device (os error 28)".
    return ENOSPC;
  }
};

TEST_F(WriteFileTest, AFailedWriteLeavesNothingChanged) {
  put_file(dir_ / "existing", "former bytes");
  ToolContext ctx = context();
  // The writer lets 10 of the 1000 new bytes through and then fails once, so its next call can put
  // the 12 former bytes back.
  Event e = files::write_file({"existing", std::string(1000, 'n')}, ctx, FailingWriter{10, 1});
  EXPECT_EQ(e.directive(), std::optional<std::string>("write_file_failed"));
  EXPECT_EQ(text_of(e),
            "existing could not be written: No space left on device (os error 28). Nothing was "
            "written.");
  EXPECT_EQ(file_bytes(dir_ / "existing"), "former bytes");

  // No former file exists here. The two bytes "da" get written before the failure, and the tool
  // must remove the file it created.
  Event created = files::write_file({"fresh", "data"}, ctx, FailingWriter{2, 1});
  EXPECT_FALSE(finished(created));
  EXPECT_FALSE(fs::exists(dir_ / "fresh"));

  // The descriptor takes nothing more: the former bytes come back as a new file.
  Event fallback = files::write_file({"existing", "zzz"}, ctx, FailingWriter{1, 2});
  // Just a fragment is compared, so the rest of the message is free to change.
  EXPECT_TRUE(text_of(fallback).find("put back as a new file") != std::string::npos)
      << text_of(fallback);
  EXPECT_EQ(file_bytes(dir_ / "existing"), "former bytes");

  // Through a link the replacement file takes the target's place; the link stays.
  fs::create_symlink("existing", dir_ / "via");
  // Two failures again force the replacement file, this time with a path that is a symbolic link.
  Event linked = files::write_file({"via", "zzz"}, ctx, FailingWriter{1, 2});
  EXPECT_FALSE(finished(linked));
  EXPECT_TRUE(fs::is_symlink(dir_ / "via"));
  EXPECT_EQ(file_bytes(dir_ / "existing"), "former bytes");
}

class EditFileTest : public testing::WorkspaceToolTest {};

TEST_F(EditFileTest, Replacements) {
  struct Case {
    const char* name;
    std::string before;
    std::string old_string, new_string;
    bool all;
    std::string after;  // empty: the edit fails and the file is unchanged
    std::string message;
  };
  // "aaa" with "aa" counts one match, because the search goes on after the match at 0 and finds no
  // second one. An empty old_string matches at the character boundaries: 3 in "ab", and also 3 in
  // the last case, whose three bytes are two characters, so the two-byte one is not split.
  const Case cases[] = {
      {"unique", "let a = 1;\nlet b = 2;\n", "a = 1", "a = 5", false, "let a = 5;\nlet b = 2;\n",
       "Edited f: replaced 1 occurrence(s)"},
      {"matches do not overlap", "aaa", "aa", "b", false, "ba",
       "Edited f: replaced 1 occurrence(s)"},
      {"replace all", "x.x.x", "x", "yy", true, "yy.yy.yy", "Edited f: replaced 3 occurrence(s)"},
      {"not unique", "ab ab", "ab", "c", false, "",
       "`old_string` matches 2 places in f. Extend it with the surrounding lines until it is "
       "unique, or set `replace_all` to true to change every one."},
      {"not found", "abc", "zz", "c", false, "",
       "No `old_string` match in f. Read the file and copy the text exactly, including "
       "indentation, because `edit_file` matches byte for byte."},
      {"empty old_string on an empty file", "", "", "new", false, "new",
       "Edited f: replaced 1 occurrence(s)"},
      {"empty old_string is never unique elsewhere", "ab", "", "-", false, "",
       "`old_string` matches 3 places in f. Extend it with the surrounding lines until it is "
       "unique, or set `replace_all` to true to change every one."},
      {"empty old_string with replace_all", "a\xC3\xA9", "", "-", true, "-a-\xC3\xA9-",
       "Edited f: replaced 3 occurrence(s)"},
  };
  for (const Case& c : cases) {
    // The file is written afresh for each case, so an earlier edit cannot affect a later one.
    put_file(dir_ / "f", c.before);
    Event e = call(EditFileTool{}, Json{{"path", "f"},
                                        {"old_string", c.old_string},
                                        {"new_string", c.new_string},
                                        {"replace_all", c.all}});
    EXPECT_EQ(text_of(e), c.message) << c.name;
    // An empty `after` stands for "unchanged" when the edit failed. If the edit succeeded, it is
    // compared as it is, so a result that is truly empty could still be tested.
    EXPECT_EQ(file_bytes(dir_ / "f"), c.after.empty() && !finished(e) ? c.before : c.after)
        << c.name;
    if (!finished(e)) EXPECT_TRUE(e.directive()) << c.name;
  }
}

TEST_F(EditFileTest, ReadFailures) {
  // The bytes FF and FE occur in no valid UTF-8 text. The file does contain "ok", so an edit that
  // skipped the encoding check would find its match and change the file.
  put_file(dir_ / "bad", "ok \xFF\xFE here");
  fs::create_directory(dir_ / "dir");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {"bad", "stream did not contain valid UTF-8"},
      {"missing", "No such file or directory (os error 2)"},
      {"dir", "Is a directory (os error 21)"},
      {"fifo", "not a regular file"},
  };
  for (const Case& c : cases) {
    // `replace_all` is left out here and takes its default. The four causes share one directive
    // and differ in the error text alone.
    Event e =
        call(EditFileTool{}, Json{{"path", c.path}, {"old_string", "ok"}, {"new_string", "x"}});
    EXPECT_EQ(e.directive(), std::optional<std::string>("edit_file_read_failed")) << c.path;
    EXPECT_EQ(text_of(e), c.path + " could not be read: " + c.error +
                              ". Check the path with `list_directory` before editing it.");
  }
  EXPECT_EQ(file_bytes(dir_ / "bad"), "ok \xFF\xFE here");
}

// `replace_all` has a default but is not optional: null is no boolean, and nothing is edited.
TEST_F(EditFileTest, NullReplaceAllIsRefused) {
  // Two matches make the outcome visible: an edit that took null for true would leave "b b".
  put_file(dir_ / "f", "a a");
  Event e =
      call(EditFileTool{},
           Json{{"path", "f"}, {"old_string", "a"}, {"new_string", "b"}, {"replace_all", nullptr}});
  EXPECT_EQ(text_of(e),
            "`edit_file` could not read its arguments: `replace_all`: invalid type: null, "
            "expected a boolean");
  EXPECT_EQ(file_bytes(dir_ / "f"), "a a");
}

TEST_F(EditFileTest, AFailedWriteKeepsTheOriginal) {
  put_file(dir_ / "f", "alpha beta");
  // The edited text is "alpha " and 5000 letters, 5006 bytes in all. The writer passes on 7 of
  // them and fails once, which leaves a later write free to restore the original.
  Event e = files::edit_file({"f", "beta", std::string(5000, 'g'), false}, context(),
                             FailingWriter{7, 1});
  EXPECT_EQ(e.directive(), std::optional<std::string>("edit_file_write_failed"));
  EXPECT_EQ(text_of(e),
            "f could not be written: No space left on device (os error 28). The file is "
            "unchanged.");
  EXPECT_EQ(file_bytes(dir_ / "f"), "alpha beta");
}

// The real thing: a file-size limit makes the write fail part way, in a child process so the
// limit and the ignored SIGXFSZ stay there.
TEST_F(EditFileTest, AFileSizeLimitLeavesTheOriginalBytes) {
  // The sizes fit around the limit of 1000 bytes set below: the 600 original bytes can be written
  // back under it, while the 4000 new ones cannot be written whole.
  const std::string original(600, 'o');
  put_file(dir_ / "big", original);
  put_file(dir_ / "small", "tiny");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // By default SIGXFSZ would kill the child. Once it is ignored, the oversized write returns
  // EFBIG, error 27, and the code under test can react to it.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The former bytes are handed to rewrite_file, whereas write_whole_file gets just the new
    // ones; both files must come through unharmed.
    auto edited = workspace::rewrite_file(dir_ / "big", std::string(4000, 'n'), original);
    auto written = workspace::write_whole_file(dir_ / "small", std::string(4000, 'n'));
    // The verdict goes to the parent as an exit status, because a test failure recorded in the
    // child would be lost with it. Leaving through _exit also skips the exit handlers inherited
    // from the parent.
    const bool ok = !edited && edited.error() == "File too large (os error 27)" && !written &&
                    written.error() == "File too large (os error 27)";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to read, so that case is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(file_bytes(dir_ / "big"), original);
  EXPECT_EQ(file_bytes(dir_ / "small"), "tiny");
}

}  // namespace
}  // namespace tarnwick::tools
