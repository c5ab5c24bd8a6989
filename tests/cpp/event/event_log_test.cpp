/*
 * Checks the event log from both sides: events are appended as JSON lines, then read back by
 * visitors that skip what they cannot parse. The text tests feed strings to the readers and hold
 * the fast line parser to `Event::read`; the directory tests work on files in a temporary
 * directory and cover appending, scans with needles, reading by blocks and a writer that keeps its
 * file open. Where damage matters, the test writes it into the text or file first.
 */
#include "event/event_log.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/stats.hpp"
#include "persistence/persistence.hpp"
#include "persistence/temp_dir.hpp"

namespace tarnwick {
namespace {

using EventLog = testing::TempDirTest;

std::vector<Event> read_all(std::string_view text) {
  std::vector<Event> out;
  event_log::for_each_in_text(text, [&](Event e) { out.push_back(std::move(e)); });
  return out;
}

TEST_F(EventLog, AppendWritesOneCompactLinePerEventAndReadsBack) {
  Event a = Event::task_started().task_id("t-1").agent_id("agent-1");
  a.stamp(1000, "fast");
  const Event b = Event::tool_call_failed("boom").directive("tool_failed");
  ASSERT_TRUE(Stats::append(dir_, a).has_value());
  ASSERT_TRUE(Stats::append(dir_, b).has_value());
  // Compared byte for byte: sorted keys, no spaces, empty ids written out, and one "\n" after each
  // event. An unset directive or label has no key at all, so the unstamped `b` shows created_at 0
  // and no label.
  EXPECT_EQ(
      persistence::read_file(dir_ / "events.jsonl").value(),
      R"({"agent_id":"agent-1","created_at":1000,"data":{},"label":"fast","name":"task_started","task_id":"t-1"})"
      "\n"
      R"({"agent_id":"","created_at":0,"data":{"kind":"execution_failed","message":"boom"},"directive":"tool_failed","name":"tool_call_failed","task_id":""})"
      "\n");
  std::vector<Event> seen;
  ASSERT_TRUE(
      Stats::for_each_event(dir_, [&](Event e) { seen.push_back(std::move(e)); }).has_value());
  EXPECT_EQ(seen, (std::vector<Event>{a, b}));
}

// Here even the directory is missing, not just the file. That counts as an empty log: the call
// succeeds and the visitor does not run.
TEST_F(EventLog, MissingFileIsNoEvents) {
  int calls = 0;
  EXPECT_TRUE(Stats::for_each_event(dir_ / "nowhere", [&](Event) { ++calls; }).has_value());
  EXPECT_EQ(calls, 0);
}

TEST(EventLogText, BadLinesCostOnlyThemselves) {
  const std::string good1 = R"({"name":"turn_started","task_id":"t-1"})";
  const std::string good2 = R"({"name":"run_finished","created_at":9})";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;
  };
  // The torn case keeps 17 bytes of `good2`, which end inside the name at `{"name":"run_fini`, so
  // only the first event is left. A missing final newline alone costs nothing, because a complete
  // object on the last line still counts. White space around an object is allowed, including the
  // "\r" of a CRLF ending, but other text after it spoils the line.
  const Case cases[] = {
      {"not JSON between", good1 + "\nnot json\n" + good2 + "\n", {"turn_started", "run_finished"}},
      {"no final newline", good1 + "\n" + good2, {"turn_started", "run_finished"}},
      {"torn last line", good1 + "\n" + good2.substr(0, 17), {"turn_started"}},
      {"crlf, spaces and tabs",
       " \t" + good1 + "\t \r\n\r\n" + good2 + "\r\n",
       {"turn_started", "run_finished"}},
      {"legacy form",
       R"({"event":"task_started","task_id":"t-1"})"
       "\n",
       {"task_started"}},
      {"invalid UTF-8 line",
       good1 + "\n{\"name\":\"\xff\xfe\"}\n" + good2 + "\n",
       {"turn_started", "run_finished"}},
      {"invalid UTF-8 fragment cut mid-character", good1 + "\n{\"name\":\"\xc3", {"turn_started"}},
      {"non-event values", good1 + "\n[]\n5\n{\"name\":1}\n\n", {"turn_started"}},
      {"text after the object", good1 + " x\n" + good2 + "\n", {"run_finished"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& e : read_all(c.text)) names.push_back(e.name());
    EXPECT_EQ(names, c.names) << c.what;
  }
  auto legacy = read_all(R"({"event":"task_started","task_id":"t-1"})");
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0].task_id(), "t-1");
}

TEST_F(EventLog, AppendAfterATornLineKeepsTheNewEvent) {
  std::ofstream(dir_ / "events.jsonl") << R"({"name":"turn_started"})"
                                          "\n"
                                          R"({"name":"tur)";
  // The stream above was a temporary, so its file is already flushed and closed. Written straight
  // after the fragment, the new event would share its line and be lost with it, so the append has
  // to end the torn line first.
  ASSERT_TRUE(Stats::append(dir_, Event::run_started()).has_value());
  std::vector<std::string> names;
  ASSERT_TRUE(Stats::for_each_event(dir_, [&](Event e) { names.push_back(e.name()); }));
  EXPECT_EQ(names, (std::vector<std::string>{"turn_started", "run_started"}));
}

// The fast reader answers exactly what the full reader (`Event::read`) answers, line for line.
TEST(EventLogText, TheFastReaderAgreesWithTheFullReader) {
  // Arrays nested 128 and 129 deep, on both sides of a possible depth limit. The test does not fix
  // which one is accepted, only that both readers give the same verdict.
  const std::string deep_data = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  const std::vector<std::string> lines = {
      R"({"agent_id":"a-1","created_at":17,"data":{"k":[1,-2,1.5,"s",null,true]},"directive":"d","label":"l","name":"n","task_id":"t-1"})",
      R"({"name":"n"})",
      R"({"name":"n","data":7})",
      R"({"name":"n","name":"m","data":{"a":1,"a":2}})",
      R"({"name":"n","label":null,"directive":null})",
      R"({"name":"n","agent_id":null})",
      R"({"name":"n","task_id":5})",
      R"({"name":"n","created_at":-1})",
      R"({"name":"n","created_at":1.0})",
      R"({"name":"n","created_at":18446744073709551615})",
      R"({"name":"n","data":{"big":18446744073709551616}})",
      R"({"name":"n","data":{"e":1e400}})",
      R"({"name":"n","data":"\ud83d\ude00 \u0000 \"q\""})",
      R"({"name":"n","data":"\ud800"})",
      R"({"name":1})",
      R"({"event":"task_started","task_id":"t-1","extra":{"x":1}})",
      R"({"event":"task_started","data":{"x":1}})",
      R"({"agent_id":"a"})",
      R"({"name":"n","data":)" + deep_data + "}",
      R"({"name":"n","data":)" + too_deep + "}",
      " \t{\"name\":\"n\"}\t ",
      "{\"name\":\"n\"} x",
      "{\"name\":\"\xff\"}",
      "[1]",
      "\"text\"",
      "",
      "{",
  };
  // Parser and view are reused for all lines, so a field left over from an earlier line would
  // show. The first line sets every field and the second only the name, which would expose it.
  event_log::LineParser parser;
  event_log::LineView view;
  for (const auto& line : lines) {
    auto full = Event::read(line);
    for (bool padded : {false, true}) {
      // The added spaces lie behind the line in memory but outside the string_view, which ends at
      // `line.size()`. Both rounds see the same line and differ only in the flag, which must not
      // change the answer.
      std::string buffer = line;
      buffer.append(persistence::kLinePadding, ' ');
      const bool read = parser.read(std::string_view(buffer.data(), line.size()), padded, view);
      ASSERT_EQ(read, full.has_value()) << line;
      if (!read) continue;
      EXPECT_EQ(view.event(), *full) << line;
      EXPECT_EQ(view.name(), full->name()) << line;
      EXPECT_EQ(view.task_id(), full->task_id()) << line;
      EXPECT_EQ(view.created_at(), full->created_at()) << line;
      EXPECT_TRUE(json::equal(view.data(), full->data())) << line;
    }
  }
}

// A scan given needles passes on every line a reader finds the texts in, however they are
// spelt, and skips only lines that cannot hold them.
TEST_F(EventLog, NeedlesSkipOnlyLinesThatCannotHoldThem) {
  // Six lines are event `n` of task `t-77`, spelt plainly, with escapes, with extra spaces or in
  // the legacy form. The others differ, for example by a longer id or by holding the id only
  // inside the data.
  const std::vector<std::string> lines = {
      R"({"name":"n","task_id":"t-77"})",
      R"({"name":"n","task_id":"t-777"})",
      R"({"name":"n","task_id":"t-7"})",
      R"({"name":"n","task_id":"t-\u0037\u0037"})",
      R"({"name" : "n" , "task_id" : "t-77" })",
      R"({"event":"n","task_id":"t-77","x":1})",
      R"({"name":"m","task_id":"t-77"})",
      R"({"name":"n","task_id":"t-1","data":{"note":"t-77"}})",
      R"({"name":"n","task_id":"t-1","data":{"text":"a\nb"}})",
      R"({"name":"n","task_id":"t-77","data":{"text":"a\nb"}})",
      R"({"name":"\u006e","task_id":"t-77"})",
      R"(not json "t-77" "n")",
  };
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  ASSERT_TRUE(persistence::write_atomic(dir_ / "events.jsonl", text));
  auto kept = [&](const std::vector<std::string>& needles) {
    std::vector<std::string> out;
    EXPECT_TRUE(event_log::scan(dir_, needles, [&](const event_log::LineView& v) {
      // Needles are only a first sieve, so the visitor still compares the decoded fields.
      // `to_line` gives kept events one spelling, which lets the results of different scans be
      // compared.
      if (v.task_id() == "t-77" && v.name() == "n") out.push_back(v.event().to_line());
      return true;
    }));
    return out;
  };
  const auto all = kept({});
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(kept({"t-77", "n"}), all);
  EXPECT_EQ(kept({"t-77"}), all);
  // Texts that are not needles are ignored rather than filtering wrongly.
  EXPECT_EQ(kept({"t-77", "", "a\"b", "caf\xc3\xa9"}), all);

  // What the needles rule out: lines without the quoted text and without a backslash.
  std::size_t visited = 0;
  ASSERT_TRUE(event_log::scan(dir_, {"t-77", "n"}, [&](const event_log::LineView&) {
    ++visited;
    return true;
  }));
  // Eight of twelve: `t-777`, `t-7` and name `m` lack a quoted needle and have no backslash, and
  // the last line has both needles but is not JSON. The `t-1` line with `a\nb` is visited although
  // it lacks `t-77`, because a backslash may mean an escaped spelling.
  EXPECT_EQ(visited, 8u);

  // A needle must look the same inside JSON quotes as in memory. That leaves non-empty printable
  // ASCII without quote or backslash: `~` is the last character allowed, and 0x7f right after it
  // is refused.
  for (const auto& [needle, ok] : std::vector<std::pair<std::string, bool>>{{"t-77", true},
                                                                            {"x y", true},
                                                                            {"~!#", true},
                                                                            {"", false},
                                                                            {"a\"b", false},
                                                                            {"a\\b", false},
                                                                            {"tab\t", false},
                                                                            {"caf\xc3\xa9", false},
                                                                            {"\x7f", false}})
    EXPECT_EQ(event_log::needle_text(needle), ok) << needle;
}

TEST_F(EventLog, LinesAreReadInBlocksWhateverTheirLength) {
  // Lines longer than a block, a "\r\n" ending and a last line without its "\n".
  std::string text;
  std::vector<std::string> expected;
  for (std::size_t size : {10u, 3u << 20, 70u, 1u << 20}) {
    const std::string line(size, 'a');
    text += line + (size == 70u ? "\r\n" : "\n");
    // The line reader takes off only the "\n". The "\r" of the 70-byte line stays in the text
    // handed to the visitor, so callers have to cope with it.
    expected.push_back(size == 70u ? line + "\r" : line);
  }
  text += "tail";
  expected.push_back("tail");
  ASSERT_TRUE(persistence::write_atomic(dir_ / "lines.txt", text));
  std::vector<std::string> got;
  ASSERT_TRUE(persistence::for_each_line(dir_ / "lines.txt", [&](std::string_view line) {
    got.emplace_back(line);
    return true;
  }));
  EXPECT_EQ(got, expected);
  // A visitor that answers false stops the reading.
  std::size_t calls = 0;
  ASSERT_TRUE(persistence::for_each_line(dir_ / "lines.txt", [&](std::string_view) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1u);
}

// The writer keeps its file open for the directory, starts over when the directory changes
// or the file is replaced, and ends a torn last line once.
TEST_F(EventLog, TheWriterFollowsItsDirectoryAndItsFile) {
  const auto a = dir_ / "a";
  const auto b = dir_ / "b";
  std::filesystem::create_directories(a);
  std::ofstream(a / "events.jsonl") << R"({"name":"old"})"
                                       "\n"
                                       R"({"name":"to)";
  event_log::Writer writer;
  // Time is passed in as milliseconds, so the test can step past the writer's recheck interval
  // without sleeping.
  std::uint64_t now = 1000;
  auto names_in = [](const std::filesystem::path& dir) {
    std::vector<std::string> names;
    (void)event_log::for_each_event(dir, [&](Event e) { names.push_back(e.name()); });
    return names;
  };
  ASSERT_TRUE(writer.append(a, Event(std::string("one")), now));
  ASSERT_TRUE(writer.append(a, Event(std::string("two")), now));
  EXPECT_EQ(names_in(a), (std::vector<std::string>{"old", "one", "two"}));
  ASSERT_TRUE(writer.append(b, Event(std::string("three")), now));
  EXPECT_EQ(names_in(b), (std::vector<std::string>{"three"}));
  // Replaced from outside: noticed once a tenth of a second has passed.
  std::filesystem::rename(b / "events.jsonl", b / "events.jsonl.old");
  // At 1010 the writer still holds the renamed file, so `four` follows `three` into it. At 1200
  // the interval is over, the writer notices that its path is gone, and `five` starts a new
  // `events.jsonl`.
  ASSERT_TRUE(writer.append(b, Event(std::string("four")), now + 10));
  ASSERT_TRUE(writer.append(b, Event(std::string("five")), now + 200));
  EXPECT_EQ(names_in(b), (std::vector<std::string>{"five"}));
  std::vector<std::string> old_lines;
  ASSERT_TRUE(persistence::for_each_line(b / "events.jsonl.old", [&](std::string_view line) {
    old_lines.emplace_back(line);
    return true;
  }));
  EXPECT_EQ(old_lines.size(), 2u);  // "three" and "four"
}

}  // namespace
}  // namespace tarnwick
