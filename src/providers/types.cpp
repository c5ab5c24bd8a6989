/*
 * Turns JSON into token counts, enum values into their texts and back, and spots a tool call cut
 * short by the output limit. Token usage given as text is parsed first and then takes the same
 * path as an already parsed value, so both follow the same shape rules. Failures come back as
 * values carrying a display text. The functions share no state and can be called in any order.
 */
#include "providers/types.hpp"

#include <fmt/format.h>

#include "json/json.hpp"
#include "text/text.hpp"

namespace tarnwick {

namespace {

std::optional<std::uint64_t> count_of(const Json& v) {
  // Tested before the signed read, so a count above the signed 64-bit maximum is returned whole.
  // Negative numbers, fractions and non-numbers end as none.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Documents built in code hold non-negative integers as signed ones.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::expected<std::uint64_t, UsageReadError> count_member(const Json& object,
                                                          std::string_view key) {
  auto it = object.find(key);
  if (it == object.end())
    return std::unexpected(UsageReadError{fmt::format("missing field `{}`", key)});
  auto n = count_of(*it);
  if (!n)
    return std::unexpected(UsageReadError{fmt::format(
        "invalid type: {}, expected a non-negative integer for `{}`", json::describe(*it), key)});
  return *n;
}

}  // namespace

std::expected<TokenUsage, UsageReadError> TokenUsage::from_json(const Json& value) {
  if (value.is_array()) {
    // Checked before indexing, so both positions exist. Position alone gives the meaning: [12, 5]
    // is 12 input and 5 output tokens.
    if (value.size() != 2)
      return std::unexpected(UsageReadError{
          fmt::format("invalid length {}, expected an array of two token counts", value.size())});
    auto in = count_of(value[0]);
    auto out = count_of(value[1]);
    if (!in || !out)
      return std::unexpected(
          UsageReadError{"invalid type, expected two non-negative integer token counts"});
    return TokenUsage{*in, *out};
  }
  if (!value.is_object())
    return std::unexpected(UsageReadError{fmt::format(
        "invalid type: {}, expected a token usage object or array", json::describe(value))});
  // Input is checked first, so when both members are bad the error names only `input_tokens`.
  auto in = count_member(value, "input_tokens");
  if (!in) return std::unexpected(in.error());
  auto out = count_member(value, "output_tokens");
  if (!out) return std::unexpected(out.error());
  return TokenUsage{*in, *out};
}

std::expected<TokenUsage, UsageReadError> TokenUsage::read(std::string_view text) {
  json::RecordReader reader(text);
  Json value = reader.read_value();
  // A reader error is reported ahead of any complaint about the value's shape, since `from_json`
  // runs only after `finish` succeeds.
  if (auto done = reader.finish(); !done)
    return std::unexpected(UsageReadError{done.error().message()});
  return from_json(value);
}

std::string_view to_string(ResponseStatus status) {
  switch (status) {
    case ResponseStatus::EndTurn:
      return "EndTurn";
    case ResponseStatus::StopSequence:
      return "StopSequence";
    case ResponseStatus::ToolUse:
      return "ToolUse";
    case ResponseStatus::OutputTruncated:
      return "OutputTruncated";
    case ResponseStatus::Refused:
      return "Refused";
    case ResponseStatus::PauseTurn:
      return "PauseTurn";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "EndTurn";
}

std::string_view to_string(ToolDeclineKind kind) {
  switch (kind) {
    case ToolDeclineKind::OutputTruncated:
      return "output_truncated";
    case ToolDeclineKind::NotFinished:
      return "not_finished";
    case ToolDeclineKind::AlreadyDelivered:
      return "already_delivered";
  }
  return "not_finished";
}

std::string_view to_string(ReasoningEffort effort) {
  switch (effort) {
    case ReasoningEffort::Off:
      return "off";
    case ReasoningEffort::Low:
      return "low";
    case ReasoningEffort::Medium:
      return "medium";
    case ReasoningEffort::High:
      return "high";
  }
  return "off";
}

std::optional<ReasoningEffort> parse_reasoning_effort(std::string_view text) {
  // Compares against `to_string`, so the spellings live in one place. A new effort must be added
  // to this list too, or its text parses to none.
  for (auto e :
       {ReasoningEffort::Off, ReasoningEffort::Low, ReasoningEffort::Medium, ReasoningEffort::High})
    if (to_string(e) == text) return e;
  return std::nullopt;
}

bool is_raw_arguments(const Json& input) {
  if (!input.is_string()) return false;
  const auto& text = input.get_ref<const std::string&>();
  // The string {"a": is raw because it does not parse, while {"a":1} held as a string is not.
  return text::trim(text).empty() || !json::parse(text);
}

std::optional<std::size_t> truncated_call(const ModelResponse& response) {
  // The empty check also guards `back()` below.
  if (response.status != ResponseStatus::OutputTruncated || response.content.empty())
    return std::nullopt;
  // Only the last block counts: raw arguments in an earlier call give none. With three blocks and
  // a cut last call the answer is 2.
  const auto* last = response.content.back().get_if<ContentBlock::ToolUse>();
  if (last == nullptr || !is_raw_arguments(last->input)) return std::nullopt;
  return response.content.size() - 1;
}

}  // namespace tarnwick
