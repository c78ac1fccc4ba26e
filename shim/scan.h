// Scanner: watches the session's output for the few terminal sequences the
// session engine acts on, and reports what each chunk completed as one
// ScanEvents: clean replay starts (prompt starts announced by OSC 133;A and
// every exit from the alternate screen), shell-integration hooks (a DCS
// "$d" carrying hex-encoded JSON with a "hook" name), the title (OSC 0 and 2),
// the working directory (OSC 7 file URL) and alternate-screen switches
// (CSI ? 47/1047/1049 h and l). It never changes the output.
//
// Positions are absolute stream offsets, so a sequence split across chunks is
// reported by the call that receives its last byte, with the offset where it
// really began. The caller owns the one scanner of a session and feeds it
// every chunk once, in order, under the session lock; it is never shared.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shim/scan_tokenizer.h"

namespace zelvo::scan {

struct ShellHook {
  std::string name;    // one or more ASCII letters and digits
  uint64_t start = 0;  // offset where the DCS began (normally its ESC)
  uint64_t end = 0;    // offset just past the byte that ended the DCS
  bool operator==(const ShellHook&) const = default;
};

struct ScanEvents {
  std::vector<uint64_t> boundaries;  // in the order found
  std::vector<ShellHook> hooks;      // in the order found
  // The last of each found in the call.
  std::optional<std::string> title;
  std::optional<std::string> cwd;
  std::optional<bool> alt_screen;  // true: entered, false: left
  bool operator==(const ScanEvents&) const = default;
};

// The hook name in a capture's payload: hex pairs decoded up to the first
// pair that is not hex, read as UTF-8 (invalid sequences become U+FFFD); after
// the first "hook" key, a ":" and a double quote (white space around the
// colon allowed), the run of ASCII letters and digits that follows.
std::optional<std::string> hook_name(std::span<const uint8_t> payload);

class Scanner {
 public:
  // The most payload a hook capture holds; later payload bytes are dropped.
  static constexpr size_t kCaptureLimit = 160;

  // `base` is the stream offset of bytes[0]. Never fails.
  ScanEvents feed(uint64_t base, std::span<const uint8_t> bytes);

 private:
  void step(uint64_t pos, uint8_t byte);
  void on_csi();
  void on_hook();
  void on_unhook();
  void on_osc();

  Tokenizer tokenizer_;
  ScanEvents events_;

  // The open capture of an ESC P $ d sequence.
  bool capturing_ = false;
  uint64_t hook_start_ = 0;
  std::array<uint8_t, kCaptureLimit> capture_{};
  size_t capture_len_ = 0;

  uint64_t pos_ = 0;  // offset of the byte being parsed
  uint8_t byte_ = 0;  // the byte being parsed
  // The offsets of the latest ESC and of the one before it.
  uint64_t seq_start_ = 0;
  uint64_t prev_seq_start_ = 0;
};

}  // namespace zelvo::scan
