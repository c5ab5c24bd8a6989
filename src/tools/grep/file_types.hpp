// The grep tool's table of file types: a name and the globs of its files (data file
// `tools/grep_types.json`, compiled in). A `type` argument selects one entry; a file is of
// that type when one of its globs admits it (the globs name files, not paths).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tools/grep/glob.hpp"

namespace tarnwick::tools::grep {

class FileType {
 public:
  // The type named `name` (exactly), or an error listing the known names.
  static std::expected<FileType, std::string> select(std::string_view name);
  // The known type names, sorted.
  static std::vector<std::string> names();

  bool matches(std::string_view relative) const;

 private:
  std::vector<Glob> globs_;
};

}  // namespace tarnwick::tools::grep
