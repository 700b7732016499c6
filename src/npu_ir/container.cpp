/*
 * Splits a container into header fields and payload, and builds one from a kind, a payload and a
 * version. Both directions use the same offsets: kind at 0, CRC at 3, version at 7, payload at 10.
 * Parsing leaves the CRC uncompared; check_payload_crc does that as a separate call.
 */
#include "npu_ir/container.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <zlib.h>

namespace halcyte {

BinaryHeader parse_binary_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < CONTAINER_HEADER_SIZE) throw ContainerError("Bytecode should have a binary header");
  BinaryHeader header;
  std::copy_n(bytes.begin(), 3, header.kind.begin());
  std::copy_n(bytes.begin() + 3, 4, header.crc.begin());
  std::copy_n(bytes.begin() + 7, 3, header.version.begin());
  // Input of exactly 10 bytes gives an empty payload; the caller's buffer must outlive this view.
  header.payload = bytes.subspan(CONTAINER_HEADER_SIZE);
  return header;
}

BinaryKindTag binary_kind_tag(std::string_view kind) {
  BinaryKindTag tag{};
  for (std::size_t i = 0; i < tag.size() && i < kind.size(); ++i) tag[i] = static_cast<std::uint8_t>(kind[i]);
  return tag;
}

std::uint32_t payload_crc32(std::span<const std::uint8_t> bytes) {
  // zlib takes lengths as uInt; feed larger payloads in pieces.
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    // The clamp keeps the cast to uInt lossless, and n is at least 1, so the loop ends.
    const std::size_t n = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    crc = crc32(crc, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(crc);
}

void check_payload_crc(const BinaryHeader& header) {
  const std::uint32_t crc = payload_crc32(header.payload);
  // Byte i is bits 8*i to 8*i+7: 0x12345678 is compared as 78 56 34 12.
  for (std::size_t i = 0; i < 4; ++i)
    if (header.crc[i] != static_cast<std::uint8_t>(crc >> (8 * i)))
      throw ContainerError("Error: cyclic redundancy check failed");
}

std::vector<std::uint8_t> make_container(std::string_view kind, std::span<const std::uint8_t> payload,
                                         BinaryVersion version) {
  // Sized once and filled by index (GCC's -O2 overflow check misreads
  // a run of inserts here).
  std::vector<std::uint8_t> out(CONTAINER_HEADER_SIZE + payload.size());
  const auto tag = binary_kind_tag(kind);
  const std::uint32_t crc = payload_crc32(payload);
  for (std::size_t i = 0; i < 3; ++i) out[i] = tag[i];
  for (std::size_t i = 0; i < 4; ++i) out[3 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  for (std::size_t i = 0; i < 3; ++i) out[7 + i] = version[i];
  // An empty span may have a null data(), which memcpy must not receive even for length 0.
  if (!payload.empty()) std::memcpy(out.data() + CONTAINER_HEADER_SIZE, payload.data(), payload.size());
  return out;
}

}  // namespace halcyte
