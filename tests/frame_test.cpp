/*
 * Tests the length-prefixed framing of protocol messages over a connected local socket pair, where
 * each frame is a 4-byte big-endian body length followed by the encoded message. SocketPair owns
 * one io_context and both ends. Tests start write_frame and read_frame coroutines on it, run the
 * context until they finish, and play the peer with blocking reads and writes on the other end.
 * The cases cover the size limit on both sides, clean and early ends of stream, bodies that fail
 * to decode, extra bytes inside a body, OS errors, encoder refusals that leave the stream
 * untouched, and the single allocation that encode makes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "proto/frame.h"
#include "proto/types.h"
#include "tests/support/alloc_probe.h"

namespace zelvo {
namespace {

// Adapts any awaitable so that its result lands in a caller-owned optional; the optional stays
// empty if the operation never finishes or throws.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

std::string kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::InvalidData: return "invalid data";
    case Error::Kind::UnexpectedEof: return "unexpected eof";
    case Error::Kind::Os: return "os";
    default: return "other";
  }
}

template <class T>
std::string outcome(const Result<std::optional<T>>& r) {
  if (!r) return kind_name(r.error().kind()) + ": " + r.error().to_string();
  return r.value() ? "message" : "end of stream";
}

// A connected socket pair: frames go from `near` to `far`; the test plays the
// peer with plain blocking calls on the other end.
struct SocketPair {
  SocketPair() : near(io), far(io) { asio::local::connect_pair(near, far); }

  // Starts `op` on the io_context; `run` drives everything started.
  template <class T>
  void start(asio::awaitable<T> op, std::optional<T>& out) {
    // The completion handler rethrows, so an exception inside a coroutine escapes from io.run()
    // and fails the test instead of being dropped.
    asio::co_spawn(io, store(std::move(op), &out), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  void run() {
    // An io_context that has run out of work stays stopped, so without restart a second run() in
    // the same test would return at once and leave new operations pending.
    io.restart();
    io.run();
  }
  template <class T>
  T run_one(asio::awaitable<T> op) {
    std::optional<T> out;
    start(std::move(op), out);
    run();
    // Dereferences without a check, so the operation must finish within this run.
    return std::move(*out);
  }

  // Sends raw bytes from `near` and ends its sending side.
  void send_and_end(const Bytes& bytes) {
    asio::write(near, asio::buffer(bytes));
    // Shutting down the send side gives the reader a clean end of stream after the bytes.
    near.shutdown(asio::socket_base::shutdown_send);
  }
  Bytes read_all_far() {
    Bytes out;
    asio::error_code ec;
    // Reads until end of stream, so it blocks unless the sending side of near has been shut down
    // first.
    asio::read(far, asio::dynamic_buffer(out), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return out;
  }

  asio::io_context io;
  frame::Socket near;
  frame::Socket far;
};

// Inherits SocketPair so test bodies can use near, far, start and run directly.
class FrameTest : public ::testing::Test, public SocketPair {};

// An Output whose body is exactly `body_len` bytes.
ShimMsg output_with_body(size_t body_len) {
  // index, offset 0, a 4-byte length varint (for these sizes), replay flag
  ShimMsg msg = ShimMsg::Output{0, Bytes(body_len - 7, 0x78), false};
  // Checks the 7-byte overhead assumed above, so a change in the encoding fails here instead of
  // moving the limit tests off by a few bytes.
  EXPECT_EQ(*encoded_size(msg), body_len);
  return msg;
}

TEST_F(FrameTest, BodyOfExactlyTheLimitIsWrittenAndRead) {
  const ShimMsg msg = output_with_body(frame::kMaxFrameLen);
  std::optional<Status> wrote;
  std::optional<Result<std::optional<ShimMsg>>> read;
  // Both operations run together, because a body at the limit is larger than a socket buffer can
  // hold before the reader drains it.
  start(frame::write_frame(near, msg), wrote);
  start(frame::read_frame<ShimMsg>(far), read);
  run();
  ASSERT_TRUE(wrote->ok()) << wrote->error().to_string();
  ASSERT_EQ(outcome(*read), "message");
  EXPECT_TRUE(**read.value() == msg);
}

TEST_F(FrameTest, WriterRefusesABodyOverTheLimitAndWritesNothing) {
  Status wrote = run_one(frame::write_frame(near, output_with_body(frame::kMaxFrameLen + 1)));
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error().to_string(), "frame too large");
  EXPECT_EQ(wrote.error().kind(), Error::Kind::InvalidData);
  // Ends the stream so read_all_far can return, which proves that the refused write sent no length
  // prefix.
  near.shutdown(asio::socket_base::shutdown_send);
  EXPECT_TRUE(read_all_far().empty());
}

TEST_F(FrameTest, ReaderRefusesALengthOverTheLimitBeforeTheBody) {
  // The length 0x01000001 is one above the limit, followed by three body bytes.
  send_and_end({0x01, 0x00, 0x00, 0x01, 'x', 'y', 'z'});
  testing::AllocProbe probe;
  auto read = run_one(frame::read_frame<ShimRequest>(far));
  // Taken right after the read, before building the outcome string adds allocations of its own.
  const size_t largest = probe.stats().largest;
  EXPECT_EQ(outcome(read), "invalid data: frame too large");
  EXPECT_LT(largest, size_t{1} << 20);  // no body buffer was made
  // The three body bytes are still unread, so the reader stopped right after the 4-byte length.
  EXPECT_EQ(read_all_far(), (Bytes{'x', 'y', 'z'}));
}

TEST(FrameStream, EndsAndMalformedFrames) {
  struct Case {
    const char* what;
    Bytes stream;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, "end of stream"},
      {"1 length byte", {0x00}, "end of stream"},
      {"2 length bytes", {0x00, 0x00}, "end of stream"},
      {"3 length bytes", {0x00, 0x00, 0x00}, "end of stream"},
      {"end inside the body", {0x00, 0x00, 0x00, 0x05, 0x01, 0x02},
       "unexpected eof: early eof"},
      {"a body of exactly the limit is awaited", {0x01, 0x00, 0x00, 0x00},
       "unexpected eof: early eof"},
      {"zero-length body", {0x00, 0x00, 0x00, 0x00}, std::string("invalid data: ") + kErrEnd},
      {"undecodable body", {0x00, 0x00, 0x00, 0x01, 0x0A}, std::string("invalid data: ") + kErrEnum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair pair;
    pair.send_and_end(c.stream);
    auto read = pair.run_one(frame::read_frame<ShimRequest>(pair.far));
    EXPECT_EQ(outcome(read), c.outcome);
  }
}

asio::awaitable<Status> write_examples(frame::Socket& socket) {
  Status s = co_await frame::write_frame(socket, ShimRequest(ShimRequest::Info{}));
  if (s) s = co_await frame::write_frame(socket, ShimRequest(ShimRequest::Version{}));
  if (s) s = co_await frame::write_frame(socket, ShimMsg(ShimMsg::Ok{}));
  if (s) s = co_await frame::write_frame(socket, ShimInput(ShimInput::Detach{}));
  co_return s;
}

// Info and Ok both encode as the single body byte 0x00 and differ only in message type, so the
// reader must be told which type to decode.
TEST_F(FrameTest, FramesCarryABigEndianLengthThenTheBody) {
  Status wrote = run_one(write_examples(near));
  ASSERT_TRUE(wrote.ok()) << wrote.error().to_string();
  near.shutdown(asio::socket_base::shutdown_send);
  EXPECT_EQ(read_all_far(), (Bytes{0x00, 0x00, 0x00, 0x01, 0x00,    // ShimRequest::Info
                                   0x00, 0x00, 0x00, 0x01, 0x07,    // ShimRequest::Version
                                   0x00, 0x00, 0x00, 0x01, 0x00,    // ShimMsg::Ok
                                   0x00, 0x00, 0x00, 0x01, 0x02}));  // ShimInput::Detach

  auto big = frame::encode(ShimMsg(ShimMsg::Output{0, Bytes(300, 0), false}));
  ASSERT_TRUE(big.ok());
  // The body is the variant byte, offset 0 in one byte, the length 300 as a 2-byte varint, 300
  // data bytes and the flag: 1+1+2+300+1 = 305 = 0x131.
  EXPECT_EQ(Bytes(big->begin(), big->begin() + 4), (Bytes{0x00, 0x00, 0x01, 0x31}));
}

TEST_F(FrameTest, BytesAfterTheMessageInsideABodyAreIgnored) {
  send_and_end({0x00, 0x00, 0x00, 0x03, 0x07, 0xFF, 0xFF,  // Version, then junk
                0x00, 0x00, 0x00, 0x02, 0x02, 0x00});      // Detach, then junk
  auto request = run_one(frame::read_frame<ShimRequest>(far));
  ASSERT_EQ(outcome(request), "message");
  EXPECT_TRUE(request->value().get<ShimRequest::Version>());
  auto input = run_one(frame::read_frame<ShimInput>(far));
  ASSERT_EQ(outcome(input), "message");
  EXPECT_TRUE(input->value().get<ShimInput::Detach>());
  // Both frames were consumed whole, junk included, so the next read finds the stream's end.
  EXPECT_EQ(outcome(run_one(frame::read_frame<ShimInput>(far))), "end of stream");
}

TEST_F(FrameTest, StreamErrorsPassThrough) {
  far.close();
  Status wrote = run_one(frame::write_frame(near, ShimMsg(ShimMsg::Ok{})));
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error().kind(), Error::Kind::Os);
  // Closing far before the write makes the write fail with EPIPE, and that errno reaches the
  // Status unchanged as an Os error.
  EXPECT_EQ(wrote.error().os_error(), EPIPE);
}

TEST(FrameEncode, MakesOneAllocationForTheWholeFrame) {
  // The nonzero offset and 64 KiB of data make the varints longer than one byte, so the body size
  // is not trivial to predict.
  const ShimMsg msg = ShimMsg::Output{12345, Bytes(64 * 1024, 0x61), false};
  const size_t body = *encoded_size(msg);
  testing::AllocProbe probe;
  auto frame = frame::encode(msg);
  const auto stats = probe.stats();
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(stats.count, 1u);
  // One allocation of exactly body plus 4 means encode sizes the body first and writes header and
  // body into a single buffer.
  EXPECT_EQ(stats.largest, body + 4);
  EXPECT_EQ(frame->size(), body + 4);
}

TEST(FrameEncode, EncoderFailureIsInvalidData) {
  // The path contains the byte 0xFF, which is not valid UTF-8, so the serializer refuses it and
  // the error is reported as InvalidData.
  auto frame = frame::encode(ShimRequest(ShimRequest::SetSpill{SpillConfig{"/\xFF", 1}}));
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().to_string(), kErrSerialize);
  EXPECT_EQ(frame.error().kind(), Error::Kind::InvalidData);
}

// A message the encoder refuses leaves the stream untouched: the next frame
// is the first the peer sees.
TEST_F(FrameTest, WriterRefusesTextThatIsNotUtf8AndWritesNothing) {
  SessionInfo info;
  // The title ends partway through a 3-byte UTF-8 sequence.
  info.title = "ab\xE2\x82";
  const ShimMsg refused = ShimMsg::Update{info};
  Status wrote = run_one(frame::write_frame(near, refused));
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error().to_string(), kErrSerialize);
  EXPECT_EQ(wrote.error().kind(), Error::Kind::InvalidData);
  ASSERT_TRUE(run_one(frame::write_frame(near, ShimMsg(ShimMsg::Ok{}))).ok());
  near.shutdown(asio::socket_base::shutdown_send);
  // Only the Ok frame arrives, so the refused message wrote no partial header.
  EXPECT_EQ(read_all_far(), (Bytes{0x00, 0x00, 0x00, 0x01, 0x00}));
}

}  // namespace
}  // namespace zelvo
