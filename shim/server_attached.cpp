// The attached-client connection: the replay of what the attachment
// describes, then the live loop between the client's queue and its input.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "shim/server.h"

namespace zelvo::server {

namespace {

using SpilledBytes = std::optional<StreamBytes>;

// Queued items that go out together in one gathered write, at most: enough
// to keep up with a fast command without building up a long write.
constexpr size_t kBatchItems = 256;
constexpr size_t kBatchBytes = 1 << 20;
// Output that comes this soon after the last write means a command prints
// without pause. A terminal gives its output in pieces of 2 to 4 KiB, so
// writing each piece as it comes would cost a thread wake-up and a write
// per piece. A streaming connection instead lets `kGather` pass after each
// write and then writes what has gathered meanwhile: a fast command costs
// one timer wake-up and one write per `kGather`, not two wake-ups per
// piece, and its output is at most that much later on screen. A gather
// that finds nothing ends the stream, and the connection sleeps until the
// next output, which, coming after a pause, goes out at once: an echoed
// keystroke waits for no timer. Nor does the client's input: a pass with
// input waiting does not gather.
constexpr auto kGather = std::chrono::milliseconds(2);
constexpr auto kStreamGap = std::chrono::microseconds(250);

// One spilled piece, read and decrypted; runs on the blocking pool.
asio::awaitable<SpilledBytes> read_spilled(std::shared_ptr<spill::Spill> spill, spill::Piece piece,
                                           uint64_t until) {
  co_return spill->read(piece, until);
}

// Nothing when the piece is unreadable or the job failed.
asio::awaitable<SpilledBytes> read_on_pool(const Runtime& runtime,
                                           std::shared_ptr<spill::Spill> spill,
                                           spill::Piece piece, uint64_t until) {
  try {
    co_return co_await asio::co_spawn(
        runtime.blocking, read_spilled(std::move(spill), std::move(piece), until),
        asio::use_awaitable);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// Adds `bytes` as one Output frame, its data written from where its runs
// lie; the caller keeps `bytes` alive until the batch is written.
Status add_bytes(frame::Batch& batch, const StreamBytes& bytes, bool replay) {
  constexpr size_t kInline = 4;
  const auto& runs = bytes.runs();
  if (runs.size() <= kInline) {
    std::span<const uint8_t> spans[kInline];
    for (size_t i = 0; i < runs.size(); ++i) spans[i] = runs[i].bytes;
    return batch.add_output(bytes.offset(), std::span(spans, runs.size()), replay);
  }
  std::vector<std::span<const uint8_t>> spans;
  spans.reserve(runs.size());
  for (const auto& run : runs) spans.push_back(run.bytes);
  return batch.add_output(bytes.offset(), spans, replay);
}

// Adds `bytes` to `batch` as replayed Output messages of at most
// kReplayChunk bytes, written from where the bytes lie, and writes the batch
// whenever it holds kBatchBytes; what is left stays in `batch`, which may
// refer to `bytes` until it is written.
asio::awaitable<Status> add_replay(frame::Socket& socket, frame::Batch& batch,
                                   const StreamBytes& bytes) {
  for (uint64_t at = bytes.offset(); at < bytes.end();) {
    const uint64_t to = std::min<uint64_t>(bytes.end(), at + kReplayChunk);
    if (Status s = add_bytes(batch, bytes.sub(at, to), true); !s) co_return s;
    at = to;
    if (batch.size() >= kBatchBytes) {
      if (Status s = co_await batch.write(socket); !s) co_return s;
    }
  }
  co_return ok_status();
}

// Writes `bytes` as replayed Output messages of at most kReplayChunk bytes,
// the first at its offset; nothing for no bytes. Stops at the first failed
// write.
asio::awaitable<Status> send_replay(frame::Socket& socket, const StreamBytes& bytes) {
  frame::Batch batch;
  if (Status s = co_await add_replay(socket, batch, bytes); !s) co_return s;
  co_return co_await batch.write(socket);
}

asio::awaitable<Status> replay(frame::Socket& socket, session::Attachment& attachment,
                               const Runtime& runtime) {
  auto& a = attachment;
  const ShimMsg attached = ShimMsg::Attached{a.info, a.from, a.live_from};
  if (Status s = co_await send_msg(socket, attached); !s) co_return s;
  if (a.spill) {
    // Our own share keeps the listed pieces readable even if spilling is
    // turned off meanwhile; a piece whose file is gone yields nothing.
    std::shared_ptr<spill::Spill> spill = a.spill;
    for (spill::Piece& piece : spill->pieces(a.spill_until)) {
      SpilledBytes bytes = co_await read_on_pool(runtime, spill, std::move(piece), a.spill_until);
      if (!bytes) continue;
      if (Status s = co_await send_replay(socket, *bytes); !s) co_return s;
    }
  }
  // The stored sequences and the ring's pieces go out in shared batches
  // (a replay cut at many time marks is many small pieces). Pieces let go
  // of their share of the ring once written: a client that stays attached
  // must not keep a whole ring's worth of history alive.
  frame::Batch batch;
  for (const StreamBytes& pre : a.pre) {
    // Each one message, however long.
    if (Status s = add_bytes(batch, pre, true); !s) co_return s;
  }
  size_t held_from = 0;  // the first piece the batch may still refer to
  for (size_t i = 0; i < a.pieces.size(); ++i) {
    if (Status s = co_await add_replay(socket, batch, a.pieces[i]); !s) co_return s;
    if (batch.empty()) {
      for (; held_from <= i; ++held_from) a.pieces[held_from] = StreamBytes();
    }
  }
  if (Status s = co_await batch.write(socket); !s) co_return s;
  a.pre.clear();
  a.pieces.clear();
  // The repaint ends exactly at the live offset; one that would begin
  // before offset 0 is dropped.
  if (a.repaint && a.repaint->size() <= a.live_from) {
    const ShimMsg repaint =
        ShimMsg::Output{a.live_from - a.repaint->size(), std::move(*a.repaint), true};
    if (Status s = co_await send_msg(socket, repaint); !s) co_return s;
  }
  a.repaint.reset();
  if (a.exit) {
    const ShimMsg exited = ShimMsg::Exited{a.exit->first, a.exit->second};
    if (Status s = co_await send_msg(socket, exited); !s) co_return s;
  }
  co_return ok_status();
}

// Asks the input reader to stop. Only touched on the connection's strand.
struct InputStop {
  bool stopped = false;
  sync::Notify wake;  // ends a wait for room in the session's input
};

// The bytes an input value holds, as its queue weighs them.
size_t weight_of(const ShimInput& input) {
  const auto* data = input.get<ShimInput::Data>();
  return data ? data->data.size() : 0;
}

// The input reader: frames from the client into the input queue, until the
// stream ends, a frame is bad, the queue's receiver is gone or the loop asks
// it to stop. Errors end it silently. Only typed bytes wait for the
// terminal: while the session's input waits beyond its bound, bytes the
// session would take are held here, and nothing behind them is read (the
// kernel holds the rest), until there is room again. Every other frame, and
// the end of the stream, is read at once, so a client that detaches, resizes
// or leaves is never held up by another client's paste.
asio::awaitable<void> read_input(std::shared_ptr<frame::Socket> socket,
                                 std::shared_ptr<session::Session> session, uint64_t client_id,
                                 sync::Sender<ShimInput> inputs, std::shared_ptr<InputStop> stop) {
  using namespace asio::experimental::awaitable_operators;
  while (!stop->stopped) {
    auto input = co_await frame::read_frame<ShimInput>(*socket);
    if (!input || !*input || stop->stopped) co_return;
    const size_t weight = weight_of(**input);
    // A read-only client's bytes are dropped by the session anyway: they
    // never wait.
    if ((**input).get<ShimInput::Data>() && !session->has_input_room() &&
        session->takes_input(client_id)) {
      co_await (session->input_room() || stop->wake.wait());
      if (stop->stopped) co_return;
    }
    // Awaited into a name, never inside the condition: g++ 12 miscompiles a
    // coroutine with a co_await in an if or while condition.
    const sync::SendStatus queued = co_await inputs.send(std::move(**input), weight);
    if (queued != sync::SendStatus::Ok) co_return;
  }
}

enum class Turn { Idle, Next, End };

// Connection state kept from one pass of the live loop to the next, so its
// storage is reused.
struct Forwarding {
  explicit Forwarding(const asio::any_io_executor& executor) : gather(executor) {}
  std::vector<session::ClientItem> taken;  // alive until written
  frame::Batch batch;
  asio::steady_timer gather;
  std::chrono::steady_clock::time_point last_taken{};  // the last batch's items
  std::chrono::steady_clock::time_point last_write{};  // the end of its write
  // The command is streaming: the next pass gathers before it looks at the
  // queue, whether or not anything has come yet,
  bool streaming = false;
  // unless the last batch was cut short by its limits.
  bool backlog = false;
};

// Adds one item of the client's queue to the batch.
Status add_item(frame::Batch& batch, const session::ClientItem& item) {
  if (const auto* live = std::get_if<session::LiveOutput>(&item)) {
    return add_bytes(batch, **live, false);
  }
  return batch.add(std::get<ShimMsg>(item));
}

// What the client's queue holds now, up to a batch, written in one go; the
// end of the queue after a drop brings the Lagged notice. While the command
// streams, the pass first lets `kGather` pass, unless `input_waits`.
asio::awaitable<Result<Turn>> forward_messages(frame::Socket& socket,
                                               session::Attachment& attachment, Forwarding& f,
                                               bool input_waits) {
  std::optional<session::ClientItem> first;
  if (!f.streaming) {
    first = attachment.rx.try_receive();
    f.streaming = first && std::chrono::steady_clock::now() - f.last_write < kStreamGap;
  }
  // Counted from when the last batch was taken: a write that took that
  // long to the client leaves nothing to wait for.
  if (f.streaming && !f.backlog && !input_waits &&
      std::chrono::steady_clock::now() < f.last_taken + kGather) {
    f.gather.expires_at(f.last_taken + kGather);
    std::error_code ignored;
    co_await f.gather.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  f.backlog = false;
  Status added = ok_status();
  if (first) {
    added = add_item(f.batch, *first);
    f.taken.push_back(std::move(*first));
  }
  while (added && f.taken.size() < kBatchItems && f.batch.size() < kBatchBytes) {
    auto item = attachment.rx.try_receive();
    if (!item) break;
    added = add_item(f.batch, *item);
    f.taken.push_back(std::move(*item));
  }
  if (!f.taken.empty()) {
    // A batch cut short by its limits leaves more queued: the next pass
    // takes it at once.
    f.backlog = f.taken.size() >= kBatchItems || f.batch.size() >= kBatchBytes;
    f.last_taken = std::chrono::steady_clock::now();
    // What was added before a message that cannot be encoded still goes out.
    Status sent = co_await f.batch.write(socket);
    f.taken.clear();
    f.last_write = std::chrono::steady_clock::now();
    if (!sent) co_return std::move(sent).error();
    if (!added) co_return std::move(added).error();
    co_return Turn::Next;
  }
  f.streaming = false;
  if (!attachment.rx.ended()) co_return Turn::Idle;
  // The session writes the cell before it closes the queue.
  uint64_t lost = attachment.lagged_at->load();
  if (lost != session::kNoLag) {
    const ShimMsg lagged = ShimMsg::Lagged{lost};
    Status sent = co_await send_msg(socket, lagged);
    if (!sent) co_return std::move(sent).error();
  }
  co_return Turn::End;
}

// One item from the input queue, if it has one.
Turn apply_input(session::Session& session, const session::Attachment& attachment,
                 sync::Receiver<ShimInput>& inputs) {
  auto input = inputs.try_receive();
  if (!input) return inputs.ended() ? Turn::End : Turn::Idle;
  if (auto* data = input->get<ShimInput::Data>()) {
    session.input(attachment.client_id, std::move(data->data));
  } else if (auto* resize = input->get<ShimInput::Resize>()) {
    session.client_resize(attachment.client_id, resize->size);
  } else {
    return Turn::End;  // Detach
  }
  return Turn::Next;
}

asio::awaitable<Status> live(std::shared_ptr<frame::Socket> socket,
                             std::shared_ptr<session::Session> session,
                             session::Attachment& attachment) {
  // Bounded in bytes as well, so a paste waits in the kernel, not here.
  // Nothing in it waits for the terminal (the reader holds back typed bytes
  // before they are queued), so a detach or a resize queued behind typed
  // bytes is applied right after them.
  auto [input_tx, inputs] = sync::make_queue<ShimInput>(kInputQueueLen, kInputQueueBytes);
  auto stop = std::make_shared<InputStop>();
  asio::co_spawn(co_await asio::this_coro::executor,
                 read_input(socket, session, attachment.client_id, std::move(input_tx), stop),
                 asio::detached);

  // Which source a pass looks at first is drawn afresh each time, so that
  // neither can starve the other.
  std::minstd_rand coin(std::random_device{}());
  Forwarding forwarding(co_await asio::this_coro::executor);
  Status result = ok_status();
  for (;;) {
    // A streaming pass waits on its gathering timer instead.
    if (!forwarding.streaming) co_await sync::wait_any(attachment.rx, inputs);
    const bool input_first = (coin() & 1) != 0;
    Turn turn = input_first ? apply_input(*session, attachment, inputs) : Turn::Idle;
    if (turn == Turn::Idle) {
      auto forwarded =
          co_await forward_messages(*socket, attachment, forwarding, !inputs.empty());
      if (!forwarded) {
        result = std::move(forwarded).error();
        break;
      }
      turn = *forwarded;
    }
    if (turn == Turn::Idle && !input_first) turn = apply_input(*session, attachment, inputs);
    if (turn == Turn::End) break;
  }
  // Stop the reader on every way out, a failed write included: wherever it
  // is, reading a frame or holding typed bytes until the terminal has room,
  // it ends without reading another frame and lets go of the socket.
  stop->stopped = true;
  stop->wake.notify_one();
  inputs.close();
  std::error_code ignored;
  socket->cancel(ignored);
  co_return result;
}

}  // namespace


asio::awaitable<Status> serve_attached(std::shared_ptr<frame::Socket> socket,
                                       std::shared_ptr<session::Session> session,
                                       session::Attachment attachment, Runtime runtime) {
  Status result = co_await replay(*socket, attachment, runtime);
  if (result) {
    if (attachment.nudge) {
      // Nobody waits for it: the redraw reaches the client as live output.
      asio::co_spawn(co_await asio::this_coro::executor, session::Session::nudge_repaint(session),
                     asio::detached);
    }
    result = co_await live(socket, session, attachment);
  }
  session->detach(attachment.client_id);
  co_return result;
}

}  // namespace zelvo::server
