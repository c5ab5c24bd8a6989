// The agent loop on the loopback model service: one agent, the Anthropic client, and a
// service that first refuses with a 429 and "retry-after: 1", then asks for a tool call, then
// finishes the task. Every event of the run is printed as it happens.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/tasks/tessary.hpp"
#include "json/json.hpp"
#include "providers/anthropic.hpp"
#include "providers/env_lookup.hpp"
#include "runtime/executor.hpp"
#include "support/mock_model_server.hpp"
#include "tools/task/finish.hpp"

namespace {

using namespace tarnwick;
namespace asio = boost::asio;

// Runs one question through a complete agent session and returns the exit status for main. The
// scripted replies are in place before the client is built, the agent gets its provider and both
// tools before it joins the session, and the task is queued before finish is awaited. While the
// session works on the executor, this thread only waits for the results.
int run() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/tarnwick-loop-demo-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  // Creating an agent opens ".tarnwick/knowledge" in the working directory.
  std::filesystem::current_path(dir);

  auto server = testing::MockModelServer::start();
  auto limited = testing::Reply::json(
      429, Json{{"error", {{"type", "rate_limit_error"}, {"message", "slow down"}}}});
  limited.headers.emplace_back("retry-after", "1");
  testing::StreamReply note;
  note.with_text("I will note the answer first.")
      .with_tool_call("call_1", "note", R"({"text":"42"})");
  testing::StreamReply finish;
  finish.with_tool_call("call_2", "finish", R"({"answer":42})");
  // One reply for each request, so a run that goes to script prints a count of 3 at the end: the
  // refused request, its retry, which brings the note call, and the request after the tool's
  // answer, which brings finish.
  server->script("POST", "/v1/messages",
                 {limited, testing::anthropic_reply(note), testing::anthropic_reply(finish)});
  fmt::print("loopback model service on {}\n", server->base_url());

  // The empty map keeps the shell's environment variables out of the client's settings.
  auto client = providers::Anthropic::create("demo-key", server->base_url(),
                                             providers::Environment::from_map({}));
  if (!client) {
    fmt::print("client: {}\n", client.error().message());
    return 1;
  }
  auto agent = Agent::create();
  if (!agent) return 1;
  agent->provider(std::make_shared<Provider>(Provider::of(std::move(*client))))
      .model(Model::named("mock-model"))
      .role("You answer questions. Note the answer, then finish.");
  agent->put_tool(tools::FinishTool{});
  Tool tool = Tool::create("note").description("Keeps a note.");
  tool.handler_with_context<Json>([](Json args, ToolContext) -> asio::awaitable<Event> {
    // For {"text":"42"} the output is "noted 42"; without a text key it is "noted ", since value
    // falls back to the empty string.
    co_return Event::tool_call_finished(Json("noted " + args.value("text", std::string())));
  });
  agent->put_tool(std::move(tool));

  auto session = Tessary::create();
  session->set_dir(dir / "session");
  session->on_event([](const std::shared_ptr<Tessary>&, const Event& e) {
    fmt::print("  {:<20} {}\n", e.name(), json::compact(e.data()));
  });
  session->append_agent(*agent);
  (void)session->dispatch(Task(Json("What is six times seven?")));

  // get blocks until the coroutine ends and rethrows an exception that escaped it.
  auto results =
      asio::co_spawn(asio::make_strand(runtime::executor()), session->finish(), asio::use_future)
          .get();
  for (const auto& r : results) fmt::print("result: {}\n", json::compact(r));
  fmt::print("requests the service saw: {}\n", server->requests().size());
  // The process leaves the directory before deleting it. With an error code, a failed cleanup does
  // not throw, so the exit status still depends on the results alone.
  std::error_code ec;
  std::filesystem::current_path("/", ec);
  std::filesystem::remove_all(dir, ec);
  return results.size() == 1 ? 0 : 1;
}

}  // namespace

int main() {
  return run();
}
