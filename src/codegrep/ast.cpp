/*
 * Parses a pattern's tokens into a tree by recursive descent with a memo, then checks that each
 * metavariable name is used with one kind. `Pattern::parse` drives it: scan, limit the token
 * count, parse from position 0 awaiting no closer, walk the finished tree, and move the results
 * into the pattern. `parse_seq_until` and `parse_uncached` call each other once per bracket level
 * and share one `ParseState`, which holds the memo, the depth, the names and the `too_deep` flag
 * that ends the whole parse.
 */
#include "codegrep/ast.hpp"

#include <fmt/format.h>

#include <utility>

#include "text/text.hpp"

namespace tarnwick::codegrep::ast {

namespace {

using token::Kind;
using token::Token;

constexpr std::string_view kEmptyPattern =
    "empty pattern: provide at least one literal word, metavariable, or ellipsis";

// Each position owns a row with one slot per bracket pair and a last slot for "no closer awaited".
// With 3 pairs the row is 4 wide: position 2 awaiting pair 1 is slot 9, and awaiting none is slot
// 11.
std::size_t memo_index(const ParseState& state, std::size_t pos,
                       std::optional<std::uint8_t> awaited) {
  std::size_t width = state.conf.brackets().size() + 1;
  std::size_t slot = awaited ? *awaited : state.conf.brackets().size();
  return pos * width + slot;
}

// Ids are handed out in order of first appearance, starting at 0, and a repeated name gets its
// earlier id. `names` and `ids` must grow together, because the id is the name's index in `names`.
std::uint32_t name_id(ParseState& state, std::string_view name) {
  auto it = state.ids.find(name);
  if (it != state.ids.end()) return it->second;
  auto id = static_cast<std::uint32_t>(state.names.size());
  state.names.emplace_back(name);
  state.ids.emplace(std::string(name), id);
  return id;
}

Node leaf(Node::Kind kind, std::string text) {
  Node node;
  node.kind = kind;
  node.text = std::move(text);
  return node;
}

Node metavariable(ParseState& state, Node::Kind kind, std::string_view name) {
  Node node = leaf(kind, std::string(name));
  node.id = name_id(state, name);
  return node;
}

// The nodes from `pos` to the awaited closer, computed once per (pos, awaited).
std::shared_ptr<const Nodes> parse_uncached(ParseState& state, std::size_t& pos,
                                            std::optional<std::uint8_t> awaited) {
  auto nodes = std::make_shared<Nodes>();
  // Works on a copy of `pos`, so the caller's position stays put when the closer is never found.
  std::size_t p = pos;
  const auto& tokens = state.tokens;
  while (p < tokens.size()) {
    const Token& tok = tokens[p];
    switch (tok.kind) {
      case Kind::Ellipsis:
        nodes->push_back(leaf(Node::Kind::Ellipsis, {}));
        break;
      case Kind::MultiLineEllipsis:
        nodes->push_back(leaf(Node::Kind::MultiLineEllipsis, {}));
        break;
      case Kind::Metavariable:
        nodes->push_back(
            metavariable(state, Node::Kind::Metavariable, token::name_of(tok, state.text)));
        break;
      case Kind::Span:
        nodes->push_back(metavariable(state, Node::Kind::Span, token::name_of(tok, state.text)));
        break;
      case Kind::MultiLineSpan:
        nodes->push_back(
            metavariable(state, Node::Kind::MultiLineSpan, token::name_of(tok, state.text)));
        break;
      case Kind::Word:
        nodes->push_back(leaf(Node::Kind::Word, std::string(tok.text(state.text))));
        break;
      case Kind::Punctuation:
        nodes->push_back(leaf(Node::Kind::Punctuation, std::string(tok.text(state.text))));
        break;
      case Kind::Closer:
        // Only the innermost awaited pair can end this sequence. A closer of another pair, or one
        // met at the top level, is kept as punctuation: in "( ] )" the "]" becomes a child of the
        // group.
        if (awaited && tok.pair == *awaited) {
          pos = p + 1;
          return nodes;
        }
        nodes->push_back(leaf(Node::Kind::Punctuation, std::string(tok.text(state.text))));
        break;
      case Kind::Opener: {
        std::size_t inner = p + 1;
        auto children = parse_seq_until(state, inner, tok.pair);
        // Must come before the test of `children`: a null result also means an unclosed opener,
        // and taking the depth limit for that would carry on parsing.
        if (state.too_deep) return nullptr;
        if (children) {
          Node group;
          group.kind = Node::Kind::Group;
          group.children = std::move(children);
          group.pair = tok.pair;
          group.open = state.conf.brackets()[tok.pair].open;
          group.close = state.conf.brackets()[tok.pair].close;
          nodes->push_back(std::move(group));
          // `inner` already stands past the closer, so `continue` skips the `++p` below, which
          // would lose a token.
          p = inner;
          continue;
        }
        // Unclosed: the opener is punctuation, and what follows is parsed at this level.
        nodes->push_back(leaf(Node::Kind::Punctuation, std::string(tok.text(state.text))));
        break;
      }
    }
    ++p;
  }
  // The tokens ran out with a closer still awaited. For "(a" this null makes the caller keep "("
  // as punctuation and parse "a" again beside it.
  if (awaited) return nullptr;
  pos = p;
  return nodes;
}

}  // namespace

// `text`, `tokens` and `conf` are referred to, not copied, so they must outlive the state.
ParseState::ParseState(std::string_view text, const std::vector<token::Token>& tokens,
                       const conf::Conf& conf)
    : text(text), tokens(tokens), conf(conf) {
  // One row more than there are tokens, because an opener that is the last token asks for a parse
  // at position `tokens.size()`.
  memo.resize((tokens.size() + 1) * (conf.brackets().size() + 1));
}

std::shared_ptr<const Nodes> parse_seq_until(ParseState& state, std::size_t& pos,
                                             std::optional<std::uint8_t> awaited) {
  if (state.too_deep) return nullptr;
  ParseState::Outcome& known = state.memo[memo_index(state, pos, awaited)];
  // `done` separates a slot not yet tried from a remembered failure, whose `nodes` is null and
  // which leaves `pos` alone.
  if (known.done) {
    if (known.nodes) pos = known.end;
    return known.nodes;
  }
  // The top level is depth 0, so `kMaxNesting` groups may nest inside it.
  if (state.depth > kMaxNesting) {
    state.too_deep = true;
    return nullptr;
  }
  // Counts attempts, not just finished groups: 257 openers in a row exceed the limit even if none
  // is closed, since each recurses before its closer is known to be absent.
  ++state.depth;
  std::size_t end = pos;
  auto nodes = parse_uncached(state, end, awaited);
  --state.depth;
  // The outcome is not stored here, as the parse was cut short and says nothing about whether the
  // closer exists.
  if (state.too_deep) return nullptr;
  // The memo never grows, so `known` still refers to this slot.
  known.done = true;
  known.nodes = nodes;
  known.end = end;
  if (nodes) pos = end;
  return nodes;
}

// The first use of a name fixes its kind; repeating it with the same kind succeeds and changes
// nothing.
std::expected<void, std::string> record_kind(KindMap& kinds, std::string_view name,
                                             MetavariableKind kind) {
  auto it = kinds.find(name);
  if (it == kinds.end()) {
    kinds.emplace(std::string(name), kind);
    return {};
  }
  if (it->second != kind)
    return std::unexpected(fmt::format("inconsistent use of metavariable ${}", name));
  return {};
}

// Recurses once per group level, so its depth is bounded by the nesting limit the parse has
// already enforced. Stops at the first conflict.
std::expected<void, std::string> walk_metavars(const Nodes& nodes, KindMap& kinds) {
  for (const Node& node : nodes) {
    if (node.kind == Node::Kind::Group) {
      if (node.children) {
        auto inner = walk_metavars(*node.children, kinds);
        if (!inner) return inner;
      }
      continue;
    }
    if (!node.is_metavariable()) continue;
    // Both span forms count as one kind, so a name may appear as `Span` and as `MultiLineSpan`,
    // but not as `Metavariable` and either of them.
    auto kind = node.is_span() ? MetavariableKind::Span : MetavariableKind::Single;
    auto recorded = record_kind(kinds, node.text, kind);
    if (!recorded) return recorded;
  }
  return {};
}

std::expected<Pattern, std::string> Pattern::parse(std::string_view pattern, conf::Conf conf) {
  auto tokens = token::scan(pattern, conf, true);
  // Checked before the state is built, because the memo is sized from the token count: at the
  // limit, 3 bracket pairs take 10,001 * 4 = 40,004 slots.
  if (tokens.size() > kMaxTokens)
    return std::unexpected(
        fmt::format("the pattern has {} tokens, more than the {} a code pattern may have",
                    tokens.size(), kMaxTokens));
  ParseState state(pattern, tokens, conf);
  std::size_t pos = 0;
  auto nodes = parse_seq_until(state, pos, std::nullopt);
  // Tested ahead of the empty case, since hitting the depth limit also returns null and would
  // otherwise be reported as an empty pattern.
  if (state.too_deep)
    return std::unexpected(
        fmt::format("the pattern nests brackets deeper than {} levels", kMaxNesting));
  if (!nodes || nodes->empty()) return std::unexpected(std::string(kEmptyPattern));
  KindMap kinds;
  auto consistent = walk_metavars(*nodes, kinds);
  if (!consistent) return std::unexpected(consistent.error());

  // `state` refers to `conf`, so `conf` may be moved only now that parsing is over. The nodes own
  // copies of their text and do not depend on `pattern` staying alive.
  Pattern parsed(std::move(nodes), std::move(conf));
  parsed.names_ = std::move(state.names);
  // Filled in the order of `names_`, so one id indexes both the name and its kind.
  parsed.kinds_.reserve(parsed.names_.size());
  for (const std::string& name : parsed.names_) {
    auto it = kinds.find(name);
    parsed.kinds_.push_back(it == kinds.end() ? MetavariableKind::Single : it->second);
  }
  return parsed;
}

std::set<std::string, std::less<>> Pattern::metavariable_names() const {
  return {names_.begin(), names_.end()};
}

}  // namespace tarnwick::codegrep::ast
