/*
 * Runs the sequential `walk` and the threaded `walk_parallel` over trees built in a temporary
 * folder and checks what their visitors were told. A visitor's answer steers the walk: Descend
 * enters an entry, Next passes on and Stop ends it. The sequential walk fills one visitor that the
 * test owns, while the parallel one calls a factory and hands its visitors back, so their records
 * must be merged before comparing. Where a walk might never end, it runs on a detached thread and
 * the test waits on a future with a time limit.
 */
#include "os/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "os/fd.hpp"
#include "persistence/temp_dir.hpp"
#include "runtime/blocking.hpp"

namespace tarnwick::os {
namespace {

namespace fs = std::filesystem;

// Makes missing parent folders too, so a single call can build a whole branch. A file already
// there is truncated.
void touch(const fs::path& p, std::string_view content = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// Records what the walk reports; descends into directories, and into links when asked.
struct Recorder : WalkVisitor {
  bool follow_links = false;
  std::vector<std::string> seen;  // "path kind"
  std::vector<std::string> errors;
  // The entry is recorded before the step is chosen, so a link that is not followed, or one that
  // closes a cycle, still shows up in `seen`.
  WalkStep entry(const WalkEntry& e) override {
    const char* kind = e.kind() == FileKind::Directory ? "d"
                       : e.kind() == FileKind::Symlink ? "l"
                       : e.kind() == FileKind::Regular ? "f"
                                                       : "o";
    seen.push_back(std::string(e.path()) + " " + kind);
    // A link to a directory has the kind Symlink, not Directory, so it gets past this line and is
    // entered only through the `follow_links` test below.
    if (e.kind() == FileKind::Directory) return WalkStep::Descend;
    if (follow_links && e.leads_to_directory()) return WalkStep::Descend;
    return WalkStep::Next;
  }
  // Paths are relative to the root, so a failure of the root itself has an empty path and its text
  // starts with ": ".
  WalkStep error(const WalkError& e) override {
    errors.push_back(e.path + ": " + e.message());
    return WalkStep::Next;
  }
  // Siblings come in whatever order the directory yields them, so whole-tree comparisons need
  // sorting. It works on a copy because `seen` must keep the order of the walk for the adjacency
  // checks.
  std::vector<std::string> sorted() const {
    auto s = seen;
    std::sort(s.begin(), s.end());
    return s;
  }
};

class Walk : public testing::TempDirTest {};

TEST_F(Walk, ReportsEveryEntryDepthFirstWithoutFollowingLinks) {
  touch(dir_ / "a.txt");
  touch(dir_ / ".hidden");
  touch(dir_ / "sub/inner/deep.txt");
  ::mkfifo((dir_ / "pipe").c_str(), 0600);
  fs::create_directory_symlink(dir_ / "sub", dir_ / "link");
  Recorder r;
  EXPECT_EQ(walk(dir_, r), WalkEnd::Completed);
  // Byte order decides the expected list: "sub d" precedes "sub/inner d" because a space sorts
  // before a slash. Nothing below "link" appears, as links are not followed here.
  EXPECT_EQ(r.sorted(), (std::vector<std::string>{".hidden f", "a.txt f", "link l", "pipe o",
                                                  "sub d", "sub/inner d", "sub/inner/deep.txt f"}));
  EXPECT_TRUE(r.errors.empty());
  // A directory's entries follow it directly.
  auto at = [&](const std::string& s) {
    return std::find(r.seen.begin(), r.seen.end(), s) - r.seen.begin();
  };
  // Adjacency can be asserted only because `sub` and `inner` hold one entry each; with siblings
  // the neighbour would depend on directory order. An entry that was not found gets the index
  // `seen.size()`, which cannot satisfy both checks.
  EXPECT_EQ(at("sub/inner d"), at("sub d") + 1);
  EXPECT_EQ(at("sub/inner/deep.txt f"), at("sub/inner d") + 1);
}

TEST_F(Walk, LinkCyclesAreCutButEveryAcyclicPathIsWalked) {
  touch(dir_ / "shared/file.txt");
  fs::create_directory_symlink("..", dir_ / "shared/up");  // a cycle back to the root
  // Both links lead to the folder that is also walked as `shared`. Remembering every directory
  // ever visited would cut two of the three routes, so only a directory already on the current
  // path may count as a cycle.
  fs::create_directory_symlink(dir_ / "shared", dir_ / "one");
  fs::create_directory_symlink(dir_ / "shared", dir_ / "two");
  Recorder r;
  r.follow_links = true;
  EXPECT_EQ(walk(dir_, r), WalkEnd::Completed);
  std::vector<std::string> files;
  for (const auto& s : r.seen)
    if (s.ends_with(" f")) files.push_back(s);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::string>{"one/file.txt f", "shared/file.txt f", "two/file.txt f"}));
  EXPECT_TRUE(r.errors.empty());
}

TEST_F(Walk, FewDescriptorsWalkADeepTreeTheSameWay) {
  // Builds d0/d1/.../d39 with three files at each level, so the walk has 40 directories open to
  // return to if it keeps them all.
  fs::path p = dir_;
  for (int i = 0; i < 40; ++i) {
    p /= "d" + std::to_string(i);
    for (int j = 0; j < 3; ++j) touch(p / ("f" + std::to_string(j)));
  }
  fs::create_directory_symlink(dir_ / "d0", p / "back");  // a cycle, met deep down
  Recorder wide, narrow;
  wide.follow_links = narrow.follow_links = true;
  EXPECT_EQ(walk(dir_, wide), WalkEnd::Completed);
  // The options give no stop flag and a limit of 2, far below the 40 levels, so the walk has to
  // come back to directories it could not keep open.
  EXPECT_EQ(walk(dir_, narrow, WalkOptions{nullptr, 2}), WalkEnd::Completed);
  // Compared unsorted on purpose: the limit may change neither the entries nor their order.
  EXPECT_EQ(wide.seen, narrow.seen);
  // Each of the 40 levels adds one directory and three files, and the link "back" is reported once
  // without being entered: 160 + 1 = 161.
  EXPECT_EQ(wide.seen.size(), 40u * 4u + 1u);
  EXPECT_TRUE(narrow.errors.empty());
}

TEST_F(Walk, FailuresGoToTheVisitor) {
  Recorder missing;
  // A root that cannot be opened is an error for the visitor, not a different end: the walk still
  // answers Completed.
  EXPECT_EQ(walk(dir_ / "nope", missing), WalkEnd::Completed);
  EXPECT_EQ(missing.errors, std::vector<std::string>{": No such file or directory (os error 2)"});

  touch(dir_ / "file");
  fs::create_symlink(dir_ / "file", dir_ / "to_file");
  // Answers Descend even for entries that are no directories. For the regular file this has no
  // effect and gives no error; for the link to a file the attempt is made and fails with ENOTDIR,
  // hence exactly one error below.
  struct IntoEverything : Recorder {
    WalkStep entry(const WalkEntry& e) override {
      Recorder::entry(e);
      return WalkStep::Descend;
    }
  } into;
  EXPECT_EQ(walk(dir_, into), WalkEnd::Completed);
  EXPECT_EQ(into.errors, std::vector<std::string>{"to_file: Not a directory (os error 20)"});
}

TEST_F(Walk, StopsOnRequest) {
  for (int i = 0; i < 10; ++i) touch(dir_ / ("f" + std::to_string(i)));
  struct First : WalkVisitor {
    int count = 0;
    WalkStep entry(const WalkEntry&) override {
      // Ten files are there, so a count of exactly 3 afterwards shows that no entry is reported
      // once Stop has been answered.
      return ++count == 3 ? WalkStep::Stop : WalkStep::Next;
    }
  } first;
  EXPECT_EQ(walk(dir_, first), WalkEnd::Stopped);
  EXPECT_EQ(first.count, 3);

  // The flag is set before the walk begins, so not even the first entry may reach the visitor.
  std::atomic<bool> stop{true};
  Recorder r;
  EXPECT_EQ(walk(dir_, r, WalkOptions{&stop}), WalkEnd::Stopped);
  EXPECT_TRUE(r.seen.empty());
}

TEST_F(Walk, EntryMetadataWithAndWithoutLinks) {
  touch(dir_ / "data", "12345");
  fs::create_symlink("data", dir_ / "alias");
  fs::create_symlink("gone", dir_ / "broken");
  struct Meta : WalkVisitor {
    std::vector<std::string> out;
    WalkStep entry(const WalkEntry& e) override {
      // `lstat` describes the link itself, whose size is the length of its target text, and `stat`
      // what it leads to. So "alias" gives 4 for the text "data" and 5 for the content "12345",
      // while "broken" has a size of its own but no target.
      auto own = e.lstat();
      auto target = e.stat();
      out.push_back(std::string(e.name()) + " " + std::to_string(own ? (*own)->st_size : -1) + " " +
                    (target ? std::to_string((*target)->st_size) : "err"));
      return WalkStep::Next;
    }
  } meta;
  walk(dir_, meta);
  std::sort(meta.out.begin(), meta.out.end());
  EXPECT_EQ(meta.out, (std::vector<std::string>{"alias 4 5", "broken 4 err", "data 5 5"}));
}

// A helper whose visitor cannot be made leaves the walk to the others: the caller's own
// visitor still sees every entry, and the walk ends instead of waiting for that helper.
TEST_F(Walk, ParallelWalkGoesOnWhenAHelpersVisitorCannotBeMade) {
  for (int a = 0; a < 10; ++a)
    for (int f = 0; f < 10; ++f)
      touch(dir_ / ("d" + std::to_string(a)) / ("f" + std::to_string(f)));
  // Held by shared pointers and copied into the thread, as is the root path: after a timeout the
  // test returns while the detached thread may still be using them.
  auto made = std::make_shared<std::atomic<int>>(0);
  auto outcome = std::make_shared<std::promise<std::size_t>>();
  std::future<std::size_t> done = outcome->get_future();
  std::thread([root = fs::path(dir_), made, outcome] {
    auto visitors = walk_parallel(
        root,
        [made]() -> std::unique_ptr<WalkVisitor> {
          // `fetch_add` answers the former value, so the first call gets a visitor and each later
          // one throws.
          if (made->fetch_add(1) > 0) throw std::runtime_error("no visitor");
          return std::make_unique<Recorder>();
        },
        4, runtime::post_blocking);
    // Any other number of visitors is turned into 0, which cannot match the expected 10 folders +
    // 100 files = 110.
    outcome->set_value(visitors.size() == 1 ? static_cast<Recorder&>(*visitors[0]).seen.size()
                                            : std::size_t{0});
  }).detach();
  // Has to be an ASSERT: `get()` on a future that is not ready would block without a limit.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(done.get(), 110u);
}

}  // namespace
}  // namespace tarnwick::os

namespace tarnwick::os {
namespace {

// Records entries with their order keys, following links to directories.
struct Keyed : WalkVisitor {
  // The key comes first in the pair, so a plain sort puts the merged records in key order.
  std::vector<std::pair<std::string, std::string>> seen;  // (order, path)
  WalkStep entry(const WalkEntry& e) override {
    seen.emplace_back(std::string(e.order()), std::string(e.path()));
    // `leads_to_directory()` has to hold for real directories as well as for links to them, since
    // nothing else here makes the walk descend.
    return e.leads_to_directory() ? WalkStep::Descend : WalkStep::Next;
  }
};

TEST_F(Walk, ParallelWalkReportsTheSequentialEntriesInRecoverableOrder) {
  for (int a = 0; a < 6; ++a)
    for (int b = 0; b < 5; ++b)
      for (int f = 0; f < 4; ++f)
        touch(dir_ / ("d" + std::to_string(a)) / ("e" + std::to_string(b)) /
              ("f" + std::to_string(f)));
  // This link adds a second view of d1: the link itself, 5 folders and 20 files. The next one
  // points from d2/e2 back to the root and is reported but not entered. With 6 + 30 folders and
  // 120 files that makes 183 entries.
  fs::create_directory_symlink(dir_ / "d1", dir_ / "d0/e0/to_d1");
  fs::create_directory_symlink("../..", dir_ / "d2/e2/cycle");
  Recorder sequential;
  sequential.follow_links = true;
  walk(dir_, sequential);

  // One thread is covered too, so the keys must be right even when no work is shared.
  for (std::size_t threads : {1u, 4u}) {
    auto visitors = walk_parallel(
        dir_, [] { return std::make_unique<Keyed>(); }, threads, runtime::post_blocking);
    std::vector<std::pair<std::string, std::string>> all;
    for (auto& v : visitors)
      for (auto& p : static_cast<Keyed&>(*v).seen) all.push_back(p);
    std::sort(all.begin(), all.end());
    // Must stop the test on a mismatch, because the loop indexes `sequential.seen` by positions in
    // `all`.
    ASSERT_EQ(all.size(), sequential.seen.size()) << threads;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::string& s = sequential.seen[i];
      // The position matters, not just the set: sorting by key has to restore the sequential order
      // exactly. The recorder's kind letter is cut off at the last space, so a space within a path
      // would do no harm.
      EXPECT_EQ(all[i].second, s.substr(0, s.rfind(' '))) << threads << " at " << i;
    }
  }
}

TEST_F(Walk, ParallelWalkStopsAndReportsAMissingRoot) {
  for (int i = 0; i < 50; ++i) touch(dir_ / ("d" + std::to_string(i % 5)) / std::to_string(i));
  struct StopAtFive : WalkVisitor {
    std::atomic<int>* count;
    explicit StopAtFive(std::atomic<int>* c) : count(c) {}
    WalkStep entry(const WalkEntry& e) override {
      // The counter is shared by all visitors, so the fifth entry on whichever thread asks for the
      // stop, and so does each one counted after it.
      if (++*count >= 5) return WalkStep::Stop;
      return e.kind() == FileKind::Directory ? WalkStep::Descend : WalkStep::Next;
    }
  };
  std::atomic<int> count{0};
  walk_parallel(
      dir_, [&] { return std::make_unique<StopAtFive>(&count); }, 4, runtime::post_blocking);
  // The tree has 5 folders and 50 files. Other threads may still report entries while the stop
  // spreads, so only a total below 55 can be required, not exactly 5.
  EXPECT_LT(count.load(), 55);

  auto visitors = walk_parallel(
      dir_ / "missing", [] { return std::make_unique<Recorder>(); }, 4, runtime::post_blocking);
  ASSERT_EQ(visitors.size(), 1u);
  EXPECT_EQ(static_cast<Recorder&>(*visitors[0]).errors,
            std::vector<std::string>{": No such file or directory (os error 2)"});
}

// A visitor that throws ends the walk on every thread: the exception reaches the caller, and
// no thread is left waiting for the directory the throwing one was reading.
TEST_F(Walk, ParallelWalkPassesOnAVisitorsExceptionAndReleasesItsHelpers) {
  for (int a = 0; a < 20; ++a)
    for (int f = 0; f < 20; ++f)
      touch(dir_ / ("d" + std::to_string(a)) / ("f" + std::to_string(f)));
  // Owned jointly by the test, the factory and each visitor, because a helper may destroy its
  // visitor after `walk_parallel` has already thrown to its caller.
  struct Counts {
    std::atomic<int> made{0};
    std::atomic<int> gone{0};
    std::atomic<bool> thrown{false};
  };
  struct Throwing : WalkVisitor {
    std::shared_ptr<Counts> counts;
    explicit Throwing(std::shared_ptr<Counts> c) : counts(std::move(c)) { ++counts->made; }
    ~Throwing() override { ++counts->gone; }
    WalkStep entry(const WalkEntry& e) override {
      // Once only: the other threads go on as usual and must still come to an end.
      if (e.name() == "f7" && !counts->thrown.exchange(true))
        throw std::runtime_error("visitor failed");
      return e.kind() == FileKind::Directory ? WalkStep::Descend : WalkStep::Next;
    }
  };
  auto counts = std::make_shared<Counts>();
  // On a thread of its own, so a walk that never ends fails the test instead of hanging it.
  auto outcome = std::make_shared<std::promise<std::string>>();
  std::future<std::string> done = outcome->get_future();
  std::thread([root = fs::path(dir_), counts, outcome] {
    try {
      walk_parallel(
          root, [counts] { return std::make_unique<Throwing>(counts); }, 4, runtime::post_blocking);
      // A swallowed exception then shows up as a wrong string at once instead of as a timeout.
      outcome->set_value("returned");
    } catch (const std::runtime_error& e) {
      outcome->set_value(e.what());
    }
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(done.get(), "visitor failed");
  // Every visitor is released once the helpers have let go of the walk.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (counts->gone.load() != counts->made.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(counts->gone.load(), counts->made.load());
}

}  // namespace
}  // namespace tarnwick::os

namespace tarnwick::os {
namespace {

// A chain of `depth` folders of 200-byte names below `root`, made relative to descriptors
// (the whole path is longer than the system takes), with a file "leaf" at the bottom.
// Answers the relative path of the leaf.
std::string make_deep_chain(const fs::path& root, int depth) {
  const std::string name(200, 'n');
  Fd at(os::open(root.c_str(), O_RDONLY | O_DIRECTORY));
  std::string path;
  for (int i = 0; i < depth; ++i) {
    EXPECT_EQ(::mkdirat(at.get(), name.c_str(), 0700), 0);
    // The right side is evaluated first, so the parent's descriptor is still open for `openat`;
    // the assignment then closes it. Only one level is held at a time.
    at = Fd(os::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY));
    path += name + "/";
  }
  Fd leaf(os::openat(at.get(), "leaf", O_WRONLY | O_CREAT | O_EXCL, 0600));
  EXPECT_EQ(os::write_all(leaf.get(), "deep"), 0);
  return path + "leaf";
}

// Removes what `make_deep_chain` made, from the bottom up, relative to descriptors.
void remove_deep_chain(const fs::path& root, int depth) {
  const std::string name(200, 'n');
  // Keeps every level open, unlike the building loop: a folder can be removed only when empty, so
  // the way back up needs each parent's descriptor.
  std::vector<Fd> chain;
  chain.emplace_back(os::open(root.c_str(), O_RDONLY | O_DIRECTORY));
  for (int i = 0; i < depth; ++i)
    chain.emplace_back(os::openat(chain.back().get(), name.c_str(), O_RDONLY | O_DIRECTORY));
  ::unlinkat(chain.back().get(), "leaf", 0);
  // `chain[i - 1]` is the parent of level `i`; with a depth of 30 the first removal takes the
  // deepest folder out of `chain[29]`.
  for (int i = depth; i > 0; --i) ::unlinkat(chain[i - 1].get(), name.c_str(), AT_REMOVEDIR);
}

// Paths past PATH_MAX: every entry is reached relative to its folder's descriptor, and so is
// a file opened through `directory_fd()` and its name, in both walks.
TEST_F(Walk, PathsLongerThanTheSystemTakesAreWalkedAndOpened) {
  constexpr int kDepth = 30;  // about 6 KB of path
  // Each level adds 200 bytes and a slash, so the leaf's path has 30 * 201 + 4 = 6034 bytes.
  const std::string leaf = make_deep_chain(dir_, kDepth);
  ASSERT_GT(leaf.size(), std::size_t{PATH_MAX});
  struct Reader : WalkVisitor {
    std::vector<std::string> errors;
    std::string path;
    std::string content;
    WalkStep entry(const WalkEntry& e) override {
      if (e.kind() == FileKind::Directory) return WalkStep::Descend;
      path = e.path();
      Fd fd(os::openat(e.directory_fd(), std::string(e.name()).c_str(), O_RDONLY));
      char buffer[16];
      // A failed open becomes -1 and leaves `content` empty, so it surfaces in the comparison with
      // "deep".
      const ssize_t n = fd ? os::read(fd.get(), buffer, sizeof buffer) : -1;
      if (n > 0) content.assign(buffer, static_cast<std::size_t>(n));
      return WalkStep::Next;
    }
    WalkStep error(const WalkError& e) override {
      errors.push_back(e.message());
      return WalkStep::Next;
    }
  };
  Reader sequential;
  EXPECT_EQ(walk(dir_, sequential, WalkOptions{nullptr, 4}), WalkEnd::Completed);
  EXPECT_TRUE(sequential.errors.empty());
  EXPECT_EQ(sequential.path, leaf);
  EXPECT_EQ(sequential.content, "deep");

  auto visitors = walk_parallel(
      dir_, [] { return std::make_unique<Reader>(); }, 3, runtime::post_blocking);
  std::vector<std::string> found;
  for (auto& v : visitors) {
    auto& r = static_cast<Reader&>(*v);
    EXPECT_TRUE(r.errors.empty());
    // There is one leaf, so one visitor holds a path and the others, which met only folders or
    // nothing, are left out.
    if (!r.path.empty()) found.push_back(r.path + " " + r.content);
  }
  EXPECT_EQ(found, std::vector<std::string>{leaf + " deep"});
  remove_deep_chain(dir_, kDepth);
}

// A folder that cannot be opened is reported with its path and the walk goes on past it.
TEST_F(Walk, UnreadableFolderIsReportedAndPassedOver) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  touch(dir_ / "locked/inside");
  touch(dir_ / "open/file");
  // The folder's own entry stays visible through its parent, so "locked d" is still reported; only
  // opening it to read its entries fails.
  fs::permissions(dir_ / "locked", fs::perms::none);
  Recorder sequential;
  walk(dir_, sequential);
  auto visitors = walk_parallel(
      dir_, [] { return std::make_unique<Recorder>(); }, 2, runtime::post_blocking);
  // Restored before any check, so the folder can be emptied and removed again whatever the checks
  // find.
  fs::permissions(dir_ / "locked", fs::perms::owner_all);
  EXPECT_EQ(sequential.sorted(), (std::vector<std::string>{"locked d", "open d", "open/file f"}));
  EXPECT_EQ(sequential.errors, std::vector<std::string>{"locked: Permission denied (os error 13)"});
  std::vector<std::string> errors;
  for (auto& v : visitors)
    for (auto& e : static_cast<Recorder&>(*v).errors) errors.push_back(e);
  EXPECT_EQ(errors, sequential.errors);
}

}  // namespace
}  // namespace tarnwick::os
