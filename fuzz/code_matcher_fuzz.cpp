// The code matcher: a pattern and a text from the input. Checks that the search never crashes,
// that remembering failed choices changes no match (against plain backtracking, where that
// finishes), that matches lie in the text in order without overlapping, and that a pattern
// without repeated names stays within (pattern nodes) x (text tokens) steps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "codegrep/ast.hpp"
#include "codegrep/matcher.hpp"
#include "codegrep/token.hpp"

namespace {

using namespace tarnwick::codegrep;

// Nodes of the tree, and whether some name occurs twice.
void count(const ast::Nodes& nodes, std::size_t& total, std::vector<int>& uses) {
  for (const auto& node : nodes) {
    ++total;
    if (node.is_metavariable()) ++uses[node.id];
    if (node.kind == ast::Node::Kind::Group) count(*node.children, total, uses);
  }
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte splits the rest into pattern and text.
  const std::size_t pattern_len = std::min<std::size_t>(data[0] % 64, size - 1);
  std::string_view pattern_text(reinterpret_cast<const char*>(data + 1), pattern_len);
  std::string_view text(reinterpret_cast<const char*>(data + 1 + pattern_len),
                        size - 1 - pattern_len);
  const bool fold = (data[0] & 0x40) != 0;
  auto pattern = Pattern::parse(pattern_text, conf::Conf::defaults(fold));
  if (!pattern) return 0;

  matcher::SearchStats stats;
  auto matches = matcher::search(*pattern, text, nullptr, &stats);
  const std::uint64_t steps = stats.steps;
  std::size_t end = 0;
  for (const auto& m : matches) {
    check(m.start >= end && m.start + m.len <= text.size());
    check(m.text.data() == text.data() + m.start && m.text.size() == m.len);
    end = m.start + m.len;
  }

  std::size_t nodes = 0;
  std::vector<int> uses(pattern->names().size());
  count(pattern->nodes(), nodes, uses);
  bool repeated = false;
  for (int u : uses) repeated = repeated || u > 1;
  const std::size_t tokens = token::scan(text, pattern->conf(), false).size();
  if (!repeated) check(steps <= 8 * (nodes + 1) * (tokens + 1) + 1000);

  auto plain = matcher::search_plain(*pattern, text, 2'000'000);
  if (plain) {
    check(plain->size() == matches.size());
    for (std::size_t i = 0; i < matches.size(); ++i) {
      check((*plain)[i].start == matches[i].start && (*plain)[i].len == matches[i].len);
      check((*plain)[i].captures == matches[i].captures);
    }
  }
  return 0;
}
