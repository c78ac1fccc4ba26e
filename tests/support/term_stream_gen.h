// Random terminal output for the redraw's round trip: text (ASCII, wide
// characters, combining marks, DEC line drawing letters), C0 controls,
// escapes and CSI sequences with random parameters, weighted towards what
// decides where later output lands (margins, origin, insert, autowrap,
// sets and shifts, saved cursor, tab stops, line attributes, protection).
// Every sequence is well formed: the parser's own tests cover the rest.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "term/utf8.h"

namespace zelvo::testing {

class TermStreamGenerator {
 public:
  TermStreamGenerator(uint32_t seed, int rows, int cols) : rng_(seed), rows_(rows), cols_(cols) {}

  // About `items` pieces of output.
  std::string make(int items) {
    std::string out;
    for (int i = 0; i < items; ++i) piece(out);
    return out;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  int row() { return pick(rows_ + 2); }
  int col() { return pick(cols_ + 2); }

  void text(std::string& out) {
    static constexpr char32_t kWide[] = {0x4E00, 0x3042, 0xFF21, 0x1F600};
    static constexpr char32_t kMarks[] = {0x301, 0x308, 0x20D7, 0x200B};
    static constexpr char32_t kNarrow[] = {0xE9, 0x3B1, 0x2500, 0xA3};
    const int n = 1 + pick(pick(4) == 0 ? cols_ + 4 : 6);
    for (int i = 0; i < n; ++i) {
      const int kind = pick(20);
      if (kind < 13) {
        out += static_cast<char>('a' + pick(26));
      } else if (kind < 15) {
        out += "lqkxjm#"[pick(7)];  // drawn as lines through DEC graphics
      } else if (kind < 17) {
        term::append_utf8(out, kWide[pick(4)]);
      } else if (kind < 19) {
        term::append_utf8(out, kMarks[pick(4)]);
      } else {
        term::append_utf8(out, kNarrow[pick(4)]);
      }
    }
  }

  void csi(std::string& out, const std::string& params, char final) {
    out += "\x1b[";
    out += params;
    out += final;
  }

  std::string number(int n) { return std::to_string(n); }

  void sgr(std::string& out) {
    static constexpr const char* kPlain[] = {"0", "1", "2", "3", "4", "4:3", "21", "5", "7", "8", "9",
                                             "22", "24", "27", "11", "10", "39", "49"};
    std::string p;
    const int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) {
      if (i > 0) p += ';';
      switch (pick(5)) {
        case 0: p += kPlain[pick(18)]; break;
        case 1: p += number(30 + pick(8)) + ";" + number(100 + pick(8)); break;
        case 2: p += "38;5;" + number(pick(256)); break;
        case 3: p += "48;2;" + number(pick(256)) + ";" + number(pick(256)) + ";" + number(pick(256)); break;
        default: p += number(90 + pick(8)); break;
      }
    }
    csi(out, p, 'm');
  }

  void mode(std::string& out) {
    static constexpr const char* kModes[] = {"?1", "?5", "?6", "?7", "?25", "?69", "?1000", "?1002", "?1003",
                                             "?1004", "?1005", "?1006", "?1015", "?2004", "?1047", "?1048",
                                             "?1049", "4", "20"};
    csi(out, kModes[pick(19)], pick(2) ? 'h' : 'l');
  }

  void escape(std::string& out) {
    static constexpr const char* kEsc[] = {"7", "8", "=", ">", "D", "E", "H", "M", "N", "O", "n", "o",
                                           "(0", ")0", "*0", "+0", "(B", ")B", "(A", "*A", "#3", "#4",
                                           "#5", "#6", "#8"};
    out += '\x1b';
    out += kEsc[pick(25)];
  }

  void cursor_or_edit(std::string& out) {
    static constexpr char kCount[] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', '@', 'P', 'L', 'M', 'S',
                                      'T', 'X', 'b', 'I', 'Z', 'd', '`', 'a', 'e'};
    switch (pick(9)) {
      case 0: csi(out, number(row()) + ";" + number(col()), 'H'); break;
      case 1: csi(out, number(pick(3)), 'J'); break;
      case 2: csi(out, number(pick(3)), 'K'); break;
      case 3: csi(out, number(1 + pick(rows_)) + ";" + number(1 + pick(rows_ + 1)), 'r'); break;
      case 4: csi(out, number(1 + pick(cols_)) + ";" + number(1 + pick(cols_ + 1)), 's'); break;
      case 5: csi(out, pick(2) ? "1\"" : "0\"", 'q'); break;
      case 6: csi(out, number(pick(4)), 'g'); break;
      case 7:
        if (pick(4) == 0) {
          csi(out, "!", 'p');  // DECSTR
        } else if (pick(3) == 0) {
          csi(out, number(pick(4)) + "'", pick(2) ? '}' : '~');  // DECIC, DECDC
        } else {
          csi(out, "?" + number(pick(3)), pick(2) ? 'J' : 'K');  // selective erases
        }
        break;
      default: csi(out, number(pick(8)), kCount[pick(21)]); break;
    }
  }

  void piece(std::string& out) {
    const int kind = pick(24);
    if (kind < 9) {
      text(out);
    } else if (kind < 12) {
      out += "\r\n\t\b\x0e\x0f\n\x0b"[pick(8)];
    } else if (kind < 14) {
      sgr(out);
    } else if (kind < 16) {
      mode(out);
    } else if (kind < 18) {
      escape(out);
    } else {
      cursor_or_edit(out);
    }
  }

  std::mt19937 rng_;
  int rows_;
  int cols_;
};

}  // namespace zelvo::testing
