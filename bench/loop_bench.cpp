// The agent loop's hot paths without a model service:
// - `needs_compaction` on a 1 MB conversation with 20 tools (it runs before every request);
// - chunking a pathological conversation (the rest of the list nearly fills the budget);
// - one idle poll (`claim_task`, both passes) on a session of 100,000 tasks none of which the
//   agent may take, with the share of a core that 1,000 agents polling every 50 ms would use;
// - one loop turn against a model client that answers at once (a tool call, then `finish`):
//   the turn's own work (request assembly, tool dispatch, replies and events written to the
//   session directory), per request.
// Medians over repetitions stand for the p50 figures.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/agent.hpp"
#include "agents/loop/compact.hpp"
#include "agents/loop/turn.hpp"
#include "agents/tasks/tessary.hpp"
#include "providers/provider.hpp"
#include "runtime/time.hpp"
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
    bool needed = agent.needs_compaction(*current, turn);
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

// Answers at once: a call of `note` when the last message is the task's input, `finish`
// after the tool's result.
class InstantModel final : public ProviderLike {
 public:
  asio::awaitable<ResponseResult> respond(ModelRequest request,
                                          providers::OnStreamEvent on_event) const override {
    ModelResponse r;
    r.model = "instant";
    r.input_tokens = 100;
    r.output_tokens = 10;
    r.status = ResponseStatus::ToolUse;
    const bool after_tool = request.messages.size() > 1;
    providers::report(on_event, StreamEvent(StreamEvent::TextChunk{"Working on it."}));
    r.content.push_back(ContentBlock::Text{"Working on it."});
    if (after_tool)
      r.content.push_back(ContentBlock::ToolUse{"c2", "finish", Json{{"result", "done"}}});
    else
      r.content.push_back(ContentBlock::ToolUse{"c1", "note", Json{{"text", "a note"}}});
    co_return r;
  }
};

void BM_TurnOverheadPerRequest(benchmark::State& state) {
  Agent agent = make_agent();
  agent.provider(std::make_shared<Provider>(std::make_shared<const InstantModel>()))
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
  tessary->append_agent(agent);
  std::int64_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)tessary->dispatch(Task(Json("write a note, then finish")));
    auto task = agent.claim_task(*tessary);
    if (!task) {
      state.SkipWithError("nothing claimed");
      break;
    }
    const std::string id = task->id();
    state.ResumeTiming();
    auto done = asio::co_spawn(asio::make_strand(runtime::executor()),
                               agent.run_task(std::move(*task), tessary), asio::use_future);
    done.get();
    requests += 2;
    state.PauseTiming();
    auto after = tessary->get_task(id);
    if (!after || after->status() != Status::Finished) state.SkipWithError("task not finished");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(requests);
  state.counters["per_request_us"] = benchmark::Counter(
      static_cast<double>(requests), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_TurnOverheadPerRequest)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->UseRealTime();

}  // namespace
