// The command-line checker: any line through `Command::split` and `CommandTool::check`, and
// the byte glob against a reference matcher. Checks that an accepted line names a program
// without white space and carries no denied flag before "--", and that `glob_match_bytes`
// agrees with a table-driven match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.hpp"
#include "tools/command/command_tool.hpp"
#include "tools/command/line.hpp"

namespace {

using namespace tarnwick::tools::command;

void check(bool ok) {
  if (!ok) std::abort();
}

const CommandTool& tool() {
  static const CommandTool t = [] {
    CommandTool made = CommandTool::create("git");
    made.allow("git *").deny("git push*");
    for (const char* flag : {"--force", "-f", "--auto-approve", "-rf"})
      made = *std::move(made).deny_flag(flag);
    return made;
  }();
  return t;
}

// "?" one byte, "*" any run, all else itself: dynamic programming over both lengths.
bool reference_glob(std::string_view p, std::string_view t) {
  std::vector<char> row(t.size() + 1, 0), next(t.size() + 1, 0);
  row[0] = 1;
  for (std::size_t j = 1; j <= t.size(); ++j) row[j] = 0;
  for (std::size_t i = 1; i <= p.size(); ++i) {
    const char c = p[i - 1];
    next[0] = c == '*' ? row[0] : 0;
    for (std::size_t j = 1; j <= t.size(); ++j) {
      if (c == '*')
        next[j] = row[j] || next[j - 1];
      else
        next[j] = row[j - 1] && (c == '?' || c == t[j - 1]);
    }
    row.swap(next);
  }
  return row[t.size()] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  tarnwick::prompts::DirectiveStore directives;
  auto checked = tool().check(line, directives);
  if (checked) {
    for (std::size_t pos = 0; pos < checked->program.size();)
      check(!tarnwick::text::is_white_space(tarnwick::text::decode_at(checked->program, pos)));
    for (const auto& arg : checked->args) {
      const Argument a = Argument::parse(arg);
      if (a.kind == Argument::Kind::EndOfOptions) break;
      if (a.kind == Argument::Kind::Long)
        check(!std::string_view("force").starts_with(a.text) || a.text.empty());
      if (a.kind == Argument::Kind::Short) {
        check(a.text.find('f') == std::string_view::npos);
        const std::string_view name = a.text.substr(0, a.text.find('='));
        if (tarnwick::text::count_scalars(name) > 1)
          check(!std::string_view("auto-approve").starts_with(name));
      }
    }
  }
  // The glob: the pattern before the first NUL, the text after it (short, for the reference).
  const std::size_t nul = line.find('\0');
  if (nul != std::string_view::npos && size < 512) {
    std::string_view pattern = line.substr(0, nul);
    std::string_view text = line.substr(nul + 1);
    check(glob_match_bytes(pattern, text) == reference_glob(pattern, text));
  }
  return 0;
}
