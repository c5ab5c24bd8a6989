/*
 * Checks what opening a knowledge directory makes of the files in it: which ones become entries,
 * how slugs and descriptions are derived, when index.md is written, and which failures abort the
 * opening. Most tests lay out files first, then load the store and compare its entries, the files
 * on disk or the error text. The last group covers the one-time conversion of memory.jsonl into a
 * page, with the line reader also tested alone. Layout has to come before the load, since entries
 * are expected from what is on disk at that moment.
 */
#include "agents/knowledge/open.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agents/knowledge/store_support.hpp"

namespace tarnwick::knowledge {
namespace {

using OpenTest = testing::KnowledgeTest;

// The pages folder is created at once, but no index.md is written while there is nothing to list.
TEST_F(OpenTest, MissingDirectoryIsCreatedEmpty) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(std::filesystem::is_directory(store_dir() / "pages"));
  EXPECT_TRUE(store->entries().empty());
  EXPECT_FALSE(exists("index.md"));
  EXPECT_EQ(store->get_index_char_limit(), 12000u);
}

TEST_F(OpenTest, PathThatIsAFileFailsWithTheOsText) {
  put("file", "x");
  auto store = Knowledge::load(store_dir() / "file");
  ASSERT_FALSE(store);
  // 20 is ENOTDIR on Linux; the system's text is passed on unchanged.
  EXPECT_EQ(store.error().message(), "Not a directory (os error 20)");
}

// The description comes from the front matter if it has one, then from the heading, then "(no
// summary)". Page d has both, and "Front" wins over "Heading". The files are written out of order
// so that the sorting shows.
TEST_F(OpenTest, RebuildSortsBySlugAndWritesTheIndex) {
  put("pages/b.md", "---\ndescription: Bee\n---\nb\n");
  put("pages/a.md", "# Setup\nrun it\n");
  put("pages/c.md", "no heading here\n");
  put("pages/d.md", "---\ndescription: Front\n---\n# Heading\n");
  auto store = open();
  const auto entries = store->entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (IndexEntry{"a", "Setup", "pages/a.md", "pages/a.md"}));
  EXPECT_EQ(entries[1].description, "Bee");
  EXPECT_EQ(entries[2].description, "(no summary)");
  EXPECT_EQ(entries[3].description, "Front");
  EXPECT_EQ(read("index.md"),
            "* [a](pages/a.md) - Setup\n* [b](pages/b.md) - Bee\n* [c](pages/c.md) - (no summary)\n"
            "* [d](pages/d.md) - Front\n");
}

// Left out are index.md and log.md, other extensions (the match is case-sensitive, so .MD fails),
// and names that yield no slug, such as ".md" and "!!!.md". A leading pages/ is dropped from the
// slug and other folders are joined with hyphens: pages/deploy/notes.md gives deploy-notes,
// notes/setup.md gives notes-setup.
TEST_F(OpenTest, WhichFilesArePages) {
  put("pages/index.md", "x");
  put("pages/log.md", "x");
  put("pages/notes.txt", "x");
  put("pages/a.MD", "x");
  put("pages/.md", "x");
  put("pages/deploy/notes.md", "x");
  put("notes/setup.md", "x");
  put("README.md", "x");
  put("pages/!!!.md", "x");
  auto store = open();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : store->entries()) got.emplace_back(e.slug, e.path);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"deploy-notes", "pages/deploy/notes.md"},
                     {"notes-setup", "notes/setup.md"},
                     {"readme", "README.md"}}));
}

TEST_F(OpenTest, TwoFilesForOneSlugIndexTheFirstListed) {
  put("pages/Foo.md", "---\ndescription: upper\n---\n");
  put("pages/foo.md", "---\ndescription: lower\n---\n");
  auto store = open();
  const auto entries = store->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].slug, "foo");
  // Directory order decides which file is met first, so either path is accepted, but the
  // description must come from the same file as the path.
  EXPECT_TRUE(entries[0].path == "pages/Foo.md" || entries[0].path == "pages/foo.md");
  EXPECT_EQ(entries[0].description, entries[0].path == "pages/Foo.md" ? "upper" : "lower");
}

// Entries come from page files, not from index.md, so the old line yields none. With no pages to
// list, the index is left as it was rather than emptied.
TEST_F(OpenTest, StaleIndexStaysWhenNoPageIsLeft) {
  put("index.md", "* [gone](pages/gone.md) - old\n");
  auto store = open();
  EXPECT_TRUE(store->entries().empty());
  EXPECT_EQ(read("index.md"), "* [gone](pages/gone.md) - old\n");
}

TEST_F(OpenTest, PageThatIsNotUtf8FailsTheOpening) {
  put("pages/good.md", "fine");
  // 0xC0 never occurs in valid UTF-8. One such page fails the whole load, even though good.md is
  // readable.
  put("pages/bad.md", "\xC0\xAF");
  auto store = Knowledge::load(store_dir());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "stream did not contain valid UTF-8");
}

TEST_F(OpenTest, BrokenLinkNamedLikeAPageFailsTheOpening) {
  std::filesystem::create_directories(store_dir() / "pages");
  // The link's own name ends in .md, so it counts as a page, and reading its missing target gives
  // ENOENT instead of being skipped.
  std::filesystem::create_symlink(store_dir() / "nowhere.md", store_dir() / "pages/broken.md");
  auto store = Knowledge::load(store_dir());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "No such file or directory (os error 2)");
}

TEST_F(OpenTest, LinkCycleEndsAndFoldersCountOnce) {
  put("pages/a.md", "x");
  put("pages/sub/b.md", "x");
  // This link leads back to an ancestor and would recurse forever; the next one is a second route
  // to a sibling branch, which is not a cycle.
  std::filesystem::create_directory_symlink(store_dir(), store_dir() / "pages/sub/up");
  std::filesystem::create_directory_symlink(store_dir() / "pages/sub", store_dir() / "again");
  auto store = open();
  std::vector<std::string> got = slugs(*store);
  // The linked folders lead back to folders already walked (or walked once through the link
  // met first), so each page file is indexed once.
  std::sort(got.begin(), got.end());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(std::count(got.begin(), got.end(), "a"), 1);
  // The slug depends on the route taken first, through pages/sub or through again, so only its
  // ending is compared.
  EXPECT_EQ(
      std::count_if(got.begin(), got.end(), [](const std::string& s) { return s.ends_with("b"); }),
      1);
}

// Links that lead outside the store are neither walked nor indexed; links inside are.
TEST_F(OpenTest, LinksOutsideTheStoreAreSkipped) {
  const auto outside = dir_ / "outside";
  std::filesystem::create_directories(outside / "deep");
  ASSERT_TRUE(persistence::write_atomic(outside / "secret.md", "secret"));
  ASSERT_TRUE(persistence::write_atomic(outside / "deep/more.md", "more"));
  put("notes/real.md", "# Real\n");
  std::filesystem::create_directories(store_dir() / "pages");
  std::filesystem::create_symlink(outside / "secret.md", store_dir() / "pages/leak.md");
  std::filesystem::create_directory_symlink(outside, store_dir() / "pages/out");
  std::filesystem::create_symlink(store_dir() / "notes/real.md", store_dir() / "pages/alias.md");

  auto store = open();
  // Links to files are not merged with their targets: real.md is indexed under its own path and
  // again under the link's name.
  EXPECT_EQ(slugs(*store), (std::vector<std::string>{"alias", "notes-real"}));
  EXPECT_FALSE(store->pages().get_page("leak"));

  // The linked page goes as the link; its target stays.
  ASSERT_TRUE(store->pages().remove("alias"));
  EXPECT_FALSE(exists("pages/alias.md"));
  EXPECT_TRUE(exists("notes/real.md"));
}

// "\" is an ordinary name byte: the entry path names the real file, so removing the page
// deletes that file and nothing a slash-reading of its name would point at.
TEST_F(OpenTest, BackslashIsAnOrdinaryNameByte) {
  // Read with slashes, pages/x/../../../victim.md would step back to pages, then to the store,
  // then to its parent, where the victim.md written below lies.
  const std::string name = "x\\..\\..\\..\\victim.md";
  put(std::filesystem::path("pages") / name, "# Tricky\n");
  ASSERT_TRUE(persistence::write_atomic(dir_ / "victim.md", "keep"));
  auto store = open();
  const auto entries = store->entries();
  ASSERT_EQ(entries.size(), 1u);
  // The run of backslashes and dots between the words shrinks to a single hyphen.
  EXPECT_EQ(entries[0].slug, "x-victim");
  EXPECT_EQ(entries[0].path, "pages/" + name);
  EXPECT_EQ(entries[0].file, std::filesystem::path("pages") / name);
  for (const auto& part : entries[0].file) EXPECT_NE(part, "..");

  auto got = store->pages().get_page("x-victim");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "# Tricky\n");
  ASSERT_TRUE(store->pages().remove("x-victim"));
  EXPECT_FALSE(exists(std::filesystem::path("pages") / name));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "victim.md"));
}

// Folders nested deeper than the walk holds descriptors for are walked all the same.
TEST_F(OpenTest, DeeplyNestedPageIsIndexed) {
  std::string relative = "pages/";
  // The depth must stay above the walk's limit on open directories, or the test no longer reaches
  // the closing and reopening of levels.
  for (int i = 0; i < 80; ++i) relative += "d/";
  relative += "deep.md";
  put(relative, "# Deep\n");
  put("pages/top.md", "# Top\n");
  auto store = open();
  std::vector<std::string> paths;
  for (const auto& e : store->entries()) paths.push_back(e.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{relative, "pages/top.md"}));
}

TEST_F(OpenTest, UnreadableFolderFailsTheOpening) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  put("pages/locked/a.md", "x");
  std::filesystem::permissions(store_dir() / "pages/locked", std::filesystem::perms::none);
  auto store = Knowledge::load(store_dir());
  // Access is restored before the assertions, since a failing ASSERT returns at once and would
  // leave a folder that cleanup cannot enter.
  std::filesystem::permissions(store_dir() / "pages/locked", std::filesystem::perms::owner_all);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "Permission denied (os error 13)");
}

// ---- the legacy memory file ----

TEST(LegacyLine, StrictRecords) {
  // A record is an object with a string content and a non-negative integer added_at, or an array
  // of exactly those two values. Unknown keys are ignored, but a repeated known key, a missing one
  // or text after the value rejects the line.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"content": "a", "added_at": 1})", "a"},
      {R"({"added_at": 1, "content": "b", "source": "x"})", "b"},
      {R"(["c", 5])", "c"},
      {R"({"content": "a"})", std::nullopt},
      {R"({"content": "a", "added_at": -1})", std::nullopt},
      {R"({"content": "a", "added_at": 1.5})", std::nullopt},
      {R"({"content": 3, "added_at": 1})", std::nullopt},
      {R"({"content": "a", "content": "b", "added_at": 1})", std::nullopt},
      {R"({"content": "a", "added_at": 1, "added_at": 2})", std::nullopt},
      {R"({"content": "a", "added_at": 1} x)", std::nullopt},
      {R"(["c", 5, 6])", std::nullopt},
      {R"(["c"])", std::nullopt},
      {"not json", std::nullopt},
      {"7", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(read_legacy_line(line), want) << line;
}

// Of the six lines, the blank one, the unreadable one and the one with empty content are dropped,
// leaving three. Whitespace and the carriage return around a record are tolerated, and content of
// two spaces is not empty, so it is kept.
TEST_F(OpenTest, MigrationMakesOneLegacyPage) {
  put("memory.jsonl",
      "\n"
      "not json\n"
      "{\"content\": \"\", \"added_at\": 1}\n"
      "  {\"content\": \"first\", \"added_at\": 1}  \r\n"
      "{\"content\": \"  \", \"added_at\": 2, \"source\": \"x\"}\n"
      "[\"second\", 3]\n");
  put("pages/existing.md", "# Existing\n");
  auto store = open();
  const auto entries = store->entries();
  // The opening that migrates lists just the new page; existing.md is on disk but shows up at the
  // next load.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (IndexEntry{"legacy-notes", "Migrated from memory.jsonl (3 entries)",
                                    "pages/legacy-notes.md", "pages/legacy-notes.md"}));
  EXPECT_EQ(read("index.md"),
            "* [legacy-notes](pages/legacy-notes.md) - Migrated from memory.jsonl (3 entries)\n");
  EXPECT_FALSE(exists("memory.jsonl"));
  EXPECT_TRUE(exists("memory.jsonl.migrated"));
  auto page = store->pages().get_page("legacy-notes");
  ASSERT_TRUE(page);
  // The middle bullet is the "- " marker followed by the record's two spaces, kept untrimmed.
  EXPECT_EQ(page->content, "# Legacy Notes\n\n- first\n-   \n- second\n");

  // The next opening rebuilds from the page files: both are there, sorted.
  auto again = open();
  EXPECT_EQ(slugs(*again), (std::vector<std::string>{"existing", "legacy-notes"}));
}

// Neither line gives a record, so no page is made. Unlike opening an empty directory, this still
// writes an index.md, with no content, and the old file is renamed all the same.
TEST_F(OpenTest, MigrationWithoutRecordsWritesAnEmptyIndex) {
  put("memory.jsonl", "garbage\n{\"content\": \"\", \"added_at\": 0}\n");
  auto store = open();
  EXPECT_TRUE(store->entries().empty());
  EXPECT_FALSE(exists("pages/legacy-notes.md"));
  EXPECT_TRUE(exists("index.md"));
  EXPECT_EQ(read("index.md"), "");
  EXPECT_TRUE(exists("memory.jsonl.migrated"));
}

// The load fails before the rename, so memory.jsonl keeps its name and its data stays available to
// a later opening.
TEST_F(OpenTest, MemoryFileThatIsNotUtf8FailsAndStays) {
  put("memory.jsonl", "\xff\n");
  auto store = Knowledge::load(store_dir());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "stream did not contain valid UTF-8");
  EXPECT_TRUE(exists("memory.jsonl"));
}

}  // namespace
}  // namespace tarnwick::knowledge
