// Validating a typical ten-field tool-argument object: one that passes as sent, and one that
// needs repairs (numbers, booleans, an object and an enum sent as strings) before it passes.
// Also a result schema over documents of about 1 KB and 100 KB, read from the folder named by
// TARNWICK_SCHEMA_DOCS when set (bench/schema_against_jsonschema_rs.py writes them there and
// times another validator on the same files), else built here the same way.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "json/json.hpp"
#include "schemas/schema.hpp"

namespace {

using tarnwick::Json;

// Five of the ten properties are required and unknown keys are refused. The raw literal keeps
// backslashes, so `\\s` here is JSON escaping and the pattern itself reads `^[^\s]+$`.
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

// Fills all ten properties with values already of the right type and in range, for example limit
// 200 within 1 to 10000 and ratio 0.5 within 0 to 1. A value that needed conversion would end
// BM_ValidateValid with an error.
const char* kValid = R"({"path":"src/main.cpp","pattern":"TODO","mode":"content","offset":0,
  "limit":200,"recursive":true,"ratio":0.5,"tags":["a","b","c"],"options":{"depth":3},
  "kind":"file"})";

// Seven values are off: mode (space and capital), offset, limit, recursive, ratio, options sent as
// a string, and the depth "3" inside that string. BM_ValidateWithRepairs expects exactly this
// number, so change both together.
const char* kNeedsRepairs = R"({"path":"src/main.cpp","pattern":"TODO","mode":" Content",
  "offset":"0","limit":"200","recursive":"TRUE","ratio":"0.5","tags":["a","b","c"],
  "options":"{\"depth\":\"3\"}","kind":"file"})";

void BM_ValidateValid(benchmark::State& state) {
  // Schema and input are prepared before the loop, so only validation is timed.
  auto schema = tarnwick::Schema::try_from(kSchema).value();
  const Json value = tarnwick::json::parse(kValid).value();
  for (auto _ : state) {
    auto r = schema->validate(value);
    // Success alone is not enough: a repaired value would also pass, and the benchmark would then
    // time the slower path.
    if (!r || !r->repairs.empty()) state.SkipWithError("expected a clean pass");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateValid);

void BM_ValidateWithRepairs(benchmark::State& state) {
  auto schema = tarnwick::Schema::try_from(kSchema).value();
  // The input is const, so each iteration starts again from the unrepaired strings.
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
  // Every required key is present, so the failures come from the values: an empty path, an
  // unlisted mode, offset -1 and limit 0 below their minimums, a word that is no boolean, and the
  // undeclared key "extra".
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

// Starts from the schema text on each iteration, so reading the JSON is timed along with building
// the schema.
void BM_Compile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::Schema::try_from(kSchema));
}
BENCHMARK(BM_Compile);

// The result schema and documents of the comparison: a report with a list of findings.
const char* kReportSchema = R"({
  "type": "object",
  "required": ["title", "findings"],
  "additionalProperties": false,
  "properties": {
    "title": {"type": "string", "minLength": 1},
    "score": {"type": "number", "minimum": 0, "maximum": 100},
    "findings": {
      "type": "array",
      "items": {
        "type": "object",
        "required": ["id", "path", "line", "severity", "message"],
        "additionalProperties": false,
        "properties": {
          "id": {"type": "integer", "minimum": 1},
          "path": {"type": "string", "pattern": "^[a-z0-9_/.]+$"},
          "line": {"type": "integer", "minimum": 1},
          "severity": {"enum": ["low", "medium", "high"]},
          "message": {"type": "string", "maxLength": 200},
          "tags": {"type": "array", "items": {"type": "string"}, "maxItems": 8},
          "fixed": {"type": "boolean"}
        }
      }
    }
  }
})";

// A report of `findings` entries (each about 150 bytes).
std::string report(int findings) {
  std::string out = R"({"title":"weekly review","score":87.5,"findings":[)";
  const char* severities[] = {"low", "medium", "high"};
  for (int i = 0; i < findings; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":)" + std::to_string(i + 1) + R"(,"path":"src/module_)" +
           std::to_string(i % 37) + R"(/file.cpp","line":)" + std::to_string(10 + i) +
           R"(,"severity":")" + severities[i % 3] +
           R"(","message":"value is read before it is set on one path","tags":["init","flow"],"fixed":)" +
           (i % 2 ? "true" : "false") + "}";
  }
  return out + "]}";
}

std::string read_text(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as stored, so the size used for throughput matches the file. A
  // file that cannot be opened gives empty text, which then fails to parse in the caller.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Arg 0: the 1 KB document, 1: the 100 KB one.
void BM_ValidateDocument(benchmark::State& state) {
  const bool large = state.range(0) == 1;
  std::string schema_text = kReportSchema;
  // At about 150 bytes an entry, 680 entries make roughly 100 KB and 6 make roughly 1 KB.
  std::string doc_text = report(large ? 680 : 6);
  // Schema and document are replaced together; the built-in pair is no fallback for a file missing
  // from the folder.
  if (const char* dir = std::getenv("TARNWICK_SCHEMA_DOCS")) {
    schema_text = read_text(std::filesystem::path(dir) / "schema.json");
    doc_text = read_text(std::filesystem::path(dir) / (large ? "doc_100k.json" : "doc_1k.json"));
  }
  auto schema = tarnwick::Schema::try_from(schema_text);
  auto value = tarnwick::json::parse(doc_text);
  // Checked before either is dereferenced, since the text may come from outside files.
  if (!schema || !value) {
    state.SkipWithError("schema or document does not read");
    return;
  }
  for (auto _ : state) {
    auto r = (*schema)->validate(*value);
    if (!r || !r->repairs.empty()) state.SkipWithError("expected a clean pass");
    benchmark::DoNotOptimize(r);
  }
  // Counts document bytes only, not the schema, so the two sizes compare as bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(doc_text.size() * state.iterations()));
}
BENCHMARK(BM_ValidateDocument)->Arg(0)->Arg(1);

}  // namespace
