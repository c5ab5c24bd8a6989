// The grep result object: paging of the collected results and the compact JSON answer.
//
// The object's keys are written sorted (`appliedLimit`, `appliedOffset`, `content`,
// `filenames`, `mode`, `notes`, `numFiles`, `numLines`, `numMatches`, as far as present), with no
// white space between tokens. Paging takes the results from `offset` (clamped to their number) and
// at most `head_limit` of them (0: all); `appliedLimit` says more remained, `appliedOffset` repeats
// a non-zero offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event/event.hpp"
#include "json/value.hpp"
#include "tools/grep/args.hpp"

namespace tarnwick::tools::grep {

struct Page {
  std::size_t start = 0;
  std::size_t end = 0;
  bool remained = false;
};
Page page_of(std::size_t n, std::uint64_t head_limit, std::uint64_t offset);

// A collected count-mode entry: display name and its count.
using CountEntry = std::pair<std::string, std::uint64_t>;

// `notes` (when not empty) become the `notes` member: what the search could not cover, such as
// a file searched only in part.
Event render_files(const std::vector<std::string>& names, const Query& query,
                   const std::vector<std::string>& notes = {});
Event render_count(const std::vector<CountEntry>& entries, const Query& query,
                   const std::vector<std::string>& notes = {});
// `text` is the printer's output: split at "\n" (a final line feed ends the last line; a "\r"
// ending a line is dropped) after lossy UTF-8 decoding. `cut` says the output was stopped at
// the ceiling of an unlimited page: `appliedLimit` then reports the lines returned.
Event render_content(std::string_view text, const Query& query, bool cut = false);

void note_pagination(Json& object, std::uint64_t head_limit, std::uint64_t offset, bool remained);
Event object_result(const Json& object);

// The output lines of a printer text, as `render_content` pages them.
std::vector<std::string_view> output_lines(std::string_view text);

}  // namespace tarnwick::tools::grep
