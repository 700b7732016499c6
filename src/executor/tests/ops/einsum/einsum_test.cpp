/*
 * Checks calculate_einsum, rescale_by_multipliers and the two operator arms that lead to the
 * einsum, against slow reference loops, hand-worked products and exact error texts. Operands come
 * from deterministic generators, run through the operator, and are compared with a reference:
 * float results by bit pattern, int8 results against a reference that does its own integer sums.
 * The float tests read the operands back in their stored encoding before computing the reference,
 * so rounding on storage affects both sides alike. The refusal tests pin the message, and for the
 * very large shapes they rely on the refusal coming before the result is allocated. The arm tests
 * run the same operator over two container types that must agree on results but word a missing
 * tensor differently.
 */
#include "executor/ops/einsum/einsum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/einsum/rescale.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace einsum_operator_test {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;
using Sizes = std::vector<std::uint64_t>;

// The product starts at 1, so an empty size list counts as one element. The scalar output and the
// scalar bias, both with sizes {}, depend on that.
std::uint64_t volume(const Sizes& s) {
  std::uint64_t v = 1;
  for (const std::uint64_t x : s) v *= x;
  return v;
}

// Takes the buffer by value and moves it into the tensor. The shape carries no axis names, so what
// an axis means comes only from the einsum equations.
Tensor tensor(const Sizes& sizes, ElementType type, Buffer data) {
  return Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape(sizes)}), std::move(type), std::move(data));
}
// A tensor described by sizes and type alone, with no buffer given. The tests pass it as the
// output, whose shape and type steer the computation while the result comes back as a separate
// buffer.
Tensor shaped(const Sizes& sizes, ElementType type) {
  return Tensor(TensorShape(UnlabeledShape{nd::Shape(sizes)}), std::move(type));
}

// Pseudo-random values of a spread that makes f32 sums round.
std::vector<float> floats(std::uint64_t n, std::uint32_t seed, float scale = 1.0f / 7.0f) {
  std::vector<float> out;
  // Unsigned arithmetic wraps modulo 2^32, which is well defined, so a given seed yields the same
  // sequence on any platform. Tests use different seeds for the two operands and the bias to keep
  // them unrelated.
  std::uint32_t s = seed * 2654435761u + 17;
  for (std::uint64_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    // The shift keeps the top 12 bits, 0 to 4095, so the integer runs from -2048 to 2047. With the
    // default scale of 1/7 values reach about 293 in magnitude and are mostly not exact in f32;
    // with 1/256 they lie in [-8, 8) and are exact.
    out.push_back(static_cast<float>(static_cast<int>(s >> 20) - 2048) * scale);
  }
  return out;
}
std::vector<std::int8_t> bytes(std::uint64_t n, std::uint32_t seed) {
  std::vector<std::int8_t> out;
  std::uint32_t s = seed * 747796405u + 3;
  for (std::uint64_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    // The top byte is reinterpreted as signed, so values can fall anywhere from -128 to 127,
    // including the extremes that matter for zero-point subtraction.
    out.push_back(static_cast<std::int8_t>(s >> 24));
  }
  return out;
}

// ---- A plain reference over "bij,bjk->bik" (and its relatives): j summed
// ascending from +0, one multiply and one add per term.
struct Bmm {
  // Extents of the four axes. The three methods turn a position into a row-major offset in the
  // left operand (b, i, j), the right operand (b, j, k) and the output (b, i, k). With extents 2,
  // 3, 4, 5, out(1, 2, 3) is (1 * 3 + 2) * 5 + 3 = 28.
  std::uint64_t b, i, j, k;
  std::uint64_t lhs(std::uint64_t x, std::uint64_t y, std::uint64_t z) const { return (x * i + y) * j + z; }
  // The middle argument is the contracted index here, whereas in lhs it is the last one. Callers
  // therefore write lhs(x, y, t) but rhs(x, t, z).
  std::uint64_t rhs(std::uint64_t x, std::uint64_t y, std::uint64_t z) const { return (x * j + y) * k + z; }
  std::uint64_t out(std::uint64_t x, std::uint64_t y, std::uint64_t z) const { return (x * i + y) * k + z; }
};

// Both operands must already be in f32, and the result stays in f32. Callers narrow it afterwards
// if the output kind is narrower, so the reference rounds to the output kind once, at the end.
std::vector<float> bmm_f32(const Bmm& m, const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> out(m.b * m.i * m.k);
  for (std::uint64_t x = 0; x < m.b; ++x)
    for (std::uint64_t y = 0; y < m.i; ++y)
      for (std::uint64_t z = 0; z < m.k; ++z) {
        float acc = 0.0f;
        // Float addition is not associative, so the order of t is part of the expected answer.
        // Summing in another order or in blocks could change the last bits and fail the bitwise
        // comparisons.
        for (std::uint64_t t = 0; t < m.j; ++t) acc = acc + a[m.lhs(x, y, t)] * b[m.rhs(x, t, z)];
        out[m.out(x, y, z)] = acc;
      }
  return out;
}

// ---- Float cases: every narrow kind through its own conversions.

struct FloatKind {
  const char* name;
  ElementKind kind;
  // Stores f32 values in the kind's encoding (already representable values
  // survive unchanged) and reads them back.
  Buffer (*store)(const std::vector<float>&);
  // Reads one element from raw bytes, which lets as_stored walk a buffer without knowing the
  // element's C++ type.
  float (*widen)(const std::uint8_t* element);
  // Gives the bit patterns that f32 values have after narrowing to this kind, while stored gives
  // the patterns found in a buffer. Comparing the two as integers tells +0 from -0 and lets equal
  // NaN patterns match, which comparing floats would not.
  std::vector<std::uint32_t> (*narrowed)(const std::vector<float>&);
  std::vector<std::uint32_t> (*stored)(const Buffer&);
  // Bytes per element, used as the stride through a raw buffer.
  std::uint64_t width;
};

// The conversions are template arguments rather than captured values. That keeps the lambdas below
// free of captures, which is what lets them convert to the plain function pointers FloatKind
// holds.
template <typename T, T (*NARROW)(float), float (*WIDEN)(T)>
FloatKind float_kind(const char* name, ElementKind kind) {
  return FloatKind{name,
                   kind,
                   [](const std::vector<float>& v) {
                     std::vector<T> out;
                     for (const float x : v) out.push_back(NARROW(x));
                     return Buffer::from_vec(std::move(out));
                   },
                   [](const std::uint8_t* p) {
                     T x;
                     // Copying the bytes avoids reading a T through a byte pointer, which would
                     // need the address to be aligned and would break the aliasing rules.
                     std::memcpy(&x, p, sizeof(T));
                     return WIDEN(x);
                   },
                   [](const std::vector<float>& v) {
                     std::vector<std::uint32_t> out;
                     for (const float x : v) {
                       const T n = NARROW(x);
                       // Must start at zero: the copy fills only sizeof(T) bytes, and for a
                       // one-byte kind the other three would otherwise be indeterminate and make
                       // equal elements compare unequal.
                       std::uint32_t bits = 0;
                       std::memcpy(&bits, &n, sizeof(T));
                       out.push_back(bits);
                     }
                     return out;
                   },
                   [](const Buffer& b) {
                     std::vector<std::uint32_t> out;
                     const auto s = b.as_slice<T>();
                     for (const T x : s) {
                       // Zeroed for the same reason as in the narrowing lambda, so that both
                       // produce comparable 32-bit patterns.
                       std::uint32_t bits = 0;
                       std::memcpy(&bits, &x, sizeof(T));
                       out.push_back(bits);
                     }
                     return out;
                   },
                   sizeof(T)};
}

// Identity conversion that lets Float32 go through the same template as the narrow kinds, with
// nothing lost on the way in or out.
float same(float x) { return x; }

std::vector<FloatKind> float_kinds() {
  return {float_kind<float, same, same>("Float32", ElementKind::Float32),
          float_kind<bf16, f32_to_bf16, bf16_to_f32>("Bfloat16", ElementKind::Bfloat16),
          float_kind<f8_e4, f8_e4_from_f32, f8_e4_to_f32>("Float8e4m3", ElementKind::Float8e4m3),
          float_kind<f8_e5, f8_e5_from_f32, f8_e5_to_f32>("Float8e5m2", ElementKind::Float8e5m2)};
}

// The values the stored operand holds, widened as the operator widens.
std::vector<float> as_stored(const FloatKind& kind, const Buffer& b) {
  // The reference has to start from these values and not from the generated floats. A narrow kind
  // rounds on storing, so the generated numbers are not what the operator sees.
  std::vector<float> out;
  const auto raw = b.as_bytes();
  // Steps by the element width and hands each element's first byte to widen. The buffer length is
  // taken to be a whole number of elements.
  for (std::size_t i = 0; i < raw.size(); i += kind.width)
    out.push_back(kind.widen(reinterpret_cast<const std::uint8_t*>(raw.data()) + i));
  return out;
}

// Runs four geometries for each float kind, first without and then with a bias. Letters that
// differ from the usual bijk, such as Z and A, check that axes are matched by letter and not by a
// fixed name.
TEST(EinsumOperator, FloatCasesMatchThePlainLoopBitForBit) {
  struct Geometry {
    const char* lhs;
    const char* rhs;
    const char* out;
    // The extents of the same contraction written in the batched form, so one reference loop
    // serves matrix, dot and batched products. The dot product of two vectors of 40 becomes {1, 1,
    // 40, 1}.
    Bmm m;
    Sizes a, b, o;
  };
  // All as "bij,bjk->bik" with the unused axes of size 1.
  const Geometry geometries[] = {
      {"bij", "bjk", "bik", {3, 5, 33, 7}, {3, 5, 33}, {3, 33, 7}, {3, 5, 7}},
      {"ij", "jk", "ik", {1, 2, 3, 2}, {2, 3}, {3, 2}, {2, 2}},
      {"i", "i", "", {1, 1, 40, 1}, {40}, {40}, {}},
      {"Zij", "ZjA", "ZiA", {2, 4, 9, 3}, {2, 4, 9}, {2, 9, 3}, {2, 4, 3}},
  };
  for (const FloatKind& kind : float_kinds()) {
    for (const Geometry& g : geometries) {
      SCOPED_TRACE(std::string(kind.name) + " " + g.lhs + "," + g.rhs + "->" + g.out);
      // Narrow kinds get the scale 1/256, which keeps operands within 8 in magnitude. The Float32
      // scale would give values up to about 293, and their products would run far past the finite
      // range of the 8-bit floats.
      const Buffer a = kind.store(floats(volume(g.a), 1, kind.kind == ElementKind::Float32 ? 1.0f / 7 : 1.0f / 256));
      const Buffer b = kind.store(floats(volume(g.b), 2, kind.kind == ElementKind::Float32 ? 1.0f / 7 : 1.0f / 256));
      // The accumulated value is kept in f32 here and narrowed only in the comparison. An operator
      // that rounded partial sums to the narrow kind would differ from it.
      const std::vector<float> want = bmm_f32(g.m, as_stored(kind, a), as_stored(kind, b));
      const Tensor lhs = tensor(g.a, kind.kind, a), rhs = tensor(g.b, kind.kind, b);
      const Buffer got = calculate_einsum(lhs, rhs, shaped(g.o, kind.kind), g.lhs, g.rhs, g.out, nullptr, "");
      EXPECT_EQ(kind.stored(got), kind.narrowed(want));
      // A Float32 bias, whatever the operands' kind, added before narrowing.
      if (g.m.k == 1) continue;
      const std::vector<float> bias_values = floats(g.m.k, 9);
      std::vector<float> biased = want;
      // The bias axis is the last output axis, so in row-major order the element at n belongs to
      // index n % k. With k = 7, element 15 is in row 2 and takes bias value 1.
      for (std::size_t n = 0; n < biased.size(); ++n) biased[n] = biased[n] + bias_values[n % g.m.k];
      const Tensor bias = tensor({g.m.k}, ElementKind::Float32, Buffer::from_vec(bias_values));
      // The last letter of the output equation serves as the bias equation: k for the first two
      // geometries and A for the last one.
      const std::string k(1, g.out[std::strlen(g.out) - 1]);
      EXPECT_EQ(kind.stored(calculate_einsum(lhs, rhs, shaped(g.o, kind.kind), g.lhs, g.rhs, g.out, &bias, k)),
                kind.narrowed(biased));
    }
  }
}

// Small enough to check by hand: the first element is 1 * 7 + 2 * 9 + 3 * 11 = 58. Four f32
// elements make the 16 bytes expected of the buffer.
TEST(EinsumOperator, IJJKIsTheMatrixProductOfTheWorkedExample) {
  const Tensor a = plain<float>({2, 3}, ElementKind::Float32, {1, 2, 3, 4, 5, 6});
  const Tensor b = plain<float>({3, 2}, ElementKind::Float32, {7, 8, 9, 10, 11, 12});
  const Buffer got = calculate_einsum(a, b, declared({2, 2}, ElementKind::Float32), "ij", "jk", "ik", nullptr, "");
  EXPECT_EQ(got.size(), 16u);
  EXPECT_EQ(elements<float>(got), (std::vector<float>{58, 64, 139, 154}));
}

// ---- Bias alignment: output bik.

TEST(EinsumOperator, TheBiasIsAlignedByItsTags) {
  // The four extents all differ, so a bias aligned to the wrong axis either fails to broadcast or
  // picks visibly wrong values.
  const Bmm m{2, 3, 4, 5};
  const std::vector<float> a = floats(2 * 3 * 4, 3), b = floats(2 * 4 * 5, 4);
  const std::vector<float> product = bmm_f32(m, a, b);
  struct Case {
    const char* bias_equation;
    Sizes bias_sizes;
    // The bias value added at (b, i, k).
    std::uint64_t (*at)(std::uint64_t b, std::uint64_t i, std::uint64_t k);
  };
  const Case cases[] = {
      {"k", {5}, [](std::uint64_t, std::uint64_t, std::uint64_t k) { return k; }},
      // Transposed to b, k and broadcast over i.
      {"kb", {5, 2}, [](std::uint64_t b, std::uint64_t, std::uint64_t k) { return k * 2 + b; }},
      {"bik", {2, 3, 5}, [](std::uint64_t b, std::uint64_t i, std::uint64_t k) { return (b * 3 + i) * 5 + k; }},
      {"ib", {3, 2}, [](std::uint64_t b, std::uint64_t i, std::uint64_t) { return i * 2 + b; }},
      // Extent 1 broadcasts.
      {"ik", {1, 5}, [](std::uint64_t, std::uint64_t, std::uint64_t k) { return k; }},
      {"", {}, [](std::uint64_t, std::uint64_t, std::uint64_t) { return std::uint64_t{0}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bias_equation);
    const std::vector<float> bias_values = floats(volume(c.bias_sizes), 5);
    std::vector<std::int32_t> int_bias;
    // The integer bias runs -7, 993, 1993 and so on. Offset 0 stays inside the int8 range after
    // the product is added and the later ones exceed it, so both a plain sum and a clamped one
    // occur.
    for (std::uint64_t n = 0; n < bias_values.size(); ++n) int_bias.push_back(static_cast<std::int32_t>(n * 1000) - 7);
    std::vector<float> want(product.size());
    for (std::uint64_t x = 0; x < 2; ++x)
      for (std::uint64_t y = 0; y < 3; ++y)
        for (std::uint64_t z = 0; z < 5; ++z)
          want[m.out(x, y, z)] = product[m.out(x, y, z)] + bias_values[c.at(x, y, z)];
    const Tensor bias = tensor(c.bias_sizes, ElementKind::Float32, Buffer::from_vec(bias_values));
    const Buffer got =
        calculate_einsum(tensor({2, 3, 4}, ElementKind::Float32, Buffer::from_vec(a)),
                         tensor({2, 4, 5}, ElementKind::Float32, Buffer::from_vec(b)),
                         shaped({2, 3, 5}, ElementKind::Float32), "bij", "bjk", "bik", &bias, c.bias_equation);
    // Compared as bit patterns, so the bias must be added to the finished f32 sum exactly as the
    // reference does. Starting the accumulation from the bias could round differently.
    EXPECT_EQ(float_bits(elements<float>(got)), float_bits(want));

    // The same alignment in accumulator units on the int8 path: with unit
    // scales and zero points 0 the result is the clamped sum.
    const ElementType i8 = ElementType::new_i8(0, 1.0);
    // With both operands all ones and j of extent 4, each contraction sums to 4 before the bias.
    // Offset 0 then gives 4 - 7 = -3, and offset 1 gives 4 + 993, clamped to 127.
    std::vector<std::int8_t> ia(2 * 3 * 4, 1), ib(2 * 4 * 5, 1);
    const Tensor ibias = tensor(c.bias_sizes, ElementType::new_i32(1.0), Buffer::from_vec(int_bias));
    const Buffer igot =
        calculate_einsum(tensor({2, 3, 4}, i8, Buffer::from_vec(ia)), tensor({2, 4, 5}, i8, Buffer::from_vec(ib)),
                         shaped({2, 3, 5}, i8), "bij", "bjk", "bik", &ibias, c.bias_equation);
    std::vector<std::int8_t> iwant(product.size());
    for (std::uint64_t x = 0; x < 2; ++x)
      for (std::uint64_t y = 0; y < 3; ++y)
        for (std::uint64_t z = 0; z < 5; ++z)
          iwant[m.out(x, y, z)] = static_cast<std::int8_t>(std::clamp(4 + int_bias[c.at(x, y, z)], -128, 127));
    EXPECT_EQ(elements<std::int8_t>(igot), iwant);
  }
}

// An unknown letter is reported differently depending on its place: "xk" gives a permutation
// error, while "kx" gives the message that names the output axes. The [1, 1, 4] in the third text
// shows the bias being lined up with all output axes, with extent 1 for those it lacks, before
// broadcasting is tried.
TEST(EinsumOperator, BiasesThatCannotBeAlignedAreRefused) {
  const Tensor a = plain<float>({2, 3, 4}, ElementKind::Float32, std::vector<float>(24, 1.0f));
  const Tensor b = plain<float>({2, 4, 5}, ElementKind::Float32, std::vector<float>(40, 1.0f));
  const Tensor out = declared({2, 3, 5}, ElementKind::Float32);
  struct Case {
    const char* bias_equation;
    Sizes sizes;
    ElementKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"xk", {1, 5}, ElementKind::Float32, "invalid permutation"},
      {"kx", {5, 1}, ElementKind::Float32, "Einsum bias axes \"kx\" are not all among the output axes \"bik\""},
      {"k",
       {4},
       ElementKind::Float32,
       "Einsum bias of shape [1, 1, 4] aligned to \"bik\" does not broadcast to the result's [2, 3, 5]"},
      {"k", {2, 5}, ElementKind::Float32, "Einsum bias equation \"k\" names 1 axes where the tensor has 2"},
      {"k", {5}, ElementKind::Bfloat16, "Invalid type reference of `f32` to tensor of type `Bfloat16`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bias_equation);
    // Zeros suffice, because these refusals turn on the shape, the equation and the element kind,
    // never on the values. The last case shows that a Bfloat16 bias is not converted even though
    // it holds only zeros.
    const Tensor bias = Tensor::zeros(TensorShape(UnlabeledShape{nd::Shape(c.sizes)}), c.kind);
    EXPECT_ERROR_CHAIN(calculate_einsum(a, b, out, "bij", "bjk", "bik", &bias, c.bias_equation), c.text);
  }
}

// ---- The int8 path.

// A per-channel int8 type over `axis` from (min, max) ranges.
ElementType i8_per_channel(const std::vector<std::pair<double, double>>& ranges, std::uint8_t axis) {
  // There must be one range per index along the axis, in order. The axis is a position in the
  // tensor's own shape, so for a right operand "bjk" axis 2 means k and for "jk" axis 0 means j.
  QuantizationInfo info;
  for (const auto& [lo, hi] : ranges) info.quantization_parameters.push_back(QuantizationParameter::create(lo, hi));
  info.axes.push_back(AxisIndex{axis});
  return ElementType(ElementKind::Int8, std::move(info));
}

// The reference of bij,bjk->bik: int64 sums of zero-point-free products plus
// the bias, one multiplier per k (sl * sr[k] / so), the output zero point,
// clamped.
std::vector<std::int8_t> int8_reference(const Bmm& m, const std::vector<std::int8_t>& a,
                                        const std::vector<std::int8_t>& b, std::int32_t zl, double sl,
                                        const std::vector<std::int32_t>& zr, const std::vector<double>& sr,
                                        std::int32_t zo, double so, const std::vector<std::int32_t>& bias_k) {
  // Repeats the quantized arithmetic in the most direct form. Only the sums and the choice of
  // channel are independent of the operator; the multiplier itself goes through
  // quantize_multiplier and multiply_by_quantized_multiplier.
  std::vector<std::int8_t> out(m.b * m.i * m.k);
  for (std::uint64_t x = 0; x < m.b; ++x)
    for (std::uint64_t y = 0; y < m.i; ++y)
      for (std::uint64_t z = 0; z < m.k; ++z) {
        // One scale means the right operand is quantized per tensor, so each k shares entry 0.
        // Otherwise the scale and the zero point are chosen together by k.
        const std::size_t ch = sr.size() == 1 ? 0 : z;
        // The bias enters as a raw integer in the accumulator's units and is not scaled first. An
        // empty list stands for no bias.
        std::int64_t acc = bias_k.empty() ? 0 : bias_k[z];
        // Both zero points are removed from each term before multiplying. The left factor is
        // widened to 64 bits first, so neither the product nor the running sum can overflow in 32
        // bits.
        for (std::uint64_t t = 0; t < m.j; ++t)
          acc += std::int64_t{a[m.lhs(x, y, t)] - zl} * (b[m.rhs(x, t, z)] - zr[ch]);
        // The real-valued factor that turns accumulator units into output units, split into an
        // integer multiplier and a shift. For the per-tensor case it is 0.05 * 0.03 / 0.9, about
        // 0.00167.
        const auto [q, shift] = quantize_multiplier(sl * sr[ch] / so);
        // The sum fits the 32-bit cast with the data used here: 16 terms of at most about 130 *
        // 255, roughly 530000, plus a bias of at most 200000 in magnitude.
        const std::int32_t r = multiply_by_quantized_multiplier(static_cast<std::int32_t>(acc), q, shift) + zo;
        // The output zero point is already added at this stage, so the clamp applies to the final
        // stored value. Clamping before adding it would allow results outside the int8 range.
        out[m.out(x, y, z)] = static_cast<std::int8_t>(std::clamp(r, -128, 127));
      }
  return out;
}

TEST(EinsumOperator, Int8RequantizesPerValueOfAPerChannelRhsLetter) {
  // The extent of k is 4, matching the four ranges listed in the per-channel cases, and axis 2 of
  // the right operand is that k.
  const Bmm m{2, 3, 16, 4};
  const std::vector<std::int8_t> a = bytes(2 * 3 * 16, 7), b = bytes(2 * 16 * 4, 8);
  const ElementType lhs_type = ElementType::new_i8(-3, 0.05);
  const ElementType out_type = ElementType::new_i8(5, 0.9);
  struct Case {
    const char* what;
    ElementType rhs_type;
    std::vector<std::int32_t> bias;
  };
  const Case cases[] = {
      {"per channel along k", i8_per_channel({{-1.0, 1.0}, {-0.5, 2.0}, {0.0, 0.25}, {-4.0, 3.0}}, 2), {}},
      {"per channel with a bias in accumulator units",
       i8_per_channel({{-1.0, 1.0}, {-0.5, 2.0}, {0.0, 0.25}, {-4.0, 3.0}}, 2),
       {100000, -3, 0, -200000}},
      {"per tensor", ElementType::new_i8(2, 0.03), {}},
      // min = max: the scale is 2^-52 and the results collapse to the zero point.
      {"an empty range", i8_per_channel({{0.0, 1.0}, {0.0, 0.0}, {-2.0, 2.0}, {0.0, 0.5}}, 2), {}},
      // Large scales clamp at both ends.
      {"clamped", ElementType::new_i8(0, 40.0), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::int32_t> zr;
    std::vector<double> sr;
    for (const QuantizationParameter& p : c.rhs_type.quantization_info()->quantization_parameters) {
      // Derives the scale here from the range spread over 255 steps, instead of asking the type
      // for it, so the test also checks how the operator reads a range. An empty range would give
      // a zero scale and a division by zero in the zero point, hence the tiny substitute.
      sr.push_back(p.max == p.min ? std::ldexp(1.0, -52) : (p.max - p.min) / 255.0);
      // Places the range minimum at -128. For the range -4 to 3 the scale is 7 / 255, the minimum
      // is about -145.7 steps, rounded to -146, and the zero point becomes 18.
      zr.push_back(static_cast<std::int32_t>(-128 - std::round(p.min / sr.back())));
    }
    const auto [zl, sl] = lhs_type.zero_point_and_scale();
    const auto [zo, so] = out_type.zero_point_and_scale();
    const std::vector<std::int8_t> want = int8_reference(m, a, b, zl, sl, zr, sr, zo, so, c.bias);
    // The scale 1.0 in the bias type has no part in the expected result: the reference adds the
    // integers as they are. The call below passes this tensor only when the case has bias values
    // and a null pointer otherwise.
    const Tensor bias = tensor({4}, ElementType::new_i32(1.0), Buffer::from_vec(c.bias));
    const Buffer got = calculate_einsum(
        tensor({2, 3, 16}, lhs_type, Buffer::from_vec(a)), tensor({2, 16, 4}, c.rhs_type, Buffer::from_vec(b)),
        shaped({2, 3, 4}, out_type), "bij", "bjk", "bik", c.bias.empty() ? nullptr : &bias, "k");
    EXPECT_EQ(elements<std::int8_t>(got), want);
  }
}

// Covers type combinations, per-channel quantization where it is not supported, bad letters and
// factors out of range. The right equation is "jk" in each case; only the left and output
// equations vary.
TEST(EinsumOperator, RefusalsNameTheirCause) {
  const ElementType i8 = ElementType::new_i8(0, 0.5);
  const ElementType per_channel = i8_per_channel({{-1.0, 1.0}, {-2.0, 2.0}}, 1);
  const Tensor f23 = plain<float>({2, 3}, ElementKind::Float32, std::vector<float>(6, 1.0f));
  const Tensor f32_out = declared({2, 2}, ElementKind::Float32);
  const Tensor f32_rhs = plain<float>({3, 2}, ElementKind::Float32, std::vector<float>(6, 1.0f));
  // In i23, i32, u23 and u32 the digits are the shape and not a bit width: i32 is a 3 by 2 tensor
  // of int8.
  const Tensor i23 = plain<std::int8_t>({2, 3}, i8, std::vector<std::int8_t>(6, 1));
  const Tensor i32 = plain<std::int8_t>({3, 2}, i8, std::vector<std::int8_t>(6, 1));
  const Tensor i22_out = declared({2, 2}, i8);
  const Tensor u23 = plain<std::uint8_t>({2, 3}, ElementType::new_u8(0, 0.5), std::vector<std::uint8_t>(6, 1));
  const Tensor u32 = plain<std::uint8_t>({3, 2}, ElementType::new_u8(0, 0.5), std::vector<std::uint8_t>(6, 1));
  // Three ranges along axis 1, one per value of j, on the left operand. The ranges themselves are
  // valid, so the refusal is about the left side being per channel at all.
  const Tensor pc23 =
      plain<std::int8_t>({2, 3}, i8_per_channel({{-1.0, 1.0}, {-2.0, 2.0}, {0, 1}}, 1), std::vector<std::int8_t>(6, 1));
  const Tensor pc_out = declared({2, 2}, per_channel);
  // The scales vary along j, the contracted letter. A sum over j would mix products in different
  // units, so no single multiplier per output element could fix it afterwards.
  const Tensor pc_rhs_j =
      plain<std::int8_t>({3, 2}, i8_per_channel({{-1.0, 1.0}, {-2.0, 2.0}, {0, 1}}, 0), std::vector<std::int8_t>(6, 1));
  // An output scale this small makes the factor 0.5 * 0.5 / 1e-300, about 2.5e299, which no
  // multiplier and shift can express. The expected text formats the same scales instead of
  // spelling the numbers out.
  const Tensor huge_out = declared({2, 2}, ElementType::new_i8(0, 1e-300));
  struct Case {
    const char* what;
    const Tensor* lhs;
    const Tensor* rhs;
    const Tensor* out;
    const char* lhs_eq;
    const char* out_eq;
    std::string text;
  };
  const Case cases[] = {
      {"int8 operands, f32 output", &i23, &i32, &f32_out, "ij", "ik", "Einsum"},
      {"uint8", &u23, &u32, &i22_out, "ij", "ik", "Einsum"},
      {"per-channel lhs", &pc23, &i32, &i22_out, "ij", "ik", "input/output tensors should be per-tensor quantized"},
      {"per-channel output", &i23, &i32, &pc_out, "ij", "ik", "input/output tensors should be per-tensor quantized"},
      {"per-channel rhs along a letter of the lhs", &i23, &pc_rhs_j, &i22_out, "ij", "ik",
       "ij,jk->ik: repeated index with different size"},
      {"a digit, int8", &i23, &i32, &i22_out, "i1", "ik", "i1,jk->ik: Invalid string"},
      {"a digit, float", &f23, &f32_rhs, &f32_out, "i1", "ik", "Invalid string"},
      {"an output equation shorter than the output", &f23, &f32_rhs, &f32_out, "ij", "i",
       "Einsum output equation \"i\" names 1 axes where the tensor has 2"},
      {"a factor past the multipliers", &i23, &i32, &huge_out, "ij", "ik",
       fmt::format("Einsum requantization factor {} / {} is out of the multipliers' range", i8.scale() * i8.scale(),
                   huge_out.element_type.scale())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_ERROR_CHAIN(calculate_einsum(*c.lhs, *c.rhs, *c.out, c.lhs_eq, "jk", c.out_eq, nullptr, ""), c.text);
  }
}

// The equation gives two output axes while the declared output has one. That is accepted when the
// element counts agree, so the 2 by 3 result fills the 6 elements in row-major order; an output of
// 2 elements is refused.
TEST(EinsumOperator, SurplusOutputLettersMustStillFillTheOutput) {
  const Tensor a = plain<float>({2}, ElementKind::Float32, {1, 2});
  const Tensor b = plain<float>({3}, ElementKind::Float32, {3, 4, 5});
  const Buffer got = calculate_einsum(a, b, declared({6}, ElementKind::Float32), "i", "k", "ik", nullptr, "");
  EXPECT_EQ(elements<float>(got), (std::vector<float>{3, 4, 5, 6, 8, 10}));
  EXPECT_ERROR_CHAIN(calculate_einsum(a, b, declared({2}, ElementKind::Float32), "i", "k", "ik", nullptr, ""),
                     "Einsum result of shape [2, 3] has 6 elements where the output [2] has 2");
}

// The model sets the extents: an outer product of two vectors of 2^20 asks
// for 2^40 elements (4 TiB as f32), refused before anything is allocated.
TEST(EinsumOperator, AResultThatDoesNotFitTheOutputIsRefusedBeforeAllocation) {
  // Each operand stays at 2^20 elements, 4 MiB for f32, while the outer product of two of them has
  // 1099511627776. Only the result is too large, so the test itself stays cheap.
  constexpr std::uint64_t N = std::uint64_t{1} << 20;
  const Tensor f = tensor({N}, ElementKind::Float32, Buffer::from_vec(std::vector<float>(N, 1.0f)));
  const Tensor b = tensor({N}, ElementKind::Bfloat16, Buffer::from_vec(std::vector<bf16>(N, bf16{0x3f80})));
  const ElementType i8 = ElementType::new_i8(0, 0.5);
  const Tensor q = tensor({N}, i8, Buffer::from_vec(std::vector<std::int8_t>(N, 1)));
  const std::string huge = "Einsum result of shape [1048576, 1048576] has 1099511627776 elements where the output ";
  struct Case {
    const char* what;
    const Tensor* operand;
    // The output is held by value because each case declares its own, whereas the operands are the
    // larger tensors above and are shared by pointer.
    Tensor output;
    std::string text;
  };
  const Case cases[] = {
      {"f32", &f, declared({4}, ElementKind::Float32), huge + "[4] has 4"},
      {"bf16", &b, declared({2, 2}, ElementKind::Bfloat16), huge + "[2, 2] has 4"},
      {"int8", &q, declared({4}, i8), huge + "[4] has 4"},
      {"an output of undetermined sizes", &f,
       Tensor(TensorShape(DynamicShape(DynamicShape::Undetermined{2})), ElementKind::Float32),
       "Einsum output [?, ?] (dynamic) has no sizes to take a result of shape [1048576, 1048576]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same tensor serves as both operands, under the letters i and k. Nothing is contracted,
    // so the result has N * N elements and the size check has to decide from the extents alone.
    EXPECT_ERROR_CHAIN(calculate_einsum(*c.operand, *c.operand, c.output, "i", "k", "ik", nullptr, ""), c.text);
  }
}

// A contracted letter only one operand carries makes every output position
// fold that operand's whole sum again: n,k->n over two vectors of 2^14 asks
// for 2^28 terms where 2^14 outputs and 2^15 operand elements need none of
// them twice. Past 2^26 terms that is refused before anything is read; a
// contraction both operands carry is not, however many terms it takes.
TEST(EinsumOperator, ASumOverOneOperandAloneIsRefusedPastTheFreeTerms) {
  // With N = 2^14, n,k->n takes 2^14 * 2^14 = 2^28 terms, four times the 2^26 that are free.
  constexpr std::uint64_t N = std::uint64_t{1} << 14;
  const ElementType i8 = ElementType::new_i8(0, 0.5);
  const Tensor f = tensor({N}, ElementKind::Float32, Buffer::from_vec(std::vector<float>(N, 1.0f)));
  const Tensor b = tensor({N}, ElementKind::Bfloat16, Buffer::from_vec(std::vector<bf16>(N, bf16{0x3f80})));
  const Tensor q = tensor({N}, i8, Buffer::from_vec(std::vector<std::int8_t>(N, 1)));
  // Has 2^14 elements like the vectors, but split over two letters. In nm,k->n the letter m
  // belongs to the left operand alone and k to the right one alone, so both are summed without a
  // partner.
  const Tensor square = tensor({128, 128}, ElementKind::Float32, Buffer::from_vec(std::vector<float>(128 * 128, 1.0f)));
  struct Case {
    const char* what;
    const Tensor* lhs;
    const Tensor* rhs;
    const char* lhs_eq;
    Tensor output;
    std::string text;
  };
  // The factor in the message equals the product of the extents summed over one operand alone:
  // 16384 for k, and 128 * 16384 = 2097152 when m is summed as well.
  const std::string need = " times what the operands and the output need";
  const std::string one_letter = "Einsum n,k->n sums k of 16384 over one operand alone: 268435456 terms, 16384" + need;
  const Case cases[] = {
      {"f32", &f, &f, "n", declared({N}, ElementKind::Float32), one_letter},
      {"bf16", &b, &b, "n", declared({N}, ElementKind::Bfloat16), one_letter},
      {"int8", &q, &q, "n", declared({N}, i8), one_letter},
      {"two letters, one in each operand", &square, &f, "nm", declared({128}, ElementKind::Float32),
       "Einsum nm,k->n sums m of 128, k of 16384 over one operand alone: 268435456 terms, 2097152" + need},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_ERROR_CHAIN(calculate_einsum(*c.lhs, *c.rhs, c.output, c.lhs_eq, "k", "n", nullptr, ""), c.text);
  }
  // The low-level arm letters its axis names first.
  TensorMap map;
  // Index 1 is used for both operands of the arm below, so a single vector is enough.
  map.inner.emplace(ti(1), f);
  map.inner.emplace(ti(2), declared({N}, ElementKind::Float32));
  // The message shows the letters handed out by the arm and not the caller's names: n becomes a
  // and k becomes b, in order of first appearance. The limit therefore also holds when the
  // equation is built from axis names.
  EXPECT_EQ(outcome(OO::LowLevelEinsum{ti(1), ti(1), ti(2), {"n"}, {"k"}, {"n"}, {}, {}, {}}, TensorMapLookup(map)),
            "error: Einsum a,b->a sums b of 16384 over one operand alone: 268435456 terms, 16384" + need);
  // Under the free terms such a sum is computed: each output is its input
  // times the other vector's sum.
  const Tensor small = tensor({1024}, ElementKind::Float32, Buffer::from_vec(std::vector<float>(1024, 2.0f)));
  EXPECT_EQ(elements<float>(
                calculate_einsum(small, small, declared({1024}, ElementKind::Float32), "n", "k", "n", nullptr, "")),
            std::vector<float>(1024, 4096.0f));
  // A contraction of letters both operands carry, past the free terms.
  const Tensor wide = tensor({128, 2048}, ElementKind::Float32, Buffer::from_vec(std::vector<float>(128 * 2048, 1.0f)));
  // The extent 257 is deliberate: 128 * 2048 * 256 is exactly 2^26, and one more column takes the
  // count past it. The letter k is carried by both operands, so the product is still computed and
  // each element sums 2048 ones.
  const Tensor tall = tensor({2048, 257}, ElementKind::Float32, Buffer::from_vec(std::vector<float>(2048 * 257, 1.0f)));
  EXPECT_EQ(elements<float>(calculate_einsum(wide, tall, declared({128, 257}, ElementKind::Float32), "nk", "km", "nm",
                                             nullptr, "")),
            std::vector<float>(128 * 257, 2048.0f));
}

// ---- Rescaling by multipliers.

TEST(RescaleByMultipliers, EachPositionTakesItsBroadcastMultiplier) {
  // Mixes signs, a small magnitude and the largest 32-bit integer, so rounding and saturation are
  // exercised along with the choice of multiplier.
  const std::vector<std::int32_t> values{1000, -2000, 3000, 77777, -5, 2147483647};
  const auto rescaled = [&](const std::vector<double>& m, std::size_t row_len, std::size_t i) {
    // Offsets run over a 2 by 3 array: i % 3 is the column and i / 3 the row. Offset 4 thus takes
    // multiplier 1 in both layouts, while offset 2 takes 2 per column but 0 per row.
    const std::size_t pick = row_len == 3 ? i % 3 : row_len == 2 ? i / 3 : 0;
    const auto [q, s] = quantize_multiplier(m[pick]);
    return multiply_by_quantized_multiplier(values[i], q, s);
  };
  struct Case {
    const char* what;
    nd::Shape shape;
    // Three multipliers broadcast along columns, a 2 by 1 shape along rows, and an empty shape
    // gives a single one for all. The pick field tells the lambda above which of these rules
    // applies.
    std::vector<double> m;
    std::size_t pick;
  };
  const Case cases[] = {
      {"a multiplier per column", {3}, {0.5, 1.75, 0.001}, 3},
      {"a multiplier per row", {2, 1}, {0.125, 3.0}, 2},
      {"one for all", {}, {0.3}, 1},
      {"NaN and zero give 0", {3}, {std::nan(""), 0.0, -0.5}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const nd::Array<std::int32_t> got = rescale_by_multipliers(nd::Array<std::int32_t>::from_vec({2, 3}, values),
                                                               nd::Array<double>::from_vec(c.shape, c.m));
    std::vector<std::int32_t> want;
    // The expected values come from the same two fixed-point functions, so this test pins which
    // multiplier each position takes and what NaN, zero and negative ones lead to, not the
    // arithmetic on its own.
    for (std::size_t i = 0; i < values.size(); ++i) want.push_back(rescaled(c.m, c.pick, i));
    EXPECT_EQ(got.to_vec(), want);
    EXPECT_EQ(got.shape(), (nd::Shape{2, 3}));
  }
  // Two multipliers do not broadcast to a 2 by 3 array, because a one-axis shape lines up with the
  // last axis, of extent 3. One multiplier per row has to be given as 2 by 1, as in the case
  // above.
  EXPECT_PANIC(rescale_by_multipliers(nd::Array<std::int32_t>::from_vec({2, 3}, values),
                                      nd::Array<double>::from_vec({2}, {1.0, 2.0})),
               "assertion failed: multipliers of shape [2] broadcast to [2, 3]");
}

// The predicate and the conversion must agree on the limits: a caller can then ask first and
// report an error instead of running into the Panic.
TEST(RescaleByMultipliers, QuantizableMultipliersAreExactlyThoseThatDoNotStop) {
  // The closest double to the positive limit on the accepted side, with the limit itself tested
  // below. Taking adjacent values pins the boundary exactly.
  const double below = std::nextafter(0x1p127 - 0x1p95, 0.0);
  // The limits are not symmetric: on the negative side values are accepted right up to, but not
  // including, -2^127, while the positive limit is already 2^127 - 2^95.
  const double above_negative = std::nextafter(-0x1p127, 0.0);
  for (const double m : {below, above_negative, std::nan(""), 0.0, -1.0, 0x1p-40}) {
    SCOPED_TRACE(m);
    EXPECT_TRUE(is_quantizable_multiplier(m));
    EXPECT_NO_THROW(quantize_multiplier(m));
  }
  for (const double m : {0x1p127 - 0x1p95, -0x1p127, std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(), 0x1p200}) {
    SCOPED_TRACE(m);
    EXPECT_FALSE(is_quantizable_multiplier(m));
    EXPECT_THROW(quantize_multiplier(m), Panic);
  }
}

// ---- The arms.

Projection projection_part(std::initializer_list<std::pair<const char*, std::uint64_t>> axes) {
  return Projection::from_tagged(shape_fixtures::tagged(axes));
}

// Holds the same tensors under the same indices in both container types, so one operator can be
// run through both lookups. Each container gets its own clone.
struct Containers {
  TensorMap map;
  TensorHashMap hash;
  void put(std::uint64_t i, const Tensor& t) {
    map.inner.emplace(ti(i), t.clone());
    hash.emplace(ti(i), t.clone());
  }
};

TEST(EinsumArm, TakesTwoInputsAndTreatsAMissingBiasAsNone) {
  Containers c;
  c.put(1, plain<float>({2, 3}, ElementKind::Float32, {1, 2, 3, 4, 5, 6}));
  c.put(2, plain<float>({3, 2}, ElementKind::Float32, {7, 8, 9, 10, 11, 12}));
  c.put(3, declared({2, 2}, ElementKind::Float32));
  c.put(4, plain<float>({2}, ElementKind::Float32, {0.5f, -1.0f}));
  // Fixes the output to index 3 and the bias equation to "k", so the cases differ only in inputs,
  // bias and equations. The bias equation is present even when there is no bias, and must then
  // have no effect.
  const auto einsum = [](std::vector<TensorIndex> inputs, std::optional<TensorIndex> bias,
                         std::vector<std::string> equations = {"ij", "jk"}) {
    return OperatorOption(OO::Einsum{std::move(inputs), ti(3), std::move(equations), "ik", bias, "k"});
  };
  struct Case {
    const char* what;
    OperatorOption op;
    std::string map_outcome;
    std::string hash_outcome;
  };
  // The outcome without a bias is the expectation for the case whose bias index is not in the
  // container. That lookup failure must give the same product, whereas a missing operand must stay
  // an error.
  const std::string product = outcome(einsum({ti(1), ti(2)}, std::nullopt), c.map);
  const Case cases[] = {
      {"three inputs, all present", einsum({ti(1), ti(2), ti(1)}, std::nullopt),
       "error: the number of inputs should be 2", "error: the number of inputs should be 2"},
      {"one input", einsum({ti(1)}, std::nullopt), "error: the number of inputs should be 2",
       "error: the number of inputs should be 2"},
      {"a bias the container lacks", einsum({ti(1), ti(2)}, ti(9)), product, product},
      {"a missing operand", einsum({ti(1), ti(8)}, std::nullopt), "error: no tensor exists for 8",
       "error: no element exists for TensorIndex(8)"},
      {"one equation", einsum({ti(1), ti(2)}, std::nullopt, {"ij"}),
       "error: Einsum has 1 input equations for its 2 inputs", "error: Einsum has 1 input equations for its 2 inputs"},
  };
  // Three inputs are refused although each of them exists, so the count itself is what fails. A
  // missing operand gives a different text for each container, which is why a case stores two
  // outcomes.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(outcome(k.op, TensorMapLookup(c.map)), k.map_outcome);
    EXPECT_EQ(outcome(k.op, TensorHashMapLookup(c.hash)), k.hash_outcome);
  }
  // The bias {0.5, -1} is added along k, that is per column: 58 and 139 gain 0.5, while 64 and 154
  // lose 1.
  const Buffer biased = calculate_operator_option(einsum({ti(1), ti(2)}, ti(4)), TensorHashMapLookup(c.hash));
  EXPECT_EQ(elements<float>(biased), (std::vector<float>{58.5f, 63, 139.5f, 153}));
}

TEST(LowLevelEinsumArm, LettersTheAxisNamesAndFillsTheOutputsLayout) {
  const std::vector<float> x = floats(2 * 3 * 2 * 2, 11), w = floats(4 * 3, 12);
  Containers c;
  c.put(1, plain<float>({2, 3, 2, 2}, ElementKind::Float32, x));  // N C H W
  c.put(2, plain<float>({4, 3}, ElementKind::Float32, w));        // Co C
  c.put(3, declared({2, 4, 2, 2}, ElementKind::Float32));         // N Co H W
  const OperatorOption op =
      OO::LowLevelEinsum{ti(1), ti(2), ti(3), {"N", "C", "H", "W"}, {"Co", "C"}, {"N", "Co", "H", "W"}, {}, {}, {}};
  // The letters follow first appearance across the two inputs: N, C, H, W become a to d, and Co,
  // new in the second input, becomes e. The multi-character name Co shows that an axis is a whole
  // name and not a character.
  const Buffer want = calculate_einsum(c.map.try_get(ti(1)), c.map.try_get(ti(2)), c.map.try_get(ti(3)), "abcd", "eb",
                                       "aecd", nullptr, "");
  EXPECT_EQ(float_bits(elements<float>(calculate_operator_option(op, TensorMapLookup(c.map)))),
            float_bits(elements<float>(want)));
  EXPECT_EQ(float_bits(elements<float>(calculate_operator_option(op, TensorHashMapLookup(c.hash)))),
            float_bits(elements<float>(want)));
  // Renamed consistently: the same result.
  const OperatorOption renamed =
      OO::LowLevelEinsum{ti(1), ti(2), ti(3), {"n", "ci", "y", "x"}, {"k", "ci"}, {"n", "k", "y", "x"}, {}, {}, {}};
  EXPECT_EQ(float_bits(elements<float>(calculate_operator_option(renamed, TensorMapLookup(c.map)))),
            float_bits(elements<float>(want)));

  // A padded output layout: H 2 in the slice, W 3 in a tail aligned to 4.
  Containers p;
  p.put(1, plain<float>({2, 5}, ElementKind::Float32, floats(10, 13)));
  p.put(2, plain<float>({5, 3}, ElementKind::Float32, floats(15, 14)));
  // The shape labels its axes H and W while the operator calls them n and k. The result is placed
  // by position, so the labels need not match.
  p.put(3, Tensor(TensorShape(ProjectionShape{projection_part({}), projection_part({{"H", 2}}),
                                              projection_part({{"W", 3}}), 4}),
                  ElementKind::Float32));
  const OperatorOption padded = OO::LowLevelEinsum{ti(1), ti(2), ti(3), {"n", "c"}, {"c", "k"}, {"n", "k"}, {}, {}, {}};
  // The same product into an output without padding gives the values in order, which are then
  // spread by hand into the padded layout.
  const std::vector<float> dense =
      elements<float>(calculate_einsum(p.map.try_get(ti(1)), p.map.try_get(ti(2)),
                                       declared({2, 3}, ElementKind::Float32), "ab", "bc", "ac", nullptr, ""));
  // Each row of 3 is padded to 4, so the buffer has 8 elements and the padding sits at offsets 3
  // and 7, filled with zero.
  const std::vector<float> laid_out{dense[0], dense[1], dense[2], 0.0f, dense[3], dense[4], dense[5], 0.0f};
  EXPECT_EQ(float_bits(elements<float>(calculate_operator_option(padded, TensorMapLookup(p.map)))),
            float_bits(laid_out));
}

// The output tensor starts full of nines. The result 3, 4, 6, 8 shows that the old contents are
// replaced and not added to, and the second check shows that the tensor in the map is left as it
// was.
TEST(LowLevelEinsumArm, WritesIntoItsOwnCopyOfTheOutput) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2}, ElementKind::Float32, {1, 2}));
  map.inner.emplace(ti(2), plain<float>({2}, ElementKind::Float32, {3, 4}));
  map.inner.emplace(ti(3), plain<float>({2, 2}, ElementKind::Float32, {9, 9, 9, 9}));
  const OperatorOption outer = OO::LowLevelEinsum{ti(1), ti(2), ti(3), {"n"}, {"k"}, {"n", "k"}, {}, {}, {}};
  EXPECT_EQ(elements<float>(calculate_operator_option(outer, TensorMapLookup(map))), (std::vector<float>{3, 4, 6, 8}));
  EXPECT_EQ(elements<float>(map.try_get(ti(3)).buffer), (std::vector<float>{9, 9, 9, 9}));
}

TEST(LowLevelEinsumArm, RefusesWhatItCannotLetterOrLayOut) {
  std::vector<std::string> names;
  // Makes 53 names, a0 to a52. Upper and lower case letters give 52 subscripts, so a52 is the
  // first name left without one and the one the message reports.
  for (int i = 0; i < 53; ++i) names.push_back("a" + std::to_string(i));
  Containers c;
  c.put(1, plain<float>({2}, ElementKind::Float32, {1, 2}));
  c.put(2, plain<float>({3}, ElementKind::Float32, {3, 4, 5}));
  c.put(3, declared({2, 2}, ElementKind::Float32));
  const OperatorOption too_many = OO::LowLevelEinsum{ti(1), ti(2), ti(3), names, {"x"}, {"a0", "x"}, {}, {}, {}};
  EXPECT_EQ(outcome(too_many, TensorMapLookup(c.map)),
            "error: einsum axis \"a52\" has no subscript letter: more than 52 distinct axes");
  // A 2 x 3 result for a 2 x 2 output.
  const OperatorOption mismatch = OO::LowLevelEinsum{ti(1), ti(2), ti(3), {"n"}, {"k"}, {"n", "k"}, {}, {}, {}};
  EXPECT_EQ(outcome(mismatch, TensorMapLookup(c.map)),
            "error: Einsum result of shape [2, 3] has 6 elements where the output [2, 2] has 4");
  // Index 7 is in neither container, so each lookup answers with its own error text.
  const OperatorOption missing = OO::LowLevelEinsum{ti(1), ti(7), ti(3), {"n"}, {"k"}, {"n", "k"}, {}, {}, {}};
  EXPECT_EQ(outcome(missing, TensorMapLookup(c.map)), "error: no tensor exists for 7");
  EXPECT_EQ(outcome(missing, TensorHashMapLookup(c.hash)), "error: no element exists for TensorIndex(7)");
}

// The filter's type comes from the file: an int8 product by one without
// scales (raw, or an 8-bit float) is planned as one scale and refused by the
// call, for both arms.
TEST(EinsumArm, AnInt8ProductByAFilterWithoutScalesIsPlannedAndRefused) {
  const ElementType i8 = ElementType::new_i8(0, 0.5);
  // The loop variable has the type ElementType, so each kind is converted without being given any
  // quantization. That is the state a filter without scales arrives in.
  for (const ElementType type : {ElementKind::RawInt64, ElementKind::RawInt8, ElementKind::Float8e4m3}) {
    Containers c;
    c.put(1, plain<std::int8_t>({2, 3}, i8, std::vector<std::int8_t>(6, 1)));
    c.put(2, Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{3, 2}}), type,
                                 Buffer::from_vec(std::vector<std::uint8_t>(6 * type.size_in_bytes(), 0))));
    c.put(3, declared({2, 2}, i8));
    const OperatorOption einsum = OO::Einsum{{ti(1), ti(2)}, ti(3), {"ij", "jk"}, "ik", std::nullopt, ""};
    const OperatorOption low = OO::LowLevelEinsum{ti(1), ti(2), ti(3), {"i", "j"}, {"j", "k"}, {"i", "k"}, {}, {}, {}};
    for (const OperatorOption* op : {&einsum, &low}) {
      SCOPED_TRACE(debug(type) + ", " + std::string(op->name()));
      // Planning has to accept these inputs, because it must not fail on a filter that only the
      // computation can judge. The refusal is then expected from the run below.
      EXPECT_NO_THROW((void)operator_plan(*op, TensorMapLookup(c.map)));
      // The arms' text for an operand type they do not compute.
      EXPECT_EQ(outcome(*op, TensorMapLookup(c.map)), "error: Einsum");
    }
  }
}

// An outer product of two vectors of 2^20 (2^40 elements) for a 2 x 2
// output, through both arms and both containers.
TEST(EinsumArm, BothArmsRefuseAResultThatDoesNotFitTheOutputBeforeAllocation) {
  constexpr std::uint64_t N = std::uint64_t{1} << 20;
  Containers c;
  // One vector under index 1 serves as both operands, so a single buffer of 2^20 floats is all the
  // input data the test builds for each container.
  c.put(1, tensor({N}, ElementKind::Float32, Buffer::from_vec(std::vector<float>(N, 1.0f))));
  c.put(2, declared({2, 2}, ElementKind::Float32));
  const OperatorOption einsum = OO::Einsum{{ti(1), ti(1)}, ti(2), {"i", "k"}, "ik", std::nullopt, ""};
  const OperatorOption low = OO::LowLevelEinsum{ti(1), ti(1), ti(2), {"n"}, {"k"}, {"n", "k"}, {}, {}, {}};
  const std::string want =
      "error: Einsum result of shape [1048576, 1048576] has 1099511627776 elements where the output [2, 2] has 4";
  // The low-level arm is given names rather than letters, yet must end in the same text as the
  // other one: the message speaks of shapes only, so the lettering does not show in it.
  for (const OperatorOption* op : {&einsum, &low}) {
    SCOPED_TRACE(op->name());
    EXPECT_EQ(outcome(*op, TensorMapLookup(c.map)), want);
    EXPECT_EQ(outcome(*op, TensorHashMapLookup(c.hash)), want);
  }
}

}  // namespace
}  // namespace einsum_operator_test
}  // namespace halcyte
