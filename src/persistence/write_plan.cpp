#include "persistence/write_plan.hpp"

#include <array>
#include <cstddef>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace tarnwick::persistence::plan {

std::vector<Step> plan(std::span<const Item> items) {
  std::vector<Step> steps;
  steps.reserve(items.size());
  // A batch is planned for every write the session makes: the indexes of a usual batch (a few
  // dozen records) live in a buffer on the stack, not in one allocation per entry.
  std::array<std::byte, 8192> buffer;
  std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size());
  using Index = std::pmr::unordered_map<std::string_view, std::size_t>;
  Index whole_at(&arena);     // file -> its whole step
  Index append_at(&arena);    // file -> its open append step
  Index folder_last(&arena);  // folder -> its last step
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    std::optional<std::size_t> into;
    if (item.kind == Kind::Whole) {
      auto w = whole_at.find(item.file);
      auto f = folder_last.find(item.folder);
      if (w != whole_at.end() && f != folder_last.end() && f->second == w->second) into = w->second;
      append_at.erase(item.file);
      if (into) {
        Step& step = steps[*into];
        step.superseded.insert(step.superseded.end(), step.records.begin(), step.records.end());
        step.records.assign(1, i);
      } else {
        steps.push_back(Step{Kind::Whole, {i}});
        into = steps.size() - 1;
        folder_last[item.folder] = *into;
      }
      whole_at[item.file] = *into;
      continue;
    }
    if (auto a = append_at.find(item.file); a != append_at.end()) {
      steps[a->second].records.push_back(i);
      continue;
    }
    steps.push_back(Step{Kind::Append, {i}});
    const std::size_t at = steps.size() - 1;
    append_at[item.file] = at;
    folder_last[item.folder] = at;
  }
  return steps;
}

}  // namespace tarnwick::persistence::plan
