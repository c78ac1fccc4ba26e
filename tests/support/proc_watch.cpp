#include "tests/support/proc_watch.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zelvo::test_support {

namespace {

std::optional<size_t> fd_count(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

std::optional<ProcStats> proc_stats(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  ProcStats out;
  bool rss = false, hwm = false;
  std::string line;
  while (std::getline(status, line)) {
    auto value = [&] { return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10); };
    if (line.starts_with("VmRSS:")) rss = true, out.rss_kib = value();
    if (line.starts_with("VmHWM:")) hwm = true, out.hwm_kib = value();
  }
  auto fds = fd_count(pid);
  // A process between the two halves of an exec, or a zombie, has no memory
  // lines; that is no sample.
  if (!rss || !hwm || !fds) return std::nullopt;
  out.fds = *fds;
  return out;
}

std::optional<size_t> descriptors_of(pid_t pid, std::string_view kind) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    char target[64];
    ssize_t len = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
    n += len > 0 && std::string_view(target, static_cast<size_t>(len)).starts_with(kind);
  }
  ::closedir(d);
  return n;
}

uint64_t switches_of(pid_t pid, std::string_view name) {
  const std::string proc = "/proc/" + std::to_string(pid);
  uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task")) {
    if (task.path().filename() == std::to_string(pid)) continue;
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name != name) continue;
    std::ifstream status(task.path() / "status");
    std::string key;
    while (status >> key) {
      uint64_t value = 0;
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        status >> value;
        total += value;
      }
    }
  }
  return total;
}

PeakWatch::PeakWatch(std::vector<pid_t> pids, std::chrono::milliseconds every)
    : pids_(std::move(pids)), peaks_(pids_.size()) {
  thread_ = std::thread([this, every] { run(every); });
}

PeakWatch::~PeakWatch() { stop(); }

void PeakWatch::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

ProcStats PeakWatch::peak(size_t index) const {
  std::lock_guard lock(mutex_);
  return peaks_.at(index);
}

void PeakWatch::run(std::chrono::milliseconds every) {
  while (!stop_) {
    for (size_t i = 0; i < pids_.size(); ++i) {
      auto s = proc_stats(pids_[i]);
      if (!s) continue;
      std::lock_guard lock(mutex_);
      ProcStats& p = peaks_[i];
      p.rss_kib = std::max(p.rss_kib, s->rss_kib);
      p.hwm_kib = std::max(p.hwm_kib, s->hwm_kib);
      p.fds = std::max(p.fds, s->fds);
    }
    ++samples_;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace zelvo::test_support
