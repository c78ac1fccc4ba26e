// The frame reader on a real socket, fed an arbitrary byte stream that ends
// after the input. The first input byte picks the reading side: the shim's
// (one ShimRequest, then ShimInput frames, as a connection is served) or a
// client's (ShimMsg frames). Every result must be what the framing rules
// give for those bytes, read without the socket: a message, the end of the
// stream (at a frame boundary or inside the 4 length bytes), "frame too
// large", "early eof" or the decoder's text. Every message read must frame
// and decode again to an equal value.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>

#include "fuzz/support/check.h"
#include "proto/frame.h"
#include "proto/types.h"

namespace {

using namespace zelvo;

// One read's outcome; the error kept as its kind and text.
template <class T>
struct Outcome {
  std::optional<T> message;
  bool end = false;
  std::optional<std::pair<Error::Kind, std::string>> error;
  bool operator==(const Outcome&) const = default;
};

template <class T>
Outcome<T> outcome_of(Result<std::optional<T>> r) {
  Outcome<T> out;
  if (!r) {
    out.error.emplace(r.error().kind(), r.error().to_string());
  } else if (!*r) {
    out.end = true;
  } else {
    out.message = std::move(**r);
  }
  return out;
}

// What one frame read gives for the stream at `pos`, by the framing rules
// alone; moves `pos` past the frame.
template <class T>
Outcome<T> expected(std::span<const uint8_t> stream, size_t& pos) {
  std::span<const uint8_t> rest = stream.subspan(pos);
  if (rest.size() < 4) return outcome_of<T>(std::optional<T>());
  uint32_t len = uint32_t{rest[0]} << 24 | uint32_t{rest[1]} << 16 | uint32_t{rest[2]} << 8 | rest[3];
  if (len > frame::kMaxFrameLen) {
    return outcome_of<T>(Error("frame too large", Error::Kind::InvalidData));
  }
  if (rest.size() - 4 < len) return outcome_of<T>(Error("early eof", Error::Kind::UnexpectedEof));
  pos += 4 + len;
  auto message = from_bytes<T>(rest.subspan(4, len));
  if (!message) return outcome_of<T>(std::move(message).error());
  return outcome_of<T>(std::optional<T>(std::move(*message)));
}

template <class T>
void check_reframes(const T& message) {
  auto frame = frame::encode(message);
  FUZZ_CHECK(frame.ok());
  std::span<const uint8_t> bytes(*frame);
  FUZZ_CHECK(bytes.size() >= 4);
  uint32_t len = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  FUZZ_CHECK(len == bytes.size() - 4);
  auto again = from_bytes<T>(bytes.subspan(4));
  FUZZ_CHECK(again.ok() && *again == message);
}

// Reads one frame and checks it against the rules; whether reading may go
// on (a message, or a body that did not decode and was skipped whole).
template <class T>
asio::awaitable<bool> read_one(frame::Socket& socket, std::span<const uint8_t> stream,
                               size_t& pos) {
  Outcome<T> got = outcome_of<T>(co_await frame::read_frame<T>(socket));
  Outcome<T> want = expected<T>(stream, pos);
  FUZZ_CHECK(got == want);
  if (got.message) check_reframes(*got.message);
  co_return got.message.has_value() || (got.error && got.error->first == Error::Kind::InvalidData &&
                                        got.error->second != "frame too large");
}

// Reads one frame of type First, then frames of type Rest, until the stream
// ends or its framing breaks.
template <class First, class Rest>
asio::awaitable<void> read_all(frame::Socket& socket, std::span<const uint8_t> stream) {
  size_t pos = 0;
  if (!co_await read_one<First>(socket, stream, pos)) co_return;
  while (co_await read_one<Rest>(socket, stream, pos)) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> stream(data + 1, size - 1);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  // The whole input fits the socket's buffer: -max_len stays far below it.
  size_t sent = 0;
  while (sent < stream.size()) {
    ssize_t n = ::write(ends[1], stream.data() + sent, stream.size() - sent);
    if (n <= 0) std::abort();
    sent += static_cast<size_t>(n);
  }
  ::close(ends[1]);

  asio::io_context io;
  frame::Socket socket(io, asio::local::stream_protocol(), ends[0]);
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  if (data[0] % 2 == 0) {
    asio::co_spawn(io, read_all<ShimRequest, ShimInput>(socket, stream), rethrow);
  } else {
    asio::co_spawn(io, read_all<ShimMsg, ShimMsg>(socket, stream), rethrow);
  }
  io.run();
  return 0;
}
