/*
 * Scans the text and thinking blocks of a finished model response for tool calls written out as
 * tags, and reconciles them with the calls the model made natively. recover_response drives it:
 * find_frames and parse_body turn text into FramedCall values, decide compares each with the
 * native calls of the same name, and the results are applied at the end. Until then decisions only
 * pile up in fills_, applied_ and new_calls_, because they refer to content by position. Those
 * members are not cleared afterwards, so one FrameRecovery serves one call of recover_response.
 */
#include "providers/frames.hpp"

#include <algorithm>

#include "json/json.hpp"
#include "text/text.hpp"

namespace tarnwick::providers {

namespace {

constexpr std::string_view kOpen = "<tool_call>";
constexpr std::string_view kClose = "</tool_call>";
constexpr std::string_view kFunction = "<function=";
constexpr std::string_view kFunctionEnd = "</function>";
constexpr std::string_view kParameter = "<parameter=";
constexpr std::string_view kParameterEnd = "</parameter>";

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Drops at most one line break, so a value written on lines of its own loses only the layout
// breaks. With its counterpart below, "\n  ls\n\n" becomes "  ls\n": indentation and further blank
// lines belong to the value.
std::string_view strip_one_break_front(std::string_view v) {
  if (v.starts_with("\r\n")) return v.substr(2);
  if (v.starts_with("\n")) return v.substr(1);
  return v;
}

std::string_view strip_one_break_back(std::string_view v) {
  if (v.ends_with("\r\n")) return v.substr(0, v.size() - 2);
  if (v.ends_with("\n")) return v.substr(0, v.size() - 1);
  return v;
}

// The call a frame body holds, or none when it breaks the grammar.
std::optional<FramedCall> parse_body(std::string_view body) {
  body = text::trim_start(body);
  if (!body.starts_with(kFunction)) return std::nullopt;
  std::string_view rest = body.substr(kFunction.size());
  auto gt = rest.find('>');
  if (gt == std::string_view::npos || gt == 0) return std::nullopt;
  std::string_view name = rest.substr(0, gt);
  // Function names are limited to ASCII letters, digits, '_' and '-'; parameter keys below need
  // only be non-empty.
  if (!std::all_of(name.begin(), name.end(), name_char)) return std::nullopt;
  // Only white space may follow the closing "</function>".
  std::string_view inner = text::trim_end(rest.substr(gt + 1));
  if (!inner.ends_with(kFunctionEnd)) return std::nullopt;
  std::string_view area = text::trim_start(inner.substr(0, inner.size() - kFunctionEnd.size()));
  FramedCall call;
  call.name = std::string(name);
  // Each pass consumes one parameter from the front of the area, and any remainder that is not a
  // complete parameter rejects the whole frame. An empty area skips the loop and gives a valid
  // call without parameters.
  while (!area.empty()) {
    if (area.size() <= 10 || !area.starts_with(kParameter)) return std::nullopt;
    area.remove_prefix(kParameter.size());
    auto key_end = area.find('>');
    if (key_end == std::string_view::npos || key_end == 0) return std::nullopt;
    std::string_view key = area.substr(0, key_end);
    // A repeated key rejects the frame instead of letting one value win; build_input and the size
    // comparison in decide rely on unique keys.
    for (const auto& [k, v] : call.parameters)
      if (k == key) return std::nullopt;
    area.remove_prefix(key_end + 1);
    auto value_end = area.find(kParameterEnd);
    if (value_end == std::string_view::npos) return std::nullopt;
    std::string_view value = strip_one_break_back(strip_one_break_front(area.substr(0, value_end)));
    call.parameters.emplace_back(std::string(key), std::string(value));
    area = text::trim_start(area.substr(value_end + kParameterEnd.size()));
  }
  return call;
}

}  // namespace

Json FramedCall::build_input() const {
  // Starting from an object makes a call without parameters an empty object and not null.
  Json input = Json::object();
  for (const auto& [k, v] : parameters) input[k] = v;
  return input;
}

std::vector<FramedCall> find_frames(std::string_view text, FramedCall::Source source,
                                    std::size_t block) {
  std::vector<FramedCall> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    std::size_t body_start = open + kOpen.size();
    std::size_t close = text.find(kClose, body_start);
    // No closing tag after this opening means none after a later one either, so the scan can stop.
    if (close == std::string_view::npos) break;
    // A later opening before this closing starts the frame; the earlier one stays text.
    std::size_t again = text.find(kOpen, body_start);
    // In "<tool_call>a<tool_call>b</tool_call>" the first opening is at 0, the second at 12 and
    // the closing at 24; the scan restarts at 12 and the body is "b".
    if (again != std::string_view::npos && again < close) {
      pos = again;
      continue;
    }
    // A body that fails to parse is passed over whole and stays in the text, since no range is
    // recorded for it.
    if (auto call = parse_body(text.substr(body_start, close - body_start))) {
      call->source = source;
      call->block = block;
      call->start = open;
      call->end = close + kClose.size();
      out.push_back(std::move(*call));
    }
    pos = close + kClose.size();
  }
  return out;
}

// Copies what lies between the ranges into a new string. Block numbers in `cuts` must still match
// the content, so blocks are erased only after every cut is made.
void AppliedFrames::rebuild_response(ModelResponse& response) const {
  for (const auto& [block, ranges] : cuts) {
    auto* t = std::get_if<ContentBlock::Text>(&response.content[block].value);
    if (t == nullptr) continue;
    auto sorted = ranges;
    std::sort(sorted.begin(), sorted.end());
    std::string kept;
    std::size_t from = 0;
    for (const auto& [start, end] : sorted) {
      if (start > from) kept.append(t->text, from, start - from);
      // Taking the maximum handles overlaps: ranges (2,7) and (5,9) in 12 bytes keep bytes 0-1 and
      // 9-11.
      from = std::max(from, end);
    }
    if (from < t->text.size()) kept.append(t->text, from, std::string::npos);
    t->text = std::move(kept);
  }
  // This pass looks at every Text block, so one that was already empty goes too.
  std::erase_if(response.content, [](const ContentBlock& b) {
    const auto* t = b.get_if<ContentBlock::Text>();
    return t != nullptr && t->text.empty();
  });
}

FrameRecovery::FrameRecovery(const ModelRequest& request, ModelResponse& response,
                             OnStreamEvent on_event)
    : request_(request), response_(response), on_event_(std::move(on_event)) {}

// Gives frames and native calls one spelling to be compared by; a name that matches no tool of the
// request is kept as written.
std::string FrameRecovery::canonical(std::string_view name) const {
  if (const Tool* t = Tool::find_tool(request_.tools, name)) return t->name;
  return std::string(name);
}

void FrameRecovery::index_native_calls() {
  for (std::size_t i = 0; i < response_.content.size(); ++i)
    if (const auto* use = response_.content[i].get_if<ContentBlock::ToolUse>()) {
      natives_.push_back(NativeCall{use->id, canonical(use->name), i});
      // Stores an index and not a pointer, as natives_ may reallocate while it grows.
      natives_by_name_[natives_.back().name].push_back(natives_.size() - 1);
    }
}

// The insertion both tests and reserves the id, so ids_in_use_ must hold the conversation's ids
// before the first call.
std::string FrameRecovery::new_id() {
  while (true) {
    std::string id = "repaired_" + std::to_string(counter_++);
    if (ids_in_use_.insert(id).second) return id;
  }
}

namespace {
// A native input value matches a parameter text: strings byte for byte, anything else as
// the JSON the text parses to (exact kinds of numbers).
bool matches(const Json& value, const std::string& text) {
  if (value.is_string()) return value.get_ref<const std::string&>() == text;
  // Text that is not valid JSON matches no value other than a string.
  auto parsed = json::parse(text);
  return parsed && json::equal(value, *parsed);
}
}  // namespace

// Pairs the frame with a native call by rank: the k-th frame of a name, counted from 0 across all
// blocks, goes with the k-th native call of that name. The rank advances even when a frame is
// declined. With two native calls and three frames, the third has k = 2, finds no partner and is
// declined.
void FrameRecovery::decide(const FramedCall& frame) {
  const std::string name = canonical(frame.name);
  const std::size_t k = frames_seen_[name]++;
  // Only frames in Text blocks are cut; thinking blocks are left as they are. A declined frame is
  // not cut either and remains visible in the text.
  auto cut = [&] {
    if (frame.source == FramedCall::Source::Text)
      applied_.cuts[frame.block].emplace_back(frame.start, frame.end);
  };
  auto decline = [&] {
    report(on_event_, StreamEvent::ToolCallDeclined{name, ToolDeclineKind::AlreadyDelivered});
  };
  auto natives = natives_by_name_.find(name);
  if (natives != natives_by_name_.end()) {
    if (natives->second.size() < k + 1) return decline();
    const NativeCall& call = natives_[natives->second[k]];
    const Json& input = std::get<ContentBlock::ToolUse>(response_.content[call.block].value).input;
    if (input.is_object() && input.empty()) {
      fills_.emplace_back(call.block, frame.build_input());
      report(on_event_, StreamEvent::ToolCallRepaired{name, call.id});
      return cut();
    }
    // Equal sizes plus a match for every frame key mean that the native input has no extra keys.
    bool repeats = input.is_object() && input.size() == frame.parameters.size();
    for (const auto& [key, value] : frame.parameters) {
      if (!repeats) break;
      auto it = input.find(key);
      repeats = it != input.end() && matches(*it, value);
    }
    if (repeats) return cut();
    return decline();
  }
  std::string id = new_id();
  new_calls_.push_back(ContentBlock::ToolUse{id, name, frame.build_input()});
  report(on_event_, StreamEvent::ToolCallRepaired{name, std::move(id)});
  cut();
}

void FrameRecovery::recover_response() {
  for (std::size_t i = 0; i < response_.content.size(); ++i) {
    const auto& value = response_.content[i].value;
    std::vector<FramedCall> found;
    if (const auto* t = std::get_if<ContentBlock::Text>(&value)) {
      if (t->text.find(kOpen) != std::string::npos)
        found = find_frames(t->text, FramedCall::Source::Text, i);
    } else if (const auto* th = std::get_if<ContentBlock::Thinking>(&value)) {
      if (th->thinking.find(kOpen) != std::string::npos)
        found = find_frames(th->thinking, FramedCall::Source::Thinking, i);
    }
    for (auto& f : found) frames_.push_back(std::move(f));
  }
  if (frames_.empty()) return;

  // For these statuses the frames are only reported, under the name as written, and the response
  // stays unchanged.
  switch (response_.status) {
    case ResponseStatus::StopSequence:
    case ResponseStatus::Refused:
    case ResponseStatus::PauseTurn:
    case ResponseStatus::OutputTruncated: {
      const auto kind = response_.status == ResponseStatus::OutputTruncated
                            ? ToolDeclineKind::OutputTruncated
                            : ToolDeclineKind::NotFinished;
      for (const auto& f : frames_) report(on_event_, StreamEvent::ToolCallDeclined{f.name, kind});
      return;
    }
    case ResponseStatus::EndTurn:
    case ResponseStatus::ToolUse:
      break;
  }

  index_native_calls();
  // Tool results count as well as calls, so a new id cannot collide with any id the conversation
  // mentions.
  auto remember = [&](const std::vector<ContentBlock>& content) {
    for (const auto& b : content) {
      if (const auto* u = b.get_if<ContentBlock::ToolUse>()) ids_in_use_.insert(u->id);
      if (const auto* r = b.get_if<ContentBlock::ToolResult>()) ids_in_use_.insert(r->tool_use_id);
    }
  };
  for (const auto& m : request_.messages) {
    if (const auto* u = m.get_if<Message::User>()) remember(u->content);
    if (const auto* a = m.get_if<Message::Assistant>()) remember(a->content);
  }
  for (const auto& n : natives_) ids_in_use_.insert(n.id);

  for (const auto& f : frames_) decide(f);

  // Fills come before the rebuild, which may erase blocks and shift the positions they use; new
  // calls are appended after it.
  for (auto& [block, input] : fills_)
    std::get<ContentBlock::ToolUse>(response_.content[block].value).input = std::move(input);
  applied_.rebuild_response(response_);
  if (!new_calls_.empty()) {
    for (auto& c : new_calls_) response_.content.push_back(std::move(c));
    // The response now holds calls to run, even if the model ended its turn. Fills alone leave the
    // status as it was.
    response_.status = ResponseStatus::ToolUse;
  }
}

}  // namespace tarnwick::providers
