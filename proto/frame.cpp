#include "proto/frame.h"

#include <climits>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstring>
#include <variant>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "proto/types.h"

namespace zelvo::frame {

namespace {

Error from_asio(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return Error::os(ec.value());
  return Error(ec.message());
}

// The variant index of `T` among the alternatives of the variant V.
template <class T, class V>
struct variant_index;
template <class T, class... Ts>
struct variant_index<T, std::variant<Ts...>> {
  static constexpr size_t value = [] {
    size_t i = 0;
    (void)((std::is_same_v<T, Ts> ? false : (++i, true)) && ...);
    return i;
  }();
};

constexpr uint64_t kOutputIndex = variant_index<ShimMsg::Output, ShimMsg::Variant>::value;

}  // namespace

void detail::put_length(uint8_t* at, uint32_t len) {
  at[0] = static_cast<uint8_t>(len >> 24);
  at[1] = static_cast<uint8_t>(len >> 16);
  at[2] = static_cast<uint8_t>(len >> 8);
  at[3] = static_cast<uint8_t>(len);
}

uint8_t* Batch::grow_own(size_t len) {
  const size_t begin = own_.size();
  own_.resize(begin + len);
  // Runs of our own bytes that follow one another are one part.
  if (!parts_.empty() && !parts_.back().data && parts_.back().begin + parts_.back().len == begin) {
    parts_.back().len += len;
  } else {
    parts_.push_back({nullptr, begin, len});
  }
  size_ += len;
  return own_.data() + begin;
}

Status Batch::add_output(uint64_t offset, std::span<const std::span<const uint8_t>> runs,
                         bool replay) {
  size_t len = 0;
  for (auto run : runs) len += run.size();
  // The body is the variant index, the offset, the data's length, the data
  // and the replay flag: the encoder's own rules for each, written around
  // the data instead of through a copy of it.
  uint8_t head[32];  // three varints of at most 10 bytes each
  wire::Writer w(head);
  w.varint(kOutputIndex);
  w.put(offset);
  w.varint(len);
  const size_t body = w.size() + len + 1;
  if (body > kMaxFrameLen) return Error("frame too large", Error::Kind::InvalidData);

  uint8_t* at = grow_own(4 + w.size());
  detail::put_length(at, static_cast<uint32_t>(body));
  std::memcpy(at + 4, head, w.size());
  for (auto run : runs) {
    if (run.empty()) continue;
    parts_.push_back({run.data(), 0, run.size()});
    size_ += run.size();
  }
  wire::Writer(grow_own(1)).put(replay);
  return ok_status();
}

size_t Batch::write_now(int fd) {
  // One non-blocking attempt, without a trip through the runtime: a socket
  // with room takes the whole batch here and nothing waits for a completion.
  iovecs_.clear();
  for (const Part& p : parts_) {
    if (iovecs_.size() == IOV_MAX) break;
    iovecs_.push_back({const_cast<uint8_t*>(p.data ? p.data : own_.data() + p.begin), p.len});
  }
  msghdr msg{};
  msg.msg_iov = iovecs_.data();
  msg.msg_iovlen = iovecs_.size();
  ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  // Errors, a full socket included, are left to the asynchronous write.
  return n > 0 ? static_cast<size_t>(n) : 0;
}

asio::awaitable<Status> Batch::write(Socket& socket) {
  const size_t total = size_;
  Status result = ok_status();
  size_t done = total > 0 ? write_now(socket.native_handle()) : 0;
  if (done < total) {
    // The rest: the parts from the first byte not yet written.
    buffers_.clear();
    size_t skip = done;
    for (const Part& p : parts_) {
      if (skip >= p.len) {
        skip -= p.len;
        continue;
      }
      buffers_.emplace_back((p.data ? p.data : own_.data() + p.begin) + skip, p.len - skip);
      skip = 0;
    }
    // async_write repeats partial writes until every buffer is accepted.
    auto [ec, n] = co_await asio::async_write(socket, buffers_, kAsValue);
    if (ec) {
      result = from_asio(ec);
    } else if (done + n != total) {
      // async_write stops without an error when a write accepts no bytes.
      result = Error("failed to write whole buffer", Error::Kind::WriteZero);
    }
  }
  // Storage is kept for the next batch.
  own_.clear();
  parts_.clear();
  size_ = 0;
  co_return result;
}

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
  if (len > kMaxFrameLen) co_return Error("frame too large", Error::Kind::InvalidData);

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
