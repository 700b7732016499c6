// The strided record travels as its axes (size, stride, tag) and a signed
// offset: the field order differs from the record's own, so both directions
// are pinned here.

#include <gtest/gtest.h>

#include "npu_ir/tests/records/bytes.hpp"
#include "npu_ir/wire_common.hpp"

namespace halcyte {
namespace {

using testing::Bytes;
using testing::cat;
using testing::u64le;

Projection sample() {
  Projection p;
  p.axes.push_back({AxisTag::make_label(AxisTagLabel::from_static("H")), 4, 8});
  p.axes.push_back({AxisTag{}, 2, -1});
  p.offset = -3;
  return p;
}

TEST(WireProjection, SizeBeforeStrideAndSignedOffset) {
  const Bytes bytes = encode_payload(sample());
  const Bytes count = u64le(2), first = cat({u64le(4), u64le(8)});
  ASSERT_GT(bytes.size(), count.size() + first.size() + 8);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), count);
  EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 24), first);
  EXPECT_EQ(Bytes(bytes.end() - 8, bytes.end()), u64le(static_cast<std::uint64_t>(-3)));

  const Projection back = decode_payload<Projection>(bytes);
  EXPECT_EQ(halcops::debug(back), halcops::debug(sample()));
}

TEST(WireProjection, TruncationFailsCleanly) {
  const Bytes bytes = encode_payload(sample());
  for (std::size_t n = 0; n < bytes.size(); ++n)
    EXPECT_THROW((void)decode_payload<Projection>(Bytes(bytes.begin(), bytes.begin() + n)), DecodeError) << n;
}

}  // namespace
}  // namespace halcyte
