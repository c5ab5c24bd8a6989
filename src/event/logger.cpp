/*
 * Turns an event's name and data into one line of text and puts it on standard error. The function
 * made by `default_logger` calls `format_log_line`, which gets a glyph and message from
 * `default_log_message`, folds who and what onto one line, and hands the text back to be written
 * in the way chosen when the logger was made. An empty optional at any of these steps means the
 * event is not shown, and nothing is written. The formatting keeps no state; the two write
 * functions share stdio's lock on stderr and flush its buffer before writing past it.
 */
#include "event/logger.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agents/policy_violation.hpp"
#include "agents/run.hpp"
#include "json/json.hpp"
#include "os/fd.hpp"
#include "text/text.hpp"

namespace tarnwick::event {

namespace {

constexpr std::string_view kUnknown = "?";
// One character for the reader but three bytes in UTF-8, so it is appended whole and is not
// counted against a limit.
constexpr std::string_view kEllipsis = "\u2026";

// Null both when `data` is no object and when the key is absent, so callers may pass a null value
// for missing input. A key that holds JSON null gives a pointer. The pointer goes into `data` and
// lasts only as long as that value stays unchanged.
const Json* member(const Json& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

// Tests presence, not usefulness: `"limit": null` is held, and then shows as "?" because
// `count_value` finds no number there.
bool holds(const Json& data, std::string_view key) {
  return member(data, key) != nullptr;
}

// The text at `key`, "?" when it is missing or not a text.
std::string text_value(const Json& data, std::string_view key) {
  const Json* v = member(data, key);
  if (v == nullptr || !v->is_string()) return std::string(kUnknown);
  return v->get<std::string>();
}

// Like `text_value`, but `fallback` when the key is absent (a present non-text is still "?").
std::string text_or(const Json& data, std::string_view key, std::string_view fallback) {
  if (!holds(data, key)) return std::string(fallback);
  return text_value(data, key);
}

// A non-negative integer may be stored as signed or unsigned, depending on how the value was
// built, so both kinds are taken: 5 gives 5 either way, while -1, 5.0 and "5" give none.
std::optional<std::uint64_t> count_value(const Json& data, std::string_view key) {
  const Json* v = member(data, key);
  if (v == nullptr) return std::nullopt;
  // Tested first because `is_number_integer` is also true for unsigned numbers, and one above the
  // int64 maximum would come out negative if read as signed.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// Only the boolean counts; 1 or the text "true" is taken as not set.
bool is_true(const Json& data, std::string_view key) {
  const Json* v = member(data, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// JSON quoting shows a line break inside a pattern as `\n`; unquoted, `compact_log_text` would
// later fold it into a space.
std::string quote_text(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// " (kind): message", either part left out when it is not a text.
std::string failure_detail(const Json& data) {
  std::string out;
  if (const Json* kind = member(data, "kind"); kind != nullptr && kind->is_string())
    out += fmt::format(" ({})", kind->get_ref<const std::string&>());
  if (const Json* message = member(data, "message"); message != nullptr && message->is_string())
    out += fmt::format(": {}", message->get_ref<const std::string&>());
  return out;
}

// For example "request retry 2/5 (timeout): no answer"; a missing count shows as "?", as in
// "request retry ?/5".
std::string retry(std::string_view what, const Json& data) {
  return fmt::format("{} retry {}/{}{}", what, log_count(data, "attempt"),
                     log_count(data, "max_attempts"), failure_detail(data));
}

// The outcome is read with the finish reason's own reader, so every form it accepts (the
// one-key object form of "drained" and "cancelled" too) shows the same way.
LogMessage run_finished(const Json& data) {
  const Json* found = member(data, "outcome");
  // A missing outcome is read as if it were null, so the reader has one case to deal with instead
  // of two.
  const Json outcome = found != nullptr ? *found : Json(nullptr);
  if (auto reason = agents::finish_reason_from_json(outcome)) {
    switch (reason->kind()) {
      case agents::FinishReason::Kind::Drained:
        return {Glyph::Dot, "drained"};
      case agents::FinishReason::Kind::Cancelled:
        return {Glyph::Dot, "cancelled"};
      case agents::FinishReason::Kind::PolicyViolated:
        // When the reason carries no violation, Turns is named in its place, which keeps the read
        // of the optional from throwing.
        return {Glyph::Cross,
                fmt::format("stopped: {} limit exceeded",
                            to_string(reason->violation().value_or(PolicyViolation::Turns)))};
    }
  }
  // Reached by reasons of other kinds and by outcomes the reader refuses. A text is shown as it
  // stands, anything else as "?".
  return {Glyph::Dot, fmt::format("finished: {}", text_value(data, "outcome"))};
}

// The last line of a read: first + limit - 1, "?" when it cannot be computed, empty without a
// limit. Built in one return, not assigned in branches: g++ 12 at -O3 misreads the assignment
// of a short literal into an overlapping copy (-Wrestrict).
std::string last_line(const std::optional<std::uint64_t>& first, const Json& input) {
  if (!holds(input, "limit")) return {};
  const auto limit = count_value(input, "limit");
  // Zero must be ruled out before `*limit - 1` is formed, since it would wrap to the largest
  // value. The last test asks whether the sum would overflow without computing it. First 10 with
  // limit 5 gives 14; the largest first with limit 2 gives "?".
  if (!first || !limit || *limit == 0 ||
      *limit - 1 > std::numeric_limits<std::uint64_t>::max() - *first)
    return std::string(kUnknown);
  return fmt::format("{}", *first + (*limit - 1));
}

std::string read_file_action(const Json& input) {
  std::string out = fmt::format("read_file {}", text_value(input, "path"));
  if (holds(input, "offset") || holds(input, "limit")) {
    // Without an offset the range starts at 1; an offset that is present but unreadable stays
    // unknown. Limit 20 alone shows ":1–20", offset 5 alone ":5–", and an offset that is a text
    // with limit 20 ":?–?".
    std::optional<std::uint64_t> first =
        holds(input, "offset") ? count_value(input, "offset") : std::optional<std::uint64_t>(1);
    out += fmt::format(":{}\u2013{}", first ? fmt::format("{}", *first) : std::string(kUnknown),
                       last_line(first, input));
  }
  if (holds(input, "column")) out += fmt::format(" column={}", log_count(input, "column"));
  if (holds(input, "length")) out += fmt::format(" length={}", log_count(input, "length"));
  return out;
}

std::string grep_action(const Json& input) {
  std::string out = fmt::format("grep {} in {}", quote_text(text_value(input, "pattern")),
                                text_or(input, "path", "."));
  struct Option {
    std::string_view key;
    std::string_view label;
  };
  // Options appear in the order of this table, whatever their order in the input, so equal calls
  // give equal lines. The second text is what is shown: `output_mode` becomes `mode`.
  static constexpr Option kOptions[] = {
      {"glob", "glob"}, {"type", "type"}, {"output_mode", "mode"}, {"syntax", "syntax"}};
  for (const auto& option : kOptions)
    if (holds(input, option.key))
      out += fmt::format(" {}={}", option.label, quote_text(text_value(input, option.key)));
  return out;
}

std::string task_action(const Json& input) {
  const std::string action = text_value(input, "action");
  std::string out;
  // These three act on one task, and no id means the current one: "task edit current". Any other
  // action, "create" included, ends in the last branch, where an id in the input is not shown.
  if (action == "task" || action == "edit" || action == "result")
    out = fmt::format("task {} {}", action, text_or(input, "id", "current"));
  else if (action == "list")
    out = fmt::format("task list {}", text_or(input, "tql", "all"));
  else
    out = fmt::format("task {}", action);
  // A label is shown only for the two actions named here, e.g. `task edit t-3 label="draft"`; with
  // other actions it is ignored.
  if ((action == "edit" || action == "create") && holds(input, "label"))
    out += fmt::format(" label={}", quote_text(text_value(input, "label")));
  return out;
}

// The colour is reset right after the glyph, so it cannot run on into the text or the next line. A
// glyph without a code gets no escape bytes even when colour is on.
void append_glyph(std::string& out, Glyph glyph, bool colour) {
  const auto code = glyph_colour(glyph);
  if (colour && code)
    out += fmt::format("\x1b[{}m{}\x1b[0m", *code, glyph_text(glyph));
  else
    out += glyph_text(glyph);
}

}  // namespace

std::string_view glyph_text(Glyph glyph) {
  switch (glyph) {
    case Glyph::Dot:
      return "\u00b7";
    case Glyph::Arrow:
      return "\u2192";
    case Glyph::Check:
      return "\u2713";
    case Glyph::Cross:
      return "\u2717";
    case Glyph::Retry:
      return "\u21bb";
    case Glyph::Bang:
      return "!";
    case Glyph::Space:
      return " ";
  }
  // Reached only by a value outside the named glyphs. With no `default` in the switch, a compiler
  // can warn when a glyph is added without a case.
  return " ";
}

std::optional<int> glyph_colour(Glyph glyph) {
  switch (glyph) {
    case Glyph::Dot:
      return 90;
    case Glyph::Arrow:
      return 36;
    case Glyph::Check:
      return 32;
    case Glyph::Cross:
      return 31;
    case Glyph::Retry:
      return 33;
    case Glyph::Bang:
      return 33;
    case Glyph::Space:
      return std::nullopt;
  }
  return std::nullopt;
}

std::size_t glyph_limit(Glyph glyph) {
  switch (glyph) {
    case Glyph::Cross:
    case Glyph::Retry:
    case Glyph::Bang:
      return 240;
    // A glyph added later gets this shorter limit unless it is listed above.
    default:
      return 120;
  }
}

std::string log_count(const Json& data, std::string_view key) {
  const auto count = count_value(data, key);
  return count ? fmt::format("{}", *count) : std::string(kUnknown);
}

// A run of white space is only noted in `space_due` and written when a visible character follows,
// which is how trailing runs vanish; `started` does the same for leading ones. "  a \n b " gives
// "a b". With limit 3, "ab cd" gives "ab …", while "abc" and "abc  " both come back as "abc",
// because a cut needs a further visible character.
std::string compact_log_text(std::string_view text, std::optional<std::size_t> limit) {
  std::string out;
  std::size_t written = 0;
  bool started = false;
  bool space_due = false;
  // Writes one character, or "…" in its place once the limit is reached; false when cut.
  auto put = [&](char32_t c) {
    // Tested before writing, so a text of exactly `limit` characters is not cut. The "…" comes on
    // top, making a cut text one character longer than the limit.
    if (limit && written >= *limit) {
      out += kEllipsis;
      return false;
    }
    if (c < 0x80)
      out.push_back(static_cast<char>(c));
    else
      text::append_utf8(out, c);
    ++written;
    return true;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Most of a log line is ASCII: its bytes need no decoding.
    char32_t c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80)
      ++pos;
    else
      c = text::decode_at(text, pos);
    if (text::is_white_space(c) || text::is_control(c)) {
      space_due = started;
      continue;
    }
    if (space_due) {
      // The joining space counts as a character and may be where the cut falls: "ab cd" with limit
      // 2 gives "ab…".
      if (!put(U' ')) return out;
      space_due = false;
    }
    if (!put(c)) return out;
    started = true;
  }
  return out;
}

std::string log_who(std::string_view agent_id, std::string_view task_id) {
  if (!agent_id.empty() && !task_id.empty()) return fmt::format("{} / {}", agent_id, task_id);
  if (!agent_id.empty()) return std::string(agent_id);
  if (!task_id.empty()) return std::string(task_id);
  return "run";
}

// Tools known by name are tried first, each with its own summary; the rest are shown by their
// `command` or, failing that, their whole input. The results are not shortened here:
// `format_log_line` does that, so long JSON is acceptable.
std::optional<std::string> log_tool_action(std::string_view tool, const Json& input) {
  if (tool == "glob")
    return fmt::format("glob {} in {}", quote_text(text_value(input, "pattern")),
                       text_or(input, "path", "."));
  if (tool == "grep") return grep_action(input);
  if (tool == "task") return task_action(input);
  if (tool == "fetch") return fmt::format("fetch {}", text_value(input, "url"));
  if (tool == "event") {
    // Looked up directly instead of through `text_value`, so that only a real text equal to the
    // name hides the call. `default_log_message` has its own line for that event. A name that is
    // not a text shows as "event ?".
    const Json* name = member(input, "name");
    if (name != nullptr && name->is_string() &&
        name->get_ref<const std::string&>() == event_names::kTaskFinished)
      return std::nullopt;
    return fmt::format("event {}", text_value(input, "name"));
  }
  if (tool == "finish") return std::nullopt;
  if (tool == "read_file") return read_file_action(input);
  if (tool == "edit_file")
    return fmt::format("edit_file {}{}", text_value(input, "path"),
                       is_true(input, "replace_all") ? " (all occurrences)" : "");
  if (tool == "write_file") return fmt::format("write_file {}", text_value(input, "path"));
  if (tool == "list_directory")
    return fmt::format("list_directory {}{}", text_or(input, "path", "."),
                       is_true(input, "recursive") ? " (recursive)" : "");
  if (tool == "knowledge") {
    const std::string action = text_value(input, "action");
    if (action == "list") return "knowledge list";
    return fmt::format("knowledge {} {}", action, text_value(input, "slug"));
  }
  // A tool not handled above, say "shell" with `{"command":"ls -l"}`, shows as "shell $ ls -l".
  // Without a text command the input follows as compact JSON, so a call without input reads "shell
  // null".
  if (const Json* command = member(input, "command"); command != nullptr && command->is_string())
    return fmt::format("{} $ {}", tool, command->get_ref<const std::string&>());
  return fmt::format("{} {}", tool, json::compact(input));
}

// Names are compared one by one and an unmatched name gives none, so a new kind of event stays
// silent until it gets a line here. The glyph chosen also sets the colour and the length limit of
// the message.
std::optional<LogMessage> default_log_message(std::string_view name, const Json& data) {
  if (name == event_names::kRunStarted) return LogMessage{Glyph::Dot, "started"};
  if (name == event_names::kRunFinished) return run_finished(data);
  if (name == event_names::kTaskCreated) return LogMessage{Glyph::Dot, "created"};
  if (name == event_names::kTaskStarted) return LogMessage{Glyph::Arrow, "started"};
  if (name == event_names::kTaskFinished) return LogMessage{Glyph::Check, "finished"};
  if (name == event_names::kTaskFailed)
    return LogMessage{Glyph::Cross, "failed" + failure_detail(data)};
  if (name == event_names::kRequestFailed)
    return LogMessage{Glyph::Cross, "request failed" + failure_detail(data)};
  if (name == event_names::kPromptRenderFailed)
    return LogMessage{Glyph::Cross, "prompt render failed" + failure_detail(data)};
  if (name == event_names::kRequestRetried) return LogMessage{Glyph::Retry, retry("request", data)};
  if (name == event_names::kToolCallStarted) {
    const Json* input = member(data, "input");
    // The input may be missing; null stands in for it and makes each field show as "?" or its
    // fallback.
    auto summary =
        log_tool_action(text_value(data, "tool_name"), input != nullptr ? *input : Json(nullptr));
    if (!summary) return std::nullopt;
    return LogMessage{Glyph::Space, std::move(*summary)};
  }
  if (name == event_names::kToolCallFailed)
    return LogMessage{Glyph::Bang, fmt::format("{} failed{}", text_value(data, "tool_name"),
                                               failure_detail(data))};
  if (name == event_names::kKnowledgeFailed)
    return LogMessage{Glyph::Bang,
                      fmt::format("knowledge {} {} failed{}", text_value(data, "action"),
                                  text_value(data, "slug"), failure_detail(data))};
  // The limit of "time" is shown in milliseconds and the others without a unit: "time limit
  // exceeded: 60000ms", but "turns limit exceeded: 20".
  if (name == event_names::kPolicyViolated) {
    const std::string policy = text_value(data, "policy");
    return LogMessage{Glyph::Cross,
                      fmt::format("{} limit exceeded: {}{}{}", policy, log_count(data, "limit"),
                                  policy == "time" ? "ms" : "", failure_detail(data))};
  }
  if (name == event_names::kSchemaRetried) return LogMessage{Glyph::Retry, retry("schema", data)};
  if (name == event_names::kCompactionStarted)
    return LogMessage{Glyph::Dot,
                      fmt::format("compacting context ({}): {} chunks", text_value(data, "trigger"),
                                  log_count(data, "total"))};
  if (name == event_names::kCompactionProgress)
    return LogMessage{
        Glyph::Dot,
        fmt::format("compacting context ({}): {}/{} chunks", text_value(data, "trigger"),
                    log_count(data, "completed"), log_count(data, "total"))};
  if (name == event_names::kCompactionFinished)
    return LogMessage{Glyph::Dot,
                      fmt::format("context compacted ({})", text_value(data, "trigger"))};
  if (name == event_names::kCompactionFailed)
    return LogMessage{Glyph::Cross, fmt::format("compaction failed ({}){}",
                                                text_value(data, "trigger"), failure_detail(data))};
  return std::nullopt;
}

std::optional<std::string> format_log_line(std::string_view name, const Json& data,
                                           std::string_view agent_id, std::string_view task_id,
                                           bool colour) {
  auto shown = default_log_message(name, data);
  if (!shown) return std::nullopt;
  // The ids are compacted too, though without a limit: a line break inside an id would otherwise
  // split the line.
  const std::string who = compact_log_text(log_who(agent_id, task_id));
  std::string line;
  append_glyph(line, shown->glyph, colour);
  line += ' ';
  line += who;
  // Two spaces set ids apart from the message, one is enough after the bare word: "→ agent-1 / t-3
  // started" but "· run started".
  line += who == "run" ? " " : "  ";
  // The limit covers the message alone, not the glyph or the ids. The "\n" has to be added
  // afterwards, since compacting would drop it.
  line += compact_log_text(shown->message, glyph_limit(shown->glyph));
  line += '\n';
  return line;
}

std::optional<LogMessage> default_log_message(const Event& event) {
  return default_log_message(event.name(), event.data());
}

std::optional<std::string> format_log_line(const Event& event, bool colour) {
  return format_log_line(event.name(), event.data(), event.agent_id(), event.task_id(), colour);
}

bool log_colour_enabled() {
  return ::isatty(STDERR_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
}

// The order of steps matters: block the signal, note whether one is pending, write, take off the
// one raised, and restore the mask last. Restoring the mask earlier would deliver the SIGPIPE
// still pending.
void write_log_line(std::string_view line) {
  // SIGPIPE is held back on this thread while writing: a closed standard error must cost the
  // line, not the process. A SIGPIPE our write raised is taken off again; one that was already
  // pending is left for its owner.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // Has to be read before the write: pending SIGPIPEs do not queue, so afterwards an older one and
  // ours look the same.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  // stdio's lock on stderr is the process-wide one: holding it keeps our line whole against
  // other stdio writers as well as against concurrent emitters.
  std::FILE* err = stderr;
  ::flockfile(err);
  // The write below goes to the descriptor and bypasses stdio's buffer; text already waiting there
  // goes out first to keep the order.
  std::fflush(err);
  // Only EPIPE matters here, since it is the failure that comes with a SIGPIPE. After another
  // failure there is no signal to take off, and the line is dropped.
  const bool broken = os::write_all(STDERR_FILENO, line) == EPIPE;
  ::funlockfile(err);

  if (broken && !was_pending) {
    // A zero timeout makes the wait a poll, so it returns at once even when no SIGPIPE is pending.
    const timespec no_wait{0, 0};
    (void)os::retrying([&] { return ::sigtimedwait(&pipe_only, nullptr, &no_wait); });
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

namespace {

// How a line reaches standard error without a SIGPIPE ending the process.
enum class ErrorStream {
  Safe,    // a file, a terminal, /dev/null, or a pipe while SIGPIPE is ignored: a plain write
  Socket,  // send() with MSG_NOSIGNAL
  Pipe,    // a pipe while SIGPIPE would be delivered: `write_log_line` holds it back
};

// Looks at what descriptor 2 is now; `default_logger` keeps the answer for the life of the logger.
ErrorStream classify_standard_error() {
  struct stat st {};
  // A closed descriptor ends up here; writing to it fails with an error and raises no signal.
  if (::fstat(STDERR_FILENO, &st) != 0) return ErrorStream::Safe;
  if (S_ISSOCK(st.st_mode)) return ErrorStream::Socket;
  if (!S_ISFIFO(st.st_mode)) return ErrorStream::Safe;
  // A host that ignores SIGPIPE (CPython does from its start) gets EPIPE instead.
  struct sigaction current {};
  // If the disposition cannot be read, the answer falls through to `Pipe`, which holds the signal
  // back in either case.
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
    return ErrorStream::Safe;
  return ErrorStream::Pipe;
}

// Leaves the signal mask alone, which saves the system calls `write_log_line` spends on it.
// `socket` must be true only for a socket, as `send` fails on anything else. Lock and flush are
// the same as there, so lines from both paths stay whole.
void write_unmasked(std::string_view line, bool socket) {
  std::FILE* err = stderr;
  ::flockfile(err);
  std::fflush(err);
  if (socket)
    (void)os::send_all(STDERR_FILENO, line, MSG_NOSIGNAL);
  else
    (void)os::write_all(STDERR_FILENO, line);
  ::funlockfile(err);
}

}  // namespace

std::function<void(const Event&)> default_logger() {
  // Read once: changing NO_COLOR or redirecting standard error later does not alter a logger
  // already made.
  const bool colour = log_colour_enabled();
  const ErrorStream stream = classify_standard_error();
  // The captures are constant copies, so calls on several threads share nothing here but standard
  // error, which the write functions lock.
  return [colour, stream](const Event& event) {
    auto line = format_log_line(event, colour);
    if (!line) return;
    if (stream == ErrorStream::Pipe)
      write_log_line(*line);
    else
      write_unmasked(*line, stream == ErrorStream::Socket);
  };
}

}  // namespace tarnwick::event
