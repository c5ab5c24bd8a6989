// The Tessary face: construction and configuration, task insertion, event emission and
// handlers. Selection and the changes after insertion are in store.cpp; runs and finish
// calls in agents/loop/main.cpp.
#include "agents/tasks/tessary.hpp"

#include <cmath>

#include <fmt/format.h>

#include "agents/tasks/tessary_internal.hpp"
#include "event/logger.hpp"
#include "json/json.hpp"
#include "runtime/executor.hpp"
#include "text/text.hpp"

namespace tarnwick {

namespace tessary_detail {

// Kept per thread because a refusal happens on the very thread that holds the table's lock: a
// caller can compare the count before and after a host callback without seeing refusals from other
// threads.
thread_local std::uint64_t refusals = 0;
thread_local std::string last_refused;

// Only the latest operation's name is kept, while the count goes up for each refusal, so two
// refusals in one callback show as two with the second one's name.
void report_refusal(std::string_view operation) {
  ++refusals;
  last_refused.assign(operation);
  event::write_log_line(
      fmt::format("tarnwick: {}\n", TessaryError::reentered(std::string(operation)).message()));
}

// The caller words `consequence`, since only it knows what was put back. The path goes through
// `lossy_utf8` because a file name need not be valid UTF-8, while the message is text.
std::string unwritten_message(std::string_view operation, const std::filesystem::path& path,
                              const IoError& error, std::string_view consequence) {
  return fmt::format("{}: {} could not be written: {}; {}", operation,
                     text::lossy_utf8(path.string()), error.message(), consequence);
}

}  // namespace tessary_detail

Tessary::Refusals Tessary::refusals_on_this_thread() {
  return Refusals{tessary_detail::refusals, tessary_detail::last_refused};
}

// Puts both values back to the snapshot, so refusals counted before it stay: with a snapshot of 2
// and a count now at 4, the count returns to 2.
void Tessary::forget_refusals_since(const Refusals& earlier) {
  tessary_detail::refusals = earlier.count;
  tessary_detail::last_refused = earlier.operation;
}

// `operation_` holds the operation's name, except for Unwritten, where it is the whole message
// already composed by `unwritten_message`. Reentered leaves the switch for the shared text at the
// end.
std::string TessaryError::message() const {
  switch (kind_) {
    case Kind::OriginMismatch:
      return "query resolver must match its source";
    case Kind::Reentered:
      break;
    case Kind::TooDeep:
      return fmt::format("{}: {}; nothing was changed", operation_,
                         json::too_deep_message("a value"));
    case Kind::Unwritten:
      return operation_;
  }
  return fmt::format(
      "{}: a host predicate or reply editor called back into the same Tessary while it holds "
      "its task table; the call was refused, it would deadlock",
      operation_);
}

void WorkCompletion::complete() {
  state_.modify([](bool& done) {
    if (done) return false;
    done = true;
    return true;
  });
}

asio::awaitable<void> WorkCompletion::wait() const {
  auto done = state_.wait_until([](bool v) { return v; });
  (void)co_await std::move(done);
}

// ---- construction and configuration ----

std::shared_ptr<Tessary> Tessary::create() {
  // The object must be owned by a shared pointer, because `emit`, `on_awaited` and
  // `await_handlers` rely on `weak_from_this`.
  return std::make_shared<Tessary>(Private{});
}

Tessary::Tessary(Private)
    : dir_(std::make_shared<const SessionDir>(SessionDir::at(std::filesystem::path(".tarnwick")))) {}

Tessary::~Tessary() = default;

// True means the caller must return at once with its empty or error answer. Only this thread's
// hold counts: when another thread has the lock, the call simply waits its turn.
bool Tessary::refuse_reentry(std::string_view operation) const {
  if (!table_.held_by_this_thread()) return false;
  tessary_detail::report_refusal(operation);
  return true;
}

// Hands out shared ownership of an immutable value, so an operation that took it keeps one
// directory to its end even when `set_dir` runs meanwhile.
std::shared_ptr<const SessionDir> Tessary::dir() const {
  return dir_.copy();
}

void Tessary::settle(std::uint64_t seq) const {
  // The table answers 0 when nothing was queued, for example for an unknown id, so there is no
  // record to wait for.
  if (seq == 0) return;
  // Blocking an executor thread would hold up the run loop that shares it, so there the write
  // stays queued and the caller goes on before it is on disk.
  if (runtime::on_executor_thread() && control_.has_run_loop()) return;
  persistence::SessionWriter::get().wait_written(seq);
}

Policy Tessary::get_policy() const {
  return policy_.copy();
}

Tessary& Tessary::set_policy(Policy policy) {
  if (auto& t = policy.compaction_threshold) {
    // NaN is tested by name because each comparison with it is false, so it would slip through
    // both bounds. Thus NaN and 1.7 become 1.0, -0.2 becomes 0.0, and an absent threshold stays
    // absent.
    if (std::isnan(*t) || *t > 1.0)
      *t = 1.0;
    else if (*t < 0.0)
      *t = 0.0;
  }
  policy_.set(std::move(policy));
  return *this;
}

std::filesystem::path Tessary::get_dir() const {
  return dir()->path;
}

Tessary& Tessary::set_dir(std::filesystem::path dir) {
  dir_.set(std::make_shared<const SessionDir>(SessionDir::at(std::move(dir))));
  return *this;
}

Tessary& Tessary::set_template(std::string name, std::string value) {
  templates_.with([&](auto& t) { t[std::move(name)] = std::move(value); });
  return *this;
}

Tessary& Tessary::set_templates(std::vector<std::pair<std::string, std::string>> pairs) {
  // The pairs go in under one hold of the lock, so a reader sees all of them or none. When a name
  // comes twice, the later value wins.
  templates_.with([&](auto& t) {
    for (auto& [name, value] : pairs) t[std::move(name)] = std::move(value);
  });
  return *this;
}

std::map<std::string, std::string, std::less<>> Tessary::template_values() const {
  return templates_.copy();
}

// ---- tasks ----

std::expected<std::string, TaskError> Tessary::insert(const Task& templ, std::string reporter) {
  if (refuse_reentry("Tessary::insert"))
    return std::unexpected(
        TaskError::message_text(TessaryError::reentered("Tessary::insert").message()));
  // Checked before the input is first copied: a copy recurses as deep as the value.
  if (json::nests_deeper_than(templ.task()))
    return std::unexpected(TaskError::message_text(json::too_deep_message("the task input")));
  // Taken once, so the file written and the path named in the error belong to the same session.
  const auto session = dir();
  const auto told = TaskTable::told();
  auto inserted = table_.insert(templ, std::move(reporter), tasks::now_millis(), *session, told);
  // The id goes out only once its task.json is written: waited for on every thread.
  persistence::SessionWriter::get().wait_written(inserted.seq);
  // Readable only after the wait above, since the writer fills it in. Until `publish` the task
  // cannot be claimed, so taking it out here cannot pull it from under an agent.
  if (*told) {
    table_.remove(inserted.id);
    return std::unexpected(TaskError::message_text(tessary_detail::unwritten_message(
        "Tessary::add_task", task::task_record_path(session->path, inserted.id), **told,
        "the task was not added")));
  }
  // From here an agent may claim the task, even before the created event below goes out.
  table_.publish(inserted.id);
  emit_event(Event::task_created().task_id(inserted.id));
  control_.status_changed();
  return std::move(inserted.id);
}

std::expected<std::string, TaskError> Tessary::dispatch(const Task& task) {
  return insert(task, "user");
}

// None stands for an unknown id and for a refused call alike; `refusals_on_this_thread` tells them
// apart.
std::optional<Task> Tessary::get_task(std::string_view id) const {
  if (refuse_reentry("Tessary::get_task")) return std::nullopt;
  return table_.get(id);
}

// `fn` runs under the table's lock: the reference is good only during the call, and calls from
// `fn` into operations guarded by `refuse_reentry` are refused.
bool Tessary::view_task(std::string_view id, const std::function<void(const Task&)>& fn) const {
  if (refuse_reentry("Tessary::view_task")) return false;
  bool found = false;
  table_.with_task(id, [&](const Task& task) {
    found = true;
    fn(task);
  });
  return found;
}

void Tessary::save_task(std::string_view id) {
  if (refuse_reentry("Tessary::save_task")) return;
  settle(table_.save(id, *dir()));
}

void Tessary::restore_tasks(std::vector<Task> loaded) {
  if (refuse_reentry("Tessary::restore_tasks")) return;
  table_.restore(std::move(loaded));
  control_.status_changed();
}

// ---- emission ----

Event Tessary::emit_event(Event event) {
  // The dereference is sound because `emit` returns an error only when `answers` is true.
  return *emit(std::move(event), false);
}

std::expected<Event, TessaryError> Tessary::emit_host_event(Event event) {
  return emit(std::move(event), true);
}

std::expected<Event, TessaryError> Tessary::emit(Event event, bool answers) {
  const std::uint64_t now = tasks::now_millis();
  if (refuse_reentry("Tessary::emit_event")) {
    // Stamped without a label, since looking one up would need the table. The event is neither
    // recorded nor delivered.
    event.stamp(now, std::nullopt);
    return event;
  }
  if (json::nests_deeper_than(event.data())) {
    event::write_log_line(
        fmt::format("tarnwick: Tessary::emit_event: {}; the event was dropped\n",
                    json::too_deep_message(fmt::format("the data of the event {}", event.name()))));
    return event;
  }
  std::optional<std::string> label;
  // The outer optional is empty for an unknown task, the inner one for a task without a label;
  // either way `label` stays empty.
  if (!event.task_id().empty())
    if (auto of_task = table_.label_of(event.task_id())) label = std::move(*of_task);
  const auto session = dir();
  // A failed write returns before the steps below, so the event reaches neither the task's errors
  // nor the handlers.
  if (answers) {
    // Counted, logged and handed on only once its line is written.
    auto logged = hub_.record_answered(event, now, std::move(label), session->destination);
    if (!logged)
      return std::unexpected(TessaryError::unwritten(tessary_detail::unwritten_message(
          "Tessary::emit_event", persistence::events_path(session->path), logged.error(),
          "the event was not emitted")));
  } else {
    settle(hub_.record(event, now, std::move(label), session->destination));
  }
  // Done before delivery, so a handler that fetches the task finds this failure among its errors.
  if (tessary::is_recorded_failure(event) && !event.task_id().empty())
    table_.add_error(event.task_id(), event);
  hub_.deliver(weak_from_this().lock(), event);
  return event;
}

// ---- handlers ----

Tessary& Tessary::on_event(EventHandler handler) {
  hub_.add_handler(std::move(handler));
  return *this;
}

Tessary& Tessary::on_task_event(EventFilter filter, TaskEventHandler handler) {
  hub_.add_handler([filter = std::move(filter), handler = std::move(handler)](
                       const std::shared_ptr<Tessary>& t, const Event& event) {
    // An empty filter matches no event, rather than all of them.
    if (!filter || !filter(event)) return;
    // The handler gets a copy taken at delivery, outside the table's lock, so it may call back
    // into the Tessary. An event without a known task is skipped.
    if (auto task = t->get_task(event.task_id())) handler(t, event, *task);
  });
  return *this;
}

Tessary& Tessary::on_result(ResultHandler handler) {
  auto filter = [](const Event& e) { return e.name() == event_names::kTaskFinished; };
  return on_task_event(filter, [handler = std::move(handler)](const std::shared_ptr<Tessary>& t,
                                                              const Event&, const Task& task) {
    if (task.result()) handler(t, task, *task.result());
  });
}

Tessary& Tessary::on_awaited(EventFilter filter, AwaitedHandler handler) {
  // The task copy queued with a task's event, taken when the event is emitted.
  auto task_of = [weak = weak_from_this()](const Event& event) -> std::optional<Task> {
    // Other events get no task, which spares a lookup and a copy of the whole task.
    if (!tessary::is_task_event(event) && !tessary::is_failure(event)) return std::nullopt;
    // Held weakly because the hub, a member of this object, stores the closure: a shared pointer
    // would form a cycle and keep the Tessary alive for good.
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->get_task(event.task_id());
  };
  hub_.add_awaited(std::move(filter), std::move(handler), std::move(task_of));
  return *this;
}

namespace {

// Work that is already done, for adapters that skip an event but must still return something to
// await.
asio::awaitable<void> completed_work() {
  co_return;
}

}  // namespace

Tessary& Tessary::on_task_async(TaskEventAsync handler) {
  return on_awaited(
      [](const Event& e) { return tessary::is_task_event(e); },
      [handler = std::move(handler)](std::shared_ptr<Tessary> t, Event e, std::optional<Task> task,
                                     CallScope scope) -> AwaitedWork {
        if (!task) return completed_work();
        return handler(std::move(t), std::move(e), std::move(*task), std::move(scope));
      });
}

Tessary& Tessary::on_failure_async(TaskEventAsync handler) {
  return on_awaited(
      [](const Event& e) { return tessary::is_failure(e); },
      [handler = std::move(handler)](std::shared_ptr<Tessary> t, Event e, std::optional<Task> task,
                                     CallScope scope) -> AwaitedWork {
        // A failure that belongs to no task in the table ends here without reaching the handler.
        if (!task) return completed_work();
        return handler(std::move(t), std::move(e), std::move(*task), std::move(scope));
      });
}

Tessary& Tessary::on_result_async(ResultAsync handler) {
  return on_awaited(
      [](const Event& e) { return e.name() == event_names::kTaskFinished; },
      [handler = std::move(handler)](std::shared_ptr<Tessary> t, Event, std::optional<Task> task,
                                     CallScope scope) -> AwaitedWork {
        if (!task || !task->result()) return completed_work();
        // Copied out first because the order in which arguments are evaluated is unspecified: read
        // within the call below, the result could come from a task already moved away.
        Json result = *task->result();
        return handler(std::move(t), std::move(*task), std::move(result), std::move(scope));
      });
}

Tessary& Tessary::on_event_async(EventAsync handler) {
  return on_awaited(
      [](const Event&) { return true; },
      [handler = std::move(handler)](std::shared_ptr<Tessary> t, Event e, std::optional<Task>,
                                     CallScope scope) -> AwaitedWork {
        return handler(std::move(t), std::move(e), std::move(scope));
      });
}

asio::awaitable<void> Tessary::await_handlers(CallScope scope) {
  co_await hub_.await_handlers(weak_from_this().lock(), std::move(scope));
}

}  // namespace tarnwick
