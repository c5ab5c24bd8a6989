// An agent loop for tests of the session's files: claims, replies twice ("first <id>",
// "second <id>"), finishes with {"done": <id>}; gives the executor back between tasks.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/tasks/tessary.hpp"
#include "runtime/time.hpp"

namespace tarnwick::testing {

inline boost::asio::awaitable<void> replying_worker(Agent agent, std::shared_ptr<Tessary> t) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  while (t->run()->phase().is_running()) {
    auto task = t->claim_todo(agent.label(), agent.get_id(), tasks::now_millis());
    if (!task) {
      auto nap = runtime::sleep_for(std::chrono::milliseconds(1));
      auto drained = t->run()->until_draining();
      co_await (std::move(nap) || std::move(drained));
      continue;
    }
    (void)t->append_reply(task->id(), Reply::user_text("first " + task->id()));
    (void)t->append_reply(task->id(), Reply::user_text("second " + task->id()));
    Json result = {{"done", task->id()}};
    (void)co_await t->finish_with(task->id(), std::move(result));
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

}  // namespace tarnwick::testing
