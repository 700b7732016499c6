/*
 * Covers the small value types shared by other records, then axis tags, element types and shapes,
 * and finally the fixed-size Config record. Enums are probed with the first index past their
 * range, and variants with a payload are also cut short to show that the two cases give different
 * errors. The Config test checks absolute byte offsets and that reading stops exactly at the end
 * of the record.
 */
#include "npu_ir/option_values.hpp"
#include "npu_ir/wire_common.hpp"

#include <gtest/gtest.h>

#include "npu_config/config.hpp"
#include "npu_ir/tests/records/bytes.hpp"

namespace halcyte {
namespace {

using namespace halcyte::testing;

TEST(ValueRecords, WireAndTexts) {
  EXPECT_EQ(decode_exact<PadValue>(u32le(1)), PadValue::Min);
  EXPECT_EQ(decode_error<PadValue>(u32le(2)), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // An enum with a single variant still has its index read and checked, so 1 is refused.
  EXPECT_EQ(decode_error<ActivationFunction>(u32le(1)),
            "invalid value: integer `1`, expected variant index 0 <= i < 1");
  // Index 2 is valid and needs an eight-byte tensor index, but three bytes follow, so the error is
  // about the input ending.
  EXPECT_EQ(decode_error<BroadcastType>(cat({u32le(2), {1, 2, 3}})), "io error: unexpected end of file");
  EXPECT_EQ(encode_payload(BroadcastType(BroadcastType::Transpose{})), u32le(1));
  // Four distinct values make any swap of top, left, bottom and right visible.
  EXPECT_EQ(decode_exact<Padding>(cat({u64le(0), u64le(1), u64le(2), u64le(3)})), (Padding{0, 1, 2, 3}));

  EXPECT_EQ(display(Clipping{0, 6}), "(Min: 0, Max: 6)");
  EXPECT_EQ(wire_debug(Clipping{0, 6}), "Clipping { min: 0.0, max: 6.0 }");
  EXPECT_EQ(display(HeightWidth{3, 2}), "(H: 3, W: 2)");
  EXPECT_EQ(wire_debug(UsizePair{0, 3}), "(0, 3)");
  EXPECT_EQ(wire_debug(PassId{5}), "PassId(5)");
  EXPECT_EQ(wire_debug(Padding{0, 0, 1, 1}), "Padding { top: 0, left: 0, bottom: 1, right: 1 }");
  EXPECT_EQ(display(DepthToSpaceMode::ColumnRowDepth), "CRD");
  // Each entry contributes one letter with no separator, so Broadcast, Broadcast, Directcast give
  // "BBD".
  EXPECT_EQ(display(std::vector{EinsumBroadcast::Broadcast, EinsumBroadcast::Broadcast, EinsumBroadcast::Directcast}),
            "BBD");
  EXPECT_EQ(wire_debug(BroadcastType(BroadcastType::Custom{TensorIndex{2}})),
            "Custom { snoop_bitmap: TensorIndex(2) }");
}

TEST(ValueRecords, AxisTagsAndElementTypes) {
  // The length 2 covers the slash, which belongs to the label and does not separate it from the
  // stride 4.
  EXPECT_EQ(decode_exact<AxisTag>(cat({u32le(2), u64le(2), {'N', '/'}, u64le(4)})),
            AxisTag::make_label_stride(AxisTagLabel("N/"), 4));
  EXPECT_EQ(decode_error<AxisTag>(u32le(3)), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(decode_error<ElementType>(u32le(20)), "invalid value: integer `20`, expected variant index 0 <= i < 20");
  EXPECT_EQ(decode_error<ElementType>(cat({u32le(1), u64le(1), u64le(0)})), "io error: unexpected end of file");
  EXPECT_EQ(decode_error<BufferType>(u32le(7)), "invalid value: integer `7`, expected variant index 0 <= i < 7");
  // Shape index 9 is followed by one axis: tag index 1, a label without stride, the one-letter
  // name and the size 16.
  const auto tagged = decode_exact<TensorShape>(cat({u32le(9), u64le(1), u32le(1), u64le(1), {'C'}, u64le(16)}));
  EXPECT_EQ(tagged.kind(), ShapeKind::TaggedShape);
  EXPECT_EQ(decode_error<TensorShape>(u32le(13)), "invalid value: integer `13`, expected variant index 0 <= i < 13");
}

TEST(ConfigRecord, FixedLayout) {
  Config config = tavrin_config();
  config.version = {1, 0, 3};
  // The value needs more than 32 bits, so a field narrowed to u32 would fail the offset check. The
  // cast has to come before the shift, because shifting a 32-bit int by 32 is undefined.
  config.size_dram = std::uint64_t{1} << 32;
  const Bytes bytes = encode_payload(config);
  // The slices below use fixed offsets up to 176, so a wrong size must end the test here.
  ASSERT_EQ(bytes.size(), 212u);
  // The version is three u32 words, 12 bytes from offset 164 to 176.
  EXPECT_EQ(Bytes(bytes.begin() + 164, bytes.begin() + 176), cat({u32le(1), u32le(0), u32le(3)}));
  EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 16), u64le(std::uint64_t{1} << 32));
  EXPECT_EQ(decode_payload<Config>(bytes), config);
  // The field after the record starts at byte 212.
  const Bytes followed = cat({bytes, {0xAB}});
  PayloadReader reader(followed);
  (void)Wire<Config>::read(reader);
  // Getting the marker byte proves that the record consumed exactly 212 bytes.
  EXPECT_EQ(reader.read_u8(), 0xAB);
  EXPECT_EQ(decode_error<Config>(Bytes(bytes.begin(), bytes.begin() + 211)), "io error: unexpected end of file");
}

}  // namespace
}  // namespace halcyte
