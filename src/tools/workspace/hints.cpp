/*
 * Builds the text that follows a path that was not found, by probing the disk. not_found_hint
 * climbs from the path to the nearest directory that exists and lists it when it lies in the
 * working directory; failing that, it may look for a similar path there with suggest_path, and at
 * last just names the working directory. directory_entries also serves callers that were given a
 * directory as a path.
 */
#include "tools/workspace/hints.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "os/walk.hpp"
#include "tools/workspace/path.hpp"

namespace tarnwick::tools::workspace {
namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct NameCollector : os::WalkVisitor {
  std::vector<std::string> names;
  bool opened = true;
  os::WalkStep entry(const os::WalkEntry& e) override {
    std::string name = display(e.name());
    // The slash is added before sorting and so counts in the order: "a.txt" comes before "a/".
    if (e.leads_to_directory()) name.push_back('/');
    names.push_back(std::move(name));
    return os::WalkStep::Next;
  }
  os::WalkStep error(const os::WalkError& e) override {
    // Only a failure to open the starting directory, which has an empty path here, voids the
    // listing.
    if (e.op == os::WalkError::Op::OpenDirectory && e.path.empty()) opened = false;
    return os::WalkStep::Next;
  }
};

}  // namespace

std::optional<std::string> directory_entries(const std::filesystem::path& dir) {
  NameCollector collector;
  os::walk(dir, collector);
  // An empty directory is no failure: it gives an empty string.
  if (!collector.opened) return std::nullopt;
  std::vector<std::string>& names = collector.names;
  std::sort(names.begin(), names.end());
  const std::size_t shown = std::min(names.size(), kListedEntries);
  std::string out;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += "\n  ";
    out += names[i];
  }
  if (names.size() > kListedEntries)
    out += fmt::format("\n  … and {} more", names.size() - kListedEntries);
  return out;
}

std::optional<std::filesystem::path> suggest_path(const std::filesystem::path& working_dir,
                                                  const std::filesystem::path& path) {
  const std::vector<std::string_view> parts = names(path.native());
  // The longest tail is tried first, so the match keeping most names wins: for /a/b/c.txt the
  // tries are a/b/c.txt, b/c.txt and c.txt.
  for (std::size_t first = 0; first < parts.size(); ++first) {
    std::string tail;
    for (std::size_t i = first; i < parts.size(); ++i) {
      if (i > first) tail.push_back('/');
      tail.append(parts[i]);
    }
    std::filesystem::path candidate = join_path(working_dir, tail);
    if (exists(candidate.native())) return candidate;
  }
  return std::nullopt;
}

std::string not_found_hint(const std::filesystem::path& working_dir,
                           const std::filesystem::path& path,
                           const prompts::DirectiveStore& directives) {
  const std::string& wd = working_dir.native();
  std::optional<std::string_view> at = std::string_view(path.native());
  while (at && !is_directory(std::string(*at))) at = parent(*at);
  if (at && lies_within(*at, wd)) {
    const std::string dir(*at);
    if (auto entries = directory_entries(dir)) {
      const std::string shown = display(dir);
      return directives.render("path_hint_directory_listed",
                               {{"dir", shown}, {"entries", *entries}});
    }
  }
  const std::string shown_wd = display(wd);
  // Suggestions are only for paths outside: with /w as working directory, /x/src/f.c can lead to
  // /w/src/f.c if that exists.
  if (!lies_within(path.native(), wd)) {
    if (auto suggestion = suggest_path(working_dir, path)) {
      const std::string shown = display(suggestion->native());
      return directives.render("path_hint_suggestion", {{"dir", shown_wd}, {"suggestion", shown}});
    }
  }
  return directives.render("path_hint_working_directory", {{"dir", shown_wd}});
}

}  // namespace tarnwick::tools::workspace
