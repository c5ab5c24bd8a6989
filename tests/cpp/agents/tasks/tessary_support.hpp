// A Tessary on a temporary session directory, with helpers to record events, read the event
// log and build queries.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents/query/query.hpp"
#include "agents/tasks/tessary.hpp"
#include "persistence/temp_dir.hpp"
#include "runtime/test_support.hpp"

namespace tarnwick::testing {

// Events seen by a plain handler, in the order the handler saw them.
class Recorder {
 public:
  void add(const Event& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name());
    return out;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.name() == name;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class TessaryTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    tessary_ = Tessary::create();
    tessary_->set_dir(dir_);
  }

  // Registers a recording handler (which also silences the default logger).
  std::shared_ptr<Recorder> record() {
    auto r = std::make_shared<Recorder>();
    tessary_->on_event([r](const std::shared_ptr<Tessary>&, const Event& e) { r->add(e); });
    return r;
  }

  static query::Query tql(std::string_view text) {
    auto q = query::Query::create(text);
    EXPECT_TRUE(q.has_value()) << text << ": " << (q ? "" : q.error().message());
    return q ? *q : query::Query{};
  }

  // The events of events.jsonl, in file order.
  std::vector<Event> logged() const {
    std::vector<Event> out;
    (void)Stats::for_each_event(tessary_->get_dir(), [&](Event e) { out.push_back(std::move(e)); });
    return out;
  }

  std::string add(Json input, std::optional<std::string> label = std::nullopt,
                  SchemaPtr schema = nullptr) {
    Task t(std::move(input));
    t.set_label(std::move(label));
    t.set_schema(std::move(schema));
    auto id = tessary_->dispatch(t);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(std::string());
  }

  static SchemaPtr schema(const Json& doc) {
    auto s = Schema::create(doc);
    EXPECT_TRUE(s.has_value());
    return s ? *s : nullptr;
  }

  Task task(std::string_view id) const {
    auto t = tessary_->get_task(id);
    EXPECT_TRUE(t.has_value()) << id;
    return t ? *t : Task(Json());
  }

  std::shared_ptr<Tessary> tessary_;
};

// Runs `fn` on a thread of its own; a call that does not return within the guard (a
// deadlock) aborts the binary instead of hanging the suite.
template <class F>
auto within_guard(F fn) {
  auto future = std::async(std::launch::async, std::move(fn));
  if (future.wait_for(runtime::testing::kGuard) != std::future_status::ready) {
    std::fprintf(stderr, "call did not return in time (deadlock?)\n");
    std::abort();
  }
  return future.get();
}

}  // namespace tarnwick::testing
