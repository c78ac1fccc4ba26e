// The shell-integration sequences a session stores for clients that attach
// later: single hooks and the headers of command blocks. The session keeps
// them and replays them; the hand-over state carries them as they are, so
// their fields, in this order, are part of the state format.
#pragma once

#include <cstdint>
#include <string>

#include "proto/bytes.h"
#include "proto/wire_fields.h"

namespace zelvo::session {

// The saved header of one command block: the prompt's "Precmd" sequence and
// the "Preexec" sequence of the command that ran from it.
struct BlockHeader {
  uint64_t start = 0;  // offset of the "Precmd" hook
  uint64_t end = 0;    // offset of the "Preexec" hook
  uint64_t at_ms = 0;  // wall clock when the "Preexec" was handled
  Bytes bytes;         // the "Precmd" sequence, then the "Preexec" sequence
  WIRE_FIELDS(start, end, at_ms, bytes)
  bool operator==(const BlockHeader&) const = default;
};

// A shell-integration sequence kept for replay to clients that attach late.
// At most one "InitShell" (always first) and one "Bootstrapped".
struct StoredHook {
  std::string name;
  uint64_t offset = 0;  // where the hook's sequence began
  Bytes bytes;          // the whole sequence, terminator included
  WIRE_FIELDS(name, offset, bytes)
  bool operator==(const StoredHook&) const = default;
};

}  // namespace zelvo::session
