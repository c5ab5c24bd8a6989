#include "runtime/executor.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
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

namespace {

// The executor's pool. A request of one agent hops between the executor's threads, and on a
// machine of many CPUs each hop wakes an idle CPU: spread over one thread per CPU, one agent
// cost a third more CPU per request than on two threads, while a hundred need every CPU. So the
// pool starts with two threads and adds one for every kTasksPerThread spawned tasks alive at
// once, up to one per usable CPU; a thread added stays (asio's `attach`).
//
// Never more than kMaxExecutorThreads, though: what the threads run comes from one HTTP
// reactor and one session writer (work that may block goes to the blocking pool), and past
// about eight threads they are idle more than busy, each handler posted waking one of them. On
// 16 CPUs, 100 and 400 agents took a quarter less CPU per request on 8 threads than on 16, and
// made 10-20 % more requests per second.
class Pool {
 public:
  static constexpr unsigned kMinThreads = 2;
  static constexpr unsigned kTasksPerThread = 4;

  static_assert(kMaxExecutorThreads >= kMinThreads);
  Pool() : most_(std::clamp(usable_cpus(), kMinThreads, kMaxExecutorThreads)), pool_(0) {
    std::lock_guard lock(grow_);
    while (threads() < kMinThreads) add_thread();
  }

  Executor executor() { return pool_.get_executor(); }
  unsigned most() const { return most_; }
  unsigned threads() const { return threads_.load(std::memory_order_acquire); }

  void task_started() {
    const unsigned live = live_.fetch_add(1, std::memory_order_relaxed) + 1;
    const unsigned wanted = std::min(most_, std::max(kMinThreads, live / kTasksPerThread));
    if (threads() >= wanted) return;
    std::lock_guard lock(grow_);
    while (threads() < wanted) add_thread();
  }

  void task_ended() { live_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  // Under grow_.
  void add_thread() {
    std::thread([this] {
      name_this_thread("tarnwick-exec");
      pool_.attach();
    }).detach();
    threads_.fetch_add(1, std::memory_order_release);
  }

  const unsigned most_;
  asio::thread_pool pool_;
  std::atomic<unsigned> live_{0};
  std::atomic<unsigned> threads_{0};
  std::mutex grow_;
};

// Deliberately leaked: never joined or destroyed, so no thread is torn down under work that
// outlives main (a live interpreter, a detached task).
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

Executor executor() {
  return pool().executor();
}

void name_this_thread(const char* name) {
  char kept[16] = {};
  std::strncpy(kept, name, sizeof kept - 1);
  (void)::pthread_setname_np(::pthread_self(), kept);
}

unsigned executor_threads() {
  return pool().threads();
}

unsigned executor_max_threads() {
  return pool().most();
}

bool on_executor_thread() {
  return executor().running_in_this_thread();
}

std::string JoinError::message() const {
  if (kind == Kind::Cancelled) return "task was cancelled";
  return fmt::format("task failed: {}", detail);
}

namespace detail {

void task_started() {
  pool().task_started();
}

void task_ended() {
  pool().task_ended();
}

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
  BlockingPool(std::size_t max_threads, const char* thread_name)
      : max_threads_(max_threads), thread_name_(thread_name) {}

  void post(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      ready_.notify_one();
    } else if (threads_ < max_threads_) {
      ++threads_;
      std::thread([this] {
        name_this_thread(thread_name_);
        work();
      }).detach();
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
  const char* const thread_name_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;  // under mutex_
  std::size_t idle_ = 0;                              // under mutex_
  std::size_t threads_ = 0;                           // under mutex_
};

}  // namespace

void post_blocking(std::move_only_function<void()> job) {
  static BlockingPool* pool = new BlockingPool(kMaxBlockingThreads, "tarnwick-block");  // never destroyed
  pool->post(std::move(job));
}

}  // namespace tarnwick::runtime
