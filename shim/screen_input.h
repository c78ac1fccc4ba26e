// InputParser and TextDecoders follow, byte by byte, the state that the
// terminal model (libvterm 0.1.4) keeps between writes while it reads the
// command's output: which escape sequence or string is under way, and which
// of its character decoders holds part of a character. They change nothing;
// they let the screen know where the model stands without asking it.
//
// They must agree with the model exactly, quirks included: a control
// character inside an escape sequence is executed and the sequence goes on;
// an ESC with no known follower waits; APC, PM and SOS are single controls,
// not strings; a string ends at BEL or ESC backslash; a character decoder
// is chosen anew by the first byte of every run of text, and a run ends at
// every control and at the end of every write (unless the model holds the
// run's end back for the next, see ScreenModel).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo {

class InputParser {
 public:
  enum class State : uint8_t {
    Ground,
    Escape,
    CsiLeader,
    CsiParams,
    CsiIntermediate,
    String,
    StringEscape,
  };

  // What one byte was to the model.
  enum class Step : uint8_t {
    Text,        // handed to the text decoders
    Control,     // a C0 control, executed in whatever state
    Ignored,     // NUL or DEL
    Cancel,      // CAN or SUB: back to the ground state
    Pending,     // part of an escape sequence or string not yet complete
    C1,          // ESC and a byte from 0x40 to 0x5F: a C1 control (c1())
    Escape,      // the final byte of an ESC sequence (final(), intermediates())
    Csi,         // the final byte of a CSI sequence, which is executed
    CsiInvalid,  // a byte that ends a CSI sequence without executing it
    StringEnd,   // the end of an OSC or DCS string
  };

  // The largest number of parameter separators the model can take in one
  // CSI sequence: it stores 16 parameters and writes past them, over its
  // own pointers, when given more.
  static constexpr int kMaxSeparators = 15;

  Step step(uint8_t byte) {
    // Parameters are most of the bytes of most sequences: taken here, in
    // line.
    if (state_ == State::CsiParams || state_ == State::CsiLeader) {
      if (byte >= '0' && byte <= '9') {
        state_ = State::CsiParams;
        if (separators_ == 0) first_param_ = std::min(first_param_ * 10 + (byte - '0'), kParamCap);
        record(byte);
        return Step::Pending;
      }
      if (byte == ':' || byte == ';') {
        state_ = State::CsiParams;
        ++separators_;
        record(byte);
        return Step::Pending;
      }
    }
    return step_other(byte);
  }
  State state() const { return state_; }
  // Inside a DCS string (after its introducer, up to its terminator).
  bool in_dcs() const {
    return (state_ == State::String || state_ == State::StringEscape) && string_intro_.ends_with('P');
  }

  // True when `byte`, in the current state, would be one parameter too many
  // for the model; the model is not given it.
  bool excess_parameter(uint8_t byte) const {
    if (state_ != State::CsiParams && state_ != State::CsiLeader) return false;
    if (byte == ';' || byte == ':') return separators_ >= kMaxSeparators;
    return byte >= '0' && byte <= '9' && separators_ > kMaxSeparators;
  }
  // Counts a separator that excess_parameter kept from the model.
  void skip_excess(uint8_t byte) {
    if (byte == ';' || byte == ':') ++separators_;
  }

  // After Step::C1: the C1 control (0x80 to 0x9F).
  uint8_t c1() const { return final_ + 0x40; }
  // After Step::Escape, Step::Csi or Step::CsiInvalid.
  uint8_t final() const { return final_; }
  // After Step::Csi: whether the sequence had neither a leader nor
  // intermediate bytes, and its first parameter (0 when absent; large
  // values are capped at kParamCap).
  static constexpr int kParamCap = 1 << 20;
  bool csi_plain() const { return csi_plain_; }
  int first_param() const { return first_param_; }
  // After Step::Escape: the intermediate bytes, and the first of them.
  int intermediates() const { return intermediates_; }
  uint8_t first_intermediate() const { return first_intermediate_; }

  // Bytes that, fed to a model in the ground state, bring it back to the
  // current state with the same sequence under way (without the controls
  // executed inside it). Empty in the ground state.
  std::string_view reentry() const { return {reentry_, reentry_size_}; }

 private:
  Step step_other(uint8_t byte);

  static constexpr size_t kReentryLimit = 256;
  // Every byte of a sequence passes here: a fixed buffer, not a string.
  void record(uint8_t byte) {
    if (reentry_size_ < kReentryLimit) reentry_[reentry_size_++] = static_cast<char>(byte);
  }

  State state_ = State::Ground;
  int intermediates_ = 0;
  uint8_t first_intermediate_ = 0;
  int separators_ = 0;
  bool csi_plain_ = true;
  int first_param_ = 0;
  uint8_t final_ = 0;
  // The introducer of the string under way ("\e]" or "\eP", possibly after
  // intermediates).
  std::string string_intro_;
  char reentry_[kReentryLimit] = {};
  uint16_t reentry_size_ = 0;
};

class TextDecoders {
 public:
  // What one text byte gave: up to two code points (an invalid sequence's
  // replacement and the byte's own character), and whether the input was
  // anything but well-formed UTF-8 or printable single-byte text.
  struct Decoded {
    uint32_t points[2] = {0, 0};
    uint8_t count = 0;
    bool irregular = false;
  };

  Decoded text(uint8_t byte);
  // Whether a printable ASCII byte now gives its own character and nothing
  // else; then ascii() stands for text() on `count` such bytes.
  bool plain_ascii() const {
    if (single_shift_ != 0) return false;
    if (!run_active_) return sets_[gl_].remaining == 0;
    return run_->utf8 ? run_->remaining == 0 : !run_high_;
  }
  void ascii(size_t count) {
    if (count == 0) return;
    if (!run_active_) {
      run_ = &sets_[gl_];
      run_limited_ = false;
      run_high_ = false;
      run_points_ = 0;
      run_active_ = true;
    }
    begin_byte_run(0x20);
    run_tail_ = 1;
    run_points_ = 1;  // only whether the run gave anything counts
  }
  // Any byte that is not text ends the run of text.
  void not_text() {
    run_active_ = false;
    byte_run_start_ = true;
  }
  // The end of a write ends the run of text, unless the model holds the
  // run's end back (see ScreenModel): then the run goes on in the next.
  void end_write() {
    if (!holds()) not_text();
  }
  // Ends the run of text whatever the model held back: it goes to the
  // model on its own when its state is asked for or its size changes.
  void flush() { not_text(); }

  // The most the model holds back: from the last ASCII character of a run
  // to its end.
  static constexpr size_t kHoldLimit = 4096;
  void control(uint8_t c0);
  void c1(uint8_t c1);
  void escape(int intermediates, uint8_t first_intermediate, uint8_t final);

  // No decoder holds part of a character and no single shift waits.
  bool settled() const {
    return (single_shift_ | high_.remaining | sets_[0].remaining | sets_[1].remaining |
            sets_[2].remaining | sets_[3].remaining) == 0;
  }
  bool in_run() const { return run_active_; }
  // Whether the next byte begins a run of text as the model's bytes show
  // one (see begin_byte_run): after a byte that is not text, or a write's
  // end. Only there may the model's writes be cut without changing what
  // it holds back.
  bool at_byte_run_start() const { return byte_run_start_; }

 private:
  struct Decoder {
    bool utf8 = true;
    int8_t remaining = 0;
    int8_t total = 0;
    uint32_t point = 0;
  };
  void decode_utf8(Decoder& d, uint8_t byte, Decoded& out);
  void reset_sets();
  // A run of text as the model's bytes show one: from a byte that is not
  // text, or the start of a write, to the next. One that begins with ASCII
  // ends a single shift, which may apply until then.
  void begin_byte_run(uint8_t first) {
    if (!byte_run_start_) return;
    byte_run_start_ = false;
    run_shift_free_ = !shift_maybe_;
    if (first >= 0x20 && first < 0x7F) shift_maybe_ = false;
  }
  // Whether the model holds back the end of the run under way at the end
  // of a write: it began with ASCII, in a set of UTF-8 with no single
  // shift that may apply, and ends inside a character not far from its
  // last ASCII one.
  bool holds() const {
    return run_active_ && run_shift_free_ && !run_high_ && !run_limited_ && run_->utf8 &&
           run_->remaining > 0 && run_tail_ <= kHoldLimit;
  }

  // G0 to G3 (UTF-8 after a reset), and the decoder of runs that start with
  // a byte from 0x80 up.
  Decoder sets_[4];
  Decoder high_;
  int gl_ = 0;
  int single_shift_ = 0;
  bool run_active_ = false;
  Decoder* run_ = nullptr;
  bool run_limited_ = false;
  bool run_high_ = false;
  int run_points_ = 0;
  bool byte_run_start_ = true;
  bool shift_maybe_ = false;
  bool run_shift_free_ = true;
  // Bytes from the last ASCII one of the run on (past kHoldLimit: more).
  size_t run_tail_ = 0;
};

// A CSI sequence that starts at `at` (an ESC), when all of it is in
// `bytes` and it holds nothing but leader, parameter and intermediate bytes,
// in that order: the parser then reads it whole and is back in the ground
// state after it. `end` is just past its final byte, 0 for any other
// sequence.
struct WholeCsi {
  size_t end = 0;
  uint8_t final = 0;
  bool plain = false;  // neither a leader nor intermediate bytes
  int separators = 0;  // ';' and ':'
  int first_param = 0;
};
// In line: the output path asks it for every sequence.
inline WholeCsi scan_csi(const uint8_t* bytes, size_t at, size_t size) {
  size_t end = at + 1;
  if (end >= size || bytes[end] != '[') return {};
  ++end;
  const size_t leader = end;
  while (end < size && bytes[end] >= 0x3C && bytes[end] <= 0x3F) ++end;
  WholeCsi csi;
  csi.plain = end == leader;
  for (; end < size && bytes[end] >= '0' && bytes[end] <= ';'; ++end) {
    if (bytes[end] >= ':') {
      ++csi.separators;
    } else if (csi.separators == 0) {
      csi.first_param =
          std::min(csi.first_param * 10 + (bytes[end] - '0'), InputParser::kParamCap);
    }
  }
  const size_t intermediates = end;
  while (end < size && bytes[end] >= 0x20 && bytes[end] <= 0x2F) ++end;
  if (end >= size || bytes[end] < 0x40 || bytes[end] > 0x7E) return {};
  csi.plain = csi.plain && end == intermediates;
  csi.final = bytes[end];
  csi.end = end + 1;
  return csi;
}


}  // namespace zelvo
