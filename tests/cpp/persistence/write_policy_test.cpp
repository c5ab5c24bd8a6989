/*
 * Checks the two decisions behind saving a file: what follows from the outcome of a write, and
 * whether a new step may go to the disk at all. decide() turns an Outcome into Actions, which
 * shown() flattens into one line so that a table row can compare the whole answer at once. The
 * second test runs decide() over the mixes of kind, retry, rebuildable and lines_fit for failed
 * writes. The last one checks admit(), whose answer depends on whether the folder waits and on
 * whether the step may be retried.
 */
#include "persistence/write_policy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::persistence::policy {
namespace {

// The actions shown as a line: "stored", "rebuild now", "keep whole, report", ...
std::string shown(const Actions& a) {
  std::vector<std::string> parts;
  // The order of these checks is part of the expected strings: a failed whole write reads "keep
  // whole, report, count", so moving a check breaks the rows that name both parts.
  if (a.rebuild_now) parts.push_back("rebuild now");
  if (a.stored) parts.push_back("stored");
  switch (a.keep) {
    case Keep::Nothing:
      break;
    case Keep::Whole:
      parts.push_back("keep whole");
      break;
    case Keep::Rebuild:
      parts.push_back("keep rebuild");
      break;
    case Keep::Lines:
      parts.push_back("keep lines");
      break;
  }
  if (a.report) parts.push_back("report");
  if (a.report_dropped) parts.push_back("report dropped");
  if (a.count_failure) parts.push_back("count");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

TEST(WritePolicyTest, EachOutcomeDecidesWhatIsKeptAndTold) {
  using plan::Kind;
  struct Case {
    const char* name;
    Outcome outcome;
    std::string expected;
  };
  // Starts from the defaults of Outcome and changes only kind and ok, so each variant below
  // differs from a plain failure by a single flag.
  const auto failed = [](Kind kind) {
    Outcome o;
    o.kind = kind;
    o.ok = false;
    return o;
  };
  auto reported = failed(Kind::Whole);
  reported.reported = true;
  auto once = failed(Kind::Whole);
  once.retry = false;
  auto once_lines = failed(Kind::Append);
  once_lines.retry = false;
  auto rebuildable = failed(Kind::Append);
  rebuildable.rebuildable = true;
  auto too_many = failed(Kind::Append);
  too_many.lines_fit = false;
  // These two differ only in the last field: true leads to a rebuild at once, false to lines that
  // count as stored.
  Outcome torn{Kind::Append, true, true, true, true};
  Outcome torn_plain{Kind::Append, true, true, true, false};
  const std::vector<Case> cases = {
      {"a whole write", Outcome{Kind::Whole}, "stored"},
      {"an append", Outcome{Kind::Append}, "stored"},
      {"a whole write fails", failed(Kind::Whole), "keep whole, report, count"},
      {"and fails again: told once", reported, "keep whole, count"},
      {"a write its caller answers for", once, "count"},
      {"lines their caller answers for", once_lines, "count"},
      {"lines of a file the caller can rebuild", rebuildable, "keep rebuild, report, count"},
      {"lines of a log", failed(Kind::Append), "keep lines, report, count"},
      {"lines past their cap", too_many, "keep lines, report, report dropped, count"},
      {"a torn file the caller can rebuild", torn, "rebuild now"},
      {"a torn log: the lines went in after a new line", torn_plain, "stored"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(decide(c.outcome)), c.expected) << c.name;
}

// A failed record that wants a retry is never stored; one whose caller answers for it never
// waits for one.
TEST(WritePolicyTest, NothingFailedCountsAsStored) {
  for (bool retry : {false, true})
    for (bool rebuildable : {false, true})
      for (bool fit : {false, true})
        for (auto kind : {plan::Kind::Whole, plan::Kind::Append}) {
          Outcome o;
          o.kind = kind;
          o.ok = false;
          o.retry = retry;
          o.rebuildable = rebuildable;
          o.lines_fit = fit;
          const Actions a = decide(o);
          EXPECT_FALSE(a.stored);
          EXPECT_FALSE(a.rebuild_now);
          // Compares both directions: with retry set something must be kept, without it nothing,
          // whatever the other flags say.
          EXPECT_EQ(a.keep != Keep::Nothing, retry);
        }
}

// A step goes to the disk only when nothing of its folder waits for a retry; else it waits
// behind what does, or, when its caller answers for it, is refused.
TEST(WritePolicyTest, AStepOfAWaitingFolderIsHeldOrRefused) {
  struct Case {
    Ahead ahead;
    Go expected;
  };
  // The retry flag changes the answer only while the folder waits; with nothing waiting, both rows
  // give Write.
  const std::vector<Case> cases = {
      {Ahead{false, true}, Go::Write},
      {Ahead{false, false}, Go::Write},
      {Ahead{true, true}, Go::Hold},
      {Ahead{true, false}, Go::Refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admit(c.ahead), c.expected)
        << "waiting " << c.ahead.folder_waiting << ", retry " << c.ahead.retry;
}

}  // namespace
}  // namespace tarnwick::persistence::policy
