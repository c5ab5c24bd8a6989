// The task store of the Tessary: selecting tasks, events and results by TQL over the task
// table and the event log, and the writes after insertion (results, final status, replies,
// tool outputs, cancellation).
#include <cxxabi.h>

#include <algorithm>
#include <unordered_map>

#include "agents/tasks/tessary.hpp"
#include "agents/tasks/tessary_internal.hpp"
#include "json/json.hpp"
#include "runtime/executor.hpp"
#include "event/event_log.hpp"
#include "persistence/persistence.hpp"
#include "tools/outcome.hpp"
#include "event/logger.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

namespace tarnwick {

using query::Query;
using query::QueryOrigin;

namespace {

bool origin_is(const Query& q, QueryOrigin origin) {
  return q.origin == origin || q.origin == QueryOrigin::Unset;
}

// Fills in an origin where the query has none and leaves an explicit one alone: Unset bound to
// Tasks becomes Tasks, while Events bound to Tasks stays Events. Callers that need a given origin
// therefore test it again afterwards.
Query bound_to(Query q, QueryOrigin origin) {
  if (q.origin == QueryOrigin::Unset) q.origin = origin;
  return q;
}

// Finished (unless the query tests the status) and with a result; unset counts as tasks.
Query widened_for_results(Query q) {
  // An explicit Events or Both origin survives this step, so `result_tasks` can still reach the
  // event branches of `tasks_selected_by` with the two added conditions in place.
  q = bound_to(std::move(q), QueryOrigin::Tasks);
  return Query::and_task_result(Query::default_task_status(std::move(q), Status::Finished));
}

// Counts the re-entries refused while a callback ran on this thread.
class RefusalWatch {
 public:
  // The counter is remembered at the start and not reset, so watches may nest on one thread: an
  // inner one leaves the outer one's starting value alone.
  RefusalWatch() : before_(tessary_detail::refusals) {}
  bool any() const { return tessary_detail::refusals != before_; }

 private:
  std::uint64_t before_;
};

}  // namespace

// ---- building blocks ----

std::expected<std::vector<Task>, TessaryError> Tessary::matching_tasks(const Query& q) const {
  // The origin is tested before the re-entry, so a query of the wrong kind gets the same answer
  // from inside a callback as from outside. Unset passes as Tasks.
  if (!origin_is(q, QueryOrigin::Tasks)) return std::unexpected(TessaryError::origin_mismatch());
  if (refuse_reentry("Tessary::matching_tasks"))
    return std::unexpected(TessaryError::reentered("Tessary::matching_tasks"));
  // Set up just before the table runs the query's predicates. A predicate that calls back into the
  // session is refused there, and the refusal shows up here as a moved counter.
  RefusalWatch watch;
  auto out = table_.matching(q);
  // The selection is thrown away although the table produced one: a predicate whose call back was
  // refused made its choice on a refusal instead of an answer, so the tasks it let through mean
  // nothing.
  if (watch.any()) return std::unexpected(TessaryError::reentered("Tessary::matching_tasks"));
  return out;
}

std::expected<std::optional<Task>, TessaryError> Tessary::first_matching_task(
    const Query& q) const {
  if (!origin_is(q, QueryOrigin::Tasks)) return std::unexpected(TessaryError::origin_mismatch());
  if (refuse_reentry("Tessary::first_matching_task"))
    return std::unexpected(TessaryError::reentered("Tessary::first_matching_task"));
  RefusalWatch watch;
  // Success holding nullopt means that no task matched, while an error means that the query could
  // not be judged. Callers that use `value_or` fold the two together.
  auto out = table_.first_matching(q);
  if (watch.any()) return std::unexpected(TessaryError::reentered("Tessary::first_matching_task"));
  return out;
}

std::expected<std::vector<Event>, TessaryError> Tessary::collect_events(
    const Query& q, std::optional<std::size_t> limit) const {
  if (!origin_is(q, QueryOrigin::Events)) return std::unexpected(TessaryError::origin_mismatch());
  std::vector<Event> kept;
  // The scan tests the limit after a line has been handled, so without this return a limit of 0
  // would still give one event whenever the first line matched.
  if (limit && *limit == 0) return kept;
  // The scan reads the log under the session directory, so the hub settles the log first. The
  // other scans here keep the same order.
  hub_.settle_log();
  // The log is streamed and each line tested before its event is built. No lock is held:
  // event predicates may call back freely. A log that fails midway keeps what it gave.
  (void)event_log::scan(get_dir(), query::line_needles(q.condition),
                        [&](const event_log::LineView& line) {
                          // The condition is tested on the line itself, and a line that fails it
                          // costs no event. Sorting is left to the callers, as this function
                          // returns log order.
                          if (q.condition.matches(query::LineRow(line)))
                            kept.push_back(line.event());
                          // False ends the scan. With a limit of 1, lines that do not match leave
                          // the count at 0 and the scan goes on; the first match makes it 1 and
                          // stops it there.
                          return !limit || kept.size() < *limit;
                        });
  return kept;
}

std::expected<std::vector<query::TaskEvent>, TessaryError> Tessary::matching_task_events(
    const Query& q) const {
  if (!origin_is(q, QueryOrigin::Both)) return std::unexpected(TessaryError::origin_mismatch());
  if (refuse_reentry("Tessary::matching_task_events"))
    return std::unexpected(TessaryError::reentered("Tessary::matching_task_events"));
  // The log is streamed; each line naming a task is paired with it under the table's lock,
  // taken for that line only.
  hub_.settle_log();
  // Needed here though `collect_events` has none: these predicates run under the table's lock, so
  // a call back into the session is refused and has to void the answer.
  RefusalWatch watch;
  std::vector<query::TaskEvent> pairs;
  (void)event_log::scan(get_dir(), query::line_needles(q.condition),
                        [&](const event_log::LineView& line) {
                          // A line that names no task has nothing to be paired with; returning
                          // true passes over it and keeps the scan going.
                          if (line.task_id().empty()) return true;
                          table_.with_task(line.task_id(), [&](const Task& task) {
                            // The pair holds its own copy of the task, taken while the lock is
                            // held. Pairs of one task can therefore differ when the task changes
                            // between two lines of the scan.
                            if (q.condition.matches(query::LinePairRow(task, line)))
                              pairs.emplace_back(task, line.event());
                          });
                          return true;
                        });
  // Tested before the sort, so pairs chosen with a refused predicate are dropped without being
  // ordered first.
  if (watch.any()) return std::unexpected(TessaryError::reentered("Tessary::matching_task_events"));
  if (q.sort) query::sort_joined(q.sort, pairs);
  return pairs;
}

// ---- dispatchers ----

std::vector<Task> Tessary::tasks_referenced_by(const std::vector<Event>& events) const {
  // The refusal names the public operation the caller used, as this helper is reached through
  // `tasks_selected_by`. The answer is then an empty list, not an error.
  if (refuse_reentry("Tessary::tasks_selected_by")) return {};
  std::vector<std::string> ids;
  ids.reserve(events.size());
  // One id goes in per event, in event order, with repeats and empty ids left in for the table to
  // deal with.
  for (const auto& e : events) ids.emplace_back(e.task_id());
  return table_.tasks_of(ids);
}

// Each origin has its own path to tasks: Events goes from events to the tasks they name, Both
// takes the task half of each pair, and the rest asks the table. Errors on the way turn into an
// empty list.
std::vector<Task> Tessary::tasks_selected_by(const Query& q) const {
  switch (q.origin) {
    case QueryOrigin::Events: {
      auto events = collect_events(q).value_or(std::vector<Event>{});
      // The events are sorted before their tasks are looked up, so an ORDER BY over events decides
      // the order in which the ids reach the table.
      if (q.sort) query::sort_events(q.sort, events);
      return tasks_referenced_by(events);
    }
    case QueryOrigin::Both: {
      auto pairs = matching_task_events(q).value_or(std::vector<query::TaskEvent>{});
      std::vector<Task> out;
      // A task appears in one pair per matching event, so repeats are dropped and the first place
      // is kept: pairs (A, 1), (B, 2), (A, 3) give A, B.
      std::set<std::string, std::less<>> taken;
      for (auto& [task, event] : pairs)
        if (taken.insert(task.id()).second) out.push_back(std::move(task));
      return out;
    }
    case QueryOrigin::Tasks:
    case QueryOrigin::Unset:
      break;
  }
  return matching_tasks(q).value_or(std::vector<Task>{});
}

std::vector<Event> Tessary::events_selected_by(const Query& q) const {
  switch (q.origin) {
    case QueryOrigin::Events: {
      auto events = collect_events(q).value_or(std::vector<Event>{});
      if (q.sort) query::sort_events(q.sort, events);
      return events;
    }
    case QueryOrigin::Both: {
      auto pairs = matching_task_events(q).value_or(std::vector<query::TaskEvent>{});
      std::vector<Event> out;
      out.reserve(pairs.size());
      // No repeats are removed here: a log line yields at most one pair, so an event cannot come
      // twice from the same line.
      for (auto& [task, event] : pairs) out.push_back(std::move(event));
      return out;
    }
    case QueryOrigin::Tasks:
    case QueryOrigin::Unset:
      break;
  }
  // The events of the selected tasks, grouped by task in task order, each group in log order.
  auto tasks = matching_tasks(q).value_or(std::vector<Task>{});
  // Without tasks no line can be wanted, so the log is neither settled nor scanned.
  if (tasks.empty()) return {};
  std::map<std::string, std::size_t, std::less<>> index;
  // Maps each task id to its place in the selection, which is also its group's place. For tasks
  // T2, T1 and log lines T1, T2, T1 the groups are {second} and {first, third}, and the answer is
  // the second line, then the first, then the third.
  for (std::size_t i = 0; i < tasks.size(); ++i) index.emplace(tasks[i].id(), i);
  std::vector<std::vector<Event>> groups(tasks.size());
  // Only the lines of the selected tasks are built into events.
  hub_.settle_log();
  (void)event_log::scan(get_dir(), [&](const event_log::LineView& line) {
    auto it = index.find(line.task_id());
    if (it != index.end()) groups[it->second].push_back(line.event());
    // The scan runs to the end of the log, as a later line may still belong to a selected task.
    return true;
  });
  std::vector<Event> out;
  for (auto& g : groups)
    for (auto& e : g) out.push_back(std::move(e));
  return out;
}

// ---- results and single lookups ----

std::vector<Task> Tessary::result_tasks(const Query& q) const {
  return tasks_selected_by(widened_for_results(q));
}

std::optional<Json> Tessary::find_result(const Query& q) const {
  auto tasks = result_tasks(q);
  // The result is tested again on the task itself, and only the first task counts: when it carries
  // none the answer is nullopt, with no look at the tasks behind it.
  if (tasks.empty() || !tasks.front().result()) return std::nullopt;
  return *tasks.front().result();
}

std::vector<Json> Tessary::find_results(const Query& q) const {
  std::vector<Json> out;
  // Tasks without a result add nothing, so positions in this list do not have to line up with
  // positions in `result_tasks`.
  for (auto& t : result_tasks(q))
    if (t.result()) out.push_back(*t.result());
  return out;
}

std::vector<Json> Tessary::get_results() const {
  // The match-all query tests no status, so `widened_for_results` narrows it to finished tasks
  // that have a result.
  return find_results(Query::match_all_tasks());
}

std::vector<Task> Tessary::get_tasks() const {
  return matching_tasks(Query::match_all_tasks()).value_or(std::vector<Task>{});
}

std::optional<Task> Tessary::find_task(const Query& query) const {
  Query q = bound_to(query, QueryOrigin::Tasks);
  // A plain task query can stop at the table's first match; the other origins have to build their
  // whole selection before its first task is known.
  if (q.origin == QueryOrigin::Tasks) return first_matching_task(q).value_or(std::nullopt);
  auto tasks = tasks_selected_by(q);
  if (tasks.empty()) return std::nullopt;
  return std::move(tasks.front());
}

std::optional<Event> Tessary::find_event(const Query& query) const {
  Query q = bound_to(query, QueryOrigin::Events);
  std::vector<Event> events;
  if (q.origin == QueryOrigin::Events) {
    // Without ORDER BY the first match of the log is the answer.
    std::optional<std::size_t> limit;
    // With ORDER BY the limit stays unset: the event that sorts first may be the last one in the
    // log, so the matches are collected in full before sorting.
    if (!q.sort) limit = 1;
    events = collect_events(q, limit).value_or(std::vector<Event>{});
    if (q.sort) query::sort_events(q.sort, events);
  } else {
    events = events_selected_by(q);
  }
  if (events.empty()) return std::nullopt;
  return std::move(events.front());
}

// ---- results, replies, final status ----

std::expected<Validated, SchemaViolations> Tessary::set_result(std::string_view id, Json value) {
  return store_result(id, std::move(value), nullptr);
}

std::expected<Validated, SchemaViolations> Tessary::store_result(std::string_view id, Json value,
                                                                 const TaskTable::Told& told) {
  if (refuse_reentry("Tessary::set_result")) return Validated{std::move(value), {}};
  // The schema is fetched from the table first and used after that call has returned, which lets
  // validation run outside the lock.
  auto schema = table_.schema_of(id);
  Validated checked;
  if (schema) {
    // Validation runs with no lock held; it refuses a value too deep to be read back.
    auto v = schema->validate(value);
    if (!v) return std::unexpected(std::move(v.error()));
    // A value that passes is kept together with what the validation returned. One that fails has
    // left above, before the table was touched, so the task keeps its earlier result.
    checked = std::move(*v).keep(std::move(value));
  } else if (json::nests_deeper_than(value)) {
    return std::unexpected(
        SchemaViolations{{SchemaViolation{"", json::too_deep_message("the value")}}});
  } else {
    checked.value = std::move(value);
  }
  const std::uint64_t seq = table_.set_result(id, checked.value, *dir(), told);
  // A caller that passed `told` reads it right after this call, so the write has to be over by
  // then. Without it, or with sequence 0, `settle` decides how far to wait.
  if (told && seq != 0)
    persistence::SessionWriter::get().wait_written(seq);
  else
    settle(seq);
  return checked;
}

std::expected<void, TaskError> Tessary::append_reply(std::string_view id, Reply reply) {
  // False means no copy of the task and no `told`: a failed write is not part of this call's
  // answer, unlike in `add_reply`.
  return append_reply_as(id, std::move(reply), false);
}

std::expected<void, TaskError> Tessary::add_reply(std::string_view id, Reply reply) {
  return append_reply_as(id, std::move(reply), true);
}

std::expected<void, TaskError> Tessary::append_reply_as(std::string_view id, Reply reply,
                                                        bool answers) {
  if (refuse_reentry("Tessary::append_reply"))
    return std::unexpected(
        TaskError::message_text(TessaryError::reentered("Tessary::append_reply").message()));
  // Depth and serialization are both checked before the table is touched, so a refused reply is
  // neither in memory nor in the file.
  if (reply.nests_too_deep())
    return std::unexpected(TaskError::message_text(json::too_deep_message("a tool input")));
  auto line = reply.to_line();
  if (!line) return std::unexpected(TaskError::message_text(line.error().message()));
  // `Replies::read_text` takes a last piece without a newline for a torn append, so the newline
  // belongs to the record and travels in the same write.
  line->push_back('\n');
  // The host's call answers for its line: taken first, put back when it cannot be written.
  auto [before, told] = answer_for(id, answers);
  // Taken once: the write and the path in the error message then speak of the same directory, even
  // if the session's directory is changed in between.
  const auto session = dir();
  const auto appended = table_.append_reply(id, std::move(reply), std::move(*line), *session, told);
  settle_answer(appended.seq, told);
  // `told` itself is null when the caller did not ask for the outcome; `*told` is set when the
  // write failed, and `**told` is the reason that goes into the message.
  if (told && *told) {
    if (before) table_.put_back(std::move(*before));
    return std::unexpected(TaskError::message_text(tessary_detail::unwritten_message(
        "Tessary::add_reply", task::replies_path(session->path, id), **told,
        "the reply was not added")));
  }
  // An interactive task waits for its user while its last reply is an answer.
  if (appended.waiting_changed) control_.status_changed();
  return {};
}

namespace {

// Lowers `finalizing` on every way out of a final-status write.
class FinishGuard {
 public:
  // Raised before the table shows the final status and lowered after the event is out. A finish
  // call that watches this count therefore cannot take a task for done while its event is still to
  // come.
  explicit FinishGuard(runtime::WatchedCounter& c) : counter_(c) { counter_.raise(); }
  ~FinishGuard() { counter_.lower(); }
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;

 private:
  runtime::WatchedCounter& counter_;
};

}  // namespace

Event Tessary::final_event(const std::string& key, Status status, std::optional<Json> result,
                           std::string agent_id) {
  Event event = status == Status::Finished ? Event::task_finished() : Event::task_failed();
  // The result goes along with a finished task alone; a failed one is announced without data,
  // whatever result it may hold.
  if (status == Status::Finished && result) event.data(std::move(*result));
  return std::move(event).task_id(key).agent_id(std::move(agent_id));
}

std::expected<void, TaskError> Tessary::set_final_status(std::string_view id, Status status,
                                                         std::string agent_id) {
  if (refuse_reentry("Tessary::set_final_status"))
    return std::unexpected(
        TaskError::message_text(TessaryError::reentered("Tessary::set_final_status").message()));
  // The copy of the task is made while the arguments are evaluated, so it shows the task before
  // `final_status` changes it.
  return final_status(id, status, std::move(agent_id), "Tessary::set_final_status",
                      table_.get(id));
}

std::expected<void, TaskError> Tessary::final_status(std::string_view id, Status status,
                                                     std::string agent_id,
                                                     std::string_view operation,
                                                     std::optional<Task> before) {
  FinishGuard guard(control_.finalizing());
  const std::string key(id);
  const auto session = dir();
  const auto told = TaskTable::told();
  auto changed = table_.finalize(key, status, tasks::now_millis(), *session, told);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Success with nothing inside means that the table changed nothing: the call succeeds, but no
  // event is emitted and no waiter is woken.
  if (!*changed) return {};
  // The acknowledgement (the event, which handlers and finish calls act on) follows the files.
  persistence::SessionWriter::get().wait_written((*changed)->seq);
  if (*told) {
    // The table already shows the final status at this point. Putting the copy back undoes it, and
    // since this comes before the event, no handler has heard of the status.
    if (before) table_.put_back(std::move(*before));
    return std::unexpected(TaskError::message_text(tessary_detail::unwritten_message(
        operation, task::task_record_path(session->path, key), **told,
        "the task was left as it was")));
  }
  emit_event(final_event(key, status, std::move((*changed)->result), std::move(agent_id)));
  // Raised after the event, so a finish call woken by it finds the event already emitted.
  control_.status_changed();
  return {};
}

asio::awaitable<std::expected<void, TaskError>> Tessary::finalize(std::string id, Status status,
                                                                  std::string agent_id) {
  auto self = shared_from_this();  // alive across the wait
  if (refuse_reentry("Tessary::set_final_status"))
    co_return std::unexpected(
        TaskError::message_text(TessaryError::reentered("Tessary::set_final_status").message()));
  // Lives in the coroutine frame, so the count stays raised across each wait below and drops on
  // whichever `co_return` is taken.
  FinishGuard guard(control_.finalizing());
  const auto session = dir();
  auto changed = table_.finalize(id, status, tasks::now_millis(), *session);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  if (!*changed) co_return std::expected<void, TaskError>{};
  const std::uint64_t seq = (*changed)->seq;
  auto& writer = persistence::SessionWriter::get();
  co_await writer.written(seq);
  // `written` returning does not settle the matter: the record may have failed and be waiting for
  // a retry, so the writer is asked separately whether it is stored.
  if (!writer.is_stored(seq, session->destination.get())) {
    // Not reported while its files wait for the writer's retries (the writer said which and
    // why); a limit or a cancellation still ends the run, leaving it unreported until they
    // are written.
    unacknowledged_.with([&](auto& waiting) {
      // The result and agent id are copied, not moved, because this coroutine still needs them if
      // it gets to report the task itself. A second entry for the same id replaces the first.
      waiting.insert_or_assign(id, Unacknowledged{seq, status, agent_id, (*changed)->result,
                                                  session->destination});
    });
    event::write_log_line(fmt::format(
        "tarnwick: task {} is {} once its files are written; the session waits for the disk\n",
        id, status == Status::Finished ? "finished" : "failed"));
    using namespace asio::experimental::awaitable_operators;
    auto stored = writer.stored(seq, session->destination.get());
    auto drained = run()->until_draining();
    // Index 0 means that the files were stored and index 1 that the run began to drain; the wait
    // that loses is cancelled.
    const auto first = co_await (std::move(stored) || std::move(drained));
    // The entry stays in `unacknowledged_` on purpose, so that `acknowledge_stored` can emit the
    // event once the files are written.
    if (first.index() == 1) co_return std::expected<void, TaskError>{};
    // Whoever removes the entry reports the task. `acknowledge_stored` also removes under this
    // lock, so when it came first the erase gives 0 and this coroutine stays silent instead of
    // emitting a second event.
    const bool mine = unacknowledged_.with([&](auto& waiting) { return waiting.erase(id) > 0; });
    if (!mine) co_return std::expected<void, TaskError>{};  // reported meanwhile
  }
  emit_event(final_event(id, status, std::move((*changed)->result), std::move(agent_id)));
  control_.status_changed();
  co_return std::expected<void, TaskError>{};
}

asio::awaitable<bool> Tessary::stored_before_request() {
  auto self = shared_from_this();  // alive across the wait
  auto& writer = persistence::SessionWriter::get();
  const auto session = dir();
  // The number is read once at the start, so records submitted during the wait do not prolong it.
  const std::uint64_t seq = writer.submitted();
  co_await writer.written(seq);
  if (writer.is_stored(seq, session->destination.get())) co_return true;
  using namespace asio::experimental::awaitable_operators;
  auto stored = writer.stored(seq, session->destination.get());
  auto drained = run()->until_draining();
  const auto first = co_await (std::move(stored) || std::move(drained));
  // True when the files were stored first. False tells the caller that the run is draining and the
  // earlier writes may still be unstored.
  co_return first.index() == 0;
}

void Tessary::acknowledge_stored() {
  auto& writer = persistence::SessionWriter::get();
  // Entries are moved out under the lock and announced after it is released, as handlers act on
  // the events and may come back to this session.
  std::vector<std::pair<std::string, Unacknowledged>> ready;
  unacknowledged_.with([&](auto& waiting) {
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (writer.is_stored(it->second.seq, it->second.destination.get())) {
        ready.emplace_back(it->first, std::move(it->second));
        // `erase` returns the next entry, so the iterator is advanced by hand only in the branch
        // that keeps the entry.
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
  });
  for (auto& [id, u] : ready)
    emit_event(final_event(id, u.status, std::move(u.result), std::move(u.agent_id)));
  // One wake-up serves the whole batch, and an empty batch wakes nobody.
  if (!ready.empty()) control_.status_changed();
}

asio::awaitable<std::expected<void, TaskError>> Tessary::finish_with(std::string id, Json result,
                                                                     std::string agent_id) {
  // The result goes in before the status, so the final event can carry it. A value its schema
  // rejects ends the call here and leaves the status as it was.
  auto stored = set_result(id, std::move(result));
  if (!stored)
    co_return std::unexpected(TaskError::message_text(stored.error().message()));
  co_return co_await finalize(std::move(id), Status::Finished, std::move(agent_id));
}

std::expected<void, TaskError> Tessary::set_task_failed(std::string_view id) {
  if (refuse_reentry("Tessary::set_final_status"))
    return std::unexpected(
        TaskError::message_text(TessaryError::reentered("Tessary::set_final_status").message()));
  return final_status(id, Status::Failed, {}, "Tessary::set_task_failed", table_.get(id));
}

std::expected<void, TaskError> Tessary::set_task_finished(std::string_view id, Json result) {
  if (refuse_reentry("Tessary::set_result"))
    return std::unexpected(
        TaskError::message_text(TessaryError::reentered("Tessary::set_result").message()));
  // Taken first: a result or a status that cannot be written puts the task back as it was.
  auto before = table_.get(id);
  const auto told = TaskTable::told();
  auto stored = store_result(id, std::move(result), told);
  // Nothing has to be put back here: `store_result` returns its violations before it changes the
  // table.
  if (!stored) return std::unexpected(TaskError::message_text(stored.error().message()));
  if (*told) {
    if (before) table_.put_back(std::move(*before));
    return std::unexpected(TaskError::message_text(tessary_detail::unwritten_message(
        "Tessary::set_task_finished", task::result_path(get_dir(), id), **told,
        "the task was left as it was")));
  }
  // Passes on the copy from before the result was set. If the status cannot be written, the result
  // is undone along with it, and the task does not stay behind with a result but no final status.
  return final_status(id, Status::Finished, {}, "Tessary::set_task_finished", std::move(before));
}

std::optional<std::filesystem::path> Tessary::write_tool_output(std::string_view task_id,
                                                                std::string_view name,
                                                                std::string_view content) {
  // Both become path components: a task id that is not one safe component is refused, a
  // name that is not one is replaced, so the file always lands in a task's outputs folder.
  // The writer follows no link below the session directory.
  if (!tools::tool::is_safe_output_name(task_id)) return std::nullopt;
  const std::string stem = tools::tool::safe_output_name(name);
  std::filesystem::path relative = persistence::output_path(task_id, stem);
  // Shared with the record's callback, which the writer holds and may run on another thread. It
  // starts as false, so an outcome that is not reported counts as a failure.
  auto ok = std::make_shared<std::atomic<bool>>(false);
  persistence::Record record;
  record.destination = dir()->destination;
  record.relative = relative.string();
  record.bytes.assign(content);
  // The caller keeps the output inline when it could not be written.
  record.retry = false;
  record.done = [ok](const std::expected<void, IoError>& outcome) {
    ok->store(outcome.has_value(), std::memory_order_release);
  };
  auto& writer = persistence::SessionWriter::get();
  // The wait makes this call synchronous: the flag is read only after the writer is done with the
  // record. The acquire load pairs with the release store in the callback.
  writer.wait_written(writer.submit(std::move(record)));
  if (!ok->load(std::memory_order_acquire)) return std::nullopt;
  return relative;
}

std::pair<std::optional<Task>, TaskTable::Told> Tessary::answer_for(std::string_view id,
                                                                   bool answers) const {
  if (!answers) return {};
  // The task is copied before the caller changes it. The caller must keep both halves, since
  // `told` says whether the copy is needed.
  return {table_.get(id), TaskTable::told()};
}

void Tessary::settle_answer(std::uint64_t seq, const TaskTable::Told& told) const {
  // Its caller hears the outcome, on every thread; the rest settles as usual.
  if (told && seq != 0)
    persistence::SessionWriter::get().wait_written(seq);
  else
    settle(seq);
}

std::expected<void, TessaryError> Tessary::edit_replies(std::string_view id,
                                                        const ReplyEditor& editor) {
  return edit_replies_as(id, editor, true);
}

std::expected<void, TessaryError> Tessary::edit_host_replies(std::string_view id,
                                                             const ReplyEditor& editor) {
  return edit_replies_as(id, editor, true);
}

std::expected<void, TessaryError> Tessary::edit_replies_as(std::string_view id,
                                                           const ReplyEditor& editor,
                                                           bool answers) {
  if (refuse_reentry("Tessary::edit_replies"))
    return std::unexpected(TessaryError::reentered("Tessary::edit_replies"));
  // Starts before the editor runs, so a call the editor makes back into the session is noticed
  // even when the editor swallows the error it gets.
  RefusalWatch watch;
  // The host's call answers for its file: the replies are taken first, put back when the
  // file cannot be written.
  auto [before, told] = answer_for(id, answers);
  const auto session = dir();
  const auto [edited, seq] = table_.edit_replies(id, editor, *session, told);
  settle_answer(seq, told);
  if (told && *told) {
    if (before) table_.put_back(std::move(*before));
    return std::unexpected(TessaryError::unwritten(tessary_detail::unwritten_message(
        "Tessary::edit_replies", task::replies_path(session->path, id), **told,
        "the replies were not changed")));
  }
  // Raised before the refusal test below, so replies that did change wake the waiting finish calls
  // even when the editor also tried to call back.
  if (edited == TaskTable::Edited::Changed) control_.status_changed();
  if (watch.any()) return std::unexpected(TessaryError::reentered("Tessary::edit_replies"));
  if (edited == TaskTable::Edited::TooDeep)
    return std::unexpected(TessaryError::too_deep("Tessary::edit_replies"));
  return {};
}

// ---- cancellation ----

Tessary& Tessary::cancel_tasks(const Query& query) {
  if (refuse_reentry("Tessary::cancel_tasks")) return *this;
  Query q = bound_to(query, QueryOrigin::Tasks);
  if (q.origin == QueryOrigin::Events || q.origin == QueryOrigin::Both) {
    // Events cannot be matched against the task table, so the selection is turned into ids first.
    // The set folds repeated tasks into one id.
    std::set<std::string, std::less<>> ids;
    for (const auto& t : tasks_selected_by(q)) ids.insert(t.id());
    table_.cancel_ids(std::move(ids));
  } else {
    table_.cancel_matching(q);
  }
  // Raised without looking at what was cancelled; a waiter woken for nothing looks again and goes
  // back to waiting.
  control_.status_changed();
  return *this;
}

Tessary& Tessary::cancel_all_tasks() {
  return cancel_tasks(Query::match_all_tasks());
}

std::vector<CancelFilter> Tessary::cancel_filters() const {
  if (refuse_reentry("Tessary::cancel_filters")) return {};
  return table_.cancel_filters();
}

}  // namespace tarnwick
