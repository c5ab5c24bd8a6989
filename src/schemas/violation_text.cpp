/*
 * Copies the caller's pairs, in order, into the prompt module's own pair type and has the built-in
 * directives render the named text.
 */
#include "schemas/violation_text.hpp"

#include <vector>

#include "prompts/directives.hpp"

namespace tarnwick::schemas {

std::string violation_text(std::string_view name, std::initializer_list<TextPair> pairs) {
  std::vector<prompts::prompt::Pair> rendered;
  rendered.reserve(pairs.size());
  for (const auto& p : pairs) rendered.push_back({p.first, p.second});
  return prompts::directives::built_in(name, rendered);
}

}  // namespace tarnwick::schemas
