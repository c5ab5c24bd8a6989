/*
 * Keeps running figures from recorded events: counts by name, token usage and the clock's two
 * ends. `record` passes every event through `record_plain` for counting and clock, then reads
 * usage from finished requests only. Clock ends use 0 for "not set", and clock readings are
 * derived from them on demand.
 */
#include "agents/stats.hpp"

#include <chrono>

#include "event/event_log.hpp"

namespace tarnwick {

namespace {
// Milliseconds since the Unix epoch; none before it.
std::optional<std::uint64_t> now_or_none() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Checked before the cast, as a negative count would wrap to a huge unsigned value.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}
}  // namespace

std::optional<TokenUsage> read_token_usage(const Json& value) {
  auto usage = TokenUsage::from_json(value);
  if (!usage) return std::nullopt;
  return *usage;
}

void Stats::record_plain(std::string_view name, std::uint64_t created_at) {
  counts_.with([&](auto& counts) {
    // The map's transparent comparator allows lookup by view, so a string is built only the first
    // time a name is seen.
    auto it = counts.find(name);
    if (it == counts.end()) {
      counts.emplace(std::string(name), 1);
    } else {
      ++it->second;
    }
  });

  if (name == event_names::kTaskStarted) {
    std::uint64_t expected = 0;
    // Swaps only while the start is still 0: starts at 1000 and then 1500 leave 1000. A plain
    // store would move the start with every task.
    clock_start_.compare_exchange_strong(expected, created_at);
    return;
  }
  // Here the latest call overwrites, so a second finish moves the end.
  if (name == event_names::kRunFinished) clock_end_.store(created_at);
}

void Stats::record(const Event& event) {
  const std::string& name = event.name();
  // Counted before the usage is looked at, so a request with missing or unreadable usage still
  // counts as an event.
  record_plain(name, event.created_at());
  if (name != event_names::kRequestFinished) return;

  const Json& data = event.data();
  if (!data.is_object()) return;
  auto member = data.find("usage");
  if (member == data.end()) return;
  auto usage = read_token_usage(*member);
  if (!usage) return;
  // Totals first, then the task's entry.
  input_total_.fetch_add(usage->input_tokens);
  output_total_.fetch_add(usage->output_tokens);
  usage_.with([&](auto& map) {
    auto it = map.find(event.task_id());
    if (it == map.end()) {
      // The first usage goes inline; the vector is allocated at the second. After three requests
      // `first` holds one and `more` holds two, which `list` joins in order.
      map.emplace(event.task_id(), TaskUsage{*usage, nullptr});
      return;
    }
    if (!it->second.more) it->second.more = std::make_unique<std::vector<TokenUsage>>();
    it->second.more->push_back(*usage);
  });
}

std::uint64_t Stats::event_count(std::string_view name) const {
  return counts_.with([&](const auto& counts) -> std::uint64_t {
    auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
  });
}

std::vector<TokenUsage> Stats::usage_for_task(std::string_view task_id) const {
  return usage_.with([&](const auto& map) -> std::vector<TokenUsage> {
    auto it = map.find(task_id);
    return it == map.end() ? std::vector<TokenUsage>{} : it->second.list();
  });
}

std::vector<TokenUsage> Stats::TaskUsage::list() const {
  std::vector<TokenUsage> out;
  out.reserve(1 + (more ? more->size() : 0));
  out.push_back(first);
  if (more) out.insert(out.end(), more->begin(), more->end());
  return out;
}

void Stats::reset_usage(std::string_view task_id) {
  usage_.with([&](auto& map) {
    // Erasing the whole entry makes the task's next usage its `first` again.
    if (auto it = map.find(task_id); it != map.end()) map.erase(it);
  });
}

void Stats::restart_clock() {
  // The start goes first: a reader that sees it cleared reports none, whatever the end still
  // holds.
  clock_start_.store(0);
  clock_end_.store(0);
}

std::optional<std::uint64_t> Stats::clock_reading_at(std::optional<std::uint64_t> now) const {
  const std::uint64_t start = clock_start_.load();
  if (start == 0) return std::nullopt;
  const std::uint64_t end = clock_end_.load();
  // An end before the start counts as still running, which covers both 0 and a finish older than
  // the start. Start 1000 with end 4000 gives 3000; with end 0 and now 1600 it gives 600.
  if (end >= start) return end - start;
  if (!now) return std::nullopt;
  return *now >= start ? *now - start : 0;
}

std::optional<std::uint64_t> Stats::clock_reading() const {
  return clock_reading_at(now_or_none());
}

// Only writes to the log; counts and totals change through `record` alone.
std::expected<void, IoError> Stats::append(const std::filesystem::path& dir, const Event& event) {
  return event_log::append(dir, event);
}

std::expected<void, IoError> Stats::for_each_event(const std::filesystem::path& dir,
                                                   const std::function<void(Event)>& visitor) {
  return event_log::for_each_event(dir, visitor);
}

}  // namespace tarnwick
