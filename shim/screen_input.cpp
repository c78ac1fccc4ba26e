#include "shim/screen_input.h"

#include <algorithm>

namespace zelvo {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

InputParser::Step InputParser::step_other(uint8_t byte) {
  auto to_ground = [this] {
    state_ = State::Ground;
    reentry_size_ = 0;
  };
  if (byte == 0x00 || byte == 0x7F) return Step::Ignored;
  if (byte == 0x18 || byte == 0x1A) {
    to_ground();
    return Step::Cancel;
  }
  if (byte == 0x1B) {
    intermediates_ = 0;
    if (state_ == State::String) {
      state_ = State::StringEscape;
      reentry_size_ = static_cast<uint16_t>(string_intro_.size());
      string_intro_.copy(reentry_, string_intro_.size());
    } else {
      state_ = State::Escape;
      reentry_size_ = 0;
    }
    record(byte);
    return Step::Pending;
  }
  if (byte == 0x07 && state_ == State::String) {
    to_ground();
    return Step::StringEnd;
  }
  if (byte < 0x20) return Step::Control;

  switch (state_) {
    case State::StringEscape:
      if (byte == 0x5C) {
        to_ground();
        return Step::StringEnd;
      }
      // Any other byte abandons the string and is read as the byte after
      // an ESC.
      state_ = State::Escape;
      reentry_size_ = 0;
      record(0x1B);
      [[fallthrough]];
    case State::Escape:
      if (byte == 'P' || byte == ']') {
        state_ = State::String;
        record(byte);
        string_intro_ = reentry();
        return Step::Pending;
      }
      if (byte == '[') {
        state_ = State::CsiLeader;
        separators_ = 0;
        csi_plain_ = true;
        first_param_ = 0;
        record(byte);
        return Step::Pending;
      }
      if (byte >= 0x20 && byte <= 0x2F) {
        if (intermediates_ == 0) first_intermediate_ = byte;
        ++intermediates_;
        record(byte);
        return Step::Pending;
      }
      if (intermediates_ == 0 && byte >= 0x40 && byte < 0x60) {
        final_ = byte;
        to_ground();
        return Step::C1;
      }
      if (byte >= 0x30 && byte < 0x7F) {
        final_ = byte;
        to_ground();
        return Step::Escape;
      }
      return Step::Pending;  // the model waits on, ignoring the byte
    case State::CsiLeader:
      if (byte >= 0x3C && byte <= 0x3F) {
        csi_plain_ = false;
        record(byte);
        return Step::Pending;
      }
      [[fallthrough]];
    case State::CsiParams:
      // Digits and separators never come here: `step` takes them.
      state_ = State::CsiIntermediate;
      [[fallthrough]];
    case State::CsiIntermediate:
      if (byte >= 0x20 && byte <= 0x2F) {
        csi_plain_ = false;
        record(byte);
        return Step::Pending;
      }
      final_ = byte;
      to_ground();
      return byte >= 0x40 && byte <= 0x7E ? Step::Csi : Step::CsiInvalid;
    case State::String:
      return Step::Pending;
    case State::Ground:
      break;
  }
  return Step::Text;
}

TextDecoders::Decoded TextDecoders::text(uint8_t byte) {
  Decoded out;
  begin_byte_run(byte);
  if (byte < 0x80) {
    run_tail_ = 1;
  } else if (run_tail_ <= kHoldLimit) {
    ++run_tail_;
  }
  for (;;) {
    if (!run_active_) {
      // The model picks the decoder of a run by the run's first byte.
      if (single_shift_ != 0) {
        run_ = &sets_[single_shift_];
      } else {
        run_ = byte < 0x80 ? &sets_[gl_] : &high_;
      }
      run_limited_ = single_shift_ != 0;
      run_high_ = byte >= 0x80;
      run_points_ = 0;
      run_active_ = true;
    }
    Decoder& d = *run_;
    if (d.utf8) {
      decode_utf8(d, byte, out);
    } else {
      const uint8_t c = byte ^ (run_high_ ? 0x80 : 0);
      if (c < 0x20 || c == 0x7F || c >= 0x80) {
        // The single-byte decoder stops here; when it gave nothing the
        // model skips the byte, otherwise a new run starts with it.
        run_active_ = false;
        if (run_points_ == 0) {
          out.irregular = true;
          return out;
        }
        continue;
      }
      out.points[out.count++] = c;
      if (run_high_) out.irregular = true;
    }
    run_points_ += out.count;
    if (run_limited_) {
      // A single shift applies to one character; the run ends with it.
      out.irregular = true;
      if (out.count > 0) {
        single_shift_ = 0;
        run_active_ = false;
      }
    }
    return out;
  }
}

void TextDecoders::decode_utf8(Decoder& d, uint8_t byte, Decoded& out) {
  auto emit = [&out](uint32_t point, bool irregular) {
    out.points[out.count++] = point;
    if (irregular) out.irregular = true;
  };
  auto start = [&](uint8_t bits, int8_t total) {
    if (d.remaining != 0) emit(kReplacement, true);
    d.point = bits;
    d.total = total;
    d.remaining = static_cast<int8_t>(total - 1);
  };
  if (byte < 0x80) {
    if (d.remaining != 0) emit(kReplacement, true);
    emit(byte, false);
    d.remaining = 0;
  } else if (byte < 0xC0) {
    if (d.remaining == 0) {
      emit(kReplacement, true);
      return;
    }
    d.point = (d.point << 6) | (byte & 0x3F);
    if (--d.remaining != 0) return;
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    uint32_t point = d.point;
    if (point < kLeast[d.total] || (point >= 0xD800 && point <= 0xDFFF) || point == 0xFFFE ||
        point == 0xFFFF) {
      emit(kReplacement, true);
    } else {
      // C1 controls (which the model draws a column to the left) and what
      // lies beyond Unicode are not printable text.
      emit(point, point > 0x10FFFF || (point >= 0x80 && point < 0xA0));
    }
  } else if (byte < 0xE0) {
    start(byte & 0x1F, 2);
  } else if (byte < 0xF0) {
    start(byte & 0x0F, 3);
  } else if (byte < 0xF8) {
    start(byte & 0x07, 4);
  } else if (byte < 0xFC) {
    start(byte & 0x03, 5);
    out.irregular = true;
  } else if (byte < 0xFE) {
    start(byte & 0x01, 6);
    out.irregular = true;
  } else {
    emit(kReplacement, true);
  }
}

void TextDecoders::control(uint8_t c0) {
  if (c0 == 0x0E) gl_ = 1;  // SO
  if (c0 == 0x0F) gl_ = 0;  // SI
}

void TextDecoders::c1(uint8_t c1) {
  if (c1 == 0x8E) single_shift_ = 2;
  if (c1 == 0x8F) single_shift_ = 3;
  if (c1 == 0x8E || c1 == 0x8F) shift_maybe_ = true;
}

void TextDecoders::escape(int intermediates, uint8_t first_intermediate, uint8_t final) {
  if (intermediates == 0) {
    if (final == 'c') reset_sets();  // full reset
    if (final == 'n') gl_ = 2;
    if (final == 'o') gl_ = 3;
    return;
  }
  // Designating one of the model's single-byte sets to G0 to G3.
  if (intermediates == 1 && first_intermediate >= '(' && first_intermediate <= '+' &&
      (final == '0' || final == 'A' || final == 'B')) {
    sets_[first_intermediate - '('] = Decoder{.utf8 = false};
  }
}

void TextDecoders::reset_sets() {
  for (Decoder& d : sets_) d = Decoder{};
  gl_ = 0;
  single_shift_ = 0;
  shift_maybe_ = false;
}

}  // namespace zelvo
