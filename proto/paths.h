// The layout of the private runtime directory and small process helpers
// shared by the shim and its clients. Stateless; safe from any thread except
// `close_inherited_fds_except`, which belongs to single-threaded start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "proto/error.h"

namespace zelvo::paths {

// <runtime>/shims
std::filesystem::path shims_dir(const std::filesystem::path& runtime_dir);
// <runtime>/shims/<id>.sock
std::filesystem::path shim_socket(const std::filesystem::path& runtime_dir, std::string_view id);

// Creates `dir` (and missing parents) if needed, then insists that it is a
// directory owned by us with mode 0700, fixing the mode when it differs. A
// path that holds a NUL byte is refused before anything is touched.
Status ensure_private_dir(const std::filesystem::path& dir);

uint32_t uid();

// Closes every descriptor from 3 upward that is not in `keep`. Errors are
// ignored; the numbers are all gathered before the first close.
void close_inherited_fds_except(std::span<const int32_t> keep);

}  // namespace zelvo::paths
