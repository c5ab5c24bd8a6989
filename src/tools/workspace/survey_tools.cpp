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

struct Lister : os::WalkVisitor {
  bool recursive = false;
  std::vector<EntryInfo> entries;
  std::optional<ListError> failure;

  os::WalkStep entry(const os::WalkEntry& e) override {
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

struct Matches : os::WalkVisitor {
  explicit Matches(std::string_view pattern) : matcher(pattern) {}
  workspace::glob::Matcher matcher;
  std::vector<std::string_view> segments;
  std::vector<GlobMatch> found;
  std::vector<std::string> order;  // of each match, in the walk

  os::WalkStep entry(const os::WalkEntry& e) override {
    segments.clear();
    const std::string_view path = e.path();
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = path.find('/', start);
      if (slash == std::string_view::npos) break;
      segments.push_back(path.substr(start, slash - start));
      start = slash + 1;
    }
    segments.push_back(path.substr(start));

    const bool dir = e.leads_to_directory();
    if (!dir && matcher.matches(segments)) {
      GlobMatch m{std::string(path), {}};
      if (auto st = e.stat()) m.mtime = (*st)->st_mtim;
      found.push_back(std::move(m));
      order.emplace_back(e.order());
    }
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

std::expected<std::vector<EntryInfo>, ListError> list_entries(const std::filesystem::path& dir,
                                                              bool recursive) {
  Lister lister;
  lister.recursive = recursive;
  os::walk(dir, lister);
  if (lister.failure) return std::unexpected(std::move(*lister.failure));
  return std::move(lister.entries);
}

std::string format_entries(std::vector<EntryInfo> entries) {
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

std::vector<GlobMatch> collect_matches(const std::filesystem::path& base,
                                       std::string_view pattern) {
  // A pattern that reaches below the base walks the whole tree: spread it over threads and
  // put the matches back in walk order afterwards.
  const std::string owned(pattern);
  const bool tree = workspace::glob::Matcher(owned).walks_tree();
  const std::size_t threads =
      tree ? std::clamp<std::size_t>(runtime::usable_cpus(), 1, kGlobThreads) : 1;
  auto visitors = os::walk_parallel(
      base, [&owned] { return std::make_unique<Matches>(owned); }, threads, runtime::post_blocking);
  std::vector<std::pair<std::string, GlobMatch>> keyed;
  for (auto& v : visitors) {
    auto& m = static_cast<Matches&>(*v);
    for (std::size_t i = 0; i < m.found.size(); ++i)
      keyed.emplace_back(std::move(m.order[i]), std::move(m.found[i]));
  }
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<GlobMatch> out;
  out.reserve(keyed.size());
  for (auto& [key, match] : keyed) out.push_back(std::move(match));
  return out;
}

std::string format_matches(std::vector<GlobMatch> matches) {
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

Event list_directory(const ListDirectoryArgs& args, const ToolContext& context) {
  const std::filesystem::path joined = workspace::join_path(context.working_dir, args.path);
  struct stat st {};
  if (::stat(joined.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return Event::tool_call_failed(
        context.directives.render("list_directory_path_is_file", {{"path", args.path}}));
  auto entries = list_entries(joined, args.recursive);
  if (!entries) {
    const ListError& failure = entries.error();
    if (failure.error == ENOENT) {
      const std::string hint =
          workspace::not_found_hint(context.working_dir, joined, context.directives);
      return Event::tool_call_failed(context.directives.render(
          "list_directory_not_found", {{"path", args.path}, {"hint", hint}}));
    }
    // Name the directory or entry that failed the way the model would address it.
    std::string error = os::error_text(failure.error);
    if (!failure.path.empty())
      error = fmt::format(
          "{}: {}", workspace::display(workspace::join_path(args.path, failure.path).native()),
          error);
    return Event::tool_call_failed(context.directives.render(
        "list_directory_failed", {{"path", args.path}, {"error", error}}));
  }
  return Event::tool_call_finished(format_entries(std::move(*entries)));
}

Event glob(const GlobArgs& args, const ToolContext& context) {
  const std::filesystem::path base = workspace::join_path(context.working_dir, args.path);
  return Event::tool_call_finished(format_matches(collect_matches(base, args.pattern)));
}

}  // namespace survey

Tool ListDirectoryTool::to_tool() const {
  return workspace::blocking_tool<ListDirectoryArgs>(
      "list_directory", survey::list_directory_description(), true,
      survey::list_directory_schema_document(), &survey::list_directory);
}

Tool GlobTool::to_tool() const {
  return workspace::blocking_tool<GlobArgs>("glob", survey::glob_description(), true,
                                            survey::glob_schema_document(), &survey::glob);
}

}  // namespace tarnwick::tools
