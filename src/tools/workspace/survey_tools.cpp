/*
 * Lists directories and finds files by pattern, by driving a directory walk through visitor
 * objects and turning what they gathered into the text of a tool event. The tool wrappers hand
 * parsed arguments and a stop flag to the blocking functions, which join the path to the working
 * directory, walk, sort, format, and append a notice when the entry bound ended the walk. A
 * listing uses one visitor and fails on its first error. A glob may use several visitors on
 * different threads, which share one entry budget and whose results are merged afterwards.
 */
#include "tools/workspace/survey_tools.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "embedded.hpp"
#include "os/fd.hpp"
#include "os/walk.hpp"
#include "runtime/blocking.hpp"
#include "tools/workspace/glob_match.hpp"
#include "tools/workspace/hints.hpp"
#include "tools/workspace/path.hpp"
#include "tools/workspace/tool_support.hpp"

namespace tarnwick::tools {

using workspace::ArgsError;

// Fields are checked in turn and the first error is returned; a field without a value falls back
// to "." or false.
std::expected<ListDirectoryArgs, ArgsError> ListDirectoryArgs::from_json(const Json& value) {
  if (auto ok = workspace::require_object(value); !ok) return std::unexpected(ok.error());
  auto path = workspace::defaulted_string(value, "path");
  if (!path) return std::unexpected(path.error());
  auto recursive = workspace::defaulted_bool(value, "recursive");
  if (!recursive) return std::unexpected(recursive.error());
  return ListDirectoryArgs{path->value_or("."), recursive->value_or(false)};
}

std::expected<GlobArgs, ArgsError> GlobArgs::from_json(const Json& value) {
  if (auto ok = workspace::require_object(value); !ok) return std::unexpected(ok.error());
  auto pattern = workspace::required_string(value, "pattern");
  if (!pattern) return std::unexpected(pattern.error());
  auto path = workspace::defaulted_string(value, "path");
  if (!path) return std::unexpected(path.error());
  return GlobArgs{std::move(*pattern), path->value_or(".")};
}

namespace survey {
namespace {

// Shared by both tools, and atomic because their calls may overlap on different threads.
std::atomic<std::size_t> g_active{0};

// Counts a running walk for as long as it lives.
struct ActiveWalk {
  ActiveWalk() { g_active.fetch_add(1); }
  ~ActiveWalk() { g_active.fetch_sub(1); }
  // A copy would subtract in its destructor without ever having added, leaving the count too low.
  ActiveWalk(const ActiveWalk&) = delete;
  ActiveWalk& operator=(const ActiveWalk&) = delete;
};

// Gathers entries in walk order. `stopped` marks the bound and `failure` an error; `list_entries`
// looks at `failure` first.
struct Lister : os::WalkVisitor {
  bool recursive = false;
  std::size_t max_entries = kListMaxEntries;
  bool stopped = false;
  std::vector<EntryInfo> entries;
  std::optional<ListError> failure;

  os::WalkStep entry(const os::WalkEntry& e) override {
    // Tested before adding, so the bound counts as hit only when a further entry exists: a
    // directory with exactly `max_entries` entries is listed whole and `stopped` stays false.
    if (entries.size() >= max_entries) {
      stopped = true;
      return os::WalkStep::Stop;
    }
    // Describes a link itself, not its target. With a followed link, one to a directory would be
    // taken for a directory and entered.
    auto st = e.lstat();
    if (!st) {
      failure = ListError{st.error(), std::string(e.path())};
      return os::WalkStep::Stop;
    }
    EntryInfo info;
    info.name = workspace::display(recursive ? e.path() : e.name());
    const mode_t mode = (*st)->st_mode;
    if (S_ISDIR(mode)) {
      info.kind = EntryInfo::Kind::Dir;
    } else if (S_ISLNK(mode)) {
      info.kind = EntryInfo::Kind::Symlink;
    } else {
      // Whatever is neither directory nor link lands here, so pipes, sockets and devices are
      // listed as files too.
      info.kind = EntryInfo::Kind::File;
      info.size = static_cast<std::uint64_t>((*st)->st_size);
    }
    const bool descend = recursive && info.kind == EntryInfo::Kind::Dir;
    entries.push_back(std::move(info));
    return descend ? os::WalkStep::Descend : os::WalkStep::Next;
  }
  os::WalkStep error(const os::WalkError& e) override {
    failure = ListError{e.error, e.path};
    return os::WalkStep::Stop;
  }
};

// A match with its place in the walk.
struct Ranked {
  GlobMatch match;
  std::string order;
};

// The order of the listing: newer first, equal times in walk order.
bool shows_before(const struct timespec& a_time, std::string_view a_order,
                  const struct timespec& b_time, std::string_view b_order) {
  if (a_time.tv_sec != b_time.tv_sec) return a_time.tv_sec > b_time.tv_sec;
  if (a_time.tv_nsec != b_time.tv_nsec) return a_time.tv_nsec > b_time.tv_nsec;
  return a_order < b_order;
}
// As a heap comparator, "less" here means "shows earlier", so the heap's front is the match that
// shows last and is the first to be evicted.
bool ranks_before(const Ranked& a, const Ranked& b) {
  return shows_before(a.match.mtime, a.order, b.match.mtime, b.order);
}

// What the visitors of one walk share: the entries visited so far, against the bound.
struct WalkBudget {
  std::size_t max_entries = kGlobMaxEntries;
  std::atomic<std::size_t> visited{0};
  std::atomic<bool> exhausted{false};

  // False once the bound is reached: this entry and every later one are not visited.
  bool take() {
    // `fetch_add` returns the count before this visit: with a bound of 3, the visits that read 0,
    // 1 and 2 pass and the one that reads 3 is refused. Each caller gets its own value, so no more
    // than `max_entries` pass however the threads interleave. Relaxed order is enough because the
    // counter guards no other data.
    if (visited.fetch_add(1, std::memory_order_relaxed) < max_entries) return true;
    exhausted.store(true, std::memory_order_relaxed);
    return false;
  }
};

struct Matches : os::WalkVisitor {
  Matches(std::string_view pattern, std::size_t keep, WalkBudget& budget)
      : matcher(pattern), keep(keep), budget(budget) {}
  workspace::glob::Matcher matcher;
  std::size_t keep;
  WalkBudget& budget;
  // Views into the path of the entry being visited, valid only during that `entry` call; a member
  // so that its storage is reused.
  std::vector<std::string_view> segments;
  // The `keep` best matches met by this visitor, as a heap whose top shows last.
  std::vector<Ranked> best;

  void offer(const os::WalkEntry& e) {
    struct timespec mtime{};
    // When the stat fails the time stays zero, so the match is still kept but ranks behind those
    // with later times.
    if (auto st = e.stat()) mtime = (*st)->st_mtim;
    // Once full, a match must beat the worst one kept: with `keep` 2 and times 10 and 20 held, 15
    // evicts 10, while 5 is dropped before its strings are copied. `keep` 0 has to be tested
    // first, since `front()` of an empty vector is undefined.
    if (best.size() == keep) {
      if (keep == 0 ||
          !shows_before(mtime, e.order(), best.front().match.mtime, best.front().order))
        return;
      // `pop_heap` only moves the worst match to the back; `pop_back` then removes it.
      std::pop_heap(best.begin(), best.end(), ranks_before);
      best.pop_back();
    }
    best.push_back(Ranked{GlobMatch{std::string(e.path()), mtime}, std::string(e.order())});
    std::push_heap(best.begin(), best.end(), ranks_before);
  }

  os::WalkStep entry(const os::WalkEntry& e) override {
    // Charged before any matching, so directories and files that do not match use up the bound as
    // well.
    if (!budget.take()) return os::WalkStep::Stop;
    segments.clear();
    const std::string_view path = e.path();
    std::size_t start = 0;
    // Splits "a/b/c.txt" into "a", "b" and "c.txt"; the last piece has no slash after it and is
    // added after the loop.
    while (true) {
      const std::size_t slash = path.find('/', start);
      if (slash == std::string_view::npos) break;
      segments.push_back(path.substr(start, slash - start));
      start = slash + 1;
    }
    segments.push_back(path.substr(start));

    const bool dir = e.leads_to_directory();
    // A directory, or a link leading to one, is never offered as a match; it is only entered, and
    // only when the pattern could match something below it.
    if (!dir && matcher.matches(segments)) offer(e);
    if (dir && matcher.may_match_below(segments)) return os::WalkStep::Descend;
    return os::WalkStep::Next;
  }
  // Unreadable directories and entries contribute nothing.
};

}  // namespace

std::string_view list_directory_description() {
  return tarnwick_data_list_directory_description;
}
std::string_view glob_description() {
  return tarnwick_data_glob_description;
}
Json list_directory_schema_document() {
  return workspace::parse_builtin_schema(tarnwick_data_list_directory_schema);
}
Json glob_schema_document() {
  return workspace::parse_builtin_schema(tarnwick_data_glob_schema);
}

std::expected<Listing, ListError> list_entries(const std::filesystem::path& dir, bool recursive,
                                               std::size_t max_entries,
                                               const std::atomic<bool>* stop) {
  Lister lister;
  lister.recursive = recursive;
  lister.max_entries = max_entries;
  os::walk(dir, lister, os::WalkOptions{.stop = stop});
  // A failure discards the entries gathered before it, so a caller never gets a partial listing
  // without knowing why.
  if (lister.failure) return std::unexpected(std::move(*lister.failure));
  return Listing{std::move(lister.entries), lister.stopped};
}

std::string format_entries(std::vector<EntryInfo> entries) {
  // Sorted on the bare names, before the kind marks are added: directory "a" comes before "a.txt",
  // although "a/" would sort after it.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const EntryInfo& a, const EntryInfo& b) { return a.name < b.name; });
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out.push_back('\n');
    const EntryInfo& e = entries[i];
    out += e.name;
    switch (e.kind) {
      case EntryInfo::Kind::Dir:
        out.push_back('/');
        break;
      case EntryInfo::Kind::Symlink:
        out.push_back('@');
        break;
      case EntryInfo::Kind::File:
        out += fmt::format("  {} bytes", e.size.value_or(0));
        break;
    }
  }
  return out;
}

GlobWalk collect_matches(const std::filesystem::path& base, std::string_view pattern,
                         std::size_t keep, std::size_t max_entries, const std::atomic<bool>* stop) {
  // A pattern that reaches below the base walks the whole tree: spread it over threads; each
  // keeps its best matches and the best of all are chosen afterwards.
  const std::string owned(pattern);
  const bool tree = workspace::glob::Matcher(owned).walks_tree();
  // The clamp gives at least one thread even if the CPU count comes back as 0.
  const std::size_t threads =
      tree ? std::clamp<std::size_t>(runtime::usable_cpus(), 1, kGlobThreads) : 1;
  // Visitors hold a plain reference to the budget. This pointer is declared before `visitors`, so
  // it is destroyed after them and the reference stays valid.
  auto budget = std::make_shared<WalkBudget>();
  budget->max_entries = max_entries;
  auto visitors = os::walk_parallel(
      base, [&owned, keep, budget] { return std::make_unique<Matches>(owned, keep, *budget); },
      threads, runtime::post_blocking, os::WalkOptions{.stop = stop});
  std::vector<Ranked> ranked;
  // A match among the best `keep` overall is also among the best `keep` of the visitor that met
  // it, so merging these short lists loses nothing. The cast holds because the factory above makes
  // only `Matches`.
  for (auto& v : visitors) {
    auto& m = static_cast<Matches&>(*v);
    for (Ranked& r : m.best) ranked.push_back(std::move(r));
  }
  std::sort(ranked.begin(), ranked.end(), ranks_before);
  if (ranked.size() > keep) ranked.resize(keep);
  GlobWalk out;
  out.matches.reserve(ranked.size());
  for (Ranked& r : ranked) out.matches.push_back(std::move(r.match));
  out.stopped = budget->exhausted.load(std::memory_order_relaxed);
  return out;
}

std::string format_matches(std::vector<GlobMatch> matches) {
  // Must be stable: `GlobMatch` no longer carries its walk order, so equal times keep their place
  // only through the order of the input.
  std::stable_sort(matches.begin(), matches.end(), [](const GlobMatch& a, const GlobMatch& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  std::string out;
  const std::size_t shown = std::min(matches.size(), kGlobLimit);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out.push_back('\n');
    out += workspace::display(matches[i].path);
  }
  return out;
}

std::size_t active_walks() {
  return g_active.load();
}

Event list_directory(const ListDirectoryArgs& args, const ToolContext& context,
                     const std::atomic<bool>* stop, std::size_t max_entries) {
  // Lives until the function returns, so the early failure returns lower the count too.
  ActiveWalk active;
  const std::filesystem::path joined = workspace::join_path(context.working_dir, args.path);
  struct stat st {};
  // Follows links, so a link to a directory passes. A failed stat is not answered here but falls
  // through to the walk, whose error chooses the message.
  if (::stat(joined.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return Event::tool_call_failed(
        context.directives.render("list_directory_path_is_file", {{"path", args.path}}));
  auto listing = list_entries(joined, args.recursive, max_entries, stop);
  if (!listing) {
    const ListError& failure = listing.error();
    if (failure.error == ENOENT) {
      const std::string hint =
          workspace::not_found_hint(context.working_dir, joined, context.directives);
      return Event::tool_call_failed(context.directives.render(
          "list_directory_not_found", {{"path", args.path}, {"hint", hint}}));
    }
    // Name the directory or entry that failed the way the model would address it.
    std::string error = os::error_text(failure.error);
    // With path "src" and failing entry "a/b" the text begins "src/a/b: "; an empty path means the
    // listed directory itself failed, and the error stands alone.
    if (!failure.path.empty())
      error = fmt::format(
          "{}: {}", workspace::display(workspace::join_path(args.path, failure.path).native()),
          error);
    return Event::tool_call_failed(context.directives.render(
        "list_directory_failed", {{"path", args.path}, {"error", error}}));
  }
  std::string output = format_entries(std::move(listing->entries));
  // The notice follows after a blank line, or stands alone when nothing was listed, as with a
  // bound of 0.
  if (listing->stopped)
    output.append(output.empty() ? "" : "\n\n")
        .append(context.directives.render("list_directory_stopped",
                                          {{"entries", std::to_string(max_entries)}}));
  return Event::tool_call_finished(std::move(output));
}

// `GlobWalk` carries no error, so this call finishes with whatever matched, possibly an empty
// text, where `list_directory` would report a failure.
Event glob(const GlobArgs& args, const ToolContext& context, const std::atomic<bool>* stop,
           std::size_t max_entries) {
  ActiveWalk active;
  const std::filesystem::path base = workspace::join_path(context.working_dir, args.path);
  // `kGlobLimit` is also the cut in `format_matches`, so nothing collected is dropped there;
  // raising only one of the two would not show more results.
  GlobWalk walk = collect_matches(base, args.pattern, kGlobLimit, max_entries, stop);
  std::string output = format_matches(std::move(walk.matches));
  if (walk.stopped)
    output.append(output.empty() ? "" : "\n\n")
        .append(context.directives.render("glob_walk_stopped",
                                          {{"entries", std::to_string(max_entries)}}));
  return Event::tool_call_finished(std::move(output));
}

}  // namespace survey

// A walk can take as long as the tree is large: the run's draining gives the call up, and the
// walk stops with it.
Tool ListDirectoryTool::to_tool() const {
  return workspace::stoppable_tool<ListDirectoryArgs>(
      "list_directory", survey::list_directory_description(), true,
      survey::list_directory_schema_document(), true,
      [](const ListDirectoryArgs& args, const ToolContext& context, const std::atomic<bool>& stop) {
        // No bound is passed, so the default `kListMaxEntries` applies.
        return survey::list_directory(args, context, &stop);
      });
}

Tool GlobTool::to_tool() const {
  return workspace::stoppable_tool<GlobArgs>(
      "glob", survey::glob_description(), true, survey::glob_schema_document(), true,
      [](const GlobArgs& args, const ToolContext& context, const std::atomic<bool>& stop) {
        // Passing the flag's address is what lets the walk end early; without it the default null
        // pointer would leave an abandoned walk running on.
        return survey::glob(args, context, &stop);
      });
}

}  // namespace tarnwick::tools
