#include "codegrep/matcher.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "text/text.hpp"

namespace tarnwick::codegrep::matcher {

namespace {

using ast::Node;
using ast::Nodes;
using token::Kind;
using token::Token;

constexpr std::uint32_t kNoJump = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kStopPollSteps = 4096;
// Failed chains remembered at most per search (about 64 bytes each).
constexpr std::size_t kMaxRemembered = std::size_t{1} << 20;

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// One search: the text's tokens, and the stacks of one attempt at one start index.
class Search {
 public:
  Search(const Pattern& pattern, std::string_view text, const std::vector<Token>& tokens,
         const std::atomic<bool>* stop, bool remember = true,
         std::uint64_t max_steps = std::numeric_limits<std::uint64_t>::max())
      : max_steps_(max_steps),
        memo_(remember),
        pattern_(pattern),
        conf_(pattern.conf()),
        text_(text),
        toks_(tokens),
        n_(tokens.size()),
        top_(&pattern.nodes()),
        stop_(stop),
        bindings_(pattern.names().size()) {
    if (memo_) index_choices();
  }

  std::vector<Match> run();
  std::uint64_t steps() const { return steps_; }
  bool stopped() const { return stopped_; }

 private:
  struct Binding {
    bool bound = false;
    bool span = false;
    std::size_t token = 0;
    std::size_t start = 0;
    std::size_t end = 0;
  };
  // A bracket group being matched: where to go on after its closer.
  struct Frame {
    const Nodes* list;
    std::size_t next;
    std::int64_t parent;
    char32_t close;
  };
  // Ends of one choice node, under one value of the bindings it depends on, from which the
  // rest of the pattern is known to fail: for each start tried, the last end its chain of ends
  // reached (the chain steps over nested groups, so an end inside one is not on it).
  struct Failed {
    std::map<std::uint32_t, std::uint32_t> runs;
  };
  // An ellipsis (or unbound span) at node `i` of `list`, begun at token `p0`, now ending at `e`.
  struct Choice {
    const Nodes* list;
    std::size_t i;
    std::size_t p0;
    std::size_t e;
    std::int64_t frame;
    std::size_t trail;
    std::size_t frames;
    Failed* failed;        // the ends known to fail for this choice and these bindings
    const Node* follower;  // see ChoiceNode::follower
  };
  // Where the walk stands.
  struct At {
    const Nodes* list;
    std::size_t i;
    std::size_t p;
    std::int64_t frame;
  };

  // A choice node (an ellipsis, or a span whose name is not bound before it) and the names
  // bound before it that nodes after it use again.
  struct ChoiceNode {
    std::vector<std::uint32_t> live;
    // A span whose name is used again: its start is part of what it binds.
    bool keyed_by_start = false;
    // For an ellipsis: the choice node after it in its list when only words and punctuation
    // lie between them and what the follower depends on cannot change with this ellipsis's
    // end. Then once the follower fails at some end, it fails at every later end of the same
    // chain, so this ellipsis has nothing left to try.
    const Node* follower = nullptr;
    std::unordered_map<std::string, Failed> failed;  // by the values of `live`
  };

  void index_choices();
  Failed* failed_for(const Nodes* list, std::size_t i, std::size_t start);
  const Node* follower_of(const Node& node) const {
    if (!memo_) return nullptr;
    auto found = choice_nodes_.find(&node);
    return found == choice_nodes_.end() ? nullptr : found->second.follower;
  }
  void note_exhausted(const Choice& choice);
  bool holds(const Failed& failed, std::size_t e);
  void add_failed(Failed& failed, std::size_t first, std::size_t last);
  std::size_t next_end(std::size_t e) {
    if (toks_[e].kind != Kind::Opener) return e + 1;
    std::uint32_t j = jump(e);
    return j == kNoJump ? e + 1 : static_cast<std::size_t>(j) + 1;
  }

  std::optional<std::size_t> match_seq(std::size_t start);
  bool match_ellipsis(Choice& choice, bool first, At& at);
  bool check_right_anchor(const Nodes* list, std::size_t i, std::int64_t frame,
                          std::size_t e) const;
  bool is_last_node(const Nodes* list, std::size_t i, std::int64_t frame) const;
  bool grow(Choice& choice);
  bool match_bound_span(const Binding& binding, At& at);
  Match build_match(std::size_t start, std::size_t end) const;

  std::size_t start_byte(std::size_t p) const {
    return p < n_ ? static_cast<std::size_t>(toks_[p].start) : text_.size();
  }
  char32_t close_char(const Token& t) const { return conf_.brackets()[t.pair].close; }
  void bind(std::uint32_t id, Binding b) {
    b.bound = true;
    bindings_[id] = b;
    trail_.push_back(id);
  }
  void undo(std::size_t mark) {
    while (trail_.size() > mark) {
      bindings_[trail_.back()].bound = false;
      trail_.pop_back();
    }
  }
  // The matching closer of the opener at `e` (kNoJump: none).
  std::uint32_t jump(std::size_t e);
  void settle_groups();
  bool poll_stop() {
    if (++steps_ >= max_steps_) stopped_ = true;
    if (stopped_) return true;
    if (steps_ % kStopPollSteps != 0 || !stop_) return false;
    if (stop_->load(std::memory_order_relaxed)) stopped_ = true;
    return stopped_;
  }

  const std::uint64_t max_steps_;
  bool memo_;
  const Pattern& pattern_;
  const conf::Conf& conf_;
  std::string_view text_;
  const std::vector<Token>& toks_;
  std::size_t n_;
  const Nodes* top_;
  const std::atomic<bool>* stop_;
  bool stopped_ = false;
  std::uint64_t steps_ = 0;

  std::vector<Binding> bindings_;  // by name id
  std::vector<std::uint32_t> trail_;
  std::vector<Frame> frames_;
  std::vector<Choice> choices_;
  // The matching closer of each opener (kNoJump: none, and for other tokens) and the innermost
  // closed group around each token (its opener), filled on the first need.
  bool groups_settled_ = false;
  std::vector<std::uint32_t> jumps_;
  std::vector<std::uint32_t> enclosing_;

  // Failed choices are remembered by (node, end, bound values), so no choice node is tried
  // twice at one end under the same bindings: the walk then costs at most the pattern's nodes
  // times the text's tokens, where plain backtracking is exponential in the ellipses.
  std::unordered_map<const Node*, ChoiceNode> choice_nodes_;
  std::string key_;
  std::size_t remembered_ = 0;
  bool memo_full_ = false;
};

// Whether `e` lies on a chain of ends known to fail: the nearest start at or before it whose
// chain reached it, with `e` in no group opened after that start (the chain stepped over
// those). Only that start is looked at; a miss merely costs the walk again.
bool Search::holds(const Failed& failed, std::size_t e) {
  auto it = failed.runs.upper_bound(static_cast<std::uint32_t>(e));
  if (it == failed.runs.begin()) return false;
  --it;
  if (e > it->second) return false;
  settle_groups();
  const std::uint32_t inside = enclosing_[e];
  return inside == kNoJump || inside < it->first;
}

void Search::add_failed(Failed& failed, std::size_t first, std::size_t last) {
  auto [it, added] =
      failed.runs.emplace(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last));
  if (!added) {
    it->second = std::max(it->second, static_cast<std::uint32_t>(last));
  } else if (++remembered_ > kMaxRemembered) {
    memo_full_ = true;  // bounded memory: later failures are walked again instead
  }
}

// Numbers the pattern's nodes in walk order (the order in which a match meets them) and
// records, for each choice node, the names that are bound before it and used after it: only
// those can change the outcome of what follows it.
void Search::index_choices() {
  struct Occurrence {
    std::size_t first = 0, last = 0;
    bool seen = false;
  };
  std::vector<Occurrence> occurrences(pattern_.names().size());
  struct Place {
    const Node* node;
    std::size_t at;  // walk index
    const Nodes* list;
    std::size_t i;
  };
  std::vector<Place> choices;
  std::unordered_map<const Nodes*, bool> lists;
  std::vector<std::pair<const Nodes*, std::size_t>> stack{{top_, 0}};
  std::size_t index = 0;
  while (!stack.empty()) {
    auto& [list, i] = stack.back();
    if (i == 0 && !lists.emplace(list, true).second) {
      memo_ = false;  // a list met twice has no single place in the walk
      return;
    }
    if (i == list->size()) {
      stack.pop_back();
      continue;
    }
    const Node& node = (*list)[i++];
    const std::size_t at = index++;
    if (node.is_metavariable()) {
      Occurrence& o = occurrences[node.id];
      const bool bound_before = o.seen;
      if (!o.seen) o.first = at;
      o.seen = true;
      o.last = at;
      if (node.is_span() && !bound_before) choices.push_back(Place{&node, at, list, i - 1});
    } else if (node.is_ellipsis()) {
      choices.push_back(Place{&node, at, list, i - 1});
    } else if (node.kind == Node::Kind::Group) {
      stack.emplace_back(node.children.get(), 0);
    }
  }
  for (const Place& c : choices) {
    ChoiceNode& info = choice_nodes_[c.node];
    info.keyed_by_start = c.node->is_span() && occurrences[c.node->id].last > c.at;
    for (std::uint32_t id = 0; id < occurrences.size(); ++id) {
      const Occurrence& o = occurrences[id];
      if (o.seen && o.first < c.at && o.last > c.at) info.live.push_back(id);
    }
  }
  // An ellipsis binds nothing, nor do words and punctuation, so the follower sees the same
  // bindings at every end of the ellipsis; a span keyed by its start would not.
  for (const Place& c : choices) {
    if (!c.node->is_ellipsis()) continue;
    std::size_t j = c.i + 1;
    while (j < c.list->size() &&
           ((*c.list)[j].kind == Node::Kind::Word || (*c.list)[j].kind == Node::Kind::Punctuation))
      ++j;
    if (j == c.list->size()) continue;
    auto next = choice_nodes_.find(&(*c.list)[j]);
    if (next == choice_nodes_.end() || next->second.keyed_by_start) continue;
    choice_nodes_[c.node].follower = next->first;
  }
}

// The failed ends of the choice node at `list[i]` under the current values of its live names.
Search::Failed* Search::failed_for(const Nodes* list, std::size_t i, std::size_t start) {
  // The last node at the top level reaches the end of the tokens and never fails.
  if (!memo_ || (list == top_ && i + 1 == top_->size())) return nullptr;
  auto found = choice_nodes_.find(&(*list)[i]);
  if (found == choice_nodes_.end()) return nullptr;
  ChoiceNode& info = found->second;
  // After the cap only the tables already made are read.
  if (memo_full_ && info.failed.empty()) return nullptr;
  key_.clear();
  if (info.keyed_by_start) {
    const std::uint64_t at = start;
    key_.append(reinterpret_cast<const char*>(&at), sizeof at);
  }
  const bool fold = conf_.case_insensitive();
  for (std::uint32_t id : info.live) {
    const Binding& b = bindings_[id];
    if (b.span) {
      // A span compares by its bytes; its place stands for them.
      const std::uint64_t place[2] = {b.start, b.end};
      key_.append(reinterpret_cast<const char*>(place), sizeof place);
    } else {
      const std::uint64_t len = b.end - b.start;
      key_.append(reinterpret_cast<const char*>(&len), sizeof len);
      for (char c : text_.substr(b.start, b.end - b.start))
        key_.push_back(fold ? ascii_lower(c) : c);
    }
  }
  if (memo_full_) {
    auto table = info.failed.find(key_);
    return table == info.failed.end() ? nullptr : &table->second;
  }
  auto [table, made] = info.failed.try_emplace(key_);
  if (made && ++remembered_ > kMaxRemembered) memo_full_ = true;
  return &table->second;
}

// Every end the choice took, from its first to its last, leads to no match.
void Search::note_exhausted(const Choice& choice) {
  if (!choice.failed || stopped_ || memo_full_) return;
  add_failed(*choice.failed, choice.p0, std::min(choice.e, n_));
}

// The matching closer of every opener, in one pass over the tokens: a stack of awaited
// closing characters, where a closer equal to the top pops it and other closers are passed
// over; openers still open at the end have none.
void Search::settle_groups() {
  if (groups_settled_) return;
  groups_settled_ = true;
  jumps_.assign(n_, kNoJump);
  std::vector<std::uint32_t> stack;
  for (std::size_t k = 0; k < n_; ++k) {
    const Token& t = toks_[k];
    if (t.kind == Kind::Opener) {
      stack.push_back(static_cast<std::uint32_t>(k));
    } else if (t.kind == Kind::Closer && !stack.empty() &&
               close_char(toks_[stack.back()]) == close_char(t)) {
      jumps_[stack.back()] = static_cast<std::uint32_t>(k);
      stack.pop_back();
    }
  }
  // The innermost closed group around each token: its opener before the token, its closer at
  // or after it. Closed groups nest, so one stack finds them.
  enclosing_.assign(n_ + 1, kNoJump);
  stack.clear();
  for (std::size_t k = 0; k < n_; ++k) {
    while (!stack.empty() && jumps_[stack.back()] < k) stack.pop_back();
    if (!stack.empty()) enclosing_[k] = stack.back();
    if (toks_[k].kind == Kind::Opener && jumps_[k] != kNoJump)
      stack.push_back(static_cast<std::uint32_t>(k));
  }
}

std::uint32_t Search::jump(std::size_t e) {
  settle_groups();
  return jumps_[e];
}

bool Search::is_last_node(const Nodes* list, std::size_t i, std::int64_t frame) const {
  return frame < 0 && list == top_ && i + 1 == top_->size();
}

// Only the last node of the whole pattern is constrained, and only when it is an ellipsis or a
// span: it must reach the end of the tokens.
bool Search::check_right_anchor(const Nodes* list, std::size_t i, std::int64_t frame,
                                std::size_t e) const {
  if (!is_last_node(list, i, frame)) return true;
  const Node& node = (*list)[i];
  if (!node.is_ellipsis() && !node.is_span()) return true;
  return e == n_;
}

// Moves the choice's end one step on: past a nested group whole, else past one token. Never
// past the end of the tokens or the closer of the group the ellipsis stands in.
bool Search::grow(Choice& choice) {
  std::size_t e = choice.e;
  if (e >= n_) return false;
  const Token& t = toks_[e];
  if (t.kind == Kind::Closer && choice.frame >= 0 &&
      close_char(t) == frames_[static_cast<std::size_t>(choice.frame)].close)
    return false;
  choice.e = next_end(e);
  // From an end already known to fail, every further end was tried too.
  return !(choice.failed && holds(*choice.failed, choice.e));
}

// Settles the choice on its next end (`first`: its shortest) where the right anchor holds,
// binds its span, and places the walk after it. False when it cannot grow any further.
bool Search::match_ellipsis(Choice& choice, bool first, At& at) {
  if (first) {
    // At the top level nothing stops an ellipsis short of the end, so a right-anchored one
    // would grow there anyway.
    if (is_last_node(choice.list, choice.i, choice.frame)) choice.e = n_;
  } else if (!grow(choice)) {
    return false;
  }
  while (!check_right_anchor(choice.list, choice.i, choice.frame, choice.e)) {
    if (poll_stop() || !grow(choice)) return false;
  }
  const Node& node = (*choice.list)[choice.i];
  if (node.is_span()) {
    std::size_t start = start_byte(choice.p0);
    std::size_t end = choice.e > choice.p0 ? byte_end_of(toks_[choice.e - 1]) : start;
    bind(node.id, Binding{true, true, choice.p0, start, end});
  }
  at = At{choice.list, choice.i + 1, choice.e, choice.frame};
  return true;
}

bool Search::match_bound_span(const Binding& binding, At& at) {
  std::string_view bound = text_.substr(binding.start, binding.end - binding.start);
  std::size_t s = start_byte(at.p);
  std::size_t after = s + bound.size();
  if (!text_.substr(s).starts_with(bound)) return false;
  if (!byte_boundary_ok(text_, s, conf_) || !byte_boundary_ok(text_, after, conf_)) return false;
  auto first_after = std::lower_bound(
      toks_.begin() + static_cast<std::ptrdiff_t>(at.p), toks_.end(), after,
      [](const Token& t, std::size_t pos) { return static_cast<std::size_t>(t.start) < pos; });
  auto q = static_cast<std::size_t>(first_after - toks_.begin());
  if (!bound.empty() && (q == 0 || byte_end_of(toks_[q - 1]) != after)) return false;
  if (!check_right_anchor(at.list, at.i, at.frame, q)) return false;
  at.p = q;
  ++at.i;
  return true;
}

// The end index of a match of the whole pattern at `start`, or none.
std::optional<std::size_t> Search::match_seq(std::size_t start) {
  undo(0);
  frames_.clear();
  choices_.clear();
  const Node& first = top_->front();
  if ((first.is_ellipsis() || first.is_span()) && start_byte(start) != 0) return std::nullopt;

  At at{top_, 0, start, -1};
  const bool fold = conf_.case_insensitive();
  const Node* just_failed = nullptr;  // a choice node that failed at once, at its start
  for (;;) {
    if (poll_stop()) return std::nullopt;
    bool ok = false;
    if (at.i == at.list->size()) {
      if (at.frame < 0) return at.p;
      const Frame& f = frames_[static_cast<std::size_t>(at.frame)];
      if (at.p < n_ && toks_[at.p].kind == Kind::Closer && close_char(toks_[at.p]) == f.close) {
        at = At{f.list, f.next, at.p + 1, f.parent};
        continue;
      }
    } else {
      const Node& node = (*at.list)[at.i];
      const Token* tok = at.p < n_ ? &toks_[at.p] : nullptr;
      switch (node.kind) {
        case Node::Kind::Word:
          ok = tok && tok->kind == Kind::Word && word_eq(node.text, tok->text(text_), fold);
          break;
        case Node::Kind::Punctuation:
          ok = tok && tok->kind == Kind::Punctuation && node.text == tok->text(text_);
          break;
        case Node::Kind::Group:
          if (tok && tok->kind == Kind::Opener && tok->pair == node.pair) {
            frames_.push_back(Frame{at.list, at.i + 1, at.frame, node.close});
            at =
                At{node.children.get(), 0, at.p + 1, static_cast<std::int64_t>(frames_.size() - 1)};
            continue;
          }
          break;
        case Node::Kind::Metavariable:
          if (tok && tok->kind == Kind::Word) {
            const Binding& b = bindings_[node.id];
            if (b.bound) {
              ok = word_eq(text_.substr(b.start, b.end - b.start), tok->text(text_), fold);
            } else {
              bind(node.id,
                   Binding{true, false, at.p, static_cast<std::size_t>(tok->start), tok->end()});
              ok = true;
            }
          }
          break;
        case Node::Kind::Span:
        case Node::Kind::MultiLineSpan:
          if (bindings_[node.id].bound) {
            if (match_bound_span(bindings_[node.id], at)) continue;
            break;
          }
          [[fallthrough]];
        case Node::Kind::Ellipsis:
        case Node::Kind::MultiLineEllipsis: {
          Failed* failed = failed_for(at.list, at.i, at.p);
          if (failed && holds(*failed, at.p)) {
            just_failed = &node;
            break;
          }
          choices_.push_back(Choice{at.list, at.i, at.p, at.p, at.frame, trail_.size(),
                                    frames_.size(), failed, follower_of(node)});
          if (match_ellipsis(choices_.back(), true, at)) continue;
          note_exhausted(choices_.back());
          choices_.pop_back();
          break;
        }
      }
      if (ok) {
        ++at.p;
        ++at.i;
        continue;
      }
    }
    // Failure: resume the latest choice point at its next length.
    bool resumed = false;
    const Node* failed_node = std::exchange(just_failed, nullptr);
    while (!choices_.empty() && !stopped_) {
      Choice& choice = choices_.back();
      undo(choice.trail);
      frames_.resize(choice.frames);
      const bool dominated = failed_node && choice.follower == failed_node;
      if (!dominated && match_ellipsis(choice, false, at)) {
        resumed = true;
        break;
      }
      note_exhausted(choice);
      failed_node = &(*choice.list)[choice.i];
      choices_.pop_back();
    }
    if (!resumed) return std::nullopt;
  }
}

Match Search::build_match(std::size_t start, std::size_t end) const {
  Match match;
  match.start = start_byte(start);
  std::size_t end_byte = end == start ? match.start : byte_end_of(toks_[end - 1]);
  match.len = end_byte - match.start;
  match.text = text_.substr(match.start, match.len);
  // The trail holds the bindings in the order they were made; a stable sort by their first
  // token keeps that order for ties.
  std::vector<std::uint32_t> ids = trail_;
  std::stable_sort(ids.begin(), ids.end(), [this](std::uint32_t a, std::uint32_t b) {
    return bindings_[a].token < bindings_[b].token;
  });
  match.captures.reserve(ids.size());
  for (std::uint32_t id : ids) {
    const Binding& b = bindings_[id];
    Loc loc{text_.substr(b.start, b.end - b.start), b.start, b.end - b.start};
    match.captures.emplace_back(Metavariable{pattern_.names()[id], b.span}, loc);
  }
  return match;
}

std::vector<Match> Search::run() {
  std::vector<Match> matches;
  // A text too long to index its tokens in 32 bits has no matches.
  if (n_ >= kNoJump) return matches;
  const Node& first = top_->front();
  const bool fold = conf_.case_insensitive();
  std::size_t i = 0;
  while (i <= n_ && !stopped_) {
    if (first.kind == Node::Kind::Word) {
      // A cheap skip to the next token that can start a match.
      while (i < n_ && !(toks_[i].kind == Kind::Word && toks_[i].len == first.text.size() &&
                         word_eq(first.text, toks_[i].text(text_), fold))) {
        ++i;
        if (poll_stop()) return matches;
      }
      if (i == n_) break;
    }
    auto end = match_seq(i);
    if (stopped_) break;
    if (end) {
      matches.push_back(build_match(i, *end));
      i = *end == i ? i + 1 : *end;
    } else {
      ++i;
    }
  }
  return matches;
}

}  // namespace

std::vector<Match> search(const Pattern& pattern, std::string_view text,
                          const std::atomic<bool>* stop, SearchStats* stats,
                          std::uint64_t max_steps) {
  auto tokens = token::scan(text, pattern.conf(), false, stop);
  if (stop && stop->load(std::memory_order_relaxed)) return {};
  return search_tokens(pattern, text, tokens, stop, stats, max_steps);
}

std::vector<Match> search_tokens(const Pattern& pattern, std::string_view text,
                                 const std::vector<token::Token>& tokens,
                                 const std::atomic<bool>* stop, SearchStats* stats,
                                 std::uint64_t max_steps) {
  Search search(pattern, text, tokens, stop, true, max_steps);
  auto matches = search.run();
  if (stats) {
    stats->steps = search.steps();
    stats->over_budget = search.steps() >= max_steps;
  }
  return matches;
}

std::uint64_t step_budget(std::size_t tokens) {
  return kBudgetBase + kBudgetPerToken * static_cast<std::uint64_t>(tokens);
}

std::optional<std::vector<Match>> search_plain(const Pattern& pattern, std::string_view text,
                                               std::uint64_t max_steps) {
  auto tokens = token::scan(text, pattern.conf(), false);
  Search search(pattern, text, tokens, nullptr, false, max_steps);
  auto matches = search.run();
  if (search.stopped()) return std::nullopt;
  return matches;
}

bool byte_boundary_ok(std::string_view text, std::size_t pos, const conf::Conf& conf) {
  if (pos == 0 || pos >= text.size()) return true;
  std::size_t before = pos - 1;
  // Back to the lead byte of the character that ends at `pos` (at most three steps).
  for (int k = 0; k < 3 && before > 0 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80;
       ++k)
    --before;
  std::size_t at = before;
  char32_t prev = text::decode_at(text, at);
  if (at != pos) prev = text::kReplacement;
  std::size_t next_at = pos;
  char32_t next = text::decode_at(text, next_at);
  return !(conf.is_word(prev) && conf.is_word(next));
}

std::size_t byte_end_of(const token::Token& token) {
  return token.end();
}

bool word_eq(std::string_view a, std::string_view b, bool case_insensitive) {
  if (a.size() != b.size()) return false;
  if (!case_insensitive) return a == b;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (ascii_lower(a[k]) != ascii_lower(b[k])) return false;
  return true;
}

}  // namespace tarnwick::codegrep::matcher
