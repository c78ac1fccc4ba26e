// ScreenWorker: the session's shadow screen on a thread of its own
// ("screen"), so that the output path hands each chunk over and goes back
// to reading while the screen models it. A program that redraws its screen
// at full speed would otherwise wait for the model chunk by chunk.
//
// Every call but `feed` first waits until the screen has taken every chunk
// handed over, so what it gives is what the screen fed in place would give,
// byte for byte. The chunks reach the screen as they were handed over, one
// `Screen::feed` each.
//
// A chunk handed over as `StreamBytes` in one run (where the ring holds it)
// is queued as it lies, sharing its owner, not copied; one in several runs,
// or handed over as a span, is copied. So the queue keeps ring blocks alive
// a while after the ring has let them go, never more than the bytes it
// holds.
// `feed` waits only while the chunks not yet modelled hold `kQueueLimit`
// bytes or more, which bounds how far output runs ahead of the screen, and
// the memory it takes.
// A sleeping thread is woken once `kWakeBytes` are queued, not for every
// chunk: each wake-up costs the output path a system call, and a screen
// that keeps up would otherwise sleep and wake again after each chunk. Up
// to that many bytes can stay unmodelled while output pauses; whichever
// call needs the screen wakes the thread and waits for them.
//
// Callers hold the session lock around every call, as with `Screen`; the
// thread never takes it. The thread starts with the first chunk; when it
// cannot be started, chunks are modelled in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include "proto/wire.h"
#include "shim/screen.h"
#include "shim/stream_bytes.h"

namespace zelvo {

class ScreenWorker {
 public:
  static constexpr size_t kQueueLimit = 128 * 1024;
  static constexpr size_t kWakeBytes = 32 * 1024;

  explicit ScreenWorker(Screen screen);
  // Stops the thread; chunks not yet modelled are dropped with the screen.
  ~ScreenWorker();
  ScreenWorker(ScreenWorker&&) noexcept;
  ScreenWorker& operator=(ScreenWorker&&) noexcept;

  void feed(std::span<const uint8_t> bytes);
  void feed(const StreamBytes& bytes);
  void set_size(uint16_t rows, uint16_t cols);

  uint16_t rows() const { return rows_; }
  uint16_t cols() const { return cols_; }
  bool alternate_screen() const;
  Bytes state_formatted();
  std::pair<uint16_t, uint16_t> drawn_size() const;

 private:
  struct Shared;
  static void run(Shared& shared);
  // False when chunks are to be modelled in place.
  bool start_thread();
  void queue(StreamBytes::Run chunk);
  void stop();

  std::unique_ptr<Shared> shared_;
  std::thread thread_;
  bool thread_failed_ = false;
  uint16_t rows_;
  uint16_t cols_;
};

}  // namespace zelvo
