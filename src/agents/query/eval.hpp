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

// The key of rows without ORDER BY in a task list: creation time, then task number.
int compare_creation(const Row& a, const Row& b);

// Stable-sorts `items` by `sort`, each item seen through `row_of(item)` (a `Row` value or
// reference). Without a sort the items are ordered by creation time and task number when
// `creation_order` is set, and are left as given otherwise.
template <class T, class RowOf>
void sort_rows(std::vector<T>& items, const std::optional<Sort>& sort, bool creation_order,
               RowOf row_of) {
  if (sort) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
      return Sort::compare(*sort, row_of(a), row_of(b)) < 0;
    });
  } else if (creation_order) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
      return compare_creation(row_of(a), row_of(b)) < 0;
    });
  }
}

}  // namespace tarnwick::query
