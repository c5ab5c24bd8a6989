/*
 * Describes the fields in one table, turns text into queries and combines finished queries. Text
 * goes through the lexer and then the parser, and the first error ends the attempt. The name,
 * kind, operators and emptiness of a field are all read from the table by its id, so the table and
 * the `Id` enum must stay in step. The combinators take queries by value and move their condition
 * trees into a new all-of, merging sort and origin on the way.
 */
#include "agents/query/query.hpp"

#include <fmt/format.h>

#include "agents/query/lexer.hpp"
#include "agents/query/parser.hpp"
#include "agents/tasks/task.hpp"
#include "persistence/persistence.hpp"
#include "text/text.hpp"

namespace tarnwick::query {

namespace {

constexpr std::string_view kEquality = "=, !=, IN, or NOT IN";
constexpr std::string_view kEqualityEmpty = "=, !=, IN, NOT IN, IS EMPTY, or IS NOT EMPTY";
constexpr std::string_view kSubstring = "~ or !~";
constexpr std::string_view kSubstringEmpty = "~, !~, IS EMPTY, or IS NOT EMPTY";
constexpr std::string_view kOrder = ">, >=, <, or <=";
constexpr std::string_view kOrderEmpty = ">, >=, <, <=, IS EMPTY, or IS NOT EMPTY";

enum class Family : std::uint8_t { Equality, Substring, Order };

struct FieldInfo {
  std::string_view name;
  FieldKind kind;
  Family family;
  bool can_be_empty;
};

// Rows stand in the order of `Field::Id`, because `info()` indexes by id without a check. A row
// inserted in one place but not the other shifts the name, kind and operators of every field after
// it. Too few rows would still compile, leaving empty names at the end.
constexpr std::array<FieldInfo, Field::kCount> kFields = {{
    {"task.id", FieldKind::Task, Family::Equality, false},
    {"task.label", FieldKind::Task, Family::Equality, true},
    {"task.status", FieldKind::Task, Family::Equality, false},
    {"task.pending", FieldKind::Task, Family::Equality, false},
    {"task.cancelled", FieldKind::Task, Family::Equality, false},
    {"task.assignee", FieldKind::Task, Family::Equality, true},
    {"task.input", FieldKind::Task, Family::Substring, false},
    {"task.result", FieldKind::Task, Family::Substring, true},
    {"task.errors", FieldKind::Task, Family::Substring, true},
    {"task.created", FieldKind::Task, Family::Order, false},
    {"task.started", FieldKind::Task, Family::Order, true},
    {"task.finished", FieldKind::Task, Family::Order, true},
    {"task.failed", FieldKind::Task, Family::Order, true},
    {"event.name", FieldKind::Event, Family::Equality, false},
    {"event.agent_id", FieldKind::Event, Family::Equality, true},
    {"event.task_id", FieldKind::Event, Family::Equality, true},
    {"event.label", FieldKind::Event, Family::Equality, true},
    {"event.created", FieldKind::Event, Family::Order, false},
    {"event.data", FieldKind::Event, Family::Substring, false},
}};

const FieldInfo& info(Field field) {
  return kFields[field.id()];
}

constexpr std::array<std::string_view, 4> kStatuses = {"todo", "in_progress", "finished", "failed"};

}  // namespace

// ---- errors ----

std::string QueryError::message() const {
  switch (kind_) {
    case Kind::Blank:
      return "A query cannot be blank. Name an origin-qualified field or a task ID.";
    case Kind::UnknownField:
      return fmt::format("No field named `{}`. Use one of {}.", first_, field_list());
    case Kind::UnknownStatus:
      return fmt::format("No status named `{}`. Use one of todo, in_progress, finished, failed.",
                         first_);
    case Kind::NotATime:
      return fmt::format(
          "`{}` compares against a time, and `{}` is not one. Write milliseconds since the "
          "epoch, a date like `2026-08-24`, or an offset back from now like `-30m`, `-2h`, "
          "`-7d`, `-1w`.",
          first_, second_);
    case Kind::WrongOperator:
      return fmt::format("`{}` takes {}.", first_, second_);
    case Kind::OneValuePerRecord:
      return fmt::format("`{0}` holds one value per record; use `{0} IN (a, b)` to match either.",
                         first_);
    case Kind::Unexpected:
      return fmt::format("Unexpected `{}` in the query.", first_);
    case Kind::Incomplete:
      return "The query ends in the middle of a term.";
  }
  return {};
}

// ---- fields ----

std::array<Field, Field::kCount> Field::all() {
  // `Field` has no default constructor, so the array cannot be made first and filled later; the
  // index pack builds all elements in one initializer.
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Field, kCount>{Field(static_cast<Id>(I))...};
  }
  (std::make_index_sequence<kCount>{});
}

std::optional<Field> Field::from_name(std::string_view name) {
  for (std::size_t i = 0; i < kCount; ++i)
    if (kFields[i].name == name) return Field(static_cast<Id>(i));
  return std::nullopt;
}

std::string_view Field::name() const {
  return info(*this).name;
}

FieldKind Field::kind() const {
  return info(*this).kind;
}

std::string_view Field::operators() const {
  const FieldInfo& i = info(*this);
  switch (i.family) {
    case Family::Equality:
      return i.can_be_empty ? kEqualityEmpty : kEquality;
    case Family::Substring:
      return i.can_be_empty ? kSubstringEmpty : kSubstring;
    case Family::Order:
      return i.can_be_empty ? kOrderEmpty : kOrder;
  }
  return {};
}

bool Field::takes_equality() const {
  return info(*this).family == Family::Equality;
}
bool Field::takes_substring() const {
  return info(*this).family == Family::Substring;
}
bool Field::is_time() const {
  return info(*this).family == Family::Order;
}
bool Field::can_be_empty() const {
  return info(*this).can_be_empty;
}

// `In_Progress` comes back as `in_progress`, while `done` is an error that keeps the caller's
// spelling. Values of other fields pass through untouched, even when empty.
std::expected<std::string, QueryError> Field::canonical(std::string_view value) const {
  if (id_ != TaskStatus) return std::string(value);
  for (std::string_view status : kStatuses)
    if (value.size() == status.size() && text::equals_ascii_ci(value, status))
      return std::string(status);
  return std::unexpected(QueryError::unknown_status(std::string(value)));
}

std::string field_list() {
  std::string out;
  for (std::size_t i = 0; i < Field::kCount; ++i) {
    if (i > 0) out += ", ";
    out += kFields[i].name;
  }
  return out;
}

// ---- conditions ----

ConditionBox::ConditionBox(Condition child) : ptr_(std::make_unique<Condition>(std::move(child))) {}
ConditionBox::ConditionBox(const ConditionBox& other)
    : ptr_(std::make_unique<Condition>(*other.ptr_)) {}
ConditionBox& ConditionBox::operator=(const ConditionBox& other) {
  // The new copy is complete before the old child is released, so assigning from a box inside this
  // box's own tree works too. Copying needs a source that still holds a child; a moved-from box
  // has none.
  if (this != &other) ptr_ = std::make_unique<Condition>(*other.ptr_);
  return *this;
}
ConditionBox::~ConditionBox() = default;
// Compares the trees by value, so two separate copies are equal.
bool ConditionBox::operator==(const ConditionBox& other) const {
  return *ptr_ == *other.ptr_;
}

// A field under a NOT counts as named, since only the presence of a comparison matters here, not
// whether it must hold.
bool Condition::mentions(Field field) const {
  // Iterative over NOT chains; recursion depth follows the parenthesis depth of the text.
  const Condition* node = this;
  while (const auto* n = std::get_if<Not>(&node->v)) node = &n->child.get();
  if (const auto* all = std::get_if<All>(&node->v)) {
    for (const Condition& m : all->members)
      if (m.mentions(field)) return true;
    return false;
  }
  if (const auto* any = std::get_if<Any>(&node->v)) {
    for (const Condition& m : any->members)
      if (m.mentions(field)) return true;
    return false;
  }
  if (const auto* cmp = std::get_if<Compare>(&node->v)) return cmp->field == field;
  return false;
}

// ---- queries ----

QueryOrigin merge_origin(QueryOrigin origin, FieldKind kind) {
  // Unset then a task field gives Tasks; an event field after that gives Both. Both equals neither
  // single origin, so it stays Both whatever follows.
  const QueryOrigin own = kind == FieldKind::Task ? QueryOrigin::Tasks : QueryOrigin::Events;
  if (origin == QueryOrigin::Unset || origin == own) return own;
  return QueryOrigin::Both;
}

// The clock is read once, so `-2h` and `-30m` in one text count back from the same moment.
std::expected<Query, QueryError> Query::create(std::string_view text) {
  return create_at(text, tasks::now_millis());
}

std::expected<Query, QueryError> Query::create_at(std::string_view text, std::uint64_t now_millis) {
  auto tokens = lex(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return Parser(std::move(*tokens), now_millis).parse();
}

Query Query::match_all_tasks() {
  return Query{Condition::all({}), std::nullopt, QueryOrigin::Tasks};
}

Query Query::assert_origin(Query query, QueryOrigin) {
  return query;
}

Query Query::task(Query query) {
  query.origin = QueryOrigin::Tasks;
  return query;
}

// Unset is neutral: Unset with Events gives Events, Tasks with Tasks stays Tasks, and Tasks with
// Events gives Both. Nested calls are not flattened, so joining a third query yields an all-of
// whose first member is the earlier all-of.
Query Query::and_query(Query a, Query b) {
  QueryOrigin origin;
  if (a.origin == QueryOrigin::Unset)
    origin = b.origin;
  else if (b.origin == QueryOrigin::Unset || a.origin == b.origin)
    origin = a.origin;
  else
    origin = QueryOrigin::Both;
  std::optional<Sort> sort = a.sort ? a.sort : b.sort;
  // Filled by moves, because a braced initializer list would copy both trees deeply.
  std::vector<Condition> members;
  members.reserve(2);
  members.push_back(std::move(a.condition));
  members.push_back(std::move(b.condition));
  return Query{Condition::all(std::move(members)), sort, origin};
}

// The status term goes second, so `query` keeps its sort and its condition comes first. An Events
// query becomes Both, since the added term names a task field. The status word comes from
// `to_string` and does not pass through `canonical`.
Query Query::and_task_status(Query query, Status status) {
  Query narrow{
      Condition::compare(Field::TaskStatus, Match{Match::Eq{std::string(to_string(status))}}),
      std::nullopt, QueryOrigin::Tasks};
  return and_query(std::move(query), std::move(narrow));
}

// A mention anywhere in the tree blocks the default, even in one arm of an OR: `task.status =
// failed OR task.label = x` is returned as it is, though its second arm leaves the status open.
Query Query::default_task_status(Query query, Status status) {
  if (query.condition.mentions(Field::TaskStatus)) return query;
  return and_task_status(std::move(query), status);
}

// The added term has no sort of its own, so the result sorts as `query` did.
Query Query::and_task_result(Query query) {
  Query narrow{Condition::compare(Field::TaskResult, Match{Match::IsNotEmpty{}}), std::nullopt,
               QueryOrigin::Tasks};
  return and_query(std::move(query), std::move(narrow));
}

}  // namespace tarnwick::query
