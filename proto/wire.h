// The compact binary encoding shared by the socket messages, the `--opts`
// value and the hand-over state: unsigned 16/32/64-bit integers as LEB128
// varints, single bytes raw, i32 zigzag, bool and option tags as one byte,
// enum variants as a varint index, strings/sequences/maps as a u64 count
// followed by the elements, records as their fields in order. No names,
// tags or versions: both sides must agree on the declared types. Strings and
// paths are UTF-8 both ways: the decoder refuses anything else and the
// encoder will not write it.
//
// A record declares its fields once with WIRE_FIELDS(a, b, c); an enumeration
// with payloads declares its variants once with WIRE_ENUM(Name, A, B, ...)
// (proto/wire_fields.h). Encoding and decoding are both derived from those
// declarations.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/bytes.h"
#include "proto/error.h"
#include "proto/text.h"
#include "proto/wire_fields.h"

namespace zelvo {

// The decoder's texts; clients match on them.
inline constexpr const char* kErrEnd = "Hit the end of buffer, expected more data";
inline constexpr const char* kErrVarint =
    "Found a varint that didn't terminate. Is the usize too big for this platform?";
inline constexpr const char* kErrBool = "Found a bool that wasn't 0 or 1";
inline constexpr const char* kErrUtf8 = "Tried to parse invalid utf-8";
inline constexpr const char* kErrOption = "Found an Option discriminant that wasn't 0 or 1";
inline constexpr const char* kErrEnum = "Serde Deserialization Error";
inline constexpr const char* kErrSerialize = "Serde Serialization Error";

// Memory reserved ahead of an announced count, so a huge count in a short
// input fails without a huge allocation.
inline constexpr size_t kMaxPrealloc = 1 << 20;

namespace wire {

template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_pair : std::false_type {};
template <class A, class B> struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T> struct is_byte_array : std::false_type {};
template <size_t N> struct is_byte_array<std::array<uint8_t, N>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <> struct is_string_map<std::map<std::string, std::string>> : std::true_type {};

template <class T>
concept Record = requires(T& t) { t.wire_fields(); };
template <class T>
concept Enum = requires(T& t) { t.v.index(); typename T::Variant; };

template <class T>
constexpr bool is_varint_v = std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                             std::is_same_v<T, uint64_t>;

// Writes into `out` when it is set, otherwise only counts, so the size of an
// encoding can be known before its one allocation.
class Writer {
 public:
  explicit Writer(uint8_t* out = nullptr) : out_(out) {}

  size_t size() const { return n_; }
  bool failed() const { return failed_; }

  void raw(const void* src, size_t len) {
    if (out_ && len) std::memcpy(out_ + n_, src, len);
    n_ += len;
  }
  void byte(uint8_t b) {
    if (out_) out_[n_] = b;
    ++n_;
  }
  // Text that is not UTF-8 would make the whole message undecodable for
  // the peer, so it fails the encoding instead (the bytes still count, so
  // the pass completes).
  void text(const std::string& s) {
    if (!valid_utf8(s)) failed_ = true;
    varint(s.size());
    raw(s.data(), s.size());
  }
  void varint(uint64_t v) {
    while (v >= 0x80) {
      byte(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    byte(static_cast<uint8_t>(v));
  }

  template <class T>
  void put(const T& v) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      byte(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      byte(v ? 1 : 0);
    } else if constexpr (is_varint_v<T>) {
      varint(v);
    } else if constexpr (std::is_same_v<T, int32_t>) {
      varint(static_cast<uint32_t>((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31)));
    } else if constexpr (std::is_same_v<T, std::string>) {
      text(v);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
      text(v.native());
    } else if constexpr (std::is_same_v<T, Bytes>) {
      varint(v.size());
      raw(v.data(), v.size());
    } else if constexpr (is_byte_array<T>::value) {
      raw(v.data(), v.size());
    } else if constexpr (is_vector<T>::value) {
      varint(v.size());
      for (const auto& e : v) put(e);
    } else if constexpr (is_optional<T>::value) {
      byte(v ? 1 : 0);
      if (v) put(*v);
    } else if constexpr (is_pair<T>::value) {
      put(v.first);
      put(v.second);
    } else if constexpr (is_string_map<T>::value) {
      // std::string's ordering is bytewise, as the format wants.
      varint(v.size());
      for (const auto& [k, val] : v) {
        put(k);
        put(val);
      }
    } else if constexpr (Enum<T>) {
      varint(v.v.index());
      std::visit([&](const auto& alt) { put(alt); }, v.v);
    } else if constexpr (requires { v.wire_put(*this); }) {
      v.wire_put(*this);  // a type that encodes itself in one of the shapes above
    } else if constexpr (Record<T>) {
      std::apply([&](const auto&... f) { (put(f), ...); }, v.wire_fields());
    } else {
      static_assert(sizeof(T) == 0, "type has no wire encoding");
    }
  }

 private:
  uint8_t* out_;
  size_t n_ = 0;
  bool failed_ = false;
};

// Thrown inside the decoder only; `from_bytes` turns it into an Error.
struct DecodeFailure {
  const char* text;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  uint8_t byte() {
    if (p_ == end_) throw DecodeFailure{kErrEnd};
    return *p_++;
  }
  const uint8_t* take(size_t n) {
    if (n > remaining()) throw DecodeFailure{kErrEnd};
    const uint8_t* at = p_;
    p_ += n;
    return at;
  }

  // `max_bytes` is 3, 5 or 10; the last allowed byte may hold at most the
  // bits that still fit: 3 (u16), 15 (u32), 1 (u64).
  uint64_t varint(int max_bytes, uint8_t last_max) {
    uint64_t v = 0;
    for (int k = 0; k < max_bytes; ++k) {
      uint8_t b = byte();
      if (k == max_bytes - 1) {
        if (b & 0x80 || b > last_max) throw DecodeFailure{kErrVarint};
      }
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * k);
      if (!(b & 0x80)) return v;
    }
    throw DecodeFailure{kErrVarint};  // unreachable: the last byte is checked above
  }
  uint64_t count() { return varint(10, 1); }

  template <class T>
  void get(T& v) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      v = byte();
    } else if constexpr (std::is_same_v<T, bool>) {
      uint8_t b = byte();
      if (b > 1) throw DecodeFailure{kErrBool};
      v = b == 1;
    } else if constexpr (std::is_same_v<T, uint16_t>) {
      v = static_cast<uint16_t>(varint(3, 3));
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      v = static_cast<uint32_t>(varint(5, 15));
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      v = varint(10, 1);
    } else if constexpr (std::is_same_v<T, int32_t>) {
      uint32_t u = static_cast<uint32_t>(varint(5, 15));
      v = static_cast<int32_t>((u >> 1) ^ (0u - (u & 1)));
    } else if constexpr (std::is_same_v<T, std::string> ||
                         std::is_same_v<T, std::filesystem::path>) {
      uint64_t n = count();
      if (n > remaining()) throw DecodeFailure{kErrEnd};
      std::string s(reinterpret_cast<const char*>(take(n)), n);
      if (!valid_utf8(s)) throw DecodeFailure{kErrUtf8};
      v = std::move(s);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      uint64_t n = count();
      if (n > remaining()) throw DecodeFailure{kErrEnd};
      const uint8_t* at = take(n);
      v.assign(at, at + n);
    } else if constexpr (is_byte_array<T>::value) {
      std::memcpy(v.data(), take(v.size()), v.size());
    } else if constexpr (is_vector<T>::value) {
      uint64_t n = count();
      v.clear();
      v.reserve(std::min<uint64_t>(n, kMaxPrealloc / sizeof(typename T::value_type)));
      for (uint64_t i = 0; i < n; ++i) get(v.emplace_back());
    } else if constexpr (is_optional<T>::value) {
      uint8_t tag = byte();
      if (tag > 1) throw DecodeFailure{kErrOption};
      if (tag == 0) {
        v.reset();
      } else {
        get(v.emplace());
      }
    } else if constexpr (is_pair<T>::value) {
      get(v.first);
      get(v.second);
    } else if constexpr (is_string_map<T>::value) {
      uint64_t n = count();
      v.clear();
      for (uint64_t i = 0; i < n; ++i) {
        std::string key, val;
        get(key);
        get(val);
        v.insert_or_assign(std::move(key), std::move(val));  // a repeated key: the last wins
      }
    } else if constexpr (Enum<T>) {
      uint64_t index = varint(5, 15);
      get_variant(v.v, index, std::make_index_sequence<std::variant_size_v<typename T::Variant>>{});
    } else if constexpr (requires { v.wire_get(*this); }) {
      v.wire_get(*this);
    } else if constexpr (Record<T>) {
      std::apply([&](auto&... f) { (get(f), ...); }, v.wire_fields());
    } else {
      static_assert(sizeof(T) == 0, "type has no wire encoding");
    }
  }

 private:
  template <class V, size_t... I>
  void get_variant(V& v, uint64_t index, std::index_sequence<I...>) {
    bool found = ((index == I ? (get(v.template emplace<I>()), true) : false) || ...);
    if (!found) throw DecodeFailure{kErrEnum};
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace wire

// The length of `value`'s encoding, or "Serde Serialization Error" when a
// string or path in it is not UTF-8. Every encoding is counted first, so a
// value that cannot be encoded is refused before anything is written.
template <class T>
Result<size_t> encoded_size(const T& value) {
  wire::Writer w;
  w.put(value);
  if (w.failed()) return Error(kErrSerialize, Error::Kind::InvalidData);
  return w.size();
}

namespace wire {

// Counts `value`'s encoding into `w` up to `field`; true once it is reached.
template <class T, class F>
bool count_until(Writer& w, const T& value, const F& field) {
  if constexpr (std::is_same_v<T, F>) {
    if (&value == &field) return true;
  }
  if constexpr (Record<T> && !Enum<T> && !requires { value.wire_put(w); }) {
    return std::apply([&](const auto&... f) { return (count_until(w, f, field) || ...); },
                      value.wire_fields());
  } else {
    w.put(value);
    return false;
  }
}

}  // namespace wire

// Where `field` begins in the encoding of `record`: a field of it, or of a
// record among its fields, at any depth. Found by the fields' declared
// order, so it follows any change of that order. Absent when `field` is none
// of them.
template <class T, class F>
std::optional<size_t> field_offset(const T& record, const F& field) {
  wire::Writer w;
  if (!wire::count_until(w, record, field)) return std::nullopt;
  return w.size();
}

// Encodes `value` into `out`, which must hold exactly `encoded_size` bytes;
// only for a value whose `encoded_size` succeeded.
template <class T>
void encode_into(uint8_t* out, const T& value) {
  wire::Writer w(out);
  w.put(value);
}

// Encodes `value` into a new vector with one allocation.
template <class T>
Result<Bytes> to_bytes(const T& value) {
  auto n = encoded_size(value);
  if (!n) return std::move(n).error();
  Bytes out(*n);
  encode_into(out.data(), value);
  return out;
}

// Decodes one value from the start of `in`; bytes after it are ignored.
template <class T>
Result<T> from_bytes(std::span<const uint8_t> in) {
  // Decoded in place and returned by name only: moving a decoded variant or
  // Result around makes g++ 12 warn (falsely) about uninitialised members.
  Result<T> out{T{}};
  try {
    wire::Reader r(in);
    r.get(*out);
  } catch (const wire::DecodeFailure& f) {
    out = Error(f.text, Error::Kind::InvalidData);
  }
  return out;
}

}  // namespace zelvo
