/*
 * Checks two executor operators that move rows between the slices of a lowered N, Ho, Co, H, C, W
 * tensor: ParallelogramSlice keeps a window of rows from each slice, and ParallelogramCopy makes
 * slices taller with rows of neighbouring slices or with fill. The tests put tensors into a
 * TensorMap by index, run an operator on it and compare bytes, row names or error text with a
 * table. Every lowered shape has Ho times Co equal to 64, so sizes are worked out as 64 blocks of
 * H rows. The last tests cover operators whose work or memory is out of proportion to their
 * tensors.
 */
#include <gtest/gtest.h>

#include <algorithm>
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

// N 1, Ho, Co 64 / Ho, H, C, W: random bytes in every stored cell.
Tensor parallelogram_input(std::uint64_t ho, std::uint64_t h, const ElementType& type, std::uint32_t seed,
                           std::uint64_t c = 2, std::uint64_t w = 3) {
  // ho has to divide 64: 64 / ho is an integer division, and the callers count 64 blocks in the
  // sizes they work out.
  Tensor t(TensorShape(LoweredActivationShape::new_hcw(1, ho, 64 / ho, h, c, w)), type);
  // The size covers the alignment cells as well as the logical ones, so both get random bytes.
  // That lets a test tell alignment that was copied from alignment that was written as 0.
  std::vector<std::uint8_t> bytes(t.size_in_bytes());
  // A fixed seed gives the same bytes on every run, so a failing case can be repeated.
  std::mt19937 gen(seed);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(gen() & 0xFF);
  t.set_buffer(Buffer::from_vec(std::move(bytes)));
  return t;
}

TensorShape parallelogram_shape(std::uint64_t ho, std::uint64_t h, std::uint64_t c, std::uint64_t w) {
  return TensorShape(LoweredActivationShape::new_hcw(1, ho, 64 / ho, h, c, w));
}

// A zero-filled tensor (a packed Int4 one without data) under `index`.
void put_zeroed(TensorMap& map, std::uint64_t index, TensorShape shape, ElementType type) {
  Tensor t(std::move(shape), std::move(type));
  // Asking an Int4 tensor for its size in bytes panics, so the allocation is skipped for that
  // type. The panic is then left for the operator under test to raise, which one row of the
  // refusal table expects.
  if (t.element_type.kind() != ElementKind::Int4) t.set_buffer(BufferMemory::allocate(t.size_in_bytes()));
  // A tensor already stored under the index is replaced, where emplace would keep the old one.
  map.inner.insert_or_assign(ti(index), std::move(t));
}

// One run that cuts ho slices from in_h rows to out_h. starts needs an entry for each slice, and a
// start plus out_h must not pass in_h, or the expected bytes would run into the next block.
struct ParallelogramSliceCase {
  const char* name;
  ElementType type;
  std::uint64_t ho, in_h, out_h;
  bool upward;
  std::vector<std::uint64_t> starts;  // first kept row of each slice
  std::uint64_t c = 2, w = 3;
};

TEST(LayoutParallelogramSlice, EverySliceKeepsItsWindowFromItsStartRow) {
  // In the downward rows with several slices the start moves by (in_h - out_h) / (ho - 1), rounded
  // down. With 11 rows cut to 4 over 4 slices that is 7 / 3 = 2, so the windows begin at 0, 2, 4
  // and 6 and the last input row is in none of them. In the upward rows the last slice starts at
  // row 0.
  const std::vector<ParallelogramSliceCase> cases = {
      {"downward, in 10 out 4", ElementType::new_i8(3, 0.5), 4, 10, 4, false, {0, 2, 4, 6}},
      {"upward, in 10 out 4", ElementType::new_u8(128, 0.5), 4, 10, 4, true, {3, 2, 1, 0}},
      {"downward, in 11 out 4", ElementKind::Float32, 4, 11, 4, false, {0, 2, 4, 6}},
      {"upward, in 11 out 4", ElementKind::Float16, 4, 11, 4, true, {3, 2, 1, 0}},
      {"overlapping rows", ElementKind::Float64, 2, 6, 4, false, {0, 2}},
      {"one slice upward", ElementType::new_i8(0, 1.0), 1, 5, 2, true, {0}},
      {"one slice downward", ElementType::new_i8(0, 1.0), 1, 5, 2, false, {0}},
      {"same height", ElementKind::Bfloat16, 4, 3, 3, true, {0, 0, 0, 0}},
      {"a 56 x 56 map of 64 channels, in 14 out 7",
       ElementType::new_i8(3, 0.5),
       8,
       14,
       7,
       false,
       {0, 1, 2, 3, 4, 5, 6, 7},
       8,
       56},
  };
  for (const ParallelogramSliceCase& k : cases) {
    SCOPED_TRACE(k.name);
    TensorMap map;
    map.inner.emplace(ti(1), parallelogram_input(k.ho, k.in_h, k.type, 13, k.c, k.w));
    map.inner.emplace(
        ti(3), Tensor(TensorShape(LoweredActivationShape::new_hcw(1, k.ho, 64 / k.ho, k.out_h, k.c, k.w)), k.type));
    const Tensor& in = map.inner.at(ti(1));
    const std::vector<std::uint8_t> before = elements<std::uint8_t>(in.buffer);
    // The second index, 99, has no tensor in the map and the operator still has to succeed. The
    // rows and slices wanted are taken from the tensor at the third index, as the messages in the
    // refusal test show.
    const Buffer out =
        calculate_operator_option(OO::ParallelogramSlice{ti(1), ti(99), ti(3), k.upward}, TensorMapLookup(map));
    EXPECT_EQ(elements<std::uint8_t>(in.buffer), before);
    const std::uint64_t row = in.size_in_bytes() / (64 * k.in_h);  // bytes of C x aligned W
    const std::uint64_t co = 64 / k.ho;
    ASSERT_EQ(out.size(), 64 * k.out_h * row);
    std::vector<std::uint8_t> want;
    for (std::uint64_t i = 0; i < k.ho; ++i)
      for (std::uint64_t c = 0; c < co; ++c) {
        // Blocks are stored by Ho, then Co, then H. For slice 1, Co 0 of the first case this is
        // row (1 * 16 + 0) * 10 + 2 = 162, the third row of block 16.
        const auto first = before.begin() + static_cast<std::ptrdiff_t>(((i * co + c) * k.in_h + k.starts[i]) * row);
        want.insert(want.end(), first, first + static_cast<std::ptrdiff_t>(k.out_h * row));
      }
    EXPECT_TRUE(elements<std::uint8_t>(out) == want);
  }
}

TEST(LayoutParallelogramSlice, RefusesLayoutsItCannotMove) {
  TensorMap map;
  const auto add = [&map](std::uint64_t index, TensorShape shape, ElementType type) {
    put_zeroed(map, index, std::move(shape), std::move(type));
  };
  // H is the only size that differs between these shapes besides Ho, so a refusal comes from one
  // of those two or from the layout or type set explicitly below.
  const auto lowered = [](std::uint64_t ho, std::uint64_t h) { return parallelogram_shape(ho, h, 2, 3); };
  add(1, lowered(4, 4), ElementType::new_i8(0, 1.0));
  add(2, lowered(4, 6), ElementType::new_i8(0, 1.0));
  add(3, lowered(8, 2), ElementType::new_i8(0, 1.0));
  add(4, TensorShape(LoweredActivationShape::new_hwc(1, 4, 16, 4, 3, 2)), ElementType::new_i8(0, 1.0));
  add(5, lowered(4, 4), ElementKind::Int4);
  add(6, TensorShape(UnlabeledShape{nd::Shape{64, 4}}), ElementKind::Float32);
  // The first two rows ask for more than the input has: 6 rows from 4, then 8 slices from 4. The
  // others fail on the input's axis order, its element type, its unlabeled shape, or an index that
  // is not in the map.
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

// Each output row of a ParallelogramCopy, named by what it holds: "s1r2"
// for row 2 of input slice 1 (alignment cells stored 0), "0" for stored
// zeros, "zp" for the zero point in every cell; one text per output slice,
// the same for every Co block or "mixed".
std::vector<std::string> copied_rows(const Tensor& in, const Buffer& out, std::uint64_t ho, std::uint64_t h,
                                     std::uint64_t hout, std::uint8_t zp) {
  const std::uint64_t co_count = 64 / ho;
  // Taken from the input but also used to step through the output, so both must have the same C
  // and aligned W. The cells are u8, which makes a byte count a cell count as well.
  const std::uint64_t row = in.size_in_bytes() / (64 * h);
  const std::uint64_t w = 5;  // logical W; the rest of a row is alignment
  const std::vector<std::uint8_t> src = elements<std::uint8_t>(in.buffer);
  const std::vector<std::uint8_t> got = elements<std::uint8_t>(out);
  const auto name_row = [&](std::uint64_t co, const std::uint8_t* r) -> std::string {
    // The two fill tests come first and cover the whole row, alignment included. A row with zero
    // points in its logical cells and 0 in its alignment would therefore not be named "zp".
    if (std::all_of(r, r + row, [](std::uint8_t b) { return b == 0; })) return "0";
    if (std::all_of(r, r + row, [zp](std::uint8_t b) { return b == zp; })) return "zp";
    if (!std::all_of(r + w, r + row, [](std::uint8_t b) { return b == 0; })) return "?";
    // Only rows of the same Co block are searched, so a row that landed in another block gives
    // "?". The comparison stops at the logical width because the input's alignment bytes are
    // random while the output's have to be 0.
    for (std::uint64_t sl = 0; sl < ho; ++sl)
      for (std::uint64_t rr = 0; rr < h; ++rr)
        if (std::equal(r, r + w, src.begin() + static_cast<std::ptrdiff_t>(((sl * co_count + co) * h + rr) * row)))
          return "s" + std::to_string(sl) + "r" + std::to_string(rr);
    return "?";
  };
  std::vector<std::string> slices;
  for (std::uint64_t sl = 0; sl < ho; ++sl) {
    std::string first;
    for (std::uint64_t co = 0; co < co_count; ++co) {
      std::string text;
      for (std::uint64_t r = 0; r < hout; ++r)
        text += (r ? " " : "") + name_row(co, got.data() + ((sl * co_count + co) * hout + r) * row);
      if (co == 0) first = text;
      // Once a block differs the text becomes "mixed" and stays so, since no row text can equal
      // that word.
      if (text != first) first = "mixed";
    }
    slices.push_back(first);
  }
  return slices;
}

// One run that grows ho slices of h rows to hout rows, with v as the operator's valid height.
// slices holds one expected text for each output slice, in the form copied_rows returns.
struct ParallelogramCopyCase {
  const char* name;
  std::uint64_t ho, h, v, hout;
  std::vector<std::string> slices;
};

TEST(LayoutParallelogramCopy, TheBandsMoveAsTheTableSays) {
  // When v is below h, new rows go on top and missing ones are stored as 0; otherwise they go
  // below and the last slice is filled with the zero point. In the four-slice case h - v is 2, so
  // slice i gets the last 2 * i rows of the slices before it: slice 3 starts with s1r2 s1r3 and
  // all of slice 2. Its input rows stay at the bottom, after 10 - 4 = 6 others.
  const std::vector<ParallelogramCopyCase> cases = {
      {"rows on top, d 2", 2, 3, 1, 5, {"0 0 s0r0 s0r1 s0r2", "s0r1 s0r2 s1r0 s1r1 s1r2"}},
      {"rows on top, four slices",
       4,
       4,
       2,
       10,
       {"0 0 0 0 0 0 s0r0 s0r1 s0r2 s0r3", "0 0 0 0 s0r2 s0r3 s1r0 s1r1 s1r2 s1r3",
        "0 0 s1r0 s1r1 s1r2 s1r3 s2r0 s2r1 s2r2 s2r3", "s1r2 s1r3 s2r0 s2r1 s2r2 s2r3 s3r0 s3r1 s3r2 s3r3"}},
      {"rows below, d 2", 2, 4, 6, 6, {"s0r0 s0r1 s0r2 s0r3 s1r0 s1r1", "s1r0 s1r1 s1r2 s1r3 zp zp"}},
      {"rows below, d past the slice", 2, 1, 4, 4, {"s0r0 s1r0 zp zp", "s1r0 zp zp zp"}},
      {"rows below, band overlaps its source",
       4,
       1,
       4,
       10,
       {"s0r0 s1r0 0 0 0 0 0 0 0 0", "s1r0 s2r0 0 0 zp 0 0 0 0 0", "s2r0 s3r0 zp zp zp zp zp zp zp zp",
        "s3r0 zp zp zp zp zp zp zp zp zp"}},
      {"valid height equal", 2, 2, 2, 3, {"s0r0 s0r1 0", "s1r0 s1r1 zp"}},
      {"one slice on top", 1, 2, 1, 4, {"0 0 s0r0 s0r1"}},
      {"one slice below", 1, 2, 3, 4, {"s0r0 s0r1 zp zp"}},
  };
  for (const ParallelogramCopyCase& k : cases) {
    SCOPED_TRACE(k.name);
    // The zero point must match the 128 passed to copied_rows below. It also has to differ from 0,
    // or "zp" and "0" could not be told apart.
    const ElementType u8 = ElementType::new_u8(128, 0.5);
    TensorMap map;
    map.inner.emplace(ti(1), parallelogram_input(k.ho, k.h, u8, 17, 1, 5));
    map.inner.emplace(ti(2),
                      Tensor(TensorShape(LoweredActivationShape::new_hcw(1, k.ho, 64 / k.ho, k.hout, 1, 5)), u8));
    const Tensor& in = map.inner.at(ti(1));
    const std::vector<std::uint8_t> before = elements<std::uint8_t>(in.buffer);
    const Buffer out = calculate_operator_option(OO::ParallelogramCopy{ti(1), ti(2), k.v}, TensorMapLookup(map));
    EXPECT_EQ(elements<std::uint8_t>(in.buffer), before);
    EXPECT_EQ(copied_rows(in, out, k.ho, k.h, k.hout, 128), k.slices);
  }
}

TEST(LayoutParallelogramCopy, RefusesTypesAndHeightsItCannotMove) {
  TensorMap map;
  const auto add = [&map](std::uint64_t index, TensorShape shape, ElementType type) {
    put_zeroed(map, index, std::move(shape), std::move(type));
  };
  const auto lowered = [](std::uint64_t ho, std::uint64_t h) { return parallelogram_shape(ho, h, 1, 5); };
  // The heights are chosen around the smallest output that fits, h + (ho - 1) * |h - v|. For valid
  // height 2 that is 4 + 3 * 2 = 10, so 9 rows are one too few; for valid height 4 it is 4, so 3
  // rows fail.
  add(1, lowered(4, 4), ElementType::new_u8(1, 1.0));
  add(2, lowered(4, 9), ElementType::new_u8(1, 1.0));
  add(3, lowered(4, 3), ElementType::new_u8(1, 1.0));
  add(4, lowered(4, 4), ElementKind::Float32);
  add(5, lowered(4, 4), ElementType::unit_scale_i32());
  const struct {
    OperatorOption op;
    std::string want;
  } cases[] = {
      {OO::ParallelogramCopy{ti(1), ti(2), 2},
       "error: parallelogram copy to 9 rows from 4 slices of 4 rows with valid "
       "height 2"},
      {OO::ParallelogramCopy{ti(1), ti(3), 4},
       "error: parallelogram copy to 3 rows from 4 slices of 4 rows with valid "
       "height 4"},
      {OO::ParallelogramCopy{ti(4), ti(1), 4}, "panic: assertion failed: self.is_per_tensor_quantized()"},
      {OO::ParallelogramCopy{ti(1), ti(42), 4}, "error: no tensor exists for 42"},
  };
  for (const auto& k : cases) EXPECT_EQ(outcome(k.op, map), k.want);
  // The output has the 4 rows that valid height 4 needs, so the element type is what stops this
  // one. Only the start of the message is compared.
  EXPECT_TRUE(outcome(OO::ParallelogramCopy{ti(5), ti(1), 4}, map).starts_with("panic: Int32"));
}

}  // namespace
}  // namespace halcyte

#include "executor/tests/budget_rows.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// 64 slices of `h` rows of C `c`, W `w`: Ho 8 x Co 8, or Ho 64 x Co 1.
Tensor parallelogram_tensor(std::uint64_t ho, std::uint64_t h, std::uint64_t c, std::uint64_t w) {
  // No buffer is set, so the tensor carries just its shape and type.
  return Tensor(parallelogram_shape(ho, h, c, w), ElementType::new_i8(0, 0.5));
}

TEST(LayoutParallelogramCopy, TheBudgetRefusesAnOutputOfOtherSlicesAndAdmitsRealLayers) {
  // The refused row grows 64 blocks of 64 x 64 to 1024 rows, which is 2^28 elements. Twice that
  // plus the 2^18 elements of the input gives the 537133056 in the message. The grown map fits
  // exactly: 7 rows plus 7 steps of one row make 14.
  const std::vector<BudgetRow> rows = {
      {"1024 rows of 64 x 64 for 64 slices whose output rows are of one element",
       OO::ParallelogramCopy{ti(1), ti(2), 1},
       {{1, parallelogram_tensor(8, 1, 64, 64)}, {2, parallelogram_tensor(64, 1024, 1, 1)}},
       "would do 537133056 element operations where its tensors call for"},
      {"a 56 x 56 map of 64 channels grown by a band of one row a slice",
       OO::ParallelogramCopy{ti(1), ti(2), 6},
       {{1, parallelogram_tensor(8, 7, 8, 56)}, {2, parallelogram_tensor(8, 14, 8, 56)}},
       ""},
      {"the rows of a 56 x 56 map of 64 channels cut back",
       OO::ParallelogramSlice{ti(1), ti(0), ti(2), false},
       {{1, parallelogram_tensor(8, 14, 8, 56)}, {2, parallelogram_tensor(8, 7, 8, 56)}},
       ""},
  };
  expect_budget_rows(rows);
}

TEST(LayoutParallelogramCopy, AGrownInputItsOutputCannotHoldIsRefusedFirst) {
  TensorMap map;
  put_zeroed(map, 1, parallelogram_shape(8, 1, 64, 64), ElementType::new_i8(0, 0.5));
  map.inner.emplace(ti(2), parallelogram_tensor(64, 64, 1, 1));
  const std::string ending = outcome(OO::ParallelogramCopy{ti(1), ti(2), 1}, TensorMapLookup(map));
  // The input's 64 blocks of 64 x 64 bytes grown to 64 rows come to 16777216 B. The output
  // declares 64 blocks of 64 rows in 131072 B, which is 32 B a row for a single logical element,
  // because W is aligned.
  EXPECT_TRUE(ending == "error: parallelogram copy of " + display(map.inner.at(ti(1)).shape) +
                            " to 64 rows gives 16777216 B, more than the 131072 B of " +
                            display(map.inner.at(ti(2)).shape))
      << ending.substr(0, 300);
}

}  // namespace
}  // namespace halcyte
