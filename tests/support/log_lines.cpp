#include "tests/support/log_lines.h"

namespace zelvo::test_support {

namespace {
constexpr std::string_view kShape = "0000-00-00T00:00:00.000000Z";

bool stamped(std::string_view line) {
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}
}  // namespace

std::string mask_timestamps(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(0, len);
    text.remove_prefix(len);
    if (stamped(line)) {
      out += "<time>";
      line.remove_prefix(kShape.size());
    }
    out += line;
  }
  return out;
}

}  // namespace zelvo::test_support
