// TaskTable: the tasks of one session, one of the three parts behind the `Tessary` face.
//
// It holds the entries (each a `Task` with its replies, result and errors), the indexes that
// make claiming and resuming cheap (todo tasks by label, tasks in progress by assignee, each
// in claim order: creation time, then number), the numbering of new tasks, the recorded
// cancellations, and the records of each task's files: every change is handed to the session
// writer under the table's lock, so a task's files are written in the order of its changes.
// It knows nothing of events, handlers or runs: its operations answer what changed (and the
// number of the record that carries it), and the face reports that to the others.
//
// Every operation may be called from any thread; callers receive copies.
//
// Locks: `entries_` and `cancel_filters_`, nested only as cancel_filters_ -> entries_ (an
// insertion matches the recorded filters and inserts in one step, so a cancellation running
// at the same time cannot miss the task); `numbering_` is a leaf. Host callbacks (query
// predicates, reply editors, `accept`) run under `entries_`; a callback that calls back into
// the table on the same thread is the caller's to refuse (`held_by_this_thread`).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "agents/query/plan.hpp"
#include "agents/query/query.hpp"
#include "agents/query/rows.hpp"
#include "agents/tasks/claim_bell.hpp"
#include "agents/tasks/error.hpp"
#include "agents/tasks/session_dir.hpp"
#include "agents/tasks/task.hpp"
#include "event/event.hpp"
#include "json/value.hpp"
#include "runtime/guarded.hpp"

namespace tarnwick {

// One recorded cancellation: a task query (recorded whole, so it also catches tasks created
// later) or the ids of the tasks an event query selected.
struct CancelFilter {
  struct Query {
    query::Query query;  // origin tasks
  };
  struct Ids {
    std::set<std::string, std::less<>> ids;
  };
  std::variant<Query, Ids> value;
};

class TaskTable {
 public:
  // A write a host call answers for: made once, never retried, its failure kept here for the
  // caller, which then puts things back as they were. Read after the write was waited for.
  using Told = std::shared_ptr<std::optional<IoError>>;
  static Told told() { return std::make_shared<std::optional<IoError>>(); }

  // ---- insertion and numbering ----

  struct Inserted {
    std::string id;
    std::uint64_t seq = 0;  // the record of its task.json
  };
  // A new task from the template's input, label and schema: the next number, the reporter,
  // created `now`, cancelled when a recorded cancellation matches, task.json queued (its
  // outcome told to `told`). It is claimable only once `publish`ed, after its file is written.
  Inserted insert(const Task& templ, std::string reporter, std::uint64_t now,
                  const SessionDir& dir, const Told& told);
  // The inserted task may be claimed now.
  void publish(std::string_view id);
  // Takes out a task that never was (its file could not be written).
  void remove(std::string_view id);
  // Puts a task back as it was before a change whose file could not be written.
  void put_back(Task task);
  // Puts numbered tasks in as they are (session loading); the numbering goes above them.
  void restore(std::vector<Task> tasks);
  // After a load: the highest number in use, and the directory it was read from.
  void set_numbering(std::uint64_t highest, const std::filesystem::path& dir);
  // Takes every task out (an agent's private session handing its tasks to the one it joins).
  std::vector<Task> take_all();

  // ---- reads ----

  std::optional<Task> get(std::string_view id) const;
  // The label of the task, or none when there is no such task.
  std::optional<std::optional<std::string>> label_of(std::string_view id) const;
  SchemaPtr schema_of(std::string_view id) const;
  // Every task `q` matches (its condition only), sorted by its ORDER BY, else creation time
  // then number, tasks that tie on those by id. The candidates come from `query::plan`: a
  // selection by id, status or label looks at the tasks the indexes name, not at all of them.
  std::vector<Task> matching(const query::Query& q) const;
  std::optional<Task> first_matching(const query::Query& q) const;
  // The same with the candidates of a given plan, which must cover every task `q` can match
  // (a walk always does): the same answer in the same order, whatever the plan.
  std::vector<Task> matching(const query::Query& q, const query::Plan& plan) const;
  // Calls `fn` with the task `id` under the lock, when there is one.
  void with_task(std::string_view id, const std::function<void(const Task&)>& fn) const;
  // The tasks of `ids` that exist, in that order, each once.
  std::vector<Task> tasks_of(const std::vector<std::string>& ids) const;
  // The results of those of `ids` that are finished and have one, in that order.
  std::vector<Json> results_of(const std::vector<std::string>& ids) const;

  // ---- changes ----

  // Claims the earliest todo task of `label` that is not cancelled: in progress, assigned,
  // started `now`, task.json queued. Answers it as it is now, with the record's number.
  std::optional<std::pair<Task, std::uint64_t>> claim(const std::optional<std::string>& label,
                                                      const std::string& agent_id,
                                                      std::uint64_t now, const SessionDir& dir);
  // The first task in progress under `agent_id`, in claim order, that `accept` takes.
  std::optional<Task> first_in_progress(std::string_view agent_id,
                                        const std::function<bool(const Task&)>& accept) const;
  // task.json queued again; 0 for an unknown id.
  std::uint64_t save(std::string_view id, const SessionDir& dir);
  // Stores the result when the task is todo or in progress and not cancelled, result.json
  // queued; 0 when nothing was stored.
  std::uint64_t set_result(std::string_view id, const Json& value, const SessionDir& dir,
                           const Told& told = nullptr);

  struct Appended {
    std::uint64_t seq = 0;  // 0: no such task
    // Whether the task's last reply went from or to an assistant reply that calls no tool
    // (the state that makes an interactive task wait for its user).
    bool waiting_changed = false;
  };
  // Appends the reply; `line` is its replies.jsonl line, queued as an append.
  Appended append_reply(std::string_view id, Reply reply, std::string line, const SessionDir& dir,
                        const Told& told = nullptr);

  enum class Edited { NotFound, Unchanged, Changed, TooDeep };
  // Runs `editor` on the task's replies under the lock; a change rewrites replies.jsonl. An
  // editor that throws changes nothing; one that leaves a tool input nested too deep is
  // undone. With `told`, the file is written once, without a retry (see `Told`).
  std::pair<Edited, std::uint64_t> edit_replies(std::string_view id,
                                                const std::function<void(std::vector<Reply>&)>& editor,
                                                const SessionDir& dir, const Told& told = {});
  // Replaces the input and/or the label (in memory only); false for an unknown id.
  bool edit_task(std::string_view id, std::optional<Json> input, std::optional<std::string> label);

  // The memory step of a final-status write. None when the task was final already.
  struct Finalized {
    std::uint64_t seq = 0;  // task.json, queued after the task's replies and result
    std::optional<Json> result;
  };
  std::expected<std::optional<Finalized>, TaskError> finalize(std::string_view id, Status status,
                                                              std::uint64_t now,
                                                              const SessionDir& dir,
                                                              const Told& told = nullptr);
  // Adds a recorded failure to the task's errors.
  void add_error(std::string_view id, const Event& event);

  // ---- cancellation ----

  // Records the query and marks every task it matches.
  void cancel_matching(const query::Query& q);
  // Marks these tasks and records their ids.
  void cancel_ids(std::set<std::string, std::less<>> ids);
  // Forgets every recorded cancellation and unmarks every task (a run starts).
  void clear_cancellations();
  std::vector<CancelFilter> cancel_filters() const;
  bool has_cancel_filters() const;

  // ---- pending work ----

  // Some task is todo or in progress and not cancelled.
  bool anything_claimable() const;
  // Some task `q` matches is live (not final, not cancelled) and not waiting on a user, the
  // interactive agents being `interactive`.
  bool pending(const query::Query& q, const std::set<std::string, std::less<>>& interactive) const;
  bool pending_ids(const std::vector<std::string>& ids,
                   const std::set<std::string, std::less<>>& interactive) const;

  // ---- waiting for work ----

  // Rung after every change that can give an agent something to claim or resume: a todo task
  // made claimable (published, put back, relabelled, restored), a task made resumable (its
  // replies changed whether it waits for its user, or it was put back), cancellations
  // forgotten. The ring is chosen under the lock and rung after it, so a woken agent finds
  // the change.
  ClaimBell& bell() { return bell_; }
  const ClaimBell& bell() const { return bell_; }

  // True while this thread runs inside the table (a host callback under its lock).
  bool held_by_this_thread() const {
    return entries_->held_by_this_thread() || cancel_filters_.held_by_this_thread();
  }

 private:
  static constexpr std::uint32_t kNoSlot = 4294967295u;
  struct Entry {
    Task task;
    // Its places in the lists of its status and of its label (kNoSlot: in none).
    std::uint32_t status_slot = kNoSlot;
    std::uint32_t label_slot = kNoSlot;
  };
  // Claim order of a todo task: creation time, number, id. The id is the entry's own (an
  // entry stays where the map put it), so a key holds no copy of it.
  struct TodoKey {
    std::uint64_t created = 0;
    std::uint32_t number = 0;
    const std::string* id = nullptr;
    const std::string& task_id() const { return *id; }
    bool operator<(const TodoKey& o) const {
      if (created != o.created) return created < o.created;
      if (number != o.number) return number < o.number;
      return *id < *o.id;
    }
  };
  static TodoKey todo_key(const Task& task);
  // The tasks by id, the ids of those whose status is todo by label in claim order, and those
  // in progress by assignee in the same order, so claiming and resuming do not scan the table
  // (an idle agent's poll looks only at the tasks of its own label). Status leaves todo only
  // by a claim, and todo or in progress only by a final-status write; a label edit moves the
  // task between the label's sets.
  //
  // For queries, every entry is also listed under its status and under its label (entries
  // stay where the map put them, so the lists hold their addresses). Each entry knows its
  // places, so it leaves a list in constant time: an entry changes status or label only
  // between `unpost` and `post`.
  struct Entries : std::unordered_map<std::string, Entry> {
    std::map<std::optional<std::string>, std::set<TodoKey>> todo;
    std::map<std::string, std::set<TodoKey>, std::less<>> in_progress;
    std::array<std::vector<Entry*>, 4> by_status;
    std::unordered_map<std::string, std::vector<Entry*>> by_label;

    Entries() = default;
    // The lists point into this map: an entry never moves to a copy.
    Entries(const Entries&) = delete;
    Entries& operator=(const Entries&) = delete;
    Entries(Entries&&) = default;
    Entries& operator=(Entries&&) = default;

    // `claimable`: a todo task joins its label's claim queue (a new task waits for its file).
    void index(const Task& task, bool claimable = true);
    void unindex(const Task& task);
    // Puts a task in (replacing one of the same id) and lists it.
    Entry& put(std::string id, Task task, bool claimable = true);
    void post(Entry& entry);
    void unpost(Entry& entry);
    // The tasks `plan` names, each once, in no particular order.
    std::vector<const Task*> candidates(const query::Plan& plan) const;
    // Whether `holds` answers true for one of the tasks `plan` names (some perhaps twice),
    // asking no further once one does.
    bool any_candidate(const query::Plan& plan,
                       const std::function<bool(const Task&)>& holds) const;
    // The key set of `plan` naming fewest tasks; null when every task is a candidate.
    const query::KeySet* cheapest(const query::Plan& plan) const;
    const std::vector<Entry*>* list_of(const query::PlanKey& key) const;
  };
  struct Numbering {
    std::optional<std::uint64_t> last;
    // The directory whose task folders the counter was last raised above.
    std::optional<std::filesystem::path> numbered_dir;
  };

  // The label and schema of every task still worked on, kept beside the entries in shards of
  // their own, so the lookups every event and result make do not queue on the table's lock:
  // under many agents they were most of its waits. A final task without a label leaves them (a
  // session keeps every task it had, and its few later events can ask the table). Written under the
  // entries' lock (entries_ -> shard), read under a shard's lock only; the schema never
  // changes, the label only by `edit_task`.
  class Tags {
   public:
    struct Tag {
      std::optional<std::string> label;
      SchemaPtr schema;
    };
    void set(const std::string& id, Tag tag);
    void set_label(const std::string& id, std::optional<std::string> label);
    void erase(const std::string& id);
    void clear();
    std::optional<Tag> get(std::string_view id) const;

   private:
    static constexpr std::size_t kShards = 16;
    struct Shard {
      mutable std::mutex mutex;
      std::unordered_map<std::string, Tag> tags;  // under mutex
    };
    Shard& shard_of(std::string_view id);
    const Shard& shard_of(std::string_view id) const;
    std::array<Shard, kShards> shards_;
  };

  void ring(const std::optional<Ring>& ring);
  // Lists the task's label and schema, or takes them out once it is final and has no label;
  // under entries_.
  void tag(const Task& task);
  std::uint64_t next_number(const std::filesystem::path& dir);
  std::uint64_t submit_file(const SessionDir& dir, const std::string& id, std::string_view file,
                            std::string bytes, bool append = false,
                            const Told& told = nullptr) const;
  // The record of a write to one of the task's files, ready to submit; it reads nothing of
  // the table, so it is made before the lock is taken.
  persistence::Record file_record(const SessionDir& dir, const std::string& id,
                                  std::string_view file, std::string bytes, bool append = false,
                                  const Told& told = nullptr) const;
  std::uint64_t submit_record(const SessionDir& dir, const Task& task,
                              const Told& told = nullptr) const;

  // Shared with the rebuilds of the writer's records, which may outlive the table.
  std::shared_ptr<runtime::Guarded<Entries>> entries_ = std::make_shared<runtime::Guarded<Entries>>();
  Tags tags_;
  runtime::Guarded<std::vector<CancelFilter>> cancel_filters_;
  runtime::Guarded<Numbering> numbering_;
  ClaimBell bell_;
};

namespace store {

// The highest task number among the entries (folders and files alike) of `<dir>/tasks`; 0
// when there is none or the folder cannot be read. Names without a number are ignored.
std::uint64_t max_existing_task_id(const std::filesystem::path& dir);

// replies.jsonl as a whole: one line per reply.
std::string replies_text(const std::vector<Reply>& replies);

}  // namespace store

}  // namespace tarnwick
