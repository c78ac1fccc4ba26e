#include "tests/support/vterm_reference.h"

#include <vterm.h>

#include <cstdio>
#include <cstring>

namespace zelvo::testing {

namespace {

VtColor color_of(const VTermColor& c, bool foreground) {
  VtColor out;
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return out;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    out.kind = VtColor::kIndexed;
    out.index = c.indexed.idx;
  } else {
    out.kind = VtColor::kRgb;
    out.red = c.rgb.red;
    out.green = c.rgb.green;
    out.blue = c.rgb.blue;
  }
  return out;
}

int screen_prop(VTermProp prop, VTermValue* value, void* user) {
  return VtermReference::on_prop(prop, value, user);
}

const VTermScreenCallbacks kCallbacks = {
    nullptr, nullptr, nullptr, screen_prop, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

VtermReference::VtermReference(int rows, int cols) : rows_(rows), cols_(cols) {
  vt_ = vterm_new(rows, cols);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &VtermReference::on_output, this);
  screen_ = vterm_obtain_screen(vt_);
  state_ = vterm_obtain_state(vt_);
  vterm_screen_set_callbacks(screen_, &kCallbacks, this);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

VtermReference::~VtermReference() { vterm_free(vt_); }

void VtermReference::feed(const void* data, size_t size) {
  vterm_input_write(vt_, static_cast<const char*>(data), size);
}

void VtermReference::resize(int rows, int cols) {
  rows_ = rows;
  cols_ = cols;
  vterm_set_size(vt_, rows, cols);
}

void VtermReference::on_output(const char* s, size_t len, void* user) {
  auto* self = static_cast<VtermReference*>(user);
  if (self->capturing_) self->answer_.append(s, len);
}

int VtermReference::on_prop(int prop, const void* value, void* user) {
  auto* self = static_cast<VtermReference*>(user);
  const auto* v = static_cast<const VTermValue*>(value);
  switch (prop) {
    case VTERM_PROP_ALTSCREEN: self->alternate_ = v->boolean; break;
    case VTERM_PROP_CURSORVISIBLE: self->cursor_visible_ = v->boolean; break;
    case VTERM_PROP_REVERSE: self->reverse_ = v->boolean; break;
    case VTERM_PROP_MOUSE: self->mouse_ = v->number; break;
    default: break;
  }
  return 1;
}

VtCell VtermReference::cell(int row, int col) const {
  VTermScreenCell c;
  vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
  VtCell out;
  out.right_half = c.chars[0] == 0xFFFFFFFF;
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && !out.right_half && c.chars[i] != 0; ++i) {
    out.chars[out.count++] = c.chars[i];
  }
  out.width = c.width;
  out.attrs.bold = c.attrs.bold;
  out.attrs.italic = c.attrs.italic;
  out.attrs.blink = c.attrs.blink;
  out.attrs.reverse = (c.attrs.reverse != 0) != reverse_;
  out.attrs.strike = c.attrs.strike;
  out.attrs.underline = c.attrs.underline;
  out.attrs.font = c.attrs.font;
  out.attrs.fg = color_of(c.fg, true);
  out.attrs.bg = color_of(c.bg, false);
  return out;
}

int VtermReference::cursor_row() const {
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  return pos.row;
}

int VtermReference::cursor_col() const {
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  return pos.col;
}

VtAttrs VtermReference::pen() const {
  VtAttrs out;
  VTermValue v;
  vterm_state_get_penattr(state_, VTERM_ATTR_BOLD, &v), out.bold = v.boolean;
  vterm_state_get_penattr(state_, VTERM_ATTR_ITALIC, &v), out.italic = v.boolean;
  vterm_state_get_penattr(state_, VTERM_ATTR_BLINK, &v), out.blink = v.boolean;
  vterm_state_get_penattr(state_, VTERM_ATTR_REVERSE, &v), out.reverse = v.boolean;
  vterm_state_get_penattr(state_, VTERM_ATTR_STRIKE, &v), out.strike = v.boolean;
  vterm_state_get_penattr(state_, VTERM_ATTR_UNDERLINE, &v), out.underline = v.number;
  vterm_state_get_penattr(state_, VTERM_ATTR_FONT, &v), out.font = v.number;
  vterm_state_get_penattr(state_, VTERM_ATTR_FOREGROUND, &v), out.fg = color_of(v.color, true);
  vterm_state_get_penattr(state_, VTERM_ATTR_BACKGROUND, &v), out.bg = color_of(v.color, false);
  return out;
}

std::string VtermReference::ask(const std::string& query) {
  answer_.clear();
  capturing_ = true;
  feed(query);
  capturing_ = false;
  return answer_;
}

int VtermReference::dec_mode(int mode) {
  const std::string answer = ask("\x1b[?" + std::to_string(mode) + "$p");
  int got = 0;
  int value = 0;
  if (std::sscanf(answer.c_str(), "\x1b[?%d;%d$y", &got, &value) != 2 || got != mode) return -1;
  if (value == 1) return 1;
  if (value == 2) return 0;
  return -1;
}

}  // namespace zelvo::testing
