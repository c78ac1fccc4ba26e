// Tokenizer: the byte-level state machine under the output scanner. It splits
// terminal output into escape sequences the way the common VT parser does,
// and tells its caller, byte by byte, which of the few events the scanner
// cares about the byte completed. Printing, C0/C1 controls and plain ESC
// sequences produce no event at all.
//
// The caller feeds every byte exactly once, in order: the quiet stretches
// through `skip_quiet`, every other byte through `advance`. After an event, the
// collected parts of the sequence (intermediates, parameters, OSC parameters)
// can be read until the next byte is fed. Only ESC introduces a sequence;
// the 8-bit introducers 0x90, 0x9B and 0x9D are not recognised.
//
// Why this is not term::Parser with a handler of its own: the two agree on
// C0 controls inside sequences, CAN and SUB, ESC ending a string, what ends
// an OSC and the parameter bounds, and the OSC and capture limits would fit
// in a handler, but the session's findings rest on two rules the screen's
// parser reads otherwise. A byte from 0x80 after ESC or in a CSI's or DCS's
// header is dropped here and the sequence goes on (an OSC, a mode switch or
// a hook still counts), where the parser ends or ignores the sequence; and
// 0x9C (ST) ends a DCS here, closing a hook, with the payload's bytes from
// 0x80 dropped, where the parser keeps both as payload. The scanner also
// needs the stream offset of every ESC and of the byte that completes a
// sequence, which the parser does not report, and it passes over text with
// a memchr for ESC instead of decoding it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::scan {

inline constexpr uint8_t kEsc = 0x1B;

// What a byte made the tokenizer do.
enum class Action : uint8_t {
  None,
  CsiDispatch,  // a CSI ended with a final byte 0x40..0x7E
  Hook,         // a DCS's final byte: its payload follows as Put
  Put,          // one DCS payload byte (the byte just fed)
  Unhook,       // the DCS ended (ESC, CAN, SUB or 0x9C)
  OscDispatch,  // an OSC ended (BEL, ESC, CAN or SUB)
};

class Tokenizer {
 public:
  static constexpr size_t kMaxIntermediates = 2;
  // Values counted together with their ":" sub-values.
  static constexpr size_t kMaxParams = 32;
  static constexpr size_t kMaxOscParams = 16;
  // The most OSC data held. Far above any real title or directory (a 4096-byte
  // path percent-encoded throughout is about 12 KiB); a program that streams an
  // endless OSC costs at most this much. Data beyond it is dropped and the OSC
  // is marked cut (`osc_cut`).
  static constexpr size_t kOscLimit = 64 * 1024;

  // Takes the leading bytes of `bytes` that complete no event and that the
  // caller need not see one by one, and returns how many it took: text in
  // ground state up to the next ESC (C1 bytes in it included), and the digits
  // and separators of a CSI's or DCS's parameters.
  size_t skip_quiet(std::span<const uint8_t> bytes);

  Action advance(uint8_t byte);

  // After CsiDispatch or Hook: the intermediates (at most two; more were
  // dropped) and the final byte.
  std::string_view intermediates() const {
    return {reinterpret_cast<const char*>(intermediates_.data()), intermediate_count_};
  }
  uint8_t final_byte() const { return final_; }

  // After CsiDispatch or Hook: every parameter group in order, a group being a
  // value and its ":" sub-values. Values saturate at 65535.
  template <class F>
  void for_each_param_group(F&& f) const {
    for (size_t i = 0; i < param_count_; i += group_len_[i]) {
      f(std::span<const uint16_t>(params_.data() + i, group_len_[i]));
    }
  }

  // After OscDispatch: the parameters, split at ";", at most 16.
  size_t osc_param_count() const { return osc_param_count_; }
  std::string_view osc_param(size_t i) const {
    return {reinterpret_cast<const char*>(osc_data_.data()) + osc_bounds_[i].first,
            osc_bounds_[i].second - osc_bounds_[i].first};
  }
  // Whether data of this OSC was dropped at kOscLimit.
  bool osc_cut() const { return osc_cut_; }

 private:
  // CSI and DCS read their parameters and intermediates alike (the header);
  // `dcs_` tells which of the two is being read.
  enum class State : uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    HeaderEntry,         // right after ESC [ or ESC P
    HeaderParam,         // reading parameters
    HeaderIntermediate,  // reading intermediates after the parameters
    CsiIgnore,           // a malformed CSI, up to its final byte
    DcsPassthrough,
    OscString,
    // A malformed DCS, or an SOS, PM or APC string: up to ESC, CAN or SUB.
    Skip,
  };

  Action escape(uint8_t byte);
  Action escape_intermediate(uint8_t byte);
  Action header(uint8_t byte);
  Action csi_ignore(uint8_t byte);
  Action dcs_passthrough(uint8_t byte);
  Action osc_string(uint8_t byte);
  // CAN and SUB return to ground and ESC starts a new sequence from any state;
  // every other byte is ignored here.
  void anywhere(uint8_t byte);

  void enter_escape();
  void collect(uint8_t byte);
  bool param_byte(uint8_t byte);
  void param_digit(uint8_t byte);
  void value_end(bool group_goes_on);
  Action header_end(uint8_t final_byte);
  void osc_begin();
  void osc_put(uint8_t byte);
  void osc_param_end();

  State state_ = State::Ground;
  bool dcs_ = false;

  std::array<uint8_t, kMaxIntermediates> intermediates_{};
  size_t intermediate_count_ = 0;
  uint8_t final_ = 0;

  // params_[0, param_count_) holds values and sub-values; at the index of a
  // group's first value, group_len_ holds the group's length.
  std::array<uint16_t, kMaxParams> params_{};
  std::array<uint8_t, kMaxParams> group_len_{};
  size_t param_count_ = 0;
  uint8_t open_subparams_ = 0;  // values already in the open group
  uint16_t param_ = 0;          // the value being read

  // Semicolons are not stored: each parameter is a [begin, end) range of
  // osc_data_, and each begins where the previous one ended.
  std::vector<uint8_t> osc_data_;
  std::array<std::pair<size_t, size_t>, kMaxOscParams> osc_bounds_{};
  size_t osc_param_count_ = 0;
  bool osc_cut_ = false;
};

}  // namespace zelvo::scan
