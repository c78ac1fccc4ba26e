#include "shim/scan_tokenizer.h"

#include <cstring>

namespace zelvo::scan {

namespace {

constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1A;
constexpr uint8_t kBel = 0x07;
constexpr uint8_t kSt = 0x9C;

// C0 controls other than CAN, SUB and ESC, which end or restart sequences.
constexpr bool is_plain_c0(uint8_t b) {
  return b <= 0x17 || b == 0x19 || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

size_t Tokenizer::skip_quiet(std::span<const uint8_t> bytes) {
  if (state_ == State::Ground) {
    // In ground state only ESC leads anywhere: text, C0 and C1 controls
    // (0x90, 0x9B and 0x9D included) are printed or executed, which the
    // scanner ignores. A UTF-8 character left incomplete at a chunk's end never
    // hides an ESC either, as ESC is no continuation byte.
    const void* esc = std::memchr(bytes.data(), kEsc, bytes.size());
    return esc ? static_cast<size_t>(static_cast<const uint8_t*>(esc) - bytes.data())
               : bytes.size();
  }
  if (state_ != State::HeaderEntry && state_ != State::HeaderParam) return 0;
  // Coloured output is mostly SGR parameters; read them in one loop.
  size_t i = 0;
  while (i < bytes.size() && param_byte(bytes[i])) ++i;
  if (i > 0) state_ = State::HeaderParam;
  return i;
}

Action Tokenizer::advance(uint8_t byte) {
  switch (state_) {
    case State::Ground:
      if (byte == kEsc) enter_escape();
      return Action::None;
    case State::Escape:
      return escape(byte);
    case State::EscapeIntermediate:
      return escape_intermediate(byte);
    case State::HeaderEntry:
    case State::HeaderParam:
    case State::HeaderIntermediate:
      return header(byte);
    case State::CsiIgnore:
      return csi_ignore(byte);
    case State::DcsPassthrough:
      return dcs_passthrough(byte);
    case State::OscString:
      return osc_string(byte);
    case State::Skip:
      anywhere(byte);
      return Action::None;
  }
  return Action::None;
}

void Tokenizer::anywhere(uint8_t byte) {
  if (byte == kCan || byte == kSub) {
    state_ = State::Ground;
  } else if (byte == kEsc) {
    enter_escape();
  }
}

void Tokenizer::enter_escape() {
  state_ = State::Escape;
  intermediate_count_ = 0;
  param_count_ = 0;
  open_subparams_ = 0;
  param_ = 0;
}

Action Tokenizer::escape(uint8_t byte) {
  if (is_plain_c0(byte) || byte == kEsc || byte >= 0x7F) return Action::None;
  if (byte == kCan || byte == kSub) {
    state_ = State::Ground;
  } else if (byte <= 0x2F) {
    collect(byte);
    state_ = State::EscapeIntermediate;
  } else if (byte == 'P' || byte == '[') {
    dcs_ = byte == 'P';
    state_ = State::HeaderEntry;
  } else if (byte == ']') {
    osc_begin();
    state_ = State::OscString;
  } else if (byte == 'X' || byte == '^' || byte == '_') {
    state_ = State::Skip;
  } else {
    state_ = State::Ground;  // a complete ESC sequence; none concerns us
  }
  return Action::None;
}

Action Tokenizer::escape_intermediate(uint8_t byte) {
  if (is_plain_c0(byte) || byte == 0x7F) return Action::None;
  if (byte >= 0x20 && byte <= 0x2F) {
    collect(byte);
  } else if (byte >= 0x30 && byte <= 0x7E) {
    state_ = State::Ground;
  } else {
    anywhere(byte);
  }
  return Action::None;
}

// C0 controls inside a header are executed (CSI) or ignored (DCS); either way
// they change nothing here, and neither does DEL.
Action Tokenizer::header(uint8_t byte) {
  if (is_plain_c0(byte) || byte == 0x7F) return Action::None;
  if (byte >= 0x40 && byte <= 0x7E) return header_end(byte);
  if (byte >= 0x20 && byte <= 0x2F) {
    collect(byte);
    state_ = State::HeaderIntermediate;
  } else if (byte >= 0x30 && byte <= 0x3F && state_ == State::HeaderIntermediate) {
    state_ = dcs_ ? State::Skip : State::CsiIgnore;
  } else if (param_byte(byte)) {
    state_ = State::HeaderParam;
  } else if (byte >= 0x3C && byte <= 0x3F) {
    // A private marker such as "?" counts as an intermediate, but only first.
    if (state_ == State::HeaderEntry) {
      collect(byte);
      state_ = State::HeaderParam;
    } else {
      state_ = dcs_ ? State::Skip : State::CsiIgnore;
    }
  } else {
    anywhere(byte);
  }
  return Action::None;
}

Action Tokenizer::csi_ignore(uint8_t byte) {
  if (byte >= 0x40 && byte <= 0x7E) {
    state_ = State::Ground;
  } else {
    anywhere(byte);
  }
  return Action::None;
}

Action Tokenizer::dcs_passthrough(uint8_t byte) {
  if (byte == kCan || byte == kSub || byte == kSt) {
    state_ = State::Ground;
    return Action::Unhook;
  }
  if (byte == kEsc) {
    enter_escape();
    return Action::Unhook;
  }
  // DEL and the upper half (but ST) are dropped from the payload.
  return byte < 0x7F ? Action::Put : Action::None;
}

Action Tokenizer::osc_string(uint8_t byte) {
  if (byte == kBel || byte == kCan || byte == kSub || byte == kEsc) {
    osc_param_end();
    if (byte == kEsc) {
      enter_escape();
    } else {
      state_ = State::Ground;
    }
    return Action::OscDispatch;
  }
  if (byte == ';') {
    osc_param_end();
  } else if (!is_plain_c0(byte)) {
    // DEL and the whole upper half, ST included, are data.
    osc_put(byte);
  }
  return Action::None;
}

void Tokenizer::collect(uint8_t byte) {
  // Intermediates beyond the second are dropped.
  if (intermediate_count_ < kMaxIntermediates) intermediates_[intermediate_count_++] = byte;
}

// Takes a digit or a separator (";" between groups, ":" before a sub-value).
bool Tokenizer::param_byte(uint8_t byte) {
  if (byte >= '0' && byte <= '9') {
    param_digit(byte);
  } else if (byte == ';') {
    value_end(false);
  } else if (byte == ':') {
    value_end(true);
  } else {
    return false;
  }
  return true;
}

// Once kMaxParams values are held, digits and separators change nothing and
// the value being read is lost.
void Tokenizer::param_digit(uint8_t byte) {
  if (param_count_ == kMaxParams) return;
  uint32_t value = uint32_t{param_} * 10 + uint32_t(byte - '0');
  param_ = value > 0xFFFF ? uint16_t{0xFFFF} : static_cast<uint16_t>(value);
}

// Stores the value read; after a ":" its group goes on with a sub-value.
void Tokenizer::value_end(bool group_goes_on) {
  if (param_count_ == kMaxParams) return;
  group_len_[param_count_ - open_subparams_] = static_cast<uint8_t>(open_subparams_ + 1);
  params_[param_count_++] = param_;
  open_subparams_ = group_goes_on ? open_subparams_ + 1 : 0;
  param_ = 0;
}

Action Tokenizer::header_end(uint8_t final_byte) {
  value_end(false);
  final_ = final_byte;
  if (dcs_) {
    state_ = State::DcsPassthrough;
    return Action::Hook;
  }
  state_ = State::Ground;
  return Action::CsiDispatch;
}

void Tokenizer::osc_begin() {
  osc_data_.clear();
  osc_param_count_ = 0;
  osc_cut_ = false;
}

void Tokenizer::osc_put(uint8_t byte) {
  if (osc_data_.size() < kOscLimit) {
    osc_data_.push_back(byte);
  } else {
    osc_cut_ = true;
  }
}

// Closes the open parameter at the current end of the data. Past the 16th,
// separators are dropped, so later text joins no parameter.
void Tokenizer::osc_param_end() {
  if (osc_param_count_ == kMaxOscParams) return;
  size_t begin = osc_param_count_ == 0 ? 0 : osc_bounds_[osc_param_count_ - 1].second;
  osc_bounds_[osc_param_count_++] = {begin, osc_data_.size()};
}

}  // namespace zelvo::scan
