// Starting the process's own long-lived threads: each is detached and named,
// so a stack dump or a process listing tells them apart.
#pragma once

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include "proto/error.h"

namespace zelvo {

// Starts a detached thread named `name` (at most 15 bytes, the system's
// limit) running `body`; the system's error when it cannot.
template <class F>
Status start_thread(const char* name, F&& body) {
  try {
    std::thread t(std::forward<F>(body));
    ::pthread_setname_np(t.native_handle(), name);
    t.detach();
  } catch (const std::system_error& e) {
    return Error::os(e.code().value());
  }
  return ok_status();
}

}  // namespace zelvo
