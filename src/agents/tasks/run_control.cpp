#include "agents/tasks/run_control.hpp"

#include "runtime/select.hpp"

namespace tarnwick {

namespace {

runtime::Guarded<std::shared_ptr<const RunControl::AgentLoop>>& default_agent_loop() {
  static auto* loop = new runtime::Guarded<std::shared_ptr<const RunControl::AgentLoop>>();
  return *loop;
}

}  // namespace

bool RunControl::begin_start() {
  // The flag keeps a second start (another thread, or a "run_started" handler calling back)
  // from passing the test before the first has stored its loop.
  return handle_.with([&](Handle& h) {
    if (h.starting) return false;
    if (h.loop && !run_->is_finished()) return false;
    h.starting = true;
    return true;
  });
}

void RunControl::started(runtime::JoinHandle<void> loop) {
  handle_.with([&](Handle& h) {
    h.loop = std::move(loop);
    h.starting = false;
  });
}

// A start about to store its handle counts: its agents may already be working.
bool RunControl::has_run_loop() const {
  return handle_.with([](const Handle& h) { return h.loop.has_value() || h.starting; });
}

void RunControl::drop_finished_loop() {
  // Tested under the handle's lock: a start racing this call keeps its fresh loop.
  handle_.with([&](Handle& h) {
    if (!h.starting && run_->is_finished()) h.loop.reset();
  });
}

void RunControl::set_agent_loop(AgentLoop loop) {
  std::shared_ptr<const AgentLoop> shared;
  if (loop) shared = std::make_shared<const AgentLoop>(std::move(loop));
  agent_loop_.set(std::move(shared));
}

void RunControl::set_default_agent_loop(AgentLoop loop) {
  std::shared_ptr<const AgentLoop> shared;
  if (loop) shared = std::make_shared<const AgentLoop>(std::move(loop));
  default_agent_loop().set(std::move(shared));
}

std::shared_ptr<const RunControl::AgentLoop> RunControl::agent_loop(
    const AgentLoop& fallback) const {
  if (auto own = agent_loop_.copy()) return own;
  if (auto shared = default_agent_loop().copy()) return shared;
  static const auto real = std::make_shared<const AgentLoop>(fallback);
  return real;
}

boost::asio::awaitable<bool> RunControl::next_change(runtime::WatchedCounter::Observer& status,
                                                     runtime::WatchedCounter::Observer& finalizing,
                                                     runtime::WatchedCounter::Observer& queued) {
  auto changed = status.changed_or_cancelled();
  auto writes = finalizing.changed_or_cancelled();
  auto work = queued.changed_or_cancelled();
  auto finished = run_->until_finished();
  auto which = co_await runtime::select(std::move(changed), std::move(writes), std::move(work),
                                        std::move(finished));
  wakeups_.fetch_add(1, std::memory_order_relaxed);
  co_return which.index() == 3;
}

}  // namespace tarnwick
