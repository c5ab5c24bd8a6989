/*
 * Decodes the JSON arguments of a task call, runs the chosen action against a Tessary and turns
 * the outcome into one event. TaskArgs::from_json picks a variant alternative from `action`, and
 * dispatch visits it once it has found a Tessary in the context. Actions with an optional id
 * prefer the id in the call, then the context's task, then a task in progress assigned to the
 * calling agent. A missing task or a rejected change comes back as a failed call whose text is
 * rendered from a directive.
 */
#include "tools/task/mod.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agents/query/query.hpp"
#include "agents/query/rows.hpp"
#include "agents/tasks/tessary.hpp"
#include "json/json.hpp"
#include "persistence/persistence.hpp"
#include "text/text.hpp"

namespace tarnwick::tools::task {
namespace {

// Feeds only the unknown-variant message. from_json compares its own literals, so a new action has
// to be added in both places.
constexpr std::array<std::string_view, 5> kActions = {"task", "result", "list", "create", "edit"};

// ---- decoding ----

std::string field_type_error(std::string_view field, const Json& found, std::string_view want) {
  return fmt::format("`{}`: invalid type: {}, expected {}", field, json::describe(found), want);
}

// An optional text member: absent or null gives none.
std::expected<std::optional<std::string>, ArgsError> optional_text(const Json& object,
                                                                   std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  // The error keeps a wrong type apart from absence: {"id": 5} is rejected, {"id": null} means no
  // id.
  if (!it->is_string()) return std::unexpected(ArgsError{field_type_error(key, *it, "a string")});
  return it->get<std::string>();
}

// An optional value member: absent or null gives none.
std::optional<Json> optional_value(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return *it;
}

// ---- failures ----

// A failure event with the rendered directive; `record` puts the directive's name on it.
Event failure(const prompts::DirectiveStore& directives, std::string_view name,
              std::span<const prompts::Pair> pairs, bool record) {
  Event event = Event::tool_call_failed(directives.render(name, pairs));
  if (record) event.directive(std::string(name));
  return event;
}
Event failure(const prompts::DirectiveStore& directives, std::string_view name, bool record) {
  return failure(directives, name, {}, record);
}

Event task_not_found(const prompts::DirectiveStore& directives, const std::string& id) {
  const std::array<prompts::Pair, 1> pairs = {{{"id", id}}};
  return failure(directives, "task_not_found", pairs, true);
}

// ---- answers ----

std::string status_text(Status status) {
  return std::string(to_string(status));
}

// The session directory made absolute: the model's own tools resolve a relative path
// against the agent's working directory, not the process's.
std::filesystem::path absolute_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  // When the path cannot be resolved, the directory is shown as given. Otherwise lexically_normal
  // folds the path by its text alone, without looking at links on disk: /w/./a/../b becomes /w/b.
  if (ec) return dir;
  return absolute.lexically_normal();
}

// The id a call means: its own `id` as written, else the current task.
std::expected<std::string, Event> settle_id(const std::optional<std::string>& id,
                                            const Tessary& tessary, const ToolContext& context) {
  // A given id is not looked up here; the caller learns from the Tessary whether it exists. An
  // empty string counts as given, so it does not fall back to the current task.
  if (id) return *id;
  return resolve_current_id(tessary, context);
}

Event action_task(const Tessary& tessary, const TaskArgs::Task& args, const ToolContext& context) {
  auto id = settle_id(args.id, tessary, context);
  // The error is already a complete failed-call event and is passed on unchanged.
  if (!id) return std::move(id.error());
  auto found = tessary.get_task(*id);
  if (!found) return task_not_found(context.directives, *id);

  std::string answer = fmt::format("# {}\n", found->id());
  answer += fmt::format("- status: {}\n", status_text(found->status()));
  answer += fmt::format("- reporter: {}\n", found->reporter());
  answer += fmt::format("- label: {}\n", found->label() ? *found->label() : "(none)");
  answer += "\n";
  push_value(answer, found->task());
  answer += "\n## Result\n";
  // A task without a result is a normal answer here, whereas action_result reports it as a failed
  // call.
  if (found->result())
    push_value(answer, *found->result());
  else
    answer += "(no result)\n";
  return Event::tool_call_finished(std::move(answer));
}

Event action_result(const Tessary& tessary, const TaskArgs::Result& args,
                    const ToolContext& context) {
  auto id = settle_id(args.id, tessary, context);
  if (!id) return std::move(id.error());
  auto found = tessary.get_task(*id);
  if (!found) return task_not_found(context.directives, *id);
  // The status goes into the text so the model can see what state the task is in. The directive's
  // name is not recorded on this event.
  if (!found->result()) {
    const std::string status = status_text(found->status());
    const std::array<prompts::Pair, 2> pairs = {{{"id", *id}, {"status", status}}};
    return failure(context.directives, "task_result_missing", pairs, false);
  }

  // The leading :: is needed: inside tarnwick::tools::task a plain task:: would find this
  // namespace before tarnwick::task.
  const std::filesystem::path path =
      ::tarnwick::task::result_path(absolute_dir(tessary.get_dir()), *id);
  std::string answer =
      fmt::format("# {} result\n- file: {}\n\n", *id, text::lossy_utf8(path.string()));
  push_value(answer, *found->result());
  return Event::tool_call_finished(std::move(answer));
}

Event action_create(Tessary& tessary, TaskArgs::Create args, const ToolContext& context) {
  // The reporter is the calling agent; a call made outside an agent has none to stamp.
  if (!context.agent_id)
    return Event::tool_call_failed(
        "`task` cannot create a task here: the call carries no agent id to record as its "
        "reporter.");
  Task created(std::move(args.task));
  if (args.label) created.set_label(std::move(args.label));
  // The answer carries the id that insert returned, so the model can name the new task in later
  // calls.
  auto id = tessary.insert(created, *context.agent_id);
  if (!id) return Event::tool_call_failed(task_error_message(id.error(), context.directives));
  return Event::tool_call_finished(fmt::format("Created task {}", *id));
}

Event action_edit(Tessary& tessary, TaskArgs::Edit args, const ToolContext& context) {
  auto id = settle_id(args.id, tessary, context);
  if (!id) return std::move(id.error());
  // Null counts as absent, so an edit with only "task": null ends here. The id is settled first,
  // so a missing current task is reported before an incomplete edit.
  if (!args.task && !args.label) return failure(context.directives, "task_edit_incomplete", true);
  auto edited = tessary.edit_task(*id, std::move(args.task), std::move(args.label));
  if (!edited)
    return Event::tool_call_failed(task_error_message(edited.error(), context.directives));
  return Event::tool_call_finished(fmt::format("Edited task {}", *id));
}

}  // namespace

// Decoding stops at the first problem, and only the keys of the chosen action are looked at: a
// `label` of the wrong type is an error for "edit" and goes unnoticed for "task".
std::expected<TaskArgs, ArgsError> TaskArgs::from_json(const Json& value) {
  if (!value.is_object())
    return std::unexpected(
        ArgsError{fmt::format("invalid type: {}, expected a map", json::describe(value))});
  auto action_it = value.find("action");
  // Only an absent key is a missing field; a null action falls to the type error below.
  if (action_it == value.end()) return std::unexpected(ArgsError{"missing field `action`"});
  if (!action_it->is_string())
    return std::unexpected(ArgsError{field_type_error("action", *action_it, "a string")});
  const std::string& action = action_it->get_ref<const std::string&>();

  // These three actions share the optional id, so it is decoded once before they part.
  if (action == "task" || action == "result" || action == "edit") {
    auto id = optional_text(value, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    if (action == "task") return TaskArgs{Task{std::move(*id)}};
    if (action == "result") return TaskArgs{Result{std::move(*id)}};
    auto label = optional_text(value, "label");
    if (!label) return std::unexpected(std::move(label.error()));
    return TaskArgs{Edit{std::move(*id), optional_value(value, "task"), std::move(*label)}};
  }
  if (action == "list") {
    auto tql = optional_text(value, "tql");
    if (!tql) return std::unexpected(std::move(tql.error()));
    return TaskArgs{List{std::move(*tql)}};
  }
  if (action == "create") {
    // Looked up directly rather than through optional_value, because here null is a valid input:
    // {"action": "create", "task": null} creates a task whose input is null, while the same null
    // in an edit means no change was given.
    auto input = value.find("task");
    if (input == value.end()) return std::unexpected(ArgsError{"missing field `task`"});
    auto label = optional_text(value, "label");
    if (!label) return std::unexpected(std::move(label.error()));
    return TaskArgs{Create{*input, std::move(*label)}};
  }
  return std::unexpected(ArgsError{
      fmt::format("unknown variant `{}`, expected {}", action, json::expected_variants(kActions))});
}

Event tessary_unavailable(const prompts::DirectiveStore& directives) {
  return failure(directives, "tessary_unavailable", true);
}

// The arguments are taken by value so that create and edit can move their contents out.
Event dispatch(TaskArgs arguments, const ToolContext& context) {
  const std::shared_ptr<Tessary>& tessary = context.tessary();
  if (!tessary) return tessary_unavailable(context.directives);

  // One overload for each alternative of the variant. std::visit needs them all, so an alternative
  // added without an overload fails to compile.
  struct Visit {
    Tessary& tessary;
    const ToolContext& context;
    Event operator()(TaskArgs::Task& a) const { return action_task(tessary, a, context); }
    Event operator()(TaskArgs::Result& a) const { return action_result(tessary, a, context); }
    Event operator()(TaskArgs::List& a) const {
      return action_list(tessary, a.tql, context.directives);
    }
    Event operator()(TaskArgs::Create& a) const {
      return action_create(tessary, std::move(a), context);
    }
    Event operator()(TaskArgs::Edit& a) const {
      return action_edit(tessary, std::move(a), context);
    }
  };
  return std::visit(Visit{*tessary, context}, arguments.value);
}

// Tries the cheapest source first. The context's task id is answered without a lookup, so callers
// still have to handle a task that is not found.
std::expected<std::string, Event> resolve_current_id(const Tessary& tessary,
                                                     const ToolContext& context) {
  if (context.task_id) return *context.task_id;
  if (!context.agent_id)
    return std::unexpected(failure(context.directives, "task_id_missing", true));

  query::Query assigned;
  assigned.origin = query::QueryOrigin::Tasks;
  // The lambda copies the agent id, since the predicate is held through a shared pointer and
  // should not depend on the context's lifetime.
  assigned.condition = query::Condition::custom(
      std::make_shared<query::TaskPredicate>([agent = *context.agent_id](const Task& t) {
        return t.status() == Status::InProgress && t.assignee() == agent;
      }));
  auto first = tessary.first_matching_task(assigned);
  // Two layers are tested: the query may fail, or succeed without a match. Both end in the same
  // "task_not_assigned" text.
  if (first && *first) return (*first)->id();
  return std::unexpected(failure(context.directives, "task_not_assigned", false));
}

// Failures of insert and edit_task share this one directive; the error's own message is what tells
// them apart.
std::string task_error_message(const TaskError& error, const prompts::DirectiveStore& directives) {
  const std::string text = error.message();
  const std::array<prompts::Pair, 1> pairs = {{{"error", text}}};
  return directives.render("task_transition_rejected", pairs);
}

// A string is pasted without quotes or escapes, so its line breaks stay readable; anything else,
// null included, goes into a fenced JSON block. Both forms end in a newline, which lets callers
// append the next section directly.
void push_value(std::string& answer, const Json& value) {
  if (value.is_string()) {
    answer += value.get_ref<const std::string&>();
    answer += "\n";
    return;
  }
  answer += "```json\n";
  json::write_pretty(answer, value);
  answer += "\n```\n";
}

std::string task_preview(const Json& input) {
  const std::string text = input.is_string() ? input.get<std::string>() : json::compact(input);
  // A view into `text`, narrowed step by step and copied only on return.
  std::string_view line = text;
  if (auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  // Text with CRLF endings leaves a carriage return before the newline: "a\r\nb" is first cut to
  // "a\r" and then to "a".
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string_view cut = text::cut_scalars(line, kPreviewChars);
  // Equal sizes mean the length limit removed nothing. The ellipsis marks only a line cut by that
  // limit, not dropped lines: "Fix build\nDetails" gives "Fix build" without one.
  if (cut.size() == line.size()) return std::string(line);
  return std::string(cut) + "\u2026";
}

Event action_list(const Tessary& tessary, const std::optional<std::string>& tql,
                  const prompts::DirectiveStore& directives) {
  std::vector<Task> tasks;
  // Without a query all tasks are asked for. An invalid query is a failed call carrying the
  // parser's message, so the model can correct it.
  if (tql) {
    auto parsed = query::Query::create(*tql);
    if (!parsed) {
      const std::string error = parsed.error().message();
      const std::array<prompts::Pair, 1> pairs = {{{"error", error}}};
      return failure(directives, "task_query_invalid", pairs, false);
    }
    tasks = tessary.tasks_selected_by(*parsed);
  } else {
    auto all = tessary.matching_tasks(query::Query::match_all_tasks());
    if (all) tasks = std::move(*all);
  }
  // An empty selection is a finished call, not a failure.
  if (tasks.empty()) return Event::tool_call_finished("(no matching tasks)");

  std::string answer;
  // Rows past kListLimit are left out of the answer.
  const std::size_t shown = std::min(tasks.size(), kListLimit);
  for (std::size_t i = 0; i < shown; ++i) {
    const Task& t = tasks[i];
    // The space belongs to the label, so a task without one leaves no double gap before its
    // preview.
    const std::string label = t.label() ? fmt::format("[{}] ", *t.label()) : std::string();
    answer += fmt::format("- {} [{}] {}{}\n", t.id(), status_text(t.status()), label,
                          task_preview(t.task()));
  }
  return Event::tool_call_finished(std::move(answer));
}

}  // namespace tarnwick::tools::task
