#include "runtime/executor.hpp"

#include <cxxabi.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <boost/system/system_error.hpp>

#include "runtime/blocking.hpp"

namespace tarnwick::runtime {

unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

Executor executor() {
  // Deliberately leaked: never joined or destroyed, so no thread is torn down under work that
  // outlives main (a live interpreter, a detached task).
  static asio::thread_pool* pool = new asio::thread_pool(std::max(2u, usable_cpus()));
  return pool->get_executor();
}

bool on_executor_thread() {
  return executor().running_in_this_thread();
}

std::string JoinError::message() const {
  if (kind == Kind::Cancelled) return "task was cancelled";
  return fmt::format("task failed: {}", detail);
}

namespace detail {

JoinError join_error_from(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return {JoinError::Kind::Cancelled, {}};
    return {JoinError::Kind::Failed, e.what()};
  } catch (const std::exception& e) {
    return {JoinError::Kind::Failed, e.what()};
  } catch (...) {
    return {JoinError::Kind::Failed, "unknown exception"};
  }
}

}  // namespace detail

namespace {

// A pool that adds a thread whenever every thread is busy (up to its maximum), so blocking
// jobs that wait on each other cannot starve the pool; a thread left idle for kIdle exits.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}

  void post(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      ready_.notify_one();
    } else if (threads_ < max_threads_) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    }
  }

 private:
  static constexpr auto kIdle = std::chrono::seconds(10);

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (jobs_.empty()) {
        ++idle_;
        bool woken = ready_.wait_for(lock, kIdle, [this] { return !jobs_.empty(); });
        --idle_;
        if (!woken) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
      }
      job = nullptr;
      lock.lock();
    }
  }

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;  // under mutex_
  std::size_t idle_ = 0;                              // under mutex_
  std::size_t threads_ = 0;                           // under mutex_
};

}  // namespace

void post_blocking(std::move_only_function<void()> job) {
  static BlockingPool* pool = new BlockingPool(kMaxBlockingThreads);  // never destroyed
  pool->post(std::move(job));
}

void post_write(std::move_only_function<void()> job) {
  static BlockingPool* pool = new BlockingPool(kMaxWriterThreads);  // never destroyed
  pool->post(std::move(job));
}

}  // namespace tarnwick::runtime
