// The handing side of the in-place update. `hand_off` stops the session's
// output reader, freezes the session under its lock, writes the whole state
// into a state file that is unlinked right after the write, and replaces the
// process image with the successor program. The terminal master, the
// listening socket and the state file's descriptor survive the exec; the
// process id stays, so the session's command stays our child and carries on
// undisturbed while the successor adopts the session.
//
// The server runs `hand_off` on the blocking pool, never on a runtime worker
// (it blocks on the reader handshake, the session lock and short sleeps),
// after it has probed the candidate and delivered its Ok reply. Lock order:
// the reader's handshake (released at once), then the session lock, inside
// it the spill's lock. Every descriptor of the process is close-on-exec
// except the three cleared just before the exec, so nothing else leaks into
// the successor.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/error.h"
#include "shim/config.h"
#include "shim/fd.h"
#include "shim/handoff_state.h"
#include "shim/session.h"

namespace zelvo::handoff {

// What the server needs to hand the session over to a successor program.
// Built once by the main loop and never changed afterwards, so it is shared
// read-only.
struct HandoffCtx {
  std::string id;
  std::filesystem::path runtime_dir;
  ShimConfig::Seconds retention{0};
  uint64_t scrollback = 0;
  int32_t listen_fd = -1;  // the listening session socket
};

// The encoded state as it is written: exactly the `encode` of the session's
// HandoffState, with the ring's bytes left where they are, so that they are
// copied once, into the state file, rather than into a copy of the state,
// its encoding and then the file. It keeps the ring's blocks it refers to
// alive, so its bytes stay valid whatever the ring does meanwhile.
struct EncodedState {
  Bytes encoded;  // the encoding with an empty ring: its byte count 0 at `count_at`
  size_t count_at = 0;
  Bytes count;  // the ring's real byte count
  StreamBytes ring;  // the ring's bytes where they lie

  // The pieces of the encoding in file order.
  std::vector<std::span<const uint8_t>> parts() const;
};

// Encodes everything the successor needs of a frozen session: taken under
// the session lock while the reader is parked; the session is unchanged.
// Fails as `encode` does.
Result<EncodedState> encode_state(const session::Session::Locked& locked);

// The step that encodes the frozen session; a parameter of `hand_off` only
// so that a test can make it fail.
using EncodeStep = Result<EncodedState> (*)(const session::Session::Locked&);

// Returns only when the hand-over failed; the session then carries on here
// as before: the reader runs again, the lock is free and no state file is
// left behind, whichever way the failure came (an exception included).
// Success replaces the process image.
Error hand_off(std::shared_ptr<session::Session> session, std::shared_ptr<const HandoffCtx> ctx,
               std::string exe, EncodeStep encode_step = encode_state);

// Clears close-on-exec on the master, the listening socket and `state`,
// and execs `exe` with the successor's arguments. Returns only on failure:
// the three descriptors are close-on-exec again and `state` is closed.
Error exec(const HandoffCtx& ctx, const session::Session& session, const std::string& exe,
           Fd state);

// <runtime>/shims/<id>.handoff
std::filesystem::path state_file_path(const std::filesystem::path& runtime_dir, std::string_view id);

// The successor's command line, program path first: `ShimConfig::to_args`
// of the session's id, runtime directory, scrollback and retention, with the
// adopt group of the command's pid, the next generation (wrapping to 0) and
// the three descriptor numbers.
std::vector<std::string> successor_argv(const std::string& exe, const HandoffCtx& ctx,
                                        uint32_t pid, uint32_t generation, int pty_fd,
                                        int state_fd);

}  // namespace zelvo::handoff
