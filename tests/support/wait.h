// Waiting in tests for something another thread or process brings about.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace zelvo::test_support {

// Polls `pred` every few milliseconds until it holds or `limit` passes; the
// last look comes after the deadline, so a slow machine gets one more chance.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// Waits until `value()` reaches `target`, for as long as it keeps growing:
// the limit counts from the last growth, so a slow build (a sanitizer's) that
// still moves gets the time it needs, and only a stall fails.
bool eventually_reaches(const std::function<uint64_t()>& value, uint64_t target,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace zelvo::test_support
