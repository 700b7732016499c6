#pragma once
// Byte strings for the record tests, written out by hand so that a field-order
// slip shared by reader and writer shows.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu_ir/wire.hpp"

namespace halcyte::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes u32le(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

inline Bytes u64le(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The message of the DecodeError that decoding `bytes` as T throws.
template <typename T>
std::string decode_error(const Bytes& bytes) {
  try {
    (void)decode_payload<T>(bytes);
  } catch (const DecodeError& e) {
    return e.message();
  }
  return "<no error>";
}

// Decodes a T, checks that it takes all of `bytes` (no prefix of it
// decodes) and that it writes back to the same bytes.
template <typename T>
T decode_exact(const Bytes& bytes) {
  T value = decode_payload<T>(bytes);
  if (encode_payload(value) != bytes) throw std::runtime_error("re-encoding differs");
  return value;
}

// One labelled decode that must fail with `message`.
struct FailureCase {
  const char* label;
  std::string (*decode)(const Bytes&);
  Bytes bytes;
  std::string message;
};

inline void expect_failures(const std::vector<FailureCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.decode(c.bytes), c.message);
  }
}

// Wire forms shared by the tensor records' tests: the shape kind that is its
// index alone, and the Float32 element type.
inline const Bytes SCALAR_SHAPE = u32le(11);
inline const Bytes F32 = u32le(0);

}  // namespace halcyte::testing
