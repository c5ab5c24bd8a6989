// The local model service of the real-model tests: llama.cpp's server on a small model, which
// `make test-real-model` starts (scripts/local_model.py) and names in TARNWICK_LOCAL_MODEL_URL
// and TARNWICK_LOCAL_MODEL. Without them (`make test`, CI) the tests skip. The model's replies
// vary between runs, so the tests check shapes and invariants, never texts.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "providers/anthropic.hpp"
#include "providers/openai.hpp"
#include "runtime/executor.hpp"

namespace tarnwick::testing {

using namespace std::chrono_literals;

enum class Protocol { Anthropic, OpenAi };

inline std::string protocol_name(const ::testing::TestParamInfo<Protocol>& info) {
  return info.param == Protocol::Anthropic ? "anthropic" : "openai";
}

struct LocalServer {
  std::string base_url;
  std::string model;
};

inline std::optional<LocalServer> local_server() {
  const char* url = std::getenv("TARNWICK_LOCAL_MODEL_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  const char* model = std::getenv("TARNWICK_LOCAL_MODEL");
  return LocalServer{url, model != nullptr && *model != '\0' ? model : "local"};
}

inline constexpr const char* kNoServer =
    "no local model service (TARNWICK_LOCAL_MODEL_URL is not set): `make test-real-model` "
    "starts one";

// Runs `work` on a strand of the executor and answers its value. A small model on a loaded
// machine can take minutes for a whole task; a hang still ends the binary.
template <class T>
T run_long(boost::asio::awaitable<T> work, std::chrono::seconds limit = 900s) {
  auto future = boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                                      std::move(work), boost::asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "the local model did not answer within %lld s\n",
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  return future.get();
}

inline Provider client(Protocol protocol, const LocalServer& server) {
  // An empty environment: no proxy variable or extra certificate of the machine applies.
  const auto env = providers::Environment::from_map({});
  if (protocol == Protocol::Anthropic) {
    auto c = providers::Anthropic::create("local-key", server.base_url, env);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return Provider::of(std::move(*c));
  }
  auto c = providers::OpenAi::create("local-key", server.base_url, env);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return Provider::of(std::move(*c));
}

inline Json add_schema() {
  return Json::parse(R"({"type": "object",
      "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
      "required": ["a", "b"]})");
}

inline std::string joined_text(const ModelResponse& r) {
  std::string out;
  for (const auto& b : r.content)
    if (const auto* t = b.get_if<ContentBlock::Text>()) out += t->text;
  return out;
}

}  // namespace tarnwick::testing
