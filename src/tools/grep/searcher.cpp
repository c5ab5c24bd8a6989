/*
 * Searches one file at a time, fed in chunks, for a found flag, a count or printed lines.
 * `search_file` pushes what it reads; the first two bytes choose the decoding, and decoded text
 * gathers in `buf_`, where `process` searches the complete lines and `compact` drops what no later
 * context needs. Positions are offsets into `buf_`, so they are rebased when its front is erased.
 * `done_` ends the work early, on a settled answer, a NUL byte or full output. `finish` must
 * follow the last push, or an unterminated last line goes unsearched.
 */
#include "tools/grep/searcher.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "os/fd.hpp"
#include "text/text.hpp"

namespace tarnwick::tools::grep {

namespace {

const char* find_byte(const char* from, const char* to, char c) {
  return static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(to - from)));
}
const char* rfind_byte(const char* from, const char* to, char c) {
  return static_cast<const char*>(memrchr(from, c, static_cast<std::size_t>(to - from)));
}

std::size_t count_newlines(const char* from, const char* to) {
  return text::count_newlines(std::string_view(from, static_cast<std::size_t>(to - from)));
}

// How common a byte is in source text and prose, higher for more common: white space, then
// lower-case letters by their frequency in English, then the rest. Used to pick the byte of a
// literal that a byte scan meets least often.
int commonness(unsigned char b) {
  static constexpr std::string_view kByFrequency =
      " \n\tetaoinsrhldcumfpgwybvkxjqz_(),;.=\"0123456789-/*:'";
  std::size_t at = kByFrequency.find(static_cast<char>(b));
  // Scores run from 200 for a space to 149 for the list's last entry, so listed bytes rank above
  // capitals (100) and everything else (50), non-ASCII bytes included.
  if (at != std::string_view::npos) return 200 - static_cast<int>(at);
  if (b >= 'A' && b <= 'Z') return 100;
  return 50;
}

}  // namespace

// For "index" the rarest byte is `x`, so `rare_` is 4. The strict comparison keeps the first of
// equals.
Literal::Literal(std::string_view text) : text_(text) {
  for (std::size_t i = 0; i < text_.size(); ++i)
    if (commonness(static_cast<unsigned char>(text_[i])) <
        commonness(static_cast<unsigned char>(text_[rare_])))
      rare_ = i;
}

const char* Literal::find(const char* from, const char* to) const {
  const std::size_t n = text_.size();
  if (n == 0 || static_cast<std::size_t>(to - from) < n) return nullptr;
  const char rare = text_[rare_];
  // The rare byte can only stand where a whole occurrence still fits.
  const char* scan = from + rare_;
  // `last` is inclusive, hence the + 1 in the length below. For "index" in "an index" the scan
  // covers offsets 4 to 7, meets `x` at 7 and compares from 3.
  const char* last = to - (n - rare_);
  while (scan <= last) {
    auto hit = static_cast<const char*>(
        std::memchr(scan, rare, static_cast<std::size_t>(last - scan + 1)));
    if (!hit) return nullptr;
    const char* start = hit - rare_;
    if (std::memcmp(start, text_.data(), n) == 0) return start;
    scan = hit + 1;
  }
  return nullptr;
}

ContentOutput ContentOutput::for_page(std::uint64_t head_limit, std::uint64_t offset) {
  ContentOutput output;
  if (head_limit == 0) {
    output.byte_cap = kContentCeiling;
    return output;
  }
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  std::uint64_t cap = head_limit > kMax - offset ? kMax : head_limit + offset;
  // One line more than the page needs, so that paging can tell that more remained: limit 10 and
  // offset 5 stop at 16 lines, leaving 11 after the offset. Both additions saturate rather than
  // wrap.
  output.line_cap = cap == kMax ? kMax : cap + 1;
  return output;
}

void ContentOutput::add_line(std::string_view line) {
  text.append(line);
  text.push_back('\n');
  // Line feeds inside `line`, as a file name may hold, count too, so `lines` agrees with the split
  // made when paging. The caps are checked after appending, so the text can pass `byte_cap` by
  // part of its last line.
  lines += 1 + count_newlines(line.data(), line.data() + line.size());
  if ((line_cap != 0 && lines >= line_cap) || (byte_cap != 0 && text.size() >= byte_cap))
    full = true;
}

FileSearch::FileSearch(const RE2& re, const FileSettings& settings, std::string_view name,
                       ContentOutput* output)
    : re_(re), settings_(settings), name_(name), output_(output), literal_(settings.literal) {
  // Only content mode prints context; with zeros here `compact` keeps no searched lines for the
  // other modes.
  if (settings_.mode != SearchMode::Content) {
    settings_.before = 0;
    settings_.after = 0;
  }
}

// Needed before another file, since `push` refuses data once `done_` is set. Lines count from 1,
// so a `last_printed_` of 0 means nothing is printed yet. The output is left alone and goes on
// growing from file to file.
void FileSearch::reset(std::string_view name) {
  name_ = name;
  done_ = false;
  finished_ = false;
  found_ = false;
  count_ = 0;
  nul_offset_ = kNoNul;
  encoding_ = Encoding::Unknown;
  sniff_.clear();
  odd_byte_ = -1;
  high_ = 0;
  decoded_ = 0;
  buf_.clear();
  searched_ = 0;
  kept_lines_ = 0;
  line_searched_ = 1;
  cursor_pos_ = 0;
  cursor_line_ = 1;
  last_printed_ = 0;
  after_left_ = 0;
  next_after_pos_ = 0;
}

// ---- decoding ----

bool FileSearch::push(std::string_view raw) {
  if (done_) return false;
  if (encoding_ != Encoding::Unknown) {
    decode(raw);
    return !done_;
  }
  // The first two bytes decide the encoding; they usually come in the first chunk.
  std::string_view data = raw;
  // A first chunk of one byte waits here for its neighbour; if none comes, `finish` searches it as
  // plain text.
  if (!sniff_.empty() || raw.size() < 2) {
    sniff_.append(raw);
    if (sniff_.size() < 2) return true;
    data = sniff_;
  }
  auto b0 = static_cast<unsigned char>(data[0]);
  auto b1 = static_cast<unsigned char>(data[1]);
  if (b0 == 0xFF && b1 == 0xFE) {
    encoding_ = Encoding::Utf16LE;
    data.remove_prefix(2);
  } else if (b0 == 0xFE && b1 == 0xFF) {
    encoding_ = Encoding::Utf16BE;
    data.remove_prefix(2);
  } else {
    encoding_ = Encoding::Plain;
  }
  decode(data);  // never touches `sniff_`
  sniff_.clear();
  return !done_;
}

void FileSearch::decode(std::string_view raw) {
  if (encoding_ == Encoding::Plain) {
    feed(raw);
    return;
  }
  transcode(raw);
  feed(utf16_);
}

// `utf16_` receives UTF-8. Code units and surrogate pairs may be split between chunks, so
// `odd_byte_` and `high_` carry the first halves over. D83D then DE00 gives 0x10000 + (0x3D << 10)
// + 0x200 = 0x1F600.
void FileSearch::transcode(std::string_view raw) {
  utf16_.clear();
  const bool little = encoding_ == Encoding::Utf16LE;
  auto unit_of = [little](unsigned char a, unsigned char b) {
    return static_cast<char16_t>(little ? (a | (b << 8)) : ((a << 8) | b));
  };
  auto emit = [this](char16_t unit) {
    if (high_ != 0) {
      char16_t high = high_;
      high_ = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        char32_t c = 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00);
        text::append_utf8(utf16_, c);
        return;
      }
      text::append_utf8(utf16_, text::kReplacement);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_ = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      text::append_utf8(utf16_, text::kReplacement);
    } else {
      text::append_utf8(utf16_, unit);
    }
  };
  std::size_t i = 0;
  if (odd_byte_ >= 0 && !raw.empty()) {
    emit(unit_of(static_cast<unsigned char>(odd_byte_), static_cast<unsigned char>(raw[0])));
    odd_byte_ = -1;
    i = 1;
  }
  for (; i + 1 < raw.size(); i += 2)
    emit(unit_of(static_cast<unsigned char>(raw[i]), static_cast<unsigned char>(raw[i + 1])));
  if (i < raw.size()) odd_byte_ = static_cast<unsigned char>(raw[i]);
}

void FileSearch::feed(std::string_view decoded) {
  if (done_ || decoded.empty()) return;
  const char* nul = find_byte(decoded.data(), decoded.data() + decoded.size(), '\0');
  if (nul) {
    auto before = static_cast<std::size_t>(nul - decoded.data());
    nul_offset_ = decoded_ + before;
    buf_.append(decoded.substr(0, before));
    // The NUL acts as the end of the file: a partial line before it is searched too. The notice
    // follows only where this file has printed something.
    process(true);
    if (settings_.mode == SearchMode::Content && last_printed_ > 0 && !output_->full) {
      output_->add_line(nul_notice(name_, nul_offset_));
    }
    done_ = true;
    return;
  }
  decoded_ += decoded.size();
  buf_.append(decoded);
  process(false);
}

void FileSearch::finish() {
  if (finished_) return;
  finished_ = true;
  if (done_) return;
  if (encoding_ == Encoding::Unknown) {
    encoding_ = Encoding::Plain;
    std::string first = std::move(sniff_);
    feed(first);
  } else if (encoding_ != Encoding::Plain) {
    utf16_.clear();
    // A dangling byte and a high surrogate without its partner each leave one replacement
    // character, so with both there are two.
    if (odd_byte_ >= 0 || high_ != 0) text::append_utf8(utf16_, text::kReplacement);
    if (odd_byte_ >= 0 && high_ != 0) text::append_utf8(utf16_, text::kReplacement);
    odd_byte_ = -1;
    high_ = 0;
    feed(utf16_);
  }
  if (done_) return;
  process(true);
  done_ = true;
}

// ---- searching ----

void FileSearch::process(bool eof) {
  if (done_) return;
  const char* base = buf_.data();
  const char* last_nl = rfind_byte(base + searched_, base + buf_.size(), '\n');
  // The region leaves out its last line feed, and `terminated` says whether there is one. From
  // "ab\ncd" a normal call searches up to 2 and keeps "cd" waiting; at the end of the file the
  // region runs to 5, unterminated.
  std::size_t region_end;
  bool terminated;
  if (eof && buf_.size() > (last_nl ? static_cast<std::size_t>(last_nl - base) + 1 : searched_)) {
    region_end = buf_.size();
    terminated = false;
  } else if (last_nl) {
    region_end = static_cast<std::size_t>(last_nl - base);
    terminated = true;
  } else {
    return;  // no complete line yet
  }
  cursor_pos_ = searched_;
  cursor_line_ = line_searched_;
  search_region(searched_, region_end, terminated);
  if (done_) return;
  // Context owed past this region's end stays in `after_left_` for the next one; what lies inside
  // must be printed before `compact` can erase it.
  flush_after(~std::uint64_t{0}, region_end, terminated);
  if (done_) return;

  std::size_t new_searched = terminated ? region_end + 1 : region_end;
  std::uint64_t region_lines = 0;
  if (settings_.mode == SearchMode::Content) {
    region_lines = static_cast<std::uint64_t>(count_newlines(base + searched_, base + region_end) +
                                              (terminated ? 1 : 0));
    line_searched_ += region_lines;
  }
  compact(new_searched, region_lines);
}

// Drops what no later line can need: everything but the last `before` complete lines.
void FileSearch::compact(std::size_t new_searched, std::uint64_t region_lines) {
  // Complete lines now at the front of `buf_`. With `before` 2, two kept lines and three new ones
  // make five, so the first three go.
  std::uint64_t lines = kept_lines_ + region_lines;
  std::size_t keep_from = new_searched;
  if (settings_.before > 0) {
    keep_from = 0;
    if (lines > settings_.before) {
      std::uint64_t drop = lines - settings_.before;
      const char* base = buf_.data();
      const char* end = base + new_searched;
      const char* p = base;
      for (std::uint64_t k = 0; k < drop && p < end; ++k) {
        const char* nl = find_byte(p, end, '\n');
        if (!nl) break;
        p = nl + 1;
      }
      keep_from = static_cast<std::size_t>(p - base);
      lines = settings_.before;
    }
  } else {
    lines = 0;
  }
  kept_lines_ = lines;
  buf_.erase(0, keep_from);
  searched_ = new_searched - keep_from;
  next_after_pos_ = next_after_pos_ >= keep_from ? next_after_pos_ - keep_from : 0;
}

void FileSearch::search_region(std::size_t start, std::size_t end, bool terminated) {
  const char* base = buf_.data();
  re2::StringPiece whole(base, buf_.size());
  re2::StringPiece m;
  std::size_t pos = start;
  if (!settings_.literal.empty()) {
    // Only a line holding the literal can match: find it, then try the regex on its line.
    while (!done_ && pos < end) {
      const char* hit = literal_.find(base + pos, base + end);
      if (!hit) return;
      auto at = static_cast<std::size_t>(hit - base);
      const char* nl_before = rfind_byte(base + pos, base + at, '\n');
      std::size_t line_start = nl_before ? static_cast<std::size_t>(nl_before - base) + 1 : pos;
      std::size_t line_end = line_end_at(at, end);
      if (re_.Match(whole, line_start, line_end, RE2::UNANCHORED, &m, 1))
        on_match(line_start, line_end, static_cast<std::size_t>(m.data() - base), end);
      pos = line_end + 1;
    }
    return;
  }
  // `pos` is always a line start. With a terminator a line (an empty one) may start at the
  // region's end; without one the file's last line is not empty and ends there.
  while (!done_ && (pos < end || (pos == end && terminated))) {
    // With `never_nl` a match stays inside one line, so the line around its start holds it whole.
    // The search goes on from the next line, so a line with several matches is reported once.
    if (!re_.Match(whole, pos, end, RE2::UNANCHORED, &m, 1)) break;
    auto ms = static_cast<std::size_t>(m.data() - base);
    const char* nl_before = rfind_byte(base + pos, base + ms, '\n');
    std::size_t line_start = nl_before ? static_cast<std::size_t>(nl_before - base) + 1 : pos;
    std::size_t line_end = line_end_at(ms, end);
    on_match(line_start, line_end, ms, end);
    pos = line_end + 1;
  }
}

std::size_t FileSearch::line_end_at(std::size_t pos, std::size_t region_end) const {
  const char* base = buf_.data();
  const char* nl = find_byte(base + pos, base + region_end, '\n');
  return nl ? static_cast<std::size_t>(nl - base) : region_end;
}

void FileSearch::on_match(std::size_t line_start, std::size_t line_end, std::size_t match_start,
                          std::size_t region_end) {
  std::string_view line(buf_.data() + line_start, line_end - line_start);
  // A matching line that is not valid UTF-8 ends the file: files mode then reports nothing found,
  // count mode keeps the matches counted before it.
  switch (settings_.mode) {
    case SearchMode::Files:
      found_ = text::is_valid_utf8(line);
      done_ = true;
      return;
    case SearchMode::Count:
      if (!text::is_valid_utf8(line)) {
        done_ = true;
        return;
      }
      ++count_;
      return;
    case SearchMode::Content:
      break;
  }
  std::uint64_t number = line_number_at(line_start);
  // Context owed by the previous match comes first, stopping short of this line so that it is
  // printed as a match, not as context.
  flush_after(number - 1, region_end, true);
  if (done_) return;

  std::uint64_t first = number - std::min<std::uint64_t>(settings_.before, number - 1);
  first = std::max(first, last_printed_ + 1);
  // The lines before this one, found by walking back from its start.
  std::vector<std::size_t> starts;
  std::size_t at = line_start;
  const char* base = buf_.data();
  for (std::uint64_t k = first; k < number && at > 0; ++k) {
    // `at - 1` passes over the line feed that ends the previous line, so the search finds the one
    // before it.
    const char* nl = rfind_byte(base, base + at - 1, '\n');
    at = nl ? static_cast<std::size_t>(nl - base) + 1 : 0;
    starts.push_back(at);
  }
  print_separator_if_gap(number - starts.size());
  // `starts` runs from the nearest line backwards, so it is walked from its end to print in file
  // order: entry `k` is line `number - 1 - k`.
  for (std::size_t k = starts.size(); k-- > 0 && !done_;) {
    std::size_t s = starts[k];
    std::size_t e = line_end_at(s, line_start);
    print_line('-', number - 1 - k, s, e, 0);
  }
  if (done_) return;
  print_line(':', number, line_start, line_end, match_start - line_start + 1);
  last_printed_ = number;
  // Set anew, not added to, so overlapping contexts merge.
  after_left_ = settings_.after;
  next_after_pos_ = line_end + 1;
}

std::uint64_t FileSearch::line_number_at(std::size_t pos) {
  const char* base = buf_.data();
  // Counts on from the last position asked for, so positions must not go backwards within a
  // region; `process` moves the cursor to each region's start.
  cursor_line_ += count_newlines(base + cursor_pos_, base + pos);
  cursor_pos_ = pos;
  return cursor_line_;
}

// Prints the after-context lines still owed that lie in the region, up to `through_line`.
void FileSearch::flush_after(std::uint64_t through_line, std::size_t region_end, bool terminated) {
  while (after_left_ > 0 && !done_ && last_printed_ < through_line) {
    std::size_t s = next_after_pos_;
    // With a terminator an empty line can start exactly at `region_end`. A line that has not
    // arrived yet leaves the debt for a later call.
    bool exists = terminated ? s <= region_end : s < region_end;
    if (!exists || s < searched_) return;
    std::size_t e = line_end_at(s, region_end);
    print_line('-', last_printed_ + 1, s, e, 0);
    ++last_printed_;
    --after_left_;
    next_after_pos_ = e + 1;
  }
}

void FileSearch::print_separator_if_gap(std::uint64_t first_line) {
  bool context = settings_.before > 0 || settings_.after > 0;
  if (!context || last_printed_ == 0 || first_line <= last_printed_ + 1) return;
  output_->add_line("--");
  if (output_->full) done_ = true;
}

std::uint64_t FileSearch::further_matches(std::size_t start, std::size_t end,
                                          std::size_t cut) const {
  re2::StringPiece whole(buf_.data(), buf_.size());
  re2::StringPiece m;
  std::uint64_t n = 0;
  std::size_t pos = start;
  while (pos <= end && re_.Match(whole, pos, end, RE2::UNANCHORED, &m, 1)) {
    auto ms = static_cast<std::size_t>(m.data() - buf_.data());
    // A match that begins inside the preview is not counted, even where it runs past the cut.
    if (ms >= cut) ++n;
    // An empty match must step one byte, or the loop would find it again for ever.
    pos = m.empty() ? ms + 1 : ms + m.size();
  }
  return n;
}

void FileSearch::print_line(char sep, std::uint64_t number, std::size_t start, std::size_t end,
                            std::size_t column) {
  if (done_) return;
  std::string& out = line_buf_;
  out.assign(name_);
  out.push_back(sep);
  // Matches read `name:12:5:text` and context lines `name-11-text`; without line numbers a match
  // still carries its column.
  if (settings_.line_numbers) {
    fmt::format_to(std::back_inserter(out), "{}", number);
    out.push_back(sep);
  }
  if (sep == ':') {
    fmt::format_to(std::back_inserter(out), "{}", column);
    out.push_back(':');
  }
  std::string_view line(buf_.data() + start, end - start);
  if (line.size() <= kPreviewBytes) {
    out.append(line);
  } else {
    std::string_view preview = text::cut_bytes(line, kPreviewBytes);
    out.append(preview);
    std::uint64_t more = sep == ':' ? further_matches(start, end, start + preview.size()) : 0;
    if (more == 0) {
      out.append(" [... omitted end of long line]");
    } else {
      fmt::format_to(std::back_inserter(out), " [... {} more {}]", more,
                     more == 1 ? "match" : "matches");
    }
  }
  output_->add_line(out);
  if (output_->full) done_ = true;
}

// ---- files ----

std::string nul_notice(std::string_view name, std::uint64_t offset) {
  return fmt::format(
      "{}: search stopped at a NUL byte (\\0) at offset {}; the rest of the file is not shown",
      name, offset);
}

// False means only that `stop` was raised, and then `finish` is not called. True also covers a
// file that could not be opened or is not a regular one. `search` must already be reset for this
// file.
bool search_file(const CorpusFile& file, FileSearch& search, const std::atomic<bool>& stop,
                 std::string& chunk) {
  // Non-blocking, so a file that turned into a FIFO since the walk cannot hang the open.
  os::Fd fd(file.open(O_RDONLY | O_NOCTTY | O_NONBLOCK));
  if (!fd) return true;
  struct stat st{};
  // Checked on the open descriptor, so the test is about the very file that is read.
  if (os::fstat(fd.get(), st) != 0 || !S_ISREG(st.st_mode)) return true;
  if (chunk.size() < kReadChunk) chunk.resize(kReadChunk);
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return false;
    const ssize_t n = os::read(fd.get(), chunk.data(), chunk.size());
    // An error ends it like the end: what was read stays searched, the rest is lost to it.
    if (n <= 0) break;
    if (!search.push(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) break;
  }
  search.finish();
  return true;
}

}  // namespace tarnwick::tools::grep
