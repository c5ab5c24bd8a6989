// The files a grep call searches: the regular files under the search root, in the order the
// walk meets them, narrowed by the `glob` and `type` arguments, each with its display name.
//
// The walk follows no links, reads no ignore file and skips nothing hidden; unreadable
// directories and entries that are not regular files by their own type are passed over. A root
// that is itself a regular file is the whole corpus, whatever the filters say. The corpus is
// walked while it is searched, so a search that has collected enough stops the walk too.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/grep/file_types.hpp"
#include "tools/grep/glob.hpp"

namespace tarnwick::tools::grep {

struct CorpusFile {
  const std::filesystem::path& path;  // the full path
  std::string_view display;           // under the working directory when it lies there
  // The file as the walk met it: its name in the open directory `dir_fd`, so a path longer
  // than the system takes is still opened (AT_FDCWD and the full path outside a walk).
  int dir_fd = AT_FDCWD;
  const char* name = nullptr;

  // openat(2) of the file with `flags` (O_CLOEXEC added); the descriptor or -1 with errno.
  int open(int flags) const;
};

// The display name of `path`: with `working_dir` stripped from its front when the path lies
// under it, otherwise whole; invalid UTF-8 becomes U+FFFD.
std::string display_name(std::string_view path, std::string_view working_dir);

class Corpus {
 public:
  // The files under `root`, named relative to `working_dir`.
  static Corpus walk(std::filesystem::path working_dir, std::filesystem::path root,
                     std::optional<Glob> glob, std::optional<FileType> type);
  // A fixed list of (full path, display name) pairs.
  static Corpus of_files(std::vector<std::pair<std::filesystem::path, std::string>> files);

  // Calls `visit` for each file in order until it answers false or `stop` is set (read before
  // each entry).
  void for_each(const std::atomic<bool>& stop,
                const std::function<bool(const CorpusFile&)>& visit) const;

  struct Filters {
    std::optional<Glob> glob;
    std::optional<FileType> type;
  };

 private:
  std::filesystem::path working_dir_;
  std::filesystem::path root_;
  Filters filters_;
  std::optional<std::vector<std::pair<std::filesystem::path, std::string>>> files_;
};

}  // namespace tarnwick::tools::grep
