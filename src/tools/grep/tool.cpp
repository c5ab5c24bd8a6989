#include "tools/grep/tool.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "embedded.hpp"
#include "runtime/blocking.hpp"
#include "tools/code/search.hpp"
#include "tools/grep/corpus.hpp"
#include "tools/grep/file_types.hpp"
#include "tools/grep/glob.hpp"
#include "tools/grep/regex.hpp"
#include "tools/grep/render.hpp"
#include "tools/grep/searcher.hpp"
#include "tools/workspace/path.hpp"
#include "tools/workspace/tool_support.hpp"

namespace tarnwick::tools {

namespace grep {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

std::atomic<std::size_t> g_active{0};

// Counts a running worker for as long as it lives.
struct ActiveSearch {
  ActiveSearch() { g_active.fetch_add(1); }
  ~ActiveSearch() { g_active.fetch_sub(1); }
  ActiveSearch(const ActiveSearch&) = delete;
  ActiveSearch& operator=(const ActiveSearch&) = delete;
};

// Sets the stop flag when the handler leaves, however it leaves.
struct StopOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~StopOnExit() { flag->store(true); }
};

Event failure(const prompts::DirectiveStore& directives, std::string_view name,
              std::initializer_list<prompts::Pair> pairs) {
  return Event::tool_call_failed(directives.render(name, pairs));
}
Event tagged_failure(const prompts::DirectiveStore& directives, std::string_view name) {
  return Event::tool_call_failed(directives.render(name, {})).directive(std::string(name));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Results past this many end the collecting of files_with_matches and count mode.
std::uint64_t result_cap(const Query& query) {
  return saturating_add(saturating_add(query.head_limit, query.offset), 1);
}

Event search_regex(const Corpus& corpus, const Query& query, const RE2& re,
                   const std::atomic<bool>& stop) {
  const std::uint64_t cap = result_cap(query);
  // Lines without the pattern's literal are passed over by a fast byte search. A literal of one
  // character is not worth it: such lines are too common.
  std::string literal = query.case_insensitive ? std::string() : required_literal(query.pattern);
  if (literal.size() < 2) literal.clear();
  // One search and one read buffer serve every file, so small files cost no allocations.
  std::string chunk;
  switch (query.mode) {
    case OutputMode::FilesWithMatches: {
      std::vector<std::string> names;
      FileSearch search(re, FileSettings{SearchMode::Files, 0, 0, true, literal}, {}, nullptr);
      corpus.for_each(stop, [&](const CorpusFile& file) {
        search.reset(file.display);
        if (!search_file(file, search, stop, chunk)) return false;
        if (search.found()) names.emplace_back(file.display);
        return query.head_limit == 0 || names.size() <= cap;
      });
      return render_files(names, query);
    }
    case OutputMode::Count: {
      std::vector<CountEntry> entries;
      FileSearch search(re, FileSettings{SearchMode::Count, 0, 0, true, literal}, {}, nullptr);
      corpus.for_each(stop, [&](const CorpusFile& file) {
        search.reset(file.display);
        if (!search_file(file, search, stop, chunk)) return false;
        if (search.count() > 0) entries.emplace_back(std::string(file.display), search.count());
        return query.head_limit == 0 || entries.size() <= cap;
      });
      return render_count(entries, query);
    }
    case OutputMode::Content:
      break;
  }
  // Nothing past the page can show, so printing stops once one line more than the page and
  // its offset exists (the extra line says more remained); an unlimited page stops at a
  // ceiling, reported through `appliedLimit`.
  ContentOutput output = ContentOutput::for_page(query.head_limit, query.offset);
  FileSearch search(
      re, FileSettings{SearchMode::Content, query.before, query.after, query.line_numbers, literal},
      {}, &output);
  corpus.for_each(stop, [&](const CorpusFile& file) {
    search.reset(file.display);
    if (!search_file(file, search, stop, chunk)) return false;
    return !output.full;
  });
  return render_content(output.text, query, output.full && query.head_limit == 0);
}

}  // namespace

std::string_view tool_description() {
  return tarnwick_data_grep_description;
}

Json tool_schema_document() {
  return workspace::parse_builtin_schema(tarnwick_data_grep_schema);
}

std::size_t active_searches() {
  return g_active.load();
}

Event search_corpus(const std::filesystem::path& working_dir, const Query& query,
                    const std::atomic<bool>& stop, const prompts::DirectiveStore& directives) {
  ActiveSearch active;
  std::filesystem::path root =
      query.path ? workspace::join_path(working_dir, *query.path) : working_dir;
  std::optional<Glob> glob;
  if (query.glob) {
    auto compiled = Glob::compile(*query.glob);
    if (!compiled) return failure(directives, "grep_glob_rejected", {{"error", compiled.error()}});
    glob = std::move(*compiled);
  }
  std::optional<FileType> type;
  if (query.file_type) {
    auto selected = FileType::select(*query.file_type);
    if (!selected)
      return failure(directives, "grep_file_type_unknown",
                     {{"file_type", *query.file_type}, {"error", selected.error()}});
    type = std::move(*selected);
  }
  Corpus corpus = Corpus::walk(working_dir, std::move(root), std::move(glob), std::move(type));
  if (query.syntax == Syntax::Code) return code::run(corpus, query, stop, directives);

  auto re = build_regex(query.pattern, query.case_insensitive);
  if (!re) return failure(directives, "grep_pattern_rejected", {{"error", re.error()}});
  return search_regex(corpus, query, **re, stop);
}

namespace {

// g++ 12 takes Asio's coroutine frame (aligned_alloc, freed by its own delete) for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The worker's event; none when it failed without one.
asio::awaitable<std::optional<Event>> guarded_worker(std::filesystem::path working_dir, Query query,
                                                     std::shared_ptr<std::atomic<bool>> stop,
                                                     prompts::DirectiveStore directives) {
  auto job = [working_dir = std::move(working_dir), query = std::move(query), stop,
              directives = std::move(directives)]() -> std::optional<Event> {
    return search_corpus(working_dir, query, *stop, directives);
  };
  try {
    auto work = runtime::blocking(std::move(job));
    co_return co_await std::move(work);
  } catch (const boost::system::system_error&) {
    throw;  // cancelled: the race is over
  } catch (...) {
    co_return std::nullopt;
  }
}
#pragma GCC diagnostic pop

}  // namespace

// g++ 12 takes Asio's coroutine frame (aligned_alloc, freed by its own delete) for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Event> run(GrepArgs args, ToolContext context) {
  Query query = Query::from_args(std::move(args));
  StopOnExit stop{std::make_shared<std::atomic<bool>>(false)};
  prompts::DirectiveStore directives = context.directives;
  if (context.is_draining()) co_return tagged_failure(directives, "grep_cancelled");
  auto drained = context.cancelled();
  auto worker = guarded_worker(context.working_dir, std::move(query), stop.flag, directives);
  auto raced = co_await (std::move(drained) || std::move(worker));
  if (raced.index() == 0 || context.is_draining())
    co_return tagged_failure(directives, "grep_cancelled");
  auto& outcome = std::get<1>(raced);
  if (!outcome) co_return tagged_failure(directives, "grep_failed");
  co_return std::move(*outcome);
}
#pragma GCC diagnostic pop

}  // namespace grep

Tool GrepTool::to_tool() const {
  Tool tool = Tool::create("grep").description(grep::tool_description());
  tool.concurrent = true;
  tool.timeout = ToolTimeout::fixed(std::chrono::seconds(180));
  tool.handler_with_context<grep::GrepArgs>([](grep::GrepArgs args, ToolContext context) {
    return grep::run(std::move(args), std::move(context));
  });
  return workspace::with_schema(std::move(tool), grep::tool_schema_document());
}

}  // namespace tarnwick::tools
