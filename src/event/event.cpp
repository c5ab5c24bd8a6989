/*
 * Builds events, writes them as one-line JSON records and reads them back. The named constructors
 * fill only the name and, for some kinds, the data; task, agent, time and label come later through
 * the setters and stamp. write_line and to_json give the same record and must change together;
 * from_json is their counterpart, which read calls after parsing the text. The predicates at the
 * end judge an event by its name alone.
 */
#include "event/event.hpp"

#include <charconv>

#include <fmt/format.h>

#include "json/json.hpp"

namespace tarnwick {

Event::Event(std::string name) : name_(std::move(name)) {}

Event Event::run_started() {
  return Event(std::string(event_names::kRunStarted));
}
Event Event::task_created() {
  return Event(std::string(event_names::kTaskCreated));
}
Event Event::task_started() {
  return Event(std::string(event_names::kTaskStarted));
}
Event Event::task_finished() {
  return Event(std::string(event_names::kTaskFinished));
}
Event Event::task_failed() {
  return Event(std::string(event_names::kTaskFailed));
}
Event Event::turn_started() {
  return Event(std::string(event_names::kTurnStarted));
}
Event Event::knowledge_listed() {
  return Event(std::string(event_names::kKnowledgeListed));
}

Event Event::prompt_render_failed(std::string expression, std::string message) {
  Event e{std::string(event_names::kPromptRenderFailed)};
  e.data_ = Json{{"expression", std::move(expression)}, {"message", std::move(message)}};
  return e;
}

Event Event::tool_call_finished(std::string output) {
  Event e{std::string(event_names::kToolCallFinished)};
  e.data_ = Json{{"output", std::move(output)}};
  return e;
}

Event Event::tool_call_failed(std::string message) {
  Event e{std::string(event_names::kToolCallFailed)};
  e.data_ = Json{{"kind", "execution_failed"}, {"message", std::move(message)}};
  return e;
}

// A directive or label that is not set leaves its key out instead of giving null; from_json reads
// an absent key as none, so the value comes back the same.
Json Event::to_json() const {
  Json j = Json::object();
  j["agent_id"] = agent_id_;
  j["created_at"] = created_at_;
  j["data"] = data_;
  if (directive_) j["directive"] = *directive_;
  if (label_) j["label"] = *label_;
  j["name"] = name_;
  j["task_id"] = task_id_;
  return j;
}

// Written member by member in sorted key order: the same bytes as writing `to_json()`
// compactly, without building the document.
void Event::write_line(std::string& out) const {
  // write_string supplies the quotes around text values, so the literals here quote only the keys.
  // `out` is appended to, so a caller that reuses a buffer has to clear it first.
  out += "{\"agent_id\":";
  json::write_string(out, agent_id_);
  out += ",\"created_at\":";
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion cannot run
  // out of room and ec needs no check.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, created_at_);
  out.append(digits, end);
  out += ",\"data\":";
  json::write_compact(out, data_);
  if (directive_) {
    out += ",\"directive\":";
    json::write_string(out, *directive_);
  }
  if (label_) {
    out += ",\"label\":";
    json::write_string(out, *label_);
  }
  out += ",\"name\":";
  json::write_string(out, name_);
  out += ",\"task_id\":";
  json::write_string(out, task_id_);
  out.push_back('}');
}

std::string Event::to_line() const {
  std::string out;
  write_line(out);
  return out;
}

namespace {

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json::describe(found), expected);
}

// Removes `key` from `obj` and hands its value over, if present.
std::optional<Json> take(Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element and invalidates the iterator.
  Json v = std::move(*it);
  obj.erase(it);
  return v;
}

// Absent or null: none; text: the text; anything else fails.
std::expected<std::optional<std::string>, EventReadError> take_optional_string(
    Json& obj, std::string_view key) {
  auto v = take(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(EventReadError{invalid_type(*v, "a string")});
  return std::optional<std::string>(std::move(v->get_ref<std::string&>()));
}

// Absent: the default; text: the text; anything else (null included) fails.
std::expected<std::string, EventReadError> take_or(Json& obj, std::string_view key,
                                                   std::string fallback) {
  auto v = take(obj, key);
  if (!v) return fallback;
  if (!v->is_string()) return std::unexpected(EventReadError{invalid_type(*v, "a string")});
  return std::move(v->get_ref<std::string&>());
}

}  // namespace

// Takes the fields out of its own copy of the object, so that what remains are the keys no field
// claimed. The legacy branch uses that rest as the data, hence the common fields must be taken
// before it. The first field that fails ends the read with its message.
std::expected<Event, EventReadError> Event::from_json(Json obj) {
  if (!obj.is_object()) return std::unexpected(EventReadError{invalid_type(obj, "a map")});
  // A placeholder name; both branches below set the real one before the event is returned.
  Event e{std::string()};

  if (auto v = take(obj, "created_at")) {
    // An absent time leaves 0, but null fails. Both integer kinds are accepted: a signed 5 becomes
    // 5, while -1 gets the "invalid value" text and 5.0 or "5" the "invalid type" one.
    if (v->is_number_unsigned()) {
      e.created_at_ = v->get<std::uint64_t>();
    } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      e.created_at_ = static_cast<std::uint64_t>(v->get<std::int64_t>());
    } else if (v->is_number_integer()) {
      return std::unexpected(
          EventReadError{fmt::format("invalid value: {}, expected u64", json::describe(*v))});
    } else {
      return std::unexpected(EventReadError{invalid_type(*v, "u64")});
    }
  }
  auto directive = take_optional_string(obj, "directive");
  if (!directive) return std::unexpected(directive.error());
  e.directive_ = std::move(*directive);
  auto agent_id = take_or(obj, "agent_id", "");
  if (!agent_id) return std::unexpected(agent_id.error());
  e.agent_id_ = std::move(*agent_id);
  auto task_id = take_or(obj, "task_id", "");
  if (!task_id) return std::unexpected(task_id.error());
  e.task_id_ = std::move(*task_id);
  auto label = take_optional_string(obj, "label");
  if (!label) return std::unexpected(label.error());
  e.label_ = std::move(*label);

  // With "name" present, keys that are still left after "data" is taken, "event" among them, are
  // dropped.
  if (auto name = take(obj, "name")) {
    if (!name->is_string()) return std::unexpected(EventReadError{invalid_type(*name, "a string")});
    e.name_ = std::move(name->get_ref<std::string&>());
    auto data = take(obj, "data");
    // Only an absent "data" becomes {}; null or a bare number is kept as it stands.
    e.data_ = data ? std::move(*data) : Json::object();
    return e;
  }

  // Legacy form: the name under "event", the data as the remaining keys.
  auto name = take(obj, "event");
  if (!name) return std::unexpected(EventReadError{"missing field `event`"});
  if (!name->is_string()) return std::unexpected(EventReadError{invalid_type(*name, "a string")});
  e.name_ = std::move(name->get_ref<std::string&>());
  // A lone "data" key is unwrapped: {"event":"x","data":{"a":1}} gives {"a":1}. With another key
  // beside it, as in {"event":"x","data":1,"b":2}, it is a loose key like the rest and the data
  // becomes {"data":1,"b":2}. With no keys left the data is {}.
  if (obj.size() == 1 && obj.contains("data")) {
    e.data_ = std::move(obj["data"]);
  } else {
    e.data_ = std::move(obj);
  }
  return e;
}

std::expected<Event, EventReadError> Event::read(std::string_view text) {
  // The record's own object holds the data one level down: a data value at the limit reads.
  auto parsed = json::parse(text, json::kMaxDepth + 1);
  if (!parsed) return std::unexpected(EventReadError{parsed.error().message()});
  return from_json(std::move(*parsed));
}

// The data is compared only when the six other fields match. The time is one of them, so the same
// event stamped at two different times is not equal.
bool operator==(const Event& a, const Event& b) {
  return a.name_ == b.name_ && a.directive_ == b.directive_ && a.task_id_ == b.task_id_ &&
         a.agent_id_ == b.agent_id_ && a.label_ == b.label_ && a.created_at_ == b.created_at_ &&
         json::equal(a.data_, b.data_);
}

namespace tessary {

// Holds the names of is_recorded_failure_name plus "task_failed". The two lists are separate, so a
// new failure name has to be added to both.
bool is_failure(const Event& event) {
  const std::string& n = event.name();
  return n == event_names::kTaskFailed || n == event_names::kRequestFailed ||
         n == event_names::kToolCallFailed || n == event_names::kKnowledgeFailed ||
         n == event_names::kCompactionFailed || n == event_names::kPromptRenderFailed;
}

bool is_recorded_failure(const Event& event) {
  return is_recorded_failure_name(event.name());
}

bool is_recorded_failure_name(std::string_view n) {
  return n == event_names::kRequestFailed || n == event_names::kToolCallFailed ||
         n == event_names::kKnowledgeFailed || n == event_names::kCompactionFailed ||
         n == event_names::kPromptRenderFailed;
}

bool is_task_event(const Event& event) {
  const std::string& n = event.name();
  return n == event_names::kTaskStarted || n == event_names::kTaskFinished ||
         n == event_names::kTaskFailed;
}

}  // namespace tessary
}  // namespace tarnwick
