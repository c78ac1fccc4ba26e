#include "tests/support/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "proto/frame.h"

extern char** environ;

namespace zelvo::test_support {

namespace fs = std::filesystem;

namespace {

Result<int> connect_fd(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.native().size() >= sizeof addr.sun_path) return Error("socket path too long");
  std::strcpy(addr.sun_path, socket.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::last_os();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Error e = Error::last_os();
    ::close(fd);
    return e;
  }
  return fd;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// ---- Client

Result<Client> Client::connect(const fs::path& socket) {
  auto fd = connect_fd(socket);
  if (!fd) return std::move(fd).error();
  return Client(*fd);
}

Client::Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

template <class T>
Status Client::send_message(const T& message) {
  auto frame = frame::encode(message);
  if (!frame) return std::move(frame).error();
  return write_raw(*frame);
}

template Status Client::send_message(const ShimRequest&);
template Status Client::send_message(const ShimInput&);

Status Client::write_raw(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::last_os();
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return ok_status();
}

Result<bool> Client::read_exact(std::span<uint8_t> out,
                                std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < out.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("timed out");
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Error("timed out");
    ssize_t n = ::recv(fd_, out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as the end: the shim closes a socket that still holds
    // unread client data, and the kernel then reports a reset after the
    // last byte.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      if (got == 0) return false;
      return Error("stream ended inside a frame");
    }
    if (n < 0) return Error::last_os();
    got += static_cast<size_t>(n);
  }
  return true;
}

Result<std::optional<ShimMsg>> Client::read(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  uint8_t head[4];
  auto more = read_exact(head, deadline);
  if (!more) return std::move(more).error();
  if (!*more) return std::optional<ShimMsg>();
  uint32_t len = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 |
                 uint32_t{head[3]};
  Bytes body(len);
  auto whole = read_exact(body, deadline);
  if (!whole) return std::move(whole).error();
  if (!*whole) return Error("stream ended inside a frame");
  auto message = from_bytes<ShimMsg>(body);
  if (!message) return std::move(message).error();
  return std::optional<ShimMsg>(std::move(*message));
}

bool Client::ends(std::chrono::milliseconds limit) {
  auto next = read(limit);
  return next && !*next;
}

void Client::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

Result<ShimMsg> request(const fs::path& socket, const ShimRequest& request) {
  auto client = Client::connect(socket);
  if (!client) return std::move(client).error();
  if (auto sent = client->send(request); !sent) return std::move(sent).error();
  auto reply = client->read();
  if (!reply) return std::move(reply).error();
  if (!*reply) return Error("no reply");
  return std::move(**reply);
}

Result<Client> attach(const fs::path& socket, AttachMode mode, std::optional<Size> size,
                      bool read_only) {
  auto client = Client::connect(socket);
  if (!client) return std::move(client).error();
  ShimRequest::Attach attach{ClientDesc{"test", "test", read_only}, mode, size};
  if (auto sent = client->send(ShimRequest(attach)); !sent) return std::move(sent).error();
  return std::move(*client);
}

// ---- TempDir

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "zelvo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// ---- TestShim

std::vector<std::string> TestShim::args_for(const ShimSetup& setup, const fs::path& runtime_dir) {
  CreateOpts opts;
  opts.command = setup.command;
  opts.size = setup.size;
  std::vector<std::string> args{"--id",
                                setup.id,
                                "--runtime-dir",
                                runtime_dir.string(),
                                "--retention-secs",
                                std::to_string(setup.retention_secs),
                                "--opts",
                                opts_hex(opts)};
  args.insert(args.end(), setup.extra_args.begin(), setup.extra_args.end());
  return args;
}

TestShim::TestShim(ShimSetup setup) {
  own_dir_.emplace();
  base_ = own_dir_->path();
  runtime_dir_ = base_ / "run";
  socket_ = runtime_dir_ / "shims" / (setup.id + ".sock");
  log_file_ = base_ / "shim.log";
  spawn(args_for(setup, runtime_dir_), setup.zelvo_log, setup.open_files);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (wait_for_socket(socket_, 20ms)) {
      ready_ = true;
      break;
    }
    if (wait(20ms)) break;
  }
}

TestShim::TestShim(const TempDir& base, std::vector<std::string> args, std::string zelvo_log) {
  base_ = base.path();
  runtime_dir_ = base_ / "run";
  log_file_ = base_ / fmt::format("shim-{}.log", std::chrono::steady_clock::now().time_since_epoch().count());
  spawn(args, zelvo_log);
}

TestShim::~TestShim() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
}

void TestShim::spawn(const std::vector<std::string>& args, const std::string& zelvo_log,
                     std::optional<unsigned> open_files) {
  int log_fd = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("can't create the log file");
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&files, log_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv{ZELVO_SHIM_BIN};
  if (open_files) {
    // The shell sets the limit and becomes the program (same process id):
    // posix_spawn has no way to set a limit in the child.
    argv = {"/bin/sh", "-c", "ulimit -S -n \"$0\" && exec \"$@\"", std::to_string(*open_files),
            ZELVO_SHIM_BIN};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ZELVO_LOG=", 10) != 0) env.emplace_back(*e);
  }
  env.push_back("ZELVO_LOG=" + zelvo_log);
  auto argv_p = pointers(argv);
  auto env_p = pointers(env);
  int rc = ::posix_spawn(&pid_, argv_p[0], &files, &attr, argv_p.data(), env_p.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  ::close(log_fd);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

std::string TestShim::log() const {
  std::ifstream in(log_file_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool TestShim::log_shows(const std::string& part, std::chrono::milliseconds limit) const {
  return eventually([&] { return contains(log(), part); }, limit);
}

std::optional<int> TestShim::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  bool failed = false;
  eventually(
      [&] {
        int ws = 0;
        pid_t r = ::waitpid(pid_, &ws, WNOHANG);
        if (r == pid_) status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        failed = r < 0 && errno != EINTR;
        return status_ || failed;
      },
      limit);
  return status_;
}

// ---- helpers

bool wait_for_socket(const fs::path& socket, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        auto fd = connect_fd(socket);
        if (!fd) return false;
        ::close(*fd);
        return true;
      },
      limit);
}

std::string opts_hex(const CreateOpts& opts) {
  auto bytes = to_bytes(opts);
  std::string hex;
  for (uint8_t b : *bytes) hex += fmt::format("{:02x}", b);
  return hex;
}


std::optional<SessionInfo> info_of(const TestShim& shim) {
  auto reply = shim.request(ShimRequest::Info{});
  if (!reply || !reply->get<ShimMsg::Info>()) return std::nullopt;
  return reply->get<ShimMsg::Info>()->info;
}

bool exit_on_record(const TestShim& shim, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        auto info = info_of(shim);
        return info && info->state.get<SessionState::Exited>();
      },
      limit);
}

std::optional<uint32_t> generation_of(const TestShim& shim) {
  auto reply = shim.request(ShimRequest::Version{});
  if (!reply || !reply->get<ShimMsg::Version>()) return std::nullopt;
  return reply->get<ShimMsg::Version>()->generation;
}

}  // namespace zelvo::test_support
