/*
 * Checks which command lines a tool accepts, how it words a refusal, and what its builders leave
 * behind. A tool is built from a name plus allow and deny rules, then a line goes through check
 * together with a directive store, and comes back either parsed into program and arguments or as a
 * rendered refusal. Most check tests are tables run by one helper, whose store replaces the
 * wording with bare fields. The build tests look at descriptions, refused flags and the conversion
 * into a general tool. The flag builders return a result, so the tool inside it has to be taken
 * out before the next step.
 */
#include "tools/command/command_tool.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/text.hpp"

namespace tarnwick::tools::command {
namespace {

// Every refusal rendered as its directive name and values, so the tables see exactly which
// rule refused and with what.
prompts::DirectiveStore spelled_out() {
  prompts::DirectiveStore store;
  // The fields stand in a fixed order behind the rule's name: the line `ls;  rm x` renders as
  // `operator|ls;  rm x|;`.
  store.set("command_shell_operator_found", "operator|{{ command }}|{{ operator }}");
  store.set("command_quote_unterminated", "quote|{{ command }}");
  store.set("command_control_character_found", "control|{{ command }}");
  store.set("command_missing", "missing");
  store.set("command_assignment_found", "assignment|{{ command }}");
  store.set("command_program_space_found", "program_space|{{ command }}|{{ program }}");
  store.set("command_flag_denied", "flag_denied|{{ command }}|{{ flag }}");
  store.set("command_pattern_denied", "pattern_denied|{{ command }}|{{ pattern }}");
  store.set("command_not_allowed", "not_allowed|{{ command }}|{{ tool }}|{{ allowed }}");
  store.set("command_flag_not_allowed",
            "flag_not_allowed|{{ command }}|{{ flag }}|{{ tool }}|{{ allowed }}");
  return store;
}

// Adds the allowed flags first, then the denied ones, moving the tool through each result. Each
// text must be a valid flag, because the result is dereferenced without a test; refused texts have
// a test of their own.
CommandTool with_flags(CommandTool tool, std::vector<std::string> allowed,
                       std::vector<std::string> denied) {
  for (const auto& f : allowed) tool = *std::move(tool).allow_flag(f);
  for (const auto& f : denied) tool = *std::move(tool).deny_flag(f);
  return tool;
}

// One table row. The refusal is compared as a whole, so a row fails on the wrong rule as well as
// on the right rule with a wrong value.
struct CheckCase {
  const char* name;
  std::string line;
  std::string refusal;  // empty: accepted
};

// A fatal assertion here leaves this function only: the remaining rows are skipped, but the
// calling test goes on.
void expect_checks(const CommandTool& tool, const std::vector<CheckCase>& cases) {
  const auto store = spelled_out();
  for (const auto& c : cases) {
    auto checked = tool.check(c.line, store);
    if (c.refusal.empty()) {
      // The error may be read only when there is no value, hence the choice inside the message.
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << (checked ? "" : checked.error());
    } else {
      // This has to be fatal, since the next line reads the error, which an accepted line does not
      // have.
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error(), c.refusal) << c.name;
    }
  }
}

TEST(CommandToolCheck, BareNameIsTheDefault) {
  const auto tool = CommandTool::create("ls");
  // With no allow pattern the joined words must equal the name. A quoted empty argument is still a
  // word, so `ls ''` joins to `ls ` with a trailing space and is refused.
  expect_checks(tool, {
                          {"bare name", "ls", ""},
                          {"trimmed first", "\n  ls \r\n", ""},
                          {"with an argument", "ls -la",
                           "not_allowed|ls -la|ls|Allowed: only the bare command `ls`."},
                          {"other program", "cat",
                           "not_allowed|cat|ls|Allowed: only the bare "
                           "command `ls`."},
                          {"quoted empty argument", "ls ''",
                           "not_allowed|ls |ls|Allowed: only the bare command `ls`."},
                      });
}

TEST(CommandToolCheck, SplitRefusalsCarryTheTrimmedText) {
  const auto tool = CommandTool::create("ls");
  // Splitting fails before there are words to join, so these refusals carry the line as typed
  // apart from its ends: `ls;  rm x` keeps both inner spaces. Line feeds and carriage returns are
  // trimmed at the ends, but inside the line the first counts as an operator and the second as a
  // control character.
  expect_checks(tool, {
                          {"operator", "  ls;  rm x ", "operator|ls;  rm x|;"},
                          {"substitution", "ls $(id)", "operator|ls $(id)|$"},
                          {"line feed inside", "ls\nrm", "operator|ls\nrm|\n"},
                          {"carriage return inside", "ls\rrm", "control|ls\rrm"},
                          {"unterminated", "ls 'a", "quote|ls 'a"},
                          {"missing", " \n\t ", "missing"},
                      });
}

TEST(CommandToolCheck, AssignmentsInTheProgramWordAreRefused) {
  // The pattern `*` accepts whatever gets that far, so a refusal below can come only from the
  // assignment rule. It also shows that patterns judge the whole text and not the tool's name:
  // `=x` passes for a tool called `env`.
  const auto tool = CommandTool::create("env").allow("*");
  // The rule wants an identifier before the equals sign, and looks at the first word alone. Its
  // refusal shows the words joined by single spaces, so `_x=  ls` is reported as `_x= ls`.
  expect_checks(tool, {
                          {"assignment", "FOO=1 ls", "assignment|FOO=1 ls"},
                          {"underscore name", "_x=  ls", "assignment|_x= ls"},
                          {"empty value", "A=", "assignment|A="},
                          {"as an argument", "env FOO=1", ""},
                          {"starts with =", "=x", ""},
                          {"starts with a digit", "1A=x", ""},
                          {"not an identifier", "a-b=c", ""},
                      });
}

TEST(CommandToolCheck, PatternsSeeTheNormalizedText) {
  // A star may match nothing, so `git status*` takes `git status`, while `git log *` needs the
  // space and thus refuses `git log`. A pattern without a star must equal the whole text: `git log
  // a b --exec` is not caught by `git log a b` but by `* --exec*`.
  const auto tool = CommandTool::create("git")
                        .allow("git status*")
                        .allow("git log *")
                        .deny("* --exec*")
                        .deny("git log a b");
  const std::string allowed = "Allowed: `git status*`, `git log *`.";
  // Patterns see words after quotes are removed and joined by one space. That makes `git log 'a
  // b'` and `git log a b` the same text, so quoting does not change which patterns match.
  expect_checks(
      tool,
      {
          {"star accepts any tail", "git status --short", ""},
          {"star accepts nothing", "git status", ""},
          {"space star needs a word", "git log", "not_allowed|git log|git|" + allowed},
          {"bare name no longer enough", "git", "not_allowed|git|git|" + allowed},
          {"several spaces count as one", "git   log   -5", ""},
          {"deny wins over allow", "git log --exec=x", "pattern_denied|git log --exec=x|* --exec*"},
          {"quoted space meets the same pattern", "git log 'a b'",
           "pattern_denied|git log a b|git log a b"},
          {"the first deny pattern is named", "git log a b --exec",
           "pattern_denied|git log a b --exec|* --exec*"},
      });
}

TEST(CommandToolCheck, EmptyAllowPatternEndsTheDefaultAndMatchesNothing) {
  // The pattern is trimmed to nothing yet still counts as a rule, so the bare name is no longer
  // accepted and the list shows an empty pair of backticks.
  const auto tool = CommandTool::create("ls").allow("   ");
  expect_checks(tool, {{"bare name", "ls", "not_allowed|ls|ls|Allowed: ``."}});
}

TEST(CommandToolCheck, DeniedFlags) {
  // The three kinds of denial match differently. `-f` is a letter, found anywhere in a cluster
  // such as `-rf`; `-rx` is a cluster and matches in that order only; `--force` is a long name,
  // matched without its value and also when shortened.
  const auto tool = with_flags(CommandTool::create("rm").allow("rm *").deny("rm -rf*"), {},
                               {"-f", "--force", "-rx", "--dry-run"});
  // For `--fo=1` the name is `fo`, a beginning of `force`, so it is refused. `--force-all` is
  // longer than the denied name and passes, and `--=x` has an empty name, which must not count as
  // an abbreviation of everything. The last row names `--dry-run` although `-f` was denied
  // earlier, so the order of the arguments decides, not the order of the rules.
  expect_checks(
      tool,
      {
          {"letter inside a cluster", "rm -rf a", "flag_denied|rm -rf a|-rf"},
          {"letter alone", "rm -f a", "flag_denied|rm -f a|-f"},
          {"cluster in another order passes", "rm -xr a", ""},
          {"cluster exactly", "rm -rx a", "flag_denied|rm -rx a|-rx"},
          {"long with a value", "rm --force=yes a", "flag_denied|rm --force=yes a|--force=yes"},
          {"abbreviated long", "rm --forc a", "flag_denied|rm --forc a|--forc"},
          {"abbreviated long with a value", "rm --fo=1 a", "flag_denied|rm --fo=1 a|--fo=1"},
          {"one-letter abbreviation", "rm --f a", "flag_denied|rm --f a|--f"},
          {"a longer name is another flag", "rm --force-all a", ""},
          {"empty long name", "rm --=x a", ""},
          {"after end of options", "rm -- -f --force", ""},
          {"negative number", "rm -5 -1.5 a", ""},
          {"digits then a letter are a cluster", "rm -5f a", "flag_denied|rm -5f a|-5f"},
          {"denied flag wins over a deny pattern", "rm -rfv", "flag_denied|rm -rfv|-rfv"},
          {"first denied argument is named", "rm --dry-run -f",
           "flag_denied|rm --dry-run -f|--dry-run"},
      });
}

TEST(CommandToolCheck, SingleDashLongFlags) {
  // Flag parsers that read "-name" as the long flag "--name" must not slip past a denial.
  const auto tool = with_flags(CommandTool::create("tf").allow("tf *"), {}, {"--auto-approve"});
  // A single dash is read as a long name from two letters on: `-au=1` shortens `--auto-approve`
  // and is refused, but `-a` stays a short flag and passes.
  expect_checks(
      tool, {
                {"whole name", "tf apply -auto-approve",
                 "flag_denied|tf apply -auto-approve|-auto-approve"},
                {"with a value", "tf apply -auto-approve=true",
                 "flag_denied|tf apply -auto-approve=true|-auto-approve=true"},
                {"abbreviated", "tf apply -auto-ap", "flag_denied|tf apply -auto-ap|-auto-ap"},
                {"abbreviated with a value", "tf apply -au=1", "flag_denied|tf apply -au=1|-au=1"},
                {"double dash still", "tf apply --auto-approve",
                 "flag_denied|tf apply --auto-approve|--auto-approve"},
                {"a single letter is a short flag", "tf apply -a", ""},
                {"a single letter with a value", "tf apply -a=1", ""},
                {"a longer name is another flag", "tf apply -auto-approved", ""},
                {"another name", "tf apply -input=false", ""},
                {"after end of options", "tf apply -- -auto-approve", ""},
            });
}

TEST(CommandToolCheck, ProgramWordsHoldNoWhiteSpace) {
  const auto tool = CommandTool::create("git").allow("git status*");
  expect_checks(
      tool,
      {
          {"escaped space", "git\\ status", "program_space|git status|git status"},
          {"single quotes", "'git status'", "program_space|git status|git status"},
          {"double quotes", "\"git status\" -s", "program_space|git status -s|git status"},
          {"quoted tab", "'git\tstatus'", "program_space|git\tstatus|git\tstatus"},
          {"no-break space", "'git\u00a0status'", "program_space|git\u00a0status|git\u00a0status"},
          {"spaces in arguments are fine", "git status 'a b'", ""},
      });
}

TEST(CommandToolCheck, AllowedFlagsAreExact) {
  // Allowed flags are matched more strictly than denied ones. A long flag may carry a value after
  // `=`, but `-n5` is not `-n` and `--line` is not `--lines`, so unclear spellings are refused on
  // both sides. Numbers, a lone dash and whatever follows `--` are operands and need no listing.
  const auto tool = with_flags(CommandTool::create("head").allow("head *"), {"-n", "--lines"}, {});
  const std::string allowed = "`-n`, `--lines`";
  expect_checks(tool,
                {
                    {"listed short", "head -n 5 file", ""},
                    {"listed long with a value", "head --lines=5 file", ""},
                    {"attached value is another cluster", "head -n5 file",
                     "flag_not_allowed|head -n5 file|-n5|head|" + allowed},
                    {"other cluster", "head -rf", "flag_not_allowed|head -rf|-rf|head|" + allowed},
                    {"abbreviation is not listed", "head --line=5",
                     "flag_not_allowed|head --line=5|--line=5|head|" + allowed},
                    {"operands pass", "head file -5 -", ""},
                    {"after end of options", "head -n 1 -- -q", ""},
                });
}

TEST(CommandToolCheck, AllowedFlagsDoNotApplyToTheBareNameDefault) {
  // An allowed flag narrows what the patterns let through and grants nothing itself. Without a
  // pattern the bare name stays the whole rule, so `-l` is refused by that rule.
  const auto tool = with_flags(CommandTool::create("ls"), {"-l"}, {});
  expect_checks(tool,
                {{"bare name", "ls", ""},
                 {"flag", "ls -l", "not_allowed|ls -l|ls|Allowed: only the bare command `ls`."}});
}

TEST(CommandToolCheck, RuleOrder) {
  // Each line breaks several rules; the earliest one in the order refuses it.
  const auto tool = with_flags(CommandTool::create("x").allow("x *").deny("*bad*"), {"-a"}, {"-z"});
  // The order is split, assignment, denied flags, deny patterns, allow patterns, allowed flags.
  // For example `x -z bad` breaks the denied flag, the deny pattern and the allowed flags, and is
  // reported for `-z`.
  expect_checks(tool,
                {
                    {"split before assignment", "A=1 x;", "operator|A=1 x;|;"},
                    {"assignment before denied flag", "A=1 -z bad", "assignment|A=1 -z bad"},
                    {"denied flag before deny pattern", "x -z bad", "flag_denied|x -z bad|-z"},
                    {"deny pattern before allow", "y bad", "pattern_denied|y bad|*bad*"},
                    {"allow before allowed flags", "y -q", "not_allowed|y -q|x|Allowed: `x *`."},
                    {"allowed flags last", "x -q", "flag_not_allowed|x -q|-q|x|`-a`"},
                    {"accepted", "x -a file", ""},
                });
}

TEST(CommandToolCheck, AcceptedLinesComeBackParsed) {
  const auto tool = CommandTool::create("git").allow("git *");
  // An empty store is enough here, as an accepted line renders no text.
  auto checked = tool.check(" git log --format='%s %h' ", {});
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->program, "git");
  // The quotes are gone, but the space they protected did not split the argument, so the program
  // receives `--format=%s %h` as one.
  EXPECT_EQ(checked->args, (std::vector<std::string>{"log", "--format=%s %h"}));
}

TEST(CommandToolCheck, BuiltInTextsFillTheirValues) {
  const auto tool = CommandTool::create("git");
  // With nothing set in the store the built-in wording is used.
  auto refused = tool.check("git push", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Command 'git push' is not allowed by tool 'git'. Allowed: only the bare command "
            "`git`.");
  // The line is outside the allowed commands too, but splitting comes first, so the message speaks
  // of the operator.
  auto op = tool.check("git status | head", {});
  ASSERT_FALSE(op.has_value());
  EXPECT_EQ(op.error(),
            "Command 'git status | head' holds the shell operator `|`. This tool runs one program "
            "directly, with no shell, so make one call per command.");
}

// ---- builders and descriptions ----

std::string base() {
  // The base text ends in a line feed, which has to go before the blank line and the rules are
  // appended.
  return std::string(text::trim(base_description()));
}

TEST(CommandToolBuild, DescriptionWithoutRules) {
  const auto tool = CommandTool::create("cargo");
  EXPECT_EQ(tool.description(), base() + "\n\nAllowed: only the bare command `cargo`.");
  // The comparison above takes its base from the code under test and holds for any wording, so
  // these two checks fix how the text begins and ends.
  EXPECT_TRUE(base_description().ends_with("over `sed`.\n"));
  EXPECT_TRUE(base_description().starts_with(
      "Execute one command in the working directory and return its output."));
}

TEST(CommandToolBuild, DescriptionListsEveryKindOfRule) {
  auto tool = with_flags(
      CommandTool::create("git").allow(" git status* ").allow("git log *").deny("* --exec*"),
      {"-n", "--oneline"}, {"--force", "-f", "-rf"});
  // Allowed rules come before denied ones, with patterns ahead of flags in both, each list in the
  // order it was built. Patterns appear trimmed.
  EXPECT_EQ(tool.description(), base() +
                                    "\n\nAllowed: `git status*`, `git log *`."
                                    "\nAllowed flags: `-n`, `--oneline`, and no other."
                                    "\nDenied: `* --exec*`."
                                    "\nDenied flags: `--force`, `-f`, `-rf`.");
  EXPECT_EQ(tool.allow_patterns(), (std::vector<std::string>{"git status*", "git log *"}));
  ASSERT_EQ(tool.denied_flags().size(), 3u);
  // The fields are the flag as written, its kind, and its name without dashes. Two dashes make a
  // long flag, one dash with one letter a letter, and one dash with more letters a cluster.
  EXPECT_EQ(tool.denied_flags()[0], (DeniedFlag{"--force", DeniedFlag::Kind::Long, "force"}));
  EXPECT_EQ(tool.denied_flags()[1], (DeniedFlag{"-f", DeniedFlag::Kind::Letter, "f"}));
  EXPECT_EQ(tool.denied_flags()[2], (DeniedFlag{"-rf", DeniedFlag::Kind::Cluster, "rf"}));
}

TEST(CommandToolBuild, OneAllowPatternAndOneDeniedLongFlag) {
  auto tool = *CommandTool::create("git").allow("git *").deny_flag("  --force ");
  // Kinds without a rule get no line: neither allowed flags nor denied patterns are mentioned.
  EXPECT_EQ(tool.description(), base() + "\n\nAllowed: `git *`.\nDenied flags: `--force`.");
}

TEST(CommandToolBuild, CustomDescriptionSurvivesLaterBuilders) {
  // A description given by hand is trimmed and then kept. The rule changes below must not replace
  // it with a generated one.
  auto tool = CommandTool::create("git").description("  Run git.\n");
  tool.allow("git *").deny("git push*");
  tool = *std::move(tool).allow_flag("-n");
  tool = *std::move(tool).deny_flag("-f");
  tool.concurrent(true);
  EXPECT_EQ(tool.description(), "Run git.");
  EXPECT_TRUE(tool.custom_description());
  EXPECT_TRUE(tool.concurrent());
}

TEST(CommandToolBuild, TextsThatAreNotFlagsAreRefused) {
  struct Case {
    const char* flag;
    const char* message;
  };
  // Messages quote the text after trimming, so ` -5 ` appears as `-5`. That is no flag because
  // check reads negative numbers as operands, and bare dashes have no name to match.
  const Case cases[] = {
      {"force", "allow_flag(\"force\") is not a flag: name one like \"--force\" or \"-f\""},
      {" -5 ", "allow_flag(\"-5\") is not a flag: name one like \"--force\" or \"-f\""},
      {"--", "allow_flag(\"--\") is not a flag: name one like \"--force\" or \"-f\""},
      {"-", "allow_flag(\"-\") is not a flag: name one like \"--force\" or \"-f\""},
      {"", "allow_flag(\"\") is not a flag: name one like \"--force\" or \"-f\""},
      {"a\"b\\c\td",
       "allow_flag(\"a\\\"b\\\\c\\td\") is not a flag: name one like \"--force\" or \"-f\""},
      // Characters that do not print are written as their code, as in every quoted text.
      {"x\u200By\u00A0z",
       "allow_flag(\"x\\u{200b}y\\u{a0}z\") is not a flag: name one like \"--force\" or "
       "\"-f\""},
  };
  const auto tool = CommandTool::create("git").allow("git *");
  for (const auto& c : cases) {
    auto refused = tool.allow_flag(c.flag);
    ASSERT_FALSE(refused.has_value()) << c.flag;
    EXPECT_EQ(refused.error().message(), c.message) << c.flag;
  }
  // Denying applies the same test and puts its own name in the message.
  auto denied = tool.deny_flag("-1.5");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(),
            "deny_flag(\"-1.5\") is not a flag: name one like \"--force\" or \"-f\"");
  // The tool the refusals were asked of is unchanged.
  EXPECT_TRUE(tool.allowed_flags().empty());
  EXPECT_TRUE(tool.denied_flags().empty());
  EXPECT_EQ(tool.description(), base() + "\n\nAllowed: `git *`.");
}

TEST(CommandToolBuild, NameIsKeptAsGiven) {
  // Patterns and command lines are trimmed but the name is not, so the trimmed line `ls` cannot
  // equal ` ls ` and the default rule refuses it.
  const auto tool = CommandTool::create(" ls ");
  EXPECT_EQ(tool.name(), " ls ");
  EXPECT_FALSE(tool.check("ls", {}).has_value());
}

TEST(CommandToolBuild, ConvertsIntoATool) {
  auto settings = CommandTool::create("git").allow("git *");
  settings.concurrent(true);
  // The conversion is implicit and must carry over the name, description, concurrency, handler and
  // schema.
  const Tool tool = settings;
  EXPECT_EQ(tool.name, "git");
  EXPECT_EQ(tool.description(), settings.description());
  EXPECT_TRUE(tool.concurrent);
  ASSERT_TRUE(tool.handler());
  ASSERT_TRUE(tool.schema());
  EXPECT_EQ(tool.schema()->source(), tool_schema_document());
  EXPECT_EQ(tool_schema_document()["required"], Json::array({"command"}));
  EXPECT_EQ(tool_schema_document()["examples"].size(), 3u);
  EXPECT_EQ(tool_schema_document()["examples"][2]["timeout_ms"], 300000);

  using namespace std::chrono;
  struct Case {
    const char* arguments;
    // None means that the call runs without a limit.
    std::optional<milliseconds> limit;
  };
  // A missing `timeout_ms` gives 120000, zero lifts the limit, and 700000 is cut to the ceiling of
  // 600000. Negative, fractional and text values fall back to the default instead of failing.
  const Case cases[] = {
      {R"({"command": "git"})", milliseconds(120000)},
      {R"({"command": "git", "timeout_ms": 5000})", milliseconds(5000)},
      {R"({"command": "git", "timeout_ms": 0})", std::nullopt},
      {R"({"command": "git", "timeout_ms": 700000})", milliseconds(600000)},
      {R"({"command": "git", "timeout_ms": -1})", milliseconds(120000)},
      {R"({"command": "git", "timeout_ms": 1.5})", milliseconds(120000)},
      {R"({"command": "git", "timeout_ms": "9"})", milliseconds(120000)},
  };
  for (const auto& c : cases) {
    // The limit is worked out from the raw arguments, so it needs an answer even for values of the
    // wrong type.
    auto limit = tool.timeout.limit(Json::parse(c.arguments));
    EXPECT_EQ(limit, c.limit) << c.arguments;
  }
}

}  // namespace
}  // namespace tarnwick::tools::command
