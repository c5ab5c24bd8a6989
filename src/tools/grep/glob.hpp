// The grep tool's gitignore-style glob: which files of the corpus a `glob` argument admits.
//
// A glob without "/" is matched against the file name at any depth; one with "/" against the
// path relative to the search root (a leading "/" only anchors it). `*` and `?` match within
// one path component, a component of `**` matches any number of components ("**/x", "a/**/b",
// "a/**"), `[...]` is a class with ranges, `[:name:]` classes and `!` or `^` negation (never
// matching "/"), `{a,b}` is alternation, and `\` makes the next character literal. A glob
// ending in "/" names directories only, so it admits no file. Matching is done by RE2, so it
// is linear in the path whatever the glob.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace tarnwick::tools::grep {

class Glob {
 public:
  // The glob, or why it is not one ("unclosed character class `[`", ...).
  static std::expected<Glob, std::string> compile(std::string_view glob);

  // Whether the file at `relative` (its path under the root, "/"-separated, no leading "/")
  // is admitted.
  bool matches(std::string_view relative) const;

  // The RE2 form of the glob (for tests and error reports).
  const std::string& regex() const { return regex_; }
  bool anchored() const { return anchored_; }

 private:
  std::shared_ptr<const re2::RE2> re_;
  std::string regex_;
  bool anchored_ = false;
  bool directories_only_ = false;
};

}  // namespace tarnwick::tools::grep
