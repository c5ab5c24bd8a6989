#include "tools/workspace/line_window.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/text.hpp"
#include "tools/workspace/file_tools.hpp"

namespace tarnwick::tools::workspace {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kNoCeiling = std::numeric_limits<std::size_t>::max();

// The window fed `bytes` in pieces of `piece` bytes (0: all at once).
LineWindow fed(const Window& w, std::string_view bytes, std::size_t piece, std::size_t ceiling) {
  LineWindow window(w, ceiling);
  if (piece == 0) piece = bytes.size() + 1;
  for (std::size_t at = 0; at < bytes.size() && !window.done(); at += piece)
    window.feed(bytes.substr(at, piece));
  window.finish();
  return window;
}

std::string whole(const Window& w, std::string_view bytes) {
  return files::format_lines(text::lossy_utf8(bytes),
                             ReadFileArgs{"f", w.offset, w.limit, w.column, w.length});
}

// Whatever the pieces, the window gives what formatting the whole decoded text gives.
TEST(LineWindow, PiecesNeverChangeTheOutput) {
  const std::string texts[] = {
      "",
      "a\r\nb\n",
      "a\n\nb",
      "a\rb\nc\r",
      "\r\r\n\r",
      "1\n2\n3\n4\n5\n6\n7",
      "caf\xE9\nok\n",                                     // Latin-1
      "a\xC3\xA9z\n\xF0\x9F\x98\x80x\n\xE2\x82\n",         // whole and cut characters
      "\xC3\n\xE2\x82\xAC\xAC\x80\x80\x80\n\xF0\x9F\x98",  // stray continuation bytes
      "\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80\n",          // overlong, surrogate, past U+10FFFF
      "abcdef\nxy\n\xC3\xA9\xC3\xA9\xC3\xA9\n",
      // Lines before a window are only counted: cut characters there, and one cut by the
      // line feed the window starts after.
      "\xE2\x82\n\xF0\x9F\n0123456789abcdef0123456789\n\xC3\n\xA9x\n\x82\x82\xAC\ny\n",
  };
  const Window windows[] = {
      {},
      {1, 0},
      {0, 1},
      {2, 2},
      {3},
      {kMax, kMax},
      {5, kMax},
      {1, {}, 3},
      {1, {}, 1, 1},
      {1, {}, 10},
      {1, {}, 0, 2},
      {1, {}, 2, kMax},
      {1, {}, kMax, kMax},
      {2, 1, 2, 1},
      {1, {}, {}, 2},  // length without column
  };
  for (const std::string& text : texts)
    for (const Window& w : windows) {
      const std::string expected = whole(w, text);
      for (std::size_t piece : {0, 1, 2, 3, 5}) {
        LineWindow window = fed(w, text, piece, kNoCeiling);
        EXPECT_EQ(window.output(), expected)
            << testing::PrintToString(text) << " piece " << piece << " offset " << w.offset;
        EXPECT_FALSE(window.stop());
      }
    }
}

// A window with a limit is done at the end of its last line: nothing after it is read.
TEST(LineWindow, DoneAtTheEndOfTheLastLine) {
  LineWindow window(Window{2, 2}, kNoCeiling);
  window.feed("one\ntwo\nthr");
  EXPECT_FALSE(window.done());
  window.feed("ee\nfour\n");
  EXPECT_TRUE(window.done());
  window.feed("ignored\n");
  window.finish();
  EXPECT_EQ(window.output(), "2\ttwo\n3\tthree");

  LineWindow none(Window{1, 0}, kNoCeiling);
  none.feed("a");
  EXPECT_TRUE(none.done());
  EXPECT_EQ(none.output(), "");
}

// The ceiling keeps whole lines and says where the next read starts; a first line longer than
// it is cut on a character boundary and says at which column it goes on.
TEST(LineWindow, TheCeilingEndsTheOutput) {
  using Kind = LineWindow::Stop::Kind;
  struct Case {
    const char* name;
    Window window;
    std::string text;
    std::size_t ceiling;
    std::string out;
    std::optional<LineWindow::Stop> stop;
  };
  const std::string line40(40, 'x');
  const std::string lines = line40 + "\n" + line40 + "\n" + line40 + "\n";
  const Case cases[] = {
      {"fits exactly",
       {},
       lines,
       42 + 43 + 43,
       "1\t" + line40 + "\n2\t" + line40 + "\n3\t" + line40,
       {}},
      {"whole lines", {}, lines, 100, "1\t" + line40 + "\n2\t" + line40, {{Kind::Lines, 3}}},
      {"from an offset", {2}, lines, 64, "2\t" + line40, {{Kind::Lines, 3}}},
      {"the last line fits", {3}, lines, 64, "3\t" + line40, {}},
      {"one long line",
       {},
       std::string(200, 'y'),
       64,
       "1\t" + std::string(62, 'y'),
       {{Kind::LineCut, 1, 63}}},
      // "é" is two bytes: the cut falls back to the start of the character.
      {"cut before a character",
       {},
       std::string(61, 'y') + "\xC3\xA9z",
       64,
       "1\t" + std::string(61, 'y'),
       {{Kind::LineCut, 1, 62}}},
      {"a long slice",
       {4, {}, 11},
       "a\nb\nc\n" + std::string(300, 'z'),
       64,
       "4:11\t" + std::string(59, 'z'),
       {{Kind::LineCut, 4, 70}}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {0, 1, 7}) {
      LineWindow window = fed(c.window, c.text, piece, c.ceiling);
      EXPECT_EQ(window.output(), c.out) << c.name << " piece " << piece;
      EXPECT_EQ(window.stop(), c.stop) << c.name << " piece " << piece;
      EXPECT_TRUE(window.done()) << c.name;
      EXPECT_LE(window.output().size(), c.ceiling) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarnwick::tools::workspace
