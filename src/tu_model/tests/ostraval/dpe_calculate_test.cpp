/*
 * Runs the dot-product engine's calculate() on small random operands and checks the results.
 * dpe_record() turns a row of mode_table() into an engine record, random_values() fills the
 * operands, and walk() visits the operand pairs, telling a callback which output element a pair
 * belongs to and where its two values lie. The callbacks gather expectations in a std::map whose
 * sorted keys follow the output order, so a running index k is enough for the comparison. Two
 * tests instead compare two engine runs with each other. Each test is skipped unless its hardware
 * generation is configured.
 */
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "npu_alu/float_conversion.hpp"
#include "tu_model/ostraval/dot_product_engine.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

// Input sizes per slice: A and B are the in-slice axes, C and D the tail, so a slice holds 2 * 3 *
// 4 * 2 = 48 input elements. The filter adds ROWS and holds 144.
constexpr std::uint64_t A = 2, B = 3, C = 4, D = 2, ROWS = 3;

struct Modes {
  HeadContractionMode head;
  TailContractionMode tail;
  std::string name;
};

std::vector<Modes> mode_table() {
  using H = HeadContractionMode;
  using T = TailContractionMode;
  // Head axes are given by index, 0 for A and 1 for B, while the tail gives a count taken from the
  // innermost axis: 1 contracts D, 2 contracts C and D.
  return {{H::None{}, T::None{}, "none"},
          {H::ContractionByAdd{{0}}, T::None{}, "head A"},
          {H::ContractionByAdd{{0, 1}}, T::ContractionByAdd{1}, "head AB tail D"},
          {H::None{}, T::ContractionByAdd{2}, "tail CD"},
          {H::ContractionByMax{}, T::None{}, "max B"},
          {H::ContractionByAdd{{0}}, T::ContractionByMax{1}, "head A max D"},
          {H::None{}, T::ContractionByMax{0}, "max of no axes sums"}};
}

// Input and filter get the same element type, zero point included; a test that needs them to
// differ must overwrite filter_element_type before it calls filter_shape().
DotProductEngine dpe_record(ElementType type, const Modes& m, AccMajorMode major = AccMajorMode::RowMajor) {
  DotProductEngine e;
  e.input_shape = BufferShape{all_slices(), TaggedShape{{label("A"), A}, {label("B"), B}},
                              TaggedShape{{label("C"), C}, {label("D"), D}}, C * D};
  e.input_element_type = type;
  e.filter_element_type = type;
  e.head_contraction_mode = m.head;
  e.tail_contraction_mode = m.tail;
  e.mac_rows = ROWS;
  e.acc_major_mode = major;
  return e;
}

// Tells whether the head contraction removes in-slice axis 0 (A) or 1 (B) from the output. The
// maximum names no axes and is taken over the innermost one, B. With no head contraction both
// pointers stay null and the answer is false.
bool head_has(const DotProductEngine& e, std::uint64_t axis) {
  if (e.head_contraction_mode.is<HeadContractionMode::ContractionByMax>()) return axis == 1;
  const auto* add = e.head_contraction_mode.get_if<HeadContractionMode::ContractionByAdd>();
  return add != nullptr && std::find(add->axes.begin(), add->axes.end(), axis) != add->axes.end();
}

// Number of innermost tail axes contracted, whether by sum or by maximum; 0 when the mode is None.
std::uint64_t tail_n(const DotProductEngine& e) {
  if (const auto* a = e.tail_contraction_mode.get_if<TailContractionMode::ContractionByAdd>()) return a->num_axes;
  if (const auto* a = e.tail_contraction_mode.get_if<TailContractionMode::ContractionByMax>()) return a->num_axes;
  return 0;
}

// A tail maximum over zero axes does not count, so the last row of mode_table() is checked as a
// sum.
bool is_max(const DotProductEngine& e) {
  const auto* m = e.tail_contraction_mode.get_if<TailContractionMode::ContractionByMax>();
  return e.head_contraction_mode.is<HeadContractionMode::ContractionByMax>() || (m != nullptr && m->num_axes != 0);
}

// Every (p, a, b, r, c, d) visited; `f(out_key, in_index, filter_index)`.
template <typename F>
void walk(const DotProductEngine& e, F&& f) {
  const std::uint64_t P = global_config().num_slices;
  const std::uint64_t n = tail_n(e);
  for (std::uint64_t p = 0; p < P; ++p)
    for (std::uint64_t a = 0; a < A; ++a)
      for (std::uint64_t b = 0; b < B; ++b)
        for (std::uint64_t r = 0; r < ROWS; ++r)
          for (std::uint64_t c = 0; c < C; ++c)
            for (std::uint64_t d = 0; d < D; ++d) {
              // The key holds the coordinates that survive contraction, outermost first. Pairs
              // with equal keys fall into one output element: with head A and no tail contraction
              // the key is {p, b, r, c, d}, met once for each of the two values of a. The push
              // order must match the row-major output layout, since the tests read the map in key
              // order.
              std::vector<std::uint64_t> key{p};
              if (!head_has(e, 0)) key.push_back(a);
              if (!head_has(e, 1)) key.push_back(b);
              key.push_back(r);
              if (n < 2) key.push_back(c);
              if (n < 1) key.push_back(d);
              // The input has no row axis, so the same element meets all ROWS filter rows. For
              // p=0, a=1, b=2, r=1, c=3, d=1 the input index is (5 * 4 + 3) * 2 + 1 = 47 and the
              // filter index is ((5 * 3 + 1) * 4 + 3) * 2 + 1 = 135.
              const std::uint64_t in = (((p * A + a) * B + b) * C + c) * D + d;
              const std::uint64_t fi = ((((p * A + a) * B + b) * ROWS + r) * C + c) * D + d;
              f(key, in, fi);
            }
}

template <typename T>
std::vector<T> random_values(std::uint64_t n, std::mt19937& rng, int lo, int hi) {
  // The draw is made in int because the standard distribution does not accept 8-bit types. Both
  // bounds are inclusive and must fit in T, or the cast changes the value.
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<T> v(n);
  for (T& x : v) x = static_cast<T>(dist(rng));
  return v;
}

TEST(DotProductEngineCalculate, IntegerEngineMatchesPlainLoop) {
  TU_SKIP_UNLESS_OSTRAVAL();
  // The fixed seed makes failures repeatable. The generator lives outside the loop, so a mode's
  // data depends on its place in the table.
  std::mt19937 rng(41);
  const std::uint64_t P = global_config().num_slices;
  for (const Modes& m : mode_table()) {
    SCOPED_TRACE(m.name);
    const DotProductEngine e = dpe_record(ElementType::new_i8(3, 1.0), m);
    DotProductEngine ef = e;
    // Different zero points, 3 for the input and -2 for the filter, would expose an engine that
    // swapped them. walk() can still take e, because it reads only the contraction modes, which ef
    // shares.
    ef.filter_element_type = ElementType::new_i8(-2, 1.0);
    std::vector<std::int8_t> in = random_values<std::int8_t>(P * A * B * C * D, rng, -128, 127);
    // The narrow range makes the filter hit its zero point -2 often, which is what masks a lane in
    // the maximum modes.
    std::vector<std::int8_t> fl = random_values<std::int8_t>(P * A * B * ROWS * C * D, rng, -4, 4);
    const Tensor filter = Tensor::with_buffer(filter_shape(ef), ef.filter_element_type, Buffer::from_vec(fl));
    const Tensor out = calculate(ef, Buffer::from_vec(in), filter);
    EXPECT_EQ(out.element_type, ElementType::new_i32(1.0));
    const bool maximum = is_max(e);
    std::map<std::vector<std::uint64_t>, std::int32_t> want;
    walk(e, [&](const std::vector<std::uint64_t>& key, std::uint64_t i, std::uint64_t f) {
      // The start value is stored only when a key is first met. For the maximum, -256 lies below
      // the smallest possible x, -128 - 3 = -131, so it remains only where all lanes of the group
      // are masked.
      auto [it, fresh] = want.try_emplace(key, maximum ? -256 : 0);
      const std::int32_t x = in[i] - 3;
      if (maximum) {
        // The filter acts as a mask here, not a factor: a lane at the zero point gives -256, and
        // the others pass x whatever their weight.
        it->second = std::max(it->second, fl[f] == -2 ? -256 : x);
      } else {
        // Adding as unsigned gives 32-bit wraparound without signed overflow.
        it->second = static_cast<std::int32_t>(static_cast<std::uint32_t>(it->second) +
                                               static_cast<std::uint32_t>(x * (fl[f] + 2)));
      }
    });
    const nd::Array<std::int32_t> got = out.to_array<std::int32_t>();
    // Equal counts are required before the loop, which indexes got once per map entry.
    ASSERT_EQ(got.len(), want.size());
    std::uint64_t k = 0;
    for (const auto& [key, value] : want) EXPECT_EQ(got.data()[k++], value) << k;
  }
}

TEST(DotProductEngineCalculate, ColMajorMovesTheRowsInnermost) {
  TU_SKIP_UNLESS_OSTRAVAL();
  std::mt19937 rng(7);
  const std::uint64_t P = global_config().num_slices;
  const Modes m{HeadContractionMode::ContractionByAdd{{0}}, TailContractionMode::ContractionByAdd{1}, "col"};
  const DotProductEngine row = dpe_record(ElementType::new_i8(0, 1.0), m);
  const DotProductEngine col = dpe_record(ElementType::new_i8(0, 1.0), m, AccMajorMode::ColMajor);
  const auto in = random_values<std::int8_t>(P * A * B * C * D, rng, -9, 9);
  const auto fl = random_values<std::int8_t>(P * A * B * ROWS * C * D, rng, -9, 9);
  // One filter serves both runs, since only the accumulator order differs between the records.
  const Tensor filter = Tensor::with_buffer(filter_shape(row), row.filter_element_type, Buffer::from_vec(fl));
  const nd::Array<std::int32_t> r = calculate(row, Buffer::from_vec(in), filter).to_array<std::int32_t>();
  const nd::Array<std::int32_t> c = calculate(col, Buffer::from_vec(in), filter).to_array<std::int32_t>();
  // Row-major: [P, B, rows, C]; column-major: [P, B, C, rows].
  ASSERT_EQ(r.shape(), (nd::Shape{P, B, ROWS, C}));
  // ROWS is 3 and C is 4, so a missing transpose shows in the shape already. Row 1, column 2 sits
  // at 1 * 4 + 2 = 6 in row-major order and at 2 * 3 + 1 = 7 in column-major order.
  ASSERT_EQ(c.shape(), (nd::Shape{P, B, C, ROWS}));
  for (std::uint64_t p = 0; p < P; ++p)
    for (std::uint64_t b = 0; b < B; ++b)
      for (std::uint64_t k = 0; k < ROWS; ++k)
        for (std::uint64_t cc = 0; cc < C; ++cc) EXPECT_EQ(r.at({p, b, k, cc}), c.at({p, b, cc, k}));
}

TEST(DotProductEngineCalculate, FloatEngineMatchesPlainSumOnSmallIntegers) {
  TU_SKIP_UNLESS_OSTRAVAL();
  std::mt19937 rng(3);
  const std::uint64_t P = global_config().num_slices;
  for (const Modes& m : mode_table()) {
    SCOPED_TRACE(m.name);
    const DotProductEngine e = dpe_record(ElementKind::Bfloat16, m);
    // Integers this small are exact in bf16. The largest group sums 12 products of magnitude at
    // most 64, so totals stay within 768 and are exact in Float32; the order of summing cannot
    // matter and exact equality can be asked for.
    const auto in = random_values<int>(P * A * B * C * D, rng, -8, 8);
    const auto fl = random_values<int>(P * A * B * ROWS * C * D, rng, -8, 8);
    std::vector<bf16> in_b, fl_b;
    for (int x : in) in_b.push_back(f32_to_bf16(static_cast<float>(x)));
    for (int x : fl) fl_b.push_back(f32_to_bf16(static_cast<float>(x)));
    const Tensor filter = Tensor::with_buffer(filter_shape(e), e.filter_element_type, Buffer::from_vec(fl_b));
    const Tensor out = calculate(e, Buffer::from_vec(in_b), filter);
    EXPECT_EQ(out.element_type, ElementType(ElementKind::Float32));
    const bool maximum = is_max(e);
    std::map<std::vector<std::uint64_t>, float> want;
    walk(e, [&](const std::vector<std::uint64_t>& key, std::uint64_t i, std::uint64_t f) {
      auto [it, fresh] = want.try_emplace(key, maximum ? -3.3895313892515355e38F : 0.0F);
      // The maximum takes the input where the filter lane is set.
      if (maximum) {
        // A zero filter lane leaves the running value alone, so a group with only zero lanes keeps
        // the start value.
        if (fl[f] != 0) it->second = std::max(it->second, static_cast<float>(in[i]));
      } else {
        it->second += static_cast<float>(in[i] * fl[f]);
      }
    });
    const nd::Array<float> got = out.to_array<float>();
    ASSERT_EQ(got.len(), want.size());
    std::uint64_t k = 0;
    for (const auto& [key, value] : want) {
      EXPECT_EQ(got.data()[k], value) << k;
      ++k;
    }
  }
}

TEST(DotProductEngineCalculate, FilterViewAndCopyAgree) {
  TU_SKIP_UNLESS_OSTRAVAL();
  std::mt19937 rng(5);
  const std::uint64_t P = global_config().num_slices;
  const Modes m{HeadContractionMode::ContractionByAdd{{1}}, TailContractionMode::ContractionByAdd{1}, "view"};
  const DotProductEngine e = dpe_record(ElementType::new_i8(0, 1.0), m);
  const auto in = random_values<std::int8_t>(P * A * B * C * D, rng, -50, 50);
  const auto fl = random_values<std::int8_t>(P * A * B * ROWS * C * D, rng, -50, 50);
  const Tensor dense = Tensor::with_buffer(filter_shape(e), e.filter_element_type, Buffer::from_vec(fl));
  // The same elements behind a strided shape over the same memory.
  const Tensor strided =
      Tensor::with_buffer(filter_shape(e).to_buffer_strided_shape(), e.filter_element_type, Buffer::from_vec(fl));
  const nd::Array<std::int32_t> a = calculate(e, Buffer::from_vec(in), dense).to_array<std::int32_t>();
  const nd::Array<std::int32_t> b = calculate(e, Buffer::from_vec(in), strided).to_array<std::int32_t>();
  // Comparing vectors checks the lengths as well as the values.
  EXPECT_EQ(std::vector<std::int32_t>(a.data(), a.data() + a.len()),
            std::vector<std::int32_t>(b.data(), b.data() + b.len()));
}

TEST(DotProductEngineCalculate, FirstGenerationModelMatchesPlainLoop) {
  TU_SKIP_UNLESS_TAVRIN();
  std::mt19937 rng(11);
  const std::uint64_t P = global_config().num_slices;
  for (const Modes& m : mode_table()) {
    SCOPED_TRACE(m.name);
    const DotProductEngine e = dpe_record(ElementType::new_i8(1, 1.0), m);
    const auto in = random_values<std::int8_t>(P * A * B * C * D, rng, -128, 127);
    const auto fl = random_values<std::int8_t>(P * A * B * ROWS * C * D, rng, -128, 127);
    const Tensor filter = Tensor::with_buffer(filter_shape(e), e.filter_element_type, Buffer::from_vec(fl));
    const Tensor out = calculate(e, Buffer::from_vec(in), filter);
    // Model A: the head maximum takes the maximum of products; the tail
    // always sums.
    const bool head_max = e.head_contraction_mode.is<HeadContractionMode::ContractionByMax>();
    // Products are kept singly, because the mode decides only afterwards whether a group is summed
    // or reduced to its maximum.
    std::map<std::vector<std::uint64_t>, std::vector<std::int32_t>> groups;
    walk(e, [&](const std::vector<std::uint64_t>& key, std::uint64_t i, std::uint64_t f) {
      groups[key].push_back(
          static_cast<std::int32_t>(static_cast<std::uint32_t>(in[i] - 1) * static_cast<std::uint32_t>(fl[f] - 1)));
    });
    const nd::Array<std::int32_t> got = out.to_array<std::int32_t>();
    ASSERT_EQ(got.len(), groups.size());
    std::uint64_t k = 0;
    for (const auto& [key, products] : groups) {
      std::uint32_t sum = 0;
      for (std::int32_t x : products) sum += static_cast<std::uint32_t>(x);
      // In the table only "max B" reaches the maximum below, over its three products per key;
      // "head A max D" is expected to be a sum.
      if (!head_max || tail_n(e) != 0) {
        EXPECT_EQ(got.data()[k], static_cast<std::int32_t>(sum)) << k;
      } else {
        EXPECT_EQ(got.data()[k], *std::max_element(products.begin(), products.end())) << k;
      }
      ++k;
    }
  }
  // A float input ends in the typed-view error.
  const DotProductEngine f = dpe_record(ElementKind::Bfloat16, mode_table()[0]);
  // Both operands have the element counts used above, so the element type is what changes.
  const Tensor filter = Tensor::with_buffer(filter_shape(f), f.filter_element_type,
                                            Buffer::from_vec(std::vector<bf16>(P * A * B * ROWS * C * D)));
  EXPECT_THROW(calculate(f, Buffer::from_vec(std::vector<bf16>(P * A * B * C * D)), filter), Error);
}

}  // namespace
}  // namespace halcyte
