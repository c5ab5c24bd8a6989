/*
 * Checks how a task's conversation becomes a trajectory, how that is rendered as JSON text and as
 * an HTML page, and how both are saved under a session folder. One fixture task feeds the
 * rendering tests, which compare the whole output, so a change of wording, key order or whitespace
 * shows up here. The saving tests work in a temporary folder, dir_, and look at both the returned
 * error and what is left on disk. Together they pin the order inside save: the id check and the
 * JSON text come before the folder is made, then the JSON file, then the page.
 */
#include "agents/tasks/trajectory.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "persistence/temp_dir.hpp"

namespace tarnwick {
namespace {

using RC = ReplyContent;
using TrajectoryFiles = testing::TempDirTest;

// clang-format off
constexpr std::string_view kHead =
    "<!doctype html><html><head><meta charset=\"utf-8\">\n"
    "<style>\n"
    "  body{font:14px/1.5 ui-monospace,monospace;max-width:60rem;margin:2rem auto;background:#0d1117;color:#c9d1d9}\n"
    "  .turn{border-left:4px solid;padding:.5rem 1rem;margin:1rem 0;border-radius:6px;background:#161b22}\n"
    "  .user{border-color:#3fb950}.assistant{border-color:#58a6ff}.system{border-color:#8b949e}\n"
    "  .role{display:inline-block;font-weight:700;text-transform:uppercase;font-size:.72rem;letter-spacing:.06em;padding:.15rem .55rem;border-radius:999px;margin-bottom:.5rem;color:#0d1117}\n"
    "  .user .role{background:#3fb950}.assistant .role{background:#58a6ff}.system .role{background:#8b949e}\n"
    "  .think{color:#8b949e;font-style:italic}\n"
    "  details{margin:.5rem 0}summary{cursor:pointer;color:#d29922}\n"
    "  pre{white-space:pre-wrap;overflow-x:auto;margin:.5rem 0}\n"
    "</style></head><body>\n";
// clang-format on

std::string slurp(const std::filesystem::path& p) {
  // A failed read becomes text in angle brackets, so the comparison in the test fails and prints
  // the reason instead of a missing value being dereferenced.
  auto text = persistence::read_file(p);
  return text ? *text : "<unreadable: " + text.error().message() + ">";
}

// A task whose conversation holds every kind of item and every author.
Task fixture_task() {
  Task t("Read the file");
  t.set_id("t-3");
  // Nearly every string carries <, > or &, so a field that the page forgets to escape breaks the
  // comparison. The second tool result failed and has an output path, while the first succeeded
  // without one, which covers both forms of each.
  t.set_replies({
      Reply{Author::System, {RC::Text{"You are <helper> & friend."}}, 1},
      Reply{Author::User, {RC::Text{"a < b && c > d; already &amp; \"quoted\" 'single'"}}, 2},
      Reply{Author::Assistant,
            {RC::Thinking{"plan: read <file>", "sig-1"}, RC::RedactedThinking{"<opaque>"},
             RC::Text{"Reading.\nDone."},
             RC::ToolUse{"c1", "read_file<x>", Json{{"path", "a&b.txt"}, {"limit", 5}}}},
            3},
      Reply{Author::User,
            {RC::ToolResult{"c1", "line <1>", true, std::nullopt},
             RC::ToolResult{"c2", "boom & bust", false, "tasks/t-3/outputs/c2<&>.txt"}},
            4},
  });
  return t;
}

// The id is the agent's label, a hyphen and the task's id: "agent-1" and "t-3" give "agent-1-t-3".
// It later serves as the file name too.
TEST(Trajectory, FromTaskJoinsIdsAndCopiesReplies) {
  Task task = fixture_task();
  Trajectory t = Trajectory::from_task("agent-1", "model-x", task);
  EXPECT_EQ(t.id, "agent-1-t-3");
  EXPECT_EQ(t.model, "model-x");
  EXPECT_EQ(t.replies, task.replies());
  task.replies().clear();  // later changes to the task do not reach the trajectory
  // Still four after the task's own list was cleared, so the trajectory holds copies and not
  // references into the task.
  EXPECT_EQ(t.replies.size(), 4u);
  EXPECT_EQ(Trajectory::from_task("a", std::nullopt, task).model, std::nullopt);
}

TEST(Trajectory, JsonOfEveryItemKind) {
  const Trajectory t = Trajectory::from_task("agent-1", "model <x> & y", fixture_task());
  // JSON keeps <, > and & as they are; only the page escapes them. The tool input was built with
  // "path" first but comes out with "limit" first, while an item's own "type" stays ahead of its
  // other keys. A result without a path has no "path" key at all, not a null.
  EXPECT_EQ(t.to_json_text().value(),
            R"({
  "id": "agent-1-t-3",
  "model": "model <x> & y",
  "replies": [
    {
      "author": "system",
      "content": [
        {
          "type": "text",
          "text": "You are <helper> & friend."
        }
      ],
      "created_at": 1
    },
    {
      "author": "user",
      "content": [
        {
          "type": "text",
          "text": "a < b && c > d; already &amp; \"quoted\" 'single'"
        }
      ],
      "created_at": 2
    },
    {
      "author": "assistant",
      "content": [
        {
          "type": "thinking",
          "thinking": "plan: read <file>",
          "signature": "sig-1"
        },
        {
          "type": "redacted_thinking",
          "data": "<opaque>"
        },
        {
          "type": "text",
          "text": "Reading.\nDone."
        },
        {
          "type": "tool_use",
          "id": "c1",
          "name": "read_file<x>",
          "input": {
            "limit": 5,
            "path": "a&b.txt"
          }
        }
      ],
      "created_at": 3
    },
    {
      "author": "user",
      "content": [
        {
          "type": "tool_result",
          "tool_use_id": "c1",
          "content": "line <1>",
          "succeeded": true
        },
        {
          "type": "tool_result",
          "tool_use_id": "c2",
          "content": "boom & bust",
          "succeeded": false,
          "path": "tasks/t-3/outputs/c2<&>.txt"
        }
      ],
      "created_at": 4
    }
  ]
})");
}

TEST(Trajectory, PageOfEveryItemKind) {
  const Trajectory t = Trajectory::from_task("agent-1", "model <x> & y", fixture_task());
  // Some data stays out of the page: thinking signatures, tool call ids and creation times.
  // Redacted thinking is shown as two fixed words. A result with a path gets a blank line and
  // "Full output:" after its content, inside the same <pre>.
  EXPECT_EQ(t.to_html(), std::string(kHead) + R"(<h1>agent-1-t-3</h1>
<p class="model">model: model &lt;x&gt; &amp; y</p>
<div class="turn system"><div class="role">system</div>
<pre>You are &lt;helper&gt; &amp; friend.</pre>
</div>
<div class="turn user"><div class="role">user</div>
<pre>a &lt; b &amp;&amp; c &gt; d; already &amp;amp; "quoted" 'single'</pre>
</div>
<div class="turn assistant"><div class="role">assistant</div>
<pre class="think">plan: read &lt;file&gt;</pre>
<pre class="think">redacted thinking</pre>
<pre>Reading.
Done.</pre>
<details><summary>&rarr; read_file&lt;x&gt;</summary><pre>{
  "limit": 5,
  "path": "a&amp;b.txt"
}</pre></details>
</div>
<div class="turn user"><div class="role">user</div>
<details><summary>&larr; ok</summary><pre>line &lt;1&gt;</pre></details>
<details><summary>&larr; err</summary><pre>boom &amp; bust

Full output: tasks/t-3/outputs/c2&lt;&amp;&gt;.txt</pre></details>
</div>
</body></html>
)");
}

TEST(Trajectory, WithoutModelOrReplies) {
  Task task("x");
  task.set_id("t-9");
  const Trajectory t = Trajectory::from_task("agent-2", std::nullopt, task);
  // A missing model drops the "model" key and, on the page, its whole paragraph, but an empty
  // conversation is still written as "replies": [].
  EXPECT_EQ(t.to_json_text().value(), "{\n  \"id\": \"agent-2-t-9\",\n  \"replies\": []\n}");
  EXPECT_EQ(t.to_html(), std::string(kHead) + "<h1>agent-2-t-9</h1>\n</body></html>\n");

  const Trajectory with_model = Trajectory::from_task("agent-2", "m", task);
  EXPECT_EQ(with_model.to_json_text().value(),
            "{\n  \"id\": \"agent-2-t-9\",\n  \"model\": \"m\",\n  \"replies\": []\n}");
  EXPECT_EQ(with_model.to_html(), std::string(kHead) +
                                      "<h1>agent-2-t-9</h1>\n<p class=\"model\">model: m</p>\n" +
                                      "</body></html>\n");
}

TEST(Trajectory, EscapingOfValues) {
  struct Case {
    const char* what;
    std::string text;
    const char* shown;
  };
  // The last case splits its literals because a hex escape takes in every hex digit that follows:
  // "\xffb" would be read as one escape. The expected bytes EF BF BD are U+FFFD in UTF-8.
  const Case cases[] = {
      {"operators", "a < b && c > d", "a &lt; b &amp;&amp; c &gt; d"},
      {"an entity is escaped once more", "&amp;", "&amp;amp;"},
      {"a tag cannot open", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"quotes stay", "\"a\" 'b'", "\"a\" 'b'"},
      {"plain", "héllo", "héllo"},
      {"ill-formed UTF-8 shows U+FFFD",
       "a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    // The same text goes in as id, model and reply, since each reaches the page by its own place
    // in the markup.
    Trajectory t{c.text, c.text, {Reply{Author::User, {RC::Text{c.text}}, 0}}};
    const std::string page = t.to_html();
    // The searches include the surrounding tags, so a value that is only partly escaped, or has
    // something added to it, is not found.
    EXPECT_NE(page.find("<h1>" + std::string(c.shown) + "</h1>\n"), std::string::npos) << c.what;
    EXPECT_NE(page.find("model: " + std::string(c.shown) + "</p>\n"), std::string::npos) << c.what;
    EXPECT_NE(page.find("<pre>" + std::string(c.shown) + "</pre>\n"), std::string::npos) << c.what;
  }
}

TEST(Trajectory, RedactedThinkingLooksTheSameWhateverItsData) {
  const Trajectory a{"i", {}, {Reply{Author::Assistant, {RC::RedactedThinking{"x"}}, 0}}};
  const Trajectory b{"i", {}, {Reply{Author::Assistant, {RC::RedactedThinking{"<y&>"}}, 0}}};
  // Comparing whole pages proves that nothing of the data, not even its length, shows in the page.
  EXPECT_EQ(a.to_html(), b.to_html());
}

TEST_F(TrajectoryFiles, SaveWritesJsonAndPageAndCreatesTheFolder) {
  const Trajectory t = Trajectory::from_task("agent-1", "m", fixture_task());
  ASSERT_TRUE(t.save(dir_).has_value());
  // The exact listing also proves that no temporary or partial file is left beside the two
  // results.
  EXPECT_EQ(entries(dir_ / "trajectories"),
            (std::vector<std::string>{"agent-1-t-3.html", "agent-1-t-3.json"}));
  EXPECT_EQ(slurp(dir_ / "trajectories/agent-1-t-3.json"), t.to_json_text().value());
  EXPECT_EQ(slurp(dir_ / "trajectories/agent-1-t-3.html"), t.to_html());

  // Saving again overwrites both files whole.
  const Trajectory shorter{t.id, std::nullopt, {}};
  // The second trajectory has the same id but less content, so any tail of the earlier text left
  // in a file would break the comparisons below.
  ASSERT_TRUE(shorter.save(dir_).has_value());
  EXPECT_EQ(slurp(dir_ / "trajectories/agent-1-t-3.json"),
            "{\n  \"id\": \"agent-1-t-3\",\n  \"replies\": []\n}");
  EXPECT_EQ(slurp(dir_ / "trajectories/agent-1-t-3.html"), shorter.to_html());
  EXPECT_EQ(entries(dir_ / "trajectories").size(), 2u);
}

TEST_F(TrajectoryFiles, PathsReplaceOnlyTheFinalExtension) {
  // The extension is added after the complete id, even when the id already ends in one: "a.json"
  // becomes "a.json.json".
  EXPECT_EQ(trajectory::trajectory_path("/s", "a.json"), "/s/trajectories/a.json.json");
  EXPECT_EQ(trajectory::page_path("/s", "a.json"), "/s/trajectories/a.json.html");
  // Here std::filesystem would take ".v2-t-1" for the extension, so calling replace_extension on
  // the bare id would cut the name down to "agent.json".
  const Trajectory dotted{"agent.v2-t-1", {}, {}};
  ASSERT_TRUE(dotted.save(dir_).has_value());
  EXPECT_EQ(entries(dir_ / "trajectories"),
            (std::vector<std::string>{"agent.v2-t-1.html", "agent.v2-t-1.json"}));
}

TEST_F(TrajectoryFiles, IdsThatAreNotOneFileNameAreRefused) {
  // The session sits one level below dir_, so files that land beside the session folder can be
  // seen as well as those inside it.
  const std::filesystem::path session = dir_ / "session";
  std::filesystem::create_directories(session);
  // The explicit length 3 keeps the NUL in the string; built from the literal alone it would end
  // there and become "a", a valid id.
  const std::string ids[] = {"",     "../escape", "a/b", "/etc/x", "a\\b", std::string("a\0b", 3),
                             "x/..", "x/"};
  for (const auto& id : ids) {
    const Trajectory t{id, {}, {}};
    auto saved = t.save(session);
    ASSERT_FALSE(saved.has_value()) << id;
    EXPECT_NE(saved.error().message().find("invalid trajectory id"), std::string::npos) << id;
  }
  // Not even the trajectories folder exists, so an id is refused before anything is created.
  EXPECT_TRUE(entries(session).empty());
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"session"}));

  // Dots alone are fine: the name still stays inside the folder.
  for (const std::string id : {"..", ".", ".hidden"}) {
    // With the extension added, ".." becomes "...html" and "." becomes "..html", which are
    // ordinary file names and no longer refer to a folder.
    const Trajectory t{id, {}, {}};
    ASSERT_TRUE(t.save(session).has_value()) << id;
    EXPECT_TRUE(std::filesystem::is_regular_file(session / "trajectories" / (id + ".html"))) << id;
  }
  EXPECT_EQ(entries(session), (std::vector<std::string>{"trajectories"}));
}

TEST_F(TrajectoryFiles, RefusedIdMessage) {
  const Trajectory t{"../x", {}, {}};
  auto saved = t.save(dir_);
  ASSERT_FALSE(saved.has_value());
  // The earlier test looks only for the start of the message; this one fixes all of it, including
  // the id quoted as given.
  EXPECT_EQ(saved.error().message(),
            "invalid trajectory id \"../x\": it must be a single file name, not empty and without "
            "\"/\", \"\\\" or NUL");
}

TEST_F(TrajectoryFiles, PathThatIsNotUtf8WritesNothing) {
  // The byte 0xFF never occurs in UTF-8, so the result's path cannot be put into JSON.
  const Trajectory t{
      "agent-1-t-1", {}, {Reply{Author::User, {RC::ToolResult{"c", "x", true, "out\xff.txt"}}, 0}}};
  auto saved = t.save(dir_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "path contains invalid UTF-8 characters");
  // The folder is missing too: the JSON text has to be complete before save touches the disk.
  EXPECT_TRUE(entries(dir_).empty());
}

TEST_F(TrajectoryFiles, WriteFailuresAreReturned) {
  // The folder cannot be made: nothing is written.
  {
    const std::filesystem::path session = dir_ / "blocked";
    std::filesystem::create_directories(session);
    // The unnamed stream closes at the end of this statement, so a regular file already holds the
    // folder's name when save runs.
    std::ofstream(session / "trajectories") << "a file";
    const Trajectory t{"a-t-1", {}, {}};
    auto saved = t.save(session);
    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(saved.error().message().empty());
  }
  // The page cannot replace a directory of its name: the JSON file stays.
  {
    const std::filesystem::path session = dir_ / "page";
    // The inner folder keeps the directory at the page's name from being empty, so a file cannot
    // take its place.
    std::filesystem::create_directories(session / "trajectories/a-t-1.html/inner");
    const Trajectory t{"a-t-1", "m", {}};
    auto saved = t.save(session);
    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(saved.error().message().empty());
    // The JSON file is written first and is not rolled back when the page fails, so a failed save
    // can still leave a complete JSON file.
    EXPECT_EQ(slurp(session / "trajectories/a-t-1.json"), t.to_json_text().value());
    // The failed page write leaves no extra file behind; "a-t-1.html" in this list is still the
    // directory made above.
    EXPECT_EQ(entries(session / "trajectories"),
              (std::vector<std::string>{"a-t-1.html", "a-t-1.json"}));
  }
}

}  // namespace
}  // namespace tarnwick
