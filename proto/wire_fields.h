// How a type declares its wire encoding (proto/wire.h derives the encoder
// and the decoder from it), apart from the codec, so a module can declare a
// record without depending on the codec.
//
// A record lists its fields once, in encoding order, with
// WIRE_FIELDS(a, b, c); an enumeration with payloads lists its variants
// once with WIRE_ENUM(Name, A, B, ...), in the order of their indices.
#pragma once

#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#define WIRE_FIELDS(...)                                  \
  auto wire_fields() { return std::tie(__VA_ARGS__); }    \
  auto wire_fields() const { return std::tie(__VA_ARGS__); }

// Declares the variant member `v` and converting constructors for an
// enumeration whose variants are nested structs of the enclosing type.
#define WIRE_ENUM(Name, ...)                                                  \
  using Variant = std::variant<__VA_ARGS__>;                                  \
  Variant v;                                                                  \
  Name() = default;                                                           \
  template <class T>                                                          \
    requires std::is_constructible_v<Variant, T&&> &&                         \
             (!std::is_same_v<std::remove_cvref_t<T>, Name>)                  \
  Name(T&& t) : v(std::forward<T>(t)) {}                                      \
  template <class T> T* get() { return std::get_if<T>(&v); }                  \
  template <class T> const T* get() const { return std::get_if<T>(&v); }      \
  bool operator==(const Name&) const = default;
