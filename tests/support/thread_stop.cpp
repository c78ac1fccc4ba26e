#include "tests/support/thread_stop.h"

#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace zelvo::test_support {

namespace fs = std::filesystem;

pid_t thread_named(pid_t pid, std::string_view name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return std::stoi(task.path().filename());
  }
  return 0;
}

bool thread_sleeps(pid_t pid, pid_t tid) {
  std::ifstream stat(fmt::format("/proc/{}/task/{}/stat", pid, tid));
  std::string text;
  std::getline(stat, text);
  // "tid (comm) S ...": the name may hold blanks and parentheses.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

ThreadStop::ThreadStop(pid_t tid) : tid_(tid), stopped_(ok_status()) {
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
    stopped_ = Error::last_os().context("ptrace seize");
    tid_ = 0;
    return;
  }
  int status = 0;
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 ||
      ::waitpid(tid, &status, __WALL) != tid) {
    stopped_ = Error::last_os().context("ptrace interrupt");
  }
}

ThreadStop::~ThreadStop() {
  if (tid_ != 0) ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
}

}  // namespace zelvo::test_support
