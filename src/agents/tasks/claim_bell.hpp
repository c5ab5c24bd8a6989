// ClaimBell: how an agent that found nothing to claim waits for work.
//
//   const auto epoch = bell.epoch();            // before the claim attempt
//   if (!claim()) co_await bell.wait(label, agent_id, epoch);
//
// The task table rings it after every change that can give an agent work (`ring_for` says
// whom a changed task concerns): a todo task becoming claimable wakes one waiter of its label,
// a task becoming resumable wakes its assignee, a change to the whole table wakes everyone. So
// an idle agent costs nothing between changes, and one new task does not wake every agent of
// its label only for all but one of them to find nothing.
//
// No ring is lost between the claim attempt and the wait: every ring advances the epoch, and
// a wait given an epoch that is no longer current ends at once (the agent tries again). A
// waiter woken by a label ring that does not claim (another agent was quicker) loses nothing:
// the task it was woken for is taken.
//
// Waits are cancellation-safe (a cancelled wait leaves nothing behind) and complete on the
// waiter's own executor, never under the bell's lock. Every operation may be called from any
// thread; the bell's lock is a leaf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/tasks/task.hpp"

namespace tarnwick {

// Whom a ring is for.
struct Ring {
  enum class Reach {
    Label,     // the longest-waiting agent of `label` (absent: agents without one)
    Agent,     // every wait of the agent `agent_id`
    Everyone,  // every waiting agent
  };
  Reach reach = Reach::Everyone;
  std::optional<std::string> label;
  std::string agent_id;

  static Ring of_label(std::optional<std::string> label) {
    return {Reach::Label, std::move(label), {}};
  }
  static Ring of_agent(std::string agent_id) { return {Reach::Agent, std::nullopt, std::move(agent_id)}; }
  static Ring everyone() { return {}; }
  bool operator==(const Ring&) const = default;
};

// The ring a change to `task` calls for, given the task as it is after the change: a todo task
// that is not cancelled is work for one agent of its label; an in-progress task that is not
// cancelled may be resumed by its assignee; a final or cancelled task is work for nobody.
std::optional<Ring> ring_for(const Task& task);

class ClaimBell {
 public:
  ClaimBell();
  // Ends every wait (as a ring would).
  ~ClaimBell();
  ClaimBell(const ClaimBell&) = delete;
  ClaimBell& operator=(const ClaimBell&) = delete;

  // Advances with every ring.
  std::uint64_t epoch() const;
  // Waits for a ring that reaches an agent of `label` with the id `agent_id`; ends at once
  // when the epoch is no longer `epoch`. True when rung; false when cancelled.
  boost::asio::awaitable<bool> wait(std::optional<std::string> label, std::string agent_id,
                                    std::uint64_t epoch);
  void ring(const Ring& ring);
  // Waits pending now (diagnostics and tests).
  std::size_t waiting() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tarnwick
