// The session operations for attached clients and settings requests, as the
// service calls them. Every such call of the server and the main loop goes
// through here, so that this file is the one place to change when the
// session's own operations take over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "proto/error.h"
#include "proto/types.h"
#include "shim/buffer.h"
#include "shim/session.h"
#include "shim/spill.h"
#include "shim/sync.h"

namespace zelvo::session {

// What attaching gives the server for one new client.
struct Attachment {
  SessionInfo info;
  std::vector<buffer::ReplayPiece> pieces;
  std::vector<buffer::ReplayPiece> pre;
  std::optional<Bytes> repaint;
  std::optional<std::pair<std::optional<int32_t>, std::optional<int32_t>>> exit;
  sync::Receiver<ShimMsg> rx;
  LagCell lagged_at;
  uint64_t client_id = 0;
  uint64_t from = 0;
  uint64_t live_from = 0;
  std::shared_ptr<spill::Spill> spill;
  uint64_t spill_until = 0;
  bool nudge = false;
};

}  // namespace zelvo::session

namespace zelvo::server::calls {

session::Attachment attach(session::Session& session, ClientDesc desc, AttachMode mode,
                           std::optional<Size> size);
void detach(session::Session& session, uint64_t client_id);
void input(session::Session& session, uint64_t client_id, Bytes bytes);
void client_resize(session::Session& session, uint64_t client_id, uint16_t cols, uint16_t rows);
void set_meta(session::Session& session, MetaUpdate update);
void trim(session::Session& session, uint64_t keep);
Status set_spill(session::Session& session, std::optional<SpillConfig> config);
asio::awaitable<void> nudge_repaint(std::shared_ptr<session::Session> session);

}  // namespace zelvo::server::calls
