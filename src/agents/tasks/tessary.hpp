// Tessary: the coordinator of one session, a thin face over three parts that never call
// each other:
//
//   TaskTable   (task_table.hpp)   the tasks, their claim indexes, numbering, cancellations,
//                                  and the records of their files
//   EventHub    (event_hub.hpp)    stamping, statistics, the live broadcast, events.jsonl,
//                                  plain and awaited handlers
//   RunControl  (run_control.hpp)  the run's phase and loop, the agent-loop seam, the count of
//                                  final-status writes, the watch of task status changes
//
// Each operation here is a short sequence over the parts: `insert` is the table's insertion,
// then the hub's "task_created", then a status change for run control; a final-status write
// is the table's step, the wait for the task's files, the hub's event, then the status
// change. Besides the parts the face holds what configures the session: the agents, the
// policy, the template values and the directory.
//
// A Tessary is always handled through a shared handle (`Tessary::create`). Every operation
// may be called from any thread. Callers receive copies, never references into the session.
//
// Locks. Each part owns its locks (see its header); each member of the face sits behind its
// own. No lock is held while handlers run, while queued coroutine handlers are awaited, or
// while anything else is awaited.
//
// Files. Every file of the session directory is written by the session writer
// (`persistence/session_writer.hpp`), in the order of the changes: a task's records are
// handed to it under the table's lock. Outside a run, and on the host's threads, an
// operation returns once its files are written; on the executor's threads during a run they
// are written behind it, except that a task's final status is acknowledged (its event
// emitted, so handlers and finish calls see it) only once its task.json and everything
// queued before it are written. So whatever moment a crash comes at, a task that was
// reported finished reloads finished with its result.
//
// Callbacks under a lock. Host predicates of queries run under the task table (and, when a
// recorded cancellation holds one, under its cancel filters during insertion); reply editors
// run under the task table. Such a callback must not call operations of the same Tessary
// that take those locks. A call that would is detected (the lock knows its holding thread)
// and refused instead of deadlocking: it answers its neutral value (none, empty, false; an
// error where the operation has an error channel) and writes one line naming the operation
// to standard error; the outer operation that ran the callback reports
// `TessaryError::Reentered` where it has an error channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/agent.hpp"
#include "agents/policy.hpp"
#include "agents/query/query.hpp"
#include "agents/query/rows.hpp"
#include "agents/run.hpp"
#include "agents/stats.hpp"
#include "agents/tasks/error.hpp"
#include "agents/tasks/event_hub.hpp"
#include "agents/tasks/run_control.hpp"
#include "agents/tasks/session_dir.hpp"
#include "agents/tasks/task_table.hpp"
#include "agents/tasks/task.hpp"
#include "event/event.hpp"
#include "event/event_log.hpp"
#include "json/value.hpp"
#include "persistence/session_writer.hpp"
#include "prompts/render.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/executor.hpp"
#include "runtime/guarded.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/watch.hpp"
#include "schemas/schema.hpp"
#include "tools/tool_host.hpp"

namespace tarnwick {

namespace asio = boost::asio;

// A failure of a Tessary operation that has an error channel; `message()` is the text.
class TessaryError {
 public:
  enum class Kind {
    // A building block of selection was given a query of another origin.
    OriginMismatch,
    // Called back from a host predicate or reply editor running under the task table.
    Reentered,
    // Given a value nested deeper than `json::kMaxDepth`.
    TooDeep,
    // A file the call needed could not be written; nothing was changed.
    Unwritten,
  };

  static TessaryError origin_mismatch() { return TessaryError(Kind::OriginMismatch, {}); }
  static TessaryError reentered(std::string operation) {
    return TessaryError(Kind::Reentered, std::move(operation));
  }
  static TessaryError too_deep(std::string operation) {
    return TessaryError(Kind::TooDeep, std::move(operation));
  }
  // Carries its whole text (`tessary_detail::unwritten_message`).
  static TessaryError unwritten(std::string message) {
    return TessaryError(Kind::Unwritten, std::move(message));
  }

  Kind kind() const { return kind_; }
  // "query resolver must match its source", or for a refused re-entry "{operation}: a host
  // predicate or reply editor called back into the same Tessary while it holds its task
  // table; the call was refused, it would deadlock", or for a value too deep "{operation}:
  // a value nests deeper than 128 levels of arrays and objects; nothing was changed", or for
  // an unwritten file "{operation}: {path} could not be written: {OS error}; ...".
  std::string message() const;

  bool operator==(const TessaryError&) const = default;

 private:
  TessaryError(Kind kind, std::string operation) : kind_(kind), operation_(std::move(operation)) {}
  Kind kind_;
  std::string operation_;
};

// Thrown by a finish call that cannot answer as it promises: its run ended and what it would
// report was written, but the flush of the session's file system failed, so it may not be on
// the disk. `what()`: "Tessary::finish: {dir} could not be flushed to the disk: {OS error};
// what the session wrote since its last good flush may not be on it".
class FlushFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A one-shot completion that any thread may fire; `wait()` completes once it was fired (at
// once when it already was). Handler work that runs elsewhere (on the host's own event loop)
// is awaited through one:
//
//   auto done = WorkCompletion::create();
//   host_loop.post([done] { ...; done->complete(); });
//   co_return co_await done->wait();
class WorkCompletion {
 public:
  static std::shared_ptr<WorkCompletion> create() { return std::make_shared<WorkCompletion>(); }
  // Idempotent; callable from any thread.
  void complete();
  bool is_complete() const { return state_.get(); }
  asio::awaitable<void> wait() const;

 private:
  runtime::Watch<bool> state_{false};
};

// The session. See the top of this file for the locking rules.
class Tessary final : public tools::ToolHost, public std::enable_shared_from_this<Tessary> {
  struct Private {};

 public:
  // ---- handler types ----

  // A plain handler: called for every event on the emitting thread, no lock held.
  using EventHandler = std::function<void(const std::shared_ptr<Tessary>&, const Event&)>;
  using EventFilter = std::function<bool(const Event&)>;
  using TaskEventHandler =
      std::function<void(const std::shared_ptr<Tessary>&, const Event&, const Task&)>;
  using ResultHandler =
      std::function<void(const std::shared_ptr<Tessary>&, const Task&, const Json&)>;

  // Awaited (coroutine) handlers return their work; it is awaited inside a finish call, one
  // piece at a time, in event order. The work of one call must keep what it uses alive
  // itself (the handler object stays alive for the Tessary's life).
  using AwaitedWork = EventHub::AwaitedWork;
  using AwaitedHandler = EventHub::AwaitedHandler;
  using TaskEventAsync =
      std::function<AwaitedWork(std::shared_ptr<Tessary>, Event, Task, CallScope)>;
  using ResultAsync = std::function<AwaitedWork(std::shared_ptr<Tessary>, Task, Json, CallScope)>;
  using EventAsync = std::function<AwaitedWork(std::shared_ptr<Tessary>, Event, CallScope)>;

  // Runs one agent's loop for one run; spawned by the run loop on the process-wide executor
  // with a copy of the agent and a shared handle of the Tessary, and expected to end once the
  // phase has left Running. This is the one seam through which the run loop starts agents:
  // a Tessary uses its own loop when one is set (`set_agent_loop`, tests use scripted ones),
  // else the process-wide default (`set_default_agent_loop`, installed by the agent loop),
  // else the agent loop of agents/loop/ (`agents::loop::agent_loop`).
  using AgentLoop = RunControl::AgentLoop;

  // ---- construction and accessors ----

  // An empty session: dir ".tarnwick", the default policy, phase Running, no run loop.
  static std::shared_ptr<Tessary> create();
  // Reopens the session directory `dir` (used as given from then on): its tasks with their
  // replies and results, the statistics and error lists replayed from the event log, the
  // numbering after the highest loaded id, the run clock cleared. Defined in load.cpp.
  static std::expected<std::shared_ptr<Tessary>, IoError> load(std::filesystem::path dir);
  explicit Tessary(Private);
  ~Tessary() override;
  // The task folders the load that made this session skipped, each "task {} could not be
  // read: {}": a folder that is a symbolic link, or one whose task.json names an id that
  // another folder holds. Each was also written to standard error. Empty when not loaded.
  const std::vector<IoError>& load_errors() const { return load_errors_; }
  Tessary(const Tessary&) = delete;
  Tessary& operator=(const Tessary&) = delete;

  Policy get_policy() const;
  // A set compaction threshold is clamped into 0..1 (not-a-number becomes 1).
  Tessary& set_policy(Policy policy);
  std::filesystem::path get_dir() const override;
  // Replaces the directory; no folder is created. The next task number is then above both
  // the counter and the highest task folder of the new directory, so no existing task
  // folder is written over.
  Tessary& set_dir(std::filesystem::path dir);
  Tessary& set_template(std::string name, std::string value);
  // In list order; a later pair of the same name wins.
  Tessary& set_templates(std::vector<std::pair<std::string, std::string>> pairs);
  std::map<std::string, std::string, std::less<>> template_values() const;
  // Renders a task input or role prompt: the caller's `values` first (the last pair of a name
  // counts), then the template values; result expressions select from this session.
  std::expected<std::string, prompts::prompt::RenderError> render_prompt(
      std::string_view template_text, const prompts::prompt::Values& values = {}) const;

  // The shared run (phase) handed to agents and tools.
  const std::shared_ptr<agents::Run>& run() const { return control_.run(); }
  Stats& stats() { return hub_.stats(); }
  const Stats& stats() const { return hub_.stats(); }
  // Final-status writes in progress, and an observer of its changes.
  std::uint64_t finalizing() const { return control_.finalizing().value(); }
  runtime::WatchedCounter::Observer observe_finalizing() const {
    return control_.finalizing().observe();
  }
  // Pending waits on `finalizing` (diagnostics and tests).
  std::size_t finalizing_waiters() const { return control_.finalizing().waiter_count(); }
  // Finish calls waiting now, and their wake-ups so far (diagnostics, benchmarks and tests).
  std::size_t waiting_finish_calls() const { return control_.waiting(); }
  std::uint64_t finish_wakeups() const { return control_.wakeups(); }

  // ---- tasks and events ----

  // A new task from the template's input, label and schema: the next number ("t-N"), the
  // reporter, creation time now, cancelled when a recorded cancellation matches; written to
  // task.json, then "task_created" is emitted. Answers the id. An input nested deeper than
  // `json::kMaxDepth` (it could not be read back) is refused and nothing happens.
  std::expected<std::string, TaskError> insert(const Task& task, std::string reporter);
  // `insert` with the reporter "user".
  std::expected<std::string, TaskError> dispatch(const Task& task);

  // Stamps the time and the label of the event's task, records it in the statistics, sends
  // it to waiting finish calls, appends it to events.jsonl and a recorded failure to its
  // task's errors ("text_chunk_received" is neither logged nor checked), then calls the plain
  // handlers in registration order on this thread, or the default logger when none is
  // registered. Answers the stamped event. An event whose data nests deeper than
  // `json::kMaxDepth` (it could not be logged and read back) is refused: it goes nowhere, a
  // line naming it goes to standard error, and it is answered unstamped.
  Event emit_event(Event event) override;
  // `emit_event` for the host, which answers for its event: the line is written once, without
  // a retry, before anything else happens; when it cannot be, the event is not counted, not
  // logged, not handed to anyone, and the failure is answered ("Tessary::emit_event: {path}
  // could not be written: {OS error}; the event was not emitted").
  std::expected<Event, TessaryError> emit_host_event(Event event);

  std::optional<Task> get_task(std::string_view id) const;
  // Calls `fn` with the task under the task table's lock, without copying it; false when
  // there is no such task. `fn` must be quick and must not call back into this Tessary.
  bool view_task(std::string_view id, const std::function<void(const Task&)>& fn) const;
  // Writes the task's task.json (a failure is dropped). Writes of one task are serialised
  // so that the latest state taken is the one that stays on disk.
  void save_task(std::string_view id);

  // Puts already numbered tasks into the table as they are (session loading): no event, no
  // write; the counter is raised to the highest number among them.
  void restore_tasks(std::vector<Task> tasks);

  // ---- handlers (registrations are never removed; each switches the default logger off)
  Tessary& on_event(EventHandler handler);
  // The handler is called with a copy of the event's task when the filter accepts the event
  // and the task exists.
  Tessary& on_task_event(EventFilter filter, TaskEventHandler handler);
  // For "task_finished" of a task that has a result.
  Tessary& on_result(ResultHandler handler);

  Tessary& on_awaited(EventFilter filter, AwaitedHandler handler);
  // Filter `tessary::is_task_event`; called when the queued pair carries a task.
  Tessary& on_task_async(TaskEventAsync handler);
  // Filter `tessary::is_failure`; called when the queued pair carries a task.
  Tessary& on_failure_async(TaskEventAsync handler);
  // For "task_finished" whose queued task copy has a result.
  Tessary& on_result_async(ResultAsync handler);
  // Every event.
  Tessary& on_event_async(EventAsync handler);

  // Runs the queued work of the awaited handlers, one at a time in event order, until the
  // queue is empty; one caller at a time. `scope` reaches every handler it runs. Work that
  // fails is dropped; cancelling the caller stops after the current piece.
  asio::awaitable<void> await_handlers(CallScope scope = {});

  // ---- selection by TQL ----

  // Building blocks; each requires its own origin or unset.
  // Tasks: every matching task, by ORDER BY else creation time then number.
  std::expected<std::vector<Task>, TessaryError> matching_tasks(const query::Query& query) const;
  std::expected<std::optional<Task>, TessaryError> first_matching_task(
      const query::Query& query) const;
  // Events: the matching events of the log in log order, at most `limit`.
  std::expected<std::vector<Event>, TessaryError> collect_events(
      const query::Query& query, std::optional<std::size_t> limit = std::nullopt) const;
  // Both: (task, event) pairs of the log whose task is in the table, in log order or by
  // ORDER BY.
  std::expected<std::vector<query::TaskEvent>, TessaryError> matching_task_events(
      const query::Query& query) const;

  // Dispatchers (any origin; unset counts as tasks).
  std::vector<Task> tasks_selected_by(const query::Query& query) const;
  std::vector<Event> events_selected_by(const query::Query& query) const;

  // Results: finished tasks (unless the query tests task.status) that have a result.
  std::vector<Task> result_tasks(const query::Query& query) const;
  std::optional<Json> find_result(const query::Query& query) const;
  std::vector<Json> find_results(const query::Query& query) const;
  // The results of every finished task that has one, in creation order.
  std::vector<Json> get_results() const;

  // Every task in creation order (number breaking ties).
  std::vector<Task> get_tasks() const;
  // Unset origin counts as tasks.
  std::optional<Task> find_task(const query::Query& query) const;
  // Unset origin counts as events.
  std::optional<Event> find_event(const query::Query& query) const;

  // ---- results, final status, replies, cancellation ----

  // Validates against the task's schema (no lock held) and stores the value, as repaired,
  // when the task is still todo or in progress and not cancelled; writes result.json then.
  // Answers the value and repairs also when nothing was stored. A value nested deeper than
  // `json::kMaxDepth` is refused with one violation, with or without a schema.
  std::expected<Validated, SchemaViolations> set_result(std::string_view id, Json value);
  // Appends to memory and then one line to replies.jsonl; an unknown id changes nothing and
  // is no error. A reply holding a tool input nested deeper than `json::kMaxDepth` is refused.
  std::expected<void, TaskError> append_reply(std::string_view id, Reply reply);
  // `append_reply` for the host: waits for the line, and when it cannot be written raises
  // "Tessary::add_reply: {path} could not be written: {error}; ..." and leaves the replies as
  // they were.
  std::expected<void, TaskError> add_reply(std::string_view id, Reply reply);
  // Finished or failed, exactly once: "task_finished" (data: the result, or {}) or
  // "task_failed" ({}), then task.json. A task already final answers success and changes
  // nothing. `finalizing` counts the call from its first step to its last, on every path.
  // Waits for the task's files on this thread: from the executor's threads use `finalize`.
  std::expected<void, TaskError> set_final_status(std::string_view id, Status status,
                                                  std::string agent_id = {});
  // `set_final_status` for coroutines: the wait for the files suspends, never blocks.
  asio::awaitable<std::expected<void, TaskError>> finalize(std::string id, Status status,
                                                           std::string agent_id = {});
  // Waits until every record of the session submitted so far is stored: true, or false when
  // the run began to end first.
  asio::awaitable<bool> stored_before_request();
  // `set_result`, then `finalize(finished)`.
  asio::awaitable<std::expected<void, TaskError>> finish_with(std::string id, Json result,
                                                              std::string agent_id = {});
  std::expected<void, TaskError> set_task_failed(std::string_view id);
  // `set_result`, then `set_final_status(finished)`; violations answer a message beginning
  // "Schema validation failed:" and change nothing.
  std::expected<void, TaskError> set_task_finished(std::string_view id, Json result);
  // Writes `content` to tasks/<task_id>/outputs/<name>.txt under the session directory and
  // answers that relative path once it is written; none when it could not be written. Waits
  // on its thread (the agent loop offloads on the blocking pool). A name that is not one
  // safe path component is replaced by a derived safe name; a task id that is not one is
  // refused (none), so nothing is written outside a task's outputs folder.
  std::optional<std::filesystem::path> write_tool_output(std::string_view task_id,
                                                         std::string_view name,
                                                         std::string_view content) override;
  // Runs `editor` on the task's replies under the task table's lock; when it changed them,
  // replies.jsonl is rewritten. Nothing happens for an unknown id. Refused (Reentered) when
  // called from a callback under the task table, or when the editor called back; refused
  // (TooDeep, replies unchanged) when the editor left a tool input nested deeper than
  // `json::kMaxDepth`.
  using ReplyEditor = std::function<void(std::vector<Reply>&)>;
  std::expected<void, TessaryError> edit_replies(std::string_view id, const ReplyEditor& editor);
  // `edit_replies` for the host, which answers for the file: written once, without a retry,
  // and waited for; when it cannot be written the replies are put back and the failure is
  // answered ("Tessary::edit_replies: {path} could not be written: {OS error}; the replies
  // were not changed").
  std::expected<void, TessaryError> edit_host_replies(std::string_view id,
                                                      const ReplyEditor& editor);
  // Replaces the input (when `input` is given) and the label (when `label` is given) of a
  // task in any status, in the table only: task.json is not rewritten and no event is
  // emitted. An unknown id answers `TaskError::NotFound`; an input nested deeper than
  // `json::kMaxDepth` is refused.
  std::expected<void, TaskError> edit_task(std::string_view id, std::optional<Json> input,
                                           std::optional<std::string> label);
  // Marks the selected tasks cancelled and records the cancellation until the next run
  // start: a task query (or unset) is recorded whole, so matching tasks inserted later are
  // cancelled too; an event or joined query records the ids it selected now.
  Tessary& cancel_tasks(const query::Query& query);
  // Every task, and every task inserted before the next run start.
  Tessary& cancel_all_tasks();
  // Copies of the recorded cancellations, in order.
  std::vector<CancelFilter> cancel_filters() const;

  // ---- agents ----

  // Joins an agent to this session (defined in join.cpp): refuses one without a provider or
  // model, gives a non-interactive agent the built-in "finish" tool, moves the template
  // values and queued tasks of its private session here, binds it weakly here and appends
  // it. An agent whose id is already in the list changes nothing. Answers this session.
  std::expected<std::shared_ptr<Tessary>, AgentError> add_agent(Agent agent);

  // Appends a copy of the agent and rebinds its slot weakly to this Tessary (the previous
  // target is released afterwards). The step of joining that puts an agent in the list; the
  // checks and carry-overs of joining come before it.
  Tessary& append_agent(Agent agent);
  std::vector<Agent> clone_agents() const;
  // Copies of the agents from position `first` of the list on (the list only grows).
  std::vector<Agent> agents_from(std::size_t first) const;
  // Ids of the interactive agents (ids are drawn for agents that have none yet).
  std::set<std::string, std::less<>> interactive_agents() const;
  std::optional<std::string> get_model_for_agent(std::string_view agent_id) const;

  // Claims new work for an agent in one step under the task table's lock: the earliest
  // created todo task (then the lowest number) that is not cancelled and whose label equals
  // `label` (both absent, or equal) becomes in progress, assigned to `agent_id`, started at
  // `now`; its task.json is written. Answers the claimed task as it is now; none when there
  // is no such task. The caller emits "task_started".
  std::optional<Task> claim_todo(const std::optional<std::string>& label,
                                 const std::string& agent_id, std::uint64_t now);

  // The first task in progress under `agent_id`, in claim order, that `accept` takes, as it
  // is now; none when there is none. `accept` runs under the task table's lock.
  std::optional<Task> first_in_progress(std::string_view agent_id,
                                        const std::function<bool(const Task&)>& accept) const;

  // Advances with every change that can give an agent something to claim or resume.
  std::uint64_t work_epoch() const { return table_.bell().epoch(); }
  // Waits until such a change may have given the agent `agent_id` of `label` work: a todo
  // task of its label made claimable, a task of its own made resumable, or a change to the
  // whole table; at once when one came since `epoch` was read. Not every change it wakes
  // for leaves work (another agent may be quicker). True when woken, false when cancelled.
  asio::awaitable<bool> until_work(std::optional<std::string> label, std::string agent_id,
                                   std::uint64_t epoch) {
    return table_.bell().wait(std::move(label), std::move(agent_id), epoch);
  }
  // Agents waiting for work now (diagnostics and tests).
  std::size_t waiting_for_work() const { return table_.bell().waiting(); }

  // The loop this Tessary's run loop starts for each agent (see `AgentLoop`); an empty
  // function restores the default.
  Tessary& set_agent_loop(AgentLoop loop);
  static void set_default_agent_loop(AgentLoop loop);

  // ---- runs ----

  // Starts a run unless one is under way (a loop exists and the phase is not Finished, or
  // another start is in progress): phase Running, cancellations forgotten, the run clock
  // restarted, "run_started", then the run loop is spawned. Exactly one run loop and one
  // "run_started" however many callers race (also from "run_started" handlers).
  void start();
  // Whether a run loop handle is stored.
  bool has_run_loop() const;

  // The first policy limit reached; else none while something is claimable; else Cancelled
  // when cancellations are recorded; else none.
  std::optional<agents::FinishReason> ending_reason() const;
  // Some task is todo or in progress and not cancelled.
  bool anything_claimable() const;
  // `finalizing` above 0, or `anything_claimable`.
  bool anything_pending() const;
  // Whether a task the query selects is still pending (todo or in progress, not cancelled,
  // not waiting on a user); an event or joined query is mapped to its tasks first.
  bool pending(const query::Query& query) const;
  bool pending_ids(const std::vector<std::string>& ids) const;

  // Waits until no task the query selects is pending, running the queued awaited handlers
  // (with `scope`) meanwhile; drains the run when nothing at all is pending; answers the
  // results of the finished selected tasks. Starts a run when none exists (unless the last
  // one finished and nothing is claimable). Never fails; dropping it releases its
  // subscriptions and leaves the run as it is.
  asio::awaitable<std::vector<Json>> finish_tasks(query::Query query, CallScope scope = {});
  asio::awaitable<std::optional<Json>> finish_task(query::Query query, CallScope scope = {});
  // Every task: the results of all finished tasks in creation order.
  asio::awaitable<std::vector<Json>> finish(CallScope scope = {});

  std::optional<agents::FinishReason> get_finish_reason() const;

  // Re-entries refused on this thread so far (see "Callbacks under a lock" at the top) and
  // the operation of the latest. A host bridge compares the count around a call to learn
  // that the call, or a callback it ran on this thread, was refused.
  struct Refusals {
    std::uint64_t count = 0;
    std::string operation;
  };
  static Refusals refusals_on_this_thread();
  // Sets this thread's record back to `earlier`, forgetting the refusals since: a host bridge
  // whose predicate was refused counts that as the predicate's failure ("no match"), which
  // must not fail the call that ran the predicate.
  static void forget_refusals_since(const Refusals& earlier);
  std::optional<std::chrono::milliseconds> get_duration() const;
  std::uint64_t get_input_tokens() const { return hub_.stats().input_total(); }
  std::uint64_t get_output_tokens() const { return hub_.stats().output_total(); }

 private:
  // Refuses a call made from a callback under the task table on this thread.
  bool refuse_reentry(std::string_view operation) const;
  // The current directory, shared: handing it to an operation copies no path.
  std::shared_ptr<const SessionDir> dir() const;
  // Waits for record `seq` to be written unless this thread is an executor thread of a
  // running session, whose writes go on behind it: callers outside a run (and the host's
  // threads) find their files on disk when the call returns.
  void settle(std::uint64_t seq) const;
  // `emit_event`, or `emit_host_event` when the call `answers` for its line.
  std::expected<Event, TessaryError> emit(Event event, bool answers);
  // For a host call that answers for its file (`answers`): the task as it was, to put back
  // when the file cannot be written, and where the writer tells the outcome; none otherwise.
  std::pair<std::optional<Task>, TaskTable::Told> answer_for(std::string_view id,
                                                             bool answers) const;
  // Waits for record `seq` on any thread when its call answers for it (`told`), else `settle`.
  void settle_answer(std::uint64_t seq, const TaskTable::Told& told) const;
  std::expected<void, TessaryError> edit_replies_as(std::string_view id,
                                                    const ReplyEditor& editor, bool answers);
  // `append_reply`, or `add_reply` when the call `answers` for its line.
  std::expected<void, TaskError> append_reply_as(std::string_view id, Reply reply, bool answers);
  // `set_result` whose write is told to `told` and waited for when there is one.
  std::expected<Validated, SchemaViolations> store_result(std::string_view id, Json value,
                                                          const TaskTable::Told& told);
  // The host's final-status write: raises `operation`'s error and puts `before` back when
  // task.json cannot be written.
  std::expected<void, TaskError> final_status(std::string_view id, Status status,
                                              std::string agent_id, std::string_view operation,
                                              std::optional<Task> before);
  // Reports the completions whose files were written after their agent stopped waiting.
  void acknowledge_stored();
  // The event of a final-status write.
  static Event final_event(const std::string& id, Status status, std::optional<Json> result,
                           std::string agent_id);
  std::vector<std::string> selected_ids(const query::Query& query) const;
  std::vector<Task> tasks_referenced_by(const std::vector<Event>& events) const;

  static asio::awaitable<void> run_loop(std::shared_ptr<Tessary> self);
  asio::awaitable<std::vector<Json>> finish_impl(query::Query query, CallScope scope);

  TaskTable table_;
  EventHub hub_;
  RunControl control_;
  // The agents in the order they came, and the ids of the interactive ones: finish calls ask
  // for those after every change, so they are kept rather than gathered from every agent.
  struct AgentList {
    std::vector<Agent> list;
    std::set<std::string, std::less<>> interactive;
    void add(Agent agent);
  };
  runtime::Guarded<AgentList> agents_;
  runtime::Guarded<Policy> policy_;
  runtime::Guarded<std::map<std::string, std::string, std::less<>>> templates_;
  runtime::Guarded<std::shared_ptr<const SessionDir>> dir_;
  // Completions made in memory whose files are not written yet: not reported (no event, not
  // in a finish call's results) until they are.
  struct Unacknowledged {
    std::uint64_t seq;
    Status status;
    std::string agent_id;
    std::optional<Json> result;
    persistence::DestinationPtr destination;
  };
  runtime::Guarded<std::map<std::string, Unacknowledged, std::less<>>> unacknowledged_;
  // Set by `load` before the session is shared, read-only afterwards: no lock.
  std::vector<IoError> load_errors_;
};


}  // namespace tarnwick
