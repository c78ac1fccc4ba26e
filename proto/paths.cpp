#include "proto/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "proto/text.h"

namespace zelvo::paths {

std::filesystem::path shims_dir(const std::filesystem::path& runtime_dir) {
  return runtime_dir / "shims";
}

std::filesystem::path shim_socket(const std::filesystem::path& runtime_dir, std::string_view id) {
  return shims_dir(runtime_dir) / (std::string(id) + ".sock");
}

namespace {

// mkdir -p with the mode 0777 (as reduced by the umask) for every level. A
// path that exists as something other than a directory fails with mkdir's
// own EEXIST; std::filesystem::create_directories would report ENOTDIR.
Status make_dirs(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return ok_status();
  int err = errno;
  std::error_code ec;
  if (err != ENOENT) {
    if (std::filesystem::is_directory(dir, ec)) return ok_status();
    return Error::os(err);
  }
  std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return Error::os(err);
  if (auto made = make_dirs(parent); !made) return made;
  if (::mkdir(dir.c_str(), 0777) == 0) return ok_status();
  err = errno;
  // Someone else may have made it in the meantime.
  if (std::filesystem::is_directory(dir, ec)) return ok_status();
  return Error::os(err);
}

}  // namespace

Status ensure_private_dir(const std::filesystem::path& dir) {
  // Cut at a NUL, the path would name another directory, to be created and
  // made private in its place.
  if (auto whole = check_c_string(dir.native(), kErrNulInPath); !whole) return whole;
  if (auto made = make_dirs(dir); !made) return made;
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
