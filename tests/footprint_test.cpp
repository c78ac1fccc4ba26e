// What a running shim maps beside its own data. One shim runs per session,
// so a shared library that comes back into the program unnoticed (a C++
// library that needs the shared libstdc++, say) costs every session its
// resident pages: 1.8 MiB for libstdc++, libgcc_s, libfmt and the libm that
// libstdc++ brings. libm alone is not checked: clang calls its ceil from
// fmt's float formatting, where g++ computes it inline.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>

#include "tests/support/client.h"
#include "tests/support/proc_watch.h"

using namespace zelvo::test_support;

namespace {

// The files `pid` maps, by name without their directory.
std::set<std::string> mapped_files(pid_t pid) {
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  std::set<std::string> files;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos) files.insert(line.substr(slash + 1));
  }
  return files;
}

}  // namespace

TEST(Footprint, ProgramCarriesItsCxxRuntimeAndFormatting) {
  if (kSanitizedBuild) GTEST_SKIP() << "sanitizer builds keep the shared C++ runtime";
  TestShim shim;
  ASSERT_TRUE(shim.ready()) << shim.log();
  const std::set<std::string> files = mapped_files(shim.pid());
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    for (const char* shared : {"libstdc++.so", "libgcc_s.so", "libfmt.so"}) {
      EXPECT_FALSE(file.starts_with(shared)) << file << " is mapped";
    }
  }
}
