// Directives: the named template texts the system puts in front of a model on its own
// initiative (rejected replies, tool failures, offload notices, schema violation lines, the
// compaction summary request), rendered with (name, value) pairs.
//
// The 99 built-in texts live in `directives.md`, compiled into the program: nine documents,
// one per group of users, each opened by a one-line HTML comment and holding "## name"
// sections. They are parsed once per process, on first use. A `DirectiveStore` holds one
// agent's overrides and is consulted first.
//
// Rendering never fails: a name without text renders as the name, an expression without a
// value stays as written, and a text that does not render is used unrendered.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "prompts/prompt.hpp"

namespace tarnwick::prompts {

using prompt::Pair;

namespace directives {

// Name to text; views into the compiled-in data, valid for the whole process.
using Table = std::unordered_map<std::string_view, std::string_view>;

// The compiled-in file split into its documents, in order: each starts at a line that opens
// an HTML comment ("<!--").
std::vector<std::string_view> documents();

// The (name, text) pairs of one document: split at every "\n## "; the piece before the first
// section is dropped, and so is a piece without a line break; the name is the first line
// trimmed of white space, the text the rest without leading or trailing line breaks.
std::vector<std::pair<std::string_view, std::string_view>> entries(std::string_view document);

// The built-in table, built from the documents on first use (thread-safe) and never changed.
const Table& directives();

// The built-in text of `name`, or none.
std::optional<std::string_view> find(std::string_view name);

// The built-in text of `name` rendered with `pairs`; the name itself (rendered) when there is
// no such text. Used where overrides must not apply.
std::string built_in(std::string_view name, std::span<const Pair> pairs);
inline std::string built_in(std::string_view name, std::initializer_list<Pair> pairs) {
  return built_in(name, std::span<const Pair>(pairs.begin(), pairs.size()));
}

}  // namespace directives

// One agent's directive overrides, by name. A handle with value semantics: copies share the
// overrides (an agent hands its store to each tool turn cheaply), and a change made through
// one handle first takes a private copy when any other handle shares them, so a store
// already handed out never changes under its holder. Overrides are kept exactly as given.
class DirectiveStore {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  DirectiveStore();

  // Sets the override of `name`, replacing an earlier one.
  void set(std::string name, std::string text);

  // The override text of `name`, unrendered, or none.
  std::optional<std::string_view> find(std::string_view name) const;
  const Map& overrides() const { return *overrides_; }
  bool empty() const { return overrides_->empty(); }

  // The override of `name` rendered with `pairs`; none without an override.
  std::optional<std::string> render_override(std::string_view name,
                                             std::span<const Pair> pairs) const;
  std::optional<std::string> render_override(std::string_view name,
                                             std::initializer_list<Pair> pairs) const {
    return render_override(name, std::span<const Pair>(pairs.begin(), pairs.size()));
  }

  // `render_override`, else `directives::built_in`.
  std::string render(std::string_view name, std::span<const Pair> pairs) const;
  std::string render(std::string_view name, std::initializer_list<Pair> pairs) const {
    return render(name, std::span<const Pair>(pairs.begin(), pairs.size()));
  }

  // True when this handle and `other` share the same overrides (no copy taken yet).
  bool shares_with(const DirectiveStore& other) const { return overrides_ == other.overrides_; }

 private:
  std::shared_ptr<Map> overrides_;
};

}  // namespace tarnwick::prompts
