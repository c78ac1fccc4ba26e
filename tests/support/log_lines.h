// Helpers for tests that read the program's log output.
#pragma once

#include <string>
#include <string_view>

namespace zelvo::test_support {

// `text` with the time stamp that opens each log line
// ("2026-01-02T03:04:05.123456Z", digits anywhere a digit stands) replaced
// by "<time>"; lines without one stay as they are.
std::string mask_timestamps(std::string_view text);

}  // namespace zelvo::test_support
