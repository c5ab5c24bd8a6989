// A scripted model client for agent-loop tests: each call takes the next step of a queue (a
// response, an error, or a call that never ends), reports the step's stream events first,
// may wait a while, and records the request it was sent.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "providers/provider.hpp"
#include "runtime/time.hpp"

namespace tarnwick::testing {

class ScriptedProvider final : public ProviderLike {
 public:
  // Never answers: waits until the caller gives up on it.
  struct Hang {};

  struct Step {
    std::variant<ModelResponse, ProviderError, Hang> outcome;
    std::vector<StreamEvent> stream;
    std::chrono::milliseconds delay{0};
    // Runs when the call starts (on the calling worker), e.g. to change the session.
    std::function<void()> on_call;
  };

  struct State {
    std::mutex mutex;
    std::deque<Step> steps;
    std::vector<ModelRequest> requests;
    int in_flight = 0;
  };

  ScriptedProvider() : state_(std::make_shared<State>()) {}

  // A Provider handle over a client sharing this script.
  std::shared_ptr<Provider> provider() const {
    return std::make_shared<Provider>(std::make_shared<const ScriptedProvider>(*this));
  }

  void push(Step step) const {
    std::lock_guard lock(state_->mutex);
    state_->steps.push_back(std::move(step));
  }
  void reply(ModelResponse response) const { push(Step{std::move(response), {}, {}, {}}); }
  void fail(ProviderError error) const { push(Step{std::move(error), {}, {}, {}}); }
  void hang() const { push(Step{Hang{}, {}, {}, {}}); }

  std::vector<ModelRequest> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  std::size_t remaining() const {
    std::lock_guard lock(state_->mutex);
    return state_->steps.size();
  }

  boost::asio::awaitable<ResponseResult> respond(ModelRequest request,
                                                 providers::OnStreamEvent on_event) const override {
    std::optional<Step> step;
    {
      std::lock_guard lock(state_->mutex);
      state_->requests.push_back(request);
      if (!state_->steps.empty()) {
        step = std::move(state_->steps.front());
        state_->steps.pop_front();
      }
    }
    return run(std::move(step), std::move(on_event));
  }

  // Helpers building responses.
  static ModelResponse text(std::string t, ResponseStatus status = ResponseStatus::EndTurn) {
    ModelResponse r;
    r.content.push_back(ContentBlock::Text{std::move(t)});
    r.model = "scripted-model";
    r.input_tokens = 10;
    r.output_tokens = 5;
    r.status = status;
    return r;
  }
  static ModelResponse calls(std::vector<ContentBlock::ToolUse> uses) {
    ModelResponse r;
    for (auto& u : uses) r.content.push_back(std::move(u));
    r.model = "scripted-model";
    r.input_tokens = 10;
    r.output_tokens = 5;
    r.status = ResponseStatus::ToolUse;
    return r;
  }

 private:
  static boost::asio::awaitable<ResponseResult> run(std::optional<Step> step,
                                                    providers::OnStreamEvent on_event) {
    if (!step) co_return std::unexpected(ProviderError::response_malformed("script is empty"));
    if (step->on_call) step->on_call();
    for (const auto& e : step->stream) providers::report(on_event, e);
    if (step->delay.count() > 0) co_await runtime::sleep_for(step->delay);
    if (std::holds_alternative<Hang>(step->outcome)) {
      for (;;) co_await runtime::sleep_for(std::chrono::hours(24));
    }
    if (auto* error = std::get_if<ProviderError>(&step->outcome)) co_return std::unexpected(*error);
    co_return std::get<ModelResponse>(step->outcome);
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::testing
