#include "tests/support/wait.h"

#include <thread>

namespace zelvo::test_support {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

bool eventually_reaches(const std::function<uint64_t()>& value, uint64_t target,
                        std::chrono::milliseconds limit) {
  uint64_t last = value();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (last < target) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint64_t now_at = value();
    if (now_at > last) {
      last = now_at;
      deadline = std::chrono::steady_clock::now() + limit;
    }
  }
  return true;
}

}  // namespace zelvo::test_support
