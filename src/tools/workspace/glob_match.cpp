#include "tools/workspace/glob_match.hpp"

namespace tarnwick::tools::workspace::glob {

std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

bool seg_match(std::string_view pattern, std::string_view segment) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;  // the last "*" seen
  std::size_t mark = 0;                       // where its run ends so far
  while (t < segment.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == segment[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the last "*" take one more byte and try the rest again; earlier stars never need
      // to: whatever they could take, the last one can take as well.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Matcher::Matcher(std::string_view pattern) : pattern_(pattern) {
  segments_ = split_segments(pattern_);
  const std::size_t n = segments_.size();
  globstar_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    globstar_[i] = segments_[i] == "**";
    if (segments_[i].empty()) never_matches_ = true;
    if (globstar_[i]) walks_tree_ = true;
  }
  if (n > 1) walks_tree_ = true;
  globstar_after_.assign(n + 1, 0);
  fixed_after_.assign(n + 1, 0);
  for (std::size_t i = n; i-- > 0;) {
    globstar_after_[i] = globstar_[i] || globstar_after_[i + 1];
    fixed_after_[i] = n - i;
  }
}

void Matcher::close_over_globstars(std::vector<char>& states) const {
  for (std::size_t i = 0; i < segments_.size(); ++i)
    if (states[i] && globstar_[i]) states[i + 1] = 1;
}

void Matcher::step(const std::vector<char>& current, std::string_view segment,
                   std::vector<char>& next) const {
  next.assign(current.size(), 0);
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    if (!current[i]) continue;
    if (globstar_[i]) {
      next[i] = 1;  // "**" takes this segment and may take more
    } else if (seg_match(segments_[i], segment)) {
      next[i + 1] = 1;
    }
  }
  close_over_globstars(next);
}

bool Matcher::matches(std::span<const std::string_view> path) const {
  if (never_matches_) return false;
  const std::size_t n = segments_.size();
  // Without "**" the counts must agree; then one pass, segment against segment.
  if (!globstar_after_[0]) {
    if (path.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (!seg_match(segments_[i], path[i])) return false;
    return true;
  }
  std::vector<char> current(n + 1, 0), next;
  current[0] = 1;
  close_over_globstars(current);
  for (std::size_t s = 0; s < path.size(); ++s) {
    const std::size_t left = path.size() - s;
    // A position with no "**" after it must have exactly as many segments left as the path.
    for (std::size_t i = 0; i <= n; ++i)
      if (current[i] && !globstar_after_[i] && fixed_after_[i] != left) current[i] = 0;
    step(current, path[s], next);
    current.swap(next);
    bool any = false;
    for (char c : current) any = any || c;
    if (!any) return false;
  }
  return current[n] != 0;
}

bool Matcher::may_match_below(std::span<const std::string_view> dir) const {
  if (never_matches_ || !walks_tree_) return false;
  const std::size_t n = segments_.size();
  std::vector<char> current(n + 1, 0), next;
  current[0] = 1;
  close_over_globstars(current);
  for (std::string_view segment : dir) {
    step(current, segment, next);
    current.swap(next);
  }
  // Some pattern segment is left to take a name below the directory.
  for (std::size_t i = 0; i < n; ++i)
    if (current[i]) return true;
  return false;
}

}  // namespace tarnwick::tools::workspace::glob
