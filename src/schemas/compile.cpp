// Compiling schema documents into `Node` trees, and the `Schema` handle around one.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "json/json.hpp"
#include "schemas/node.hpp"
#include "schemas/schema.hpp"

namespace tarnwick::schemas {
namespace {

// Positions follow the order of `JsonType`: `parse_type` casts an index to the enum and
// `type_name` indexes back, so "integer" at index 4 is `JsonType::Integer`. Reorder both or
// neither.
constexpr std::array<std::string_view, 7> kTypeNames = {"object",  "array",   "string", "number",
                                                        "integer", "boolean", "null"};

// Gate for `compile`: a key not listed here is refused. Listing a new keyword is only half the
// work, since one that `read_keywords` does not read is accepted and has no effect, as happens
// with the last seven.
constexpr std::array<std::string_view, 29> kKnownKeywords = {
    "type",     "required",    "properties",  "additionalProperties",
    "items",    "prefixItems", "enum",        "const",
    "minimum",  "maximum",     "minLength",   "maxLength",
    "pattern",  "minItems",    "maxItems",    "allOf",
    "anyOf",    "oneOf",       "not",         "if",
    "then",     "else",        "$schema",     "$id",
    "$comment", "title",       "description", "default",
    "examples"};

constexpr std::string_view kTooDeep = "schema nests deeper than 128 levels";
static_assert(json::kMaxDepth == 128, "kTooDeep names the nesting limit");

using Result = std::expected<void, SchemaParseError>;

std::unexpected<SchemaParseError> fail(const std::string& path, std::string_view message) {
  return std::unexpected(parse_err(path, message));
}

std::unexpected<SchemaParseError> wrong_type(const std::string& path, std::string_view label,
                                             std::string_view expected, const Json& value) {
  return fail(path, fmt::format("`{}` must be {}, got {}", label, expected, kind_name(value)));
}

// `label` is what the message calls the offending spot: "type" for a single name, "type[2]" for
// the third entry of a list.
std::expected<JsonType, SchemaParseError> parse_type(const std::string& path,
                                                     const std::string& name,
                                                     std::string_view label) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i)
    if (kTypeNames[i] == name) return static_cast<JsonType>(i);
  return fail(path, fmt::format("`{}` has unknown type `{}`", label, name));
}

// Non-negative integers written without fraction or exponent. A signed non-negative integer
// (as a document built in code holds it) counts too.
std::expected<std::uint64_t, SchemaParseError> parse_usize(const std::string& path,
                                                           const Json& value,
                                                           std::string_view keyword) {
  // Unsigned comes first because `is_number_integer` is also true for unsigned values, and reading
  // one above the signed 64-bit maximum as `int64_t` would turn it negative.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  // Catches -1 and also 3.0, which is stored as a float and so is refused as a count, although
  // `matches_type` takes it as an integer when checking values.
  if (value.is_number())
    return fail(path, fmt::format("`{}` must be a non-negative integer, got {}", keyword,
                                  json::compact(value)));
  return wrong_type(path, keyword, "a non-negative integer", value);
}

std::expected<double, SchemaParseError> parse_number(const std::string& path, const Json& value,
                                                     std::string_view keyword) {
  // Integer bounds become doubles too, so beyond 2^53 neighbouring integers can fall on the same
  // bound.
  if (value.is_number()) return value.get<double>();
  return wrong_type(path, keyword, "a number", value);
}

std::expected<std::unique_ptr<RE2>, SchemaParseError> compile_regex(const std::string& path,
                                                                    const std::string& text) {
  RE2::Options options;
  // RE2 logs a bad pattern by default; here the error goes back to the caller in the result
  // instead.
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(text, options);
  if (!re->ok()) return fail(path, fmt::format("`pattern` is not a valid regex: {}", re->error()));
  return re;
}

// The pointer refers into `object`, so it is good only while that document lives unchanged. Null
// means the keyword is absent, which is different from a keyword whose value is JSON null.
const Json* member(const Json& object, std::string_view keyword) {
  auto it = object.find(keyword);
  return it == object.end() ? nullptr : &*it;
}

// An absent keyword is a success that leaves `out` null, so a null pointer in a `Node` means the
// keyword was not given. `out` is set only after the child has compiled.
Result parse_subschema(const std::string& path, const Json& object, std::string_view keyword,
                       std::size_t depth, std::unique_ptr<Node>& out) {
  const Json* v = member(object, keyword);
  if (v == nullptr) return {};
  if (!v->is_object() && !v->is_boolean())
    return wrong_type(path, keyword, "a schema (object or boolean)", *v);
  // `depth + 1` is what lets `compile` stop runaway nesting; each recursive call has to pass it.
  // For `not` inside `/items` the child path is `/items/not`.
  auto node = compile(fmt::format("{}/{}", path, keyword), *v, depth + 1);
  if (!node) return std::unexpected(std::move(node.error()));
  out = std::make_unique<Node>(std::move(*node));
  return {};
}

// As with a single subschema, an absent keyword leaves `out` empty. Since an empty array is
// refused, an empty vector in the node can only mean that the keyword was not given. An error
// midway leaves `out` partly filled, which does no harm because the caller drops the whole node.
Result parse_subschema_array(const std::string& path, const Json& object, std::string_view keyword,
                             std::size_t depth, std::vector<Node>& out) {
  const Json* v = member(object, keyword);
  if (v == nullptr) return {};
  if (!v->is_array()) return wrong_type(path, keyword, "a non-empty array of schemas", *v);
  if (v->empty()) return fail(path, fmt::format("`{}` must contain at least one schema", keyword));
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    auto node = compile(fmt::format("{}/{}/{}", path, keyword, i), (*v)[i], depth + 1);
    if (!node) return std::unexpected(std::move(node.error()));
    out.push_back(std::move(*node));
  }
  return {};
}

// Fills `type` and `type_mask` together. An empty array is accepted and yields an engaged, empty
// list with mask 0, the same form as the schema `false`.
Result read_type(const std::string& path, const Json& v, Node& node) {
  std::vector<JsonType> types;
  if (v.is_string()) {
    auto t = parse_type(path, v.get_ref<const std::string&>(), "type");
    if (!t) return std::unexpected(std::move(t.error()));
    types.push_back(*t);
  } else if (v.is_array()) {
    types.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::string label = fmt::format("type[{}]", i);
      if (!v[i].is_string()) return wrong_type(path, label, "a string", v[i]);
      auto t = parse_type(path, v[i].get_ref<const std::string&>(), label);
      if (!t) return std::unexpected(std::move(t.error()));
      types.push_back(*t);
    }
  } else {
    return wrong_type(path, "type", "a string or array of strings", v);
  }
  // `["string", "null"]` sets bits 2 and 6, giving 4 + 64 = 68. A name listed twice stays twice in
  // `type` but sets its bit once.
  for (JsonType t : types)
    node.type_mask |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(t));
  node.type = std::move(types);
  return {};
}

// Reads the keywords in a fixed order, not in document order, and stops at the first error, so
// this order decides which of several mistakes is reported. Errors about a keyword's own value
// carry the path of the schema object holding it and name the keyword in the message. Subschemas
// recurse through `compile` with a longer path.
Result read_keywords(const std::string& path, const Json& object, std::size_t depth, Node& node) {
  if (const Json* v = member(object, "type")) {
    if (auto r = read_type(path, *v, node); !r) return r;
  }
  if (const Json* v = member(object, "enum")) {
    if (!v->is_array()) return wrong_type(path, "enum", "a non-empty array", *v);
    if (v->empty()) return fail(path, "`enum` must contain at least one value");
    node.enum_values.emplace(v->begin(), v->end());
  }
  if (const Json* v = member(object, "const")) node.const_value = *v;
  if (const Json* v = member(object, "required")) {
    if (!v->is_array()) return wrong_type(path, "required", "an array of strings", *v);
    node.required.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (!(*v)[i].is_string())
        return wrong_type(path, fmt::format("required[{}]", i), "a string", (*v)[i]);
      node.required.push_back((*v)[i].get<std::string>());
    }
    // `required` keeps the written order and repeats, while the sorted copy serves the split
    // below. `["b", "a", "b"]` stays as it is in the first and becomes a, b in the second.
    node.required_sorted = node.required;
    std::sort(node.required_sorted.begin(), node.required_sorted.end());
    node.required_sorted.erase(
        std::unique(node.required_sorted.begin(), node.required_sorted.end()),
        node.required_sorted.end());
  }
  if (const Json* v = member(object, "properties")) {
    if (!v->is_object()) return wrong_type(path, "properties", "an object", *v);
    for (auto it = v->begin(); it != v->end(); ++it) {
      // A key `a/b` gives the path `/properties/a~1b`. The same token is kept for instance paths,
      // so a check need not escape it again.
      std::string token = escape_pointer(it.key());
      auto child = compile(fmt::format("{}/properties/{}", path, token), it.value(), depth + 1);
      if (!child) return std::unexpected(std::move(child.error()));
      // The three vectors grow together, and only after the child compiled, so one index serves
      // them all. Names arrive in the iteration order of the object, which must be key order for
      // the binary search below.
      node.property_names.push_back(it.key());
      node.property_tokens.push_back(std::move(token));
      node.property_nodes.push_back(std::move(*child));
    }
  }
  // Required names split by whether a property declares them, for the single member walk.
  node.property_required.assign(node.property_names.size(), false);
  // This has to run after both `required` and `properties` are read. With properties a and c and
  // required names c and d, c is found at index 1 and gives flags {false, true}, while d goes to
  // `required_undeclared`. Without `properties`, each required name ends up undeclared.
  for (const std::string& name : node.required_sorted) {
    auto at = std::lower_bound(node.property_names.begin(), node.property_names.end(), name);
    if (at != node.property_names.end() && *at == name)
      node.property_required[static_cast<std::size_t>(at - node.property_names.begin())] = true;
    else
      node.required_undeclared.push_back(name);
  }
  if (const Json* v = member(object, "additionalProperties")) {
    if (!v->is_boolean())
      return wrong_type(path, "additionalProperties", "a boolean (subschema form is unsupported)",
                        *v);
    // The flag is stored negated so that its default, false, covers both an absent keyword and an
    // explicit `true`.
    node.no_additional_properties = !v->get<bool>();
  }
  if (const Json* v = member(object, "items")) {
    if (!v->is_object() && !v->is_boolean())
      return wrong_type(path, "items",
                        "a schema (object or boolean); per-position arrays are unsupported", *v);
    auto child = compile(path + "/items", *v, depth + 1);
    if (!child) return std::unexpected(std::move(child.error()));
    node.items = std::make_unique<Node>(std::move(*child));
  }
  if (auto r = parse_subschema_array(path, object, "prefixItems", depth, node.prefix_items); !r)
    return r;
  if (const Json* v = member(object, "pattern")) {
    if (!v->is_string()) return wrong_type(path, "pattern", "a string", *v);
    auto re = compile_regex(path, v->get_ref<const std::string&>());
    if (!re) return std::unexpected(std::move(re.error()));
    node.pattern = std::move(*re);
    node.pattern_source = v->get<std::string>();
  }
  if (auto r = parse_subschema_array(path, object, "allOf", depth, node.all_of); !r) return r;
  if (auto r = parse_subschema_array(path, object, "anyOf", depth, node.any_of); !r) return r;
  if (auto r = parse_subschema_array(path, object, "oneOf", depth, node.one_of); !r) return r;
  if (auto r = parse_subschema(path, object, "not", depth, node.not_schema); !r) return r;
  // `if`, `then` and `else` are read independently, so a `then` without an `if` still compiles and
  // is stored.
  if (auto r = parse_subschema(path, object, "if", depth, node.if_schema); !r) return r;
  if (auto r = parse_subschema(path, object, "then", depth, node.then_schema); !r) return r;
  if (auto r = parse_subschema(path, object, "else", depth, node.else_schema); !r) return r;

  // An absent keyword leaves `out` disengaged, which keeps "no limit" apart from a limit of 0.
  // Both returns spell out `Result` because a lambda's deduced return type must be the same at
  // each return.
  const auto read_count = [&](std::string_view keyword, std::optional<std::uint64_t>& out) {
    if (const Json* v = member(object, keyword)) {
      auto n = parse_usize(path, *v, keyword);
      if (!n) return Result(std::unexpected(std::move(n.error())));
      out = *n;
    }
    return Result();
  };
  const auto read_bound = [&](std::string_view keyword, std::optional<double>& out) {
    if (const Json* v = member(object, keyword)) {
      auto n = parse_number(path, *v, keyword);
      if (!n) return Result(std::unexpected(std::move(n.error())));
      out = *n;
    }
    return Result();
  };
  if (auto r = read_count("minItems", node.min_items); !r) return r;
  if (auto r = read_count("maxItems", node.max_items); !r) return r;
  if (auto r = read_bound("minimum", node.minimum); !r) return r;
  if (auto r = read_bound("maximum", node.maximum); !r) return r;
  if (auto r = read_count("minLength", node.min_length); !r) return r;
  if (auto r = read_count("maxLength", node.max_length); !r) return r;
  return {};
}

}  // namespace

std::string_view type_name(JsonType type) {
  return kTypeNames[static_cast<std::size_t>(type)];
}

// Names the JSON kind for messages, so 3 and 3.5 are both "number"; "integer" is never returned.
// The switch lists each kind without a default, which lets a compiler warn if one is added.
std::string_view kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "array";
  }
  return "null";
}

// Lets a value be tested against `Node::type_mask` with one AND. The integer 3 gives 8 + 16 = 24,
// as does 3.0, while 3.5 gives 8, so a schema asking for "number" accepts all three. The result
// must agree with `matches_type`; change them together.
std::uint8_t type_bits(const Json& value) {
  auto bit = [](JsonType t) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(t)); };
  switch (value.type()) {
    case Json::value_t::object:
      return bit(JsonType::Object);
    case Json::value_t::array:
      return bit(JsonType::Array);
    case Json::value_t::string:
      return bit(JsonType::String);
    case Json::value_t::boolean:
      return bit(JsonType::Boolean);
    case Json::value_t::null:
      return bit(JsonType::Null);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return bit(JsonType::Number) | bit(JsonType::Integer);
    case Json::value_t::number_float:
      return matches_type(value, JsonType::Integer) ? bit(JsonType::Number) | bit(JsonType::Integer)
                                                    : bit(JsonType::Number);
    // Binary and discarded values have no bit, just as `matches_type` accepts them for no type.
    default:
      return 0;
  }
}

bool matches_type(const Json& value, JsonType type) {
  switch (type) {
    case JsonType::Object:
      return value.is_object();
    case JsonType::Array:
      return value.is_array();
    case JsonType::String:
      return value.is_string();
    case JsonType::Number:
      return value.is_number();
    case JsonType::Integer:
      if (value.is_number_integer()) return true;
      if (value.is_number_float()) {
        const double d = value.get<double>();
        // The finite test is needed because truncating infinity gives infinity again, which would
        // pass as an integer. 2.0 passes and 2.5 does not.
        return std::isfinite(d) && std::trunc(d) == d;
      }
      return false;
    case JsonType::Boolean:
      return value.is_boolean();
    case JsonType::Null:
      return value.is_null();
  }
  return false;
}

// One pass over the input, so the `~` written for an escaped slash is not escaped a second time:
// `a/b~c` becomes `a~1b~0c`.
std::string escape_pointer(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

SchemaParseError parse_err(const std::string& path, std::string_view message) {
  return SchemaParseError(fmt::format("at {}: {}", path.empty() ? "<root>" : path, message));
}

// Recurses with `read_keywords`, one level per subschema. The depth test comes before any other
// work and bounds the recursion: the root is level 0, level 128 still compiles and level 129
// fails. A failure at any level discards the whole tree and passes the innermost error up
// unchanged.
std::expected<Node, SchemaParseError> compile(const std::string& path, const Json& value,
                                              std::size_t depth) {
  if (depth > json::kMaxDepth) return fail(path, kTooDeep);
  Node node;
  if (value.is_boolean()) {
    // `false` becomes an engaged but empty type list, which no value can match. `true` returns the
    // untouched node, which holds no constraint, just as `{}` does.
    if (!value.get<bool>()) node.type.emplace();
    return node;
  }
  if (!value.is_object())
    return fail(path, fmt::format("expected an object or boolean, got {}", kind_name(value)));
  // The names are all checked before any value is read, so an unsupported keyword is reported
  // ahead of a malformed value in the same object.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::find(kKnownKeywords.begin(), kKnownKeywords.end(), it.key()) == kKnownKeywords.end())
      return fail(path, fmt::format("unsupported keyword `{}`", it.key()));
  }
  if (auto r = read_keywords(path, value, depth, node); !r) return std::unexpected(r.error());
  return node;
}

// ---- Schema ----

Schema::Schema(std::unique_ptr<const Node> root, Json source)
    : root_(std::move(root)), source_(std::move(source)) {
  // Both texts are written from `source_`, the stored copy, once here; the object is const
  // afterwards, so its string views stay valid as long as the schema lives.
  json::write_pretty(pretty_text_, source_, 0);
  json::write_pretty(member_text_, source_, 2);
}

// Defined here because `Node` is only forward-declared in the header, and destroying the
// `unique_ptr` needs the complete type.
Schema::~Schema() = default;

std::expected<std::shared_ptr<const Schema>, SchemaParseError> Schema::create(
    const Json& document) {
  // Stricter than `compile`: a boolean document, a missing `type` and even `["object"]` are
  // refused at the top level, though each is fine in a subschema.
  const Json* type = document.is_object() ? member(document, "type") : nullptr;
  if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "object")
    return fail("", "top-level type must be object");
  // Documents read from text never exceed the limit; one built in code could, and copying or
  // walking it recursively must not be what fails.
  if (json::nests_deeper_than(document)) return fail("", kTooDeep);
  auto root = compile("", document);
  if (!root) return std::unexpected(std::move(root.error()));
  // The constructor is private, so `std::make_shared` could not call it. `document` is copied into
  // the schema, and the caller's value need not outlive this call.
  return std::shared_ptr<const Schema>(
      new Schema(std::make_unique<const Node>(std::move(*root)), document));
}

// Text that is not JSON is reported with the same error type as a schema that does not compile, so
// callers handle one kind of failure.
std::expected<std::shared_ptr<const Schema>, SchemaParseError> Schema::try_from(
    std::string_view text) {
  auto doc = json::parse(text);
  if (!doc)
    return std::unexpected(SchemaParseError("document is not JSON: " + doc.error().message()));
  return create(*doc);
}

}  // namespace tarnwick::schemas
