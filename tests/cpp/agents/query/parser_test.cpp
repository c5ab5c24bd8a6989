/*
 * Checks how query text is turned into tokens and then into a condition tree, an optional sort and
 * an origin, and which texts are refused with which message. Expected trees are built by small
 * helpers straight from Condition's factories, so a parsed query can be compared with them as a
 * whole. Texts go through Query::create_at with a fixed current time, which keeps relative bounds
 * such as `-2h` reproducible. The last test takes parsed queries further, through the functions
 * that join and extend them.
 */
#include "agents/query/parser.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "agents/query/lexer.hpp"
#include "agents/query/query.hpp"
#include "agents/tasks/task.hpp"

namespace tarnwick::query {
namespace {

// A fixed "now" for relative bounds: 2026-08-24T00:00:00Z.
constexpr std::uint64_t kNow = 1787529600000;

// This helper and those after it write an expected tree without going through the parser. A test
// has to spell values as the parser leaves them, for example a status in lower case.
Condition eq(Field f, std::string v) {
  return Condition::compare(f, Match{Match::Eq{std::move(v)}});
}
Condition ne(Field f, std::string v) {
  return Condition::compare(f, Match{Match::NotEq{std::move(v)}});
}
Condition in(Field f, std::vector<std::string> v) {
  return Condition::compare(f, Match{Match::In{std::move(v)}});
}
Condition not_in(Field f, std::vector<std::string> v) {
  return Condition::compare(f, Match{Match::NotIn{std::move(v)}});
}
// The needle is expected in folded form: `task.result ~ ALPHA` parses to a needle of alpha.
Condition has(Field f, std::string v) {
  return Condition::compare(f, Match{Match::Contains{std::move(v)}});
}
Condition lacks(Field f, std::string v) {
  return Condition::compare(f, Match{Match::NotContains{std::move(v)}});
}
// Bounds are milliseconds since the epoch; dates and offsets have already been resolved by the
// time they are in the tree.
Condition gt(Field f, std::uint64_t b) {
  return Condition::compare(f, Match{Match::Gt{b}});
}
Condition ge(Field f, std::uint64_t b) {
  return Condition::compare(f, Match{Match::Ge{b}});
}
Condition lt(Field f, std::uint64_t b) {
  return Condition::compare(f, Match{Match::Lt{b}});
}
Condition le(Field f, std::uint64_t b) {
  return Condition::compare(f, Match{Match::Le{b}});
}
Condition empty(Field f) {
  return Condition::compare(f, Match{Match::IsEmpty{}});
}
Condition not_empty(Field f) {
  return Condition::compare(f, Match{Match::IsNotEmpty{}});
}
Condition all(std::vector<Condition> c) {
  return Condition::all(std::move(c));
}
Condition any(std::vector<Condition> c) {
  return Condition::any(std::move(c));
}
Condition neg(Condition c) {
  return Condition::negate(std::move(c));
}

// The origin says which records a query's fields come from, the sort field included: `event.name =
// task_failed ORDER BY task.created` is kBoth.
constexpr auto kTasks = QueryOrigin::Tasks;
constexpr auto kEvents = QueryOrigin::Events;
constexpr auto kBoth = QueryOrigin::Both;

// Operators end a word without needing a space, and the longest operator wins, so `!~`, `>=` and
// `<=` are one token each. `~=` is no operator of its own and gives a Contains followed by an
// Equals. The ideographic and the no-break space separate words like a plain one.
TEST(TqlLexer, TokensAndSpellings) {
  auto tokens = lex("a<b >= \"x y\"!~ c!=(d,e)~=\u3000f\u00a0g>h<=");
  ASSERT_TRUE(tokens) << tokens.error().message();
  using K = Token::Kind;
  const std::vector<Token> want = {
      Token::word("a"),     Token::op(K::Less),
      Token::word("b"),     Token::op(K::GreaterOrEqual),
      Token::quoted("x y"), Token::op(K::NotContains),
      Token::word("c"),     Token::op(K::NotEquals),
      Token::op(K::Open),   Token::word("d"),
      Token::op(K::Comma),  Token::word("e"),
      Token::op(K::Close),  Token::op(K::Contains),
      Token::op(K::Equals), Token::word("f"),
      Token::word("g"),     Token::op(K::Greater),
      Token::word("h"),     Token::op(K::LessOrEqual),
  };
  EXPECT_EQ(*tokens, want);
  // A quoted token is spelled with its quotes, which is how a refusal can show `"x"` as it was
  // written.
  EXPECT_EQ(Token::quoted("t-1").spelling(), "\"t-1\"");
  EXPECT_EQ(Token::quoted("").spelling(), "\"\"");
  EXPECT_EQ(Token::op(K::NotContains).spelling(), "!~");
  // Keywords match in any case but as the whole word. A quoted word is not a keyword, so quoting
  // is a way to use one as a value.
  EXPECT_TRUE(Token::word("In").is_keyword("IN"));
  EXPECT_FALSE(Token::word("INN").is_keyword("IN"));
  EXPECT_FALSE(Token::quoted("IN").is_keyword("IN"));
}

TEST(TqlLexer, WordsKeepOtherCharacters) {
  auto tokens = lex("it's a.b-c:d ü\"q\"");
  ASSERT_TRUE(tokens);
  const std::vector<Token> want = {Token::word("it's"), Token::word("a.b-c:d"), Token::word("ü"),
                                   Token::quoted("q")};
  EXPECT_EQ(*tokens, want);
  // Operators and brackets inside quotes are text. Doubled quotes are not an escape: the first of
  // the three closes the token and the other two form an empty one.
  auto quoted = lex("\"a ( = ~ ! , < > b\"\"\"");
  ASSERT_TRUE(quoted);
  const std::vector<Token> want_quoted = {Token::quoted("a ( = ~ ! , < > b"), Token::quoted("")};
  EXPECT_EQ(*quoted, want_quoted);
}

struct Refused {
  const char* text;
  const char* message;
};

// Messages are compared whole, so the order of the checks is fixed too. `task.status ~ foo`
// complains about the status name, not the operator, and `task.input = )` about the bracket, since
// the value is looked at first. Some messages list the field names, so they change when a field is
// added.
TEST(TqlParser, RefusedTextsGiveTheirMessage) {
  // The one-value rule covers = terms on the same field joined directly by AND. Brackets round a
  // single term do not hide it, and a bare word counts as a term on the label or id. `a AND b OR
  // (` gets this message rather than the one for an unfinished text because the AND chain is
  // checked before the rest is read. In `"a" ! "b` the stray `!` is met before the unclosed quote,
  // so it is the one named.
  const Refused cases[] = {
      {"", "A query cannot be blank. Name an origin-qualified field or a task ID."},
      {" \t\n\u3000\u2028 ",
       "A query cannot be blank. Name an origin-qualified field or a task ID."},
      {"TASK.ID = t-1",
       "No field named `TASK.ID`. Use one of task.id, task.label, task.status, task.pending, "
       "task.cancelled, task.assignee, task.input, task.result, task.errors, task.created, "
       "task.started, task.finished, task.failed, event.name, event.agent_id, event.task_id, "
       "event.label, event.created, event.data."},
      {"task.status = done",
       "No status named `done`. Use one of todo, in_progress, finished, failed."},
      {"task.status IN (todo, Done)",
       "No status named `Done`. Use one of todo, in_progress, finished, failed."},
      {"task.status ~ foo",
       "No status named `foo`. Use one of todo, in_progress, finished, failed."},
      {"task.input = x", "`task.input` takes ~ or !~."},
      {"task.id IS EMPTY", "`task.id` takes =, !=, IN, or NOT IN."},
      {"task.label > 5", "`task.label` takes =, !=, IN, NOT IN, IS EMPTY, or IS NOT EMPTY."},
      {"task.status > 5", "`task.status` takes =, !=, IN, or NOT IN."},
      {"task.status ~ todo", "`task.status` takes =, !=, IN, or NOT IN."},
      {"task.result = x", "`task.result` takes ~, !~, IS EMPTY, or IS NOT EMPTY."},
      {"task.created = 5", "`task.created` takes >, >=, <, or <=."},
      {"task.created IS EMPTY", "`task.created` takes >, >=, <, or <=."},
      {"task.started IN (1)", "`task.started` takes >, >=, <, <=, IS EMPTY, or IS NOT EMPTY."},
      {"event.data = x", "`event.data` takes ~ or !~."},
      {"event.name IS NOT EMPTY", "`event.name` takes =, !=, IN, or NOT IN."},
      {"task.status = todo AND task.status = failed",
       "`task.status` holds one value per record; use `task.status IN (a, b)` to match either."},
      {"(task.status = todo) AND task.status = failed",
       "`task.status` holds one value per record; use `task.status IN (a, b)` to match either."},
      {"alpha AND beta",
       "`task.label` holds one value per record; use `task.label IN (a, b)` to match either."},
      {"x and y",
       "`task.label` holds one value per record; use `task.label IN (a, b)` to match either."},
      {"t-1 AND t-2",
       "`task.id` holds one value per record; use `task.id IN (a, b)` to match either."},
      {"a AND b OR (",
       "`task.label` holds one value per record; use `task.label IN (a, b)` to match either."},
      {"task.label = a!b", "Unexpected `!` in the query."},
      {"task.label = a!", "Unexpected `!` in the query."},
      {"task.label = \"open", "The query ends in the middle of a term."},
      {"task.label = \"", "The query ends in the middle of a term."},
      {"\"a\" ! \"b", "Unexpected `!` in the query."},
      {"NOT", "The query ends in the middle of a term."},
      {"(task.id = t-1", "The query ends in the middle of a term."},
      {"task.id = t-1)", "Unexpected `)` in the query."},
      {")", "Unexpected `)` in the query."},
      {"(a b)", "Unexpected `b` in the query."},
      {"task.label NOT x", "Unexpected `NOT` in the query."},
      {"task.label IS NOT", "The query ends in the middle of a term."},
      {"task.label IS", "The query ends in the middle of a term."},
      {"task.label IS full", "Unexpected `full` in the query."},
      {"task.label IS NOT \"x\"", "Unexpected `\"x\"` in the query."},
      {"and = x",
       "No field named `and`. Use one of task.id, task.label, task.status, task.pending, "
       "task.cancelled, task.assignee, task.input, task.result, task.errors, task.created, "
       "task.started, task.finished, task.failed, event.name, event.agent_id, event.task_id, "
       "event.label, event.created, event.data."},
      {"task.label IN ()", "Unexpected `)` in the query."},
      {"task.label IN (a,)", "Unexpected `)` in the query."},
      {"task.label IN (a", "The query ends in the middle of a term."},
      {"task.label IN (a b)", "Unexpected `b` in the query."},
      {"task.label IN a", "Unexpected `a` in the query."},
      {"task.label IN", "The query ends in the middle of a term."},
      {"task.label NOT IN", "The query ends in the middle of a term."},
      {"task.label =", "The query ends in the middle of a term."},
      {"task.input = )", "Unexpected `)` in the query."},
      {"task.created >", "The query ends in the middle of a term."},
      {"task.created > (", "Unexpected `(` in the query."},
      {"task.label = (", "Unexpected `(` in the query."},
      {"a AND", "The query ends in the middle of a term."},
      {"a OR", "The query ends in the middle of a term."},
      {", a", "Unexpected `,` in the query."},
      {"= a", "Unexpected `=` in the query."},
      {"ORDER BY", "The query ends in the middle of a term."},
      {"a ORDER BY", "The query ends in the middle of a term."},
      {"ORDER BY \"task.id\"", "Unexpected `\"task.id\"` in the query."},
      {"ORDER BY =", "Unexpected `=` in the query."},
      {"ORDER BY Task.id",
       "No field named `Task.id`. Use one of task.id, task.label, task.status, task.pending, "
       "task.cancelled, task.assignee, task.input, task.result, task.errors, task.created, "
       "task.started, task.finished, task.failed, event.name, event.agent_id, event.task_id, "
       "event.label, event.created, event.data."},
      {"ORDER BY task.id DESC x", "Unexpected `x` in the query."},
      {"ORDER BY task.id ASC DESC", "Unexpected `DESC` in the query."},
      {"a ORDER BY task.id )", "Unexpected `)` in the query."},
  };
  for (const Refused& c : cases) {
    auto q = Query::create_at(c.text, kNow);
    ASSERT_FALSE(q) << c.text;
    EXPECT_EQ(q.error().message(), c.message) << c.text;
  }
}

TEST(TqlParser, TimeBoundsThatAreNotTimes) {
  // Near misses of accepted forms. An offset needs digits and a lower-case unit, and different
  // unit letters do not mix, as in `-30hm`. A plain number takes no sign. Months 0 and 13 and day
  // 32 are out of range, a date before 1970 is refused, and 18446744073709551616 is one more than
  // 64 bits hold.
  const char* texts[] = {"yesterday",
                         "-5",
                         "-m",
                         "-",
                         "2026-13-01",
                         "2026-01-32",
                         "1969-12-31",
                         "+5",
                         "2026-08-24-",
                         "2026-0-1",
                         "2026--1",
                         "-5M",
                         "-30hm",
                         "-5s",
                         "18446744073709551616",
                         "-18446744073709551616m",
                         "2026-08",
                         "1e3",
                         "2026-8-x",
                         "292278994-08-18"};
  for (const char* t : texts) {
    // The quotes make the text arrive as one value whatever characters it holds; the message shows
    // it without them.
    const std::string text = std::string("task.created > \"") + t + "\"";
    auto q = Query::create_at(text, kNow);
    ASSERT_FALSE(q) << t;
    EXPECT_EQ(q.error().message(),
              std::string("`task.created` compares against a time, and `") + t +
                  "` is not one. Write milliseconds since the epoch, a date like `2026-08-24`, "
                  "or an offset back from now like `-30m`, `-2h`, `-7d`, `-1w`.")
        << t;
  }
}

struct Bound {
  const char* text;
  std::uint64_t millis;
};

// Offsets are counted back from kNow: `-7d` takes off 7 * 86'400'000 ms and `-1w` the same
// 604'800'000. A unit letter may be repeated, and the parts of a date may carry a plus sign. An
// offset reaching past 1970 gives 0.
TEST(TqlParser, TimeBoundsByForm) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Day 31 is accepted even for February and runs over: February 2026 has 28 days, so the 31st is
  // 3 March. The start of 292278994-08-17 is the last midnight whose milliseconds fit a signed
  // 64-bit number, and the next day is refused in the test above. A plain number may still use all
  // 64 unsigned bits.
  const Bound cases[] = {
      {"0", 0},
      {"1787529600000", 1787529600000},
      {"18446744073709551615", kMax},
      {"1970-01-01", 0},
      {"2026-08-24", 1787529600000},
      {"2026-8-4", 1785801600000},
      {"+2026-+08-+04", 1785801600000},
      {"2026-02-31", 1772496000000},  // 3 March 2026
      {"2000-02-29", 951782400000},
      {"292278994-08-17", 9223372036828800000},
      {"-0d", kNow},
      {"-30m", kNow - 30 * 60'000},
      {"-30mm", kNow - 30 * 60'000},
      {"-+2h", kNow - 2 * 3'600'000},
      {"-7d", kNow - 7 * 86'400'000},
      {"-1w", kNow - 604'800'000},
      {"-1www", kNow - 604'800'000},
      {"-100000w", 0},                // saturates at the epoch
      {"-18446744073709551615w", 0},  // the product saturates before the difference
  };
  for (const Bound& c : cases) {
    EXPECT_EQ(read_time(c.text, kNow), std::optional<std::uint64_t>(c.millis)) << c.text;
    // The same text goes in unquoted here, which also shows that the lexer keeps forms such as
    // `+2026-+08-+04` in one word.
    auto q = Query::create_at(std::string("event.created >= ") + c.text, kNow);
    ASSERT_TRUE(q) << c.text << ": " << q.error().message();
    EXPECT_EQ(q->condition, ge(Field::EventCreated, c.millis)) << c.text;
  }
}

struct Parsed {
  const char* text;
  Query want;
};

TEST(TqlParser, AcceptedTextsParseToTheirTree) {
  const Sort by_created{Field::TaskCreated, false};
  // A bare word is a task id when it is unquoted, starts with a lower-case t- and ends in a
  // number: `t-12` and `t-a-3` are ids, while `t-x`, `T-12` and `"t-12"` are labels.
  // `t-4294967295`, whose number is the largest that 32 unsigned bits hold, is a label too, and so
  // is a keyword standing alone. Status names and needles are put in lower case, but `TRUE` for
  // task.pending is kept as written.
  const Parsed cases[] = {
      {"t-12", {eq(Field::TaskId, "t-12"), std::nullopt, kTasks}},
      {"t-007", {eq(Field::TaskId, "t-007"), std::nullopt, kTasks}},
      {"t-a-3", {eq(Field::TaskId, "t-a-3"), std::nullopt, kTasks}},
      {"t-x", {eq(Field::TaskLabel, "t-x"), std::nullopt, kTasks}},
      {"t-4294967295", {eq(Field::TaskLabel, "t-4294967295"), std::nullopt, kTasks}},
      {"T-12", {eq(Field::TaskLabel, "T-12"), std::nullopt, kTasks}},
      {"review", {eq(Field::TaskLabel, "review"), std::nullopt, kTasks}},
      {"\"t-12\"", {eq(Field::TaskLabel, "t-12"), std::nullopt, kTasks}},
      {"\"\"", {eq(Field::TaskLabel, ""), std::nullopt, kTasks}},
      {"AND", {eq(Field::TaskLabel, "AND"), std::nullopt, kTasks}},
      {"ORDER", {eq(Field::TaskLabel, "ORDER"), std::nullopt, kTasks}},
      {"task.label", {eq(Field::TaskLabel, "task.label"), std::nullopt, kTasks}},
      {"task.status = TODO", {eq(Field::TaskStatus, "todo"), std::nullopt, kTasks}},
      {"task.status != In_Progress", {ne(Field::TaskStatus, "in_progress"), std::nullopt, kTasks}},
      {"task.status IN (todo, Failed)",
       {in(Field::TaskStatus, {"todo", "failed"}), std::nullopt, kTasks}},
      {"task.label not in (\"a b\",c)",
       {not_in(Field::TaskLabel, {"a b", "c"}), std::nullopt, kTasks}},
      {"task.pending = TRUE", {eq(Field::TaskPending, "TRUE"), std::nullopt, kTasks}},
      {"task.result ~ ALPHA", {has(Field::TaskResult, "alpha"), std::nullopt, kTasks}},
      {"task.input !~ \"ÄÖ Σ\"", {lacks(Field::TaskInput, "äö σ"), std::nullopt, kTasks}},
      {"task.label IS EMPTY", {empty(Field::TaskLabel), std::nullopt, kTasks}},
      {"task.started is not empty", {not_empty(Field::TaskStarted), std::nullopt, kTasks}},
      {"task.created > 0", {gt(Field::TaskCreated, 0), std::nullopt, kTasks}},
      {"task.finished < 1970-01-02", {lt(Field::TaskFinished, 86'400'000), std::nullopt, kTasks}},
      {"task.failed <= \"-1d\"", {le(Field::TaskFailed, kNow - 86'400'000), std::nullopt, kTasks}},
      {"event.name = task_failed AND event.created > -2h",
       {all({eq(Field::EventName, "task_failed"), gt(Field::EventCreated, kNow - 7'200'000)}),
        std::nullopt, kEvents}},
      {"event.agent_id IS EMPTY", {empty(Field::EventAgentId), std::nullopt, kEvents}},
      {"task.status = todo AND task.label IN (review, triage) ORDER BY task.created DESC",
       {all({eq(Field::TaskStatus, "todo"), in(Field::TaskLabel, {"review", "triage"})}),
        Sort{Field::TaskCreated, true}, kTasks}},
      {"ORDER BY task.created", {all({}), by_created, kTasks}},
      {"order by event.created asc", {all({}), Sort{Field::EventCreated, false}, kEvents}},
      {"ORDER BY task.input Desc", {all({}), Sort{Field::TaskInput, true}, kTasks}},
      {"event.name = task_failed ORDER BY task.created",
       {eq(Field::EventName, "task_failed"), by_created, kBoth}},
      {"a OR b AND t-3",
       {any({eq(Field::TaskLabel, "a"),
             all({eq(Field::TaskLabel, "b"), eq(Field::TaskId, "t-3")})}),
        std::nullopt, kTasks}},
      {"(a OR b) AND task.id = t-1",
       {all({any({eq(Field::TaskLabel, "a"), eq(Field::TaskLabel, "b")}),
             eq(Field::TaskId, "t-1")}),
        std::nullopt, kTasks}},
      {"NOT a AND b",
       {all({neg(eq(Field::TaskLabel, "a")), eq(Field::TaskLabel, "b")}), std::nullopt, kTasks}},
      {"NOT NOT (a)", {neg(neg(eq(Field::TaskLabel, "a"))), std::nullopt, kTasks}},
      {"((a))", {eq(Field::TaskLabel, "a"), std::nullopt, kTasks}},
      {"a OR b OR c",
       {any({eq(Field::TaskLabel, "a"), eq(Field::TaskLabel, "b"), eq(Field::TaskLabel, "c")}),
        std::nullopt, kTasks}},
      {"task.status = todo OR task.status = failed",
       {any({eq(Field::TaskStatus, "todo"), eq(Field::TaskStatus, "failed")}), std::nullopt,
        kTasks}},
      {"NOT task.status = todo AND task.status = failed",
       {all({neg(eq(Field::TaskStatus, "todo")), eq(Field::TaskStatus, "failed")}), std::nullopt,
        kTasks}},
      {"(task.status = todo AND task.label = a) AND task.status = failed",
       {all({all({eq(Field::TaskStatus, "todo"), eq(Field::TaskLabel, "a")}),
             eq(Field::TaskStatus, "failed")}),
        std::nullopt, kTasks}},
      {"task.label != a AND task.label != b",
       {all({ne(Field::TaskLabel, "a"), ne(Field::TaskLabel, "b")}), std::nullopt, kTasks}},
      {"task.label = a AND task.label IN (b)",
       {all({eq(Field::TaskLabel, "a"), in(Field::TaskLabel, {"b"})}), std::nullopt, kTasks}},
      {"task.label = a AND event.label = a",
       {all({eq(Field::TaskLabel, "a"), eq(Field::EventLabel, "a")}), std::nullopt, kBoth}},
      {"event.task_id = t-1 OR x",
       {any({eq(Field::EventTaskId, "t-1"), eq(Field::TaskLabel, "x")}), std::nullopt, kBoth}},
  };
  for (const Parsed& c : cases) {
    auto q = Query::create_at(c.text, kNow);
    ASSERT_TRUE(q) << c.text << ": " << q.error().message();
    EXPECT_EQ(*q, c.want) << c.text;
  }
}

// Brackets and NOT both cost nesting depth. A text that goes too deep gets an ordinary refusal
// naming the token where parsing stopped, instead of recursing until the stack is exhausted.
TEST(TqlParser, DeepNestingIsRefusedNotOverflowed) {
  // A hundred levels must still be accepted, so the limit lies between that and 100'000.
  const std::string parens = std::string(100, '(') + "a" + std::string(100, ')');
  EXPECT_TRUE(Query::create_at(parens, kNow));
  const std::string deep = std::string(100'000, '(') + "a" + std::string(100'000, ')');
  auto q = Query::create_at(deep, kNow);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "Unexpected `(` in the query.");
  std::string nots;
  for (int i = 0; i < 100'000; ++i) nots += "NOT ";
  auto n = Query::create_at(nots + "a", kNow);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "Unexpected `NOT` in the query.");
}

TEST(TqlParser, FieldsAndCombinators) {
  // Thirteen task fields and six event fields. A new field changes this count, and the one for
  // can_be_empty if it may lack a value.
  ASSERT_EQ(Field::all().size(), 19u);
  for (Field f : Field::all()) EXPECT_EQ(Field::from_name(f.name()), f) << f.name();
  // Field names are matched in their exact case, unlike keywords and status names.
  EXPECT_FALSE(Field::from_name("task.Id"));
  int empties = 0;
  for (Field f : Field::all()) empties += f.can_be_empty() ? 1 : 0;
  EXPECT_EQ(empties, 10);

  auto sorted = Query::create_at("task.label = x ORDER BY task.id", kNow).value();
  auto events = Query::create_at("event.name = e ORDER BY event.created DESC", kNow).value();
  auto plain = Query::create_at("task.label = y", kNow).value();
  // plain has no sort, so the one from the second query is taken; the conditions keep the order of
  // the arguments.
  auto ab = Query::and_query(plain, sorted);
  EXPECT_EQ(ab.sort, sorted.sort);
  EXPECT_EQ(ab.origin, kTasks);
  EXPECT_EQ(ab.condition, all({plain.condition, sorted.condition}));
  // Both sides have a sort here and the first wins. Joining a task query with an event query gives
  // the origin Both.
  auto se = Query::and_query(sorted, events);
  EXPECT_EQ(se.sort, sorted.sort);
  EXPECT_EQ(se.origin, kBoth);
  // An unset origin gives way to the other side's, whichever argument it is.
  Query unset{Condition::all({}), std::nullopt, QueryOrigin::Unset};
  EXPECT_EQ(Query::and_query(unset, events).origin, kEvents);
  EXPECT_EQ(Query::and_query(events, unset).origin, kEvents);
  EXPECT_EQ(Query::task(unset).origin, kTasks);
  EXPECT_EQ(Query::match_all_tasks(), (Query{all({}), std::nullopt, kTasks}));

  // A status condition anywhere in the tree counts as a choice already made, even inside an OR or
  // under two NOTs, and the query comes back unchanged.
  auto mentions = Query::create_at("task.status IN (failed) OR task.label = x", kNow).value();
  EXPECT_EQ(Query::default_task_status(mentions, Status::Finished), mentions);
  auto nested = Query::create_at("NOT (a OR NOT task.status = todo)", kNow).value();
  EXPECT_EQ(Query::default_task_status(nested, Status::Finished), nested);
  // Without a mention of the status, the default is added as a second member after the original
  // condition.
  auto label = Query::create_at("task.label = x", kNow).value();
  EXPECT_EQ(Query::default_task_status(label, Status::Finished).condition,
            all({label.condition, eq(Field::TaskStatus, "finished")}));
  // Adding task conditions to an event query widens its origin to Both and leaves its sort alone.
  // Each step wraps what it was given in a new all, so the expected tree is nested: the event name
  // and the status inside, the result outside.
  auto widened = Query::and_task_result(Query::default_task_status(events, Status::Finished));
  EXPECT_EQ(widened.origin, kBoth);
  EXPECT_EQ(widened.sort, events.sort);
  EXPECT_EQ(widened.condition, all({all({events.condition, eq(Field::TaskStatus, "finished")}),
                                    not_empty(Field::TaskResult)}));
}

}  // namespace
}  // namespace tarnwick::query
