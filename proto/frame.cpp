#include "proto/frame.h"

#include <array>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace zelvo::frame {

namespace {

// Errors as values, so that a failed read or write is an ordinary result.
constexpr auto kAsValue = asio::experimental::as_tuple(asio::use_awaitable);

Error from_asio(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return Error::os(ec.value());
  return Error(ec.message());
}

}  // namespace

namespace detail {

asio::awaitable<Status> write_encoded(Socket& socket, Result<Bytes> frame) {
  if (!frame) co_return std::move(frame).error();
  // async_write repeats partial writes until the whole frame is accepted.
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*frame), kAsValue);
  if (ec) co_return from_asio(ec);
  // async_write stops without an error when a write accepts no bytes.
  if (n != frame->size()) {
    co_return Error("failed to write whole buffer", Error::Kind::WriteZero);
  }
  co_return ok_status();
}

asio::awaitable<Result<std::optional<Bytes>>> read_body(Socket& socket) {
  std::array<uint8_t, 4> head{};
  auto [head_ec, got] = co_await asio::async_read(socket, asio::buffer(head), kAsValue);
  (void)got;
  // A partial length (0 to 3 bytes) before the end is dropped: an ordinary end.
  if (head_ec == asio::error::eof) co_return std::nullopt;
  if (head_ec) co_return from_asio(head_ec);

  const uint32_t len = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 |
                       uint32_t{head[2]} << 8 | uint32_t{head[3]};
  // Checked before the body is allocated or read.
  if (len > MAX_FRAME_LEN) co_return Error("frame too large", Error::Kind::InvalidData);

  Bytes body(len);
  if (len > 0) {
    auto [body_ec, n] = co_await asio::async_read(socket, asio::buffer(body), kAsValue);
    (void)n;
    if (body_ec == asio::error::eof) co_return Error("early eof", Error::Kind::UnexpectedEof);
    if (body_ec) co_return from_asio(body_ec);
  }
  co_return std::optional<Bytes>(std::move(body));
}

}  // namespace detail

}  // namespace zelvo::frame
