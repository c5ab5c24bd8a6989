// A call of a command tool: check, start, wait raced against the run's draining, report.
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "text/text.hpp"
#include "tools/command/command_tool.hpp"

namespace tarnwick::tools::command {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

Event cancelled(const prompts::DirectiveStore& directives) {
  return Event::tool_call_failed(directives.render("command_cancelled", {}))
      .directive("command_cancelled");
}

Event not_started(const prompts::DirectiveStore& directives, std::string_view program,
                  std::string_view error) {
  const std::array<prompts::Pair, 2> pairs = {{{"program", program}, {"error", error}}};
  return Event::tool_call_failed(directives.render("command_not_started", pairs))
      .directive("command_not_started");
}

// The working directory made absolute once, so that a relative one is not applied twice: by
// the child's chdir and again inside a program path joined to it.
std::filesystem::path absolute_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return dir;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  return ec ? dir : absolute;
}

// The length of the kept prefix that ends on a character boundary: a character cut by the cap
// is dropped whole.
std::size_t boundary_length(std::string_view bytes) {
  std::size_t lead = bytes.size();
  for (std::size_t back = 0; back < 4 && lead > 0; ++back) {
    --lead;
    const auto b = static_cast<unsigned char>(bytes[lead]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t need = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    return lead + need > bytes.size() ? lead : bytes.size();
  }
  return bytes.size();
}

void append_stream(std::string& out, const runtime::CapturedStream& stream) {
  std::string_view kept = stream.bytes;
  std::uint64_t dropped = stream.dropped;
  if (dropped > 0) {
    const std::size_t length = boundary_length(kept);
    dropped += kept.size() - length;
    kept = kept.substr(0, length);
  }
  // Most output is valid UTF-8: appended as it is, without a decoded copy.
  if (text::is_valid_utf8(kept))
    out += kept;
  else
    out += text::lossy_utf8(kept);
  if (dropped > 0)
    out += fmt::format("\n[output truncated: {} more bytes were read and dropped]", dropped);
}

}  // namespace

std::expected<CommandArgs, workspace::ArgsError> CommandArgs::from_json(const Json& value) {
  if (auto object = workspace::require_object(value); !object)
    return std::unexpected(std::move(object.error()));
  auto command = workspace::required_string(value, "command");
  if (!command) return std::unexpected(std::move(command.error()));
  return CommandArgs{std::move(*command)};
}

std::string output_text(const runtime::CapturedOutput& output) {
  std::string out;
  out.reserve(output.out.bytes.size() + output.err.bytes.size() + 256);
  append_stream(out, output.out);
  if (!output.err.bytes.empty() || output.err.dropped > 0) {
    out += "\n--- stderr ---\n";
    append_stream(out, output.err);
  }
  return out;
}

asio::awaitable<std::expected<runtime::CapturedOutput, runtime::ProcessError>> run_command(
    runtime::Child& child) {
  return runtime::collect_output(child, runtime::OutputLimits{kOutputCap, kExitGrace});
}

asio::awaitable<Event> run(std::shared_ptr<const CommandTool> tool, CommandArgs arguments,
                           ToolContext context) {
  auto checked = tool->check(arguments.command, context.directives);
  if (!checked) co_return Event::tool_call_failed(std::move(checked.error()));
  // A run that is ending starts nothing new.
  if (context.is_draining()) co_return cancelled(context.directives);

  const std::filesystem::path dir = absolute_dir(context.working_dir);
  runtime::Command command{checked->program_path(dir).string(), checked->args};
  runtime::SpawnOptions options;
  options.working_dir = dir;
  options.stdin_mode = runtime::StdinMode::InheritUnlessTerminal;
  options.own_group = true;
  auto child = runtime::spawn_process(command, options);
  if (!child) co_return not_started(context.directives, checked->program, child.error().message());

  auto drained = context.cancelled();
  auto work = run_command(*child);
  auto raced = co_await (std::move(drained) || std::move(work));
  // Draining is tested first, also when the program has just finished.
  if (raced.index() == 0 || context.is_draining()) {
    co_await runtime::kill_and_reap(*child);
    co_return cancelled(context.directives);
  }
  auto& result = std::get<1>(raced);
  if (!result) {
    // A cancelled wait belongs to an abandoned call: dropping the child kills and reaps it.
    if (result.error().cancelled) co_return cancelled(context.directives);
    co_return not_started(context.directives, checked->program, result.error().message());
  }
  std::string text = output_text(*result);
  if (result->status.success()) co_return Event::tool_call_finished(std::move(text));
  co_return Event::tool_call_failed(std::move(text));
}

Tool CommandTool::to_tool() const {
  static const SchemaPtr schema = [] {
    auto compiled = Schema::create(tool_schema_document());
    return compiled ? *compiled : SchemaPtr();
  }();
  Tool tool = Tool::create(name_);
  tool.description(description_);
  // The fixed document always compiles; should it not, the framework's any-object schema stays.
  if (schema) tool.schema(schema);
  tool.timeout = ToolTimeout::from_argument("timeout_ms", 120s, 600s);
  tool.concurrent = concurrent_;
  auto shared = std::make_shared<const CommandTool>(*this);
  tool.handler_with_context<CommandArgs>([shared](CommandArgs arguments, ToolContext context) {
    return run(shared, std::move(arguments), std::move(context));
  });
  return tool;
}

}  // namespace tarnwick::tools::command
