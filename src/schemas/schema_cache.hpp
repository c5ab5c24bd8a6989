// SchemaCache: compiled schemas by their canonical text (compact JSON, keys sorted), so that
// the tasks of a session read back from disk, which mostly share a handful of schemas, share
// one compiled copy each instead of compiling one per task.
//
// It also remembers the last few schemas as they were written in records (`kWritten` texts,
// exact bytes): a record reader whose unread text starts with one takes that schema without
// reading the text into a document at all, which for a session of many tasks is most of the
// work and most of the short-lived memory of reading its records.
//
// Bounded: at most `kEntries` schemas, none whose text is longer than `kLongestText`
// (a longer one is compiled every time); when full, the schema cached first goes first.
// Refusals are never cached. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "json/value.hpp"
#include "schemas/schema.hpp"

namespace tarnwick::schemas {

class SchemaCache {
 public:
  static constexpr std::size_t kEntries = 256;
  static constexpr std::size_t kLongestText = 64 * 1024;
  static constexpr std::size_t kWritten = 8;

  // The one the process shares.
  static SchemaCache& shared();

  // The compiled schema of `document`: the cached one when its text was compiled before.
  std::expected<SchemaPtr, SchemaParseError> get(const Json& document);

  // The schema written as the first remembered text that `take(text)` accepts, or null.
  // `take` runs under the cache's lock: it must not call the cache.
  SchemaPtr find_written(const std::function<bool(std::string_view)>& take) const;
  // Remembers that `text` is how `schema` was written (the newest first; the oldest goes).
  void add_written(std::string_view text, SchemaPtr schema);

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SchemaPtr> by_text_;  // under mutex_
  std::deque<std::string> order_;                       // cached first, first
  struct Written {
    std::string text;
    SchemaPtr schema;
  };
  std::deque<Written> written_;  // newest first
};

}  // namespace tarnwick::schemas
