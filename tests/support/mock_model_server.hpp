// The loopback model service the tests start: our own HTTP/1.1 server on Boost.Asio, on a
// thread of its own, bound to 127.0.0.1 on a free port, optionally behind TLS with
// certificates of a test CA made by `openssl` when first needed.
//
// It logs every request (method, raw target, headers in order, body bytes, TLS server name)
// and plays scripted replies per route: a status, headers in order and raw body parts with
// delays, or Anthropic /v1/messages and OpenAI /v1/chat/completions event streams made from
// a reply description. Faults: delays and stalls before the status, a close or a reset
// instead of an answer, a body cut or reset mid-stream or stalled forever, one-byte chunks,
// malformed lines, in-stream error events, a stream without the end of its message, events
// after that end. It is also a logging CONNECT proxy to loopback targets (and names mapped to
// loopback ports).
//
// Routes keep a queue of replies: each request takes the first, and the last one stays to
// answer every later request. A request without a route gets 404 "no route".
//
// Control routes (also what the standalone tool exposes): POST /__mock/script with
// {"routes": [{"method": "POST", "path": "/v1/messages", "replies": [reply, ...]}],
// "reset": bool}, GET /__mock/requests (the log as JSON), GET /__mock/received (only when each
// logged request arrived, for benchmarks), DELETE /__mock/requests. They are not logged. The JSON
// form of a reply is described at `Reply::from_json`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace tarnwick::testing {

using Millis = std::chrono::milliseconds;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A certificate and key for the server, with the DNS names it is valid for.
struct TlsIdentity {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  std::vector<std::string> names;
};

// A certificate authority for tests, made with the `openssl` program in a fresh directory.
class TestCa {
 public:
  static std::expected<TestCa, std::string> create(std::filesystem::path dir,
                                                   std::string common_name = "tarnwick test CA");
  // One CA per test process, in a temporary directory (made on first use).
  static const TestCa& shared();

  // The CA certificate (PEM), what clients add to their trusted roots.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // A server certificate valid for `names` (DNS names) and for 127.0.0.1.
  std::expected<TlsIdentity, std::string> issue(std::vector<std::string> names) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path ca_key_;
};

// One piece of a reply body, sent after waiting `delay`.
struct Part {
  std::string bytes;
  Millis delay{0};
};

struct Reply {
  // What happens before the status line.
  enum class Start { Answer, Stall, Close, Reset };
  // How the body is delimited: chunked transfer coding (each part one chunk), a
  // content-length of all parts, or the end of the connection.
  enum class Framing { Chunked, Length, Close };
  // How the body ends: properly, cut short (the connection closes mid-body), reset, or
  // never (the connection stays open, silent).
  enum class Ending { Complete, Cut, Reset, Stall };

  Millis delay{0};  // before the status line
  Start start = Start::Answer;
  int status = 200;
  std::string reason;  // empty: the usual phrase
  HeaderList headers;  // in order; framing headers are added after them
  std::vector<Part> parts;
  Framing framing = Framing::Chunked;
  Ending ending = Ending::Complete;

  // A whole body with one content type.
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply json(int status, const Json& body);

  // JSON form: {"status": 200, "reason": "", "headers": [["name", "value"], ...],
  // "body": "text" | "parts": [{"data": "text", "delay_ms": 0}, ...],
  // "framing": "chunked"|"length"|"close", "ending": "complete"|"cut"|"reset"|"stall",
  // "start": "answer"|"stall"|"close"|"reset", "delay_ms": 0}, or a stream reply:
  // {"anthropic": StreamReply, ...} / {"openai": StreamReply, ...} with the stream options
  // "chunk_bytes" (0: one part per event), "whole" (one part), "event_delay_ms", "ending".
  static std::expected<Reply, std::string> from_json(const Json& value);
};

// A model reply to be streamed in one protocol's events.
struct StreamReply {
  struct Item {
    enum class Kind { Text, Thinking, RedactedThinking, ToolCall };
    Kind kind = Kind::Text;
    std::string text;       // text, thinking, or redacted data
    std::string signature;  // thinking
    std::string id;         // tool call
    std::string name;       // tool call
    std::string arguments;  // tool call: the JSON text of the input
  };
  std::string model = "mock-model";
  std::vector<Item> items;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // Anthropic: prompt tokens written to and read from the service's cache, reported in
  // "message_start" beside `input_tokens` when not zero.
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  // Anthropic: members added to the usage of "message_delta" (a later report).
  Json delta_usage = Json::object();
  // The protocol's own stop word; empty: "end_turn"/"stop", or "tool_use"/"tool_calls" when
  // the reply calls a tool.
  std::string stop_reason;
  // Texts and arguments are sent in deltas of this many bytes (0: whole).
  std::size_t delta_bytes = 0;
  // Raw lines sent before the first event (malformed lines, comments).
  std::vector<std::string> junk_lines;
  // An in-stream error event sent after the items (before the end of the message).
  std::optional<Json> error;
  // Leave out the end of the message: the stop reason and what follows it ("message_delta"
  // and "message_stop"; the finish chunk, the usage chunk and "[DONE]").
  bool without_end = false;
  // Raw texts sent after the end of the message (or where it would be), each as given: more
  // events a service should not have sent, a stray "data: [DONE]".
  std::vector<std::string> after_end;

  static StreamReply text(std::string text, std::string model = "mock-model");
  StreamReply& with_text(std::string t);
  StreamReply& with_thinking(std::string t, std::string signature);
  StreamReply& with_tool_call(std::string id, std::string name, std::string arguments);

  static std::expected<StreamReply, std::string> from_json(const Json& value);
};

// The events of a stream, each a complete server-sent event text.
std::vector<std::string> anthropic_events(const StreamReply& reply);
std::vector<std::string> openai_events(const StreamReply& reply);

struct StreamOptions {
  std::size_t chunk_bytes = 0;  // 0: one part per event
  bool whole = false;           // everything in one part
  Millis event_delay{0};        // before each part
  Reply::Ending ending = Reply::Ending::Complete;
};
// A 200 text/event-stream reply carrying `events`.
Reply sse_reply(const std::vector<std::string>& events, StreamOptions options = {});
inline Reply anthropic_reply(const StreamReply& r, StreamOptions o = {}) {
  return sse_reply(anthropic_events(r), o);
}
inline Reply openai_reply(const StreamReply& r, StreamOptions o = {}) {
  return sse_reply(openai_events(r), o);
}

struct LoggedRequest {
  std::string method;
  std::string target;  // as sent (absolute form through a proxy, authority form for CONNECT)
  std::string version;
  HeaderList headers;            // in order, names as sent
  std::string body;              // decoded from chunked coding when it was chunked
  std::string server_name;       // TLS server name indication, if any
  std::uint64_t connection = 0;  // which accepted connection carried it (1, 2, ...)
  // When the whole request had arrived: microseconds of the monotonic clock (CLOCK_MONOTONIC,
  // which other processes of the machine read alike).
  std::int64_t received_us = 0;

  // The first header called `name` (ASCII case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
  Json to_json() const;
};

class MockModelServer {
 public:
  struct Options {
    // Serve TLS with these identities; the first is the default, the others are chosen by
    // the server name the client sends.
    std::vector<TlsIdentity> tls;
    // CONNECT targets "name:port" mapped to a loopback port (besides 127.0.0.1, localhost and
    // ::1, which are always reachable).
    std::map<std::string, std::uint16_t> connect_targets;
  };

  static std::unique_ptr<MockModelServer> start(Options options);
  static std::unique_ptr<MockModelServer> start() { return start(Options{}); }
  ~MockModelServer();
  MockModelServer(const MockModelServer&) = delete;
  MockModelServer& operator=(const MockModelServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:port" or "https://127.0.0.1:port".
  std::string base_url() const;

  // Replaces the route's replies.
  void script(std::string method, std::string path, std::vector<Reply> replies);
  void script(std::string method, std::string path, Reply reply) {
    script(std::move(method), std::move(path), std::vector<Reply>{std::move(reply)});
  }
  // Applies a POST /__mock/script document.
  std::expected<void, std::string> script_json(const Json& document);
  void clear_routes();

  std::vector<LoggedRequest> requests() const;
  void clear_requests();

  // Connections accepted so far, and those still open.
  std::uint64_t connections_accepted() const;
  std::uint64_t open_connections() const;

  struct Impl;

 private:
  explicit MockModelServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing
