// The line-oriented search of one file, fed in chunks.
//
// Bytes pass three stages: a byte-order mark of UTF-16 (either order) turns the rest of the
// file into UTF-8 (unpaired halves become U+FFFD; every other file is searched as it is, a
// UTF-8 mark included); the first NUL byte ends the file after the text before it; complete
// lines are then searched with RE2 over the whole run of lines at once, and each match is
// mapped to its line. Only the last incomplete line and the lines that before-context may
// still show are kept between chunks.
//
// Modes: `Files` stops at the first matching line (found when that line is valid UTF-8);
// `Count` counts matching lines and stops at one that is not valid UTF-8; `Content` prints
// match lines ("name:line:column:text"), context lines ("name-line-text"), "--" between
// groups that are not adjacent, previews of long lines and a notice after a match in a file
// that stopped at a NUL byte, into an output shared by the files of one search, which ends the
// search once it holds enough lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "tools/grep/corpus.hpp"

namespace tarnwick::tools::grep {

inline constexpr std::size_t kPreviewBytes = 250;
inline constexpr std::size_t kReadChunk = 64 * 1024;
// What an unlimited content page holds at most: 64 MiB of output.
inline constexpr std::size_t kContentCeiling = std::size_t{64} << 20;

enum class SearchMode { Files, Count, Content };

// The line printed after a file's matches when its search stopped at a NUL byte.
std::string nul_notice(std::string_view name, std::uint64_t offset);

struct FileSettings {
  SearchMode mode = SearchMode::Files;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  bool line_numbers = true;
  // A literal every match contains (see `required_literal`), or "": only the lines holding it
  // are given to the regular expression. Must outlive the search.
  std::string_view literal;
};

// The printed lines of one content search. Full once `line_cap` lines exist (0: no cap) or the
// text holds `byte_cap` bytes (0: no cap).
struct ContentOutput {
  std::string text;
  std::uint64_t lines = 0;
  std::uint64_t line_cap = 0;
  std::size_t byte_cap = 0;
  bool full = false;

  // The caps for a page of `head_limit` lines after `offset`: one line more than they need,
  // or, for an unlimited page (0), the ceiling of `kContentCeiling` bytes.
  static ContentOutput for_page(std::uint64_t head_limit, std::uint64_t offset);

  // Appends `line` and a line feed; a line feed inside `line` counts as a line too.
  void add_line(std::string_view line);
};

// A literal searched for with the byte scan of the C library: the literal's least common byte
// is found first, then the literal around it is compared.
class Literal {
 public:
  explicit Literal(std::string_view text);
  // The first occurrence in [from, to), or null.
  const char* find(const char* from, const char* to) const;

 private:
  std::string_view text_;
  std::size_t rare_ = 0;
};

class FileSearch {
 public:
  // `output` is used in content mode only; `re`, `name` and `output` must outlive the search.
  FileSearch(const RE2& re, const FileSettings& settings, std::string_view name,
             ContentOutput* output);

  // Starts over on another file named `name`, keeping the buffers' memory.
  void reset(std::string_view name);

  // Feeds the next raw bytes of the file; false once the search wants no more.
  bool push(std::string_view raw);
  // The file has ended. Idempotent; also safe after `push` said false.
  void finish();

  bool found() const { return found_; }
  std::uint64_t count() const { return count_; }
  bool stopped_at_nul() const { return nul_offset_ != kNoNul; }
  std::uint64_t nul_offset() const { return nul_offset_; }

 private:
  enum class Encoding { Unknown, Plain, Utf16LE, Utf16BE };
  static constexpr std::uint64_t kNoNul = ~std::uint64_t{0};

  void decode(std::string_view raw);
  void transcode(std::string_view raw);
  void feed(std::string_view decoded);
  void process(bool eof);
  void search_region(std::size_t start, std::size_t end, bool terminated);
  void on_match(std::size_t line_start, std::size_t line_end, std::size_t match_start,
                std::size_t region_end);
  void compact(std::size_t new_searched, std::size_t region_lines);

  // Content printing.
  std::uint64_t line_number_at(std::size_t pos);
  std::size_t line_end_at(std::size_t pos, std::size_t region_end) const;
  void flush_after(std::uint64_t through_line, std::size_t region_end, bool terminated);
  void print_line(char sep, std::uint64_t number, std::size_t start, std::size_t end,
                  std::size_t column);
  void print_separator_if_gap(std::uint64_t first_line);
  std::uint64_t further_matches(std::size_t start, std::size_t end, std::size_t cut) const;

  const RE2& re_;
  FileSettings settings_;
  std::string_view name_;
  ContentOutput* output_;
  Literal literal_;

  bool done_ = false;
  bool finished_ = false;
  bool found_ = false;
  std::uint64_t count_ = 0;
  std::uint64_t nul_offset_ = kNoNul;

  Encoding encoding_ = Encoding::Unknown;
  std::string sniff_;
  std::string utf16_;  // transcoded output of one chunk
  int odd_byte_ = -1;  // a code unit's first byte, waiting for its second
  char16_t high_ = 0;  // a high surrogate waiting for its low half
  std::uint64_t decoded_ = 0;

  // [0, searched_): lines kept for before-context; [searched_, size): not yet searched.
  std::string buf_;
  std::size_t searched_ = 0;
  std::uint64_t kept_lines_ = 0;
  std::uint64_t line_searched_ = 1;  // number of the line that starts at `searched_`
  std::size_t cursor_pos_ = 0;       // a line start in the region being searched, and its number
  std::uint64_t cursor_line_ = 1;

  std::uint64_t last_printed_ = 0;  // 0: nothing printed yet in this file
  std::uint64_t after_left_ = 0;
  std::size_t next_after_pos_ = 0;  // start of line last_printed_ + 1 while after_left_ > 0
  std::string line_buf_;
};

// Reads the regular corpus file in chunks of `kReadChunk` bytes through `chunk` (a buffer
// the caller keeps from file to file) into `search`; a file that cannot be opened or is not a
// regular file contributes nothing. `stop` is read before each chunk. True when the search ran
// to its own end, false when the stop flag cut it short.
bool search_file(const CorpusFile& file, FileSearch& search, const std::atomic<bool>& stop,
                 std::string& chunk);

}  // namespace tarnwick::tools::grep
