/*
 * Turns the hand-over state into bytes and back: decoding peeks at the leading format number, then
 * reads the whole value as format 1 or 2, lifting format 1 into HandoffState without a spill.
 */
#include "shim/handoff_state.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zelvo::handoff {

Result<Bytes> encode(HandoffState state) {
  // Stamped here so the bytes always say format 2, whatever the caller set.
  state.format = kHandoffFormat;
  return to_bytes(state);
}

Result<HandoffState> decode(std::span<const uint8_t> bytes) {
  auto format = from_bytes<uint32_t>(bytes);
  if (!format) return std::move(format).error().context("decode the format");
  if (!reads_format(*format)) {
    return Error(fmt::format("handoff format {} (this program reads {})", *format,
                             fmt::join(kReadableFormats, " and ")),
                 Error::Kind::InvalidData);
  }
  // The format is read again as the first field of the whole value; that
  // reading is not consulted.
  if (*format == 1) {
    auto v1 = from_bytes<HandoffStateV1>(bytes);
    if (!v1) return std::move(v1).error().context("decode");
    // The spill, absent from format 1, stays empty.
    return HandoffState{std::move(*v1), std::nullopt};
  }
  static_assert(kReadableFormats.size() == 2, "each format read needs its decoding here");
  auto v2 = from_bytes<HandoffState>(bytes);
  if (!v2) return std::move(v2).error().context("decode");
  return v2;
}

}  // namespace zelvo::handoff
