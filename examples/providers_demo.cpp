// The model providers against the loopback model service: one streamed call in each
// protocol, the text printed as it arrives, then the assembled response. The OpenAI reply
// writes its tool call as text, so frame recovery turns it into a real call.
#include <cstdio>
#include <future>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "json/json.hpp"
#include "providers/anthropic.hpp"
#include "providers/openai.hpp"
#include "runtime/executor.hpp"
#include "support/mock_model_server.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::providers;
using tarnwick::testing::StreamReply;

// Sends the same question through two provider clients and prints both answers in one format. main
// scripts a reply for each protocol's path and creates both clients; call then sends the request,
// prints pieces of the stream as they come and waits for the whole response, which show prints
// block by block. The server object lives in main, so it stays up through both calls.
void show(const ResponseResult& r) {
  if (!r) {
    fmt::print("  failed: {}\n", r.error().message());
    return;
  }
  // The leading line feed ends the line that the streamed text was printed on.
  fmt::print("\n  model {}, status {}, tokens in {} / out {}\n", r->model, to_string(r->status),
             r->input_tokens, r->output_tokens);
  // Blocks print in the order of the response; one that is none of these three kinds prints
  // nothing.
  for (const auto& b : r->content) {
    if (const auto* t = b.get_if<ContentBlock::Text>()) fmt::print("  text: {}\n", t->text);
    if (const auto* u = b.get_if<ContentBlock::ToolUse>())
      fmt::print("  tool call {} {} {}\n", u->id, u->name, json::compact(u->input));
    if (const auto* th = b.get_if<ContentBlock::Thinking>())
      fmt::print("  thinking: {}\n", th->thinking);
  }
}

// Blocks until the response is complete, so the provider, held by reference, and the event
// callback both outlive the coroutine that uses them.
ResponseResult call(const Provider& provider) {
  ModelRequest request;
  request.model = "demo-model";
  request.system = "You answer briefly.";
  request.messages.push_back(Message::user("What is in notes.txt?"));
  // The name matches the call in both scripted replies. The tool has no handler, as this program
  // prints the call and never runs it.
  request.tools.push_back(Tool::create("read_file").description("Reads a file."));
  auto on_event = on_stream_event([](const StreamEvent& e) {
    if (const auto* t = e.get_if<StreamEvent::TextChunk>()) fmt::print("{}", t->text);
    if (const auto* r = e.get_if<StreamEvent::ToolCallRepaired>())
      fmt::print("\n  [tool call written as text became {} {}]", r->tool_name, r->call_id);
    // Chunks seldom end in a line feed, so without the flush they would sit in the output buffer
    // and appear together.
    std::fflush(stdout);
  });
  return boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                               provider.respond(std::move(request), on_event),
                               boost::asio::use_future)
      .get();
}

}  // namespace

int main() {
  auto server = tarnwick::testing::MockModelServer::start();
  StreamReply anthropic;
  // Differs from the "demo-model" in the request, so the printed line shows which of the two names
  // the response carries.
  anthropic.model = "claude-demo";
  anthropic.with_thinking("The user wants the file.", "sig").with_text("I will read the file now.");
  anthropic.with_tool_call("toolu_1", "read_file", R"({"path":"notes.txt"})");
  anthropic.delta_bytes = 5;
  anthropic.input_tokens = 42;
  anthropic.output_tokens = 17;
  server->script(
      "POST", "/v1/messages",
      tarnwick::testing::anthropic_reply(anthropic, {0, false, std::chrono::milliseconds(20)}));

  StreamReply openai;
  openai.model = "gpt-demo";
  // The call is part of the text and carries no id, so the id that show prints for it has to come
  // from the recovery.
  openai.with_text(
      "Reading it.<tool_call><function=read_file><parameter=path>notes.txt</parameter>"
      "</function></tool_call>");
  openai.delta_bytes = 6;
  openai.input_tokens = 40;
  openai.output_tokens = 30;
  server->script(
      "POST", "/v1/chat/completions",
      tarnwick::testing::openai_reply(openai, {0, false, std::chrono::milliseconds(20)}));

  fmt::print("Loopback model service on {}\n", server->base_url());
  auto a = Anthropic::create("demo-key", server->base_url(), Environment::from_map({}));
  auto o = OpenAi::create("demo-key", server->base_url(), Environment::from_map({}));
  // Both clients must exist before the first request is sent; if either fails, neither call is
  // made.
  if (!a || !o) return 1;
  fmt::print("\n1. Anthropic messages, streamed:\n  ");
  show(call(Provider::of(*a)));
  fmt::print("\n2. OpenAI chat completions, streamed:\n  ");
  show(call(Provider::of(*o)));
  return 0;
}
