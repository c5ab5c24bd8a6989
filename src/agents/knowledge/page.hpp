// Knowledge pages: the `Page` value, its file format, slugs, and the failure type of every
// knowledge operation.
//
// A page file is a small front-matter header followed by the markdown body:
//
//   ---
//   type: <kind>
//   description: <description>
//   timestamp: 2023-11-14T22:13:20Z
//   tags: [a, b]            (only with at least one tag)
//   ---
//   <content>
//
// `render_page` writes values exactly as given (the store cleans them first, see
// store.hpp), and ends the content with a line feed when it has none; `parse_page` is
// tolerant and reads any text, so hand-made files open too. The content read back keeps that
// line feed, so a page read and saved again is stored as it was.
// Everything here is a pure text function except `Page::save`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/persistence.hpp"

namespace tarnwick::knowledge {

inline constexpr std::string_view kDefaultKind = "Knowledge";
inline constexpr std::size_t kMaxSlugBytes = 60;

// The failure of a knowledge operation; `message()` is the display text.
class KnowledgeError {
 public:
  enum class Kind { Invalid, NotFound, Io };

  // A refused input; the message is shown as it is.
  static KnowledgeError invalid(std::string message);
  // No page of this (normalized) slug: "Page `{}` not found".
  static KnowledgeError not_found(std::string slug);
  // A file operation that failed: "{context}: {error}".
  static KnowledgeError io(std::string context, IoError error);

  Kind kind() const { return kind_; }
  // The message of Invalid, the slug of NotFound, the context text of Io.
  const std::string& detail() const { return detail_; }
  // The I/O error of Io (empty otherwise).
  const IoError& io_error() const { return io_; }
  std::string message() const;

 private:
  KnowledgeError(Kind kind, std::string detail, IoError io)
      : kind_(kind), detail_(std::move(detail)), io_(std::move(io)) {}
  Kind kind_;
  std::string detail_;
  IoError io_;
};

// A page as read from its file; the slug comes from the caller.
struct ParsedPage {
  std::string kind = std::string(kDefaultKind);
  std::string description;
  std::string content;
  std::vector<std::string> tags;
  bool operator==(const ParsedPage&) const = default;
};

// One knowledge page. A stored page's slug is normalized and names its file.
struct Page {
  std::string slug;
  std::string kind = std::string(kDefaultKind);
  std::string description;
  std::string content;
  std::vector<std::string> tags;

  // Renders the page (time-stamped now) and writes it whole to `page_path(dir, slug)`,
  // creating missing folders. Validates nothing; the write's error is returned unchanged.
  std::expected<void, IoError> save(const std::filesystem::path& dir) const;

  bool operator==(const Page&) const = default;
};

// The page file text, time-stamped now.
std::string render_page(std::string_view kind, std::string_view description,
                        std::string_view content, const std::vector<std::string>& tags);
// The same with a given time in seconds since the Unix epoch.
std::string render_page_at(std::int64_t seconds, std::string_view kind,
                           std::string_view description, std::string_view content,
                           const std::vector<std::string>& tags);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, the year padded to at least four digits; a time before the
// epoch gives 1970-01-01T00:00:00Z.
std::string format_timestamp(std::int64_t seconds);

// Reads any text as a page: the front matter when there is one, else the defaults with the
// whole text as content.
ParsedPage parse_page(std::string_view text);

// The slug rule: ASCII letters lowered, every other character outside a-z and 0-9 (a whole
// multi-byte character included) one "-", runs of "-" joined, none leading or trailing, at
// most 60 bytes cut back to the last "-" within them. Nothing left: Invalid "Slug must not
// be empty".
std::expected<std::string, KnowledgeError> normalize_slug(std::string_view text);

// The text of the body's first level-one heading ("# " after trimming), trimmed; else
// "(no summary)".
std::string extract_h1_summary(std::string_view body);

// <dir>/pages/<slug>.md, the slug used as given.
std::filesystem::path page_path(const std::filesystem::path& dir, std::string_view slug);

}  // namespace tarnwick::knowledge

namespace tarnwick {
using knowledge::KnowledgeError;
using knowledge::Page;
}  // namespace tarnwick
