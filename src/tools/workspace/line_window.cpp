#include "tools/workspace/line_window.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "text/text.hpp"

namespace tarnwick::tools::workspace {

namespace {

// The smallest ceiling: room for a line's number, column and tab, and a few bytes of text.
constexpr std::size_t kMinCeiling = 64;

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

}  // namespace

LineWindow::LineWindow(const Window& args, std::size_t ceiling)
    : first_(args.offset == 0 ? 0 : args.offset - 1),
      limit_(args.limit),
      length_(args.length),
      ceiling_(ceiling < kMinCeiling ? kMinCeiling : ceiling) {
  if (args.column) column_start_ = *args.column == 0 ? 0 : *args.column - 1;
}

void LineWindow::feed(std::string_view bytes) {
  if (done_) return;
  // Lines before the window are only counted, undecoded: a line feed is never part of a
  // character, and the decoding starts again at the window's first line.
  if (!in_window() && carry_.empty()) {
    bytes = skip_lines(bytes);
    if (bytes.empty()) return;
  }
  // A held-back character ends at the first byte that starts another one, or at four bytes
  // (no sequence is longer); until then it may go on in the next piece.
  if (!carry_.empty()) {
    std::size_t j = 0;
    while (j < bytes.size() && carry_.size() + j < 4 && is_continuation(bytes[j])) ++j;
    carry_.append(bytes.substr(0, j));
    bytes.remove_prefix(j);
    if (bytes.empty() && carry_.size() < 4) return;
    const std::string held = std::move(carry_);
    carry_.clear();
    decode_and_consume(held);
    if (done_) return;
  }
  // Hold back a character that may be incomplete: one whose first byte lies within the last
  // three. Decoding each piece on its own then replaces exactly what decoding the whole would,
  // since an ill-formed subpart never reaches past a byte that starts a character.
  std::size_t cut = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if (b < 0x80) break;  // complete
    if (b >= 0xC0) {
      cut = bytes.size() - back;
      break;
    }
  }
  decode_and_consume(bytes.substr(0, cut));
  if (!done_) carry_.assign(bytes.substr(cut));
}

std::string_view LineWindow::skip_lines(std::string_view bytes) {
  const std::uint64_t need = first_ - line_;
  const std::uint64_t feeds = text::count_newlines(bytes);
  if (feeds < need) {
    line_ += feeds;
    return {};
  }
  // The window starts in these bytes: find its first line.
  while (line_ < first_) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    bytes.remove_prefix(static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) + 1);
    ++line_;
  }
  return bytes;
}

void LineWindow::finish() {
  if (done_) return;
  if (!carry_.empty()) {
    const std::string held = std::move(carry_);
    carry_.clear();
    decode_and_consume(held);
    if (done_) return;
  }
  // The last line, when the file does not end with a line feed; a carriage return at the very
  // end is no line end and stays.
  if (in_window() && !at_line_start_) {
    if (pending_cr_) {
      pending_cr_ = false;
      append("\r");
      if (done_) return;
    }
    end_line();
  }
  done_ = true;
}

void LineWindow::decode_and_consume(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return consume(bytes);
  const std::string decoded = text::lossy_utf8(bytes);
  consume(decoded);
}

void LineWindow::consume(std::string_view s) {
  while (!s.empty() && !done_) {
    if (!in_window()) {
      const void* nl = std::memchr(s.data(), '\n', s.size());
      if (!nl) return;
      s.remove_prefix(static_cast<std::size_t>(static_cast<const char*>(nl) - s.data()) + 1);
      ++line_;
      continue;
    }
    if (at_line_start_) {
      begin_line();
      if (done_) return;
    }
    const void* nl = std::memchr(s.data(), '\n', s.size());
    const std::size_t n =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s.data()) : s.size();
    std::string_view piece = s.substr(0, n);
    if (pending_cr_ && !piece.empty()) {
      // The carriage return held back was not the line's last byte after all.
      pending_cr_ = false;
      append("\r");
      if (done_) return;
    }
    if (nl) {
      if (piece.ends_with('\r')) piece.remove_suffix(1);
      pending_cr_ = false;  // one held back right before this line feed is dropped
      append(piece);
      if (done_) return;
      end_line();
      s.remove_prefix(n + 1);
    } else {
      if (piece.ends_with('\r')) {
        piece.remove_suffix(1);
        pending_cr_ = true;
      }
      append(piece);
      return;
    }
  }
}

void LineWindow::begin_line() {
  if (limit_ && taken_ == *limit_) {
    done_ = true;
    return;
  }
  line_out_start_ = out_.size();
  if (taken_ > 0) out_.push_back('\n');
  append_number(out_, line_ + 1);
  if (!column_start_) out_.push_back('\t');
  text_out_start_ = out_.size();
  line_pos_ = 0;
  slice_started_ = false;
  slice_ended_ = false;
  at_line_start_ = false;
}

void LineWindow::start_slice(std::uint64_t at) {
  slice_started_ = true;
  slice_start_ = at;
  out_.push_back(':');
  append_number(out_, at + 1);
  out_.push_back('\t');
  text_out_start_ = out_.size();
}

void LineWindow::append(std::string_view piece) {
  if (piece.empty()) return;
  const std::uint64_t p0 = line_pos_;
  line_pos_ += piece.size();
  if (!column_start_) {
    out_.append(piece);
    over_ceiling();
    return;
  }
  if (slice_ended_) return;
  std::size_t i = 0;
  if (!slice_started_) {
    // The slice starts at the first character start at or after the column.
    if (line_pos_ <= *column_start_) return;
    if (*column_start_ > p0) i = static_cast<std::size_t>(*column_start_ - p0);
    while (i < piece.size() && is_continuation(piece[i])) ++i;
    if (i == piece.size()) return;
    start_slice(p0 + i);
  }
  std::string_view rest = piece.substr(i);
  if (length_) {
    // It ends at the first character start at or after `length` bytes.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t at = p0 + i;  // where `rest` begins in the line
    const std::uint64_t end = *length_ > kMax - slice_start_ ? kMax : slice_start_ + *length_;
    std::size_t keep =
        end > at ? static_cast<std::size_t>(std::min<std::uint64_t>(end - at, rest.size())) : 0;
    while (keep < rest.size() && is_continuation(rest[keep])) ++keep;
    if (keep < rest.size()) {
      slice_ended_ = true;
      rest = rest.substr(0, keep);
    }
  }
  out_.append(rest);
  over_ceiling();
}

void LineWindow::end_line() {
  if (column_start_ && !slice_started_) start_slice(line_pos_);
  if (over_ceiling()) return;
  ++taken_;
  ++line_;
  at_line_start_ = true;
  pending_cr_ = false;
  if (limit_ && taken_ == *limit_) done_ = true;
}

bool LineWindow::over_ceiling() {
  if (out_.size() <= ceiling_) return false;
  done_ = true;
  if (taken_ > 0) {
    // Whole lines only: the one that does not fit is left out.
    out_.resize(line_out_start_);
    stop_ = Stop{Stop::Kind::Lines, line_ + 1, 0};
    return true;
  }
  // The first line alone passes the ceiling: it is cut, on a character boundary.
  std::size_t cut = text::floor_boundary(out_, ceiling_);
  if (cut < text_out_start_) cut = text_out_start_;
  out_.resize(cut);
  const std::uint64_t kept = cut - text_out_start_;
  const std::uint64_t from = column_start_ ? slice_start_ : 0;
  stop_ = Stop{Stop::Kind::LineCut, line_ + 1, from + kept + 1};
  return true;
}

}  // namespace tarnwick::tools::workspace
