/*
 * Keeps the allow and deny rules of a command tool, renders them into its description, and judges
 * command lines against them. The pattern and flag builders change one rule list and render the
 * text again, so description and rules agree until a description is set by hand. For each line,
 * `check` splits the text into words, then tests the program name, denied flags, deny patterns,
 * allow patterns and allowed flags in that order; the first test that fails gives the refusal
 * text. Patterns are matched against the words rejoined with single spaces, while flags are tested
 * word by word.
 */
#include "tools/command/command_tool.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "text/text.hpp"

namespace tarnwick::tools::command {

namespace {

constexpr std::string_view kBaseDescription =
    "Execute one command in the working directory and return its output. A command the "
    "patterns below do not permit is rejected before it runs.\n"
    "\n"
    "- No shell: `&`, `|`, `;`, `<`, `>`, `(`, `)`, `$(...)` and backticks are rejected. Make "
    "one call per command.\n"
    "- No expansion: `$HOME`, `~` and `*.txt` reach the program as written.\n"
    "- Quote an argument containing spaces; use single quotes around text holding a double "
    "quote.\n"
    "\n"
    "## When NOT to use\n"
    "\n"
    "Reach for the dedicated tool, which is faster, structured, and cites line numbers: "
    "`read_file` over `cat`, `list_directory` over `ls`, `glob` over `find`, `grep` over the "
    "`grep` and `rg` programs, `edit_file` or `write_file` over `sed`.\n";

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// NAME=... with NAME an identifier: a shell would take it as a variable assignment.
bool is_assignment(std::string_view program) {
  // The name needs at least one character before the "=": "FOO=1" is an assignment, "=1" and
  // "./a=b" are not.
  if (program.empty() || !(is_ascii_letter(program[0]) || program[0] == '_')) return false;
  for (std::size_t i = 1; i < program.size(); ++i) {
    const char c = program[i];
    if (c == '=') return true;
    if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_')) return false;
  }
  return false;
}

bool holds_white_space(std::string_view word) {
  // `decode_at` moves `pos` past the scalar it reads, so the loop has no step of its own.
  for (std::size_t pos = 0; pos < word.size();)
    if (text::is_white_space(text::decode_at(word, pos))) return true;
  return false;
}

std::string one_scalar(char32_t c) {
  std::string out;
  text::append_utf8(out, c);
  return out;
}

// Whether `name` is a long flag's whole name or an abbreviation of it.
bool abbreviates(std::string_view name, std::string_view flag) {
  // Every string starts with the empty one, so without the first test "--=x", whose name is empty,
  // would match every long flag. The typed name must be the shorter side: a denied
  // "--force-with-lease" also catches "--force", but a denied "--force" does not catch
  // "--force-with-lease".
  return !name.empty() && flag.starts_with(name);
}

// The first argument before "--" that a denied flag catches.
const std::string* denied_argument(const std::vector<std::string>& args,
                                   const std::vector<DeniedFlag>& denied) {
  for (const auto& arg : args) {
    const Argument a = Argument::parse(arg);
    if (a.kind == Argument::Kind::EndOfOptions) break;
    for (const auto& flag : denied) {
      // Pairs of kinds with no branch below, such as an operand or a long argument against a
      // denied letter, leave this false.
      bool hit = false;
      if (a.kind == Argument::Kind::Long && flag.kind == DeniedFlag::Kind::Long) {
        // Programs take unique abbreviations of long names: "--forc" means "--force".
        hit = abbreviates(a.text, flag.value);
      } else if (a.kind == Argument::Kind::Short && flag.kind == DeniedFlag::Kind::Long) {
        // Some flag parsers read "-force" and "-force=true" as the long flag itself. A single
        // letter stays a short flag of its own.
        const std::string_view name = a.text.substr(0, a.text.find('='));
        hit = text::count_scalars(name) > 1 && abbreviates(name, flag.value);
      } else if (a.kind == Argument::Kind::Short && flag.kind == DeniedFlag::Kind::Letter) {
        // UTF-8 is self-synchronising: a whole scalar's bytes occur only as that scalar.
        hit = a.text.find(flag.value) != std::string_view::npos;
      } else if (a.kind == Argument::Kind::Short && flag.kind == DeniedFlag::Kind::Cluster) {
        // A cluster is compared whole: a denied "-name" catches "-name" and lets "-names" pass.
        hit = a.text == flag.value;
      }
      // Points into `args`, so it is valid only while that vector lives and stays unchanged.
      if (hit) return &arg;
    }
  }
  return nullptr;
}

// The first argument before "--" that no allowed flag names.
const std::string* unlisted_flag(const std::vector<std::string>& args,
                                 const std::vector<std::string>& allowed) {
  for (const auto& arg : args) {
    const Argument a = Argument::parse(arg);
    if (a.kind == Argument::Kind::EndOfOptions) break;
    // Operands need no listing; "-5" parses as a negative number, so it passes as one.
    if (a.kind != Argument::Kind::Long && a.kind != Argument::Kind::Short) continue;
    bool listed = false;
    for (const auto& flag : allowed) {
      const Argument f = Argument::parse(flag);
      // Unlike the denied side, names must be equal: "--forc" is not covered by an allowed
      // "--force". "--format=%s" is covered by "--format", because a long flag's text ends before
      // the "=".
      if (f.kind == a.kind && f.text == a.text) {
        listed = true;
        break;
      }
    }
    if (!listed) return &arg;
  }
  return nullptr;
}

}  // namespace

std::string_view base_description() {
  return kBaseDescription;
}

// Shared by both flag builders so that only long and short flags enter the lists. "force" and "-5"
// parse as operands and "--" as the end of options, so all three are refused.
std::expected<std::string, ToolError> flag_rule(std::string_view method, std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  const Argument parsed = Argument::parse(trimmed);
  if (parsed.kind == Argument::Kind::Long || parsed.kind == Argument::Kind::Short)
    return std::string(trimmed);
  return std::unexpected(
      ToolError{fmt::format("{}({}) is not a flag: name one like \"--force\" or \"-f\"", method,
                            text::debug_quote(trimmed))});
}

CommandTool CommandTool::create(std::string name) {
  CommandTool tool;
  tool.name_ = std::move(name);
  tool.render_description();
  return tool;
}

// The first pattern ends the bare-name default, and the bare name then needs a pattern of its own:
// "git *" requires the space, so it does not admit "git" alone.
CommandTool& CommandTool::allow(std::string_view pattern) & {
  allow_patterns_.emplace_back(text::trim(pattern));
  render_description();
  return *this;
}

CommandTool& CommandTool::deny(std::string_view pattern) & {
  deny_patterns_.emplace_back(text::trim(pattern));
  render_description();
  return *this;
}

// Works on a copy, so this tool stays unchanged on success as well as on failure.
std::expected<CommandTool, ToolError> CommandTool::allow_flag(std::string_view flag) const& {
  return CommandTool(*this).allow_flag(flag);
}

// The flag is checked before anything is changed, so a refusal leaves the rules intact. On success
// the tool is moved into the result and the caller must go on with that value.
std::expected<CommandTool, ToolError> CommandTool::allow_flag(std::string_view flag) && {
  auto checked = flag_rule("allow_flag", flag);
  if (!checked) return std::unexpected(std::move(checked.error()));
  allowed_flags_.push_back(std::move(*checked));
  render_description();
  return std::move(*this);
}

std::expected<CommandTool, ToolError> CommandTool::deny_flag(std::string_view flag) const& {
  return CommandTool(*this).deny_flag(flag);
}

std::expected<CommandTool, ToolError> CommandTool::deny_flag(std::string_view flag) && {
  auto checked = flag_rule("deny_flag", flag);
  if (!checked) return std::unexpected(std::move(checked.error()));
  DeniedFlag denied;
  const Argument parsed = Argument::parse(*checked);
  // Copied now because `parsed.text` is a view into `checked`, which is moved from below.
  // "--force" gives a long name "force", "-f" the letter "f", and "-rf" the cluster "rf". Scalars
  // are counted, not bytes, so one non-ASCII character is still a letter.
  denied.value = std::string(parsed.text);
  if (parsed.kind == Argument::Kind::Long)
    denied.kind = DeniedFlag::Kind::Long;
  else if (text::count_scalars(parsed.text) == 1)
    denied.kind = DeniedFlag::Kind::Letter;
  else
    denied.kind = DeniedFlag::Kind::Cluster;
  denied.text = std::move(*checked);
  denied_flags_.push_back(std::move(denied));
  render_description();
  return std::move(*this);
}

CommandTool& CommandTool::description(std::string_view text) & {
  description_ = std::string(text::trim(text));
  custom_description_ = true;
  return *this;
}

// Used by both the description and the "not allowed" refusal, so the model reads the same wording
// in each.
std::string CommandTool::allowed_line() const {
  if (allow_patterns_.empty()) return fmt::format("Allowed: only the bare command `{}`.", name_);
  return fmt::format("Allowed: {}.", quoted(allow_patterns_));
}

// Rebuilds the whole text from the lists rather than appending, so repeated builder calls never
// duplicate a line.
void CommandTool::render_description() {
  if (custom_description_) return;
  std::string out = fmt::format("{}\n\n{}", text::trim(kBaseDescription), allowed_line());
  if (!allowed_flags_.empty())
    out += fmt::format("\nAllowed flags: {}, and no other.", quoted(allowed_flags_));
  if (!deny_patterns_.empty()) out += fmt::format("\nDenied: {}.", quoted(deny_patterns_));
  if (!denied_flags_.empty()) {
    std::vector<std::string> texts;
    texts.reserve(denied_flags_.size());
    for (const auto& flag : denied_flags_) texts.push_back(flag.text);
    out += fmt::format("\nDenied flags: {}.", quoted(texts));
  }
  description_ = std::move(out);
}

// Deny rules come before allow rules, so a line matching both is refused: with "git *" allowed and
// "git push*" denied, "git push origin" is turned down.
std::expected<Command, std::string> CommandTool::check(
    std::string_view text, const prompts::DirectiveStore& directives) const {
  using prompts::Pair;
  const std::string_view trimmed = text::trim(text);
  auto split = Command::split(trimmed);
  // No words exist yet to normalize, so these refusals show the trimmed input; the later ones show
  // the normalized command.
  if (!split) {
    const SplitError& e = split.error();
    switch (e.kind) {
      case SplitError::Kind::ShellOperator: {
        const std::string op = one_scalar(e.op);
        const std::array<Pair, 2> pairs = {{{"command", trimmed}, {"operator", op}}};
        return std::unexpected(directives.render(e.directive(), pairs));
      }
      case SplitError::Kind::QuoteUnterminated:
      case SplitError::Kind::ControlCharacter: {
        const std::array<Pair, 1> pairs = {{{"command", trimmed}}};
        return std::unexpected(directives.render(e.directive(), pairs));
      }
      case SplitError::Kind::Missing:
        break;
    }
    return std::unexpected(directives.render(e.directive(), {}));
  }

  const Command& parsed = *split;
  // Quotes are already resolved and spacing is reduced to one space between words: `git
  // "status"` is matched as "git status".
  const std::string command = parsed.normalized();

  // A quoted or escaped space would make "git status" one program name, which patterns written
  // for the program "git" admit.
  if (holds_white_space(parsed.program)) {
    const std::array<Pair, 2> pairs = {{{"command", command}, {"program", parsed.program}}};
    return std::unexpected(directives.render("command_program_space_found", pairs));
  }

  // In "FOO=1 git status" the first word "FOO=1" is the program, so the line is refused here,
  // before any pattern sees it.
  if (is_assignment(parsed.program)) {
    const std::array<Pair, 1> pairs = {{{"command", command}}};
    return std::unexpected(directives.render("command_assignment_found", pairs));
  }

  if (!denied_flags_.empty()) {
    if (const std::string* flag = denied_argument(parsed.args, denied_flags_)) {
      const std::array<Pair, 2> pairs = {{{"command", command}, {"flag", *flag}}};
      return std::unexpected(directives.render("command_flag_denied", pairs));
    }
  }

  // A pattern must cover the whole line: "git push" matches only that command, "git push*" also
  // matches it with arguments.
  for (const auto& pattern : deny_patterns_) {
    if (!glob_match_bytes(pattern, command)) continue;
    const std::array<Pair, 2> pairs = {{{"command", command}, {"pattern", pattern}}};
    return std::unexpected(directives.render("command_pattern_denied", pairs));
  }

  auto not_allowed = [&] {
    const std::string allowed = allowed_line();
    const std::array<Pair, 3> pairs = {
        {{"command", command}, {"tool", name_}, {"allowed", allowed}}};
    return std::unexpected(directives.render("command_not_allowed", pairs));
  };
  // Without patterns the name must be equal and no argument may follow, so the allowed flags need
  // no test on this path.
  if (allow_patterns_.empty()) {
    if (parsed.program == name_ && parsed.args.empty()) return std::move(*split);
    return not_allowed();
  }
  bool permitted = false;
  for (const auto& pattern : allow_patterns_) {
    if (glob_match_bytes(pattern, command)) {
      permitted = true;
      break;
    }
  }
  if (!permitted) return not_allowed();

  // An empty list places no limit on flags. Otherwise one unlisted flag refuses the line: with
  // only "--short" allowed, "git status --short -b" is refused for "-b".
  if (!allowed_flags_.empty()) {
    if (const std::string* flag = unlisted_flag(parsed.args, allowed_flags_)) {
      const std::string allowed = quoted(allowed_flags_);
      const std::array<Pair, 4> pairs = {
          {{"command", command}, {"flag", *flag}, {"tool", name_}, {"allowed", allowed}}};
      return std::unexpected(directives.render("command_flag_not_allowed", pairs));
    }
  }
  // `parsed` refers to the value moved from here, so nothing may read it afterwards.
  return std::move(*split);
}

const Json& tool_schema_document() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Every command tool shares it, so the examples do not follow a tool's own name or rules.
  static const Json document = [] {
    Json properties = Json::object();
    properties["command"] = {
        {"type", "string"},
        {"description",
         "One program and its arguments. Must match an allowed pattern and no denied one."}};
    // The default and maximum appear only as text, with no schema bounds, so they must be kept in
    // step with the timeout rule the tool applies.
    properties["timeout_ms"] = {
        {"type", "integer"},
        {"description",
         "Per-command timeout in milliseconds (default: 120000, max: 600000). Set to 0 for no "
         "timeout. The process is killed on timeout."}};
    Json examples = Json::array();
    examples.push_back({{"command", "git status --short"}});
    examples.push_back({{"command", "git log -5 --format=%s"}});
    examples.push_back({{"command", "cargo test --lib"}, {"timeout_ms", 300000}});
    return Json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", Json::array({"command"})},
                {"examples", std::move(examples)}};
  }();
  return document;
}

}  // namespace tarnwick::tools::command
