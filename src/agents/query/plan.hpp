// How a task query is answered: a pure decision from the condition to a plan, either a walk
// over every task or a lookup in the indexes the task table keeps (tasks by id, by status,
// by label).
//
// A lookup names keys whose tasks, together, include every task the condition holds for;
// the table still decides the condition on each of them, so a plan narrows the candidates
// and never decides a match. Host predicates, negations and comparisons other than `=` and
// `IN` on those three fields give no keys.
#pragma once

#include <string>
#include <vector>

#include "agents/query/query.hpp"

namespace tarnwick::query {

struct PlanKey {
  Field field = Field::TaskId;  // TaskId, TaskStatus or TaskLabel
  std::string value;
  bool operator==(const PlanKey&) const = default;
};

// The keys of one way to find the candidates: the tasks of all of them together.
using KeySet = std::vector<PlanKey>;

struct Plan {
  // True: every task is a candidate. False: the tasks of any one of `choices`, each of which
  // covers every task the condition holds for; they come cheapest first by their fields, and
  // the table, which knows how many tasks each key names, takes the one naming fewest.
  bool scan = true;
  std::vector<KeySet> choices;

  static Plan walk() { return Plan{}; }
  static Plan lookup(KeySet keys) { return Plan{false, {std::move(keys)}}; }
  static Plan lookup_any(std::vector<KeySet> choices) { return Plan{false, std::move(choices)}; }
  bool operator==(const Plan&) const = default;
};

// The fields the task table indexes for equality.
bool indexed(Field field);

// The plan for `condition`. An all-of offers the choices of each member that looks up, ids
// before labels before statuses, then fewer keys; an any-of looks up only when every member
// does, by the first choice of each joined.
Plan plan(const Condition& condition);

// A plan for the tasks `p` covers that also have one of `keys` (an all-of with one more member
// that looks up): the table may take `keys` when they name fewer tasks.
Plan also_among(Plan p, KeySet keys);

}  // namespace tarnwick::query
