/*
 * The tests reduce each slice's tail to a single value and check integer clamping, float special
 * cases and the treatment of padding. A record from reduce_record says how many leading elements
 * of a slice are data, and run_reduce returns the output as a flat vector in which slice s starts
 * at s * access_width() and holds its result in that first element. Runs that produce values are
 * limited to ostraval; the group sum, debug text and rejection checks run everywhere.
 */
#include "tu_model/ostraval/local_vector_reduce_tree.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "npu_ir/wire.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

// Partitioning [P slices], tail [X 2W] aligned to W; `valid` of the 2W
// elements of each slice are data.
LocalVectorReduceTree reduce_record(ElementType type, LvContractionMode mode, std::uint64_t valid) {
  LocalVectorReduceTree t;
  t.input_shape = BufferShape{TaggedShape{{label_stride("P", 1), global_config().num_slices}}, TaggedShape{},
                              TaggedShape{{label_stride("X", 1), 2 * access_width()}}, access_width()};
  // The stored X axis is 2W long, but this count decides what is data: elements from index `valid`
  // on are padding. It may be anything from 0 to 2W.
  t.original_shape = {{label("P"), global_config().num_slices}, {label("X"), valid}};
  t.element_type = std::move(type);
  t.contraction_mode = mode;
  return t;
}

template <typename T>
std::vector<T> run_reduce(const LocalVectorReduceTree& t, const std::vector<T>& in) {
  // The input is copied so that one vector can serve several runs, with single elements changed in
  // between.
  const Tensor out = calculate(t, Buffer::from_vec(std::vector<T>(in)));
  std::vector<T> v(out.buffer.as_bytes().size() / sizeof(T));
  std::memcpy(v.data(), out.buffer.as_bytes().data(), out.buffer.as_bytes().size());
  return v;
}

TEST(LocalVectorReduceTree, IntegerSumsClampPerStep) {
  TU_SKIP_UNLESS_OSTRAVAL();
  // The input below is laid out for groups starting at 0, 4 and 8; another group width would
  // change where clamping happens and so the expected sums.
  if (global_config().ve_half_access_width() != 4) GTEST_SKIP() << "groups of four";
  const std::uint64_t n = 2 * access_width();
  std::vector<std::int32_t> in(global_config().num_slices * n, 0);
  // Slice 0: groups {INT_MAX, 1, -1, -1} = 2147483646 exactly, then more.
  in[0] = 2147483647;
  in[1] = 1;
  in[2] = -1;
  in[3] = -1;
  // Slice 1: group sums 2147483647, 10, -20 -> saturate, then come down.
  in[n + 0] = 2147483647;
  in[n + 4] = 10;
  in[n + 8] = -20;
  LocalVectorReduceTree t = reduce_record(ElementType::new_i32(1.0), LvContractionMode::LvAddSat, n);
  const auto out = run_reduce(t, in);
  ASSERT_EQ(out.size(), global_config().num_slices * access_width());
  // A group is added exactly before any clamp. Clamping after each element would stop at
  // 2147483647 after the 1 and end at 2147483645.
  EXPECT_EQ(out[0], 2147483646);
  // Adding 10 clamps the running total to 2147483647, and -20 then gives 2147483627. Without the
  // clamp the total would be 2147483637.
  EXPECT_EQ(out[access_width()], 2147483627);
  EXPECT_EQ(out[1], 0);  // alignment padding holds the identity
}

TEST(LocalVectorReduceTree, FloatRulesAndPadding) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const std::uint64_t n = 2 * access_width();
  const std::uint64_t slices = global_config().num_slices;
  const float nan = std::bit_cast<float>(0xFFC00001U);
  // Valid: the first 3 of each slice; a NaN at a padding position is hidden.
  std::vector<float> in(slices * n, 1.0F);
  // Index 5 lies beyond the 3 valid elements, so the sum is still 1 + 1 + 1 = 3.
  in[5] = nan;
  EXPECT_EQ(run_reduce(reduce_record(ElementKind::Float32, LvContractionMode::LvAdd, 3), in)[0], 3.0F);
  // Index 1 is valid, so this NaN must reach the result, without its sign and payload bits.
  in[1] = nan;
  EXPECT_EQ(
      std::bit_cast<std::uint32_t>(run_reduce(reduce_record(ElementKind::Float32, LvContractionMode::LvAdd, 3), in)[0]),
      0x7FC00000U);
  // Signed zeros in either order.
  for (bool flip : {false, true}) {
    // Only two elements are valid in the runs on this vector. Otherwise the many +0 values after
    // them would join the reduction and mask how the pair itself is ordered.
    std::vector<float> z(slices * n, 0.0F);
    z[flip ? 0 : 1] = -0.0F;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(
                  run_reduce(reduce_record(ElementKind::Float32, LvContractionMode::LvMax, 2), z)[0]),
              0U);
    z[flip ? 1 : 0] = 0.0F;
    z[flip ? 0 : 1] = -0.0F;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(
                  run_reduce(reduce_record(ElementKind::Float32, LvContractionMode::LvMin, 2), z)[0]),
              0x80000000U);
  }
  // A slice of padding only gives the identity.
  const auto empty = run_reduce(reduce_record(ElementKind::Float32, LvContractionMode::LvMax, 0),
                                std::vector<float>(slices * n, 5.0F));
  EXPECT_EQ(empty[0], -std::numeric_limits<float>::infinity());
  // Integers have no infinity, so the identity of min is the largest i32. The fives in the input
  // must not show.
  const auto imin = run_reduce(reduce_record(ElementType::new_i32(1.0), LvContractionMode::LvMin, 0),
                               std::vector<std::int32_t>(slices * n, 5));
  EXPECT_EQ(imin[0], 2147483647);
}

TEST(LocalVectorReduceTree, MatchesPlainLoop) {
  TU_SKIP_UNLESS_OSTRAVAL();
  std::mt19937 rng(2);
  const std::uint64_t n = 2 * access_width();
  const std::uint64_t slices = global_config().num_slices;
  for (int round = 0; round < 4; ++round) {
    // The modulus n + 1 lets the count be 0 or n, so fully padded and fully valid slices can both
    // occur.
    const std::uint64_t valid = rng() % (n + 1);
    std::vector<std::int32_t> in(slices * n);
    // Values stay within -1000 to 1000, so no partial sum comes near the i32 limits and the
    // saturating sum equals the plain one below.
    for (auto& v : in) v = static_cast<std::int32_t>(rng() % 2001) - 1000;
    for (LvContractionMode mode : {LvContractionMode::LvMax, LvContractionMode::LvMin, LvContractionMode::LvAddSat}) {
      const auto out = run_reduce(reduce_record(ElementType::new_i32(1.0), mode, valid), in);
      for (std::uint64_t s = 0; s < slices; ++s) {
        // Starting from the identity of each mode gives the right expectation even when no element
        // is valid.
        std::int64_t want =
            mode == LvContractionMode::LvMax ? INT32_MIN : (mode == LvContractionMode::LvMin ? INT32_MAX : 0);
        for (std::uint64_t i = 0; i < valid; ++i) {
          const std::int32_t x = in[s * n + i];
          want = mode == LvContractionMode::LvMax   ? std::max<std::int64_t>(want, x)
                 : mode == LvContractionMode::LvMin ? std::min<std::int64_t>(want, x)
                                                    : want + x;
        }
        EXPECT_EQ(out[s * access_width()], want) << round << " " << s;
      }
    }
  }
}

TEST(LocalVectorReduceTree, GroupSumAndTexts) {
  const std::array<float, 4> group{1.0F, 2.0F, 3.0F, 4.0F};
  EXPECT_EQ(sum_group_f32(4, group), 10.0F);
  // Both calls panic on the size argument: 8 is above the allowed width and 0 is not a group.
  EXPECT_EQ(panic_text([&] { sum_group_f32(8, group); }), "assertion failed: group_size <= NUM_VE_FP_MAX_ACCESS_WIDTH");
  EXPECT_EQ(panic_text([&] { sum_group_f32(0, group); }), "assertion failed: size != 0");
  EXPECT_EQ(wire_debug(LvContractionMode::LvAddSat), "LvAddSat");
  LocalVectorReduceTree t = reduce_record(ElementKind::Float32, LvContractionMode::LvAddSat, 1);
  // The saturating sum is for integers and LvAdd for floats; this record and the next one swap
  // them, and both fail although the buffer is empty.
  EXPECT_EQ(error_text([&] { calculate(t, Buffer()); }), "unsupported contraction LvAddSat for element type f32");
  t = reduce_record(ElementType::new_i32(1.0), LvContractionMode::LvAdd, 1);
  EXPECT_TRUE(
      error_text([&] { calculate(t, Buffer()); }).starts_with("unsupported contraction LvAdd for element type i32"));
  BroadcastKind kind = BroadcastKind::Dim0Broadcast{1, 2, 3};
  EXPECT_EQ(wire_debug(kind), "Dim0Broadcast { num_dim0_axes: 1, num_dim1_axes: 2, num_dim0_chunk_axes: 3 }");
  // A default-constructed kind is Direct, so a record that never sets it gets no broadcast.
  EXPECT_EQ(wire_debug(BroadcastKind{}), "Direct");
}

}  // namespace
}  // namespace halcyte
