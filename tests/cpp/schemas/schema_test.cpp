/*
 * Pins down how a JSON schema is compiled, which refusals it gives, and how values are validated
 * and repaired, down to the exact message texts. Compilation cases feed schema texts to
 * Schema::try_from or built documents to Schema::create and compare the error's detail. Validation
 * cases mostly go through tables: run compiles each schema, parses the value, and compares one
 * string from outcome_of that holds either the resulting value with its repair paths or the
 * violations. Since these strings are compared whole, they also fix the order of findings and
 * repairs. The last tests cover very deep values, copying, and one schema shared by several
 * threads.
 */
#include "json/json.hpp"
#include "schemas/schema.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "prompts/directives.hpp"
#include "schemas/violation_text.hpp"

namespace tarnwick::schemas {
namespace {

// Compiles a schema that a test relies on. ADD_FAILURE is used because the ASSERT macros cannot
// stand in a function that returns a value; it records the failure with the compiler's message and
// carries on. The result is then null, so it has to be tested before it is dereferenced, as run
// does.
SchemaPtr compiled(std::string_view text) {
  auto s = Schema::try_from(text);
  if (!s) ADD_FAILURE() << text << ": " << s.error().message();
  return s ? *s : nullptr;
}

// ---- compilation ----

TEST(SchemaCompile, AcceptsTheSupportedSubset) {
  // Several of these compile although no value, or hardly any, could pass: an empty `type` list, a
  // minimum of 5 above a maximum of 1, or a required name that no property declares. Compilation
  // checks the form of each keyword and not whether the keywords agree. The `maxItems` of
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit count, and a type named twice in
  // a list is accepted too.
  const char* cases[] = {
      R"({"type":"object"})",
      R"({"type":"object","title":"T","description":"d","default":1,"examples":[],"$comment":"c","$id":"i","$schema":"s"})",
      // Annotation values are never looked at, whatever they hold.
      R"({"type":"object","default":{"format":1},"examples":[{"$ref":"x"}]})",
      R"({"type":"object","properties":{"a":{"type":[]}}})",
      R"({"type":"object","properties":{"a":true,"b":false}})",
      R"({"type":"object","required":["nowhere"],"minimum":5,"maximum":1,"then":{},"else":false})",
      R"({"type":"object","enum":[1,"a",null],"const":null})",
      R"({"type":"object","items":{"type":"string"},"prefixItems":[true,{"minLength":0}],"minItems":0,"maxItems":18446744073709551615})",
      R"({"type":"object","allOf":[{}],"anyOf":[true],"oneOf":[false],"not":{},"if":{},"pattern":"^a+$","minLength":1,"maxLength":2})",
      R"({"type":"object","additionalProperties":true,"properties":{"x":{"additionalProperties":false}}})",
      R"({"type":"object","minimum":-1.5,"maximum":1e300})",
      R"({"type":"object","properties":{"t":{"type":["string","string","null"]}}})",
  };
  // EXPECT is used here so that one refused schema does not hide the results of those after it.
  for (const char* text : cases) {
    auto s = Schema::try_from(text);
    EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message());
  }
}

// Every refusal names the schema node at fault, as a JSON Pointer or as `<root>`. In a pointer `~`
// is written `~0` and `/` is written `~1`, so the property `a/b` appears as /properties/a~1b. A
// bad keyword value is reported at the node that holds the keyword, but a bad subschema inside a
// list at its own place, such as /anyOf/1. Only one problem is reported, so the order of the
// checks is part of what is tested.
TEST(SchemaCompile, RefusalsNameThePlaceAndTheFirstProblem) {
  // `message` is the detail without its lead-in; the loop below puts "Invalid schema: " in front
  // to get the full message. With both `zeta` and `$ref` unsupported, `$ref` is the one named
  // although it is written second, because it sorts first.
  struct Case {
    const char* schema;
    const char* message;
  } cases[] = {
      {R"({"type":["object"]})", "at <root>: top-level type must be object"},
      {R"(true)", "at <root>: top-level type must be object"},
      {R"([])", "at <root>: top-level type must be object"},
      {R"({})", "at <root>: top-level type must be object"},
      {R"({"type":"Object"})", "at <root>: top-level type must be object"},
      {R"({"type":"object","format":"x"})", "at <root>: unsupported keyword `format`"},
      {R"({"type":"object","zeta":1,"$ref":"#"})", "at <root>: unsupported keyword `$ref`"},
      {R"({"type":"object","properties":{"a":{"$defs":{}}}})",
       "at /properties/a: unsupported keyword `$defs`"},
      {R"({"type":"object","properties":{"a/b":{"type":"int"}}})",
       "at /properties/a~1b: `type` has unknown type `int`"},
      {R"({"type":"object","properties":{"~x":{"type":"int"}}})",
       "at /properties/~0x: `type` has unknown type `int`"},
      {R"({"type":"object","properties":{"x":{"type":["string",3]}}})",
       "at /properties/x: `type[1]` must be a string, got number"},
      {R"({"type":"object","properties":{"x":{"type":["string","float"]}}})",
       "at /properties/x: `type[1]` has unknown type `float`"},
      {R"({"type":"object","properties":{"x":{"type":5}}})",
       "at /properties/x: `type` must be a string or array of strings, got number"},
      {R"({"type":"object","required":["a",1]})",
       "at <root>: `required[1]` must be a string, got number"},
      {R"({"type":"object","required":"a"})",
       "at <root>: `required` must be an array of strings, got string"},
      {R"({"type":"object","minItems":-1})",
       "at <root>: `minItems` must be a non-negative integer, got -1"},
      {R"({"type":"object","minItems":2.0})",
       "at <root>: `minItems` must be a non-negative integer, got 2.0"},
      {R"({"type":"object","minItems":"2"})",
       "at <root>: `minItems` must be a non-negative integer, got string"},
      {R"({"type":"object","maxLength":1.5})",
       "at <root>: `maxLength` must be a non-negative integer, got 1.5"},
      {R"({"type":"object","minimum":"0"})", "at <root>: `minimum` must be a number, got string"},
      {R"({"type":"object","properties":{"age":{"minimum":"0"}}})",
       "at /properties/age: `minimum` must be a number, got string"},
      {R"({"type":"object","enum":[]})", "at <root>: `enum` must contain at least one value"},
      {R"({"type":"object","enum":"a"})",
       "at <root>: `enum` must be a non-empty array, got string"},
      {R"({"type":"object","anyOf":[]})", "at <root>: `anyOf` must contain at least one schema"},
      {R"({"type":"object","anyOf":[{"type":"string"},5]})",
       "at /anyOf/1: expected an object or boolean, got number"},
      {R"({"type":"object","oneOf":{}})",
       "at <root>: `oneOf` must be a non-empty array of schemas, got object"},
      {R"({"type":"object","prefixItems":[null]})",
       "at /prefixItems/0: expected an object or boolean, got null"},
      {R"({"type":"object","not":[]})",
       "at <root>: `not` must be a schema (object or boolean), got array"},
      {R"({"type":"object","if":{"then":{"type":"x"}}})",
       "at /if/then: `type` has unknown type `x`"},
      {R"({"type":"object","additionalProperties":{}})",
       "at <root>: `additionalProperties` must be a boolean (subschema form is unsupported), got "
       "object"},
      {R"({"type":"object","items":[]})",
       "at <root>: `items` must be a schema (object or boolean); per-position arrays are "
       "unsupported, got array"},
      {R"({"type":"object","items":{"items":"x"}})",
       "at /items: `items` must be a schema (object or boolean); per-position arrays are "
       "unsupported, got string"},
      {R"({"type":"object","properties":[]})",
       "at <root>: `properties` must be an object, got array"},
      {R"({"type":"object","properties":{"p":{"pattern":3}}})",
       "at /properties/p: `pattern` must be a string, got number"},
      // Reading order decides between two faults: type before enum, enum before properties,
      // properties before minItems, allOf before anyOf, minimum before minLength.
      {R"({"type":"object","properties":{"x":{"type":5,"enum":[]}}})",
       "at /properties/x: `type` must be a string or array of strings, got number"},
      {R"({"type":"object","enum":[],"properties":{"x":{"type":"q"}}})",
       "at <root>: `enum` must contain at least one value"},
      {R"({"type":"object","minItems":-1,"properties":{"x":{"type":"q"}}})",
       "at /properties/x: `type` has unknown type `q`"},
      {R"({"type":"object","anyOf":[],"allOf":[]})",
       "at <root>: `allOf` must contain at least one schema"},
      {R"({"type":"object","minLength":-1,"minimum":"a"})",
       "at <root>: `minimum` must be a number, got string"},
      {R"({"type":"object","maxItems":-2,"minItems":-1})",
       "at <root>: `minItems` must be a non-negative integer, got -1"},
      // Unknown keywords are found before any keyword is read.
      {R"({"type":"object","enum":[],"x-extra":1})", "at <root>: unsupported keyword `x-extra`"},
  };
  for (const auto& c : cases) {
    auto s = Schema::try_from(c.schema);
    // A schema that compiles has no error to read, so this must stop the test before the lines
    // below ask for one.
    ASSERT_FALSE(s.has_value()) << c.schema;
    EXPECT_EQ(s.error().detail(), c.message) << c.schema;
    EXPECT_EQ(s.error().message(), std::string("Invalid schema: ") + c.message) << c.schema;
  }
}

TEST(SchemaCompile, BadRegexCarriesTheRegexError) {
  auto s = Schema::try_from(R"({"type":"object","properties":{"p":{"pattern":"("}}})");
  ASSERT_FALSE(s.has_value());
  // The rest of the message is the regex engine's own wording, so only the fixed start is
  // compared, and then that something follows it.
  const std::string prefix = "at /properties/p: `pattern` is not a valid regex: ";
  EXPECT_EQ(s.error().detail().substr(0, prefix.size()), prefix);
  EXPECT_GT(s.error().detail().size(), prefix.size());
}

TEST(SchemaCompile, TextThatIsNotJson) {
  auto s = Schema::try_from("{");
  ASSERT_FALSE(s.has_value());
  // rfind with a start position of 0 can only match at the very beginning, so a result of 0 means
  // that the text starts with this prefix. The parser's own words after it are left open.
  EXPECT_EQ(s.error().detail().rfind("document is not JSON: ", 0), 0u) << s.error().detail();
  EXPECT_EQ(s.error().message().rfind("Invalid schema: document is not JSON: ", 0), 0u);
}

TEST(SchemaCompile, KeepsTheSourceDocument) {
  const Json doc = json::parse(R"({"type":"object","title":"x","properties":{"b":{},"a":1.0}})")
                       .value_or(Json());
  auto s = Schema::create(doc);
  ASSERT_FALSE(s.has_value());  // a property schema of 1.0 does not compile
  // Here 1.0 stands under `const`, where it is plain data and not a schema, so the document
  // compiles. It is there to show whether the kind of a number survives storage.
  const Json good =
      json::parse(R"({"type":"object","title":"x","properties":{"b":{},"a":{"const":1.0}}})")
          .value_or(Json());
  auto ok = Schema::try_from(good);
  ASSERT_TRUE(ok.has_value());
  // The compact texts are compared because they show 1.0 and 1 as different, so a number that
  // changed its kind on the way would be noticed.
  EXPECT_EQ(json::compact((*ok)->source()), json::compact(good));
  // Stored and read back, it is the same schema.
  auto again = Schema::try_from(json::compact((*ok)->source()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(json::compact((*again)->source()), json::compact(good));
  // The schema read back must still hold the float 1.0 as its constant: the integer 1 is refused
  // and 1.0 passes. Had the text been written as 1, the two results would be swapped.
  EXPECT_FALSE((*again)->validate(Json::parse(R"({"a":1})")).has_value());
  EXPECT_TRUE((*again)->validate(Json::parse(R"({"a":1.0})")).has_value());
}

// A document built in code can nest deeper than any the reader accepts; it is refused
// instead of being walked recursively.
TEST(SchemaCompile, RefusesDocumentsNestedPastTheLimit) {
  Json deep = Json::object();
  // Each step moves the document so far under a new `not`. Copying it instead would walk all the
  // levels built up to then, on each of the 100000 steps.
  for (int i = 0; i < 100000; ++i) deep = Json{{"not", std::move(deep)}};
  Json doc = {{"type", "object"}, {"not", std::move(deep)}};
  auto s = Schema::create(doc);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().detail(), "at <root>: schema nests deeper than 128 levels");

  // The value of `default` is never read as a schema, yet its nesting counts towards the same
  // limit: about 1000 arrays are far past 128 levels, so the document is refused just like the one
  // above.
  Json annotation = Json::array();
  for (int i = 0; i < 1000; ++i) annotation = Json::array({std::move(annotation)});
  s = Schema::create(Json{{"type", "object"}, {"default", std::move(annotation)}});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().detail(), "at <root>: schema nests deeper than 128 levels");

  // The deepest document the reader accepts compiles.
  std::string text = R"({"type":"object")";
  // The root object is level 1 and the loop opens 127 more, which makes exactly 128. The closing
  // braces match: 127 for the `not` objects and one for the root.
  for (int i = 0; i < 127; ++i) text += R"(,"not":{"minimum":0)";
  text += std::string(127, '}') + "}";
  EXPECT_TRUE(Schema::try_from(text).has_value());
}

TEST(SchemaCompile, CodeBuiltCountsAcceptSignedNonNegativeIntegers) {
  // Numbers put in from code are stored as signed integers here, so the check for a count has to
  // go by the value and not by how it is stored: 2 and 3 pass, while -2 below is refused with the
  // same message as a -1 read from text.
  Json doc = {{"type", "object"}, {"minItems", 2}, {"maxLength", std::int64_t{3}}};
  EXPECT_TRUE(Schema::create(doc).has_value());
  doc["minItems"] = -2;
  auto s = Schema::create(doc);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().detail(), "at <root>: `minItems` must be a non-negative integer, got -2");
}

// ---- validation ----

// `outcome` is the compact returned value followed by its repairs, each after a space, or
// "! " and the finding displays joined by " | " when validation fails.
struct Check {
  const char* schema;
  const char* value;
  // For example, `{"n":42} /n` says that validation passed and that the member n was repaired,
  // `{"n":7}` alone that nothing had to be repaired, and `! /n: ...` that validation failed with a
  // finding at /n.
  const char* outcome;
};

// Turns a validation result into the one string that the tables compare. It brings together the
// value, the repair paths and the findings, so a case fails if any of them changes, or if only
// their order does.
std::string outcome_of(const Schema& schema, const Json& value) {
  auto r = schema.validate(value);
  std::string out;
  if (r) {
    // A result carries a value of its own only when something was repaired; otherwise value_or
    // hands back the value that was passed in.
    out = json::compact(r->value_or(value));
    // A repair of the whole value would have an empty path. It is written as two quotation marks
    // so that it could not be mistaken for no repair at all.
    for (const auto& p : r->repairs) out += " " + (p.empty() ? std::string("\"\"") : p);
    return out;
  }
  out = "!";
  for (std::size_t i = 0; i < r.error().violations.size(); ++i)
    out += (i == 0 ? " " : " | ") + r.error().violations[i].display();
  return out;
}

// Checks each case in turn. An ASSERT that fails here ends only this function: the remaining cases
// are skipped, but the calling test goes on after its call to run. Outcomes are compared as
// compact text, so expected objects must list their members in key order, and 2 and 2.0 count as
// different.
void run(std::initializer_list<Check> cases) {
  for (const auto& c : cases) {
    auto schema = compiled(c.schema);
    ASSERT_NE(schema, nullptr) << c.schema;
    auto value = json::parse(c.value);
    ASSERT_TRUE(value.has_value()) << c.value;
    EXPECT_EQ(outcome_of(*schema, *value), c.outcome) << c.schema << " with " << c.value;
  }
}

constexpr const char* kInteger = R"({"type":"object","properties":{"n":{"type":"integer"}}})";
constexpr const char* kNumber = R"({"type":"object","properties":{"n":{"type":"number"}}})";
constexpr const char* kBoolean = R"({"type":"object","properties":{"b":{"type":"boolean"}}})";
constexpr const char* kObject = R"({"type":"object","properties":{"o":{"type":"object"}}})";
constexpr const char* kArray = R"({"type":"object","properties":{"a":{"type":"array"}}})";
constexpr const char* kString = R"({"type":"object","properties":{"s":{"type":"string"}}})";
// The full outcome for a string that could not be made an integer: the original type finding
// stays, with the hint added. The leading "! " belongs to outcome_of's format and not to the
// message.
constexpr const char* kUnquote = "! /n: expected type integer, got string: send the value unquoted";

// A string found where another type is expected is converted if its text allows it, and the path
// is then listed as a repair. If no listed type can take it, the finding stays and gains a hint:
// "unquoted" for numbers and booleans, "as JSON" for an expected object. The hint "quoted" is
// given when a string is expected and a number or boolean came; null, arrays and objects get no
// hint there.
TEST(SchemaValidate, Retyping) {
  // For integers, white space around the text is dropped, Unicode spaces included, and plain
  // digits work up to 18446744073709551615, which is 2^64 - 1. Text in float form must be whole
  // and within 9007199254740992 (2^53) either way: "1e3" becomes 1000 and "3.0" becomes 3, but
  // "2.5" and "9007199254740994.0" are refused. A leading plus is taken for an integer but not for
  // a number, so "+5" is converted in the first case and "+7" fails in the second.
  run({
      {kInteger, R"({"n":"42"})", R"({"n":42} /n)"},
      {kInteger, R"({"n":" 7 "})", R"({"n":7} /n)"},
      {kInteger, R"({"n":"\u00a07\u2003"})", R"({"n":7} /n)"},
      {kInteger, R"({"n":"3.0"})", R"({"n":3} /n)"},
      {kInteger, R"({"n":"+5"})", R"({"n":5} /n)"},
      {kInteger, R"({"n":"-12"})", R"({"n":-12} /n)"},
      {kInteger, R"({"n":"007"})", R"({"n":7} /n)"},
      {kInteger, R"({"n":"1e3"})", R"({"n":1000} /n)"},
      {kInteger, R"({"n":"-0.0"})", R"({"n":0} /n)"},
      {kInteger, R"({"n":"18446744073709551615"})", R"({"n":18446744073709551615} /n)"},
      {kInteger, R"({"n":"9007199254740992.0"})", R"({"n":9007199254740992} /n)"},
      {kInteger, R"({"n":"-9007199254740992.0"})", R"({"n":-9007199254740992} /n)"},
      {kInteger, R"({"n":"2.5"})", kUnquote},
      {kInteger, R"({"n":"9007199254740994.0"})", kUnquote},
      {kInteger, R"({"n":"-18446744073709551615"})", kUnquote},
      {kInteger, R"({"n":"18446744073709551616"})", kUnquote},
      {kInteger, R"({"n":"inf"})", kUnquote},
      {kInteger, R"({"n":"nan"})", kUnquote},
      {kInteger, R"({"n":"+-1"})", kUnquote},
      {kInteger, R"({"n":"0x10"})", kUnquote},
      {kInteger, R"({"n":""})", kUnquote},
      {kInteger, R"({"n":"1 2"})", kUnquote},
      {kNumber, R"({"n":" 2.5 "})", R"({"n":2.5} /n)"},
      {kNumber, R"({"n":"7"})", R"({"n":7} /n)"},
      {kNumber, R"({"n":"+7"})", "! /n: expected type number, got string: send the value unquoted"},
      {kBoolean, R"({"b":" TRUE "})", R"({"b":true} /b)"},
      {kBoolean, R"({"b":"False"})", R"({"b":false} /b)"},
      {kBoolean, R"({"b":"yes"})",
       "! /b: expected type boolean, got string: send the value unquoted"},
      {kObject, R"({"o":"{\"a\":1}"})", R"({"o":{"a":1}} /o)"},
      {kObject, R"({"o":"[1]"})",
       "! /o: expected type object, got string: send it as JSON, not as a string"},
      {kObject, R"({"o":"{\"a\":1} x"})",
       "! /o: expected type object, got string: send it as JSON, not as a string"},
      {kArray, R"({"a":" [1, 2] "})", R"({"a":[1,2]} /a)"},
      // Numbers and booleans are never turned into strings.
      {kString, R"({"s":5})", "! /s: expected type string, got number: send the value quoted"},
      {kString, R"({"s":true})", "! /s: expected type string, got boolean: send the value quoted"},
      {kString, R"({"s":null})", "! /s: expected type string, got null"},
      {kString, R"({"s":[1]})", "! /s: expected type string, got array"},
      // The listed types are tried in order: the first that converts wins.
      {R"({"type":"object","properties":{"x":{"type":["boolean","integer","array"]}}})",
       R"({"x":"12"})", R"({"x":12} /x)"},
      {R"({"type":"object","properties":{"x":{"type":["array","number"]}}})", R"({"x":"[3]"})",
       R"({"x":[3]} /x)"},
      {R"({"type":"object","properties":{"x":{"type":["null","string"]}}})", R"({"x":5})",
       "! /x: expected type null or string, got number: send the value quoted"},
      {R"({"type":"object","properties":{"x":{"type":["string","null"]}}})", R"({"x":1})",
       "! /x: expected type string or null, got number: send the value quoted"},
      {R"({"type":"object","properties":{"x":{"type":["string","number","null"]}}})", R"({"x":{}})",
       "! /x: expected type string, number or null, got object"},
      {R"({"type":"object","properties":{"x":{"type":["array","boolean"]}}})", R"({"x":"q"})",
       "! /x: expected type array or boolean, got string: send the value unquoted"},
      // A string parsed into an object is then repaired inside.
      {R"({"type":"object","properties":{"o":{"type":"object","properties":{"n":{"type":"integer"}}}}})",
       R"({"o":"{\"n\":\"4\"}"})", R"({"o":{"n":4}} /o /o/n)"},
  });
}

// A string at the root is refused even if its text would parse to a passing object. The finding
// has an empty path, so its line starts directly with the message and has no "path: " before it.
TEST(SchemaValidate, TheWholeValueIsNeverRetyped) {
  auto s = compiled(R"({"type":"object"})");
  for (const char* text : {R"("{\"a\":1}")", R"("x")"}) {
    auto r = s->validate(*json::parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(),
              "Schema validation failed:\n- expected type object, got string: send it as JSON, "
              "not as a string");
  }
  // The hint about JSON is for strings only; a number or null at the root gets the bare type
  // finding.
  EXPECT_EQ(outcome_of(*s, Json(3)), "! expected type object, got number");
  EXPECT_EQ(outcome_of(*s, Json()), "! expected type object, got null");
}

// A string that is not in the enum is matched again with white space trimmed and case ignored, and
// it is replaced only if exactly one member fits. A value that equals a member is left alone and
// not listed, as "B" at /l/1 in the list case shows.
TEST(SchemaValidate, EnumRepair) {
  const char* c = R"({"type":"object","properties":{"c":{"enum":["Red","Green"]}}})";
  // With Red and Green, " red" is trimmed and matches only Red, which is stored. With Red and RED
  // both match, so the value keeps its finding. Members are trimmed as well: for "x" both " x" and
  // "X" match, which is again ambiguous. When "5" meets the integers 3 and 4 it is first converted
  // to 5, and then the enum refuses it.
  run({
      {c, R"({"c":" red"})", R"({"c":"Red"} /c)"},
      {c, R"({"c":"GREEN\n"})", R"({"c":"Green"} /c)"},
      {c, R"({"c":"blue"})", "! /c: value is not in `enum`"},
      {c, R"({"c":1})", "! /c: value is not in `enum`"},
      {R"({"type":"object","properties":{"c":{"enum":["Red","RED"]}}})", R"({"c":" red"})",
       "! /c: value is not in `enum`"},
      // A later member that also matches makes it ambiguous, wherever the exact one stands.
      {R"({"type":"object","properties":{"c":{"enum":[" x","X"]}}})", R"({"c":"x"})",
       "! /c: value is not in `enum`"},
      // Unicode lower-casing; the member's own spelling is what is stored.
      {R"({"type":"object","properties":{"c":{"enum":[1,"ÉTÉ"]}}})", R"({"c":"été"})",
       R"({"c":"ÉTÉ"} /c)"},
      // Retyping first, then the enum.
      {R"({"type":"object","properties":{"c":{"type":["integer","string"],"enum":[3,"Yes"]}}})",
       R"({"c":"yes"})", R"({"c":"Yes"} /c)"},
      {R"({"type":"object","properties":{"c":{"type":"integer","enum":[3,4]}}})", R"({"c":"4"})",
       R"({"c":4} /c)"},
      {R"({"type":"object","properties":{"c":{"type":"integer","enum":[3,4]}}})", R"({"c":"5"})",
       "! /c: value is not in `enum`"},
      // Inside arrays, and through allOf.
      {R"({"type":"object","properties":{"l":{"items":{"enum":["A","B"]}}}})",
       R"({"l":["a","B","b"]})", R"({"l":["A","B","B"]} /l/0 /l/2)"},
      {R"({"type":"object","properties":{"c":{"allOf":[{"enum":["Up"]}]}}})", R"({"c":"UP"})",
       R"({"c":"Up"} /c)"},
      {R"({"type":"object","enum":[{"a":1}]})", R"({"a":1.0})", "! value is not in `enum`"},
  });
}

TEST(SchemaValidate, ConstAndEnumTellIntegersFromFloats) {
  const char* k = R"({"type":"object","properties":{"k":{"const":1}}})";
  // The finding shows the constant as compact JSON. Strings therefore keep their quotes and
  // escapes, and the members of an object come out in key order: the constant written with b
  // before a is reported as {"a":true,"b":[1.5,null]}.
  run({
      {k, R"({"k":1})", R"({"k":1})"},
      {k, R"({"k":1.0})", "! /k: expected 1"},
      {k, R"({"k":"1"})", "! /k: expected 1"},
      {R"({"type":"object","properties":{"k":{"const":"a\"b"}}})", R"({"k":"b"})",
       R"(! /k: expected "a\"b")"},
      {R"({"type":"object","properties":{"k":{"const":{"b":[1.5,null],"a":true}}}})", R"({"k":{}})",
       R"(! /k: expected {"a":true,"b":[1.5,null]})"},
      {R"({"type":"object","properties":{"k":{"const":null}}})", R"({"k":null})", R"({"k":null})"},
      {R"({"type":"object","properties":{"k":{"const":null}}})", R"({"k":0})",
       "! /k: expected null"},
      {R"({"type":"object","properties":{"k":{"enum":[2.0,[1]]}}})", R"({"k":2})",
       "! /k: value is not in `enum`"},
      {R"({"type":"object","properties":{"k":{"enum":[2.0,[1]]}}})", R"({"k":[1]})",
       R"({"k":[1]})"},
      {R"({"type":"object","properties":{"k":{"const":-1}}})", R"({"k":-1})", R"({"k":-1})"},
      {R"({"type":"object","properties":{"k":{"const":{"a":[1]}}}})", R"({"k":{"a":[1.0]}})",
       R"(! /k: expected {"a":[1]})"},
  });
  // Signed and unsigned integers of one value are equal.
  auto s = compiled(R"({"type":"object","properties":{"k":{"const":5}}})");
  EXPECT_TRUE(s->validate(Json{{"k", std::int64_t{5}}}).has_value());
}

// allOf passes on the findings of its members one by one, while anyOf, oneOf and not each give a
// single finding about the value as a whole. A failing `if` is no finding in itself; it only
// selects `else`.
TEST(SchemaValidate, Combinators) {
  // Both members can hold at once because each asks only for its own property: {"a":1,"b":2}
  // matches 2, {} matches 0, and only a value with just one of the two names passes.
  const char* one = R"({"type":"object","oneOf":[{"required":["a"]},{"required":["b"]}]})";
  const char* cond =
      R"({"type":"object","if":{"required":["a"]},"then":{"required":["b"]},"else":{"required":["c"]}})";
  // The type of n depends on whether k is there. Without k the `else` branch applies and "true"
  // becomes a boolean; with k the `then` branch applies and "5" becomes 5. A repair has to follow
  // the branch that was chosen for the value.
  const char* branch =
      R"({"type":"object","if":{"required":["k"]},"then":{"properties":{"n":{"type":"integer"}}},"else":{"properties":{"n":{"type":"boolean"}}}})";
  // The case with {"x":1} shows the selection: a is missing, so `if` fails, and the only finding
  // reported is the c that `else` requires.
  run({
      {one, R"({"a":1,"b":2})", "! value matches 2 of the oneOf schemas, expected exactly 1"},
      {one, R"({})", "! value matches 0 of the oneOf schemas, expected exactly 1"},
      {one, R"({"b":1})", R"({"b":1})"},
      {R"({"type":"object","anyOf":[{"required":["a"]},{"required":["b"]}]})", R"({"c":1})",
       "! value does not match any of the anyOf schemas"},
      {R"({"type":"object","anyOf":[{"required":["a"]},{"required":["b"]}]})", R"({"b":1})",
       R"({"b":1})"},
      {R"({"type":"object","not":{"required":["a"]}})", R"({"a":1})",
       "! value must not match the `not` schema"},
      {R"({"type":"object","allOf":[{"required":["a"]},{"required":["b"]}]})", R"({})",
       "! missing required property `a` | missing required property `b`"},
      {cond, R"({"a":1})", "! missing required property `b`"},
      {cond, R"({"x":1})", "! missing required property `c`"},
      {cond, R"({"a":1,"b":1})", R"({"a":1,"b":1})"},
      // then and else without if are never used.
      {R"({"type":"object","then":false,"else":false})", R"({})", R"({})"},
      // Repairs through allOf and through the chosen branch of if.
      {R"({"type":"object","allOf":[{"properties":{"n":{"type":"integer"}}}]})", R"({"n":"1"})",
       R"({"n":1} /n)"},
      {branch, R"({"n":"true"})", R"({"n":true} /n)"},
      {branch, R"({"k":0,"n":"5"})", R"({"k":0,"n":5} /n)"},
      // anyOf, oneOf and not never repair.
      {R"({"type":"object","properties":{"n":{"anyOf":[{"type":"integer"}]}}})", R"({"n":"1"})",
       "! /n: value does not match any of the anyOf schemas"},
      {R"({"type":"object","properties":{"n":{"oneOf":[{"type":"integer"}]}}})", R"({"n":"1"})",
       "! /n: value matches 0 of the oneOf schemas, expected exactly 1"},
      // Within one node: a type mismatch ends the node; otherwise const, enum, the
      // combinators, then the keywords of the value's kind.
      {R"({"type":"object","properties":{"x":{"type":"integer","const":1,"minimum":5}}})",
       R"({"x":"a"})", "! /x: expected type integer, got string: send the value unquoted"},
      {R"({"type":"object","properties":{"x":{"const":1,"enum":[2],"not":{},"minimum":5}}})",
       R"({"x":3})",
       "! /x: expected 1 | /x: value is not in `enum` | /x: value must not match the `not` "
       "schema | /x: value 3 is below minimum 5"},
      {R"({"type":"object","properties":{"x":{"allOf":[{"const":2}],"anyOf":[false],"oneOf":[true,{}],"maximum":1}}})",
       R"({"x":3})",
       "! /x: expected 2 | /x: value does not match any of the anyOf schemas | /x: value "
       "matches 2 of the oneOf schemas, expected exactly 1 | /x: value 3 is above maximum 1"},
  });
}

// In an object, missing required names come first, in the order of `required` and repeated if
// listed twice; then come the findings of declared members in key order, and last the unexpected
// names, also in key order.
TEST(SchemaValidate, ObjectsAndArrays) {
  // `prefixItems` covers the first positions and `items` only those after them: position 0 must be
  // a string and everything from 1 on an integer. An array shorter than the prefix is fine, so []
  // passes.
  const char* tuple =
      R"({"type":"object","properties":{"t":{"prefixItems":[{"type":"string"}],"items":{"type":"integer"}}}})";
  // For [1,"x"] the finding from `items` at /t/1 comes before the one from the prefix at /t/0,
  // although repairs are listed by position, as /t/0 /t/1 /t/2 shows. Names are escaped in paths
  // but not inside backquotes: `na/me` becomes na~1me in a path, while a missing `a~/` is quoted
  // as it is. An empty `type` list rejects every value in the same words as a `false` schema.
  run({
      {R"({"type":"object","required":["a","b"],"additionalProperties":false,"properties":{"a":{}}})",
       R"({"z":1})",
       "! missing required property `a` | missing required property `b` | unexpected property "
       "`z`"},
      {R"({"type":"object","additionalProperties":false,"properties":{"b":{"type":"string"}}})",
       R"({"y":1,"b":2,"a/b":3})",
       "! /b: expected type string, got number: send the value quoted | unexpected property "
       "`a/b` | unexpected property `y`"},
      // additionalProperties never removes members, and passing members stay.
      {R"({"type":"object","additionalProperties":false,"properties":{"n":{"type":"integer"}}})",
       R"({"n":"1","x":0})", "! unexpected property `x`"},
      {tuple, R"({"t":[1,"x"]})",
       "! /t/1: expected type integer, got string: send the value unquoted | /t/0: expected "
       "type string, got number: send the value quoted"},
      {tuple, R"({"t":[]})", R"({"t":[]})"},
      {tuple, R"({"t":["a","2"]})", R"({"t":["a",2]} /t/1)"},
      {R"({"type":"object","properties":{"t":{"prefixItems":[{"type":"integer"},{"type":"boolean"}],"items":{"type":"integer"}}}})",
       R"({"t":["1","true","3"]})", R"({"t":[1,true,3]} /t/0 /t/1 /t/2)"},
      {R"({"type":"object","properties":{"t":{"prefixItems":[{"type":"integer"}]}}})",
       R"({"t":["1","x"]})", R"({"t":[1,"x"]} /t/0)"},
      {R"({"type":"object","properties":{"t":{"items":false}}})", R"({"t":[1]})",
       "! /t/0: value is rejected by `false` schema"},
      {R"({"type":"object","properties":{"t":{"minItems":2,"maxItems":1}}})", R"({"t":[0]})",
       "! /t: array has 1 items, expected at least 2"},
      {R"({"type":"object","properties":{"t":{"maxItems":1}}})", R"({"t":[0,1,2]})",
       "! /t: array has 3 items, expected at most 1"},
      {R"({"type":"object","properties":{"items":{"items":{"properties":{"na/me":{"type":"string"},"t~":{"type":"null"}}}}}})",
       R"({"items":[{"na/me":1,"t~":0}]})",
       "! /items/0/na~1me: expected type string, got number: send the value quoted | "
       "/items/0/t~0: expected type null, got number"},
      {R"({"type":"object","properties":{"a":{"type":[]}}})", R"({"a":null})",
       "! /a: value is rejected by `false` schema"},
      {R"({"type":"object","properties":{"a":false}})", R"({"a":"1"})",
       "! /a: value is rejected by `false` schema"},
      {R"({"type":"object","properties":{"a":false}})", R"({"b":"1"})", R"({"b":"1"})"},
      {R"({"type":"object","required":["a~/"]})", R"({})", "! missing required property `a~/`"},
      // Required names declared and not, given twice, present and missing: the missing ones
      // in the schema's order, before the members' findings.
      {R"({"type":"object","required":["z","b","q","b"],"properties":{"b":{},"m":{"type":"string"},"z":{}}})",
       R"({"m":1,"q":0})",
       "! missing required property `z` | missing required property `b` | missing required "
       "property `b` | /m: expected type string, got number: send the value quoted"},
      {R"({"type":"object","required":["z","b","q"],"additionalProperties":false,"properties":{"b":{},"z":{}}})",
       R"({"b":1,"q":0,"z":2})", "! unexpected property `q`"},
      {R"({"type":"object","required":["a","c"],"properties":{"b":{"type":"integer"}}})",
       R"({"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":3})"},
      // The empty member name is the segment after a lone "/".
      {R"({"type":"object","properties":{"":{"items":{"items":{"type":"string"}}}}})",
       R"({"":[[],["a",2]]})", "! //1/1: expected type string, got number: send the value quoted"},
  });
}

// Each keyword applies only to values of its own kind: a string is held to minLength but not to
// minimum or minItems. Both numeric bounds are inclusive, so 0 passes a minimum of 0 and 2.5 a
// maximum of 2.5.
TEST(SchemaValidate, StringsAndNumbers) {
  // Lengths count code points and not bytes: the three characters of the Japanese text take nine
  // bytes in UTF-8 but count as 3. A pattern may match anywhere unless it is anchored, so `b` is
  // found in abc and `^b` is not. Messages write numbers without an exponent or an empty fraction:
  // 5e20 appears with all its digits and -2.0 as -2. A float given as 2.0 passes as an integer and
  // stays 2.0, whereas the string "3.0" in the retyping cases becomes 3.
  run({
      {R"({"type":"object","properties":{"a":{"minLength":2}}})", R"({"a":"é"})",
       "! /a: string length 1 is below minimum 2"},
      {R"({"type":"object","properties":{"a":{"maxLength":2}}})", R"({"a":"日本語"})",
       "! /a: string length 3 is above maximum 2"},
      {R"({"type":"object","properties":{"a":{"maxLength":2}}})", R"({"a":"éé"})", R"({"a":"éé"})"},
      {R"({"type":"object","properties":{"a":{"minLength":1,"pattern":"x"}}})", R"({"a":""})",
       "! /a: string length 0 is below minimum 1 | /a: string does not match pattern `x`"},
      {R"({"type":"object","properties":{"p":{"pattern":"b"}}})", R"({"p":"abc"})",
       R"({"p":"abc"})"},
      {R"({"type":"object","properties":{"p":{"pattern":"^b"}}})", R"({"p":"abc"})",
       "! /p: string does not match pattern `^b`"},
      {R"({"type":"object","properties":{"p":{"pattern":"^.$"}}})", R"({"p":"é"})", R"({"p":"é"})"},
      {R"({"type":"object","properties":{"n":{"minimum":0}}})", R"({"n":-1})",
       "! /n: value -1 is below minimum 0"},
      {R"({"type":"object","properties":{"n":{"minimum":0}}})", R"({"n":0})", R"({"n":0})"},
      {R"({"type":"object","properties":{"n":{"maximum":2.5}}})", R"({"n":2.5})", R"({"n":2.5})"},
      {R"({"type":"object","properties":{"n":{"maximum":2.5}}})", R"({"n":2.75})",
       "! /n: value 2.75 is above maximum 2.5"},
      {R"({"type":"object","properties":{"n":{"maximum":1e-7}}})", R"({"n":5e20})",
       "! /n: value 500000000000000000000 is above maximum 0.0000001"},
      {R"({"type":"object","properties":{"n":{"minimum":0.1}}})", R"({"n":-2.0})",
       "! /n: value -2 is below minimum 0.1"},
      {R"({"type":"object","properties":{"n":{"minimum":1,"maximum":0}}})", R"({"n":0.5})",
       "! /n: value 0.5 is below minimum 1 | /n: value 0.5 is above maximum 0"},
      // Keywords of other kinds are ignored.
      {R"({"type":"object","properties":{"n":{"minimum":5,"minLength":3,"minItems":2}}})",
       R"({"n":"ab"})", "! /n: string length 2 is below minimum 3"},
      {R"({"type":"object","properties":{"n":{"pattern":"x","maxItems":0}}})", R"({"n":7})",
       R"({"n":7})"},
      {kInteger, R"({"n":2.0})", R"({"n":2.0})"},
      {kInteger, R"({"n":1e300})", R"({"n":1e+300})"},
      {kInteger, R"({"n":2.5})", "! /n: expected type integer, got number"},
      // A retyped number meets its bounds in the second round.
      {R"({"type":"object","properties":{"n":{"type":"integer","minimum":10}}})", R"({"n":"5"})",
       "! /n: value 5 is below minimum 10"},
  });
}

// In the first case both members are strings, so the first round has two type findings. They are
// converted to 1 and 5, and the second round finds only that 5 is below 10. In the second case n
// is converted and its finding goes, while the number in s cannot become a string and is still
// reported.
TEST(SchemaValidate, SecondRoundViolationsAreReported) {
  // The first round's findings are dropped: only those of the repaired value are reported.
  run({
      {R"({"type":"object","properties":{"n":{"type":"integer"},"m":{"type":"integer","minimum":10}}})",
       R"({"n":"1","m":"5"})", "! /m: value 5 is below minimum 10"},
      {R"({"type":"object","properties":{"n":{"type":"integer"},"s":{"type":"string"}}})",
       R"({"n":"1","s":2})", "! /s: expected type string, got number: send the value quoted"},
  });
}

// "42" is a valid string under the type list, so integer is never tried, and "a" is an exact
// member, so the similar "A" does not matter. Repairs start only after a check has failed.
TEST(SchemaValidate, APassingValueIsReturnedUnchanged) {
  // Strings that could be converted stay as they are when the first check passes.
  run({
      {R"({"type":"object","properties":{"n":{"type":["string","integer"]},"c":{"enum":["A","a"]}}})",
       R"({"n":"42","c":"a"})", R"({"c":"a","n":"42"})"},
      {R"({"type":"object","properties":{"o":{}}})", R"({"o":"{\"a\":1}"})",
       R"({"o":"{\"a\":1}"})"},
      {R"({"type":"object","properties":{"a":{}},"required":["a"]})", R"({"a":[{"b":null}],"z":1})",
       R"({"a":[{"b":null}],"z":1})"},
  });
}

// The value lists its members as d, c, b, a, the reverse of the expected paths, so the result
// cannot come from the order of the input text.
TEST(SchemaValidate, RepairsComeInTheOrderTheyWereMade) {
  // Properties in key order, then allOf, then the chosen if branch.
  run({
      {R"({"type":"object","properties":{"b":{"type":"integer"},"a":{"type":"boolean"}},"allOf":[{"properties":{"c":{"type":"number"}}}],"if":true,"then":{"properties":{"d":{"type":"array"}}}})",
       R"({"d":"[]","c":"1.5","b":"2","a":"true"})",
       R"({"a":true,"b":2,"c":1.5,"d":[]} /a /b /c /d)"},
  });
}

TEST(SchemaValidate, DisplayTexts) {
  // The violations are put together by hand to test the layout alone: a line has "path: " in front
  // only if the path is not empty, as the second one shows.
  SchemaViolations v{
      {{"/age", "value -1 is below minimum 0"}, {"", "missing required property `name`"}}};
  EXPECT_EQ(v.message(),
            "Schema validation failed:\n- /age: value -1 is below minimum 0\n- missing required "
            "property `name`");
  EXPECT_EQ(violation_text("schema_string_too_short", {{"length", "1"}, {"min", "2"}}),
            "string length 1 is below minimum 2");
  // A placeholder without a value stays visible in the text and is not replaced by nothing.
  EXPECT_EQ(violation_text("schema_string_too_short", {{"length", "1"}}),
            "string length 1 is below minimum {{ min }}");
  // An unknown name is answered with the name itself, so a message is never empty for want of a
  // text.
  EXPECT_EQ(violation_text("no_such_text"), "no_such_text");
  // Values are inserted as they are, never rendered again.
  EXPECT_EQ(violation_text("schema_property_missing", {{"name", "{{ name }}"}}),
            "missing required property `{{ name }}`");
}

// The violation lines keep their own copy of the schema texts; it must never drift from the
// built-in directive table that agents and logs name them by.
TEST(SchemaValidate, ViolationTextsAreTheBuiltInDirectives) {
  // The names must be distinct and all begin with `schema_`, because they are compared by number
  // with the table's entries of that prefix. A new schema text in the table has to be added here
  // as well.
  const char* names[] = {
      "schema_false_rejected",   "schema_type_mismatched",   "schema_const_mismatched",
      "schema_enum_mismatched",  "schema_any_of_unmatched",  "schema_one_of_ambiguous",
      "schema_not_matched",      "schema_property_missing",  "schema_property_unexpected",
      "schema_array_too_short",  "schema_array_too_long",    "schema_string_too_short",
      "schema_string_too_long",  "schema_pattern_unmatched", "schema_number_too_small",
      "schema_number_too_large", "schema_hint_unquote",      "schema_hint_json",
      "schema_hint_quote",
  };
  // Counting covers the direction that the loop over `names` cannot: the loop shows that each
  // listed name is in the table, and the equal count of 19 that the table holds no further
  // `schema_` entry.
  std::size_t in_table = 0;
  for (const auto& [name, text] : prompts::directives::directives())
    if (name.starts_with("schema_")) ++in_table;
  EXPECT_EQ(in_table, std::size(names));
  for (const char* name : names) {
    ASSERT_TRUE(prompts::directives::find(name).has_value()) << name;
    // All nine values are given to every text, whichever placeholders it has, so one call serves
    // the whole list. Both sides must get the same values, or the texts would differ for that
    // reason alone.
    EXPECT_EQ(violation_text(name, {{"expected", "E"},
                                    {"got", "G"},
                                    {"count", "3"},
                                    {"name", "N"},
                                    {"min", "1"},
                                    {"max", "9"},
                                    {"length", "4"},
                                    {"pattern", "^p"},
                                    {"value", "5"}}),
              prompts::directives::built_in(name, {{"expected", "E"},
                                                   {"got", "G"},
                                                   {"count", "3"},
                                                   {"name", "N"},
                                                   {"min", "1"},
                                                   {"max", "9"},
                                                   {"length", "4"},
                                                   {"pattern", "^p"},
                                                   {"value", "5"}}))
        << name;
    // Without values the placeholders stay in the text, so this compares their names and spacing
    // too, which the filled-in texts above do not show.
    EXPECT_EQ(violation_text(name), prompts::directives::built_in(name, {})) << name;
  }
}

// `levels` arrays, one inside another, around 1 (moved, never copied, while it is built).
Json nested_arrays(int levels) {
  // The innermost value; with 0 levels it is returned bare, and with 2 levels the result is [[1]].
  Json v = 1;
  for (int i = 0; i < levels; ++i) {
    Json outer = Json::array();
    // Moving hands over the nested arrays as they are, so the cost of a step does not grow with
    // the depth. After this v holds nothing of use until the next line gives it the new outer
    // array.
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// Neither finding can be repaired, since an array is not a string that could be parsed, so this
// test is about walking the value and not about copying it.
TEST(SchemaValidate, DeepValuesAreWalkedOnlyAsFarAsTheSchemaGoes) {
  // Each keyword reaches a different depth into d: `items` inside `items` looks two levels down,
  // the single enum member wraps its 1 in three arrays, and the `not` constant wraps its 2 in
  // five. A comparison can stop where the schema's own value ends, however far the given one goes
  // on.
  auto s = compiled(
      R"({"type":"object","properties":{"d":{"items":{"items":{"type":"string"}},"enum":[[[[1]]]],"not":{"const":[[[[[2]]]]]}}}})");
  // With the object around it, the first value is 128 levels deep; the second is far deeper than
  // recursion over the whole value could be expected to survive. Both must give the same two
  // findings.
  for (int levels : {127, 100000}) {
    auto r = s->validate(Json{{"d", nested_arrays(levels)}});
    ASSERT_FALSE(r.has_value());
    std::vector<std::string> got;
    for (const auto& v : r.error().violations) got.push_back(v.display());
    // The enum differs at d itself, while the type is wrong two levels down, at /d/0/0, where a
    // further array stands instead of a string. The `not` adds nothing, since d is not equal to
    // its constant.
    EXPECT_EQ(got, (std::vector<std::string>{"/d: value is not in `enum`",
                                             "/d/0/0: expected type string, got array"}))
        << levels;
  }
}

// A repair copies the value; one too deep to copy safely keeps its violations instead.
TEST(SchemaValidate, ValuesTooDeepToCopyAreNotRepaired) {
  auto s = compiled(R"({"type":"object","properties":{"n":{"type":"integer"}}})");
  // The arrays and the object around them make 128 levels here, which can still be copied, so the
  // "4" in n is converted as usual.
  Json shallow{{"n", "4"}, {"d", nested_arrays(127)}};
  auto repaired = s->validate(shallow);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->repairs, std::vector<std::string>{"/n"});
  // The member that needs the repair is the same; only its deep neighbour d has changed. That
  // alone prevents the repair, because the copy would have to take in the whole value.
  Json deep{{"n", "4"}, {"d", nested_arrays(100000)}};
  auto refused = s->validate(deep);
  ASSERT_FALSE(refused.has_value());
  // The one finding left is the ordinary type finding for n. The depth of d is not reported as a
  // violation of its own.
  ASSERT_EQ(refused.error().violations.size(), 1u);
  EXPECT_EQ(refused.error().violations[0].instance_path, "/n");
}

TEST(SchemaValidate, OnlyARepairCopiesTheValue) {
  auto s = compiled(R"({"type":"object","properties":{"n":{"type":"integer"}}})");
  const Json clean{{"n", 4}};
  auto passed = s->validate(clean);
  ASSERT_TRUE(passed.has_value());
  EXPECT_FALSE(passed->repaired.has_value());
  // The addresses are compared to show that value_or returns a reference to its argument when
  // nothing was repaired; a copy would be equal but stand elsewhere. The value passed in must
  // therefore outlive any use of that reference.
  EXPECT_EQ(&passed->value_or(clean), &clean);
  // Here the value has to change, so the result holds a repaired copy, and value_or returns that
  // copy and not its argument.
  const Json quoted{{"n", "4"}};
  auto repaired = s->validate(quoted);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->value_or(quoted), (Json{{"n", 4}}));
  EXPECT_EQ(repaired->repairs, std::vector<std::string>{"/n"});
  EXPECT_EQ(quoted, (Json{{"n", "4"}}));  // the value given is left as it was
}

// All threads validate through the same compiled schema without a lock of their own, so validate
// must not keep changing state in the schema. Each value needs a repair, so the checking and the
// converting both run in parallel.
TEST(SchemaValidate, OneSchemaServesManyThreads) {
  auto s = compiled(
      R"({"type":"object","required":["n"],"properties":{"n":{"type":"integer","minimum":0}}})");
  std::vector<std::thread> threads;
  // The threads only count wrong results, and the test thread judges the total after it has joined
  // them all. The counter is atomic because the four may raise it at the same moment.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The strings run from "0" to "1497" (499 times 3), so each can be converted and meets the
        // minimum of 0. Thread 0 sends "0" every time, while the others get differing numbers, so
        // a result mixed up between threads would show as a wrong n.
        const Json given{{"n", std::to_string(i * t)}};
        auto r = s->validate(given);
        if (!r || r->value_or(given)["n"] != i * t) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tarnwick::schemas
