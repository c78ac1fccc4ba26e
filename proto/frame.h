// Frames on the session socket: a 4-byte big-endian body length, then exactly
// one encoded message. Each frame goes out whole through one write-all of
// buffers that hold all of it, so frames written one after another never
// interleave; callers must not run two writes on one socket at once (one read
// and one write at a time are fine). After any error the position in the
// stream is undefined and the caller must stop using the connection.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/local/stream_protocol.hpp>

#include "proto/as_value.h"
#include "proto/error.h"
#include "proto/wire.h"

namespace zelvo::frame {

using Socket = asio::local::stream_protocol::socket;

// The largest body accepted in either direction (16 MiB, inclusive), so one
// frame never makes us allocate more than this.
inline constexpr uint32_t kMaxFrameLen = 16 * 1024 * 1024;

namespace detail {

// Writes a frame's 4-byte big-endian body length at `at`.
void put_length(uint8_t* at, uint32_t len);

// The body length of `message`'s frame, or an invalid-data error: "frame
// too large" or the encoder's own text. Counted, so the limit is checked
// before anything is allocated.
template <class T>
Result<size_t> body_size(const T& message) {
  auto n = encoded_size(message);
  if (!n) return std::move(n).error();
  if (*n > kMaxFrameLen) return Error("frame too large", Error::Kind::InvalidData);
  return *n;
}

// Writes the frame of `message`, whose body is `len` bytes, at `at`.
template <class T>
void put_frame(uint8_t* at, size_t len, const T& message) {
  put_length(at, static_cast<uint32_t>(len));
  encode_into(at + 4, message);
}

}  // namespace detail

// One complete frame, or an invalid-data error (see `detail::body_size`),
// in one allocation of body length plus 4 bytes.
template <class T>
Result<Bytes> encode(const T& message) {
  auto n = detail::body_size(message);
  if (!n) return std::move(n).error();
  Bytes out(*n + 4);
  detail::put_frame(out.data(), *n, message);
  return out;
}

namespace detail {

// Writes an encoded frame whole, or passes on the encoding error without
// writing anything.
asio::awaitable<Status> write_encoded(Socket& socket, Result<Bytes> frame);

// Reads one frame's body. Nothing (no error) when the stream ends at a frame
// boundary or inside the 4 length bytes; "frame too large" (invalid data)
// before reading or allocating a body over the limit; "early eof" (unexpected
// end) when the stream ends inside the body.
asio::awaitable<Result<std::optional<Bytes>>> read_body(Socket& socket);

}  // namespace detail

// Writes `message` as one frame. The message is encoded before this returns,
// so it need not outlive the call; the socket must outlive the awaitable.
template <class T>
asio::awaitable<Status> write_frame(Socket& socket, const T& message) {
  return detail::write_encoded(socket, encode(message));
}

// Frames gathered for one write-all: whole encoded messages, and output
// frames whose data is not copied but written from where it lies. The
// caller keeps that data alive and unchanged until the write has finished.
// On the socket the batch is exactly the frames of its messages in the order
// added, as `write_frame` would write them one by one.
class Batch {
 public:
  // Adds the frame of `message`. "frame too large" or the encoder's error
  // (invalid data) adds nothing.
  template <class T>
  Status add(const T& message) {
    auto n = detail::body_size(message);
    if (!n) return std::move(n).error();
    detail::put_frame(grow_own(4 + *n), *n, message);
    return ok_status();
  }
  // Adds the frame of `ShimMsg::Output{offset, data, replay}`, its data
  // gathered from the runs it lies in; "frame too large" adds nothing.
  Status add_output(uint64_t offset, std::span<const std::span<const uint8_t>> runs, bool replay);

  bool empty() const { return size_ == 0; }
  // Bytes added so far.
  size_t size() const { return size_; }

  // Writes everything added, in order, then forgets it (also on failure).
  asio::awaitable<Status> write(Socket& socket);

 private:
  // A stretch of the bytes to write: in `own_` (data null, at `begin`) or
  // the caller's.
  struct Part {
    const uint8_t* data;
    size_t begin;
    size_t len;
  };
  // Writes what the socket takes at once, without waiting; the bytes
  // written.
  size_t write_now(int fd);
  // Appends `len` bytes to `own_` (and to the parts) and returns them.
  uint8_t* grow_own(size_t len);

  Bytes own_;  // lengths, heads and small messages, copied
  std::vector<Part> parts_;
  std::vector<asio::const_buffer> buffers_;  // made from the parts by `write`
  std::vector<iovec> iovecs_;                 // the same, for `write_now`
  size_t size_ = 0;
};

// Reads one frame and decodes a T from its body; bytes after the message
// inside the body are ignored. Nothing means the peer ended the stream at a
// frame boundary or inside the 4 length bytes (a partial length is dropped).
// Errors: "frame too large" (invalid data) for a length over the limit,
// before any body is allocated or read; "early eof" (unexpected end) when the
// stream ends inside the body; the decoder's text (invalid data) for a body
// that does not decode; errors of the socket itself unchanged.
template <class T>
asio::awaitable<Result<std::optional<T>>> read_frame(Socket& socket) {
  auto body = co_await detail::read_body(socket);
  if (!body) co_return std::move(body).error();
  if (!*body) co_return std::nullopt;
  auto message = from_bytes<T>(**body);
  if (!message) co_return std::move(message).error();
  co_return std::optional<T>(std::move(*message));
}

}  // namespace zelvo::frame
