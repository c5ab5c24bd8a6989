// The HTTP transport, the endpoint and the streamed call against the loopback model service.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "persistence/temp_dir.hpp"
#include "providers/exchange.hpp"
#include "providers/json_reads.hpp"
#include "providers/stream.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"
#include "scoped_env.hpp"
#include "support/gzip.hpp"
#include "support/mock_model_server.hpp"

// posix_spawn at the end of the file passes this on, so that nghttpx starts with the environment
// of the test process. POSIX leaves the declaration to the program.
extern char** environ;

namespace tarnwick::providers {
namespace {

using namespace std::chrono_literals;
using runtime::testing::run_sync;
using tarnwick::testing::gzip;
using tarnwick::testing::Millis;
using tarnwick::testing::MockModelServer;
using tarnwick::testing::Part;
using tarnwick::testing::Reply;
using tarnwick::testing::TestCa;
using K = RequestErrorKind;

// A minimal protocol for the transport tests: {"text": ...} adds text, {"fail": ...} ends the
// call with an error of the decoder's.
std::optional<ProviderError> test_decode(const EventJson& event, ResponseBuilder& b) {
  const reads::EventValue e = event;
  // Text is added before "fail" is looked at, so an event with both members would add its text and
  // then end the call. An event with neither changes nothing and the stream goes on.
  if (auto text = reads::string_at(e, "text")) b.add_text(*text);
  if (reads::member(e, "fail")) return ProviderError::rate_limited(529, std::nullopt, "overloaded");
  return std::nullopt;
}

// One event as the service sends it: the JSON in compact form on a single data line, then the
// blank line that ends the event. For "a" that is data: {"text":"a"} and two line feeds.
std::string event(std::string_view text) {
  return "data: " + json::compact(Json{{"text", text}}) + "\n\n";
}

// The texts as events, then the end of the stream.
Reply stream_of(std::vector<std::string> texts, Millis delay = Millis{0}) {
  // The delay goes to each text's part, while the closing [DONE] has none. That last part must
  // stay last: unfinished() drops it with pop_back, and FailedStatusesAreClassified inserts its
  // failing event just before it.
  Reply r;
  r.headers = {{"content-type", "text/event-stream"}};
  for (auto& t : texts) r.parts.push_back(Part{event(t), delay});
  r.parts.push_back(Part{"data: [DONE]\n\n", Millis{0}});
  return r;
}

// The texts as events without the end of the message: whatever happens next decides.
Reply unfinished(std::vector<std::string> texts) {
  Reply r = stream_of(std::move(texts));
  r.parts.pop_back();
  return r;
}

// Collects the text chunks of one call in order. The vector and the mutex are held by shared
// pointers, and the sink captures copies of these instead of `this`, so it stays valid even if it
// outlives the Recorder. The lock lets the test read while a callback on another thread may still
// be adding.
struct Recorder {
  std::shared_ptr<std::vector<std::string>> chunks = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  OnStreamEvent sink() const {
    auto c = chunks;
    auto m = mutex;
    return on_stream_event([c, m](const StreamEvent& e) {
      std::lock_guard lock(*m);
      if (const auto* t = e.get_if<StreamEvent::TextChunk>()) c->push_back(t->text);
    });
  }
  std::vector<std::string> get() const {
    std::lock_guard lock(*mutex);
    return *chunks;
  }
};

// Each test gets a service of its own, so its request log and its count of accepted connections
// start from nothing, and exact numbers can be expected of both.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = MockModelServer::start(); }

  // The environment is an empty map by default, so proxy or certificate variables set on the
  // machine do not reach the tests through it. Creation is expected to succeed even for a key with
  // control bytes: KeysAreNeverSentWithControlBytesNorEchoed relies on the refusal coming from the
  // call.
  Endpoint endpoint(std::string key = "sk-test", Environment env = Environment::from_map({})) {
    auto e = Endpoint::create(std::move(key), server_->base_url(), env);
    EXPECT_TRUE(e.has_value());
    return std::move(*e);
  }

  // Blocks until the streamed call has ended and returns its result. The body is {"q":1} for each
  // path, which the redirect test compares at every hop.
  ResponseResult call(const Endpoint& ep, OnStreamEvent sink = ignore_stream_events(),
                      std::string path = "/v1/test") {
    auto request = ep.post(path, Json{{"q", 1}});
    return run_sync(stream_response(ep, std::move(request), nullptr, &test_decode,
                                    DoneLine::EndsTheMessage, std::move(sink)));
  }

  // `n` calls started at once, each answering whether it succeeded.
  std::vector<std::future<bool>> start_calls(int n) {
    auto ep = endpoint();
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < n; ++i) {
      // The endpoint is a by-value parameter and nothing is captured: a coroutine keeps its
      // parameters in its own frame, but captures would live in the lambda object, which is gone
      // after this loop turn while the call still runs.
      auto one = [](Endpoint ep) -> boost::asio::awaitable<bool> {
        auto request = ep.post("/v1/test", Json::object());
        auto result = co_await stream_response(ep, std::move(request), nullptr, &test_decode,
                                               DoneLine::EndsTheMessage, ignore_stream_events());
        co_return result.has_value();
      };
      // Each call has a strand of its own, so the calls can run side by side instead of queueing
      // on one strand. The future lets the test thread wait without being part of the executor.
      calls.push_back(boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                                            one(ep), boost::asio::use_future));
    }
    return calls;
  }

  std::unique_ptr<MockModelServer> server_;
};

// Joins the text blocks in order and skips blocks of other kinds, so "first" and "second" compare
// as "firstsecond" however the builder divided them.
std::string text_of(const ModelResponse& r) {
  std::string out;
  for (const auto& b : r.content)
    if (const auto* t = b.get_if<ContentBlock::Text>()) out += t->text;
  return out;
}

TEST_F(TransportTest, StreamsTextBeforeTheLastChunkIsSent) {
  Reply r = stream_of({"first", "second"});
  // Only the second text waits. The first should therefore arrive well under 500 ms while the
  // whole call takes at least 600 ms; a transport that held the body back until its end would
  // report both at about 600 ms.
  r.parts[1].delay = 600ms;
  server_->script("POST", "/v1/test", r);
  auto ep = endpoint();
  auto started = std::chrono::steady_clock::now();
  auto first_at = std::make_shared<std::atomic<std::int64_t>>(-1);
  auto sink = on_stream_event([first_at, started](const StreamEvent&) {
    // Only the first event finds -1 and stores its time; later ones fail the exchange and leave
    // the value. `expected` is set anew on each event because a failed exchange overwrites it with
    // the stored time, and the next attempt would then succeed.
    std::int64_t expected = -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    first_at->compare_exchange_strong(expected, ms);
  });
  auto result = call(ep, sink);
  auto total = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(text_of(*result), "firstsecond");
  EXPECT_GE(total, 600ms);
  EXPECT_GE(first_at->load(), 0);
  EXPECT_LT(first_at->load(), 500) << "the first text arrived only with the last chunk";
}

TEST_F(TransportTest, TheRequestAsTheServiceSawIt) {
  server_->script("POST", "/v1/test", stream_of({"ok"}));
  auto ep = endpoint();
  auto request = ep.post("/v1/test", Json{{"b", 2}, {"a", "x"}});
  request.headers.push_back({"x-api-key", "sk-test"});
  auto result = run_sync(stream_response(ep, std::move(request), nullptr, &test_decode,
                                         DoneLine::EndsTheMessage, ignore_stream_events()));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  auto log = server_->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/v1/test");
  // The members were given as b, a and arrive as a, b: the body is written with sorted keys. These
  // are 15 bytes, which is the Content-Length expected below.
  EXPECT_EQ(log[0].body, R"({"a":"x","b":2})");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(server_->port())},
      {"content-type", "application/json"},
      {"x-api-key", "sk-test"},
      {"Content-Length", "15"},
  };
  // The whole list is compared, order included, so a header added by default, such as User-Agent
  // or Accept, fails the test just as a missing one does.
  EXPECT_EQ(log[0].headers, expected);
}

TEST_F(TransportTest, OneByteChunksMalformedLinesAndEmptyBodies) {
  Reply whole = stream_of({"a", "b", "c"});
  Reply bytes;
  bytes.headers = whole.headers;
  // Three lines the reader has to pass over without ending the call: a comment, an event name, and
  // data that is not JSON. The result must still equal that of the plain stream.
  std::string all = ": comment\nevent: x\ndata: nope\n\n";
  for (auto& p : whole.parts) all += p.bytes;
  all += "data: {\"text\":\"lost\"}";  // no final line feed: never read
  // One byte per part puts a break inside every line, every JSON value and between the two line
  // feeds that end an event, so the reader has to carry its state from one chunk to the next.
  for (char c : all) bytes.parts.push_back(Part{std::string(1, c), Millis{0}});
  server_->script("POST", "/v1/whole", whole);
  server_->script("POST", "/v1/bytes", bytes);
  Reply empty;
  empty.framing = Reply::Framing::Length;
  server_->script("POST", "/v1/empty", empty);
  auto ep = endpoint();
  Recorder rec;
  auto a = call(ep, ignore_stream_events(), "/v1/whole");
  auto b = call(ep, rec.sink(), "/v1/bytes");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(text_of(*b), "abc");
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"a", "b", "c"}));
  // An empty body never reached the end of a message.
  auto e = call(ep, ignore_stream_events(), "/v1/empty");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), K::StreamInterrupted);
}

TEST_F(TransportTest, FailedStatusesAreClassified) {
  struct Case {
    std::string name;
    Reply reply;
    K kind;
    // An empty status is not compared at all, as for the 401 case. An empty `retry` is compared:
    // it demands that the error names no waiting time.
    std::optional<std::uint16_t> status;
    std::optional<std::chrono::seconds> retry;
    bool retryable = false;
  };
  Reply limited = Reply::text(429, "slow down");
  limited.headers.emplace_back("Retry-After", "3");
  Reply overloaded = Reply::text(529, "");
  // A byte order mark and "rate limit" in UTF-16, low byte first: 2 + 10 * 2 = 22 bytes. The
  // length is given because the text holds zero bytes, at which a plain C string would end. The
  // case expects RateLimited despite status 400, so the decoded text of the body must take part in
  // the classification.
  Reply utf16 = Reply::text(400, std::string("\xFF\xFEr\0a\0t\0e\0 \0l\0i\0m\0i\0t\0", 22));
  const Case cases[] = {
      {"429", limited, K::RateLimited, 429, std::chrono::seconds(3)},
      {"529", overloaded, K::RateLimited, 529, std::nullopt},
      {"503", Reply::text(503, "busy"), K::StatusUnclassified, 503, std::nullopt, true},
      {"400", Reply::text(400, "bad"), K::StatusUnclassified, 400, std::nullopt, false},
      {"401", Reply::text(401, "who"), K::AuthenticationFailed, std::nullopt, std::nullopt},
      {"utf16", utf16, K::RateLimited, 400, std::nullopt},
      {"304", Reply::text(304, ""), K::StatusUnclassified, 304, std::nullopt, false},
      {"stream error", stream_of({"x"}), K::RateLimited, 529, std::nullopt},
  };
  for (const auto& c : cases) {
    Reply reply = c.reply;
    // The failing event goes in just before [DONE], the last part. Behind it, the message would
    // already have ended and the call would succeed. The expected 529 comes from test_decode, not
    // from the HTTP status of the reply.
    if (c.name == "stream error")
      reply.parts.insert(reply.parts.end() - 1, Part{"data: {\"fail\":1}\n\n", Millis{0}});
    server_->script("POST", "/v1/test", reply);
    auto r = call(endpoint());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    if (c.status) EXPECT_EQ(r.error().status(), c.status) << c.name;
    EXPECT_EQ(r.error().retry_after(), c.retry) << c.name;
    EXPECT_EQ(r.error().retryable(), c.retryable) << c.name;
  }
}

TEST_F(TransportTest, ConnectionFaults) {
  struct Case {
    std::string name;
    Reply reply;
    K kind;
  };
  Reply no_answer;
  no_answer.start = Reply::Start::Close;
  Reply reset_first;
  reset_first.start = Reply::Start::Reset;
  Reply cut = unfinished({"a", "b"});
  cut.ending = Reply::Ending::Cut;
  Reply reset_mid = unfinished({"a", "b"});
  reset_mid.ending = Reply::Ending::Reset;
  Reply cut_length = unfinished({"a"});
  cut_length.framing = Reply::Framing::Length;
  cut_length.ending = Reply::Ending::Cut;
  // The kind depends on how far the reply got: a fault before the status is ConnectionFailed, a
  // fault after the stream began is StreamInterrupted. Callers can tell from it whether part of an
  // answer may already have been delivered.
  const Case cases[] = {
      {"no answer", no_answer, K::ConnectionFailed},
      {"reset before the status", reset_first, K::ConnectionFailed},
      {"cut mid-stream", cut, K::StreamInterrupted},
      {"reset mid-stream", reset_mid, K::StreamInterrupted},
      {"cut content-length", cut_length, K::StreamInterrupted},
  };
  for (const auto& c : cases) {
    server_->script("POST", "/v1/test", c.reply);
    Recorder rec;
    auto r = call(endpoint(), rec.sink());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
  }
  // Nothing listening at all.
  auto closed = Endpoint::create("k", "http://127.0.0.1:1", Environment::from_map({}));
  auto r =
      run_sync(stream_response(*closed, closed->post("/x", Json::object()), nullptr, &test_decode,
                               DoneLine::EndsTheMessage, ignore_stream_events()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), K::ConnectionFailed);
  // Creating an endpoint accepts text that is not a URL; the fault shows only when a request is
  // sent, and then as the same kind as an unreachable service.
  auto bad = Endpoint::create("k", "not a url", Environment::from_map({}));
  r = run_sync(stream_response(*bad, bad->post("/x", Json::object()), nullptr, &test_decode,
                               DoneLine::EndsTheMessage, ignore_stream_events()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), K::ConnectionFailed);
}

TEST_F(TransportTest, StallsEndWithinTheTimeout) {
  struct Case {
    std::string name;
    Reply reply;
    K kind;
  };
  Reply before;
  before.start = Reply::Start::Stall;
  Reply after = unfinished({"a"});
  after.ending = Reply::Ending::Stall;
  for (const auto& c :
       {Case{"before", before, K::ConnectionFailed}, Case{"after", after, K::StreamInterrupted}}) {
    server_->script("POST", "/v1/test", c.reply);
    auto ep = endpoint();
    // One timeout covers both silences: waiting for a status that never comes, and waiting for
    // more of a stream that has begun. The upper bound below leaves a second beyond these 300 ms
    // for a loaded machine.
    ASSERT_TRUE(ep.set_timeout(300ms).has_value());
    auto started = std::chrono::steady_clock::now();
    auto r = call(ep);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    EXPECT_LT(took, 1300ms) << c.name;
    // The transfer's clock counts whole milliseconds from a moment a little before ours.
    EXPECT_GE(took, 295ms) << c.name;
  }
}

TEST_F(TransportTest, RedirectsFollowOnlySameOrigin307And308) {
  auto base = server_->base_url();
  auto redirect = [](int status, std::string to) {
    Reply r = Reply::text(status, "moved");
    r.headers.emplace_back("location", std::move(to));
    return r;
  };
  // A chain of two allowed hops: /v1/a leads by a relative location to /v1/b, which leads by an
  // absolute one to /v1/test. That makes three requests in the log, and each must still be a POST
  // with the original body.
  server_->script("POST", "/v1/a", redirect(307, "/v1/b"));
  server_->script("POST", "/v1/b", redirect(308, base + "/v1/test"));
  server_->script("POST", "/v1/test", stream_of({"ok"}));
  auto ep = endpoint();
  auto r = call(ep, ignore_stream_events(), "/v1/a");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto log = server_->requests();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& l : log) {
    EXPECT_EQ(l.method, "POST");
    EXPECT_EQ(l.body, R"({"q":1})");
  }

  struct Case {
    Reply reply;
    std::string message;
  };
  auto other = MockModelServer::start();
  // The first two stay on the same origin and are refused for their status. The others are 307 but
  // leave the origin by port, by scheme or by host. A relative location appears resolved against
  // the base in the message, and the user name and password of the last one must not appear.
  const Case refused[] = {
      {redirect(302, "/v1/test"), "redirect to " + base + "/v1/test not followed: moved"},
      {redirect(301, "/v1/test"), "redirect to " + base + "/v1/test not followed: moved"},
      {redirect(307, other->base_url() + "/v1/test"),
       "redirect to " + other->base_url() + "/v1/test not followed: moved"},
      {redirect(307, "https://127.0.0.1:" + std::to_string(server_->port()) + "/v1/test"),
       "redirect to https://127.0.0.1:" + std::to_string(server_->port()) +
           "/v1/test not followed: moved"},
      {redirect(307, "http://user:pw@127.0.0.2/x"),
       "redirect to http://127.0.0.2/x not followed: moved"},
  };
  for (const auto& c : refused) {
    server_->script("POST", "/v1/r", c.reply);
    auto e = call(ep, ignore_stream_events(), "/v1/r");
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), K::StatusUnclassified);
    EXPECT_FALSE(e.error().retryable());
    EXPECT_EQ(e.error().detail(), c.message);
  }
  // The refused target must not have been contacted at all; an error alone would not show that.
  EXPECT_TRUE(other->requests().empty());

  // A loop stops after ten hops.
  server_->clear_requests();
  server_->script("POST", "/v1/loop", redirect(307, "/v1/loop"));
  auto loop = call(ep, ignore_stream_events(), "/v1/loop");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().status(), 307);
  // The first request and ten followed redirects make 11. The eleventh reply is not followed, and
  // its 307 is the status of the error.
  EXPECT_EQ(server_->requests().size(), 11u);
}

TEST_F(TransportTest, KeysAreNeverSentWithControlBytesNorEchoed) {
  server_->script("POST", "/v1/test", stream_of({"ok"}));
  // A line break that would start a header of its own, a zero byte and DEL (0x7f). The second key
  // needs its length of 4, or it would end at the zero byte and be the harmless "sk".
  for (std::string key :
       {std::string("sk\r\nx-injected: 1"), std::string("sk\0x", 4), std::string("sk\x7f")}) {
    auto r = call(endpoint(key));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), K::ProviderUnrecognized);
    EXPECT_EQ(r.error().message(), "the API key contains a control character and cannot be sent");
  }
  // Refused before sending: the service had a good reply ready and saw no request.
  EXPECT_TRUE(server_->requests().empty());

  // Here the key itself is fine, but the service repeats it in its error text. The message keeps
  // the rest of that text and puts [redacted] in the key's place.
  server_->script("POST", "/v1/test", Reply::text(401, "invalid x-api-key sk-secret-1"));
  auto r = call(endpoint("sk-secret-1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Authentication failed: invalid x-api-key [redacted]");
}

TEST_F(TransportTest, MemoryIsBounded) {
  // An error body of 3 MiB is cut, not refused: the detail holds exactly kMaxErrorBody bytes and
  // the call still reports its error.
  server_->script("POST", "/v1/test", Reply::text(400, std::string(3 << 20, 'x')));
  auto r = call(endpoint());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail().size(), kMaxErrorBody);

  Reply long_line;
  long_line.headers = {{"content-type", "text/event-stream"}};
  std::string piece(1 << 20, 'y');
  long_line.parts.push_back(Part{"data: ", Millis{0}});
  // One data line of 65 MiB without a line feed: 65 pieces of 1 MiB each after the "data: "
  // prefix. The call has to end with an error instead of a result.
  for (int i = 0; i < 65; ++i) long_line.parts.push_back(Part{piece, Millis{0}});
  server_->script("POST", "/v1/test", long_line);
  r = call(endpoint());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), K::StreamInterrupted);
}

// A reader slower than the body: the transfer pauses once `max_buffered` bytes wait and goes
// on as they are read, and every byte arrives in order, also when the service sent the whole
// body (a compressed one: a few KiB that decode to MiB) long before the reader caught up.
void expect_whole_bodies(MockModelServer& server, const std::string& ca_file) {
  std::string body;
  // Each line is 14 bytes, so the loop stops after 449390 lines, at 6291460 bytes, the first
  // length not below 6 MiB. The running number makes every line different, so a part lost,
  // repeated or out of place shows in the comparison.
  for (int i = 0; body.size() < (6 << 20); ++i) body += fmt::format("line {:08}\n", i);
  struct Case {
    const char* name;
    bool compressed;
    Reply::Framing framing;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {{"plain, chunked", false, Reply::Framing::Chunked, 1ms},
                        {"plain, length", false, Reply::Framing::Length, 1ms},
                        {"gzip, length", true, Reply::Framing::Length, 1ms},
                        {"gzip, chunked", true, Reply::Framing::Chunked, 1ms},
                        {"gzip, length, read at once", true, Reply::Framing::Length, 0ms}};
  auto read = [](http::Request r,
                 std::chrono::milliseconds pause) -> boost::asio::awaitable<std::string> {
    auto sent = co_await http::send(std::move(r));
    if (!sent) co_return "failed: " + sent.error().message();
    std::string got;
    while (true) {
      // There are three outcomes: an error, an empty optional at the end of the body, or a chunk.
      // The error must be tested first, because only a successful result may be dereferenced to
      // look for the end.
      auto chunk = co_await sent->next_chunk();
      if (!chunk) co_return "failed: " + chunk.error().message();
      if (!*chunk) break;
      got += **chunk;
      // Sleeping between chunks is what makes this reader slower than the service. With a pause of
      // 0 the case reads as fast as it can.
      if (pause.count() > 0) co_await runtime::sleep_for(pause);
    }
    co_return got;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Reply::text(200, c.compressed ? gzip(body) : body);
    r.framing = c.framing;
    if (c.compressed) r.headers.push_back({"Content-Encoding", "gzip"});
    server.script("GET", "/big", r);
    for (int i = 0; i < 4; ++i) {
      http::Request request;
      request.url = server.base_url() + "/big";
      request.ca_file = ca_file;
      // 64 KiB is about a 96th of the body, so a slow reader makes the transfer pause and go on
      // many times. The case read at once keeps the default limit.
      if (c.pause.count() > 0) request.max_buffered = 64 << 10;
      if (c.compressed) request.accept_encoding = "";
      const std::string got = run_sync(read(std::move(request), c.pause));
      // The length is that of the text before compression, so the gzip cases pass only if the
      // chunks arrive decoded. On a mismatch the start of what came is printed, which is where a
      // "failed: " message would be.
      ASSERT_EQ(got.size(), body.size()) << got.substr(0, 200);
      // Compared inside ASSERT_TRUE, so that a difference does not print two strings of 6 MiB.
      ASSERT_TRUE(got == body);
    }
  }
}

TEST_F(TransportTest, ASlowReaderGetsTheWholeBody) {
  expect_whole_bodies(*server_, "");
}

TEST_F(TransportTest, CancelledCallsLeaveNothingBehind) {
  Reply endless = unfinished({"a", "b"});
  endless.ending = Reply::Ending::Stall;
  server_->script("POST", "/v1/test", endless);
  auto ep = endpoint();
  constexpr int kCalls = 200;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kCalls; ++i) {
    auto one = [](Endpoint ep) -> boost::asio::awaitable<bool> {
      auto request = ep.post("/v1/test", Json::object());
      auto work = stream_response(ep, std::move(request), nullptr, &test_decode,
                                  DoneLine::EndsTheMessage, ignore_stream_events());
      auto raced = co_await runtime::timeout(150ms, std::move(work));
      // True means that the timeout won. The replies never end, so a call that did finish within
      // 150 ms, even with an error, counts as a failure of the test.
      co_return !raced.has_value();
    };
    done.push_back(boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()), one(ep),
                                         boost::asio::use_future));
  }
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  // Abandoned transfers are removed on the reactor thread, some perhaps before they ever
  // connected: wait for both counts (generously, for a loaded machine).
  auto until = std::chrono::steady_clock::now() + 5s;
  while ((server_->open_connections() > 0 || http::active_transfers() > 0) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->open_connections(), 0u);
  // A call may have been dropped before it connected, so fewer than 200 connections are fine; more
  // would mean that some call opened a second one.
  EXPECT_LE(server_->connections_accepted(), static_cast<std::uint64_t>(kCalls));
  EXPECT_EQ(http::active_transfers(), 0u);
}

// Many callers at once keep their connections for their next calls, even when their calls
// end one after the other and only a few are left in progress.
TEST_F(TransportTest, ConnectionsOfManyCallersAreKeptForTheirNextCalls) {
  // Each reply waits a moment before its last event, so that every call of a round is in
  // progress at once and takes a connection of its own; the calls then end 10 ms apart.
  constexpr int kCalls = 40;
  auto round = [&] {
    std::vector<Reply> replies;
    // The waits run from 300 ms for the first reply to 690 ms for the fortieth. The service gets a
    // fresh list in each round.
    for (int i = 0; i < kCalls; ++i) replies.push_back(stream_of({"a"}, Millis{300 + 10 * i}));
    server_->script("POST", "/v1/test", std::move(replies));
    for (auto& f : start_calls(kCalls)) {
      ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
      EXPECT_TRUE(f.get());
    }
  };
  round();
  // Taken between the rounds: the second must add nothing to it. The first only has to reach 20 of
  // the possible 40, since a call that starts late may take over a connection already free again.
  const std::uint64_t first = server_->connections_accepted();
  EXPECT_GE(first, static_cast<std::uint64_t>(kCalls / 2));
  round();
  EXPECT_EQ(server_->connections_accepted(), first);
}

// More calls at once than one reactor takes before the next ones get a share: every call is
// answered and none is left in progress.
TEST_F(TransportTest, CallsBeyondOneReactorsShareAllEnd) {
  constexpr int kCalls = 600;
  server_->script("POST", "/v1/test", stream_of({"a"}, Millis{300}));
  int answered = 0;
  for (auto& f : start_calls(kCalls)) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    // Adds 1 for a call that succeeded and 0 for one that failed, so the sum is compared once
    // instead of reporting up to 600 single failures.
    answered += f.get();
  }
  EXPECT_EQ(answered, kCalls);
  // Exactly one request for each call: none was lost on the way and none was sent twice.
  EXPECT_EQ(server_->requests().size(), static_cast<std::size_t>(kCalls));
  // Checked without waiting, unlike after cancelled calls: a transfer that ran to its end must be
  // off the count by the time its caller has the answer.
  EXPECT_EQ(http::active_transfers(), 0u);
}

// Over plain HTTP a call never waits for another one's connection: the second request
// reaches the service while the first stream is still open (it never ends here).
TEST_F(TransportTest, ConcurrentPlainHttpCallsDoNotWaitForEachOther) {
  Reply endless = unfinished({"a"});
  endless.ending = Reply::Ending::Stall;
  server_->script("POST", "/v1/test", endless);
  auto one = [](Endpoint ep) -> boost::asio::awaitable<bool> {
    auto request = ep.post("/v1/test", Json::object());
    auto work = stream_response(ep, std::move(request), nullptr, &test_decode,
                                DoneLine::EndsTheMessage, ignore_stream_events());
    auto raced = co_await runtime::timeout(30s, std::move(work));
    // True means that the call ended by itself before the 30 s were over, whether with a response
    // or with an error. Here it ends only because the service is stopped.
    co_return raced.has_value();
  };
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 2; ++i)
    calls.push_back(boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                                          one(endpoint()), boost::asio::use_future));
  auto until = std::chrono::steady_clock::now() + 10s;
  // Both streams stay open, so the second request can be seen only if it did not wait for the
  // first. The loop gives up after 10 s, and the counts below then fail.
  while (server_->requests().size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(server_->connections_accepted(), 2u);
  // Stopping the service ends both streams.
  server_.reset();
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
}

// ---- TLS, proxies, HTTP/2 ----

class TlsTest : public tarnwick::testing::TempDirTest {
 protected:
  // The base class goes first because it provides the folder that the tests write to. A failed
  // ASSERT in here keeps the test body from running, so `server_` is not used while it is null.
  void SetUp() override {
    TempDirTest::SetUp();
    auto id = TestCa::shared().issue({"localhost"});
    ASSERT_TRUE(id.has_value()) << id.error();
    identity_ = *id;
    MockModelServer::Options o;
    o.tls = {identity_};
    server_ = MockModelServer::start(o);
    server_->script("POST", "/v1/test", stream_of({"secure"}));
  }

  // The environment is what the tests vary; without a base URL the call goes to the fixture's own
  // service. An endpoint that cannot be created is returned as a failed call, so callers check a
  // single result for both.
  ResponseResult call_with(const Environment& env, std::string base_url = {}) {
    auto ep = Endpoint::create("k", base_url.empty() ? server_->base_url() : base_url, env);
    if (!ep) return std::unexpected(ep.error());
    return run_sync(stream_response(*ep, ep->post("/v1/test", Json::object()), nullptr,
                                    &test_decode, DoneLine::EndsTheMessage,
                                    ignore_stream_events()));
  }

  // Kept after the service has started because Http2ReusesOneConnection gives the same key and
  // certificate files to nghttpx.
  tarnwick::testing::TlsIdentity identity_;
  std::unique_ptr<MockModelServer> server_;
};

TEST_F(TlsTest, ExtraRootsFromEitherVariable) {
  auto untrusted = call_with(Environment::from_map({}));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind(), K::ConnectionFailed);

  const std::string ca = TestCa::shared().ca_file().string();
  auto by_file = call_with(Environment::from_map({{"SSL_CERT_FILE", ca}}));
  ASSERT_TRUE(by_file.has_value()) << by_file.error().message();
  EXPECT_EQ(text_of(*by_file), "secure");

  // Besides the CA, the folder holds a subfolder and a file that is no certificate. Neither may
  // keep the CA from being loaded.
  std::filesystem::create_directories(dir_ / "certs" / "sub");
  std::filesystem::copy_file(ca, dir_ / "certs" / "ca.pem");
  std::ofstream(dir_ / "certs" / "junk.txt") << "not a certificate";
  auto by_dir = call_with(Environment::from_map({{"SSL_CERT_DIR", (dir_ / "certs").string()}}));
  ASSERT_TRUE(by_dir.has_value()) << by_dir.error().message();

  // Roots asked for by one endpoint do not leak into connections of another.
  auto again = call_with(Environment::from_map({}));
  EXPECT_FALSE(again.has_value());
}

// The roots the environment names are read once while the file and the folder stay as they
// are, and read again when either changes. Times are set back first, after each change to
// another old time: what changed in the last two seconds is never kept, and the test is of the
// stamp, not of that rule.
TEST_F(TlsTest, RootsAreReadAgainOnlyWhenTheirFilesChange) {
  namespace fs = std::filesystem;
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const fs::path file = dir_ / "roots.pem";
  fs::copy_file(TestCa::shared().ca_file(), file);
  fs::last_write_time(file, an_hour_ago);
  const auto by_file = Environment::from_map({{"SSL_CERT_FILE", file.string()}});
  ASSERT_TRUE(build_client(kDefaultTimeout, by_file).has_value());
  // The starting point, taken after the first build has read the file. The counter is compared
  // relative to this value, because other tests in the same process may have raised it already.
  const std::size_t read = roots_read();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(build_client(kDefaultTimeout, by_file).has_value());
  EXPECT_EQ(roots_read(), read);
  auto kept = call_with(by_file);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(text_of(*kept), "secure");

  // Changed: read again, and what it holds now decides.
  std::ofstream(file, std::ios::trunc) << "no certificate here\n";
  // Still an old time, but one minute later than before: the stamp has to differ, or the roots
  // kept from the first read would be used.
  fs::last_write_time(file, an_hour_ago + std::chrono::minutes(1));
  auto changed = build_client(kDefaultTimeout, by_file);
  ASSERT_FALSE(changed.has_value());
  EXPECT_NE(changed.error().message().find("no certificates loaded"), std::string::npos)
      << changed.error().message();
  // A read that finds no certificate counts too. It is also the only one since the baseline, so
  // neither the three builds nor the call above read the file again.
  EXPECT_EQ(roots_read(), read + 1);

  // A folder: an entry added is a change of the folder.
  const fs::path folder = dir_ / "roots";
  fs::create_directories(folder);
  fs::copy_file(TestCa::shared().ca_file(), folder / "a.pem");
  // Set after the copy, since adding an entry gives the folder a new modification time. The same
  // order is needed for b.pem below.
  fs::last_write_time(folder, an_hour_ago);
  const auto by_dir = Environment::from_map({{"SSL_CERT_DIR", folder.string()}});
  ASSERT_TRUE(build_client(kDefaultTimeout, by_dir).has_value());
  ASSERT_TRUE(build_client(kDefaultTimeout, by_dir).has_value());
  // Two builds and one read: the first build reads the folder, the second uses what was kept. With
  // the changed file before it, that makes two since the baseline.
  EXPECT_EQ(roots_read(), read + 2);
  fs::copy_file(TestCa::shared().ca_file(), folder / "b.pem");
  fs::last_write_time(folder, an_hour_ago + std::chrono::minutes(1));
  ASSERT_TRUE(build_client(kDefaultTimeout, by_dir).has_value());
  EXPECT_EQ(roots_read(), read + 3);
}

http::Certificates roots_of(const std::filesystem::path& pem_file) {
  std::ifstream in(pem_file);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = http::Certificates::from_pem(text.str());
  // A file that cannot be read or parsed gives an empty set, which leaves only the system's roots.
  // A test that expects "200" then fails on its exchange instead of here.
  return parsed ? *parsed : http::Certificates();
}

// One exchange with the service trusting `roots` besides the system's; its status or the
// failure.
std::string exchange_with(const MockModelServer& server, http::Certificates roots, bool fresh) {
  http::Request r;
  r.method = "POST";
  r.url = server.base_url() + "/v1/test";
  r.extra_roots = std::move(roots);
  r.fresh_connection = fresh;
  return http::testing::exchange_status(std::move(r));
}

TEST_F(TlsTest, ASlowReaderGetsTheWholeBody) {
  expect_whole_bodies(*server_, TestCa::shared().ca_file().string());
}

// Each set of roots is its own trust: neither a pooled connection nor a TLS session made
// trusting one set serves a request trusting another, whether the sets differ in content or
// one is the system's alone; sets of equal content (built apart) are one.
TEST_F(TlsTest, ConnectionsAndSessionsNeverCrossSetsOfRoots) {
  auto other = TestCa::create(dir_ / "other-ca", "another test CA");
  ASSERT_TRUE(other.has_value()) << other.error();
  const auto ca = TestCa::shared().ca_file();
  // Pooled connections come first, so that one made with the right CA is there to be taken by
  // mistake. Fresh connections rule out the pool and leave a resumed TLS session as the way trust
  // could cross over.
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "fresh connections" : "pooled connections");
    EXPECT_EQ(exchange_with(*server_, roots_of(ca), fresh), "200");
    EXPECT_TRUE(exchange_with(*server_, roots_of(other->ca_file()), fresh).starts_with("failed"));
    EXPECT_TRUE(exchange_with(*server_, {}, fresh).starts_with("failed"));
    // The union is a set of its own and contains the test CA, so it succeeds. The first set is
    // then tried again, to show that the failures in between did not spoil it.
    EXPECT_EQ(exchange_with(*server_, roots_of(ca).plus(roots_of(other->ca_file())), fresh), "200");
    EXPECT_EQ(exchange_with(*server_, roots_of(ca), fresh), "200");
  }
}

// The trust of a set is built once (per reactor) and shared by every connection: new
// connections, and sets of equal content built apart, build nothing more.
TEST_F(TlsTest, RootsAreBuiltOncePerDistinctSet) {
  const auto ca = TestCa::shared().ca_file();
  ASSERT_EQ(exchange_with(*server_, roots_of(ca), true), "200");
  // Counted after one exchange, so the trust for this set exists already. The five that follow
  // parse the file anew each time and open new connections, and the last call names the same CA
  // through the environment; the count must stay where it is.
  const std::size_t built = http::trust_stores_built();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(exchange_with(*server_, roots_of(ca), true), "200");
  const std::string env_ca = ca.string();
  auto by_file = call_with(Environment::from_map({{"SSL_CERT_FILE", env_ca}}));
  ASSERT_TRUE(by_file.has_value()) << by_file.error().message();
  EXPECT_EQ(http::trust_stores_built(), built);
}

// The endpoint's environment alone decides: an exclusion list in the process's own environment
// does not take an exchange past the proxy the endpoint names.
TEST_F(TlsTest, HttpsProxyAndNoProxy) {
  tarnwick::testing::ScopedEnv process_no_proxy("no_proxy", "127.0.0.1");
  auto proxy = MockModelServer::start();
  const std::string ca = TestCa::shared().ca_file().string();
  auto via =
      call_with(Environment::from_map({{"SSL_CERT_FILE", ca}, {"https_proxy", proxy->base_url()}}));
  ASSERT_TRUE(via.has_value()) << via.error().message();
  auto seen = proxy->requests();
  // The proxy sees the CONNECT and nothing else: the request itself travels encrypted inside the
  // tunnel. Its target is the service's host and port, without a path.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "127.0.0.1:" + std::to_string(server_->port()));

  proxy->clear_requests();
  auto direct = call_with(Environment::from_map(
      {{"SSL_CERT_FILE", ca}, {"HTTPS_PROXY", proxy->base_url()}, {"no_proxy", "127.0.0.1"}}));
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_TRUE(proxy->requests().empty());
}

TEST(ProxyTransportTest, PlainHttpProxyIgnoresTheUppercaseVariable) {
  auto target = MockModelServer::start();
  auto proxy = MockModelServer::start();
  proxy->script("POST", "/v1/test", stream_of({"via proxy"}));
  target->script("POST", "/v1/test", stream_of({"direct"}));
  // Returns the text or the error message, so that a failed call shows its reason in the
  // comparison with "direct" or "via proxy".
  auto run = [&](std::map<std::string, std::string, std::less<>> vars) {
    auto ep = Endpoint::create("k", target->base_url(), Environment::from_map(std::move(vars)));
    auto r =
        run_sync(stream_response(*ep, ep->post("/v1/test", Json::object()), nullptr, &test_decode,
                                 DoneLine::EndsTheMessage, ignore_stream_events()));
    return r ? text_of(*r) : r.error().message();
  };
  // CGI programs receive a request's Proxy header under this name, which is why HTTP clients
  // commonly accept only the lowercase form for plain HTTP.
  EXPECT_EQ(run({{"HTTP_PROXY", proxy->base_url()}}), "direct");
  EXPECT_EQ(run({{"http_proxy", proxy->base_url()}}), "via proxy");
  auto seen = proxy->requests();
  ASSERT_EQ(seen.size(), 1u);
  // For plain HTTP there is no tunnel: the proxy gets the request itself, with the full URL as its
  // target instead of the path alone.
  EXPECT_EQ(seen[0].target, target->base_url() + "/v1/test");
}

// nghttpx in front of the service speaks HTTP/2 to the client.
TEST_F(TlsTest, Http2ReusesOneConnection) {
  if (::access("/usr/sbin/nghttpx", X_OK) != 0)
    GTEST_SKIP() << "nghttpx (nghttp2-proxy) is not installed";
  auto plain = MockModelServer::start();
  plain->script("POST", "/v1/test", stream_of({"h2"}));
  // A free port for nghttpx.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the system to choose a free one. getsockname then writes the
  // chosen port into `a`, and the loop below connects to that same address.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(s);
  // TLS and HTTP/2 end at nghttpx, which passes the requests on to the plain service. The two
  // arguments without an option are the private key and the certificate, in that order.
  std::vector<std::string> args = {"nghttpx",
                                   "--conf=/dev/null",
                                   "--single-process",
                                   "--frontend=127.0.0.1," + std::to_string(port),
                                   "--backend=127.0.0.1," + std::to_string(plain->port()),
                                   "--workers=1",
                                   "--no-ocsp",
                                   "--log-level=FATAL",
                                   "--errorlog-file=/dev/null",
                                   "--accesslog-file=/dev/null",
                                   identity_.key_file.string(),
                                   identity_.cert_file.string()};
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, so that vector must not change until the process
  // has been spawned. posix_spawn finds the end of the list by the null pointer.
  for (auto& x : args) argv.push_back(x.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/usr/sbin/nghttpx", nullptr, nullptr, argv.data(), environ), 0);
  // Ends nghttpx on each way out of the test, also when an ASSERT returns early. Waiting for it
  // afterwards collects its exit status, so no zombie process stays behind.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  // Wait for it to listen.
  bool up = false;
  // Up to 200 attempts 10 ms apart, about two seconds. Each attempt takes a new socket, since one
  // whose connect has failed cannot be relied on for another.
  for (int i = 0; i < 200 && !up; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in t = a;
    up = ::connect(c, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0;
    ::close(c);
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up) << "nghttpx did not start";

  auto one = [](int port) -> boost::asio::awaitable<std::pair<long, bool>> {
    http::Request r;
    r.method = "POST";
    r.url = "https://localhost:" + std::to_string(port) + "/v1/test";
    r.resolve = {"localhost:" + std::to_string(port) + ":127.0.0.1"};
    r.ca_file = TestCa::shared().ca_file().string();
    auto sent = co_await http::send(std::move(r));
    // No HTTP version is -1, so a failed request shows up in the version checks below.
    if (!sent) co_return std::pair<long, bool>{-1, false};
    while (true) {
      // The body is read to its end before the connection is asked about, so the exchange is
      // complete and its connection is free for the second request.
      auto c = co_await sent->next_chunk();
      if (!c || !*c) break;
    }
    auto info = sent->connection();
    co_return std::pair<long, bool>{info.http_version, info.reused};
  };
  auto first = run_sync(one(port));
  // Starts only after the first has returned. `reused` is therefore false for the first, which
  // found no connection to this port, and true for the second, which takes over the one left open.
  auto second = run_sync(one(port));
  EXPECT_EQ(first.first, 2);
  EXPECT_FALSE(first.second);
  EXPECT_EQ(second.first, 2);
  EXPECT_TRUE(second.second);
}

}  // namespace
}  // namespace tarnwick::providers
