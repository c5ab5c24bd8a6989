// HTML to text: any input, decoded as the fetch tool decodes a body, through `strip_html`.
// Checks that the text is valid UTF-8 and never longer than the input (every rule removes or
// shortens).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/text.hpp"
#include "tools/fetch/html.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body =
      tarnwick::text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string out = tarnwick::tools::fetch::strip_html(body);
  check(tarnwick::text::is_valid_utf8(out));
  check(out.size() <= body.size());
  return 0;
}
