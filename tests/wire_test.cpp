#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proto/types.h"
#include "tests/support/alloc_probe.h"

namespace zelvo {
namespace {

std::string show(const Bytes& b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }

// A value and its exact encoding; checked in both directions.
struct WireCase {
  std::string what;
  Bytes bytes;
  std::function<Result<Bytes>()> encode;
  std::function<::testing::AssertionResult(const Bytes&)> decodes_to_value;
};

template <class T>
WireCase wire_case(std::string what, T value, Bytes bytes) {
  return {std::move(what), std::move(bytes), [value] { return to_bytes(value); },
          [value](const Bytes& in) -> ::testing::AssertionResult {
            auto got = from_bytes<T>(in);
            if (!got) return ::testing::AssertionFailure() << got.error().to_string();
            if (!(*got == value)) return ::testing::AssertionFailure() << "a different value";
            return ::testing::AssertionSuccess();
          }};
}

// A SessionInfo with a distinct value in every field, so that a field out of
// order shows in its bytes.
SessionInfo sample_info() {
  SessionInfo s;
  s.id = "s1";
  s.name = "n";
  s.title = "t";
  s.cwd = std::nullopt;
  s.command = {"sh"};
  s.pid = 300;
  s.foreground = "vi";
  s.state = SessionState::Exited{std::nullopt, 9, 7};
  s.created_ms = 1;
  s.last_output_ms = 2;
  s.last_input_ms = 3;
  s.size = {80, 24};
  s.clients = {{"a", "b", true}};
  s.meta = {{"k", "v"}};
  s.start = 4;
  s.end = 128;
  s.alt_screen = true;
  return s;
}

const Bytes kSampleInfo = {
    0x02, 0x73, 0x31,                    // id "s1"
    0x01, 0x01, 0x6E,                    // name Some("n")
    0x01, 0x74,                          // title "t"
    0x00,                                // cwd None
    0x01, 0x02, 0x73, 0x68,              // command ["sh"]
    0xAC, 0x02,                          // pid 300
    0x01, 0x02, 0x76, 0x69,              // foreground Some("vi")
    0x01, 0x00, 0x01, 0x12, 0x07,        // state Exited(None, Some(9), 7)
    0x01, 0x02, 0x03,                    // created, last output, last input
    0x50, 0x18,                          // size 80x24
    0x01, 0x01, 0x61, 0x01, 0x62, 0x01,  // clients [("a", "b", read-only)]
    0x01, 0x01, 0x6B, 0x01, 0x76,        // meta {"k": "v"}
    0x04, 0x80, 0x01,                    // start 4, end 128
    0x01,                                // alt_screen
};

std::vector<WireCase> wire_cases() {
  const std::string build = "0123456789abcdef";
  Bytes build_bytes(build.begin(), build.end());
  CreateOpts full_opts;
  full_opts.command = {"sh"};
  full_opts.cwd = "/";
  full_opts.env = {{"A", "1"}};
  full_opts.size = {0, 0};
  full_opts.name = "n";
  full_opts.meta = {{"k", "v"}};

  return {
      wire_case("u8 255 is the byte itself", uint8_t{255}, {0xFF}),
      wire_case("u16 0", uint16_t{0}, {0x00}),
      wire_case("u16 127", uint16_t{127}, {0x7F}),
      wire_case("u16 128", uint16_t{128}, {0x80, 0x01}),
      wire_case("u16 300", uint16_t{300}, {0xAC, 0x02}),
      wire_case("u16 16384", uint16_t{16384}, {0x80, 0x80, 0x01}),
      wire_case("u16 max", uint16_t{UINT16_MAX}, {0xFF, 0xFF, 0x03}),
      wire_case("u32 300", uint32_t{300}, {0xAC, 0x02}),
      wire_case("u32 max", uint32_t{UINT32_MAX}, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
      wire_case("u64 0", uint64_t{0}, {0x00}),
      wire_case("u64 2^63", uint64_t{1} << 63, cat({repeat(0x80, 9), {0x01}})),
      wire_case("u64 max", uint64_t{UINT64_MAX}, cat({repeat(0xFF, 9), {0x01}})),
      wire_case("i32 0", int32_t{0}, {0x00}),
      wire_case("i32 -1", int32_t{-1}, {0x01}),
      wire_case("i32 1", int32_t{1}, {0x02}),
      wire_case("i32 -2", int32_t{-2}, {0x03}),
      wire_case("i32 max", int32_t{INT32_MAX}, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}),
      wire_case("i32 min", int32_t{INT32_MIN}, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
      wire_case("false", false, {0x00}),
      wire_case("true", true, {0x01}),
      wire_case("absent option", std::optional<uint16_t>(), {0x00}),
      wire_case("present option", std::optional<uint16_t>(300), {0x01, 0xAC, 0x02}),
      wire_case("empty string", std::string(), {0x00}),
      wire_case("string", std::string("hi"), {0x02, 0x68, 0x69}),
      wire_case("4-byte utf-8", std::string("\xF0\x9F\x98\x80"), {0x04, 0xF0, 0x9F, 0x98, 0x80}),
      wire_case("byte vector equals u8 sequence", Bytes{0x68, 0x69}, {0x02, 0x68, 0x69}),
      wire_case("sequence", std::vector<std::string>{"a", "b"}, {0x02, 0x01, 0x61, 0x01, 0x62}),
      wire_case("fixed array has no count", std::array<uint8_t, 3>{1, 2, 3}, {0x01, 0x02, 0x03}),
      wire_case("path as its text", std::filesystem::path("/s"), {0x02, 0x2F, 0x73}),
      wire_case("map in key order", Meta{{"b", "1"}, {"a", "2"}},
                {0x02, 0x01, 0x61, 0x01, 0x32, 0x01, 0x62, 0x01, 0x31}),
      wire_case("map keys compare bytewise", Meta{{"\xC3\xA9", ""}, {"z", ""}, {"B", ""}},
                {0x03, 0x01, 0x42, 0x00, 0x01, 0x7A, 0x00, 0x02, 0xC3, 0xA9, 0x00}),

      wire_case("Size", Size{80, 24}, {0x50, 0x18}),
      wire_case("running state", SessionState(SessionState::Running{}), {0x00}),
      wire_case("exited state", SessionState(SessionState::Exited{0, std::nullopt, 5}),
                {0x01, 0x01, 0x00, 0x00, 0x05}),
      wire_case("SessionInfo", sample_info(), kSampleInfo),
      wire_case("MetaUpdate leaving the name", MetaUpdate{}, {0x00, 0x00}),
      wire_case("MetaUpdate clearing the name",
                MetaUpdate{std::optional<std::optional<std::string>>(std::in_place), {}},
                {0x01, 0x00, 0x00}),
      wire_case("MetaUpdate with an empty name", MetaUpdate{std::optional<std::string>(""), {}},
                {0x01, 0x01, 0x00, 0x00}),
      wire_case("CreateOpts defaults", CreateOpts{},
                {0x00, 0x00, 0x00, 0x50, 0x18, 0x00, 0x00}),
      wire_case("CreateOpts in field order", full_opts,
                {0x01, 0x02, 0x73, 0x68, 0x01, 0x01, 0x2F, 0x01, 0x01, 0x41, 0x01, 0x31, 0x00,
                 0x00, 0x01, 0x01, 0x6E, 0x01, 0x01, 0x6B, 0x01, 0x76}),
      wire_case("SpillConfig", SpillConfig{"/s", 1048576}, {0x02, 0x2F, 0x73, 0x80, 0x80, 0x40}),

      wire_case("AttachMode::Scrollback", AttachMode(AttachMode::Scrollback{}), {0x00}),
      wire_case("AttachMode::From", AttachMode(AttachMode::From{300}), {0x01, 0xAC, 0x02}),
      wire_case("AttachMode::Live", AttachMode(AttachMode::Live{}), {0x02}),
      wire_case("AttachMode::Raw", AttachMode(AttachMode::Raw{}), {0x03}),

      wire_case("ShimRequest::Info", ShimRequest(ShimRequest::Info{}), {0x00}),
      wire_case("ShimRequest::Subscribe", ShimRequest(ShimRequest::Subscribe{}), {0x01}),
      wire_case("ShimRequest::Attach",
                ShimRequest(ShimRequest::Attach{
                    {"a", "b", false}, AttachMode::From{300}, Size{80, 24}}),
                {0x02, 0x01, 0x61, 0x01, 0x62, 0x00, 0x01, 0xAC, 0x02, 0x01, 0x50, 0x18}),
      wire_case("ShimRequest::Attach without a size",
                ShimRequest(ShimRequest::Attach{{"", "", true}, AttachMode::Raw{}, std::nullopt}),
                {0x02, 0x00, 0x00, 0x01, 0x03, 0x00}),
      wire_case("ShimRequest::Kill 15", ShimRequest(ShimRequest::Kill{15}), {0x03, 0x1E}),
      wire_case("ShimRequest::Kill 9", ShimRequest(ShimRequest::Kill{9}), {0x03, 0x12}),
      wire_case("ShimRequest::Remove", ShimRequest(ShimRequest::Remove{}), {0x04}),
      wire_case("ShimRequest::SetMeta",
                ShimRequest(ShimRequest::SetMeta{MetaUpdate{std::nullopt, {{"k", ""}}}}),
                {0x05, 0x00, 0x01, 0x01, 0x6B, 0x00}),
      wire_case("ShimRequest::Trim", ShimRequest(ShimRequest::Trim{300}), {0x06, 0xAC, 0x02}),
      wire_case("ShimRequest::Version", ShimRequest(ShimRequest::Version{}), {0x07}),
      wire_case("ShimRequest::Handoff", ShimRequest(ShimRequest::Handoff{"/x"}),
                {0x08, 0x02, 0x2F, 0x78}),
      wire_case("ShimRequest::SetSpill off", ShimRequest(ShimRequest::SetSpill{}), {0x09, 0x00}),
      wire_case("ShimRequest::SetSpill on",
                ShimRequest(ShimRequest::SetSpill{SpillConfig{"/s", 1048576}}),
                {0x09, 0x01, 0x02, 0x2F, 0x73, 0x80, 0x80, 0x40}),

      wire_case("ShimInput::Data", ShimInput(ShimInput::Data{{0x01, 0x02}}),
                {0x00, 0x02, 0x01, 0x02}),
      wire_case("ShimInput::Resize", ShimInput(ShimInput::Resize{{80, 24}}), {0x01, 0x50, 0x18}),
      wire_case("ShimInput::Detach", ShimInput(ShimInput::Detach{}), {0x02}),

      wire_case("ShimMsg::Ok", ShimMsg(ShimMsg::Ok{}), {0x00}),
      wire_case("ShimMsg::Error", ShimMsg(ShimMsg::Error{"no"}), {0x01, 0x02, 0x6E, 0x6F}),
      wire_case("ShimMsg::Info", ShimMsg(ShimMsg::Info{sample_info()}),
                cat({{0x02}, kSampleInfo})),
      wire_case("ShimMsg::Update", ShimMsg(ShimMsg::Update{sample_info()}),
                cat({{0x03}, kSampleInfo})),
      wire_case("ShimMsg::Attached", ShimMsg(ShimMsg::Attached{sample_info(), 5, 300}),
                cat({{0x04}, kSampleInfo, {0x05, 0xAC, 0x02}})),
      wire_case("ShimMsg::Output", ShimMsg(ShimMsg::Output{0, {0x68, 0x69}, false}),
                {0x05, 0x00, 0x02, 0x68, 0x69, 0x00}),
      wire_case("ShimMsg::Output replayed", ShimMsg(ShimMsg::Output{128, {}, true}),
                {0x05, 0x80, 0x01, 0x00, 0x01}),
      wire_case("ShimMsg::Exited with a code", ShimMsg(ShimMsg::Exited{0, std::nullopt}),
                {0x06, 0x01, 0x00, 0x00}),
      wire_case("ShimMsg::Exited by a signal", ShimMsg(ShimMsg::Exited{std::nullopt, 9}),
                {0x06, 0x00, 0x01, 0x12}),
      wire_case("ShimMsg::Lagged", ShimMsg(ShimMsg::Lagged{300}), {0x07, 0xAC, 0x02}),
      wire_case("ShimMsg::Version", ShimMsg(ShimMsg::Version{build, 2, 0}),
                cat({{0x08, 0x10}, build_bytes, {0x02, 0x00}})),
  };
}

TEST(Wire, EncodesAndDecodesExactBytes) {
  for (const WireCase& c : wire_cases()) {
    SCOPED_TRACE(c.what);
    auto encoded = c.encode();
    ASSERT_TRUE(encoded.ok()) << encoded.error().to_string();
    EXPECT_EQ(show(*encoded), show(c.bytes));
    EXPECT_TRUE(c.decodes_to_value(c.bytes));
  }
}

// Forms the encoder never writes but the decoder must accept.
TEST(Wire, AcceptsLongerFormsTrailingBytesAndAnyKeyOrder) {
  EXPECT_EQ(*from_bytes<uint16_t>(Bytes{0x80, 0x00}), 0);
  EXPECT_EQ(*from_bytes<uint32_t>(Bytes{0x80, 0x80, 0x80, 0x80, 0x00}), 0u);
  EXPECT_EQ(*from_bytes<uint64_t>(cat({repeat(0x80, 9), {0x00}})), 0u);
  EXPECT_EQ(*from_bytes<uint16_t>(Bytes{0x7F, 0x7F}), 127);

  auto info = from_bytes<ShimRequest>(Bytes{0x00, 0xFF, 0xFF});
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->get<ShimRequest::Info>());

  auto opts = from_bytes<CreateOpts>(Bytes{0x00, 0x00, 0x00, 0x50, 0x18, 0x00, 0x00, 0x0A, 0xFF});
  ASSERT_TRUE(opts.ok());
  EXPECT_EQ(*opts, CreateOpts{});

  auto unordered = from_bytes<Meta>(Bytes{0x02, 0x01, 0x62, 0x01, 0x31, 0x01, 0x61, 0x01, 0x32});
  ASSERT_TRUE(unordered.ok());
  EXPECT_EQ(*unordered, (Meta{{"a", "2"}, {"b", "1"}}));

  auto repeated = from_bytes<Meta>(Bytes{0x02, 0x01, 0x61, 0x01, 0x31, 0x01, 0x61, 0x01, 0x32});
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(*repeated, (Meta{{"a", "2"}}));
}

struct FailCase {
  std::string what;
  Bytes bytes;
  std::string text;
  std::function<Result<Unit>(const Bytes&)> decode;
};

template <class T>
FailCase fails(std::string what, Bytes bytes, std::string text) {
  return {std::move(what), std::move(bytes), std::move(text), [](const Bytes& in) -> Status {
            auto got = from_bytes<T>(in);
            if (!got) return std::move(got).error();
            return ok_status();
          }};
}

TEST(Wire, DecodingErrorsHaveExactTexts) {
  const Bytes huge_count = cat({repeat(0xFF, 9), {0x01}});
  const std::vector<FailCase> cases = {
      fails<uint16_t>("empty u16", {}, kErrEnd),
      fails<uint16_t>("u16 cut short", {0xFF, 0xFF}, kErrEnd),
      fails<uint16_t>("u16 third byte too large", {0xFF, 0xFF, 0x04}, kErrVarint),
      fails<uint16_t>("u16 longer than 3 bytes", {0xFF, 0xFF, 0x83}, kErrVarint),
      fails<uint32_t>("u32 fifth byte too large", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, kErrVarint),
      fails<uint32_t>("u32 longer than 5 bytes", {0xFF, 0xFF, 0xFF, 0xFF, 0x8F}, kErrVarint),
      fails<uint32_t>("u32 cut short", {0xFF, 0xFF, 0xFF, 0xFF}, kErrEnd),
      fails<uint64_t>("u64 tenth byte too large", cat({repeat(0xFF, 9), {0x02}}), kErrVarint),
      fails<uint64_t>("u64 longer than 10 bytes", repeat(0xFF, 11), kErrVarint),
      fails<uint64_t>("u64 cut short", repeat(0xFF, 9), kErrEnd),
      fails<int32_t>("i32 fifth byte too large", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, kErrVarint),
      fails<bool>("bool 02", {0x02}, kErrBool),
      fails<bool>("bool missing", {}, kErrEnd),
      fails<std::optional<uint8_t>>("option tag 02", {0x02}, kErrOption),
      fails<std::optional<uint8_t>>("option value missing", {0x01}, kErrEnd),
      fails<std::string>("string byte FF", {0x01, 0xFF}, kErrUtf8),
      fails<std::string>("string overlong form", {0x02, 0xC0, 0x80}, kErrUtf8),
      fails<std::string>("string surrogate", {0x03, 0xED, 0xA0, 0x80}, kErrUtf8),
      fails<std::string>("string above U+10FFFF", {0x04, 0xF4, 0x90, 0x80, 0x80}, kErrUtf8),
      fails<std::string>("string cut inside a character", {0x02, 0x61, 0xE2}, kErrUtf8),
      fails<std::string>("string bad byte after an ascii run",
                         cat({{0x0A}, Bytes(9, 0x61), {0xFF}}), kErrUtf8),
      fails<std::string>("string longer than the input", {0x05, 0x61}, kErrEnd),
      fails<SpillConfig>("path not utf-8", {0x01, 0xFF, 0x00}, kErrUtf8),
      fails<Bytes>("byte vector longer than the input", cat({huge_count, {0x61}}), kErrEnd),
      fails<std::array<uint8_t, 3>>("fixed array cut short", {0x01, 0x02}, kErrEnd),
      fails<Meta>("map value missing", {0x01, 0x01, 0x61}, kErrEnd),
      fails<ShimRequest>("empty request", {}, kErrEnd),
      fails<ShimRequest>("request index 10", {0x0A}, kErrEnum),
      fails<ShimRequest>("request index beyond u32", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, kErrVarint),
      fails<ShimRequest>("attach mode index 4", {0x02, 0x01, 0x61, 0x01, 0x62, 0x00, 0x04},
                         kErrEnum),
      fails<ShimRequest>("attach size tag 02",
                         {0x02, 0x01, 0x61, 0x01, 0x62, 0x00, 0x00, 0x02}, kErrOption),
      fails<ShimRequest>("kill without a signal", {0x03}, kErrEnd),
      fails<ShimInput>("input index 3", {0x03}, kErrEnum),
      fails<ShimMsg>("message index 9", {0x09}, kErrEnum),
      fails<ShimMsg>("output replay 02", {0x05, 0x00, 0x00, 0x02}, kErrBool),
      fails<SessionState>("state index 2", {0x02}, kErrEnum),
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.what + " <" + show(c.bytes) + ">");
    auto got = c.decode(c.bytes);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(), c.text);
    EXPECT_EQ(got.error().kind(), Error::Kind::InvalidData);
  }
}

// A huge announced count in a short input must fail on the input, not on
// memory: no reservation beyond the cap.
TEST(Wire, AnnouncedCountsReserveAtMostOneMebibyte) {
  const Bytes huge_count = cat({repeat(0xFF, 9), {0x01}});
  const Bytes one_string = {0x01, 0x61};
  testing::AllocProbe probe;
  auto bytes = from_bytes<Bytes>(cat({huge_count, one_string}));
  auto strings = from_bytes<std::vector<std::string>>(cat({huge_count, one_string}));
  auto clients = from_bytes<std::vector<ClientDesc>>(cat({huge_count, one_string, {0x00, 0x00}}));
  const auto stats = probe.stats();
  EXPECT_EQ(bytes.error().to_string(), kErrEnd);
  EXPECT_EQ(strings.error().to_string(), kErrEnd);
  EXPECT_EQ(clients.error().to_string(), kErrEnd);
  EXPECT_LE(stats.largest, kMaxPrealloc);
}

TEST(Wire, PathThatIsNotUtf8CannotBeEncoded) {
  SpillConfig bad{std::filesystem::path("/tmp/\xFF"), 1};
  for (auto result : {to_bytes(bad), to_bytes(ShimRequest(ShimRequest::SetSpill{bad}))}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), kErrSerialize);
  }
}

// The same fields declared in two orders, nested: where a field lies in the
// encoding follows the declared order, whichever it is.
struct MarkedInner {
  uint32_t a = 0;
  std::string name;
  uint64_t mark = 0;
  WIRE_FIELDS(a, name, mark)
};
struct MarkedOuter {
  std::optional<std::string> note;
  MarkedInner inner;
  Bytes data;
  WIRE_FIELDS(note, inner, data)
};
struct MarkedInnerReordered {
  uint64_t mark = 0;
  std::string name;
  uint32_t a = 0;
  WIRE_FIELDS(mark, name, a)
};
struct MarkedOuterReordered {
  Bytes data;
  MarkedInnerReordered inner;
  std::optional<std::string> note;
  WIRE_FIELDS(data, inner, note)
};

template <class Outer>
void expect_fields_found_where_encoded() {
  Outer r;
  r.note = std::string(300, 'n');  // a two-byte length
  r.inner.a = 7;
  r.inner.name = "caf\xC3\xA9";
  r.inner.mark = 0x1234567890;
  r.data = Bytes(200, 0xEE);
  auto encoded = to_bytes(r);
  ASSERT_TRUE(encoded.ok());
  const std::span<const uint8_t> all(*encoded);
  auto at = [&](const auto& field) -> std::span<const uint8_t> {
    auto offset = field_offset(r, field);
    EXPECT_TRUE(offset.has_value());
    return offset ? all.subspan(*offset) : std::span<const uint8_t>();
  };
  EXPECT_EQ(from_bytes<uint64_t>(at(r.inner.mark)).value(), r.inner.mark);
  EXPECT_EQ(from_bytes<uint32_t>(at(r.inner.a)).value(), 7u);
  EXPECT_EQ(from_bytes<Bytes>(at(r.data)).value(), r.data);
  EXPECT_EQ(from_bytes<std::optional<std::string>>(at(r.note)).value(), r.note);
  EXPECT_EQ(from_bytes<decltype(r.inner)>(at(r.inner)).value().mark, r.inner.mark);
  // Only the record's own fields are found, not an equal value elsewhere.
  const uint64_t elsewhere = r.inner.mark;
  EXPECT_FALSE(field_offset(r, elsewhere));
}

TEST(Wire, FieldOffsetFollowsTheDeclaredOrder) {
  expect_fields_found_where_encoded<MarkedOuter>();
  expect_fields_found_where_encoded<MarkedOuterReordered>();
}

// Every string field refuses text that is not UTF-8, wherever it stands, so
// no message can leave that a client would fail to decode; text that is
// UTF-8, NUL and U+FFFD included, goes through.
TEST(Wire, StringThatIsNotUtf8CannotBeEncoded) {
  struct Case {
    std::string what;
    std::function<void(SessionInfo&, std::string)> set;
  };
  const std::vector<Case> cases = {
      {"id", [](SessionInfo& s, std::string t) { s.id = t; }},
      {"name", [](SessionInfo& s, std::string t) { s.name = t; }},
      {"title", [](SessionInfo& s, std::string t) { s.title = t; }},
      {"cwd", [](SessionInfo& s, std::string t) { s.cwd = t; }},
      {"command", [](SessionInfo& s, std::string t) { s.command = {"sh", t}; }},
      {"foreground", [](SessionInfo& s, std::string t) { s.foreground = t; }},
      {"client name", [](SessionInfo& s, std::string t) { s.clients[0].name = t; }},
      {"client kind", [](SessionInfo& s, std::string t) { s.clients[0].kind = t; }},
      {"meta key", [](SessionInfo& s, std::string t) { s.meta[t] = "v"; }},
      {"meta value", [](SessionInfo& s, std::string t) { s.meta["k"] = t; }},
  };
  const std::string bad[] = {"\xFF", "ab\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"};
  const std::string good[] = {"", "caf\xC3\xA9", std::string("a\0b", 3), "\xEF\xBF\xBD",
                              "\xF4\x8F\xBF\xBF"};
  for (const Case& c : cases) {
    for (const std::string& text : bad) {
      SCOPED_TRACE(c.what + " <" + show(Bytes(text.begin(), text.end())) + ">");
      SessionInfo info = sample_info();
      c.set(info, text);
      for (auto result : {to_bytes(info), to_bytes(ShimMsg(ShimMsg::Attached{info, 1, 2}))}) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().to_string(), kErrSerialize);
        EXPECT_EQ(result.error().kind(), Error::Kind::InvalidData);
      }
    }
    for (const std::string& text : good) {
      SCOPED_TRACE(c.what + " <" + show(Bytes(text.begin(), text.end())) + ">");
      SessionInfo info = sample_info();
      c.set(info, text);
      auto encoded = to_bytes(info);
      ASSERT_TRUE(encoded.ok());
      auto decoded = from_bytes<SessionInfo>(*encoded);
      ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
      EXPECT_TRUE(*decoded == info);
    }
  }
  auto error = to_bytes(ShimMsg(ShimMsg::Error{"run /x\xFF"}));
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().to_string(), kErrSerialize);
}

}  // namespace
}  // namespace zelvo
