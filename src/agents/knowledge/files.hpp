// File-system helpers of the knowledge store (internal): the page-file name rule, the real
// location of a path and the containment test that keeps reads and deletions inside the
// store, and a directory listing over a descriptor.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "persistence/persistence.hpp"

namespace tarnwick::knowledge::files {

// True when the name's extension is exactly "md" (a name whose only dot leads has none).
bool has_md_extension(std::string_view name);

// The path with every symbolic link resolved (realpath), or the OS error.
std::expected<std::string, IoError> real_path(const std::filesystem::path& path);

// True when `path` is `root` or lies below it (both real paths).
bool within(std::string_view root, std::string_view path);

// Reads a whole file as UTF-8 text: the read's error, or "stream did not contain valid
// UTF-8".
std::expected<std::string, IoError> read_text(const std::filesystem::path& path);

// An open directory listed entry by entry ("." and ".." skipped). Owns its descriptor.
class Listing {
 public:
  // Opens `path` (following links) as a directory.
  static std::expected<Listing, IoError> open(const std::filesystem::path& path);
  // Opens the entry `name` of the directory `parent` (following links) as a directory.
  static std::expected<Listing, IoError> open_at(int parent, const char* name);

  Listing(Listing&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  Listing& operator=(Listing&&) = delete;
  Listing(const Listing&) = delete;
  ~Listing();

  int fd() const;
  // The directory's own identity.
  std::expected<struct stat, IoError> identity() const;
  // The next entry's name; none at the end; the OS error when reading fails.
  std::expected<std::optional<std::string>, IoError> next();

 private:
  explicit Listing(DIR* dir) : dir_(dir) {}
  // Takes over a descriptor just opened (negative: the open's errno).
  static std::expected<Listing, IoError> adopt(int fd);
  DIR* dir_;
};

}  // namespace tarnwick::knowledge::files
