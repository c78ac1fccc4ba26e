// What a running process costs, read from /proc: resident memory and open
// descriptors, sampled now or watched in the background for their peaks.
// Not part of the product.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace zelvo::test_support {

// Sanitizers keep freed memory in quarantine and shadow every byte, so in
// such a build resident sizes say nothing about the program's own use.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// The sanitized build has UBSan too, which reads the memory it checks
// through a pipe: a program out of descriptors fails UBSan's checks there,
// whatever it does itself.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kChecksNeedDescriptors = true;
#else
inline constexpr bool kChecksNeedDescriptors = false;
#endif

struct ProcStats {
  uint64_t rss_kib = 0;  // VmRSS
  uint64_t hwm_kib = 0;  // VmHWM: the peak since the process image started
  size_t fds = 0;        // entries of /proc/PID/fd
};

// Nothing once the process is gone (or between the parts of an exec).
std::optional<ProcStats> proc_stats(pid_t pid);

// How many of the process's open descriptors lead to `kind`, the start of
// their link ("socket:", "anon_inode:[eventpoll]"); nothing once the
// process is gone. A shim at rest holds one socket, its listener.
std::optional<size_t> descriptors_of(pid_t pid, std::string_view kind);

// Context switches so far, voluntary or not, of the process's threads named
// `name`, its main thread left out (in the shim it shares its name with the
// workers, and its ticker wakes it each second).
uint64_t switches_of(pid_t pid, std::string_view name);

// Samples each of `pids` every `every` until destroyed or stopped, keeping
// the largest values seen. VmHWM starts again when a process replaces its
// image, so the peak over an in-place update is the largest sample taken on
// either side of it.
class PeakWatch {
 public:
  explicit PeakWatch(std::vector<pid_t> pids,
                     std::chrono::milliseconds every = std::chrono::milliseconds(5));
  ~PeakWatch();
  PeakWatch(const PeakWatch&) = delete;
  PeakWatch& operator=(const PeakWatch&) = delete;

  void stop();
  // The peaks of the process at `index` in the list given.
  ProcStats peak(size_t index) const;
  size_t samples() const { return samples_.load(); }

 private:
  void run(std::chrono::milliseconds every);

  std::vector<pid_t> pids_;
  mutable std::mutex mutex_;
  std::vector<ProcStats> peaks_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> samples_{0};
  std::thread thread_;
};

}  // namespace zelvo::test_support
