// Holding one thread of another process still while the rest of it runs:
// how a test makes a thread as slow as it likes without a hook in the
// product. Not part of the product.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "proto/error.h"

namespace zelvo::test_support {

// The id of the thread of process `pid` named `name`, or 0 when it has none.
pid_t thread_named(pid_t pid, std::string_view name);

// Whether that thread is asleep (state S): waiting, holding no lock it is
// about to let go.
bool thread_sleeps(pid_t pid, pid_t tid);

// Stops the thread `tid` (and no other thread of its process) with a ptrace
// interrupt, and lets it go on when destroyed. Only the thread that made it
// may destroy it. `stopped()` is an error when the kernel refused.
class ThreadStop {
 public:
  explicit ThreadStop(pid_t tid);
  ~ThreadStop();
  ThreadStop(const ThreadStop&) = delete;
  ThreadStop& operator=(const ThreadStop&) = delete;

  const Status& stopped() const { return stopped_; }

 private:
  pid_t tid_;
  Status stopped_;
};

}  // namespace zelvo::test_support
