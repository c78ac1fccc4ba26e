// The shim's configuration, taken from its command line alone. The entry
// point builds a ShimConfig once with `ShimConfig::from_args` and moves it
// whole into the main loop; nothing changes it afterwards. A program handing
// its session over writes its successor's command line with
// `ShimConfig::to_args`, so both sides spell the options alike.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/error.h"
#include "proto/types.h"

namespace zelvo {

// The command line's spellings, the only place they are written.
namespace option {
inline constexpr std::string_view kId = "--id";
inline constexpr std::string_view kRuntimeDir = "--runtime-dir";
inline constexpr std::string_view kScrollback = "--scrollback";
inline constexpr std::string_view kRetention = "--retention-secs";
inline constexpr std::string_view kOpts = "--opts";
inline constexpr std::string_view kSpillDir = "--spill-dir";
inline constexpr std::string_view kSpillLimit = "--spill-limit";
inline constexpr std::string_view kPid = "--pid";
inline constexpr std::string_view kGeneration = "--generation";
inline constexpr std::string_view kPtyFd = "--pty-fd";
inline constexpr std::string_view kListenFd = "--listen-fd";
inline constexpr std::string_view kAdoptState = "--adopt-state";
// The options whose values are descriptors a predecessor left open.
inline constexpr std::array kHandedOverFds = {kPtyFd, kListenFd, kAdoptState};
// Only as the first argument, and never parsed: asks whether this program
// reads the hand-over format that the next argument names.
inline constexpr std::string_view kAcceptsHandoff = "--accepts-handoff";
}  // namespace option

// Parses a command-line number: an optional single "+" (for signed types
// also "-"), then one or more decimal digits and nothing else; leading zeros
// are fine. The first offending character decides the error, read from the
// left. Defined for uint32_t, uint64_t and int32_t.
template <class T>
Result<T> parse_int(std::string_view text);

// The descriptors a predecessor hands over when this process adopts its
// session; all present together.
struct AdoptArgs {
  uint32_t pid = 0;         // the session's command, already running
  uint32_t generation = 1;  // hand-over generation of the adopted session
  int32_t pty_fd = -1;      // master side of the pseudo-terminal
  int32_t listen_fd = -1;   // listening session socket
  int32_t state_fd = -1;    // unlinked hand-over state file
  bool operator==(const AdoptArgs&) const = default;
};

struct ShimConfig {
  // Seconds as an unsigned count, so any value the command line accepts is
  // kept exactly; whoever arms a timer with it must clamp it.
  using Seconds = std::chrono::duration<uint64_t>;
  static constexpr uint64_t kMinScrollback = 65536;

  std::string id;  // one or more ASCII letters and digits
  std::filesystem::path runtime_dir;
  uint64_t scrollback = 16 * 1024 * 1024;  // never below kMinScrollback
  Seconds retention{600};
  CreateOpts opts;
  std::optional<SpillConfig> spill;
  // Present only when a handed-over session is to be adopted; `opts` and
  // `spill` are then ignored.
  std::optional<AdoptArgs> adopt_args;

  // `args` is every argument after the program name. Errors come in argument
  // order, then the checks after the loop in a fixed order.
  static Result<ShimConfig> from_args(std::span<const std::string> args);

  // The arguments that `from_args` reads back into this configuration, for
  // a successor adopting the session: id, runtime directory, scrollback,
  // retention in whole seconds and, when present, the adopt group. `opts`
  // and `spill` are never written: a successor takes the session from the
  // hand-over state, not from them.
  std::vector<std::string> to_args() const;

  bool operator==(const ShimConfig&) const = default;
};

}  // namespace zelvo
