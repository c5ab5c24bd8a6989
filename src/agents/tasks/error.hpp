// TaskError: the failure of a task operation.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agents/tasks/task.hpp"

namespace tarnwick {

// Carries one of three failure shapes in a variant and turns it into text only when message()
// visits it, so callers can still branch on the structured alternative through value().
class TaskError {
 public:
  struct NotFound {
    std::string id;
  };
  struct IllegalTransition {
    Status from;
    Status to;
  };
  struct Message {
    std::string text;
  };
  using Value = std::variant<NotFound, IllegalTransition, Message>;

  // The constructors are implicit, which lets not_found and message_text return a bare
  // alternative.
  TaskError(NotFound v) : value_(std::move(v)) {}
  TaskError(IllegalTransition v) : value_(v) {}
  TaskError(Message v) : value_(std::move(v)) {}

  static TaskError not_found(std::string id) { return NotFound{std::move(id)}; }
  static TaskError message_text(std::string text) { return Message{std::move(text)}; }

  const Value& value() const { return value_; }

  // "Task {} not found", "Illegal transition {} -> {}" (PascalCase statuses), or the text.
  std::string message() const {
    // std::visit needs a matching overload for each alternative of Value, so a new alternative
    // that none of these accepts fails to compile.
    struct Visit {
      std::string operator()(const NotFound& e) const {
        return fmt::format("Task {} not found", e.id);
      }
      std::string operator()(const IllegalTransition& e) const {
        return fmt::format("Illegal transition {} -> {}", debug_name(e.from), debug_name(e.to));
      }
      std::string operator()(const Message& e) const { return e.text; }
    };
    return std::visit(Visit{}, value_);
  }

 private:
  Value value_;
};

}  // namespace tarnwick
