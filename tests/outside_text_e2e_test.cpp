// Text from outside the program, end to end through the real binary: a shell
// path that is not UTF-8, and client text that would be cut at a NUL byte.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/client.h"

using namespace zelvo;
using namespace zelvo::test_support;
namespace fs = std::filesystem;

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

// Sets an environment variable of this process for the life of the object;
// a shim started meanwhile inherits it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Output of an attached client until `needle` shows in it.
std::string output_until(Client& client, const std::string& needle) {
  std::string text;
  while (text.find(needle) == std::string::npos) {
    auto m = client.read();
    if (!m || !*m) {
      ADD_FAILURE() << "no output with " << needle << "; got " << text;
      break;
    }
    if (auto* out = (*m)->get<ShimMsg::Output>()) text += text_of(out->data);
  }
  return text;
}

}  // namespace

// The shell runs from its real path and sees its real name; every record
// that carries the path shows it with U+FFFD and decodes in a client.
TEST(OutsideText, ShellPathThatIsNotUtf8) {
  TempDir dir;
  const std::string shell = (dir.path() / "sh\xFF").string();
  fs::create_symlink("/bin/sh", shell);
  ShimSetup setup;
  setup.command = {};  // the user's shell
  std::optional<TestShim> shim;
  {
    ScopedEnv env("SHELL", shell);
    shim.emplace(setup);
  }
  ASSERT_TRUE(shim->ready()) << shim->log();
  const std::vector<std::string> shown{(dir.path() / "sh").string() + kReplacement};

  auto info = shim->request(ShimRequest::Info{});
  ASSERT_TRUE(info) << info.error().to_string();
  ASSERT_TRUE(info->get<ShimMsg::Info>());
  EXPECT_EQ(info->get<ShimMsg::Info>()->info.command, shown);

  auto client = attach(shim->socket(), AttachMode::Live{});
  ASSERT_TRUE(client) << client.error().to_string();
  auto attached = client->read();
  ASSERT_TRUE(attached && *attached) << (attached ? "end of stream" : attached.error().to_string());
  ASSERT_TRUE((*attached)->get<ShimMsg::Attached>());
  EXPECT_EQ((*attached)->get<ShimMsg::Attached>()->info.command, shown);

  // Argument zero keeps the real bytes: the login shell's "-" and its name.
  ASSERT_TRUE(client->send(ShimInput::Data{bytes_of("printf '<%s>\\n' \"$0\"\n")}));
  EXPECT_TRUE(contains(output_until(*client, "<-sh\xFF>"), "<-sh\xFF>"));

  auto subscriber = shim->connect();
  ASSERT_TRUE(subscriber);
  ASSERT_TRUE(subscriber->send(ShimRequest::Subscribe{}));
  auto update = subscriber->read();
  ASSERT_TRUE(update && *update) << (update ? "end of stream" : update.error().to_string());
  ASSERT_TRUE((*update)->get<ShimMsg::Update>());
  EXPECT_EQ((*update)->get<ShimMsg::Update>()->info.command, shown);
}

// Cut at its NUL byte, the requested spill directory would name an existing
// directory, which would be made private and wiped.
TEST(OutsideText, SpillDirectoryWithANulByteIsRefused) {
  TestShim shim;
  ASSERT_TRUE(shim.ready()) << shim.log();
  const fs::path keep = shim.base() / "keep";
  fs::create_directories(keep / "t1");
  ::chmod(keep.c_str(), 0755);
  std::ofstream(keep / "t1" / "precious") << "x";

  const std::string cut = keep.string() + std::string(1, '\0') + "x";
  auto reply = shim.request(ShimRequest::SetSpill{SpillConfig{cut, 1 << 20}});
  ASSERT_TRUE(reply) << reply.error().to_string();
  ASSERT_TRUE(reply->get<ShimMsg::Error>());
  EXPECT_EQ(reply->get<ShimMsg::Error>()->message, "file name contained an unexpected NUL byte");
  EXPECT_TRUE(fs::exists(keep / "t1" / "precious"));
  struct stat st {};
  ASSERT_EQ(::stat(keep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
}

// A working directory that would be cut ends the start-up with the reason;
// nothing runs elsewhere.
TEST(OutsideText, WorkingDirectoryWithANulByteFailsTheStart) {
  TempDir base;
  ShimSetup setup;
  std::vector<std::string> args = TestShim::args_for(setup, base.path() / "run");
  CreateOpts opts;
  opts.command = {"/bin/sh"};
  opts.cwd = std::string("/tmp\0x", 6);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--opts") args[i + 1] = opts_hex(opts);
  }
  TestShim shim(base, args);
  EXPECT_EQ(shim.wait(10s), 1) << shim.log();
  EXPECT_TRUE(contains(shim.log(),
                       "zelvo-shim: spawn command: working directory \"/tmp\\0x\": file name "
                       "contained an unexpected NUL byte\n"))
      << shim.log();
  EXPECT_FALSE(fs::exists(fs::symlink_status(base.path() / "run" / "shims" / "t1.sock")));
}
