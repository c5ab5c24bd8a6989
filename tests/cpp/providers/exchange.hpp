// One whole HTTP exchange for the transport tests: the final status, or the failure.
#pragma once

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "providers/http.hpp"
#include "runtime/test_support.hpp"

namespace tarnwick::http::testing {

// Sends `request`, reads its body to the end; "200" and the like, or "failed: " and why.
inline std::string exchange_status(Request request) {
  auto run = [](Request r) -> boost::asio::awaitable<std::string> {
    auto sent = co_await send(std::move(r));
    if (!sent) co_return "failed: " + sent.error().message();
    while (true) {
      auto chunk = co_await sent->next_chunk();
      if (!chunk) co_return "failed: " + chunk.error().message();
      if (!*chunk) break;
    }
    co_return std::to_string(sent->status());
  };
  return runtime::testing::run_sync(run(std::move(request)));
}

}  // namespace tarnwick::http::testing
