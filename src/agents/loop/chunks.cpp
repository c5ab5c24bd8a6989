// The pure measures of compaction: sizes, the proactive estimate and the chunk plan.
#include <algorithm>
#include <cmath>
#include <limits>

#include "agents/loop/compact.hpp"
#include "agents/tasks/reply.hpp"
#include "json/json.hpp"
#include "text/text.hpp"

namespace tarnwick::agents {

std::string_view to_string(CompactReason reason) {
  return reason == CompactReason::Proactive ? "proactive" : "reactive";
}

namespace compaction {

namespace {

// The saturation ceiling for the sums in this file: a total too large to hold stays here instead
// of wrapping round to a small number that would look like it fits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Tests against kMax - b, which cannot underflow, so the overflow is caught before the addition
// takes place.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

// Decimal digits by repeated division. Starting at 1 makes 0 count as one digit, and 1234 goes
// through three divisions to give 4.
std::uint64_t digits(std::uint64_t v) {
  std::uint64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// The quoted, escaped size of a string as the compact writer writes it.
std::uint64_t string_size(std::string_view s) {
  // Ill-formed text is really written out and measured, because the byte count below holds only
  // for valid UTF-8.
  if (!text::is_valid_utf8(s)) {
    std::string out;
    json::write_string(out, s);
    return out.size();
  }
  std::uint64_t n = 2;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
      case '\\':
      case '\n':
      case '\r':
      case '\t':
      case '\b':
      case '\f':
        n += 2;
        break;
      default:
        n += c < 0x20 ? 6 : 1;
    }
  }
  return n;
}

}  // namespace

// Adds up the length of the compact text recursively, so apart from floats and ill-formed strings
// nothing is serialized just to be measured.
std::uint64_t compact_json_size(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      // Two braces plus a comma between members; the empty check keeps size() - 1 from wrapping.
      // The + 1 for each member is its colon. {"a":1,"b":[]} gives 3 + 5 + 6 = 14.
      std::uint64_t n = 2 + (v.empty() ? 0 : v.size() - 1);
      for (auto it = v.begin(); it != v.end(); ++it)
        n = add(n, add(string_size(it.key()) + 1, compact_json_size(it.value())));
      return n;
    }
    case Json::value_t::array: {
      std::uint64_t n = 2 + (v.empty() ? 0 : v.size() - 1);
      for (const auto& e : v) n = add(n, compact_json_size(e));
      return n;
    }
    case Json::value_t::string:
      return string_size(v.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return v.get<bool>() ? 4 : 5;
    case Json::value_t::null:
    case Json::value_t::discarded:
      return 4;
    case Json::value_t::number_unsigned:
      return digits(v.get<std::uint64_t>());
    case Json::value_t::number_integer: {
      const std::int64_t i = v.get<std::int64_t>();
      if (i >= 0) return digits(static_cast<std::uint64_t>(i));
      // The magnitude is taken in unsigned arithmetic, since negating the smallest int64 as a
      // signed value would overflow. The leading 1 is the minus sign, so -12 gives 3.
      return 1 + digits(0 - static_cast<std::uint64_t>(i));
    }
    default:
      return json::compact(v).size();  // floats: their exact shortest form
  }
}

namespace {

// The size of a message's blocks or a reply's items (their alternatives have the same fields).
template <class Item>
std::uint64_t items_bytes(const std::vector<Item>& items) {
  // Text counts as its raw bytes, without quotes or escapes; only a tool call's input is measured
  // as JSON. An item of another kind adds nothing.
  std::uint64_t n = 0;
  for (const auto& item : items) {
    if (const auto* t = item.template get_if<typename Item::Text>()) {
      n = add(n, t->text.size());
    } else if (const auto* use = item.template get_if<typename Item::ToolUse>()) {
      n = add(n, add(use->name.size(), compact_json_size(use->input)));
    } else if (const auto* result = item.template get_if<typename Item::ToolResult>()) {
      n = add(n, result->content.size());
    } else if (const auto* thinking = item.template get_if<typename Item::Thinking>()) {
      n = add(n, add(thinking->thinking.size(), thinking->signature.size()));
    } else if (const auto* redacted = item.template get_if<typename Item::RedactedThinking>()) {
      n = add(n, redacted->data.size());
    }
  }
  return n;
}

}  // namespace

std::uint64_t message_bytes(const Message& message) {
  if (const auto* system = message.get_if<Message::System>()) return system->text.size();
  if (const auto* user = message.get_if<Message::User>()) return items_bytes(user->content);
  if (const auto* assistant = message.get_if<Message::Assistant>())
    return items_bytes(assistant->content);
  return 0;
}

// Works on stored replies directly, without building messages first. System replies are left out
// of the sum.
std::uint64_t conversation_bytes(std::span<const Reply> replies) {
  std::uint64_t n = 0;
  for (const auto& reply : replies)
    if (reply.author != Author::System) n = add(n, items_bytes(reply.content));
  return n;
}

std::uint64_t tool_bytes(const Tool& tool) {
  std::uint64_t n = tool.name.size();
  if (tool.description()) n = add(n, tool.description()->size());
  if (tool.schema()) n = add(n, compact_json_size(tool.schema()->source()));
  return n;
}

// Converting a NaN, negative or too large double to an integer is undefined, so those cases are
// settled before the cast. The fraction is dropped: 0.5 of 1001 gives 500. A result of 0 makes any
// estimate reach the threshold.
std::uint64_t threshold_tokens(double threshold, std::uint64_t window) {
  const double product = threshold * static_cast<double>(window);
  if (std::isnan(product) || product <= 0) return 0;
  // 2^64 as a double: every smaller double converts exactly after truncation.
  if (product >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(product);
}

bool should_compact_proactively(std::optional<std::uint64_t> window,
                                std::optional<double> threshold, std::span<const TokenUsage> usage,
                                std::span<const Message> messages, std::string_view system_prompt,
                                std::span<const Tool> tools) {
  // Repeats the test of the overload below so that the messages are not measured when the answer
  // is already no.
  if (!window || usage.empty()) return false;
  std::uint64_t bytes = 0;
  for (const auto& m : messages) bytes = add(bytes, message_bytes(m));
  return should_compact_proactively(window, threshold, usage, bytes, system_prompt, tools);
}

bool should_compact_proactively(std::optional<std::uint64_t> window,
                                std::optional<double> threshold, std::span<const TokenUsage> usage,
                                std::uint64_t message_bytes_total, std::string_view system_prompt,
                                std::span<const Tool> tools) {
  if (!window || usage.empty()) return false;
  const std::uint64_t last = usage.back().input_tokens;
  std::uint64_t bytes = add(system_prompt.size(), message_bytes_total);
  for (const auto& t : tools) bytes = add(bytes, tool_bytes(t));
  // Last reported input, plus a token for every four bytes of prompt, messages and tools, plus the
  // growth since the previous usage. With inputs of 1000 then 1500 and 4000 bytes: 1500 + 1000 +
  // 500 = 3000, which meets a threshold of 0.5 on a window of 6000.
  std::uint64_t estimate = add(last, bytes / 4);
  if (usage.size() >= 2) {
    const std::uint64_t before = usage[usage.size() - 2].input_tokens;
    // Input that shrank adds no growth; the unsigned subtraction would wrap.
    if (last >= before) estimate = add(estimate, last - before);
  }
  return estimate >= threshold_tokens(threshold.value_or(kDefaultThreshold), *window);
}

// Cuts after the last line feed in the first half, or at the character boundary near the middle if
// there is none. "ab\ncdefg" has its middle at 4 and is cut at 3, leaving the line feed in the
// first part.
std::optional<std::size_t> split_point(std::string_view s) {
  const std::size_t m = text::floor_boundary(s, s.size() / 2);
  // With m at 0, m - 1 would wrap and make rfind search the whole text.
  const std::size_t lf = m == 0 ? std::string_view::npos : s.rfind('\n', m - 1);
  const std::size_t cut = lf == std::string_view::npos ? m : lf + 1;
  // Both parts must be non-empty, otherwise the planner would split the same text again without
  // end.
  if (cut == 0 || cut == s.size()) return std::nullopt;
  return cut;
}

namespace {

// A list planned as a view over the conversation: message i, or for a cut user text the
// byte range [begin, end) of its text.
struct Range {
  // Offsets count from the start of the message's original text, even when the range comes from
  // cutting an earlier range.
  std::size_t index;
  std::size_t begin;
  std::size_t end;
};

// Each leaf is a list of cuts with at most one per message; messages are copied only in
// materialize. The planner keeps a view, so the messages must outlive it.
class Planner {
 public:
  Planner(std::span<const Message> messages, std::uint64_t budget)
      : messages_(messages), budget_(budget) {
    sizes_.reserve(messages.size());
    for (const auto& m : messages) sizes_.push_back(message_bytes(m));
  }

  // The leaves of the plan, or none past the chunk cap.
  std::optional<std::vector<std::vector<Range>>> plan() {
    std::vector<Range> whole;
    if (!split(whole)) return std::nullopt;
    return std::move(leaves_);
  }

  // Every chunk carries the whole conversation, with only the cut messages replaced by their part
  // of the text.
  Chunk materialize(const std::vector<Range>& cuts) const {
    Chunk chunk(messages_.begin(), messages_.end());
    for (const auto& r : cuts) {
      const std::string& text = user_text(messages_[r.index]);
      chunk[r.index] =
          Message(Message::User{{ContentBlock::Text{text.substr(r.begin, r.end - r.begin)}}});
    }
    return chunk;
  }

 private:
  // Valid only for messages that passed splittable; std::get throws on any other shape.
  static const std::string& user_text(const Message& m) {
    return std::get<ContentBlock::Text>(std::get<Message::User>(m.value).content.front().value)
        .text;
  }
  static bool splittable(const Message& m) {
    const auto* user = m.get_if<Message::User>();
    if (user == nullptr || user->content.size() != 1) return false;
    const auto* t = user->content.front().get_if<ContentBlock::Text>();
    return t != nullptr && !t->text.empty();
  }

  // Sizes with the list's cuts applied.
  std::uint64_t size_of(const std::vector<Range>& cuts, std::size_t index) const {
    for (const auto& r : cuts)
      if (r.index == index) return r.end - r.begin;
    return sizes_[index];
  }

  bool leaf(std::vector<Range> cuts) {
    // Exactly kMaxChunks leaves are allowed. The next one fails, and that failure ends the whole
    // plan.
    if (leaves_.size() >= kMaxChunks) return false;
    leaves_.push_back(std::move(cuts));
    return true;
  }

  // Plans one list; false once the cap is passed.
  bool split(const std::vector<Range>& cuts) {
    std::uint64_t total = 0;
    std::size_t largest = 0;
    std::uint64_t largest_size = 0;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
      const std::uint64_t size = size_of(cuts, i);
      total = add(total, size);
      if (size >= largest_size) {  // the later one among equals
        largest = i;
        largest_size = size;
      }
    }
    // Four bytes count as one token, rounded down, so a budget of 100 accepts up to 403 bytes.
    if (messages_.empty() || total / 4 <= budget_) return leaf(cuts);
    // Only the largest message is considered for cutting; if it cannot be cut, the list is kept
    // although it is over budget.
    if (!splittable(messages_[largest])) return leaf(cuts);
    // Splitting is useless when the rest alone overflows: each half would carry it again.
    if ((total - largest_size) / 4 > budget_) return leaf(cuts);

    std::size_t begin = 0, end = user_text(messages_[largest]).size();
    for (const auto& r : cuts)
      if (r.index == largest) begin = r.begin, end = r.end;
    const std::string_view text =
        std::string_view(user_text(messages_[largest])).substr(begin, end - begin);
    const auto cut = split_point(text);
    if (!cut) return leaf(cuts);

    // Replaces the earlier range of this message and keeps the cuts of the others, which preserves
    // one range per message.
    auto with = [&](std::size_t from, std::size_t to) {
      std::vector<Range> next;
      next.reserve(cuts.size() + 1);
      for (const auto& r : cuts)
        if (r.index != largest) next.push_back(r);
      next.push_back(Range{largest, from, to});
      return next;
    };
    // The cut is relative to the current range, hence the added begin. With budget 100, a 40-byte
    // message and a 700-byte text without line feeds: 740 / 4 = 185 is over, then each half gives
    // 390 / 4 = 97 and fits. The first half is planned first, so leaves follow text order.
    return split(with(begin, begin + *cut)) && split(with(begin + *cut, end));
  }

  std::span<const Message> messages_;
  std::uint64_t budget_;
  std::vector<std::uint64_t> sizes_;
  std::vector<std::vector<Range>> leaves_;
};

}  // namespace

// The result always holds at least one chunk: an empty one for no messages, and the uncut
// conversation, even if over budget, when the plan passes the cap.
std::vector<Chunk> chunks_within(std::span<const Message> messages, std::uint64_t budget) {
  if (messages.empty()) return {Chunk{}};
  Planner planner(messages, budget);
  auto leaves = planner.plan();
  if (!leaves) return {Chunk(messages.begin(), messages.end())};
  std::vector<Chunk> chunks;
  chunks.reserve(leaves->size());
  for (const auto& cuts : *leaves) chunks.push_back(planner.materialize(cuts));
  return chunks;
}

std::vector<Chunk> chunks_for_window(std::span<const Message> messages,
                                     std::optional<std::uint64_t> window) {
  if (!window) return {Chunk(messages.begin(), messages.end())};
  // Seven tenths of the window, multiplied first to lose less in rounding: 200000 gives 140000. A
  // window whose product would overflow gets the fixed kMax / 10.
  const std::uint64_t budget = *window > kMax / 7 ? kMax / 10 : *window * 7 / 10;
  return chunks_within(messages, budget);
}

}  // namespace compaction
}  // namespace tarnwick::agents
