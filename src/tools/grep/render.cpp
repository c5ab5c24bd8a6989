/*
 * Turns collected search results into one JSON object and wraps its compact text in a finished
 * tool-call event. A renderer gets its window from `page_of`, fills the members its mode needs
 * into `base_object` and lets `note_pagination` report what the page left out. Content mode starts
 * from raw printer text, which is decoded and split into lines before paging.
 */
#include "tools/grep/render.hpp"

#include <algorithm>
#include <limits>

#include "json/json.hpp"
#include "text/text.hpp"

namespace tarnwick::tools::grep {

namespace {

// The result object's fixed members for `mode`.
Json base_object(OutputMode mode) {
  // Members a mode does not fill keep these values: count results carry an empty `filenames`,
  // content results also a zero `numFiles`.
  Json object = Json::object();
  object["mode"] = std::string(to_string(mode));
  object["filenames"] = Json::array();
  object["numFiles"] = std::uint64_t{0};
  return object;
}

std::string join_lines(const std::vector<std::string_view>& lines, Page page) {
  std::string out;
  for (std::size_t i = page.start; i < page.end; ++i) {
    if (i > page.start) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

Page page_of(std::size_t n, std::uint64_t head_limit, std::uint64_t offset) {
  Page page;
  // Clamping in 64 bits before the cast keeps `start` at or below `n`, so the subtraction below
  // cannot wrap. The limit is compared with what is left, so a huge one cannot overflow. With n 10
  // and offset 8, a limit of 5 gives 8 to 10; a limit of 1 gives 8 to 9 and `remained`.
  page.start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, n));
  if (head_limit == 0) {
    page.end = n;
    return page;
  }
  std::size_t rest = n - page.start;
  page.remained = rest > head_limit;
  page.end = page.remained ? page.start + static_cast<std::size_t>(head_limit) : n;
  return page;
}

void note_pagination(Json& object, std::uint64_t head_limit, std::uint64_t offset, bool remained) {
  if (remained) object["appliedLimit"] = head_limit;
  if (offset != 0) object["appliedOffset"] = offset;
}

Event object_result(const Json& object) {
  return Event::tool_call_finished(json::compact(object));
}

Event render_files(const std::vector<std::string>& names, const Query& query,
                   const std::vector<std::string>& notes) {
  Page page = page_of(names.size(), query.head_limit, query.offset);
  Json object = base_object(OutputMode::FilesWithMatches);
  Json& filenames = object["filenames"];
  for (std::size_t i = page.start; i < page.end; ++i) filenames.push_back(names[i]);
  object["numFiles"] = static_cast<std::uint64_t>(page.end - page.start);
  if (!notes.empty()) object["notes"] = notes;
  note_pagination(object, query.head_limit, query.offset, page.remained);
  return object_result(object);
}

Event render_count(const std::vector<CountEntry>& entries, const Query& query,
                   const std::vector<std::string>& notes) {
  Page page = page_of(entries.size(), query.head_limit, query.offset);
  Json object = base_object(OutputMode::Count);
  std::string content;
  std::uint64_t sum = 0;
  for (std::size_t i = page.start; i < page.end; ++i) {
    if (i > page.start) content.push_back('\n');
    content += entries[i].first;
    content.push_back(':');
    content += std::to_string(entries[i].second);
    // Saturating sum over the page's entries: only the room left below the maximum is added, so
    // the total sticks there instead of wrapping.
    std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - sum;
    sum += std::min(room, entries[i].second);
  }
  object["content"] = std::move(content);
  object["numFiles"] = static_cast<std::uint64_t>(page.end - page.start);
  object["numMatches"] = sum;
  if (!notes.empty()) object["notes"] = notes;
  note_pagination(object, query.head_limit, query.offset, page.remained);
  return object_result(object);
}

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", "\n" gives
// one empty line, and empty text gives none.
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

Event render_content(std::string_view text, const Query& query, bool cut) {
  // Declared out here because `source` and the line views may point into it until the content is
  // joined.
  std::string decoded;
  std::string_view source = text;
  if (!text::is_valid_utf8(text)) {
    decoded = text::lossy_utf8(text);
    source = decoded;
  }
  std::vector<std::string_view> lines = output_lines(source);
  Page page = page_of(lines.size(), query.head_limit, query.offset);
  Json object = base_object(OutputMode::Content);
  object["content"] = join_lines(lines, page);
  std::uint64_t returned = page.end - page.start;
  object["numLines"] = returned;
  // An unlimited page never sets `remained`, so a search stopped at the ceiling has to report its
  // limit here.
  if (cut && query.head_limit == 0) {
    object["appliedLimit"] = returned;
    if (query.offset != 0) object["appliedOffset"] = query.offset;
  } else {
    note_pagination(object, query.head_limit, query.offset, page.remained);
  }
  return object_result(object);
}

}  // namespace tarnwick::tools::grep
