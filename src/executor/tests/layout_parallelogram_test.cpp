/*
 * Runs the ParallelogramSlice operator on lowered tensors and compares its bytes with windows cut
 * out by hand. Each Ho slice of the output keeps a run of rows from the same input slice, and the
 * starting row shifts from slice to slice. The first test fills an input with repeatable bytes,
 * runs the operator through a tensor map and rebuilds the expected buffer from the case's start
 * rows. The second runs mismatched or missing tensors and compares the exact error or panic text.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// N 1, Ho, Co 64 / Ho, H, C 2, W 3: random bytes in every stored cell.
Tensor parallelogram_input(std::uint64_t ho, std::uint64_t h, const ElementType& type, std::uint32_t seed) {
  // ho must divide 64, so that Ho x Co stays 64; the slice test's row arithmetic relies on that.
  Tensor t(TensorShape(LoweredActivationShape::new_hcw(1, ho, 64 / ho, h, 2, 3)), type);
  std::vector<std::uint8_t> bytes(t.size_in_bytes());
  std::mt19937 gen(seed);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(gen() & 0xFF);
  t.set_buffer(Buffer::from_vec(std::move(bytes)));
  return t;
}

// starts needs one entry per slice, and starts[i] + out_h must not exceed in_h: the expected bytes
// are cut with unchecked iterator arithmetic.
struct ParallelogramSliceCase {
  const char* name;
  ElementType type;
  std::uint64_t ho, in_h, out_h;
  bool upward;
  std::vector<std::uint64_t> starts;  // first kept row of each slice
};

TEST(LayoutParallelogramSlice, EverySliceKeepsItsWindowFromItsStartRow) {
  // With 11 rows in, the downward windows start at 0, 2, 4 and 6, so the last keeps rows 6 to 9
  // and no slice keeps row 10.
  const std::vector<ParallelogramSliceCase> cases = {
      {"downward, in 10 out 4", ElementType::new_i8(3, 0.5), 4, 10, 4, false, {0, 2, 4, 6}},
      {"upward, in 10 out 4", ElementType::new_u8(128, 0.5), 4, 10, 4, true, {3, 2, 1, 0}},
      {"downward, in 11 out 4", ElementKind::Float32, 4, 11, 4, false, {0, 2, 4, 6}},
      {"upward, in 11 out 4", ElementKind::Float16, 4, 11, 4, true, {3, 2, 1, 0}},
      {"overlapping rows", ElementKind::Float64, 2, 6, 4, false, {0, 2}},
      {"one slice upward", ElementType::new_i8(0, 1.0), 1, 5, 2, true, {0}},
      {"one slice downward", ElementType::new_i8(0, 1.0), 1, 5, 2, false, {0}},
      {"same height", ElementKind::Bfloat16, 4, 3, 3, true, {0, 0, 0, 0}},
  };
  for (const ParallelogramSliceCase& k : cases) {
    SCOPED_TRACE(k.name);
    TensorMap map;
    map.inner.emplace(ti(1), parallelogram_input(k.ho, k.in_h, k.type, 13));
    map.inner.emplace(ti(3),
                      Tensor(TensorShape(LoweredActivationShape::new_hcw(1, k.ho, 64 / k.ho, k.out_h, 2, 3)), k.type));
    const Tensor& in = map.inner.at(ti(1));
    const std::vector<std::uint8_t> before = elements<std::uint8_t>(in.buffer);
    // Index 99 has no tensor in the map, and the call must succeed regardless.
    const Buffer out =
        calculate_operator_option(OO::ParallelogramSlice{ti(1), ti(99), ti(3), k.upward}, TensorMapLookup(map));
    EXPECT_EQ(elements<std::uint8_t>(in.buffer), before);
    const std::uint64_t row = in.size_in_bytes() / (64 * k.in_h);  // bytes of C x aligned W
    const std::uint64_t co = 64 / k.ho;
    ASSERT_EQ(out.size(), 64 * k.out_h * row);
    std::vector<std::uint8_t> want;
    for (std::uint64_t i = 0; i < k.ho; ++i)
      for (std::uint64_t c = 0; c < co; ++c) {
        // Rows are stored Ho first, then Co, then H. With ho 4, co 16 and in_h 10, slice 1,
        // channel part 2 and start 2 give row (16 + 2) * 10 + 2 = 182.
        const auto first = before.begin() + static_cast<std::ptrdiff_t>(((i * co + c) * k.in_h + k.starts[i]) * row);
        want.insert(want.end(), first, first + static_cast<std::ptrdiff_t>(k.out_h * row));
      }
    EXPECT_TRUE(elements<std::uint8_t>(out) == want);
  }
}

TEST(LayoutParallelogramSlice, RefusesLayoutsItCannotMove) {
  TensorMap map;
  const auto add = [&map](std::uint64_t index, TensorShape shape, ElementType type) {
    Tensor t(std::move(shape), std::move(type));
    // Asking an Int4 tensor for its byte size panics, as a case below expects, so tensor 5 gets no
    // buffer; allocating one would end the test during setup.
    if (t.element_type.kind() != ElementKind::Int4) t.set_buffer(BufferMemory::allocate(t.size_in_bytes()));
    map.inner.insert_or_assign(ti(index), std::move(t));
  };
  const auto lowered = [](std::uint64_t ho, std::uint64_t h) {
    return TensorShape(LoweredActivationShape::new_hcw(1, ho, 64 / ho, h, 2, 3));
  };
  add(1, lowered(4, 4), ElementType::new_i8(0, 1.0));
  add(2, lowered(4, 6), ElementType::new_i8(0, 1.0));
  // Its 2 rows would fit in tensor 1's 4, which leaves the slice count, 8 against 4, as the
  // mismatch.
  add(3, lowered(8, 2), ElementType::new_i8(0, 1.0));
  add(4, TensorShape(LoweredActivationShape::new_hwc(1, 4, 16, 4, 3, 2)), ElementType::new_i8(0, 1.0));
  add(5, lowered(4, 4), ElementKind::Int4);
  add(6, TensorShape(UnlabeledShape{nd::Shape{64, 4}}), ElementKind::Float32);
  const struct {
    OperatorOption op;
    std::string want;
  } cases[] = {
      {OO::ParallelogramSlice{ti(1), ti(0), ti(2), true}, "error: parallelogram slice of 6 rows from 4 rows"},
      {OO::ParallelogramSlice{ti(1), ti(0), ti(3), true}, "error: parallelogram slice of 8 slices from 4 slices"},
      {OO::ParallelogramSlice{ti(4), ti(0), ti(1), true},
       "error: parallelogram layout should be N, Ho, Co, H, C, W: " + display(map.inner.at(ti(4)).shape)},
      {OO::ParallelogramSlice{ti(5), ti(0), ti(1), true}, "panic: size_in_bytes of i4 should not be used"},
      {OO::ParallelogramSlice{ti(6), ti(0), ti(1), true}, "error: unsupported shape"},
      {OO::ParallelogramSlice{ti(1), ti(0), ti(42), true}, "error: no tensor exists for 42"},
      {OO::ParallelogramSlice{ti(42), ti(0), ti(1), true}, "error: no tensor exists for 42"},
  };
  for (const auto& k : cases) EXPECT_EQ(outcome(k.op, map), k.want);
}

}  // namespace
}  // namespace halcyte
