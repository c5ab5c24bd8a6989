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
  bool operator==(const Key& o) const {
    return form == o.form && schema == o.schema && name == o.name && description == o.description;
  }
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::size_t h = std::hash<const void*>()(reinterpret_cast<const void*>(k.form));
    h = h * 31 + std::hash<const void*>()(k.schema.get());
    h = h * 31 + std::hash<std::string>()(k.name);
    return h * 31 + std::hash<std::string>()(k.description);
  }
};

using Kept = std::unordered_map<Key, std::shared_ptr<const std::string>, KeyHash>;

runtime::Guarded<Kept>& kept() {
  static auto* cache = new runtime::Guarded<Kept>();
  return *cache;
}

}  // namespace

std::shared_ptr<const std::string> tool_declaration(DeclarationForm form, const Tool& tool) {
  Key key{form, tool.schema(), tool.name, tool.description().value_or("")};
  if (auto found = kept().with([&](const Kept& k) -> std::shared_ptr<const std::string> {
        auto it = k.find(key);
        return it == k.end() ? nullptr : it->second;
      }))
    return found;
  auto text = std::make_shared<const std::string>(json::compact(form(tool)));
  kept().with([&](Kept& k) {
    if (k.size() >= kMaxKept) k.clear();
    k.emplace(std::move(key), text);
  });
  return text;
}

std::string body_with_tools(const Json& body, const std::vector<Tool>& tools,
                            DeclarationForm form) {
  std::string text = json::compact(body);
  if (tools.empty() || text.size() < 2 || text.back() != '}') return text;
  text.pop_back();
  if (text.size() > 1) text.push_back(',');
  text += "\"tools\":[";
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) text.push_back(',');
    text += *tool_declaration(form, tools[i]);
  }
  text += "]}";
  return text;
}

Json with_tools(Json body, const std::vector<Tool>& tools, DeclarationForm form) {
  if (tools.empty()) return body;
  Json declared = Json::array();
  for (const auto& t : tools) declared.push_back(form(t));
  body["tools"] = std::move(declared);
  return body;
}

}  // namespace tarnwick::providers
