/*
 * Turns pages into file text and back, and derives slugs and summaries from free text. Rendering
 * puts a header of single-line values between two "---" lines above the body, and parsing looks
 * for those same marks, so the two must change together. Nothing here checks that a value fits on
 * its header line; callers must see to that before rendering. Saving is the one step that touches
 * the disk.
 */
#include "agents/knowledge/page.hpp"

#include <chrono>

#include <fmt/format.h>

#include "text/text.hpp"

namespace tarnwick::knowledge {

// ---- KnowledgeError ----

KnowledgeError KnowledgeError::invalid(std::string message) {
  return KnowledgeError(Kind::Invalid, std::move(message), {});
}

KnowledgeError KnowledgeError::not_found(std::string slug) {
  return KnowledgeError(Kind::NotFound, std::move(slug), {});
}

KnowledgeError KnowledgeError::io(std::string context, IoError error) {
  return KnowledgeError(Kind::Io, std::move(context), std::move(error));
}

std::string KnowledgeError::message() const {
  switch (kind_) {
    case Kind::Invalid:
      return detail_;
    case Kind::NotFound:
      return fmt::format("Page `{}` not found", detail_);
    case Kind::Io:
      // An Io failure leaves the switch and is put together below from its context and the
      // system's error.
      break;
  }
  return fmt::format("{}: {}", detail_, io_.message());
}

// ---- rendering ----

std::string format_timestamp(std::int64_t seconds) {
  using namespace std::chrono;
  if (seconds < 0) seconds = 0;
  const sys_seconds at{std::chrono::seconds(seconds)};
  // The whole days give the date and the remainder the clock: 1700000000 is 19675 days,
  // 2023-11-14, and 80000 seconds, 22:13:20.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss clock{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

std::string render_page_at(std::int64_t seconds, std::string_view kind,
                           std::string_view description, std::string_view content,
                           const std::vector<std::string>& tags) {
  std::string tag_line;
  // The tag line brings its own leading line feed, so a page without tags gets no blank line in
  // its header.
  if (!tags.empty()) tag_line = fmt::format("\ntags: [{}]", fmt::join(tags, ", "));
  // The body ends with a line feed, and is given one only when it has none: a page read back
  // (its body keeps that line feed) saves as it was read.
  const std::string_view end = content.ends_with('\n') ? "" : "\n";
  return fmt::format("---\ntype: {}\ndescription: {}\ntimestamp: {}{}\n---\n{}{}", kind,
                     description, format_timestamp(seconds), tag_line, content, end);
}

std::string render_page(std::string_view kind, std::string_view description,
                        std::string_view content, const std::vector<std::string>& tags) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // The clock may tick finer than a second, so the count is rounded down to whole seconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since).count();
  return render_page_at(seconds, kind, description, content, tags);
}

std::filesystem::path page_path(const std::filesystem::path& dir, std::string_view slug) {
  return dir / "pages" / (std::string(slug) + ".md");
}

std::expected<void, IoError> Page::save(const std::filesystem::path& dir) const {
  return persistence::write_atomic(page_path(dir, slug),
                                   render_page(kind, description, content, tags));
}

// ---- reading ----

namespace {

// Calls `line(text)` for each line of `s` split at line feeds, a carriage return before the
// line feed dropped.
template <class F>
void for_each_line(std::string_view s, F&& line) {
  // The piece after the last line feed is passed on too, even when empty, so empty text still
  // makes one call.
  while (true) {
    const std::size_t lf = s.find('\n');
    std::string_view piece = s.substr(0, lf);
    if (lf != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
    line(piece);
    if (lf == std::string_view::npos) return;
    s.remove_prefix(lf + 1);
  }
}

std::vector<std::string> parse_tags(std::string_view value) {
  // Brackets are optional and empty items vanish: "[a, b,, ]" and "a, b" both give a and b.
  value = text::trim(value);
  while (value.starts_with('[')) value.remove_prefix(1);
  while (value.ends_with(']')) value.remove_suffix(1);
  std::vector<std::string> tags;
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view piece = text::trim(value.substr(0, comma));
    if (!piece.empty()) tags.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return tags;
}

}  // namespace

ParsedPage parse_page(std::string_view text) {
  ParsedPage page;
  // White space before the header is tolerated. Without a header the content is taken from `text`,
  // so that leading space is kept.
  const std::string_view t = text::trim_start(text);
  // The closing mark must start a line. The search begins at 3, the end of the opening mark, so a
  // header with no lines between the marks is found too.
  const std::size_t close = t.starts_with("---") ? t.find("\n---", 3) : std::string_view::npos;
  if (close == std::string_view::npos) {
    page.content = std::string(text);
    return page;
  }
  // In "---", "type: X", "---", "body", close is 11; skipping four bytes passes the line feed and
  // the mark. Only one further line feed is dropped, so blank lines that open the body survive.
  std::string_view content = t.substr(close + 4);
  if (content.starts_with('\n')) content.remove_prefix(1);
  page.content = std::string(content);

  // Keys may come in any order and a later line wins, also between description and summary, which
  // fill the same field. Other lines, the timestamp among them, are ignored.
  for_each_line(t.substr(3, close - 3), [&](std::string_view raw) {
    const std::string_view line = text::trim(raw);
    auto rest = [&](std::string_view key) {
      return std::string(text::trim(line.substr(key.size())));
    };
    if (line.starts_with("type:")) {
      page.kind = rest("type:");
    } else if (line.starts_with("description:")) {
      page.description = rest("description:");
    } else if (line.starts_with("summary:")) {
      page.description = rest("summary:");
    } else if (line.starts_with("tags:")) {
      page.tags = parse_tags(line.substr(5));
    }
  });
  // A "type:" line without a value has overwritten the default with nothing, so it is put back.
  if (page.kind.empty()) page.kind = std::string(kDefaultKind);
  return page;
}

std::expected<std::string, KnowledgeError> normalize_slug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // decode_at moves pos past the whole character, so é counts once: "Café au Lait!" becomes
    // caf-au-lait.
    char32_t c = text::decode_at(text, pos);
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');  // no leading "-", runs written once
    }
  }
  if (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > kMaxSlugBytes) {
    // The text is plain ASCII by now, so no character is split. With 58 letters, a dash and 5 more
    // letters, the cut at 60 leaves one letter after the dash, and going back to the dash leaves
    // the 58. Without a dash all 60 bytes stay.
    out.resize(kMaxSlugBytes);
    const std::size_t dash = out.rfind('-');
    if (dash != std::string::npos) out.resize(dash);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  if (out.empty()) return std::unexpected(KnowledgeError::invalid("Slug must not be empty"));
  // Normalizing a result again gives the same slug, so stored slugs can be passed back in as
  // requests.
  return out;
}

std::string extract_h1_summary(std::string_view body) {
  std::string summary;
  bool found = false;
  for_each_line(body, [&](std::string_view raw) {
    // for_each_line cannot be stopped early, so the lines after the first heading are passed over
    // here.
    if (found) return;
    const std::string_view line = text::trim(raw);
    if (!line.starts_with("# ")) return;
    summary = std::string(text::trim(line.substr(2)));
    found = true;
  });
  return found ? summary : std::string("(no summary)");
}

}  // namespace tarnwick::knowledge
