/*
 * Checks the small path language that picks parts out of a JSON value. JsonPath::parse() turns a
 * text into a list of steps or an error with an exact message, and evaluate() applies those steps
 * to a value. The first table runs both together, the second holds texts that must be refused, and
 * the last two tests look at the steps themselves and at a path with none. A path that does not
 * fit the value is no error: the answer is null, or the element drops out under a wildcard.
 */
#include "json/json.hpp"
#include "prompts/json_path.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarnwick::prompts {
namespace {

using namespace json_path;

// A text that does not parse is recorded as a failure and replaced by a default Json, so the table
// carries on with its next row.
Json doc(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Json());
}

TEST(JsonPath, SelectsFromValues) {
  struct Case {
    const char* path;
    const char* value;
    const char* want;
  };
  // An index outside the array gives null, but a slice is cut to the array: on three elements [-4]
  // is null, while [-100:2] starts at 0 and gives two. With a negative step the default start is
  // the last element, and a start before the first, as in [-100::-1], selects nothing. The extreme
  // bounds and steps must not overflow: a huge step takes one element and stops.
  const Case cases[] = {
      // fields
      {"  items[0].name  ", R"({"items": [{"name": "a"}]})", R"("a")"},
      {"_a1.B_2", R"({"_a1": {"B_2": 7}})", "7"},
      {"a.b", R"({"a": {"c": 1}})", "null"},
      {"a", "[1]", "null"},
      {"x", "5", "null"},
      {"a[0]", R"({"a": "text"})", "null"},
      // quoted fields: the dot belongs to the name; JSON escapes work
      {R"("a.b")", R"({"a.b": 1, "a": {"b": 2}})", "1"},
      {R"("\u0041")", R"({"A": 5})", "5"},
      {R"(x."y z")", R"({"x": {"y z": true}})", "true"},
      {R"("a\"b")", R"({"a\"b": 3})", "3"},
      // indexes
      {"[0]", "[10, 20, 30]", "10"},
      {"[-1]", "[10, 20, 30]", "30"},
      {"[-3]", "[10, 20, 30]", "10"},
      {"[3]", "[10, 20, 30]", "null"},
      {"[-4]", "[10, 20, 30]", "null"},
      {"[0]", R"({"0": 1})", "null"},
      {"[-9223372036854775808]", "[1]", "null"},
      {"[9223372036854775807]", "[1]", "null"},
      // slices, with Python's rules
      {"[::-1]", "[1, 2, 3]", "[3, 2, 1]"},
      {"[1:]", "[1, 2, 3]", "[2, 3]"},
      {"[:-1]", "[1, 2, 3]", "[1, 2]"},
      {"[5:]", "[1, 2, 3]", "[]"},
      {"[-100:2]", "[1, 2, 3]", "[1, 2]"},
      {"[2:0:-1]", "[1, 2, 3]", "[3, 2]"},
      {"[::2]", "[1, 2, 3]", "[1, 3]"},
      {"[:]", "[1, 2, 3]", "[1, 2, 3]"},
      {"[::]", "[1, 2, 3]", "[1, 2, 3]"},
      {"[1:5:2]", "[0, 1, 2, 3, 4, 5]", "[1, 3]"},
      {"[10::-1]", "[1, 2, 3]", "[3, 2, 1]"},
      {"[-1:-100:-1]", "[1, 2, 3]", "[3, 2, 1]"},
      {"[-100::-1]", "[1, 2, 3]", "[]"},
      {"[1:1]", "[1, 2, 3]", "[]"},
      {"[::-1]", "[]", "[]"},
      {"[-9223372036854775808:9223372036854775807:9223372036854775807]", "[1, 2, 3]", "[1]"},
      {"[::-9223372036854775808]", "[1, 2, 3]", "[3]"},
      {"[:]", R"({"a": 1})", "null"},
      {"[*][1:]", "[[1, 2], [3]]", "[[2], []]"},
      // wildcards: missing fields drop out; with no steps left, nulls stay
      {"[*].id", R"([{"id": 1}, {"x": 2}, {"id": 3}])", "[1, 3]"},
      {"[*]", "[1, null, 2]", "[1, null, 2]"},
      {"[*]", R"({"a": 1})", "null"},
      {"*", R"({"b": 2, "a": 1})", "[1, 2]"},
      {"x.*", R"({"x": {"b": 2, "a": 1}})", "[1, 2]"},
      {"*.id", R"({"y": {"id": 2}, "x": {"id": 1}, "z": 3})", "[1, 2]"},
      {"*", "[1, 2]", "null"},
      {"[*].tags[0]", R"([{"tags": ["a", "b"]}, {"tags": []}, {"tags": ["c"]}])", R"(["a", "c"])"},
      // flattening opens one level only
      {"[]", "[[1, 2], 3, [[4]]]", "[1, 2, 3, [4]]"},
      {"[][]", "[[1, [2]], [3]]", "[[2]]"},
      {"a[]", R"({"a": {"b": 1}})", "null"},
  };
  for (const Case& c : cases) {
    const auto path = JsonPath::parse(c.path);
    // The path is dereferenced next, so a refused one ends the test with its message.
    ASSERT_TRUE(path.has_value()) << c.path << ": " << path.error().message();
    // Both sides are parsed and written in compact form, so spaces in the table do not matter.
    EXPECT_EQ(json::compact(evaluate(doc(c.value), *path)), json::compact(doc(c.want)))
        << c.path << " on " << c.value;
  }
}

TEST(JsonPath, RefusesWithExactMessages) {
  struct Case {
    const char* path;
    const char* message;
  };
  // Byte offsets count from the text left after outer white space is removed: "  .a" fails at byte
  // 0, not 2, and "  a.[0]" at byte 2. White space between steps or inside brackets is refused,
  // and the wide blank U+3000 is trimmed like a plain one. A whole number too big for 64 bits gets
  // its own message, apart from text that is no whole number.
  const Case cases[] = {
      {"", "JSON path cannot be empty"},
      {" \u3000\n", "JSON path cannot be empty"},
      {"items [0]", "unsupported JSON path syntax at byte 5"},
      {".*", "unsupported JSON path syntax at byte 0"},
      {"  .a", "unsupported JSON path syntax at byte 0"},
      {"0a", "unsupported JSON path syntax at byte 0"},
      {"a b", "unsupported JSON path syntax at byte 1"},
      {"a-b", "unsupported JSON path syntax at byte 1"},
      {"[0]]", "unsupported JSON path syntax at byte 3"},
      {"\u00e9", "unsupported JSON path syntax at byte 0"},
      {"a\u00e9", "unsupported JSON path syntax at byte 1"},
      {"a.", "expected a JSON path field at byte 2"},
      {"  a.[0]", "expected a JSON path field at byte 2"},
      {"a..b", "expected a JSON path field at byte 2"},
      {"ab.1", "expected a JSON path field at byte 3"},
      {"[0", "unclosed JSON path bracket"},
      {"a[", "unclosed JSON path bracket"},
      {"[1.5]", "invalid JSON path array index"},
      {"[+1]", "invalid JSON path array index"},
      {"[ 1]", "invalid JSON path array index"},
      {"[-]", "invalid JSON path array index"},
      {"[**]", "invalid JSON path array index"},
      {"[x:1]", "invalid JSON path slice bound"},
      {"[1: 2]", "invalid JSON path slice bound"},
      {"[1:2:s]", "invalid JSON path slice step"},
      {"[1:2:3:4]", "invalid JSON path slice"},
      {"[:::]", "invalid JSON path slice"},
      {"[0:1:0]", "JSON path slice step cannot be zero"},
      {"[::-0]", "JSON path slice step cannot be zero"},
      {"[12345678901234567890]", "JSON path array index is outside the supported range"},
      {"[9223372036854775808]", "JSON path array index is outside the supported range"},
      {"[-9223372036854775809]", "JSON path array index is outside the supported range"},
      {"[:99999999999999999999]", "JSON path slice bound is outside the supported range"},
      {"[::99999999999999999999]", "JSON path slice step is outside the supported range"},
      {R"("abc)", "unclosed quoted JSON path field"},
      {R"("ab\")", "unclosed quoted JSON path field"},
      {R"(a."b)", "unclosed quoted JSON path field"},
      {R"("")", "quoted JSON path fields cannot be empty"},
      {R"(x."")", "quoted JSON path fields cannot be empty"},
      {R"("\x")", "invalid quoted JSON path field"},
      {"\"a\tb\"", "invalid quoted JSON path field"},
      {R"("\ud800")", "invalid quoted JSON path field"},
  };
  for (const Case& c : cases) {
    const auto path = JsonPath::parse(c.path);
    ASSERT_FALSE(path.has_value()) << c.path;
    EXPECT_EQ(path.error().message(), c.message) << c.path;
  }
}

TEST(JsonPath, ParsesIntoSteps) {
  const auto path = JsonPath::parse(R"(a."b c"[*].*[-2][1:][::-3][])");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  // An omitted step of a slice becomes 1, while omitted bounds stay nullopt, since their meaning
  // depends on the sign of the step and the length of the array.
  const std::vector<Step> want = {Field{"a"},
                                  Field{"b c"},
                                  AllElements{},
                                  AllValues{},
                                  Index{-2},
                                  Slice{1, std::nullopt, 1},
                                  Slice{std::nullopt, std::nullopt, -3},
                                  Flatten{}};
  EXPECT_EQ(path->steps(), want);
  // The lowest value has no positive counterpart in 64 bits, so reading the digits as a signed
  // number first and negating them afterwards would overflow.
  EXPECT_EQ(parse_integer("-9223372036854775808", "array index"),
            std::numeric_limits<std::int64_t>::min());
}

TEST(JsonPath, NoStepsCopiesTheValue) {
  const Json value = doc(R"({"a": [1, {"b": null}]})");
  // With an empty list of steps nothing is selected, and the value comes back equal, nested parts
  // and nulls included.
  EXPECT_EQ(evaluate(value, std::span<const Step>()), value);
}

}  // namespace
}  // namespace tarnwick::prompts
