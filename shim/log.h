// The process-wide diagnostic log: one line per event on standard error,
//   2026-01-02T03:04:05.123456Z  INFO zelvo_shim: message id=s1 exe="..."
// filtered by the ZELVO_LOG directives read once by `install`. Every event is
// formatted completely and written with one write, so lines of different
// threads never interleave.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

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
Field num(std::string_view name, int64_t value);
inline Field num(std::string_view name, uint32_t value) { return num(name, uint64_t{value}); }
inline Field num(std::string_view name, int32_t value) { return num(name, int64_t{value}); }
Field plain(std::string_view name, std::string_view value);
Field quoted(std::string_view name, std::string_view value);

// Reads the filter from the value of ZELVO_LOG (nullopt: unset). Until it is
// called, nothing is logged.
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

// The line exactly as `event` writes it (without the filter), for tests.
std::string format_line(uint64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields);

}  // namespace zelvo::log
