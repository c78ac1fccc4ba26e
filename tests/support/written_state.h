// The hand-over state as the handing side writes it, for tests that look at
// what a successor would get from a live session.
#pragma once

#include "proto/bytes.h"
#include "shim/handoff_out.h"
#include "shim/handoff_state.h"
#include "shim/session.h"

namespace zelvo::test_support {

// The pieces of `state` in one piece, as the state file holds them.
Bytes written_bytes(const handoff::EncodedState& state);

// `handoff::encode_state` of the session, read back with the adopting
// side's decoder. Fails the calling test (and gives an empty state) when
// either side fails.
handoff::HandoffState written_state(const session::Session::Locked& locked);

}  // namespace zelvo::test_support
