#include "persistence/write_policy.hpp"

namespace tarnwick::persistence::policy {

Actions decide(const Outcome& o) {
  Actions a;
  if (o.ok) {
    // A fragment left by a crash: the file is written again whole from the caller's state,
    // which holds these appends too; without one the lines went in after a "\n".
    if (o.kind == plan::Kind::Append && o.torn && o.rebuildable) {
      a.rebuild_now = true;
      return a;
    }
    a.stored = true;
    return a;
  }
  a.count_failure = true;
  if (!o.retry) return a;  // the caller heard the outcome and keeps what it wrote
  a.report = !o.reported;
  if (o.kind == plan::Kind::Whole) {
    a.keep = Keep::Whole;
  } else if (o.rebuildable) {
    a.keep = Keep::Rebuild;
  } else if (o.lines_fit) {
    a.keep = Keep::Lines;
  } else {
    // What waited already stays queued; these lines would pass the cap.
    a.keep = Keep::Lines;
    a.report_dropped = true;
  }
  return a;
}

Go admit(const Ahead& ahead) {
  if (!ahead.folder_waiting) return Go::Write;
  // Written ahead of the waiting record it would show the folder out of order; a caller that
  // answers for its own record is told instead of kept waiting.
  return ahead.retry ? Go::Hold : Go::Refuse;
}

}  // namespace tarnwick::persistence::policy
