// Writing request bodies: `ObjectText`, which writes an object's members straight into the
// body's text, and the tool declarations, kept as compact JSON text per tool and protocol.
//
// A turn sends the same tools with every request, and their schemas are the largest part of a
// body that changes least: building and writing them as JSON documents each time was most of
// a request's serialising. A declaration is written once and kept, keyed by the tool's name,
// description and (shared, immutable) schema, which the cache holds, so the key cannot come to
// name another schema. The cache is bounded and emptied when full.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "tools/tool.hpp"

namespace tarnwick::providers {

// How one protocol declares a tool.
using DeclarationForm = Json (*)(const Tool& tool);

// The compact JSON text of `form(tool)`, from the cache when it holds it. `form` names the
// protocol: declarations of two forms never mix.
std::shared_ptr<const std::string> tool_declaration(DeclarationForm form, const Tool& tool);

// Writes one JSON object into `out` member by member, compact. The caller gives the members
// in ascending byte order of their keys, as `Json` keeps an object's keys, so the text is what
// `json::compact` writes for the same document; request bodies are written this way instead
// of being built as a document first.
class ObjectText {
 public:
  explicit ObjectText(std::string& out) : out_(out) { out_.push_back('{'); }
  // Starts a member (the comma before it, the key); the caller writes its value to the text
  // answered.
  std::string& key(std::string_view key);
  void string(std::string_view key, std::string_view value) {
    json::write_string(this->key(key), value);
  }
  void boolean(std::string_view key, bool value) { this->key(key) += value ? "true" : "false"; }
  void count(std::string_view key, std::uint64_t value);
  void value(std::string_view key, const Json& value) {
    json::write_compact(this->key(key), value);
  }
  // The closing brace; nothing may be written through this object after it.
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// The "tools" member of a body, the tools' declarations in order; none without tools. The key
// sorts after every other key of a request body, so it is written last.
void write_tools(ObjectText& body, const std::vector<Tool>& tools, DeclarationForm form);

// `body` as a document with its "tools" member, for callers that want the value, not the text.
Json with_tools(Json body, const std::vector<Tool>& tools, DeclarationForm form);

}  // namespace tarnwick::providers
