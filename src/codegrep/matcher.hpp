// Searching a text for a code pattern.
//
// The text is cut into tokens once; at each token index, in order, the pattern's nodes are
// matched by a backtracking walk in which an ellipsis grows lazily (shortest first), never
// leaves the bracket group it stands in, and swallows nested groups whole. Matches never
// overlap: after a match the search goes on where it ended.
//
// The walk keeps its own stacks (bracket groups entered, ellipsis choice points, the bindings
// made since each), so neither a long pattern nor a long text deepens the thread's stack.
// A choice point that ran out of ends is remembered with the ends it tried, keyed by the
// values of the names bound before it and used after it; meeting it again at one of those ends
// fails at once. So each choice node is walked from each token at most once per such value,
// and a pattern without repeated names costs at most (pattern nodes) x (text tokens) steps; an
// ellipsis followed (through words and punctuation only) by another choice that failed gives
// up at once, so runs of such ellipses cost about one walk of the text. At most 2^20 failures
// are remembered per search (bounded memory); past that, failures are walked again.
// Matches refer into the searched text and into the pattern's names.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "codegrep/ast.hpp"
#include "codegrep/token.hpp"

namespace tarnwick::codegrep::matcher {

// A stretch of the searched text.
struct Loc {
  std::string_view text;
  std::size_t start = 0;
  std::size_t len = 0;
  bool operator==(const Loc&) const = default;
};

struct Metavariable {
  std::string_view name;  // without "$"
  bool span = false;
  bool operator==(const Metavariable&) const = default;
};

struct Match {
  // From the start of the first token matched to the end of the last, everything between
  // included; empty at `start` when no token was consumed.
  std::string_view text;
  std::size_t start = 0;
  std::size_t len = 0;
  // Ordered by the token where each binding begins.
  std::vector<std::pair<Metavariable, Loc>> captures;
};

struct SearchStats {
  std::uint64_t steps = 0;   // steps the walk took
  bool over_budget = false;  // it reached `max_steps` and ended there
};

inline constexpr std::uint64_t kNoStepLimit = ~std::uint64_t{0};
// The steps a search of a text of `tokens` tokens is given by the grep tool: 2^24 and 32 per
// token, about a second on a text of 1 MiB. A pattern that needs more (one whose names are
// used again can be quadratic in the text) is cut there.
inline constexpr std::uint64_t kBudgetBase = std::uint64_t{1} << 24;
inline constexpr std::uint64_t kBudgetPerToken = 32;
std::uint64_t step_budget(std::size_t tokens);

// Every match of `pattern` in `text`, in text order. When `stop` becomes set the search ends
// early (it is read every few thousand steps) with the matches found so far; so it does after
// `max_steps` steps. `stats`, when given, receives the steps taken and whether the limit ended
// the search.
std::vector<Match> search(const Pattern& pattern, std::string_view text,
                          const std::atomic<bool>* stop = nullptr, SearchStats* stats = nullptr,
                          std::uint64_t max_steps = kNoStepLimit);
// The same over tokens already scanned from `text` with the pattern's configuration.
std::vector<Match> search_tokens(const Pattern& pattern, std::string_view text,
                                 const std::vector<token::Token>& tokens,
                                 const std::atomic<bool>* stop = nullptr,
                                 SearchStats* stats = nullptr,
                                 std::uint64_t max_steps = kNoStepLimit);

// The same search by plain backtracking, without the memory of failed choices: the reference
// the search is checked against (tests, fuzzing). None once it has taken `max_steps` steps.
std::optional<std::vector<Match>> search_plain(const Pattern& pattern, std::string_view text,
                                               std::uint64_t max_steps);

// A position is a boundary unless the characters on both sides of it are word characters.
bool byte_boundary_ok(std::string_view text, std::size_t pos, const conf::Conf& conf);
// The byte just past `token`.
std::size_t byte_end_of(const token::Token& token);
// Byte equality, ASCII letters folded when `case_insensitive` (nothing else is folded).
bool word_eq(std::string_view a, std::string_view b, bool case_insensitive);

}  // namespace tarnwick::codegrep::matcher
