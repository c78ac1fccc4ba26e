// The process-wide diagnostic log: one line per event on standard error,
//   2026-01-02T03:04:05.123456Z  INFO zelvo_shim: session started id=s1
// filtered by the ZELVO_LOG directives read once by `install`. Every event is
// formatted completely and written whole before another thread may write, so
// lines of different threads never interleave, however long.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::log {

enum class Level : uint8_t { Trace, Debug, Info, Warn, Error };

// Module paths used as targets.
inline constexpr std::string_view kMain = "zelvo_shim";
inline constexpr std::string_view kServer = "zelvo_shim::server";
inline constexpr std::string_view kSession = "zelvo_shim::session";
inline constexpr std::string_view kSpill = "zelvo_shim::spill";
inline constexpr std::string_view kHandoff = "zelvo_shim::handoff";

// A named value after the message: numbers in decimal, text either plain
// (marked for display) or quoted with escapes.
struct Field {
  std::string_view name;
  std::string value;  // already formatted
};
Field num(std::string_view name, uint64_t value);
Field plain(std::string_view name, std::string_view value);
Field quoted(std::string_view name, std::string_view value);

// Text in quoted form: between double quotes, with \" \\ \t \r \n \0 for
// those characters and \u{hex} for every other unprintable code point (control
// characters, blanks other than the space, format characters, combining marks,
// private-use and non-characters; unassigned code points count as printable).
// Bytes that are not UTF-8 become \xNN, so the result is always valid text.
std::string quote(std::string_view text);

// The level filter of ZELVO_LOG: comma-separated directives, each a level
// ("trace" .. "error", "off" in any case, or a digit 0 = off .. 5 = trace), a
// target (every level of events whose target begins with it) or
// target=level. For an event the directive with the longest matching target
// decides (one without a target is the shortest; of equal targets the later
// one); an event no directive matches is dropped.
class Filter {
 public:
  // From the variable's raw value (nullopt: unset). Unset, invalid UTF-8 or
  // any directive that cannot be parsed (including span selectors in square
  // brackets) give "info"; an empty value or only commas give no directives,
  // which drops every event.
  static Filter parse(std::optional<std::string_view> value);

  bool enabled(Level level, std::string_view target) const {
    // Most events are refused here without looking at any target.
    if (static_cast<uint8_t>(level) < floor_) return false;
    return decide(level, target);
  }

 private:
  struct Directive {
    std::string target;  // empty: no target, matches every event
    uint8_t threshold;   // the least severe Level let through; 5 lets nothing through
  };
  static std::optional<Filter> parse_directives(std::string_view value);
  bool decide(Level level, std::string_view target) const;

  std::vector<Directive> directives_;  // most specific first
  uint8_t floor_ = 5;                  // the lowest threshold of all directives
};

// Reads the filter from the value of ZELVO_LOG (nullopt: unset). Until it is
// called, nothing is logged. Called once at start-up, before other threads
// exist; the filter is never changed afterwards.
void install(std::optional<std::string_view> zelvo_log);

bool enabled(Level level, std::string_view target);

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}

// Writes `text` to standard error in one piece, past the filter, never mixed
// with another thread's text; a text that cannot be written is dropped. For
// the few lines that are no log events.
void write_stderr(std::string_view text);

// The line exactly as `event` writes it (without the filter), ending in a
// line feed; `unix_micros` is the wall-clock time in microseconds since 1970.
std::string format_line(uint64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields);

}  // namespace zelvo::log
