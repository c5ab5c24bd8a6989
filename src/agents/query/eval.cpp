/*
 * Decides whether a row meets a condition tree, and in what order rows come. Matching descends
 * from the groups to single comparisons, which work on a field's text and read it as a number only
 * for the ordering operators. Ordering has two steps: sort_key reads a row, then compare_keys
 * works on the keys alone, so both must be given the same sort.
 */
#include "agents/query/eval.hpp"

#include <limits>

#include "agents/tasks/task.hpp"
#include "text/text.hpp"

namespace tarnwick::query {

namespace {

// Merges several lambdas into one callable, so std::visit picks the branch by the alternative's
// type and a forgotten alternative fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

int three_way(std::uint64_t a, std::uint64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// string_view::compare may return any int; folding it to -1, 0 or 1 lets compare_keys negate it
// without overflow.
int compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::uint64_t decimal_of(const Row& row, Field field) {
  const auto v = row.value(field);
  return v ? read_decimal(v->view()) : 0;
}

std::uint32_t number_of(const Row& row) {
  const auto v = row.value(Field::TaskId);
  return v ? tasks::numeric_id(v->view()) : tasks::kNoNumber;
}

// Emptiness means that the row has no value for the field: a value that is present but has no
// characters counts as not empty.
bool compare_match(const Match& match, const std::optional<FieldText>& value) {
  if (std::holds_alternative<Match::IsEmpty>(match.v)) return !value.has_value();
  if (std::holds_alternative<Match::IsNotEmpty>(match.v)) return value.has_value();
  // Every other comparison, the negated ones included, needs a value.
  if (!value) return false;
  // The view may point into value itself, so it must not outlive it.
  const std::string_view text = value->view();
  return std::visit(
      Overload{
          [&](const Match::Eq& m) { return text == m.value; },
          [&](const Match::NotEq& m) { return text != m.value; },
          [&](const Match::In& m) {
            return std::find(m.values.begin(), m.values.end(), text) != m.values.end();
          },
          [&](const Match::NotIn& m) {
            return std::find(m.values.begin(), m.values.end(), text) == m.values.end();
          },
          [&](const Match::Contains& m) { return contains_lowered(text, m.value); },
          [&](const Match::NotContains& m) { return !contains_lowered(text, m.value); },
          [&](const Match::Gt& m) { return read_decimal(text) > m.bound; },
          [&](const Match::Ge& m) { return read_decimal(text) >= m.bound; },
          [&](const Match::Lt& m) { return read_decimal(text) < m.bound; },
          [&](const Match::Le& m) { return read_decimal(text) <= m.bound; },
          [&](const Match::IsEmpty&) { return !value.has_value(); },
          [&](const Match::IsNotEmpty&) { return value.has_value(); },
      },
      match.v);
}

// Fields ordered by a number rather than by their bytes.
bool is_numeric(Field field) {
  return field == Field::TaskId || field == Field::TaskStatus || field.is_time();
}

// The numeric order of a present value of such a field.
std::uint64_t numeric_rank(Field field, std::string_view text) {
  switch (field.id()) {
    case Field::TaskId:
      return tasks::numeric_id(text);
    case Field::TaskStatus:
      return static_cast<std::uint64_t>(status_rank(text));
    default:
      return read_decimal(text);
  }
}

}  // namespace

int status_rank(std::string_view text) {
  if (text == "todo") return 0;
  if (text == "in_progress") return 1;
  if (text == "finished") return 2;
  if (text == "failed") return 3;
  return 4;
}

std::uint64_t read_decimal(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never wraps: after 1844674407370955161 the digit 5 still
    // fits, while 6 makes the whole text read as 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

bool contains_lowered(std::string_view value, std::string_view needle) {
  if (needle.empty()) return true;
  // Only value is lowered here. The needle must arrive in lower case, or its capitals can never
  // match.
  return text::to_lower(value).find(needle) != std::string::npos;
}

bool Condition::matches(const Row& row) const {
  // NOT chains are unwrapped iteratively: the innermost answer flips once per layer.
  const Condition* node = this;
  bool invert = false;
  while (const auto* n = std::get_if<Not>(&node->v)) {
    invert = !invert;
    node = &n->child.get();
  }
  const bool result = std::visit(
      Overload{
          [&](const All& all) {
            // A group without members holds, while an Any without members does not.
            for (const Condition& m : all.members)
              if (!m.matches(row)) return false;
            return true;
          },
          [&](const Any& any) {
            for (const Condition& m : any.members)
              if (m.matches(row)) return true;
            return false;
          },
          [&](const Not&) { return false; },  // unwrapped above
          [&](const Compare& cmp) { return compare_match(cmp.match, row.value(cmp.field)); },
          [&](const Custom& custom) {
            // A missing predicate, or one for a record the row does not hold, answers false here;
            // a surrounding NOT still flips that to true.
            if (!custom.predicate) return false;
            const bool holds = custom.predicate->on() == Predicate::On::Tasks ? row.holds_task()
                                                                              : row.holds_event();
            return holds && row.test(*custom.predicate);
          },
      },
      node->v);
  // Flipping the whole answer makes NOT (f = x) hold on a row without f, whereas f != x does not.
  return result != invert;
}

SortKey sort_key(const std::optional<Sort>& sort, const Row& row) {
  SortKey key;
  if (sort) {
    key.value = row.value(sort->field);
    // Filled in for every field, though compare_keys reads it only for the numeric ones.
    if (key.value) key.rank = numeric_rank(sort->field, key.value->view());
  }
  const bool event_tie = row.kind() == RowKind::Event || (row.kind() == RowKind::Pair && sort &&
                                                          sort->field.kind() == FieldKind::Event);
  if (event_tie) {
    // The number stays 0 here, so two events created at the same time compare as equal.
    key.created = decimal_of(row, Field::EventCreated);
  } else {
    key.created = decimal_of(row, Field::TaskCreated);
    key.number = number_of(row);
  }
  return key;
}

int compare_keys(const std::optional<Sort>& sort, const SortKey& a, const SortKey& b) {
  if (sort) {
    // A missing value sorts last whatever the direction.
    if (a.value.has_value() != b.value.has_value()) return a.value ? -1 : 1;
    // Both values are present or both missing by now, so testing one is enough; two missing values
    // go on to the tie-break.
    if (a.value) {
      const int c = is_numeric(sort->field) ? three_way(a.rank, b.rank)
                                            : compare_bytes(a.value->view(), b.value->view());
      if (c != 0) return sort->descending ? -c : c;
    }
  }
  // The tie-break is never reversed.
  const int by_time = three_way(a.created, b.created);
  if (by_time != 0) return by_time;
  return three_way(a.number, b.number);
}

int Sort::compare(const Sort& sort, const Row& a, const Row& b) {
  // Both keys are built anew on each call, so ordering many rows costs less through sort_rows,
  // which keeps them.
  const std::optional<Sort> s = sort;
  return compare_keys(s, sort_key(s, a), sort_key(s, b));
}

}  // namespace tarnwick::query
