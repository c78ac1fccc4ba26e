// Interim logger: writes every event of level INFO and above once installed.
// The ZELVO_LOG filter replaces this.
#include "shim/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace zelvo::log {

namespace {
std::atomic<bool> g_installed{false};
}

Field num(std::string_view name, uint64_t value) { return {name, fmt::format("{}", value)}; }
Field num(std::string_view name, int64_t value) { return {name, fmt::format("{}", value)}; }
Field plain(std::string_view name, std::string_view value) { return {name, std::string(value)}; }
Field quoted(std::string_view name, std::string_view value) {
  return {name, fmt::format("\"{}\"", value)};
}

void install(std::optional<std::string_view>) { g_installed = true; }

bool enabled(Level level, std::string_view) { return g_installed && level >= Level::Info; }

std::string format_line(uint64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields) {
  static constexpr const char* kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  time_t secs = static_cast<time_t>(unix_micros / 1000000);
  tm t{};
  gmtime_r(&secs, &t);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}",
                                 t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                                 t.tm_sec, unix_micros % 1000000,
                                 kNames[static_cast<int>(level)], target, message);
  for (const Field& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  line += '\n';
  return line;
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t micros = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  std::string line = format_line(micros, level, target, message, fields);
  ssize_t n = ::write(2, line.data(), line.size());
  (void)n;
}

}  // namespace zelvo::log
