#include "shim/config.h"

#include <algorithm>
#include <type_traits>

#include "proto/hex.h"
#include "proto/wire.h"
#include "shim/log.h"

namespace zelvo {

template <class T>
Result<T> parse_int(std::string_view text) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  const Error invalid("invalid digit found in string");
  std::string_view digits = text;
  bool negative = false;
  if (text[0] == '+' || (std::is_signed_v<T> && text[0] == '-')) {
    negative = text[0] == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return invalid;
  }
  // Negative values are built downwards so the type's minimum is reachable.
  T value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return invalid;
    T digit = static_cast<T>(ch - '0');
    bool overflow = __builtin_mul_overflow(value, T{10}, &value) ||
                    (negative ? __builtin_sub_overflow(value, digit, &value)
                              : __builtin_add_overflow(value, digit, &value));
    if (overflow) {
      return Error(negative ? "number too small to fit in target type"
                            : "number too large to fit in target type");
    }
  }
  return value;
}

template Result<uint32_t> parse_int<uint32_t>(std::string_view);
template Result<uint64_t> parse_int<uint64_t>(std::string_view);
template Result<int32_t> parse_int<int32_t>(std::string_view);

namespace {

constexpr std::string_view kOptions[] = {
    "--id",          "--runtime-dir", "--scrollback", "--retention-secs",
    "--opts",        "--spill-dir",   "--spill-limit", "--pid",
    "--pty-fd",      "--listen-fd",   "--adopt-state", "--generation",
};

// Converts an option's value, naming the option in the error.
template <class T>
Status set_number(std::string_view option, std::string_view value, T& out) {
  auto n = parse_int<typename T::value_type>(value);
  if (!n) return std::move(n).error().context(std::string(option));
  out = *n;
  return ok_status();
}

Result<CreateOpts> decode_opts(std::string_view value) {
  auto bytes = hex::decode(value);
  if (!bytes) return Error("--opts is not hex");
  return from_bytes<CreateOpts>(*bytes).context("--opts is not CreateOpts");
}

bool valid_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

Result<ShimConfig> ShimConfig::from_args(std::span<const std::string> args) {
  ShimConfig config;
  std::optional<std::string> id, runtime_dir, spill_dir;
  std::optional<uint64_t> scrollback, retention, spill_limit;
  std::optional<uint32_t> pid, generation;
  std::optional<int32_t> pty_fd, listen_fd, state_fd;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (std::find(std::begin(kOptions), std::end(kOptions), option) == std::end(kOptions)) {
      return Error("unknown argument " + option);
    }
    if (i + 1 == args.size()) return Error(option + " needs a value");
    const std::string& value = args[++i];
    Status converted = ok_status();
    if (option == "--id") {
      id = value;
    } else if (option == "--runtime-dir") {
      runtime_dir = value;
    } else if (option == "--scrollback") {
      converted = set_number(option, value, scrollback);
    } else if (option == "--retention-secs") {
      converted = set_number(option, value, retention);
    } else if (option == "--opts") {
      auto opts = decode_opts(value);
      if (!opts) return std::move(opts).error();
      config.opts = std::move(*opts);
    } else if (option == "--spill-dir") {
      spill_dir = value;
    } else if (option == "--spill-limit") {
      converted = set_number(option, value, spill_limit);
    } else if (option == "--pid") {
      converted = set_number(option, value, pid);
    } else if (option == "--pty-fd") {
      converted = set_number(option, value, pty_fd);
    } else if (option == "--listen-fd") {
      converted = set_number(option, value, listen_fd);
    } else if (option == "--adopt-state") {
      converted = set_number(option, value, state_fd);
    } else if (option == "--generation") {
      converted = set_number(option, value, generation);
    }
    if (!converted) return std::move(converted).error();
  }

  if (scrollback) config.scrollback = *scrollback;
  config.scrollback = std::max(config.scrollback, kMinScrollback);
  if (retention) config.retention = Seconds{*retention};

  if (!id) return Error("--id is required");
  if (!valid_id(*id)) return Error("invalid session id " + log::quote(*id));
  config.id = std::move(*id);

  int adopt_given = pid.has_value() + pty_fd.has_value() + listen_fd.has_value() +
                    state_fd.has_value();
  if (adopt_given == 4) {
    config.adopt_args = AdoptArgs{*pid, generation.value_or(1), *pty_fd, *listen_fd, *state_fd};
  } else if (adopt_given != 0) {
    return Error("--pid, --pty-fd, --listen-fd and --adopt-state go together");
  }

  if (spill_dir.has_value() != spill_limit.has_value()) {
    return Error("--spill-dir and --spill-limit go together");
  }
  if (spill_dir) config.spill = SpillConfig{*spill_dir, *spill_limit};

  if (!runtime_dir) return Error("--runtime-dir is required");
  config.runtime_dir = *runtime_dir;
  return config;
}

}  // namespace zelvo
