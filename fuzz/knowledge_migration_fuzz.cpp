// Knowledge migration: any input as a legacy memory.jsonl, line by line through the record
// reader and then as a whole store opened by `Knowledge::load`. Checks that nothing crashes,
// that an opened store lists only pages it can read, and that opening it again (from the pages
// the migration wrote) gives the same index.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "agents/knowledge/open.hpp"
#include "agents/knowledge/store.hpp"
#include "persistence/persistence.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::knowledge;

void check(bool ok) {
  if (!ok) std::abort();
}

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("tarnwick-fuzz-migration-" + std::to_string(::getpid()));
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::string_view rest = input;;) {
    const std::size_t lf = rest.find('\n');
    (void)read_legacy_line(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }

  std::error_code ec;
  std::filesystem::remove_all(scratch(), ec);
  std::filesystem::create_directories(scratch(), ec);
  check(persistence::write_atomic(scratch() / "memory.jsonl", input).has_value());
  auto store = Knowledge::load(scratch());
  if (store) {
    auto pages = (*store)->pages().get_all();
    check(pages.has_value());
    const std::string index = (*store)->full_index();
    auto reopened = Knowledge::load(scratch());
    check(reopened.has_value());
    check((*reopened)->full_index() == index);
  }
  std::filesystem::remove_all(scratch(), ec);
  return 0;
}
