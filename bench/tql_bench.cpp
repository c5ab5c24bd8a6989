// TQL: parsing a query, matching and sorting 100,000 in-memory tasks, and matching the
// events of a 100,000-line event log parsed from its text. BM_TableQuery answers queries from
// a task table of 100,000 tasks twice, side by side: by walking every task (/walk, what every
// query did before the table kept indexes) and by the plan the query gets (/planned).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "agents/query/plan.hpp"
#include "agents/query/query.hpp"
#include "agents/query/rows.hpp"
#include "agents/tasks/task_table.hpp"
#include "agents/tasks/task.hpp"
#include "event/event.hpp"
#include "event/event_log.hpp"

namespace {

using namespace tarnwick;

// Shared by the task list, the event log and the task table, so the benchmarks below work on
// equally many rows.
constexpr std::size_t kRows = 100'000;
constexpr const char* kLabels[] = {"review", "triage", "build", "docs", "alpha"};
constexpr Status kStatuses[] = {Status::Todo, Status::InProgress, Status::Finished, Status::Failed};

// Built once, on the first call, and shared from then on. Callers fetch it before their timed
// loop, so the building is not measured.
const std::vector<Task>& tasks() {
  static const std::vector<Task> all = [] {
    std::vector<Task> out;
    out.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      Json input = i % 3 == 0 ? Json(fmt::format("Summarise report {} for the Alpha team", i))
                              : Json{{"topic", kLabels[i % 5]}, {"n", i}};
      Task t(std::move(input));
      t.set_id(fmt::format("t-{}", i + 1));
      // Integer division gives four neighbours the same creation time (i = 0 to 3 all get the
      // base), so an ordering by creation meets ties.
      t.set_created_at(1'700'000'000'000 + (i / 4));
      t.set_label(kLabels[i % 5]);
      t.set_status(kStatuses[i % 4]);
      if (i % 4 != 0) t.set_started_at(1'700'000'000'000 + (i * 7919) % kRows);
      if (i % 4 == 2) t.set_result(fmt::format("Done with item {}", i));
      out.push_back(std::move(t));
    }
    return out;
  }();
  return all;
}

const std::string& log_text() {
  static const std::string text = [] {
    constexpr const char* kNames[] = {"tool_call_started", "tool_call_finished", "tool_call_failed",
                                      "request_finished"};
    std::string out;
    for (std::size_t i = 0; i < kRows; ++i) {
      // A failed call has i % 4 == 2 and the "Disk FULL" message has i % 10 == 2. Both hold when i
      // % 20 == 2, which is 5,000 of the 100,000 events.
      Event e(kNames[i % 4]);
      e.task_id(fmt::format("t-{}", i % 5000 + 1)).agent_id(fmt::format("agent-{}", i % 7));
      e.data(Json{{"kind", "io"}, {"message", i % 10 == 2 ? "Disk FULL" : "ok"}});
      e.stamp(1'700'000'000'000 + i, std::string(kLabels[i % 5]));
      e.write_line(out);
      out += '\n';
    }
    return out;
  }();
  return text;
}

// The current time is pinned, so a query's meaning does not shift between runs. A text that does
// not parse becomes the match-all query instead of stopping the benchmark, so a "matched" count
// equal to the number of rows can point to a typing error.
query::Query parse(const char* text) {
  auto q = query::Query::create_at(text, 1'700'000'050'000);
  return q ? *q : query::Query::match_all_tasks();
}

void BM_ParseQuery(benchmark::State& state) {
  const char* text =
      "task.status = todo AND task.label IN (review, triage) AND task.created > -2h "
      "ORDER BY task.created DESC";
  for (auto _ : state) benchmark::DoNotOptimize(query::Query::create(text));
}
BENCHMARK(BM_ParseQuery);

void match_tasks(benchmark::State& state, const char* text) {
  const auto& all = tasks();
  const query::Query q = parse(text);
  std::size_t kept = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports the matches of one pass and not a sum over the
    // iterations.
    kept = 0;
    for (const Task& t : all) kept += query::Query::matches_task(q, t) ? 1 : 0;
    benchmark::DoNotOptimize(kept);
  }
  state.counters["matched"] = static_cast<double>(kept);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}

void BM_MatchTasksEquality(benchmark::State& state) {
  match_tasks(state, "task.status = todo AND task.label IN (review, triage)");
}
BENCHMARK(BM_MatchTasksEquality)->Unit(benchmark::kMillisecond);

void BM_MatchTasksSubstring(benchmark::State& state) {
  match_tasks(state, "task.input ~ alpha OR task.result ~ \"item 9\"");
}
BENCHMARK(BM_MatchTasksSubstring)->Unit(benchmark::kMillisecond);

void BM_MatchTasksTime(benchmark::State& state) {
  // Task i = 10 started at offset 79190 and is finished, so it passes. Task i = 7 started late
  // enough too, at 55433, but is failed and drops out.
  match_tasks(state, "task.started >= 1700000050000 AND NOT task.status = failed");
}
BENCHMARK(BM_MatchTasksTime)->Unit(benchmark::kMillisecond);

void BM_SortTasks(benchmark::State& state, const char* text) {
  const auto& all = tasks();
  const query::Query q = parse(text);
  std::vector<const Task*> refs;
  for (auto _ : state) {
    // Sorting leaves refs in order, so each iteration needs a fresh unsorted list. Refilling it is
    // kept out of the measured time.
    state.PauseTiming();
    refs.clear();
    // Filled from last to first, so the creation-order case does not start from sorted input. The
    // pointers stay valid because the shared list is never changed.
    for (auto it = all.rbegin(); it != all.rend(); ++it) refs.push_back(&*it);
    state.ResumeTiming();
    query::sort_tasks(q.sort, refs);
    benchmark::DoNotOptimize(refs.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}
// Only the query's sort is used here, so the condition "x" plays no part. With no ORDER BY in the
// text, this measures the order a query gets by default.
BENCHMARK_CAPTURE(BM_SortTasks, creation_order, "x")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortTasks, started_desc, "ORDER BY task.started DESC")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortTasks, label, "ORDER BY task.label")->Unit(benchmark::kMillisecond);

void BM_EventLogQuery(benchmark::State& state) {
  const std::string& text = log_text();
  const query::Query q = parse("event.name = tool_call_failed AND event.data ~ \"disk full\"");
  std::size_t kept = 0;
  for (auto _ : state) {
    std::vector<Event> matched;
    // Each event is parsed from its line inside the timed loop. The row made for matching is a
    // temporary that is gone before the event is moved into the result.
    event_log::for_each_in_text(text, [&](Event e) {
      if (q.condition.matches(query::EventRow(e))) matched.push_back(std::move(e));
    });
    kept = matched.size();
    benchmark::DoNotOptimize(matched.data());
  }
  state.counters["matched"] = static_cast<double>(kept);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EventLogQuery)->Unit(benchmark::kMillisecond);

void BM_EventMatchOnly(benchmark::State& state) {
  std::vector<Event> events;
  events.reserve(kRows);
  // Parsing happens before the timed loop, so unlike BM_EventLogQuery this measures the condition
  // alone.
  event_log::for_each_in_text(log_text(), [&](Event e) { events.push_back(std::move(e)); });
  const query::Query q = parse("event.name = tool_call_failed AND event.data ~ \"disk full\"");
  std::size_t kept = 0;
  for (auto _ : state) {
    kept = 0;
    for (const Event& e : events) kept += q.condition.matches(query::EventRow(e)) ? 1 : 0;
    benchmark::DoNotOptimize(kept);
  }
  state.counters["matched"] = static_cast<double>(kept);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_EventMatchOnly)->Unit(benchmark::kMillisecond);

// A session late in its life: most tasks finished, one in a thousand todo, one in a thousand
// failed, one in ten thousand labelled "urgent".
const TaskTable& table() {
  // Held through a pointer and never deleted, so the table is not torn down at exit.
  static const TaskTable* built = [] {
    auto* t = new TaskTable;
    std::vector<Task> all;
    all.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      Task task(Json{{"topic", kLabels[i % 5]}, {"n", i}});
      task.set_id(fmt::format("t-{}", i + 1));
      task.set_created_at(1'700'000'000'000 + i);
      task.set_label(i % 10'000 == 7 ? "urgent" : kLabels[i % 5]);
      task.set_status(i % 1000 == 0   ? Status::Todo
                      : i % 1000 == 1 ? Status::Failed
                      : i % 1000 == 2 ? Status::InProgress
                                      : Status::Finished);
      all.push_back(std::move(task));
    }
    t->restore(std::move(all));
    return t;
  }();
  return *built;
}

// BM_TableQuery picks an entry by its position, so a query added or removed here also needs the
// index list at its registration changed.
constexpr const char* kTableQueries[] = {
    "task.id = \"t-77\"",
    "t-77",
    "task.id IN (t-5, t-50000, t-99999)",
    "task.status = todo",
    "task.label = urgent",
    "task.status = failed AND task.label = review",
    "task.status = todo OR task.label = urgent",
    "task.input ~ alpha",
};

// range(0): the query; range(1): 0 walks every task, 1 follows the plan.
void BM_TableQuery(benchmark::State& state) {
  const TaskTable& t = table();
  const query::Query q = parse(kTableQueries[state.range(0)]);
  // The plan is made once before the loop, so the planned runs do not include the cost of
  // planning.
  const query::Plan plan = state.range(1) == 0 ? query::Plan::walk() : query::plan(q.condition);
  std::size_t kept = 0;
  for (auto _ : state) {
    // The result vector is built and destroyed in each iteration, so both count towards the time
    // of either plan.
    auto found = t.matching(q, plan);
    kept = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["matched"] = static_cast<double>(kept);
  state.SetLabel(fmt::format("{} {}", state.range(1) == 0 ? "walk" : "planned",
                             kTableQueries[state.range(0)]));
}
// Every query index is paired with both modes, giving 16 runs in which the walk and the plan of a
// query can be compared.
BENCHMARK(BM_TableQuery)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
