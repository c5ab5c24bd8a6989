// Validating a typical ten-field tool-argument object: one that passes as sent, and one that
// needs repairs (numbers, booleans, an object and an enum sent as strings) before it passes.
#include <benchmark/benchmark.h>

#include "schemas/schema.hpp"

namespace {

using tarnwick::Json;

const char* kSchema = R"({
  "type": "object",
  "required": ["path", "mode", "offset", "limit", "recursive"],
  "additionalProperties": false,
  "properties": {
    "path": {"type": "string", "minLength": 1, "maxLength": 4096},
    "pattern": {"type": "string", "pattern": "^[^\\s]+$"},
    "mode": {"enum": ["content", "files_with_matches", "count"]},
    "offset": {"type": "integer", "minimum": 0},
    "limit": {"type": "integer", "minimum": 1, "maximum": 10000},
    "recursive": {"type": "boolean"},
    "ratio": {"type": ["number", "null"], "minimum": 0, "maximum": 1},
    "tags": {"type": "array", "items": {"type": "string"}, "maxItems": 16},
    "options": {"type": "object", "properties": {"depth": {"type": "integer"}}},
    "kind": {"anyOf": [{"const": "file"}, {"const": "dir"}]}
  }
})";

const char* kValid = R"({"path":"src/main.cpp","pattern":"TODO","mode":"content","offset":0,
  "limit":200,"recursive":true,"ratio":0.5,"tags":["a","b","c"],"options":{"depth":3},
  "kind":"file"})";

const char* kNeedsRepairs = R"({"path":"src/main.cpp","pattern":"TODO","mode":" Content",
  "offset":"0","limit":"200","recursive":"TRUE","ratio":"0.5","tags":["a","b","c"],
  "options":"{\"depth\":\"3\"}","kind":"file"})";

void BM_ValidateValid(benchmark::State& state) {
  auto schema = tarnwick::Schema::try_from(kSchema).value();
  const Json value = tarnwick::json::parse(kValid).value();
  for (auto _ : state) {
    auto r = schema->validate(value);
    if (!r || !r->repairs.empty()) state.SkipWithError("expected a clean pass");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateValid);

void BM_ValidateWithRepairs(benchmark::State& state) {
  auto schema = tarnwick::Schema::try_from(kSchema).value();
  const Json value = tarnwick::json::parse(kNeedsRepairs).value();
  for (auto _ : state) {
    auto r = schema->validate(value);
    if (!r || r->repairs.size() != 7) state.SkipWithError("expected seven repairs");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateWithRepairs);

void BM_ValidateInvalid(benchmark::State& state) {
  auto schema = tarnwick::Schema::try_from(kSchema).value();
  const Json value = tarnwick::json::parse(R"({"path":"","mode":"x","offset":-1,"limit":0,
    "recursive":"maybe","extra":1})")
                         .value();
  for (auto _ : state) {
    auto r = schema->validate(value);
    if (r) state.SkipWithError("expected violations");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateInvalid);

void BM_Compile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::Schema::try_from(kSchema));
}
BENCHMARK(BM_Compile);

}  // namespace
