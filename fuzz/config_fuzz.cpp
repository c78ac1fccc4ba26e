// The command line: arbitrary argument lists (the input cut at NUL bytes).
//
// Properties: parsing never fails without one of the parser's messages; a
// configuration it accepts keeps its invariants (a valid id, the smallest
// scrollback, the spill and adopt groups whole), its creation options
// survive being written out as "--opts" hex text and parsed again, and the
// rest survives `ShimConfig::to_args` and parsing again. Every
// argument is also read as each kind of number and as hex text and
// compared with a plain reading of the same rules.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fuzz/support/check.h"
#include "proto/hex.h"
#include "proto/wire.h"
#include "shim/config.h"

namespace {

using namespace zelvo;

// What the integer syntax makes of `text`: the value, or the error's text.
template <class T>
Result<T> plain_int(std::string_view text) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  bool negative = false;
  if (text[0] == '+' || (std::is_signed_v<T> && text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
    if (text.empty()) return Error("invalid digit found in string");
  }
  __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    value = value * 10 + (negative ? -(c - '0') : c - '0');
    if (value > std::numeric_limits<T>::max()) {
      return Error("number too large to fit in target type");
    }
    if (value < std::numeric_limits<T>::min()) {
      return Error("number too small to fit in target type");
    }
  }
  return static_cast<T>(value);
}

template <class T>
void check_int(std::string_view text) {
  auto got = parse_int<T>(text);
  auto want = plain_int<T>(text);
  FUZZ_CHECK(got.ok() == want.ok());
  if (got.ok()) {
    FUZZ_CHECK(*got == *want);
  } else {
    FUZZ_CHECK(got.error().to_string() == want.error().to_string());
  }
}

int plain_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_text(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

void check_hex(std::string_view text) {
  auto got = hex::decode(text);
  bool is_hex = text.size() % 2 == 0 &&
                std::all_of(text.begin(), text.end(), [](char c) { return plain_digit(c) >= 0; });
  FUZZ_CHECK(got.has_value() == is_hex);
  if (!got) return;
  FUZZ_CHECK(got->size() * 2 == text.size());
  for (size_t i = 0; i < got->size(); ++i) {
    FUZZ_CHECK((*got)[i] == plain_digit(text[2 * i]) * 16 + plain_digit(text[2 * i + 1]));
  }
}

bool known_error(const std::string& text) {
  static constexpr std::string_view kPrefixes[] = {
      "unknown argument ", "--scrollback: ", "--retention-secs: ", "--spill-limit: ",
      "--pid: ", "--pty-fd: ", "--listen-fd: ", "--adopt-state: ", "--generation: ",
      "--opts is not CreateOpts: ", "invalid session id \"",
  };
  static constexpr std::string_view kWhole[] = {
      "--opts is not hex", "--id is required",
      "--pid, --pty-fd, --listen-fd and --adopt-state go together",
      "--spill-dir and --spill-limit go together", "--runtime-dir is required",
  };
  if (text.ends_with(" needs a value")) return true;
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::string_view p) { return text.starts_with(p); }) ||
         std::find(std::begin(kWhole), std::end(kWhole), text) != std::end(kWhole);
}

void check_config(const ShimConfig& config) {
  FUZZ_CHECK(!config.id.empty());
  FUZZ_CHECK(std::all_of(config.id.begin(), config.id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }));
  FUZZ_CHECK(config.scrollback >= ShimConfig::kMinScrollback);

  auto opts = to_bytes(config.opts);
  FUZZ_CHECK(opts.ok());
  std::vector<std::string> again = {"--id", config.id, "--runtime-dir", "/r", "--opts",
                                    hex_text(*opts)};
  auto reparsed = ShimConfig::from_args(again);
  FUZZ_CHECK(reparsed.ok() && reparsed->opts == config.opts);

  // What a predecessor would write, which never holds options or spill.
  ShimConfig written = config;
  written.opts = CreateOpts{};
  written.spill.reset();
  auto back = ShimConfig::from_args(config.to_args());
  FUZZ_CHECK(back.ok() && *back == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!text.empty()) {
    for (size_t from = 0;;) {
      size_t nul = text.find('\0', from);
      args.emplace_back(text.substr(from, nul == std::string_view::npos ? nul : nul - from));
      if (nul == std::string_view::npos) break;
      from = nul + 1;
    }
  }

  for (const std::string& arg : args) {
    check_int<uint32_t>(arg);
    check_int<uint64_t>(arg);
    check_int<int32_t>(arg);
    check_hex(arg);
  }

  auto config = ShimConfig::from_args(args);
  if (!config) {
    FUZZ_CHECK(known_error(config.error().to_string()));
    return 0;
  }
  check_config(*config);
  return 0;
}
