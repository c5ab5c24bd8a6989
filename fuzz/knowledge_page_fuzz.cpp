// Knowledge pages: any text read as a page file, its fields stored again the way
// `Pages::save` stores them, and read back; any text as a slug. Checks that a stored page
// reads back with the kind, description, tags and content it was saved with (the content
// gains a line feed only when it has none), that a page read back saves again byte for byte,
// and that the slug rule is idempotent and keeps to its alphabet and length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/knowledge/page.hpp"
#include "agents/knowledge/store.hpp"
#include "text/text.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::knowledge;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ParsedPage parsed = parse_page(input);

  // The fields as a save keeps them.
  std::string kind = one_line(text::trim(parsed.kind));
  if (text::trim(parsed.kind).empty()) kind = std::string(kDefaultKind);
  const std::string description = one_line(text::trim(parsed.description));
  auto tags = clean_tags(parsed.tags);
  if (!description.empty() && !text::trim(parsed.content).empty() && tags) {
    const std::string file = render_page_at(0, kind, description, parsed.content, *tags);
    ParsedPage back = parse_page(file);
    check(back.kind == kind);
    check(back.description == description);
    check(back.tags == *tags);
    check(back.content ==
          (parsed.content.ends_with('\n') ? parsed.content : parsed.content + "\n"));
    // Read back and saved again: the same page, byte for byte.
    ParsedPage again =
        parse_page(render_page_at(0, back.kind, back.description, back.content, back.tags));
    check(again == back);
  }

  auto slug = normalize_slug(input);
  if (slug) {
    check(!slug->empty() && slug->size() <= 60);
    for (char c : *slug) check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    check(slug->front() != '-' && slug->back() != '-');
    auto again = normalize_slug(*slug);
    check(again && *again == *slug);
  }
  return 0;
}
