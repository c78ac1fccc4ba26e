// EventRecorder: a handler for term::Parser that writes down what it is
// told, one readable line per event, and what it was told that the parser
// promises never to say. Adjacent text runs and adjacent payload spans are
// joined, so two feeds of the same bytes cut differently record the same
// events. Tests and the parser's fuzz target compare these records.
//
//   print:<text as UTF-8>     exec:<hex>        esc:<intermediates><final>
//   csi:<leader><params>|<intermediates><final>  (params: "1;;38:2::9")
//   hook:<as csi>  put:<payload>  unhook  osc{  osc:<payload>  osc}
// Payload bytes outside 0x20..0x7E are written as \xNN.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "term/parser.h"

namespace zelvo::term {

class EventRecorder {
 public:
  std::vector<std::string> events;
  // Broken promises, empty when all is well.
  std::vector<std::string> faults;

  void print(const char32_t* points, size_t count) {
    if (count == 0 || count > Parser::kTextCapacity) fault(fmt::format("print of {}", count));
    if (in_osc_ || in_dcs_) fault("print inside a string");
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      const char32_t c = points[i];
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        fault(fmt::format("printed U+{:04X}", uint32_t(c)));
      }
      append_utf8(text, c);
    }
    join("print:", text);
  }
  void execute(uint8_t c0) {
    if (c0 == 0 || c0 >= 0x20) fault(fmt::format("executed {:02x}", c0));
    if (in_osc_ || in_dcs_) fault("execute inside a string");
    events.push_back(fmt::format("exec:{:02x}", c0));
  }
  void esc_dispatch(const Sequence& s) {
    check(s);
    if (s.params.count != 0 || s.leader != 0) fault("ESC sequence with parameters");
    events.push_back("esc:" + std::string(s.intermediates, s.intermediates + s.intermediate_count) +
                     char(s.final));
  }
  void csi_dispatch(const Sequence& s) {
    check(s);
    events.push_back("csi:" + describe(s));
  }
  void dcs_hook(const Sequence& s) {
    check(s);
    if (in_dcs_ || in_osc_) fault("hook inside a string");
    in_dcs_ = true;
    events.push_back("hook:" + describe(s));
  }
  void dcs_put(const uint8_t* p, size_t n) {
    if (!in_dcs_ || n == 0) fault("put outside a DCS");
    join("put:", escaped(p, n));
  }
  void dcs_unhook() {
    if (!in_dcs_) fault("unhook without hook");
    in_dcs_ = false;
    events.push_back("unhook");
  }
  void osc_start() {
    if (in_dcs_ || in_osc_) fault("OSC inside a string");
    in_osc_ = true;
    events.push_back("osc{");
  }
  void osc_put(const uint8_t* p, size_t n) {
    if (!in_osc_ || n == 0) fault("put outside an OSC");
    join("osc:", escaped(p, n));
  }
  void osc_end() {
    if (!in_osc_) fault("OSC end without start");
    in_osc_ = false;
    events.push_back("osc}");
  }

  static std::string describe(const Sequence& s) {
    std::string out;
    if (s.leader != 0) out += char(s.leader);
    for (int i = 0; i < s.params.count; ++i) {
      if (i > 0) out += s.params.is_sub(i) ? ':' : ';';
      if (s.params.given(i)) out += std::to_string(s.params.value[i]);
    }
    out += '|';
    out.append(s.intermediates, s.intermediates + s.intermediate_count);
    out += char(s.final);
    return out;
  }

 private:
  void fault(std::string what) { faults.push_back(std::move(what)); }

  void check(const Sequence& s) {
    if (s.params.count > Params::kMax) fault("too many parameters");
    if (s.intermediate_count > Parser::kMaxIntermediates) fault("too many intermediates");
    if (s.leader != 0 && (s.leader < 0x3C || s.leader > 0x3F)) fault("bad leader");
    if (s.final < 0x30 || s.final > 0x7E) fault(fmt::format("bad final {:02x}", s.final));
    for (int i = 0; i < s.intermediate_count; ++i) {
      if (s.intermediates[i] < 0x20 || s.intermediates[i] > 0x2F) fault("bad intermediate");
    }
  }

  void join(const char* kind, const std::string& text) {
    if (!events.empty() && events.back().rfind(kind, 0) == 0) {
      events.back() += text;
    } else {
      events.push_back(kind + text);
    }
  }

  static std::string escaped(const uint8_t* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\') {
        out += char(p[i]);
      } else {
        out += fmt::format("\\x{:02x}", p[i]);
      }
    }
    return out;
  }

  bool in_osc_ = false;
  bool in_dcs_ = false;
};

}  // namespace zelvo::term
