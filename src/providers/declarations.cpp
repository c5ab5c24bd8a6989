/*
 * Supplies the tool declarations of a request body, as text kept in a process-wide cache or as a
 * JSON value built on the spot. write_tools asks tool_declaration for each tool's text, which is
 * looked up by a borrowed view of the key and, on a miss, serialised and then stored. The lookup
 * and the store are two separate turns on the guarded map, so two callers may write the same
 * declaration at once. with_tools calls the form directly and leaves the cache alone.
 */
#include "providers/declarations.hpp"

#include <unordered_map>

#include "runtime/guarded.hpp"

namespace tarnwick::providers {

namespace {

constexpr std::size_t kMaxKept = 1024;

struct Key {
  DeclarationForm form;
  SchemaPtr schema;  // held, so its address names this schema as long as the entry lives
  std::string name;
  std::string description;
};

// A key as a lookup sees it, without copying the tool's texts.
struct KeyView {
  DeclarationForm form;
  const schemas::Schema* schema;
  std::string_view name;
  std::string_view description;
};

KeyView view(const Key& k) {
  return {k.form, k.schema.get(), k.name, k.description};
}

struct KeyHash {
  using is_transparent = void;
  // A Key is hashed through its view, so both kinds hash alike; a lookup by KeyView would
  // otherwise miss entries stored by Key.
  std::size_t operator()(const KeyView& k) const {
    std::size_t h = std::hash<const void*>()(reinterpret_cast<const void*>(k.form));
    h = h * 31 + std::hash<const void*>()(k.schema);
    h = h * 31 + std::hash<std::string_view>()(k.name);
    return h * 31 + std::hash<std::string_view>()(k.description);
  }
  std::size_t operator()(const Key& k) const { return (*this)(view(k)); }
};

struct KeyEqual {
  using is_transparent = void;
  static bool same(const KeyView& a, const KeyView& b) {
    return a.form == b.form && a.schema == b.schema && a.name == b.name &&
           a.description == b.description;
  }
  bool operator()(const Key& a, const Key& b) const { return same(view(a), view(b)); }
  bool operator()(const KeyView& a, const Key& b) const { return same(a, view(b)); }
  bool operator()(const Key& a, const KeyView& b) const { return same(view(a), b); }
};

using Kept = std::unordered_map<Key, std::shared_ptr<const std::string>, KeyHash, KeyEqual>;

// The map is left allocated at exit, so code running during static destruction can still reach it.
runtime::Guarded<Kept>& kept() {
  static auto* cache = new runtime::Guarded<Kept>();
  return *cache;
}

}  // namespace

std::shared_ptr<const std::string> tool_declaration(DeclarationForm form, const Tool& tool) {
  const std::string_view description =
      tool.description() ? std::string_view(*tool.description()) : std::string_view();
  const KeyView wanted{form, tool.schema().get(), tool.name, description};
  if (auto found = kept().with([&](const Kept& k) -> std::shared_ptr<const std::string> {
        auto it = k.find(wanted);
        return it == k.end() ? nullptr : it->second;
      }))
    return found;
  auto text = std::make_shared<const std::string>(json::compact(form(tool)));
  Key key{form, tool.schema(), tool.name, std::string(description)};
  kept().with([&](Kept& k) {
    // Callers share ownership of the texts, so those already handed out outlive the clearing.
    if (k.size() >= kMaxKept) k.clear();
    // If another caller stored an equal key meanwhile, emplace keeps that entry and this caller
    // returns its own equal text.
    k.emplace(std::move(key), text);
  });
  return text;
}

void write_tools(ObjectText& body, const std::vector<Tool>& tools, DeclarationForm form) {
  if (tools.empty()) return;
  std::string& out = body.key("tools");
  out.push_back('[');
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += *tool_declaration(form, tools[i]);
  }
  out.push_back(']');
}

Json with_tools(Json body, const std::vector<Tool>& tools, DeclarationForm form) {
  if (tools.empty()) return body;
  Json declared = Json::array();
  for (const auto& t : tools) declared.push_back(form(t));
  body["tools"] = std::move(declared);
  return body;
}

}  // namespace tarnwick::providers
