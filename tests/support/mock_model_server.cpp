/*
 * Runs an HTTP/1.1 server on a loopback port, over plain TCP or TLS, that plays scripted replies
 * and logs the requests it gets. Scripts come from code or JSON; a StreamReply describes a model's
 * answer, which becomes Anthropic or OpenAI events and then the timed parts of a Reply. One thread
 * runs the connections as coroutines, and other threads reach the routes and the log under a
 * mutex. On a connection a reader fills a buffer while a handler parses requests from it, takes
 * the next reply for the method and path, and plays it. The listener is ready before start
 * returns, and the destructor stops and joins the thread.
 */
#include "mock_model_server.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "json/json.hpp"
#include "text/text.hpp"

namespace tarnwick::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
namespace fs = std::filesystem;

// ---- the test CA ----

namespace {

// Returns the status from std::system, zero for success. The output is thrown away, so callers can
// report just that the command failed.
int run_quiet(const std::string& command) {
  std::string line = command + " >/dev/null 2>&1";
  return std::system(line.c_str());
}

// Single quotes make the shell take spaces and dollar signs literally; the path itself must
// contain no single quote.
std::string quote(const fs::path& p) {
  return "'" + p.string() + "'";
}

}  // namespace

// Makes a key and a self-signed certificate in `dir`, and blocks while openssl runs. The error
// code of create_directories is not read: a directory that could not be made shows up as a failed
// openssl command.
std::expected<TestCa, std::string> TestCa::create(fs::path dir, std::string common_name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  TestCa ca;
  ca.dir_ = dir;
  ca.ca_file_ = dir / "ca.pem";
  ca.ca_key_ = dir / "ca.key";
  // The key is stored without a passphrase (-nodes), so issue() can sign with it unattended.
  // CA:TRUE and keyCertSign are what let a client accept this certificate as an issuer.
  std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {} "
      "-out {} -days 3 -subj '/CN={}' -addext 'basicConstraints=critical,CA:TRUE' "
      "-addext 'keyUsage=critical,keyCertSign,cRLSign'",
      quote(ca.ca_key_), quote(ca.ca_file_), common_name);
  if (run_quiet(cmd) != 0) return std::unexpected("openssl could not make the test CA");
  return ca;
}

// The authority is made on the first call and shared by the whole process. Initialising a
// function-local static is thread-safe, so concurrent first callers wait for the same one.
const TestCa& TestCa::shared() {
  static const TestCa* ca = [] {
    // mkdtemp writes the chosen name over the X characters, so this has to be a modifiable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/tarnwick-ca-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    // If mkdtemp fails, a fixed directory under the temporary path is used. In that case made_dir
    // stays empty and the exit handler removes nothing.
    auto made = TestCa::create(dir ? fs::path(dir) : fs::temp_directory_path() / "tarnwick-ca");
    if (!made) {
      fmt::print(stderr, "{}\n", made.error());
      std::abort();
    }
    // It is static because a function given to atexit cannot carry captures.
    static const fs::path made_dir = dir ? fs::path(dir) : fs::path();
    // The keys and certificates go when the process ends.
    std::atexit([] {
      std::error_code ec;
      if (!made_dir.empty()) fs::remove_all(made_dir, ec);
    });
    // The object is not deleted, so references to it stay valid while the process shuts down.
    return new TestCa(std::move(*made));
  }();
  return *ca;
}

// Makes a key and a signing request, then signs the request with this authority. The files stay in
// the authority's directory, and the returned identity points at them, so it is usable as long as
// that directory exists.
std::expected<TlsIdentity, std::string> TestCa::issue(std::vector<std::string> names) const {
  static std::atomic<int> counter{0};
  // The counter is shared by all authorities in the process and is atomic, so file names do not
  // collide. The first leaf is "leaf0" with serial 1000, the next "leaf1" with 1001.
  const int n = counter.fetch_add(1);
  const std::string stem = fmt::format("leaf{}", n);
  TlsIdentity id;
  id.names = names;
  id.cert_file = dir_ / (stem + ".pem");
  id.key_file = dir_ / (stem + ".key");
  const fs::path csr = dir_ / (stem + ".csr");
  const fs::path ext = dir_ / (stem + ".ext");
  std::string san = "subjectAltName=IP:127.0.0.1";
  for (const auto& name : names) san += ",DNS:" + name;
  {
    // The inner scope closes the stream, so the file is complete on disk before openssl reads it.
    std::ofstream out(ext);
    out << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  const std::string cn = names.empty() ? std::string("127.0.0.1") : names.front();
  if (run_quiet(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                            "-keyout {} -out {} -subj '/CN={}'",
                            quote(id.key_file), quote(csr), cn)) != 0)
    return std::unexpected("openssl could not make a key");
  // The extensions are supplied here through -extfile, since this command does not copy them from
  // the request by default.
  if (run_quiet(fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -set_serial {} -out {} "
                            "-days 3 -extfile {}",
                            quote(csr), quote(ca_file_), quote(ca_key_), 1000 + n,
                            quote(id.cert_file), quote(ext))) != 0)
    return std::unexpected("openssl could not sign a certificate");
  return id;
}

// ---- replies ----

Reply Reply::text(int status, std::string body, std::string content_type) {
  // The body is a single part without delay, framed by its length, so the connection can stay open
  // afterwards.
  Reply r;
  r.status = status;
  r.headers = {{"content-type", std::move(content_type)}};
  r.parts = {Part{std::move(body), Millis{0}}};
  r.framing = Framing::Length;
  return r;
}

Reply Reply::json(int status, const Json& body) {
  return text(status, json::compact(body), "application/json");
}

namespace {

// Looks a script word up in a table. A missing key gives no value and leaves `error` alone; a word
// not in the table, or a value that is no string, gives no value and sets `error`. Callers must
// therefore check `error` as well as the result. For example, "ending": "cutt" yields: unknown
// `ending` value "cutt".
template <class E, std::size_t N>
std::optional<E> pick(const Json& v, std::string_view key,
                      const std::pair<std::string_view, E> (&names)[N], std::string& error) {
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  if (it->is_string())
    for (const auto& [name, value] : names)
      if (it->get<std::string>() == name) return value;
  error = fmt::format("unknown `{}` value {}", key, it->dump());
  return std::nullopt;
}

constexpr std::pair<std::string_view, Reply::Ending> kEndings[] = {
    {"complete", Reply::Ending::Complete},
    {"cut", Reply::Ending::Cut},
    {"reset", Reply::Ending::Reset},
    {"stall", Reply::Ending::Stall}};
constexpr std::pair<std::string_view, Reply::Framing> kFramings[] = {
    {"chunked", Reply::Framing::Chunked},
    {"length", Reply::Framing::Length},
    {"close", Reply::Framing::Close}};
constexpr std::pair<std::string_view, Reply::Start> kStarts[] = {{"answer", Reply::Start::Answer},
                                                                 {"stall", Reply::Start::Stall},
                                                                 {"close", Reply::Start::Close},
                                                                 {"reset", Reply::Start::Reset}};

// A missing key and a value that is no number both mean no delay; neither is reported as an error.
Millis millis_of(const Json& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return Millis{0};
  return Millis{it->get<std::int64_t>()};
}

// A value of the wrong type is treated like a missing one and gives the fallback.
std::string string_of(const Json& v, std::string_view key, std::string fallback = {}) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

std::uint64_t count_of(const Json& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_integer()) return 0;
  return it->get<std::uint64_t>();
}

}  // namespace

// Accepts two forms: a model answer under "anthropic" or "openai", or a raw HTTP reply made of
// status, headers and body parts.
std::expected<Reply, std::string> Reply::from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected("a reply must be an object");
  std::string error;
  // The protocol form is tried first, and "anthropic" wins if both keys are present. In this form
  // the raw fields such as "status", "headers" and "body" are not read.
  for (std::string_view protocol : {"anthropic", "openai"}) {
    auto it = v.find(protocol);
    if (it == v.end()) continue;
    auto stream = StreamReply::from_json(*it);
    if (!stream) return std::unexpected(stream.error());
    StreamOptions o;
    o.chunk_bytes = count_of(v, "chunk_bytes");
    o.whole = v.value("whole", false);
    o.event_delay = millis_of(v, "event_delay_ms");
    if (auto e = pick(v, "ending", kEndings, error)) o.ending = *e;
    // pick() reports through `error`, so it is tested before the reply is built, and once more
    // after "start" has been read.
    if (!error.empty()) return std::unexpected(error);
    Reply r = protocol == "anthropic" ? anthropic_reply(*stream, o) : openai_reply(*stream, o);
    r.delay = millis_of(v, "delay_ms");
    if (auto s = pick(v, "start", kStarts, error)) r.start = *s;
    if (!error.empty()) return std::unexpected(error);
    return r;
  }
  Reply r;
  r.delay = millis_of(v, "delay_ms");
  if (auto it = v.find("status"); it != v.end() && it->is_number_integer())
    r.status = it->get<int>();
  r.reason = string_of(v, "reason");
  // Headers are [name, value] pairs in an array and not an object, which keeps their order and
  // allows a name to occur twice.
  if (auto it = v.find("headers"); it != v.end() && it->is_array())
    for (const auto& h : *it) {
      if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
        return std::unexpected("a header must be [name, value]");
      r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    }
  // A "body" becomes the first part and selects length framing. Any "parts" are appended after it,
  // and a "framing" key, read later, replaces the choice made here.
  if (auto it = v.find("body"); it != v.end() && it->is_string()) {
    r.parts.push_back(Part{it->get<std::string>(), Millis{0}});
    r.framing = Framing::Length;
  }
  if (auto it = v.find("parts"); it != v.end() && it->is_array())
    for (const auto& p : *it)
      r.parts.push_back(Part{string_of(p, "data"), millis_of(p, "delay_ms")});
  // One check after the three lookups is enough, because a successful lookup does not clear an
  // earlier error.
  if (auto f = pick(v, "framing", kFramings, error)) r.framing = *f;
  if (auto e = pick(v, "ending", kEndings, error)) r.ending = *e;
  if (auto s = pick(v, "start", kStarts, error)) r.start = *s;
  if (!error.empty()) return std::unexpected(error);
  return r;
}

StreamReply StreamReply::text(std::string t, std::string model) {
  StreamReply r;
  r.model = std::move(model);
  r.with_text(std::move(t));
  return r;
}
StreamReply& StreamReply::with_text(std::string t) {
  items.push_back(Item{Item::Kind::Text, std::move(t)});
  return *this;
}
StreamReply& StreamReply::with_thinking(std::string t, std::string signature) {
  items.push_back(Item{Item::Kind::Thinking, std::move(t), std::move(signature)});
  return *this;
}
// The arguments are JSON text that is sent on without being parsed, so a test can also pass broken
// or incomplete JSON.
StreamReply& StreamReply::with_tool_call(std::string id, std::string name, std::string arguments) {
  Item item;
  item.kind = Item::Kind::ToolCall;
  item.id = std::move(id);
  item.name = std::move(name);
  item.arguments = std::move(arguments);
  items.push_back(std::move(item));
  return *this;
}

// Most fields are lenient: when missing or of the wrong type they fall back to a default. An item
// type that is not known is an error, as skipping it would silently shorten the scripted answer.
std::expected<StreamReply, std::string> StreamReply::from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected("a stream reply must be an object");
  StreamReply r;
  r.model = string_of(v, "model", r.model);
  r.input_tokens = count_of(v, "input_tokens");
  r.output_tokens = count_of(v, "output_tokens");
  r.cache_creation_input_tokens = count_of(v, "cache_creation_input_tokens");
  r.cache_read_input_tokens = count_of(v, "cache_read_input_tokens");
  if (auto it = v.find("delta_usage"); it != v.end() && it->is_object()) r.delta_usage = *it;
  r.stop_reason = string_of(v, "stop_reason");
  r.delta_bytes = count_of(v, "delta_bytes");
  if (auto it = v.find("junk_lines"); it != v.end() && it->is_array())
    for (const auto& l : *it)
      if (l.is_string()) r.junk_lines.push_back(l.get<std::string>());
  if (auto it = v.find("error"); it != v.end()) r.error = *it;
  r.without_end = v.value("without_end", false);
  if (auto it = v.find("after_end"); it != v.end() && it->is_array())
    for (const auto& l : *it)
      if (l.is_string()) r.after_end.push_back(l.get<std::string>());
  if (auto it = v.find("items"); it != v.end() && it->is_array())
    for (const auto& i : *it) {
      const std::string type = string_of(i, "type");
      Item item;
      if (type == "text") {
        item.kind = Item::Kind::Text;
        item.text = string_of(i, "text");
      } else if (type == "thinking") {
        item.kind = Item::Kind::Thinking;
        item.text = string_of(i, "thinking");
        item.signature = string_of(i, "signature");
      } else if (type == "redacted_thinking") {
        item.kind = Item::Kind::RedactedThinking;
        item.text = string_of(i, "data");
      } else if (type == "tool_call") {
        item.kind = Item::Kind::ToolCall;
        item.id = string_of(i, "id");
        item.name = string_of(i, "name");
        // Missing arguments become an empty object. A string is taken as raw text, so a script can
        // send malformed arguments; any other value is written as compact JSON.
        auto args = i.find("arguments");
        item.arguments = args == i.end()     ? std::string("{}")
                         : args->is_string() ? args->get<std::string>()
                                             : json::compact(*args);
      } else {
        return std::unexpected(fmt::format("unknown item type `{}`", type));
      }
      r.items.push_back(std::move(item));
    }
  return r;
}

namespace {

// Cuts a string into pieces of `n` bytes: "abcde" with 2 gives "ab", "cd" and "e". Zero means no
// cutting. An empty string still gives one empty piece, so the loops over the result run at least
// once.
std::vector<std::string> pieces(const std::string& s, std::size_t n) {
  if (n == 0 || s.size() <= n) return {s};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); i += n) out.push_back(s.substr(i, n));
  return out;
}

// Builds one server-sent event. The blank line at the end is what makes a client deliver it, and
// an empty event name leaves out the "event:" line, as the OpenAI form needs.
std::string sse(std::string_view event, const Json& data) {
  std::string out;
  if (!event.empty()) out = fmt::format("event: {}\n", event);
  out += "data: " + json::compact(data) + "\n\n";
  return out;
}

// Decides the default stop reason when the script names none.
bool calls_tool(const StreamReply& r) {
  for (const auto& i : r.items)
    if (i.kind == StreamReply::Item::Kind::ToolCall) return true;
  return false;
}

}  // namespace

// Returns the events in sending order: junk lines, message_start, a start, deltas and a stop for
// each item, an optional error, the closing pair, and last the text meant to come after the end.
// Keeping the events as separate strings lets sse_reply send them one by one.
std::vector<std::string> anthropic_events(const StreamReply& r) {
  std::vector<std::string> out(r.junk_lines.begin(), r.junk_lines.end());
  // One newline ends the line but not an event, so a junk line stands directly before the first
  // real event.
  for (auto& l : out) l += "\n";
  // The output count is a fixed 1 at the start; the scripted total follows in message_delta.
  Json usage = {{"input_tokens", r.input_tokens}, {"output_tokens", 1}};
  // A cache count of zero is sent as a missing field and not as 0.
  if (r.cache_creation_input_tokens != 0)
    usage["cache_creation_input_tokens"] = r.cache_creation_input_tokens;
  if (r.cache_read_input_tokens != 0) usage["cache_read_input_tokens"] = r.cache_read_input_tokens;
  out.push_back(sse("message_start", {{"type", "message_start"},
                                      {"message",
                                       {{"id", "msg_mock"},
                                        {"type", "message"},
                                        {"role", "assistant"},
                                        {"model", r.model},
                                        {"content", Json::array()},
                                        {"usage", std::move(usage)}}}}));
  std::uint64_t index = 0;
  for (const auto& item : r.items) {
    using K = StreamReply::Item::Kind;
    Json block;
    // The opening block is empty for text, thinking and tool calls, whose content follows in
    // deltas. Redacted thinking carries its whole data here and gets no deltas.
    switch (item.kind) {
      case K::Text:
        block = {{"type", "text"}, {"text", ""}};
        break;
      case K::Thinking:
        block = {{"type", "thinking"}, {"thinking", ""}};
        break;
      case K::RedactedThinking:
        block = {{"type", "redacted_thinking"}, {"data", item.text}};
        break;
      case K::ToolCall:
        block = {
            {"type", "tool_use"}, {"id", item.id}, {"name", item.name}, {"input", Json::object()}};
        break;
    }
    out.push_back(
        sse("content_block_start",
            {{"type", "content_block_start"}, {"index", index}, {"content_block", block}}));
    // Captures `index` by reference, so the deltas carry the number of the block that is open at
    // the moment.
    auto delta = [&](const Json& d) {
      out.push_back(sse("content_block_delta",
                        {{"type", "content_block_delta"}, {"index", index}, {"delta", d}}));
    };
    switch (item.kind) {
      case K::Text:
        for (const auto& p : pieces(item.text, r.delta_bytes))
          delta({{"type", "text_delta"}, {"text", p}});
        break;
      case K::Thinking:
        for (const auto& p : pieces(item.text, r.delta_bytes))
          delta({{"type", "thinking_delta"}, {"thinking", p}});
        // The signature follows the thinking text and is sent whole, whatever delta_bytes says.
        if (!item.signature.empty())
          delta({{"type", "signature_delta"}, {"signature", item.signature}});
        break;
      case K::RedactedThinking:
        break;
      case K::ToolCall:
        // Arguments travel as fragments that are not valid JSON on their own: {"n":1} with 3 bytes
        // a piece is sent as {"n then ":1 then }. The client has to join them before parsing.
        for (const auto& p : pieces(item.arguments, r.delta_bytes))
          delta({{"type", "input_json_delta"}, {"partial_json", p}});
        break;
    }
    out.push_back(sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  }
  // The error comes after the items. Unless without_end is set, the normal closing events still
  // follow it.
  if (r.error) out.push_back(sse("error", *r.error));
  if (!r.without_end) {
    std::string stop =
        r.stop_reason.empty() ? (calls_tool(r) ? "tool_use" : "end_turn") : r.stop_reason;
    Json delta_usage = {{"output_tokens", r.output_tokens}};
    // Entries scripted in delta_usage are merged last, so they can add fields or replace
    // output_tokens.
    for (const auto& [k, v] : r.delta_usage.items()) delta_usage[k] = v;
    out.push_back(
        sse("message_delta", {{"type", "message_delta"},
                              {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                              {"usage", std::move(delta_usage)}}));
    out.push_back(sse("message_stop", {{"type", "message_stop"}}));
  }
  // This text is sent exactly as given. Unlike the junk lines it gets no newline, so the script
  // must supply its own.
  out.insert(out.end(), r.after_end.begin(), r.after_end.end());
  return out;
}

// The same scripted answer as chat completion chunks. Item boundaries are not marked in this form,
// and signatures, cache counts and delta_usage do not appear in it.
std::vector<std::string> openai_events(const StreamReply& r) {
  std::vector<std::string> out(r.junk_lines.begin(), r.junk_lines.end());
  for (auto& l : out) l += "\n";
  // Wraps a delta in the envelope of a chunk; `finish` is null until the closing chunk.
  auto chunk = [&](const Json& delta, const Json& finish) {
    Json c = {
        {"id", "chatcmpl-mock"},
        {"object", "chat.completion.chunk"},
        {"model", r.model},
        {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    out.push_back(sse("", c));
  };
  chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
  // Counts tool calls and not items: with a text followed by two calls, the calls are numbered 0
  // and 1.
  std::uint64_t call_index = 0;
  for (const auto& item : r.items) {
    using K = StreamReply::Item::Kind;
    switch (item.kind) {
      case K::Text:
        for (const auto& p : pieces(item.text, r.delta_bytes)) chunk({{"content", p}}, nullptr);
        break;
      // Both kinds of thinking are sent as reasoning_content, so redacted data looks like ordinary
      // reasoning text here.
      case K::Thinking:
      case K::RedactedThinking:
        for (const auto& p : pieces(item.text, r.delta_bytes))
          chunk({{"reasoning_content", p}}, nullptr);
        break;
      case K::ToolCall: {
        // The id, type and name go out with the first fragment, and later ones are tied to it by
        // the index. Since pieces() returns at least one piece, a call with empty arguments still
        // announces its id and name.
        bool first = true;
        for (const auto& p : pieces(item.arguments, r.delta_bytes)) {
          Json call = {{"index", call_index}, {"function", {{"arguments", p}}}};
          if (first) {
            call["id"] = item.id;
            call["type"] = "function";
            call["function"]["name"] = item.name;
          }
          first = false;
          chunk({{"tool_calls", Json::array({call})}}, nullptr);
        }
        ++call_index;
        break;
      }
    }
  }
  if (r.error) out.push_back(sse("", *r.error));
  if (!r.without_end) {
    std::string stop =
        r.stop_reason.empty() ? (calls_tool(r) ? "tool_calls" : "stop") : r.stop_reason;
    chunk(Json::object(), stop);
    // The token counts come in a chunk of their own with an empty choices array, after the one
    // that carries the finish reason.
    out.push_back(sse("", {{"id", "chatcmpl-mock"},
                           {"object", "chat.completion.chunk"},
                           {"model", r.model},
                           {"choices", Json::array()},
                           {"usage",
                            {{"prompt_tokens", r.input_tokens},
                             {"completion_tokens", r.output_tokens},
                             {"total_tokens", r.input_tokens + r.output_tokens}}}}));
    // The end marker is not JSON, so it is written directly and does not go through sse().
    out.push_back("data: [DONE]\n\n");
  }
  out.insert(out.end(), r.after_end.begin(), r.after_end.end());
  return out;
}

// Turns events into the parts of a reply, with the delay applied before each part. `whole` takes
// precedence over chunk_bytes; with neither set, an event is one part.
Reply sse_reply(const std::vector<std::string>& events, StreamOptions o) {
  Reply r;
  r.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  r.ending = o.ending;
  std::string all;
  for (const auto& e : events) all += e;
  if (o.whole) {
    r.parts.push_back(Part{std::move(all), o.event_delay});
  } else if (o.chunk_bytes > 0) {
    // The cuts ignore event boundaries, which makes a client reassemble events from partial reads.
    // With 250 bytes and a chunk size of 100 the parts hold 100, 100 and 50 bytes.
    for (std::size_t i = 0; i < all.size(); i += o.chunk_bytes)
      r.parts.push_back(Part{all.substr(i, o.chunk_bytes), o.event_delay});
  } else {
    for (const auto& e : events) r.parts.push_back(Part{e, o.event_delay});
  }
  return r;
}

// ---- the log ----

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  // Header names are compared without regard to ASCII case, and the first match wins when a name
  // is repeated.
  for (const auto& [k, v] : headers)
    if (text::equals_ascii_ci(k, name)) return v;
  return std::nullopt;
}

// The body may hold arbitrary bytes, so it is converted to valid UTF-8 before it goes into JSON;
// the struct itself keeps the original bytes.
Json LoggedRequest::to_json() const {
  Json hs = Json::array();
  for (const auto& [k, v] : headers) hs.push_back(Json::array({k, v}));
  return Json{{"method", method},
              {"target", target},
              {"version", version},
              {"headers", hs},
              {"body", text::lossy_utf8(body)},
              {"server_name", server_name},
              {"connection", connection},
              {"received_us", received_us}};
}

// ---- the server ----

struct Route {
  // The front is the next reply to play.
  std::deque<Reply> replies;
};

// State shared by the connections and the public methods. Running coroutines and the TLS callback
// hold plain references to it, so it must stay at one address until the server thread has been
// joined.
struct MockModelServer::Impl {
  // Set before the thread starts and not changed afterwards, which is why the connections read it
  // without the mutex.
  Options options;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // Empty for a plain TCP server; otherwise it holds the context of the first identity, used
  // unless the client asks for another name.
  std::optional<ssl::context> tls;
  std::vector<std::unique_ptr<ssl::context>> name_contexts;  // by identity, after the first
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Route> routes;  // under mutex
  std::vector<LoggedRequest> log;                               // under mutex
  // Atomic so that a test can poll the counters without taking the mutex.
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> open{0};

  // Takes the next reply, but leaves the last one in place so that it repeats: a script of A and B
  // answers A, B, B and so on. No value means that the route is unknown or has no replies.
  std::optional<Reply> take_reply(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = routes.find({method, path});
    if (it == routes.end() || it->second.replies.empty()) return std::nullopt;
    // Copied and not moved, because the front stays in the queue when it is the last one.
    Reply r = it->second.replies.front();
    if (it->second.replies.size() > 1) it->second.replies.pop_front();
    return r;
  }

  asio::awaitable<void> accept_loop();

  // Reads every route of a script document first, then installs them together.
  std::expected<void, std::string> apply_script(const Json& document) {
    if (!document.is_object()) return std::unexpected("the script must be an object");
    // Filled without the lock. An error in any route returns before the shared routes are touched,
    // so a bad document changes nothing.
    std::vector<std::pair<std::pair<std::string, std::string>, std::deque<Reply>>> parsed;
    if (auto it = document.find("routes"); it != document.end() && it->is_array())
      for (const auto& route : *it) {
        std::deque<Reply> replies;
        if (auto rs = route.find("replies"); rs != route.end() && rs->is_array())
          for (const auto& rj : *rs) {
            auto reply = Reply::from_json(rj);
            if (!reply) return std::unexpected(reply.error());
            replies.push_back(std::move(*reply));
          }
        parsed.push_back({{string_of(route, "method", "POST"), string_of(route, "path", "/")},
                          std::move(replies)});
      }
    std::lock_guard lock(mutex);
    // "reset" drops the old routes first. Without it, routes the document does not name are kept,
    // and a named one has its remaining replies replaced. If a document names the same route
    // twice, the later entry wins.
    if (document.value("reset", false)) routes.clear();
    for (auto& [key, replies] : parsed) routes[key].replies = std::move(replies);
    return {};
  }
};

namespace {

// Per-connection state shared by the reader and the handler (one thread, no locks).
struct Conn {
  // Bytes received but not yet used. The reader appends at the end, and parse_request erases
  // complete requests from the front.
  std::string in;
  bool closed = false;
  // Serves as a condition variable: waiting means waiting for the timer, and notifying means
  // cancelling it.
  asio::steady_timer signal;
  explicit Conn(asio::any_io_executor ex) : signal(ex) {
    signal.expires_at(asio::steady_timer::time_point::max());
  }
  // Wakes a wait that is already pending and is otherwise lost. Waiters must therefore look at
  // `in` and `closed` before they wait; as one thread runs both sides, nothing can happen between
  // that look and the wait.
  void notify() { signal.cancel(); }
  // Waits until notified or `until` passes.
  asio::awaitable<void> wait(
      asio::steady_timer::time_point until = asio::steady_timer::time_point::max()) {
    signal.expires_at(until);
    // A cancelled wait completes with an error. Taking it as a tuple keeps that from being thrown,
    // since a wake-up is the normal case.
    auto [ec] = co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  // Sleeps `d` unless the peer closes first; true when still open.
  asio::awaitable<bool> sleep(Millis d) {
    if (d.count() <= 0) co_return !closed;
    // Arriving bytes end a wait early too, so the deadline is fixed once and the loop waits again
    // for what is left of it.
    auto until = asio::steady_timer::clock_type::now() + d;
    while (!closed && asio::steady_timer::clock_type::now() < until) co_await wait(until);
    co_return !closed;
  }
};

// Gives the TCP socket beneath either kind of stream, so that options, shutdown and close act on
// the connection and not on the TLS layer.
template <class Stream>
tcp::socket::lowest_layer_type& lowest(Stream& s) {
  if constexpr (std::is_same_v<Stream, tcp::socket>)
    return s;
  else
    return s.lowest_layer();
}

// Reads all the time, even while a reply is being played, which is how a handler that is stalling
// or sleeping learns that the peer has left. It holds the stream by plain reference, so serve()
// must not release the stream until `closed` is set.
template <class Stream>
asio::awaitable<void> reader(Stream& stream, std::shared_ptr<Conn> conn) {
  char buf[16384];
  while (true) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Data is stored before the error is examined, so bytes delivered together with an error are
    // not lost.
    if (n > 0) conn->in.append(buf, n);
    if (ec) {
      conn->closed = true;
      conn->notify();
      co_return;
    }
    conn->notify();
  }
}

struct ParsedRequest {
  LoggedRequest logged;
  // Connections persist by default in HTTP/1.1; a "connection: close" header turns this off.
  bool keep_alive = true;
};

// Parses one request from the front of `in`; none while incomplete; an error text when the
// request is malformed.
std::expected<std::optional<ParsedRequest>, std::string> parse_request(std::string& in) {
  // Nothing is erased from `in` until the whole request is there. An incomplete one is parsed
  // again from the start after more bytes arrive.
  auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    // The limit of 1 MiB applies while the end of the head has not been seen; it does not bound
    // the body.
    if (in.size() > (1 << 20)) return std::unexpected("request head too large");
    return std::optional<ParsedRequest>();
  }
  std::string_view head(in.data(), head_end);
  ParsedRequest p;
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // The target is what lies between the first and the last space. A line with a single space makes
  // both positions equal and is refused, as is one with none.
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::unexpected("bad request line");
  p.logged.method = std::string(request_line.substr(0, sp1));
  p.logged.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  p.logged.version = std::string(request_line.substr(sp2 + 1));
  // A head without header lines contains no line break, in which case the position goes to the end
  // and the loop is skipped.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  std::optional<std::size_t> length;
  bool chunked = false;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(text::trim(line.substr(colon + 1)));
    if (text::equals_ascii_ci(name, "content-length"))
      length = std::strtoull(value.c_str(), nullptr, 10);
    if (text::equals_ascii_ci(name, "transfer-encoding") &&
        text::to_lower(value).find("chunked") != std::string::npos)
      chunked = true;
    if (text::equals_ascii_ci(name, "connection") && text::equals_ascii_ci(value, "close"))
      p.keep_alive = false;
    p.logged.headers.emplace_back(std::move(name), std::move(value));
  }
  std::size_t body_start = head_end + 4;
  // Chunked coding takes precedence over a content-length header.
  if (chunked) {
    std::string body;
    std::size_t at = body_start;
    while (true) {
      auto eol = in.find("\r\n", at);
      if (eol == std::string::npos) return std::optional<ParsedRequest>();
      // The number is hexadecimal, and parsing stops at the first other character, so a chunk
      // extension after a semicolon is ignored.
      std::size_t size = std::strtoull(in.substr(at, eol - at).c_str(), nullptr, 16);
      // The two extra bytes are the line break after the data: for "5\r\nhello\r\n", 7 bytes must
      // follow the size line.
      if (in.size() < eol + 2 + size + 2) return std::optional<ParsedRequest>();
      body.append(in, eol + 2, size);
      at = eol + 2 + size + 2;
      if (size == 0) break;
    }
    p.logged.body = std::move(body);
    // Bytes past this request stay in the buffer and are parsed as the next one.
    in.erase(0, at);
  } else {
    std::size_t n = length.value_or(0);
    if (in.size() < body_start + n) return std::optional<ParsedRequest>();
    p.logged.body = in.substr(body_start, n);
    in.erase(0, body_start + n);
  }
  return std::optional<ParsedRequest>(std::move(p));
}

// Supplies the reason phrase when a reply sets none; codes outside the table get the word
// "Status".
std::string_view reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 529:
      return "Overloaded";
    default:
      return "Status";
  }
}

// Throws if the peer is gone, and the handler in serve() ends the connection. The bytes are not
// copied, so they must outlive the await.
template <class Stream>
asio::awaitable<void> write_all(Stream& s, std::string_view bytes) {
  co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
}

// A linger time of zero makes close send a TCP reset instead of an orderly end, so the client sees
// "connection reset" and not end of stream.
template <class Stream>
void reset(Stream& s) {
  boost::system::error_code ec;
  lowest(s).set_option(asio::socket_base::linger(true, 0), ec);
  lowest(s).close(ec);
}

// Plays one reply; false when the connection must end afterwards.
template <class Stream>
asio::awaitable<bool> play(Stream& s, Conn& conn, const Reply& r, bool keep_alive, bool head) {
  if (!co_await conn.sleep(r.delay)) co_return false;
  switch (r.start) {
    case Reply::Start::Answer:
      break;
    // The request was accepted but gets no answer; the connection is held until the client gives
    // up, which is how timeouts are tested.
    case Reply::Start::Stall:
      while (!conn.closed) co_await conn.wait();
      co_return false;
    case Reply::Start::Close:
      co_return false;
    case Reply::Start::Reset:
      reset(s);
      co_return false;
  }
  std::string head_text =
      fmt::format("HTTP/1.1 {} {}\r\n", r.status,
                  r.reason.empty() ? reason_of(r.status) : std::string_view(r.reason));
  for (const auto& [k, v] : r.headers) head_text += k + ": " + v + "\r\n";
  std::size_t total = 0;
  for (const auto& p : r.parts) total += p.bytes.size();
  // With framing by close, the end of the connection is the end of the body. An ending other than
  // Complete leaves the stream unfinished, so no further request could follow on it.
  bool close_after =
      !keep_alive || r.framing == Reply::Framing::Close || r.ending != Reply::Ending::Complete;
  switch (r.framing) {
    case Reply::Framing::Chunked:
      head_text += "transfer-encoding: chunked\r\n";
      break;
    // With 40 body bytes a complete reply announces 40 and any other ending 56, which leaves the
    // client waiting for 16 bytes that do not come.
    case Reply::Framing::Length:
      // A cut body promises more than it sends.
      head_text += fmt::format("content-length: {}\r\n",
                               total + (r.ending == Reply::Ending::Complete ? 0 : 16));
      break;
    case Reply::Framing::Close:
      break;
  }
  if (close_after) head_text += "connection: close\r\n";
  head_text += "\r\n";
  // The head goes out with the first part when that part is not delayed.
  std::string pending = std::move(head_text);
  // A HEAD request gets the same headers, including the length of the body, but no body bytes.
  if (!head) {
    for (const auto& p : r.parts) {
      // What is pending goes out before the pause, so the client has the head in hand while it
      // waits for the part.
      if (p.delay.count() > 0) {
        if (!pending.empty()) co_await write_all(s, pending);
        pending.clear();
        if (!co_await conn.sleep(p.delay)) co_return false;
      }
      // An empty part is a pure pause. In chunked framing it must not be written either, since a
      // chunk of size zero would end the body.
      if (p.bytes.empty()) continue;
      // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
      if (r.framing == Reply::Framing::Chunked)
        pending += fmt::format("{:x}\r\n{}\r\n", p.bytes.size(), p.bytes);
      else
        pending += p.bytes;
      co_await write_all(s, pending);
      pending.clear();
    }
  }
  // Whatever is pending at this point is the head, left over when no body bytes were written. The
  // terminating zero chunk is sent for a complete reply alone, so the other endings leave a
  // chunked body visibly open.
  switch (r.ending) {
    case Reply::Ending::Complete:
      if (r.framing == Reply::Framing::Chunked && !head) pending += "0\r\n\r\n";
      if (!pending.empty()) co_await write_all(s, pending);
      co_return !close_after;
    case Reply::Ending::Cut:
      if (!pending.empty()) co_await write_all(s, pending);
      co_return false;
    case Reply::Ending::Reset:
      if (!pending.empty()) co_await write_all(s, pending);
      reset(s);
      co_return false;
    case Reply::Ending::Stall:
      if (!pending.empty()) co_await write_all(s, pending);
      while (!conn.closed) co_await conn.wait();
      co_return false;
  }
  co_return false;
}

std::string path_of(const std::string& target) {
  std::string_view t = target;
  if (auto scheme = t.find("://"); scheme != std::string_view::npos && t.front() != '/') {
    auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  if (auto q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
  return std::string(t);
}

}  // namespace

// Everything one connection does; templated on the plain or TLS stream.
template <class Stream>
asio::awaitable<void> serve(MockModelServer::Impl& server, std::shared_ptr<Stream> stream,
                            std::uint64_t number, std::string server_name) {
  // Shared with the reader coroutine, which runs independently of this one.
  auto conn = std::make_shared<Conn>(co_await asio::this_coro::executor);
  asio::co_spawn(conn->signal.get_executor(), reader(*stream, conn), asio::detached);
  try {
    while (true) {
      // The buffer is tried before waiting, because a client may have sent several requests at
      // once and no further wake-up would come for them.
      auto parsed = parse_request(conn->in);
      // A malformed request ends the connection without an answer.
      if (!parsed) break;
      if (!*parsed) {
        if (conn->closed) break;
        co_await conn->wait();
        continue;
      }
      ParsedRequest req = std::move(**parsed);
      req.logged.server_name = server_name;
      req.logged.connection = number;
      // Microseconds on the steady clock: good for measuring intervals, not a time of day.
      req.logged.received_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
      const std::string path = path_of(req.logged.target);

      // Tunnels are offered on the plain listener; over TLS, CONNECT is handled like any other
      // method.
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        if (req.logged.method == "CONNECT") {
          {
            std::lock_guard lock(server.mutex);
            // The inner block releases the mutex before the next await, so the lock is not held
            // while the coroutine is suspended.
            server.log.push_back(req.logged);
          }
          const std::string& target = req.logged.target;
          std::optional<std::uint16_t> port;
          auto colon = target.rfind(':');
          std::string host = colon == std::string::npos ? target : target.substr(0, colon);
          // A mapping for the full "host:port" text comes first, which lets a made-up name such as
          // "api.test:443" lead to a local port. Loopback hosts go to the port they name, and
          // other targets get 403.
          if (auto it = server.options.connect_targets.find(target);
              it != server.options.connect_targets.end())
            port = it->second;
          else if ((host == "127.0.0.1" || host == "localhost" || host == "[::1]") &&
                   colon != std::string::npos)
            port =
                static_cast<std::uint16_t>(std::strtoul(target.c_str() + colon + 1, nullptr, 10));
          if (!port) {
            co_await write_all(
                *stream, std::string_view("HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n"));
            break;
          }
          tcp::socket upstream(co_await asio::this_coro::executor);
          auto [ec] = co_await upstream.async_connect(
              tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port),
              asio::as_tuple(asio::use_awaitable));
          if (ec) {
            co_await write_all(
                *stream, std::string_view("HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n"));
            break;
          }
          co_await write_all(*stream,
                             std::string_view("HTTP/1.1 200 Connection established\r\n\r\n"));
          // Both directions use this socket from separate coroutines, and shared ownership keeps
          // it alive until the later one ends.
          auto up = std::make_shared<tcp::socket>(std::move(upstream));
          auto down = stream;
          auto conn_ref = conn;
          // Copies from upstream to the client. At the end it shuts down the sending side, so the
          // client sees the end of the stream, and wakes the other direction.
          auto pump = [](std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                         std::shared_ptr<Conn> c) -> asio::awaitable<void> {
            char buf[16384];
            while (true) {
              auto [e, n] = co_await from->async_read_some(asio::buffer(buf),
                                                           asio::as_tuple(asio::use_awaitable));
              if (n > 0) {
                auto [we, wn] = co_await asio::async_write(*to, asio::buffer(buf, n),
                                                           asio::as_tuple(asio::use_awaitable));
                if (we) break;
              }
              if (e) break;
            }
            boost::system::error_code ignored;
            to->shutdown(tcp::socket::shutdown_send, ignored);
            c->notify();
          };
          asio::co_spawn(up->get_executor(), pump(up, down, conn_ref), asio::detached);
          while (true) {
            if (!conn->in.empty()) {
              // The reader already owns reading from the client, so this direction drains its
              // buffer instead of reading the socket. The bytes are moved out first because the
              // reader may append more during the write.
              std::string out = std::move(conn->in);
              conn->in.clear();
              auto [we, wn] = co_await asio::async_write(*up, asio::buffer(out),
                                                         asio::as_tuple(asio::use_awaitable));
              if (we) break;
              // What the reader brought in during the write woke nobody: look again first.
              continue;
            }
            if (conn->closed) break;
            if (!up->is_open()) break;
            co_await conn->wait();
          }
          boost::system::error_code ignored;
          // Passes the client's end of stream on to the upstream server.
          up->shutdown(tcp::socket::shutdown_send, ignored);
          break;
        }
      }

      // Control requests are answered before the log and the routes are touched, so a test that
      // drives the server over HTTP does not see its own control traffic.
      if (path.starts_with("/__mock/")) {
        Reply answer = Reply::text(404, "no such control route");
        if (path == "/__mock/script" && req.logged.method == "POST") {
          auto doc = json::parse(req.logged.body);
          if (!doc) {
            answer = Reply::text(400, doc.error().message());
          } else if (auto applied = server.apply_script(*doc); !applied) {
            answer = Reply::text(400, applied.error());
          } else {
            answer = Reply::json(200, Json{{"ok", true}});
          }
        } else if (path == "/__mock/requests" && req.logged.method == "GET") {
          Json all = Json::array();
          {
            std::lock_guard lock(server.mutex);
            for (const auto& l : server.log) all.push_back(l.to_json());
          }
          answer = Reply::json(200, all);
        } else if (path == "/__mock/received" && req.logged.method == "GET") {
          // Gives just the arrival times, which spares a client that measures timing from fetching
          // all bodies and headers.
          Json times = Json::array();
          {
            std::lock_guard lock(server.mutex);
            for (const auto& l : server.log) times.push_back(l.received_us);
          }
          answer = Reply::json(200, times);
        } else if (path == "/__mock/requests" && req.logged.method == "DELETE") {
          std::lock_guard lock(server.mutex);
          server.log.clear();
          answer = Reply::json(200, Json{{"ok", true}});
        }
        if (!co_await play(*stream, *conn, answer, req.keep_alive, false)) break;
        continue;
      }

      {
        // Logged before the reply is played, so a test that has received its answer will find the
        // request in the log.
        std::lock_guard lock(server.mutex);
        server.log.push_back(req.logged);
      }
      auto reply = server.take_reply(req.logged.method, path);
      // A request without a script gets 404 and is still in the log.
      Reply r = reply ? std::move(*reply) : Reply::text(404, "no route");
      if (!co_await play(*stream, *conn, r, req.keep_alive, req.logged.method == "HEAD")) break;
    }
  } catch (const std::exception&) {
    // A peer that went away mid-write ends the connection; nothing to report.
  }
  boost::system::error_code ec;
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    // No close_notify: a cut must look like a cut.
  }
  // Closing the socket makes the reader's pending read fail, which sets `closed` and lets the wait
  // below finish.
  lowest(*stream).shutdown(tcp::socket::shutdown_both, ec);
  lowest(*stream).close(ec);
  // Let the reader notice the close before the stream goes away.
  while (!conn->closed) co_await conn->wait();
  // Counted down last, so the number falls after the reader has ended and the socket is closed.
  server.open.fetch_sub(1);
}

asio::awaitable<void> MockModelServer::Impl::accept_loop() {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // An aborted accept means the acceptor was closed and ends the loop; other errors concern a
      // single connection attempt, and accepting goes on.
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // Without this, small parts could be held back and merged, which would blur the scripted
    // timing.
    socket.set_option(tcp::no_delay(true), ec);
    // Connections are numbered from 1, in the order they were accepted.
    const std::uint64_t number = accepted.fetch_add(1) + 1;
    open.fetch_add(1);
    if (!tls) {
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      asio::co_spawn(io, serve(*this, s, number, std::string()), asio::detached);
      continue;
    }
    auto s = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), *tls);
    // The handshake has its own coroutine, so a slow client does not hold up the accept loop. Its
    // inputs are parameters and not captures, because parameters are kept in the coroutine frame
    // while the lambda object is gone after this iteration.
    auto handshake = [](Impl& self, std::shared_ptr<ssl::stream<tcp::socket>> s,
                        std::uint64_t number) -> asio::awaitable<void> {
      auto [hec] = co_await s->async_handshake(ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
      // serve() will not run for this connection, so the open count is taken back here.
      if (hec) {
        boost::system::error_code ignored;
        s->lowest_layer().close(ignored);
        self.open.fetch_sub(1);
        co_return;
      }
      // Null when the client named no server; the log then shows an empty name.
      const char* name = SSL_get_servername(s->native_handle(), TLSEXT_NAMETYPE_host_name);
      std::string server_name;
      if (name != nullptr) server_name = name;
      co_await serve(self, s, number, std::move(server_name));
    };
    asio::co_spawn(io, handshake(*this, s, number), asio::detached);
  }
}

namespace {

// Runs during the handshake and switches to the certificate whose names include the one the client
// asked for. Identity 0 is the default and is skipped, so identity `i` uses name_contexts[i - 1].
// An unknown name is not refused: the default certificate is presented, and judging the mismatch
// is left to the client.
int select_identity(SSL* ssl, int*, void* arg) {
  auto& impl = *static_cast<MockModelServer::Impl*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return SSL_TLSEXT_ERR_OK;
  for (std::size_t i = 1; i < impl.options.tls.size(); ++i)
    for (const auto& n : impl.options.tls[i].names)
      if (text::equals_ascii_ci(n, name)) {
        SSL_set_SSL_CTX(ssl, impl.name_contexts[i - 1]->native_handle());
        return SSL_TLSEXT_ERR_OK;
      }
  return SSL_TLSEXT_ERR_OK;
}

// The calls without an error code throw if a file cannot be read, so a bad identity makes start()
// fail.
std::unique_ptr<ssl::context> context_for(const TlsIdentity& id) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(id.cert_file.string());
  ctx->use_private_key_file(id.key_file.string(), ssl::context::pem);
  return ctx;
}

}  // namespace

MockModelServer::MockModelServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Sets up TLS, listens, queues the accept loop and then starts the thread. The order matters: the
// thread reads this state without a lock, and run() would return at once if no work were queued.
// Setup errors leave as exceptions.
std::unique_ptr<MockModelServer> MockModelServer::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (!impl->options.tls.empty()) {
    impl->tls.emplace(ssl::context::tls_server);
    impl->tls->use_certificate_chain_file(impl->options.tls[0].cert_file.string());
    impl->tls->use_private_key_file(impl->options.tls[0].key_file.string(), ssl::context::pem);
    for (std::size_t i = 1; i < impl->options.tls.size(); ++i)
      impl->name_contexts.push_back(context_for(impl->options.tls[i]));
    SSL_CTX_set_tlsext_servername_callback(impl->tls->native_handle(), &select_identity);
    // The callback keeps a raw pointer to the Impl. It stays valid because later moves transfer
    // just the owning pointer and not the object.
    SSL_CTX_set_tlsext_servername_arg(impl->tls->native_handle(), impl.get());
  }
  // Port 0 lets the system choose a free port, so servers in parallel tests do not collide; the
  // actual number is read back after listening.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(ep);
  impl->acceptor.listen(4096);
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<MockModelServer>(new MockModelServer(std::move(impl)));
}

// stop() makes run() return without waiting for open connections, and joining before the members
// are destroyed keeps the thread from using them afterwards. Replies that are still being played
// are abandoned.
MockModelServer::~MockModelServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t MockModelServer::port() const {
  return impl_->port;
}

std::string MockModelServer::base_url() const {
  // The address is given literally, which matches the IP entry that issue() puts into its
  // certificates.
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", impl_->port);
}

// Replaces what was queued for this route instead of adding to it. With an empty list the route
// answers 404, the same as an unknown one.
void MockModelServer::script(std::string method, std::string path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}].replies = std::deque<Reply>(
      std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

std::expected<void, std::string> MockModelServer::script_json(const Json& document) {
  return impl_->apply_script(document);
}

void MockModelServer::clear_routes() {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.clear();
}

// Returns a copy made under the lock, so the caller can go through it while more requests arrive.
std::vector<LoggedRequest> MockModelServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void MockModelServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

std::uint64_t MockModelServer::connections_accepted() const {
  return impl_->accepted.load();
}
std::uint64_t MockModelServer::open_connections() const {
  // Includes connections still in their TLS handshake. The count may lag briefly behind a client
  // that has just closed, so a test should poll it.
  return impl_->open.load();
}

}  // namespace tarnwick::testing
