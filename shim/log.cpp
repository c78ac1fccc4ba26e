#include "shim/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <fmt/format.h>

#include "proto/text.h"
#include "shim/mutex.h"

namespace zelvo::log {

namespace {

// Code points shown escaped in quoted form besides the C0/C1 controls: blanks
// other than the space, format and separator characters, combining marks,
// variation selectors, private use and non-characters. A short hand-kept
// list, not the full Unicode tables: unassigned code points pass as printable.
constexpr std::pair<char32_t, char32_t> kUnprintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},   {0x0483, 0x0489},
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x20D0, 0x20FF},   {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}, {0xF0000, 0x10FFFF},
};

bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c < 0xA0) return true;
  if ((c & 0xFFFE) == 0xFFFE) return false;  // the last two code points of every plane
  for (auto [lo, hi] : kUnprintable) {
    if (c < lo) return true;
    if (c <= hi) return false;
  }
  return true;
}

// Decodes one UTF-8 sequence at `p`; returns its length, or 0 when the bytes
// there are not a well-formed sequence.
size_t next_char(std::string_view s, size_t p, char32_t& out) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t len = b(p) < 0x80 ? 1 : b(p) < 0xE0 ? 2 : b(p) < 0xF0 ? 3 : 4;
  if (p + len > s.size() || !valid_utf8(s.substr(p, len))) return 0;
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = b(p) & kLeadMask[len];
  for (size_t i = 1; i < len; ++i) c = c << 6 | (b(p + i) & 0x3F);
  out = c;
  return len;
}

std::optional<uint8_t> parse_level(std::string_view word) {
  static constexpr std::string_view kWords[] = {"trace", "debug", "info", "warn", "error", "off"};
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '5') {
    return static_cast<uint8_t>(5 - (word[0] - '0'));  // 0 = off .. 5 = trace
  }
  for (uint8_t i = 0; i < std::size(kWords); ++i) {
    std::string_view w = kWords[i];
    if (word.size() == w.size() &&
        std::equal(word.begin(), word.end(), w.begin(),
                   [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; })) {
      return i;
    }
  }
  return std::nullopt;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  auto doe = static_cast<unsigned>(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// Written once by `install` before g_installed is set; read-only afterwards.
Filter g_filter;
std::atomic<bool> g_installed{false};

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t p = 0; p < text.size();) {
    char32_t c = 0;
    size_t len = next_char(text, p, c);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[p]));
      ++p;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (printable(c)) {
          out.append(text.substr(p, len));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        }
    }
    p += len;
  }
  out += '"';
  return out;
}

Field num(std::string_view name, uint64_t value) { return {name, fmt::format("{}", value)}; }
Field plain(std::string_view name, std::string_view value) { return {name, std::string(value)}; }
Field quoted(std::string_view name, std::string_view value) { return {name, quote(value)}; }

std::optional<Filter> Filter::parse_directives(std::string_view value) {
  Filter f;
  std::vector<Directive> in_order;
  while (true) {
    size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (piece.find('[') != std::string_view::npos) return std::nullopt;  // span selectors
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(piece)) {
          in_order.push_back({"", *level});
        } else {
          in_order.push_back({std::string(piece), 0});  // a target at every level
        }
      } else {
        std::string_view target = piece.substr(0, eq);
        auto level = parse_level(piece.substr(eq + 1));
        if (target.empty() || !level) return std::nullopt;
        in_order.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // Most specific first: longer targets before shorter ones (no target is
  // the shortest), and of equal targets the later directive first.
  f.directives_.assign(in_order.rbegin(), in_order.rend());
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     return a.target.size() > b.target.size();
                   });
  for (const Directive& d : f.directives_) f.floor_ = std::min(f.floor_, d.threshold);
  return f;
}

Filter Filter::parse(std::optional<std::string_view> value) {
  if (value && valid_utf8(*value)) {
    if (auto f = parse_directives(*value)) return std::move(*f);
  }
  return *parse_directives("info");
}

bool Filter::decide(Level level, std::string_view target) const {
  for (const Directive& d : directives_) {
    if (target.starts_with(d.target)) return static_cast<uint8_t>(level) >= d.threshold;
  }
  return false;
}

void install(std::optional<std::string_view> zelvo_log) {
  g_filter = Filter::parse(zelvo_log);
  g_installed.store(true, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  return g_installed.load(std::memory_order_acquire) && g_filter.enabled(level, target);
}

std::string format_line(uint64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields) {
  static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  uint64_t secs = unix_micros / 1000000;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(static_cast<int64_t>(secs / 86400), year, month, day);
  unsigned in_day = static_cast<unsigned>(secs % 86400);
  std::string line;
  line.reserve(64 + target.size() + message.size());
  auto out = std::back_inserter(line);
  if (year > 9999) {
    fmt::format_to(out, "+{}", year);
  } else {
    fmt::format_to(out, "{:04}", year);
  }
  fmt::format_to(out, "-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", month, day,
                 in_day / 3600, in_day / 60 % 60, in_day % 60, unix_micros % 1000000,
                 kNames[static_cast<int>(level)], target, message);
  for (const Field& f : fields) fmt::format_to(out, " {}={}", f.name, f.value);
  line += '\n';
  return line;
}

void write_stderr(std::string_view text) {
  // One write normally carries the whole line; a short write is finished
  // rather than losing the tail. Neither is atomic for a line over PIPE_BUF
  // on a pipe (a blocked write lets other writers in), so the lock keeps
  // every other thread's line out until this one is wholly written.
  static sync::Mutex writing;
  sync::MutexLock lock(writing);
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  write_stderr(format_line(micros > 0 ? static_cast<uint64_t>(micros) : 0, level, target,
                           message, fields));
}

}  // namespace zelvo::log
