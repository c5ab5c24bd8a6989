/*
 * Turns a model request into the JSON body of the messages API, and the service's event stream
 * back into calls on a ResponseBuilder. The body has two forms that must agree: `serialize` builds
 * a Json document, while `body_text` appends the same document as text, and `respond` sends the
 * latter. Both walk the messages in order with one CallsAsText, whose remembered ids link a call
 * to its later result. A change to a block or a key therefore has to be made on both paths.
 * `respond` hands `decode` and `classify_error` to the shared streaming code.
 */
#include "providers/declarations.hpp"
#include "providers/anthropic.hpp"

#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "providers/env_lookup.hpp"
#include "providers/json_reads.hpp"
#include "text/text.hpp"

namespace tarnwick::providers {

namespace asio = boost::asio;
using namespace reads;

namespace {

// Model names that take the adaptive thinking settings (case-sensitive).
constexpr std::string_view kThinkingMarkers[] = {"opus-4-6", "opus-4-7", "opus-4-8", "sonnet-4-6",
                                                 "sonnet-5", "fable",    "mythos"};

// A marker may stand anywhere in the name, so prefixes and suffixes do not matter:
// "claude-opus-4-6" contains "opus-4-6" and matches, "claude-opus-4-5" contains no marker.
bool has_thinking_marker(std::string_view model) {
  for (auto m : kThinkingMarkers)
    if (model.find(m) != std::string_view::npos) return true;
  return false;
}

// Calls the messages API cannot state: a tool_use input must be an object, and the raw text
// of arguments that never formed a JSON document (a call the output limit cut) is none. Such a
// call goes back as the text the model wrote, not as a call with other arguments, and its
// result, in a later user message, as text too (a tool_result without its tool_use is
// refused). A call whose raw text is blank is sent as a call with no arguments.
class CallsAsText {
 public:
  // Whether `use` is sent as text (its id is then remembered for its result).
  bool call(const ContentBlock::ToolUse& use) {
    // The kind test comes first because the input may be read as a string only when it is raw
    // text. For blank text this returns false, and both writers then put an empty object in place
    // of the input.
    if (!is_raw_arguments(use.input) || text::trim(use.input.get_ref<const std::string&>()).empty())
      return false;
    ids_.insert(use.id);
    return true;
  }
  bool result(const ContentBlock::ToolResult& result) const {
    // Knows only the ids stored by an earlier `call`, so blocks must be visited in message order,
    // a call before its result.
    return !ids_.empty() && ids_.contains(result.tool_use_id);
  }

 private:
  std::set<std::string, std::less<>> ids_;
};

// A block as the messages API takes it; none for a block that writes nothing.
std::optional<Json> block_json(const ContentBlock& block, CallsAsText& as_text) {
  struct Visit {
    CallsAsText& as_text;
    std::optional<Json> operator()(const ContentBlock::Text& t) const {
      return Json{{"type", "text"}, {"text", t.text}};
    }
    std::optional<Json> operator()(const ContentBlock::ToolUse& u) const {
      // `call` decides and records at once, so it has to run for a tool use before its result is
      // reached, here as in `write_block`.
      if (as_text.call(u)) return Json{{"type", "text"}, {"text", u.input}};
      return Json{{"type", "tool_use"},
                  {"id", u.id},
                  {"name", u.name},
                  {"input", u.input.is_object() ? u.input : Json::object()}};
    }
    std::optional<Json> operator()(const ContentBlock::ToolResult& r) const {
      if (as_text.result(r)) return Json{{"type", "text"}, {"text", r.content}};
      return Json{{"type", "tool_result"},
                  {"tool_use_id", r.tool_use_id},
                  {"content", r.content},
                  {"is_error", !r.succeeded}};
    }
    std::optional<Json> operator()(const ContentBlock::Thinking& t) const {
      // An unsigned thinking block is dropped here; `is_sent` states the same condition for the
      // text writer, and the two must change together.
      if (t.signature.empty()) return std::nullopt;
      return Json{{"type", "thinking"}, {"thinking", t.thinking}, {"signature", t.signature}};
    }
    std::optional<Json> operator()(const ContentBlock::RedactedThinking& r) const {
      return Json{{"type", "redacted_thinking"}, {"data", r.data}};
    }
  };
  return std::visit(Visit{as_text}, block.value);
}

Json message_json(std::string_view role, const std::vector<ContentBlock>& content,
                  CallsAsText& as_text) {
  Json blocks = Json::array();
  for (const auto& b : content)
    if (auto j = block_json(b, as_text)) blocks.push_back(std::move(*j));
  return Json{{"role", role}, {"content", std::move(blocks)}};
}

// A reason outside the list counts as a normal end of turn. The context window reason does not get
// here, as `decode` handles it first.
ResponseStatus stop_status(std::string_view reason) {
  if (reason == "end_turn") return ResponseStatus::EndTurn;
  if (reason == "stop_sequence") return ResponseStatus::StopSequence;
  if (reason == "tool_use") return ResponseStatus::ToolUse;
  if (reason == "max_tokens") return ResponseStatus::OutputTruncated;
  if (reason == "refusal") return ResponseStatus::Refused;
  if (reason == "pause_turn") return ResponseStatus::PauseTurn;
  return ResponseStatus::EndTurn;
}

// An event from which no index can be read counts as block 0. Start and delta events both use this
// rule, so they still agree on the call they mean.
std::uint64_t index_of(const EventValue& event) {
  return count_at(event, "index").value_or(0);
}

// The prompt's tokens in a usage object: those read fresh plus those written to and read
// from the service's prompt cache, which it reports apart (saturating).
std::uint64_t input_tokens_of(const EventValue& usage) {
  std::uint64_t total = 0;
  for (std::string_view field :
       {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
    const std::uint64_t n = count_at(usage, field).value_or(0);
    // Compares with the room left before adding, since the unsigned sum would otherwise wrap. With
    // 12 fresh, 300 written and 4000 read the total is 4312; a missing field adds 0.
    total = n > UINT64_MAX - total ? UINT64_MAX : total + n;
  }
  return total;
}

}  // namespace

std::uint32_t AnthropicMessages::max_tokens_for(const ModelRequest& request) {
  // An explicit limit is used unchanged, even above a model's cap. Otherwise the start of the name
  // decides: "claude-3-opus" gets 4096, while "claude-3-5-sonnet" starts with none of the three
  // prefixes and gets 8192.
  if (request.max_tokens) return *request.max_tokens;
  for (std::string_view capped : {"claude-3-opus", "claude-3-sonnet", "claude-3-haiku"})
    if (std::string_view(request.model).starts_with(capped)) return kClaude3MaxTokens;
  return kDefaultMaxTokens;
}

namespace {

// Serves both body forms, through `with_tools` and `write_tools`, so a tool is declared alike in
// each. A missing schema becomes an empty object.
Json declaration(const Tool& t) {
  return Json{{"name", t.name},
              {"description", t.description().value_or("")},
              {"input_schema", t.schema() ? t.schema()->source() : Json::object()}};
}

// Everything of the body but the tools.
Json body_of(const ModelRequest& request);

}  // namespace

Json AnthropicMessages::serialize(const ModelRequest& request) {
  return with_tools(body_of(request), request.tools, &declaration);
}

namespace {

// One condition for both body forms. It governs two keys, `thinking` and `output_config`, which
// are sent together or not at all.
bool sends_thinking(const ModelRequest& request) {
  return request.effort != ReasoningEffort::Off && has_thinking_marker(request.model);
}

// Whether a block is sent: a thinking block without its signature is not.
bool is_sent(const ContentBlock& block) {
  const auto* t = block.get_if<ContentBlock::Thinking>();
  return t == nullptr || !t->signature.empty();
}

// `block_json(block)` written compact, straight into `out`, for a block that is sent.
void write_block(std::string& out, const ContentBlock& block, CallsAsText& as_text) {
  // Each branch writes its keys in alphabetical order by hand, as with `content`, `is_error`,
  // `tool_use_id`, `type`. A new key has to go in its sorted place, or the text no longer matches
  // `serialize`.
  struct Members {
    ObjectText& o;
    CallsAsText& as_text;
    void text(std::string_view t) const {
      o.string("text", t);
      o.string("type", "text");
    }
    void operator()(const ContentBlock::Text& t) const { text(t.text); }
    void operator()(const ContentBlock::ToolUse& u) const {
      // Raw arguments are held as a JSON string, so the plain text is taken out of it first; the
      // writer then escapes it like any other text.
      if (as_text.call(u)) return text(u.input.get_ref<const std::string&>());
      o.string("id", u.id);
      if (u.input.is_object())
        o.value("input", u.input);
      else
        o.key("input") += "{}";
      o.string("name", u.name);
      o.string("type", "tool_use");
    }
    void operator()(const ContentBlock::ToolResult& r) const {
      if (as_text.result(r)) return text(r.content);
      o.string("content", r.content);
      o.boolean("is_error", !r.succeeded);
      o.string("tool_use_id", r.tool_use_id);
      o.string("type", "tool_result");
    }
    void operator()(const ContentBlock::Thinking& t) const {
      o.string("signature", t.signature);
      o.string("thinking", t.thinking);
      o.string("type", "thinking");
    }
    void operator()(const ContentBlock::RedactedThinking& r) const {
      o.string("data", r.data);
      o.string("type", "redacted_thinking");
    }
  };
  ObjectText o(out);
  std::visit(Members{o, as_text}, block.value);
  // The object has to be closed before the caller appends the next comma or bracket, because both
  // write to the same string.
  o.close();
}

// `message_json(role, content)` written compact into `out`.
void write_message(std::string& out, std::string_view role,
                   const std::vector<ContentBlock>& content, CallsAsText& as_text) {
  ObjectText m(out);
  // `key` hands back the output string, so the array's brackets and commas are added by hand
  // around the blocks.
  m.key("content").push_back('[');
  bool any = false;
  for (const auto& b : content) {
    // The skip comes before the comma, so a dropped block leaves no trace: an unsigned thinking
    // block followed by a text block gives one element without a leading comma.
    if (!is_sent(b)) continue;
    if (any) out.push_back(',');
    any = true;
    write_block(out, b, as_text);
  }
  out.push_back(']');
  m.string("role", role);
  m.close();
}

}  // namespace

// The document `serialize` gives, written without building it: the same keys in the same
// (sorted) order, the same values.
std::string AnthropicMessages::body_text(const ModelRequest& request) {
  std::string out;
  ObjectText body(out);
  // From here to `close` the calls follow the sorted key order: max_tokens, messages, model,
  // output_config, stream, system, thinking, tools. That is why the two thinking keys are written
  // apart.
  body.count("max_tokens", max_tokens_for(request));
  std::string& messages = body.key("messages");
  messages.push_back('[');
  bool first = true;
  // One instance for the whole request, since a call and its result stand in different messages.
  // An instance per message would forget the id and send a tool_result without its tool_use.
  CallsAsText as_text;
  for (const auto& m : request.messages) {
    const auto* u = m.get_if<Message::User>();
    const auto* a = u ? nullptr : m.get_if<Message::Assistant>();
    // Messages that are neither user nor assistant are passed over before the comma is written,
    // just as `body_of` passes over them.
    if (!u && !a) continue;
    if (!first) out.push_back(',');
    first = false;
    if (u)
      write_message(out, "user", u->content, as_text);
    else
      write_message(out, "assistant", a->content, as_text);
  }
  out.push_back(']');
  body.string("model", request.model);
  const bool thinking = sends_thinking(request);
  if (thinking) {
    ObjectText config(body.key("output_config"));
    config.string("effort", to_string(request.effort));
    config.close();
  }
  body.boolean("stream", true);
  body.string("system", request.system);
  if (thinking) body.key("thinking") += R"({"display":"summarized","type":"adaptive"})";
  write_tools(body, request.tools, &declaration);
  body.close();
  return out;
}

namespace {

// The assignments may come in any order because the object sorts its keys; the messages may not,
// because `as_text` has to see a call before its result.
Json body_of(const ModelRequest& request) {
  Json body = Json::object();
  body["model"] = request.model;
  body["stream"] = true;
  body["system"] = request.system;
  Json messages = Json::array();
  CallsAsText as_text;
  for (const auto& m : request.messages) {
    if (const auto* u = m.get_if<Message::User>())
      messages.push_back(message_json("user", u->content, as_text));
    else if (const auto* a = m.get_if<Message::Assistant>())
      messages.push_back(message_json("assistant", a->content, as_text));
  }
  body["messages"] = std::move(messages);
  body["max_tokens"] = AnthropicMessages::max_tokens_for(request);
  if (sends_thinking(request)) {
    body["thinking"] = Json{{"type", "adaptive"}, {"display", "summarized"}};
    body["output_config"] = Json{{"effort", std::string(to_string(request.effort))}};
  }
  return body;
}

}  // namespace

// Keeps no state of its own: what the events bring is gathered in the builder. A usual stream runs
// message_start, start and delta events for each block, message_delta, then message_stop. An event
// type or block kind not named here changes nothing and gives no error.
std::optional<ProviderError> AnthropicMessages::decode(const EventJson& e, ResponseBuilder& b) {
  const EventValue event = e;
  auto type = string_at(event, "type");
  if (!type) return std::nullopt;
  if (*type == "message_start") {
    const EventValue m = member(event, "message");
    auto model = string_at(m, "model");
    b.set_model(model ? std::string(*model) : std::string("unknown"));
    b.set_input_tokens(input_tokens_of(member(m, "usage")));
  } else if (*type == "content_block_start") {
    // Two kinds need work at the start: redacted thinking, whose data comes whole in this event,
    // and a tool call, which is opened under its block index. Text and thinking are taken from
    // their deltas.
    const EventValue block = member(event, "content_block");
    auto kind = text_at(block, "type");
    if (kind == "redacted_thinking") {
      b.add_redacted_thinking(std::string(text_at(block, "data")));
    } else if (kind == "tool_use") {
      b.open_tool_call(index_of(event), text_at(block, "id"), text_at(block, "name"));
    }
  } else if (*type == "content_block_delta") {
    const EventValue d = member(event, "delta");
    auto kind = text_at(d, "type");
    if (kind == "text_delta") {
      b.add_text(text_at(d, "text"));
    } else if (kind == "thinking_delta") {
      b.add_thinking(text_at(d, "thinking"));
    } else if (kind == "signature_delta") {
      b.add_signature(text_at(d, "signature"));
    } else if (kind == "input_json_delta") {
      // The arguments come as fragments of JSON text that need not be valid alone. The index is
      // the one the call was opened with, which ties each fragment to its call.
      b.add_arguments(ToolKey::index(index_of(event)), text_at(d, "partial_json"));
    }
  } else if (*type == "message_delta") {
    auto reason = string_at(member(event, "delta"), "stop_reason");
    if (!reason) {
      b.set_status(ResponseStatus::EndTurn);
    } else if (*reason == "model_context_window_exceeded") {
      b.set_context_exceeded();
    } else {
      b.set_status(stop_status(*reason));
    }
    // A missing output count is set as 0, but an input count of 0 is not set. If message_start
    // gave 1200 and this usage holds only output_tokens 85, the input stays 1200.
    const EventValue usage = member(event, "usage");
    b.set_output_tokens(count_at(usage, "output_tokens").value_or(0));
    // Some services (proxies among them) report the prompt only here, or again in full.
    if (const std::uint64_t input = input_tokens_of(usage); input > 0) b.set_input_tokens(input);
    b.set_complete();
  } else if (*type == "message_stop") {
    b.set_ended();
  } else if (*type == "error") {
    return classify_stream_error(document(event), document(member(event, "error")),
                                 &classify_error);
  }
  return std::nullopt;
}

// No value means only that this function does not recognise the error: another status, a body that
// is not JSON and another error type all end that way. The service's message is carried into the
// ModelNotFound error.
std::optional<ProviderError> AnthropicMessages::classify_error(std::uint16_t status,
                                                               std::string_view body) {
  if (status != 400) return std::nullopt;
  auto doc = json::parse(body);
  if (!doc) return std::nullopt;
  const Json& e = member_or_null(*doc, "error");
  if (text_at(e, "type") != "not_found_error") return std::nullopt;
  return ProviderError::model_not_found(std::string(text_at(e, "message")));
}

// Tests for presence only, so a description that is present but empty passes. It stops at the
// first tool without one, and the error names that tool.
std::optional<ProviderError> undescribed_tool(const ModelRequest& request) {
  for (const auto& t : request.tools)
    if (!t.description())
      return ProviderError::provider_unrecognized(
          fmt::format("description required for tool `{}`: call Tool::description(..)", t.name));
  return std::nullopt;
}

// Takes the error by value so that the coroutine frame owns it until the operation is awaited; a
// reference would dangle once `respond` has returned.
asio::awaitable<ResponseResult> fail_at_once(ProviderError error) {
  co_return std::unexpected(std::move(error));
}

std::expected<Anthropic, ProviderError> Anthropic::create(std::string api_key, std::string base_url,
                                                          const Environment& env) {
  auto endpoint = Endpoint::create(std::move(api_key), std::move(base_url), env);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return Anthropic(std::move(*endpoint));
}

// A plain function, not a coroutine: the tool check and the body are done during the call, yet a
// refusal still arrives through the awaited operation. The check must come before `body_text`,
// which would declare such a tool with an empty description.
asio::awaitable<ResponseResult> Anthropic::respond(ModelRequest request,
                                                   OnStreamEvent on_event) const {
  if (auto refused = undescribed_tool(request)) return fail_at_once(std::move(*refused));
  http::Request http_request =
      endpoint_.post(AnthropicMessages::kPath, AnthropicMessages::body_text(request));
  http_request.headers.push_back({"x-api-key", endpoint_.api_key()});
  http_request.headers.push_back({"anthropic-version", std::string(AnthropicMessages::kVersion)});
  return stream_response(endpoint_, std::move(http_request), &AnthropicMessages::classify_error,
                         &AnthropicMessages::decode, DoneLine::Ignored, std::move(on_event));
}

}  // namespace tarnwick::providers
