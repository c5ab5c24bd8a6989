// `Json`, the document type, for the headers that hold, pass or compare documents without
// reading or writing them: json/json.hpp, which includes this, declares the readers and
// writers. Only the files that use those then recompile when that header changes.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

namespace tarnwick {

using Json = nlohmann::json;

namespace json {

inline constexpr std::size_t kMaxDepth = 128;

struct ReadError;
class RecordReader;

// Equality that tells integers from floats: 1 and 1.0 differ, 1 (signed) and 1 (unsigned)
// are equal; containers compare member by member.
bool equal(const Json& a, const Json& b);

}  // namespace json
}  // namespace tarnwick
