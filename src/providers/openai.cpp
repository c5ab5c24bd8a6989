/*
 * Speaks the chat-completions protocol: turns a `ModelRequest` into a request body, feeds streamed
 * chunks into a `ResponseBuilder` and runs the call. A client's `respond` goes through
 * `respond_openai`, which builds the HTTP request at once, then `openai_call`, which streams the
 * reply through `decode` and hands a successful result to frame recovery. The body exists in two
 * forms, the document of `serialize` and the text of `body_text`, which is the one sent; a change
 * to one belongs in the other too.
 */
#include "providers/openai.hpp"
#include "providers/declarations.hpp"

#include "providers/anthropic.hpp"
#include "providers/frames.hpp"
#include "providers/json_reads.hpp"
#include "providers/stream.hpp"

namespace tarnwick::providers {

namespace asio = boost::asio;
using namespace reads;

namespace {

// The separator depends on `first`, not on `out` being empty, so an empty leading block still
// counts: "" and "b" give "\nb".
std::string joined_texts(const std::vector<ContentBlock>& content) {
  std::string out;
  bool first = true;
  for (const auto& b : content)
    if (const auto* t = b.get_if<ContentBlock::Text>()) {
      if (!first) out.push_back('\n');
      out += t->text;
      first = false;
    }
  return out;
}

// Asks whether a Text block exists, not whether it holds characters: a user message with one empty
// Text is still sent with content "", while one made only of tool results adds no user message.
bool has_text(const std::vector<ContentBlock>& content) {
  for (const auto& b : content)
    if (b.get_if<ContentBlock::Text>()) return true;
  return false;
}

// Only empty Text blocks (or none): an assistant message then has no content, not "\n".
bool all_texts_empty(const std::vector<ContentBlock>& content) {
  for (const auto& b : content)
    if (const auto* t = b.get_if<ContentBlock::Text>(); t && !t->text.empty()) return false;
  return true;
}

// A call's "arguments": its input as compact JSON text, or the raw text the model wrote when
// that never formed a JSON document (a call cut by the output limit), not that text quoted.
std::string arguments_text(const Json& input) {
  if (is_raw_arguments(input)) return input.get<std::string>();
  return json::compact(input);
}

// A reason not listed here, "stop" among them, reads as a normal end of turn, so an unfamiliar
// reason does not fail the call.
ResponseStatus finish_status(std::string_view reason) {
  if (reason == "tool_calls") return ResponseStatus::ToolUse;
  if (reason == "length") return ResponseStatus::OutputTruncated;
  if (reason == "content_filter") return ResponseStatus::Refused;
  return ResponseStatus::EndTurn;
}

}  // namespace

namespace {

// Shared by `with_tools` and `write_tools`, so both body forms declare a tool alike. A tool
// without a schema gets an empty object as its parameters.
Json declaration(const Tool& t) {
  return Json{{"type", "function"},
              {"function",
               {{"name", t.name},
                {"description", t.description().value_or("")},
                {"parameters", t.schema() ? t.schema()->source() : Json::object()}}}};
}

// Everything of the body but the tools.
Json body_of(const ModelRequest& request);

}  // namespace

Json OpenAiChat::serialize(const ModelRequest& request) {
  return with_tools(body_of(request), request.tools, &declaration);
}

namespace {

void write_role_message(std::string& out, std::string_view content, std::string_view role) {
  ObjectText m(out);
  m.string("content", content);
  m.string("role", role);
  m.close();
}

// The messages `body_of` builds for one message, written compact, each preceded by a comma
// unless it is the first of the array (`first`, updated).
void write_messages(std::string& out, const Message& message, bool& first) {
  // Has to run once before each message and ahead of its text, or the array lacks a comma.
  auto next = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  if (const auto* s = message.get_if<Message::System>()) {
    next();
    write_role_message(out, s->text, "system");
  } else if (const auto* u = message.get_if<Message::User>()) {
    // Each tool result becomes a message of its own, ahead of the user's text wherever it stood in
    // the content: [Text, ToolResult] gives "tool", then "user". The protocol expects tool answers
    // directly after the assistant message that made the calls.
    for (const auto& b : u->content)
      if (const auto* r = b.get_if<ContentBlock::ToolResult>()) {
        next();
        ObjectText m(out);
        m.string("content", r->content);
        m.string("role", "tool");
        m.string("tool_call_id", r->tool_use_id);
        m.close();
      }
    if (has_text(u->content)) {
      next();
      write_role_message(out, joined_texts(u->content), "user");
    }
  } else if (const auto* a = message.get_if<Message::Assistant>()) {
    next();
    ObjectText m(out);
    // The bare token null, not a quoted string, hence `key` instead of `string`.
    if (all_texts_empty(a->content))
      m.key("content") += "null";
    else
      m.string("content", joined_texts(a->content));
    m.string("role", "assistant");
    bool calls = false;
    for (const auto& b : a->content) {
      const auto* use = b.get_if<ContentBlock::ToolUse>();
      if (!use) continue;
      // The first ToolUse opens the array and later ones add just a comma, so a message without
      // calls has no "tool_calls" key, as in `body_of`.
      if (calls) {
        out.push_back(',');
      } else {
        m.key("tool_calls").push_back('[');
        calls = true;
      }
      ObjectText call(out);
      // The nested object writes into the same string as `call`, so it is closed before "id" is
      // added; otherwise the id would land inside "function".
      ObjectText function(call.key("function"));
      function.string("arguments", arguments_text(use->input));
      function.string("name", use->name);
      function.close();
      call.string("id", use->id);
      call.string("type", "function");
      call.close();
    }
    if (calls) out.push_back(']');
    m.close();
  }
}

}  // namespace

// The document `serialize` gives, written without building it: the same keys in the same
// (sorted) order, the same values.
std::string OpenAiChat::body_text(const ModelRequest& request) {
  // The writes below follow the sorted key order: max_tokens, messages, model, reasoning_effort,
  // stream, stream_options, tools. A new field goes in at its alphabetical place, or the text no
  // longer equals `serialize`.
  std::string out;
  ObjectText body(out);
  if (request.max_tokens) body.count("max_tokens", *request.max_tokens);
  body.key("messages").push_back('[');
  bool first = true;
  if (!request.system.empty()) {
    // The system prompt is now the first element, so the next message must start with a comma.
    first = false;
    write_role_message(out, request.system, "system");
  }
  for (const auto& m : request.messages) write_messages(out, m, first);
  out.push_back(']');
  body.string("model", request.model);
  if (request.effort != ReasoningEffort::Off)
    body.string("reasoning_effort", to_string(request.effort));
  body.boolean("stream", true);
  body.key("stream_options") += R"({"include_usage":true})";
  write_tools(body, request.tools, &declaration);
  body.close();
  return out;
}

namespace {

// Assignment order is free here because the document sorts its keys. The order of the messages and
// the conditions for leaving a field out must match `body_text` and `write_messages`.
Json body_of(const ModelRequest& request) {
  Json body = Json::object();
  body["model"] = request.model;
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};
  Json messages = Json::array();
  if (!request.system.empty())
    messages.push_back(Json{{"role", "system"}, {"content", request.system}});
  for (const auto& m : request.messages) {
    if (const auto* s = m.get_if<Message::System>()) {
      messages.push_back(Json{{"role", "system"}, {"content", s->text}});
    } else if (const auto* u = m.get_if<Message::User>()) {
      for (const auto& b : u->content)
        if (const auto* r = b.get_if<ContentBlock::ToolResult>())
          messages.push_back(
              Json{{"role", "tool"}, {"tool_call_id", r->tool_use_id}, {"content", r->content}});
      if (has_text(u->content))
        messages.push_back(Json{{"role", "user"}, {"content", joined_texts(u->content)}});
    } else if (const auto* a = m.get_if<Message::Assistant>()) {
      Json content = all_texts_empty(a->content) ? Json(nullptr) : Json(joined_texts(a->content));
      Json out{{"role", "assistant"}, {"content", std::move(content)}};
      Json calls = Json::array();
      for (const auto& b : a->content)
        if (const auto* use = b.get_if<ContentBlock::ToolUse>())
          calls.push_back(
              Json{{"id", use->id},
                   {"type", "function"},
                   {"function", {{"name", use->name}, {"arguments", arguments_text(use->input)}}}});
      if (!calls.empty()) out["tool_calls"] = std::move(calls);
      messages.push_back(std::move(out));
    }
  }
  body["messages"] = std::move(messages);
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  if (request.effort != ReasoningEffort::Off)
    body["reasoning_effort"] = std::string(to_string(request.effort));
  return body;
}

}  // namespace

std::optional<ProviderError> OpenAiChat::decode(const EventJson& event, ResponseBuilder& b) {
  const EventValue chunk = event;
  // Checked first, so nothing of an error chunk reaches the builder. An "error" of null counts as
  // no error.
  if (auto error = member(chunk, "error"); !is_null(error))
    return classify_stream_error(document(chunk), document(error), &classify_error);
  if (auto model = string_at(chunk, "model")) b.set_model(std::string(*model));
  // Only the first choice is read. `c` stays empty when "choices" is missing or [], as in the
  // closing chunk that "include_usage" asks for; the comparison with `end()` keeps that case from
  // being dereferenced.
  EventValue c;
  if (auto choices = array_at(chunk, "choices"); choices && choices->begin() != choices->end())
    c = *choices->begin();
  if (c) {
    const EventValue d = member(c, "delta");
    // The second name is tried only when the first is missing or empty, so a chunk carrying both
    // does not add its reasoning twice.
    auto reasoning = string_at(d, "reasoning_content");
    if (!reasoning || reasoning->empty()) reasoning = string_at(d, "reasoning");
    if (reasoning) b.add_thinking(*reasoning);
    if (auto content = string_at(d, "content")) b.add_text(*content);
    if (auto calls = array_at(d, "tool_calls"))
      for (simdjson::dom::element call : *calls) {
        const EventValue t = call;
        const EventValue f = member(t, "function");
        // The key ties fragments to one block: a piece with index 0 and an id opens the call, and
        // a later piece with index 0 and just arguments finds it again. Without an index the
        // builder goes by the id, and without either by the call opened last.
        auto key = b.open_tool_call(count_at(t, "index"), text_at(t, "id"), text_at(f, "name"));
        b.add_arguments(key, text_at(f, "arguments"));
      }
    if (auto reason = string_at(c, "finish_reason")) {
      b.set_status(finish_status(*reason));
      b.set_complete();
    }
  }
  // Read outside the choice, since the chunk with the usage may have no choices. A null usage is
  // skipped so that it cannot reset counts already set; a usage object lacking a count sets that
  // count to 0.
  if (auto usage = member(chunk, "usage"); !is_null(usage)) {
    b.set_input_tokens(count_at(usage, "prompt_tokens").value_or(0));
    b.set_output_tokens(count_at(usage, "completion_tokens").value_or(0));
  }
  return std::nullopt;
}

std::optional<ProviderError> OpenAiChat::classify_error(std::uint16_t status,
                                                        std::string_view body) {
  if (status != 400) return std::nullopt;
  auto doc = json::parse(body);
  if (!doc) return std::nullopt;
  // Without an "error" member this is a null value, which yields an empty message and no code. An
  // absent code equals neither literal, so the answer is then nothing.
  const Json& e = member_or_null(*doc, "error");
  std::string message(text_at(e, "message"));
  auto code = string_at(e, "code");
  if (code == "content_filter") return ProviderError::safety_filter_triggered(std::move(message));
  if (code == "model_not_found") return ProviderError::model_not_found(std::move(message));
  return std::nullopt;
}

http::Request openai_request(const Endpoint& endpoint, const ModelRequest& request) {
  http::Request r = endpoint.post(OpenAiChat::kPath, OpenAiChat::body_text(request));
  r.headers.push_back({"authorization", "Bearer " + endpoint.api_key()});
  return r;
}

// The coroutine body starts when awaited, so parameters are taken by value: references to the
// caller's objects could dangle by then. `request` is kept past sending because recovery needs it.
asio::awaitable<ResponseResult> openai_call(Endpoint endpoint, http::Request http_request,
                                            ModelRequest request, OnStreamEvent on_event) {
  auto call = stream_response(endpoint, std::move(http_request), &OpenAiChat::classify_error,
                              &OpenAiChat::decode, DoneLine::EndsTheMessage, on_event);
  auto result = co_await std::move(call);
  // Recovery works on a response, so a failed call returns its error unchanged.
  if (!result) co_return result;
  FrameRecovery recovery(request, *result, on_event);
  recovery.recover_response();
  co_return result;
}

namespace {
// A plain function, not a coroutine: its body runs during `respond`, and `endpoint` is copied into
// the call before it returns. As a coroutine it would hold that reference until awaited.
asio::awaitable<ResponseResult> respond_openai(const Endpoint& endpoint, ModelRequest request,
                                               OnStreamEvent on_event) {
  // The refusal is delivered through the returned operation, so the caller meets it on awaiting,
  // like other failures.
  if (auto refused = undescribed_tool(request)) return fail_at_once(std::move(*refused));
  // Built before `request` is moved into the call below.
  http::Request http_request = openai_request(endpoint, request);
  return openai_call(endpoint, std::move(http_request), std::move(request), std::move(on_event));
}
}  // namespace

std::expected<OpenAi, ProviderError> OpenAi::create(std::string api_key, std::string base_url,
                                                    const Environment& env) {
  auto endpoint = Endpoint::create(std::move(api_key), std::move(base_url), env);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return OpenAi(std::move(*endpoint));
}

std::expected<LiteLlm, ProviderError> LiteLlm::create(std::string api_key, std::string base_url,
                                                      const Environment& env) {
  auto endpoint = Endpoint::create(std::move(api_key), std::move(base_url), env);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return LiteLlm(std::move(*endpoint));
}

// The operation gets its own copy of `endpoint_`, so it does not refer back to this client.
asio::awaitable<ResponseResult> OpenAi::respond(ModelRequest request,
                                                OnStreamEvent on_event) const {
  return respond_openai(endpoint_, std::move(request), std::move(on_event));
}

asio::awaitable<ResponseResult> LiteLlm::respond(ModelRequest request,
                                                 OnStreamEvent on_event) const {
  return respond_openai(endpoint_, std::move(request), std::move(on_event));
}

}  // namespace tarnwick::providers
