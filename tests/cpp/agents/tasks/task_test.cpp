/*
 * Pins down how a task is written to and read from disk, and the small helpers around it. Records
 * are checked as exact text and then read back, because both the layout and the error messages are
 * part of what is tested. On disk a task is up to three files in its own directory: Task::save
 * writes the record, TaskResult and Replies write theirs, and Task::load brings the three
 * together. The remaining tests cover numbers in ids, status names, error messages and the sharing
 * of compiled schemas between tasks.
 */
#include "agents/tasks/task.hpp"
#include "json/json.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "agents/tasks/error.hpp"
#include "persistence/temp_dir.hpp"

namespace tarnwick {
namespace {

using TaskFiles = testing::TempDirTest;

// Takes the value without a check, so it is meant for files the test knows to exist.
std::string slurp(const std::filesystem::path& p) {
  return persistence::read_file(p).value();
}
// Replaces the whole file and creates its directories first. Binary mode keeps newlines as given
// on every platform, and the temporary stream is closed by the end of the statement, so the file
// can be read at once.
void put(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Keys inside the input come out sorted, "a" before "b", while the record's own fields keep a
// fixed order. Unset times are written as null, but an unset label, schema or assignee is left out
// altogether.
TEST(Task, RecordOfANewTask) {
  EXPECT_EQ(Task(Json{{"b", 1}, {"a", "x"}}).record_text(),
            "{\n"
            "  \"task\": {\n"
            "    \"a\": \"x\",\n"
            "    \"b\": 1\n"
            "  },\n"
            "  \"id\": \"\",\n"
            "  \"status\": \"todo\",\n"
            "  \"reporter\": \"\",\n"
            "  \"created_at\": 0,\n"
            "  \"started_at\": null,\n"
            "  \"finished_at\": null,\n"
            "  \"failed_at\": null\n"
            "}");
}

TEST(Task, RecordWithLabelSchemaAndAssignee) {
  auto schema = Schema::create(Json{{"type", "object"}, {"required", {"n"}}}).value();
  Task t = Task("Sum {{a}}").schema(schema);
  t.set_label("math");
  t.set_id("t-7");
  t.set_status(Status::InProgress);
  t.set_reporter("user");
  t.set_assignee("agent-2");
  t.set_created_at(1000);
  t.set_started_at(2000);
  // A failure time on a task in progress is no contradiction to the writer: each field is written
  // as it was set, whatever the status.
  t.set_failed_at(3000);
  const std::string text = t.record_text();
  EXPECT_EQ(text,
            "{\n"
            "  \"task\": \"Sum {{a}}\",\n"
            "  \"label\": \"math\",\n"
            "  \"schema\": {\n"
            "    \"required\": [\n"
            "      \"n\"\n"
            "    ],\n"
            "    \"type\": \"object\"\n"
            "  },\n"
            "  \"id\": \"t-7\",\n"
            "  \"status\": \"in_progress\",\n"
            "  \"reporter\": \"user\",\n"
            "  \"assignee\": \"agent-2\",\n"
            "  \"created_at\": 1000,\n"
            "  \"started_at\": 2000,\n"
            "  \"finished_at\": null,\n"
            "  \"failed_at\": 3000\n"
            "}");
  auto back = Task::read_record(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Reading and writing again must give the same bytes, which covers each field without comparing
  // them one by one.
  EXPECT_EQ(back->record_text(), text);
  ASSERT_NE(back->schema(), nullptr);
  EXPECT_TRUE(json::equal(back->schema()->source(), schema->source()));
}

TEST(Task, RecordsOfOneSchemaShareItsCompiledCopy) {
  auto schema = Schema::create(Json{{"type", "object"}, {"required", {"a"}}});
  ASSERT_TRUE(schema);
  Task t(Json("x"));
  t.set_id("t-1");
  t.set_schema(*schema);
  const std::string text = t.record_text();
  auto a = Task::read_record(text);
  t.set_id("t-2");
  auto b = Task::read_record(t.record_text());
  ASSERT_TRUE(a && b);
  // Compares addresses, not contents: both records must hold the very same compiled object,
  // although they were read separately.
  EXPECT_EQ(a->schema().get(), b->schema().get());
  EXPECT_EQ(a->record_text(), text);
  // Written otherwise, the same schema is still the one copy; another schema is its own.
  const std::string compact = R"({"task":"x","schema":{"required":["a"],"type":"object"},"id":"t-3",)"
                              R"("status":"todo","reporter":"","created_at":0})";
  auto c = Task::read_record(compact);
  auto d = Task::read_record(R"({"task":"x","schema":{"type":"object"},"id":"t-4",)"
                             R"("status":"todo","reporter":"","created_at":0})");
  ASSERT_TRUE(c && d);
  // The compact text differs from the first record's in whitespace, so the shared copy cannot
  // depend on the exact spelling of the schema in the file.
  EXPECT_EQ(c->schema().get(), a->schema().get());
  EXPECT_NE(d->schema().get(), a->schema().get());
  // A schema that does not compile is refused wherever it was seen.
  auto bad = Task::read_record(R"({"task":"x","schema":{"type":"string"},"id":"t-5",)"
                               R"("status":"todo","reporter":"","created_at":0})");
  // The schema is valid JSON but its top-level type is not object, and that fails the whole record
  // rather than leaving the task without a schema.
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("Invalid schema"), std::string::npos);
}

TEST(Task, ReadingRecords) {
  // The members without braces or status, so that each case can add its own ending. It is 52
  // characters long, which the columns expected below depend on.
  const std::string base = R"("task":1,"id":"t-1","reporter":"user","created_at":5)";
  auto in_progress = Task::read_record("{" + base + R"(,"status":"InProgress"})");
  ASSERT_TRUE(in_progress.has_value());
  EXPECT_EQ(in_progress->status(), Status::InProgress);
  // The Pascal-case spelling is accepted on reading, but the record is written back in snake case.
  EXPECT_NE(in_progress->record_text().find("\"status\": \"in_progress\""), std::string::npos);

  // A null counts the same as a missing field for the optional members, and an unknown member such
  // as "extra" is skipped.
  auto nulls = Task::read_record(
      "{" + base +
      R"(,"status":"todo","label":null,"assignee":null,"schema":null,"started_at":null,"extra":[1]})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->label() || nulls->assignee() || nulls->started_at());
  EXPECT_EQ(nulls->schema(), nullptr);

  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1 and mark where the reader noticed the problem. For the unknown status,
  // the brace and base take 53 characters and the status member 16 more, so column 69 is the
  // closing quote of "done". The repeated id is refused right after its key, at 69 + 5 = 74. A
  // missing field is known only at the closing brace, hence column 52 in the first case.
  const Case cases[] = {
      {R"({"task":1,"id":"t-1","status":"todo","created_at":5})",
       "missing field `reporter` at line 1 column 52"},
      {R"({"id":"t-1","status":"todo","reporter":"u","created_at":5})",
       "missing field `task` at line 1 column 58"},
      {"{" + base + R"(,"status":"done"})",
       "unknown variant `done`, expected one of `todo`, `Todo`, `in_progress`, `InProgress`, "
       "`finished`, `Finished`, `failed`, `Failed` at line 1 column 69"},
      {"{" + base + R"(,"status":"todo","id":"t-2"})", "duplicate field `id` at line 1 column 74"},
      {"{" + base + R"(,"status":"todo","schema":{"type":"array"}})",
       "Invalid schema: at <root>: top-level type must be object at line 1 column 95"},
      {"{" + base + R"(,"status":"todo","started_at":-3})",
       "invalid value: integer `-3`, expected u64 at line 1 column 85"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto t = Task::read_record(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message(), c.message) << c.text;
  }
}

TEST_F(TaskFiles, SaveAndLoadWithRepliesAndResult) {
  Task t(Json{{"q", "?"}});
  t.set_id("t-3");
  t.set_reporter("user");
  t.set_result(Json{{"answer", 42}});
  // replies() gives access to the task's own list, so assigning to it replaces the replies held by
  // the task.
  t.replies() = {Reply{Author::System, {ReplyContent::Text{"role"}}, 1},
                 Reply{Author::User, {ReplyContent::Text{"go"}}, 2}};
  ASSERT_TRUE(t.save(dir_).has_value());
  // The extra parentheses are needed: the preprocessor would otherwise split the macro argument at
  // the comma inside the braces.
  ASSERT_TRUE((TaskResult{"t-3", t.result()}.save(dir_)).has_value());
  ASSERT_TRUE((Replies{"t-3", t.replies()}.save(dir_)).has_value());
  // The result is laid out over several lines, whereas each reply takes exactly one line, so that
  // replies can be appended and read line by line.
  EXPECT_EQ(slurp(task::result_path(dir_, "t-3")), "{\n  \"answer\": 42\n}");
  EXPECT_EQ(slurp(task::replies_path(dir_, "t-3")),
            R"({"author":"system","content":[{"type":"text","text":"role"}],"created_at":1})"
            "\n"
            R"({"author":"user","content":[{"type":"text","text":"go"}],"created_at":2})"
            "\n");
  EXPECT_EQ(slurp(task::task_record_path(dir_, "t-3")), t.record_text());
  // The exact listing also shows that saving leaves no other file, such as a temporary one,
  // behind.
  EXPECT_EQ(entries(dir_ / "tasks" / "t-3"),
            (std::vector<std::string>{"replies.jsonl", "result.json", "task.json"}));

  auto loaded = Task::load(dir_, "t-3");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->replies(), t.replies());
  EXPECT_TRUE(json::equal(*loaded->result(), *t.result()));
  EXPECT_TRUE(loaded->errors().empty());
  EXPECT_FALSE(loaded->cancelled());

  const Reply third{Author::Assistant, {ReplyContent::Thinking{"x", "s"}}, 3};
  ASSERT_TRUE(Replies::append(dir_, "t-3", third).has_value());
  // Append touches the file only. The reply is seen by loading again, not through the task loaded
  // earlier.
  EXPECT_EQ(Replies::load(dir_, "t-3").value().replies.back(), third);
}

TEST_F(TaskFiles, MissingResultAndRepliesLoadAsNone) {
  Task t("x");
  t.set_id("t-1");
  ASSERT_TRUE(t.save(dir_).has_value());
  auto loaded = Task::load(dir_, "t-1");
  ASSERT_TRUE(loaded.has_value());
  // Missing result and reply files mean that there are none yet. A missing record is different:
  // loading t-404 below fails.
  EXPECT_FALSE(loaded->result().has_value());
  EXPECT_TRUE(loaded->replies().empty());
  // An absent result writes nothing and leaves an existing file alone.
  ASSERT_TRUE((TaskResult{"t-1", std::nullopt}.save(dir_)).has_value());
  EXPECT_FALSE(std::filesystem::exists(task::result_path(dir_, "t-1")));
  put(task::result_path(dir_, "t-1"), R"("done")");
  ASSERT_TRUE((TaskResult{"t-1", std::nullopt}.save(dir_)).has_value());
  // The file put there by hand still holds its value after the save with no result.
  EXPECT_EQ(TaskResult::load(dir_, "t-1").value().result, Json("done"));
  EXPECT_FALSE(Task::load(dir_, "t-404").has_value());
}

// A final newline marks a reply as whole. A last piece without one is kept if it parses and
// dropped if it does not, while a terminated line that does not parse fails the whole read. Empty
// lines are skipped, but a line of spaces is not empty and fails.
TEST_F(TaskFiles, RepliesFileLines) {
  const std::string a = R"({"author":"user","content":[],"created_at":1})";
  const std::string b = R"({"author":"assistant","content":[],"created_at":2})";
  struct Case {
    const char* what;
    std::string text;
    std::size_t replies;  // or failure when `error` is set
    const char* error;
  };
  const Case cases[] = {
      {"empty line between", a + "\n\n" + b + "\n", 2, nullptr},
      {"carriage returns", a + "\r\n" + b + "\r\n", 2, nullptr},
      {"last line unterminated but whole", a + "\n" + b, 2, nullptr},
      {"torn last fragment", a + "\n" + b.substr(0, 20), 1, nullptr},
      {"torn inside a character",
       a + "\n" + R"({"author":"user","content":[{"type":"text","text":"\xc3)", 1, nullptr},
      {"line of spaces", a + "\n   \n" + b + "\n", 0,
       "EOF while parsing a value at line 1 column 3"},
      {"bad whole line", a + "\n" + b.substr(0, 20) + "\n" + b + "\n", 0,
       "EOF while parsing a string at line 1 column 20"},
      {"invalid UTF-8 in a whole line", a + "\n\xff\n", 0, "stream did not contain valid UTF-8"},
  };
  // On failure the expected count is not looked at; the failing cases simply carry 0.
  for (const auto& c : cases) {
    auto r = Replies::read_text(c.text);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    } else {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.replies) << c.what;
    }
  }
}

TEST_F(TaskFiles, AppendAfterATornReplyKeepsTheNewReply) {
  const std::string a = R"({"author":"user","content":[],"created_at":1})";
  // The 15 characters kept end in "user" without a closing quote, as if a write had stopped
  // halfway.
  put(task::replies_path(dir_, "t-1"), a + "\n" + a.substr(0, 15));
  const Reply next{Author::Assistant, {}, 9};
  // Writing straight after the fragment would join both into one bad line, and merely ending the
  // fragment with a newline would make it a bad whole line, which fails the read. Append has to
  // deal with the fragment so that the old reply and the new one both load.
  ASSERT_TRUE(Replies::append(dir_, "t-1", next).has_value());
  auto loaded = Replies::load(dir_, "t-1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_EQ(loaded->replies.size(), 2u);
  EXPECT_EQ(loaded->replies.back(), next);
}

// The number is what follows the last dash, or the whole id when there is no dash, so "t--1" gives
// 1 and not a negative. One leading plus and any leading zeros are accepted; spaces, fractions and
// a second plus are not. The largest 32-bit value, 4294967295, also reads as no number, which
// leaves 4294967294 as the highest usable one.
TEST(Task, NumericId) {
  struct Case {
    const char* id;
    std::uint32_t number;
  };
  const Case cases[] = {{"t-10", 10},
                        {"t-007", 7},
                        {"12", 12},
                        {"t-+5", 5},
                        {"a-b-3", 3},
                        {"t--1", 1},
                        {"t-", tasks::kNoNumber},
                        {"t-x", tasks::kNoNumber},
                        {"t-1.5", tasks::kNoNumber},
                        {"t-4294967296", tasks::kNoNumber},
                        {"t-4294967295", tasks::kNoNumber},
                        {"t-4294967294", 4294967294u},
                        {"t-++5", tasks::kNoNumber},
                        {"t- 5", tasks::kNoNumber},
                        {"", tasks::kNoNumber},
                        {"t-00000000000000000009", 9}};
  for (const auto& c : cases) EXPECT_EQ(tasks::numeric_id(c.id), c.number) << c.id;
}

TEST_F(TaskFiles, HighestTaskNumberIgnoresIdsWithoutANumber) {
  // No task directory has been created yet; that gives an empty answer, not an error or 0.
  EXPECT_EQ(tasks::highest_task_number(dir_), std::nullopt);
  for (const char* id : {"t-2", "t-10", "t-x", "t-4294967295", "notes"})
    std::filesystem::create_directories(dir_ / "tasks" / id);
  // Ids compare as numbers, so 10 beats 2 although "t-2" sorts after "t-10" as text. The directory
  // t-4294967295 counts as having no number and does not become the highest.
  EXPECT_EQ(tasks::highest_task_number(dir_), 10u);
}

TEST(Task, StatusNamesAndErrors) {
  const Status all[] = {Status::Todo, Status::InProgress, Status::Finished, Status::Failed};
  const char* snake[] = {"todo", "in_progress", "finished", "failed"};
  const char* pascal[] = {"Todo", "InProgress", "Finished", "Failed"};
  // The three arrays run in parallel: index i must stand for the same status in each.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(to_string(all[i]), snake[i]);
    EXPECT_EQ(debug_name(all[i]), pascal[i]);
    EXPECT_EQ(status_from_name(snake[i]), all[i]);
    EXPECT_EQ(status_from_name(pascal[i]), all[i]);
  }
  // Just the two listed spellings are recognised; other casing gives no status rather than a
  // default.
  EXPECT_EQ(status_from_name("TODO"), std::nullopt);
  EXPECT_EQ(TaskError::not_found("t-9").message(), "Task t-9 not found");
  EXPECT_EQ(TaskError(TaskError::IllegalTransition{Status::Finished, Status::Todo}).message(),
            "Illegal transition Finished -> Todo");
  // The text is passed through unformatted, so braces in a message stay as they are.
  EXPECT_EQ(TaskError::message_text("as is {}").message(), "as is {}");
}

TEST(Task, CopiesShareTheSchema) {
  auto schema = Schema::create(Json{{"type", "object"}}).value();
  const Task a = Task(1).schema(schema);
  const Task b = a;
  // Copying a task copies the pointer to its schema and does not compile the schema again.
  EXPECT_EQ(a.schema().get(), b.schema().get());
  EXPECT_EQ(a.status(), Status::Todo);
  EXPECT_EQ(a.created_at(), 0u);
}

}  // namespace
}  // namespace tarnwick
