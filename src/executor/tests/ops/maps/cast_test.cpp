/*
 * Checks the Cast operator pair by pair: the exact bytes it writes, the pairs it refuses, its
 * shape rules and its memory budget. The tables go through cast_outcome, which builds a map with
 * the input as tensor 1 and an output of the same shape as tensor 2, runs the cast, and turns the
 * result, a panic or an error into one comparable string. A panic marks a pair of types without a
 * conversion, while an error marks tensors that do not fit the operator. The last two tests build
 * their own tensors because they need output shapes that differ from the input's.
 */
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// The cast of tensor 1 into tensor 2, as the output's raw bytes or the stop
// or error text.
std::string cast_outcome(const Tensor& input, const ElementType& output_type) {
  // The output copies the input's shape, so within the tables only the element types can decide
  // the outcome.
  TensorMap map;
  map.inner.emplace(ti(1), input.clone());
  map.inner.emplace(ti(2), Tensor(input.shape, output_type));
  try {
    const Buffer b = calculate_operator_option(OO::Cast{ti(1), ti(2)}, TensorMapLookup(map));
    std::string out;
    // Two hex digits per byte in memory order. The double 1.5 is 0x3FF8000000000000 and reads
    // "000000000000f83f" on a little-endian machine.
    for (const std::uint8_t v : b.as_slice<std::uint8_t>()) out += fmt::format("{:02x}", v);
    return out;
  } catch (const Panic& p) {
    // The prefixes keep the two kinds of refusal apart, so a panic that turns into an error fails
    // the comparison even when its text stays the same.
    return "panic: " + p.message();
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

// Builds a one-dimensional input with one T per element. Packed 4-bit types put two elements in a
// byte and do not fit this, so the i4 case uses plain with explicit sizes.
template <typename T>
Tensor cast_input(ElementType type, std::vector<T> values) {
  // The size is read before the vector is moved into the buffer; afterwards it could no longer be
  // relied on.
  const std::uint64_t n = values.size();
  return Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{n}}), std::move(type),
                             Buffer::from_vec(std::move(values)));
}

// Covers rounding, saturation, signed zeros, NaN and wrapping, where two plausible conversions
// would give different bytes.
TEST(CastArm, ConvertsStoredValuesPerPair) {
  const float nan_f = std::numeric_limits<float>::quiet_NaN();
  const float inf_f = std::numeric_limits<float>::infinity();
  const ElementType i32 = ElementType::unit_scale_i32();
  struct Case {
    const char* name;
    Tensor input;
    ElementType output;
    // Byte pairs are swapped against the usual notation: "7f7f807f" is the bf16 values 0x7F7F and
    // 0x7F80.
    std::string bytes;  // little-endian, per element
  };
  // Going to bf16, 3.4e38 stops at the largest finite value 0x7F7F, while a true infinity stays
  // 0x7F80; 1e-40 is flushed to a zero of its own sign. The bf16 subnormal 0x0001 likewise becomes
  // 0 in f32, yet it is true as a bool. In the i4 byte 0x8F the low half comes first: F is -1,
  // then 8 is -8. The integer 16777217 is 2^24 + 1, which f32 cannot hold, so it becomes 2^24.
  // 2^32 + 5 wraps to 5.
  const Case cases[] = {
      {"f32 to bf16 saturates", cast_input<float>(ElementKind::Float32, {3.4e38f, inf_f, nan_f, 1e-40f, -1e-40f}),
       ElementKind::Bfloat16, "7f7f807fc07f00000080"},
      {"f32 to bool", cast_input<float>(ElementKind::Float32, {-0.0f, nan_f, 2.0f}), ElementKind::Bool, "000101"},
      {"f32 to f64", cast_input<float>(ElementKind::Float32, {1.5f}), ElementKind::Float64, "000000000000f83f"},
      {"f64 to f32 overflows", cast_input<double>(ElementKind::Float64, {1e300}), ElementKind::Float32, "0000807f"},
      {"f64 to bf16", cast_input<double>(ElementKind::Float64, {1.0}), ElementKind::Bfloat16, "803f"},
      {"f64 to bool", cast_input<double>(ElementKind::Float64, {-0.0, 1.0}), ElementKind::Bool, "0001"},
      {"bf16 subnormal to f32", cast_input<bf16>(ElementKind::Bfloat16, {bf16{0x0001}, bf16{0x8000}}),
       ElementKind::Float32, "0000000000000080"},
      {"bf16 to bool", cast_input<bf16>(ElementKind::Bfloat16, {bf16{0x0001}, bf16{0x8000}, bf16{0x7FC1}}),
       ElementKind::Bool, "010001"},
      {"bf16 to f64", cast_input<bf16>(ElementKind::Bfloat16, {bf16{0x3F80}}), ElementKind::Float64,
       "000000000000f03f"},
      {"bool to bf16", cast_input<std::uint8_t>(ElementKind::Bool, {1, 0, 2}), ElementKind::Bfloat16, "803f0000803f"},
      {"bool to f32", cast_input<std::uint8_t>(ElementKind::Bool, {1, 0}), ElementKind::Float32, "0000803f00000000"},
      // Stored integers, whatever the scales and zero points.
      {"i8 to i32", cast_input<std::int8_t>(ElementType::new_i8(5, 0.25), {-128, 3}), ElementType::new_i32(3.0),
       "80ffffff03000000"},
      {"i4 to i32", plain<std::uint8_t>({2}, ElementType::new_i4(0, 1.0), {0x8F}), i32, "fffffffff8ffffff"},
      {"f8e5 to bool", cast_input<std::uint8_t>(ElementKind::Float8e5m2, {0x00, 0x80, 0x7F, 0x3C}), ElementKind::Bool,
       "00000101"},
      {"f8e4 to f32", cast_input<std::uint8_t>(ElementKind::Float8e4m3, {0x38}), ElementKind::Float32, "0000803f"},
      {"f8e4 to bool", cast_input<std::uint8_t>(ElementKind::Float8e4m3, {0x80, 0x7F}), ElementKind::Bool, "0001"},
      {"i32 to f32", cast_input<std::int32_t>(i32, {16777217}), ElementKind::Float32, "0000804b"},
      {"i32 to bool", cast_input<std::int32_t>(i32, {0, -1}), ElementKind::Bool, "0001"},
      {"i32 to i64", cast_input<std::int32_t>(i32, {-1}), ElementKind::RawInt64, "ffffffffffffffff"},
      {"i64 wraps to i32",
       cast_input<std::int64_t>(ElementKind::RawInt64, {(std::int64_t{1} << 32) + 5, std::int64_t{1} << 31, -1}), i32,
       "0500000000000080ffffffff"},
      {"i64 to f32", cast_input<std::int64_t>(ElementKind::RawInt64, {16777217}), ElementKind::Float32, "0000804b"},
      {"i64 to bf16", cast_input<std::int64_t>(ElementKind::RawInt64, {1}), ElementKind::Bfloat16, "803f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cast_outcome(c.input, c.output), c.bytes);
  }
}

TEST(CastArm, RefusedPairsStopWithTheirMessage) {
  // A scale other than 1 is refused here for i32 as a source and as the target of i64, although
  // the i8 source above is accepted into an i32 of scale 3. The check belongs to the pair, not to
  // the type.
  const ElementType half_i32 = ElementType::new_i32(0.5);
  struct Case {
    const char* name;
    Tensor input;
    ElementType output;
    std::string stop;
  };
  // Most messages name both types, but the identity cast and the i64 source name just one, so the
  // texts are spelled out per case.
  const Case cases[] = {
      {"no identity cast", cast_input<float>(ElementKind::Float32, {1}), ElementKind::Float32,
       "not yet implemented: Cast: f32"},
      {"f16 input", cast_input<f16>(ElementKind::Float16, {f16{0}}), ElementKind::Float32,
       "not yet implemented: Cast: f16 -> f32"},
      {"i64 to an i32 of another scale", cast_input<std::int64_t>(ElementKind::RawInt64, {1}), half_i32,
       "not yet implemented: Cast: " + display(half_i32)},
      {"i32 of scale 0.5", cast_input<std::int32_t>(half_i32, {1}), ElementKind::Float32,
       "not yet implemented: Cast: " + display(half_i32) + " -> f32"},
      {"bool to i32", cast_input<std::uint8_t>(ElementKind::Bool, {1}), ElementType::unit_scale_i32(),
       "not yet implemented: Cast: bool -> " + display(ElementType::unit_scale_i32())},
      {"u8 input", cast_input<std::uint8_t>(ElementType::new_u8(0, 1.0), {1}), ElementKind::Float32,
       "not yet implemented: Cast: " + display(ElementType::new_u8(0, 1.0)) + " -> f32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cast_outcome(c.input, c.output), "panic: " + c.stop);
  }
}

TEST(CastArm, ErrorsLeaveTheGraphUnchanged) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2}, ElementKind::Float32, {1, 2}));
  // The same two elements as the input but of rank 2; the rank alone makes it refused.
  map.inner.emplace(ti(2), declared({1, 2}, ElementKind::Float64));
  // Rank 1 with another size is accepted, because only the rank of the declared output has to
  // agree.
  map.inner.emplace(ti(3), declared({7}, ElementKind::Float64));
  EXPECT_EQ(outcome(OO::Cast{ti(1), ti(2)}, map),
            "error: Cast: its output [1, 2] of rank 2 cannot take its input's sizes [2]");
  EXPECT_EQ(outcome(OO::Cast{ti(1), ti(9)}, map), "error: no tensor exists for 9");
  EXPECT_EQ(outcome(OO::Cast{ti(9), ti(2)}, map), "error: no tensor exists for 9");
  // The output takes the input's sizes; the stored output is untouched.
  const Buffer b = calculate_operator_option(OO::Cast{ti(1), ti(3)}, TensorMapLookup(map));
  // Two doubles and not the seven declared: the result is sized by the input.
  EXPECT_EQ(elements<double>(b), (std::vector<double>{1, 2}));
  EXPECT_FALSE(map.try_get(ti(3)).has_buffer());
}

// Casts of real tensors are admitted; one whose result, which takes the
// input's sizes, passes what a run holds is not, whatever the output
// declares: Int4 codes widened to Int32 through an unpacked copy.
TEST(CastArm, TheBudgetHoldsCastsToTheirTensors) {
  const ElementType i4 = ElementType::new_i4(0, 1.0), i32 = ElementType::unit_scale_i32();
  const OperatorOption cast = OO::Cast{ti(1), ti(2)};
  // In the last row 2^30 codes of half a byte make 536870912 B of input. With twice the declared 4
  // B and 9663676412 B of scratch this gives 10200547332 B, above the limit of 8 x 2^30 =
  // 8589934592 B. The declared output of one element would hide that cost if the plan trusted it.
  const std::vector<BudgetRow> rows = {
      {"a 512 x 4096 activation to Bfloat16",
       cast,
       {{1, declared({512, 4096}, ElementKind::Float32)}, {2, declared({512, 4096}, ElementKind::Bfloat16)}},
       ""},
      {"4096 x 4096 Int4 weights to Int32",
       cast,
       {{1, declared({4096, 4096}, i4)}, {2, declared({4096, 4096}, i32)}},
       ""},
      {"512 token ids to Int32",
       cast,
       {{1, declared({1, 512}, ElementKind::RawInt64)}, {2, declared({1, 512}, i32)}},
       ""},
      {"2^30 Int4 codes into an Int32 output of one",
       cast,
       {{1, declared({GIB}, i4)}, {2, declared({1}, i32)}},
       "Cast holds 10200547332 B in host memory (536870912 B of inputs, twice 4 B of results, 9663676412 B of "
       "scratch)",
       8 * GIB},
  };
  expect_budget_rows(rows);
}

}  // namespace
}  // namespace halcyte
