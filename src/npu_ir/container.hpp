#pragma once
// The IR container: a 10-byte header (three-byte kind tag, CRC-32 of the
// payload least significant byte first, three version bytes) and the payload,
// every byte from offset 10 to the end.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "npu_ir/wire.hpp"

namespace halcyte {

class ContainerError : public Error {
 public:
  using Error::Error;
};

inline constexpr std::size_t CONTAINER_HEADER_SIZE = 10;

using BinaryKindTag = std::array<std::uint8_t, 3>;
using BinaryVersion = std::array<std::uint8_t, 3>;

struct BinaryHeader {
  BinaryKindTag kind{};
  std::array<std::uint8_t, 4> crc{};
  BinaryVersion version{};
  // A view of the caller's bytes, not a copy.
  std::span<const std::uint8_t> payload;
};

// Throws ContainerError "Bytecode should have a binary header" for fewer than
// 10 bytes; any version is accepted.
BinaryHeader parse_binary_header(std::span<const std::uint8_t> bytes);

// The first three bytes of a kind name, padded with zero bytes ("ldfg" gives
// "ldf", "ab" gives 'a' 'b' 0).
BinaryKindTag binary_kind_tag(std::string_view kind);

// CRC-32 of zlib (reflected 0x04C11DB7, initial and final value 0xFFFFFFFF).
std::uint32_t payload_crc32(std::span<const std::uint8_t> bytes);

// Throws ContainerError "Error: cyclic redundancy check failed" when the
// header's CRC is not that of the whole payload (unread trailing bytes
// included).
void check_payload_crc(const BinaryHeader& header);

// Decodes a T from the payload, then checks the CRC: a payload that does not
// decode fails with its DecodeError, one that decodes with a wrong CRC with
// the CRC error; nothing decoded survives either failure.
template <typename T>
T decode_checked_payload(const BinaryHeader& header) {
  T value = decode_payload<T>(header.payload);
  check_payload_crc(header);
  return value;
}

// A container around `payload` with its CRC: the tag of `kind`, the CRC, the
// version bytes, the payload.
std::vector<std::uint8_t> make_container(std::string_view kind, std::span<const std::uint8_t> payload,
                                         BinaryVersion version = {0, 0, 0});

}  // namespace halcyte
