/*
 * Tests the knowledge tool from its JSON arguments down to the page store and back. The fixture
 * opens a real store, calls the tool through a fake host and looks at two results: the event
 * returned to the caller, and the knowledge events the host recorded on the way. Several tests
 * check that the two differ on purpose, such as a read of an unknown page that finishes normally
 * but is recorded as a failure. The last test uses a host that blocks, to prove that store work
 * does not occupy the executor's threads.
 */
#include "tools/knowledge.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/knowledge/store_support.hpp"
#include "tools/fake_host.hpp"

namespace tarnwick::tools {
namespace {

class KnowledgeToolTest : public testing::KnowledgeTest {
 protected:
  void SetUp() override {
    KnowledgeTest::SetUp();
    // The base SetUp has to run first, as the store and the session folder both depend on what it
    // prepares.
    store_ = open();
    host_ = std::make_shared<testing::FakeHost>(dir_ / "session");
    tool_ = KnowledgeTool{store_};
  }

  // Each call gets a new context, since the call takes it over. The two ids are the ones expected
  // on recorded events, and the directives are taken as they are now, so an override has to be set
  // before calling.
  Event call(Json arguments) {
    ToolContext context(dir_);
    context.set_host(host_);
    context.agent_id = "agent-1";
    context.task_id = "t-1";
    context.directives = directives_;
    return testing::run_sync(tool_.call(std::move(arguments), std::move(context)));
  }

  // The knowledge events recorded since the last look.
  std::vector<Event> events() {
    // The host keeps its whole list, and seen_ marks how far earlier looks got. A test that makes
    // calls it does not check still has to look once, or their events would come first in the next
    // result.
    auto all = host_->events();
    std::vector<Event> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  // A key that is absent or holds something other than text gives a marker, so a wrong event shows
  // up as a failed comparison and not as an exception.
  static std::string text(const Event& e, std::string_view key) {
    auto it = e.data().find(key);
    return it != e.data().end() && it->is_string() ? it->get<std::string>() : "<none>";
  }

  std::shared_ptr<Knowledge> store_;
  std::shared_ptr<testing::FakeHost> host_;
  Tool tool_ = Tool::create("unset");
  prompts::DirectiveStore directives_;
  std::size_t seen_ = 0;
};

TEST_F(KnowledgeToolTest, Declaration) {
  EXPECT_EQ(tool_.name, "knowledge");
  EXPECT_FALSE(tool_.concurrent);
  EXPECT_EQ(tool_.timeout, ToolTimeout::none());
  ASSERT_TRUE(tool_.description());
  EXPECT_TRUE(tool_.description()->starts_with(
      "Read or write pages in your knowledge: durable facts shared across tasks and agents, "
      "injected into every task's system prompt. "));
  EXPECT_TRUE(tool_.description()->ends_with(
      "- A new page per tiny fact: consolidate related facts."));  // stored trimmed

  const Json& schema = tool_.schema()->source();
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["required"], Json::array({"action"}));
  EXPECT_EQ(schema["properties"]["action"]["enum"],
            Json::array({"write", "read", "remove", "list"}));
  EXPECT_TRUE(schema["properties"]["slug"]["description"].get<std::string>().ends_with(
      "(e.g. pkg/utils.py \xE2\x86\x92 pkg-utils-py)."));
  // The plain required list names only the action, because the other fields depend on it: writing
  // needs all three, reading and removing need the slug, and listing needs nothing more.
  EXPECT_EQ(schema["allOf"][0]["if"]["properties"]["action"]["const"], "write");
  EXPECT_EQ(schema["allOf"][0]["then"]["required"],
            Json::array({"slug", "description", "content"}));
  EXPECT_EQ(schema["allOf"][1]["if"]["properties"]["action"]["enum"],
            Json::array({"read", "remove"}));
  EXPECT_EQ(schema["allOf"][1]["then"]["required"], Json::array({"slug"}));
  ASSERT_EQ(schema["examples"].size(), 4u);
  EXPECT_EQ(schema["examples"][0]["content"], "# Deployment\n\nThe service reads ...\n");
  EXPECT_EQ(schema["examples"][2], (Json{{"action", "list"}}));

  // The schema itself catches a write without content.
  auto checked =
      tool_.schema()->validate(Json{{"action", "write"}, {"slug", "s"}, {"description", "d"}});
  EXPECT_FALSE(checked);
  EXPECT_TRUE(tool_.schema()->validate(Json{{"action", "list"}}));
}

TEST_F(KnowledgeToolTest, WriteReadListRemove) {
  Event written = call({{"action", "write"},
                        {"slug", "Deployment Config"},
                        {"description", "How it deploys."},
                        {"content", "# Deploy"}});
  // This index line is 40 characters long. The usage figures count index lines and not page
  // contents, so 40 of 12000 is shown as 0%.
  const std::string line = "- **deployment-config**: How it deploys.";
  EXPECT_EQ(written.name(), "tool_call_finished");
  EXPECT_EQ(text(written, "output"),
            fmt::format("page written (1 pages, 0%, {}/12000 chars)", line.size()));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name(), "knowledge_written");
  // The event keeps the slug as the caller wrote it, while the index line and the file name use
  // the normalized form.
  EXPECT_EQ(ev[0].data(), (Json{{"slug", "Deployment Config"}}));
  EXPECT_EQ(ev[0].task_id(), "t-1");
  EXPECT_EQ(ev[0].agent_id(), "agent-1");
  EXPECT_TRUE(exists("pages/deployment-config.md"));

  Event read = call({{"action", "read"}, {"slug", "deployment-config"}});
  // The page was written without a final line feed; the store adds one.
  EXPECT_EQ(text(read, "output"), "# Deploy\n");
  EXPECT_EQ(events()[0].name(), "knowledge_read");

  // An unknown argument is accepted and leaves no trace in the event.
  Event listed = call({{"action", "list"}, {"ignored", 1}});
  EXPECT_EQ(text(listed, "output"), line);
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name(), "knowledge_listed");
  EXPECT_EQ(ev[0].data(), Json::object());

  // The limit is now far below the 40 characters of the index.
  store_->set_index_char_limit(10);
  EXPECT_EQ(text(call({{"action", "list"}}), "output"), line);  // never cut
  (void)events();
  // With a limit of 0 the share has to come out as 0% without dividing by it.
  store_->set_index_char_limit(0);
  Event removed = call({{"action", "remove"}, {"slug", "deployment-config"}});
  EXPECT_EQ(text(removed, "output"), "page removed (0 pages, 0%, 0/0 chars)");
  EXPECT_EQ(events()[0].name(), "knowledge_removed");
  EXPECT_EQ(text(call({{"action", "list"}}), "output"), "(no pages)");
}

TEST_F(KnowledgeToolTest, UsageShareCanPassAHundred) {
  store_->set_index_char_limit(10);
  Event written =
      call({{"action", "write"}, {"slug", "abc"}, {"description", "12345"}, {"content", "x"}});
  // The line is 4 characters of lead, 3 of slug, 4 of separator and 5 of description, 16 in all.
  // Passing the limit does not refuse the write.
  EXPECT_EQ(text(written, "output"), "page written (1 pages, 160%, 16/10 chars)");
}

TEST_F(KnowledgeToolTest, FailedWriteAndRemove) {
  // Blanks pass the argument checks, since the field is present and is text; it is the store that
  // refuses them. The returned event therefore says execution_failed, while the recorded one
  // carries the store's own kind and message.
  Event failed =
      call({{"action", "write"}, {"slug", "s"}, {"description", "   "}, {"content", "x"}});
  EXPECT_EQ(failed.name(), "tool_call_failed");
  EXPECT_EQ(text(failed, "kind"), "execution_failed");
  EXPECT_EQ(text(failed, "message"),
            "The page could not be saved: Description must not be empty. Nothing was written.");
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name(), "knowledge_failed");
  EXPECT_EQ(ev[0].data(), (Json{{"action", "write"},
                                {"slug", "s"},
                                {"kind", "store_refused"},
                                {"message", "Description must not be empty"}}));

  Event missing = call({{"action", "remove"}, {"slug", "Nope"}});
  // The message shows the normalized slug, so Nope becomes nope.
  EXPECT_EQ(text(missing, "message"),
            "The page could not be removed: Page `nope` not found. It is still there.");
  EXPECT_EQ(text(events()[0], "kind"), "page_missing");
}

TEST_F(KnowledgeToolTest, FailedReadsFinishWithTheNotFoundText) {
  Event unknown = call({{"action", "read"}, {"slug", "Some Page"}});
  EXPECT_EQ(unknown.name(), "tool_call_finished");
  // The answer quotes the slug as asked for, while the recorded message below names the normalized
  // one.
  EXPECT_EQ(text(unknown, "output"),
            "No page found for `Some Page`. The `list` action shows every page that exists: an "
            "unlisted slug cannot be read.");
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].data(), (Json{{"action", "read"},
                                {"slug", "Some Page"},
                                {"kind", "page_missing"},
                                {"message", "Page `some-page` not found"}}));

  // Nothing of this slug survives normalizing, so the store refuses it before looking for a page.
  // The call still finishes, as with a page that is missing.
  Event empty = call({{"action", "read"}, {"slug", "!!"}});
  EXPECT_EQ(empty.name(), "tool_call_finished");
  ev = events();
  EXPECT_EQ(text(ev[0], "kind"), "store_refused");
  EXPECT_EQ(text(ev[0], "message"), "Slug must not be empty");
}

TEST_F(KnowledgeToolTest, DirectiveOverridesApply) {
  directives_.set("knowledge_page_not_found", "missing {{ slug }}");
  EXPECT_EQ(text(call({{"action", "read"}, {"slug", "x"}}), "output"), "missing x");
}

TEST_F(KnowledgeToolTest, UnreadableArgumentsEmitNoKnowledgeEvent) {
  // Each row has one thing wrong, and the message names the field or the type. Arguments are read
  // before the store is touched, which is why no knowledge event may appear for these calls.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"slug", "x"}}, "missing field `action`"},
      {Json{{"action", "read"}}, "missing field `slug`"},
      {Json{{"action", "write"}, {"slug", "x"}, {"content", "c"}}, "missing field `description`"},
      {Json{{"action", "write"}, {"slug", "x"}, {"description", "d"}}, "missing field `content`"},
      {Json{{"action", "drop"}},
       "unknown variant `drop`, expected one of `write`, `read`, `remove`, `list`"},
      {Json{{"action", "read"}, {"slug", 5}},
       "`slug`: invalid type: integer `5`, expected a string"},
      // A negative number is no text either: a wrong type, not a bad value.
      {Json{{"action", "read"}, {"slug", -5}},
       "`slug`: invalid type: integer `-5`, expected a string"},
      {Json::array(), "invalid type: sequence, expected a map"},
  };
  for (const auto& [arguments, reason] : cases) {
    Event got = call(arguments);
    EXPECT_EQ(text(got, "message"), "`knowledge` could not read its arguments: " + reason)
        << arguments.dump();
  }
  EXPECT_TRUE(events().empty());
}

// A host whose recording waits until released: it stands for store work held up by a slow disk
// or by another agent's write.
class StallingHost : public testing::FakeHost {
 public:
  using FakeHost::FakeHost;

  // Counts the caller in, wakes wait_stalled and blocks until release. The inner scope drops the
  // lock before the base class records the event, so recording does not run under this mutex.
  Event emit_event(Event event) override {
    {
      std::unique_lock lock(mutex_);
      ++stalled_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return FakeHost::emit_event(std::move(event));
  }

  // The count only grows, so this asks whether that many calls have ever arrived, and gives false
  // when the time runs out first.
  bool wait_stalled(unsigned count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return stalled_ >= count; });
  }

  // The flag stays set, so an event emitted later passes without waiting.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned stalled_ = 0;
  bool released_ = false;
};

asio::awaitable<int> one() {
  co_return 1;
}

// Events have no empty state, and a spawned coroutine's value needs one.
asio::awaitable<std::optional<Event>> optional_event(asio::awaitable<Event> work) {
  co_return co_await std::move(work);
}

TEST_F(KnowledgeToolTest, StoreWorkLeavesTheExecutorFree) {
  auto host = std::make_shared<StallingHost>(dir_ / "session");
  // More calls than the executor has threads, each held up inside its store work.
  const unsigned calls = std::max(2u, std::thread::hardware_concurrency()) + 1;
  // hardware_concurrency may return 0, so the count above comes to 3 at least. Each call runs on a
  // strand of its own; on a shared one they would queue and could not all be held up together.
  std::vector<std::future<std::optional<Event>>> pending;
  for (unsigned i = 0; i < calls; ++i) {
    ToolContext context(dir_);
    context.set_host(host);
    pending.push_back(
        asio::co_spawn(asio::make_strand(runtime::executor()),
                       optional_event(tool_.call(Json{{"action", "list"}}, std::move(context))),
                       asio::use_future));
  }
  const bool all_stalled = host->wait_stalled(calls, std::chrono::seconds(10));
  // With more blocked calls than threads, this trivial coroutine can only finish if the blocking
  // happens away from the executor.
  auto probe = asio::co_spawn(asio::make_strand(runtime::executor()), one(), asio::use_future);
  const auto probed = probe.wait_for(std::chrono::seconds(10));
  // Both results are stored first and checked after this line. The calls have to be let go
  // whatever the outcome, or the futures below would never become ready.
  host->release();
  EXPECT_TRUE(all_stalled);
  EXPECT_EQ(probed, std::future_status::ready);
  for (auto& call : pending) EXPECT_EQ(call.get()->name(), "tool_call_finished");
}

}  // namespace
}  // namespace tarnwick::tools
