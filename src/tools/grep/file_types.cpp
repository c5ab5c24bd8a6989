/*
 * Looks up a named file type in a table parsed from embedded JSON and tests paths against its
 * globs. The table is built on first use and shared by `select` and `names`; `select` compiles the
 * chosen entry's globs into the `FileType` that `matches` later runs through.
 */
#include "tools/grep/file_types.hpp"

#include <fmt/format.h>

#include <map>

#include "embedded.hpp"
#include "json/json.hpp"

namespace tarnwick::tools::grep {

namespace {

using Table = std::map<std::string, std::vector<std::string>, std::less<>>;

// The compiled-in table; an entry that is not a list of strings is left out.
const Table& table() {
  static const Table kTable = [] {
    Table t;
    auto parsed = json::parse(tarnwick_data_grep_types);
    // Data that does not parse to an object leaves the table empty, so `select` then refuses any
    // name.
    if (!parsed || !parsed->is_object()) return t;
    for (const auto& [name, globs] : parsed->items()) {
      if (!globs.is_array()) continue;
      std::vector<std::string> list;
      // Elements are filtered singly: a mixed list keeps its strings.
      for (const Json& g : globs)
        if (g.is_string()) list.push_back(g.get<std::string>());
      t.emplace(name, std::move(list));
    }
    return t;
  }();
  return kTable;
}

}  // namespace

std::vector<std::string> FileType::names() {
  std::vector<std::string> out;
  for (const auto& [name, globs] : table()) out.push_back(name);
  return out;
}

std::expected<FileType, std::string> FileType::select(std::string_view name) {
  auto it = table().find(name);
  if (it == table().end())
    return std::unexpected(fmt::format("the known types are {}", fmt::join(names(), ", ")));
  FileType type;
  for (const std::string& g : it->second) {
    // A glob that fails to compile is dropped and the others still apply.
    auto glob = Glob::compile(g);
    if (glob) type.globs_.push_back(std::move(*glob));
  }
  return type;
}

bool FileType::matches(std::string_view relative) const {
  for (const Glob& g : globs_)
    if (g.matches(relative)) return true;
  return false;
}

}  // namespace tarnwick::tools::grep
