// Every message and record the program reads or writes, decoded from
// arbitrary bytes. The first byte picks the type, the rest is decoded. What
// decodes must encode again into no more bytes than it came from (the
// encoder writes the shortest forms and a repeated map key only once), and
// that encoding must decode to an equal value and need every one of its
// bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/support/check.h"
#include "proto/types.h"
#include "proto/wire.h"

namespace {

using namespace zelvo;

template <class T>
void round_trip(std::span<const uint8_t> in) {
  auto value = from_bytes<T>(in);
  if (!value) {
    FUZZ_CHECK(value.error().kind() == Error::Kind::InvalidData);
    return;
  }
  auto encoded = to_bytes(*value);
  FUZZ_CHECK(encoded.ok());  // nothing decoded can fail to encode
  FUZZ_CHECK(encoded->size() <= in.size());
  auto again = from_bytes<T>(*encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *value);
  auto cut = from_bytes<T>(std::span(*encoded).first(encoded->size() - 1));
  FUZZ_CHECK(!cut.ok() && cut.error().root() == kErrEnd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: round_trip<ShimRequest>(in); break;
    case 1: round_trip<ShimInput>(in); break;
    case 2: round_trip<ShimMsg>(in); break;
    case 3: round_trip<CreateOpts>(in); break;
    case 4: round_trip<SessionInfo>(in); break;
    case 5: round_trip<MetaUpdate>(in); break;
    case 6: round_trip<SpillConfig>(in); break;
    case 7: round_trip<AttachMode>(in); break;
  }
  return 0;
}
