#include "prompts/prompt.hpp"

#include "text/text.hpp"

namespace tarnwick::prompts::prompt {

std::expected<std::optional<std::size_t>, ScanError> expression_end(std::string_view text) {
  // Every character the scanner reacts to is ASCII, so scanning bytes is scanning characters:
  // the bytes of a multi-byte character are all skipped as "other".
  std::size_t depth = 0;
  char quote = 0;
  bool nested = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto pair_at = [&](std::size_t at, char c) {
    return at + 1 < n && text[at] == c && text[at + 1] == c;
  };
  while (i < n) {
    const char c = text[i];
    if (nested) {
      if (pair_at(i, '{')) return std::unexpected(ScanError{std::string(kNestedTooDeep)});
      if (pair_at(i, '}')) {
        nested = false;
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    // Checked before quotes: `{{` inside a quoted value opens a nested expression too.
    if (pair_at(i, '{')) {
      nested = true;
      i += 2;
      continue;
    }
    if (quote != 0) {
      if (c == '\\') {
        i += 2;  // the next character is plain, whatever it is
      } else {
        if (c == quote) quote = 0;
        ++i;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth > 0) {
        --depth;
      } else if (i + 1 < n && text[i + 1] == '}') {
        return std::optional<std::size_t>(i);
      }
    }
    ++i;
  }
  if (nested) return std::unexpected(ScanError{std::string(kUnclosedNested)});
  return std::optional<std::size_t>();
}

std::optional<std::size_t> escape_end(std::string_view text) {
  const std::size_t at = text.find("}}}}");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<std::string_view> find_pair(std::span<const Pair> pairs, std::string_view name) {
  for (const Pair& p : pairs)
    if (p.name == name) return p.value;
  return std::nullopt;
}

namespace {

// The rendered text, or none when the template does not scan.
std::optional<std::string> try_render(std::string_view tmpl, const Lookup& lookup) {
  std::string out;
  out.reserve(tmpl.size());
  const auto walked =
      walk_template(tmpl, out, [&](std::string_view name, std::string_view whole, std::string& o) {
        const auto value = lookup(name);
        o += value ? *value : whole;
        return true;
      });
  if (!walked) return std::nullopt;
  return out;
}

}  // namespace

std::string render_values(std::string_view template_text, const Lookup& lookup) {
  if (auto out = try_render(template_text, lookup)) return std::move(*out);
  return std::string(template_text);
}

std::string render_values(std::string_view template_text, std::span<const Pair> pairs) {
  return render_values(template_text,
                       [pairs](std::string_view name) { return find_pair(pairs, name); });
}

}  // namespace tarnwick::prompts::prompt
