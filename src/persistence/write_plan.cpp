#include "persistence/write_plan.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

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
  Index append_at(&arena);    // file -> its append step, placed, still joinable
  Index open_at(&arena);      // file -> its append step not placed yet (in `open`)
  Index folder_last(&arena);  // folder -> its last step (kOpen: an open append)
  constexpr std::size_t kOpen = SIZE_MAX;
  struct Open {
    Step step;
    std::string_view file;
    std::string_view folder;
    bool placed = false;
  };
  std::pmr::vector<Open> open(&arena);
  // Places a step: every placed append of another folder stops taking appends, so none
  // moves earlier than a record of another folder that came before it.
  auto push = [&](Step step, std::string_view folder) {
    for (auto it = append_at.begin(); it != append_at.end();) {
      if (items[steps[it->second].records.front()].folder != folder)
        it = append_at.erase(it);
      else
        ++it;
    }
    steps.push_back(std::move(step));
    return steps.size() - 1;
  };
  // Places the open append of `folder`, if any: it comes before the record that closes it.
  auto place_open = [&](std::string_view folder) {
    for (auto& o : open) {
      if (o.placed || o.folder != folder) continue;
      o.placed = true;
      open_at.erase(o.file);
      const std::string_view file = o.file;
      const std::size_t at = push(std::move(o.step), folder);
      append_at[file] = at;
      folder_last[folder] = at;
    }
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    if (item.kind == Kind::Whole) {
      place_open(item.folder);
      std::optional<std::size_t> into;
      auto w = whole_at.find(item.file);
      auto f = folder_last.find(item.folder);
      if (w != whole_at.end() && f != folder_last.end() && f->second == w->second) into = w->second;
      append_at.erase(item.file);
      if (into) {
        Step& step = steps[*into];
        step.superseded.insert(step.superseded.end(), step.records.begin(), step.records.end());
        step.records.assign(1, i);
      } else {
        into = push(Step{Kind::Whole, {i}}, item.folder);
        folder_last[item.folder] = *into;
      }
      whole_at[item.file] = *into;
      continue;
    }
    if (auto o = open_at.find(item.file); o != open_at.end()) {
      open[o->second].step.records.push_back(i);
      continue;
    }
    if (auto a = append_at.find(item.file); a != append_at.end()) {
      steps[a->second].records.push_back(i);
      continue;
    }
    // Another file of the folder appended to: its open append goes first.
    place_open(item.folder);
    open_at[item.file] = open.size();
    open.push_back(Open{Step{Kind::Append, {i}}, item.file, item.folder});
    folder_last[item.folder] = kOpen;
  }
  // The appends still open go last, in the order of their last records: a line of the log
  // follows whatever was recorded before it.
  std::pmr::vector<std::size_t> rest(&arena);
  for (std::size_t k = 0; k < open.size(); ++k)
    if (!open[k].placed) rest.push_back(k);
  std::sort(rest.begin(), rest.end(), [&](std::size_t a, std::size_t b) {
    return open[a].step.records.back() < open[b].step.records.back();
  });
  for (std::size_t k : rest) steps.push_back(std::move(open[k].step));
  return steps;
}

Join join(std::span<const HeldItem> held, Kind kind, std::string_view file) {
  if (kind == Kind::Append &&
      std::any_of(held.begin(), held.end(),
                  [&](const HeldItem& h) { return h.what == Held::Rebuild && h.file == file; }))
    return Join::Covered;
  if (!held.empty() && held.back().file == file &&
      held.back().what == (kind == Kind::Whole ? Held::Whole : Held::Lines))
    return Join::IntoLast;
  return Join::After;
}

}  // namespace tarnwick::persistence::plan
