// The kinds of terminal output the output-path benchmarks run on, made
// reproducibly from a fixed seed:
//   - plain: lines of 1 to 100 letters, as a build log or `cat` of a file;
//   - colour: an SGR colour change every few characters, as syntax-highlighted
//     or `ls --color` output;
//   - storm: a full-screen program redrawing at full speed for a given size:
//     whole-screen repaints, a log pane scrolling inside top/bottom margins,
//     a status line, cursor hops with erases, inserted and deleted lines and
//     characters, left/right margins now and then, and colours of every kind;
//   - the worst cases: after ~300 lines of text, one storm of a sequence
//     that changes whole rows (or every cell) a great many times.
// Lines end with a bare LF: a terminal turns it into CR LF on the way out.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include <fmt/format.h>

namespace zelvo::bench {

enum class OutputKind { Plain, Colour, Storm };

inline const char* name_of(OutputKind kind) {
  switch (kind) {
    case OutputKind::Plain: return "plain";
    case OutputKind::Colour: return "colour";
    case OutputKind::Storm: return "storm";
  }
  return "?";
}

namespace detail {

inline std::string letters(std::mt19937& rng, size_t n) {
  std::string s(n, ' ');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// One SGR sequence of any kind: 16-colour, 256-colour or RGB foreground or
// background, attributes, partial and full resets.
inline std::string any_sgr(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0: return fmt::format("\x1b[3{}m", rng() % 8);
    case 1: return fmt::format("\x1b[9{};4{}m", rng() % 8, rng() % 8);
    case 2: return fmt::format("\x1b[38;5;{}m", rng() % 256);
    case 3: return fmt::format("\x1b[48;5;{}m", rng() % 256);
    case 4: return fmt::format("\x1b[38;2;{};{};{}m", rng() % 256, rng() % 256, rng() % 256);
    case 5: return fmt::format("\x1b[{}m", 1 + rng() % 9);  // bold, italic, underline, ...
    case 6: return "\x1b[39;49m";
    default: return "\x1b[0m";
  }
}

inline std::string plain_line(std::mt19937& rng) { return letters(rng, 1 + rng() % 100); }

inline std::string colour_line(std::mt19937& rng) {
  // A few characters per colour change, as syntax-highlighted output.
  std::string line;
  for (int words = 1 + static_cast<int>(rng() % 12); words > 0; --words) {
    line += fmt::format("\x1b[38;5;{}m", rng() % 256);
    line += letters(rng, 1 + rng() % 7);
    line += "\x1b[0m ";
  }
  return line;
}

// One burst of a full-screen program's output on a `cols` x `rows` screen.
inline std::string storm_burst(std::mt19937& rng, unsigned cols, unsigned rows) {
  std::string out;
  auto coloured_run = [&](size_t width) {
    out += any_sgr(rng);
    out += letters(rng, width);
  };
  const unsigned pick = rng() % 16;
  if (pick == 0) {
    // Whole-screen repaint, row by row.
    out += "\x1b[0m\x1b[H\x1b[2J";
    for (unsigned r = 1; r <= rows; ++r) {
      out += fmt::format("\x1b[{};1H", r);
      for (size_t col = 0; col < cols;) {
        size_t width = std::min<size_t>(1 + rng() % 12, cols - col);
        coloured_run(width);
        col += width;
      }
    }
    out += "\x1b[0m";
  } else if (pick < 9) {
    // The log pane scrolls inside the margins; the title and status rows stay.
    out += fmt::format("\x1b[2;{}r\x1b[{};1H", rows - 1, rows - 1);
    for (int lines = 1 + static_cast<int>(rng() % 6); lines > 0; --lines) {
      out += '\n';
      coloured_run(1 + rng() % (cols - 1));
      out += "\x1b[0m\x1b[K";
    }
    out += "\x1b[r";
  } else if (pick < 11) {
    // A side pane under left/right margins.
    const unsigned left = 1 + rng() % (cols / 2);
    out += fmt::format("\x1b[?69h\x1b[{};{}s\x1b[3;{}r\x1b[{};{}H", left, cols, rows - 2,
                       rows - 2, left);
    for (int lines = 1 + static_cast<int>(rng() % 4); lines > 0; --lines) {
      out += '\n';
      coloured_run(1 + rng() % 20);
    }
    out += "\x1b[r\x1b[s\x1b[?69l\x1b[0m";
  } else {
    // Cursor hops, each with a short coloured word and an edit.
    static const char* const kEdits[] = {"\x1b[K",  "\x1b[1K", "\x1b[2K", "\x1b[3X",
                                         "\x1b[2L", "\x1b[M",  "\x1b[1P", "\x1b[2@",
                                         "\x1b[J",  "\x1b[1J", "\x1b[4h", "\x1b[4l"};
    for (int hops = 1 + static_cast<int>(rng() % 8); hops > 0; --hops) {
      out += fmt::format("\x1b[{};{}H", 1 + rng() % rows, 1 + rng() % cols);
      coloured_run(1 + rng() % 10);
      out += kEdits[rng() % std::size(kEdits)];
    }
  }
  // The status line.
  out += fmt::format("\x1b[{};1H\x1b[0;7m {} \x1b[0m\x1b[K", rows, letters(rng, cols / 3));
  return out;
}

}  // namespace detail

// `len` bytes of output of `kind`; the storm is made for a screen of
// `cols` x `rows`.
inline std::string make_output(OutputKind kind, size_t len, unsigned cols = 80,
                               unsigned rows = 24) {
  std::mt19937 rng(11);
  std::string text;
  text.reserve(len + 64 * 1024);
  while (text.size() < len) {
    switch (kind) {
      case OutputKind::Plain: text += detail::plain_line(rng) + '\n'; break;
      case OutputKind::Colour: text += detail::colour_line(rng) + '\n'; break;
      case OutputKind::Storm: text += detail::storm_burst(rng, cols, rows); break;
    }
  }
  text.resize(len);
  return text;
}

enum class Worst { kEraseDisplay, kAlignment, kInsertLines, kScrollUp, kMarginFeeds, kSelectiveErase };
inline constexpr Worst kWorstKinds[] = {Worst::kEraseDisplay, Worst::kAlignment,  Worst::kInsertLines,
                                        Worst::kScrollUp,     Worst::kMarginFeeds, Worst::kSelectiveErase};

inline const char* name_of(Worst kind) {
  switch (kind) {
    case Worst::kEraseDisplay: return "ED 2";
    case Worst::kAlignment: return "DECALN";
    case Worst::kInsertLines: return "IL 1000";
    case Worst::kScrollUp: return "SU 1000";
    case Worst::kMarginFeeds: return "LF in margins";
    case Worst::kSelectiveErase: return "DECSED protected";
  }
  return "?";
}

// ~300 lines of text first, then one storm of the kind for a screen of
// `cols` x `rows`.
inline std::string worst_output(Worst kind, int rows, int cols) {
  std::string out;
  for (int line = 0; line < 300; ++line) out += fmt::format("line {} of the text before\r\n", line);
  auto repeat = [&](const std::string& s, int n) {
    for (int i = 0; i < n; ++i) out += s;
  };
  switch (kind) {
    case Worst::kEraseDisplay: repeat("\x1b[2J", 50000); break;
    case Worst::kAlignment: repeat("\x1b#8", 20000); break;
    case Worst::kInsertLines: repeat("\x1b[H\x1b[1000L", 20000); break;
    case Worst::kScrollUp: repeat("\x1b[1000S", 20000); break;
    case Worst::kMarginFeeds:
      out += fmt::format("\x1b[?69h\x1b[2;{}r\x1b[2;{}s\x1b[{};3H", rows - 1, cols - 1, rows - 1);
      repeat("\n", 100000);
      break;
    case Worst::kSelectiveErase:
      // Every cell protected but the first of each row: little to erase,
      // but each cell looked at.
      out += "\x1b[1\"q\x1b#8\x1b[0\"q";
      for (int row = 1; row <= rows; ++row) out += fmt::format("\x1b[{}Hx", row);
      repeat("\x1b[?2J", 20000);
      break;
  }
  return out;
}

}  // namespace zelvo::bench
