// read_file's window, read forward: the file's bytes go in as they are read, in pieces of any
// size, and the numbered lines of the window come out, so a read takes only as much of the
// file as the window needs and holds no more than its output.
//
//   LineWindow window(Window{offset, limit, column, length}, kReadCeiling);
//   while (!window.done() && (n = read(...)) > 0) window.feed({buf, n});
//   window.finish();  // the end of the file (or of what was read)
//   use(window.output(), window.stop());
//
// The output is the one `files::format_lines` gives for the whole text decoded lossily (one
// U+FFFD per maximal ill-formed subpart), whatever the pieces: lines end at a line feed, a
// carriage return right before it is dropped, `offset`/`limit` select lines and
// `column`/`length` a byte slice of each (never splitting a character).
//
// The ceiling bounds the output. A line that would pass it is left out whole and the window
// stops before it (`Stop::Lines`); the first line of the output alone passing it is cut on a
// character boundary (`Stop::LineCut`), so one call never holds more than the ceiling plus a
// few bytes. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::tools::workspace {

// The lines asked for, as read_file's arguments give them.
struct Window {
  std::uint64_t offset = 1;             // 1-based first line (0 reads as 1)
  std::optional<std::uint64_t> limit;   // lines; to the end when absent
  std::optional<std::uint64_t> column;  // 1-based byte where each line's slice starts
  std::optional<std::uint64_t> length;  // most bytes per slice
};

class LineWindow {
 public:
  // Why the window ended before its last line.
  struct Stop {
    enum class Kind {
      Lines,    // lines from `line` on were left out: the next would pass the ceiling
      LineCut,  // line `line` was cut; its bytes from `column` on were left out
    };
    Kind kind = Kind::Lines;
    std::uint64_t line = 0;    // 1-based
    std::uint64_t column = 0;  // 1-based byte in the decoded line (LineCut)
    bool operator==(const Stop&) const = default;
  };

  LineWindow(const Window& window, std::size_t ceiling);

  // The next bytes of the file. Ignored once `done()`.
  void feed(std::string_view bytes);
  // The file ends here: what is held back (an incomplete character, a carriage return, the
  // last line without a line feed) is settled.
  void finish();

  // True once nothing after this point can change the output: the window's lines are all
  // taken, or the ceiling ended it.
  bool done() const { return done_; }

  const std::string& output() const { return out_; }
  std::string take_output() { return std::move(out_); }
  const std::optional<Stop>& stop() const { return stop_; }

 private:
  std::string_view skip_lines(std::string_view bytes);  // what is left after the skipped lines
  void consume(std::string_view text);                  // decoded text
  void decode_and_consume(std::string_view bytes);
  bool in_window() const { return line_ >= first_; }
  void begin_line();
  void append(std::string_view piece);  // bytes of the current window line
  void start_slice(std::uint64_t at);
  void end_line();
  bool over_ceiling();

  // The request.
  std::uint64_t first_ = 0;  // 0-based first line
  std::optional<std::uint64_t> limit_;
  std::optional<std::uint64_t> column_start_;  // 0-based byte where slices start
  std::optional<std::uint64_t> length_;
  std::size_t ceiling_;

  std::string carry_;  // the bytes of a character that may continue in the next piece
  std::string out_;
  std::optional<Stop> stop_;
  bool done_ = false;

  std::uint64_t line_ = 0;  // 0-based number of the line being read
  std::uint64_t taken_ = 0;
  bool at_line_start_ = true;
  bool pending_cr_ = false;  // a carriage return that ends what was fed so far
  // The current window line.
  std::uint64_t line_pos_ = 0;      // decoded bytes of the line met so far
  std::size_t line_out_start_ = 0;  // where the line begins in `out_` (its separator included)
  std::size_t text_out_start_ = 0;  // where its text (or slice) begins in `out_`
  bool slice_started_ = false;
  bool slice_ended_ = false;
  std::uint64_t slice_start_ = 0;
};

}  // namespace tarnwick::tools::workspace
