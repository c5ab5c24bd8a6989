// What the session writer does after it carried out one step of a batch (or a retry): a pure
// function of what happened, so the failure and retry rules are tested with tables and
// `write_batch` only writes, asks and acts.
//
// A step's records are stored once their file holds them. A failed write is kept to be
// written again (its newest content, the lines waiting for it, or the file rebuilt from the
// caller's state) unless its records asked not to be, reported once per file until the file
// is written again, and its records count as not stored until then: whoever waits for them
// to be stored keeps waiting, and nothing reports them done.
#pragma once

#include <cstdint>

#include "persistence/write_plan.hpp"

namespace tarnwick::persistence::policy {

struct Outcome {
  plan::Kind kind = plan::Kind::Whole;
  bool ok = true;
  // An append found the file ending in a piece of a line a crash left (nothing was written).
  bool torn = false;
  bool retry = true;         // the records want to be written again after a failure
  bool rebuildable = false;  // the file can be written whole from the caller's state
  bool lines_fit = true;     // the lines kept for a retry stay within their cap
  bool reported = false;     // this file's failure was reported and it was not written since
};

enum class Keep : std::uint8_t {
  Nothing,  // stored, or the caller was told and keeps its own copy
  Whole,    // the content, written whole again later
  Rebuild,  // the caller's state, to write the file whole from later
  Lines,    // the lines, appended later before any newer ones
};

struct Actions {
  bool rebuild_now = false;  // write the file whole from the caller's state at once
  Keep keep = Keep::Nothing;
  bool report = false;       // tell the destination the path and the error
  bool report_dropped = false;  // the lines are past their cap: tell that they were dropped
  bool stored = false;       // the file holds the records: clear its failure
  bool count_failure = false;
};

Actions decide(const Outcome& outcome);

// Before a step is written: an earlier record of its folder may be waiting for a retry.
struct Ahead {
  bool folder_waiting = false;
  bool retry = true;  // the step's records want to be written again after a failure
};

enum class Go : std::uint8_t {
  Write,   // nothing of the folder waits: write it now
  Hold,    // behind the folder's waiting records (`plan::join`), written by their retry
  Refuse,  // its caller hears the waiting record's error; nothing of it is written
};

// Asked once the folder was tried again for a step whose caller waits for its outcome.
Go admit(const Ahead& ahead);

}  // namespace tarnwick::persistence::policy
