// Shared between the Tessary's source files; not part of its interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "persistence/persistence.hpp"

namespace tarnwick::tessary_detail {

// Refused re-entries on this thread so far. A callback runs on the thread of the operation
// that holds the lock, so the operation compares the count before and after to learn that
// its callback was refused.
extern thread_local std::uint64_t refusals;

// Counts a refusal and writes its line to standard error.
void report_refusal(std::string_view operation);

// "{operation}: {path} could not be written: {error}; {consequence}": a host call whose file
// could not be written raises this and changes nothing.
std::string unwritten_message(std::string_view operation, const std::filesystem::path& path,
                              const IoError& error, std::string_view consequence);

}  // namespace tarnwick::tessary_detail
