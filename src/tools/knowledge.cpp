/*
 * Turns the JSON arguments of a knowledge call into one of four actions and carries it out on a
 * shared page store. `from_json` builds the typed arguments, and the handler set in `to_tool`
 * passes them through `run_owned` to the blocking pool, where `run` picks the function for the
 * action. Each of these functions reports twice: it emits an event through the context, then
 * returns the event that answers the call. Nothing is remembered here between calls; the store
 * behind the shared pointer is the only state they have in common.
 */
#include "tools/knowledge.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "embedded.hpp"
#include "json/json.hpp"
#include "runtime/blocking.hpp"

namespace tarnwick::tools {

namespace knowledge {
namespace {

// Used for the text of the unknown-action error alone. `from_json` compares against its own
// literals, so a new action has to be added in both places.
constexpr std::array<std::string_view, 4> kActions = {"write", "read", "remove", "list"};

constexpr std::string_view kDescription =
    "Read or write pages in your knowledge: durable facts shared across tasks and agents, "
    "injected into every task's system prompt. The store is a plain bundle of markdown pages "
    "with a small front-matter header, an open format that people and other tools read too. "
    "`write` creates or replaces a whole page, `read` loads one body, `list` shows every page "
    "with its one-line description.\n\n"
    "- Save a durable fact later tasks need; one topic per page, with a descriptive slug "
    "(`deployment-config`, `pkg-utils-py`).\n"
    "- `description` is a one-sentence index line under 80 chars. Cross-link pages with "
    "`[text](/pages/slug.md)`.\n"
    "- `write` overwrites the page and requires `slug`, `description`, and `content`: omitting "
    "any is the most common error. Read first if you mean to append.\n"
    "- Only `read` a slug you have seen listed, whether in your knowledge or in the index file "
    "it points at: an unseen slug does not exist and the call fails.\n"
    "- `remove` is a rarely needed cleanup for a page that turned out wrong. Prefer `write` to "
    "correct it in place, since removing it takes the page from every other agent too.\n\n"
    "## When NOT to use\n\n"
    "- Task progress or TODOs: those belong on tasks.\n"
    "- A new page per tiny fact: consolidate related facts.\n";

Event knowledge_event(std::string_view name, std::string_view slug) {
  return Event(std::string(name)).data(Json{{"slug", slug}});
}

// Only a missing page gets its own kind; every other store error is reported as "store_refused",
// with the details left to the message.
Event failed_event(std::string_view action, std::string_view slug, const KnowledgeError& error) {
  const std::string_view kind =
      error.kind() == KnowledgeError::Kind::NotFound ? "page_missing" : "store_refused";
  return Event(std::string(event_names::kKnowledgeFailed))
      .data(Json{{"action", action}, {"slug", slug}, {"kind", kind}, {"message", error.message()}});
}

// "{what} ({} pages, {}%, {}/{} chars)" from the store's usage after the change.
std::string usage_line(std::string_view what, const Knowledge& store) {
  const ::tarnwick::knowledge::IndexUsage usage = store.index_usage();
  // Multiplying before dividing keeps the integer percentage useful: 500 of 2000 gives 50000 /
  // 2000 = 25, where dividing first would give 0. The result is rounded down, so 1999 of 2000
  // shows 99, and a limit of zero shows 0 instead of dividing by it.
  const std::size_t percent = usage.limit == 0 ? 0 : usage.used * 100 / usage.limit;
  return fmt::format("{} ({} pages, {}%, {}/{} chars)", what, usage.count, percent, usage.used,
                     usage.limit);
}

// The page is built from the arguments alone and nothing of an existing page is read or merged, so
// text the caller wants to keep must be part of `content`.
Event write(Knowledge& store, const KnowledgeArgs::Write& args, const ToolContext& context) {
  Page page;
  page.slug = args.slug;
  page.kind.clear();  // the store gives it the default kind
  page.description = args.description;
  page.content = args.content;
  auto saved = store.pages().save(page);
  if (!saved) {
    context.emit_event(failed_event("write", args.slug, saved.error()));
    const std::string error = saved.error().message();
    return Event::tool_call_failed(
        context.directives.render("knowledge_write_failed", {{"error", error}}));
  }
  // Emitted only once the save has succeeded; the usage line below is taken after it too, so its
  // figures describe the store with this page in it.
  context.emit_event(knowledge_event(event_names::kKnowledgeWritten, args.slug));
  return Event::tool_call_finished(usage_line("page written", store));
}

// Unlike `write` and `remove`, a failed lookup ends as a finished call whose text is the directive
// for that slug. The error's kind and message go into the emitted event only.
Event read(Knowledge& store, const KnowledgeArgs::Read& args, const ToolContext& context) {
  auto page = store.pages().get_page(args.slug);
  if (!page) {
    context.emit_event(failed_event("read", args.slug, page.error()));
    return Event::tool_call_finished(
        context.directives.render("knowledge_page_not_found", {{"slug", args.slug}}));
  }
  context.emit_event(knowledge_event(event_names::kKnowledgeRead, args.slug));
  return Event::tool_call_finished(std::move(page->content));
}

Event remove(Knowledge& store, const KnowledgeArgs::Remove& args, const ToolContext& context) {
  auto removed = store.pages().remove(args.slug);
  if (!removed) {
    context.emit_event(failed_event("remove", args.slug, removed.error()));
    const std::string error = removed.error().message();
    return Event::tool_call_failed(
        context.directives.render("knowledge_remove_failed", {{"error", error}}));
  }
  context.emit_event(knowledge_event(event_names::kKnowledgeRemoved, args.slug));
  return Event::tool_call_finished(usage_line("page removed", store));
}

Event list(const Knowledge& store, const ToolContext& context) {
  std::string index = store.full_index();
  context.emit_event(Event::knowledge_listed());
  // Gives an empty store a readable answer instead of an empty text.
  if (index.empty()) index = "(no pages)";
  return Event::tool_call_finished(std::move(index));
}

// The handler's body, on the blocking pool: a store operation may wait for another writer and
// syncs its files to disk, which no executor thread should wait for. The job owns the store
// handle, its arguments and its copy of the context.
asio::awaitable<Event> run_owned(std::shared_ptr<Knowledge> store, KnowledgeArgs arguments,
                                 ToolContext context) {
  // `run` takes references, here to the captures, and returns its event only when the action is
  // over, so they stay valid throughout. A null store is captured like any other and answered by
  // `run`.
  auto job = [store = std::move(store), arguments = std::move(arguments),
              context = std::move(context)] { return run(store, arguments, context); };
  auto work = runtime::blocking(std::move(job));
  co_return co_await std::move(work);
}

}  // namespace

std::string_view tool_description() {
  return kDescription;
}

Json tool_schema_document() {
  auto parsed = json::parse(tarnwick_data_knowledge);
  // The built-in text is fixed valid JSON; an unreadable one would leave the default schema.
  if (!parsed) return Json{{"type", "object"}, {"properties", Json::object()}};
  return *std::move(parsed);
}

Event run(const std::shared_ptr<Knowledge>& store, const KnowledgeArgs& arguments,
          const ToolContext& context) {
  // Must come before the dispatch, whose branches dereference the store. No event is emitted in
  // this case.
  if (!store) return Event::tool_call_failed("No knowledge store is open for this tool.");
  return std::visit(
      [&](const auto& args) -> Event {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, KnowledgeArgs::Write>) return write(*store, args, context);
        if constexpr (std::is_same_v<T, KnowledgeArgs::Read>) return read(*store, args, context);
        if constexpr (std::is_same_v<T, KnowledgeArgs::Remove>)
          return remove(*store, args, context);
        if constexpr (std::is_same_v<T, KnowledgeArgs::List>) return list(*store, context);
      },
      arguments.value);
}

}  // namespace knowledge

// Checks run in a fixed order and the first failure is returned: a "write" with only a slug is
// told about `description`, not `content`. Fields an action does not use are ignored, so "list"
// with a slug is still a plain list.
std::expected<KnowledgeArgs, workspace::ArgsError> KnowledgeArgs::from_json(const Json& value) {
  using workspace::ArgsError;
  if (auto object = workspace::require_object(value); !object)
    return std::unexpected(std::move(object.error()));
  auto action = workspace::required_string(value, "action");
  if (!action) return std::unexpected(std::move(action.error()));

  if (*action == "list") return KnowledgeArgs{List{}};
  if (*action == "write" || *action == "read" || *action == "remove") {
    auto slug = workspace::required_string(value, "slug");
    if (!slug) return std::unexpected(std::move(slug.error()));
    if (*action == "read") return KnowledgeArgs{Read{*std::move(slug)}};
    if (*action == "remove") return KnowledgeArgs{Remove{*std::move(slug)}};
    // Only "write" gets this far, since "read" and "remove" have returned with the slug moved into
    // their result.
    auto description = workspace::required_string(value, "description");
    if (!description) return std::unexpected(std::move(description.error()));
    auto content = workspace::required_string(value, "content");
    if (!content) return std::unexpected(std::move(content.error()));
    return KnowledgeArgs{Write{*std::move(slug), *std::move(description), *std::move(content)}};
  }
  return std::unexpected(ArgsError{fmt::format("unknown variant `{}`, expected {}", *action,
                                               json::expected_variants(knowledge::kActions))});
}

Tool KnowledgeTool::to_tool() const {
  Tool tool =
      Tool::create(std::string(knowledge::kToolName)).description(knowledge::tool_description());
  // The lambda keeps its own copy of the store handle, so the tool does not depend on this object
  // staying alive, and each call hands another copy to its job.
  tool.handler_with_context<KnowledgeArgs>(
      [store = store](KnowledgeArgs arguments, ToolContext context) -> asio::awaitable<Event> {
        return knowledge::run_owned(store, std::move(arguments), std::move(context));
      });
  auto with_schema = tool.schema(knowledge::tool_schema_document());
  // The built-in schema always compiles; should it not, the tool keeps the framework's
  // any-object schema rather than aborting.
  if (with_schema) return *std::move(with_schema);
  return tool;
}

}  // namespace tarnwick::tools
