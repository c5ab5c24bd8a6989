/*
 * Splits the compiled-in directive text into a name to text table and lays one agent's overrides
 * over it. The data goes through documents, then entries, into the table that directives builds
 * once, and find and built_in read from there. DirectiveStore::render asks its own overrides first
 * and falls back to built_in. The table holds views into the embedded data, while a store owns its
 * strings in a map shared between copies until one of them changes.
 */
#include "prompts/directives.hpp"

#include <atomic>

#include "embedded.hpp"
#include "text/text.hpp"

namespace tarnwick::prompts {
namespace directives {
namespace {

bool is_line_break(char c) {
  return c == '\n' || c == '\r';
}

// Strips line breaks alone, so indentation and spaces at the edges of a directive survive.
std::string_view trim_line_breaks(std::string_view s) {
  while (!s.empty() && is_line_break(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_line_break(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string_view> documents() {
  const std::string_view data = tarnwick_data_directives;
  std::vector<std::size_t> starts;
  // The search below needs a line break before the comment, so one at the very start of the data
  // is caught here.
  if (data.starts_with("<!--")) starts.push_back(0);
  for (std::size_t at = data.find("\n<!--"); at != std::string_view::npos;
       at = data.find("\n<!--", at + 1))
    starts.push_back(at + 1);
  std::vector<std::string_view> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // A document runs to the start of the next one, and the last to the end of the data. Text
    // before the first comment belongs to none.
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    out.push_back(data.substr(starts[k], end - starts[k]));
  }
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> entries(std::string_view document) {
  // The trailing space keeps deeper headings such as "### " inside the text of their section.
  constexpr std::string_view kSeparator = "\n## ";
  std::vector<std::pair<std::string_view, std::string_view>> out;
  std::size_t at = document.find(kSeparator);
  while (at != std::string_view::npos) {
    const std::size_t start = at + kSeparator.size();
    const std::size_t next = document.find(kSeparator, start);
    const std::string_view piece = document.substr(
        start, next == std::string_view::npos ? std::string_view::npos : next - start);
    // Advanced before the skip below; otherwise a piece without a line break would be read again
    // forever.
    at = next;
    const std::size_t line_end = piece.find('\n');
    if (line_end == std::string_view::npos) continue;
    out.emplace_back(text::trim(piece.substr(0, line_end)),
                     trim_line_breaks(piece.substr(line_end + 1)));
  }
  return out;
}

const Table& directives() {
  // A function-local static: concurrent first uses wait for the one initialisation.
  static const Table table = [] {
    Table t;
    // A name that occurs twice keeps its last text, in document order.
    for (std::string_view document : documents())
      for (const auto& [name, text] : entries(document)) t.insert_or_assign(name, text);
    return t;
  }();
  return table;
}

std::optional<std::string_view> find(std::string_view name) {
  const Table& table = directives();
  const auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string built_in(std::string_view name, std::span<const Pair> pairs) {
  return prompt::render_values(find(name).value_or(name), pairs);
}

}  // namespace directives

// Starts with an empty map, not a null pointer, because the other methods dereference it without a
// check.
DirectiveStore::DirectiveStore() : overrides_(std::make_shared<Map>()) {}

void DirectiveStore::set(std::string name, std::string text) {
  // Another holder means the map must be cloned before the write, which leaves that holder with
  // the old one. A sole owner writes in place.
  if (overrides_.use_count() != 1) {
    overrides_ = std::make_shared<Map>(*overrides_);
  } else {
    // Pairs with the release of the last other holder's drop, so its reads come first.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  (*overrides_)[std::move(name)] = std::move(text);
}

std::optional<std::string_view> DirectiveStore::find(std::string_view name) const {
  const auto it = overrides_->find(name);
  if (it == overrides_->end()) return std::nullopt;
  // The view points into the map's own string, so it must not be kept across a later set of the
  // same name.
  return std::string_view(it->second);
}

std::optional<std::string> DirectiveStore::render_override(std::string_view name,
                                                           std::span<const Pair> pairs) const {
  const auto text = find(name);
  if (!text) return std::nullopt;
  return prompt::render_values(*text, pairs);
}

std::string DirectiveStore::render(std::string_view name, std::span<const Pair> pairs) const {
  // Presence decides, not length: an override set to empty text still replaces the built-in one.
  if (auto rendered = render_override(name, pairs)) return std::move(*rendered);
  return directives::built_in(name, pairs);
}

}  // namespace tarnwick::prompts
