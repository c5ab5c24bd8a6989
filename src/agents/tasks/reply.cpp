/*
 * Converts a reply between three shapes: provider content blocks, the in-memory items and JSON
 * text. Blocks become items through `from_block` and go back through `to_block`. Both writers
 * share `item_members`, which feeds either a text writer or a document, so the two forms carry the
 * same members. Reading goes through `read_from`, which hands each array element to `read_item`;
 * errors collect in the shared `RecordReader`, and a returned value counts only while that reader
 * is ok. Two name tables tie the JSON words to enum values and variant positions in both
 * directions.
 */
#include "agents/tasks/reply.hpp"

#include <array>
#include <map>

#include "json/json.hpp"
#include "persistence/persistence.hpp"
#include "text/text.hpp"

namespace tarnwick {

namespace {
// Indexed by the enum's numeric value when writing and cast back to `Author` when reading, so the
// order must match the enumerators.
constexpr std::array<std::string_view, 3> kAuthors = {"system", "user", "assistant"};
// The order must match the alternatives of `ReplyContent::Value`, since `type()` indexes by the
// variant's position, and also the case numbers in `read_item`.
constexpr std::array<std::string_view, 5> kTypes = {"text", "tool_use", "tool_result", "thinking",
                                                    "redacted_thinking"};

// The components that decide path equality: empty pieces (doubled or trailing separators)
// and "." after the first component are dropped.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty()) continue;
    // "a//b/./c/" gives a, b, c. A leading "." is kept, so "./a" and "a" differ, and ".." is
    // compared as an ordinary piece, not resolved.
    if (s == "." && !out.empty()) continue;
    out.push_back(s);
  }
  return out;
}
}  // namespace

std::string_view to_string(Author author) {
  return kAuthors[static_cast<std::size_t>(author)];
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

std::string_view ReplyContent::type() const {
  return kTypes[value.index()];
}

ReplyContent ReplyContent::from_block(const ContentBlock& block, const OutputPaths& paths) {
  // Each overload returns `ReplyContent`, not its own struct, because `std::visit` needs one
  // return type for every alternative.
  struct Visit {
    const OutputPaths& paths;
    ReplyContent operator()(const ContentBlock::Text& b) const { return Text{b.text}; }
    ReplyContent operator()(const ContentBlock::ToolUse& b) const {
      return ToolUse{b.id, b.name, b.input};
    }
    ReplyContent operator()(const ContentBlock::ToolResult& b) const {
      ToolResult r{b.tool_use_id, b.content, b.succeeded, std::nullopt};
      // An id missing from the map is normal and leaves the result without a path.
      if (auto it = paths.find(b.tool_use_id); it != paths.end()) r.path = it->second;
      return r;
    }
    ReplyContent operator()(const ContentBlock::Thinking& b) const {
      return Thinking{b.thinking, b.signature};
    }
    ReplyContent operator()(const ContentBlock::RedactedThinking& b) const {
      return RedactedThinking{b.data};
    }
  };
  return std::visit(Visit{paths}, block.value);
}

// Since the block has no place for the path, turning it back into an item needs the same
// `OutputPaths` map again to restore it.
ContentBlock ReplyContent::to_block() const {
  struct Visit {
    ContentBlock operator()(const Text& c) const { return ContentBlock::Text{c.text}; }
    ContentBlock operator()(const ToolUse& c) const {
      return ContentBlock::ToolUse{c.id, c.name, c.input};
    }
    ContentBlock operator()(const ToolResult& c) const {
      return ContentBlock::ToolResult{c.tool_use_id, c.content, c.succeeded};
    }
    ContentBlock operator()(const Thinking& c) const {
      return ContentBlock::Thinking{c.thinking, c.signature};
    }
    ContentBlock operator()(const RedactedThinking& c) const {
      return ContentBlock::RedactedThinking{c.data};
    }
  };
  return std::visit(Visit{}, value);
}

namespace {

// The item's members in declared order, "type" first, handed to `out` (`string`, `boolean`,
// `value`, as `json::ObjectText` takes them); false for a path that is not UTF-8. The one
// description of an item for every writer.
template <class Out>
bool item_members(const ReplyContent& item, Out& out) {
  // Taken from the variant's position, so it agrees with the branch chosen below.
  out.string("type", item.type());
  if (auto* c = item.get_if<ReplyContent::Text>()) {
    out.string("text", c->text);
  } else if (auto* c = item.get_if<ReplyContent::ToolUse>()) {
    out.string("id", c->id);
    out.string("name", c->name);
    out.value("input", c->input);
  } else if (auto* c = item.get_if<ReplyContent::ToolResult>()) {
    out.string("tool_use_id", c->tool_use_id);
    out.string("content", c->content);
    out.boolean("succeeded", c->succeeded);
    // An item without a path gets no "path" member at all, not a null; the reader takes both as
    // none.
    if (c->path) {
      const std::string& native = c->path->native();
      // By now the earlier members have already been handed to `out`, so after a false return the
      // caller must throw away what was written.
      if (!text::is_valid_utf8(native)) return false;
      out.string("path", native);
    }
  } else if (auto* c = item.get_if<ReplyContent::Thinking>()) {
    out.string("thinking", c->thinking);
    out.string("signature", c->signature);
  } else if (auto* c = item.get_if<ReplyContent::RedactedThinking>()) {
    out.string("data", c->data);
  }
  return true;
}

// The members into a document, for `to_json`.
struct DocumentMembers {
  // Held by reference: the members land in the caller's document, which must outlive this adapter.
  Json& doc;
  void string(std::string_view key, std::string_view text) { doc[std::string(key)] = text; }
  void boolean(std::string_view key, bool b) { doc[std::string(key)] = b; }
  void value(std::string_view key, const Json& v) { doc[std::string(key)] = v; }
};

}  // namespace

std::expected<Json, ReplyWriteError> ReplyContent::to_json() const {
  Json j = Json::object();
  DocumentMembers members{j};
  // The partly filled document is dropped here, so a caller gets either a whole item or an error.
  if (!item_members(*this, members)) return std::unexpected(ReplyWriteError{});
  return j;
}

Reply Reply::create(Author author, std::vector<ReplyContent> content) {
  return Reply{author, std::move(content), tasks::now_millis()};
}

Reply Reply::user_text(std::string text) {
  return create(Author::User, {ReplyContent::Text{std::move(text)}});
}

Reply Reply::system_text(std::string text) {
  return create(Author::System, {ReplyContent::Text{std::move(text)}});
}

Reply Reply::user(const std::vector<ContentBlock>& blocks, const OutputPaths& paths) {
  std::vector<ReplyContent> items;
  items.reserve(blocks.size());
  for (const auto& b : blocks) items.push_back(ReplyContent::from_block(b, paths));
  return create(Author::User, std::move(items));
}

Reply Reply::assistant(const std::vector<ContentBlock>& blocks) {
  // One empty map shared by every call; looking up a tool result in it finds nothing, which keeps
  // paths out of assistant replies.
  static const OutputPaths kNone;
  std::vector<ReplyContent> items;
  items.reserve(blocks.size());
  for (const auto& b : blocks) items.push_back(ReplyContent::from_block(b, kNone));
  return create(Author::Assistant, std::move(items));
}

std::optional<Message> Reply::as_message() const {
  // System replies are kept in the session but have no message form, so callers must expect none
  // here.
  if (author == Author::System) return std::nullopt;
  std::vector<ContentBlock> blocks;
  blocks.reserve(content.size());
  for (const auto& c : content) blocks.push_back(c.to_block());
  if (author == Author::User) return Message(Message::User{std::move(blocks)});
  return Message(Message::Assistant{std::move(blocks)});
}

namespace {

// A reply, compact (a line) or indented: the items written straight into it, never copied
// into a document first (a line is written for every reply of every task).
std::expected<std::string, ReplyWriteError> write_reply(const Reply& reply, bool pretty) {
  std::string out;
  auto object = pretty ? json::ObjectText::pretty(out, 0) : json::ObjectText(out);
  object.string("author", to_string(reply.author));
  // The array is written by hand into the text that `key` returns, so brackets, commas and line
  // breaks are this function's job until `object.count` below.
  std::string& items = object.key("content");
  items.push_back('[');
  for (std::size_t i = 0; i < reply.content.size(); ++i) {
    if (i) items.push_back(',');
    // Two levels down when indented: the reply object, the content array.
    if (pretty) items += "\n    ";
    // The indent of 4 matches the four spaces just written, so the item's own members and closing
    // brace line up with its opening.
    auto item = pretty ? json::ObjectText::pretty(items, 4) : json::ObjectText(items);
    if (!item_members(reply.content[i], item)) return std::unexpected(ReplyWriteError{});
    // The item must be closed before the next comma or the final bracket is appended to the same
    // text.
    item.close();
  }
  // Puts the closing bracket on its own line under "content". With no items it is left out, so an
  // empty array stays "[]" in the indented form too.
  if (pretty && !reply.content.empty()) items += "\n  ";
  items.push_back(']');
  object.count("created_at", reply.created_at);
  object.close();
  return out;
}

// A word of `names`, or a one-member object {word: null}.
std::optional<std::size_t> read_unit_variant(json::RecordReader& r,
                                             std::span<const std::string_view> names,
                                             std::string_view enum_name) {
  // The whole value is read before its kind is tested, so either accepted form can be examined:
  // "user" and {"user": null} both give index 1 in the author table.
  Json v = r.read_value();
  if (!r.ok()) return std::nullopt;
  std::string word;
  if (v.is_string()) {
    word = v.get<std::string>();
  } else if (v.is_object()) {
    // An empty object fails here as well, which makes `begin()` below valid.
    if (v.size() != 1) {
      r.fail("invalid type: map, expected map with a single key");
      return std::nullopt;
    }
    word = v.begin().key();
    // The word carries no data, so {"user": 1} is refused even though the word itself is known.
    if (!v.begin().value().is_null()) {
      r.invalid_type(v.begin().value(), "unit variant");
      return std::nullopt;
    }
  } else {
    r.invalid_type(v, enum_name);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == word) return i;
  r.unknown_variant(word, names);
  return std::nullopt;
}

// Reads one item: every member is collected, then read as the fields of the variant its
// "type" names.
std::optional<ReplyContent> read_item(json::RecordReader& r) {
  std::map<std::string, Json, std::less<>> members;
  // Collecting first lets "type" stand anywhere in the object, though the writers put it first.
  // Members the variant does not use are read and then ignored. Were a key handed over twice,
  // `emplace` would keep the first value.
  r.object([&](std::string_view key) { members.emplace(std::string(key), r.read_value()); });
  if (!r.ok()) return std::nullopt;

  auto type_it = members.find("type");
  if (type_it == members.end()) {
    r.missing_field("type");
    return std::nullopt;
  }
  if (!type_it->second.is_string()) {
    r.invalid_type(type_it->second, "a string");
    return std::nullopt;
  }
  const std::string& tag = type_it->second.get_ref<const std::string&>();
  // The table's size, 5, stands for "not found", as valid positions run from 0 to 4.
  std::size_t kind = kTypes.size();
  for (std::size_t i = 0; i < kTypes.size(); ++i)
    if (kTypes[i] == tag) kind = i;
  if (kind == kTypes.size()) {
    r.unknown_variant(tag, kTypes);
    return std::nullopt;
  }

  // Returns a pointer into `members`, valid while that map lives, or null once the missing field
  // has been reported to the reader.
  auto field = [&](std::string_view name) -> const Json* {
    auto it = members.find(name);
    if (it == members.end()) {
      r.missing_field(name);
      return nullptr;
    }
    return &it->second;
  };
  // An empty result means the error is already recorded in `r`, so callers just return. They do so
  // after each field, which makes the first bad field in declared order the one reported.
  auto string_field = [&](std::string_view name) -> std::optional<std::string> {
    const Json* v = field(name);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
      r.invalid_type(*v, "a string");
      return std::nullopt;
    }
    return v->get<std::string>();
  };

  // The case numbers are positions in `kTypes`; reordering that table without these cases would
  // read items as the wrong variant.
  switch (kind) {
    case 0: {
      auto text = string_field("text");
      if (!text) return std::nullopt;
      return ReplyContent::Text{std::move(*text)};
    }
    case 1: {
      auto id = string_field("id");
      if (!id) return std::nullopt;
      auto name = string_field("name");
      if (!name) return std::nullopt;
      // The input may be any JSON value, null included, so only its absence is an error.
      const Json* input = field("input");
      if (!input) return std::nullopt;
      return ReplyContent::ToolUse{std::move(*id), std::move(*name), *input};
    }
    case 2: {
      auto tool_use_id = string_field("tool_use_id");
      if (!tool_use_id) return std::nullopt;
      auto content = string_field("content");
      if (!content) return std::nullopt;
      const Json* succeeded = field("succeeded");
      if (!succeeded) return std::nullopt;
      if (!succeeded->is_boolean()) {
        r.invalid_type(*succeeded, "a boolean");
        return std::nullopt;
      }
      ReplyContent::ToolResult out{std::move(*tool_use_id), std::move(*content),
                                   succeeded->get<bool>(), std::nullopt};
      // Looked up directly instead of through `field`, which would report an absent path as an
      // error.
      if (auto it = members.find("path"); it != members.end() && !it->second.is_null()) {
        if (!it->second.is_string()) {
          r.invalid_type(it->second, "path string");
          return std::nullopt;
        }
        out.path = std::filesystem::path(it->second.get<std::string>());
      }
      return out;
    }
    case 3: {
      auto thinking = string_field("thinking");
      if (!thinking) return std::nullopt;
      auto signature = string_field("signature");
      if (!signature) return std::nullopt;
      return ReplyContent::Thinking{std::move(*thinking), std::move(*signature)};
    }
    // Position 4, "redacted_thinking": an unknown tag has already returned above.
    default: {
      auto data = string_field("data");
      if (!data) return std::nullopt;
      return ReplyContent::RedactedThinking{std::move(*data)};
    }
  }
}

}  // namespace

std::expected<std::string, ReplyWriteError> Reply::to_line() const {
  return write_reply(*this, false);
}

std::expected<std::string, ReplyWriteError> Reply::to_pretty() const {
  return write_reply(*this, true);
}

Reply Reply::read_from(json::RecordReader& r) {
  Reply reply;
  // Presence is tracked apart from the values because the defaults, such as a time of 0 or an
  // empty content array, are also legal input.
  bool has_author = false, has_content = false, has_created = false;
  r.object([&](std::string_view key) {
    if (key == "author") {
      has_author = true;
      // On failure the author keeps its default, but the reader then holds the error, so that
      // value must not be used.
      if (auto i = read_unit_variant(r, kAuthors, "enum Author")) reply.author = Author(*i);
    } else if (key == "content") {
      has_content = true;
      r.array([&] {
        if (auto item = read_item(r)) reply.content.push_back(std::move(*item));
      });
    } else if (key == "created_at") {
      has_created = true;
      reply.created_at = r.read_u64();
    } else {
      // Unknown members are passed over, not refused; their values must still be consumed to reach
      // the next key.
      r.skip();
    }
  });
  // A reading error comes first: the object may have been left partway, so an unset flag would not
  // prove that a field is missing.
  if (!r.ok()) return reply;
  // One missing field is reported at a time, in written order: for {} that is "author".
  if (!has_author) {
    r.missing_field("author");
  } else if (!has_content) {
    r.missing_field("content");
  } else if (!has_created) {
    r.missing_field("created_at");
  }
  return reply;
}

std::expected<Reply, json::ReadError> Reply::read(std::string_view text) {
  json::RecordReader r(text);
  Reply reply = read_from(r);
  // `read_from` returns a reply even after an error, so this result decides whether that reply may
  // be handed out.
  auto done = r.finish();
  if (!done) return std::unexpected(done.error());
  return reply;
}

// Only tool inputs are checked because they are the one part of a reply holding free-form JSON;
// the other members are strings, a boolean, a path or a number.
bool Reply::nests_too_deep() const {
  for (const auto& item : content)
    if (const auto* use = item.get_if<ReplyContent::ToolUse>();
        use != nullptr && json::nests_deeper_than(use->input))
      return true;
  return false;
}

}  // namespace tarnwick
