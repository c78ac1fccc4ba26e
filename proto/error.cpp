#include "proto/error.h"

#include <cstring>

#include <fmt/format.h>

namespace zelvo {

Error::Error(std::string message, Kind kind) : kind_(kind) {
  chain_.push_back(std::move(message));
}

Error Error::os(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  Error e(fmt::format("{} (os error {})", text, err), Kind::Os);
  e.errno_ = err;
  return e;
}

Error& Error::context(std::string message) & {
  chain_.push_back(std::move(message));
  return *this;
}

Error&& Error::context(std::string message) && {
  chain_.push_back(std::move(message));
  return std::move(*this);
}

std::string Error::to_string() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (it != chain_.rbegin()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace zelvo
