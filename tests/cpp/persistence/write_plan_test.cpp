#include "persistence/write_plan.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace tarnwick::persistence::plan {
namespace {

// A batch written as a line of records "W:t1/task" (whole) or "A:t1/replies" (append); the
// folder is the part before the slash. The items view the batch's own strings.
struct Batch {
  explicit Batch(const std::vector<std::string>& records) {
    for (const auto& r : records) {
      files.push_back(r.substr(2));
      folders.push_back(r.substr(2, r.find('/') - 2));
    }
    for (std::size_t i = 0; i < records.size(); ++i)
      items.push_back(
          Item{records[i][0] == 'W' ? Kind::Whole : Kind::Append, files[i], folders[i]});
  }
  Batch(const Batch&) = delete;  // the items would view the other's strings
  std::vector<std::string> files;
  std::vector<std::string> folders;
  std::vector<Item> items;
};

// The plan shown as its steps, each the kind and the record numbers it carries: "W0 A1+3 W2".
std::string planned(const std::vector<std::string>& batch) {
  const Batch b(batch);
  std::string out;
  for (const auto& step : plan(b.items)) {
    if (!out.empty()) out += ' ';
    out += step.kind == Kind::Whole ? 'W' : 'A';
    for (std::size_t k = 0; k < step.records.size(); ++k) {
      if (k > 0) out += '+';
      out += std::to_string(step.records[k]);
    }
  }
  return out;
}

// A whole write merged into a later one of the same file is named by that step, so its
// caller still hears the outcome.
TEST(WritePlanTest, MergedWholeWritesAreNamedByTheStepThatStandsForThem) {
  const Batch b({"W:a/task", "A:a/replies", "W:b/task", "W:b/task", "W:b/task"});
  const auto steps = plan(b.items);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_TRUE(steps[0].superseded.empty());
  // b's state comes before a's replies, which wait for the end of the batch.
  EXPECT_EQ(steps[1].records, std::vector<std::size_t>{4});
  EXPECT_EQ(steps[1].superseded, (std::vector<std::size_t>{2, 3}));
}

TEST(WritePlanTest, KeepsEachFoldersOrderAndMergesWhatItCan) {
  struct Case {
    const char* name;
    std::vector<std::string> batch;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"one record", {"W:t1/task"}, "W0"},
      {"a state replaced at once", {"W:t1/task", "W:t1/task"}, "W1"},
      // The claim's record would otherwise be written after the replies that follow it.
      {"a state with the folder's records between",
       {"W:t1/task", "A:t1/replies", "W:t1/task"},
       "W0 A1 W2"},
      {"replies, result, status in order",
       {"A:t1/replies", "W:t1/result", "W:t1/task"},
       "A0 W1 W2"},
      // A later reply moves before the result, never a result after its replies.
      {"appends join the first one",
       {"A:t1/replies", "W:t1/result", "A:t1/replies", "W:t1/task"},
       "A0+2 W1 W3"},
      {"a rewrite ends the appends before it",
       {"A:t1/replies", "W:t1/replies", "A:t1/replies"},
       "A0 W1 A2"},
      {"other folders do not hold a state back",
       {"W:t1/task", "A:t2/replies", "W:t1/task"},
       "W2 A1"},
      // The log's lines go after every task file recorded before the last of them.
      {"the log grows in one write, after the files it reports",
       {"A:root/events", "W:t1/task", "A:root/events", "A:t1/replies", "A:root/events"},
       "W1 A3 A0+2+4"},
      {"a log line never goes before the claim it reports",
       {"W:t1/task", "A:root/events", "W:t2/task", "A:root/events"},
       "W0 W2 A1+3"},
      // A task's appends wait for the next record of their folder.
      {"two tasks interleaved",
       {"W:t1/task", "W:t2/task", "A:t1/replies", "A:t2/replies", "W:t1/result", "W:t2/result",
        "W:t1/task", "W:t2/task"},
       "W0 W1 A2 W4 A3 W5 W6 W7"},
      {"an append placed once stops taking later ones past another folder",
       {"A:t1/replies", "W:t1/task", "W:t2/task", "A:t1/replies"},
       "A0 W1 W2 A3"},
  };
  for (const auto& c : cases) EXPECT_EQ(planned(c.batch), c.expected) << c.name;
}

// Whatever the batch, a folder's records come out no later than their place: every record
// of a folder that follows a whole write in the batch is carried out after it or earlier
// only when it is an append (which may move earlier), and a whole write is never carried
// out before an earlier record of its folder.
TEST(WritePlanTest, NoRecordOfAFolderIsCarriedOutLate) {
  const std::vector<std::string> kinds = {"W:a/task", "W:a/result", "A:a/replies", "W:b/task",
                                          "A:b/replies", "A:r/events"};
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::vector<std::string> batch;
    unsigned x = seed;
    for (int i = 0; i < 12; ++i) {
      x = x * 1103515245u + 12345u;
      batch.push_back(kinds[(x >> 16) % kinds.size()]);
    }
    const Batch b(batch);
    const auto& files = b.files;
    const auto& folders = b.folders;
    const auto steps = plan(b.items);
    // When each record takes effect: the index of its step; a whole write superseded by a
    // later one takes effect with that one.
    std::vector<std::size_t> at(batch.size(), SIZE_MAX);
    for (std::size_t s = 0; s < steps.size(); ++s)
      for (std::size_t r : steps[s].records) at[r] = s;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (at[i] != SIZE_MAX) continue;
      // Superseded: the next whole write of the same file stands for it.
      for (std::size_t j = i + 1; j < batch.size(); ++j)
        if (files[j] == files[i] && batch[j][0] == 'W' && at[j] != SIZE_MAX) {
          at[i] = at[j];
          break;
        }
      ASSERT_NE(at[i], SIZE_MAX) << "record " << i << " lost, seed " << seed;
    }
    for (std::size_t i = 0; i < batch.size(); ++i)
      for (std::size_t j = i + 1; j < batch.size(); ++j) {
        if (folders[i] != folders[j] || at[i] <= at[j]) continue;
        // i takes effect after j although it came first: only an append may move so, and
        // only earlier (so here j must be the one that moved, an append).
        EXPECT_EQ(batch[j][0], 'A') << fmt::format("seed {}: record {} after {}", seed, i, j);
      }
    // Across folders an append only moves later: never before a whole write that came first
    // (a log line before the task file it reports).
    for (std::size_t i = 0; i < batch.size(); ++i)
      for (std::size_t j = i + 1; j < batch.size(); ++j)
        if (batch[i][0] == 'W' && batch[j][0] == 'A' && folders[i] != folders[j])
          EXPECT_LE(at[i], at[j]) << fmt::format("seed {}: append {} before whole {}", seed, j, i);
  }
}

// A record of a folder that waits for a retry joins the folder's held records without ever
// moving ahead of one: "W:task" (whole), "L:replies" (lines), "R:replies" (a rebuild).
TEST(WritePlanTest, AHeldFoldersRecordsKeepTheirOrder) {
  struct Case {
    std::vector<std::string> held;
    std::string record;  // "W:file" or "A:file"
    Join expected;
  };
  const std::vector<Case> cases = {
      {{"L:replies"}, "W:task", Join::After},
      {{"L:replies"}, "A:replies", Join::IntoLast},
      {{"W:task"}, "W:task", Join::IntoLast},
      {{"W:task"}, "A:task", Join::After},
      {{"L:task"}, "W:task", Join::After},
      // Merged only with the last: a whole write never jumps over a record between.
      {{"W:task", "L:replies"}, "W:task", Join::After},
      {{"L:replies", "W:task"}, "A:replies", Join::After},
      {{"R:replies"}, "A:replies", Join::Covered},
      {{"R:replies", "W:task"}, "A:replies", Join::Covered},
      {{"R:replies"}, "W:replies", Join::After},
      {{"R:replies"}, "W:task", Join::After},
      {{}, "W:task", Join::After},
  };
  for (const auto& c : cases) {
    std::vector<std::string> files;
    for (const auto& h : c.held) files.push_back(h.substr(2));
    std::vector<HeldItem> held;
    for (std::size_t i = 0; i < c.held.size(); ++i)
      held.push_back(HeldItem{c.held[i][0] == 'W'   ? Held::Whole
                              : c.held[i][0] == 'L' ? Held::Lines
                                                    : Held::Rebuild,
                              files[i]});
    const std::string file = c.record.substr(2);
    EXPECT_EQ(join(held, c.record[0] == 'W' ? Kind::Whole : Kind::Append, file), c.expected)
        << fmt::format("{} after {}", c.record, fmt::join(c.held, " "));
  }
}

}  // namespace
}  // namespace tarnwick::persistence::plan
