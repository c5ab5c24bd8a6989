/*
 * Checks how events turn into progress lines on standard error, from the smallest step to the
 * whole logger. A message is chosen from the event's name and data, compacted and cut to its
 * glyph's limit, prefixed with who it concerns, and coloured if asked; events without a message
 * give no line. The pure functions are tested with tables. The tests that really write use a
 * fixture that replaces the process's standard error with a pipe or pseudo-terminal, so they must
 * install it first, and restore it before reading back what was written.
 */
#include "event/logger.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "text/text.hpp"

namespace tarnwick::event {
namespace {

const std::string kEsc = "\x1b";

Json data_of(std::string_view text) {
  return Json::parse(text);
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// One shown event per row, with its line without and with colour.
struct LineCase {
  const char* label;
  const char* name;
  const char* data;
  // An empty id means there is none; with both empty the line speaks of `run` instead.
  const char* agent_id;
  const char* task_id;
  std::string plain;
  std::string coloured;
};

TEST(ProgressLog, LinesOfShownEvents) {
  // Colour covers the glyph alone and is reset right after it, so the text keeps the terminal's
  // own colour. Tool call rows do not use this helper, because their space glyph has no colour and
  // both forms are the same.
  const auto c = [](const char* code, const char* glyph) {
    return kEsc + "[" + code + "m" + glyph + kEsc + "[0m";
  };
  // Values that are missing or of the wrong type show as `?` rather than dropping the line:
  // attempt -1 gives `?/10`, and 1.5 with "3" gives `?/?`. A kind or message that is no text is
  // left out instead. An outcome may be plain text or an object with exactly one key; a second key
  // or an unknown violation turns it into `run finished: ?` with the neutral dot. Two spaces
  // follow an id, but only one follows `run`.
  const LineCase cases[] = {
      {"run started", "run_started", "{}", "", "", "· run started\n",
       c("90", "·") + " run started\n"},
      {"run drained", "run_finished", R"({"outcome":"drained"})", "", "", "· run drained\n",
       c("90", "·") + " run drained\n"},
      {"run cancelled", "run_finished", R"({"outcome":"cancelled"})", "", "", "· run cancelled\n",
       c("90", "·") + " run cancelled\n"},
      {"run stopped by turns", "run_finished", R"({"outcome":{"policy_violated":"turns"}})", "", "",
       "✗ run stopped: turns limit exceeded\n",
       c("31", "✗") + " run stopped: turns limit exceeded\n"},
      {"run stopped by time", "run_finished", R"({"outcome":{"policy_violated":"time"}})", "", "",
       "✗ run stopped: time limit exceeded\n",
       c("31", "✗") + " run stopped: time limit exceeded\n"},
      {"run drained, one-key form", "run_finished", R"({"outcome":{"drained":null}})", "", "",
       "· run drained\n", c("90", "·") + " run drained\n"},
      {"run cancelled, one-key form", "run_finished", R"({"outcome":{"cancelled":null}})", "", "",
       "· run cancelled\n", c("90", "·") + " run cancelled\n"},
      {"run finished without outcome", "run_finished", "{}", "", "", "· run finished: ?\n",
       c("90", "·") + " run finished: ?\n"},
      {"run finished with another text", "run_finished", R"({"outcome":"later"})", "", "",
       "· run finished: later\n", c("90", "·") + " run finished: later\n"},
      {"run finished with the bare violation tag", "run_finished",
       R"({"outcome":"policy_violated"})", "", "", "· run finished: policy_violated\n",
       c("90", "·") + " run finished: policy_violated\n"},
      {"run finished with an unknown violation", "run_finished",
       R"({"outcome":{"policy_violated":"moons"}})", "", "", "· run finished: ?\n",
       c("90", "·") + " run finished: ?\n"},
      {"run finished with two keys", "run_finished",
       R"({"outcome":{"policy_violated":"turns","x":1}})", "", "", "· run finished: ?\n",
       c("90", "·") + " run finished: ?\n"},
      {"task created", "task_created", "{}", "", "t-1", "· t-1  created\n",
       c("90", "·") + " t-1  created\n"},
      {"task started", "task_started", "{}", "agent-1", "t-3", "→ agent-1 / t-3  started\n",
       c("36", "→") + " agent-1 / t-3  started\n"},
      {"task finished", "task_finished", R"({"answer":42})", "", "t-3", "✓ t-3  finished\n",
       c("32", "✓") + " t-3  finished\n"},
      {"task failed, no detail", "task_failed", "{}", "", "t-1", "✗ t-1  failed\n",
       c("31", "✗") + " t-1  failed\n"},
      {"task failed, kind and message", "task_failed", R"({"kind":"k","message":"m"})", "", "t-1",
       "✗ t-1  failed (k): m\n", c("31", "✗") + " t-1  failed (k): m\n"},
      {"task failed, message only", "task_failed", R"({"message":"m"})", "", "t-1",
       "✗ t-1  failed: m\n", c("31", "✗") + " t-1  failed: m\n"},
      {"task failed, kind not text", "task_failed", R"({"kind":5,"message":"m"})", "", "t-1",
       "✗ t-1  failed: m\n", c("31", "✗") + " t-1  failed: m\n"},
      {"request failed", "request_failed", R"({"model":"m1","kind":"http_status","message":"503"})",
       "a", "t-1", "✗ a / t-1  request failed (http_status): 503\n",
       c("31", "✗") + " a / t-1  request failed (http_status): 503\n"},
      {"prompt render failed", "prompt_render_failed",
       R"({"expression":"{{x}}","message":"no value"})", "a", "t-1",
       "✗ a / t-1  prompt render failed: no value\n",
       c("31", "✗") + " a / t-1  prompt render failed: no value\n"},
      {"request retried", "request_retried",
       R"({"attempt":2,"max_attempts":10,"kind":"rate_limited","message":"slow down"})", "a", "t-1",
       "↻ a / t-1  request retry 2/10 (rate_limited): slow down\n",
       c("33", "↻") + " a / t-1  request retry 2/10 (rate_limited): slow down\n"},
      {"request retried, negative attempt", "request_retried",
       R"({"attempt":-1,"max_attempts":10})", "a", "t-1", "↻ a / t-1  request retry ?/10\n",
       c("33", "↻") + " a / t-1  request retry ?/10\n"},
      {"request retried, fractional counts", "request_retried",
       R"({"attempt":1.5,"max_attempts":"3"})", "a", "t-1", "↻ a / t-1  request retry ?/?\n",
       c("33", "↻") + " a / t-1  request retry ?/?\n"},
      {"tool call started", "tool_call_started",
       R"({"tool_name":"git","call_id":"c1","input":{"command":"status"}})", "a", "t-1",
       "  a / t-1  git $ status\n", "  a / t-1  git $ status\n"},
      {"tool call started without input", "tool_call_started", R"({"tool_name":"lookup"})", "a",
       "t-1", "  a / t-1  lookup null\n", "  a / t-1  lookup null\n"},
      {"tool call started without a tool name", "tool_call_started", "{}", "a", "t-1",
       "  a / t-1  ? null\n", "  a / t-1  ? null\n"},
      {"tool call failed", "tool_call_failed",
       R"({"tool_name":"grep","kind":"timed_out","message":"too slow"})", "a", "t-1",
       "! a / t-1  grep failed (timed_out): too slow\n",
       c("33", "!") + " a / t-1  grep failed (timed_out): too slow\n"},
      {"knowledge failed", "knowledge_failed",
       R"({"action":"write","slug":"notes","kind":"io","message":"disk full"})", "a", "t-1",
       "! a / t-1  knowledge write notes failed (io): disk full\n",
       c("33", "!") + " a / t-1  knowledge write notes failed (io): disk full\n"},
      {"time limit", "policy_violated", R"({"policy":"time","limit":60000})", "a", "t-1",
       "✗ a / t-1  time limit exceeded: 60000ms\n",
       c("31", "✗") + " a / t-1  time limit exceeded: 60000ms\n"},
      {"turns limit", "policy_violated", R"({"policy":"turns","limit":5})", "a", "t-1",
       "✗ a / t-1  turns limit exceeded: 5\n",
       c("31", "✗") + " a / t-1  turns limit exceeded: 5\n"},
      {"limit without data", "policy_violated", "{}", "a", "t-1",
       "✗ a / t-1  ? limit exceeded: ?\n", c("31", "✗") + " a / t-1  ? limit exceeded: ?\n"},
      {"schema retried", "schema_retried",
       R"({"attempt":1,"max_attempts":3,"kind":"schema_failed","message":"missing x"})", "a", "t-1",
       "↻ a / t-1  schema retry 1/3 (schema_failed): missing x\n",
       c("33", "↻") + " a / t-1  schema retry 1/3 (schema_failed): missing x\n"},
      {"compaction started", "compaction_started", R"({"trigger":"auto","total":4})", "a", "t-1",
       "· a / t-1  compacting context (auto): 4 chunks\n",
       c("90", "·") + " a / t-1  compacting context (auto): 4 chunks\n"},
      {"compaction progress", "compaction_progress",
       R"({"trigger":"auto","completed":2,"total":4})", "a", "t-1",
       "· a / t-1  compacting context (auto): 2/4 chunks\n",
       c("90", "·") + " a / t-1  compacting context (auto): 2/4 chunks\n"},
      {"compaction finished", "compaction_finished", R"({"trigger":"manual"})", "a", "t-1",
       "· a / t-1  context compacted (manual)\n",
       c("90", "·") + " a / t-1  context compacted (manual)\n"},
      {"compaction failed", "compaction_failed",
       R"({"trigger":"auto","kind":"request_failed","message":"nope"})", "a", "t-1",
       "✗ a / t-1  compaction failed (auto) (request_failed): nope\n",
       c("31", "✗") + " a / t-1  compaction failed (auto) (request_failed): nope\n"},
      {"data not an object", "compaction_finished", "[1,2]", "a", "t-1",
       "· a / t-1  context compacted (?)\n", c("90", "·") + " a / t-1  context compacted (?)\n"},
  };
  for (const auto& tc : cases) {
    const Json data = data_of(tc.data);
    EXPECT_EQ(format_log_line(tc.name, data, tc.agent_id, tc.task_id, false),
              std::optional<std::string>(tc.plain))
        << tc.label;
    EXPECT_EQ(format_log_line(tc.name, data, tc.agent_id, tc.task_id, true),
              std::optional<std::string>(tc.coloured))
        << tc.label << " (colour)";
  }
}

TEST(ProgressLog, EventsWithoutMessageWriteNothing) {
  struct Case {
    const char* name;
    const char* data;
  };
  // Names are matched exactly, so `Run_Started` is as unknown as `mystery`, and an unknown name is
  // silent rather than an error. The last two rows are of a kind that is normally shown: calls of
  // `finish`, and of `event` with the name `task_finished`, are held back by their input, not by
  // the event's name.
  const Case cases[] = {
      {"turn_started", "{}"},
      {"request_started", R"({"model":"m"})"},
      {"request_finished", R"({"model":"m","usage":{"input_tokens":1,"output_tokens":2}})"},
      {"text_chunk_received", R"({"content":"hi"})"},
      {"tool_call_repaired", R"({"tool_name":"x","call_id":"c","kind":"k","message":"m"})"},
      {"tool_call_declined", R"({"tool_name":"x","kind":"k"})"},
      {"tool_call_finished", R"({"output":"done"})"},
      {"knowledge_written", R"({"slug":"s"})"},
      {"knowledge_read", R"({"slug":"s"})"},
      {"knowledge_removed", R"({"slug":"s"})"},
      {"knowledge_listed", "{}"},
      {"mystery", "{}"},
      {"Run_Started", "{}"},
      {"", "{}"},
      {"tool_call_started", R"({"tool_name":"finish","input":{"result":1}})"},
      {"tool_call_started", R"({"tool_name":"event","input":{"name":"task_finished"}})"},
  };
  for (const auto& tc : cases) {
    const Json data = data_of(tc.data);
    EXPECT_EQ(default_log_message(tc.name, data), std::nullopt) << tc.name << " " << tc.data;
    for (bool colour : {false, true})
      EXPECT_EQ(format_log_line(tc.name, data, "a", "t-1", colour), std::nullopt)
          << tc.name << " " << tc.data;
  }
}

TEST(ProgressLog, WhoPrefix) {
  struct Case {
    const char* agent_id;
    const char* task_id;
    std::string line;
  };
  // Whether an id is empty is decided before it is compacted. A lone "\n" therefore does not
  // become `run`; it shrinks to nothing and leaves the glyph's space and the two separating
  // spaces, three in a row. `" run "` goes the other way: trimmed to `run`, it gets the single
  // space.
  const Case cases[] = {
      {"", "", "· run started\n"},
      {"agent-1", "", "· agent-1  started\n"},
      {"", "t-1", "· t-1  started\n"},
      {"agent-1", "t-1", "· agent-1 / t-1  started\n"},
      // Who is compacted like any text; the single space follows only the word "run" itself.
      {"agent\n\t1", "t-1", "· agent 1 / t-1  started\n"},
      {"run", "", "· run started\n"},
      {" run ", "", "· run started\n"},
      {"", "run", "· run started\n"},
      {"\n", "", "·   started\n"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(format_log_line("run_started", Json::object(), tc.agent_id, tc.task_id, false),
              std::optional<std::string>(tc.line))
        << "agent '" << tc.agent_id << "' task '" << tc.task_id << "'";
  EXPECT_EQ(log_who("", ""), "run");
  EXPECT_EQ(log_who("a", "t"), "a / t");
}

TEST(ProgressLog, GlyphTable) {
  struct Case {
    Glyph glyph;
    const char* text;
    std::optional<int> colour;
    std::size_t limit;
  };
  // Failures, retries and warnings may run to 240 characters, the rest to 120. The space glyph has
  // no colour at all, which is not the same as some default colour code.
  const Case cases[] = {
      {Glyph::Dot, "\u00b7", 90, 120},        {Glyph::Arrow, "\u2192", 36, 120},
      {Glyph::Check, "\u2713", 32, 120},      {Glyph::Cross, "\u2717", 31, 240},
      {Glyph::Retry, "\u21bb", 33, 240},      {Glyph::Bang, "!", 33, 240},
      {Glyph::Space, " ", std::nullopt, 120},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(glyph_text(tc.glyph), tc.text) << tc.text;
    EXPECT_EQ(glyph_colour(tc.glyph), tc.colour) << tc.text;
    EXPECT_EQ(glyph_limit(tc.glyph), tc.limit) << tc.text;
  }
}

TEST(ProgressLog, MessagesAreCutByTheirGlyphsLimit) {
  struct Case {
    const char* label;
    const char* name;
    Json data;
    std::string head;     // the line up to the message
    std::string message;  // the message before cutting
    std::size_t limit;
  };
  const std::string xs = repeat("x", 300);
  const std::string es = repeat("é", 300);  // two bytes each: the cut counts characters
  const Case cases[] = {
      {"failure", "task_failed", Json{{"message", xs}}, "✗ t-1  ", "failed: " + xs, 240},
      {"failure of wide characters", "task_failed", Json{{"message", es}}, "✗ t-1  ",
       "failed: " + es, 240},
      {"retry", "schema_retried", Json{{"attempt", 1}, {"max_attempts", 2}, {"message", xs}},
       "↻ t-1  ", "schema retry 1/2: " + xs, 240},
      {"warning", "tool_call_failed", Json{{"tool_name", "x"}, {"message", xs}}, "! t-1  ",
       "x failed: " + xs, 240},
      {"tool call", "tool_call_started",
       Json{{"tool_name", "sh"}, {"input", Json{{"command", es}}}}, "  t-1  ", "sh $ " + es, 120},
      {"plain", "run_finished", Json{{"outcome", xs}}, "· t-1  ", "finished: " + xs, 120},
  };
  for (const auto& tc : cases) {
    // The limit applies to the message only: neither the prefix nor the added `…` counts. For the
    // first row, `failed: ` takes 8 of the 240 characters, so 232 of the 300 `x` remain and the
    // ellipsis follows as character 241.
    const std::string expected =
        tc.head + std::string(text::cut_scalars(tc.message, tc.limit)) + "…\n";
    EXPECT_EQ(format_log_line(tc.name, tc.data, "", "t-1", false),
              std::optional<std::string>(expected))
        << tc.label;
  }
  // A message of exactly the limit is not cut.
  const std::string exact = "finished: " + repeat("y", 110);
  // `finished: ` is 10 characters, and 110 more make exactly the dot's 120.
  EXPECT_EQ(format_log_line("run_finished", Json{{"outcome", repeat("y", 110)}}, "", "t-1", false),
            std::optional<std::string>("· t-1  " + exact + "\n"));
}

TEST(ProgressLog, CompactLogText) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::size_t> limit;
    std::string expected;
  };
  // White space and control characters split words, and a run of them becomes one space that is
  // added only when another word follows. That space counts towards the limit: `ab cd` cut at 3
  // gives `ab …`, at 2 `ab…`, while `ab \n` at 2 stays `ab` since nothing is lost. Ill-formed
  // bytes turn into U+FFFD and do not split. Literals with hex escapes are broken up because
  // `\x7fb` would read the `b` as another digit.
  const Case cases[] = {
      {"runs of white space", "a\n\tb   c", std::nullopt, "a b c"},
      {"leading and trailing runs", " \r\n lead  and trail \n", std::nullopt, "lead and trail"},
      {"controls split words", std::string("a\x01\x7f") + "b\u0085c\u009b" + "d", std::nullopt,
       "a b c d"},
      {"unicode white space", "a\u00a0b\u2028c\u3000d", std::nullopt, "a b c d"},
      {"a NUL byte", std::string("a\0b", 3), std::nullopt, "a b"},
      {"only separators", "\n\t \x01", std::nullopt, ""},
      {"empty", "", 3, ""},
      {"cut", "abcdef", 3, "abc…"},
      {"exactly the limit", "abc", 3, "abc"},
      {"cut after a joining space", "ab cd", 3, "ab …"},
      {"trailing separators are not due", "ab \n", 2, "ab"},
      {"joining space due at the limit", "ab cd", 2, "ab…"},
      {"characters, not bytes", "ééé€", 2, "éé…"},
      {"zero limit", "abc", 0, "…"},
      {"long text without limit", repeat("ab ", 200), std::nullopt, repeat("ab ", 199) + "ab"},
      {"ill-formed bytes",
       "a\xff"
       "b",
       std::nullopt, "a\uFFFDb"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(compact_log_text(tc.text, tc.limit), tc.expected) << tc.label;
}

// Each known tool has its own summary. A default such as `.`, `current` or `all` stands in only
// for a missing key; a key of the wrong type shows `?`, so `"path":5` gives `in ?` and not `in .`.
TEST(ProgressLog, ToolCallSummaries) {
  struct Case {
    const char* tool;
    const char* input;
    // No value means that the call is not shown at all.
    std::optional<std::string> expected;
  };
  // For read_file the range is first to offset + limit - 1, so 10 and 5 give `10–14`, and a
  // missing offset counts as 1. Without a limit the end stays open, as in `3–`. A limit of 0 or
  // 1.5 has no usable end, and a bad offset spoils both ends. The largest 64-bit offset with limit
  // 1 ends on itself; with limit 2 the end would overflow and shows `?` instead of wrapping round
  // to a small number.
  const Case cases[] = {
      {"glob", R"({"pattern":"*.rs"})", R"(glob "*.rs" in .)"},
      {"glob", R"({"pattern":"*.rs","path":"src"})", R"(glob "*.rs" in src)"},
      {"glob", R"({"pattern":"*.rs","path":5})", R"(glob "*.rs" in ?)"},
      {"glob", R"({})", R"(glob "?" in .)"},
      {"grep", R"({"pattern":"fn main","output_mode":"content"})",
       R"(grep "fn main" in . mode="content")"},
      {"grep",
       R"({"syntax":"regex","type":"rust","output_mode":"count","glob":"*.rs","path":"src","pattern":"x"})",
       R"(grep "x" in src glob="*.rs" type="rust" mode="count" syntax="regex")"},
      {"grep", R"({"pattern":"a\"b\\c\n"})", R"(grep "a\"b\\c\n" in .)"},
      {"grep", R"({"pattern":"x","glob":null})", R"(grep "x" in . glob="?")"},
      {"task", R"({"action":"task","id":"t-2"})", "task task t-2"},
      {"task", R"({"action":"result"})", "task result current"},
      {"task", R"({"action":"result","id":7})", "task result ?"},
      {"task", R"({"action":"edit","id":"t-1","label":"x"})", R"(task edit t-1 label="x")"},
      {"task", R"({"action":"list"})", "task list all"},
      {"task", R"({"action":"list","tql":"status = open","label":"x"})", "task list status = open"},
      {"task", R"({"action":"create","label":"l"})", R"(task create label="l")"},
      {"task", R"({"action":"create"})", "task create"},
      {"task", R"({})", "task ?"},
      {"fetch", R"({"url":"https://example.test/a"})", "fetch https://example.test/a"},
      {"fetch", R"(null)", "fetch ?"},
      {"event", R"({"name":"task_finished"})", std::nullopt},
      {"event", R"({"name":"progress"})", "event progress"},
      {"event", R"({})", "event ?"},
      {"finish", R"({"result":1})", std::nullopt},
      {"read_file", R"({"path":"a.rs","offset":10,"limit":5})", "read_file a.rs:10–14"},
      {"read_file", R"({"path":"a.rs","limit":5})", "read_file a.rs:1–5"},
      {"read_file", R"({"path":"a.rs","offset":3})", "read_file a.rs:3–"},
      {"read_file", R"({"path":"a.rs","limit":0})", "read_file a.rs:1–?"},
      {"read_file", R"({"path":"a.rs","limit":1.5})", "read_file a.rs:1–?"},
      {"read_file", R"({"path":"a.rs","offset":-1,"limit":5})", "read_file a.rs:?–?"},
      {"read_file", R"({"path":"a.rs","offset":18446744073709551615,"limit":1})",
       "read_file a.rs:18446744073709551615–18446744073709551615"},
      {"read_file", R"({"path":"a.rs","offset":18446744073709551615,"limit":2})",
       "read_file a.rs:18446744073709551615–?"},
      {"read_file", R"({"path":"a.rs","column":4,"length":10})",
       "read_file a.rs column=4 length=10"},
      {"read_file", R"({"path":"a.rs","offset":2,"limit":2,"column":"x"})",
       "read_file a.rs:2–3 column=?"},
      {"read_file", R"({})", "read_file ?"},
      {"edit_file", R"({"path":"a","replace_all":true})", "edit_file a (all occurrences)"},
      {"edit_file", R"({"path":"a","replace_all":"true"})", "edit_file a"},
      {"write_file", R"({"path":"a","content":"x"})", "write_file a"},
      {"list_directory", R"({})", "list_directory ."},
      {"list_directory", R"({"path":"src","recursive":true})", "list_directory src (recursive)"},
      {"knowledge", R"({"action":"list"})", "knowledge list"},
      {"knowledge", R"({"action":"write","slug":"notes","content":"x"})", "knowledge write notes"},
      {"git", R"({"command":"status"})", "git $ status"},
      {"lookup", R"({"q":"x","a":[1,2]})", R"(lookup {"a":[1,2],"q":"x"})"},
      {"lookup", R"(null)", "lookup null"},
      {"sh", R"({"command":5})", R"(sh {"command":5})"},
      {"Glob", R"({"pattern":"x"})", R"(Glob {"pattern":"x"})"},
  };
  // Tools without a summary of their own show `$` and the command if that is text, otherwise their
  // whole input as compact JSON with sorted keys. `Glob` lands there too, since tool names are
  // case-sensitive, and so does `sh` with command 5. The options of grep come out in a fixed
  // order, whatever order the input has them in.
  for (const auto& tc : cases)
    EXPECT_EQ(log_tool_action(tc.tool, data_of(tc.input)), tc.expected)
        << tc.tool << " " << tc.input;
}

TEST(ProgressLog, Counts) {
  const Json data = data_of(R"({"a":0,"b":18446744073709551615,"c":-1,"d":2.0,"e":"3"})");
  EXPECT_EQ(log_count(data, "a"), "0");
  EXPECT_EQ(log_count(data, "b"), "18446744073709551615");
  // Only non-negative integers count. 2.0 is refused although its value is whole, and so is the
  // text "3".
  for (const char* key : {"c", "d", "e", "missing"}) EXPECT_EQ(log_count(data, key), "?") << key;
  // Data that is no object has no keys to look up and must answer `?` rather than fail.
  EXPECT_EQ(log_count(Json(5), "a"), "?");
  // Integers built in memory are signed; a non-negative one still counts.
  EXPECT_EQ(log_count(Json{{"a", 7}}, "a"), "7");
}

// Standard error swapped for a pipe or a pseudo-terminal while one test runs, and NO_COLOR
// set or cleared; both restored afterwards.
class ProgressLogStderr : public ::testing::Test {
 protected:
  // The duplicate keeps the original standard error open while `install` puts something else on
  // its number; `restore` copies it back from here.
  void SetUp() override {
    saved_fd_ = ::dup(STDERR_FILENO);
    ASSERT_GE(saved_fd_, 0);
  }
  void TearDown() override {
    // Must come before `saved_fd_` is closed, as it copies from it. It also covers a test that
    // left early on a failed assertion and did not restore by itself.
    restore();
    ::close(saved_fd_);
    if (read_fd_ >= 0) ::close(read_fd_);
  }

  // Restores NO_COLOR when the test ends.
  tarnwick::testing::ScopedEnv no_color_{"NO_COLOR"};

  void use_pipe() {
    int fds[2];
    // A failed ASSERT in a helper returns from the helper only; the test that called it carries
    // on.
    ASSERT_EQ(::pipe(fds), 0);
    install(fds[1]);
    set_reader(fds[0]);
  }
  void use_terminal() {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Raw mode, so the terminal hands back exactly the bytes written ("\n" stays "\n").
    termios mode{};
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    ::cfmakeraw(&mode);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &mode), 0);
    // The mode has to be set before this call, because `install` closes the descriptor it is
    // given.
    install(slave);
    set_reader(master);
  }
  // Does nothing when standard error is not replaced, so a test may call it and TearDown can call
  // it again. Overwriting the descriptor closes the last writing end, which the reader then sees
  // as a hang-up.
  void restore() {
    if (installed_) {
      ::dup2(saved_fd_, STDERR_FILENO);
      installed_ = false;
    }
  }
  // Everything written so far (the writer is done: reads until nothing more is pending).
  std::string written() {
    std::string out;
    char buf[4096];
    pollfd p{read_fd_, POLLIN, 0};
    // Waits at most 100 ms for more. After a hang-up `poll` still returns at once, even with
    // nothing left to read, so POLLIN is tested as well; without that test the loop would rely on
    // `read` to end it. A pseudo-terminal whose other side is closed may report an error instead
    // of end of file, and `n <= 0` covers both.
    while (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
      const ::ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  void close_reader() { set_reader(-1); }

 private:
  // Takes ownership of `fd` and closes the previous reader, so a test can switch between pipe and
  // terminal case after case without leaking descriptors. Passing -1 just closes.
  void set_reader(int fd) {
    if (read_fd_ >= 0) ::close(read_fd_);
    read_fd_ = fd;
  }
  // Once copied, the original descriptor is closed so that standard error alone holds the writing
  // end. A second open copy would keep the reader from seeing a hang-up after `restore`.
  void install(int fd) {
    ASSERT_GE(::dup2(fd, STDERR_FILENO), 0);
    ::close(fd);
    installed_ = true;
  }
  int saved_fd_ = -1;
  int read_fd_ = -1;
  // True while standard error is replaced; tells `restore` whether there is anything to undo.
  bool installed_ = false;
};

TEST_F(ProgressLogStderr, ColourNeedsATerminalAndNoNoColor) {
  struct Case {
    const char* label;
    bool terminal;
    std::optional<std::string> no_color;
    bool colour;
  };
  // NO_COLOR counts as soon as it is set, even to an empty string. No value in `no_color` means
  // that the variable is removed for that row.
  const Case cases[] = {
      {"terminal", true, std::nullopt, true},
      {"terminal, NO_COLOR empty", true, "", false},
      {"terminal, NO_COLOR set", true, "1", false},
      {"pipe", false, std::nullopt, false},
  };
  for (const auto& tc : cases) {
    no_color_.set(tc.no_color);
    if (tc.terminal)
      use_terminal();
    else
      use_pipe();
    // Has to be asked while the replacement is in place; after `restore` the answer would be about
    // the test run's own standard error.
    const bool colour = log_colour_enabled();
    restore();
    EXPECT_EQ(colour, tc.colour) << tc.label;
  }
}

TEST_F(ProgressLogStderr, WritesTheLineWhole) {
  use_pipe();
  // Nobody reads until both lines are written, so the text has to fit into the pipe's buffer.
  // About 3 KB does; a text larger than the buffer would block the write for good.
  const std::string line = "✓ t-1  " + repeat("z", 3000) + "\n";
  write_log_line(line);
  write_log_line("· run started\n");
  restore();
  EXPECT_EQ(written(), line + "· run started\n");
}

// A reader that has gone away must not take the process down with SIGPIPE.
TEST_F(ProgressLogStderr, ClosedReaderIsIgnored) {
  use_pipe();
  close_reader();
  write_log_line("· run started\n");
  write_log_line("· run started\n");
  restore();
  // Getting this far shows that the process survived, but a SIGPIPE held back by a signal mask
  // could still strike later, once it is unblocked. None may be left pending.
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// The logger made for a pipe whose reader is gone, with SIGPIPE delivered as by default:
// the lines are lost, the process stays.
TEST_F(ProgressLogStderr, LoggerOnAClosedPipeCostsTheLineNotTheProcess) {
  struct sigaction previous {};
  struct sigaction deliver {};
  // The default action of SIGPIPE ends the process. It is set explicitly because a test run
  // started with the signal ignored would pass without proving anything; the old action is put
  // back at the end.
  deliver.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &deliver, &previous), 0);
  use_pipe();
  close_reader();
  const auto logger = default_logger();
  logger(Event::run_started());
  logger(Event::run_started());
  restore();
  ::sigaction(SIGPIPE, &previous, nullptr);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ProgressLog, LineOfAnEvent) {
  EXPECT_EQ(format_log_line(Event::task_started().agent_id("agent-1").task_id("t-3"), false),
            std::optional<std::string>("→ agent-1 / t-3  started\n"));
  // The constructor fills in kind and message but no tool name, hence the `?`.
  EXPECT_EQ(format_log_line(Event::tool_call_failed("boom").task_id("t-1"), false),
            std::optional<std::string>("! t-1  ? failed (execution_failed): boom\n"));
  EXPECT_EQ(default_log_message(Event::run_started()), (LogMessage{Glyph::Dot, "started"}));
  EXPECT_EQ(format_log_line(Event::turn_started().task_id("t-1"), true), std::nullopt);
}

// The logger as a session uses it: colour decided from the terminal and NO_COLOR when the
// logger is made.
TEST_F(ProgressLogStderr, DefaultLoggerWritesOneLinePerShownEvent) {
  const Event finished = Event::task_finished().task_id("t-3");
  const Event tool = Event(std::string(event_names::kToolCallStarted))
                         .task_id("t-3")
                         .data(Json{{"tool_name", "git"}, {"input", Json{{"command", "log"}}}});
  // Logged between the two shown events, so a stray empty line or a lost neighbour would show up
  // in the expected text.
  const Event quiet = Event::turn_started().task_id("t-3");
  struct Case {
    const char* label;
    bool terminal;
    std::optional<std::string> no_color;
    std::string expected;
  };
  // On the terminal only the check mark is coloured. The tool line is the same in all rows, as its
  // glyph is a space without a colour.
  const Case cases[] = {
      {"terminal", true, std::nullopt,
       kEsc + "[32m✓" + kEsc + "[0m t-3  finished\n  t-3  git $ log\n"},
      {"terminal, NO_COLOR empty", true, "", "✓ t-3  finished\n  t-3  git $ log\n"},
      {"pipe", false, std::nullopt, "✓ t-3  finished\n  t-3  git $ log\n"},
  };
  for (const auto& tc : cases) {
    no_color_.set(tc.no_color);
    if (tc.terminal)
      use_terminal();
    else
      use_pipe();
    // Made anew for each row and after standard error is replaced, since a logger keeps the colour
    // choice from when it was made.
    const auto logger = default_logger();
    logger(finished);
    logger(quiet);
    logger(tool);
    // Restoring closes the writing end, so `written` ends on the hang-up and need not wait out its
    // timeout.
    restore();
    EXPECT_EQ(written(), tc.expected) << tc.label;
  }
}

}  // namespace
}  // namespace tarnwick::event
