// Error: the one error type of the program. It carries a chain of context
// messages; `to_string` writes them from the outermost context to the
// innermost cause, joined by ": ". A kind (and, for system errors, the errno)
// stays with the innermost cause so that callers can branch on it.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelvo {

class Error {
 public:
  enum class Kind {
    Other,
    Os,              // a system call failed; `os_error` holds the errno
    InvalidData,     // malformed input (framing, decoding)
    UnexpectedEof,   // the stream ended inside a value
    WriteZero,       // a write accepted no bytes
    PermissionDenied,
  };

  explicit Error(std::string message, Kind kind = Kind::Other);

  // The errno value's text in the form "<strerror> (os error <n>)".
  static Error os(int err);
  static Error last_os() { return os(errno); }

  // Adds an outer context message.
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;

  Kind kind() const { return kind_; }
  int os_error() const { return errno_; }
  // The innermost cause alone, without the contexts around it.
  const std::string& root() const { return chain_.front(); }
  std::string to_string() const;

 private:
  // chain_[0] is the cause; later entries are contexts around it.
  std::vector<std::string> chain_;
  Kind kind_;
  int errno_ = 0;
};

// A value or an Error. Deliberately small: construct from either, test with
// `ok()` or `operator bool`, take with `value()` / `*` / `->` or `error()`.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // Adds a context to the error, if any, and passes the result on.
  Result&& context(std::string message) && {
    if (!ok()) error().context(std::move(message));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

// Success without a value.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace zelvo
