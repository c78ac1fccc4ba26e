// Test support for end-to-end tests: a small blocking client of the session
// socket, and a shim process started from the real binary on a temporary
// runtime directory of its own. Not part of the product.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/error.h"
#include "proto/types.h"
#include "proto/wire.h"
#include "tests/support/bytes_text.h"
#include "tests/support/wait.h"

namespace zelvo::test_support {

using namespace std::chrono_literals;

// One connection to a shim. Every call blocks; reads give up after their
// time limit.
class Client {
 public:
  static Result<Client> connect(const std::filesystem::path& socket);
  // Adopts a connected socket.
  explicit Client(int fd) : fd_(fd) {}
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  ~Client();

  Status send(const ShimRequest& request) { return send_message(request); }
  Status send(const ShimInput& input) { return send_message(input); }
  Status write_raw(std::span<const uint8_t> bytes);

  // The next message; nothing when the shim ended the stream (or reset it)
  // at a message boundary; an error for a broken frame or when `limit`
  // passes first.
  Result<std::optional<ShimMsg>> read(std::chrono::milliseconds limit = 10s);
  // True once the stream ends within `limit` with no further message.
  bool ends(std::chrono::milliseconds limit = 10s);

  void shutdown_send();
  int fd() const { return fd_; }

 private:
  template <class T>
  Status send_message(const T& message);
  // Fills `out` completely: false at the end of the stream before the first
  // byte; an error at the end inside it, on a read error or a time-out.
  Result<bool> read_exact(std::span<uint8_t> out, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
};

// Connects, sends `request` and reads its one reply.
Result<ShimMsg> request(const std::filesystem::path& socket, const ShimRequest& request);

// Connects and attaches; the Attached message is left for the caller.
Result<Client> attach(const std::filesystem::path& socket, AttachMode mode,
                      std::optional<Size> size = std::nullopt, bool read_only = false);

// A directory under the system's temporary directory, removed with all it
// holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// How a test shim is started.
struct ShimSetup {
  std::string id = "t1";
  std::vector<std::string> command{"/bin/sh"};
  Size size{80, 24};
  uint64_t retention_secs = 600;
  std::vector<std::string> extra_args;  // appended after the usual ones
  std::string zelvo_log = "debug";
  // The soft limit on open descriptors the program starts with; unset, it
  // inherits ours.
  std::optional<unsigned> open_files;
};

// A running shim process from the real binary, with its runtime directory
// and its log (standard error) in a temporary directory of its own. Killed
// (with SIGKILL) when the object goes, if still running.
class TestShim {
 public:
  // Starts the program and waits up to 10 s for its socket to accept
  // connections; `ready()` tells whether it did.
  explicit TestShim(ShimSetup setup = {});
  // Starts it with exactly `args` after the program name, and does not wait.
  TestShim(const TempDir& base, std::vector<std::string> args, std::string zelvo_log = "debug");
  ~TestShim();
  TestShim(const TestShim&) = delete;
  TestShim& operator=(const TestShim&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  const std::filesystem::path& socket() const { return socket_; }
  const std::filesystem::path& base() const { return base_; }
  std::string log() const;
  // Waits until the log holds `part`.
  bool log_shows(const std::string& part, std::chrono::milliseconds limit = 5s) const;

  // The exit status once the process has exited within `limit` (-1 when a
  // signal ended it); nothing while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);

  Result<ShimMsg> request(const ShimRequest& r) const { return test_support::request(socket_, r); }
  Result<Client> connect() const { return Client::connect(socket_); }

  // The arguments a shim for `setup` is started with.
  static std::vector<std::string> args_for(const ShimSetup& setup,
                                           const std::filesystem::path& runtime_dir);

 private:
  void spawn(const std::vector<std::string>& args, const std::string& zelvo_log,
             std::optional<unsigned> open_files = std::nullopt);

  std::optional<TempDir> own_dir_;
  std::filesystem::path base_;
  std::filesystem::path runtime_dir_;
  std::filesystem::path socket_;
  std::filesystem::path log_file_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool ready_ = false;
};

// Waits until something accepts connections on `socket`.
bool wait_for_socket(const std::filesystem::path& socket, std::chrono::milliseconds limit);

// Creation options in the hex form of --opts.
std::string opts_hex(const CreateOpts& opts);

// The shim's record, or nothing when it does not answer with one.
std::optional<SessionInfo> info_of(const TestShim& shim);
// Waits until the shim's record shows the command's exit.
bool exit_on_record(const TestShim& shim, std::chrono::milliseconds limit = 10s);
// The shim's hand-over generation, or nothing when it does not answer.
std::optional<uint32_t> generation_of(const TestShim& shim);

}  // namespace zelvo::test_support
