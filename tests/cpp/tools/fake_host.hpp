// A stand-in session for tool tests: records emitted events and writes offloaded outputs the
// way the session does (relative path under its directory, written whole).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "persistence/persistence.hpp"
#include "runtime/executor.hpp"
#include "tools/tool_host.hpp"

namespace tarnwick::testing {

class FakeHost : public tools::ToolHost {
 public:
  explicit FakeHost(std::filesystem::path dir) : dir_(std::move(dir)) {}

  Event emit_event(Event event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    return event;
  }

  std::optional<std::filesystem::path> write_tool_output(std::string_view task_id,
                                                         std::string_view name,
                                                         std::string_view content) override {
    {
      std::lock_guard lock(mutex_);
      names_.emplace_back(name);
      if (fail_writes_) return std::nullopt;
    }
    auto relative = persistence::output_path(task_id, name);
    if (!persistence::write_atomic(dir_ / relative, content)) return std::nullopt;
    return relative;
  }

  std::filesystem::path get_dir() const override { return dir_; }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  void fail_writes(bool fail) {
    std::lock_guard lock(mutex_);
    fail_writes_ = fail;
  }

 private:
  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> names_;
  bool fail_writes_ = false;
};

// Runs an awaitable on its own strand of the process-wide executor and waits for its value.
template <class T>
T run_sync(boost::asio::awaitable<T> work) {
  auto wrapped = [](boost::asio::awaitable<T> w) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(w);
  };
  auto future = boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                                      wrapped(std::move(work)), boost::asio::use_future);
  return *future.get();
}

}  // namespace tarnwick::testing
