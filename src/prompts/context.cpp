/*
 * Turns a task, its policy and its running statistics into the text a conversation opens with.
 * ContextFacts::gather reads the outside world, context_values formats those facts and the
 * remaining limits as name and value pairs, and render_context fills the bulleted block from the
 * same pairs. Empty text is the signal for an unknown or unlimited value throughout, and it is
 * what makes a line of the block disappear. The first user message is built separately, from the
 * task's input and its schema note. State kept between calls is the kernel release and the parsed
 * block.
 */
#include "prompts/context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "event/event.hpp"
#include "json/json.hpp"
#include "persistence/persistence.hpp"
#include "runtime/guarded.hpp"
#include "text/text.hpp"

namespace tarnwick {

// Declared with the task record; built here, where the schema note lives.
Message Task::as_user_message() const {
  // Qualified because the plain name would find this member function first.
  return prompts::as_user_message(*this);
}

namespace prompts {

namespace {

// No limit gives empty text, which drops the line from the block, while a used-up limit gives "0",
// which keeps it. The comparison comes before the subtraction because the counts are unsigned:
// limit 5 with 7 used gives "0" instead of wrapping to a huge number.
std::string remaining(std::optional<std::uint64_t> limit, std::uint64_t used) {
  if (!limit) return {};
  return fmt::format("{}", *limit > used ? *limit - used : 0);
}

std::int64_t system_seconds() {
  using namespace std::chrono;
  // Floor, so a clock just before the epoch reads negative rather than 0.
  return floor<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace {

// Allocated once and never deleted, so no destructor runs at exit and code still running then can
// use it.
runtime::Guarded<std::optional<std::string>>& kept_release() {
  static auto* kept = new runtime::Guarded<std::optional<std::string>>();
  return *kept;
}

}  // namespace

// The look-up and the store are separate steps, so two threads asking first at the same time may
// both run the program, and each stores its own answer.
std::string os_release() {
  if (auto known = known_os_release()) return *known;
  std::string release = trimmed_output({"uname", {"-r"}});
  // An empty answer (the program could not run) is not kept: the next use asks again.
  if (!release.empty()) kept_release().set(release);
  return release;
}

std::optional<std::string> known_os_release() {
  return kept_release().copy();
}

std::string trimmed_output(const runtime::Command& command) {
  const auto out = runtime::run_output(command);
  // A command that could not run and one that printed nothing but white space look the same to the
  // caller.
  if (!out) return {};
  return std::string(text::trim(text::lossy_utf8(out->out)));
}

// The choice is made by the preprocessor for the compilation target, not by asking the running
// system.
std::string_view platform_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__NetBSD__)
  return "netbsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

std::string utc_date(std::int64_t seconds) {
  using namespace std::chrono;
  // Clamped to 9999-12-31 so the calendar arithmetic stays in range for any clock.
  constexpr std::int64_t kLastDay = 2932896;
  // Whole days are taken by integer division, so 86399 is still day 0 (1970-01-01) and 86400 is
  // day 1 (1970-01-02). Negative input becomes day 0 before the division.
  const std::int64_t days = seconds < 0 ? 0 : std::min(seconds / 86400, kLastDay);
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string time_remaining(std::optional<std::chrono::nanoseconds> max_time,
                           std::optional<std::uint64_t> reading_ms) {
  if (!max_time || !reading_ms) return {};
  const std::int64_t limit_ns = max_time->count();
  constexpr std::int64_t kNsPerMs = 1'000'000;
  // Stays 0 when the limit is zero or negative or the reading is past it, so those cases print
  // "0s" and not empty text.
  std::int64_t left_ns = 0;
  // Compared in milliseconds first so a very long reading cannot overflow.
  if (limit_ns > 0 && *reading_ms <= static_cast<std::uint64_t>(limit_ns / kNsPerMs)) {
    // The check above bounds the reading by the limit, so the cast and the multiplication both fit
    // in 64 bits.
    left_ns = limit_ns - static_cast<std::int64_t>(*reading_ms) * kNsPerMs;
    if (left_ns < 0) left_ns = 0;
  }
  // Part seconds are cut off: a limit of 90 s with a reading of 30500 ms leaves 59.5 s and prints
  // "59s".
  return fmt::format("{}s", left_ns / 1'000'000'000);
}

ContextFacts ContextFacts::gather(const Stats& stats) {
  // Braced initialisers are evaluated left to right, so both clocks are read after any run of
  // "uname" and include the time it took.
  return ContextFacts{os_release(), system_seconds(), stats.clock_reading()};
}

Values context_values(const std::filesystem::path& dir, const Policy& policy, const Stats& stats,
                      std::string_view task_id) {
  return context_values(dir, policy, stats, task_id, ContextFacts::gather(stats));
}

Values context_values(const std::filesystem::path& dir, const Policy& policy, const Stats& stats,
                      std::string_view task_id, const ContextFacts& facts) {
  std::optional<std::uint64_t> max_turns;
  if (policy.max_turns) max_turns = *policy.max_turns;
  Values values{
      {"task_id", std::string(task_id)},
      {"date", utc_date(facts.now_seconds)},
      {"dir", text::lossy_utf8(dir.native())},
      {"platform", std::string(platform_name())},
      {"os_version", facts.os_version},
      {"turns_remaining", remaining(max_turns, stats.event_count(event_names::kTurnStarted))},
      {"input_tokens_remaining", remaining(policy.max_input_tokens, stats.input_total())},
      {"output_tokens_remaining", remaining(policy.max_output_tokens, stats.output_total())},
      {"time_remaining", time_remaining(policy.max_time, facts.clock_reading)},
  };
  // Rendered while the list holds the nine plain values, then appended as the tenth, so the block
  // cannot contain itself.
  std::string block = render_context(values);
  values.emplace_back("context", std::move(block));
  return values;
}

namespace {

// The context block's lines, walked once: each line's literal text with the places and names
// of its expressions (the block is a constant; every task's first prompt renders it).
struct BlockLine {
  struct Slot {
    std::size_t at;          // where in `text` the value goes
    std::string name;        // as the walk trimmed it
    std::string whole;       // the expression as written, kept when the name has no value
  };
  std::string text;
  std::vector<Slot> slots;
};

// Each line is parsed separately so that render_context can keep or drop it as a unit. The line
// breaks around the raw string are removed first, or they would become empty lines.
std::vector<BlockLine> walk_block() {
  std::string_view block = kContextBlock;
  while (block.starts_with('\n') || block.starts_with('\r')) block.remove_prefix(1);
  while (block.ends_with('\n') || block.ends_with('\r')) block.remove_suffix(1);
  std::vector<BlockLine> lines;
  std::size_t start = 0;
  // The last line has no line break after it, so its end is the block's size and the next start,
  // size + 1, ends the loop.
  while (start <= block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    BlockLine line;
    (void)prompt::walk_template(block.substr(start, end - start), line.text,
                                [&](std::string_view name, std::string_view whole, std::string& out) {
                                  // The callback adds nothing to the output, so offsets count
                                  // literal text alone. In the platform line the first slot is at
                                  // 12 and the second at 13, after the single space between them.
                                  line.slots.push_back({out.size(), std::string(name), std::string(whole)});
                                  return true;
                                });
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string render_context(const Values& values) {
  // Parsed on the first call and shared by later ones; the language makes concurrent first calls
  // wait for it.
  static const std::vector<BlockLine> lines = walk_block();
  // A null pointer means the name is absent and its expression stays as written; a pointer to
  // empty text means the name is known and nothing is inserted.
  auto value_of = [&](std::string_view name) -> const std::string* {
    for (const auto& [key, value] : values)
      if (key == name) return &value;
    return nullptr;
  };
  // A line shows when one of its names has a value that is not empty.
  std::string out;
  std::string rendered;
  for (const BlockLine& line : lines) {
    bool named_value = false;
    rendered.clear();
    std::size_t from = 0;
    for (const auto& slot : line.slots) {
      // Copies the literal text between the previous slot and this one; the append after the loop
      // adds what follows the last slot.
      rendered.append(line.text, from, slot.at - from);
      from = slot.at;
      if (const std::string* value = value_of(slot.name)) {
        if (!value->empty()) named_value = true;
        rendered += *value;
      } else {
        rendered += slot.whole;
      }
    }
    rendered.append(line.text, from);
    if (named_value) {
      // The break goes in front of a kept line, so dropped lines leave no blank line at the start,
      // middle or end.
      if (!out.empty()) out += '\n';
      out += rendered;
    }
  }
  return out;
}

std::string schema_directive(const Schema& schema) {
  return "\n\n" + directives::built_in("result_schema_required", {{"schema", schema.pretty_text()}});
}

std::string arguments_retry_detail(std::string_view tool, std::string_view violations,
                                   const std::optional<Json>& schema, const DirectiveStore& store) {
  std::string out =
      store.render("arguments_rejected", {{"tool", tool}, {"violations", violations}});
  // Without a schema there is nothing to show as expected, so the rejection text stands alone.
  if (!schema) return out;
  const std::string text = json::pretty(*schema);
  out += "\n\n";
  out += store.render("arguments_expected", {{"tool", tool}, {"schema", text}});
  return out;
}

// A JSON string is used without its quotes or escapes, so the model reads plain text. The schema
// note begins with its own blank line, so no separator is added here.
Message as_user_message(const Task& task) {
  std::string text =
      task.task().is_string() ? task.task().get<std::string>() : json::pretty(task.task());
  if (task.schema()) text += schema_directive(*task.schema());
  return Message(Message::User{{ContentBlock(ContentBlock::Text{std::move(text)})}});
}

// Expects text that is already rendered. The schema note is added here, after initial_reply has
// rendered the input, so braces in a schema are not taken for expressions of the task's text.
Reply initial_reply_from(Task task) {
  const Message message = as_user_message(task);
  const auto* user = message.get_if<Message::User>();
  // as_user_message always gives the user form.
  return Reply::user(user ? user->content : std::vector<ContentBlock>{}, OutputPaths{});
}

}  // namespace prompts
}  // namespace tarnwick
