// The agent loop's hot paths without a model service:
// - `near_window` (with the conversation's bytes counted) on a 1 MB conversation with 20 tools (it runs before every request);
// - chunking a pathological conversation (the rest of the list nearly fills the budget);
// - one idle poll (`claim_task`, both passes) on a session of 100,000 tasks none of which the
//   agent may take, with the share of a core that 1,000 agents polling every 50 ms would use;
// - one loop turn against the Anthropic protocol core without its HTTP exchange (a tool call,
//   then `finish`): request assembly and body, stream decoding, tool dispatch, replies and
//   events written to the session directory, per request, with the executor's context
//   switches per request; the service's time left out;
// - 1,000 agents on the loopback service through the Anthropic client, 3,000 tasks each
//   finished by one `finish` call, with a 10 ms heartbeat on the executor: its worst
//   lateness, and every task finished exactly once.
// Medians over repetitions stand for the p50 figures.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <atomic>
#include <chrono>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/agent.hpp"
#include "agents/loop/compact.hpp"
#include "agents/loop/turn.hpp"
#include "agents/tasks/tessary.hpp"
#include "providers/anthropic.hpp"
#include "providers/env_lookup.hpp"
#include "providers/provider.hpp"
#include "providers/stream.hpp"
#include "runtime/time.hpp"
#include "support/mock_model_server.hpp"
#include "tools/task/finish.hpp"

namespace {

using namespace tarnwick;
namespace asio = boost::asio;

std::filesystem::path fresh_dir() {
  std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                   ? std::filesystem::path("/dev/shm")
                                   : std::filesystem::temp_directory_path();
  std::string tmpl = (base / "tarnwick-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

struct Scratch {
  std::filesystem::path dir = fresh_dir();
  Scratch() {
    // Creating an agent opens ".tarnwick/knowledge" in the working directory.
    std::filesystem::current_path(dir);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const Scratch& scratch() {
  static const Scratch s;
  return s;
}

// Context switches of the executor's threads ("tarnwick-exec") so far: each is a thread going
// idle and being woken, a hand-off between threads.
double executor_switches() {
  double total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool executor = false;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) executor = line.find("tarnwick-exec") != std::string::npos;
      if (executor && line.find("ctxt_switches:") != std::string::npos)
        total += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

Agent make_agent() {
  (void)scratch();
  auto agent = Agent::create();
  if (!agent) std::abort();
  return std::move(*agent);
}

// A tool whose argument schema is a realistic object of a few typed properties.
Tool bench_tool(int i) {
  Json schema = Json::parse(fmt::format(
      R"({{"type":"object","properties":{{"path":{{"type":"string","description":"The file {0} reads"}},
         "offset":{{"type":"integer","minimum":0}},"limit":{{"type":"integer","minimum":1}},
         "pattern":{{"type":"string"}}}},"required":["path"],"additionalProperties":false}})",
      i));
  Tool t = Tool::create(fmt::format("tool_{:02}", i))
               .description(fmt::format("Reads part {} of a file and returns its lines.", i));
  auto with_schema = std::move(t).schema(std::move(schema));
  if (!with_schema) std::abort();
  return std::move(*with_schema);
}

// About 1 MB of conversation: pairs of a tool call and its 2 KB result, with a user text.
std::vector<Reply> megabyte_conversation() {
  std::vector<Reply> replies;
  replies.push_back(Reply::system_text("You are a careful engineer."));
  replies.push_back(Reply::user_text("Find the fault."));
  const std::string result(2000, 'r');
  for (int i = 0; replies.size() < 1000; ++i) {
    const std::string id = fmt::format("call_{}", i);
    replies.push_back(Reply::assistant(
        {ContentBlock::Text{"Reading the next part."},
         ContentBlock::ToolUse{id, "tool_01", Json{{"path", "src/a.cpp"}, {"offset", i * 40}}}}));
    replies.push_back(Reply::user({ContentBlock::ToolResult{id, result, true}}, {}));
  }
  return replies;
}

void BM_NeedsCompaction1MB20Tools(benchmark::State& state) {
  Agent agent = make_agent();
  agent.model(Model{"m", 200'000});
  auto tessary = Tessary::create();
  const auto dir = fresh_dir();
  tessary->set_dir(dir);
  Task task(Json("work"));
  task.set_id("t-1");
  task.set_status(Status::InProgress);
  task.set_assignee(agent.get_id());
  task.set_replies(megabyte_conversation());
  tessary->restore_tasks({task});
  // Two usage records, so the estimate counts bytes and growth instead of stopping early.
  for (std::uint64_t input : {1000u, 2000u})
    tessary->emit_event(
        Event("request_finished")
            .task_id("t-1")
            .data(Json{{"model", "m"}, {"usage", TokenUsage{input, 10}.to_json()}}));

  std::vector<Tool> tools;
  for (int i = 0; i < 20; ++i) tools.push_back(bench_tool(i));
  agents::loop::Turn turn;
  turn.tessary = tessary;
  turn.task_id = "t-1";
  turn.tools = std::make_shared<const std::vector<Tool>>(std::move(tools));
  turn.policy = tessary->get_policy();
  turn.system_prompt = "You are a careful engineer.";

  auto current = tessary->get_task("t-1");
  if (!current) std::abort();
  std::uint64_t bytes = 0;
  for (const auto& r : current->replies())
    if (auto m = r.as_message()) bytes += agents::compaction::message_bytes(*m);
  for (auto _ : state) {
    const auto usage = tessary->stats().usage_for_task("t-1");
    bool needed = agent.near_window(turn, usage,
                                    agents::compaction::conversation_bytes(current->replies()));
    benchmark::DoNotOptimize(needed);
  }
  state.counters["conversation_bytes"] = static_cast<double>(bytes);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_NeedsCompaction1MB20Tools)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly();

Message user_text(std::string text) {
  return Message::user(std::move(text));
}

void BM_ChunkPathological(benchmark::State& state) {
  // 200 replies of 1,000 bytes beside one 2 MB text: the rest of the list is 50,000 tokens, the
  // budget just above it, so every split leaves almost no room.
  std::vector<Message> messages;
  for (int i = 0; i < 200; ++i)
    messages.push_back(Message(Message::Assistant{{ContentBlock::Text{std::string(1000, 'r')}}}));
  messages.push_back(user_text(std::string(2'000'000, 'x')));
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto planned = agents::compaction::chunks_within(messages, 50'010);
    chunks = planned.size();
    benchmark::DoNotOptimize(planned);
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_ChunkPathological)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_IdlePoll100kTasks(benchmark::State& state) {
  Agent agent = make_agent();
  agent.label(std::string("reviewer"));
  auto tessary = Tessary::create();
  const auto dir = fresh_dir();
  tessary->set_dir(dir);
  // Half the tasks are in progress under other agents, half wait for another label.
  std::vector<Task> tasks;
  tasks.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) {
    Task t{Json(i)};
    t.set_id(fmt::format("t-{}", i));
    t.set_created_at(static_cast<std::uint64_t>(i));
    t.set_reporter("user");
    if (i % 2 == 0) {
      t.set_status(Status::InProgress);
      t.set_assignee(fmt::format("agent-{}", i % 1000));
    } else {
      t.set_label(std::string("writer"));
    }
    tasks.push_back(std::move(t));
  }
  tessary->restore_tasks(std::move(tasks));
  for (auto _ : state) {
    auto claimed = agent.claim_task(*tessary);
    if (claimed) state.SkipWithError("a task was claimable");
    benchmark::DoNotOptimize(claimed);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_IdlePoll100kTasks)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// The Anthropic client without its HTTP exchange: the request body is built and written as
// the client does, and a recorded event stream is split into lines, decoded and assembled as
// the client does. The reply calls `note` while the last message is the task's input, then
// `finish`. The service's own time (and the loopback transfer) is what is left out.
class ProtocolCoreModel final : public ProviderLike {
 public:
  ProtocolCoreModel() {
    testing::StreamReply note;
    note.with_text("Taking the note.").with_tool_call("c1", "note", R"({"text":"a note"})");
    note.input_tokens = 100;
    note.output_tokens = 10;
    note.delta_bytes = 8;
    testing::StreamReply finish;
    finish.with_text("Done.").with_tool_call("c2", "finish", R"({"result":"done"})");
    finish.input_tokens = 120;
    finish.output_tokens = 10;
    finish.delta_bytes = 8;
    for (const auto& e : testing::anthropic_events(note)) note_stream_ += e;
    for (const auto& e : testing::anthropic_events(finish)) finish_stream_ += e;
  }

  asio::awaitable<ResponseResult> respond(ModelRequest request,
                                          providers::OnStreamEvent on_event) const override {
    std::string body = providers::AnthropicMessages::body_text(request);
    benchmark::DoNotOptimize(body);
    const std::string& bytes = request.messages.size() > 1 ? finish_stream_ : note_stream_;
    providers::ResponseBuilder builder(std::move(on_event));
    providers::LineBuffer lines;
    providers::DataLineReader events;
    std::optional<ProviderError> failed;
    // In chunks of 512 bytes, as a transfer hands them over.
    for (std::size_t at = 0; at < bytes.size() && !failed; at += 512) {
      lines.feed(std::string_view(bytes).substr(at, 512), [&](std::string_view line) {
        if (failed) return;
        if (const providers::EventJson* event = events.read(line))
          failed = providers::AnthropicMessages::decode(*event, builder);
      });
    }
    if (failed) co_return std::unexpected(std::move(*failed));
    co_return std::move(builder).into_response();
  }

 private:
  std::string note_stream_;
  std::string finish_stream_;
};

void BM_TurnOverheadPerRequest(benchmark::State& state) {
  Agent agent = make_agent();
  agent.provider(std::make_shared<Provider>(std::make_shared<const ProtocolCoreModel>()))
      .model(Model::named("m"))
      .role("You work on {{ task_id }}.");
  agent.put_tool(tools::FinishTool{});
  Tool note = Tool::create("note").description("Keeps a note.");
  note.handler_with_context<Json>([](Json, ToolContext) -> asio::awaitable<Event> {
    co_return Event::tool_call_finished(Json("noted"));
  });
  agent.put_tool(std::move(note));
  auto tessary = Tessary::create();
  const auto dir = fresh_dir();
  tessary->set_dir(dir);
  tessary->on_event([](const auto&, const auto&) {});
  // A running session (its run loop idles: the agent is not in its list) writes behind its
  // agents, as in a real run; outside a run every write would be waited for.
  tessary->start();
  std::int64_t requests = 0;
  int n = 0;
  double cpu = 0;  // this process's, every thread's, over the timed parts
  double switches = 0;
  auto cpu_now = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  // Tasks run in batches from one coroutine on the executor, as the run loop runs its agents:
  // a task handed over from this thread and waited for here would add two thread hand-offs per
  // task, which are the harness's, not the turn's.
  constexpr int kBatch = 20;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Task> batch;
    std::vector<std::string> ids;
    for (int i = 0; i < kBatch; ++i) {
      // A task whose system prompt is already stored (as when resumed): the figure is the
      // requests' own work, not the one-time prompt (which runs "uname -r").
      Task t(Json("write a note, then finish"));
      const std::string id = fmt::format("t-{}", ++n);
      t.set_id(id);
      t.set_status(Status::InProgress);
      t.set_assignee(agent.get_id());
      t.set_reporter("user");
      t.set_replies({Reply::system_text("You work on " + id + "."),
                     Reply::user_text("write a note, then finish")});
      batch.push_back(std::move(t));
      ids.push_back(id);
    }
    tessary->restore_tasks(batch);
    std::vector<Task> claimed;
    for (const auto& id : ids) {
      auto task = tessary->get_task(id);
      if (!task) break;
      claimed.push_back(std::move(*task));
    }
    if (claimed.size() != ids.size()) {
      state.SkipWithError("no task");
      break;
    }
    const double switches0 = executor_switches();
    state.ResumeTiming();
    const double cpu0 = cpu_now();
    auto run_all = [&agent, &tessary](std::vector<Task> tasks) -> asio::awaitable<void> {
      for (auto& task : tasks) co_await agent.run_task(std::move(task), tessary);
    };
    asio::co_spawn(runtime::make_strand(), run_all(std::move(claimed)), asio::use_future)
        .get();
    cpu += cpu_now() - cpu0;
    requests += 2 * kBatch;
    state.PauseTiming();
    switches += executor_switches() - switches0;
    for (const auto& id : ids) {
      auto after = tessary->get_task(id);
      if (!after || after->status() != Status::Finished) state.SkipWithError("task not finished");
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(requests);
  state.counters["per_request_us"] = benchmark::Counter(
      static_cast<double>(requests), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["cpu_us_per_request"] = requests > 0 ? cpu / static_cast<double>(requests) : 0;
  state.counters["executor_switches_per_request"] =
      requests > 0 ? switches / static_cast<double>(requests) : 0;
  tessary->run()->set_draining(agents::FinishReason::drained());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_TurnOverheadPerRequest)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->UseRealTime();

asio::awaitable<void> heartbeat(std::shared_ptr<std::atomic<bool>> stop,
                                std::shared_ptr<std::atomic<std::int64_t>> worst_late_us) {
  using namespace std::chrono;
  while (!stop->load()) {
    const auto due = steady_clock::now() + milliseconds(10);
    co_await runtime::sleep_until(due);
    const auto late = duration_cast<microseconds>(steady_clock::now() - due).count();
    if (late > worst_late_us->load()) worst_late_us->store(late);
  }
}

void BM_ThousandAgentsLoopback(benchmark::State& state) {
  constexpr int kAgents = 1000;
  constexpr int kTaskCount = 3000;
  auto server = testing::MockModelServer::start();
  testing::StreamReply done;
  done.with_tool_call("c1", "finish", R"({"result":"ok"})");
  done.input_tokens = 50;
  done.output_tokens = 5;
  // The last reply of a route answers every later request.
  server->script("POST", "/v1/messages", testing::anthropic_reply(done));
  auto client =
      providers::Anthropic::create("k", server->base_url(), providers::Environment::from_map({}));
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  auto provider = std::make_shared<Provider>(Provider::of(std::move(*client)));
  for (auto _ : state) {
    const auto dir = fresh_dir();
    auto t = Tessary::create();
    t->set_dir(dir);
    auto finished_events = std::make_shared<std::atomic<int>>(0);
    t->on_event([finished_events](const auto&, const Event& e) {
      if (e.name() == "task_finished") finished_events->fetch_add(1);
    });
    for (int i = 0; i < kTaskCount; ++i) (void)t->dispatch(Task(Json(i)));
    for (int i = 0; i < kAgents; ++i) {
      Agent a = make_agent();
      a.provider(provider).model(Model::named("mock-model")).role("Finish at once.");
      a.put_tool(tools::FinishTool{});
      t->append_agent(std::move(a));
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto worst = std::make_shared<std::atomic<std::int64_t>>(0);
    auto beat = asio::co_spawn(asio::make_strand(runtime::executor()), heartbeat(stop, worst),
                               asio::use_future);
    auto results =
        asio::co_spawn(asio::make_strand(runtime::executor()), t->finish(), asio::use_future).get();
    stop->store(true);
    beat.get();
    if (results.size() != static_cast<std::size_t>(kTaskCount)) state.SkipWithError("results");
    std::size_t finished = 0;
    for (const auto& task : t->get_tasks())
      if (task.status() == Status::Finished) ++finished;
    state.counters["tasks_finished"] = static_cast<double>(finished);
    state.counters["task_finished_events"] = static_cast<double>(finished_events->load());
    state.counters["requests"] = static_cast<double>(server->requests().size());
    state.counters["heartbeat_worst_late_ms"] = static_cast<double>(worst->load()) / 1000.0;
    server->clear_requests();
    t.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}
BENCHMARK(BM_ThousandAgentsLoopback)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
