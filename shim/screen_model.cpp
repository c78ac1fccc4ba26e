#include "shim/screen_model.h"

#include <vterm.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shim/screen_grid.h"

namespace zelvo {

namespace {

// The model's grid never exceeds this many rows or columns, whatever size is
// reported: two grids of 65535 x 65535 cells cannot be allocated, and every
// scrolled line moves the whole grid.
constexpr int kMaxSide = 1024;

// The combining marks one character takes (see cap_marks).
constexpr int kMaxMarks = 16;

int model_rows(uint16_t rows) { return std::clamp<int>(rows, 1, kMaxSide); }
// libvterm writes past the end of a one-column row when given a wide
// character, so the model is never narrower than two columns.
int model_cols(uint16_t cols) { return std::clamp<int>(cols, 2, kMaxSide); }

// What the model holds in the cell of a wide character's right half.
constexpr uint32_t kWideRightHalf = 0xFFFFFFFF;

// libvterm counts eight combining marks two columns wide (U+302A to U+302F,
// U+3099, U+309A) and adds that to the width of the character they join:
// a character wider than its row is written past the end of the grid. Each
// is given to libvterm as a combining mark it counts zero columns wide, of
// the same UTF-8 length, and drawn back as itself. The stand-ins are
// deprecated characters (invisible format controls and two Tibetan vowel
// signs whose use is discouraged), so that output holding them itself is
// all but unheard of; such output is drawn back as the marks.
//
// U+302A to U+302F (E3 80 AA to AF) stand in as U+206A to U+206F (E2 81 AA
// to AF); U+3099 and U+309A (E3 82 99, 9A) as U+0F77 and U+0F79 (E0 BD B7,
// B9). Every byte keeps its kind (a three-byte lead, continuations), so any
// decoder goes through the same states.
uint32_t drawn_as(uint32_t c) {
  if (c >= 0x206A && c <= 0x206F) return c - 0x206A + 0x302A;
  if (c == 0x0F77) return 0x3099;
  if (c == 0x0F79) return 0x309A;
  return c;
}

// What a stretch of bytes holds: any byte of 0x80 or above, any SO or SI.
struct Kinds {
  bool high = false;
  bool shifts = false;
};

// Eight bytes at a time; `readable` bytes from `bytes` on may be read
// (at least `size`).
Kinds kinds_of(const uint8_t* bytes, size_t size, size_t readable) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  uint64_t seen = 0;
  uint64_t shifts = 0;
  auto take = [&](uint64_t word) {
    seen |= word;
    // A zero byte here is an SO (0x0E) or SI (0x0F).
    const uint64_t other = (word & ~kOnes) ^ (kOnes * 0x0E);
    shifts |= (other - kOnes) & ~other & kHighs;
  };
  if (size >= 8) {
    for (size_t i = 0; i + 8 <= size; i += 8) {
      uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      take(word);
    }
    // The last eight, some of them again.
    uint64_t word;
    std::memcpy(&word, bytes + size - 8, 8);
    take(word);
  } else if (size > 0 && readable >= 8) {
    // Eight read (the first in the lowest bits), those past the stretch
    // made NULs, which are neither.
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    take(word & (~uint64_t{0} >> (64 - 8 * size)));
  } else {
    for (size_t i = 0; i < size; ++i) {
      seen |= bytes[i];
      shifts |= static_cast<uint64_t>((bytes[i] | 1) == 0x0F);
    }
  }
  return {(seen & kHighs) != 0, shifts != 0};
}

// A whole CSI sequence (see scan_csi) with no more parameters than libvterm
// takes, and not a REP, which is watched: the model's parser would end it
// where it began, in the ground state, having done nothing else. `end` is 0
// for any other sequence.
WholeCsi whole_csi(const uint8_t* bytes, size_t at, size_t size) {
  const WholeCsi csi = scan_csi(bytes, at, size);
  if (csi.separators > InputParser::kMaxSeparators || (csi.final == 'b' && csi.plain)) return {};
  return csi;
}

// A cell's colour as far as an SGR parameter can name it.
struct Colour {
  enum class Kind : uint8_t { Default, Indexed, Rgb };
  Kind kind = Kind::Default;
  uint8_t index = 0, red = 0, green = 0, blue = 0;
  bool operator==(const Colour&) const = default;
};

Colour colour_of(const VTermColor& c) {
  if (c.type & VTERM_COLOR_DEFAULT_MASK) return {};
  if (VTERM_COLOR_IS_INDEXED(&c)) return {Colour::Kind::Indexed, c.indexed.idx};
  return {Colour::Kind::Rgb, 0, c.rgb.red, c.rgb.green, c.rgb.blue};
}

// The graphic rendition of a cell or of the pen.
struct Pen {
  bool bold = false, italic = false, blink = false, reverse = false, strike = false;
  uint8_t underline = VTERM_UNDERLINE_OFF;
  uint8_t font = 0;
  Colour fg, bg;
  bool operator==(const Pen&) const = default;
};

// Cells hold their reverse bit combined with the screen-wide reverse mode;
// the pen drawn is the one the program chose, and the mode is sent apart.
Pen pen_of(const VTermScreenCell& cell, bool screen_reverse) {
  Pen p;
  p.bold = cell.attrs.bold;
  p.italic = cell.attrs.italic;
  p.blink = cell.attrs.blink;
  p.reverse = cell.attrs.reverse != screen_reverse;
  p.strike = cell.attrs.strike;
  p.underline = static_cast<uint8_t>(cell.attrs.underline);
  p.font = static_cast<uint8_t>(cell.attrs.font);
  p.fg = colour_of(cell.fg);
  p.bg = colour_of(cell.bg);
  return p;
}

Pen pen_of(const VTermState* state) {
  auto get = [state](VTermAttr attr) {
    VTermValue v{};
    vterm_state_get_penattr(state, attr, &v);
    return v;
  };
  Pen p;
  p.bold = get(VTERM_ATTR_BOLD).boolean;
  p.italic = get(VTERM_ATTR_ITALIC).boolean;
  p.blink = get(VTERM_ATTR_BLINK).boolean;
  p.reverse = get(VTERM_ATTR_REVERSE).boolean;
  p.strike = get(VTERM_ATTR_STRIKE).boolean;
  p.underline = static_cast<uint8_t>(get(VTERM_ATTR_UNDERLINE).number);
  p.font = static_cast<uint8_t>(get(VTERM_ATTR_FONT).number);
  p.fg = colour_of(get(VTERM_ATTR_FOREGROUND).color);
  p.bg = colour_of(get(VTERM_ATTR_BACKGROUND).color);
  return p;
}

void add_param(std::string& params, std::string_view param) {
  if (!params.empty()) params += ';';
  params += param;
}

// base is 30 for the foreground, 40 for the background.
void add_colour(std::string& params, const Colour& c, int base) {
  switch (c.kind) {
    case Colour::Kind::Default:
      add_param(params, fmt::format("{}", base + 9));
      break;
    case Colour::Kind::Indexed:
      if (c.index < 8) {
        add_param(params, fmt::format("{}", base + c.index));
      } else if (c.index < 16) {
        add_param(params, fmt::format("{}", base + 60 + c.index - 8));
      } else {
        add_param(params, fmt::format("{};5;{}", base + 8, c.index));
      }
      break;
    case Colour::Kind::Rgb:
      add_param(params, fmt::format("{};2;{};{};{}", base + 8, c.red, c.green, c.blue));
      break;
  }
}

// The SGR parameters that turn pen `from` into pen `to`.
std::string sgr_params(const Pen& from, const Pen& to) {
  std::string params;
  auto flag = [&params](bool was, bool is, std::string_view on, std::string_view off) {
    if (was != is) add_param(params, is ? on : off);
  };
  flag(from.bold, to.bold, "1", "22");
  flag(from.italic, to.italic, "3", "23");
  if (from.underline != to.underline) {
    static constexpr std::string_view kUnderline[] = {"24", "4", "4:2", "4:3"};
    add_param(params, kUnderline[to.underline & 3]);
  }
  flag(from.blink, to.blink, "5", "25");
  flag(from.reverse, to.reverse, "7", "27");
  flag(from.strike, to.strike, "9", "29");
  if (from.font != to.font) add_param(params, fmt::format("{}", 10 + to.font));
  if (from.fg != to.fg) add_colour(params, to.fg, 30);
  if (from.bg != to.bg) add_colour(params, to.bg, 40);
  return params;
}

// Emits the shorter of the change from `pen` and a reset followed by `to`.
void set_pen(std::string& out, Pen& pen, const Pen& to) {
  if (pen == to) return;
  std::string change = sgr_params(pen, to);
  std::string reset = sgr_params(Pen{}, to);
  reset = reset.empty() ? "" : "0;" + reset;
  out += "\x1b[";
  out += reset.size() < change.size() ? reset : change;
  out += 'm';
  pen = to;
}

void append_utf8(std::string& out, uint32_t c) {
  if (c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The model's replies start with CSI or SS3, in 7-bit or 8-bit form.
bool starts_ss3(const std::string& reply) {
  return reply.starts_with("\x1bO") || reply.starts_with("\x8f");
}
std::string_view after_csi(std::string_view reply) {
  if (reply.starts_with("\x1b[")) return reply.substr(2);
  if (reply.starts_with("\x9b")) return reply.substr(1);
  return {};
}

// The receiving terminal is reset and cleared before the cells are drawn;
// modes are set after. Origin mode and the scroll region are reset so that
// positions are absolute, insert mode so that drawing overwrites. G0 is not
// designated again: after an explicit "\e(B" libvterm stops joining a
// combining character to a base character in the last column.
constexpr std::string_view kPreamble =
    "\x1b[?25l"       // hide the cursor while drawing
    "\x1b[m"          // default pen, so the clear leaves default cells
    "\x1b[4l"         // replace mode
    "\x1b[?6l"        // absolute cursor addressing
    "\x1b[r"          // whole-screen scroll region
    "\x0f"            // G0 in use
    "\x1b[H\x1b[2J";  // clear

enum class MouseEncoding { X10, Utf8, Sgr, Rxvt };

// Answers from 0 to 2 about code points, each asked of libvterm once: two
// bits for each point of the basic plane (the answer plus one, 0 while not
// yet asked), the other points by the point.
class PointAnswers {
 public:
  template <class Ask>
  int get(uint32_t point, Ask&& ask) {
    if (point >= 0x10000) {
      auto [it, added] = other_.try_emplace(point, 0);
      if (added) it->second = static_cast<uint8_t>(ask(point));
      return it->second;
    }
    if (bmp_.empty()) bmp_.resize(0x10000 / 4);
    uint8_t& bits = bmp_[point / 4];
    const int shift = static_cast<int>(point % 4) * 2;
    int stored = bits >> shift & 3;
    if (stored == 0) {
      stored = ask(point) + 1;
      bits |= static_cast<uint8_t>(stored << shift);
    }
    return stored - 1;
  }

 private:
  std::vector<uint8_t> bmp_;
  std::unordered_map<uint32_t, uint8_t> other_;
};

}  // namespace

struct ScreenModel::Impl {
  VTerm* vt = nullptr;
  VTermState* state = nullptr;
  // The cells: libvterm's own screen layer for a literal model, the grid
  // that keeps them alike at less cost otherwise.
  VTermScreen* screen = nullptr;
  std::optional<ScreenGrid> grid;
  // A one-row model that only tells how wide a character is drawn.
  VTerm* measure = nullptr;
  // The size as asked for; the model's grid is at least 1 x 2 and at most
  // kMaxSide in each direction.
  uint16_t rows = 0;
  uint16_t cols = 0;
  // Properties the model reports only as they change.
  bool alternate = false;
  bool cursor_visible = true;
  bool screen_reverse = false;
  int mouse = VTERM_PROP_MOUSE_NONE;
  // While a probe runs, the model's replies are collected here; otherwise
  // they are dropped, so the model never answers a query.
  std::string* replies = nullptr;
  // Where libvterm's parser stands in what it was given.
  InputParser parser;
  // libvterm's decoder may hold a 0xC2 as text whose next byte it has
  // not yet seen.
  bool c2_pending = false;
  // The character sets libvterm decodes runs of text that begin with ASCII
  // by: which of G0 to G3 is in use, and which were designated a set of
  // single bytes (the others decode UTF-8). A single-byte set stops at a
  // byte from 0x80 up, which begins a run of its own, decoded as UTF-8 by
  // the decoder that keeps a lead byte.
  int gl = 0;
  uint8_t single_byte_sets = 0;
  bool breaks_run(int set, uint8_t byte) const { return byte >= 0x80 && (single_byte_sets >> set & 1) != 0; }
  // The set in use after `size` bytes from `gl`.
  static int set_after(int set, const uint8_t* bytes, size_t size) {
    for (size_t k = size; k > 0; --k) {
      if (bytes[k - 1] == 0x0E) return 1;
      if (bytes[k - 1] == 0x0F) return 0;
    }
    return set;
  }
  // The grid shrank since the cursor was last saved.
  bool saved_beyond = false;
  // The last character libvterm drew, which REP repeats: its bytes as
  // given when they are one whole UTF-8 character (none before any text:
  // libvterm then repeats a character of no width), or not known here.
  uint8_t last_char[4] = {};
  uint8_t last_char_size = 0;
  bool last_char_known = true;
  // A single shift waits for the character it applies to, until the
  // shifted set's decoder certainly gives one (see feed).
  bool shift_pending = false;
  // A single shift may still apply: set by one, cleared by a full reset
  // and by a run of text that begins with ASCII (TextDecoders follows the
  // same rule).
  bool shift_maybe = false;
  // The end of the last write, held back from libvterm (see hold_point),
  // and the next write joined to it.
  std::vector<uint8_t> held;
  std::vector<uint8_t> joined;
  std::vector<uint8_t> scratch;
  uint64_t fed = 0;
  uint64_t handed = 0;
  // Combining marks since the last other character, as far as the model
  // sees them (see cap_marks), and the bytes of the text being fed that
  // libvterm is not to be given: the marks past kMaxMarks, and the bytes
  // of a character kept back. `kept_back` goes back in before
  // `give_back_at` when the character turns out not to be one of those
  // marks.
  int marks = 0;
  std::vector<std::pair<size_t, size_t>> excess_marks;
  size_t give_back_at = 0;
  std::vector<uint8_t> given_back;
  // The character under way in libvterm's decoder for runs that begin with
  // a byte from 0x80 up, which keeps it over controls, escape sequences
  // and writes. `kept_back`: its bytes from earlier stretches of text,
  // which libvterm was not given (see cap_marks).
  struct Carried {
    int need = 0;
    uint32_t point = 0;
    uint32_t least = 0;
    bool kept = false;
    std::vector<uint8_t> kept_back;
  };
  Carried carried;
  std::vector<std::pair<size_t, size_t>> kept_here;
  // Hand libvterm the output as it comes, never a cheaper equivalent, and
  // keep the cells in libvterm's own screen layer.
  bool literal = false;
  // libvterm's insert mode as the sequences given set it; Unknown after one
  // that may change it in a way not followed here (until it is set again).
  enum class Insert : uint8_t { Off, On, Unknown };
  Insert insert = Insert::Off;
  // The scroll margins as libvterm reports them (first and last row, first
  // and last column, from 1, as they act), once asked; forgotten at any
  // sequence or resize that may change them.
  bool margins_known = false;
  int margin_top = 0, margin_bottom = 0, margin_left = 0, margin_right = 0;
  std::string shifted;
  std::vector<uint8_t> text_end;
  // Which code points the model joins to the one before (1) or not (0).
  PointAnswers combining;
  // How far the model moves the cursor drawing each code point (advance).
  PointAnswers advances;

  Impl(uint16_t r, uint16_t c, bool literal_model) : rows(r), cols(c), literal(literal_model) {
    vt = vterm_new(model_rows(r), model_cols(c));
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, &Impl::on_reply, this);
    state = vterm_obtain_state(vt);
    if (!literal) {
      grid.emplace(state, model_rows(r), model_cols(c), &Impl::on_termprop, this);
      grid->reset(true);
      save_power_on();
      return;
    }
    screen = vterm_obtain_screen(vt);
    static const VTermScreenCallbacks kCallbacks = {
        .damage = nullptr,
        .moverect = nullptr,
        .movecursor = nullptr,
        .settermprop = &Impl::on_termprop,
        .bell = nullptr,
        .resize = nullptr,
        .sb_pushline = nullptr,
        .sb_popline = nullptr,
    };
    vterm_screen_set_callbacks(screen, &kCallbacks, this);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    save_power_on();
  }
  ~Impl() {
    vterm_free(vt);
    if (measure != nullptr) vterm_free(measure);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static void on_reply(const char* bytes, size_t len, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->replies != nullptr) self->replies->append(bytes, len);
  }

  // Must return 1, or the model leaves the property unchanged.
  static int on_termprop(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<Impl*>(user);
    switch (prop) {
      case VTERM_PROP_ALTSCREEN: self->alternate = value->boolean; break;
      case VTERM_PROP_CURSORVISIBLE: self->cursor_visible = value->boolean; break;
      case VTERM_PROP_REVERSE: self->screen_reverse = value->boolean; break;
      case VTERM_PROP_MOUSE: self->mouse = value->number; break;
      default: break;
    }
    return 1;
  }

  // What the model would send the program for `input`. The model keeps the
  // input modes but has no getter for them, so they are read from its replies.
  template <class Input>
  std::string reply_to(Input&& input) {
    std::string reply;
    replies = &reply;
    input();
    replies = nullptr;
    return reply;
  }

  MouseEncoding mouse_encoding() {
    // A wheel event in a column past 94 tells the encodings apart: one byte
    // per coordinate in the default encoding, two in the UTF-8 one. Wheel
    // events leave no button held, and the model sees no other mouse input.
    reply_to([this] { vterm_mouse_move(vt, 0, 200, VTERM_MOD_NONE); });
    std::string reply = reply_to([this] { vterm_mouse_button(vt, 4, true, VTERM_MOD_NONE); });
    std::string_view body = after_csi(reply);
    if (body.starts_with("<")) return MouseEncoding::Sgr;
    if (body.starts_with("M")) return body.size() > 4 ? MouseEncoding::Utf8 : MouseEncoding::X10;
    if (!body.empty()) return MouseEncoding::Rxvt;
    return MouseEncoding::X10;
  }

  // How many columns the model moves the cursor drawing `c` where it joins
  // nothing: 0, 1 or 2. A cell's own width does not tell: a wide character
  // whose right half was written over, or cut by a narrowing resize, is one
  // column wide, a character written over the left half of a wide one two,
  // and a character of no width left alone is one. Only libvterm knows, so
  // it is asked, once for each character.
  int advance(uint32_t c) {
    if (c >= 0x20 && c < 0x7F) return 1;
    return advances.get(c, [this](uint32_t point) {
      // Written after a move, so that it joins nothing.
      measure_write("a\x1b[H", point);
      VTermPos cursor{};
      vterm_state_get_cursorpos(vterm_obtain_state(measure), &cursor);
      return std::clamp(cursor.col, 0, 2);
    });
  }

  // Writes `before` and `c` on a cleared one-row model.
  void measure_write(std::string_view before, uint32_t c) {
    if (measure == nullptr) {
      measure = vterm_new(1, 4);
      vterm_set_utf8(measure, 1);
      vterm_screen_reset(vterm_obtain_screen(measure), 1);
    }
    std::string text = "\x1b[H\x1b[2K";
    text += before;
    append_utf8(text, c);
    vterm_input_write(measure, text.data(), text.size());
  }

  bool joins(uint32_t c) {
    measure_write("a", c);
    VTermScreenCell cell{};
    vterm_screen_get_cell(vterm_obtain_screen(measure), VTermPos{0, 0}, &cell);
    return cell.chars[0] == 'a' && cell.chars[1] == c;
  }
  // `joins`, asked once per code point.
  bool is_mark(uint32_t c) {
    return combining.get(c, [this](uint32_t p) { return joins(p) ? 1 : 0; }) != 0;
  }

  // libvterm restores a zeroed cursor when nothing was saved (ESC 8 or
  // 1048 first): home, but a black-on-black pen of RGB colours and the
  // cursor hidden. A terminal restores its power-on state then, so that is
  // saved at the start and after a full reset. Not the program's output:
  // not counted.
  void save_power_on() { vterm_input_write(vt, "\x1b" "7", 2); }

  void write(const uint8_t* bytes, size_t len) {
    if (len == 0) return;
    handed += len;
    vterm_input_write(vt, reinterpret_cast<const char*>(bytes), len);
  }

  // libvterm decodes no more code points from a run of text than the write
  // has bytes left, into room for as many. A run whose decoder still holds
  // a lead byte from before gives one more (a replacement and the
  // character that broke it off): at the end of a write, libvterm either
  // stores that one past the end of its room, or cuts the run's last byte
  // off and decodes it alone, as a run of its own (when it is a high byte,
  // by the decoder that may hold a 0xC2, completing a C1 control). A NUL
  // after a write that ends in text, which the parser skips and which ends
  // the run where the write would, leaves room for every code point of the
  // run. `bytes` must have room for one more after `size`.
  void write_ending_text(uint8_t* bytes, size_t size) {
    const uint8_t last = bytes[size - 1];
    if (last < 0x20 || last == 0x7F) {
      write(bytes, size);
      return;
    }
    bytes[size] = 0;
    write(bytes, size + 1);
  }

  static bool control(uint8_t byte) { return byte < 0x20 || byte == 0x7F; }
  // Whether a run of text in [from, to) begins with ASCII: every run
  // begins at `from` or after a control. Such a run ends a single shift.
  static bool ascii_run_start(const uint8_t* data, size_t from, size_t to) {
    for (size_t at = from; at < to; ++at) {
      if ((at == from || control(data[at - 1])) && data[at] >= 0x20 && data[at] < 0x7F) return true;
    }
    return false;
  }
  size_t hold_point(const uint8_t* data, size_t from, size_t size) const;

  void cap_marks(const uint8_t* text, size_t size);
  void follow_csi(uint8_t final, bool plain, int first_param);
  void insert_runs(const uint8_t* data, size_t& from, size_t begin, size_t end);
  bool shifts_alike(int count);

  void note_text(const uint8_t* text, size_t size) {
    const uint8_t last = text[size - 1];
    if (last >= 0x20 && last < 0x7F) {
      // An ASCII byte gives a character one column wide from any set, and
      // uses up a single shift.
      last_char[0] = last;
      last_char_size = 1;
      last_char_known = true;
      shift_pending = false;
    } else {
      note_text_end(text, size);
    }
  }
  void note_text_end(const uint8_t* text, size_t size);
  int repeated_width();
  bool repeat_is_safe(int count, std::string& instead);

  void draw_cells(std::string& out, Pen& pen);
  void add_modes(std::string& out);
};

// libvterm keeps every combining mark it joins to a character in one
// buffer that is never cut back, and scans it whole at every join that
// comes in a later run of text (after a control, an escape sequence or at
// the start of a write): marks sent one per run cost time by the square of
// their number, and memory. A character takes at most kMaxMarks marks in a
// row; the rest never reach libvterm. A cell shows only its first few, so
// what is dropped is invisible, except where libvterm would have joined a
// dropped mark in a later run and so drawn its cell again (with the pen of
// that moment, over an erase since), or drawn it as a character of its own
// (after the cursor moved).
//
// The marks are counted in whole UTF-8 characters, any other character
// starting the count again. A run that begins with ASCII is decoded afresh:
// a character begun before it is not counted. One that begins with a byte
// from 0x80 up goes on with the character that libvterm's decoder for such
// runs holds, begun in an earlier run of that kind, however many controls,
// escape sequences, writes and runs of the other kind lie between. Once a
// character has its marks, such a character left under way at a run's end
// is kept back from libvterm until it is complete: a mark past the cap
// never reaches it, anything else goes in where the rest of it comes,
// which libvterm decodes alike (its decoder for these runs is touched by
// nothing else).
void ScreenModel::Impl::cap_marks(const uint8_t* text, size_t size) {
  excess_marks.clear();
  given_back.clear();
  // Where the run under way began, whether it goes on with `carried`, and
  // where this stretch holds the bytes of the character under way: in a
  // run of the other kind, from `start`; of the carried one, the pieces
  // already ended (`kept_here`, when kept back) and the one from `piece`.
  bool starting = true;
  bool carrying = false;
  int need = 0;
  uint32_t point = 0;
  uint32_t local_least = 0;
  size_t start = 0;
  size_t piece = 0;
  // The least code point of each length that is not an overlong form; a
  // character of five or six bytes is never a mark.
  static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000, UINT32_MAX, UINT32_MAX};
  bool lead_in_run = false;
  size_t first_here = SIZE_MAX;
  kept_here.clear();
  auto give_back = [this, &first_here](size_t at) {
    if (!carried.kept) return;
    carried.kept = false;
    if (!carried.kept_back.empty()) {
      give_back_at = first_here != SIZE_MAX ? first_here : at;
      given_back.swap(carried.kept_back);
      carried.kept_back.clear();
    }
    kept_here.clear();
  };
  // The run ends: a carried character under way is kept back when the
  // next one it could complete would be a mark past the cap.
  auto end_run = [&](size_t at) {
    if (!carrying || carried.need == 0) return;
    if (!carried.kept && lead_in_run && marks >= kMaxMarks && text[piece] >= 0xCC &&
        text[piece] <= 0xF4) {
      carried.kept = true;
    }
    if (carried.kept && at > piece) kept_here.emplace_back(piece, at);
  };
  int set = gl;
  for (size_t at = 0; at < size; ++at) {
    const uint8_t byte = text[at];
    if (byte < 0x20 || byte == 0x7F) {
      if (!starting) end_run(at);
      starting = true;
      if ((byte | 1) == 0x0F) set = byte == 0x0E ? 1 : 0;
      continue;
    }
    if (starting || (!carrying && breaks_run(set, byte))) {
      starting = false;
      carrying = byte >= 0x80;
      need = 0;
      lead_in_run = false;
      piece = at;
    }
    int& needs = carrying ? carried.need : need;
    uint32_t& so_far = carrying ? carried.point : point;
    const uint32_t least = carrying ? carried.least : local_least;
    if (byte < 0x80) {
      if (carrying) {
        if (needs != 0) give_back(at);
        first_here = SIZE_MAX;
      }
      needs = 0;
      marks = 0;
    } else if (byte < 0xC0) {
      // One with nothing under way is a replacement libvterm draws, or
      // ends a character begun before the stretch: it starts no count
      // again.
      if (needs == 0) continue;
      if (carrying && first_here == SIZE_MAX) first_here = at;
      so_far = so_far << 6 | (byte & 0x3F);
      if (--needs != 0) continue;
      // An overlong form is a replacement.
      // Points past Unicode join nothing; not asked, so the answers kept
      // stay bounded by what Unicode holds.
      const bool mark =
          so_far >= 0x300 && so_far >= least && so_far <= 0x10FFFF && is_mark(so_far);
      marks = mark ? marks + 1 : 0;
      if (!carrying) {
        if (marks > kMaxMarks) excess_marks.emplace_back(start, at + 1);
        continue;
      }
      if (marks > kMaxMarks && carried.kept) {
        excess_marks.insert(excess_marks.end(), kept_here.begin(), kept_here.end());
        carried.kept = false;
        carried.kept_back.clear();
        kept_here.clear();
        excess_marks.emplace_back(piece, at + 1);
      } else if (marks > kMaxMarks && lead_in_run) {
        excess_marks.emplace_back(piece, at + 1);
      } else {
        give_back(at);
      }
      first_here = SIZE_MAX;
    } else if (byte < 0xFE) {
      // A lead byte; one interrupting a character makes it a replacement.
      if (needs != 0) {
        marks = 0;
        if (carrying) give_back(at);
      }
      needs = byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : byte < 0xF8 ? 3 : byte < 0xFC ? 4 : 5;
      so_far = byte & (0x3F >> needs);
      (carrying ? carried.least : local_least) = kLeast[needs];
      start = at;
      if (carrying) {
        piece = at;
        lead_in_run = true;
        first_here = at;
      }
    } else if (carrying && needs != 0 && !lead_in_run && least == 0x800 &&
               (so_far == 0x3 || (needs == 1 && (so_far == 0xC0 || so_far == 0xC2)))) {
      // A replacement drawn before the rest of a mark libvterm counts two
      // columns wide (whose lead byte came in an earlier run, so that it
      // cannot be given as its stand-in) would have the mark joined to it
      // in the same run, widening it past a narrow row. It is dropped.
      if (carried.kept && at > piece) kept_here.emplace_back(piece, at);
      piece = at + 1;
      excess_marks.emplace_back(at, at + 1);
    } else {
      // Drawn as a replacement; a character under way goes on, and no
      // longer needs keeping back.
      if (carrying && needs != 0) give_back(at);
      marks = 0;
    }
  }
  if (!starting) end_run(size);
  // What is kept back of this stretch waits for the rest of its character.
  for (const auto& [from, to] : kept_here) {
    carried.kept_back.insert(carried.kept_back.end(), text + from, text + to);
    excess_marks.emplace_back(from, to);
  }
  kept_here.clear();
  std::sort(excess_marks.begin(), excess_marks.end());
}

// [from, size) is the write's last stretch of text and controls, in the
// ground state. When its last run of text ends inside a character, with no
// single shift that may apply, returns where libvterm is to be given the
// rest of the run in the next write, where the rest of the character
// comes: in a run that began with ASCII in a set that decodes UTF-8, from
// the run's last ASCII character on (libvterm decodes it from there alike);
// otherwise `size`.
size_t ScreenModel::Impl::hold_point(const uint8_t* data, size_t from, size_t size) const {
  if (size == from || data[size - 1] < 0x80) return size;
  // The character under way: its lead byte and how many continuation
  // bytes followed it (0xFE and 0xFF leave it under way).
  size_t lead = size;
  int continuations = 0;
  while (lead > from && data[lead - 1] >= 0x80 && (data[lead - 1] < 0xC0 || data[lead - 1] >= 0xFE)) {
    if (data[--lead] < 0xC0) ++continuations;
  }
  if (lead == from || data[lead - 1] < 0xC0) return size;
  --lead;
  const uint8_t first = data[lead];
  const int needs = first < 0xE0 ? 1 : first < 0xF0 ? 2 : first < 0xF8 ? 3 : first < 0xFC ? 4 : 5;
  if (continuations >= needs) return size;
  size_t start = lead;
  while (start > from && !control(data[start - 1])) --start;
  if (shift_maybe && !ascii_run_start(data, from, start)) return size;
  // In a run of the decoder that keeps a lead byte over writes (one that
  // begins with a byte from 0x80 up, or what follows such a byte in a set
  // of single bytes), the character itself is held: the next write begins
  // with it, in that decoder, which libvterm gets then as a whole (see
  // the guards, which take whole characters).
  if (data[start] >= 0x80 || (single_byte_sets >> set_after(gl, data + from, start - from) & 1) != 0) {
    return size - lead <= TextDecoders::kHoldLimit ? lead : size;
  }
  size_t ascii = lead;
  while (data[ascii - 1] >= 0x80) --ascii;
  --ascii;
  return size - ascii <= TextDecoders::kHoldLimit ? ascii : size;
}

// Follows what a CSI sequence does to insert mode and the margins.
void ScreenModel::Impl::follow_csi(uint8_t final, bool plain, int first_param) {
  switch (final) {
    case 'h':
    case 'l':
      if (plain) {
        if (first_param == 4) insert = final == 'h' ? Insert::On : Insert::Off;
      } else {
        margins_known = false;  // the left/right margin mode among the DEC modes
      }
      break;
    case 'r':
    case 's':
      margins_known = false;
      break;
    case 'p':
      if (!plain) {  // a soft reset among them
        insert = Insert::Unknown;
        margins_known = false;
      }
      break;
    default:
      break;
  }
}

// In insert mode libvterm moves the rest of the row one column right for
// every character it writes, a scroll of its own each time: most of what a
// full-screen program's redraw costs it when the program edits in insert
// mode. A run of N printable ASCII characters that stays inside the row
// moves the rest of the row N columns right, character by character or all
// at once, and writes the same cells. So after the run's first character
// (given as it comes, to settle a wrap it may have pending) the rest is
// given in replace mode after one insertion of as many columns (ICH).
// ICH acts only inside the margins and up to the right margin, where
// writing in insert mode moves the row up to its end: it stands in only
// where the two agree.
//
// A run here begins where libvterm begins one (the stretch's start or
// after a control) and ends at a control or at the stretch's end, so that
// libvterm decodes the rest in a run of its own either way: from ASCII, in
// the same decoder.
void ScreenModel::Impl::insert_runs(const uint8_t* data, size_t& from, size_t begin, size_t end) {
  constexpr size_t kShortest = 4;  // shorter runs cost no less through ICH
  auto control = [](uint8_t byte) { return byte < 0x20 || byte == 0x7F; };
  size_t run = begin;
  while (run < end) {
    size_t stop = run;
    while (stop < end && data[stop] >= 0x20 && data[stop] < 0x7F) ++stop;
    if (stop - run >= kShortest && (stop == end || control(data[stop]))) {
      text_end.assign(data + from, data + run + 1);
      text_end.push_back(0);
      write_ending_text(text_end.data(), text_end.size() - 1);
      from = run + 1;
      const int rest = static_cast<int>(stop - run - 1);
      if (shifts_alike(rest)) {
        shifted = fmt::format("\x1b[4l\x1b[{}@", rest);
        shifted.append(reinterpret_cast<const char*>(data + run + 1), static_cast<size_t>(rest));
        shifted += "\x1b[4h";
        write(reinterpret_cast<const uint8_t*>(shifted.data()), shifted.size());
        from = stop;
      }
    }
    // The next run begins after a control.
    while (stop < end && !control(data[stop])) ++stop;
    while (stop < end && control(data[stop])) ++stop;
    run = stop;
  }
}

// Whether ICH of `count` columns at the cursor moves the same cells as
// writing `count` characters one column wide in insert mode there, and the
// characters stay inside the row with no wrap pending: the cursor is inside
// the margins, the right margin is the screen's edge, the row is not
// double-width, and the last character lands before the last column.
bool ScreenModel::Impl::shifts_alike(int count) {
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  int grid_rows = 0;
  int grid_cols = 0;
  vterm_get_size(vt, &grid_rows, &grid_cols);
  if (cursor.row < 0 || cursor.row >= grid_rows || cursor.col < 0 ||
      cursor.col + count > grid_cols - 1 || vterm_state_get_lineinfo(state, cursor.row)->doublewidth) {
    return false;
  }
  if (!margins_known) {
    auto ask = [this](std::string_view query, int& first, int& last, char final) {
      const std::string reply = reply_to([this, query] {
        write(reinterpret_cast<const uint8_t*>(query.data()), query.size());
      });
      const size_t at = reply.find("1$r");
      if (at == std::string::npos) return false;
      const char* end = reply.data() + reply.size();
      auto [semicolon, e1] = std::from_chars(reply.data() + at + 3, end, first);
      if (e1 != std::errc() || semicolon == end || *semicolon != ';') return false;
      auto [after, e2] = std::from_chars(semicolon + 1, end, last);
      return e2 == std::errc() && after != end && *after == final;
    };
    if (!ask("\x1bP$qr\x1b\\", margin_top, margin_bottom, 'r') ||
        !ask("\x1bP$qs\x1b\\", margin_left, margin_right, 's')) {
      return false;
    }
    margins_known = true;
  }
  return cursor.row + 1 >= margin_top && cursor.row + 1 <= margin_bottom &&
         cursor.col + 1 >= margin_left && cursor.col + 1 <= margin_right && margin_right == grid_cols;
}

// Keeps the last character of a stretch of text and controls. Only the
// bytes at its end are looked at: a character whose bytes are not all there
// (begun before a control or an earlier write, or after a single shift,
// which may decode it from another set) is not known.
void ScreenModel::Impl::note_text_end(const uint8_t* text, size_t size) {
  size_t end = size;
  while (end > 0 && (text[end - 1] < 0x20 || text[end - 1] == 0x7F)) --end;
  if (end == 0) return;
  if (text[end - 1] < 0x80) {
    note_text(text, end);
    return;
  }
  auto keep = [this, text](size_t from, size_t to, bool known) {
    last_char_known = known;
    last_char_size = known ? static_cast<uint8_t>(to - from) : 0;
    if (known) std::memcpy(last_char, text + from, to - from);
  };
  auto continuation = [](uint8_t byte) { return byte >= 0x80 && byte < 0xC0; };
  size_t lead = end - 1;
  while (lead > 0 && end - lead < 4 && continuation(text[lead])) --lead;
  const uint8_t first = text[lead];
  const size_t length = first >= 0xC2 && first < 0xE0   ? 2
                        : first >= 0xE0 && first < 0xF0 ? 3
                        : first >= 0xF0 && first < 0xF8 ? 4
                                                        : 0;
  keep(lead, end, !shift_pending && length == end - lead);
}

// The width of the character REP repeats, or -1 when it is not known.
int ScreenModel::Impl::repeated_width() {
  if (!last_char_known) return -1;
  if (last_char_size == 0) return 0;
  if (last_char_size == 1) return 1;
  uint32_t c = last_char[0] & (0x7F >> last_char_size);
  for (size_t k = 1; k < last_char_size; ++k) c = (c << 6) | (last_char[k] & 0x3F);
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // libvterm draws what is not a character as U+FFFD.
  if (c < kLeast[last_char_size] || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) {
    return 1;
  }
  // A combining character is as wide as what it was joined to.
  if (c <= 0x10FFFF && is_mark(c)) return -1;
  return advance(c);
}

// libvterm's REP draws its last character again and again, a character's
// width further each time, up to the end of the row: with a character of
// no width it never ends, and a wide one that reaches the last column is
// written half past the end of the row. Such a REP is dropped when the
// character is of no width or not known here, and stops before the last
// column when it would overrun. Says whether the REP just read, whose
// final byte is not yet given, may go as it is; if not, `instead` is what
// libvterm is to do in its place.
bool ScreenModel::Impl::repeat_is_safe(int count, std::string& instead) {
  const int width = repeated_width();
  if (width == 1) return true;
  if (width != 2) return false;
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  int grid_rows = 0;
  int grid_cols = 0;
  vterm_get_size(vt, &grid_rows, &grid_cols);
  // On a double-width row the row's last column is half way along the grid.
  if (cursor.row < 0 || cursor.row >= grid_rows ||
      vterm_state_get_lineinfo(state, cursor.row)->doublewidth) {
    return true;
  }
  const int to_last = grid_cols - 1 - cursor.col;
  if (to_last < 0 || to_last % 2 != 0 || to_last >= std::max(count, 1)) return true;
  if (to_last > 0) instead = fmt::format("\x1b[{}b", to_last);
  return false;
}

// Invariant while drawing: when `known`, the receiving terminal's cursor is at
// (row, col) with no wrap pending. Writing into the last column leaves a wrap
// pending, so the next cell is reached by an absolute move, never by writing
// on: nothing drawn ever wraps or scrolls.
//
// Cells are drawn as they were made wherever the receiving terminal's cursor
// moves as the model's did. A wide character one column wide (its right half
// written over) is drawn whole and the next cell over its right half; at the
// row's end (cut by a narrowing resize) it is the blank it becomes on a
// terminal. A character of no width is drawn where it stands, before the
// cell to its left: drawn after it, it would be joined to it.
void ScreenModel::Impl::draw_cells(std::string& out, Pen& pen) {
  int grid_rows = 0;
  int grid_cols = 0;
  vterm_get_size(vt, &grid_rows, &grid_cols);
  const int height = std::min<int>(rows, grid_rows);
  const int width = std::min<int>(cols, grid_cols);
  if (height <= 0 || width <= 0) return;

  struct {
    int row = 0, col = 0;
    bool known = true;
  } at;
  auto move_to = [&](int row, int col) {
    if (at.known && at.row == row && at.col == col) return;
    if (at.known && at.row == row && col > at.col) {
      out += col == at.col + 1 ? "\x1b[C" : fmt::format("\x1b[{}C", col - at.col);
    } else {
      out += fmt::format("\x1b[{};{}H", row + 1, col + 1);
    }
    at = {row, col, true};
  };
  // The row being drawn, a cut wide character at its end made a blank.
  std::vector<VTermScreenCell> line(static_cast<size_t>(width));
  auto read_line = [&](int row) {
    for (int col = 0; col < width; ++col) {
      if (grid) {
        grid->get_cell(VTermPos{row, col}, &line[col]);
      } else {
        vterm_screen_get_cell(screen, VTermPos{row, col}, &line[col]);
      }
    }
    VTermScreenCell& last = line[width - 1];
    if (last.width == 1 && last.chars[0] != 0 && last.chars[0] != kWideRightHalf &&
        advance(last.chars[0]) == 2) {
      last.chars[0] = 0;
    }
  };
  auto put = [&](int row, int col, const VTermScreenCell& cell) {
    move_to(row, col);
    set_pen(out, pen, pen_of(cell, screen_reverse));
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
      append_utf8(out, drawn_as(cell.chars[i]));
    }
  };
  // A character that moves the cursor to `col` would be joined by one of
  // no width there; that one is drawn first.
  auto put_ahead = [&](int row, int col) -> bool {
    if (col >= width) return false;
    const VTermScreenCell& cell = line[col];
    if (cell.chars[0] == 0 || cell.chars[0] == kWideRightHalf || advance(cell.chars[0]) != 0) {
      return false;
    }
    put(row, col, cell);
    at.known = false;
    return true;
  };

  for (int row = 0; row < height; ++row) {
    read_line(row);
    int drawn_ahead = -1;  // a column already drawn
    int over = -1;         // the column over the right half of a wide character
    for (int col = 0; col < width;) {
      const VTermScreenCell& cell = line[col];
      if (cell.chars[0] == kWideRightHalf || col == drawn_ahead) {
        ++col;
        continue;
      }
      const Pen want = pen_of(cell, screen_reverse);
      if (cell.chars[0] == 0) {
        // An erased cell keeps the pen it was erased with; the clear left
        // default ones, the others are erased again as one run, as is one
        // over the right half of a wide character.
        int run = 1;
        while (col + run < width) {
          const VTermScreenCell& next = line[col + run];
          if (next.chars[0] != 0 || !(pen_of(next, screen_reverse) == want)) break;
          ++run;
        }
        if (!(want == Pen{}) || col == over) {
          move_to(row, col);
          set_pen(out, pen, want);
          out += fmt::format("\x1b[{}X", run);
        }
        col += run;
        continue;
      }
      const int moves = advance(cell.chars[0]);
      if (col + moves > width) break;  // wider than a one-column screen
      if (moves > 0 && put_ahead(row, col + moves)) drawn_ahead = col + moves;
      put(row, col, cell);
      if (moves == 2 && cell.width == 1) {
        over = col + 1;
        at.known = false;
        ++col;
      } else if (moves == 0) {
        at.known = false;
        ++col;
      } else {
        // One drawn over the left half of a wide character leaves the right
        // half a blank.
        col += moves;
        at = {row, col, col < width};
      }
    }
  }
}

void ScreenModel::Impl::add_modes(std::string& out) {
  // One mode per sequence: the model reads only the first parameter of a
  // DEC mode change. Resets come first: turning one mouse mode or encoding
  // off turns off the others of its kind, so those that are on are set after.
  std::string off;
  std::string on;
  auto mode = [&](int number, bool set) {
    (set ? on : off) += fmt::format("\x1b[?{}{}", number, set ? 'h' : 'l');
  };

  mode(1, starts_ss3(reply_to([this] { vterm_keyboard_key(vt, VTERM_KEY_UP, VTERM_MOD_NONE); })));
  mode(5, screen_reverse);
  mode(1004, !reply_to([this] { vterm_state_focus_in(state); }).empty());
  mode(2004, !reply_to([this] {
                vterm_keyboard_start_paste(vt);
                vterm_keyboard_end_paste(vt);
              }).empty());
  mode(1000, mouse == VTERM_PROP_MOUSE_CLICK);
  mode(1002, mouse == VTERM_PROP_MOUSE_DRAG);
  mode(1003, mouse == VTERM_PROP_MOUSE_MOVE);
  if (mouse != VTERM_PROP_MOUSE_NONE) {
    // The encoding can only be read while reporting is on.
    const MouseEncoding encoding = mouse_encoding();
    mode(1005, encoding == MouseEncoding::Utf8);
    mode(1006, encoding == MouseEncoding::Sgr);
    mode(1015, encoding == MouseEncoding::Rxvt);
  }
  out += off;
  out += on;

  const bool app_keypad =
      reply_to([this] { vterm_keyboard_key(vt, VTERM_KEY_KP_0, VTERM_MOD_NONE); }) != "0";
  out += app_keypad ? "\x1b=" : "\x1b>";
}

ScreenModel::ScreenModel(uint16_t rows, uint16_t cols, bool literal)
    : impl_(std::make_unique<Impl>(rows, cols, literal)) {}
ScreenModel::~ScreenModel() = default;
ScreenModel::ScreenModel(ScreenModel&&) noexcept = default;
ScreenModel& ScreenModel::operator=(ScreenModel&&) noexcept = default;

void ScreenModel::feed(std::span<const uint8_t> bytes) {
  Impl& impl = *impl_;
  impl.fed += bytes.size();
  if (impl.held.empty()) {
    write(bytes, true);
    return;
  }
  impl.joined.swap(impl.held);
  impl.held.clear();
  impl.joined.insert(impl.joined.end(), bytes.begin(), bytes.end());
  write(impl.joined, true);
}

void ScreenModel::write(std::span<const uint8_t> bytes, bool may_hold) {
  Impl& impl = *impl_;
  const uint8_t* data = bytes.data();
  size_t size = bytes.size();
  size_t from = 0;  // the first byte not yet written
  // libvterm draws a C1 control that comes as UTF-8 (0xC2, then 0x80 to
  // 0x9F) as a character of width -1, a column to the left of the cursor,
  // and then writes outside its grid. Its second byte is given as 0xA0, in
  // the same write: the decoders go through the same states, and a
  // no-break space is drawn.
  // The bytes are rewritten in a copy of the caller's, made at the first
  // change.
  auto own = [&] {
    if (data == bytes.data()) {
      impl.scratch.assign(bytes.begin(), bytes.end());
      data = impl.scratch.data();
    }
  };
  auto rewrite = [&](size_t at, uint8_t byte) {
    own();
    impl.scratch[at] = byte;
  };
  auto defuse = [&](size_t at) { rewrite(at, 0xA0); };
  auto c1_tail = [](uint8_t byte) { return byte >= 0x80 && byte < 0xA0; };
  // A wide mark whose bytes are all in this write is given as its stand-in
  // (drawn_as). One whose lead byte went in an earlier write, or before a
  // control, is the first character libvterm decodes in its run of text,
  // which it either joins to the character before without widening it or
  // draws as a character of its own two columns wide: neither overruns.
  auto narrow_marks = [&](size_t from_at, size_t end) {
    for (size_t k = from_at; k + 2 < end;) {
      const void* lead = std::memchr(data + k, 0xE3, end - k - 2);
      if (lead == nullptr) return;
      const auto at = static_cast<size_t>(static_cast<const uint8_t*>(lead) - data);
      k = at + 1;
      // 0xFE and 0xFF between its bytes leave the character under way, and
      // put a replacement before the mark in its run.
      auto next = [&](size_t after) {
        while (after < end && data[after] >= 0xFE) ++after;
        return after;
      };
      const size_t second_at = next(at + 1);
      const size_t third_at = next(second_at + 1);
      if (third_at >= end) continue;
      const uint8_t second = data[second_at];
      const uint8_t third = data[third_at];
      if (second == 0x80 && third >= 0xAA && third <= 0xAF) {
        rewrite(at, 0xE2);
        rewrite(second_at, 0x81);
      } else if (second == 0x82 && (third == 0x99 || third == 0x9A)) {
        rewrite(at, 0xE0);
        rewrite(second_at, 0xBD);
        rewrite(third_at, third == 0x99 ? 0xB7 : 0xB9);
      }
    }
  };
  size_t i = 0;
  while (i < size) {
    if (impl.parser.state() == InputParser::State::Ground) {
      // Only ESC leads out of the ground state.
      const auto* esc = static_cast<const uint8_t*>(std::memchr(data + i, 0x1B, size - i));
      size_t end = esc == nullptr ? size : static_cast<size_t>(esc - data);
      if (esc == nullptr && may_hold) {
        const size_t hold = impl.hold_point(data, i, size);
        if (hold < size) {
          impl.held.assign(data + hold, data + size);
          size = end = hold;
        }
      }
      if (impl.shift_maybe && Impl::ascii_run_start(data, i, end)) impl.shift_maybe = false;
      const Kinds kinds = kinds_of(data + i, end - i, size - i);
      const bool high = kinds.high;
      if (high) {
        impl.cap_marks(data + i, end - i);
        if (!impl.excess_marks.empty() || !impl.given_back.empty()) {
          own();
          auto& scratch = impl.scratch;
          const std::vector<uint8_t>& back = impl.given_back;
          size_t back_at = back.empty() ? SIZE_MAX : impl.give_back_at;
          auto put_back = [&] {
            scratch.insert(scratch.begin() + static_cast<ptrdiff_t>(i + back_at), back.begin(), back.end());
            size += back.size();
            end += back.size();
            back_at = SIZE_MAX;
          };
          for (auto it = impl.excess_marks.rbegin(); it != impl.excess_marks.rend(); ++it) {
            if (it->first < back_at && back_at != SIZE_MAX) put_back();
            const auto first = scratch.begin() + static_cast<ptrdiff_t>(i + it->first);
            scratch.erase(first, first + static_cast<ptrdiff_t>(it->second - it->first));
            size -= it->second - it->first;
            end -= it->second - it->first;
          }
          if (back_at != SIZE_MAX) put_back();
          data = scratch.data();
        }
      } else if (impl.marks != 0 &&
                 std::any_of(data + i, data + end, [](uint8_t b) { return b >= 0x20 && b != 0x7F; })) {
        impl.marks = 0;
      }
      // The character a single shift applies to is decoded by that set's
      // own decoder, which keeps a lead byte from the last character it
      // decoded: a 0xC2 there and a byte from 0x80 to 0x9F make a C1
      // control, which libvterm draws with a width of -1, moving the cursor
      // off the grid. How many bytes it takes is not known here, nor so
      // which decoder the rest of its run goes through. So up to the next
      // control, every such byte that may complete a 0xC2 in either is
      // defused, and the decoder that keeps is taken to hold a 0xC2 after
      // it where it may. The shift lasts until a character comes out, which
      // is certain only at a byte below 0x80 or of 0xFE or 0xFF.
      size_t shifted_from = end;  // that stretch: [shifted_from, shifted_end)
      size_t shifted_end = end;
      if (impl.shift_pending) {
        auto control = [](uint8_t byte) { return byte < 0x20 || byte == 0x7F; };
        size_t first = i;
        while (first < end && control(data[first])) ++first;
        if (first < end) {
          shifted_from = first;
          shifted_end = first;
          while (shifted_end < end && !control(data[shifted_end])) ++shifted_end;
          const bool held = impl.c2_pending;
          bool lead = held;
          for (size_t at = first; at < shifted_end; ++at) {
            const uint8_t byte = data[at];
            if (c1_tail(byte) && (at == first || lead || held)) defuse(at);
            if (byte < 0x80 || byte >= 0xFE) impl.shift_pending = false;
            if (byte < 0xFE) lead = byte == 0xC2;
          }
          impl.c2_pending = lead || held;
        }
      }
      // A run of text is decoded apart when it begins with ASCII; one that
      // begins with a byte of 0x80 or more goes through a decoder that
      // keeps a lead byte over the run's end, over controls, escape
      // sequences, writes and runs of the first kind; one of the first kind
      // in a set of single bytes ends at a byte of 0x80 or more, which
      // begins one of the second. In both, ASCII ends a character, 0xFE and
      // 0xFF (each drawn as U+FFFD) leave it as it is, and so does nothing
      // else.
      if (impl.c2_pending || (high && std::memchr(data + i, 0xC2, end - i) != nullptr)) {
        bool starting = true;  // the next byte begins a run
        bool kept = false;     // the run goes through the decoder that keeps
        bool lead = false;     // the run's decoder holds a 0xC2
        int set = impl.gl;
        for (size_t at = i; at < end; ++at) {
          if (at == shifted_from) {
            // Taken above; what follows begins a run.
            at = shifted_end - 1;
            starting = true;
            kept = false;
            continue;
          }
          const uint8_t byte = data[at];
          if (byte < 0x20 || byte == 0x7F) {
            if (kept) impl.c2_pending = lead;
            starting = true;
            if ((byte | 1) == 0x0F) set = byte == 0x0E ? 1 : 0;
            continue;
          }
          if (starting || (!kept && impl.breaks_run(set, byte))) {
            starting = false;
            kept = byte >= 0x80;
            lead = kept && impl.c2_pending;
          }
          if (byte < 0x80) {
            lead = false;
          } else if (byte < 0xC0) {
            if (lead && c1_tail(byte)) defuse(at);
            lead = false;
          } else if (byte < 0xFE) {
            lead = byte == 0xC2;
          }
        }
        if (kept && !starting) impl.c2_pending = lead;
      }
      if (high) narrow_marks(i, end);
      // A character after a single shift is decoded apart, and what follows
      // it by a decoder that may hold a lead byte: the rest of its run may
      // give more characters than it has bytes.
      if (i < end) impl.note_text(data + i, end - i);
      if (kinds.shifts) impl.gl = Impl::set_after(impl.gl, data + i, end - i);
      if (impl.insert == Impl::Insert::On && !impl.literal && shifted_from == end) {
        impl.insert_runs(data, from, i, end);
      }
      i = end;
      if (i == size) break;
    }
    if (!impl.saved_beyond && impl.parser.state() == InputParser::State::Ground) {
      const WholeCsi csi = whole_csi(data, i, size);
      if (csi.end != 0) {
        impl.follow_csi(csi.final, csi.plain, csi.first_param);
        i = csi.end;
        continue;
      }
    }
    if (impl.parser.excess_parameter(data[i])) {
      impl.write(data + from, i - from);
      from = i + 1;
      impl.parser.skip_excess(data[i]);
      ++i;
      continue;
    }
    // libvterm answers a status request (DCS $ q) it does not know by
    // formatting a length where a string belongs, and the screen answers
    // no queries: it is given no DCS string of the output, only the
    // controls it executes inside one. The CAN given for the introducer's
    // last byte ends the escape sequence where it began.
    const bool dcs = impl.parser.in_dcs();
    const bool dcs_escape = dcs && impl.parser.state() == InputParser::State::StringEscape;
    const InputParser::Step step = impl.parser.step(data[i]);
    ++i;
    if (dcs) {
      impl.write(data + from, i - 1 - from);
      from = i;
      if (step == InputParser::Step::Control) {
        from = i - 1;
      } else if (dcs_escape && !impl.parser.in_dcs() && step != InputParser::Step::StringEnd &&
                 step != InputParser::Step::Cancel) {
        // The string was abandoned at an ESC libvterm was not given; the
        // byte after it is read as after an ESC.
        if (data[i - 1] != 0x1B) impl.write(reinterpret_cast<const uint8_t*>("\x1b"), 1);
        from = i - 1;
      }
    } else if (impl.parser.in_dcs()) {
      rewrite(i - 1, 0x18);
    }
    if (step == InputParser::Step::Pending) continue;
    // A shift inside a sequence is carried out there, as in text.
    if (step == InputParser::Step::Control && (data[i - 1] | 1) == 0x0F) {
      impl.gl = data[i - 1] == 0x0E ? 1 : 0;
    }
    if (step == InputParser::Step::C1 && (impl.parser.c1() == 0x8E || impl.parser.c1() == 0x8F)) {
      impl.shift_pending = true;
      impl.shift_maybe = true;
    }
    if (step == InputParser::Step::Csi) {
      impl.follow_csi(impl.parser.final(), impl.parser.csi_plain(), impl.parser.first_param());
    }
    if (step == InputParser::Step::Escape && impl.parser.intermediates() == 0 &&
        impl.parser.final() == 'c') {
      impl.write(data + from, i - from);
      from = i;
      impl.save_power_on();
      impl.insert = Impl::Insert::Off;  // a full reset
      impl.margins_known = false;
      impl.shift_pending = false;
      impl.shift_maybe = false;
      impl.gl = 0;
      impl.single_byte_sets = 0;
    }
    if (step == InputParser::Step::Escape) {
      const uint8_t final = impl.parser.final();
      const uint8_t designator = impl.parser.first_intermediate();
      if (impl.parser.intermediates() == 0 && (final == 'n' || final == 'o')) {
        impl.gl = final == 'n' ? 2 : 3;
      } else if (impl.parser.intermediates() == 1 && designator >= '(' && designator <= '+' &&
                 (final == '0' || final == 'A' || final == 'B')) {
        impl.single_byte_sets |= static_cast<uint8_t>(1 << (designator - '('));
      }
    }
    if (step == InputParser::Step::Csi && impl.parser.final() == 'b' && impl.parser.csi_plain()) {
      impl.write(data + from, i - 1 - from);
      from = i - 1;
      std::string instead;
      if (!impl.repeat_is_safe(impl.parser.first_param(), instead)) {
        // The sequence is ended as one libvterm ignores (the parsers go on
        // alike); then what it is to do in its place.
        rewrite(i - 1, 'v');
        impl.write(data + from, 1);
        from = i;
        impl.write(reinterpret_cast<const uint8_t*>(instead.data()), instead.size());
      }
    }
    if (impl.saved_beyond &&
        (step == InputParser::Step::Escape || step == InputParser::Step::Csi)) {
      // A restored cursor lands where it was saved, which libvterm does not
      // keep inside a smaller grid; it is put on the nearest cell.
      impl.write(data + from, i - from);
      from = i;
      VTermPos cursor{};
      vterm_state_get_cursorpos(impl.state, &cursor);
      const int rows = grid_rows();
      const int cols = grid_cols();
      if (cursor.row < 0 || cursor.row >= rows || cursor.col < 0 || cursor.col >= cols) {
        const std::string move = fmt::format("\x1b[{};{}H", std::clamp(cursor.row, 0, rows - 1) + 1,
                                             std::clamp(cursor.col, 0, cols - 1) + 1);
        impl.write(reinterpret_cast<const uint8_t*>(move.data()), move.size());
      }
      // A new save, of a cursor inside the grid.
      if (step == InputParser::Step::Escape && impl.parser.intermediates() == 0 &&
          impl.parser.final() == '7') {
        impl.saved_beyond = false;
      }
    }
  }
  if (from < size && impl.parser.state() == InputParser::State::Ground && data[size - 1] >= 0x20 &&
      data[size - 1] != 0x7F) {
    own();
    impl.scratch.resize(size + 1);
    impl.write_ending_text(impl.scratch.data() + from, size - from);
    return;
  }
  impl.write(data + from, size - from);
}

void ScreenModel::flush() {
  if (impl_->held.empty()) return;
  impl_->joined.swap(impl_->held);
  impl_->held.clear();
  write(impl_->joined, false);
}

void ScreenModel::set_size(uint16_t rows, uint16_t cols) {
  flush();
  Impl& impl = *impl_;
  int old_rows = 0;
  int old_cols = 0;
  vterm_get_size(impl.vt, &old_rows, &old_cols);
  impl.rows = rows;
  impl.cols = cols;
  vterm_set_size(impl.vt, model_rows(rows), model_cols(cols));
  impl.margins_known = false;
  if (model_rows(rows) >= old_rows && model_cols(cols) >= old_cols) return;
  impl.saved_beyond = true;

  // Shrinking, libvterm can leave two things it later writes outside its
  // memory with: margins that begin past the new bottom row or right
  // column (it trims only their other end), and, since it keeps the lowest
  // lines that hold text, a cursor above the top row. The margins are reset
  // and the cursor put back in the top row. A sequence under way is
  // cancelled for this and then begun again, so that it goes on as if the
  // repair had come before it.
  VTermPos cursor{};
  vterm_state_get_cursorpos(impl.state, &cursor);
  impl.write(reinterpret_cast<const uint8_t*>("\x18"), 1);
  auto margins_cross = [&impl](std::string_view query, char final) {
    const std::string reply = impl.reply_to([&impl, query] {
      impl.write(reinterpret_cast<const uint8_t*>(query.data()), query.size());
    });
    int first = 0;
    int last = 0;
    const size_t at = reply.find("1$r");
    return at != std::string::npos &&
           std::sscanf(reply.c_str() + at, "1$r%d;%d", &first, &last) == 2 && first > last &&
           reply.find(final, at + 3) != std::string::npos;
  };
  std::string repair;
  const bool reset_vertical = margins_cross("\x1bP$qr\x1b\\", 'r');
  const bool reset_horizontal = margins_cross("\x1bP$qs\x1b\\", 's');
  if (reset_vertical) repair += "\x1b[r";
  if (reset_horizontal) repair += "\x1b[s";
  // Resetting margins homes the cursor; it goes back where it was.
  if (reset_vertical || reset_horizontal || cursor.row < 0) {
    repair += fmt::format("\x1b[{};{}H", std::max(cursor.row, 0) + 1, std::max(cursor.col, 0) + 1);
  }
  // libvterm is not in a DCS string the output has under way.
  if (!impl.parser.in_dcs()) repair += impl.parser.reentry();
  impl.write(reinterpret_cast<const uint8_t*>(repair.data()), repair.size());
}

uint16_t ScreenModel::rows() const { return impl_->rows; }
uint16_t ScreenModel::cols() const { return impl_->cols; }
bool ScreenModel::alternate_screen() const { return impl_->alternate; }

int ScreenModel::grid_rows() const { return model_rows(impl_->rows); }
int ScreenModel::grid_cols() const { return model_cols(impl_->cols); }
InputParser::State ScreenModel::parser_state() const { return impl_->parser.state(); }
uint64_t ScreenModel::bytes_fed() const { return impl_->fed; }
uint64_t ScreenModel::bytes_handed() const { return impl_->handed; }

bool ScreenModel::scrolls_whole_screen() {
  Impl& impl = *impl_;
  if (impl.parser.state() != InputParser::State::Ground) return false;
  const int rows = grid_rows();
  const int cols = grid_cols();
  VTermPos cursor{};
  vterm_state_get_cursorpos(impl.state, &cursor);
  if (cursor.row < 0 || cursor.row >= rows) return false;
  for (int row = 0; row < rows; ++row) {
    const VTermLineInfo* info = vterm_state_get_lineinfo(impl.state, row);
    if (info->doublewidth || info->doubleheight) return false;
  }
  // libvterm has no getter for the margins, but reports them when asked
  // (DECRQSS): top;bottom and left;right as they act, left/right mode
  // included.
  auto ask = [&impl](std::string_view query) {
    return impl.reply_to([&impl, query] { impl.write(reinterpret_cast<const uint8_t*>(query.data()),
                                                     query.size()); });
  };
  const std::string vertical = ask("\x1bP$qr\x1b\\");
  const std::string horizontal = ask("\x1bP$qs\x1b\\");
  return vertical.find(fmt::format("1$r1;{}r", rows)) != std::string::npos &&
         horizontal.find(fmt::format("1$r1;{}s", cols)) != std::string::npos;
}

bool ScreenModel::is_combining(uint32_t point) {
  return impl_->is_mark(point);
}

Bytes ScreenModel::state_formatted() {
  flush();
  Impl& impl = *impl_;
  std::string out(kPreamble);
  Pen pen;
  impl.draw_cells(out, pen);
  impl.add_modes(out);
  set_pen(out, pen, pen_of(impl.state));

  VTermPos cursor{};
  vterm_state_get_cursorpos(impl.state, &cursor);
  const int row = std::clamp<int>(cursor.row, 0, std::max<int>(impl.rows, 1) - 1);
  const int col = std::clamp<int>(cursor.col, 0, std::max<int>(impl.cols, 1) - 1);
  out += fmt::format("\x1b[{};{}H", row + 1, col + 1);
  if (impl.cursor_visible) out += "\x1b[?25h";
  return Bytes(out.begin(), out.end());
}

}  // namespace zelvo
