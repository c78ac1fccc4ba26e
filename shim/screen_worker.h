// ScreenWorker: the session's shadow screen on a thread of its own
// ("screen"), so that the output path hands each chunk over and goes back
// to reading while the screen models it. A program that redraws its screen
// at full speed would otherwise wait for the model chunk by chunk.
//
// `feed` and `set_size` are queued, and the screen takes them in the order
// they were handed over: the chunks one `Screen::feed` each, as they were
// handed over. `alternate_state_later` is queued in line with them too, so
// its result is the screen as of that call, and the caller can wait for it
// without holding its own lock, and in a coroutine without holding a
// thread. Every other call first waits until the
// screen has taken everything handed over, so what it gives is what the
// screen fed in place would give, byte for byte.
//
// A chunk handed over as `StreamBytes` in one run (where the ring holds it)
// is queued as it lies, sharing its owner, not copied; one in several runs,
// or handed over as a span, is copied. So the queue keeps ring blocks alive
// a while after the ring has let them go, never more than the bytes it
// holds.
// The chunks not yet modelled hold less than `kQueueLimit` bytes plus one
// chunk, which bounds how far output runs ahead of the screen, and the
// memory it takes: `feed` waits while they hold `kQueueLimit` or more. The
// output path waits for that room with `Room::wait` after it has let go of
// its lock, so that its own `feed` never waits while holding it.
// A sleeping thread is woken once `kWakeBytes` are queued, not for every
// chunk: each wake-up costs the output path a system call, and a screen
// that keeps up would otherwise sleep and wake again after each chunk. Up
// to that many bytes can stay unmodelled while output pauses; whichever
// call needs the screen wakes the thread and waits for them.
//
// Callers hold the session lock around every call but `Room::wait`, as with
// `Screen`; the thread never takes it. The thread starts with the first
// chunk; when it cannot be started, everything is done in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "proto/bytes.h"
#include "shim/screen.h"
#include "shim/stream_bytes.h"
#include "shim/sync.h"

namespace zelvo {

class ScreenWorker {
  struct Shared;

 public:
  static constexpr size_t kQueueLimit = 128 * 1024;
  static constexpr size_t kWakeBytes = 32 * 1024;

  explicit ScreenWorker(Screen screen);
  // Stops the thread; what it has not yet done is dropped with the screen.
  ~ScreenWorker();
  ScreenWorker(ScreenWorker&&) noexcept;
  ScreenWorker& operator=(ScreenWorker&&) noexcept;

  // What waits for room in the queue, without the caller's lock; it keeps
  // what it needs alive, and waits for nothing once the thread has stopped.
  class Room {
   public:
    // Waits while the chunks not yet modelled hold `kQueueLimit` bytes or
    // more.
    void wait() const;

   private:
    friend class ScreenWorker;
    std::shared_ptr<Shared> shared_;
  };

  void feed(std::span<const uint8_t> bytes);
  void feed(const StreamBytes& bytes);
  Room room() const;
  void set_size(uint16_t rows, uint16_t cols);
  // The formatted state as of this call when the screen is then on its
  // alternate screen: it comes once the screen has taken everything handed
  // over before. The queue ends without it when the screen is not on its
  // alternate screen then, or goes first.
  sync::Receiver<Bytes> alternate_state_later();

  uint16_t rows() const { return rows_; }
  uint16_t cols() const { return cols_; }
  bool alternate_screen() const;
  Bytes state_formatted();
  std::pair<uint16_t, uint16_t> drawn_size() const;

 private:
  static void run(Shared& shared);
  // False when chunks are to be modelled in place.
  bool start_thread();
  void stop();

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool thread_failed_ = false;
  uint16_t rows_;
  uint16_t cols_;
};

}  // namespace zelvo
