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

void Tessary::forget_refusals_since(const Refusals& earlier) {
  tessary_detail::refusals = earlier.count;
  tessary_detail::last_refused = earlier.operation;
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
    : run_(std::make_shared<agents::Run>()), dir_(std::filesystem::path(".tarnwick")) {}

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
  return dir_.copy();
}

Tessary& Tessary::set_dir(std::filesystem::path dir) {
  dir_.set(std::move(dir));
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

  auto files = std::make_shared<TaskFiles>();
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
      auto [it, fresh] = table.insert_or_assign(id, Entry{std::move(task), files});
      (void)fresh;
      ++it->second.record_seq;
    });
  });
  files_changed(id, files);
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
  std::shared_ptr<TaskFiles> files;
  tasks_.with([&](TaskTable& t) {
    auto it = t.find(key);
    if (it == t.end()) return;
    ++it->second.record_seq;
    files = it->second.files;
  });
  if (files) files_changed(key, files);
}

// ---- task files ----

namespace {

// What a writer takes from the table for one round of writing a task's files.
struct FileWork {
  std::uint64_t record_seq = 0;
  std::optional<std::string> record;
  std::uint64_t result_seq = 0;
  std::optional<std::string> result;
  std::uint64_t replies_seq = 0;
  bool replies_whole = false;
  std::vector<Reply> replies;  // the whole list, or the replies appended since the disk's
  bool empty() const { return record_seq == 0 && result_seq == 0 && replies_seq == 0; }
};

}  // namespace

void Tessary::files_changed(const std::string& id, const std::shared_ptr<TaskFiles>& files) {
  const bool deferred = runtime::on_executor_thread() && has_run_loop();
  if (!deferred) {
    write_files(id, *files);
    return;
  }
  if (files->queued.exchange(true)) return;  // the job on its way writes this change too
  writing_->raise();
  runtime::post_write([self = shared_from_this(), id, files, counter = writing_]() mutable {
    for (;;) {
      self->write_files(id, *files);
      files->queued.store(false);
      // A change made after the last look found the job queued and left it to this one.
      if (!self->files_behind(id, *files) || files->queued.exchange(true)) break;
    }
    self.reset();  // the session may end here, before the count says the job is done
    counter->lower();
  });
}

bool Tessary::files_behind(const std::string& id, const TaskFiles& files) const {
  std::lock_guard writing(files.writing);
  return tasks_.with([&](const TaskTable& t) {
    auto it = t.find(id);
    if (it == t.end()) return false;
    const Entry& e = it->second;
    return e.record_seq > files.written.record || e.result_seq > files.written.result ||
           e.replies_seq > files.written.replies;
  });
}

void Tessary::write_files(const std::string& id, TaskFiles& files) {
  std::lock_guard writing(files.writing);
  FileSeqs& on_disk = files.written;
  for (;;) {
    FileWork work;
    // Nested writing -> tasks_: the newest state, serialised under the table's lock so no
    // copy of the whole task is made.
    tasks_.with([&](const TaskTable& t) {
      auto it = t.find(id);
      if (it == t.end()) return;
      const Entry& e = it->second;
      if (e.record_seq > on_disk.record) {
        work.record_seq = e.record_seq;
        work.record = e.task.record_text();
      }
      if (e.result_seq > on_disk.result) {
        work.result_seq = e.result_seq;
        if (e.task.result()) work.result = json::pretty(*e.task.result());
      }
      if (e.replies_seq > on_disk.replies) {
        work.replies_seq = e.replies_seq;
        const auto& replies = e.task.replies();
        const std::uint64_t added = e.replies_seq - on_disk.replies;
        work.replies_whole = on_disk.replies_broken || e.replies_rewritten_seq > on_disk.replies ||
                             added > replies.size();
        if (work.replies_whole)
          work.replies = replies;
        else
          work.replies.assign(replies.end() - static_cast<std::ptrdiff_t>(added), replies.end());
      }
    });
    if (work.empty()) return;
    // Nested writing -> dir_. Failures are dropped: the table stays authoritative, and the
    // task's next change writes again.
    const std::filesystem::path dir = get_dir();
    if (work.record) (void)persistence::write_atomic(task::task_record_path(dir, id), *work.record);
    if (work.record_seq != 0) on_disk.record = work.record_seq;
    if (work.result)
      (void)persistence::write_atomic(task::result_path(dir, id), *work.result);
    if (work.result_seq != 0) on_disk.result = work.result_seq;
    if (work.replies_seq != 0) {
      if (work.replies_whole) {
        // A whole write replaces whatever stands in the file's place.
        on_disk.replies_broken = !Replies{id, std::move(work.replies)}.save(dir).has_value();
        on_disk.replies = work.replies_seq;
      } else if (Replies::append(dir, id, work.replies)) {
        on_disk.replies = work.replies_seq;
      } else {
        // An append that failed (a link or special file in the file's place, say) is written
        // whole in the next round.
        on_disk.replies_broken = true;
      }
    }
  }
}

asio::awaitable<void> Tessary::writes_done() const {
  auto none = writing_->wait_until([](std::uint64_t n) { return n == 0; });
  (void)co_await std::move(none);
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
      table.insert_or_assign(std::move(id), Entry{std::move(t), std::make_shared<TaskFiles>()});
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
    event_log_.with([&](event_log::Writer& log) {
      // Nested event_log_ -> dir_, only to see whether the directory changed: the path is
      // copied then, and the write itself is done with dir_ free.
      std::optional<std::filesystem::path> moved;
      dir_.with([&](const std::filesystem::path& d) {
        if (!log.kept_for(d)) moved = d;
      });
      (void)log.append(moved ? *moved : log.dir(), event, now);
    });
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
