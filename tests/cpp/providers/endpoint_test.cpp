// Classification of failed exchanges, retry delays, error-body charsets and client building:
// the I/O-free parts of the endpoint.
#include <gtest/gtest.h>

#include <fstream>

#include "persistence/temp_dir.hpp"
#include "providers/charset.hpp"
#include "providers/endpoint.hpp"
#include "support/mock_model_server.hpp"

namespace tarnwick::providers {
namespace {

using std::chrono::seconds;
using K = RequestErrorKind;

// Stands in for a protocol with no opinion of its own: it returns nullopt for any input, so the
// shared classification steps decide.
std::optional<ProviderError> openai_like(std::uint16_t, std::string_view) {
  return std::nullopt;
}

TEST(ClassificationTest, EachStepInOrder) {
  struct Case {
    std::uint16_t status;
    std::string body;
    K kind;
    // Compared only for StatusUnclassified; for the other kinds the default has no effect.
    bool retryable = false;
  };
  // The rows fix the order of the steps. 401, 403 and 404 decide at once, whatever the body says.
  // Next come phrases in the body, matched without regard to case, with rate limit phrases ahead
  // of context window ones: a 400 mentioning both is RateLimited, and a 500 saying "Too Many
  // Requests" is too. Only then does the status alone count: 429 and 529 mean rate limiting, and
  // 500, 502, 503 and 504 stay unclassified but retryable, while 501 is not.
  const Case cases[] = {
      {401, "whatever it says", K::AuthenticationFailed},
      {403, "no", K::PermissionDenied},
      {404, "gone", K::ModelNotFound},
      // A phrase in a body under a common status: the common status wins.
      {401, "rate limit", K::AuthenticationFailed},
      {400, R"({"error":{"message":"x","code":"other"}})", K::StatusUnclassified, false},
      {500, "Too Many Requests", K::RateLimited},
      {400, "THROTTLING now", K::RateLimited},
      {400, "ratelimit", K::RateLimited},
      {400, "RESOURCE_EXHAUSTED", K::RateLimited},
      {413, "request_too_large", K::ContextWindowExceeded},
      {400, "prompt is too long: 300000 tokens", K::ContextWindowExceeded},
      {400, "This model's maximum context length is 8192", K::ContextWindowExceeded},
      {400, "input length and `max_tokens` exceed context limit", K::ContextWindowExceeded},
      {400, "ContextWindowExceededError", K::ContextWindowExceeded},
      {400, "rate limit and context_length_exceeded", K::RateLimited},
      {529, "", K::RateLimited},
      {429, "", K::RateLimited},
      {500, "", K::StatusUnclassified, true},
      {502, "", K::StatusUnclassified, true},
      {503, "", K::StatusUnclassified, true},
      {504, "", K::StatusUnclassified, true},
      {501, "", K::StatusUnclassified, false},
      {400, "bad", K::StatusUnclassified, false},
      {418, "teapot", K::StatusUnclassified, false},
  };
  for (const auto& c : cases) {
    auto e = classify_status(c.status, c.body, seconds(2), &openai_like);
    EXPECT_EQ(e.kind(), c.kind) << c.status << " " << c.body;
    // The body is kept as the detail for every kind, including those decided by the status alone.
    EXPECT_EQ(e.detail(), c.body) << c.status;
    if (c.kind == K::StatusUnclassified) {
      EXPECT_EQ(e.retryable(), c.retryable) << c.status;
      EXPECT_EQ(e.status(), c.status);
      // The delay passed in must survive classification, so that a caller can still honour it for
      // retryable and rate-limited errors.
      EXPECT_EQ(e.retry_after(), seconds(2));
    }
    if (c.kind == K::RateLimited) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.retry_after(), seconds(2));
    }
  }
}

TEST(ClassificationTest, TheProtocolAnswersFirst) {
  // Claims 401, which the shared steps would call AuthenticationFailed, so the first check shows
  // that the protocol's answer wins. For 403 it returns nullopt and the shared steps take over.
  auto protocol = [](std::uint16_t status, std::string_view) -> std::optional<ProviderError> {
    if (status == 401) return ProviderError::safety_filter_triggered("mine");
    return std::nullopt;
  };
  EXPECT_EQ(classify_status(401, "x", std::nullopt, protocol).kind(), K::SafetyFilterTriggered);
  EXPECT_EQ(classify_status(403, "x", std::nullopt, protocol).kind(), K::PermissionDenied);
}

TEST(ClassificationTest, RetryAfterValues) {
  struct Case {
    std::vector<http::Header> headers;
    std::optional<seconds> expected;
  };
  // Only a whole number of seconds with an optional plus sign is accepted; blanks, fractions,
  // negative numbers and HTTP dates give nullopt. 3000000000 does not fit 32 bits but must come
  // through unchanged. The overflowing number with a trailing x is still rejected, so overflow
  // must not end the scan before the remaining characters are checked. The control character and
  // the 5 are separate literals because a hex escape would otherwise swallow the digit. With two
  // such headers the first one counts.
  const Case cases[] = {
      {{{"Retry-After", "7"}}, seconds(7)},
      {{{"retry-after", "+7"}}, seconds(7)},
      {{{"RETRY-AFTER", "0"}}, seconds(0)},
      {{{"retry-after", "-1"}}, std::nullopt},
      {{{"retry-after", "1.5"}}, std::nullopt},
      {{{"retry-after", " 7"}}, std::nullopt},
      {{{"retry-after", "7 "}}, std::nullopt},
      {{{"retry-after", "+"}}, std::nullopt},
      {{{"retry-after", ""}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      // Past the bound, whether the number fits 64 bits or not, the delay saturates alike.
      {{{"retry-after", "99999999999999999999999"}}, ProviderError::kMaxRetryAfter},
      {{{"retry-after", "18446744073709551616"}}, ProviderError::kMaxRetryAfter},
      {{{"retry-after", "18446744073709551615"}}, ProviderError::kMaxRetryAfter},
      {{{"retry-after", "3000000000"}}, seconds(3'000'000'000)},
      {{{"retry-after", "99999999999999999999999x"}}, std::nullopt},
      {{{"retry-after",
         "\x01"
         "5"}},
       std::nullopt},
      {{{"retry-after", "3"}, {"retry-after", "9"}}, seconds(3)},
      {{{"x-other", "3"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the first header's value labels a failure, and a case without headers must not be
    // indexed.
    std::string shown = c.headers.empty() ? "" : c.headers[0].value;
    EXPECT_EQ(retry_delay_from_headers(c.headers), c.expected) << shown;
  }
}

TEST(CharsetTest, DecodesErrorBodies) {
  struct Case {
    std::string body;
    std::optional<std::string> content_type;
    std::string expected;
  };
  // The byte E9 is é in Latin-1 and becomes C3 A9 in UTF-8; read as UTF-8 it is an incomplete
  // sequence and turns into U+FFFD, the bytes EF BF BD. Bodies with embedded NULs are built with
  // an explicit length, since a plain literal would stop at the first NUL. FF FE marks
  // little-endian UTF-16, so "h\0i\0" after it reads as hi, while 00 D8 is the lone surrogate
  // D800.
  const Case cases[] = {
      {"plain", std::nullopt, "plain"},
      {"caf\xC3\xA9", "application/json; charset=utf-8", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=\"latin1\"", "caf\xC3\xA9"},
      {"caf\xE9", "Text/Plain;CHARSET=windows-1252", "caf\xC3\xA9"},
      // Unknown charset, unparsable type or a non-ASCII header value: UTF-8, repaired.
      {"caf\xE9", "text/plain; charset=no-such-thing", "caf\xEF\xBF\xBD"},
      {"caf\xE9", "text/plain; charset", "caf\xEF\xBF\xBD"},
      {"caf\xE9", "text/plain; charset=latin1 \xC3\xA9", "caf\xEF\xBF\xBD"},
      // A byte-order mark overrides the charset and is removed.
      {std::string("\xFF\xFE"
                   "h\0i\0",
                   6),
       "text/plain; charset=latin1", "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), std::nullopt, "hi"},
      {"\xEF\xBB\xBFok", "text/plain; charset=latin1", "ok"},
      // Malformed UTF-16 (a lone surrogate) becomes U+FFFD.
      {std::string("\xFF\xFE\x00\xD8", 4), std::nullopt, "\xEF\xBF\xBD"},
      {"\x82\xA0", "text/plain; charset=Shift_JIS", "\xE3\x81\x82"},
  };
  for (const auto& c : cases) {
    // The view refers to the string held by the case, which outlives the call.
    std::optional<std::string_view> ct;
    if (c.content_type) ct = *c.content_type;
    EXPECT_EQ(decode_body_text(c.body, ct), c.expected) << c.content_type.value_or("(none)");
  }
}

TEST(CharsetTest, MediaTypes) {
  // Covers blanks around the semicolons, a parameter name looked up in another case than written,
  // and an escaped quote inside a quoted value, which is returned without its backslash.
  auto m = MediaType::parse("text/html ; Charset=\"a\\\"b\" ; q=1");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, "text");
  EXPECT_EQ(m->subtype, "html");
  EXPECT_EQ(m->parameter("charset"), "a\"b");
  EXPECT_EQ(m->parameter("q"), "1");
  // Each of these must fail as a whole: a missing type or subtype, a parameter without a name, an
  // unclosed quote, or text after the subtype without a semicolon.
  for (std::string_view bad :
       {"", "text", "text/", "/html", "text/html; =x", "text/html; a=\"open", "text/html x"})
    EXPECT_FALSE(MediaType::parse(bad).has_value()) << bad;
}

class ClientBuildTest : public tarnwick::testing::TempDirTest {
 protected:
  // The stream is a temporary, so it is flushed and closed at the end of its statement, before the
  // caller hands the path to build_client.
  std::string write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path) << content;
    return path.string();
  }
};

TEST_F(ClientBuildTest, CertificateVariables) {
  // Unset and empty both count as unset.
  EXPECT_TRUE(build_client(kDefaultTimeout, Environment::from_map({})).has_value());
  EXPECT_TRUE(
      build_client(kDefaultTimeout, Environment::from_map({{"SSL_CERT_FILE", ""}})).has_value());

  // The file can be read but holds no certificate. This must fail while the client is built and
  // not later, because such a client would reject every connection.
  const std::string empty = write("empty.pem", "no certificates here\n");
  auto none = build_client(kDefaultTimeout, Environment::from_map({{"SSL_CERT_FILE", empty}}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), K::ProviderUnrecognized);
  EXPECT_EQ(none.error().message(),
            "SSL_CERT_FILE/SSL_CERT_DIR set but no certificates loaded: every connection would be "
            "rejected");

  // A file that cannot be opened gets a message naming the variable, the path and the system
  // error, unlike the readable file without certificates.
  const std::string missing = (dir_ / "missing.pem").string();
  auto gone = build_client(kDefaultTimeout, Environment::from_map({{"SSL_CERT_FILE", missing}}));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(),
            "SSL_CERT_FILE " + missing + ": No such file or directory (os error 2)");

  // The PEM markers are present but the content between them is not Base64, so this fails on
  // parsing rather than as an empty set. Only the start of the message is compared, leaving the
  // parser's own wording open.
  const std::string broken =
      write("broken.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  auto bad = build_client(kDefaultTimeout, Environment::from_map({{"SSL_CERT_FILE", broken}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("SSL_CERT_FILE " + broken + ": "))
      << bad.error().message();

  // A missing directory is an error just like a missing file, and the message names SSL_CERT_DIR
  // instead.
  const std::string no_dir = (dir_ / "nodir").string();
  auto dir_gone = build_client(kDefaultTimeout, Environment::from_map({{"SSL_CERT_DIR", no_dir}}));
  ASSERT_FALSE(dir_gone.has_value());
  EXPECT_TRUE(dir_gone.error().message().starts_with("SSL_CERT_DIR " + no_dir + ": "));
}

TEST_F(ClientBuildTest, ACertificateDirectoryReadsEachFileOnce) {
  // A hashed directory as distributions lay it out: each root as a file and a hash link to it,
  // and the bundle of them all, which SSL_CERT_FILE names too.
  auto first = tarnwick::testing::TestCa::create(dir_ / "ca1", "first test CA");
  auto second = tarnwick::testing::TestCa::create(dir_ / "ca2", "second test CA");
  ASSERT_TRUE(first && second);
  const auto certs = dir_ / "certs";
  // The subdirectory must be passed over and not read as a certificate file.
  std::filesystem::create_directories(certs / "sub");
  std::filesystem::copy_file(first->ca_file(), certs / "first.pem");
  std::filesystem::copy_file(second->ca_file(), certs / "second.pem");
  // Relative link targets resolve against the directory that holds the link, so both hash links
  // lead to the copies beside them.
  std::filesystem::create_symlink("first.pem", certs / "1a2b3c4d.0");
  std::filesystem::create_symlink("second.pem", certs / "5e6f7a8b.0");
  // This link points to nothing; a dangling entry in the directory must not make the build fail,
  // although a missing SSL_CERT_FILE does.
  std::filesystem::create_symlink("gone.pem", certs / "9c0d1e2f.0");
  {
    // The inner scope closes the bundle, so its content is on disk before build_client reads it.
    std::ofstream bundle(certs / "bundle.crt");
    bundle << std::ifstream(first->ca_file()).rdbuf() << std::ifstream(second->ca_file()).rdbuf();
  }
  const std::string dir = certs.string();
  const std::string bundle = (certs / "bundle.crt").string();
  struct Case {
    Environment env;
    std::size_t roots;  // the bundle's two, and each file of the directory once
  };
  // The directory gives 1 + 1 from the two single files and 2 from the bundle, which makes 4. The
  // hash links add nothing, nor does naming the bundle in SSL_CERT_FILE as well. The count is per
  // file read and not per distinct certificate, as both roots appear twice in it.
  const Case cases[] = {
      {Environment::from_map({{"SSL_CERT_DIR", dir}}), 4},
      {Environment::from_map({{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", dir}}), 4},
      {Environment::from_map({{"SSL_CERT_FILE", bundle}}), 2},
  };
  for (const auto& c : cases) {
    auto client = build_client(kDefaultTimeout, c.env);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    EXPECT_EQ((*client)->extra_roots.size(), c.roots);
  }
}

TEST(EndpointTest, PostJoinsTheBaseUrlAndWritesCompactSortedJson) {
  // The base ends in a slash and the path starts with one; the URL below must contain only one of
  // them.
  auto endpoint = Endpoint::create("k", "http://127.0.0.1:9/", Environment::from_map({}));
  ASSERT_TRUE(endpoint.has_value());
  // Keys are given out of order at both levels to show that sorting also reaches the nested
  // object.
  auto request = endpoint->post("/v1/messages", Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}});
  EXPECT_EQ(request.url, "http://127.0.0.1:9/v1/messages");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, R"({"a":{"b":3,"y":2},"z":1})");
  // The size is asserted before the first element is read. It also shows that post adds no header
  // for the key.
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0], (http::Header{"content-type", "application/json"}));
  EXPECT_EQ(endpoint->timeout(), kDefaultTimeout);
  // Setting the timeout can fail, so the result is checked before the new value is read back.
  ASSERT_TRUE(endpoint->set_timeout(std::chrono::seconds(5)).has_value());
  EXPECT_EQ(endpoint->timeout(), std::chrono::seconds(5));
}

TEST(EndpointTest, ABaseEndingInTheVersionOrASlashIsNotGivenItTwice) {
  struct Case {
    std::string_view base;
    std::string_view path;
    std::string_view url;
  };
  const Case cases[] = {
      {"http://h:8080", "/v1/messages", "http://h:8080/v1/messages"},
      {"http://h:8080/v1", "/v1/messages", "http://h:8080/v1/messages"},
      {"http://h:8080/v1/", "/v1/chat/completions", "http://h:8080/v1/chat/completions"},
      {"https://proxy.example/openai/v1", "/v1/chat/completions",
       "https://proxy.example/openai/v1/chat/completions"},
      {"http://user:pw@h/v1", "/v1/messages", "http://user:pw@h/v1/messages"},
      // A trailing slash, as the official clients accept the address: no second one.
      {"http://h/", "/v1/messages", "http://h/v1/messages"},
      {"http://127.0.0.1:4000/", "/v1/chat/completions",
       "http://127.0.0.1:4000/v1/chat/completions"},
      {"https://proxy.example/anthropic/", "/v1/messages",
       "https://proxy.example/anthropic/v1/messages"},
      {"http://h/v1/", "/v2/messages", "http://h/v1/v2/messages"},
      {"http://h/", "messages", "http://h/messages"},
      // Not the version as the path's last segment: kept as written.
      {"http://h/v12", "/v1/messages", "http://h/v12/v1/messages"},
      {"http://h/xv1", "/v1/messages", "http://h/xv1/v1/messages"},
      {"http://h/V1", "/v1/messages", "http://h/V1/v1/messages"},
      // Only one slash is absorbed.
      {"http://h/v1//", "/v1/messages", "http://h/v1//v1/messages"},
      {"http://v1", "/v1/messages", "http://v1/v1/messages"},
      // A query or a fragment: never changed.
      {"http://h/v1?x=1", "/v1/messages", "http://h/v1?x=1/v1/messages"},
      {"http://h/v1#f", "/v1/messages", "http://h/v1#f/v1/messages"},
      {"http://h/?x=1", "/v1/messages", "http://h/?x=1/v1/messages"},
      {"http://h/v1", "/v1x", "http://h/v1/v1x"},
      {"http://h/v1", "/v2/messages", "http://h/v1/v2/messages"},
      {"not a url", "/v1/messages", "not a url/v1/messages"},
  };
  // An endpoint reads its base once, when it is made or given a new one: every post follows
  // the base it has now.
  auto endpoint = Endpoint::create("k", "http://first/v1", Environment::from_map({}));
  ASSERT_TRUE(endpoint.has_value());
  for (const auto& c : cases) {
    // Every case goes through three routes that must agree: the joining function, a newly made
    // endpoint, and one long-lived endpoint given a new base each time. The last would expose a
    // base remembered from an earlier case.
    EXPECT_EQ(request_url(c.base, c.path), c.url) << c.base;
    auto made = Endpoint::create("k", std::string(c.base), Environment::from_map({}));
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->post(c.path, std::string()).url, c.url) << c.base;
    endpoint->base_url(std::string(c.base));
    EXPECT_EQ(endpoint->post(c.path, std::string()).url, c.url) << c.base;
  }
}

// The secrets scrubbed from errors follow the base URL the endpoint has now.
TEST(EndpointTest, ScrubbingFollowsANewBaseUrl) {
  auto endpoint = Endpoint::create("the-key", "http://h/v1", Environment::from_map({}));
  ASSERT_TRUE(endpoint.has_value());
  // The message holds the key as well as a user and password in a URL, so one error can show which
  // of them the endpoint knows as secrets.
  const auto failed = ProviderError::connection_failed("the-key at http://someone:hunter22@h/v1");
  // The current base has no user part, so only the key is replaced. The expected text is made by
  // the same factory, which keeps any wording it adds out of the comparison.
  EXPECT_EQ(
      endpoint->scrub(failed).message(),
      ProviderError::connection_failed("[redacted] at http://someone:hunter22@h/v1").message());
  // From here on the credentials belong to the endpoint's base and are redacted as one piece,
  // while the @ and the host stay readable.
  endpoint->base_url("http://someone:hunter22@h/v1");
  EXPECT_EQ(endpoint->scrub(failed).message(),
            ProviderError::connection_failed("[redacted] at http://[redacted]@h/v1").message());
}

TEST(ProxyTest, ReadLikeLibcurl) {
  auto env = Environment::from_map({{"HTTP_PROXY", "http://upper:1"},
                                    {"HTTPS_PROXY", "http://secure:2"},
                                    {"NO_PROXY", "localhost"}});
  // The upper-case HTTP_PROXY is ignored for http, as in libcurl, because a CGI server can set
  // that variable from a request's Proxy header. The https lookup has no such exception.
  EXPECT_EQ(http::ProxySettings::from_environment("http", env).proxy, "");
  EXPECT_EQ(http::ProxySettings::from_environment("https", env).proxy, "http://secure:2");
  EXPECT_EQ(http::ProxySettings::from_environment("https", env).no_proxy, "localhost");
  // With both spellings of the https variable set the lower-case one wins, and all_proxy is not
  // used while a variable for the scheme itself is present.
  auto lower = Environment::from_map({{"http_proxy", "http://lower:1"},
                                      {"https_proxy", "http://s:2"},
                                      {"HTTPS_PROXY", "http://S:3"},
                                      {"all_proxy", "http://all:4"}});
  EXPECT_EQ(http::ProxySettings::from_environment("http", lower).proxy, "http://lower:1");
  EXPECT_EQ(http::ProxySettings::from_environment("https", lower).proxy, "http://s:2");
  // ALL_PROXY serves as the fallback for http and, unlike HTTP_PROXY, is also accepted in upper
  // case.
  auto all = Environment::from_map({{"ALL_PROXY", "http://all:4"}});
  EXPECT_EQ(http::ProxySettings::from_environment("http", all).proxy, "http://all:4");
}

}  // namespace
}  // namespace tarnwick::providers
