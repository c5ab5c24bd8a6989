// Code patterns: the tokens of a pattern parsed into nodes, brackets into groups.
//
// An opener whose partner never comes is punctuation of its own character, and the tokens after
// it are parsed again at the level of the opener. Each (position, awaited closer) is parsed at
// most once and its outcome remembered, so unclosed openers cost linear work rather than an
// exponential re-parse; group children are shared, so the remembered outcome and the finished
// tree are the same nodes. A pattern of more than `kMaxTokens` tokens, or one whose parse
// nests deeper than `kMaxNesting`, is refused, so no recursion can overflow a thread's stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codegrep/conf.hpp"
#include "codegrep/token.hpp"

namespace tarnwick::codegrep {

enum class MetavariableKind : std::uint8_t { Single, Span };

namespace ast {

inline constexpr std::size_t kMaxTokens = 10'000;
inline constexpr std::size_t kMaxNesting = 256;

struct Node;
using Nodes = std::vector<Node>;

struct Node {
  enum class Kind : std::uint8_t {
    Word,
    Punctuation,
    Ellipsis,
    MultiLineEllipsis,
    Metavariable,
    Span,
    MultiLineSpan,
    Group,
  };
  Kind kind = Kind::Word;
  // Word and punctuation: the text; the metavariable kinds: the name.
  std::string text;
  // The metavariable kinds: the name's index in `Pattern::names()`.
  std::uint32_t id = 0;
  // Group: the children and the bracket pair (index, opening and closing character).
  std::shared_ptr<const Nodes> children;
  std::uint8_t pair = 0;
  char32_t open = 0;
  char32_t close = 0;

  bool is_ellipsis() const { return kind == Kind::Ellipsis || kind == Kind::MultiLineEllipsis; }
  bool is_span() const { return kind == Kind::Span || kind == Kind::MultiLineSpan; }
  bool is_metavariable() const { return kind == Kind::Metavariable || is_span(); }
};

// The parser's working state: the pattern's tokens and text, and the remembered outcomes.
struct ParseState {
  std::string_view text;
  const std::vector<token::Token>& tokens;
  const conf::Conf& conf;
  struct Outcome {
    bool done = false;
    std::shared_ptr<const Nodes> nodes;  // null: the tokens ended before the closer
    std::size_t end = 0;
  };
  // Indexed by position * (pairs + 1) + awaited pair (pairs: none).
  std::vector<Outcome> memo;
  std::size_t depth = 0;
  bool too_deep = false;
  // Metavariable names by id, and ids by name.
  std::vector<std::string> names;
  std::map<std::string, std::uint32_t, std::less<>> ids;

  ParseState(std::string_view text, const std::vector<token::Token>& tokens,
             const conf::Conf& conf);
};

// The nodes from `pos` up to the closer of pair `awaited` (none: up to the end), `pos` moved
// past that closer; none when the tokens end first (`pos` unchanged then).
std::shared_ptr<const Nodes> parse_seq_until(ParseState& state, std::size_t& pos,
                                             std::optional<std::uint8_t> awaited);

using KindMap = std::map<std::string, MetavariableKind, std::less<>>;

// Records `name` with `kind`; fails with "inconsistent use of metavariable ${}" when the name
// is already recorded with the other kind.
std::expected<void, std::string> record_kind(KindMap& kinds, std::string_view name,
                                             MetavariableKind kind);
// Records every metavariable of `nodes`, groups included, in order.
std::expected<void, std::string> walk_metavars(const Nodes& nodes, KindMap& kinds);

class Pattern {
 public:
  static std::expected<Pattern, std::string> parse(std::string_view pattern, conf::Conf conf);

  const Nodes& nodes() const { return *nodes_; }
  const conf::Conf& conf() const { return conf_; }
  // Every name; a metavariable node's `id` indexes it.
  const std::vector<std::string>& names() const { return names_; }
  MetavariableKind kind_of(std::uint32_t id) const { return kinds_[id]; }
  // The names the pattern uses, of both kinds.
  std::set<std::string, std::less<>> metavariable_names() const;

 private:
  Pattern(std::shared_ptr<const Nodes> nodes, conf::Conf conf)
      : nodes_(std::move(nodes)), conf_(std::move(conf)) {}

  std::shared_ptr<const Nodes> nodes_;
  conf::Conf conf_;
  std::vector<std::string> names_;
  std::vector<MetavariableKind> kinds_;
};

}  // namespace ast

using ast::Pattern;

}  // namespace tarnwick::codegrep
