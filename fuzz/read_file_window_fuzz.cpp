// read_file windows: a window (offset, limit, column, length), a ceiling and a piece size taken
// from the first bytes, the rest as the file, fed to `LineWindow` in pieces. Checks that the
// pieces never change the output, that without a ceiling it is what formatting the whole
// decoded text gives, and that with one the output stays within it and is the start of that
// text: whole lines before the line named by a `Lines` stop, or the named line cut at the
// column the stop gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "text/text.hpp"
#include "tools/workspace/file_tools.hpp"
#include "tools/workspace/line_window.hpp"

namespace {

using namespace tarnwick;
using tools::workspace::LineWindow;
using tools::workspace::Window;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A count from one byte: small values, none, or the largest.
std::optional<std::uint64_t> count(unsigned char b) {
  if (b == 0xFF) return std::nullopt;
  if (b == 0xFE) return kMax;
  return b % 24;
}

LineWindow run(const Window& w, std::size_t ceiling, std::string_view file, std::size_t piece) {
  LineWindow window(w, ceiling);
  for (std::size_t at = 0; at < file.size() && !window.done(); at += piece)
    window.feed(file.substr(at, piece));
  window.finish();
  return window;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  Window w;
  w.offset = data[0] == 0xFE ? kMax : data[0] % 24;
  w.limit = count(data[1]);
  w.column = count(data[2]);
  w.length = count(data[3]);
  const std::size_t ceiling =
      data[4] == 0 ? std::numeric_limits<std::size_t>::max() : 64 + std::size_t{data[4]};
  const std::size_t piece = 1 + data[5] % 32;
  const std::string_view file(reinterpret_cast<const char*>(data) + 6, size - 6);

  LineWindow whole = run(w, ceiling, file, file.size() + 1);
  LineWindow pieces = run(w, ceiling, file, piece);
  check(pieces.output() == whole.output());
  check(pieces.stop() == whole.stop());

  const std::string expected = tools::files::format_lines(
      text::lossy_utf8(file), tools::ReadFileArgs{"f", w.offset, w.limit, w.column, w.length});
  const std::string& out = whole.output();
  if (!whole.stop()) {
    check(out == expected);
    return 0;
  }
  check(out.size() <= ceiling);
  const LineWindow::Stop& stop = *whole.stop();
  if (stop.kind == LineWindow::Stop::Kind::Lines) {
    // Whole lines, and the next one starts with the line the stop names.
    check(!out.empty());
    check(expected.starts_with(out + "\n" + std::to_string(stop.line)));
  } else {
    // The named line, cut on a character boundary: what follows starts at the column given.
    check(expected.starts_with(out));
    check(out.starts_with(std::to_string(stop.line)));
    check(text::is_valid_utf8(out));
    // The column to read on from: one past the bytes shown, counted from the slice's start.
    const std::size_t tab = out.find('\t');
    check(tab != std::string::npos);
    const std::uint64_t kept = out.size() - tab - 1;
    const std::size_t colon = out.find(':');
    const std::uint64_t from =
        colon < tab ? std::stoull(out.substr(colon + 1, tab - colon - 1)) - 1 : 0;
    check(stop.column == from + kept + 1);
  }
  return 0;
}
