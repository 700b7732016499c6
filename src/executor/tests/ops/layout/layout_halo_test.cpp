/*
 * Runs LowLevelPad, LowLevelMask and LowLevelTrim through calculate_operator_option and compares
 * the result with a plain rule worked out cell by cell in the test itself. Seeded random bytes go
 * in through a TensorMap, and HaloDims turns the storage shape into the strides that the pad loop
 * and the first mask loop index with. Pad and mask see the slices along Ho as one run of merged
 * rows, where row r of slice s has the number s * h + r. Further tests pin the texts of errors and
 * panics, and the last one passes its rows to expect_budget_rows.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// A lowered activation N 1, Ho, Co 64 / Ho, H, C, W holding random bytes in
// every stored cell (alignment cells included).
Tensor halo_input(std::uint64_t ho, std::uint64_t h, std::uint64_t c, std::uint64_t w, const ElementType& type,
                  std::uint32_t seed) {
  // The division is an integer one, so ho has to divide 64 for Ho * Co to come to 64: ho 8 gives
  // Co 8, ho 4 gives Co 16 and ho 1 gives Co 64.
  Tensor t(TensorShape(LoweredActivationShape::new_hcw(1, ho, 64 / ho, h, c, w)), type);
  std::vector<std::uint8_t> bytes(t.size_in_bytes());
  // The standard fixes the sequence mt19937 gives for a seed, so a failing case sees the same
  // bytes on the next run.
  std::mt19937 gen(seed);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(gen() & 0xFF);
  t.set_buffer(Buffer::from_vec(std::move(bytes)));
  return t;
}

std::vector<std::uint8_t> halo_bytes(const Buffer& b) { return elements<std::uint8_t>(b); }

// Dims of a lowered activation's storage as [outer, slices, between, rows,
// inner bytes].
struct HaloDims {
  // Byte x of row r lies at ((s * between + b) * rows + r) * inner + x. The first three fields are
  // counts and inner is in bytes. The outer size has no field, so the formula covers a single
  // image.
  std::uint64_t slices, between, rows, inner;
  // width is the bytes of one stored cell, while w and aligned_w count cells, so a byte offset is
  // divided by width before it is compared with them. With width 4, w 5 and an aligned_w of 8,
  // bytes 20 to 31 of each 32 would be alignment.
  std::uint64_t width, w, aligned_w;
  // Whether byte x of a row lies in an alignment cell of W.
  bool alignment(std::uint64_t x) const { return (x / width) % aligned_w >= w; }
};
HaloDims halo_dims(const Tensor& t) {
  const nd::Shape s = t.shape.sizes();
  // Total bytes over stored cells gives the bytes per cell, so the same loops serve one-byte and
  // eight-byte types.
  const std::uint64_t width = t.size_in_bytes() / t.shape.storage_volume();
  // s[0], the outer size, is dropped, which is right only for tensors with N 1 such as halo_input
  // makes.
  return {s[1], s[2], s[3], s[4] * s[5] * width, width, t.shape.logical_sizes()[5], s[5]};
}

// One pad run: ho slices of h rows, each slice growing by top rows before and bottom rows after.
// fill has to hold exactly one element's bytes, because the check repeats it along the row by its
// length.
struct HaloPadCase {
  const char* name;
  ElementType type;
  std::uint64_t ho, h, top, bottom;
  std::vector<std::uint8_t> fill;  // the pad value's bytes
  std::uint64_t c = 2, w = 5;
};

TEST(LayoutHaloPad, EveryRowHoldsTheHaloRuleAcrossWidthsAndMargins) {
  // Quantized types pad with their zero point: -3 in one byte is 0xFD, and -2 in double i4 is the
  // pattern E in both halves, 0xEE. The float and raw types pad with zero bytes. Margins of 5 and
  // 4 exceed the 3 rows of a slice, so the top margin of slice 2 draws on slices 0 and 1 together.
  const std::vector<HaloPadCase> cases = {
      {"i8 zero point -3", ElementType::new_i8(-3, 0.5), 8, 3, 1, 1, {0xFD}},
      {"u8 zero point 128, top only", ElementType::new_u8(128, 0.5), 8, 3, 2, 0, {0x80}},
      {"bf16, bottom only", ElementKind::Bfloat16, 8, 3, 0, 2, {0, 0}},
      {"f32, margins taller than a slice", ElementKind::Float32, 8, 3, 5, 4, {0, 0, 0, 0}},
      {"f64", ElementKind::Float64, 4, 2, 1, 3, std::vector<std::uint8_t>(8, 0)},
      {"raw i64", ElementKind::RawInt64, 4, 2, 2, 2, std::vector<std::uint8_t>(8, 0)},
      {"double i4 zero point -2", ElementType::new_double_i4(-2, 0.5), 8, 2, 1, 1, {0xEE}},
      {"one slice: only pad rows", ElementType::new_i8(5, 0.5), 1, 3, 2, 1, {0x05}},
      {"a 56 x 56 map of 64 channels, a halo row each side", ElementType::new_i8(-3, 0.5), 8, 7, 1, 1, {0xFD}, 8, 56},
  };
  for (const HaloPadCase& k : cases) {
    SCOPED_TRACE(k.name);
    TensorMap map;
    map.inner.emplace(ti(1), halo_input(k.ho, k.h, k.c, k.w, k.type, 7));
    const Tensor& in = map.inner.at(ti(1));
    // Serves twice: as the source of the expected rows, and to show that the pad leaves its input
    // unchanged.
    const std::vector<std::uint8_t> before = halo_bytes(in.buffer);
    // The map holds no tensor under ti(2), so no declared output limits the margins in these
    // cases.
    const Buffer out = calculate_operator_option(OO::LowLevelPad{ti(1), ti(2), k.top, k.bottom}, TensorMapLookup(map));
    EXPECT_EQ(halo_bytes(in.buffer), before);
    const HaloDims d = halo_dims(in);
    const std::uint64_t rows = k.top + k.h + k.bottom;
    // A wrong size has to end the test here, because the loops below index got without a bounds
    // check.
    ASSERT_EQ(out.size(), d.slices * d.between * rows * d.inner);
    const std::vector<std::uint8_t> got = halo_bytes(out);
    std::uint64_t mismatches = 0;
    // g is the merged row that a stored row must show. With h 3 and top 1, row 0 of slice 1 gives
    // g = 3 - 1 = 2, the last row of slice 0, while row 0 of slice 0 gives -1 and takes the fill.
    // The subtraction is done in signed integers because a top margin takes g below zero.
    for (std::uint64_t s = 0; s < d.slices; ++s)
      for (std::uint64_t b = 0; b < d.between; ++b)
        for (std::uint64_t r = 0; r < rows; ++r) {
          // Row r of slice s holds G[s*h - top + r].
          const auto g = static_cast<std::int64_t>(s * k.h + r) - static_cast<std::int64_t>(k.top);
          for (std::uint64_t x = 0; x < d.inner; ++x) {
            std::uint8_t want = k.fill[x % k.fill.size()];
            // The pad re-lays the rows out: their alignment cells hold
            // stored zeros.
            if (d.alignment(x)) want = 0;
            // A g outside 0 to slices * h - 1 has no source row and keeps the fill. Otherwise gs
            // and gr split g back into slice and row, and b stays as it is, since rows move along
            // Ho only.
            if (g >= 0 && g < static_cast<std::int64_t>(d.slices * k.h) && !d.alignment(x)) {
              const auto gs = static_cast<std::uint64_t>(g) / k.h;
              const auto gr = static_cast<std::uint64_t>(g) % k.h;
              want = before[((gs * d.between + b) * k.h + gr) * d.inner + x];
            }
            // The offset into the result steps by the padded count rows, where the source offset
            // above steps by k.h. Mismatches are summed and checked once per case, so a broken
            // rule gives one failure and not one per byte.
            mismatches += got[((s * d.between + b) * rows + r) * d.inner + x] != want;
          }
        }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST(LayoutHaloPad, NoMarginsLeavesEveryTensorAlone) {
  // Before any test: an Int4 tensor of a shape the pad would refuse passes.
  TensorMap map;
  map.inner.emplace(ti(1), Tensor(TensorShape(UnlabeledShape{nd::Shape{3, 2}}), ElementType::new_i4(0, 1.0)));
  map.inner.at(ti(1)).set_buffer(Buffer::from_vec(std::vector<std::uint8_t>{0x12, 0x34, 0x56}));
  const Buffer out = calculate_operator_option(OO::LowLevelPad{ti(1), ti(2), 0, 0}, TensorMapLookup(map));
  // Shared memory shows that the input's own buffer comes back. An i4 pad with a margin panics in
  // the refusal test below, so zero margins have to be settled ahead of the type and shape checks.
  EXPECT_TRUE(shares_memory(out, map.inner.at(ti(1)).buffer));
}

TEST(LayoutHaloPad, BothContainersGiveTheSameBytes) {
  const Tensor in = halo_input(8, 3, 1, 5, ElementType::new_i8(1, 0.5), 3);
  TensorMap map;
  map.inner.emplace(ti(1), in);
  TensorHashMap hashed;
  hashed.emplace(ti(1), in);
  // Both maps start from the same tensor and the same op is used, so only the kind of lookup
  // differs between the two runs.
  const OO op = OO::LowLevelPad{ti(1), ti(2), 2, 1};
  EXPECT_EQ(halo_bytes(calculate_operator_option(op, TensorMapLookup(map))),
            halo_bytes(calculate_operator_option(op, TensorHashMapLookup(hashed))));
}

// offset and size count merged rows, not rows of one slice, and the run is half open: it covers
// offset up to but not including offset + size.
struct HaloMaskCase {
  const char* name;
  ElementType type;
  std::uint64_t offset, size;
  std::vector<std::uint8_t> fill;
};

TEST(LayoutHaloMask, TheMergedRowRunHoldsTheFillValue) {
  // 8 slices of 3 rows: 24 merged rows.
  const std::vector<HaloMaskCase> cases = {
      {"across a slice boundary", ElementType::new_i8(-3, 0.5), 2, 3, {0xFD}},
      {"u8 zero point 128", ElementType::new_u8(128, 0.5), 5, 1, {0x80}},
      {"every row", ElementKind::Float32, 0, 24, {0, 0, 0, 0}},
      {"the last row", ElementKind::Float16, 23, 1, {0, 0}},
      {"raw i32 fills 0", ElementKind::RawInt32, 4, 7, {0, 0, 0, 0}},
      {"double i4 both halves", ElementType::new_double_i4(3, 0.5), 0, 4, {0x33}},
      {"i4 decoded saturates", ElementType::new_i4_decoded(7, 0.5), 9, 2, {0x07}},
      {"nothing", ElementType::new_i8(9, 0.5), 24, 0, {0x09}},
  };
  for (const HaloMaskCase& k : cases) {
    SCOPED_TRACE(k.name);
    TensorMap map;
    map.inner.emplace(ti(1), halo_input(8, 3, 2, 5, k.type, 11));
    const Tensor& in = map.inner.at(ti(1));
    const std::vector<std::uint8_t> before = halo_bytes(in.buffer);
    const Buffer out =
        calculate_operator_option(OO::LowLevelMask{ti(1), ti(2), k.offset, k.size}, TensorMapLookup(map));
    EXPECT_EQ(halo_bytes(in.buffer), before);
    const HaloDims d = halo_dims(in);
    const std::vector<std::uint8_t> got = halo_bytes(out);
    // A mask keeps the shape, so one offset serves both the result and the input in the loop
    // below.
    ASSERT_EQ(got.size(), before.size());
    std::uint64_t mismatches = 0;
    for (std::uint64_t s = 0; s < d.slices; ++s)
      for (std::uint64_t b = 0; b < d.between; ++b)
        for (std::uint64_t r = 0; r < d.rows; ++r) {
          const std::uint64_t m = s * d.rows + r;
          const bool masked = m >= k.offset && m < k.offset + k.size;
          // A masked row takes the fill over its whole length, alignment cells included, whereas
          // the pad sets those cells to zero. Rows outside the run keep all their bytes, alignment
          // cells too.
          for (std::uint64_t x = 0; x < d.inner; ++x) {
            const std::uint64_t at = ((s * d.between + b) * d.rows + r) * d.inner + x;
            mismatches += got[at] != (masked ? k.fill[x % k.fill.size()] : before[at]);
          }
        }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST(LayoutHaloMask, EveryImageOfABatchTakesTheRunAndKeepsItsOtherRows) {
  // N 2 x Ho 4 x Co 8 slices of 3 rows: the run repeats in both images.
  const ElementType type = ElementType::new_i8(-3, 0.5);
  // halo_input fixes N at 1 and HaloDims has no outer size, so this test builds its own tensor and
  // does its own indexing.
  Tensor in(TensorShape(LoweredActivationShape::new_hcw(2, 4, 8, 3, 2, 5)), type);
  std::vector<std::uint8_t> bytes(in.size_in_bytes());
  std::mt19937 gen(5);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(gen() & 0xFF);
  in.set_buffer(Buffer::from_vec(bytes));
  TensorMap map;
  map.inner.emplace(ti(1), std::move(in));
  // An image has 4 * 3 = 12 merged rows. The run 2+7 takes the last row of slice 0 and all of
  // slices 1 and 2, and 0+12 fills the whole image.
  const struct { std::uint64_t offset, size; } runs[] = {{0, 1}, {2, 7}, {11, 1}, {0, 12}};
  for (const auto& k : runs) {
    SCOPED_TRACE(fmt::format("rows {}+{}", k.offset, k.size));
    const std::vector<std::uint8_t> got =
        halo_bytes(calculate_operator_option(OO::LowLevelMask{ti(1), ti(2), k.offset, k.size}, TensorMapLookup(map)));
    ASSERT_EQ(got.size(), bytes.size());
    // [N 2, Ho 4, Co 8, H 3, row bytes]: merged row m of an image is h + 3 ho.
    const std::uint64_t row = bytes.size() / (2 * 4 * 8 * 3);
    std::uint64_t mismatches = 0;
    for (std::uint64_t at = 0; at < bytes.size(); ++at) {
      const std::uint64_t r = at / row;
      // r numbers the stored rows of the whole buffer. r / 24 gives N and Ho together and % 4
      // drops N, so the count starts again in the second image: r 50 gives 2 * 3 + 2 = 8, and r
      // 96, the first row of image 1, gives 0.
      const std::uint64_t m = (r / (8 * 3)) % 4 * 3 + r % 3;
      mismatches += got[at] != (m >= k.offset && m < k.offset + k.size ? 0xFD : bytes[at]);
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

// C 3 in the slice, W 2 in the tail aligned to 4: element (c, w) at 4c + w.
TensorShape trim_projection() {
  // Each of the 3 C rows takes 4 stored cells, of which 2 are real, so the buffer has 12 cells.
  return TensorShape(ProjectionShape::from_buffer_shape(
      BufferShape{TaggedShape{}, shape_fixtures::tagged({{"C", 3}}), shape_fixtures::tagged({{"W", 2}}), 4}));
}

// Indexes of axis from valid onwards are the ones replaced by value. trimmed lists the buffer
// offsets this reaches, and q is what they must hold after quantizing.
struct HaloTrimCase {
  const char* name;
  const char* axis;
  std::uint64_t valid;
  float value;
  std::vector<std::uint64_t> trimmed;  // offsets that take q
  std::int8_t q;
};

TEST(LayoutHaloTrim, TheRegionPastTheValidSizeTakesTheQuantizedValue) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Zero point -3, scale 0.5.
  const std::vector<HaloTrimCase> cases = {
      {"W from 1", "W", 1, 1.0F, {1, 5, 9}, -1},
      {"C from 2, +inf", "C", 2, inf, {8, 9}, 127},
      {"C from 0, -inf", "C", 0, -inf, {0, 1, 4, 5, 8, 9}, -128},
      {"NaN gives the zero point", "W", 0, std::numeric_limits<float>::quiet_NaN(), {0, 1, 4, 5, 8, 9}, -3},
      {"far out of range clamps", "W", 1, -1e6F, {1, 5, 9}, -128},
      {"valid size at the axis end", "W", 2, 1.0F, {}, 0},
      {"valid size past the axis end", "C", 7, 1.0F, {}, 0},
  };
  for (const HaloTrimCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::int8_t> values(12);
    // The values 40 to 51 differ from every q in the table, so a cell trimmed by mistake or left
    // alone by mistake shows up.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int8_t>(40 + i);
    TensorMap map;
    map.inner.emplace(ti(1),
                      Tensor::with_buffer(trim_projection(), ElementType::new_i8(-3, 0.5), Buffer::from_vec(values)));
    const OO op =
        OO::LowLevelTrim{ti(1), ti(2), AxisTag::make_label(AxisTagLabel(std::string(k.axis))), k.valid, k.value};
    std::vector<std::int8_t> want = values;
    for (const std::uint64_t at : k.trimmed) want[at] = k.q;
    EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(op, TensorMapLookup(map))), want);
    // The input has to keep its values, so a trim that changes cells must write them to another
    // buffer.
    EXPECT_EQ(elements<std::int8_t>(map.inner.at(ti(1)).buffer), values);
  }
}

TEST(LayoutHaloTrim, ALoweredActivationIsProjectedForTheValidSize) {
  // The projection is built for W = valid size, so W has nothing past it;
  // H is split into H/o and H/i there and is no logical axis of its own.
  TensorMap map;
  map.inner.emplace(ti(1), halo_input(8, 2, 1, 5, ElementType::new_i8(0, 1.0), 5));
  const Tensor& in = map.inner.at(ti(1));
  const auto trim = [&map](const char* axis, std::uint64_t valid) {
    return OO::LowLevelTrim{ti(1), ti(2), AxisTag::make_label(AxisTagLabel(std::string(axis))), valid, 100.0F};
  };
  // The logical W is 5, so a valid size of 3 might be expected to change two columns, yet the
  // input's own buffer comes back.
  EXPECT_TRUE(shares_memory(calculate_operator_option(trim("W", 3), TensorMapLookup(map)), in.buffer));
  EXPECT_EQ(outcome(trim("H", 3), map), "error: trim axis H is not in " + display(in.shape));
}

TEST(LayoutHaloOps, RefusalsAndErrorsKeepTheirTextsAndOrder) {
  TensorMap map;
  const auto add = [&map](std::uint64_t index, Tensor t) { map.inner.insert_or_assign(ti(index), std::move(t)); };
  const TensorShape lowered(LoweredActivationShape::new_hcw(1, 8, 8, 3, 1, 5));
  // The cases below compare only the text of the outcome, so what these buffers hold plays no
  // part.
  const auto zeros = [](TensorShape shape, ElementType type) {
    Tensor t(std::move(shape), std::move(type));
    t.set_buffer(BufferMemory::allocate(t.size_in_bytes()));
    return t;
  };
  // Tensors 1 and 4 are both i4 but differ in shape, which pins the order of the mask's checks:
  // the lowered one stops on its type, while the [64, 2] one is refused for its shape first.
  add(1, zeros(lowered, ElementType::new_i4(0, 1.0)));
  add(2, zeros(lowered, ElementKind::Float8e4m3));
  add(3, zeros(lowered, ElementKind::RawInt8));
  add(4, zeros(TensorShape(UnlabeledShape{nd::Shape{64, 2}}), ElementType::new_i4(0, 1.0)));
  add(5, zeros(TensorShape(UnlabeledShape{nd::Shape{64, 2}}), ElementKind::Float32));
  add(6, zeros(TensorShape(UnlabeledShape{nd::Shape{3, 5}}), ElementKind::Float32));
  add(7, zeros(lowered, ElementType::new_i8(0, 1.0)));
  add(8, zeros(lowered, ElementKind::Float32));
  add(9, zeros(trim_projection(), ElementType::new_i8(0, 1.0)));
  // Declared outputs: room for one extra row of each slice, and none.
  add(10, Tensor(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 4, 1, 5)), ElementType::new_i8(0, 1.0)));
  // This output has the input's own 3 rows per slice, so even one margin row is too many. Tensor
  // 10 has 4, and margins of 1 and 1 would need 5.
  add(11, Tensor(lowered, ElementType::new_i8(0, 1.0)));
  const AxisTag w = AxisTag::make_label(AxisTagLabel(std::string("W")));
  const AxisTag g = AxisTag::make_label(AxisTagLabel(std::string("G")));
  // The map has no entry 0, so cases with ti(0) run without a declared output. The refusal for
  // tensor 5 prints the padded shape, 2 + 1 + 2 = 5. Two margins of 2^62 add up to 2^63, which
  // still fits in 64 bits, but that many rows times 8 slices does not. Mask 23+2 ends at 25, past
  // the 24 merged rows, and 25+0 already starts past them.
  const struct {
    OperatorOption op;
    std::string want;
  } cases[] = {
      {OO::LowLevelPad{ti(1), ti(0), 1, 0}, "panic: not implemented: low_level_pad for i4"},
      {OO::LowLevelPad{ti(2), ti(0), 1, 0}, "panic: not yet implemented"},
      {OO::LowLevelPad{ti(3), ti(0), 0, 1}, "panic: not yet implemented"},
      {OO::LowLevelPad{ti(5), ti(0), 1, 2}, "error: unsuppoorted tensor shape([64, 5])"},
      {OO::LowLevelPad{ti(6), ti(0), 1, 0}, "error: cannot find slice_outermost_axis in [3, 5]"},
      {OO::LowLevelPad{ti(7), ti(0), std::uint64_t{1} << 63, 0},
       "error: padding (9223372036854775808, 0) out of range for " + display(lowered)},
      {OO::LowLevelPad{ti(42), ti(0), 1, 0}, "error: no tensor exists for 42"},
      // Margins from the model file may not ask for more than the output
      // holds, nor for a size past 64 bits when no output is declared.
      {OO::LowLevelPad{ti(7), ti(10), std::uint64_t{1} << 40, 0},
       "error: padding (1099511627776, 0) out of range for " + display(lowered)},
      {OO::LowLevelPad{ti(7), ti(10), 1, 1}, "error: padding (1, 1) out of range for " + display(lowered)},
      {OO::LowLevelPad{ti(7), ti(11), 0, 1}, "error: padding (0, 1) out of range for " + display(lowered)},
      {OO::LowLevelPad{ti(7), ti(0), std::uint64_t{1} << 62, std::uint64_t{1} << 62},
       "error: padding (4611686018427387904, 4611686018427387904) out of range for " + display(lowered)},
      {OO::LowLevelMask{ti(1), ti(0), 0, 1}, "panic: not implemented: low_level_mask for i4"},
      {OO::LowLevelMask{ti(4), ti(0), 0, 1}, "error: unsuppoorted tensor shape([64, 2])"},
      {OO::LowLevelMask{ti(2), ti(0), 0, 1}, "panic: not yet implemented"},
      {OO::LowLevelMask{ti(7), ti(0), 23, 2},
       "error: mask rows 23..23+2 out of range for 24 merged rows of " + display(lowered)},
      {OO::LowLevelMask{ti(7), ti(0), 25, 0},
       "error: mask rows 25..25+0 out of range for 24 merged rows of " + display(lowered)},
      {OO::LowLevelTrim{ti(8), ti(0), w, 1, 0.0F}, "panic: not implemented"},
      {OO::LowLevelTrim{ti(5), ti(0), w, 1, 0.0F}, "panic: not implemented"},
      {OO::LowLevelTrim{ti(9), ti(0), g, 1, 0.0F},
       "error: trim axis G is not in " + display(map.inner.at(ti(9)).shape)},
      {OO::LowLevelTrim{ti(7), ti(0), g, 1, 0.0F}, "error: trim axis G is not in " + display(lowered)},
  };
  for (const auto& k : cases) {
    // Several cases share an operator name, so on a failure it is the expected text that tells
    // them apart.
    SCOPED_TRACE(k.op.name());
    EXPECT_EQ(outcome(k.op, map), k.want);
  }
}

}  // namespace
}  // namespace halcyte

#include "executor/tests/budget_rows.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

TEST(LayoutHaloOps, TheBudgetRefusesMarginsNothingBoundsAndAdmitsRealLayers) {
  const ElementType i8 = ElementType::new_i8(0, 0.5);
  // No buffer is set on these tensors; a row describes its layer by shape and element type.
  const auto lowered = [&](std::uint64_t h, std::uint64_t c, std::uint64_t w) {
    return Tensor(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, h, c, w)), i8);
  };
  const AxisTag w = AxisTag::make_label(AxisTagLabel(std::string("W")));
  // The first row lists no tensor 9, so nothing declared bounds its 2^30 margin rows. The pad
  // after it declares an output of 7 + 1 + 1 = 9 rows per slice, exactly what its margins need.
  const std::vector<BudgetRow> rows = {
      {"halo margins of 2^30 rows with no output to hold them",
       OO::LowLevelPad{ti(1), ti(9), std::uint64_t{1} << 30, 0},
       {{1, lowered(3, 2, 5)}},
       "would do 13194139582464 element operations where its tensors call for"},
      {"a halo row each side of a 56 x 56 map of 64 channels",
       OO::LowLevelPad{ti(1), ti(2), 1, 1},
       {{1, lowered(7, 8, 56)}, {2, lowered(9, 8, 56)}},
       ""},
      {"the last row of each slice of a 56 x 56 map masked",
       OO::LowLevelMask{ti(1), ti(2), 7 * 63, 7},
       {{1, lowered(7, 8, 56)}, {2, lowered(7, 8, 56)}},
       ""},
      {"a 56 x 56 map trimmed to 50 columns",
       OO::LowLevelTrim{ti(1), ti(2), w, 50, 0.0F},
       {{1, lowered(7, 8, 56)}, {2, lowered(7, 8, 56)}},
       ""},
  };
  expect_budget_rows(rows);
}

}  // namespace
}  // namespace halcyte
