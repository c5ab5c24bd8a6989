/*
 * Runs the knowledge store against real files in a temporary folder and compares three views of
 * it: the index in memory, index.md and the page files. A save or removal changes the page file
 * first, then index.md, and the memory index last; the failure tests depend on that order. Further
 * tests cover the size-limited index text, links that lead out of the store, and saves from
 * several threads while another reads.
 */
#include "agents/knowledge/store.hpp"

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/knowledge/store_support.hpp"

namespace tarnwick::knowledge {
namespace {

using testing::KnowledgeTest;

using StoreTest = KnowledgeTest;

TEST_F(StoreTest, SaveAppendsThenReplacesInPlace) {
  auto store = open();
  auto pages = store->pages();
  ASSERT_TRUE(pages.save(page("My Page", "one")));
  ASSERT_TRUE(pages.save(page("b", "B")));
  // "My Page" and "my-page" give the same slug, so this replaces the first entry and keeps its
  // place ahead of "b".
  ASSERT_TRUE(pages.save(page("my-page", "two")));

  EXPECT_EQ(slugs(*store), (std::vector<std::string>{"my-page", "b"}));
  const auto entries = store->entries();
  EXPECT_EQ(entries[0].path, "pages/my-page.md");
  EXPECT_EQ(entries[0].description, "two");
  EXPECT_EQ(read("index.md"), "* [my-page](pages/my-page.md) - two\n* [b](pages/b.md) - B\n");
  // The timestamp comes next and varies, so the comparison stops before it.
  EXPECT_TRUE(read("pages/my-page.md").starts_with("---\ntype: Knowledge\ndescription: two\n"));

  auto got = pages.get_page("My Page");
  ASSERT_TRUE(got);
  // The lookup normalizes its argument as well, and the content comes back with the line feed
  // added on writing.
  EXPECT_EQ(*got, (Page{"my-page", "Knowledge", "two", "body\n", {}}));
}

TEST_F(StoreTest, ChecksRunInOrderBeforeAnythingIsTouched) {
  auto store = open();
  struct Case {
    Page page;
    std::string message;
  };
  // Two cases break two rules at once to pin the order: an empty slug is reported before an empty
  // description, and that before empty content. Content made of line feeds alone counts as empty.
  const std::vector<Case> cases = {
      {page("", ""), "Slug must not be empty"},
      {page("!!", "d"), "Slug must not be empty"},
      {page("ok", "   "), "Description must not be empty"},
      {page("ok", "", ""), "Description must not be empty"},
      {page("ok", "d", "\n\n\n"), "Content must not be empty"},
  };
  for (const auto& c : cases) {
    auto saved = store->pages().save(c.page);
    ASSERT_FALSE(saved) << c.message;
    EXPECT_EQ(saved.error().kind(), KnowledgeError::Kind::Invalid);
    EXPECT_EQ(saved.error().message(), c.message);
  }
  // A refused save must leave no trace in memory, in index.md or among the pages.
  EXPECT_TRUE(store->entries().empty());
  EXPECT_FALSE(exists("index.md"));
  EXPECT_FALSE(exists("pages/ok.md"));
}

TEST_F(StoreTest, KindAndDescriptionAreTrimmed) {
  auto store = open();
  Page p = page("a", "  spaced  ", "  body  ");
  // A blank kind is replaced by the default "Knowledge".
  p.kind = "   ";
  ASSERT_TRUE(store->pages().save(p));
  p = page("b", "d");
  p.kind = " Note ";
  p.tags = {"x", "y"};
  ASSERT_TRUE(store->pages().save(p));

  const std::string a = read("pages/a.md");
  EXPECT_TRUE(a.starts_with("---\ntype: Knowledge\ndescription: spaced\ntimestamp: ")) << a;
  // The content keeps its edge spaces, unlike kind and description, since white space can matter
  // there.
  EXPECT_TRUE(a.ends_with("\n---\n  body  \n")) << a;
  EXPECT_EQ(store->entries()[0].description, "spaced");
  auto b = store->pages().get_page("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, "Note");
  EXPECT_EQ(b->tags, (std::vector<std::string>{"x", "y"}));
}

// Line breaks in one-line fields would split the index line and could rewrite the header.
TEST_F(StoreTest, LineBreaksInOneLineFieldsBecomeOneSpace) {
  auto store = open();
  // Written as given, the "---" line would close the header early and the rest would turn into
  // content. A run of breaks gives one space, so "\r\n\n" does not become three.
  Page p = page("a", "first\r\n\nsecond\n---\ntype: Forged", "body");
  p.kind = "Note\nFake";
  p.tags = {"x\ny", "z"};
  ASSERT_TRUE(store->pages().save(p));

  EXPECT_EQ(store->entries()[0].description, "first second --- type: Forged");
  EXPECT_EQ(read("index.md"), "* [a](pages/a.md) - first second --- type: Forged\n");
  auto back = store->pages().get_page("a");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->description, "first second --- type: Forged");
  EXPECT_EQ(back->kind, "Note Fake");
  EXPECT_EQ(back->tags, (std::vector<std::string>{"x y", "z"}));
  EXPECT_EQ(back->content, "body\n");
  EXPECT_EQ(store->full_index(), "- **a**: first second --- type: Forged");
}

// A page read from the store and saved again is stored as it was: every field reads back byte
// for byte, on every later cycle, also after the store is opened again.
TEST_F(StoreTest, ALoadedPageSavesBackAsItWasRead) {
  struct Case {
    const char* name;
    Page page;
  };
  // The slug is fixed to "p", so the cases overwrite one another's page and the store holds a
  // single entry.
  auto with = [](std::string content, std::vector<std::string> tags, std::string kind = "Note",
                 std::string description = "d") {
    return Page{"p", std::move(kind), std::move(description), std::move(content), std::move(tags)};
  };
  // The strings with a NUL need an explicit length, or they would end at the NUL.
  const Case cases[] = {
      {"plain", with("body", {})},
      {"final line feed", with("body\n", {"a", "b"})},
      {"blank lines at the end", with("body\n\n\n", {})},
      {"leading line feed", with("\nbody\n", {})},
      {"carriage returns", with("\r\nbody\r\n", {})},
      {"a NUL in a tag, the description and the content",
       with(std::string("bo\0dy", 5), {std::string("a\0b", 3)}, "K", std::string("d\0e", 3))},
      {"tags, kind and description with edge spaces",
       with("x", {" a ", "b  ", "", "  "}, "  Note ", " d ")},
      {"inner spaces kept", with("x", {"a  b"}, "N  K", "one  two")},
  };
  for (const Case& c : cases) {
    auto store = open();
    ASSERT_TRUE(store->pages().save(c.page)) << c.name;
    // The baseline is what was read back, not the case's page, because the first save may trim
    // fields and add a line feed. From here on nothing may change.
    auto first = store->pages().get_page("p");
    ASSERT_TRUE(first) << c.name;
    for (int cycle = 1; cycle <= 3; ++cycle) {
      ASSERT_TRUE(store->pages().save(*first)) << c.name;
      auto again = store->pages().get_page("p");
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(*again, *first) << c.name << " cycle " << cycle;
    }
    auto reopened = open()->pages().get_page("p");
    ASSERT_TRUE(reopened) << c.name;
    EXPECT_EQ(*reopened, *first) << c.name;
  }
  // What was stored: the fields trimmed, empty tags dropped, the content as given with its
  // final line feed.
  auto store = open();
  // Index 6 is the case with edge spaces; a case inserted before it would shift this. Its tags " a
  // ", "b  ", "" and "  " must come back as "a" and "b".
  ASSERT_TRUE(store->pages().save(cases[6].page));
  auto cleaned = store->pages().get_page("p");
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(*cleaned, (Page{"p", "Note", "d", "x\n", {"a", "b"}}));
}

// Page files written before (the content followed by the writer's line feed) read as they
// always did, and saving one back leaves its body as it is.
TEST_F(StoreTest, ExistingPageFilesReadAsBefore) {
  // The files are in place before the store is opened, as they would be for an existing folder.
  put("pages/old.md",
      "---\ntype: Knowledge\ndescription: Old\ntimestamp: 2023-11-14T22:13:20Z\ntags: [a, b]\n"
      "---\n# Old\n\nbody\n");
  put("pages/hand.md", "# Hand-made\nno front matter");
  auto store = open();
  auto old = store->pages().get_page("old");
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, (Page{"old", "Knowledge", "Old", "# Old\n\nbody\n", {"a", "b"}}));
  ASSERT_TRUE(store->pages().save(*old));
  // The comparison starts after the timestamp, which is written anew on saving.
  EXPECT_TRUE(read("pages/old.md").ends_with("\ntags: [a, b]\n---\n# Old\n\nbody\n"));
  auto hand = store->pages().get_page("hand");
  ASSERT_TRUE(hand);
  // Reading adds no line feed; that happens on writing.
  EXPECT_EQ(hand->content, "# Hand-made\nno front matter");
}

// A tag that the tags line cannot hold would read back as other tags: the save is refused
// with a message naming it, and nothing is written.
TEST_F(StoreTest, TagsThePageFileCannotHoldAreRefused) {
  struct Case {
    std::string tag;
    std::string message;
  };
  // The tag " [wip" is named in the message without its space, so tags are trimmed before they are
  // checked.
  const Case cases[] = {
      {"a,b",
       "Tag `a,b` holds a comma, which separates tags in a page file. Give it as two tags, or "
       "without the comma."},
      {" [wip",
       "Tag `[wip` begins with `[` or ends with `]`, which a page file reads as the brackets "
       "around its tags. Drop the bracket."},
      {"done]",
       "Tag `done]` begins with `[` or ends with `]`, which a page file reads as the brackets "
       "around its tags. Drop the bracket."},
  };
  auto store = open();
  for (const Case& c : cases) {
    Page p = page("t", "d");
    // One bad tag refuses the whole page, although the tag before it is fine.
    p.tags = {"fine", c.tag};
    auto saved = store->pages().save(p);
    ASSERT_FALSE(saved) << c.tag;
    EXPECT_EQ(saved.error().kind(), KnowledgeError::Kind::Invalid);
    EXPECT_EQ(saved.error().message(), c.message);
  }
  EXPECT_FALSE(exists("pages/t.md"));
  EXPECT_TRUE(store->entries().empty());
  // Brackets inside a tag, and quotes, are held.
  Page p = page("t", "d");
  // Brackets are stripped at the ends of a tag, so "a[1]b" is unharmed, and quotes are ordinary
  // characters.
  p.tags = {"a[1]b", "\"q\""};
  ASSERT_TRUE(store->pages().save(p));
  auto back = store->pages().get_page("t");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tags, p.tags);
}

TEST_F(StoreTest, RemoveKeepsTheOrderOfTheRest) {
  auto store = open();
  for (auto s : {"a", "b", "c"}) ASSERT_TRUE(store->pages().save(page(s, s)));
  // The argument is normalized to "b" before the lookup.
  ASSERT_TRUE(store->pages().remove("B"));
  EXPECT_EQ(slugs(*store), (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(exists("pages/b.md"));
  EXPECT_EQ(read("index.md"), "* [a](pages/a.md) - a\n* [c](pages/c.md) - c\n");

  // A file already gone is no error.
  std::filesystem::remove(store_dir() / "pages/a.md");
  ASSERT_TRUE(store->pages().remove("a"));
  ASSERT_TRUE(store->pages().remove("c"));
  EXPECT_TRUE(store->entries().empty());
  // Removing the last page leaves an empty index.md, whereas clear() deletes the file.
  EXPECT_TRUE(exists("index.md"));
  EXPECT_EQ(read("index.md"), "");
}

TEST_F(StoreTest, UnindexedFileCanBeReadButNotRemoved) {
  auto store = open();
  // Written after the store was opened, so the index does not know this page. Reading goes by the
  // file, but removal goes by the index and must leave a file it does not list.
  put("pages/loose.md", "---\ntype: Note\n---\nhand made\n");
  auto removed = store->pages().remove("Loose");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), KnowledgeError::Kind::NotFound);
  EXPECT_EQ(removed.error().message(), "Page `loose` not found");
  EXPECT_TRUE(exists("pages/loose.md"));

  auto got = store->pages().get_page("loose");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, "Note");
  EXPECT_EQ(got->description, "");
  EXPECT_EQ(got->content, "hand made\n");

  auto missing = store->pages().get_page("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Page `nope` not found");
  // A name without usable characters fails on its slug, not as a page that was not found.
  EXPECT_EQ(store->pages().get_page("??").error().message(), "Slug must not be empty");
}

TEST_F(StoreTest, GetAllInIndexOrderStopsAtTheFirstUnreadablePage) {
  auto store = open();
  EXPECT_TRUE(store->pages().get_all()->empty());
  // The slugs are saved out of alphabetical order to show that pages come in index order, not
  // sorted.
  for (auto s : {"z", "a", "m"}) ASSERT_TRUE(store->pages().save(page(s, s)));
  auto all = store->pages().get_all();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].slug, "z");
  EXPECT_EQ((*all)[2].slug, "m");

  // The index still lists "a". The whole call then fails with that page's error; it neither skips
  // the page nor returns the ones before it.
  std::filesystem::remove(store_dir() / "pages/a.md");
  auto broken = store->pages().get_all();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Page `a` not found");
}

TEST_F(StoreTest, UnreadablePageIsAnIoError) {
  auto store = open();
  ASSERT_TRUE(store->pages().save(page("a", "A")));
  // The header is valid and the bytes 0xFF and 0xFE never occur in UTF-8, so the content alone
  // makes the read fail. The file exists, hence Io and not NotFound.
  put("pages/a.md", "---\ndescription: x\n---\n\xff\xfe");
  auto got = store->pages().get_page("a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), KnowledgeError::Kind::Io);
  EXPECT_EQ(got.error().message(), "Failed to read page `a`: stream did not contain valid UTF-8");
}

// A failed index write keeps the page change on disk and the memory index as it was.
TEST_F(StoreTest, FailedWritesLeaveTheMemoryIndexAsItWas) {
  auto store = open();
  ASSERT_TRUE(store->pages().save(page("a", "A")));
  std::filesystem::remove(store_dir() / "index.md");
  // A directory in the index file's place makes the write fail without relying on permissions,
  // which would not stop a privileged user.
  std::filesystem::create_directory(store_dir() / "index.md");

  auto saved = store->pages().save(page("b", "B"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), KnowledgeError::Kind::Io);
  EXPECT_TRUE(saved.error().message().starts_with("Failed to write index: "))
      << saved.error().message();
  EXPECT_EQ(slugs(*store), (std::vector<std::string>{"a"}));
  // The page was written before the index failed, and it is not rolled back.
  EXPECT_TRUE(exists("pages/b.md"));

  auto removed = store->pages().remove("a");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().message().starts_with("Failed to write index: "));
  // The file of "a" is gone, yet memory still lists it, because the entry is dropped only after
  // index.md has been written.
  EXPECT_EQ(slugs(*store), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(exists("pages/a.md"));

  // A page file that cannot be replaced: nothing changes.
  std::filesystem::remove(store_dir() / "index.md");
  // A directory that holds something cannot be replaced by a file, so this save fails at its first
  // write.
  std::filesystem::create_directories(store_dir() / "pages/c.md/inner");
  auto page_failed = store->pages().save(page("c", "C"));
  ASSERT_FALSE(page_failed);
  EXPECT_TRUE(page_failed.error().message().starts_with("Failed to write page: "));
  EXPECT_EQ(slugs(*store), (std::vector<std::string>{"a"}));
  // The missing index.md shows that the index write was not reached.
  EXPECT_FALSE(exists("index.md"));
}

TEST_F(StoreTest, ClearRemovesTopLevelPagesAndTheIndexOnly) {
  auto store = open();
  ASSERT_TRUE(store->pages().save(page("a", "A")));
  // These three files mark the limits of clear(): a subfolder of pages, another extension, and a
  // page outside the pages folder.
  put("pages/sub/kept.md", "x");
  put("pages/notes.txt", "x");
  put("elsewhere.md", "x");
  ASSERT_TRUE(store->clear());
  EXPECT_TRUE(store->entries().empty());
  EXPECT_FALSE(exists("pages/a.md"));
  EXPECT_FALSE(exists("index.md"));
  EXPECT_TRUE(exists("pages/sub/kept.md"));
  EXPECT_TRUE(exists("pages/notes.txt"));
  EXPECT_TRUE(exists("elsewhere.md"));
  // Cleared twice: nothing left to remove is fine.
  EXPECT_TRUE(store->clear());
}

TEST_F(StoreTest, IndexUsageAndLimit) {
  auto store = open();
  auto usage = store->index_usage();
  EXPECT_EQ(usage.used, 0u);
  EXPECT_EQ(usage.limit, 12000u);
  EXPECT_EQ(usage.count, 0u);
  ASSERT_TRUE(store->pages().save(page("ab", "cd")));
  usage = store->index_usage();
  // Usage measures the prompt form of the index, not index.md. "- **ab**: cd" takes 12 bytes.
  EXPECT_EQ(usage.used, std::string("- **ab**: cd").size());
  EXPECT_EQ(usage.count, 1u);
  // A limit below the present usage is accepted.
  store->set_index_char_limit(7);
  EXPECT_EQ(store->get_index_char_limit(), 7u);
  EXPECT_EQ(store->index_usage().limit, 7u);
}

// ---- the prompt index ----

std::vector<IndexEntry> entries_of(
    std::initializer_list<std::pair<std::string, std::string>> list) {
  std::vector<IndexEntry> out;
  for (const auto& [slug, description] : list) out.push_back(saved_entry(slug, description));
  return out;
}

TEST(IndexTexts, RenderedForms) {
  const auto entries = entries_of({{"a", "A"}, {"b", "B"}});
  // The prompt form puts line feeds between entries, while the file form ends each line with one.
  EXPECT_EQ(render_index(entries), "- **a**: A\n- **b**: B");
  EXPECT_EQ(render_index_file(entries), "* [a](pages/a.md) - A\n* [b](pages/b.md) - B\n");
  EXPECT_EQ(render_index({}), "");
  EXPECT_EQ(render_index_file({}), "");
  EXPECT_EQ(index_directive(1, "/s/index.md"),
            "1 more page is not listed. Read the full index at /s/index.md.");
  EXPECT_EQ(index_directive(2, "/s/index.md"),
            "2 more pages are not listed. Read the full index at /s/index.md.");
  // A run of carriage returns and line feeds becomes one space, also at the end, since this
  // function does not trim.
  EXPECT_EQ(one_line("a\r\n\r\nb\rc\n"), "a b c ");
}

TEST(IndexTexts, CutKeepsWholeLinesAndCountsTheRest) {
  const std::string path = "/s/index.md";
  const std::string desc(150, 'x');
  const auto entries = entries_of({{"aaa", desc}, {"bbb", desc}, {"ccc", desc}});
  // A line is 8 fixed characters, a slug of 3 and a description of 150, so L is 161.
  const std::size_t L = 8 + 3 + desc.size();
  // The directive is measured for all three entries: that is the room the cut reserves before it
  // knows how many lines will fit.
  const std::size_t D = index_directive(3, path).size();
  // Makes the whole index, 3L + 2 bytes, longer than the largest limit used below, D + 2L + 3;
  // otherwise nothing would be cut.
  ASSERT_GE(L, D + 2);
  const std::string line_a = "- **aaa**: " + desc, line_b = "- **bbb**: " + desc;

  // The 3 stands for the line feed between the two lines and the two before the directive. With D
  // = 64 the limit is 389.
  EXPECT_EQ(cut_index(entries, D + 2 * L + 3, path),
            line_a + "\n" + line_b + "\n\n" + index_directive(1, path));
  // At 388 the result with two lines would take 387 bytes and fit, but the reserve counts the
  // longer directive for three entries, so the second line is dropped.
  EXPECT_EQ(cut_index(entries, D + 2 * L + 2, path), line_a + "\n\n" + index_directive(2, path));
  // The directive is given even when it alone exceeds the limit.
  EXPECT_EQ(cut_index(entries, 0, path), index_directive(3, path));
  EXPECT_LE(cut_index(entries, D + 2 * L + 3, path).size(), D + 2 * L + 3);
}

TEST_F(StoreTest, GetIndexWholeAtTheLimitCutOneByteBelow) {
  auto store = open();
  EXPECT_EQ(store->get_index(), "");
  store->set_index_char_limit(0);
  // An empty index has nothing left out, so there is no directive even at limit 0.
  EXPECT_EQ(store->get_index(), "");
  for (auto s : {"a", "b", "c"}) ASSERT_TRUE(store->pages().save(page(s, std::string(40, 'd'))));
  const std::string full = store->full_index();
  // Three lines of 49 bytes and two line feeds make 149. A limit equal to the size does not cut;
  // 148 does.
  store->set_index_char_limit(full.size());
  EXPECT_EQ(store->get_index(), full);

  store->set_index_char_limit(full.size() - 1);
  const std::string cut = store->get_index();
  EXPECT_NE(cut, full);
  // The directive names the resolved path, which can differ from store_dir() when the temporary
  // folder is reached through a link.
  auto root = std::filesystem::canonical(store_dir());
  EXPECT_TRUE(cut.ends_with(
      fmt::format("not listed. Read the full index at {}.", (root / "index.md").string())))
      << cut;

  store->set_index_char_limit(0);
  EXPECT_EQ(store->get_index(), index_directive(3, (root / "index.md").string()));
}

// ---- staying inside the store ----

TEST_F(StoreTest, PagesLinkedOutsideTheStoreAreNotRead) {
  auto store = open();
  const auto outside = dir_ / "outside.md";
  ASSERT_TRUE(persistence::write_atomic(outside, "---\ndescription: secret\n---\nsecret\n"));
  // Creating the link needs the pages folder, which opening the store has made.
  std::filesystem::create_symlink(outside, store_dir() / "pages/leak.md");
  auto got = store->pages().get_page("leak");
  ASSERT_FALSE(got);
  // The page is reported like one that does not exist, and nothing of the outside file is
  // returned.
  EXPECT_EQ(got.error().message(), "Page `leak` not found");
}

TEST_F(StoreTest, SaveWritesNothingThroughAPagesFolderLinkedOutside) {
  auto store = open();
  const auto outside = dir_ / "elsewhere";
  std::filesystem::create_directories(outside);
  // The folder is still empty, so a plain remove is enough to make way for the link.
  std::filesystem::remove(store_dir() / "pages");
  std::filesystem::create_directory_symlink(outside, store_dir() / "pages");
  auto saved = store->pages().save(page("p", "d"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), fmt::format("Failed to write page: {} leads out of the store",
                                                 (store_dir() / "pages").string()));
  // The refusal must come before the write, as a check afterwards would leave a file outside.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_TRUE(slugs(*store).empty());
  EXPECT_FALSE(exists("index.md"));
}

TEST_F(StoreTest, SaveWritesThroughAPagesFolderLinkedInside) {
  auto store = open();
  std::filesystem::create_directories(store_dir() / "real");
  std::filesystem::remove(store_dir() / "pages");
  // Being a link is no reason to refuse; what counts is where it leads, and this one stays within
  // the store.
  std::filesystem::create_directory_symlink(store_dir() / "real", store_dir() / "pages");
  ASSERT_TRUE(store->pages().save(page("p", "d")));
  EXPECT_TRUE(exists("real/p.md"));
}

TEST_F(StoreTest, ClearRemovesLinksNotTheirTargets) {
  auto store = open();
  const auto outside = dir_ / "outside.md";
  ASSERT_TRUE(persistence::write_atomic(outside, "keep me"));
  std::filesystem::create_symlink(outside, store_dir() / "pages/link.md");
  ASSERT_TRUE(store->clear());
  EXPECT_FALSE(exists("pages/link.md"));
  // Deleting through the link would have destroyed a file that the store does not own.
  EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST_F(StoreTest, ConcurrentSavesWhileReading) {
  auto store = open();
  // The 64 slugs are distinct, so an update lost between two threads shows up as a missing entry.
  constexpr int kThreads = 8, kEach = 8;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      (void)store->get_index();
      auto all = store->pages().get_all();
      // A page enters the index after its file is written, so a reader must never meet a listed
      // page without a file. The message, and with it error(), is evaluated on failure alone.
      EXPECT_TRUE(all) << all.error().message();
      reads.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  // The thread number is captured by value because the loop goes on changing it while the threads
  // run.
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto saved =
            store->pages().save(page(fmt::format("p-{}-{}", t, i), fmt::format("d {}", i)));
        EXPECT_TRUE(saved) << saved.error().message();
      }
    });
  // The writers are joined before the flag is set, so the reader keeps going through their last
  // save. It is joined before the locals it refers to go away.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  const auto entries = store->entries();
  EXPECT_EQ(entries.size(), std::size_t{kThreads * kEach});
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      const std::string slug = fmt::format("p-{}-{}", t, i);
      EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                              [&](const IndexEntry& e) { return e.slug == slug; }),
                1)
          << slug;
    }
  // The order of the saves is not fixed, but index.md must hold the same entries in the same order
  // as memory. An older index written over a newer one would show here.
  EXPECT_EQ(read("index.md"), render_index_file(entries));
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace tarnwick::knowledge
