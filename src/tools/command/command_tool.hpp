// CommandTool: one permitted program the model may run, without a shell, in the agent's
// working directory.
//
//   auto git = CommandTool::create("git").allow("git status*").allow("git log *");
//   auto strict = std::move(git).deny_flag("--force");   // expected: a bad flag is an error
//   agent.tool(strict->to_tool());
//
// The value holds the rules and a description rendered from them (unless set by hand); it is
// a plain value until converted into a `Tool`, whose calls share it read-only. `check` is a
// pure function of the rules and the line: it answers the `Command` to run or the refusal text
// for the model. A call (`run`) checks the line, starts the program (its own process group,
// standard output and error on pipes, the host's environment and standard input), waits for it
// while reading both pipes, raced against the run's draining, and reports the output.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "event/event.hpp"
#include "json/value.hpp"
#include "prompts/directives.hpp"
#include "runtime/process.hpp"
#include "tools/command/line.hpp"
#include "tools/tool.hpp"
#include "tools/workspace/args.hpp"

namespace tarnwick::tools::command {

// One denied flag: a long name, one letter of a short cluster, or a whole cluster.
struct DeniedFlag {
  enum class Kind { Long, Letter, Cluster };
  std::string text;  // the flag as written, trimmed (shown in descriptions)
  Kind kind = Kind::Long;
  std::string value;  // the name, the letter (one scalar, as UTF-8) or the cluster
  bool operator==(const DeniedFlag&) const = default;
};

// The arguments of one call. `timeout_ms` is read by the tool's timeout rule, not here.
struct CommandArgs {
  std::string command;
  static std::expected<CommandArgs, workspace::ArgsError> from_json(const Json& value);
};

// Kept bytes of each output stream; the rest is read and dropped.
inline constexpr std::size_t kOutputCap = 10 * 1024 * 1024;
// How long the pipes are still read after the program exited, for output a process it left
// behind may still hold open.
inline constexpr std::chrono::milliseconds kExitGrace{200};

class CommandTool {
 public:
  // `name` exactly as given: the tool's name, and the one program allowed bare while there
  // are no allow patterns.
  static CommandTool create(std::string name);

  const std::string& name() const { return name_; }
  const std::vector<std::string>& allow_patterns() const { return allow_patterns_; }
  const std::vector<std::string>& allowed_flags() const { return allowed_flags_; }
  const std::vector<std::string>& deny_patterns() const { return deny_patterns_; }
  const std::vector<DeniedFlag>& denied_flags() const { return denied_flags_; }
  const std::string& description() const { return description_; }
  bool custom_description() const { return custom_description_; }
  bool concurrent() const { return concurrent_; }

  // Builders. Each but `description` and `concurrent` renders the description again (unless
  // it was set by hand). Patterns are trimmed; an empty one is kept (it matches nothing but
  // still ends the bare-name default).
  CommandTool& allow(std::string_view pattern) &;
  CommandTool&& allow(std::string_view pattern) && { return std::move(allow(pattern)); }
  CommandTool& deny(std::string_view pattern) &;
  CommandTool&& deny(std::string_view pattern) && { return std::move(deny(pattern)); }
  // A text that is not a long or short flag is refused with the "is not a flag" message and
  // the tool is left as it was.
  std::expected<CommandTool, ToolError> allow_flag(std::string_view flag) const&;
  std::expected<CommandTool, ToolError> allow_flag(std::string_view flag) &&;
  std::expected<CommandTool, ToolError> deny_flag(std::string_view flag) const&;
  std::expected<CommandTool, ToolError> deny_flag(std::string_view flag) &&;
  // Sets the description (trimmed); from then on no builder changes it.
  CommandTool& description(std::string_view text) &;
  CommandTool&& description(std::string_view text) && { return std::move(description(text)); }
  CommandTool& concurrent(bool value) & { return concurrent_ = value, *this; }
  CommandTool&& concurrent(bool value) && { return std::move(concurrent(value)); }

  // "Allowed: `p1`, `p2`." or, with no allow patterns, "Allowed: only the bare command `{}`."
  std::string allowed_line() const;

  // The command to run, or the refusal text rendered from its directive (overrides first).
  std::expected<Command, std::string> check(std::string_view text,
                                            const prompts::DirectiveStore& directives) const;

  // The tool named after this one: its description, the fixed schema, the timeout read from
  // `timeout_ms` (120 s by default, at most 600 s, 0 for none), its concurrent flag, and a
  // handler that runs `run` with a shared copy of these settings.
  Tool to_tool() const;
  operator Tool() const { return to_tool(); }

 private:
  void render_description();

  std::string name_;
  std::vector<std::string> allow_patterns_;
  std::vector<std::string> allowed_flags_;
  std::vector<std::string> deny_patterns_;
  std::vector<DeniedFlag> denied_flags_;
  std::string description_;
  bool custom_description_ = false;
  bool concurrent_ = false;
};

// Trims `text` and answers it when it parses as a long or short flag; otherwise the
// "{method}({text:?}) is not a flag: ..." error.
std::expected<std::string, ToolError> flag_rule(std::string_view method, std::string_view text);

// The base text every rendered description starts with, as stored (ending in a line feed).
std::string_view base_description();

// The fixed argument schema document of every command tool.
const Json& tool_schema_document();

// One call: the handler's body.
asio::awaitable<Event> run(std::shared_ptr<const CommandTool> tool, CommandArgs arguments,
                           ToolContext context);

// Waits for a started child to exit while reading both pipes (each capped at kOutputCap, with
// the exit grace), on the awaiting coroutine's executor.
asio::awaitable<std::expected<runtime::CapturedOutput, runtime::ProcessError>> run_command(
    runtime::Child& child);

// Standard output decoded lossily, then "\n--- stderr ---\n" and standard error when that is
// not empty; a capped stream ends with the note of the bytes dropped.
std::string output_text(const runtime::CapturedOutput& output);

}  // namespace tarnwick::tools::command

namespace tarnwick {
using tools::command::CommandTool;
}  // namespace tarnwick
