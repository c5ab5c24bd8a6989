/*
 * Checks the event a tool handler hands back and shrinks the results of one model reply until they
 * fit the byte limits. validate_tool_event works on one event; cap_results works on a whole reply,
 * filling empty outputs, then offloading outputs too large by themselves, then offloading the
 * largest remaining ones while the total is over budget. Offloading goes through write_out, which
 * swaps the text for a notice starting with kPersistedOpen, and the budget pass knows handled
 * outputs by that prefix. An OutputNames object lives for one cap_results run and keeps file stems
 * distinct within the reply.
 */
#include "tools/outcome.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "persistence/persistence.hpp"
#include "text/text.hpp"

namespace tarnwick::tools {

// ---- constructors and editors ----

Event tool_failure(std::string message, std::string kind) {
  // The kind is stored as given; it is validate_tool_event that compares it with the accepted
  // kinds.
  return Event(std::string(event_names::kToolCallFailed))
      .data(Json{{"kind", std::move(kind)}, {"message", std::move(message)}});
}

Event tool_timed_out(std::string_view tool_name, ToolTimeout::Duration limit,
                     const prompts::DirectiveStore& directives) {
  std::string milliseconds =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  return Event::tool_call_failed(
             directives.render("tool_timed_out",
                               {{"tool", tool_name}, {"milliseconds", milliseconds}}))
      .directive("tool_timed_out");
}

std::string repair_note(std::string_view instance_path) {
  if (instance_path.empty()) return "retyped";
  return fmt::format("{} retyped", instance_path);
}

void prepend_repairs(Event& event, std::span<const std::string> notes) {
  Json& data = event.data();
  if (!data.is_object()) return;
  // Built apart from the event because the old list is still read below; the last assignment
  // replaces it. Notes [a] and repairs [b, 7] give [a, b].
  Json list = Json::array();
  for (const auto& note : notes) list.push_back(note);
  if (auto it = data.find("repairs"); it != data.end() && it->is_array())
    for (const auto& element : *it)
      if (element.is_string()) list.push_back(element);
  if (list.empty()) return;
  data["repairs"] = std::move(list);
}

void prepend_repair_paths(Event& event, std::span<const std::string> instance_paths) {
  std::vector<std::string> notes;
  notes.reserve(instance_paths.size());
  for (const auto& path : instance_paths) notes.push_back(repair_note(path));
  prepend_repairs(event, notes);
}

void set_output_path(Event& event, const std::filesystem::path& path) {
  Json& data = event.data();
  if (!data.is_object()) return;
  // JSON text has to be UTF-8, while a POSIX file name may hold other bytes.
  data["output_path"] = text::lossy_utf8(path.string());
}

namespace tool {

// ---- checking ----

namespace {

// An empty list passes here; validate_tool_event later drops it from finished events.
bool repairs_acceptable(const Json& data) {
  auto it = data.find("repairs");
  if (it == data.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& element : *it)
    if (!element.is_string()) return false;
  return true;
}

bool has_text(const Json& data, std::string_view key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string();
}

bool well_formed(const Event& event) {
  const Json& data = event.data();
  if (!data.is_object() || !repairs_acceptable(data)) return false;
  if (event.name() == event_names::kToolCallFailed)
    return has_text(data, "message") && !data.contains("reason");
  if (event.name() == event_names::kToolCallFinished) {
    auto path = data.find("output_path");
    return has_text(data, "output") && (path == data.end() || path->is_string());
  }
  // Any other event name is refused, so a handler can answer only with one of the two outcome
  // events.
  return false;
}

bool known_kind(const Json& kind) {
  if (!kind.is_string()) return false;
  const auto& k = kind.get_ref<const std::string&>();
  return k == "execution_failed" || k == "schema_failed" || k == "not_found";
}

}  // namespace

Event validate_tool_event(std::string_view tool_name, Event event) {
  if (!well_formed(event))
    return Event::tool_call_failed(
        fmt::format("tool `{}` returned an invalid event; expected tool_call_finished with string "
                    "output or tool_call_failed with string message",
                    tool_name));
  Json& data = event.data();
  if (event.name() == event_names::kToolCallFailed) {
    // The default covers an absent kind only. A kind that is present but null or unknown fails the
    // next check, and the whole event is replaced.
    if (!data.contains("kind")) data["kind"] = "execution_failed";
    if (!known_kind(data["kind"]))
      return Event::tool_call_failed(
          fmt::format("tool `{}` returned an invalid failure kind", tool_name));
    return event;
  }
  data.erase("output_path");  // a handler cannot claim an offloaded file
  // well_formed has already proved that `repairs` is a list if present, so empty() here means a
  // list without elements.
  if (auto it = data.find("repairs"); it != data.end() && it->empty()) data.erase(it);
  return event;
}

// ---- names, sizes, previews ----

bool is_safe_output_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxOutputName) return false;
  if (!text::is_valid_utf8(name)) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    // The loop header has no step: decode_at moves pos past the character it reads. The UTF-8
    // check comes first so that only well-formed text is decoded.
    char32_t c = text::decode_at(name, pos);
    if (c == U'/' || c == U'\\' || text::is_control(c)) return false;
  }
  return true;
}

namespace {

// 64-bit FNV-1a: xor in a byte, then multiply, with unsigned wraparound. It uses no per-process
// seed, so an id hashes to the same stem in each run.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

// A derived stem has 5 + 16 = 21 bytes, well under kMaxOutputName. Two names may still end up with
// one stem; OutputNames settles that with a suffix.
std::string safe_output_name(std::string_view name) {
  if (is_safe_output_name(name)) return std::string(name);
  return fmt::format("call-{:016x}", fnv1a(name));
}

// 1,023 gives "1023 B", 1,536 gives "1.5 KB" and 50,000 gives "48.8 KB". Rounding happens after
// the unit is chosen, so 1,048,575 reads "1024.0 KB".
std::string size_text(std::size_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// The newline rule also applies to outputs shorter than the limit: "ab\ncd" gives 3, so the
// preview is "ab\n". Without a newline the cut stays at the character boundary, inside a line.
std::size_t preview_length(std::string_view output) {
  std::size_t length = text::floor_boundary(output, std::min(output.size(), kMaxPreview));
  auto newline = output.substr(0, length).rfind('\n');
  if (newline != std::string_view::npos) length = newline + 1;
  return length;
}

// ---- offloading ----

namespace {

// The session directory made absolute, for the model: its tools resolve relative paths
// against the agent's working directory. "." components are dropped; ".." stay, since
// removing them lexically can change what a path names.
std::filesystem::path shown_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  // The error_code overload does not throw for a failed lookup; the directory is then shown as it
  // was given.
  if (ec) absolute = dir;
  std::filesystem::path out;
  for (const auto& part : absolute)
    if (part != ".") out /= part;
  return out;
}

}  // namespace

std::optional<std::filesystem::path> write_out(std::string& output, const ToolContext& context,
                                               std::string_view name) {
  const auto& host = context.host();
  // The task id becomes a directory name, so it must pass the same test as a file stem. It is
  // refused rather than replaced by a hash.
  if (!host || !context.task_id || !is_safe_output_name(*context.task_id)) return std::nullopt;
  std::string stem = safe_output_name(name);
  auto relative = host->write_tool_output(*context.task_id, stem, output);
  if (!relative) return std::nullopt;

  std::string shown = text::lossy_utf8((shown_dir(host->get_dir()) / *relative).string());
  // Both views point into `output`, so it must stay unchanged until the notice has been rendered.
  std::string_view whole = output;
  std::string_view preview = whole.substr(0, preview_length(whole));
  std::string size = size_text(whole.size());
  std::string preview_size = size_text(preview.size());
  std::string rendered = context.directives.render(
      "tool_output_offloaded",
      {{"size", size}, {"path", shown}, {"preview_size", preview_size}, {"preview", preview}});

  std::string notice;
  notice.reserve(kPersistedOpen.size() + rendered.size() + 1 + kPersistedClose.size());
  notice.append(kPersistedOpen).append(rendered).append("\n").append(kPersistedClose);
  // Replaced last, after the write succeeded and the preview was copied; the early returns above
  // leave the full text in place.
  output = std::move(notice);
  return relative;
}

namespace {

// Chooses the file stem of each call of one reply on first need. A call id that is safe keeps
// its id at its first occurrence in the reply; repeated and unsafe ids get derived names that
// avoid every id of the reply, every name already given, and files already present (an
// earlier reply may have reused the id, and its notice still points at that file).
class OutputNames {
 public:
  OutputNames(std::span<const CallRef> calls, const ToolContext& context)
      : calls_(calls), context_(context), names_(calls.size()) {
    // insert().second is true only for the first occurrence of an id. Ids a, b, a, x/y reserve {a,
    // b} and put indices 0 and 1 in first_; the third call then tries a-2 and the fourth a hashed
    // stem.
    for (std::size_t i = 0; i < calls.size(); ++i) {
      std::string id(calls[i].id);
      if (is_safe_output_name(id) && reserved_.insert(id).second) first_.push_back(i);
    }
  }

  const std::string& name_for(std::size_t i) {
    // A call whose write failed in the size pass can be tried again in the budget pass. The stored
    // name gives it the same stem, which the search would now reject as used.
    if (names_[i]) return *names_[i];
    std::string_view id = calls_[i].id;
    bool genuine = std::find(first_.begin(), first_.end(), i) != first_.end();
    std::string base = genuine ? std::string(id) : safe_output_name(id);
    std::string chosen;
    for (std::size_t n = 1; chosen.empty(); ++n) {
      std::string candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
      bool own = genuine && candidate == id;
      // A reserved id is open only to the call that owns it. With ids a, a, a-2 the second call
      // skips both a and a-2 and tries a-3.
      if (used_.contains(candidate) || (!own && reserved_.contains(candidate))) continue;
      // Past many tries files on disk are no longer consulted, so the search always ends.
      if (n <= 1000 && exists(candidate)) continue;
      chosen = std::move(candidate);
    }
    used_.insert(chosen);
    names_[i] = std::move(chosen);
    return *names_[i];
  }

 private:
  bool exists(const std::string& stem) const {
    const auto& host = context_.host();
    if (!host || !context_.task_id) return false;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as a taken name.
    auto status = std::filesystem::symlink_status(
        host->get_dir() / persistence::output_path(*context_.task_id, stem), ec);
    return !ec && status.type() != std::filesystem::file_type::not_found;
  }

  // A view of the caller's array, whose ids are views too; both must outlive this object.
  std::span<const CallRef> calls_;
  const ToolContext& context_;
  std::vector<std::optional<std::string>> names_;
  std::set<std::string, std::less<>> reserved_;
  std::set<std::string, std::less<>> used_;
  // Indices of the calls entitled to their own id as stem.
  std::vector<std::size_t> first_;
};

bool is_finished(const Event& event) {
  return event.name() == event_names::kToolCallFinished;
}

// The text of `key` in the event's data, or null.
std::string* text_member(Event& event, std::string_view key) {
  Json& data = event.data();
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return nullptr;
  return &it->get_ref<std::string&>();
}

// Notices count with their own length. Text that is missing or not a string counts as 0.
std::size_t counted_size(Event& event) {
  const std::string* text = text_member(event, is_finished(event) ? "output" : "message");
  return text ? text->size() : 0;
}

bool offload(Event& event, std::size_t i, OutputNames& names, const ToolContext& context) {
  std::string* output = text_member(event, "output");
  if (output == nullptr) return false;
  auto path = write_out(*output, context, names.name_for(i));
  if (!path) return false;
  // Set only after a successful write, so the event names a file only when one was written.
  set_output_path(event, *path);
  return true;
}

}  // namespace

bool may_offload(std::span<const Event> events) {
  std::size_t total = 0;
  for (const Event& event : events) {
    const Json& data = event.data();
    if (!data.is_object()) continue;
    auto it = data.find(is_finished(event) ? "output" : "message");
    if (it == data.end() || !it->is_string()) continue;
    const std::size_t size = it->get_ref<const std::string&>().size();
    // One oversized output settles the answer. Failure messages have no such limit of their own;
    // they only add to the total.
    if (is_finished(event) && size > kMaxInlineOutput) return true;
    total += size;
  }
  return total > kReplyBudget;
}

void fill_empty_outputs(std::span<const CallRef> calls, std::span<Event> events,
                        const ToolContext& context) {
  const std::size_t paired = std::min(calls.size(), events.size());
  for (std::size_t i = 0; i < paired; ++i) {
    if (!is_finished(events[i])) continue;
    std::string* output = text_member(events[i], "output");
    if (output != nullptr && output->empty())
      *output = context.directives.render("tool_output_empty", {{"tool", calls[i].tool_name}});
  }
}

void cap_results(std::span<const CallRef> calls, std::span<Event> events,
                 const ToolContext& context) {
  // Unequal lengths are tolerated: events without a call still count toward the budget, but cannot
  // be offloaded, as the stem comes from the call.
  std::size_t paired = std::min(calls.size(), events.size());
  OutputNames names(calls.first(paired), context);

  fill_empty_outputs(calls, events, context);
  for (std::size_t i = 0; i < paired; ++i) {
    Event& event = events[i];
    if (!is_finished(event)) continue;
    std::string* output = text_member(event, "output");
    // Exactly 50,000 bytes stays inline. A failed write is ignored here and leaves the output to
    // the budget pass.
    if (output != nullptr && output->size() > kMaxInlineOutput) offload(event, i, names, context);
  }

  if (events.empty()) return;
  // Five outputs of 45,000 bytes pass the size test but total 225,000; offloading the last leaves
  // 180,000 plus its notice. The total is recounted each round because notice lengths vary.
  for (;;) {
    std::size_t total = 0;
    for (Event& event : events) total += counted_size(event);
    if (total <= kReplyBudget) return;

    std::optional<std::size_t> largest;
    std::size_t largest_size = 0;
    for (std::size_t i = 0; i < paired; ++i) {
      if (!is_finished(events[i])) continue;
      const std::string* output = text_member(events[i], "output");
      // Skipping notices makes the loop end: each successful round takes one output out of the
      // candidates.
      if (output == nullptr || output->starts_with(kPersistedOpen)) continue;
      if (!largest || output->size() >= largest_size) {
        largest = i;
        largest_size = output->size();
      }
    }
    // With no candidate left, or after a failed write, the reply stays over budget; trying again
    // would pick the same output.
    if (!largest || !offload(events[*largest], *largest, names, context)) return;
  }
}

}  // namespace tool
}  // namespace tarnwick::tools
