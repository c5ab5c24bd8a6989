// Writing request bodies: `json::ObjectText`, which writes an object's members straight into
// the body's text, and the tool declarations, kept as compact JSON text per tool and protocol.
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

// Request bodies are written member by member (`json::ObjectText`) with their keys in
// ascending byte order, as `Json` keeps an object's keys, so the text is what `json::compact`
// writes for the same document, without building it first.
using json::ObjectText;

// The "tools" member of a body, the tools' declarations in order; none without tools. The key
// sorts after every other key of a request body, so it is written last.
void write_tools(ObjectText& body, const std::vector<Tool>& tools, DeclarationForm form);

// `body` as a document with its "tools" member, for callers that want the value, not the text.
Json with_tools(Json body, const std::vector<Tool>& tools, DeclarationForm form);

}  // namespace tarnwick::providers
