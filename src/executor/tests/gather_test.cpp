/*
 * Checks two operators, `Gather` and `LowLevelBroadcast`, against small tensors held in a
 * `TensorMap`. `outcome` turns a run into text, so results, errors and panics are compared in the
 * same way. The gather test keeps one map and swaps its index tensor between runs, while the
 * broadcast test also reads raw output bytes row by row.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// An empty `bytes` skips the assignment, so the tensor keeps the buffer it was constructed with;
// the "holds no index" case relies on that.
Tensor scalar_index(ElementType type, std::vector<std::uint8_t> bytes) {
  Tensor t(TensorShape(UnlabeledShape{}), std::move(type));
  if (!bytes.empty()) t.buffer = Buffer::from_vec(std::move(bytes));
  return t;
}

// Copies the value's bytes in the host's order, so -1 becomes four 0xFF bytes.
std::vector<std::uint8_t> le32(std::int32_t v) {
  std::vector<std::uint8_t> out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

TEST(GatherArm, ASingleIndexCutsOneSlab) {
  std::vector<std::int32_t> twelve(12);
  std::iota(twelve.begin(), twelve.end(), 0);
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int32_t>({4, 3}, ElementType::unit_scale_i32(), twelve));
  map.inner.emplace(ti(2), declared({1, 3}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(3), declared({3}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(4), declared({4, 1}, ElementType::unit_scale_i32()));
  // Replaces tensor 5 on each call, so that every case sees its own index rather than the one left
  // by the case before.
  const auto with_index = [&](std::int32_t v) { map.inner.insert_or_assign(ti(5), scalar_index(ElementType::unit_scale_i32(), le32(v))); };
  struct Case {
    const char* label;
    std::int32_t index;
    OperatorOption op;
    std::string expected;
  };
  // A negative index counts back from the axis length: -1 on axis 0 becomes 3 and picks 9 10 11.
  // With -5 the sum is still -1, which is refused. Index 2 on axis 1 picks one element from each
  // of the four rows.
  const Case cases[] = {
      {"last row from the end", -1, OO::Gather{ti(1), ti(5), ti(2), 0}, "9 10 11 "},
      {"dropped axis keeps one position", 1, OO::Gather{ti(1), ti(5), ti(3), 0}, "3 4 5 "},
      {"a column", 2, OO::Gather{ti(1), ti(5), ti(4), 1}, "2 5 8 11 "},
      {"still negative", -5, OO::Gather{ti(1), ti(5), ti(2), 0},
       "error: out of range integral type conversion attempted"},
      {"past the axis", 4, OO::Gather{ti(1), ti(5), ti(2), 0}, "error: Gather index is out of bounds"},
      {"axis past the rank", 0, OO::Gather{ti(1), ti(5), ti(2), 2},
       "error: Gather axis 2 is out of range for rank 2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    with_index(k.index);
    EXPECT_EQ(outcome(k.op, map), k.expected);
  }
  // The four bytes would fit an i32 index, so the element type alone causes the refusal.
  map.inner.insert_or_assign(ti(5), scalar_index(ElementKind::Float32, le32(0)));
  EXPECT_EQ(outcome(OO::Gather{ti(1), ti(5), ti(2), 0}, map),
            "error: Gather.indices has invalid element type (" + display(ElementType(ElementKind::Float32)) + ")");
  map.inner.insert_or_assign(ti(5), scalar_index(ElementType::unit_scale_i32(), {}));
  EXPECT_EQ(outcome(OO::Gather{ti(1), ti(5), ti(2), 0}, map), "error: Gather.indices holds no index (0 B)");
  // The value 0 is a valid index, but the shape is `{1}` instead of a scalar, and that rank
  // reaches the panic.
  map.inner.insert_or_assign(ti(5), plain<std::int32_t>({1}, ElementType::unit_scale_i32(), {0}));
  EXPECT_EQ(outcome(OO::Gather{ti(1), ti(5), ti(2), 0}, map), "panic: not implemented: Gather");
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Equal recorded shapes keep the first rows of every slice, up to the
// output's slice height.
TEST(LowLevelBroadcastArm, EqualRecordedShapesShortenTheSlices) {
  // Only the fourth argument varies between these tensors. The product of the first three, 64, is
  // the divisor used below for the bytes in a slice.
  const auto lowered = [](std::uint64_t h) { return TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, h, 1, 1)); };
  Tensor input(lowered(3), ElementKind::RawInt8);
  std::vector<std::int8_t> bytes(input.size_in_bytes());
  // Values run from 0 to 96, so they fit int8, and two bytes match only when their offsets differ
  // by a multiple of 97. A row copied from a nearby wrong offset therefore shows.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::int8_t>(i % 97);
  input.set_buffer(Buffer::from_vec(bytes));
  TensorMap map;
  map.inner.emplace(ti(1), std::move(input));
  map.inner.emplace(ti(2), Tensor(lowered(2), ElementKind::RawInt8));
  map.inner.emplace(ti(3), Tensor(lowered(4), ElementKind::RawInt8));
  const Buffer out = calculate_operator_option(OO::LowLevelBroadcast{ti(1), ti(2), {}, {}}, TensorMapLookup(map));
  ASSERT_EQ(out.size(), map.inner.at(ti(2)).size_in_bytes());
  const std::uint64_t in_slice = bytes.size() / 64;
  const std::uint64_t out_slice = out.size() / 64;
  const auto got = out.as_slice<std::int8_t>();
  for (const std::uint64_t slice : {0, 1, 63}) {
    SCOPED_TRACE(slice);
    // One element per row; the rest of a row is alignment room.
    const std::uint64_t row = out_slice / 2;
    // The loop below uses one stride for both buffers, so a row must be equally wide in each.
    ASSERT_EQ(row, in_slice / 3);
    // Input slices are three rows long and output slices two. Row 1 of slice 1 is thus row 3 of
    // the output buffer and row 4 of the input buffer.
    for (std::uint64_t r = 0; r < 2; ++r) EXPECT_EQ(got[slice * out_slice + r * row], bytes[slice * in_slice + r * row]);
  }
  // Four output rows cannot come from three input rows. The expected text holds a backslash
  // followed by `n`, not a line break.
  EXPECT_EQ(outcome(OO::LowLevelBroadcast{ti(1), ti(3), {}, {}}, map),
            "panic: assertion failed: input.shape.as_lowered_activation()?.slice_height() >=\\n    "
            "output.shape.as_lowered_activation()?.slice_height()");
  // Tensors 1 and 2 just ran without trouble, so the differing recorded shapes alone lead to the
  // panic.
  LabeledShape other;
  other.axis_size_map = AxisSizeMap{{AxisLabel::C, 2}};
  EXPECT_EQ(outcome(OO::LowLevelBroadcast{ti(1), ti(2), other, {}}, map), "panic: not implemented: LowLevelBroadcast");
}

}  // namespace
}  // namespace halcyte
