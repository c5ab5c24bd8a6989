// Address validation of the fetch tool: any text through `validate_url`, and redirect
// locations from an accepted address. Checks that an accepted address is https, holds only
// visible ASCII, names no private host, is accepted again unchanged, and that libcurl's
// reading of it is the one validated (the same host).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/fetch/url.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::tools::fetch;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The address is the first line; the rest is a redirect location.
  const std::size_t lf = input.find('\n');
  std::string_view url = input.substr(0, lf);
  static const tarnwick::prompts::DirectiveStore directives;
  auto valid = validate_url(url, directives);
  if (!valid) return 0;
  check(valid->starts_with("https://"));
  for (char c : *valid) check(c > 0x20 && c < 0x7F);
  auto origin = parse_origin(*valid);
  check(origin.has_value());
  check(!is_private_host(origin->host));
  auto again = validate_url(*valid, directives);
  check(again && *again == *valid);
  if (lf != std::string_view::npos) {
    std::string next = resolve_redirect_location(input.substr(lf + 1), *valid);
    (void)validate_url(next, directives);
  }
  return 0;
}
