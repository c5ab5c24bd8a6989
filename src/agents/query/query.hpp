// TQL, the query language over tasks and events: the parsed form of a query.
//
// A `Query` is a `Condition` tree over the 19 `Field`s, at most one sort key and the origin
// (what the query ranges over: tasks, events, or task-event pairs). `Query::create` lexes
// and parses a text (parser.hpp has the pieces); a refused text gives a `QueryError` whose
// message is one sentence meant for a person or a model. Deciding a condition on a row and
// ordering rows lives in eval.hpp; the adapters for the concrete records in rows.hpp.
//
// Queries are immutable values: the combinators (`and_query`, `task`, ...) build new ones.
// Copying a condition copies the tree deeply; a host predicate is shared, not copied.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick {
class Task;
enum class Status;
}  // namespace tarnwick

namespace tarnwick::query {

class Row;

// ---- errors ----

class QueryError {
 public:
  enum class Kind : std::uint8_t {
    Blank,
    UnknownField,
    UnknownStatus,
    NotATime,
    WrongOperator,
    OneValuePerRecord,
    Unexpected,
    Incomplete,
  };

  static QueryError blank() { return QueryError(Kind::Blank); }
  static QueryError unknown_field(std::string name) {
    return QueryError(Kind::UnknownField, std::move(name));
  }
  static QueryError unknown_status(std::string value) {
    return QueryError(Kind::UnknownStatus, std::move(value));
  }
  static QueryError not_a_time(std::string field, std::string text) {
    return QueryError(Kind::NotATime, std::move(field), std::move(text));
  }
  static QueryError wrong_operator(std::string field, std::string operators) {
    return QueryError(Kind::WrongOperator, std::move(field), std::move(operators));
  }
  static QueryError one_value_per_record(std::string field) {
    return QueryError(Kind::OneValuePerRecord, std::move(field));
  }
  static QueryError unexpected(std::string spelling) {
    return QueryError(Kind::Unexpected, std::move(spelling));
  }
  static QueryError incomplete() { return QueryError(Kind::Incomplete); }

  Kind kind() const { return kind_; }
  // The word, value, field name or spelling the error names ("" when none).
  const std::string& subject() const { return first_; }
  // The second value: the time text of NotATime, the operator text of WrongOperator.
  const std::string& detail() const { return second_; }

  std::string message() const;

  friend bool operator==(const QueryError&, const QueryError&) = default;

 private:
  explicit QueryError(Kind kind, std::string first = {}, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind_;
  std::string first_;
  std::string second_;
};

// ---- fields ----

enum class FieldKind : std::uint8_t { Task, Event };

class Field {
 public:
  // In the order of the list in the unknown-field message.
  enum Id : std::uint8_t {
    TaskId,
    TaskLabel,
    TaskStatus,
    TaskPending,
    TaskCancelled,
    TaskAssignee,
    TaskInput,
    TaskResult,
    TaskErrors,
    TaskCreated,
    TaskStarted,
    TaskFinished,
    TaskFailed,
    EventName,
    EventAgentId,
    EventTaskId,
    EventLabel,
    EventCreated,
    EventData,
  };
  static constexpr std::size_t kCount = 19;

  constexpr Field(Id id) : id_(id) {}  // NOLINT: implicit on purpose (Field::TaskId)
  constexpr Id id() const { return id_; }

  static std::array<Field, kCount> all();
  // Exact, case-sensitive match of the name; no aliases.
  static std::optional<Field> from_name(std::string_view name);

  std::string_view name() const;
  // What the field takes, as the wrong-operator message says it.
  std::string_view operators() const;
  FieldKind kind() const;

  bool takes_equality() const;   // =, !=, IN, NOT IN
  bool takes_substring() const;  // ~, !~
  bool is_time() const;          // >, >=, <, <=
  bool can_be_empty() const;     // IS EMPTY, IS NOT EMPTY

  // For task.status the canonical status word (ASCII-case-insensitive), else the value.
  std::expected<std::string, QueryError> canonical(std::string_view value) const;

  friend constexpr bool operator==(Field a, Field b) { return a.id_ == b.id_; }

 private:
  Id id_;
};

// The field names joined by ", ".
std::string field_list();

// ---- conditions ----

struct Match {
  struct Eq {
    std::string value;
    bool operator==(const Eq&) const = default;
  };
  struct NotEq {
    std::string value;
    bool operator==(const NotEq&) const = default;
  };
  struct In {
    std::vector<std::string> values;
    bool operator==(const In&) const = default;
  };
  struct NotIn {
    std::vector<std::string> values;
    bool operator==(const NotIn&) const = default;
  };
  struct Contains {
    std::string value;  // lower-cased when parsed
    bool operator==(const Contains&) const = default;
  };
  struct NotContains {
    std::string value;
    bool operator==(const NotContains&) const = default;
  };
  struct Gt {
    std::uint64_t bound = 0;
    bool operator==(const Gt&) const = default;
  };
  struct Ge {
    std::uint64_t bound = 0;
    bool operator==(const Ge&) const = default;
  };
  struct Lt {
    std::uint64_t bound = 0;
    bool operator==(const Lt&) const = default;
  };
  struct Le {
    std::uint64_t bound = 0;
    bool operator==(const Le&) const = default;
  };
  struct IsEmpty {
    bool operator==(const IsEmpty&) const = default;
  };
  struct IsNotEmpty {
    bool operator==(const IsNotEmpty&) const = default;
  };

  using Variant = std::variant<Eq, NotEq, In, NotIn, Contains, NotContains, Gt, Ge, Lt, Le, IsEmpty,
                               IsNotEmpty>;
  Variant v;

  bool operator==(const Match&) const = default;
};

// A host predicate on tasks or on events, never produced by the parser. A row hands it the
// record of its kind (rows.hpp has the predicates over the concrete records).
class Predicate {
 public:
  enum class On : std::uint8_t { Tasks, Events };
  virtual ~Predicate() = default;
  virtual On on() const = 0;
};

struct Condition;

// An owned child that copies deeply.
class ConditionBox {
 public:
  explicit ConditionBox(Condition child);
  ConditionBox(const ConditionBox& other);
  ConditionBox(ConditionBox&&) noexcept = default;
  ConditionBox& operator=(const ConditionBox& other);
  ConditionBox& operator=(ConditionBox&&) noexcept = default;
  ~ConditionBox();

  const Condition& get() const { return *ptr_; }
  bool operator==(const ConditionBox& other) const;

 private:
  std::unique_ptr<Condition> ptr_;
};

struct Condition {
  struct All {
    std::vector<Condition> members;  // all hold; an empty list always holds
    bool operator==(const All&) const = default;
  };
  struct Any {
    std::vector<Condition> members;  // one holds; an empty list never holds
    bool operator==(const Any&) const = default;
  };
  struct Not {
    ConditionBox child;
    bool operator==(const Not&) const = default;
  };
  struct Compare {
    Match match;
    Field field;
    bool operator==(const Compare&) const = default;
  };
  struct Custom {
    std::shared_ptr<const Predicate> predicate;  // shared, compared by identity
    bool operator==(const Custom&) const = default;
  };

  using Variant = std::variant<All, Any, Not, Compare, Custom>;
  Variant v;

  static Condition all(std::vector<Condition> members) { return {All{std::move(members)}}; }
  static Condition any(std::vector<Condition> members) { return {Any{std::move(members)}}; }
  static Condition negate(Condition child) { return {Not{ConditionBox(std::move(child))}}; }
  static Condition compare(Field field, Match match) { return {Compare{std::move(match), field}}; }
  static Condition custom(std::shared_ptr<const Predicate> predicate) {
    return {Custom{std::move(predicate)}};
  }

  // Decides the condition on one row (eval.cpp).
  bool matches(const Row& row) const;
  // Whether any comparison in the tree names the field; host predicates name none.
  bool mentions(Field field) const;

  bool operator==(const Condition&) const = default;
};

// ---- queries ----

struct Sort {
  Field field;
  bool descending = false;

  // Orders two rows of one kind (eval.cpp): rows with a value before rows without, the
  // field's own order (reversed under DESC), then a fixed tie-break that is never reversed.
  // Negative: a first; zero: equal; positive: b first.
  static int compare(const Sort& sort, const Row& a, const Row& b);

  bool operator==(const Sort&) const = default;
};

enum class QueryOrigin : std::uint8_t { Unset, Tasks, Events, Both };

// The origin after naming a field of `kind`.
QueryOrigin merge_origin(QueryOrigin origin, FieldKind kind);

struct Query {
  Condition condition = Condition::all({});
  std::optional<Sort> sort;
  QueryOrigin origin = QueryOrigin::Unset;

  // Lexes and parses; relative time bounds count back from the clock (`create_at` takes
  // "now" from the caller).
  static std::expected<Query, QueryError> create(std::string_view text);
  static std::expected<Query, QueryError> create_at(std::string_view text,
                                                    std::uint64_t now_millis);

  // Every task: an empty all-of, no sort, origin tasks.
  static Query match_all_tasks();

  // The query unchanged; the origin must be unset or the given one (a caller's guarantee).
  static Query assert_origin(Query query, QueryOrigin origin);
  // Binds to tasks: the origin becomes tasks (it must be unset or tasks already).
  static Query task(Query query);
  // Both conditions, in order, as one two-member all-of; a's sort else b's; origins merged.
  static Query and_query(Query a, Query b);
  // `and_query` with `task.status = status` (the status's display form).
  static Query and_task_status(Query query, Status status);
  // The query unchanged when it mentions task.status, else `and_task_status`.
  static Query default_task_status(Query query, Status status);
  // `and_query` with `task.result IS NOT EMPTY`.
  static Query and_task_result(Query query);

  // The condition on a task row (rows.cpp). The origin must be unset or tasks.
  static bool matches_task(const Query& query, const Task& task);

  bool operator==(const Query&) const = default;
};

}  // namespace tarnwick::query
