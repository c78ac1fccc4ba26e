#include "tests/support/written_state.h"

#include <gtest/gtest.h>

namespace zelvo::test_support {

Bytes written_bytes(const handoff::EncodedState& state) {
  Bytes out;
  for (auto part : state.parts()) out.insert(out.end(), part.begin(), part.end());
  return out;
}

handoff::HandoffState written_state(const session::Session::Locked& locked) {
  auto encoded = handoff::encode_state(locked);
  EXPECT_TRUE(encoded.ok()) << encoded.error().to_string();
  if (!encoded.ok()) return {};
  auto state = handoff::decode(written_bytes(*encoded));
  EXPECT_TRUE(state.ok()) << state.error().to_string();
  return state.ok() ? std::move(*state) : handoff::HandoffState{};
}

}  // namespace zelvo::test_support
