// The run: starting it, the run loop that starts one agent loop per agent and watches for an
// ending reason, the pending rules, and the finish calls that wait for results.
#include <chrono>
#include <exception>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "agents/loop/agent.hpp"
#include "agents/tasks/tessary.hpp"
#include "agents/tasks/tessary_internal.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "text/text.hpp"

namespace tarnwick {

using agents::FinishReason;
using query::Query;
using query::QueryOrigin;

namespace {

constexpr auto kTick = std::chrono::milliseconds(50);

// Keeps the loop function alive in this frame for as long as the agent loop runs (a
// capturing coroutine lambda refers into it).
asio::awaitable<void> run_agent(std::shared_ptr<const Tessary::AgentLoop> loop, Agent agent,
                                std::shared_ptr<Tessary> tessary) {
  auto work = (*loop)(std::move(agent), std::move(tessary));
  co_await std::move(work);
}

}  // namespace

// ---- agents ----

void Tessary::AgentList::add(Agent agent) {
  if (agent.interactive()) interactive.insert(agent.get_id());
  list.push_back(std::move(agent));
}

Tessary& Tessary::append_agent(Agent agent) {
  TessaryRef::Target previous;
  if (const auto& slot = agent.tessary_ref())
    previous = slot->replace(TessaryRef::Weak(weak_from_this()));
  agents_.with([&](AgentList& agents) { agents.add(std::move(agent)); });
  // `previous` (for a private Tessary its only strong handle) is released here, after both.
  return *this;
}

std::vector<Agent> Tessary::clone_agents() const {
  return agents_.with([](const AgentList& agents) { return agents.list; });
}

std::vector<Agent> Tessary::agents_from(std::size_t first) const {
  return agents_.with([first](const AgentList& agents) {
    const std::vector<Agent>& list = agents.list;
    if (first >= list.size()) return std::vector<Agent>{};
    return std::vector<Agent>(list.begin() + static_cast<std::ptrdiff_t>(first), list.end());
  });
}

std::set<std::string, std::less<>> Tessary::interactive_agents() const {
  return agents_.with([](const AgentList& agents) { return agents.interactive; });
}

std::optional<std::string> Tessary::get_model_for_agent(std::string_view agent_id) const {
  return agents_.with([&](const AgentList& agents) -> std::optional<std::string> {
    for (const auto& a : agents.list) {
      if (a.get_id() != agent_id) continue;
      if (!a.model()) return std::nullopt;
      return a.model()->name;
    }
    return std::nullopt;
  });
}

std::optional<Task> Tessary::claim_todo(const std::optional<std::string>& label,
                                        const std::string& agent_id, std::uint64_t now) {
  if (refuse_reentry("Tessary::claim_todo")) return std::nullopt;
  auto claimed = table_.claim(label, agent_id, now, *dir());
  if (!claimed) return std::nullopt;
  settle(claimed->second);
  control_.status_changed();
  return std::move(claimed->first);
}

std::optional<Task> Tessary::first_in_progress(
    std::string_view agent_id, const std::function<bool(const Task&)>& accept) const {
  if (refuse_reentry("Tessary::first_in_progress")) return std::nullopt;
  return table_.first_in_progress(agent_id, accept);
}

Tessary& Tessary::set_agent_loop(AgentLoop loop) {
  control_.set_agent_loop(std::move(loop));
  return *this;
}

void Tessary::set_default_agent_loop(AgentLoop loop) {
  RunControl::set_default_agent_loop(std::move(loop));
}

// ---- start and the run loop ----

void Tessary::start() {
  if (refuse_reentry("Tessary::start")) return;
  if (!control_.begin_start()) return;
  run()->set_running();
  table_.clear_cancellations();
  control_.status_changed();
  // A new run measures its own time.
  stats().restart_clock();
  auto self = shared_from_this();
  emit_event(Event::run_started());
  control_.started(runtime::spawn(run_loop(self)));
}

bool Tessary::has_run_loop() const {
  return control_.has_run_loop();
}

asio::awaitable<void> Tessary::run_loop(std::shared_ptr<Tessary> self) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<runtime::JoinHandle<void>> loops;
  std::size_t started = 0;
  try {
    while (self->run()->phase().is_running()) {
      // Only the agents added since the last look are copied: the list only grows.
      auto agents = self->agents_from(started);
      if (!agents.empty()) {
        // The real loop is reached from here, so that linking the run loop links it too.
        auto loop = self->control_.agent_loop(agents::loop::agent_loop);
        for (auto& agent : agents)
          loops.push_back(runtime::spawn(run_agent(loop, std::move(agent), self)));
        started += agents.size();
      }
      if (auto reason = self->ending_reason()) {
        self->run()->set_draining(*reason);
        break;
      }
      // The tick ends early when the phase leaves Running (a finish call drained the run).
      auto tick = runtime::nap_for(kTick);
      auto drained = self->run()->until_draining();
      co_await (std::move(tick) || std::move(drained));
    }
  } catch (...) {
    // The loop itself failing must still end the run, or finish calls would wait for ever.
    self->run()->set_draining(FinishReason::drained());
  }
  for (auto& h : loops) (void)co_await h.join();  // an abnormal end counts as an end
  const FinishReason outcome = self->run()->phase().reason().value_or(FinishReason::drained());
  self->emit_event(Event(std::string(event_names::kRunFinished))
                       .data(Json{{"outcome", agents::to_json(outcome)}}));
  self->run()->set_finished();
}

// ---- ending and pending ----

std::optional<FinishReason> Tessary::ending_reason() const {
  if (auto violated = tasks::policy_violated(get_policy(), stats()))
    return FinishReason::policy_violated(violated->first);
  if (anything_claimable()) return std::nullopt;
  if (refuse_reentry("Tessary::ending_reason")) return std::nullopt;
  if (table_.has_cancel_filters()) return FinishReason::cancelled();
  return std::nullopt;
}

bool Tessary::anything_claimable() const {
  if (refuse_reentry("Tessary::anything_claimable")) return false;
  return table_.anything_claimable();
}

bool Tessary::anything_pending() const {
  return finalizing() > 0 || anything_claimable();
}

std::vector<std::string> Tessary::selected_ids(const Query& q) const {
  std::vector<std::string> ids;
  for (const auto& t : tasks_selected_by(q)) ids.push_back(t.id());
  return ids;
}

bool Tessary::pending(const Query& q) const {
  if (q.origin == QueryOrigin::Events || q.origin == QueryOrigin::Both)
    return pending_ids(selected_ids(q));
  if (finalizing() > 0) return true;
  if (refuse_reentry("Tessary::pending")) return false;
  return table_.pending(q, interactive_agents());
}

bool Tessary::pending_ids(const std::vector<std::string>& ids) const {
  if (ids.empty()) return false;
  if (finalizing() > 0) return true;
  if (refuse_reentry("Tessary::pending_ids")) return false;
  return table_.pending_ids(ids, interactive_agents());
}

// ---- finish calls ----

asio::awaitable<std::vector<Json>> Tessary::finish_tasks(Query query, CallScope scope) {
  auto self = shared_from_this();  // alive for the whole wait
  co_return co_await self->finish_impl(std::move(query), std::move(scope));
}

asio::awaitable<std::vector<Json>> Tessary::finish_impl(Query q, CallScope scope) {
  if (q.origin == QueryOrigin::Unset) q.origin = QueryOrigin::Tasks;
  // Completions whose files were written after their run ended are reported now.
  acknowledge_stored();
  std::optional<std::vector<std::string>> fixed;
  if (q.origin == QueryOrigin::Events || q.origin == QueryOrigin::Both) {
    fixed = selected_ids(q);
    if (fixed->empty()) co_return std::vector<Json>{};
  }

  if (!control_.has_run_loop() && (!run()->is_finished() || anything_claimable())) start();

  // The observers come before the first test, so no change between them goes unseen.
  RunControl::Waiting waiting(control_);
  auto status = control_.observe_status();
  auto finalizing = control_.finalizing().observe();
  auto queued = hub_.observe_queued();
  auto still_pending = [&] { return fixed ? pending_ids(*fixed) : pending(q); };

  if (still_pending()) {
    for (;;) {
      const bool ended = co_await control_.next_change(status, finalizing, queued);
      co_await await_handlers(scope);
      if (ended || !still_pending()) break;
    }
  }
  co_await await_handlers(scope);

  if (!anything_pending()) {
    const FinishReason reason = ending_reason().value_or(FinishReason::drained());
    run()->set_draining(reason);
  }
  // A run that is ending, drained here or by a limit or a cancellation, has emitted its
  // last event once it is finished.
  if (!run()->phase().is_running()) co_await run()->until_finished();
  // Whatever was emitted before this call returns is in the files when it does: an ended
  // run's agents are done, so what they changed is flushed to the disk as well before the
  // results go out.
  auto& writer = persistence::SessionWriter::get();
  const std::uint64_t upto = writer.submitted();
  if (run()->is_finished()) {
    co_await writer.flushed(upto);
    // A failed flush is the caller's error, never answered as if the files were on the disk.
    const auto session = dir();
    if (auto failed = writer.flush_failure(upto, session->destination.get()))
      throw FlushFailed(fmt::format(
          "Tessary::finish: {} could not be flushed to the disk: {}; what the session wrote "
          "since its last good flush may not be on it",
          text::lossy_utf8(session->path.string()), failed->message()));
  } else {
    co_await writer.written(upto);
  }
  control_.drop_finished_loop();

  // Only what is written is reported: a completion still waiting for its files is left out.
  const auto unreported = unacknowledged_.with([](const auto& w) {
    std::set<std::string, std::less<>> ids;
    for (const auto& [id, u] : w) ids.insert(id);
    return ids;
  });
  std::vector<Json> results;
  if (fixed) {
    if (!unreported.empty())
      std::erase_if(*fixed, [&](const std::string& id) { return unreported.contains(id); });
    results = table_.results_of(*fixed);
  } else {
    auto finished = matching_tasks(Query::and_task_status(q, Status::Finished));
    if (finished)
      for (auto& task : *finished)
        if (task.result() && !unreported.contains(task.id()))
          results.push_back(std::move(*task.result()));
  }
  co_return results;
}

asio::awaitable<std::optional<Json>> Tessary::finish_task(Query query, CallScope scope) {
  auto results = co_await finish_tasks(std::move(query), std::move(scope));
  if (results.empty()) co_return std::nullopt;
  co_return std::move(results.front());
}

asio::awaitable<std::vector<Json>> Tessary::finish(CallScope scope) {
  return finish_tasks(Query::match_all_tasks(), std::move(scope));
}

std::optional<FinishReason> Tessary::get_finish_reason() const {
  return run()->phase().reason();
}

std::optional<std::chrono::milliseconds> Tessary::get_duration() const {
  auto ms = stats().clock_reading();
  if (!ms) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
}

}  // namespace tarnwick
