// Gathered frames: a batch of messages and of output frames written around
// their data puts on the socket exactly the bytes of encoding each message
// on its own, also when the socket takes the batch in several pieces.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>

#include "proto/frame.h"
#include "proto/types.h"

namespace zelvo {
namespace {

asio::awaitable<void> write_batch(frame::Batch& batch, frame::Socket& socket,
                                  std::optional<Status>* out) {
  out->emplace(co_await batch.write(socket));
}

// Writes `batch` into one end of a socket pair while a plain thread reads the
// other end to its close; the bytes read.
Bytes written_bytes(frame::Batch& batch) {
  asio::io_context io;
  frame::Socket near(io), far(io);
  asio::local::connect_pair(near, far);
  Bytes got;
  std::thread reader([&] {
    asio::error_code ec;
    asio::read(far, asio::dynamic_buffer(got), ec);
  });
  std::optional<Status> wrote;
  asio::co_spawn(io, write_batch(batch, near, &wrote), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  near.shutdown(asio::socket_base::shutdown_send);
  reader.join();
  EXPECT_TRUE(wrote && wrote->ok()) << (wrote && !wrote->ok() ? wrote->error().to_string() : "");
  EXPECT_TRUE(batch.empty());
  return got;
}

// Adds `data` as one output frame gathered from three runs (the first two
// empty for the shortest data), as output lying across ring blocks is.
Status add_output(frame::Batch& batch, uint64_t offset, std::span<const uint8_t> data,
                  bool replay) {
  const size_t third = data.size() / 3;
  const std::span<const uint8_t> runs[] = {data.first(third), data.subspan(third, third),
                                           data.subspan(2 * third)};
  return batch.add_output(offset, runs, replay);
}

void append_frame(Bytes& out, const ShimMsg& message) {
  auto frame = frame::encode(message);
  ASSERT_TRUE(frame.ok());
  out.insert(out.end(), frame->begin(), frame->end());
}

TEST(FrameBatch, SameBytesAsFramesEncodedOneByOne) {
  // Offsets and lengths at the edges of their varint widths, empty data,
  // both replay flags, and other messages in between.
  const uint64_t offsets[] = {0, 127, 128, 16383, 16384, uint64_t{1} << 35, UINT64_MAX};
  const size_t lengths[] = {0, 1, 127, 128, 16383, 16384, 300000};
  std::mt19937 rng(5);
  std::vector<Bytes> datas;  // kept alive until the batch is written
  for (size_t len : lengths) {
    Bytes data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    datas.push_back(std::move(data));
  }

  frame::Batch batch;
  Bytes expected;
  size_t n = 0;
  for (uint64_t offset : offsets) {
    for (const Bytes& data : datas) {
      const bool replay = (n++ % 3) == 0;
      ASSERT_TRUE(add_output(batch, offset, data, replay).ok());
      append_frame(expected, ShimMsg::Output{offset, data, replay});
      if (n % 5 == 0) {
        const ShimMsg other = n % 2 ? ShimMsg(ShimMsg::Exited{std::nullopt, 9})
                                    : ShimMsg(ShimMsg::Lagged{offset});
        ASSERT_TRUE(batch.add(other).ok());
        append_frame(expected, other);
      }
    }
  }
  EXPECT_EQ(batch.size(), expected.size());
  // Far more than a socket takes at once: the rest goes out asynchronously.
  ASSERT_GT(expected.size(), 1u << 20);
  EXPECT_TRUE(written_bytes(batch) == expected);

  // The batch is reusable once written.
  const Bytes small{1, 2, 3};
  ASSERT_TRUE(add_output(batch, 7, small, false).ok());
  Bytes again;
  append_frame(again, ShimMsg::Output{7, small, false});
  EXPECT_TRUE(written_bytes(batch) == again);
}

TEST(FrameBatch, OutputOverTheFrameLimitIsRefusedAndAddsNothing) {
  // Index, offset, a 4-byte length varint and the flag around the data.
  const Bytes fits(frame::kMaxFrameLen - 7);
  const Bytes too_big(frame::kMaxFrameLen - 6);
  frame::Batch batch;
  Status refused = add_output(batch, 0, too_big, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "frame too large");
  EXPECT_EQ(refused.error().kind(), Error::Kind::InvalidData);
  EXPECT_TRUE(batch.empty());
  ASSERT_TRUE(add_output(batch, 0, fits, false).ok());
  EXPECT_EQ(batch.size(), 4 + frame::kMaxFrameLen);
}

}  // namespace
}  // namespace zelvo
