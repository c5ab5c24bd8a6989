#include "event/event_log.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "agents/stats.hpp"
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
  ASSERT_TRUE(Stats::append(dir_, Event::run_started()).has_value());
  std::vector<std::string> names;
  ASSERT_TRUE(Stats::for_each_event(dir_, [&](Event e) { names.push_back(e.name()); }));
  EXPECT_EQ(names, (std::vector<std::string>{"turn_started", "run_started"}));
}

}  // namespace
}  // namespace tarnwick
