// Shared between the Tessary's source files; not part of its interface.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick::tessary_detail {

// Refused re-entries on this thread so far. A callback runs on the thread of the operation
// that holds the lock, so the operation compares the count before and after to learn that
// its callback was refused.
extern thread_local std::uint64_t refusals;

// Counts a refusal and writes its line to standard error.
void report_refusal(std::string_view operation);

}  // namespace tarnwick::tessary_detail
