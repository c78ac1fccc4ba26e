// Session: the one terminal session of a shim process. It owns the
// pseudo-terminal master, a reference to the command's process, all mutable
// session state (`Inner`) behind one mutex (the session lock), the queue of
// client input to the terminal and the broadcast channel of the published
// session record. `Session::start` brings it to life with three detached
// threads: "pty-writer" (client input to the terminal), "pty-reader" (terminal
// output to `on_output`) and "child-wait" (the command's exit to `on_exit`).
//
// Callers hold the session by its shared handle. Every operation takes the
// session lock once; none waits on another thread while holding it, except
// the in-place hand-over, which pauses the reader through `ReaderCtl` first
// and then waits for the screen to model what is queued. The screen's
// thread is waited for without the lock: by the reader for room in its
// queue, by an attach for its repaint.
// Lock order: the reader's handshake is never held together with the session
// lock; a spill's own lock is only ever taken inside the session lock.
// Clang's thread-safety analysis checks who touches `Inner` directly and that
// every helper marked REQUIRES runs under the lock (shim/thread_annotations.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "proto/error.h"
#include "proto/types.h"
#include "proto/wire.h"
#include "shim/ring.h"
#include "shim/fd.h"
#include "shim/pty.h"
#include "shim/scan.h"
#include "shim/screen.h"
#include "shim/screen_worker.h"
#include "shim/spill.h"
#include "shim/stored_hooks.h"
#include "shim/stream_bytes.h"
#include "shim/sync.h"

namespace zelvo::session {

// Items a client's queue holds before the client counts as lagging: the only
// rule that drops a client, whatever the scrollback size. It bounds the
// client's memory too: live output is the chunk where the ring holds it,
// shared by every client's queue, so a queue keeps at most this many chunks
// of at most one read (64 KiB) alive, 64 MiB, and since every attached
// client's queue ends at the newest chunk, all of them together keep no
// more.
inline constexpr size_t kClientQueueLen = 1024;
// Bytes of client input queued for the terminal above which a connection
// holds back its client's next typed bytes, and reads nothing behind them
// (the kernel holds the rest, and the client's writes block), until the
// terminal has taken enough.
inline constexpr size_t kInputBacklog = 1 << 20;
// The lost-data cell's value while the client has lost nothing.
inline constexpr uint64_t kNoLag = UINT64_MAX;
// Saved command-block headers kept, oldest dropped first.
inline constexpr size_t kMaxHeaders = 64;

// The shared lost-data cell of one client: kNoLag, or the offset of the
// first output the client did not get.
using LagCell = std::shared_ptr<std::atomic<uint64_t>>;

// A chunk of live output as the clients' queues carry it: the chunk where
// the ring holds it, shared by the entries of every attached client (it
// keeps those ring blocks alive while any client's queue holds it). A
// client's connection writes it as `ShimMsg::Output{offset, bytes, false}`.
using LiveOutput = std::shared_ptr<const StreamBytes>;

// An entry of a client's queue: live output, or a message of its own (the
// command's exit).
using ClientItem = std::variant<LiveOutput, ShimMsg>;

// One attached client.
struct Slot {
  ClientDesc desc;
  // Offered items only with non-blocking sends; full at kClientQueueLen.
  sync::Sender<ClientItem> tx;
  LagCell lagged_at;
  std::optional<Size> size;  // the client's last reported terminal size
};

// All mutable session state; only touched with the session lock held.
struct Inner {
  Inner(ring::Ring ring, Screen screen, SessionInfo info);

  ring::Ring ring;
  std::vector<StoredHook> hooks;
  std::deque<BlockHeader> headers;  // oldest first, at most kMaxHeaders
  // Chunks, resizes and repaints are taken in order on the screen's own
  // thread; the calls that read the screen in place wait for them, so they
  // see every byte handed over.
  ScreenWorker screen;
  scan::Scanner scanner;
  // Start, end and clients are filled only in snapshots.
  SessionInfo info;
  // The latest "Precmd" sequence waiting for its "Preexec", at its offset;
  // a copy of its own, so it never keeps a ring block alive.
  std::optional<StreamBytes> pending_header;
  std::chrono::steady_clock::time_point last_publish;
  std::unordered_map<uint64_t, Slot> clients;
  uint64_t next_client_id = 1;
  std::shared_ptr<spill::Spill> spill;
  // A change held back from publication by output handling.
  bool dirty = false;
};

// What `Session::attach` hands the server for one new client. The server
// sends, in this order: `ShimMsg::Attached` (info, from, live_from); the
// spilled pieces below `spill_until` when `spill` is set; each entry of `pre`
// as one message; the ring pieces; the repaint as one message ending at
// `live_from` (when it is no longer than `live_from`); `ShimMsg::Exited`
// when `exit` is set; then it starts `Session::nudge_repaint` when `nudge` is
// set and forwards `rx`. Whatever ends the attachment, it calls
// `Session::detach(client_id)`.
struct Attachment {
  SessionInfo info;  // published by the attach itself; lists the new client
  // Ring output from `from` to `live_from`, in offset order.
  std::vector<StreamBytes> pieces;
  // Stored hook sequences below `from`, then the saved header of the command
  // block the ring begins in; each is sent as one message.
  std::vector<StreamBytes> pre;
  // "\e[?1049h" and the redraw of the full-screen program's screen, as of
  // `live_from`.
  std::optional<Bytes> repaint;
  // (code, signal) when the command had exited before the attach.
  std::optional<std::pair<std::optional<int32_t>, std::optional<int32_t>>> exit;
  sync::Receiver<ClientItem> rx;  // live output from `live_from` on
  LagCell lagged_at;           // read once `rx` has ended
  uint64_t client_id = 0;
  uint64_t from = 0;       // where the replay starts
  uint64_t live_from = 0;  // the ring end at the attach
  // The session's spill, for a raw attach while spilling; else null.
  std::shared_ptr<spill::Spill> spill;
  uint64_t spill_until = 0;  // the ring start at the attach; with `spill` only
  bool nudge = false;        // run `Session::nudge_repaint` after the replay
};

// The published form of the record: `inner.info` with the ring's start and
// end and the clients sorted by name (bytewise).
SessionInfo snapshot(const Inner& inner);

// The pause handshake between the hand-over and the "pty-reader" thread.
// Once `pause` has returned true the reader sits in `park_if_paused`, holds
// neither the session lock nor unhandled output, and reads nothing until
// every `pause` has been matched by a `resume`: pauses are counted, so one
// pauser giving up never lets the reader run under another.
//
// The reader waits for output and for the wake-up descriptor together, with
// no time limit: a pause request signals the descriptor, so the reader
// parks at once, and an idle reader never wakes.
class ReaderCtl {
 public:
  // `wake` is an eventfd (non-blocking, close-on-exec).
  explicit ReaderCtl(Fd wake) : wake_(std::move(wake)) {}

  // The reader's safe point, before each wait for output.
  void park_if_paused() EXCLUDES(mutex_);
  // The reader's wait: true once `fd` is readable (or reports hang-up or an
  // error, which the next read surfaces); false when a pause request woke it.
  // Errors are the system's.
  Result<bool> wait_output(int fd);
  // Asks the reader to stop and waits up to `limit` for it to park. False
  // when it did not park in time or has ended. The request stays until the
  // matching `resume`, whatever the result.
  bool pause(std::chrono::milliseconds limit) EXCLUDES(mutex_);
  // Withdraws one `pause`; the reader runs again once none is left.
  void resume() EXCLUDES(mutex_);
  // The reader has ended; it never parks again.
  void finish() EXCLUDES(mutex_);
  // Waits up to `limit` for the reader's end; whether it has ended.
  bool wait_finished(std::chrono::milliseconds limit) EXCLUDES(mutex_);

 private:
  sync::Mutex mutex_;
  std::condition_variable cv_;
  unsigned pauses_ GUARDED_BY(mutex_) = 0;
  bool parked_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;
  Fd wake_;
};

class Session {
 public:
  // Opens a terminal, starts the session's command on it and starts the
  // session (generation 0). `scrollback` is the ring's capacity. A spill that
  // cannot be set up is logged and left off.
  static Result<std::shared_ptr<Session>> spawn(std::string_view id, const CreateOpts& opts,
                                                size_t scrollback,
                                                const std::optional<SpillConfig>& spill);
  // Takes over `master` and `inner`, opens a reference to the command's
  // process `pid` (which must not have been reaped yet) and starts the three
  // session threads.
  static Result<std::shared_ptr<Session>> start(Fd master, uint32_t pid, Inner inner,
                                                uint32_t generation);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A fresh snapshot of the record.
  SessionInfo info() EXCLUDES(mutex_);
  // A receiver of published records whose current value counts as seen.
  sync::WatchReceiver<SessionInfo> subscribe();
  bool is_running() EXCLUDES(mutex_);
  // Sends `signal` to the command's own process; after its exit, nothing is
  // sent and the result is success. Errors carry the context "kill".
  Status kill(int32_t signal) EXCLUDES(mutex_);
  // Looks up the terminal's foreground program and publishes a change of it,
  // or any change output handling held back.
  void refresh() EXCLUDES(mutex_);

  // The "pty-reader" thread's hand-off of one chunk of output.
  void on_output(std::span<const uint8_t> chunk) EXCLUDES(mutex_);
  // The "child-wait" thread's report of the command's exit.
  void on_exit(std::optional<int32_t> code, std::optional<int32_t> signal) EXCLUDES(mutex_);

  // Registers a client and hands back its replay and its live queue, all
  // under one hold of the session lock, so the replay ends exactly where the
  // queue begins. Applies the size policy and publishes. Never fails. A
  // repaint is asked of the screen under that hold and waited for after it,
  // as long as the screen takes to catch up: `attach` blocks the calling
  // thread meanwhile, `attach_async` only the calling coroutine.
  Attachment attach(ClientDesc desc, AttachMode mode, std::optional<Size> size)
      EXCLUDES(mutex_);
  static asio::awaitable<Attachment> attach_async(std::shared_ptr<Session> self, ClientDesc desc,
                                                  AttachMode mode, std::optional<Size> size);
  // Removes the client's slot, if it still has one (a lagging client's was
  // removed by output handling), re-applies the "smallest" policy and
  // publishes. Unknown ids do nothing.
  void detach(uint64_t client_id) EXCLUDES(mutex_);
  // Makes a full-screen program redraw itself: the terminal loses a row for
  // 50 ms (a timer on the calling coroutine's executor), then gets the size
  // recorded by then. Nothing with under 2 rows. Neither the record nor the
  // screen changes; the session lock is taken only briefly, before and after
  // the wait. Keeps the session alive while it runs; spawn it as a task of
  // its own.
  static asio::awaitable<void> nudge_repaint(std::shared_ptr<Session> self);

  // Typed bytes of a client, for the "pty-writer" thread. Dropped without a
  // word for an unknown or read-only client and after the command's exit.
  // Under the default size policy the client's recorded size is applied
  // first. Never waits, however much input is queued already.
  void input(uint64_t client_id, Bytes bytes) EXCLUDES(mutex_);
  // Whether `input` would take this client's bytes now rather than drop
  // them.
  bool takes_input(uint64_t client_id) EXCLUDES(mutex_);
  // Waits while kInputBacklog bytes of input or more wait for the
  // terminal. A connection that has read typed bytes `input` would take
  // awaits it before it hands them over and reads on, so a paste into a
  // command that does not read stays in the kernel's socket buffers, not in
  // our memory.
  asio::awaitable<void> input_room();
  // The same test without waiting.
  bool has_input_room() const { return input_tx_.held() < kInputBacklog; }
  // A client's terminal size: recorded for any client; applied as the size
  // policy says.
  void client_resize(uint64_t client_id, Size size) EXCLUDES(mutex_);
  // Name and metadata; an empty name or value clears it. Always publishes.
  void set_meta(MetaUpdate update) EXCLUDES(mutex_);
  // Drops all but the newest `keep` bytes of the ring, once; with a spill
  // they go to it. Publishes when bytes left the ring.
  void trim(uint64_t keep) EXCLUDES(mutex_);
  // Nothing: spilling off (the spill and its directory go). A configuration:
  // spilling on, unless it is on already (then nothing changes). An error of
  // creating the spill is returned unchanged, and spilling stays off.
  Status set_spill(std::optional<SpillConfig> config) EXCLUDES(mutex_);

  // Input chunks queued for the terminal or being written.
  size_t pending_input() const { return pending_input_->load(); }

  // The session lock with the state behind it, held from construction to
  // the end of the scope, for operations that work on the state as a whole
  // (the hand-over's export, attaching). Helpers that need the lock take
  // this proof. Make it where the lock is needed, `Session::Locked
  // locked(session)`: the analysis follows it only there.
  class SCOPED_CAPABILITY Locked {
   public:
    explicit Locked(Session& session) ACQUIRE(session.mutex_)
        : lock_(session.mutex_), inner_(&session.inner_) {}
    ~Locked() RELEASE() {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    Inner& operator*() const { return *inner_; }
    Inner* operator->() const { return inner_; }

   private:
    sync::MutexLock lock_;
    Inner* inner_;
  };
  int master_fd() const { return master_.get(); }
  uint32_t pid() const { return process_.pid(); }
  uint32_t generation() const { return generation_; }
  ReaderCtl& reader_ctl() { return reader_ctl_; }

 private:
  Session(Fd master, uint32_t pid, Inner inner, uint32_t generation,
          sync::Sender<Bytes> input_tx, Fd reader_wake);

  // The part of an attach under the session lock. The repaint, when one is
  // due, is left to come from the screen through `repaint`.
  Attachment register_client(ClientDesc desc, AttachMode mode, std::optional<Size> size,
                             std::optional<sync::Receiver<Bytes>>& repaint) EXCLUDES(mutex_);

  // These take the session lock's proof, so they cannot be reached without
  // holding it.

  // The publication step.
  void publish(const Locked& inner) REQUIRES(mutex_);
  // Sets the terminal to `size`: the record, the shadow screen and the
  // terminal's window size together. Nothing happens for a 0 dimension or
  // the current size; returns whether it applied.
  bool apply_size(const Locked& inner, Size size) REQUIRES(mutex_);
  // Applies the smallest columns and rows over the writable clients that
  // reported a size; keeps the size while either minimum is 0. Returns
  // whether it changed; never publishes.
  bool apply_smallest(const Locked& inner) REQUIRES(mutex_);
  // Stores a hook's effects (time marks, boundary, stored sequences, block
  // headers); part of output handling.
  static void apply_hook(const Locked& locked, const scan::ShellHook& hook);

  static bool running(const Inner& inner);
  // The slot of a client whose typed bytes go to the terminal: attached and
  // writable, while the command runs; else null.
  static const Slot* typing_slot(const Inner& inner, uint64_t client_id);
  // The metadata key "size_policy" holds exactly "smallest".
  static bool smallest_policy(const Inner& inner);

  static void run_writer(sync::Receiver<Bytes> input,
                         std::shared_ptr<std::atomic<size_t>> pending, Fd fd);
  static void run_reader(std::shared_ptr<Session> self, Fd fd);
  static void run_child_wait(std::shared_ptr<Session> self);

  // Unbounded, so input never waits for the terminal; each chunk weighs its
  // bytes until "pty-writer" takes it.
  sync::Sender<Bytes> input_tx_;
  // Input chunks queued or being written; the hand-over waits for 0.
  std::shared_ptr<std::atomic<size_t>> pending_input_;
  sync::Watch<SessionInfo> info_tx_;
  sync::Mutex mutex_;
  Inner inner_ GUARDED_BY(mutex_);
  Fd master_;
  pty::ProcessRef process_;
  uint32_t generation_;

  ReaderCtl reader_ctl_;
};

}  // namespace zelvo::session
