// The grep tool's regular expressions: a pre-scan of the pattern, then RE2.
//
// RE2 has no line-terminator mode, so the pre-scan supplies what the search needs of one: it
// refuses a pattern that names a literal line feed (raw, `\n`, `\x0A`, `\x{A}`, `\012`, `\12`,
// inside classes too) and one that nests groups deeper than 250, and rewrites `\w`, `\d` and
// `\s` (and their negations) to Unicode classes, RE2's own being ASCII. `\b` stays ASCII, and
// so does a `\W` inside a bracket class. RE2 runs with `never_nl`, so no match contains a line
// feed (classes and `.` lose it), and with `(?m)`, so `^` and `$` match at line boundaries.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace tarnwick::tools::grep {

inline constexpr std::size_t kMaxRegexNesting = 250;

// The pattern as RE2 should see it, or the reason it is refused.
std::expected<std::string, std::string> prepare_pattern(std::string_view pattern);

// A literal every match of `pattern` contains (case-sensitive matching), or "" when none is
// known: the longest run of plain characters in the top-level sequence of a pattern without a
// top-level `|` or flag group, a character followed by a quantifier left out. Since no match
// spans lines, a line without it cannot match, which lets the search skip to the lines that
// hold it.
std::string required_literal(std::string_view pattern);

// The compiled matcher, or the pre-scan's or the engine's error text.
std::expected<std::unique_ptr<const RE2>, std::string> build_regex(std::string_view pattern,
                                                                   bool case_insensitive);

}  // namespace tarnwick::tools::grep
