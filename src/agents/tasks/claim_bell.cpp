/*
 * Parks waiting coroutines as entries in a shared core; a ring takes the entries it reaches out
 * under the lock and completes them after releasing it. The epoch ties the two sides together:
 * ring() advances it, and wait() compares it with the caller's value under the mutex that also
 * guards the entries. Rings and cancellations both remove a wait through take(), so its handler
 * goes to whichever gets there first.
 */
#include "agents/tasks/claim_bell.hpp"

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace tarnwick {

namespace asio = boost::asio;

std::optional<Ring> ring_for(const Task& task) {
  if (task.cancelled()) return std::nullopt;
  if (task.status() == Status::Todo) return Ring::of_label(task.label());
  if (task.status() == Status::InProgress && task.assignee())
    return Ring::of_agent(*task.assignee());
  return std::nullopt;
}

// The waits by arrival, and indexed by label and by agent so that a ring finds its waiters
// without looking at the others.
struct ClaimBell::Core {
  struct Entry {
    runtime::detail::WaitHandler handler;
    std::optional<std::string> label;
    std::string agent_id;
  };

  mutable runtime::AdaptiveMutex mutex;
  std::uint64_t epoch = 0;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Entry> entries;
  std::map<std::optional<std::string>, std::set<std::uint64_t>> by_label;
  std::unordered_map<std::string, std::set<std::uint64_t>> by_agent;

  std::uint64_t add(Entry entry) {
    const std::uint64_t id = next_id++;
    // Both indexes copy their key from the entry, so they are filled before the entry is moved
    // into the map.
    by_label[entry.label].insert(id);
    by_agent[entry.agent_id].insert(id);
    entries.emplace(id, std::move(entry));
    return id;
  }

  std::optional<Entry> take(std::uint64_t id) {
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    const auto drop = [id](auto& index, const auto& key) {
      auto of_key = index.find(key);
      if (of_key == index.end()) return;
      of_key->second.erase(id);
      // A set goes with its last id, so take_reached can dereference begin() of a set it finds.
      if (of_key->second.empty()) index.erase(of_key);
    };
    // The keys are references into the entry, so both drops run before it is moved from.
    drop(by_label, it->second.label);
    drop(by_agent, it->second.agent_id);
    Entry out = std::move(it->second);
    entries.erase(it);
    return out;
  }

  // The waits `ring` reaches, taken out (the lock held).
  std::vector<Entry> take_reached(const Ring& ring) {
    // The ids are copied out first because take() erases from the same containers they come from.
    // A label ring picks the lowest id: with waits 3 and 5 on one label, 3 wakes and 5 stays.
    std::vector<std::uint64_t> ids;
    switch (ring.reach) {
      case Ring::Reach::Label:
        if (auto it = by_label.find(ring.label); it != by_label.end())
          ids.push_back(*it->second.begin());
        break;
      case Ring::Reach::Agent:
        if (auto it = by_agent.find(ring.agent_id); it != by_agent.end())
          ids.assign(it->second.begin(), it->second.end());
        break;
      case Ring::Reach::Everyone:
        for (const auto& [id, entry] : entries) ids.push_back(id);
        break;
    }
    std::vector<Entry> out;
    out.reserve(ids.size());
    for (auto id : ids)
      if (auto entry = take(id)) out.push_back(std::move(*entry));
    return out;
  }
};

ClaimBell::ClaimBell() : core_(std::make_shared<Core>()) {}

ClaimBell::~ClaimBell() { ring(Ring::everyone()); }

std::uint64_t ClaimBell::epoch() const {
  std::lock_guard lock(core_->mutex);
  return core_->epoch;
}

std::size_t ClaimBell::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->entries.size();
}

void ClaimBell::ring(const Ring& ring) {
  std::vector<Core::Entry> woken;
  {
    std::lock_guard lock(core_->mutex);
    ++core_->epoch;
    woken = core_->take_reached(ring);
  }
  for (auto& entry : woken) runtime::detail::complete(std::move(entry.handler), {});
}

asio::awaitable<bool> ClaimBell::wait(std::optional<std::string> label, std::string agent_id,
                                      std::uint64_t epoch) {
  auto init = [core = core_, label = std::move(label), agent_id = std::move(agent_id),
               epoch](auto handler) mutable {
    runtime::detail::WaitHandler waiter(std::move(handler));
    auto slot = waiter.handler.get_cancellation_slot();
    std::unique_lock lock(core->mutex);
    // An agent that read epoch 7 before its claim and finds 8 here missed a ring, so the wait
    // completes at once, adds no entry and returns true.
    if (core->epoch != epoch) {
      lock.unlock();
      runtime::detail::complete(std::move(waiter), {});
      return;
    }
    // next_id is the id that add() assigns below. The lock is held from the epoch check through
    // the insertion, so no other wait can take that id and no ring can slip in between.
    runtime::detail::hook_cancellation(slot, core, core->next_id,
                                       [](Core& c, std::uint64_t id) { return c.take(id); });
    core->add(Core::Entry{std::move(waiter), std::move(label), std::move(agent_id)});
  };
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(runtime::ErrorCode)>(
      std::move(init), token);
  co_return !ec;
}

}  // namespace tarnwick
