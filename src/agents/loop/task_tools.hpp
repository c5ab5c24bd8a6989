// TaskToolSets: the tool lists an agent built for its tasks, one per task schema, kept so that
// a task with a schema seen before gets the same shared list (the same `finish` and `event`
// tools, hence the same declarations in its request bodies) without building it again.
//
// A set belongs to one state of an agent's tools: `Agent::put_tool` starts a new one, so a
// list is never handed out for tools the agent no longer has. Entries hold their schema, so a
// schema's address names it for as long as its entry lives. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/guarded.hpp"
#include "schemas/schema.hpp"
#include "tools/tool.hpp"

namespace tarnwick::agents::loop {

class TaskToolSets {
 public:
  using List = std::shared_ptr<const std::vector<Tool>>;
  // Schemas kept per set; past it the oldest is dropped.
  static constexpr std::size_t kMaxKept = 16;

  static std::shared_ptr<TaskToolSets> fresh() { return std::make_shared<TaskToolSets>(); }

  // The list kept for `schema` (null: tasks without one), or null.
  List find(const SchemaPtr& schema) const;
  // Keeps `list` for `schema` unless another caller kept one first; answers the one kept.
  List keep(SchemaPtr schema, List list);

 private:
  runtime::Guarded<std::vector<std::pair<SchemaPtr, List>>> kept_;
};

}  // namespace tarnwick::agents::loop
