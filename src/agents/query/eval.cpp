#include "agents/query/eval.hpp"

#include <limits>

#include "agents/query/parser.hpp"
#include "text/text.hpp"

namespace tarnwick::query {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

int three_way(std::uint64_t a, std::uint64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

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
  return v ? task_number(v->view()) : kNoTaskNumber;
}

bool compare_match(const Match& match, const std::optional<FieldText>& value) {
  if (std::holds_alternative<Match::IsEmpty>(match.v)) return !value.has_value();
  if (std::holds_alternative<Match::IsNotEmpty>(match.v)) return value.has_value();
  // Every other comparison, the negated ones included, needs a value.
  if (!value) return false;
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

// The field's own order of two present values.
int compare_values(Field field, std::string_view a, std::string_view b) {
  switch (field.id()) {
    case Field::TaskId:
      return three_way(task_number(a), task_number(b));
    case Field::TaskStatus:
      return three_way(static_cast<std::uint64_t>(status_rank(a)),
                       static_cast<std::uint64_t>(status_rank(b)));
    case Field::TaskCreated:
    case Field::TaskStarted:
    case Field::TaskFinished:
    case Field::TaskFailed:
    case Field::EventCreated:
      return three_way(read_decimal(a), read_decimal(b));
    default:
      return compare_bytes(a, b);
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
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

bool contains_lowered(std::string_view value, std::string_view needle) {
  if (needle.empty()) return true;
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
            if (!custom.predicate) return false;
            const bool holds = custom.predicate->on() == Predicate::On::Tasks ? row.holds_task()
                                                                              : row.holds_event();
            return holds && row.test(*custom.predicate);
          },
      },
      node->v);
  return result != invert;
}

int compare_creation(const Row& a, const Row& b) {
  const int by_time =
      three_way(decimal_of(a, Field::TaskCreated), decimal_of(b, Field::TaskCreated));
  if (by_time != 0) return by_time;
  return three_way(number_of(a), number_of(b));
}

int Sort::compare(const Sort& sort, const Row& a, const Row& b) {
  const auto va = a.value(sort.field);
  const auto vb = b.value(sort.field);
  // A missing value sorts last whatever the direction.
  if (va.has_value() != vb.has_value()) return va ? -1 : 1;
  if (va && vb) {
    const int c = compare_values(sort.field, va->view(), vb->view());
    if (c != 0) return sort.descending ? -c : c;
  }
  // The tie-break is never reversed.
  const bool events_first = a.kind() == RowKind::Event ||
                            (a.kind() == RowKind::Pair && sort.field.kind() == FieldKind::Event);
  if (events_first)
    return three_way(decimal_of(a, Field::EventCreated), decimal_of(b, Field::EventCreated));
  return compare_creation(a, b);
}

}  // namespace tarnwick::query
