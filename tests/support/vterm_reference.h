// VtermReference: libvterm's own screen, the reference the terminal engine
// is compared with. It gets the bytes as they are, through none of the
// shadow screen's guards, and shares no code with the engine: cells,
// cursor, pen and modes are read back through libvterm's API (the DEC
// modes it has no getter for by asking it with DECRQM, whose answers are
// taken here and otherwise discarded). The margins are not asked: a DECRQSS
// ended by ESC \ leaves libvterm 0.1.4 holding the backslash as its last
// character (REP then repeats it), so they are judged by what scrolls.
//
// It is only as safe as libvterm: feed it only what the differential
// test's generator makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct VTerm;
struct VTermScreen;
struct VTermState;

namespace zelvo::testing {

struct VtColor {
  enum Kind : uint8_t { kDefault, kIndexed, kRgb } kind = kDefault;
  uint8_t index = 0, red = 0, green = 0, blue = 0;
  bool operator==(const VtColor&) const = default;
};

struct VtAttrs {
  bool bold = false, italic = false, blink = false, reverse = false, strike = false;
  int underline = 0;
  int font = 0;
  VtColor fg, bg;
  bool operator==(const VtAttrs&) const = default;
};

struct VtCell {
  uint32_t chars[6] = {};  // the character and its marks, 0 after the last
  int count = 0;
  bool right_half = false;  // the right half of a wide character
  int width = 1;
  VtAttrs attrs;  // screen-wide reverse video taken out
};

class VtermReference {
 public:
  VtermReference(int rows, int cols);
  ~VtermReference();
  VtermReference(const VtermReference&) = delete;
  VtermReference& operator=(const VtermReference&) = delete;

  void feed(const void* data, size_t size);
  void feed(const std::string& bytes) { feed(bytes.data(), bytes.size()); }
  void resize(int rows, int cols);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  VtCell cell(int row, int col) const;
  int cursor_row() const;
  int cursor_col() const;
  VtAttrs pen() const;

  bool alternate_screen() const { return alternate_; }
  bool cursor_visible() const { return cursor_visible_; }
  bool reverse() const { return reverse_; }
  int mouse() const { return mouse_; }  // VTERM_PROP_MOUSE_*

  // Asked of libvterm (only in the ground state, between sequences): a DEC
  // private mode, 1 set, 0 reset, -1 not known.
  int dec_mode(int mode);

  // libvterm's callbacks (prop: a VTermProp, value: its VTermValue).
  static void on_output(const char* s, size_t len, void* user);
  static int on_prop(int prop, const void* value, void* user);

 private:
  std::string ask(const std::string& query);

  VTerm* vt_;
  VTermScreen* screen_;
  VTermState* state_;
  int rows_;
  int cols_;
  bool alternate_ = false;
  bool cursor_visible_ = true;
  bool reverse_ = false;
  int mouse_ = 0;
  bool capturing_ = false;
  std::string answer_;
};

}  // namespace zelvo::testing
