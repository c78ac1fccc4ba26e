/*
 * Checks path helpers. shims_dir and shim_socket build the runtime layout. ensure_private_dir
 * creates or tightens a directory to mode 0700 and follows a symlink to reach it. It refuses a
 * regular file, a path holding a NUL byte and a directory owned by another user, in each case
 * leaving things as they were. close_inherited_fds_except closes descriptors other than 0 to 2 and
 * the listed ones. PrivateDirTest gives each test a fresh mkdtemp directory that is removed
 * afterwards. The descriptor test runs in a forked child so the test process keeps its own
 * descriptors.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "proto/paths.h"

namespace zelvo {
namespace {

namespace fs = std::filesystem;

TEST(Paths, RuntimeLayout) {
  EXPECT_EQ(paths::shims_dir("/run/x"), fs::path("/run/x/shims"));
  EXPECT_EQ(paths::shim_socket("/run/x", "s1"), fs::path("/run/x/shims/s1.sock"));
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

mode_t current_umask() {
  // umask can only be read by setting it, so it is set to 0 and put straight back.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zelvo-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(PrivateDirTest, CreatesMissingDirectoryPrivateAndParentsWithDefaultMode) {
  const fs::path dir = root / "a" / "b";
  ASSERT_TRUE(paths::ensure_private_dir(dir).ok());
  EXPECT_EQ(mode_of(dir), 0700);
  // Parents get the default mode, 0777 less the umask; a umask of 022 gives 0755.
  EXPECT_EQ(mode_of(root / "a"), 0777 & ~current_umask());
  // Running it again on the finished directory changes nothing.
  ASSERT_TRUE(paths::ensure_private_dir(dir).ok());
  EXPECT_EQ(mode_of(dir), 0700);
}

TEST_F(PrivateDirTest, TightensAnExistingDirectory) {
  const fs::path dir = root / "open";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask, so chmod sets exactly 0755.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(paths::ensure_private_dir(dir).ok());
  EXPECT_EQ(mode_of(dir), 0700);
}

TEST_F(PrivateDirTest, FollowsASymlinkToADirectory) {
  const fs::path target = root / "target";
  const fs::path link = root / "link";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  fs::create_directory_symlink(target, link);
  ASSERT_TRUE(paths::ensure_private_dir(link).ok());
  // The target is tightened, which shows the link was followed.
  EXPECT_EQ(mode_of(target), 0700);
}

TEST_F(PrivateDirTest, RegularFileFailsWithAlreadyExists) {
  const fs::path file = root / "file";
  std::ofstream(file) << "x";
  auto made = paths::ensure_private_dir(file);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().kind(), Error::Kind::Os);
  EXPECT_EQ(made.error().os_error(), EEXIST);
  // The message is that of a bare EEXIST, with no path added.
  EXPECT_EQ(made.error().to_string(), Error::os(EEXIST).to_string());
  EXPECT_TRUE(fs::is_regular_file(file));
}

// Cut at its NUL, each path would name a directory that then gets created
// or made private in its place.
TEST_F(PrivateDirTest, PathWithANulByteIsRefusedAndNothingIsTouched) {
  const fs::path open = root / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  const std::string nul(1, '\0');
  // The NUL sits after an existing directory, at the end of a new component, and inside a
  // component under a missing directory.
  for (const std::string& path : {open.string() + nul + "x", open.string() + "/new" + nul,
                                  (root / "fresh").string() + nul + "/y"}) {
    SCOPED_TRACE(path);
    auto made = paths::ensure_private_dir(fs::path(path));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().to_string(), "file name contained an unexpected NUL byte");
    EXPECT_EQ(made.error().kind(), Error::Kind::InvalidData);
  }
  EXPECT_EQ(mode_of(open), 0755);
  EXPECT_FALSE(fs::exists(open / "new"));
  EXPECT_FALSE(fs::exists(root / "fresh"));
}

TEST_F(PrivateDirTest, DirectoryOfAnotherUserIsRefusedAndLeftAlone) {
  // Giving a directory to another uid needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  const fs::path dir = root / "theirs";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // A gid of -1 leaves the group unchanged.
  ASSERT_EQ(::chown(dir.c_str(), 4242, static_cast<gid_t>(-1)), 0);
  auto made = paths::ensure_private_dir(dir);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().kind(), Error::Kind::PermissionDenied);
  EXPECT_EQ(made.error().to_string(), dir.string() + " is owned by uid 4242, not us");
  EXPECT_EQ(mode_of(dir), 0755);
}

// Runs in a forked child, so the test process keeps its own descriptors.
// Returns 0 when exactly 0, 1, 2 and 5 are left open, else 100 plus the first
// descriptor found in the wrong state.
int child_closes_all_but_five() {
  for (int fd = 0; fd < 3; ++fd) {
    // open returns the lowest free descriptor, so a closed 0, 1 or 2 refilled in order lands on
    // itself; otherwise the child returns 99.
    if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) != fd) return 99;
  }
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  // With everything above 2 closed, this open takes 3.
  const int null = ::open("/dev/null", O_RDONLY);
  // Leaves 3, 4, 5 and 7 open with a gap at 6, so both kept and closed numbers are checked.
  for (int fd : {3, 4, 5, 7}) {
    if (fd != null && ::dup2(null, fd) != fd) return 98;
  }
  const int32_t keep[] = {5};
  paths::close_inherited_fds_except(keep);
  for (int fd = 0; fd < 1024; ++fd) {
    const bool open = ::fcntl(fd, F_GETFD) >= 0;
    const bool want = fd <= 2 || fd == 5;
    // The result is capped at 199 so it fits in an 8-bit exit status.
    if (open != want) return 100 + (fd < 100 ? fd : 99);
  }
  return 0;
}

TEST(Paths, CloseInheritedFdsKeepsOnlyStandardAndKept) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit skips exit handlers and stdio flushing inherited from the parent.
  if (pid == 0) ::_exit(child_closes_all_but_five());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "100 + the descriptor in the wrong state";
}

}  // namespace
}  // namespace zelvo
