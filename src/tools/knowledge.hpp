// KnowledgeTool: the `knowledge` tool, which gives a model read and write access to one
// knowledge store (agents/knowledge/store.hpp).
//
// One call performs one store operation, records it as a knowledge event through the call's
// context ("knowledge_written", "knowledge_read", "knowledge_removed", "knowledge_listed" or
// "knowledge_failed", each carrying the slug exactly as the model wrote it) and answers with
// one outcome event. A store error never escapes: a failed write or remove is a failed call
// with a directive text, a failed read a finished call with the not-found text. `run` is
// synchronous; the tool's handler runs it on the blocking pool, so no executor thread waits on
// the store's write lock or its disk. The tool is not concurrent.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "agents/knowledge/store.hpp"
#include "event/event.hpp"
#include "json/value.hpp"
#include "tools/tool.hpp"
#include "tools/workspace/args.hpp"

namespace tarnwick::tools {

// The arguments of one call, chosen by "action"; other keys are ignored.
struct KnowledgeArgs {
  struct Write {
    std::string slug;
    std::string description;
    std::string content;
  };
  struct Read {
    std::string slug;
  };
  struct Remove {
    std::string slug;
  };
  struct List {};
  using Value = std::variant<Write, Read, Remove, List>;
  Value value;

  static std::expected<KnowledgeArgs, workspace::ArgsError> from_json(const Json& value);
};

struct KnowledgeTool {
  std::shared_ptr<Knowledge> store;

  Tool to_tool() const;
  operator Tool() const { return to_tool(); }
};

namespace knowledge {

inline constexpr std::string_view kToolName = "knowledge";

std::string_view tool_description();
Json tool_schema_document();

// Performs one call on `store` and answers its outcome event.
Event run(const std::shared_ptr<Knowledge>& store, const KnowledgeArgs& arguments,
          const ToolContext& context);

}  // namespace knowledge
}  // namespace tarnwick::tools

namespace tarnwick {
using tools::KnowledgeArgs;
using tools::KnowledgeTool;
}  // namespace tarnwick
