/*
 * Runs the vector engine model on small records and compares the results with numbers worked by
 * hand or with a reference computed in the test. ve_shape and ve_record build a record, calculate
 * runs it on a flat buffer that holds the slices one after another, and ve_values reads the result
 * back. Integer results are read as 32-bit slots even where the output type is i8. Contraction
 * tests pair neighbouring groups of the flat stream, and tests with a register file lay their
 * tables out in rows one access width wide. Where the hardware generations differ, a test either
 * skips or branches on is_ostraval().
 */
#include "tu_model/ostraval/vector_engine.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "npu_alu/fixed_point.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

std::uint64_t ve_slices() { return global_config().num_slices; }
std::uint64_t ve_w() { return global_config().ve_max_access_width; }

// Partitioning over every slice, then the given in-slice and tail axes; the
// tail aligned to its own volume.
BufferShape ve_shape(std::initializer_list<std::uint64_t> in_slice, std::uint64_t tail) {
  // In-slice axes are named A, B, C and so on, outermost first, so ve_shape({4, 2}, 8) gives A =
  // 4, B = 2 and a tail X = 8, or 64 elements a slice.
  TaggedShape is;
  char name = 'A';
  for (const std::uint64_t n : in_slice) is.axes_mut().push_back({label(std::string(1, name++)), n});
  return BufferShape{all_slices(), is, TaggedShape{{label("X"), tail}}, tail};
}

// Fills in what the tests share and leaves clip, quantization and register file at their defaults,
// so a test that needs one of them sets it on the returned record.
VectorEngine ve_record(VectorEngineOperation op, BufferShape shape, ElementType type = ElementType::new_i32(1.0)) {
  VectorEngine e;
  e.input_shape = std::move(shape);
  e.element_type = std::move(type);
  e.operation = op;
  e.group_size = 1;
  return e;
}

template <typename T>
std::vector<T> ve_values(const Tensor& t) {
  // The byte count must be a multiple of sizeof(T): the division drops a remainder, while the copy
  // below takes the whole buffer.
  std::vector<T> v(t.buffer.as_bytes().size() / sizeof(T));
  // An empty buffer may have a null data pointer, which memcpy must not be given even for a size
  // of zero.
  if (!v.empty()) std::memcpy(v.data(), t.buffer.as_bytes().data(), t.buffer.as_bytes().size());
  return v;
}

// Two per-tensor parameters along axis 0, as the pair's halves carry them.
ElementType pair_type(std::int32_t lz, double ls, std::int32_t rz, double rs) {
  QuantizationInfo info{{QuantizationParameter::from_zero_point_and_scale<std::int8_t>(lz, ls),
                         QuantizationParameter::from_zero_point_and_scale<std::int8_t>(rz, rs)},
                        {AxisIndex{0}}};
  return ElementType(ElementKind::Int8, std::move(info));
}

// For a contraction the input type has to hold both operands' parameters, as pair_type builds
// them; the unary and bias tests pass a plain type.
void set_quantization(VectorEngine& e, ElementType input, ElementType output) {
  OptionQuantizationParametersValue q;
  q.input_element_type = std::move(input);
  q.output_element_type = std::move(output);
  e.quantization_parameters = q;
}

// Groups of G alternate left and right over the whole stream.
template <typename T>
std::pair<std::vector<T>, std::vector<T>> ref_pairs(const std::vector<T>& s, std::uint64_t g) {
  std::pair<std::vector<T>, std::vector<T>> out;
  // With g = 8, elements 0-7 go left, 8-15 right and 16-23 left again, so left element 0 is paired
  // with stream element 8.
  for (std::size_t i = 0; i < s.size(); ++i) ((i / g) % 2 == 0 ? out.first : out.second).push_back(s[i]);
  // An odd number of groups leaves the last left group without a partner; cutting both sides to
  // the shorter length drops it.
  const std::size_t n = std::min(out.first.size(), out.second.size());
  out.first.resize(n);
  out.second.resize(n);
  return out;
}

// Contractions lose the innermost in-slice axis, here B = 2, because two groups become one;
// partitioning, tail and alignment carry over. The other operations listed return the input shape
// unchanged.
TEST(VectorEngine, OutputShapeDropsThePairAxisOnlyForContractions) {
  const BufferShape in = ve_shape({4, 2}, 8);
  for (const auto op : {VectorEngineOperation::Identity, VectorEngineOperation::TuRequantize,
                        VectorEngineOperation::BiasAdd, VectorEngineOperation::TuAdd, VectorEngineOperation::CacheTest})
    EXPECT_EQ(output_shape(ve_record(op, in)), in);
  for (const auto op : {VectorEngineOperation::ContractionByAdd, VectorEngineOperation::ContractionBySub,
                        VectorEngineOperation::ContractionByMul, VectorEngineOperation::ContractionByDiv}) {
    const BufferShape out = output_shape(ve_record(op, in));
    EXPECT_EQ(out.in_slice_shape, TaggedShape({{label("A"), 4}}));
    EXPECT_EQ(out.tail_shape, in.tail_shape);
    EXPECT_EQ(out.tail_shape_alignment, in.tail_shape_alignment);
    EXPECT_EQ(out.partitioning_shape, in.partitioning_shape);
  }
  // Without an in-slice axis there is no pair axis to drop, so asking for the output shape stops
  // instead of returning one.
  EXPECT_NE(panic_text([] { output_shape(ve_record(VectorEngineOperation::ContractionByAdd, ve_shape({}, 8))); }), "");
  EXPECT_NE(debug_text(ve_record(VectorEngineOperation::ContractionByAdd, in)).find("output_shape"), std::string::npos);
}

TEST(VectorEngine, IdentitySharesTheInputBuffer) {
  const BufferShape s = ve_shape({}, 4);
  const Buffer in = Buffer::from_vec(std::vector<std::int32_t>(ve_slices() * 4, 7));
  const Tensor out = calculate(ve_record(VectorEngineOperation::Identity, s), in, std::nullopt);
  // Compares the addresses and not the contents: identity has to hand back the same storage, so a
  // copy with equal values would fail here.
  EXPECT_EQ(out.buffer.as_bytes().data(), in.as_bytes().data());
}

TEST(VectorEngine, FloatPairsAlternateGroupsAcrossSlices) {
  // Five groups of eight per slice: the groups run across slice ends.
  const BufferShape s = ve_shape({5, 2}, 4);
  VectorEngine e = ve_record(VectorEngineOperation::ContractionByAdd, s, ElementType(ElementKind::Float32));
  // The first result, 3.75, would come out as 1 if this clip were applied.
  e.clip = OptionClipValue{-1, 1};  // not applied to floats
  std::mt19937 rng(3);
  std::vector<float> in(ve_slices() * 40);
  // Multiples of 1/8 below 125 add without rounding in f32, so the results can be compared for
  // exact equality.
  for (float& x : in) x = static_cast<float>(rng() % 1000) / 8.0F;
  in[0] = 1.5F;
  // One access width after element 0 lies the first element of the first right group, its partner:
  // 1.5 + 2.25 = 3.75.
  in[global_config().sram_access_width] = 2.25F;
  const auto out = ve_values<float>(calculate(e, Buffer::from_vec(std::vector<float>(in)), std::nullopt));
  // Pairs are formed over the flat stream and not slice by slice. With five groups a slice, the
  // fifth group of slice 0 is a left one, and its partner is the first group of slice 1.
  const auto [l, r] = ref_pairs(in, global_config().sram_access_width);
  ASSERT_EQ(out.size(), l.size());
  EXPECT_EQ(out[0], 3.75F);
  for (std::size_t j = 0; j < out.size(); ++j) ASSERT_EQ(out[j], l[j] + r[j]) << j;
}

// The table row r of lane l of block b, W values a row.
std::vector<std::int32_t> contraction_table(std::uint64_t results, std::int32_t left_shift, std::int32_t rm,
                                            std::int32_t rs, std::int32_t om, std::int32_t os) {
  const std::uint64_t w = ve_w();
  // Rounds up, so a last block that is partly used still gets its five full rows.
  const std::uint64_t blocks = (results + w - 1) / w;
  std::vector<std::int32_t> t(blocks * 5 * w);
  for (std::uint64_t b = 0; b < blocks; ++b)
    for (std::uint64_t l = 0; l < w; ++l) {
      // The right multiplier grows by one per lane, which makes the table differ between lanes;
      // the other four rows hold one value across the block.
      const std::int32_t row[5] = {left_shift, rm + static_cast<std::int32_t>(l), rs, om, os};
      // A block takes 5 * w values. With w = 8, row 2 of lane 3 in block 1 is at 40 + 16 + 3 = 59.
      for (std::uint64_t r = 0; r < 5; ++r) t[b * 5 * w + r * w + l] = row[r];
    }
  return t;
}

// Recomputes the fixed-point steps next to the model. The right operand is negated for
// subtraction, shifted left by 20 and scaled by its lane's multiplier; the left is shifted by 19
// and added; the sum is scaled down and gets the output zero point 3. For l = 100 and r = 0 that
// is 100 * 2^19 * 2^-20 + 3 = 53.
TEST(VectorEngine, QuantizedSubtractionNegatesAndShiftsTheLeftOneBitLess) {
  const BufferShape s = ve_shape({2}, 8);
  const std::uint64_t results = ve_slices() * 8;
  for (const auto op : {VectorEngineOperation::ContractionByAdd, VectorEngineOperation::ContractionBySub}) {
    SCOPED_TRACE(wire_names(op)[static_cast<std::size_t>(op)]);
    VectorEngine e = ve_record(op, s);
    set_quantization(e, pair_type(0, 2.0, 0, 1.0), ElementType::new_i8(3, 1.0));
    const std::vector<std::int32_t> table = contraction_table(results, 20, 1518500250, -1, 1073741824, -19);
    // The tail is the table's share per slice, rounded up, because the shape gives the slices
    // equal parts.
    const BufferShape table_shape = ve_shape({}, table.size() / ve_slices() + (table.size() % ve_slices() != 0));
    std::vector<std::int32_t> padded(table);
    // Fills the table with zeros up to the volume of table_shape, so that buffer and shape agree
    // when the division above has rounded up.
    padded.resize(ve_slices() * table_shape.tail_shape.axes()[0].size);
    e.register_file = OptionRegisterFileValue{table_shape, ElementType::new_i32(1.0)};
    std::mt19937 rng(9);
    std::vector<std::int32_t> in(ve_slices() * 16);
    // Values run from -127 to 127, so even after the shift by 20 they stay well inside 32 bits.
    for (auto& x : in) x = static_cast<std::int32_t>(rng() % 255) - 127;
    const auto out = ve_values<std::int32_t>(calculate(e, Buffer::from_vec(std::vector<std::int32_t>(in)),
                                                       std::vector<Buffer>{Buffer::from_vec(std::move(padded))}));
    const auto [l, r] = ref_pairs(in, global_config().sram_access_width);
    ASSERT_EQ(out.size(), results);
    for (std::size_t j = 0; j < results; ++j) {
      const std::int64_t rhs = op == VectorEngineOperation::ContractionBySub ? -std::int64_t{r[j]} : r[j];
      // Result j falls in lane j % w of its block, which is where contraction_table stored the
      // multiplier 1518500250 + lane.
      const auto rm = static_cast<std::int32_t>(1518500250 + j % ve_w());
      const std::int32_t t = multiply_by_quantized_multiplier(static_cast<std::int32_t>(rhs * (1 << 20)), rm, -1);
      // The left operand skips the multiplier; its factor 2^19 is one bit less than the table's
      // left shift of 20.
      const std::int32_t u = static_cast<std::int32_t>(std::int64_t{l[j]} * (1 << 19) + t);
      ASSERT_EQ(out[j], multiply_by_quantized_multiplier(u, 1073741824, -19) + 3) << j;
    }
  }
}

// Separates two kinds of failure: missing quantization is an ordinary error, caught by error_text,
// while broken preconditions stop with a panic. The record is reused, so the order in which its
// operation and types are changed matters.
TEST(VectorEngine, ContractionFailuresAndStops) {
  const BufferShape s = ve_shape({2}, 8);
  VectorEngine e = ve_record(VectorEngineOperation::ContractionByDiv, s);
  const Buffer in = Buffer::from_vec(std::vector<std::int32_t>(ve_slices() * 16));
  EXPECT_EQ(error_text([&] { calculate(e, in, std::nullopt); }),
            "quantization parameters are not specified for quantized value calculation");
  e.operation = VectorEngineOperation::ContractionBySub;
  // Calls the contraction directly with no register buffers; a quantized contraction of this kind
  // requires exactly one.
  EXPECT_EQ(panic_text([&] { calculate_quantized_contraction(e, in, {}); }),
            "assertion failed: self.is_binary_op() && register_buffer.len() == 1");
  set_quantization(e, pair_type(0, 1.0, 0, 2.0), ElementType::new_i8(0, 1.0));
  // The left scale must not be smaller than the right. The empty register buffer does not matter
  // here, since the scale check is what stops the call.
  EXPECT_EQ(panic_text([&] { calculate(e, in, std::vector<Buffer>{Buffer()}); }),
            "`lhs_scale(1)` should be greater than or equal to `rhs_scale(2)`.");
  // A plain i8 type has one parameter, so there are no two halves to split.
  EXPECT_NE(panic_text([] { split_pair_element_type(ElementType::new_i8(0, 1.0)); }), "");
  e.operation = VectorEngineOperation::CacheTest;
  // The cache test needs register buffers, so passing none stops.
  EXPECT_NE(panic_text([&] { calculate(e, in, std::nullopt); }), "");
}

TEST(VectorEngine, SecondGenerationProductRoundsHalfAwayAndNanGivesTheZeroPoint) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const BufferShape s = ve_shape({2}, 8);
  VectorEngine e = ve_record(VectorEngineOperation::ContractionByMul, s);
  set_quantization(e, pair_type(0, 1.0, 0, 0.5), ElementType::new_i8(2, 1.0));
  std::vector<std::int32_t> in(ve_slices() * 16, 0);
  // Elements 0 and 8 form a pair because groups are eight wide. The product is 1 * 1.0 * 3 * 0.5 =
  // 1.5, which rounds to 2, and the zero point 2 makes 4; truncation would give 3.
  in[0] = 1, in[8] = 3;   // 1.5 -> 2
  // The negative case mirrors it: -1.5 rounds to -2, and adding the zero point gives 0.
  in[1] = -1, in[9] = 3;  // -1.5 -> -2
  auto out = ve_values<std::int32_t>(calculate(e, Buffer::from_vec(std::vector<std::int32_t>(in)), std::nullopt));
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 0);
  // A scale beyond f32 times a zero product is NaN.
  set_quantization(e, pair_type(0, 1e30, 0, 1e30), ElementType::new_i8(2, 1e-30));
  out = ve_values<std::int32_t>(calculate(e, Buffer::from_vec(std::vector<std::int32_t>(in)), std::nullopt));
  // Elements 2 and 10 are still zero, so this pair has the zero product; the NaN counts as 0 and
  // the output zero point 2 is what remains.
  EXPECT_EQ(out[2], 2);
}

// Multiplying floats without quantization parameters works on Ostraval, giving 1.5 * 3 = 4.5; the
// other generation has no such path and reports an error.
TEST(VectorEngine, ProductPerGenerationWithoutQuantization) {
  const BufferShape s = ve_shape({2}, 8);
  VectorEngine e = ve_record(VectorEngineOperation::ContractionByMul, s, ElementType(ElementKind::Float32));
  std::vector<float> in(ve_slices() * 16, 1.0F);
  in[0] = 1.5F, in[8] = 3.0F;
  const Buffer b = Buffer::from_vec(std::vector<float>(in));
  if (is_ostraval()) {
    EXPECT_EQ(ve_values<float>(calculate(e, b, std::nullopt))[0], 4.5F);
  } else {
    EXPECT_EQ(error_text([&] { calculate(e, b, std::nullopt); }),
              "quantization parameters are not specified for quantized value calculation");
  }
}

TEST(VectorEngine, DivisionByTheZeroPointSaturatesWithoutTheOutputZeroPoint) {
  const BufferShape s = ve_shape({2}, 8);
  VectorEngine e = ve_record(VectorEngineOperation::ContractionByDiv, s);
  // The right operand's zero point is 4 and the buffer is filled with 4, so the divisors
  // dequantize to zero.
  set_quantization(e, pair_type(0, 1.0, 4, 1.0), ElementType::new_i8(3, 1.0));
  std::vector<std::int32_t> in(ve_slices() * 16, 4);
  // The three dividends cover a positive one, zero and a negative one. Zero over zero lands on the
  // minimum, like the negative case.
  in[0] = 5, in[1] = 0, in[2] = -5;
  auto out = ve_values<std::int32_t>(calculate(e, Buffer::from_vec(std::vector<std::int32_t>(in)), std::nullopt));
  // Adding the output zero point 3 would move the limits, for example -2147483648 to -2147483645;
  // the exact limits show that it is left out.
  EXPECT_EQ(out[0], 2147483647);
  EXPECT_EQ(out[1], -2147483648);
  EXPECT_EQ(out[2], -2147483648);
  // The clip still applies after saturation and pulls both limits in to -100 and 100.
  e.clip = OptionClipValue{-100, 100};
  out = ve_values<std::int32_t>(calculate(e, Buffer::from_vec(std::vector<std::int32_t>(in)), std::nullopt));
  EXPECT_EQ(out[0], 100);
  EXPECT_EQ(out[1], -100);
}

TEST(VectorEngine, RequantizeReadsSlotsAndStopsOnInvertedClipOnlyWithElements) {
  // A tail of zero gives a record with no elements, so the inverted clip set below is not looked
  // at and the result is empty.
  VectorEngine e = ve_record(VectorEngineOperation::TuRequantize, ve_shape({}, 0));
  set_quantization(e, ElementType::new_i32(0.5), ElementType::new_i8(-3, 1.0));
  e.clip = OptionClipValue{5, -5};
  EXPECT_TRUE(ve_values<std::int32_t>(calculate(e, Buffer(), std::nullopt)).empty());
  // The same record with two elements a slice reaches the clip, and min = 5 above max = -5 now
  // stops it.
  e.input_shape = ve_shape({}, 2);
  const Buffer in = Buffer::from_vec(std::vector<std::int32_t>(ve_slices() * 2, 9));
  EXPECT_EQ(panic_text([&] { calculate(e, in, std::nullopt); }), "assertion failed: min <= max");
  e.clip = OptionClipValue{-128, 127};
  const auto out = ve_values<std::int32_t>(calculate(e, in, std::nullopt));
  EXPECT_EQ(out[0], 2);  // 9 * 0.5 rounds away to 5, then -3
}

// The table has one block of four rows for w inputs: bias, multiplier, shift and a row that is not
// read. Lane 0 of a row serves the whole block, so the other lanes keep the filler value 1 and
// would change the result if they were used.
TEST(VectorEngine, FirstGenerationBiasUsesLaneZeroOfEachBlock) {
  TU_SKIP_UNLESS_TAVRIN();
  const std::uint64_t w = ve_w();
  const BufferShape s = ve_shape({}, 4 * w);
  VectorEngine e = ve_record(VectorEngineOperation::BiasAdd, s);
  set_quantization(e, ElementType::new_i32(1.0), ElementType::new_i32(1.0));
  const std::uint64_t n = ve_slices() * 4 * w;
  std::vector<std::int32_t> table((n / w) * 4 * w, 1);  // unread slots: shift 1 would double
  for (std::uint64_t g = 0; g < n / w; ++g) {
    table[4 * w * g] = static_cast<std::int32_t>(10 * g);
    table[4 * w * g + w] = 1073741824 + static_cast<std::int32_t>(g);
    // Shifts cycle through 0, -1 and -2, so neighbouring blocks differ in all three parameters.
    table[(4 * g + 2) * w] = -static_cast<std::int32_t>(g % 3);
  }
  const BufferShape table_shape = ve_shape({}, table.size() / ve_slices());
  e.register_file = OptionRegisterFileValue{table_shape, ElementType::new_i32(1.0)};
  std::vector<std::int32_t> in(n);
  for (std::uint64_t i = 0; i < n; ++i) in[i] = static_cast<std::int32_t>(i * 7);
  const auto out =
      ve_values<std::int32_t>(calculate(e, Buffer::from_vec(std::vector<std::int32_t>(in)),
                                        std::vector<Buffer>{Buffer::from_vec(std::vector<std::int32_t>(table))}));
  ASSERT_EQ(out.size(), n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t g = i / w;
    // For example, with w = 8, input 40 is in block 5: (280 + 50) * 0.5 / 4 = 41.25, which gives
    // 41.
    ASSERT_EQ(out[i], multiply_by_quantized_multiplier(in[i] + static_cast<std::int32_t>(10 * g),
                                                       1073741824 + static_cast<std::int32_t>(g),
                                                       static_cast<std::int8_t>(-static_cast<int>(g % 3))))
        << i;
  }
}

// On this generation bias, multiplier and shift come as separate arrays with a value per element.
// Four buffers are required, although the fourth may be empty.
TEST(VectorEngine, SecondGenerationBiasNeedsFourArrays) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const BufferShape s = ve_shape({}, 8);
  VectorEngine e = ve_record(VectorEngineOperation::BiasAdd, s);
  set_quantization(e, ElementType::new_i32(1.0), ElementType::new_i32(1.0));
  const std::uint64_t n = ve_slices() * 8;
  const auto buf = [n](std::int32_t v) { return Buffer::from_vec(std::vector<std::int32_t>(n, v)); };
  EXPECT_NE(panic_text([&] { calculate(e, buf(1), std::vector<Buffer>{buf(1), buf(1), buf(1)}); }), "");
  const auto out =
      ve_values<std::int32_t>(calculate(e, buf(5), std::vector<Buffer>{buf(3), buf(1073741824), buf(1), Buffer()}));
  EXPECT_EQ(out[0], 8);  // (5 + 3) * 0.5 * 2
  // With float elements the same four-buffer call stops.
  e.element_type = ElementType(ElementKind::Float32);
  EXPECT_NE(panic_text([&] { calculate(e, buf(5), std::vector<Buffer>{buf(3), buf(1), buf(1), Buffer()}); }), "");
}

TEST(VectorEngine, CacheTestWrapsAndAddsRegistersInFloat) {
  const BufferShape s = ve_shape({}, 2);
  const std::uint64_t n = ve_slices() * 2;
  const auto buf = [n](std::int32_t v) { return Buffer::from_vec(std::vector<std::int32_t>(n, v)); };
  VectorEngine e = ve_record(VectorEngineOperation::CacheTest, s);
  // The sum goes one past the 32-bit maximum and wraps to the minimum instead of saturating.
  EXPECT_EQ(ve_values<std::int32_t>(calculate(e, buf(2147483647), std::vector<Buffer>{buf(1), buf(1), buf(0)}))[0],
            -2147483648);
  e.operation = VectorEngineOperation::TuAdd;
  e.element_type = ElementType(ElementKind::Float32);
  const Buffer x = Buffer::from_vec(std::vector<float>(n, 1.5F));
  // In float mode the addition takes a single register buffer.
  EXPECT_EQ(ve_values<float>(calculate(e, x, std::vector<Buffer>{Buffer::from_vec(std::vector<float>(n, 2.25F))}))[1],
            3.75F);
}

// NaN is unequal to itself and -0.0 equals 0.0, so those two results are compared by their bits.
// The others must match the C library's float functions exactly, which for the sigmoid includes
// the order of operations.
TEST(VectorEngine, UnaryFunctionsPerGeneration) {
  const float s7 = vector_unary_f32(PassUnaryOp::Sin, 7.0F);
  if (is_ostraval())
    EXPECT_EQ(std::bit_cast<std::uint32_t>(s7), 0x7FC00000U);
  else
    EXPECT_EQ(s7, ::sinf(7.0F));
  EXPECT_EQ(vector_unary_f32(PassUnaryOp::Cos, 1.0F), ::cosf(1.0F));
  EXPECT_EQ(vector_unary_f32(PassUnaryOp::Sigmoid, 0.5F), 1.0F / (::expf(-0.5F) + 1.0F));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(vector_unary_f32(PassUnaryOp::NegF, 0.0F)), 0x80000000U);
  EXPECT_EQ(vector_unary_f32(PassUnaryOp::Sqrt, 2.25F), 1.5F);
}

}  // namespace
}  // namespace halcyte
