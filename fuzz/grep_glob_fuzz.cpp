// The grep tool's gitignore-style glob: any pattern compiled, then matched against paths from
// the input. Checks that neither step crashes or runs away, and that a glob compiles to the
// same regular expression every time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/grep/glob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The glob is the first line; every further line is a path to match.
  const std::size_t lf = input.find('\n');
  std::string_view glob = input.substr(0, lf);
  auto compiled = tarnwick::tools::grep::Glob::compile(glob);
  if (!compiled) return 0;
  auto again = tarnwick::tools::grep::Glob::compile(glob);
  if (!again || again->regex() != compiled->regex()) std::abort();
  if (lf == std::string_view::npos) return 0;
  std::string_view rest = input.substr(lf + 1);
  while (true) {
    const std::size_t next = rest.find('\n');
    (void)compiled->matches(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return 0;
}
