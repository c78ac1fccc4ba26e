// The hand-over state: everything a successor program needs to carry on a
// live session beyond the inherited terminal and listening socket, as one
// encoded value. The handing side builds a HandoffState and writes it with
// `encode`; the adopting side reads it back with `decode`, which also takes
// the older format 1 (no spill).
//
// The file holds exactly one encoded value from its first byte, with no
// framing, magic or checksum; bytes after a complete value are ignored. The
// first field is the format number as a varint, so a format-2 file begins
// with 0x02 and a format-1 file with 0x01. A HandoffState owns copies of all
// it holds: building one takes nothing away from the running session.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "proto/error.h"
#include "proto/types.h"
#include "proto/wire.h"
#include "shim/ring.h"
#include "shim/spill.h"
#include "shim/stored_hooks.h"
#include "shim/stream_bytes.h"

namespace zelvo::handoff {

// The format this program writes.
inline constexpr uint32_t kHandoffFormat = 2;
// The formats this program reads, for the decoder and for the answer to a
// predecessor's probe: format 1 is format 2 without the spill.
inline constexpr std::array<uint32_t, 2> kReadableFormats = {1, kHandoffFormat};

constexpr bool reads_format(uint32_t format) {
  return std::ranges::find(kReadableFormats, format) != kReadableFormats.end();
}

// The shadow screen. Rows come before columns here, unlike in Size.
struct ScreenState {
  // Of the grid the contents are drawn for: the terminal's size, but no
  // more than the model keeps (1024 a side).
  uint16_t rows = 0;
  uint16_t cols = 0;
  bool alt_screen = false;
  Bytes contents;  // the sequences that redraw the active screen
  WIRE_FIELDS(rows, cols, alt_screen, contents)
  bool operator==(const ScreenState&) const = default;
};

// Format 1: the fields of format 2 without the spill.
struct HandoffStateV1 {
  uint32_t format = 1;
  // The stored record, not a published snapshot.
  SessionInfo info;
  ring::RingState ring;
  // In the order the session holds them.
  std::vector<session::StoredHook> hooks;
  // The block header begun but not ended: its offset and bytes so far.
  // Encoded as the pair (offset, bytes) it was first declared as.
  std::optional<StreamBytes> pending_header;
  std::vector<session::BlockHeader> headers;  // oldest first
  ScreenState screen;
  uint64_t next_client_id = 1;
  WIRE_FIELDS(format, info, ring, hooks, pending_header, headers, screen, next_client_id)
  bool operator==(const HandoffStateV1&) const = default;
};

struct HandoffState : HandoffStateV1 {
  std::optional<spill::SpillHandoff> spill;  // present when the session spills
  WIRE_FIELDS(format, info, ring, hooks, pending_header, headers, screen, next_client_id, spill)
  bool operator==(const HandoffState&) const = default;
};

// The encoded state, always written as format 2 whatever `state.format`
// holds. Fails only for a spill directory that is not UTF-8 ("Serde
// Serialization Error").
Result<Bytes> encode(HandoffState state);

// Reads a state file's bytes: the leading format number alone (errors under
// "decode the format"), then the whole value as format 1 or 2 (errors under
// "decode"); a format-1 state comes back without a spill. A number not in
// kReadableFormats is the error "handoff format N (this program reads 1 and
// 2)".
Result<HandoffState> decode(std::span<const uint8_t> bytes);

}  // namespace zelvo::handoff
