// The Tessary's state, task insertion, event emission and handlers. Selection and the writes
// after insertion are in store.cpp; runs and finish calls in agents/loop/main.cpp.
#include "agents/tasks/tessary.hpp"

#include <cxxabi.h>

#include <cmath>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "agents/tasks/tessary_internal.hpp"
#include "event/logger.hpp"
#include "persistence/persistence.hpp"
#include "runtime/blocking.hpp"

namespace tarnwick {

namespace tessary_detail {

thread_local std::uint64_t refusals = 0;
thread_local std::string last_refused;

void report_refusal(std::string_view operation) {
  ++refusals;
  last_refused.assign(operation);
  event::write_log_line(
      fmt::format("tarnwick: {}\n", TessaryError::reentered(std::string(operation)).message()));
}

}  // namespace tessary_detail

Tessary::Refusals Tessary::refusals_on_this_thread() {
  return Refusals{tessary_detail::refusals, tessary_detail::last_refused};
}

std::string TessaryError::message() const {
  switch (kind_) {
    case Kind::OriginMismatch:
      return "query resolver must match its source";
    case Kind::Reentered:
      break;
    case Kind::TooDeep:
      return fmt::format("{}: {}; nothing was changed", operation_,
                         json::too_deep_message("a value"));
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

// ---- construction and accessors ----

std::shared_ptr<Tessary> Tessary::create() {
  return std::make_shared<Tessary>(Private{});
}

Tessary::Tessary(Private)
    : run_(std::make_shared<agents::Run>()), dir_(make_dir(std::filesystem::path(".tarnwick"))) {}

Tessary::Dir Tessary::make_dir(std::filesystem::path path) {
  auto destination = std::make_shared<persistence::Destination>();
  destination->root = path;
  destination->report = [](std::string_view line) { event::write_log_line(line); };
  return Dir{std::move(path), std::move(destination)};
}

persistence::DestinationPtr Tessary::destination() const {
  return dir_.with([](const Dir& d) { return d.destination; });
}

Tessary::~Tessary() = default;

void Tessary::TaskTable::index(const Task& task) {
  if (task.status() == Status::Todo) todo[task.label()].insert(todo_key(task));
  if (task.status() == Status::InProgress && task.assignee())
    in_progress[*task.assignee()].insert(todo_key(task));
}

void Tessary::TaskTable::unindex(const Task& task) {
  if (task.status() == Status::Todo) {
    if (auto of_label = todo.find(task.label()); of_label != todo.end()) {
      of_label->second.erase(todo_key(task));
      if (of_label->second.empty()) todo.erase(of_label);
    }
  }
  if (task.status() != Status::InProgress || !task.assignee()) return;
  auto it = in_progress.find(*task.assignee());
  if (it == in_progress.end()) return;
  it->second.erase(todo_key(task));
  if (it->second.empty()) in_progress.erase(it);
}

Tessary::TodoKey Tessary::todo_key(const Task& task) {
  return {task.created_at(), tasks::numeric_id(task.id()), task.id()};
}

bool Tessary::refuse_reentry(std::string_view operation) const {
  if (!tasks_.held_by_this_thread() && !cancel_filters_.held_by_this_thread()) return false;
  tessary_detail::report_refusal(operation);
  return true;
}

Policy Tessary::get_policy() const {
  return policy_.copy();
}

Tessary& Tessary::set_policy(Policy policy) {
  if (auto& t = policy.compaction_threshold) {
    if (std::isnan(*t) || *t > 1.0)
      *t = 1.0;
    else if (*t < 0.0)
      *t = 0.0;
  }
  policy_.set(std::move(policy));
  return *this;
}

std::filesystem::path Tessary::get_dir() const {
  return dir_.with([](const Dir& d) { return d.path; });
}

Tessary& Tessary::set_dir(std::filesystem::path dir) {
  dir_.set(make_dir(std::move(dir)));
  return *this;
}

Tessary& Tessary::set_template(std::string name, std::string value) {
  templates_.with([&](auto& t) { t[std::move(name)] = std::move(value); });
  return *this;
}

Tessary& Tessary::set_templates(std::vector<std::pair<std::string, std::string>> pairs) {
  templates_.with([&](auto& t) {
    for (auto& [name, value] : pairs) t[std::move(name)] = std::move(value);
  });
  return *this;
}

std::map<std::string, std::string, std::less<>> Tessary::template_values() const {
  return templates_.copy();
}

// ---- numbering and insertion ----

namespace store {

std::uint64_t max_existing_task_id(const std::filesystem::path& dir) {
  return tasks::highest_task_number(dir).value_or(0);
}

}  // namespace store

std::uint64_t Tessary::next_task_number() {
  return last_number_.with([&](Counter& c) {
    // Nested last_number_ -> dir_: the directory numbered in is the current one. It is read
    // on first use and again whenever the directory changed, so a number never names a task
    // folder already present there.
    std::filesystem::path dir = get_dir();
    if (!c.last || c.numbered_dir != dir) {
      c.last = std::max(c.last.value_or(0), store::max_existing_task_id(dir));
      c.numbered_dir = std::move(dir);
    }
    return ++*c.last;
  });
}

namespace {

bool filter_matches(const CancelFilter& filter, const Task& task) {
  if (auto* q = std::get_if<CancelFilter::Query>(&filter.value)) {
    // Event and joined queries are recorded as id sets; a query filter always has a task
    // origin (or none).
    if (q->query.origin != query::QueryOrigin::Tasks &&
        q->query.origin != query::QueryOrigin::Unset)
      return false;
    return q->query.condition.matches(query::TaskRow(task));
  }
  return std::get<CancelFilter::Ids>(filter.value).ids.contains(task.id());
}

}  // namespace

std::expected<std::string, TaskError> Tessary::insert(const Task& templ, std::string reporter) {
  if (refuse_reentry("Tessary::insert"))
    return std::unexpected(
        TaskError::message_text(TessaryError::reentered("Tessary::insert").message()));
  // Checked before the input is first copied: a copy recurses as deep as the value.
  if (json::nests_deeper_than(templ.task()))
    return std::unexpected(TaskError::message_text(json::too_deep_message("the task input")));
  Task task(templ.task());
  task.set_label(templ.label());
  task.set_schema(templ.schema());
  const std::uint64_t number = next_task_number();
  std::string id = fmt::format("t-{}", number);
  task.set_id(id);
  task.set_created_at(tasks::now_millis());
  task.set_reporter(std::move(reporter));

  const auto to = destination();
  std::uint64_t seq = 0;
  // Nested cancel_filters_ -> tasks_: a cancellation records its filter before it marks the
  // table, so with the match and the insertion in one step the new task is caught by one of
  // the two.
  cancel_filters_.with([&](const std::vector<CancelFilter>& filters) {
    for (const auto& f : filters) {
      if (filter_matches(f, task)) {
        task.set_cancelled(true);
        break;
      }
    }
    tasks_.with([&](TaskTable& table) {
      table.todo[task.label()].insert(todo_key(task));
      auto [it, fresh] = table.insert_or_assign(id, Entry{std::move(task)});
      (void)fresh;
      seq = submit_task_record(to, it->second.task);
    });
  });
  settle(seq);
  emit_event(Event::task_created().task_id(id));
  return id;
}

std::expected<std::string, TaskError> Tessary::dispatch(const Task& task) {
  return insert(task, "user");
}

std::optional<Task> Tessary::get_task(std::string_view id) const {
  if (refuse_reentry("Tessary::get_task")) return std::nullopt;
  return tasks_.with([&](const TaskTable& t) -> std::optional<Task> {
    auto it = t.find(std::string(id));
    if (it == t.end()) return std::nullopt;
    return it->second.task;
  });
}

void Tessary::save_task(std::string_view id) {
  if (refuse_reentry("Tessary::save_task")) return;
  const std::string key(id);
  const auto to = destination();
  const std::uint64_t seq = tasks_.with([&](TaskTable& t) -> std::uint64_t {
    auto it = t.find(key);
    if (it == t.end()) return 0;
    return submit_task_record(to, it->second.task);
  });
  settle(seq);
}

// ---- task files ----

namespace {

std::string task_file_relative(const std::string& id, std::string_view file) {
  std::string relative = "tasks/";
  relative += id;
  relative += '/';
  relative += file;
  return relative;
}

}  // namespace

std::string tessary_detail::replies_text(const std::vector<Reply>& replies) {
  std::string text;
  for (const auto& reply : replies) {
    // A reply that cannot be written (never the case for a stored one) is left out.
    if (auto line = reply.to_line()) {
      text += *line;
      text.push_back('\n');
    }
  }
  return text;
}

std::uint64_t Tessary::submit_task_file(const persistence::DestinationPtr& to,
                                        const std::string& id, std::string_view file,
                                        std::string bytes, persistence::Record::Kind kind) {
  persistence::Record record;
  record.kind = kind;
  record.destination = to;
  record.relative = task_file_relative(id, file);
  record.bytes = std::move(bytes);
  if (file == "replies.jsonl") {
    // An append that fails, or finds a line torn by a crash, is made good by writing the
    // file again from the table.
    record.rebuild = [weak = weak_from_this(), id]()
        -> std::optional<std::pair<std::string, std::uint64_t>> {
      auto self = weak.lock();
      if (!self) return std::nullopt;
      return self->replies_file(id);
    };
  }
  return persistence::SessionWriter::get().submit(std::move(record));
}

std::uint64_t Tessary::submit_task_record(const persistence::DestinationPtr& to, const Task& task) {
  return submit_task_file(to, task.id(), "task.json", task.record_text());
}

std::optional<std::pair<std::string, std::uint64_t>> Tessary::replies_file(
    const std::string& id) const {
  return tasks_.with([&](const TaskTable& t) -> std::optional<std::pair<std::string, std::uint64_t>> {
    auto it = t.find(id);
    if (it == t.end()) return std::nullopt;
    // Read under the table's lock, under which every append of the task is queued: the
    // appends numbered up to here are in the text.
    return std::make_pair(tessary_detail::replies_text(it->second.task.replies()),
                          persistence::SessionWriter::get().submitted());
  });
}

void Tessary::settle(std::uint64_t seq) const {
  if (seq == 0) return;
  if (runtime::on_executor_thread() && has_run_loop()) return;
  persistence::SessionWriter::get().wait_written(seq);
}

void Tessary::settle_log() const {
  const std::uint64_t seq = last_log_seq_.load(std::memory_order_acquire);
  if (seq != 0) persistence::SessionWriter::get().wait_written(seq);
}

void Tessary::restore_tasks(std::vector<Task> loaded) {
  if (refuse_reentry("Tessary::restore_tasks")) return;
  std::uint64_t highest = 0;
  for (const auto& t : loaded) {
    const std::uint32_t n = tasks::numeric_id(t.id());
    if (n != tasks::kNoNumber) highest = std::max<std::uint64_t>(highest, n);
  }
  tasks_.with([&](TaskTable& table) {
    for (auto& t : loaded) {
      std::string id = t.id();
      if (auto old = table.find(id); old != table.end()) table.unindex(old->second.task);
      table.index(t);
      table.insert_or_assign(std::move(id), Entry{std::move(t)});
    }
  });
  last_number_.with([&](Counter& c) { c.last = std::max(c.last.value_or(0), highest); });
}

// ---- emission ----

Event Tessary::emit_event(Event event) {
  const std::uint64_t now = tasks::now_millis();
  if (refuse_reentry("Tessary::emit_event")) {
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
  if (!event.task_id().empty()) {
    label = tasks_.with([&](const TaskTable& t) -> std::optional<std::string> {
      auto it = t.find(event.task_id());
      if (it == t.end()) return std::nullopt;
      return it->second.task.label();
    });
  }
  event.stamp(now, std::move(label));
  stats_.record(event);
  // Copying for the broadcast only pays when a finish call listens.
  if (live_events_.receiver_count() > 0) live_events_.send(event);
  if (event.name() != event_names::kTextChunkReceived) {
    persistence::Record line;
    line.kind = persistence::Record::Kind::Append;
    line.destination = destination();
    line.relative = "events.jsonl";
    event.write_line(line.bytes);
    line.bytes.push_back('\n');
    const std::uint64_t seq = persistence::SessionWriter::get().submit(std::move(line));
    // Raised monotonically: readers wait for the newest line.
    std::uint64_t seen = last_log_seq_.load(std::memory_order_relaxed);
    while (seen < seq && !last_log_seq_.compare_exchange_weak(seen, seq, std::memory_order_release)) {
    }
    settle(seq);
    if (tessary::is_recorded_failure(event) && !event.task_id().empty()) {
      tasks_.with([&](TaskTable& t) {
        auto it = t.find(event.task_id());
        if (it != t.end()) it->second.task.errors().push_back(event);
      });
    }
  }
  const auto handlers = handlers_.copy();
  if (!handlers || handlers->empty()) {
    static const auto logger = event::default_logger();
    logger(event);
  } else if (auto self = weak_from_this().lock()) {
    for (const auto& h : *handlers) {
      try {
        (*h)(self, event);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // A handler cannot fail an emission.
      }
    }
  }
  return event;
}

// ---- handlers ----

void Tessary::add_handler(EventHandler handler) {
  auto shared = std::make_shared<const EventHandler>(std::move(handler));
  handlers_.with([&](auto& list) {
    auto grown = list ? std::make_shared<std::vector<std::shared_ptr<const EventHandler>>>(*list)
                      : std::make_shared<std::vector<std::shared_ptr<const EventHandler>>>();
    grown->push_back(std::move(shared));
    list = std::move(grown);
  });
}

Tessary& Tessary::on_event(EventHandler handler) {
  add_handler(std::move(handler));
  return *this;
}

Tessary& Tessary::on_task_event(EventFilter filter, TaskEventHandler handler) {
  add_handler([filter = std::move(filter), handler = std::move(handler)](
                  const std::shared_ptr<Tessary>& t, const Event& event) {
    if (!filter || !filter(event)) return;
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

void Tessary::queue_events() {
  const bool first = awaited_installed_.with([](bool& installed) {
    if (installed) return false;
    installed = true;
    return true;
  });
  if (!first) return;
  add_handler([](const std::shared_ptr<Tessary>& t, const Event& event) { t->queue_event(event); });
}

void Tessary::queue_event(const Event& event) {
  const bool accepted = awaited_handlers_.with([&](const std::vector<AwaitedEntry>& list) {
    for (const auto& h : list)
      if (h.filter && h.filter(event)) return true;
    return false;
  });
  if (!accepted) return;
  std::optional<Task> task;
  if (tessary::is_task_event(event) || tessary::is_failure(event)) task = get_task(event.task_id());
  awaited_queue_.with([&](std::deque<Queued>& q) { q.push_back(Queued{event, std::move(task)}); });
}

Tessary& Tessary::on_awaited(EventFilter filter, AwaitedHandler handler) {
  queue_events();
  AwaitedEntry entry{std::move(filter), std::make_shared<const AwaitedHandler>(std::move(handler))};
  awaited_handlers_.with([&](auto& list) { list.push_back(std::move(entry)); });
  return *this;
}

namespace {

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
  const auto handlers = awaited_handlers_.copy();
  if (handlers.empty()) co_return;
  auto self = weak_from_this().lock();
  if (!self) co_return;
  auto gate = co_await awaited_gate_.lock();
  // The cancellation is checked before each piece of work starts: one that arrived while the
  // previous piece still ended normally would otherwise throw at the next `co_await`, before
  // that work ran, and its handler would lose the item.
  for (;;) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    auto next = awaited_queue_.with([](std::deque<Queued>& q) -> std::optional<Queued> {
      if (q.empty()) return std::nullopt;
      Queued front = std::move(q.front());
      q.pop_front();
      return front;
    });
    if (!next) break;
    for (std::size_t i = next->next_handler; i < handlers.size(); ++i) {
      const auto& h = handlers[i];
      if (!h.filter || !h.filter(next->event)) continue;
      state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        next->next_handler = i;
        awaited_queue_.with([&](std::deque<Queued>& q) { q.push_front(std::move(*next)); });
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      bool failed = false;
      try {
        auto work = (*h.handler)(self, next->event, next->task, scope);
        co_await std::move(work);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        failed = true;
      }
      if (failed) {
        // The work's failure is dropped; a cancellation of this caller ends the call. The
        // handler whose work was cancelled has it already (its work runs on elsewhere), so
        // the item goes back first in line for the handlers after it: none misses it, none
        // sees it twice.
        state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
          next->next_handler = i + 1;
          awaited_queue_.with([&](std::deque<Queued>& q) { q.push_front(std::move(*next)); });
          throw boost::system::system_error(asio::error::operation_aborted);
        }
      }
    }
  }
}

}  // namespace tarnwick
