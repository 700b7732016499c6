#include "npu_ir/container.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halcyte {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string container_error(const Bytes& bytes) {
  try {
    (void)decode_checked_payload<std::string>(parse_binary_header(bytes));
  } catch (const Error& e) {
    return e.message();
  }
  return "<no error>";
}

TEST(IrContainer, HeaderFields) {
  const Bytes payload = {3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 0xEE};
  const Bytes bytes = make_container("ldfg", payload, {1, 2, 3});
  ASSERT_EQ(bytes.size(), 22u);
  auto header = parse_binary_header(bytes);
  EXPECT_EQ(header.kind, binary_kind_tag("ldf"));
  EXPECT_EQ(header.version, (BinaryVersion{1, 2, 3}));
  EXPECT_EQ(header.payload.data(), bytes.data() + 10);
  EXPECT_EQ(decode_checked_payload<std::string>(header), "abc");
  EXPECT_EQ(binary_kind_tag("ab"), (BinaryKindTag{'a', 'b', 0}));
}

TEST(IrContainer, CrcCheckValue) {
  const std::string digits = "123456789";
  EXPECT_EQ(payload_crc32({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}), 0xCBF43926u);
  const Bytes bytes = make_container("enf", Bytes(digits.begin(), digits.end()));
  EXPECT_EQ(Bytes(bytes.begin() + 3, bytes.begin() + 7), (Bytes{0x26, 0x39, 0xF4, 0xCB}));
}

TEST(IrContainer, Failures) {
  const Bytes good = make_container("enf", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 'x', 'y'}, {0xFF, 0xFF, 0xFF});
  auto with = [&](std::size_t at, std::uint8_t byte) {
    Bytes b = good;
    b[at] = byte;
    return b;
  };
  struct Case {
    const char* label;
    Bytes bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"valid, trailing byte unread", good, "<no error>"},
      {"nine bytes", Bytes(good.begin(), good.begin() + 9), "Bytecode should have a binary header"},
      {"empty payload", Bytes(good.begin(), good.begin() + 10), "io error: unexpected end of file"},
      {"crc byte changed", with(3, good[3] ^ 1), "Error: cyclic redundancy check failed"},
      {"unread trailing byte changed", with(19, 'z'), "Error: cyclic redundancy check failed"},
      // A payload that no longer decodes reports the decode, not the CRC.
      {"payload no longer decodes", with(18, 0xFF),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index "
       "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(container_error(c.bytes), c.message);
  }
}

}  // namespace
}  // namespace halcyte
