// How one batch of the session writer's records becomes file operations: a pure function,
// so the rules that keep a crash from mixing states are tested with tables.
//
// A record writes one file whole or appends lines to it. Records of one folder (one task)
// depend on each other in their order: replies before the result, the result before the
// status that names it. A plan keeps every record of a folder at or before its place in
// that order and merges what it can:
//
// - a whole write of a file replaces the previous whole write of the same file in the batch
//   when nothing of the same folder came between them (the folder then sees the same order,
//   one state skipped);
// - appends to a file join the first append to it in the batch, unless a whole write of the
//   file came between (an append moves earlier, never later; an earlier reply never breaks
//   an order).
//
// So a batch writes a file at most once per change of kind, and the log, which only grows,
// once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwick::persistence::plan {

enum class Kind : std::uint8_t { Whole, Append };

// One record as the plan sees it: what it does, the file (any key naming it), and the folder
// whose order it belongs to.
struct Item {
  Kind kind;
  std::string_view file;
  std::string_view folder;
};

// One operation: for Whole, the record whose bytes stand for the file; for Append, the
// records whose bytes are written together, in order. `superseded`: earlier whole writes of
// the file that this one stands for (their outcome is this step's).
struct Step {
  Kind kind;
  std::vector<std::size_t> records;
  std::vector<std::size_t> superseded;
};

std::vector<Step> plan(std::span<const Item> items);

// A folder whose record waits for a retry holds its later records behind it, in their order,
// so the disk never shows a later state of the folder before an earlier one: the retry writes
// them in that order and stops at the first that fails again. A held record is the content of
// a whole write, lines to append, or a file to write whole from its caller's state.
enum class Held : std::uint8_t { Whole, Lines, Rebuild };
struct HeldItem {
  Held what;
  std::string_view file;
};

// Where a record of `kind` for `file` goes among its folder's held records (in their order):
// into the last one when that writes the same file the same way (a whole write stands for
// the one before it, lines join the lines before them), nowhere when a rebuild of the file is
// held (it writes the caller's state, which holds these lines), else after all of them.
enum class Join : std::uint8_t { IntoLast, After, Covered };
Join join(std::span<const HeldItem> held, Kind kind, std::string_view file);

}  // namespace tarnwick::persistence::plan
