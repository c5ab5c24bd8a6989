#include "event/event_log.hpp"

#include "text/text.hpp"

namespace tarnwick::event_log {

std::expected<void, IoError> append(const std::filesystem::path& dir, const Event& event) {
  std::string line;
  event.write_line(line);
  return persistence::append_line(persistence::events_path(dir), line);
}

std::size_t for_each_in_text(std::string_view text, const std::function<void(Event)>& visitor) {
  std::size_t skipped = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Validated per line, so a damaged stretch costs only the lines it touches.
    if (line.empty() || !text::is_valid_utf8(line)) {
      ++skipped;
      continue;
    }
    auto event = Event::read(line);
    if (!event) {
      ++skipped;
      continue;
    }
    visitor(std::move(*event));
  }
  return skipped;
}

std::expected<void, IoError> for_each_event(const std::filesystem::path& dir,
                                            const std::function<void(Event)>& visitor) {
  const auto path = persistence::events_path(dir);
  if (!persistence::metadata_readable(path)) return {};
  auto text = persistence::read_file(path);
  if (!text) return std::unexpected(text.error());
  (void)for_each_in_text(*text, visitor);
  return {};
}

}  // namespace tarnwick::event_log
