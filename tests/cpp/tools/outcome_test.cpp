/*
 * Covers the last steps a tool result goes through before it is handed on. validate_tool_event
 * normalizes the event or replaces it with a failure, prepend_repairs adds notes about corrected
 * arguments, and cap_results moves long outputs to files under the task's outputs folder, leaving
 * a notice with a preview inline. Capping works on two levels: a limit for a single output, then a
 * budget for all events of a reply together. It needs a context with a host and a valid task id,
 * which the fixture provides and some tests take away.
 */
#include "tools/outcome.hpp"

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/persistence.hpp"
#include "persistence/temp_dir.hpp"
#include "tools/fake_host.hpp"

namespace tarnwick::tools {
namespace {

using namespace std::chrono_literals;
using tool::CallRef;

const std::string kInvalidEvent =
    "tool `grep` returned an invalid event; expected tool_call_finished with string output or "
    "tool_call_failed with string message";
const std::string kInvalidKind = "tool `grep` returned an invalid failure kind";

// Builds events of arbitrary name and data, including malformed ones that the named constructors
// used further down would not produce.
Event named(std::string name, Json data) {
  return Event(std::move(name)).data(std::move(data));
}

TEST(ValidateToolEventTest, Table) {
  struct Case {
    const char* label;
    Event in;
    std::string expected_name;
    Json expected_data;
  };
  // An event that breaks the expected shape is replaced by a failure with a fixed message, and
  // nothing of its data is kept. In a well-formed one, output_path is removed, because only
  // capping may set it, and unknown extra fields stay. An empty repairs list is dropped from a
  // finished event but kept on a failed one. A failure without a kind gets execution_failed, while
  // a kind that is unknown or not text replaces the whole event.
  std::vector<Case> cases = {
      {"finished loses output_path",
       named("tool_call_finished", {{"output", "x"}, {"output_path", "p"}}),
       "tool_call_finished",
       {{"output", "x"}}},
      {"finished loses empty repairs",
       named("tool_call_finished", {{"output", "x"}, {"repairs", Json::array()}}),
       "tool_call_finished",
       {{"output", "x"}}},
      {"finished keeps repairs and extras",
       named("tool_call_finished", {{"output", "x"}, {"repairs", {"a"}}, {"extra", 1}}),
       "tool_call_finished",
       {{"output", "x"}, {"repairs", {"a"}}, {"extra", 1}}},
      {"numeric output",
       named("tool_call_finished", {{"output", 3}}),
       "tool_call_failed",
       {{"kind", "execution_failed"}, {"message", kInvalidEvent}}},
      {"numeric output_path",
       named("tool_call_finished", {{"output", "x"}, {"output_path", 1}}),
       "tool_call_failed",
       {{"kind", "execution_failed"}, {"message", kInvalidEvent}}},
      {"failure with reason null",
       named("tool_call_failed", {{"message", "m"}, {"reason", nullptr}}),
       "tool_call_failed",
       {{"kind", "execution_failed"}, {"message", kInvalidEvent}}},
      {"other name",
       named("task_finished", {{"output", "x"}}),
       "tool_call_failed",
       {{"kind", "execution_failed"}, {"message", kInvalidEvent}}},
      {"repairs with a number",
       named("tool_call_failed", {{"message", "m"}, {"repairs", {"a", 3}}}),
       "tool_call_failed",
       {{"kind", "execution_failed"}, {"message", kInvalidEvent}}},
      {"repairs not a list",
       named("tool_call_finished", {{"output", "x"}, {"repairs", "a"}}),
       "tool_call_failed",
       {{"kind", "execution_failed"}, {"message", kInvalidEvent}}},
      {"data not an object",
       named("tool_call_finished", Json::array()),
       "tool_call_failed",
       {{"kind", "execution_failed"}, {"message", kInvalidEvent}}},
      {"message only gets a kind",
       named("tool_call_failed", {{"message", "m"}}),
       "tool_call_failed",
       {{"kind", "execution_failed"}, {"message", "m"}}},
      {"known kind kept, empty repairs kept",
       named("tool_call_failed",
             {{"message", "m"}, {"kind", "not_found"}, {"repairs", Json::array()}}),
       "tool_call_failed",
       {{"kind", "not_found"}, {"message", "m"}, {"repairs", Json::array()}}},
      {"unknown kind",
       named("tool_call_failed", {{"message", "m"}, {"kind", "timeout"}}),
       "tool_call_failed",
       {{"kind", "execution_failed"}, {"message", kInvalidKind}}},
      {"kind not text",
       named("tool_call_failed", {{"message", "m"}, {"kind", 1}}),
       "tool_call_failed",
       {{"kind", "execution_failed"}, {"message", kInvalidKind}}},
  };
  for (auto& c : cases) {
    Event out = tool::validate_tool_event("grep", c.in);
    EXPECT_EQ(out.name(), c.expected_name) << c.label;
    EXPECT_EQ(out.data(), c.expected_data) << c.label;
  }
}

TEST(ValidateToolEventTest, ReplacementDropsTheDirective) {
  // The unknown kind makes this a replacement, so the directive goes with the old event. Below,
  // only a kind is filled in and the directive stays.
  Event in = named("tool_call_failed", {{"message", "m"}, {"kind", "bad"}}).directive("d");
  EXPECT_EQ(tool::validate_tool_event("grep", in).directive(), std::nullopt);
  Event kept = named("tool_call_failed", {{"message", "m"}}).directive("d");
  EXPECT_EQ(tool::validate_tool_event("grep", kept).directive(), "d");
}

TEST(OutcomeTest, Constructors) {
  EXPECT_EQ(tool_failure("no such tool", "not_found").data(),
            (Json{{"kind", "not_found"}, {"message", "no such tool"}}));
  prompts::DirectiveStore directives;
  // The rest of a millisecond is cut off, so 1500.9 shows as 1500.
  Event timed_out = tool_timed_out("grep", 1500ms + 900us, directives);
  EXPECT_EQ(timed_out.name(), "tool_call_failed");
  EXPECT_EQ(timed_out.data(), (Json{{"kind", "execution_failed"},
                                    {"message", "Tool `grep` timed out after 1500ms."}}));
  EXPECT_EQ(timed_out.directive(), "tool_timed_out");
  directives.set("tool_timed_out", "{{ tool }}: {{ milliseconds }}");
  // Whole seconds are turned into milliseconds for the template: 2s gives 2000.
  EXPECT_EQ(tool_timed_out("grep", 2s, directives).data()["message"], "grep: 2000");
}

TEST(OutcomeTest, PrependRepairs) {
  // New notes go in front of the old ones, and the number among the old ones is dropped. An empty
  // path stands for the arguments as a whole, so its note has no path before the word.
  Event event = named("tool_call_finished", {{"output", "x"}, {"repairs", {"a", 3, "b"}}});
  std::vector<std::string> paths = {"/limit", ""};
  prepend_repair_paths(event, paths);
  EXPECT_EQ(event.data()["repairs"], (Json{"/limit retyped", "retyped", "a", "b"}));

  // With nothing to add the function returns the list as it was, so even the number stays, unlike
  // in the case above.
  Event untouched = named("tool_call_finished", {{"output", "x"}, {"repairs", {1}}});
  prepend_repairs(untouched, {});
  EXPECT_EQ(untouched.data()["repairs"], (Json{1})) << "an empty new list changes nothing";

  // A value that is not a list cannot be extended, so the new notes take its place.
  Event not_a_list = named("tool_call_failed", {{"message", "m"}, {"repairs", "x"}});
  std::vector<std::string> notes = {"n"};
  prepend_repairs(not_a_list, notes);
  EXPECT_EQ(not_a_list.data()["repairs"], (Json{"n"}));

  Event odd = named("tool_call_finished", Json::array());
  prepend_repairs(odd, notes);
  set_output_path(odd, "p");
  EXPECT_EQ(odd.data(), Json::array()) << "data that is not an object is left alone";
}

TEST(OutcomeTest, SizeText) {
  struct Case {
    std::size_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},          {1023, "1023 B"},           {1024, "1.0 KB"},
               {1536, "1.5 KB"},    {50001, "48.8 KB"},         {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"}, {5 * 1048576 / 2, "2.5 MB"}};
  for (const auto& c : cases) EXPECT_EQ(tool::size_text(c.bytes), c.text) << c.bytes;
}

TEST(OutcomeTest, PreviewLength) {
  // The newlines end at bytes 1501 and 1802, both within the first 2000, and the later one wins.
  std::string lines =
      std::string(1500, 'a') + "\n" + std::string(300, 'b') + "\n" + std::string(60000, 'c');
  EXPECT_EQ(tool::preview_length(lines), 1802u) << "ends after the last newline";
  // Without a newline to end on, the preview is the full 2000 bytes.
  EXPECT_EQ(tool::preview_length(std::string(60000, 'x')), 2000u);
  // The accented letter takes bytes 2000 and 2001, so a cut at 2000 would leave half of it; the
  // preview steps back to 1999.
  std::string multibyte = std::string(1999, 'x') + "é" + std::string(100, 'y');
  EXPECT_EQ(tool::preview_length(multibyte), 1999u) << "never splits a character";
  EXPECT_EQ(tool::preview_length("short"), 5u);
  std::string late_newline = std::string(2000, 'x') + "\nrest";
  EXPECT_EQ(tool::preview_length(late_newline), 2000u) << "a newline past the cut is not seen";
}

TEST(OutcomeTest, SafeOutputNames) {
  struct Case {
    // A name is used as a file name, so separators, dot names, control characters, invalid UTF-8
    // and an empty text are refused, and 128 bytes is the longest allowed. The NUL row gives its
    // length because the text would otherwise end at the NUL.
    std::string name;
    bool safe;
  } cases[] = {
      {"toolu_01A09q90qw90lq917835lq9", true},
      {"call_abc", true},
      {"call-1.json", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../evil", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"line\nbreak", false},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"\xff\xfe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool::is_safe_output_name(c.name), c.safe) << c.name;
    // A safe name comes back unchanged, and a derived name has to pass the same check, so deriving
    // twice changes nothing.
    std::string derived = tool::safe_output_name(c.name);
    EXPECT_TRUE(tool::is_safe_output_name(derived)) << c.name;
    if (c.safe) EXPECT_EQ(derived, c.name);
  }
  // Two different unsafe names must not collapse into one, or their outputs would compete for a
  // file.
  EXPECT_NE(tool::safe_output_name("../a"), tool::safe_output_name("../b"));
}

class CapResultsTest : public testing::TempDirTest {
 protected:
  // Capping writes files only with both a task id and a host, so both are set here. The host's
  // root is the test folder, which makes the stored relative paths resolve against it.
  void SetUp() override {
    TempDirTest::SetUp();
    host_ = std::make_shared<testing::FakeHost>(dir_);
    context_ = ToolContext::create(dir_);
    context_.task_id = "t-4";
    context_.set_host(host_);
  }

  // A file that cannot be read gives a marker text, so a comparison fails visibly.
  std::string file(const std::string& relative) const {
    auto read = persistence::read_file(dir_ / relative);
    return read ? *read : std::string("<missing>");
  }
  static std::string output(const Event& e) { return e.data()["output"].get<std::string>(); }
  // A stored path is the mark of an output that was moved to a file; shortened text alone would
  // not prove it.
  static bool offloaded(const Event& e) { return e.data().contains("output_path"); }

  std::shared_ptr<testing::FakeHost> host_;
  ToolContext context_{""};
};

TEST_F(CapResultsTest, OffloadsOverFiftyThousandWithNotice) {
  // This is 50101 bytes, which shows as 48.9 KB. The only newline is byte 101, so the preview ends
  // there and is announced as 101 B.
  std::string big = std::string(100, 'a') + "\n" + std::string(50000, 'b');
  std::vector<Event> events = {Event::tool_call_finished(std::string(50000, 'x')),
                               Event::tool_call_finished(big)};
  std::vector<CallRef> calls = {{"call_1", "read_file"}, {"toolu_01", "grep"}};
  tool::cap_results(calls, events, context_);

  EXPECT_FALSE(offloaded(events[0])) << "exactly 50,000 bytes stay inline";
  EXPECT_EQ(output(events[0]).size(), 50000u);

  ASSERT_TRUE(offloaded(events[1]));
  EXPECT_EQ(events[1].data()["output_path"], "tasks/t-4/outputs/toolu_01.txt");
  EXPECT_EQ(file("tasks/t-4/outputs/toolu_01.txt"), big);
  // The notice shows the full path, while the event stores the one relative to the session.
  std::string shown = (dir_ / "tasks/t-4/outputs/toolu_01.txt").string();
  EXPECT_EQ(output(events[1]),
            "<persisted-output>Output too large (48.9 KB). Full output saved to: " + shown +
                "\nPreview (first 101 B):\n" + std::string(100, 'a') + "\n\n</persisted-output>");
}

TEST_F(CapResultsTest, ShownPathIsAbsoluteWhileStoredPathStaysRelative) {
  auto previous = std::filesystem::current_path();
  // The host's root is relative, so it has to be capped while this folder is current. The working
  // directory belongs to the whole process, which is why it is put back right after the call and
  // before any check.
  std::filesystem::current_path(dir_);
  auto relative_host = std::make_shared<testing::FakeHost>("./session");
  context_.set_host(relative_host);
  std::vector<Event> events = {Event::tool_call_finished(std::string(60000, 'z'))};
  std::vector<CallRef> calls = {{"c1", "grep"}};
  tool::cap_results(calls, events, context_);
  std::filesystem::current_path(previous);

  EXPECT_EQ(events[0].data()["output_path"], "tasks/t-4/outputs/c1.txt");
  // The leading dot of the host's root must be gone from the path shown.
  std::string expected = (dir_ / "session/tasks/t-4/outputs/c1.txt").string();
  EXPECT_NE(output(events[0]).find("saved to: " + expected + "\n"), std::string::npos)
      << output(events[0]);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "session/tasks/t-4/outputs/c1.txt"));
}

TEST_F(CapResultsTest, BudgetThresholds) {
  // 4 x 40,000 + 40,000 of failure message = 200,000 exactly: nothing moves.
  std::vector<Event> events = {
      Event::tool_call_finished(std::string(40000, 'a')),
      Event::tool_call_finished(std::string(40000, 'b')),
      Event::tool_call_failed(std::string(40000, 'f')),
      Event::tool_call_finished(std::string(40000, 'c')),
      Event::tool_call_finished(std::string(40000, 'd')),
  };
  std::vector<CallRef> calls = {{"c1", "t"}, {"c2", "t"}, {"c3", "t"}, {"c4", "t"}, {"c5", "t"}};
  auto at_limit = events;
  tool::cap_results(calls, at_limit, context_);
  for (const auto& e : at_limit) EXPECT_FALSE(offloaded(e));

  // One byte more: the largest goes, and on equal lengths the later call.
  auto over = events;
  // The total is now 200001. Moving the largest output is enough, as the notice left behind is far
  // shorter, so the other three stay.
  over[1] = Event::tool_call_finished(std::string(40001, 'b'));
  tool::cap_results(calls, over, context_);
  EXPECT_TRUE(offloaded(over[1]));
  for (std::size_t i : {0u, 3u, 4u}) EXPECT_FALSE(offloaded(over[i])) << i;

  auto ties = events;
  // The failure is the longest event here but is never moved; it only adds to the total. The four
  // outputs left tie at 40000 bytes, and the last of them goes.
  ties[2] = Event::tool_call_failed(std::string(40001, 'f'));
  tool::cap_results(calls, ties, context_);
  EXPECT_TRUE(offloaded(ties[4])) << "equal lengths: the later call first";
  for (std::size_t i : {0u, 1u, 3u}) EXPECT_FALSE(offloaded(ties[i])) << i;
}

TEST_F(CapResultsTest, FailureMessagesOverBudgetOffloadEverySuccessThenStop) {
  // The two failures alone make 210000 bytes, so no amount of moving gets under the budget. The
  // loop must end once no finished output is left, and must not pick one again that was already
  // moved.
  std::vector<Event> events = {
      Event::tool_call_failed(std::string(150000, 'f')),
      Event::tool_call_finished("tiny"),
      Event::tool_call_failed(std::string(60000, 'g')),
      Event::tool_call_finished(std::string(30, 'm')),
  };
  std::vector<CallRef> calls = {{"c1", "t"}, {"c2", "t"}, {"c3", "t"}, {"c4", "t"}};
  tool::cap_results(calls, events, context_);
  EXPECT_TRUE(offloaded(events[1]));
  EXPECT_TRUE(offloaded(events[3]));
  EXPECT_EQ(events[0].data()["message"].get<std::string>().size(), 150000u);
  // Under pressure even an output shorter than its own notice is moved.
  EXPECT_EQ(file("tasks/t-4/outputs/c2.txt"), "tiny");
  EXPECT_EQ(host_->names().size(), 2u) << "each output written once";
}

TEST_F(CapResultsTest, EmptyOutputBecomesNotice) {
  std::vector<Event> events = {Event::tool_call_finished("")};
  std::vector<CallRef> calls = {{"c1", "read_file"}};
  tool::cap_results(calls, events, context_);
  // The notice names the tool, taken from the call paired with the event.
  EXPECT_EQ(output(events[0]), "(read_file completed with no output)");
}

// `may_offload` tells beforehand whether `cap_results` will write a file (the turn moves the
// capping off the executor when it will): also when the texts standing for empty outputs are
// what takes the reply over its budget.
TEST_F(CapResultsTest, MayOffloadForeseesWhatCappingDoes) {
  const std::vector<CallRef> calls = {{"c1", "t"}, {"c2", "t"}, {"c3", "t"}, {"c4", "t"},
                                      {"c5", "t"}};
  // Three outputs at the single limit make 150000 bytes, so the fourth decides whether the budget
  // holds, together with the text that replaces the fifth.
  auto events_with = [](std::size_t last) {
    return std::vector<Event>{Event::tool_call_finished(std::string(50000, 'a')),
                              Event::tool_call_finished(std::string(50000, 'b')),
                              Event::tool_call_finished(std::string(50000, 'c')),
                              Event::tool_call_finished(std::string(last, 'd')),
                              Event::tool_call_finished("")};
  };
  // The notice for tool t is 28 bytes. With 40000 the reply stays under 200000; with 49990 it
  // would fit at 199990, but the notice takes it to 200018; with 50000 it is on the limit before
  // the notice is added.
  for (const std::size_t last : {std::size_t{40000}, std::size_t{49990}, std::size_t{50000}}) {
    SCOPED_TRACE(last);
    auto events = events_with(last);
    // Has to come before may_offload, which sees only the events and so cannot account for notices
    // that are not yet filled in.
    tool::fill_empty_outputs(calls, events, context_);
    const bool foreseen = tool::may_offload(events);
    tool::cap_results(calls, events, context_);
    bool wrote = false;
    for (const auto& e : events) wrote = wrote || offloaded(e);
    EXPECT_EQ(foreseen, wrote);
  }
}

TEST_F(CapResultsTest, NothingOffloadedWithoutTaskOrSession) {
  std::vector<CallRef> calls = {{"c1", "t"}, {"c2", "t"}, {"c3", "t"}, {"c4", "t"}, {"c5", "t"}};
  // Each output is over the single limit and together they are over the budget, so only the
  // context can be what keeps them inline.
  std::vector<Event> base(5, Event::tool_call_finished(std::string(60000, 'x')));

  ToolContext no_task = context_;
  no_task.task_id.reset();
  ToolContext no_host = ToolContext::create(dir_);
  no_host.task_id = "t-4";
  ToolContext bad_task = context_;
  // A task id becomes part of the path, so one that climbs out of the tasks folder counts as no
  // task.
  bad_task.task_id = "../t-4";
  for (const ToolContext* c : {&no_task, &no_host, &bad_task}) {
    auto events = base;
    tool::cap_results(calls, events, *c);
    for (const auto& e : events) {
      EXPECT_FALSE(offloaded(e));
      EXPECT_EQ(output(e).size(), 60000u);
    }
  }
  // Not even an attempt to write may reach the host.
  EXPECT_TRUE(host_->names().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tasks"));
}

TEST_F(CapResultsTest, FailedWriteKeepsOutputInlineAndEndsTheLoop) {
  // The host still records the attempts it fails, which is what the count at the end relies on.
  host_->fail_writes(true);
  std::vector<Event> events(5, Event::tool_call_finished(std::string(60000, 'x')));
  std::vector<CallRef> calls = {{"c1", "t"}, {"c2", "t"}, {"c3", "t"}, {"c4", "t"}, {"c5", "t"}};
  tool::cap_results(calls, events, context_);
  for (const auto& e : events) EXPECT_EQ(output(e).size(), 60000u);
  // Five first-pass attempts, then one in the budget loop, which stops at the failure.
  EXPECT_EQ(host_->names().size(), 6u);
}

TEST_F(CapResultsTest, UnpairedEventsCountButAreNotTouched) {
  // There are more events than calls, and the second event has no call to take an id or a tool
  // name from.
  std::vector<Event> events = {Event::tool_call_finished(std::string(60000, 'a')),
                               Event::tool_call_finished("")};
  std::vector<CallRef> calls = {{"c1", "t"}};
  tool::cap_results(calls, events, context_);
  EXPECT_TRUE(offloaded(events[0]));
  EXPECT_EQ(output(events[1]), "") << "unpaired: no notice";
}

TEST_F(CapResultsTest, UnsafeAndRepeatedCallIdsStayInsideTheOutputsFolder) {
  // Apart from separators and dot names, the list holds an empty id, one id twice, and dup-2, a
  // plausible derived name for the second dup that a later call owns. Names that are safe and
  // unique therefore have to be reserved before any are derived.
  std::vector<CallRef> calls = {{"../../escape", "t"}, {"", "t"},    {"..", "t"},    {"dup", "t"},
                                {"dup", "t"},          {"a/b", "t"}, {"dup-2", "t"}, {"x\\y", "t"}};
  std::vector<Event> events;
  // The index in front of each output shows later whether a path leads to the text of its own
  // call.
  for (std::size_t i = 0; i < calls.size(); ++i)
    events.push_back(Event::tool_call_finished(std::to_string(i) + std::string(60000, '.')));
  tool::cap_results(calls, events, context_);

  auto outputs = dir_ / "tasks/t-4/outputs";
  std::set<std::string> paths;
  for (std::size_t i = 0; i < events.size(); ++i) {
    ASSERT_TRUE(offloaded(events[i])) << i;
    std::string path = events[i].data()["output_path"];
    paths.insert(path);
    // Comparing the parent folder catches an id that adds a subfolder as well as one that climbs
    // out.
    EXPECT_EQ(std::filesystem::path(path).parent_path(), "tasks/t-4/outputs") << path;
    EXPECT_TRUE(file(path).starts_with(std::to_string(i))) << "call " << i << " at " << path;
  }
  EXPECT_EQ(paths.size(), calls.size()) << "no two calls share a file";
  EXPECT_EQ(events[3].data()["output_path"], "tasks/t-4/outputs/dup.txt");
  EXPECT_EQ(events[6].data()["output_path"], "tasks/t-4/outputs/dup-2.txt")
      << "a genuine id keeps its name over a derived one";
  // Together with the two listings below, this shows that the eight files are the only thing
  // written: nothing landed beside or above the outputs folder.
  EXPECT_EQ(testing::TempDirTest::entries(outputs).size(), calls.size());
  EXPECT_EQ(testing::TempDirTest::entries(dir_), std::vector<std::string>{"tasks"});
  EXPECT_EQ(testing::TempDirTest::entries(dir_ / "tasks"), std::vector<std::string>{"t-4"});
}

TEST_F(CapResultsTest, AnEarlierReplysFileIsNotOverwritten) {
  // A call id may come again in a later reply of the same task. The second call to cap_results
  // knows nothing of the first, so it has to notice the existing file and choose another name.
  std::vector<CallRef> calls = {{"call_0", "t"}};
  std::vector<Event> first = {Event::tool_call_finished("first" + std::string(60000, '1'))};
  tool::cap_results(calls, first, context_);
  std::vector<Event> second = {Event::tool_call_finished("second" + std::string(60000, '2'))};
  tool::cap_results(calls, second, context_);
  EXPECT_EQ(first[0].data()["output_path"], "tasks/t-4/outputs/call_0.txt");
  std::string second_path = second[0].data()["output_path"];
  EXPECT_NE(second_path, "tasks/t-4/outputs/call_0.txt");
  EXPECT_TRUE(file("tasks/t-4/outputs/call_0.txt").starts_with("first"));
  // Both files keep their own text, so the path in the earlier event still leads to the right
  // output.
  EXPECT_TRUE(file(second_path).starts_with("second"));
}

TEST_F(CapResultsTest, WriteOutUsesOverridesAndDerivesUnsafeNames) {
  context_.directives.set("tool_output_offloaded", "{{ size }}|{{ preview_size }}|{{ preview }}");
  std::string out = "hello\nworld";
  // write_out has no size limit of its own: these 11 bytes are written too. It replaces the text
  // passed in with the notice and returns the path relative to the session.
  auto path = tool::write_out(out, context_, "../x");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->parent_path(), "tasks/t-4/outputs");
  EXPECT_TRUE(tool::is_safe_output_name(path->stem().string()));
  // The preview is the 6 bytes up to and including the newline, and the closing tag starts on a
  // line of its own, which gives two line feeds in a row. The tags stay around an overridden text.
  EXPECT_EQ(out, "<persisted-output>11 B|6 B|hello\n\n</persisted-output>");
}

}  // namespace
}  // namespace tarnwick::tools
