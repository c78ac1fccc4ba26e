#include "shim/config.h"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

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

// Each option's value as its last occurrence left it.
struct Given {
  std::optional<std::string> id, runtime_dir, spill_dir;
  std::optional<uint64_t> scrollback, retention, spill_limit;
  std::optional<uint32_t> pid, generation;
  std::optional<int32_t> pty_fd, listen_fd, state_fd;
  std::optional<CreateOpts> opts;
};

// Converts an option's value into its place in `Given`.
using Convert = Status (*)(std::string_view name, const std::string& value, Given& given);

template <auto Field>
Status take_text(std::string_view, const std::string& value, Given& given) {
  given.*Field = value;
  return ok_status();
}

// Numbers name their option in the error.
template <auto Field>
Status take_number(std::string_view name, const std::string& value, Given& given) {
  using T = typename std::remove_reference_t<decltype(given.*Field)>::value_type;
  auto n = parse_int<T>(value);
  if (!n) return std::move(n).error().context(std::string(name));
  given.*Field = *n;
  return ok_status();
}

Status take_opts(std::string_view name, const std::string& value, Given& given) {
  auto bytes = hex::decode(value);
  if (!bytes) return Error(std::string(name) + " is not hex");
  auto opts = from_bytes<CreateOpts>(*bytes);
  if (!opts) return std::move(opts).error().context(std::string(name) + " is not CreateOpts");
  given.opts = std::move(*opts);
  return ok_status();
}

struct Option {
  std::string_view name;
  Convert convert;
};

constexpr Option kOptions[] = {
    {option::kId, take_text<&Given::id>},
    {option::kRuntimeDir, take_text<&Given::runtime_dir>},
    {option::kScrollback, take_number<&Given::scrollback>},
    {option::kRetention, take_number<&Given::retention>},
    {option::kOpts, take_opts},
    {option::kSpillDir, take_text<&Given::spill_dir>},
    {option::kSpillLimit, take_number<&Given::spill_limit>},
    {option::kPid, take_number<&Given::pid>},
    {option::kPtyFd, take_number<&Given::pty_fd>},
    {option::kListenFd, take_number<&Given::listen_fd>},
    {option::kAdoptState, take_number<&Given::state_fd>},
    {option::kGeneration, take_number<&Given::generation>},
};

bool valid_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

Error required(std::string_view name) { return Error(std::string(name) + " is required"); }

}  // namespace

Result<ShimConfig> ShimConfig::from_args(std::span<const std::string> args) {
  Given given;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    const auto* known = std::find_if(std::begin(kOptions), std::end(kOptions),
                                     [&](const Option& o) { return o.name == name; });
    if (known == std::end(kOptions)) return Error("unknown argument " + name);
    if (i + 1 == args.size()) return Error(name + " needs a value");
    if (Status taken = known->convert(name, args[++i], given); !taken) {
      return std::move(taken).error();
    }
  }

  ShimConfig config;
  if (given.scrollback) config.scrollback = *given.scrollback;
  config.scrollback = std::max(config.scrollback, kMinScrollback);
  if (given.retention) config.retention = Seconds{*given.retention};
  if (given.opts) config.opts = std::move(*given.opts);

  if (!given.id) return required(option::kId);
  if (!valid_id(*given.id)) return Error("invalid session id " + log::quote(*given.id));
  config.id = std::move(*given.id);

  int adopt_given = given.pid.has_value() + given.pty_fd.has_value() +
                    given.listen_fd.has_value() + given.state_fd.has_value();
  if (adopt_given == 4) {
    config.adopt_args = AdoptArgs{*given.pid, given.generation.value_or(1), *given.pty_fd,
                                  *given.listen_fd, *given.state_fd};
  } else if (adopt_given != 0) {
    return Error(fmt::format("{}, {}, {} and {} go together", option::kPid, option::kPtyFd,
                             option::kListenFd, option::kAdoptState));
  }

  if (given.spill_dir.has_value() != given.spill_limit.has_value()) {
    return Error(fmt::format("{} and {} go together", option::kSpillDir, option::kSpillLimit));
  }
  if (given.spill_dir) config.spill = SpillConfig{*given.spill_dir, *given.spill_limit};

  if (!given.runtime_dir) return required(option::kRuntimeDir);
  config.runtime_dir = *given.runtime_dir;
  return config;
}

std::vector<std::string> ShimConfig::to_args() const {
  std::vector<std::string> args;
  auto add = [&args](std::string_view option, std::string value) {
    args.emplace_back(option);
    args.push_back(std::move(value));
  };
  add(option::kId, id);
  add(option::kRuntimeDir, runtime_dir.native());
  add(option::kScrollback, std::to_string(scrollback));
  add(option::kRetention, std::to_string(retention.count()));
  if (adopt_args) {
    add(option::kPid, std::to_string(adopt_args->pid));
    add(option::kGeneration, std::to_string(adopt_args->generation));
    add(option::kPtyFd, std::to_string(adopt_args->pty_fd));
    add(option::kListenFd, std::to_string(adopt_args->listen_fd));
    add(option::kAdoptState, std::to_string(adopt_args->state_fd));
  }
  return args;
}

}  // namespace zelvo
