/*
 * Turns a task's replies into two renderings, JSON text and an HTML page, and writes both under a
 * "trajectories" folder. A trajectory is built from a task and then saved: saving checks the id,
 * renders the JSON, writes it, and only then renders and writes the page. The id becomes part of
 * both file names, so the check has to come before either path is used. Text values reach the page
 * through one escaping helper, which also repairs bad UTF-8.
 */
#include "agents/tasks/trajectory.hpp"

#include <utility>

#include <fmt/format.h>

#include "json/json.hpp"
#include "text/text.hpp"

namespace tarnwick {

namespace {

// "&" first, so the entities added for "<" and ">" are not escaped again.
void append_escaped(std::string& out, std::string_view value) {
  // Declared outside the `if` because `value` is pointed at it and the loop below still reads from
  // it.
  std::string repaired;
  if (!text::is_valid_utf8(value)) {
    repaired = text::lossy_utf8(value);
    value = repaired;
  }
  // One pass over the input that never looks at its own output, so "a<&" becomes "a&lt;&amp;".
  // Quotes pass through unchanged, which makes the result fit for element text but not for an
  // attribute value.
  for (char ch : value) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(ch);
    }
  }
}

// clang-format off
constexpr std::string_view kHead =
    "<!doctype html><html><head><meta charset=\"utf-8\">\n"
    "<style>\n"
    "  body{font:14px/1.5 ui-monospace,monospace;max-width:60rem;margin:2rem auto;background:#0d1117;color:#c9d1d9}\n"
    "  .turn{border-left:4px solid;padding:.5rem 1rem;margin:1rem 0;border-radius:6px;background:#161b22}\n"
    "  .user{border-color:#3fb950}.assistant{border-color:#58a6ff}.system{border-color:#8b949e}\n"
    "  .role{display:inline-block;font-weight:700;text-transform:uppercase;font-size:.72rem;letter-spacing:.06em;padding:.15rem .55rem;border-radius:999px;margin-bottom:.5rem;color:#0d1117}\n"
    "  .user .role{background:#3fb950}.assistant .role{background:#58a6ff}.system .role{background:#8b949e}\n"
    "  .think{color:#8b949e;font-style:italic}\n"
    "  details{margin:.5rem 0}summary{cursor:pointer;color:#d29922}\n"
    "  pre{white-space:pre-wrap;overflow-x:auto;margin:.5rem 0}\n"
    "</style></head><body>\n";
// clang-format on

void append_item(std::string& out, const ReplyContent& item) {
  // The kinds are tried in turn and the first match writes the item; content of a kind not listed
  // here adds nothing to the page.
  if (auto* c = item.get_if<ReplyContent::Text>()) {
    out += "<pre>";
    append_escaped(out, c->text);
    out += "</pre>\n";
  } else if (auto* c = item.get_if<ReplyContent::ToolUse>()) {
    out += "<details><summary>&rarr; ";
    append_escaped(out, c->name);
    out += "</summary><pre>";
    append_escaped(out, json::pretty(c->input));
    out += "</pre></details>\n";
  } else if (auto* c = item.get_if<ReplyContent::ToolResult>()) {
    out += "<details><summary>&larr; ";
    out += c->succeeded ? "ok" : "err";
    out += "</summary><pre>";
    append_escaped(out, c->content);
    // The path goes through the same repair as other text, so one that is not valid UTF-8 still
    // shows on the page although it makes `to_json_text` fail.
    if (c->path) {
      out += "\n\nFull output: ";
      append_escaped(out, c->path->native());
    }
    out += "</pre></details>\n";
  } else if (auto* c = item.get_if<ReplyContent::Thinking>()) {
    out += "<pre class=\"think\">";
    append_escaped(out, c->thinking);
    out += "</pre>\n";
  } else if (item.get_if<ReplyContent::RedactedThinking>()) {
    out += "<pre class=\"think\">redacted thinking</pre>\n";
  }
}

}  // namespace

// Agent "scout" on task "t7" gives the id "scout-t7". The id is not checked here; `save` does
// that.
Trajectory Trajectory::from_task(std::string_view agent_id, std::optional<std::string> model,
                                 const Task& task) {
  return Trajectory{fmt::format("{}-{}", agent_id, task.id()), std::move(model), task.replies()};
}

// Laid out by hand around the replies' own JSON. Without a model the key is left out rather than
// written as null.
std::expected<std::string, ReplyWriteError> Trajectory::to_json_text() const {
  std::string out = "{\n  \"id\": ";
  json::write_string(out, id);
  if (model) {
    out += ",\n  \"model\": ";
    json::write_string(out, *model);
  }
  out += ",\n  \"replies\": ";
  if (replies.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (std::size_t i = 0; i < replies.size(); ++i) {
      auto reply = replies[i].to_pretty();
      // One reply that cannot be written discards the text built so far, so a caller never gets a
      // partial document.
      if (!reply) return std::unexpected(reply.error());
      if (i) out.push_back(',');
      // Each reply sits two levels deep (object, array): indent its lines by four spaces.
      out += "\n    ";
      // JSON strings hold a line break only as an escape, so a raw newline here is layout and can
      // be indented without changing a value.
      for (char ch : *reply) {
        out.push_back(ch);
        if (ch == '\n') out += "    ";
      }
    }
    out += "\n  ]";
  }
  out += "\n}";
  return out;
}

std::string Trajectory::to_html() const {
  std::string out(kHead);
  out += "<h1>";
  append_escaped(out, id);
  out += "</h1>\n";
  if (model) {
    out += "<p class=\"model\">model: ";
    append_escaped(out, *model);
    out += "</p>\n";
  }
  for (const Reply& reply : replies) {
    // The author's word is one of three fixed words, safe inside the attribute.
    const std::string_view author = to_string(reply.author);
    out += fmt::format("<div class=\"turn {}\"><div class=\"role\">{}</div>\n", author, author);
    for (const ReplyContent& item : reply.content) append_item(out, item);
    out += "</div>\n";
  }
  out += "</body></html>\n";
  return out;
}

std::expected<void, IoError> Trajectory::save(const std::filesystem::path& dir) const {
  if (!trajectory::is_safe_id(id)) {
    // Quoted as a JSON string so that a NUL or other control character in the id shows as an
    // escape in the message.
    std::string quoted;
    json::write_string(quoted, id);
    return std::unexpected(IoError::other(fmt::format(
        "invalid trajectory id {}: it must be a single file name, not empty and without \"/\", "
        "\"\\\" or NUL",
        quoted)));
  }
  // Rendered in full before the first write, so a reply that cannot be written leaves both files
  // untouched.
  auto text = to_json_text();
  if (!text) return std::unexpected(IoError::other(text.error().message()));
  if (auto written = persistence::write_atomic(trajectory::trajectory_path(dir, id), *text);
      !written) {
    return written;
  }
  return persistence::write_atomic(trajectory::page_path(dir, id), to_html());
}

namespace trajectory {

// The id is not checked here or in `page_path`. Appending an absolute path with `/` drops what
// stands to its left, so an id starting with "/" would leave `dir`; test it with `is_safe_id`
// first.
std::filesystem::path trajectory_path(const std::filesystem::path& dir, std::string_view id) {
  return dir / "trajectories" / fmt::format("{}.json", id);
}

std::filesystem::path page_path(const std::filesystem::path& dir, std::string_view id) {
  // Built from the id rather than with `replace_extension`, which treats a name that starts
  // with a dot and has no other dot as having no extension.
  return dir / "trajectories" / fmt::format("{}.html", id);
}

bool is_safe_id(std::string_view id) {
  // The explicit length 3 keeps the NUL in the set, since a view made from the bare literal would
  // end before it. An id of ".." passes, because the added suffix turns it into the ordinary name
  // "...json".
  return !id.empty() && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace trajectory

}  // namespace tarnwick
