#include "term/parser.h"

namespace zelvo::term {

namespace {

constexpr uint8_t kNul = 0x00;
constexpr uint8_t kBel = 0x07;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1A;
constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kDel = 0x7F;

constexpr bool is_c0(uint8_t b) { return b < 0x20; }
constexpr bool is_intermediate(uint8_t b) { return b >= 0x20 && b <= 0x2F; }
constexpr bool is_param(uint8_t b) { return (b >= '0' && b <= '9') || b == ';' || b == ':'; }
constexpr bool is_leader(uint8_t b) { return b >= 0x3C && b <= 0x3F; }
constexpr bool is_final(uint8_t b) { return b >= 0x40 && b <= 0x7E; }

}  // namespace

Parser::Action Parser::advance(uint8_t byte) {
  if (byte == kCan || byte == kSub || byte == kEsc) return anywhere(byte);
  switch (state_) {
    case State::Ground:  // the caller takes every byte in ground itself
      return Action::None;
    case State::Escape:
      return escape(byte);
    case State::EscapeIntermediate:
      return escape_intermediate(byte);
    case State::CsiEntry:
    case State::CsiParam:
      return header(byte, false);
    case State::DcsEntry:
    case State::DcsParam:
      return header(byte, true);
    case State::CsiIntermediate:
      return header_intermediate(byte, false);
    case State::DcsIntermediate:
      return header_intermediate(byte, true);
    case State::CsiIgnore:
      if (is_final(byte)) state_ = State::Ground;
      return is_c0(byte) && byte != kNul ? Action::Execute : Action::None;
    case State::OscString:
      return string_control(byte);
    case State::DcsPassthrough:  // DEL: the rest is payload, taken by the caller
    case State::DcsIgnore:
    case State::SosPmApcString:
      return Action::None;
  }
  return Action::None;
}

// CAN, SUB and ESC: whatever was in progress is over; a string is ended
// first.
Parser::Action Parser::anywhere(uint8_t byte) {
  const bool osc = state_ == State::OscString;
  const bool dcs = state_ == State::DcsPassthrough;
  if (byte == kEsc) {
    enter_escape();
    return osc ? Action::OscEnd : dcs ? Action::Unhook : Action::None;
  }
  state_ = State::Ground;
  return osc ? Action::OscEndExecute : dcs ? Action::UnhookExecute : Action::Execute;
}

Parser::Action Parser::escape(uint8_t byte) {
  if (is_c0(byte)) return byte == kNul ? Action::None : Action::Execute;
  if (byte == kDel) return Action::None;
  if (byte >= 0x80) {
    state_ = State::Ground;
    return Action::Reprocess;
  }
  if (is_intermediate(byte)) {
    collect(byte);
    state_ = State::EscapeIntermediate;
    return Action::None;
  }
  switch (byte) {
    case 'P':
      state_ = State::DcsEntry;
      return Action::None;
    case '[':
      state_ = State::CsiEntry;
      return Action::None;
    case ']':
      state_ = State::OscString;
      return Action::OscStart;
    case 'X':
    case '^':
    case '_':
      state_ = State::SosPmApcString;
      return Action::None;
    default:
      seq_.final = byte;
      state_ = State::Ground;
      return Action::EscDispatch;
  }
}

Parser::Action Parser::escape_intermediate(uint8_t byte) {
  if (is_c0(byte)) return byte == kNul ? Action::None : Action::Execute;
  if (byte == kDel) return Action::None;
  if (is_intermediate(byte)) {
    collect(byte);
    return Action::None;
  }
  state_ = State::Ground;
  if (byte >= 0x80) return Action::Reprocess;
  seq_.final = byte;
  return collected_ > kMaxIntermediates ? Action::None : Action::EscDispatch;
}

// CSI or DCS entry and param, past the parameter bytes (the caller takes
// those): the two differ only in what a C0 control does, where a malformed
// sequence goes and what the final byte does.
Parser::Action Parser::header(uint8_t byte, bool dcs) {
  TERM_CHECK(!is_param(byte));
  const State ignore = dcs ? State::DcsIgnore : State::CsiIgnore;
  if (is_c0(byte)) return dcs || byte == kNul ? Action::None : Action::Execute;
  if (byte == kDel) return Action::None;
  if (is_leader(byte)) {
    const bool first = state_ == State::CsiEntry || state_ == State::DcsEntry;
    if (first) seq_.leader = byte;
    state_ = first ? (dcs ? State::DcsParam : State::CsiParam) : ignore;
  } else if (is_intermediate(byte)) {
    collect(byte);
    state_ = dcs ? State::DcsIntermediate : State::CsiIntermediate;
  } else if (is_final(byte)) {
    return header_end(byte, dcs);
  } else {
    state_ = ignore;  // from 0x80
  }
  return Action::None;
}

Parser::Action Parser::header_intermediate(uint8_t byte, bool dcs) {
  if (is_c0(byte)) return dcs || byte == kNul ? Action::None : Action::Execute;
  if (byte == kDel) return Action::None;
  if (is_intermediate(byte)) {
    collect(byte);
  } else if (is_final(byte)) {
    return header_end(byte, dcs);
  } else {
    state_ = dcs ? State::DcsIgnore : State::CsiIgnore;  // 0x30..0x3F, from 0x80
  }
  return Action::None;
}

// A C0 control in an OSC string: BEL ends it (as xterm takes it), the
// others are dropped.
Parser::Action Parser::string_control(uint8_t byte) {
  if (byte != kBel) return Action::None;
  state_ = State::Ground;
  return Action::OscEnd;
}

void Parser::collect(uint8_t byte) {
  if (collected_ < kMaxIntermediates) seq_.intermediates[seq_.intermediate_count++] = byte;
  if (collected_ <= kMaxIntermediates) ++collected_;
}

}  // namespace zelvo::term
