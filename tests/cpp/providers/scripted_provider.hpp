// A model client for tests that sends nothing: it records each request it is given and
// answers from a queue of scripted results (stream events first, then the result). An empty
// queue answers a ConnectionFailed "no scripted reply".
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "providers/provider.hpp"

namespace tarnwick::providers::testing {

struct ScriptedReply {
  std::vector<StreamEvent> events;  // reported in order before the result
  ResponseResult result;
};

class ScriptedProvider final : public ProviderLike {
 public:
  struct State {
    std::mutex mutex;
    std::deque<ScriptedReply> replies;   // under mutex
    std::vector<ModelRequest> requests;  // under mutex
  };

  ScriptedProvider() : state_(std::make_shared<State>()) {}

  void push(ScriptedReply reply) const {
    std::lock_guard lock(state_->mutex);
    state_->replies.push_back(std::move(reply));
  }
  void push(ModelResponse response) const { push(ScriptedReply{{}, std::move(response)}); }
  void push(ProviderError error) const {
    push(ScriptedReply{{}, std::unexpected(std::move(error))});
  }

  std::vector<ModelRequest> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }

  boost::asio::awaitable<ResponseResult> respond(ModelRequest request,
                                                 OnStreamEvent on_event) const override {
    // Recorded when respond is called, as a real client builds its body then.
    std::optional<ScriptedReply> reply;
    {
      std::lock_guard lock(state_->mutex);
      state_->requests.push_back(std::move(request));
      if (!state_->replies.empty()) {
        reply = std::move(state_->replies.front());
        state_->replies.pop_front();
      }
    }
    return play(std::move(reply), std::move(on_event));
  }

 private:
  static boost::asio::awaitable<ResponseResult> play(std::optional<ScriptedReply> reply,
                                                     OnStreamEvent on_event) {
    if (!reply) co_return std::unexpected(ProviderError::connection_failed("no scripted reply"));
    for (const auto& e : reply->events) report(on_event, e);
    co_return std::move(reply->result);
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::providers::testing
