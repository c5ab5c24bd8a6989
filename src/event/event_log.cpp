/*
 * Appends events to a directory's log and reads them back line by line. Each line goes through
 * LineParser::read, which fills a LineView from a fast simdjson parse or, where that does not
 * serve, from an Event made by the full reader. The view borrows from the parser and holds only
 * until the next read; event() makes an owning copy. Lines that cannot be read are passed over:
 * the directory scans do so silently, while for_each_in_text counts them.
 */
#include "event/event_log.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tarnwick::event_log {

namespace {

namespace dom = simdjson::dom;

static_assert(persistence::kLinePadding >= simdjson::SIMDJSON_PADDING,
              "lines handed out by for_each_line must be readable as far as the parser reads");

// The reader's number kinds: non-negative integers unsigned, negative ones signed, the rest
// floating point. The element comes from a parse bounded to the record's depth.
Json to_json(dom::element e) {
  // Each case runs only for its own type, so the unchecked accessors cannot fail.
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      Json out = Json::array();
      // Held by value: the result wrapper the accessor returns is a temporary.
      const dom::array items = e.get_array().value_unsafe();
      for (dom::element item : items) out.push_back(to_json(item));
      return out;
    }
    case dom::element_type::OBJECT: {
      Json out = Json::object();
      const dom::object members = e.get_object().value_unsafe();
      // A key given twice keeps its last value, as the reader keeps it.
      for (dom::key_value_pair member : members)
        out[std::string(member.key)] = to_json(member.value);
      return out;
    }
    case dom::element_type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      // simdjson reports an integer that fits 64 signed bits as INT64 even when it is not
      // negative, so 5 is made unsigned here and -5 stays signed.
      if (v >= 0) return Json(static_cast<std::uint64_t>(v));
      return Json(v);
    }
    case dom::element_type::UINT64:
      return Json(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE:
      return Json(e.get_double().value_unsafe());
    case dom::element_type::STRING:
      return Json(std::string(e.get_string().value_unsafe()));
    case dom::element_type::BOOL:
      return Json(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE:
      break;
  }
  return Json();
}

const Json& empty_object() {
  // Static, so the reference handed out by LineView::data outlives the call.
  static const Json empty = Json::object();
  return empty;
}

}  // namespace

// ---- writing ----

std::expected<void, IoError> append(const std::filesystem::path& dir, const Event& event) {
  std::string line;
  event.write_line(line);
  return persistence::append_line(persistence::events_path(dir), line);
}

std::expected<void, IoError> Writer::append(const std::filesystem::path& dir, const Event& event,
                                            std::uint64_t now) {
  // The directories are compared as text, so another spelling of the same one reopens the file.
  bool reopen = !file_.is_open() || dir.native() != dir_.native();
  // A log removed or replaced from outside is noticed within a tenth of a second.
  if (!reopen && (now >= looked_at_ + 100 || now < looked_at_)) {
    // With the last look at 1000, a call at 1050 goes on with the open file, one at 1100 looks
    // again, and so does one at 900, where the clock has gone back.
    looked_at_ = now;
    reopen = !file_.still_at(path_);
  }
  if (reopen) {
    // Closed before the new open, so that after a failure the next call finds no open file and
    // tries again instead of writing to the old one.
    file_.close();
    dir_ = dir;
    path_ = persistence::events_path(dir);
    looked_at_ = now;
    auto opened = persistence::AppendFile::open(path_);
    if (!opened) return std::unexpected(std::move(opened.error()));
    file_ = std::move(*opened);
  }
  line_.clear();
  event.write_line(line_);
  // The newline joins the record in the buffer, so both go out in one append call.
  line_.push_back('\n');
  return file_.append(line_);
}

// ---- reading ----

struct LineParser::State {
  // Owns the memory behind the elements and strings of the latest parse; the next parse reuses it.
  dom::parser parser;
  dom::element data;
  std::optional<Event> whole;
  // Stays false when the parser cannot allocate; each non-empty line then goes to the full reader.
  bool ready = false;
};

LineParser::LineParser() : state_(std::make_unique<State>()) {
  // The record's own object plus a data value at the reader's limit.
  state_->ready = state_->parser.allocate(4096, json::kMaxDepth + 1) == simdjson::SUCCESS;
}

LineParser::~LineParser() = default;

// On false the view may be partly filled and must not be used. `padded` is the caller's promise
// that the bytes after the line can be read as far as the parser needs; without it the parser
// works on a padded copy.
bool LineParser::read(std::string_view line, bool padded, LineView& view) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  view = LineView();
  state_->whole.reset();
  if (line.empty()) return false;

  dom::element root;
  const bool parsed =
      state_->ready &&
      state_->parser.parse(line.data(), line.size(), !padded).get(root) == simdjson::SUCCESS;
  dom::object members;
  if (parsed && root.get_object().get(members) == simdjson::SUCCESS) {
    // The last of a key given twice counts, as for the full reader.
    std::optional<dom::element> name, created, directive, agent, task, label, data;
    for (dom::key_value_pair m : members) {
      if (m.key == "name")
        name = m.value;
      else if (m.key == "created_at")
        created = m.value;
      else if (m.key == "directive")
        directive = m.value;
      else if (m.key == "agent_id")
        agent = m.value;
      else if (m.key == "task_id")
        task = m.value;
      else if (m.key == "label")
        label = m.value;
      else if (m.key == "data")
        data = m.value;
    }
    // Without "name" the line is in the legacy form, which the full reader reads.
    if (name) {
      // An absent field passes and stays empty, but null fails; optional_text below takes null as
      // absent. These are the rules of take_or and take_optional_string, so both readers accept
      // the same lines.
      auto text = [](const std::optional<dom::element>& e, std::string_view& out) {
        if (!e) return true;
        return e->get_string().get(out) == simdjson::SUCCESS;
      };
      auto optional_text = [](const std::optional<dom::element>& e,
                              std::optional<std::string_view>& out) {
        if (!e || e->is_null()) return true;
        std::string_view v;
        if (e->get_string().get(v) != simdjson::SUCCESS) return false;
        out = v;
        return true;
      };
      if (!text(name, view.name_)) return false;
      if (!text(agent, view.agent_id_) || !text(task, view.task_id_)) return false;
      if (!optional_text(directive, view.directive_) || !optional_text(label, view.label_))
        return false;
      // A negative or fractional time fails the line, as it does in from_json.
      if (created) {
        if (created->is_uint64()) {
          view.created_at_ = created->get_uint64().value_unsafe();
        } else if (created->is_int64() && created->get_int64().value_unsafe() >= 0) {
          view.created_at_ = static_cast<std::uint64_t>(created->get_int64().value_unsafe());
        } else {
          return false;
        }
      }
      if (data) {
        // Copied into the state because the view keeps a pointer to it, and the local ends with
        // this call.
        state_->data = *data;
        view.data_element_ = &state_->data;
      }
      return true;
    }
  } else if (parsed) {
    return false;  // JSON, but not an object: not an event
  }
  // What the fast reader does not take (the legacy form, integers beyond 64 bits, and text
  // that is not JSON at all) goes to the full reader, which has the last word.
  auto event = Event::read(line);
  if (!event) return false;
  state_->whole = std::move(*event);
  // The views set below point into this event, which stays in the state until the next read.
  const Event& e = *state_->whole;
  view.name_ = e.name();
  view.task_id_ = e.task_id();
  view.agent_id_ = e.agent_id();
  if (e.label()) view.label_ = *e.label();
  if (e.directive()) view.directive_ = *e.directive();
  view.created_at_ = e.created_at();
  view.whole_ = &e;
  return true;
}

const Json& LineView::data() const {
  if (whole_ != nullptr) return whole_->data();
  if (data_element_ == nullptr) return empty_object();
  // Converted on the first call and kept, so a visitor that does not ask for the data does not pay
  // for it. The first call has to come before the parser's next read, which reuses the element's
  // memory.
  if (!data_) data_ = to_json(*static_cast<const dom::element*>(data_element_));
  return *data_;
}

Event LineView::event() const {
  if (whole_ != nullptr) return *whole_;
  Event e{std::string(name_)};
  e.task_id(std::string(task_id_)).agent_id(std::string(agent_id_));
  if (directive_) e.directive(std::string(*directive_));
  std::optional<std::string> label;
  if (label_) label = std::string(*label_);
  e.stamp(created_at_, std::move(label));
  // A value that data() has already converted is copied; otherwise the conversion goes straight
  // into the event. With no data on the line the event keeps its default {}.
  if (data_) {
    e.data(*data_);
  } else if (data_element_ != nullptr) {
    e.data(to_json(*static_cast<const dom::element*>(data_element_)));
  }
  return e;
}

std::expected<void, IoError> scan(const std::filesystem::path& dir,
                                  const std::function<bool(const LineView&)>& visit) {
  const auto path = persistence::events_path(dir);
  // A log whose metadata cannot be read counts as empty: success without a visit.
  if (!persistence::metadata_readable(path)) return {};
  LineParser parser;
  LineView view;
  return persistence::for_each_line(path, [&](std::string_view line) {
    if (!parser.read(line, true, view)) return true;
    return visit(view);
  });
}

// Accepts only text that a JSON string can hold byte for byte. Quotes, backslashes and control
// characters must be escaped there and other characters beyond ASCII may be, so a byte search for
// them could miss.
bool needle_text(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
}

std::expected<void, IoError> scan(const std::filesystem::path& dir,
                                  const std::vector<std::string>& needles,
                                  const std::function<bool(const LineView&)>& visit) {
  std::vector<std::string> quoted;
  // With its quotes a needle matches a whole string: "task-7" does not hit "task-70". Needles that
  // fail needle_text are dropped, and a hit may sit in any key or value, so visit still has to
  // check the fields itself.
  for (const auto& n : needles)
    if (needle_text(n)) quoted.push_back('"' + n + '"');
  if (quoted.empty()) return scan(dir, visit);
  const auto path = persistence::events_path(dir);
  if (!persistence::metadata_readable(path)) return {};
  LineParser parser;
  LineView view;
  return persistence::for_each_line(path, [&](std::string_view line) {
    const bool holds_all = std::all_of(quoted.begin(), quoted.end(), [&](const std::string& q) {
      return ::memmem(line.data(), line.size(), q.data(), q.size()) != nullptr;
    });
    if (!holds_all && std::memchr(line.data(), '\\', line.size()) == nullptr) return true;
    if (!parser.read(line, true, view)) return true;
    return visit(view);
  });
}

// Lines are read as unpadded, since nothing is known about the bytes after `text`. Blank lines
// count as skipped: a broken line followed by two newlines gives 2, as the final newline starts no
// further line.
std::size_t for_each_in_text(std::string_view text, const std::function<void(Event)>& visitor) {
  LineParser parser;
  LineView view;
  std::size_t skipped = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!parser.read(line, false, view)) {
      ++skipped;
      continue;
    }
    visitor(view.event());
  }
  return skipped;
}

// Hands each readable line over as an Event of its own, which the visitor may keep after the scan.
std::expected<void, IoError> for_each_event(const std::filesystem::path& dir,
                                            const std::function<void(Event)>& visitor) {
  return scan(dir, [&](const LineView& view) {
    visitor(view.event());
    return true;
  });
}

}  // namespace tarnwick::event_log
