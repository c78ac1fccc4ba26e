// The client that scripts/demo drives, built on the test support's client.
//   zelvo-demo-client opts COMMAND...   creation options running COMMAND, as hex
//   zelvo-demo-client info SOCKET       the session record
//   zelvo-demo-client replay SOCKET     attach, print the replayed output, detach
//   zelvo-demo-client remove SOCKET     stop the session and end its shim
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/client.h"

using namespace zelvo;
using namespace zelvo::test_support;

namespace {

// Exit status 2 for misuse keeps it apart from status 1, which fail returns for a failed
// operation.
int usage() {
  std::fputs("usage: zelvo-demo-client opts COMMAND... | info SOCKET | replay SOCKET | remove SOCKET\n",
             stderr);
  return 2;
}

int fail(const std::string& what) {
  std::fputs(fmt::format("zelvo-demo-client: {}\n", what).c_str(), stderr);
  return 1;
}

// A signal is reported in preference to an exit code. An exit without a code shows -1.
std::string state_text(const SessionState& state) {
  if (auto* exited = state.get<SessionState::Exited>()) {
    if (exited->signal) return fmt::format("exited (signal {})", *exited->signal);
    return fmt::format("exited (code {})", exited->code.value_or(-1));
  }
  return "running";
}

// Sends one Info request. Any reply other than ShimMsg::Info counts as unexpected.
int info(const std::string& socket) {
  auto reply = request(socket, ShimRequest::Info{});
  if (!reply) return fail(reply.error().to_string());
  auto* i = reply->get<ShimMsg::Info>();
  if (!i) return fail("unexpected reply");
  const SessionInfo& s = i->info;
  fmt::print("id         {}\n", s.id);
  fmt::print("command    {}\n", fmt::join(s.command, " "));
  fmt::print("pid        {}\n", s.pid);
  fmt::print("state      {}\n", state_text(s.state));
  fmt::print("size       {}x{}\n", s.size.cols, s.size.rows);
  fmt::print("cwd        {}\n", s.cwd.value_or("-"));
  // start and end are the output offsets the session still holds.
  fmt::print("output     bytes {} to {} held in memory\n", s.start, s.end);
  return 0;
}

// Attaches in scrollback mode. The first message must be Attached; its from is where the replay
// begins and its live_from is where it ends. Output is printed until the running offset reaches
// live_from. A message that is not Output ends the loop early, while a read error or a closed
// stream is reported as a broken-off replay.
int replay(const std::string& socket) {
  auto client = attach(socket, AttachMode::Scrollback{}, std::nullopt, true);
  if (!client) return fail(client.error().to_string());
  auto first = client->read();
  if (!first || !*first || !(*first)->get<ShimMsg::Attached>()) return fail("not attached");
  const uint64_t live_from = (*first)->get<ShimMsg::Attached>()->live_from;
  uint64_t at = (*first)->get<ShimMsg::Attached>()->from;
  while (at < live_from) {
    auto m = client->read();
    if (!m || !*m) return fail("the replay broke off");
    auto* out = (*m)->get<ShimMsg::Output>();
    if (!out) break;
    std::fwrite(out->data.data(), 1, out->data.size(), stdout);
    // The next offset is the end of this frame: offset 100 with 20 bytes gives 120.
    at = out->offset + out->data.size();
  }
  std::fflush(stdout);
  // Output is flushed before detaching, so everything replayed reaches stdout before the program
  // exits.
  if (auto sent = client->send(ShimInput::Detach{}); !sent) return fail(sent.error().to_string());
  return 0;
}

int remove(const std::string& socket) {
  auto reply = request(socket, ShimRequest::Remove{});
  if (!reply) return fail(reply.error().to_string());
  if (!reply->get<ShimMsg::Ok>()) return fail("unexpected reply");
  fmt::print("removed\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // "opts" needs at least one command word. Alone it has one argument and falls through to usage.
  if (args.size() >= 2 && args[0] == "opts") {
    CreateOpts opts;
    opts.command.assign(args.begin() + 1, args.end());
    fmt::print("{}\n", opts_hex(opts));
    return 0;
  }
  if (args.size() != 2) return usage();
  if (args[0] == "info") return info(args[1]);
  if (args[0] == "replay") return replay(args[1]);
  if (args[0] == "remove") return remove(args[1]);
  return usage();
}
