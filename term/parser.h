// Parser: splits terminal output into text, controls and sequences, following
// the DEC ANSI parser's state diagram (ground, escape, escape intermediate,
// CSI entry/param/intermediate/ignore, DCS entry/param/intermediate/
// passthrough/ignore, OSC string, SOS/PM/APC string), adapted to UTF-8
// output. It knows nothing of the screen: it hands what it finds to a handler
// and keeps only the state of the sequence in progress, so a write may end
// anywhere (inside a character, a sequence or a string) and the next write
// goes on from there. Memory is fixed; no input makes it grow.
//
// The caller feeds every byte once, in order, with the handler of its
// choice; the handler is bound statically:
//
//   void print(const char32_t* points, size_t count);  // text, in runs
//   void execute(uint8_t c0);                          // a C0 control
//   void esc_dispatch(const Sequence& s);              // ESC I.. F
//   void csi_dispatch(const Sequence& s);              // ESC [ P.. I.. F
//   void dcs_hook(const Sequence& s);                  // ESC P P.. I.. F
//   void dcs_put(const uint8_t* bytes, size_t n);      // the DCS's payload
//   void dcs_unhook();                                 // the DCS ended
//   void osc_start();                                  // ESC ]
//   void osc_put(const uint8_t* bytes, size_t n);      // the OSC's payload
//   void osc_end();                                    // the OSC ended
//
// A handler may also take runs of printable ASCII as they stand in the
// output, sparing the widening to code points:
//
//   void print_ascii(const uint8_t* bytes, size_t n);  // 0x20..0x7E only
//
// With it, every printable ASCII byte comes that way and print has the rest
// of the text; the order of the calls is the order of the output.
//
// A Sequence is valid only during the call. Rules beyond the diagram:
//   - Text is decoded as UTF-8 (term/utf8.h) and passed in runs of code
//     points, never a control: U+0080..U+009F, though well-formed, are
//     dropped (neither printed nor executed), like the 8-bit C1 bytes, which
//     in UTF-8 output are no characters at all. Only ESC introduces a
//     sequence. A byte below 0x80 in the middle of a character ends it with
//     one U+FFFD and then counts as itself.
//   - NUL and DEL are never executed and are dropped, but NUL is payload in
//     a DCS and DEL in an OSC string, as in the diagram.
//   - C0 controls inside an escape or CSI sequence are executed and the
//     sequence goes on; inside a DCS (header or payload) or an SOS/PM/APC
//     string they belong to the string (ignored in the header, payload after
//     it, ignored), and in an OSC string BEL ends it while the others are
//     ignored.
//   - CAN and SUB abandon any sequence (a string first ends, as below) and
//     are then executed like any C0 control, so they reach the handler from
//     every state: whether SUB shows anything is the handler's choice (DEC's
//     terminals drew an error glyph; emulators, the tests' reference among
//     them, draw nothing). ESC ends a string and starts a new sequence from
//     any state; after a string, ESC \ (ST) arrives as the esc_dispatch of
//     '\'. A string ends always with osc_end or dcs_unhook, whatever ended
//     it.
//   - A byte from 0x80 inside a sequence: after ESC (with or without
//     intermediates) the sequence is dropped and the byte is text; inside a
//     CSI or a DCS's header the sequence is ignored (up to its final byte,
//     or the end of the DCS); in OSC and DCS strings it is payload.
//   - Parameters: digits, ';' between values, ':' before a sub-value (the
//     SGR colours' 38:2::r:g:b), counted together: at most kMaxParams
//     values, each saturating at 65535; values past the last are dropped and
//     the sequence still dispatches. A CSI or DCS always has at least one
//     value ("CSI m" has one, not given).
//   - One private leader '<' '=' '>' '?' right after CSI or DCS; anywhere
//     else it makes the sequence ignored. At most two intermediates: a
//     sequence with more is ignored (a DCS with more is consumed unseen).
//   - String payloads are passed in spans as they come, never held here;
//     SOS, PM and APC strings are consumed and dropped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

// SSE2 is part of x86-64, the one platform the engine is built for.
#include <emmintrin.h>

#include "term/check.h"
#include "term/utf8.h"

namespace zelvo::term {

struct Params {
  static constexpr int kMax = 32;

  uint8_t count = 0;
  uint16_t value[kMax] = {};
  uint32_t sub_mask = 0;    // bit i: value i follows ':' (a sub-value)
  uint32_t given_mask = 0;  // bit i: value i had digits (else it is 0, empty)

  // Value i, or `dflt` when it is absent or 0, as most controls read theirs.
  int get(int i, int dflt) const { return i < count && value[i] != 0 ? value[i] : dflt; }
  // Value i, 0 when absent.
  int raw(int i) const { return i < count ? value[i] : 0; }
  bool given(int i) const { return i < count && (given_mask >> i & 1) != 0; }
  bool is_sub(int i) const { return i < count && (sub_mask >> i & 1) != 0; }
};

struct Sequence {
  uint8_t leader = 0;  // '<' '=' '>' '?' or 0
  uint8_t intermediates[2] = {};
  uint8_t intermediate_count = 0;
  uint8_t final = 0;
  Params params;  // empty for ESC sequences
};

class Parser {
 public:
  static constexpr int kMaxIntermediates = 2;
  // Code points passed to print at most at once.
  static constexpr size_t kTextCapacity = 512;

  template <class Handler>
  void feed(const uint8_t* data, size_t size, Handler& h);

 private:
  enum class State : uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    CsiEntry,
    CsiParam,
    CsiIntermediate,
    CsiIgnore,
    DcsEntry,
    DcsParam,
    DcsIntermediate,
    DcsPassthrough,
    DcsIgnore,
    OscString,
    SosPmApcString,
  };

  // What the handler is to be told after a byte outside text and payload.
  enum class Action : uint8_t {
    None,
    Execute,
    EscDispatch,
    CsiDispatch,
    Hook,
    Unhook,
    UnhookExecute,
    OscStart,
    OscEnd,
    OscEndExecute,
    Reprocess,  // the byte was not taken: feed it again (now in ground)
  };

  // The state diagram, one function per group of states (parser.cpp).
  Action advance(uint8_t byte);
  Action anywhere(uint8_t byte);
  Action escape(uint8_t byte);
  Action escape_intermediate(uint8_t byte);
  Action header(uint8_t byte, bool dcs);
  Action header_intermediate(uint8_t byte, bool dcs);
  Action string_control(uint8_t byte);

  void collect(uint8_t byte);

  // The hot steps of every sequence, inline below.
  void enter_escape();
  void value_end(uint32_t value, bool given);
  Action header_end(uint8_t final_byte, bool dcs);
  // Takes parameter bytes (digits, ';', ':') from `p` while in CSI or DCS
  // entry or param; returns where it stopped.
  const uint8_t* params(const uint8_t* p, const uint8_t* end);

  template <class Handler>
  void act(Action a, uint8_t byte, Handler& h);
  template <class Handler>
  const uint8_t* text(const uint8_t* p, const uint8_t* end, Handler& h);
  template <class Handler>
  const uint8_t* payload(const uint8_t* p, const uint8_t* end, Handler& h);
  const uint8_t* decode(const uint8_t* p, const uint8_t* end, size_t& n);
  template <class Handler>
  const uint8_t* header_bytes(const uint8_t* p, const uint8_t* end, Handler& h);

  State state_ = State::Ground;
  Utf8Decoder utf8_;
  Sequence seq_;
  // Intermediates seen, past kMaxIntermediates too (then the sequence is
  // ignored).
  uint8_t collected_ = 0;
  // The value being read: saturated, and whether it had digits.
  uint32_t value_ = 0;
  bool value_given_ = false;
  char32_t text_[kTextCapacity];
};

namespace detail {

// 0xFF in each byte of `v` that is printable ASCII: one added, only
// 0x20..0x7E are above 0x20 as signed bytes.
inline __m128i printable(__m128i v) {
  return _mm_cmpgt_epi8(_mm_add_epi8(v, _mm_set1_epi8(1)), _mm_set1_epi8(0x20));
}

// How many bytes from p on (at most avail) are printable ASCII.
inline size_t printable_run(const uint8_t* p, size_t avail) {
  size_t i = 0;
  for (; i + 16 <= avail; i += 16) {
    const int mask = _mm_movemask_epi8(printable(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
    if (mask != 0xFFFF) return i + static_cast<size_t>(__builtin_ctz(~static_cast<unsigned>(mask)));
  }
  for (; i < avail && p[i] >= 0x20 && p[i] < 0x7F; ++i) {
  }
  return i;
}

// The decimal digits that start p[0..8): how many (8 at most), and their
// value when there are at most four (none is 0). No branch depends on
// their number, which varies from one colour to the next.
inline size_t leading_digits(const uint8_t* p, uint32_t& value) {
  static constexpr int16_t kWeights[5][8] = {{}, {1}, {10, 1}, {100, 10, 1}, {1000, 100, 10, 1}};
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  const __m128i digit =
      _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
  const auto n = static_cast<size_t>(__builtin_ctz(~static_cast<unsigned>(_mm_movemask_epi8(digit))));
  const __m128i each = _mm_unpacklo_epi8(_mm_sub_epi8(bytes, _mm_set1_epi8('0')), _mm_setzero_si128());
  const __m128i pairs =
      _mm_madd_epi16(each, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kWeights[std::min<size_t>(n, 4)])));
  value = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 1))));
  return n;
}

// Plain text lines before `end` (back to `begin` at most): printable
// ASCII, CR and LF. Returns where they begin, and sets `feeds_before` to a
// point in them before which `lines` LFs or more are still to come (to
// `begin` when there are fewer).
inline const uint8_t* plain_tail(const uint8_t* begin, const uint8_t* end, int lines,
                                 const uint8_t*& feeds_before) {
  int feeds = 0;
  feeds_before = begin;
  // 64 bytes a step; the step where the plain text begins is left to the
  // loop below.
  for (; end - begin >= 64; end -= 64) {
    __m128i plain = _mm_set1_epi8(-1);
    __m128i feeds_each = _mm_setzero_si128();
    for (int k = 1; k <= 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16 * k));
      const __m128i feed = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
      plain = _mm_and_si128(plain, _mm_or_si128(_mm_or_si128(printable(v), feed), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
      feeds_each = _mm_sub_epi8(feeds_each, feed);
    }
    if (_mm_movemask_epi8(plain) != 0xFFFF) break;
    if (feeds >= lines) continue;
    const __m128i sums = _mm_sad_epu8(feeds_each, _mm_setzero_si128());
    feeds += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
    if (feeds >= lines) feeds_before = end - 64;
  }
  for (; end > begin && ((end[-1] >= 0x20 && end[-1] < 0x7F) || end[-1] == '\r' || end[-1] == '\n'); --end) {
    if (end[-1] == '\n' && ++feeds == lines) feeds_before = end - 1;
  }
  return end;
}

// Where the payload run from `p` ends in an OSC string: at the first C0
// control (all of them end, stop or are dropped from it).
inline const uint8_t* osc_run_end(const uint8_t* p, const uint8_t* end) {
  while (p < end && *p >= 0x20) ++p;
  return p;
}

// Where the payload run from `p` ends in a DCS: at CAN, SUB, ESC or DEL.
inline const uint8_t* dcs_run_end(const uint8_t* p, const uint8_t* end) {
  while (p < end && *p != 0x18 && *p != 0x1A && *p != 0x1B && *p != 0x7F) ++p;
  return p;
}

// Where a string that is dropped whole may end: at CAN, SUB or ESC.
inline const uint8_t* dropped_run_end(const uint8_t* p, const uint8_t* end) {
  while (p < end && *p != 0x18 && *p != 0x1A && *p != 0x1B) ++p;
  return p;
}

}  // namespace detail

template <class Handler>
void Parser::feed(const uint8_t* data, size_t size, Handler& h) {
  const uint8_t* p = data;
  const uint8_t* const end = data + size;
  while (p < end) {
    switch (state_) {
      case State::Ground:
        p = text(p, end, h);
        break;
      case State::CsiEntry:
      case State::CsiParam:
      case State::DcsEntry:
      case State::DcsParam:
        p = header_bytes(p, end, h);
        break;
      case State::OscString:
      case State::DcsPassthrough:
      case State::DcsIgnore:
      case State::SosPmApcString:
        p = payload(p, end, h);
        break;
      default: {
        const Action a = advance(*p);
        if (a == Action::Reprocess) break;  // the byte is text after all
        act(a, *p, h);
        ++p;
        break;
      }
    }
  }
}

template <class Handler>
void Parser::act(Action a, uint8_t byte, Handler& h) {
  switch (a) {
    case Action::None:
    case Action::Reprocess:  // handled by the caller
      break;
    case Action::Execute:
      h.execute(byte);
      break;
    case Action::EscDispatch:
      h.esc_dispatch(seq_);
      break;
    case Action::CsiDispatch:
      h.csi_dispatch(seq_);
      break;
    case Action::Hook:
      h.dcs_hook(seq_);
      break;
    case Action::Unhook:
      h.dcs_unhook();
      break;
    case Action::UnhookExecute:
      h.dcs_unhook();
      h.execute(byte);
      break;
    case Action::OscStart:
      h.osc_start();
      break;
    case Action::OscEnd:
      h.osc_end();
      break;
    case Action::OscEndExecute:
      h.osc_end();
      h.execute(byte);
      break;
  }
}

// Ground: text goes out in runs (ASCII found sixteen bytes at a time),
// controls are executed, ESC leaves. Returns where ground was left, or `end`.
template <class Handler>
const uint8_t* Parser::text(const uint8_t* p, const uint8_t* end, Handler& h) {
  size_t n = 0;
  while (p < end) {
    const uint8_t byte = *p;
    if (byte >= 0x80) {
      if (n + 2 > kTextCapacity) h.print(text_, n), n = 0;
      p = decode(p, end, n);
      continue;
    }
    if (utf8_.pending()) {
      if (n == kTextCapacity) h.print(text_, n), n = 0;
      n = static_cast<size_t>(utf8_.interrupt(text_ + n) - text_);
    }
    if (byte >= 0x20 && byte < 0x7F) {
      if constexpr (requires { h.print_ascii(p, n); }) {
        if (n > 0) h.print(text_, n), n = 0;
        const size_t run = detail::printable_run(p, static_cast<size_t>(end - p));
        h.print_ascii(p, run);
        p += run;
        continue;
      }
      if (n == kTextCapacity) h.print(text_, n), n = 0;
      const size_t run = std::min(detail::printable_run(p, static_cast<size_t>(end - p)), kTextCapacity - n);
      std::copy(p, p + run, text_ + n);
      n += run;
      p += run;
      continue;
    }
    if (n > 0) h.print(text_, n), n = 0;
    ++p;
    if (byte == 0x1B) {
      // Most sequences are CSI: take its introducer at once.
      enter_escape();
      if (p == end || *p != '[') return p;
      state_ = State::CsiEntry;
      p = header_bytes(p + 1, end, h);
      if (state_ != State::Ground) return p;
      continue;
    }
    // C0 controls, CAN and SUB included; NUL and DEL are dropped.
    if (byte != 0x00 && byte != 0x7F) h.execute(byte);
  }
  if (n > 0) h.print(text_, n);
  return p;
}

// Decodes the character or the byte at `p` (from 0x80) into text_ from n,
// which has room for two points; returns what follows.
inline const uint8_t* Parser::decode(const uint8_t* p, const uint8_t* end, size_t& n) {
  char32_t point;
  const size_t length = utf8_.whole(p, static_cast<size_t>(end - p), point);
  char32_t* out = text_ + n;
  char32_t* out_end;
  if (length > 0) {
    *out = point;
    out_end = out + 1;
    p += length;
  } else {
    out_end = utf8_.feed(*p++, out);
  }
  // A decoded C1 control is dropped; it can only be the last point.
  if (out_end > out && out_end[-1] >= 0x80 && out_end[-1] <= 0x9F) --out_end;
  n = static_cast<size_t>(out_end - text_);
  return p;
}

// The strings: payload goes out in spans, the byte that stops a span
// through the state diagram. Returns where the span stopped, past that byte.
template <class Handler>
const uint8_t* Parser::payload(const uint8_t* p, const uint8_t* end, Handler& h) {
  const uint8_t* run_end;
  switch (state_) {
    case State::OscString:
      run_end = detail::osc_run_end(p, end);
      if (run_end > p) h.osc_put(p, static_cast<size_t>(run_end - p));
      break;
    case State::DcsPassthrough:
      run_end = detail::dcs_run_end(p, end);
      if (run_end > p) h.dcs_put(p, static_cast<size_t>(run_end - p));
      break;
    default:
      run_end = detail::dropped_run_end(p, end);
      break;
  }
  if (run_end == end) return end;
  act(advance(*run_end), *run_end, h);
  return run_end + 1;
}

// CSI and DCS entry and param: parameters in one loop, then the byte that
// ends them, a final byte most often.
template <class Handler>
const uint8_t* Parser::header_bytes(const uint8_t* p, const uint8_t* end, Handler& h) {
  p = params(p, end);
  if (p == end) return p;
  const uint8_t byte = *p++;
  const bool dcs = state_ == State::DcsEntry || state_ == State::DcsParam;
  act(byte >= 0x40 && byte <= 0x7E ? header_end(byte, dcs) : advance(byte), byte, h);
  return p;
}

inline void Parser::enter_escape() {
  state_ = State::Escape;
  seq_.leader = 0;
  seq_.intermediate_count = 0;
  seq_.final = 0;
  seq_.params.count = 0;
  seq_.params.sub_mask = 0;
  seq_.params.given_mask = 0;
  collected_ = 0;
  value_ = 0;
  value_given_ = false;
}

// Closes the value read (`value`, with digits when `given`); past the last
// slot it is dropped.
inline void Parser::value_end(uint32_t value, bool given) {
  Params& params = seq_.params;
  if (params.count < Params::kMax) {
    params.value[params.count] = static_cast<uint16_t>(value);
    params.given_mask |= uint32_t{given} << params.count;
    ++params.count;
  }
}

inline Parser::Action Parser::header_end(uint8_t final_byte, bool dcs) {
  value_end(value_, value_given_);
  seq_.final = final_byte;
  const bool valid = collected_ <= kMaxIntermediates;
  if (dcs) {
    state_ = valid ? State::DcsPassthrough : State::DcsIgnore;
    return valid ? Action::Hook : Action::None;
  }
  state_ = State::Ground;
  return valid ? Action::CsiDispatch : Action::None;
}

inline const uint8_t* Parser::params(const uint8_t* p, const uint8_t* end) {
  if (p == end) return p;
  // Held in locals: stores through the members would be redone per byte,
  // as the input might alias them for all the compiler knows.
  uint32_t value = value_;
  bool given = value_given_;
  const uint8_t* const start = p;
  for (; p < end; ++p) {
    const unsigned digit = unsigned(*p) - '0';
    if (digit <= 9) {
      value = value * 10 + digit;
      value = value > 0xFFFF ? 0xFFFF : value;
      given = true;
    } else if (*p == ';' || *p == ':') {
      value_end(value, given);
      // The next value is a sub-value (marked before it is read: it may
      // end with the sequence).
      Params& params = seq_.params;
      if (*p == ':' && params.count < Params::kMax) params.sub_mask |= uint32_t{1} << params.count;
      value = 0;
      given = false;
      // The next value's digits, when the write holds eight bytes more.
      uint32_t next;
      const size_t n = end - p > 8 ? detail::leading_digits(p + 1, next) : 8;
      if (n <= 4) {
        value = next;
        given = n > 0;
        p += n;  // to the last digit
      }
    } else {
      break;
    }
  }
  value_ = value;
  value_given_ = given;
  if (p != start) {
    state_ = state_ == State::CsiEntry || state_ == State::CsiParam ? State::CsiParam
                                                                    : State::DcsParam;
  }
  return p;
}

}  // namespace zelvo::term
