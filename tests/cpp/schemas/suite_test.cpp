// The public JSON Schema test suite (draft 2020-12, the files of the supported keywords),
// read from tests/data at run time.
//
// Each group's schema is wrapped as the property `v` of an object schema, each instance as
// {"v": data}. "valid" means the value passes with no repairs; "invalid" means it fails, or
// passes only after repairs. A group whose schema does not compile is refused correctly.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "json/json.hpp"
#include "schemas/schema.hpp"
#include "testdata.hpp"

namespace tarnwick::schemas {
namespace {

namespace fs = std::filesystem;

const fs::path kSuiteDir = fs::path(TARNWICK_TESTDATA) / "json-schema-test-suite" / "draft2020-12";

// Cases where this system's rules differ from the suite's on purpose: integers and floats are
// distinct values for `const` and `enum` (1 is not 1.0). Named "file / group / test".
const std::set<std::string> kDeliberateDifferences = {
    "const.json / const with 0 does not match other zero-like types / float zero is valid",
    "const.json / const with 1 does not match true / float one is valid",
    "const.json / const with -2.0 matches integer and float types / integer -2 is valid",
    "const.json / float and integers are equal up to 64-bit representation limits / float is "
    "valid",
    "enum.json / enum with 0 does not match false / float zero is valid",
    "enum.json / enum with [0] does not match [false] / [0.0] is valid",
    "enum.json / enum with 1 does not match true / float one is valid",
    "enum.json / enum with [1] does not match [true] / [1.0] is valid",
};

// The refusals a group may meet: keywords outside the subset, the subschema form of
// `additionalProperties`, counts written as floats, the empty `enum`, regex syntax the
// linear-time engine does not take.
constexpr std::string_view kExpectedRefusals[] = {
    "unsupported keyword `", "(subschema form is unsupported)",
    "must be a non-negative integer, got ", "`enum` must contain at least one value",
    "`pattern` is not a valid regex: "};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SchemaSuite, AgreesWithThePublicSuite) {
  ASSERT_TRUE(fs::is_directory(kSuiteDir)) << kSuiteDir;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kSuiteDir))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  std::size_t checked = 0, refused_groups = 0, differences_seen = 0;
  for (const auto& file : files) {
    auto doc = json::parse(read_file(file));
    ASSERT_TRUE(doc.has_value()) << file << ": " << doc.error().message();
    ASSERT_TRUE(doc->is_array()) << file;
    for (const Json& group : *doc) {
      const std::string group_name =
          file.filename().string() + " / " + group.value("description", std::string());
      Json wrapped = {{"type", "object"},
                      {"properties", {{"v", group.at("schema")}}},
                      {"required", Json::array({"v"})}};
      auto schema = Schema::create(wrapped);
      if (!schema) {
        ++refused_groups;
        // Only refusals of what the subset leaves out on purpose are expected here.
        const std::string& why = schema.error().detail();
        const bool expected =
            std::any_of(std::begin(kExpectedRefusals), std::end(kExpectedRefusals),
                        [&](std::string_view r) { return why.find(r) != std::string::npos; });
        EXPECT_TRUE(expected) << group_name << ": " << why;
        continue;
      }
      for (const Json& test : group.at("tests")) {
        const std::string name = group_name + " / " + test.value("description", std::string());
        const bool want_valid = test.at("valid").get<bool>();
        auto r = (*schema)->validate(Json{{"v", test.at("data")}});
        const bool got_valid = r.has_value() && r->repairs.empty();
        ++checked;
        if (kDeliberateDifferences.contains(name)) {
          ++differences_seen;
          EXPECT_NE(got_valid, want_valid) << "no longer differs: " << name;
          continue;
        }
        EXPECT_EQ(got_valid, want_valid) << name << "\n  data: " << json::compact(test.at("data"))
                                         << (r ? "" : "\n  " + r.error().message());
      }
    }
  }
  EXPECT_EQ(differences_seen, kDeliberateDifferences.size());
  EXPECT_GT(checked, 300u);
  RecordProperty("checked", static_cast<int>(checked));
  RecordProperty("refused_groups", static_cast<int>(refused_groups));
}

}  // namespace
}  // namespace tarnwick::schemas
