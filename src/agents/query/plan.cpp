/*
 * Walks a condition tree from the root and turns it into keys for the task indexes, combining what
 * the children give. An equality or `IN` on an indexed field becomes one key set; an all-of
 * collects its members' sets as alternatives, while an any-of merges one set per member. A part
 * without usable keys yields a walk, which an all-of can skip but an any-of cannot.
 */
#include "agents/query/plan.hpp"

#include <algorithm>

namespace tarnwick::query {

namespace {

// How many tasks a key is expected to name: one per id, some per label, many per status.
int weight(Field field) {
  switch (field.id()) {
    case Field::TaskId:
      return 1;
    case Field::TaskLabel:
      return 2;
    default:
      return 3;
  }
}

// Lower is cheaper: the heaviest field named, then the number of keys.
std::pair<int, std::size_t> cost(const KeySet& keys) {
  // Pairs compare by their first element, so five ids (1, 5) sort before one label (2, 1); an id
  // joined with a status costs (3, 2).
  int heaviest = 0;
  for (const PlanKey& k : keys) heaviest = std::max(heaviest, weight(k.field));
  return {heaviest, keys.size()};
}

Plan of_compare(const Condition::Compare& cmp) {
  if (!indexed(cmp.field)) return Plan::walk();
  if (const auto* eq = std::get_if<Match::Eq>(&cmp.match.v))
    return Plan::lookup({PlanKey{cmp.field, eq->value}});
  if (const auto* in = std::get_if<Match::In>(&cmp.match.v)) {
    std::vector<PlanKey> keys;
    keys.reserve(in->values.size());
    for (const std::string& v : in->values) keys.push_back(PlanKey{cmp.field, v});
    return Plan::lookup(std::move(keys));
  }
  return Plan::walk();
}

}  // namespace

bool indexed(Field field) {
  return field == Field::TaskId || field == Field::TaskStatus || field == Field::TaskLabel;
}

Plan plan(const Condition& condition) {
  // A double negation holds where its child does; a single one gives no keys.
  const Condition* node = &condition;
  bool inverted = false;
  while (const auto* n = std::get_if<Condition::Not>(&node->v)) {
    inverted = !inverted;
    node = &n->child.get();
  }
  if (inverted) return Plan::walk();
  if (const auto* cmp = std::get_if<Condition::Compare>(&node->v)) return of_compare(*cmp);
  if (const auto* all = std::get_if<Condition::All>(&node->v)) {
    std::vector<KeySet> choices;
    for (const Condition& m : all->members) {
      Plan p = plan(m);
      // Every member must hold, so the other members' keys still cover all matches.
      if (p.scan) continue;
      for (KeySet& keys : p.choices) choices.push_back(std::move(keys));
    }
    if (choices.empty()) return Plan::walk();
    std::stable_sort(choices.begin(), choices.end(),
                     [](const KeySet& a, const KeySet& b) { return cost(a) < cost(b); });
    return Plan::lookup_any(std::move(choices));
  }
  if (const auto* any = std::get_if<Condition::Any>(&node->v)) {
    KeySet keys;
    for (const Condition& m : any->members) {
      Plan p = plan(m);
      if (p.scan) return Plan::walk();
      // `front()` needs a lookup to hold at least one choice, which the empty check in the all-of
      // branch upholds. An empty any-of yields no keys, as it never holds.
      keys.insert(keys.end(), std::make_move_iterator(p.choices.front().begin()),
                  std::make_move_iterator(p.choices.front().end()));
    }
    return Plan::lookup(std::move(keys));
  }
  return Plan::walk();
}

Plan also_among(Plan p, KeySet keys) {
  if (p.scan) return Plan::lookup(std::move(keys));
  p.choices.push_back(std::move(keys));
  // The stable sort restores cheapest-first order and leaves `keys` behind choices of equal cost.
  std::stable_sort(p.choices.begin(), p.choices.end(),
                   [](const KeySet& a, const KeySet& b) { return cost(a) < cost(b); });
  return p;
}

}  // namespace tarnwick::query
