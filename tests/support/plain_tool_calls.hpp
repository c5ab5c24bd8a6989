// Tool-call assembly read plainly: the rules ResponseBuilder follows, with every lookup a scan
// over the calls in block order. The tests and the fuzz target check the builder's indexes
// against it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/stream.hpp"

namespace tarnwick::testing {

struct PlainToolCalls {
  using ToolCall = providers::Block::ToolCall;
  using ToolKey = providers::ToolKey;

  std::vector<ToolCall> calls;

  // The call of `key`, a new one at the end when there is none.
  ToolCall& find(ToolKey key) {
    for (auto& c : calls)
      if (c.key == key) return c;
    calls.push_back({key, {}, {}, {}});
    return calls.back();
  }

  // A stream index names its call; else an id names the first call that has it (a new id a
  // new call); else the last call goes on.
  ToolKey open(std::optional<std::uint64_t> index, const std::string& id, const std::string& name) {
    ToolKey key;
    if (index) {
      key = ToolKey::index(*index);
    } else if (!id.empty()) {
      key = ToolKey::ordinal(calls.size());
      for (const auto& c : calls)
        if (c.id == id) {
          key = c.key;
          break;
        }
    } else {
      key = calls.empty() ? ToolKey::ordinal(0) : calls.back().key;
    }
    ToolCall& call = find(key);
    if (!id.empty()) call.id = id;
    if (!name.empty()) call.name = name;
    return key;
  }

  // A fragment that resends the text so far replaces it; any other is appended.
  void add(ToolKey key, std::string_view fragment) {
    std::string& so_far = find(key).arguments;
    if (!so_far.empty() && fragment.size() >= so_far.size() && fragment.starts_with(so_far))
      so_far.append(fragment.substr(so_far.size()));
    else
      so_far.append(fragment);
  }

  std::vector<providers::Block> blocks() const {
    std::vector<providers::Block> out;
    for (const auto& c : calls) out.push_back(providers::Block{c});
    return out;
  }
};

}  // namespace tarnwick::testing
