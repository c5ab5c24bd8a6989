// TQL evaluation and ordering over rows.
//
// A `Row` is what a condition is decided on: a task, an event, or an event paired with its
// task. The core here sees a row only through its field values (a text or none) and hands
// host predicates to it, so it is independent of the concrete records; rows.hpp has the
// adapters for `Task` and `Event`. Evaluation, comparison and sorting are pure functions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/query/query.hpp"

namespace tarnwick::query {

// A field value: borrowed from the row or built for it.
class FieldText {
 public:
  static FieldText borrowed(std::string_view text) { return FieldText(text); }
  static FieldText built(std::string text) { return FieldText(std::move(text)); }

  std::string_view view() const { return owned_ ? std::string_view(built_) : borrowed_; }

 private:
  explicit FieldText(std::string_view text) : borrowed_(text) {}
  explicit FieldText(std::string text) : built_(std::move(text)), owned_(true) {}

  std::string_view borrowed_;
  std::string built_;
  bool owned_ = false;
};

enum class RowKind : std::uint8_t { Task, Event, Pair };

class Row {
 public:
  virtual ~Row() = default;
  virtual RowKind kind() const = 0;
  // The field's value; a task field of an event row and an event field of a task row have
  // none. A pair reads task fields from its task and event fields from its event.
  virtual std::optional<FieldText> value(Field field) const = 0;
  // Runs a host predicate on the row's record of the predicate's kind. Only called when the
  // row holds one (a task predicate on a task or a pair, an event predicate on an event or a
  // pair); a predicate the row does not know answers false.
  virtual bool test(const Predicate& predicate) const = 0;

  bool holds_task() const { return kind() != RowKind::Event; }
  bool holds_event() const { return kind() != RowKind::Task; }
};

// "todo" 0, "in_progress" 1, "finished" 2, "failed" 3 (exact), anything else 4.
int status_rank(std::string_view text);

// An unsigned decimal number; a text that is not one (or does not fit) reads as 0.
std::uint64_t read_decimal(std::string_view text);

// Lower-cases `value` (Unicode) and looks for `needle` in it.
bool contains_lowered(std::string_view value, std::string_view needle);

// What ordering needs of one row, read once: the sort field's value (with its numeric
// order for ids, statuses and times) and the tie-break (creation time, then task number;
// events and pairs sorted by an event field tie on the event's creation time alone).
struct SortKey {
  std::optional<FieldText> value;
  std::uint64_t rank = 0;
  std::uint64_t created = 0;
  std::uint64_t number = 0;
};

// The key of `row` under `sort`; without a sort only the task tie-break is filled in.
SortKey sort_key(const std::optional<Sort>& sort, const Row& row);
// Negative when `a` comes first. Missing values last in both directions; DESC reverses only
// the field's own order, never the tie-break.
int compare_keys(const std::optional<Sort>& sort, const SortKey& a, const SortKey& b);

// No further order: rows that tie keep the order given.
struct NoTie {
  template <class T>
  int operator()(const T&, const T&) const {
    return 0;
  }
};

// Stable-sorts `items` by `sort`, each item seen through `row_of(item)` (a `Row` value or
// reference). Without a sort the items are ordered by creation time and task number when
// `creation_order` is set, and are left as given otherwise. Items that tie are ordered by
// `tie(a, b)` (negative: a first), then kept as given. Each row is read once.
template <class T, class RowOf, class Tie = NoTie>
void sort_rows(std::vector<T>& items, const std::optional<Sort>& sort, bool creation_order,
               RowOf row_of, Tie tie = {}) {
  if (!sort && !creation_order) return;
  std::vector<std::pair<SortKey, std::size_t>> keyed;
  keyed.reserve(items.size());
  // Keys may borrow from the items, which stay in place until the keys are done with.
  for (std::size_t i = 0; i < items.size(); ++i)
    keyed.emplace_back(sort_key(sort, row_of(items[i])), i);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    const int c = compare_keys(sort, a.first, b.first);
    if (c != 0) return c < 0;
    return tie(items[a.second], items[b.second]) < 0;
  });
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& k : keyed) out.push_back(std::move(items[k.second]));
  items = std::move(out);
}

}  // namespace tarnwick::query
