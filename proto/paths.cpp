#include "proto/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace zelvo::paths {

std::filesystem::path shims_dir(const std::filesystem::path& runtime_dir) {
  return runtime_dir / "shims";
}

std::filesystem::path shim_socket(const std::filesystem::path& runtime_dir, std::string_view id) {
  return shims_dir(runtime_dir) / (std::string(id) + ".sock");
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    // create_directories reports an existing non-directory as EEXIST, which
    // is what we want; anything else passes through as the system's error.
    return Error::os(ec.value());
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error::last_os();
  if (!S_ISDIR(st.st_mode)) return Error(dir.string() + " is not a directory");
  if (st.st_uid != uid()) {
    return Error(fmt::format("{} is owned by uid {}, not us", dir.string(), st.st_uid),
                 Error::Kind::PermissionDenied);
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return Error::last_os();
  return ok_status();
}

uint32_t uid() { return static_cast<uint32_t>(::getuid()); }

void close_inherited_fds_except(std::span<const int32_t> keep) {
  auto kept = [&](int fd) { return std::find(keep.begin(), keep.end(), fd) != keep.end(); };
  std::vector<int> doomed;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      int fd = 0;
      const char* end = e->d_name + std::strlen(e->d_name);
      auto [p, err] = std::from_chars(e->d_name, end, fd);
      if (err != std::errc() || p != end || e->d_name[0] == '\0') continue;
      if (fd >= 3 && !kept(fd)) doomed.push_back(fd);
    }
    ::closedir(d);
  } else {
    for (int fd = 3; fd <= 1023; ++fd) {
      if (!kept(fd)) doomed.push_back(fd);
    }
  }
  for (int fd : doomed) ::close(fd);
}

}  // namespace zelvo::paths
