/*
 * Keeps a session's tasks in memory under one lock and queues a file record for most changes that
 * must reach disk. A task enters through insert, becomes claimable with publish, is taken by claim
 * and closed by finalize, while restore and take_all move whole sets in and out. Claim indexes and
 * posting lists hold pointers into the entries, so a change of status, label or assignee takes the
 * task out of them first and puts it back afterwards. File records are submitted while the table
 * lock is held, which keeps the queue in the order of the changes. Bells ring only after that lock
 * is released. Where locks nest, the order is cancel filters, then entries, then a tag shard.
 */
#include "agents/tasks/task_table.hpp"

#include <cxxabi.h>

#include <algorithm>

#include <fmt/format.h>

#include "agents/query/eval.hpp"
#include "event/logger.hpp"
#include "json/json.hpp"
#include "persistence/persistence.hpp"

namespace tarnwick {

// The path is copied into the destination before it is moved into the result; the other order
// would leave the root empty. The destination is shared because each record made for this
// directory holds it too, so it lasts as long as a write is still queued.
SessionDir SessionDir::at(std::filesystem::path path) {
  auto destination = std::make_shared<persistence::Destination>();
  destination->root = path;
  destination->report = [](std::string_view line) { event::write_log_line(line); };
  return SessionDir{std::move(path), std::move(destination)};
}

namespace store {

// No numbered folder counts as 0, so numbering in a fresh directory starts at 1.
std::uint64_t max_existing_task_id(const std::filesystem::path& dir) {
  return tasks::highest_task_number(dir).value_or(0);
}

// The whole text of replies.jsonl, one line per reply in order. It serves both a rewrite after an
// edit and the rebuild of a file whose append failed.
std::string replies_text(const std::vector<Reply>& replies) {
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

}  // namespace store

namespace {

bool live(const Task& task) {
  return !is_final(task.status()) && !task.cancelled();
}

// The reply state that makes an interactive task wait for its user: the last reply is the
// assistant's and calls no tool.
bool ends_in_answer(const Task& task) {
  // A user message followed by a plain assistant reply gives true. The same reply with one tool
  // call among its content gives false, since the tool's outcome is still due. No replies at all
  // gives false.
  const auto& replies = task.replies();
  if (replies.empty() || replies.back().author != Author::Assistant) return false;
  for (const auto& item : replies.back().content)
    if (item.get_if<ReplyContent::ToolUse>()) return false;
  return true;
}

// The set holds agent ids, matched against the assignee. A task nobody has claimed yet therefore
// does not count as waiting, whatever its replies are.
bool waiting_on_user(const Task& task, const std::set<std::string, std::less<>>& interactive) {
  return ends_in_answer(task) && task.assignee() && interactive.contains(*task.assignee());
}

// Decides for one task whether a recorded cancellation covers it. insert asks this for a task that
// is not in the table yet, so the answer rests on the task's own fields alone.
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

// Relative to the destination's root and always with forward slashes: task "t-3" and "task.json"
// give "tasks/t-3/task.json".
std::string task_file_relative(const std::string& id, std::string_view file) {
  std::string relative = "tasks/";
  relative += id;
  relative += '/';
  relative += file;
  return relative;
}

}  // namespace

// ---- the indexes ----

TaskTable::TodoKey TaskTable::todo_key(const Task& task) {
  // Creation time, then the number in the id ("t-12" gives 12), then the address of the id string.
  // The key borrows that string, so it must be made from the task as it lies in its entry, and
  // must be gone before that task is replaced or erased.
  return {task.created_at(), tasks::numeric_id(task.id()), &task.id()};
}

void TaskTable::Entries::index(const Task& task, bool claimable) {
  if (claimable && task.status() == Status::Todo) todo[task.label()].insert(todo_key(task));
  if (task.status() == Status::InProgress && task.assignee())
    in_progress[*task.assignee()].insert(todo_key(task));
}

void TaskTable::Entries::unindex(const Task& task) {
  if (task.status() == Status::Todo) {
    if (auto of_label = todo.find(task.label()); of_label != todo.end()) {
      of_label->second.erase(todo_key(task));
      // An emptied set is dropped with its label, so labels no longer in use do not pile up in the
      // map.
      if (of_label->second.empty()) todo.erase(of_label);
    }
  }
  if (task.status() != Status::InProgress || !task.assignee()) return;
  auto it = in_progress.find(*task.assignee());
  if (it == in_progress.end()) return;
  it->second.erase(todo_key(task));
  if (it->second.empty()) in_progress.erase(it);
}

// Inserts a new entry or replaces the task of an existing one. The entry itself stays where it is
// on replacement, so pointers to it hold; only the keys and postings of the old task have to be
// withdrawn.
TaskTable::Entry& TaskTable::Entries::put(std::string id, Task task, bool claimable) {
  auto it = find(id);
  if (it == end()) {
    it = emplace(std::move(id), Entry{std::move(task)}).first;
  } else {
    // Both withdrawals read the old task's status and label, so they come before the new task is
    // moved in.
    unindex(it->second.task);
    unpost(it->second);
    it->second.task = std::move(task);
  }
  index(it->second.task, claimable);
  post(it->second);
  return it->second;
}

// Adds the entry to the list of its status and, if labelled, to the list of its label. Each slot
// remembers the position in that list, which lets unpost remove the entry without searching.
void TaskTable::Entries::post(Entry& entry) {
  const auto add = [&](std::vector<Entry*>& list, std::uint32_t& slot) {
    slot = static_cast<std::uint32_t>(list.size());
    list.push_back(&entry);
  };
  add(by_status[static_cast<std::size_t>(entry.task.status())], entry.status_slot);
  if (entry.task.label()) add(by_label[*entry.task.label()], entry.label_slot);
}

// Must run before status or label changes, because these pick the lists to remove from. Order
// within a list is not kept.
void TaskTable::Entries::unpost(Entry& entry) {
  // The last of the list takes the place of the one leaving.
  const auto drop = [](std::vector<Entry*>& list, Entry& e, std::uint32_t Entry::*slot) {
    // With the list A, B, C and A leaving from slot 0, C is copied to slot 0, its slot becomes 0
    // and the list shrinks to C, B.
    const std::uint32_t at = e.*slot;
    if (at == kNoSlot || at >= list.size()) return;
    Entry* last = list.back();
    list[at] = last;
    last->*slot = at;
    list.pop_back();
    // Cleared last: when the leaving entry is itself the last one, the line that updates the moved
    // entry has just written its slot again.
    e.*slot = kNoSlot;
  };
  drop(by_status[static_cast<std::size_t>(entry.task.status())], entry, &Entry::status_slot);
  if (!entry.task.label()) return;
  auto it = by_label.find(*entry.task.label());
  if (it == by_label.end()) return;
  drop(it->second, entry, &Entry::label_slot);
  if (it->second.empty()) by_label.erase(it);
}

// The posting list for a label or status key. Null means that no task has that value, and callers
// treat it as an empty list; keys by task id are looked up in the table before this is asked.
const std::vector<TaskTable::Entry*>* TaskTable::Entries::list_of(
    const query::PlanKey& key) const {
  if (key.field == query::Field::TaskLabel) {
    auto it = by_label.find(key.value);
    return it == by_label.end() ? nullptr : &it->second;
  }
  // Only the exact word holds, as the condition decides it.
  for (Status s : {Status::Todo, Status::InProgress, Status::Finished, Status::Failed})
    if (to_string(s) == key.value) return &by_status[static_cast<std::size_t>(s)];
  return nullptr;
}

// Picks the choice that leads to the fewest entries. Null tells the caller to walk the whole
// table; an empty set, by contrast, means that no task can match.
const query::KeySet* TaskTable::Entries::cheapest(const query::Plan& plan) const {
  if (plan.scan) return nullptr;
  for (const query::KeySet& keys : plan.choices)
    for (const query::PlanKey& key : keys)
      if (!query::indexed(key.field)) return nullptr;  // not ours: walk
  static const query::KeySet kNone;
  if (plan.choices.empty()) return &kNone;
  const auto count = [&](const query::PlanKey& key) -> std::size_t {
    // An id names one task at most, so it is counted as 1 without a lookup.
    if (key.field == query::Field::TaskId) return 1;
    const auto* list = list_of(key);
    return list ? list->size() : 0;
  };
  const query::KeySet* best = &plan.choices.front();
  std::size_t fewest = SIZE_MAX;
  for (const query::KeySet& keys : plan.choices) {
    std::size_t n = 0;
    for (const query::PlanKey& key : keys) n += count(key);
    // A choice of one label with 3 tasks beats a choice of two statuses with 10 and 2, which adds
    // up to 12. On a tie the earlier choice stays.
    if (n < fewest) {
      fewest = n;
      best = &keys;
    }
  }
  return best;
}

// Stops at the first task that holds. A task reached through two keys may be tested twice, which
// cannot change a yes-or-no answer, so no duplicates are removed here as they are in candidates.
bool TaskTable::Entries::any_candidate(const query::Plan& plan,
                                       const std::function<bool(const Task&)>& holds) const {
  const query::KeySet* keys = cheapest(plan);
  if (!keys) {
    for (const auto& [id, e] : *this)
      if (holds(e.task)) return true;
    return false;
  }
  for (const query::PlanKey& key : *keys) {
    if (key.field == query::Field::TaskId) {
      if (auto it = find(key.value); it != end() && holds(it->second.task)) return true;
    } else if (const auto* list = list_of(key)) {
      for (const Entry* e : *list)
        if (holds(e->task)) return true;
    }
  }
  return false;
}

// Gives every task the plan cannot rule out, so the caller still has to test the condition. The
// pointers are into the table and are good only while its lock is held.
std::vector<const Task*> TaskTable::Entries::candidates(const query::Plan& plan) const {
  std::vector<const Task*> out;
  const query::KeySet* keys = cheapest(plan);
  if (!keys) {
    out.reserve(size());
    for (const auto& [id, e] : *this) out.push_back(&e.task);
    return out;
  }
  for (const query::PlanKey& key : *keys) {
    if (key.field == query::Field::TaskId) {
      if (auto it = find(key.value); it != end()) out.push_back(&it->second.task);
    } else if (const auto* list = list_of(key)) {
      for (const Entry* e : *list) out.push_back(&e->task);
    }
  }
  // With several keys one task can turn up more than once, for example under its label and under
  // its status. Sorting by address brings the copies together; the order that results means
  // nothing, and select sorts again.
  if (keys->size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

// ---- labels and schemas ----

TaskTable::Tags::Shard& TaskTable::Tags::shard_of(std::string_view id) {
  // Strings and views of the same text hash alike by the standard, so an id finds the same shard
  // whichever form it comes in.
  return shards_[std::hash<std::string_view>{}(id) % kShards];
}

const TaskTable::Tags::Shard& TaskTable::Tags::shard_of(std::string_view id) const {
  return shards_[std::hash<std::string_view>{}(id) % kShards];
}

// Locks one shard only, so readers of ids in other shards are not held up.
void TaskTable::Tags::set(const std::string& id, Tag tag) {
  Shard& s = shard_of(id);
  std::lock_guard lock(s.mutex);
  s.tags.insert_or_assign(id, std::move(tag));
}

// Changes the label of an existing tag and leaves its schema alone; an id without a tag does not
// gain one.
void TaskTable::Tags::set_label(const std::string& id, std::optional<std::string> label) {
  Shard& s = shard_of(id);
  std::lock_guard lock(s.mutex);
  if (auto it = s.tags.find(id); it != s.tags.end()) it->second.label = std::move(label);
}

void TaskTable::Tags::erase(const std::string& id) {
  Shard& s = shard_of(id);
  std::lock_guard lock(s.mutex);
  s.tags.erase(id);
}

void TaskTable::Tags::clear() {
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mutex);
    s.tags.clear();
  }
}

// Returns a copy and lets go of the shard before the caller goes on. label_of and schema_of may
// take the table lock next, while writers take a shard with the table lock held; keeping the shard
// locked across that step could deadlock the two.
std::optional<TaskTable::Tags::Tag> TaskTable::Tags::get(std::string_view id) const {
  const Shard& s = shard_of(id);
  std::lock_guard lock(s.mutex);
  auto it = s.tags.find(std::string(id));
  if (it == s.tags.end()) return std::nullopt;
  return it->second;
}

// ---- records ----

std::uint64_t TaskTable::submit_file(const SessionDir& dir, const std::string& id,
                                     std::string_view file, std::string bytes, bool append,
                                     const Told& told) const {
  return persistence::SessionWriter::get().submit(
      file_record(dir, id, file, std::move(bytes), append, told));
}

// Builds the record without queueing it, so costly preparation can be done before the table lock
// is taken. The id is copied into the record and its callbacks, which may run long after this
// call.
persistence::Record TaskTable::file_record(const SessionDir& dir, const std::string& id,
                                           std::string_view file, std::string bytes,
                                           bool append, const Told& told) const {
  persistence::Record record;
  record.kind = append ? persistence::Record::Kind::Append : persistence::Record::Kind::Whole;
  record.destination = dir.destination;
  record.relative = task_file_relative(id, file);
  record.bytes = std::move(bytes);
  // A caller that passes an error slot wants the outcome itself: the record is marked not to be
  // retried and a failure is put in the slot. Success leaves the slot as it was.
  if (told) {
    record.retry = false;
    record.done = [told](const std::expected<void, IoError>& outcome) {
      if (!outcome) *told = outcome.error();
    };
  }
  if (file == "replies.jsonl") {
    // An append that fails, or finds a line torn by a crash, is made good by writing the
    // file again from the table.
    record.rebuild = [weak = std::weak_ptr(entries_),
                      id]() -> std::optional<std::pair<std::string, std::uint64_t>> {
      // Held weakly, so a queued record does not keep the table alive. If the table or the task is
      // gone by then, there is nothing to rebuild from.
      auto entries = weak.lock();
      if (!entries) return std::nullopt;
      return entries->with([&](const Entries& t) -> std::optional<std::pair<std::string, std::uint64_t>> {
        auto it = t.find(id);
        if (it == t.end()) return std::nullopt;
        // Read under the lock under which every append of the task is queued: the appends
        // numbered up to here are in the text.
        return std::make_pair(store::replies_text(it->second.task.replies()),
                              persistence::SessionWriter::get().submitted());
      });
    };
  }
  return record;
}

// Writes the task as it stands now. The callers hold the table lock, so of two changes to one task
// the later record is also queued later and its content is what remains on disk.
std::uint64_t TaskTable::submit_record(const SessionDir& dir, const Task& task,
                                       const Told& told) const {
  return submit_file(dir, task.id(), "task.json", task.record_text(), false, told);
}

// ---- insertion and numbering ----

std::uint64_t TaskTable::next_number(const std::filesystem::path& dir) {
  // Reading the directory and counting up are one step under the numbering lock, so concurrent
  // insertions get different numbers.
  return numbering_.with([&](Numbering& n) {
    // Read on first use and again whenever the directory changed, so a number never names a
    // task folder already present there.
    if (!n.last || n.numbered_dir != dir) {
      // The larger of the two counts: with 7 as the last number given and folders up to 12 in the
      // new directory, the next id is t-13; with folders up to 3 it is t-8.
      n.last = std::max(n.last.value_or(0), store::max_existing_task_id(dir));
      n.numbered_dir = dir;
    }
    return ++*n.last;
  });
}

TaskTable::Inserted TaskTable::insert(const Task& templ, std::string reporter, std::uint64_t now,
                                      const SessionDir& dir, const Told& told) {
  // Only input, label and schema come from the template. Status, assignee, times, replies, result
  // and errors start fresh, so a task that has already run can serve as a template.
  Task task(templ.task());
  task.set_label(templ.label());
  task.set_schema(templ.schema());
  Inserted out;
  // The number is taken before the filter and table locks, so a directory scan does not hold them
  // up. Matching comes later because an id filter needs the id.
  out.id = fmt::format("t-{}", next_number(dir.path));
  task.set_id(out.id);
  task.set_created_at(now);
  task.set_reporter(std::move(reporter));
  // Nested cancel_filters_ -> entries_: a cancellation records its filter before it marks the
  // table, so with the match and the insertion in one step the new task is caught by one of
  // the two.
  cancel_filters_.with([&](const std::vector<CancelFilter>& filters) {
    for (const auto& f : filters) {
      if (filter_matches(f, task)) {
        task.set_cancelled(true);
        break;
      }
    }
    entries_->with([&](Entries& table) {
      // Set before the task is moved into the table, while its label and schema can still be read
      // here. Afterwards the entry's copy is the one to use, as the record below does.
      tags_.set(out.id, Tags::Tag{task.label(), task.schema()});
      // Claimable once `publish`ed, when its task.json is written.
      Entry& entry = table.put(out.id, std::move(task), /*claimable=*/false);
      out.seq = submit_record(dir, entry.task, told);
    });
  });
  return out;
}

void TaskTable::publish(std::string_view id) {
  ring(entries_->with([&](Entries& table) -> std::optional<Ring> {
    auto it = table.find(std::string(id));
    if (it == table.end() || it->second.task.status() != Status::Todo) return std::nullopt;
    table.todo[it->second.task.label()].insert(todo_key(it->second.task));
    return ring_for(it->second.task);
  }));
}

// Takes what a locked step returned and rings once that lock is free, so a woken agent can take
// the table lock at once.
void TaskTable::ring(const std::optional<Ring>& ring) {
  if (ring) bell_.ring(*ring);
}

// Keys and postings point into the entry, so they are withdrawn before it is erased; the tag goes
// while the entry's id can still be read.
void TaskTable::remove(std::string_view id) {
  entries_->with([&](Entries& table) {
    auto it = table.find(std::string(id));
    if (it == table.end()) return;
    table.unindex(it->second.task);
    table.unpost(it->second);
    tags_.erase(it->first);
    table.erase(it);
  });
}

void TaskTable::put_back(Task task) {
  // Replaces the task only if its id is still in the table; a task removed meanwhile is not
  // brought back.
  ring(entries_->with([&](Entries& table) -> std::optional<Ring> {
    auto it = table.find(task.id());
    if (it == table.end()) return std::nullopt;
    table.unindex(it->second.task);
    table.unpost(it->second);
    tag(task);
    it->second.task = std::move(task);
    // Indexed in its place: the claim keys borrow the entry's id.
    table.index(it->second.task);
    table.post(it->second);
    return ring_for(it->second.task);
  }));
}

void TaskTable::restore(std::vector<Task> loaded) {
  // Ids without a usable number do not count: "t-3", "t-10" and "notes" give 10, so the next
  // number is at least 11.
  std::uint64_t highest = 0;
  for (const auto& t : loaded) {
    const std::uint32_t n = tasks::numeric_id(t.id());
    if (n != tasks::kNoNumber) highest = std::max<std::uint64_t>(highest, n);
  }
  entries_->with([&](Entries& table) {
    for (auto& t : loaded) {
      std::string id = t.id();
      tag(t);
      table.put(std::move(id), std::move(t));
    }
  });
  // Raises the count and never lowers it, and leaves the numbered directory as it was. The next
  // insertion therefore still scans its directory if that one has not been read yet.
  numbering_.with([&](Numbering& n) { n.last = std::max(n.last.value_or(0), highest); });
  ring(Ring::everyone());
}

// Unlike restore this sets the count outright, even to a lower one, and marks the directory as
// read: after 12, the next insertion there gets t-13 without a scan.
void TaskTable::set_numbering(std::uint64_t highest, const std::filesystem::path& dir) {
  numbering_.with([&](Numbering& n) {
    n.last = highest;
    n.numbered_dir = dir;
  });
}

std::vector<Task> TaskTable::take_all() {
  // Entries, indexes and postings leave the table together, so no pointer into a taken entry stays
  // behind. The tasks are moved out after the lock is released. Numbering is not reset, so later
  // ids go on from the last one.
  Entries taken = entries_->with([&](Entries& table) {
    tags_.clear();
    return std::exchange(table, {});
  });
  std::vector<Task> out;
  out.reserve(taken.size());
  for (auto& [id, entry] : taken) out.push_back(std::move(entry.task));
  return out;
}

// ---- reads ----

std::optional<Task> TaskTable::get(std::string_view id) const {
  return entries_->with([&](const Entries& t) -> std::optional<Task> {
    auto it = t.find(std::string(id));
    if (it == t.end()) return std::nullopt;
    return it->second.task;
  });
}

// Keeps tags only where they are of use: a final task without a label loses its tag, and label_of
// and schema_of then turn to the table. Call it after the status or label has changed.
void TaskTable::tag(const Task& task) {
  if (is_final(task.status()) && !task.label())
    tags_.erase(task.id());
  else
    tags_.set(task.id(), Tags::Tag{task.label(), task.schema()});
}

std::optional<std::optional<std::string>> TaskTable::label_of(std::string_view id) const {
  // The outer optional tells whether the task was found, the inner one whether it has a label.
  if (auto tag = tags_.get(id)) return std::move(tag->label);
  // A final task without a label, or no such task. Inside a host callback of the table the
  // two give the same answer to an event's label, and the table's lock is this thread's.
  if (entries_->held_by_this_thread()) return std::nullopt;
  return entries_->with([&](const Entries& t) -> std::optional<std::optional<std::string>> {
    auto it = t.find(std::string(id));
    if (it == t.end()) return std::nullopt;
    return it->second.task.label();
  });
}

// Asks the tags first, so in the usual case it does not wait for the table. A thread already
// inside the table's lock gets null for an untagged task, as taking the lock again is not an
// option there.
SchemaPtr TaskTable::schema_of(std::string_view id) const {
  if (auto tag = tags_.get(id)) return std::move(tag->schema);
  if (entries_->held_by_this_thread()) return nullptr;
  return entries_->with([&](const Entries& t) -> SchemaPtr {
    auto it = t.find(std::string(id));
    return it == t.end() ? nullptr : it->second.task.schema();
  });
}

namespace {

// The candidates `q` holds for, in the query's order.
std::vector<const Task*> select(const query::Query& q, std::vector<const Task*> candidates) {
  // Candidates are only a superset, so the condition decides here for each one, before the sort
  // spends work on tasks that drop out.
  std::erase_if(candidates,
                [&](const Task* task) { return !q.condition.matches(query::TaskRow(*task)); });
  query::sort_tasks(q.sort, candidates);
  return candidates;
}

}  // namespace

std::vector<Task> TaskTable::matching(const query::Query& q) const {
  return matching(q, query::plan(q.condition));
}

// The plan must have been made from this query's condition: one that is too wide costs time, one
// that is too narrow loses matches. The pointers turn into copies before the lock is released.
std::vector<Task> TaskTable::matching(const query::Query& q, const query::Plan& plan) const {
  return entries_->with([&](const Entries& t) {
    const std::vector<const Task*> kept = select(q, t.candidates(plan));
    std::vector<Task> copies;
    copies.reserve(kept.size());
    for (const Task* task : kept) copies.push_back(*task);
    return copies;
  });
}

// Has to sort all matches to know the first, but copies only that one.
std::optional<Task> TaskTable::first_matching(const query::Query& q) const {
  return entries_->with([&](const Entries& t) -> std::optional<Task> {
    const std::vector<const Task*> kept = select(q, t.candidates(query::plan(q.condition)));
    if (kept.empty()) return std::nullopt;
    return *kept.front();
  });
}

void TaskTable::with_task(std::string_view id, const std::function<void(const Task&)>& fn) const {
  // The callback runs under the table lock and sees the task itself, not a copy; it must not keep
  // the reference. For an unknown id it is not called.
  entries_->with([&](const Entries& t) {
    auto it = t.find(std::string(id));
    if (it != t.end()) fn(it->second.task);
  });
}

std::vector<Task> TaskTable::tasks_of(const std::vector<std::string>& ids) const {
  return entries_->with([&](const Entries& t) {
    std::vector<Task> out;
    // An id named twice gives one task, at its first place in the list. The views borrow the
    // table's own keys, which stay put while the lock is held.
    std::set<std::string_view> taken;
    for (const auto& id : ids) {
      auto it = t.find(id);
      if (it == t.end()) continue;
      if (taken.insert(it->first).second) out.push_back(it->second.task);
    }
    return out;
  });
}

std::vector<Json> TaskTable::results_of(const std::vector<std::string>& ids) const {
  return entries_->with([&](const Entries& t) {
    std::vector<Json> results;
    for (const auto& id : ids) {
      auto it = t.find(id);
      if (it == t.end()) continue;
      const Task& task = it->second.task;
      // Results follow the order of the ids. Unknown, unfinished and failed tasks, and finished
      // ones without a result, leave no gap, so positions in the two lists need not correspond.
      if (task.status() == Status::Finished && task.result()) results.push_back(*task.result());
    }
    return results;
  });
}

// ---- changes ----

std::optional<std::pair<Task, std::uint64_t>> TaskTable::claim(
    const std::optional<std::string>& label, const std::string& agent_id, std::uint64_t now,
    const SessionDir& dir) {
  return entries_->with([&](Entries& t) -> std::optional<std::pair<Task, std::uint64_t>> {
    // The first todo task of the label in claim order that is not cancelled.
    auto of_label = t.todo.find(label);
    if (of_label == t.todo.end()) return std::nullopt;
    auto& todo = of_label->second;
    for (auto key = todo.begin(); key != todo.end(); ++key) {
      auto it = t.find(key->task_id());
      if (it == t.end() || it->second.task.status() != Status::Todo) continue;
      Task& task = it->second.task;
      // A cancelled task is passed over but keeps its key, so it can be claimed again once the
      // cancellations are cleared.
      if (task.cancelled() || task.label() != label) continue;
      t.unpost(it->second);
      task.set_assignee(agent_id);
      task.set_started_at(now);
      task.set_status(Status::InProgress);
      t.post(it->second);
      // The same key serves the assignee's index: time, number and id do not change with a claim.
      t.in_progress[agent_id].insert(*key);
      // The returned copy and the queued record are both made under the lock, after all changes,
      // so the agent and the file see the same state.
      std::pair<Task, std::uint64_t> claimed{task, submit_record(dir, task)};
      // Erased only after its last use, since the loop's iterator ends with it; the return below
      // follows for the same reason.
      todo.erase(key);
      if (todo.empty()) t.todo.erase(of_label);
      return claimed;
    }
    return std::nullopt;
  });
}

std::optional<Task> TaskTable::first_in_progress(
    std::string_view agent_id, const std::function<bool(const Task&)>& accept) const {
  // Goes through the agent's own tasks in key order and returns a copy of the first accepted one.
  // An empty function accepts any. The test runs under the table lock.
  return entries_->with([&](const Entries& t) -> std::optional<Task> {
    auto mine = t.in_progress.find(agent_id);
    if (mine == t.in_progress.end()) return std::nullopt;
    for (const auto& key : mine->second) {
      auto it = t.find(key.task_id());
      if (it == t.end()) continue;
      if (!accept || accept(it->second.task)) return it->second.task;
    }
    return std::nullopt;
  });
}

std::uint64_t TaskTable::save(std::string_view id, const SessionDir& dir) {
  return entries_->with([&](Entries& t) -> std::uint64_t {
    auto it = t.find(std::string(id));
    // Here and in the other changes, 0 stands for nothing queued.
    if (it == t.end()) return 0;
    return submit_record(dir, it->second.task);
  });
}

std::uint64_t TaskTable::set_result(std::string_view id, const Json& value,
                                    const SessionDir& dir, const Told& told) {
  // Everything but the change itself and its place in the writer's queue is made before the
  // lock is taken: every agent's every step takes it.
  const std::string key(id);
  auto record = file_record(dir, key, "result.json", json::pretty(value), false, told);
  Json stored = value;
  return entries_->with([&](Entries& t) -> std::uint64_t {
    auto it = t.find(key);
    if (it == t.end()) return 0;
    Task& task = it->second.task;
    // A result that comes too late is dropped in both places: the task keeps what it had, and the
    // prepared record is not queued, so result.json is not touched either.
    if (is_final(task.status()) || task.cancelled()) return 0;
    task.set_result(std::move(stored));
    return persistence::SessionWriter::get().submit(std::move(record));
  });
}

TaskTable::Appended TaskTable::append_reply(std::string_view id, Reply reply, std::string line,
                                            const SessionDir& dir, const Told& told) {
  const std::string key(id);
  auto record = file_record(dir, key, "replies.jsonl", std::move(line), true, told);
  std::optional<Ring> woken;
  const Appended out = entries_->with([&](Entries& t) -> Appended {
    auto it = t.find(key);
    if (it == t.end()) return {};
    Task& task = it->second.task;
    // Compared with the state after the append. If the last reply was a plain answer and the user
    // now writes, it goes from true to false and the bell rings; a second user message in a row
    // changes nothing.
    const bool before = ends_in_answer(task);
    task.replies().push_back(std::move(reply));
    Appended out;
    out.waiting_changed = before != ends_in_answer(task);
    // Queued under the same lock as the append to the list, so lines reach the file in the order
    // of the replies, and a rebuild can tell which appends its text already holds.
    out.seq = persistence::SessionWriter::get().submit(std::move(record));
    // A user's answer makes an interactive agent's task resumable again.
    if (out.waiting_changed) woken = ring_for(task);
    return out;
  });
  ring(woken);
  return out;
}

std::pair<TaskTable::Edited, std::uint64_t> TaskTable::edit_replies(
    std::string_view id, const std::function<void(std::vector<Reply>&)>& editor,
    const SessionDir& dir, const Told& told) {
  std::optional<Ring> woken;
  auto out = entries_->with([&](Entries& t) -> std::pair<Edited, std::uint64_t> {
    auto it = t.find(std::string(id));
    // A missing editor is reported like a missing task.
    if (it == t.end() || !editor) return {Edited::NotFound, 0};
    std::vector<Reply>& replies = it->second.task.replies();
    // A full copy, needed both to undo a failed or too deep edit and to see whether anything
    // changed.
    const std::vector<Reply> before = replies;
    try {
      editor(replies);
    } catch (abi::__forced_unwind&) {
      // Thread cancellation in glibc unwinds with this exception and has to be passed on; if the
      // handler below swallowed it, the process would be aborted.
      throw;
    } catch (...) {
      replies = before;  // an editor that fails changes nothing
    }
    // Checked before the lists are compared: comparing recurses as deep as the values.
    if (std::any_of(replies.begin(), replies.end(),
                    [](const Reply& r) { return r.nests_too_deep(); })) {
      replies = before;
      return {Edited::TooDeep, 0};
    }
    if (replies == before) return {Edited::Unchanged, 0};
    // The last reply decides whether an interactive agent resumes the task.
    woken = ring_for(it->second.task);
    // An edit may change any line, so the file is written whole and not appended to.
    return {Edited::Changed,
            submit_file(dir, it->first, "replies.jsonl", store::replies_text(replies), false, told)};
  });
  ring(woken);
  return out;
}

bool TaskTable::edit_task(std::string_view id, std::optional<Json> input,
                          std::optional<std::string> label) {
  // The lookup and the replacement are one step under the lock.
  std::optional<Ring> woken;
  const bool found = entries_->with([&](Entries& t) {
    auto it = t.find(std::string(id));
    if (it == t.end()) return false;
    // The input is in no index, so it can be replaced without taking the task out. An absent input
    // or label leaves that part as it is.
    if (input) it->second.task.set_task(std::move(*input));
    if (label) {
      // The indexes are by label: take the task out under its old one.
      t.unindex(it->second.task);
      t.unpost(it->second);
      it->second.task.set_label(std::move(label));
      t.index(it->second.task);
      t.post(it->second);
      tags_.set_label(it->first, it->second.task.label());
      // A todo task is work for the agents of its new label now.
      woken = ring_for(it->second.task);
    }
    return true;
  });
  ring(woken);
  return found;
}

std::expected<std::optional<TaskTable::Finalized>, TaskError> TaskTable::finalize(
    std::string_view id, Status status, std::uint64_t now, const SessionDir& dir,
    const Told& told) {
  enum class Outcome { NotFound, AlreadyFinal, NotFinal, Changed };
  Status from = Status::Todo;
  Finalized done;
  const std::string key(id);
  const Outcome outcome = entries_->with([&](Entries& t) {
    auto it = t.find(key);
    if (it == t.end()) return Outcome::NotFound;
    Task& task = it->second.task;
    // Checked before the requested status, so a task that is already final gives an empty result
    // rather than an error, whatever was asked for.
    if (is_final(task.status())) return Outcome::AlreadyFinal;
    from = task.status();
    if (!is_final(status)) return Outcome::NotFinal;
    // Not indexed again below: a final task belongs to neither claim index and only returns to the
    // posting lists.
    t.unindex(task);
    t.unpost(it->second);
    if (status == Status::Finished)
      task.set_finished_at(now);
    else
      task.set_failed_at(now);
    task.set_status(status);
    // A final task keeps its replies for as long as the session lives: no spare room.
    task.replies().shrink_to_fit();
    tag(task);
    t.post(it->second);
    // Copied under the lock together with the state that is written, so the caller gets the result
    // the task had at the moment it became final.
    done.result = task.result();
    done.seq = submit_record(dir, task, told);
    return Outcome::Changed;
  });
  switch (outcome) {
    case Outcome::NotFound:
      return std::unexpected(TaskError::not_found(key));
    case Outcome::AlreadyFinal:
      return std::nullopt;
    case Outcome::NotFinal:
      return std::unexpected(TaskError(TaskError::IllegalTransition{from, status}));
    case Outcome::Changed:
      break;
  }
  return done;
}

void TaskTable::add_error(std::string_view id, const Event& event) {
  // Kept in memory only, with no write queued. An unknown id is ignored.
  entries_->with([&](Entries& t) {
    auto it = t.find(std::string(id));
    if (it != t.end()) it->second.task.errors().push_back(event);
  });
}

// ---- cancellation ----

void TaskTable::cancel_matching(const query::Query& q) {
  // Recorded before the table is marked: an insertion running meanwhile is caught by one.
  cancel_filters_.with([&](auto& f) { f.push_back(CancelFilter{CancelFilter::Query{q}}); });
  entries_->with([&](Entries& t) {
    std::vector<std::string> marked;
    // All candidates are judged before the first is marked, so the condition does not see marks
    // made by this same call. Ids are collected instead of pointers and looked up again.
    for (const Task* task : t.candidates(query::plan(q.condition)))
      if (q.condition.matches(query::TaskRow(*task))) marked.push_back(task->id());
    for (const std::string& id : marked)
      if (auto it = t.find(id); it != t.end()) it->second.task.set_cancelled(true);
  });
}

void TaskTable::cancel_ids(std::set<std::string, std::less<>> ids) {
  entries_->with([&](Entries& t) {
    for (const auto& id : ids)
      if (auto it = t.find(id); it != t.end()) it->second.task.set_cancelled(true);
  });
  cancel_filters_.with([&](auto& f) { f.push_back(CancelFilter{CancelFilter::Ids{std::move(ids)}}); });
}

void TaskTable::clear_cancellations() {
  // Let go after unlocking: a filter may hold a host callable, whose release runs host code.
  std::vector<CancelFilter> cleared;
  cancel_filters_.with([&](std::vector<CancelFilter>& f) { cleared.swap(f); });
  cleared.clear();
  entries_->with([](Entries& t) {
    for (auto& [id, e] : t) e.task.set_cancelled(false);
  });
  ring(Ring::everyone());
}

// A copy, so callers can go through the filters without holding the lock that insertions need.
std::vector<CancelFilter> TaskTable::cancel_filters() const {
  return cancel_filters_.copy();
}

bool TaskTable::has_cancel_filters() const {
  return cancel_filters_.with([](const std::vector<CancelFilter>& f) { return !f.empty(); });
}

// ---- pending work ----

namespace {

// Only a todo or in-progress task can be pending: finish calls ask after every change, so
// they look among those, not over every finished task.
query::KeySet live_statuses() {
  return {query::PlanKey{query::Field::TaskStatus, std::string(to_string(Status::Todo))},
          query::PlanKey{query::Field::TaskStatus, std::string(to_string(Status::InProgress))}};
}

}  // namespace

// True also while a live task is in progress, not just when one is waiting to be claimed. It does
// not ask whether such a task waits for its user; pending does.
bool TaskTable::anything_claimable() const {
  return entries_->with([](const Entries& t) {
    for (Status s : {Status::Todo, Status::InProgress})
      for (const Entry* e : t.by_status[static_cast<std::size_t>(s)])
        if (live(e->task)) return true;
    return false;
  });
}

bool TaskTable::pending(const query::Query& q,
                        const std::set<std::string, std::less<>>& interactive) const {
  // The narrower plan only limits which tasks are looked at. Each one still has to pass the three
  // tests below, the query's condition last because it can be the costliest.
  const query::Plan plan = query::also_among(query::plan(q.condition), live_statuses());
  return entries_->with([&](const Entries& t) {
    return t.any_candidate(plan, [&](const Task& task) {
      return live(task) && !waiting_on_user(task, interactive) &&
             q.condition.matches(query::TaskRow(task));
    });
  });
}

// Ids that are not in the table do not count as pending, so a removed task cannot hold up a caller
// that waits for its list to be done.
bool TaskTable::pending_ids(const std::vector<std::string>& ids,
                            const std::set<std::string, std::less<>>& interactive) const {
  return entries_->with([&](const Entries& t) {
    for (const auto& id : ids) {
      auto it = t.find(id);
      if (it == t.end()) continue;
      if (live(it->second.task) && !waiting_on_user(it->second.task, interactive)) return true;
    }
    return false;
  });
}

}  // namespace tarnwick
