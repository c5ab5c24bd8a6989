/*
 * Pins the exact text the JSON writers produce, the exact errors the readers report, and how both
 * cope with very deep values. Many cases parse a text and write it again, or the reverse, so
 * reader and writer are checked against one another. RecordReader is driven through a callback
 * that consumes the value of the key it is given, and the outcome is asked for afterwards with
 * finish(). The depth cases build their values with nested(), because parse refuses text beyond
 * its limit.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include "text/text.hpp"

namespace tarnwick::json {
namespace {

TEST(JsonWriter, CompactAndPrettyAreExact) {
  auto doc = parse(R"({"b":[1,-2,1.0,1.5e300,{}],"a":{"x":null,"y":[]},"c":"q\"\\\u0001\n/é"})").value();
  // Keys come out sorted, although the input has "b" before "a". 1.0 keeps its fraction so that it
  // reads back as a float, the exponent gains a plus sign, and the slash and é need no escape.
  EXPECT_EQ(compact(doc), R"({"a":{"x":null,"y":[]},"b":[1,-2,1.0,1.5e+300,{}],"c":"q\"\\\u0001\n/é"})");
  EXPECT_EQ(pretty(doc),
            "{\n  \"a\": {\n    \"x\": null,\n    \"y\": []\n  },\n  \"b\": [\n    1,\n    -2,\n"
            "    1.0,\n    1.5e+300,\n    {}\n  ],\n  \"c\": \"q\\\"\\\\\\u0001\\n/é\"\n}");
}

TEST(JsonWriter, IntegersKeepTheirKindAndRange) {
  // The first two numbers are the largest unsigned and the smallest signed 64-bit integers. A
  // detour through double, exact for whole numbers only up to 2^53, would lose the first. Negative
  // zero exists only as a float, so its sign must survive too.
  auto doc = parse("[18446744073709551615,-9223372036854775808,0,0.0,-0.0]").value();
  EXPECT_EQ(compact(doc), "[18446744073709551615,-9223372036854775808,0,0.0,-0.0]");
  EXPECT_TRUE(doc[0].is_number_unsigned());
  EXPECT_TRUE(doc[1].is_number_integer());
  EXPECT_TRUE(doc[3].is_number_float());
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
  // 0xff can never occur in UTF-8, and 0xc3 opens a two-byte character that the end of the string
  // cuts off. Each becomes its own U+FFFD (EF BF BD), so two of them are expected.
  Json v = std::string("a\xff\xc3");
  EXPECT_EQ(compact(v), "\"a\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

// Runs of plain bytes are found sixteen (or eight) at a time: a byte to escape or replace is
// caught wherever it falls in a block, and the bytes around it are kept; after a character
// past ASCII (the text is then known to be UTF-8) the blocks take such characters as plain.
TEST(JsonWriter, EveryByteToEscapeIsCaughtAtEveryPosition) {
  // JSON demands escapes only for the quote, the backslash and bytes below 0x20. Space and 0x7f
  // are plain, the two multi-byte characters are valid UTF-8, and 0xff is the one entry that gets
  // replaced.
  std::vector<std::string> specials = {"\"", "\\", "\x7f", " ", "\xc3\xa9", "\xe2\x82\xac", "\xff"};
  // Built by count and character, since a string made from a char pointer would be empty for byte
  // 0.
  for (int c = 0; c < 0x20; ++c) specials.push_back(std::string(1, static_cast<char>(c)));
  // Forty bytes make two blocks of sixteen and a remainder of eight, so the positions below cover
  // full blocks, their borders and the tail.
  const std::string base = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  for (const std::string prefix : {"", "\xc3\xa9"})
    for (const auto& special : specials)
      for (std::size_t at = 0; at <= base.size(); ++at) {
        std::string s = base;
        s.insert(at, special);
        // Inserted after the special, so `at` still counts in the base text. The two-byte prefix
        // also shifts each position within its block.
        s.insert(0, prefix);
        std::string out;
        write_string(out, s);
        // Unsigned matters here: where char is signed, bytes from 0x80 up would be negative and
        // fail the comparison.
        for (unsigned char c : out) ASSERT_GE(c, 0x20) << at;
        auto back = parse(out);
        ASSERT_TRUE(back.has_value()) << out;
        EXPECT_EQ(back->get<std::string>(), special == "\xff" ? text::lossy_utf8(s) : s) << out;
      }
}

TEST(JsonWriter, RecordsKeepDeclaredOrder) {
  // A record keeps the order of its list, z before a, where a parsed object would be written with
  // a first.
  EXPECT_EQ(compact_record({{"z", 1}, {"a", Json()}}), R"({"z":1,"a":null})");
  EXPECT_EQ(pretty_record({{"z", 1}, {"a", Json::array({1})}}), "{\n  \"z\": 1,\n  \"a\": [\n    1\n  ]\n}");
}

TEST(JsonReader, ErrorsCarryTheirPosition) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\n\"a\":tru}", "expected ident at line 2 column 8"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"\"a\\q\"", "invalid escape at line 1 column 4"},
      {"01", "invalid number at line 1 column 1"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(JsonReader, WhiteSpaceAroundIsAllowedAndDuplicatesKeepTheLast) {
  auto r = parse(" \n{\"a\":1,\"a\":2}\r\n ");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["a"], 2);
}

TEST(JsonReader, NestingLimitIsAnErrorNotACrash) {
  std::string deep(100000, '[');
  // The brackets are never closed, yet the error is the limit and not the end of input, because
  // the limit is met first.
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "recursion limit exceeded");
  // The limit is inclusive: kMaxDepth levels are read and one more is refused.
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string over = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(parse(over).has_value());
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parse(objects).has_value());
}

TEST(JsonReader, SurrogatePairsDecode) {
  // The halves combine as 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, which takes four bytes in
  // UTF-8. A low half alone stands for no character and is an error.
  EXPECT_EQ(parse(R"("\ud83d\ude00")").value().get<std::string>(), "\xF0\x9F\x98\x80");
  EXPECT_FALSE(parse(R"("\ude00")").has_value());
}

TEST(RecordReader, TypedReadsAndFieldErrors) {
  {
    RecordReader r(R"({"name":"x","n":5,"extra":[1,{"k":2}]})");
    std::string name;
    std::uint64_t n = 0;
    r.object([&](std::string_view key) {
      if (key == "name") name = r.read_string();
      else if (key == "n") n = r.read_u64();
      else r.skip();
    });
    ASSERT_TRUE(r.finish().has_value());
    EXPECT_EQ(name, "x");
    EXPECT_EQ(n, 5u);
  }
  // The column is that of the last byte taken: 9 for the 5 in the first case, 18 for the closing
  // quote of the repeated key.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"n":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {R"({"n":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 8"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"([1])", "invalid type: sequence, expected a map at line 1 column 3"},
  };
  for (const auto& c : cases) {
    RecordReader r(c.text);
    // The callback checks neither for errors nor for repeated keys; the reader notices both and
    // holds the error until finish().
    r.object([&](std::string_view key) {
      if (key == "name") (void)r.read_string();
      else if (key == "n") (void)r.read_u64();
      else r.skip();
    });
    auto done = r.finish();
    ASSERT_FALSE(done.has_value()) << c.text;
    EXPECT_EQ(done.error().message(), c.message) << c.text;
  }
  RecordReader r(R"({"a":1})");
  r.object([&](std::string_view) { r.skip(); });
  // Reported after the object has been read, when it is certain the key did not come; hence column
  // 7, the closing brace.
  r.missing_field("event");
  EXPECT_EQ(r.finish().error().message(), "missing field `event` at line 1 column 7");
  std::string_view words[] = {"text", "tool_use"};
  RecordReader v(R"("x")");
  v.unknown_variant("x", words);
  EXPECT_EQ(v.finish().error().text, "unknown variant `x`, expected `text` or `tool_use`");
}

TEST(RecordReader, KnownObjectTextsAreTakenWhole) {
  const std::string_view known = R"({"type": "object", "n": [1, 2]})";
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {R"({"s": {"type": "object", "n": [1, 2]}, "after": 3})", true},
      {"{\"s\":  \n {\"type\": \"object\", \"n\": [1, 2]}, \"after\": 3}", true},
      // Another object that merely starts alike, or is spelled otherwise, is read as usual.
      {R"({"s": {"type": "object", "n": [1, 2], "m": 1}, "after": 3})", false},
      {R"({"s": {"type":"object", "n": [1, 2]}, "after": 3})", false},
      {R"({"s": null, "after": 3})", false},
  };
  for (const auto& c : cases) {
    RecordReader r(c.text);
    bool taken = false;
    Json read;
    std::uint64_t after = 0;
    r.object([&](std::string_view key) {
      if (key == "s") {
        // A refusal must leave the reader in front of the value, because read_value then reads it
        // from its start. After a match the reader must stand just past the object, or "after"
        // would not be found.
        taken = r.take_known(known);
        if (!taken) read = r.read_value();
      } else {
        after = r.read_u64();
      }
    });
    ASSERT_TRUE(r.finish().has_value()) << c.text;
    EXPECT_EQ(taken, c.taken) << c.text;
    EXPECT_EQ(after, 3u) << c.text;
  }
  // Only object texts are known: a number is no prefix-free text.
  RecordReader n(R"(12)");
  // Taking "1" would split 12 and leave a stray 2, whereas an object's closing brace shows where
  // it ends.
  EXPECT_FALSE(n.take_known("1"));
  // The text a value was read from, exactly, past the white space before it.
  RecordReader t(R"({"a":  {"b" : [1, "x"]} , "c": 1})");
  std::string_view text;
  t.object([&](std::string_view key) {
    if (key == "a")
      EXPECT_EQ(t.read_value_text(text), (Json{{"b", Json::array({1, "x"})}}));
    else
      t.skip();
  });
  ASSERT_TRUE(t.finish().has_value());
  // The blank between "b" and its colon belongs to the text; the one before the comma does not.
  EXPECT_EQ(text, R"({"b" : [1, "x"]})");
}

TEST(JsonEqual, TellsIntegersFromFloats) {
  EXPECT_FALSE(equal(Json(1), Json(1.0)));
  EXPECT_TRUE(equal(Json(1), Json(1u)));
  // Converted to unsigned, -1 would become exactly this number, so the sign has to be compared as
  // well.
  EXPECT_FALSE(equal(Json(-1), Json(18446744073709551615u)));
  EXPECT_TRUE(equal(parse(R"({"a":[1,{"b":2.5}]})").value(), Json{{"a", Json::array({1, Json{{"b", 2.5}}})}}));
  EXPECT_FALSE(equal(parse(R"({"a":[1]})").value(), parse(R"({"a":[1.0]})").value()));
}

// `levels` containers, one inside another, around 1: arrays, or objects under the key "k".
Json nested(int levels, bool objects = false) {
  // Grown from the inside out in a loop, so building needs no recursion. Moving the value into
  // each new container avoids copying all the levels made so far.
  Json v = 1;
  for (int i = 0; i < levels; ++i) {
    Json outer = objects ? Json::object() : Json::array();
    if (objects)
      outer["k"] = std::move(v);
    else
      outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(JsonDepth, CountsLevelsOfContainersWithoutRecursion) {
  EXPECT_FALSE(nests_deeper_than(Json(1), 0));
  // Even an empty array counts as one level, while a bare number counts as none.
  EXPECT_TRUE(nests_deeper_than(Json::array(), 0));
  EXPECT_FALSE(nests_deeper_than(Json::array(), 1));
  // The deepest path is the outer array, the object, then [2]: three levels, so a limit of 3 holds
  // and 2 does not.
  EXPECT_FALSE(nests_deeper_than(parse(R"([[1],{"a":[2]},[]])").value(), 3));
  EXPECT_TRUE(nests_deeper_than(parse(R"([[1],{"a":[2]},[]])").value(), 2));
  for (bool objects : {false, true}) {
    EXPECT_FALSE(nests_deeper_than(nested(128, objects)));
    EXPECT_TRUE(nests_deeper_than(nested(129, objects)));
    EXPECT_TRUE(nests_deeper_than(nested(100000, objects)));
  }
  EXPECT_EQ(too_deep_message("the value"),
            "the value nests deeper than 128 levels of arrays and objects");
}

// Values built in code can be deeper than anything the reader takes; writing and comparing
// them must not exhaust the stack.
TEST(JsonDepth, WritersAndEqualityTakeAnyDepth) {
  const int levels = 100000;
  const Json deep = nested(levels, true);
  const std::string line = compact(deep);
  // A level costs six bytes, `{"k":` and its brace, and the innermost 1 adds one: 600001 in all.
  EXPECT_EQ(line.size(), static_cast<std::size_t>(levels) * 6 + 1);
  EXPECT_EQ(line.substr(0, 12), R"({"k":{"k":{")");
  const std::string indented = pretty(nested(3, true));
  EXPECT_EQ(indented, "{\n  \"k\": {\n    \"k\": {\n      \"k\": 1\n    }\n  }\n}");
  // Indentation grows with depth (n levels take 2n² + 4n + 1 bytes), so fewer levels here.
  const std::size_t n = 2000;
  EXPECT_EQ(pretty(nested(static_cast<int>(n))).size(), 2 * n * n + 4 * n + 1);
  EXPECT_TRUE(equal(deep, nested(levels, true)));
  // These differ only at the bottom, where one side has 1 and the other {"k":1}, so the comparison
  // must go all the way down.
  EXPECT_FALSE(equal(deep, nested(levels - 1, true)));
  EXPECT_FALSE(equal(nested(levels), nested(levels, true)));
  // At the limit, what is written reads back.
  const Json limit = nested(128, true);
  EXPECT_TRUE(equal(parse(compact(limit)).value(), limit));
  EXPECT_TRUE(equal(parse(pretty(limit)).value(), limit));
  EXPECT_FALSE(parse(compact(nested(129))).has_value());
  // With the limit raised by one the same text is read, so depth alone was the reason for the
  // refusal.
  EXPECT_TRUE(parse(compact(nested(129)), kMaxDepth + 1).has_value());
}

}  // namespace
}  // namespace tarnwick::json
