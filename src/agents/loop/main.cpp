// The run: starting it, the run loop that starts one agent loop per agent and watches for an
// ending reason, the pending rules, and the finish calls that wait for results.
#include <chrono>
#include <exception>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agents/loop/agent.hpp"
#include "agents/tasks/tessary.hpp"
#include "agents/tasks/tessary_internal.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace tarnwick {

using agents::FinishReason;
using query::Query;
using query::QueryOrigin;

namespace {

constexpr auto kTick = std::chrono::milliseconds(50);

runtime::Guarded<std::shared_ptr<const Tessary::AgentLoop>>& default_agent_loop() {
  static auto* loop = new runtime::Guarded<std::shared_ptr<const Tessary::AgentLoop>>();
  return *loop;
}

// Keeps the loop function alive in this frame for as long as the agent loop runs (a
// capturing coroutine lambda refers into it).
asio::awaitable<void> run_agent(std::shared_ptr<const Tessary::AgentLoop> loop, Agent agent,
                                std::shared_ptr<Tessary> tessary) {
  auto work = (*loop)(std::move(agent), std::move(tessary));
  co_await std::move(work);
}

}  // namespace

// ---- agents ----

Tessary& Tessary::append_agent(Agent agent) {
  TessaryRef::Target previous;
  if (const auto& slot = agent.tessary_ref())
    previous = slot->replace(TessaryRef::Weak(weak_from_this()));
  agents_.with([&](std::vector<Agent>& list) { list.push_back(std::move(agent)); });
  // `previous` (for a private Tessary its only strong handle) is released here, after both.
  return *this;
}

std::vector<Agent> Tessary::clone_agents() const {
  return agents_.copy();
}

std::set<std::string, std::less<>> Tessary::interactive_agents() const {
  return agents_.with([](const std::vector<Agent>& list) {
    std::set<std::string, std::less<>> ids;
    for (const auto& a : list)
      if (a.interactive()) ids.insert(a.get_id());
    return ids;
  });
}

std::optional<std::string> Tessary::get_model_for_agent(std::string_view agent_id) const {
  return agents_.with([&](const std::vector<Agent>& list) -> std::optional<std::string> {
    for (const auto& a : list) {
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
  std::optional<Task> claimed;
  const auto to = destination();
  std::uint64_t seq = 0;
  tasks_.with([&](TaskTable& t) {
    // The first todo task of the label in claim order that is not cancelled.
    auto of_label = t.todo.find(label);
    if (of_label == t.todo.end()) return;
    auto& todo = of_label->second;
    for (auto key = todo.begin(); key != todo.end(); ++key) {
      auto it = t.find(std::get<2>(*key));
      if (it == t.end() || it->second.task.status() != Status::Todo) continue;
      Task& task = it->second.task;
      if (task.cancelled() || task.label() != label) continue;
      task.set_assignee(agent_id);
      task.set_started_at(now);
      task.set_status(Status::InProgress);
      t.in_progress[agent_id].insert(*key);
      claimed = task;
      seq = submit_task_record(to, task);
      todo.erase(key);
      if (todo.empty()) t.todo.erase(of_label);
      return;
    }
  });
  settle(seq);
  return claimed;
}

std::optional<Task> Tessary::first_in_progress(
    std::string_view agent_id, const std::function<bool(const Task&)>& accept) const {
  if (refuse_reentry("Tessary::first_in_progress")) return std::nullopt;
  return tasks_.with([&](const TaskTable& t) -> std::optional<Task> {
    auto mine = t.in_progress.find(agent_id);
    if (mine == t.in_progress.end()) return std::nullopt;
    for (const auto& key : mine->second) {
      auto it = t.find(std::get<2>(key));
      if (it == t.end()) continue;
      if (!accept || accept(it->second.task)) return it->second.task;
    }
    return std::nullopt;
  });
}

Tessary& Tessary::set_agent_loop(AgentLoop loop) {
  std::shared_ptr<const AgentLoop> shared;
  if (loop) shared = std::make_shared<const AgentLoop>(std::move(loop));
  agent_loop_.set(std::move(shared));
  return *this;
}

void Tessary::set_default_agent_loop(AgentLoop loop) {
  std::shared_ptr<const AgentLoop> shared;
  if (loop) shared = std::make_shared<const AgentLoop>(std::move(loop));
  default_agent_loop().set(std::move(shared));
}

std::shared_ptr<const Tessary::AgentLoop> Tessary::agent_loop() const {
  if (auto own = agent_loop_.copy()) return own;
  if (auto fallback = default_agent_loop().copy()) return fallback;
  // The real loop, reached from here so that linking the run loop links it too.
  static const auto real = std::make_shared<const AgentLoop>(agents::loop::agent_loop);
  return real;
}

// ---- start and the run loop ----

void Tessary::start() {
  if (refuse_reentry("Tessary::start")) return;
  // The flag keeps a second start (another thread, or a "run_started" handler calling back)
  // from passing the test before the first has stored its loop.
  const bool go = run_handle_.with([&](RunHandle& h) {
    if (h.starting) return false;
    if (h.loop && !run_->is_finished()) return false;
    h.starting = true;
    return true;
  });
  if (!go) return;
  run_->set_running();
  // Let go after unlocking: a filter may hold a host callable, whose release runs host code.
  std::vector<CancelFilter> cleared;
  cancel_filters_.with([&](std::vector<CancelFilter>& f) { cleared.swap(f); });
  cleared.clear();
  tasks_.with([](TaskTable& t) {
    for (auto& [id, e] : t) e.task.set_cancelled(false);
  });
  // A new run measures its own time.
  stats_.restart_clock();
  auto self = shared_from_this();
  emit_event(Event::run_started());
  auto handle = runtime::spawn(run_loop(self));
  run_handle_.with([&](RunHandle& h) {
    h.loop = std::move(handle);
    h.starting = false;
  });
}

// A start about to store its handle counts: its agents may already be working.
bool Tessary::has_run_loop() const {
  return run_handle_.with([](const RunHandle& h) { return h.loop.has_value() || h.starting; });
}

asio::awaitable<void> Tessary::run_loop(std::shared_ptr<Tessary> self) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<runtime::JoinHandle<void>> loops;
  std::size_t started = 0;
  try {
    while (self->run_->phase().is_running()) {
      auto agents = self->clone_agents();
      if (agents.size() > started) {
        auto loop = self->agent_loop();
        for (std::size_t i = started; i < agents.size(); ++i)
          loops.push_back(runtime::spawn(run_agent(loop, std::move(agents[i]), self)));
        started = agents.size();
      }
      if (auto reason = self->ending_reason()) {
        self->run_->set_draining(*reason);
        break;
      }
      // The tick ends early when the phase leaves Running (a finish call drained the run).
      auto tick = runtime::sleep_for(kTick);
      auto drained = self->run_->until_draining();
      co_await (std::move(tick) || std::move(drained));
    }
  } catch (...) {
    // The loop itself failing must still end the run, or finish calls would wait for ever.
    self->run_->set_draining(FinishReason::drained());
  }
  for (auto& h : loops) (void)co_await h.join();  // an abnormal end counts as an end
  const FinishReason outcome = self->run_->phase().reason().value_or(FinishReason::drained());
  self->emit_event(Event(std::string(event_names::kRunFinished))
                       .data(Json{{"outcome", agents::to_json(outcome)}}));
  self->run_->set_finished();
}

// ---- ending and pending ----

std::optional<FinishReason> Tessary::ending_reason() const {
  if (auto violated = tasks::policy_violated(get_policy(), stats_))
    return FinishReason::policy_violated(violated->first);
  if (anything_claimable()) return std::nullopt;
  if (refuse_reentry("Tessary::ending_reason")) return std::nullopt;
  if (cancel_filters_.with([](const std::vector<CancelFilter>& f) { return !f.empty(); }))
    return FinishReason::cancelled();
  return std::nullopt;
}

namespace {

bool live(const Task& task) {
  return !is_final(task.status()) && !task.cancelled();
}

}  // namespace

bool Tessary::anything_claimable() const {
  if (refuse_reentry("Tessary::anything_claimable")) return false;
  return tasks_.with([](const TaskTable& t) {
    for (const auto& [id, e] : t)
      if (live(e.task)) return true;
    return false;
  });
}

bool Tessary::anything_pending() const {
  return finalizing_.value() > 0 || anything_claimable();
}

bool Tessary::waiting_on_user(const Task& task,
                              const std::set<std::string, std::less<>>& interactive) const {
  const auto& replies = task.replies();
  if (replies.empty() || replies.back().author != Author::Assistant) return false;
  for (const auto& item : replies.back().content)
    if (item.get_if<ReplyContent::ToolUse>()) return false;
  return task.assignee() && interactive.contains(*task.assignee());
}

std::vector<std::string> Tessary::selected_ids(const Query& q) const {
  std::vector<std::string> ids;
  for (const auto& t : tasks_selected_by(q)) ids.push_back(t.id());
  return ids;
}

bool Tessary::pending(const Query& q) const {
  if (q.origin == QueryOrigin::Events || q.origin == QueryOrigin::Both)
    return pending_ids(selected_ids(q));
  if (finalizing_.value() > 0) return true;
  if (refuse_reentry("Tessary::pending")) return false;
  const auto interactive = interactive_agents();
  return tasks_.with([&](const TaskTable& t) {
    for (const auto& [id, e] : t) {
      if (!live(e.task) || waiting_on_user(e.task, interactive)) continue;
      if (q.condition.matches(query::TaskRow(e.task))) return true;
    }
    return false;
  });
}

bool Tessary::pending_ids(const std::vector<std::string>& ids) const {
  if (ids.empty()) return false;
  if (finalizing_.value() > 0) return true;
  if (refuse_reentry("Tessary::pending_ids")) return false;
  const auto interactive = interactive_agents();
  return tasks_.with([&](const TaskTable& t) {
    for (const auto& id : ids) {
      auto it = t.find(id);
      if (it == t.end()) continue;
      if (live(it->second.task) && !waiting_on_user(it->second.task, interactive)) return true;
    }
    return false;
  });
}

// ---- finish calls ----

asio::awaitable<bool> Tessary::next_event_or_end(runtime::Broadcast<Event>::Receiver& events,
                                                 runtime::WatchedCounter::Observer& finalizing) {
  auto event = events.recv();
  auto changed = finalizing.changed();
  auto finished = run_->until_finished();
  auto which = co_await runtime::select(std::move(event), std::move(changed), std::move(finished));
  if (which.index() == 2) co_return true;
  if (which.index() == 0) {
    const auto& got = std::get<0>(which);
    // A receiver that fell behind just goes on; a closed channel ends the wait.
    if (!got && got.error().kind == runtime::RecvError::Kind::Closed) co_return true;
  }
  // Events that arrived meanwhile are covered by the one test that follows.
  for (;;) {
    auto more = events.try_recv();
    if (more) continue;
    if (more.error().kind == runtime::RecvError::Kind::Lagged) continue;
    if (more.error().kind == runtime::RecvError::Kind::Closed) co_return true;
    break;
  }
  co_return false;
}

asio::awaitable<std::vector<Json>> Tessary::finish_tasks(Query query, CallScope scope) {
  auto self = shared_from_this();  // alive for the whole wait
  co_return co_await self->finish_impl(std::move(query), std::move(scope));
}

asio::awaitable<std::vector<Json>> Tessary::finish_impl(Query q, CallScope scope) {
  if (q.origin == QueryOrigin::Unset) q.origin = QueryOrigin::Tasks;
  std::optional<std::vector<std::string>> fixed;
  if (q.origin == QueryOrigin::Events || q.origin == QueryOrigin::Both) {
    fixed = selected_ids(q);
    if (fixed->empty()) co_return std::vector<Json>{};
  }

  const bool stored =
      run_handle_.with([](const RunHandle& h) { return h.loop.has_value() || h.starting; });
  if (!stored && (!run_->is_finished() || anything_claimable())) start();

  // Both subscriptions come before the first test, so nothing between them goes unseen.
  auto events = live_events_.subscribe();
  auto finalizing = finalizing_.observe();
  auto still_pending = [&] { return fixed ? pending_ids(*fixed) : pending(q); };

  if (still_pending()) {
    for (;;) {
      const bool ended = co_await next_event_or_end(events, finalizing);
      co_await await_handlers(scope);
      if (ended || !still_pending()) break;
    }
  }
  co_await await_handlers(scope);

  if (!anything_pending()) {
    const FinishReason reason = ending_reason().value_or(FinishReason::drained());
    run_->set_draining(reason);
    co_await run_->until_finished();
    // The run's agents are done: what they changed is on the disk, flushed, before the
    // results go out.
    auto& writer = persistence::SessionWriter::get();
    co_await writer.flushed(writer.submitted());
  }
  // Dropped only while the phase is Finished and no start is under way, tested under the
  // handle's lock: a start racing this call keeps its fresh loop.
  run_handle_.with([&](RunHandle& h) {
    if (!h.starting && run_->is_finished()) h.loop.reset();
  });

  std::vector<Json> results;
  if (fixed) {
    tasks_.with([&](const TaskTable& t) {
      for (const auto& id : *fixed) {
        auto it = t.find(id);
        if (it == t.end()) continue;
        const Task& task = it->second.task;
        if (task.status() == Status::Finished && task.result()) results.push_back(*task.result());
      }
    });
  } else {
    auto finished = matching_tasks(Query::and_task_status(q, Status::Finished));
    if (finished)
      for (auto& task : *finished)
        if (task.result()) results.push_back(std::move(*task.result()));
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
  return run_->phase().reason();
}

std::optional<std::chrono::milliseconds> Tessary::get_duration() const {
  auto ms = stats_.clock_reading();
  if (!ms) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
}

}  // namespace tarnwick
