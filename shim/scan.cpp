#include "shim/scan.h"

#include <string_view>
#include <utility>

#include "proto/text.h"

namespace zelvo::scan {

namespace {

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point at text[i] of well-formed UTF-8; advances i past it.
char32_t next_code_point(std::string_view text, size_t& i) {
  uint8_t c = static_cast<uint8_t>(text[i++]);
  if (c < 0x80) return c;
  size_t more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  char32_t cp = c & (0x3F >> more);
  for (; more > 0 && i < text.size(); --more) {
    cp = (cp << 6) | (static_cast<uint8_t>(text[i++]) & 0x3F);
  }
  return cp;
}

void skip_white_space(std::string_view text, size_t& i) {
  while (i < text.size()) {
    size_t next = i;
    if (!is_white_space(next_code_point(text, next))) return;
    i = next;
  }
}

// OSC parameters from the second on, joined again with ";".
std::string joined_value(const Tokenizer& tokenizer) {
  std::string value;
  for (size_t i = 1; i < tokenizer.osc_param_count(); ++i) {
    if (i > 1) value.push_back(';');
    value.append(tokenizer.osc_param(i));
  }
  return value;
}

// The path of a "file://host/path" URL, percent-decoded; the host is ignored.
std::optional<std::string> path_of_file_url(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  size_t slash = url.find('/', kScheme.size());
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view encoded = url.substr(slash);
  std::string path;
  path.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size();) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      int hi = hex_value(static_cast<uint8_t>(encoded[i + 1]));
      int lo = hex_value(static_cast<uint8_t>(encoded[i + 2]));
      if (hi >= 0 && lo >= 0) {
        path.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    path.push_back(encoded[i++]);
  }
  if (!valid_utf8(path)) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> hook_name(std::span<const uint8_t> payload) {
  std::string decoded;
  for (size_t i = 0; i + 1 < payload.size(); i += 2) {
    int hi = hex_value(payload[i]);
    int lo = hex_value(payload[i + 1]);
    if (hi < 0 || lo < 0) break;
    decoded.push_back(static_cast<char>(hi * 16 + lo));
  }
  std::string text = utf8_lossy(decoded);

  // Only the first key counts, even when what follows it does not fit.
  constexpr std::string_view kKey = "\"hook\"";
  size_t at = text.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + kKey.size();
  skip_white_space(text, i);
  if (i == text.size() || text[i] != ':') return std::nullopt;
  ++i;
  skip_white_space(text, i);
  if (i == text.size() || text[i] != '"') return std::nullopt;
  size_t begin = ++i;
  while (i < text.size() && is_ascii_alnum(text[i])) ++i;
  if (i == begin) return std::nullopt;
  return text.substr(begin, i - begin);
}

ScanEvents Scanner::feed(uint64_t base, std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // No ESC is ever skipped, so the sequence starts stay exact.
    i += tokenizer_.skip_quiet(bytes.subspan(i));
    if (i == bytes.size()) break;
    step(base + i, bytes[i]);
    ++i;
  }
  return std::exchange(events_, ScanEvents{});
}

void Scanner::step(uint64_t pos, uint8_t byte) {
  pos_ = pos;
  byte_ = byte;
  // Only ESC opens a sequence. The C1 forms 0x90, 0x9B and 0x9D open none,
  // and inside a sequence they are parameter noise or string data (often part
  // of a UTF-8 character); a start moved onto them would cut the ring inside
  // the sequence.
  if (byte == kEsc) {
    prev_seq_start_ = seq_start_;
    seq_start_ = pos;
  }
  switch (tokenizer_.advance(byte)) {
    case Action::None:
      break;
    case Action::CsiDispatch:
      on_csi();
      break;
    case Action::Hook:
      on_hook();
      break;
    case Action::Put:
      // Payload past the limit is dropped; the capture stays open to the end.
      if (capturing_ && capture_len_ < kCaptureLimit) capture_[capture_len_++] = byte;
      break;
    case Action::Unhook:
      on_unhook();
      break;
    case Action::OscDispatch:
      on_osc();
      break;
  }
}

void Scanner::on_csi() {
  const Tokenizer& t = tokenizer_;
  if (t.intermediates() != "?" || (t.final_byte() != 'h' && t.final_byte() != 'l')) return;
  // The first group naming an alternate-screen mode decides.
  bool alternate = false;
  t.for_each_param_group([&](std::span<const uint16_t> group) {
    alternate = alternate || group[0] == 47 || group[0] == 1047 || group[0] == 1049;
  });
  if (!alternate) return;
  if (t.final_byte() == 'h') {
    events_.alt_screen = true;
  } else {
    events_.alt_screen = false;
    // Leaving the alternate screen leaves a clean screen to replay from.
    events_.boundaries.push_back(pos_ + 1);
  }
}

void Scanner::on_hook() {
  const Tokenizer& t = tokenizer_;
  if (t.intermediates() != "$" || t.final_byte() != 'd') return;
  capturing_ = true;
  capture_len_ = 0;
  hook_start_ = seq_start_;
}

void Scanner::on_unhook() {
  if (!capturing_) return;
  capturing_ = false;
  auto name = hook_name(std::span<const uint8_t>(capture_.data(), capture_len_));
  // The end lies just past the terminating byte; for ESC \ that is the ESC.
  if (name) events_.hooks.push_back(ShellHook{std::move(*name), hook_start_, pos_ + 1});
}

void Scanner::on_osc() {
  const Tokenizer& t = tokenizer_;
  if (t.osc_param_count() < 2) return;
  std::string_view kind = t.osc_param(0);
  if (kind == "0" || kind == "2") {
    // A title or directory cut at the OSC limit would be a wrong one.
    if (!t.osc_cut()) events_.title = utf8_lossy(joined_value(t));
  } else if (kind == "7") {
    if (t.osc_cut()) return;
    if (auto path = path_of_file_url(utf8_lossy(joined_value(t)))) events_.cwd = std::move(path);
  } else if (kind == "133") {
    std::string_view mark = t.osc_param(1);
    if (mark.empty() || mark[0] != 'A') return;
    // A terminating ESC has already moved the sequence start onto itself;
    // no ESC stands inside an OSC, so the one before opened it.
    events_.boundaries.push_back(byte_ == kEsc ? prev_seq_start_ : seq_start_);
  }
}

}  // namespace zelvo::scan
