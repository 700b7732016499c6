#include "npu_utils/einsum.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "base/spread_loop.hpp"
#include "base/testing.hpp"
#include "base/text.hpp"
#include "npu_utils/einsum_engine.hpp"
#include "npu_utils/line_aligned.hpp"

namespace halcyte {
namespace {

using nd::Array;
using nd::ArrayView;
using nd::Shape;
using nd::Slice;
using nd::Strides;

template <typename T>
EinsumOperand<T> operand(const Array<T>& a, EinsumLabels labels) {
  return EinsumOperand<T>(a.view(), std::move(labels));
}

Array<float> iota_f32(const Shape& shape) {
  return Array<float>::from_shape_fn(shape, [](std::span<const std::uint64_t> index) {
    float v = 0.0f;
    for (std::uint64_t i : index) v = v * 10.0f + static_cast<float>(i);
    return v;
  });
}

// ---------------------------------------------------------------------------
// Descriptor

TEST(EinsumOperand, RankMustMatchLabels) {
  const Array<float> a = Array<float>::zeros({2, 3});
  EXPECT_PANIC(operand(a, {0, 1, 2}), "assertion failed: `(left == right)`\n  left: `2`,\n right: `3`");
  EXPECT_PANIC(operand(a, {}), "assertion failed: `(left == right)`\n  left: `2`,\n right: `0`");
  const EinsumOperand<float> ok = operand(a, {7, 9});
  EXPECT_EQ(ok.labels, (EinsumLabels{7, 9}));
  EXPECT_EQ(ok.array.data(), a.data());
}

TEST(Einsum, OutputLabelsMustBeCarried) {
  const Array<float> a = Array<float>::zeros({2, 3});
  const Array<float> b = Array<float>::zeros({3, 4});
  // Only rhs carries 2: accepted.
  const Einsum<float> e(operand(a, {0, 1}), operand(b, {1, 2}), {2, 0});
  EXPECT_EQ(e.output_equation, (EinsumLabels{2, 0}));
  EXPECT_FALSE(e.contraction_order.has_value());
  // The first offending label in output order is reported; labels are whole
  // 64-bit values.
  EXPECT_PANIC(Einsum<float>(operand(a, {0, 1}), operand(b, {1, 2}), {0, 18446744073709551615u, 5}),
               "invalid output axis: 18446744073709551615");
}

TEST(Einsum, ContractionOrderMustCoverTheSameLabels) {
  const Array<float> a = Array<float>::zeros({2, 3});
  const Array<float> b = Array<float>::zeros({3, 4});
  auto make = [&] { return Einsum<float>(operand(a, {0, 1}), operand(b, {1, 2}), {0, 2}); };

  Einsum<float> e = make().with_contraction_order({1});
  EXPECT_EQ(e.contraction_order, EinsumLabels{1});
  // A second order replaces the first; repeats and output labels pass the
  // set comparison.
  e = std::move(e).with_contraction_order({1, 1, 0});
  EXPECT_EQ(e.contraction_order, (EinsumLabels{1, 1, 0}));

  EXPECT_PANIC(make().with_contraction_order({}),
               "assertion failed: `(left == right)`\n  left: `{0, 1, 2}`,\n right: `{0, 2}`: invalid Einsum: "
               "Einsum { lhs: [0, 1], rhs: [1, 2], output_equation: [0, 2], contraction_order: None }");
  // The message shows the descriptor as passed in, with its earlier order.
  EXPECT_PANIC(make().with_contraction_order({1}).with_contraction_order({1, 9}),
               "assertion failed: `(left == right)`\n  left: `{0, 1, 2}`,\n right: `{0, 1, 2, 9}`: invalid Einsum: "
               "Einsum { lhs: [0, 1], rhs: [1, 2], output_equation: [0, 2], contraction_order: Some([1]) }");
}

TEST(Einsum, AxisSizes) {
  struct Case {
    const char* name;
    EinsumLabels lhs;
    Shape lhs_shape;
    EinsumLabels rhs;
    Shape rhs_shape;
    EinsumLabels output;
    std::optional<EinsumLabels> order;
    EinsumAxes want;
  };
  const Case cases[] = {
      {"contracted after outputs, first occurrence lhs then rhs",
       {10, 11, 12},
       {2, 3, 4},
       {12, 13, 11},
       {4, 5, 3},
       {10, 13},
       std::nullopt,
       {{10, 2}, {13, 5}, {11, 3}, {12, 4}}},
      {"output label from rhs", {1, 2}, {4, 5}, {2, 3}, {5, 6}, {1, 3}, std::nullopt, {{1, 4}, {3, 6}, {2, 5}}},
      {"explicit order", {0, 1, 2}, {2, 3, 4}, {0, 1, 2}, {2, 3, 4}, {0}, EinsumLabels{2, 1}, {{0, 2}, {2, 4}, {1, 3}}},
      {"no output labels", {0, 1}, {2, 3}, {1}, {3}, {}, std::nullopt, {{0, 2}, {1, 3}}},
      {"lhs extent wins", {0}, {2}, {0}, {7}, {0}, std::nullopt, {{0, 2}}},
      {"repeats kept", {0, 1}, {2, 3}, {1}, {3}, {0, 0}, EinsumLabels{1, 0}, {{0, 2}, {0, 2}, {1, 3}, {0, 2}}},
      {"rank 0", {}, {}, {}, {}, {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Array<float> a = Array<float>::zeros(c.lhs_shape);
    const Array<float> b = Array<float>::zeros(c.rhs_shape);
    Einsum<float> e(operand(a, c.lhs), operand(b, c.rhs), c.output);
    if (c.order) e = std::move(e).with_contraction_order(*c.order);
    EXPECT_EQ(e.axis_sizes(), c.want);
  }
}

TEST(Einsum, AxisSizesOfAnUnknownLabelPanics) {
  const Array<float> a = Array<float>::zeros({2});
  Einsum<float> e(operand(a, {0}), operand(a, {0}), {0});
  e.contraction_order = EinsumLabels{9};  // past the checks of the constructors
  EXPECT_PANIC(e.axis_sizes(), "invalid axis: 9");
}

TEST(Einsum, DebugForm) {
  const Array<float> a = Array<float>::zeros({2, 3});
  const Einsum<float> e(operand(a, {0, 1}), operand(a, {1, 2}), {0, 2});
  EXPECT_EQ(e.debug(), "Einsum { lhs: [0, 1], rhs: [1, 2], output_equation: [0, 2], contraction_order: None }");
  const Einsum<float> o = Einsum<float>(e).with_contraction_order({1});
  EXPECT_EQ(o.debug(), "Einsum { lhs: [0, 1], rhs: [1, 2], output_equation: [0, 2], contraction_order: Some([1]) }");
}

// ---------------------------------------------------------------------------
// Alignment

TEST(AlignAxes, InsertsBroadcastAxesAndPermutes) {
  struct Case {
    const char* name;
    Shape shape;
    EinsumLabels labels;
    EinsumAxes axes;
    Shape want_shape;
    Strides want_strides;
  };
  const Case cases[] = {
      // (j, k) of extents (J, K) = (2, 3), strides (3, 1), to (i, k, j).
      {"missing label, then permutation", {2, 3}, {20, 30}, {{10, 4}, {30, 3}, {20, 2}}, {4, 3, 2}, {0, 1, 3}},
      {"identity", {2, 3}, {20, 30}, {{20, 2}, {30, 3}}, {2, 3}, {3, 1}},
      {"rank 0 becomes all broadcast", {}, {}, {{1, 5}, {2, 0}}, {5, 0}, {0, 0}},
      {"empty list keeps rank 0", {}, {}, {}, {}, {}},
      {"own extent kept", {2, 3}, {20, 30}, {{30, 9}, {20, 9}}, {3, 2}, {1, 3}},
      {"repeated label, equally often", {2, 3, 4}, {5, 6, 5}, {{6, 3}, {5, 2}, {5, 4}}, {3, 2, 4}, {4, 12, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Array<float> a = Array<float>::zeros(c.shape);
    EinsumOperand<float> op = operand(a, c.labels);
    align_axes(op, c.axes);
    EXPECT_EQ(op.array.shape(), c.want_shape);
    EXPECT_EQ(op.array.strides(), c.want_strides);
    EXPECT_EQ(op.array.data(), a.data());
    EinsumLabels want_labels;
    for (const EinsumAxis& axis : c.axes) want_labels.push_back(axis.label);
    EXPECT_EQ(op.labels, want_labels);
  }
}

TEST(AlignAxes, LabelsThatDoNotMatchPanic) {
  struct Case {
    EinsumLabels labels;
    EinsumAxes axes;
    const char* message;
  };
  const Case cases[] = {
      {{3, 3},
       {{3, 2}},
       "invalid permutation from: [3, 3], to [3]: different length of sequences: from_len (2) != permutation.len() "
       "(1)"},
      // Missing labels are appended before the permutation is sought.
      {{1, 2}, {{5, 7}, {1, 2}}, "invalid permutation from: [1, 2, 5], to [5, 1]: invalid permutation([2, 0])"},
      {{1, 2}, {{1, 2}, {1, 2}, {2, 2}}, "invalid permutation from: [1, 2], to [1, 1, 2]: incompatible sequences"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Array<float> a = Array<float>::zeros({2, 2});
    EinsumOperand<float> op = operand(a, c.labels);
    EXPECT_PANIC(align_axes(op, c.axes), c.message);
  }
}

// ---------------------------------------------------------------------------
// Chunk shapes

TEST(ContractionChunkShapes, SplitsTheLeadingOutputAxes) {
  struct Case {
    std::vector<std::uint64_t> out;
    std::vector<std::uint64_t> con;
    std::uint64_t limit;
    Shape accumulator;
    Shape accumulator_chunk;
    Shape operand_chunk;
  };
  const std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {{2, 3}, {4}, MAX, {2, 3, 1}, {1, 1, 1}, {1, 1, 4}},
      {{2, 3}, {4}, 0, {2, 3, 1}, {2, 3, 1}, {2, 3, 4}},
      {{2, 3, 5}, {4, 6}, 2, {2, 3, 5, 1, 1}, {1, 3, 5, 1, 1}, {1, 3, 5, 4, 6}},
      {{2, 3, 5}, {}, 6, {2, 3, 5}, {1, 1, 5}, {1, 1, 5}},
      {{}, {4}, MAX, {1}, {1}, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", debug_list(c.out), debug_list(c.con), c.limit));
    const ContractionChunkShapes s = contraction_chunk_shapes(c.out, c.con, c.limit);
    EXPECT_EQ(s.accumulator, c.accumulator);
    EXPECT_EQ(s.accumulator_chunk, c.accumulator_chunk);
    EXPECT_EQ(s.operand_chunk, c.operand_chunk);
  }
}

// ---------------------------------------------------------------------------
// Contraction against a naive loop

// The walk as the contract states it: the output index row-major, and for
// each, the contracted labels row-major in axis-list order, folded one pair at
// a time. Each label's extent and operand strides are looked up once; the
// element offsets are computed from the flat indices.
template <typename Step, typename A, typename B>
std::vector<typename Step::result_type> reference(const ArrayView<A>& lhs, const EinsumLabels& lhs_labels,
                                                  const ArrayView<B>& rhs, const EinsumLabels& rhs_labels,
                                                  const EinsumLabels& output, const EinsumLabels& contracted,
                                                  const Step& step, typename Step::result_type init) {
  struct Walked {
    std::uint64_t extent = 0;
    std::int64_t lhs = 0;
    std::int64_t rhs = 0;
  };
  // The lhs extent wins, as in axis_sizes.
  auto walked = [&](const EinsumLabels& labels) {
    std::vector<Walked> axes;
    for (std::uint64_t l : labels) {
      Walked w;
      for (std::size_t k = rhs_labels.size(); k-- > 0;)
        if (rhs_labels[k] == l) w = {rhs.shape()[k], 0, rhs.strides()[k]};
      for (std::size_t k = lhs_labels.size(); k-- > 0;)
        if (lhs_labels[k] == l) w = {lhs.shape()[k], lhs.strides()[k], w.rhs};
      axes.push_back(w);
    }
    return axes;
  };
  auto count = [](const std::vector<Walked>& axes) {
    std::uint64_t n = 1;
    for (const Walked& w : axes) n *= w.extent;
    return n;
  };
  auto add_offsets = [](const std::vector<Walked>& axes, std::uint64_t flat, std::int64_t& lo, std::int64_t& ro) {
    for (std::size_t k = axes.size(); k-- > 0;) {
      const auto i = static_cast<std::int64_t>(flat % axes[k].extent);
      flat /= axes[k].extent;
      lo += i * axes[k].lhs;
      ro += i * axes[k].rhs;
    }
  };
  // The contracted walk is the same at every output position: its offsets,
  // relative to the position's, are computed once.
  const std::vector<Walked> out_axes = walked(output);
  const std::vector<Walked> con_axes = walked(contracted);
  std::vector<std::pair<std::int64_t, std::int64_t>> con_offsets(count(con_axes));
  for (std::uint64_t c = 0; c < con_offsets.size(); ++c)
    add_offsets(con_axes, c, con_offsets[c].first, con_offsets[c].second);
  const A* const l = lhs.data();
  const B* const r = rhs.data();
  const std::uint64_t positions = count(out_axes);
  std::vector<typename Step::result_type> out;
  out.reserve(positions);
  for (std::uint64_t o = 0; o < positions; ++o) {
    std::int64_t lo = 0;
    std::int64_t ro = 0;
    add_offsets(out_axes, o, lo, ro);
    auto acc = init;
    // Through a pointer: at -O0 each iterator step would be a call.
    const std::pair<std::int64_t, std::int64_t>* c = con_offsets.data();
    for (const auto* end = c + con_offsets.size(); c != end; ++c) acc = step(acc, l[lo + c->first], r[ro + c->second]);
    out.push_back(acc);
  }
  return out;
}

// The shape of an operand whose axes carry `labels`, each label's extent
// taken from `extent`.
Shape shape_of(const EinsumLabels& labels, const std::map<std::uint64_t, std::uint64_t>& extent) {
  Shape shape;
  for (std::uint64_t l : labels) shape.push_back(extent.at(l));
  return shape;
}

// The contracted labels without an explicit order: first occurrence, lhs then
// rhs, outputs left out.
EinsumLabels default_order(const EinsumLabels& lhs, const EinsumLabels& rhs, const EinsumLabels& output) {
  EinsumLabels order;
  for (const EinsumLabels* labels : {&lhs, &rhs})
    for (std::uint64_t l : *labels)
      if (std::find(output.begin(), output.end(), l) == output.end() &&
          std::find(order.begin(), order.end(), l) == order.end())
        order.push_back(l);
  return order;
}

// Whether the engine's result is the naive walk's: a float one as the sets
// and splits promise (results_agree: every bit but a NaN's sign and
// payload), an integer one exactly.
template <typename T>
::testing::AssertionResult walks_agree(const std::vector<T>& a, const std::vector<T>& b) {
  if constexpr (std::is_floating_point_v<T>) {
    return results_agree(a, b);
  } else {
    if (a == b) return ::testing::AssertionSuccess();
    if (a.size() != b.size())
      return ::testing::AssertionFailure() << "lengths differ: " << a.size() << " and " << b.size();
    const auto at = std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin();
    return ::testing::AssertionFailure() << "element " << at << ": " << a[at] << " and " << b[at];
  }
}

// An operand over storage laid out at random: axes reversed, stepped,
// permuted, or broadcast with stride 0 in the caller's own view.
template <typename T>
struct RandomOperand {
  Array<T> storage;
  ArrayView<T> view;
};

template <typename T, typename Gen>
RandomOperand<T> random_operand(std::mt19937_64& rng, const Shape& shape, Gen gen) {
  const std::size_t rank = shape.size();
  std::vector<std::size_t> perm(rank);
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), rng);
  // Storage axis k holds view axis perm[k]; some are twice as long and
  // stepped, some reversed, some absent (broadcast).
  Shape storage_shape;
  std::vector<int> kind(rank);
  for (std::size_t k = 0; k < rank; ++k) {
    kind[k] = static_cast<int>(rng() % 5);
    const std::uint64_t len = shape[perm[k]];
    if (kind[k] == 4 && len > 1) {
      storage_shape.push_back(1);
    } else {
      if (kind[k] == 4) kind[k] = 0;
      storage_shape.push_back(kind[k] == 2 ? 2 * len : len);
    }
  }
  RandomOperand<T> r;
  r.storage = Array<T>::from_shape_fn(storage_shape, [&](std::span<const std::uint64_t>) { return gen(rng); });
  ArrayView<T> v = r.storage.view();
  for (std::size_t k = 0; k < rank; ++k) {
    if (kind[k] == 2) v = v.slice_axis(k, Slice(0, std::nullopt, 2));
    if (kind[k] == 3) v = v.slice_axis(k, Slice(0, std::nullopt, -1));
  }
  // Broadcast axes: drop the unit storage axis, insert a stride-0 one.
  for (std::size_t k = rank; k-- > 0;) {
    if (kind[k] == 4) v = v.index_axis(k, 0).insert_axis(k, shape[perm[k]]);
  }
  std::vector<std::size_t> inverse(rank);
  for (std::size_t k = 0; k < rank; ++k) inverse[perm[k]] = k;
  r.view = v.permuted_axes(inverse);
  EXPECT_EQ(r.view.shape(), shape);
  return r;
}

float random_f32(std::mt19937_64& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  return std::ldexp(unit(rng), static_cast<int>(rng() % 24) - 12);
}
std::int32_t random_i32(std::mt19937_64& rng) { return static_cast<std::int32_t>(rng()); }
std::int8_t random_i8(std::mt19937_64& rng) { return static_cast<std::int8_t>(rng()); }

float halve_and_add(float acc, float v) { return acc * 0.5f + v; }
// The same as a functor of the caller's type: the engine is instantiated for
// it here, through einsum_engine.hpp.
struct HalveAndAdd {
  float operator()(float acc, float v) const { return acc * 0.5f + v; }
};
std::int32_t xor_rotate(std::int32_t acc, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(acc);
  return static_cast<std::int32_t>(((u << 3) | (u >> 29)) ^ static_cast<std::uint32_t>(v));
}

// A contraction of random labels, extents, layouts and orders, checked bit
// for bit against the naive walk.
template <typename Step, typename Gen>
void check_random(const char* name, const Step& step, typename Step::result_type init, Gen gen, int cases,
                  std::uint64_t max_extent) {
  using E = typename Step::lhs_type;
  std::mt19937_64 rng(0x5eed);
  for (int c = 0; c < cases; ++c) {
    const int label_count = static_cast<int>(rng() % 6);
    std::vector<std::uint64_t> labels;
    std::map<std::uint64_t, std::uint64_t> extent;
    for (int k = 0; k < label_count; ++k) {
      const std::uint64_t label = 100 + rng() % 1000;
      if (extent.count(label)) continue;
      labels.push_back(label);
      extent[label] = 1 + rng() % max_extent;
    }
    EinsumLabels lhs_labels;
    EinsumLabels rhs_labels;
    EinsumLabels output;
    for (std::uint64_t l : labels) {
      const int where = static_cast<int>(rng() % 4);  // lhs, rhs, both, both
      if (where != 1) lhs_labels.push_back(l);
      if (where != 0) rhs_labels.push_back(l);
      if (rng() % 2) output.push_back(l);
    }
    std::shuffle(lhs_labels.begin(), lhs_labels.end(), rng);
    std::shuffle(rhs_labels.begin(), rhs_labels.end(), rng);
    std::shuffle(output.begin(), output.end(), rng);
    Shape lhs_shape;
    Shape rhs_shape;
    for (std::uint64_t l : lhs_labels) lhs_shape.push_back(extent[l]);
    for (std::uint64_t l : rhs_labels) rhs_shape.push_back(extent[l]);
    const RandomOperand<E> lhs = random_operand<E>(rng, lhs_shape, gen);
    const RandomOperand<E> rhs = random_operand<E>(rng, rhs_shape, gen);
    EinsumLabels contracted = default_order(lhs_labels, rhs_labels, output);
    const bool reorder = rng() % 2 != 0;
    if (reorder) std::shuffle(contracted.begin(), contracted.end(), rng);

    SCOPED_TRACE(fmt::format("{} case {}: lhs {} {} rhs {} {} output {} order {}", name, c, debug_list(lhs_labels),
                             lhs_shape, debug_list(rhs_labels), rhs_shape, debug_list(output), debug_list(contracted)));
    Einsum<E> e(EinsumOperand<E>(lhs.view, lhs_labels), EinsumOperand<E>(rhs.view, rhs_labels), output);
    if (reorder) e = std::move(e).with_contraction_order(contracted);
    const auto got = einsum_contract(std::move(e), step, init);
    Shape out_shape;
    for (std::uint64_t l : output) out_shape.push_back(extent[l]);
    ASSERT_EQ(got.shape(), out_shape);
    ASSERT_TRUE(got.is_standard_layout());
    const auto want = reference(lhs.view, lhs_labels, rhs.view, rhs_labels, output, contracted, step, init);
    ASSERT_TRUE(walks_agree(got.to_vec(), want));
  }
}

TEST(EinsumContract, RandomContractionsMatchTheNaiveWalk) {
  check_random("f32 sum", ProductSum<float>{}, 0.25f, random_f32, 300, 9);
  check_random("f32 fold", ProductFold<float>{{}, {halve_and_add}}, -1.0f, random_f32, 200, 7);
  check_random("f32 functor fold", ProductFold<float, HalveAndAdd>{}, -1.0f, random_f32, 200, 7);
  check_random("i32 sum", ProductSum<std::int32_t>{}, 7, random_i32, 200, 9);
  check_random("i32 fold", ProductFold<std::int32_t>{{}, {xor_rotate}}, 3, random_i32, 200, 7);
  check_random("i8 zero points", ZeroPointProductSum{{-3, 100}, {}}, 0, random_i8, 300, 9);
  check_random(
      "i8 masked max", MaskedZeroPointMax{{5, -77, 12}, {}}, std::numeric_limits<std::int32_t>::min(),
      [](std::mt19937_64& rng) { return static_cast<std::int8_t>(rng() % 11); }, 300, 9);
}

// Rounding-sensitive floats with some negative zeros, subnormals and values
// whose sums overflow.
float special_f32(std::mt19937_64& rng) {
  switch (rng() % 64) {
    case 0: return -0.0f;
    case 1: return 1e-40f;
    case 2: return -3e38f;
    default: return random_f32(rng);
  }
}

// Shapes that span several work units in rows and in columns, partial
// register tiles and two blocks of the contracted walk, in each arrangement of
// the operands the engine distinguishes, on every vector instruction set the
// CPU has: each gives the naive walk's bits, the baseline set included, so
// the dispatched kernels and the baseline ones agree. 144 columns fill
// AVX-512's tile of 48 columns, 128 its tile of 64, 133 neither.
TEST(EinsumContract, LayoutsMatchTheNaiveWalkOnEveryIsa) {
  struct Layout {
    const char* name;
    EinsumLabels lhs;
    EinsumLabels rhs;
    EinsumLabels output;
  };
  const Layout layouts[] = {
      {"A.B (i,j)(j,k)->(i,k)", {0, 1}, {1, 2}, {0, 2}},
      {"A.Bt (i,j)(k,j)->(i,k)", {0, 1}, {2, 1}, {0, 2}},
      {"At.B (j,i)(j,k)->(i,k)", {1, 0}, {1, 2}, {0, 2}},
      {"transposed output (i,j)(j,k)->(k,i)", {0, 1}, {1, 2}, {2, 0}},
      {"all transposed (j,i)(k,j)->(k,i)", {1, 0}, {2, 1}, {2, 0}},
      {"batch outside the rows (b,i,j)(b,j,k)->(b,i,k)", {3, 0, 1}, {3, 1, 2}, {3, 0, 2}},
      {"batch inside the rows (i,b,j)(b,j,k)->(i,b,k)", {0, 3, 1}, {3, 1, 2}, {0, 3, 2}},
      {"both step along the columns (i,k,j)(i,k,j)->(i,k)", {0, 2, 1}, {0, 2, 1}, {0, 2}},
      {"both contiguous along the columns (j,i,k)(j,i,k)->(i,k)", {1, 0, 2}, {1, 0, 2}, {0, 2}},
      {"vector times matrix (j)(j,k)->(k)", {1}, {1, 2}, {2}},
  };
  const EinsumIsa isas[] = {EinsumIsa::Sse2, EinsumIsa::Avx2, EinsumIsa::Avx512};
  // Every step on every set: `want` from the naive walk.
  auto check = [&](const char* step_name, const Layout& l, const auto& a, const auto& b, const auto& step, auto init) {
    using E = typename std::decay_t<decltype(step)>::lhs_type;
    const auto want =
        reference(a.view(), l.lhs, b.view(), l.rhs, l.output, default_order(l.lhs, l.rhs, l.output), step, init);
    for (EinsumIsa isa : isas) {
      const EinsumIsaScope scope(isa);
      SCOPED_TRACE(fmt::format("{}, {}, isa {}", l.name, step_name, static_cast<int>(einsum_isa())));
      const auto got = einsum_contract(Einsum<E>(operand(a, l.lhs), operand(b, l.rhs), l.output), step, init).to_vec();
      EXPECT_TRUE(walks_agree(got, want));
    }
  };
  std::mt19937_64 rng(13);
  for (const std::uint64_t cols : {133, 144, 128})
    for (const Layout& l : layouts) {
      SCOPED_TRACE(fmt::format("label 2 of size {}", cols));
      const std::map<std::uint64_t, std::uint64_t> extent{{0, 100}, {1, 260}, {2, cols}, {3, 3}};
      const Shape ls = shape_of(l.lhs, extent);
      const Shape rs = shape_of(l.rhs, extent);
      const Array<float> af = Array<float>::from_shape_fn(ls, [&](auto) { return special_f32(rng); });
      const Array<float> bf = Array<float>::from_shape_fn(rs, [&](auto) { return special_f32(rng); });
      const Array<std::int8_t> ai = Array<std::int8_t>::from_shape_fn(ls, [&](auto) { return random_i8(rng); });
      const Array<std::int8_t> bi =
          Array<std::int8_t>::from_shape_fn(rs, [&](auto) { return static_cast<std::int8_t>(rng() % 7); });
      check("f32 sum", l, af, bf, ProductSum<float>{}, -0.0f);
      check("f32 functor fold", l, af, bf, ProductFold<float, HalveAndAdd>{}, 0.5f);
      // The int8 steps treat lhs and rhs differently.
      check("i8 zero points", l, ai, bi, ZeroPointProductSum{{-3, 100}, {}}, 11);
      check("i8 masked max", l, ai, bi, MaskedZeroPointMax{{5, -77, 12}, {}}, std::numeric_limits<std::int32_t>::min());
    }
}

TEST(EinsumContract, IsaScopesNestAndRestore) {
  const EinsumIsa best = einsum_best_isa();
  EXPECT_EQ(einsum_isa(), best);
  {
    const EinsumIsaScope outer(EinsumIsa::Sse2);
    EXPECT_EQ(einsum_isa(), EinsumIsa::Sse2);
    {
      const EinsumIsaScope inner(EinsumIsa::Avx512);
      EXPECT_EQ(einsum_isa(), best);  // capped at what the CPU has
    }
    EXPECT_EQ(einsum_isa(), EinsumIsa::Sse2);
  }
  EXPECT_EQ(einsum_isa(), best);
}

// A fold given in the slab shape: applied to a position's slabs (the aligned
// operands with the output axes held at the position) it gives the
// position's element, and einsum_contract gives the same bits for it as for
// the fold.
TEST(EinsumContract, FoldReductionFoldsTheSlabsOfAPosition) {
  std::mt19937_64 rng(17);
  // (i, j, p) x (p, j, k) -> (k, i), p walked before j.
  const Array<float> a = Array<float>::from_shape_fn({3, 4, 5}, [&](auto) { return random_f32(rng); });
  const Array<float> b = Array<float>::from_shape_fn({5, 4, 6}, [&](auto) { return random_f32(rng); });
  auto make = [&] {
    return Einsum<float>(operand(a, {0, 1, 2}), operand(b, {2, 1, 3}), {3, 0}).with_contraction_order({2, 1});
  };
  const FoldReduction<ProductFold<float, HalveAndAdd>> reduction{{}, 0.75f};
  const Array<float> want = einsum_contract(make(), reduction.step, reduction.init);
  EXPECT_TRUE(results_agree(einsum_contract(make(), reduction).to_vec(), want.to_vec()));

  Einsum<float> e = make();
  const EinsumAxes axes = e.axis_sizes();
  align_axes(e.lhs, axes);
  align_axes(e.rhs, axes);
  for (std::uint64_t k = 0; k < 6; ++k) {
    for (std::uint64_t i = 0; i < 3; ++i) {
      const ArrayView<float> lhs = e.lhs.array.collapse_axis(0, k).collapse_axis(1, i);
      const ArrayView<float> rhs = e.rhs.array.collapse_axis(0, k).collapse_axis(1, i);
      EXPECT_EQ(lhs.shape(), (Shape{1, 1, 5, 4}));
      EXPECT_TRUE(results_agree(reduction(lhs, rhs), want.at({k, i}))) << k << "," << i;
    }
  }
}

TEST(EinsumContract, ContractionOrderFixesTheFloatRounding) {
  // Contracted labels p (1) and q (2), 2 x 2; rhs all ones. Walking q fastest
  // adds 1e8, 1, -1e8, 0 (the 1 is lost); p fastest adds 1e8, -1e8, 1, 0.
  const Array<float> lhs = Array<float>::from_vec({2, 2}, {1e8f, 1.0f, -1e8f, 0.0f});
  const Array<float> rhs = Array<float>::from_elem({2, 2}, 1.0f);
  auto run = [&](std::optional<EinsumLabels> order) {
    Einsum<float> e(operand(lhs, {1, 2}), operand(rhs, {1, 2}), {});
    if (order) e = std::move(e).with_contraction_order(*order);
    const Array<float> r = einsum_contract(std::move(e), ProductSum<float>{}, 0.0f);
    EXPECT_EQ(r.ndim(), 0u);
    return r.to_vec().at(0);
  };
  EXPECT_EQ(run(std::nullopt), 0.0f);
  EXPECT_EQ(run(EinsumLabels{1, 2}), 0.0f);
  EXPECT_EQ(run(EinsumLabels{2, 1}), 1.0f);
}

TEST(EinsumContract, Int8SumsWrapModulo32Bits) {
  // (a - zl) * (b - zr) with zero points near the 32-bit edges: every
  // product and the sum leave the 32-bit range.
  const std::int32_t zl = std::numeric_limits<std::int32_t>::min() + 5;
  const std::int32_t zr = 1 << 30;
  std::mt19937_64 rng(3);
  const Array<std::int8_t> a = Array<std::int8_t>::from_shape_fn({4, 37}, [&](auto) { return random_i8(rng); });
  const Array<std::int8_t> b = Array<std::int8_t>::from_shape_fn({37, 9}, [&](auto) { return random_i8(rng); });
  const Array<std::int32_t> got = einsum_contract(Einsum<std::int8_t>(operand(a, {0, 1}), operand(b, {1, 2}), {0, 2}),
                                                  ZeroPointProductSum{{zl, zr}, {}}, 0);
  ASSERT_EQ(got.shape(), (Shape{4, 9}));
  for (std::uint64_t i = 0; i < 4; ++i) {
    for (std::uint64_t k = 0; k < 9; ++k) {
      std::uint64_t sum = 0;  // arithmetic modulo 2^64, then the low 32 bits
      for (std::uint64_t j = 0; j < 37; ++j) {
        const auto x = static_cast<std::uint64_t>(std::int64_t{a.at({i, j})} - zl);
        const auto y = static_cast<std::uint64_t>(std::int64_t{b.at({j, k})} - zr);
        sum += x * y;
      }
      EXPECT_EQ(got.at({i, k}), static_cast<std::int32_t>(static_cast<std::uint32_t>(sum))) << i << "," << k;
    }
  }
}

std::atomic<int> fold_calls{0};
float counting_add(float acc, float v) {
  fold_calls.fetch_add(1);
  return acc + v;
}

TEST(EinsumContract, EdgeShapes) {
  const Array<float> m23 = iota_f32({2, 3});
  const Array<float> m34 = iota_f32({3, 4});
  const Array<float> scalar = Array<float>::from_elem({}, 3.0f);
  const Array<float> empty = Array<float>::zeros({0, 3});
  const ProductFold<float> step{{}, {counting_add}};
  // 1 folded with every a[i, j] * b[j, k], k fastest.
  float full = 1.0f;
  for (std::uint64_t i = 0; i < 2; ++i)
    for (std::uint64_t j = 0; j < 3; ++j)
      for (std::uint64_t k = 0; k < 4; ++k) full = full + m23.at({i, j}) * m34.at({j, k});
  struct Case {
    const char* name;
    const Array<float>* lhs;
    EinsumLabels lhs_labels;
    const Array<float>* rhs;
    EinsumLabels rhs_labels;
    EinsumLabels output;
    Shape want_shape;
    std::vector<float> want;
  };
  const Case cases[] = {
      // combine(1, a * b) per element.
      {"no contracted labels", &m23, {0, 1}, &m23, {0, 1}, {1, 0}, {3, 2}, {1, 101, 2, 122, 5, 145}},
      // 1 + sum of all products a[i, j] * b[j, k].
      {"no output labels", &m23, {0, 1}, &m34, {1, 2}, {}, {}, {full}},
      {"no labels at all", &scalar, {}, &scalar, {}, {}, {}, {10}},
      {"scalar times matrix", &scalar, {}, &m23, {0, 1}, {0, 1}, {2, 3}, {1, 4, 7, 31, 34, 37}},
      {"output size 0", &empty, {0, 1}, &m34, {1, 2}, {0, 2}, {0, 4}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fold_calls = 0;
    const Array<float> got = einsum_contract(
        Einsum<float>(operand(*c.lhs, c.lhs_labels), operand(*c.rhs, c.rhs_labels), c.output), step, 1.0f);
    EXPECT_EQ(got.shape(), c.want_shape);
    // Padding lanes of partial tiles call the step as well; an empty result
    // calls it never.
    EXPECT_EQ(fold_calls.load() == 0, c.want.empty());
    EXPECT_EQ(got.to_vec(), c.want);
  }
}

// Outputs larger than the largest work unit in rows and in columns: whatever
// division the pool size leads to, every position gets the naive walk's bits.
TEST(EinsumContract, ResultDoesNotDependOnThePoolSplit) {
  struct Case {
    const char* name;
    EinsumLabels lhs;
    EinsumLabels rhs;
    EinsumLabels output;
    std::uint64_t contracted;  // extent of j
  };
  const Case cases[] = {
      {"A.B (i,j)(j,k)->(i,k)", {0, 1}, {1, 2}, {0, 2}, 300},
      {"transposed output (i,j)(j,k)->(k,i)", {0, 1}, {1, 2}, {2, 0}, 300},
      {"both step along the columns (i,k,j)(k,j)->(i,k)", {0, 2, 1}, {2, 1}, {0, 2}, 5},
  };
  std::mt19937_64 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::uint64_t, std::uint64_t> extent{{0, 270}, {1, c.contracted}, {2, 300}};
    const Array<float> a = Array<float>::from_shape_fn(shape_of(c.lhs, extent), [&](auto) { return random_f32(rng); });
    const Array<float> b = Array<float>::from_shape_fn(shape_of(c.rhs, extent), [&](auto) { return random_f32(rng); });
    const ProductSum<float> sum{};
    const std::vector<float> want =
        reference(a.view(), c.lhs, b.view(), c.rhs, c.output, default_order(c.lhs, c.rhs, c.output), sum, 0.0f);
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(threads);
      std::vector<float> got;
      tbb::task_arena(threads).execute([&] {
        got = einsum_contract(Einsum<float>(operand(a, c.lhs), operand(b, c.rhs), c.output), sum, 0.0f).to_vec();
      });
      EXPECT_TRUE(results_agree(got, want));
    }
  }
}

// Element i: a zero of either sign, an infinity of either sign or a NaN
// where i % period < 5 and i % every == 0 (the period picks which), else
// random.
float special_or_random(std::mt19937_64& rng, std::uint64_t i, std::uint64_t period, std::uint64_t every) {
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN()};
  return i % period < 5 && i % every == 0 ? specials[i % period] : random_f32(rng);
}

// Start values per position: each fold goes on from its own value in the
// usual order, across blocks of contracted steps (j = 300 spans two), partial
// tiles, every instruction set and pool size; a zero factor's term under
// NonZeroProductSum leaves the sum as it was, against infinities and NaN too.
TEST(EinsumContract, FoldsStartFromTheirOwnValues) {
  struct Case {
    const char* name;
    EinsumLabels lhs;
    EinsumLabels rhs;
    EinsumLabels output;
  };
  const Case cases[] = {
      {"A.B (i,j)(j,k)->(i,k)", {0, 1}, {1, 2}, {0, 2}},
      {"both step along the columns (i,k,j)(k,j)->(i,k)", {0, 2, 1}, {2, 1}, {0, 2}},
      {"one position (j)(j)->()", {1}, {1}, {}},
  };
  std::mt19937_64 rng(12);
  const float inf = std::numeric_limits<float>::infinity();
  const auto with_specials = [&](std::uint64_t i) { return special_or_random(rng, i, 7, 3); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::uint64_t, std::uint64_t> extent{{0, 13}, {1, 300}, {2, 21}};
    std::uint64_t n = 0;
    const Array<float> a =
        Array<float>::from_shape_fn(shape_of(c.lhs, extent), [&](auto) { return with_specials(n++); });
    const Array<float> b =
        Array<float>::from_shape_fn(shape_of(c.rhs, extent), [&](auto) { return with_specials(n++); });
    // One start value per column k, a -0.0 among them.
    const std::uint64_t columns = c.output.empty() ? 1 : 21;
    std::vector<float> starts(columns);
    for (float& v : starts) v = random_f32(rng);
    starts[0] = -0.0f;
    const auto init = c.output.empty() ? ArrayView<float>::from_data(std::span(starts.data(), 1), Shape{})
                                       : ArrayView<float>::from_data(std::span(starts), Shape{columns});
    const auto run = [&](const char* name, const auto& step) {
      std::vector<float> want;
      const std::uint64_t rows = c.output.empty() ? 1 : 13;
      for (std::uint64_t i = 0; i < rows; ++i)
        for (std::uint64_t k = 0; k < columns; ++k) {
          float acc = starts[k];
          for (std::uint64_t j = 0; j < 300; ++j) {
            const auto at = [&](const Array<float>& x, const EinsumLabels& labels) {
              std::vector<std::uint64_t> index;
              for (std::uint64_t l : labels) index.push_back(l == 0 ? i : l == 1 ? j : k);
              return x.at(index);
            };
            acc = step(acc, at(a, c.lhs), at(b, c.rhs));
          }
          want.push_back(acc);
        }
      for (EinsumIsa isa : {EinsumIsa::Sse2, EinsumIsa::Avx2, EinsumIsa::Avx512})
        for (int threads : {1, 8}) {
          SCOPED_TRACE(fmt::format("{}, isa {}, {} threads", name, static_cast<int>(isa), threads));
          std::vector<float> got;
          tbb::task_arena(threads).execute([&] {
            const EinsumIsaScope scope(isa);
            got = einsum_contract_from(Einsum<float>(operand(a, c.lhs), operand(b, c.rhs), c.output), step, init)
                      .to_vec();
          });
          EXPECT_TRUE(results_agree(got, want));
        }
    };
    run("sum", ProductSum<float>{});
    run("non-zero sum", NonZeroProductSum{});
  }
  EXPECT_EQ(std::bit_cast<std::uint32_t>(NonZeroProduct{}(0.0f, inf)), 0x80000000u);
  EXPECT_TRUE(std::isnan(NonZeroProduct{}(std::numeric_limits<float>::quiet_NaN(), 1.0f)));
}

// Folds that start from their column's own value and end as s * scale +
// added[c]: rows read in place, in groups of four a common gap apart where
// the tiles' rows allow (8 or 5 rows to an outer index, which jumps), both operands packed as columns, the
// column side packed per block or made ahead, partial tiles of rows and
// columns, two blocks of contracted steps, panels made ahead too large for
// one L2 (units walked column block outermost); every set at 1, 3 and 8
// threads, with zero factors, infinities and NaN under NonZeroProductSum.
TEST(EinsumContract, ColumnStartsAndFinishesOnEveryKernel) {
  struct Case {
    const char* name;
    EinsumLabels lhs, rhs, output;
    std::uint64_t inner_rows;
    bool ready;
    std::uint64_t outer_rows = 3, steps = 300, cols = 45;
  };
  // Labels: 0 and 3 rows, 1 contracted, 2 columns.
  const Case cases[] = {
      {"8 rows to an outer index, columns packed per block", {0, 3, 1}, {1, 2}, {0, 3, 2}, 8, false},
      {"8 rows to an outer index, columns made ahead", {0, 3, 1}, {1, 2}, {0, 3, 2}, 8, true},
      {"5 rows to an outer index, columns made ahead", {0, 3, 1}, {1, 2}, {0, 3, 2}, 5, true},
      {"both operands packed as columns", {0, 3, 2, 1}, {2, 1}, {0, 3, 2}, 5, false},
      {"columns made ahead past 256 KiB of panels", {0, 3, 1}, {1, 2}, {0, 3, 2}, 4, true, 25, 256, 260},
      // 96 columns fill AVX-512's tile of 48 columns, 128 its tile of 64:
      // their partial tiles of rows.
      {"48-column tile, 5 rows to an outer index", {0, 3, 1}, {1, 2}, {0, 3, 2}, 5, false, 3, 300, 96},
      {"48-column tile, columns made ahead", {0, 3, 1}, {1, 2}, {0, 3, 2}, 8, true, 3, 300, 96},
      {"48-column tile, both operands packed as columns", {0, 3, 2, 1}, {2, 1}, {0, 3, 2}, 5, false, 3, 300, 96},
      {"64-column tile, 5 rows to an outer index", {0, 3, 1}, {1, 2}, {0, 3, 2}, 5, false, 3, 300, 128},
      {"64-column tile, columns made ahead", {0, 3, 1}, {1, 2}, {0, 3, 2}, 6, true, 3, 300, 128},
      {"64-column tile, both operands packed as columns", {0, 3, 2, 1}, {2, 1}, {0, 3, 2}, 5, false, 3, 300, 128},
  };
  std::mt19937_64 rng(14);
  const float inf = std::numeric_limits<float>::infinity();
  const auto value = [&](std::uint64_t i) { return special_or_random(rng, i, 23, 4); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t outer = c.outer_rows, steps = c.steps, cols = c.cols;
    const std::map<std::uint64_t, std::uint64_t> extent{{0, outer}, {1, steps}, {2, cols}, {3, c.inner_rows}};
    std::uint64_t n = 0;
    // The rows of one outer index lie a row apart, the outer ones further.
    Shape stored = shape_of(c.lhs, extent);
    stored[1] += 1;
    const Array<float> a_storage = Array<float>::from_shape_fn(stored, [&](auto) { return value(n++); });
    const ArrayView<float> a = a_storage.view().slice_axis(1, Slice(0, c.inner_rows, 1));
    const Array<float> b = Array<float>::from_shape_fn(shape_of(c.rhs, extent), [&](auto) { return value(n++); });
    std::vector<float> starts(cols), added(cols);
    for (float& v : starts) v = random_f32(rng);
    for (float& v : added) v = random_f32(rng);
    starts[1] = -0.0f;
    added[2] = inf;
    const float scale = 0.75f;
    const auto run = [&](const char* step_name, const auto& step) {
      std::vector<float> want;
      for (std::uint64_t i = 0; i < outer * c.inner_rows; ++i)
        for (std::uint64_t k = 0; k < cols; ++k) {
          float acc = starts[k];
          for (std::uint64_t j = 0; j < steps; ++j) {
            const auto at = [&](const auto& x, const EinsumLabels& labels) {
              std::array<std::uint64_t, 4> index{};
              for (std::size_t d = 0; d < labels.size(); ++d) {
                const std::uint64_t l = labels[d];
                index[d] = l == 0 ? i / c.inner_rows : l == 3 ? i % c.inner_rows : l == 1 ? j : k;
              }
              return x.at(std::span<const std::uint64_t>(index.data(), labels.size()));
            };
            acc = step(acc, at(a, c.lhs), at(b, c.rhs));
          }
          want.push_back(acc * scale + added[k]);
        }
      for (EinsumIsa isa : {EinsumIsa::Sse2, EinsumIsa::Avx2, EinsumIsa::Avx512})
        for (int threads : {1, 3, 8}) {
          SCOPED_TRACE(fmt::format("{}, isa {}, {} threads", step_name, static_cast<int>(isa), threads));
          std::vector<float> got(want.size());
          tbb::task_arena(threads).execute([&] {
            const EinsumIsaScope scope(isa);
            const auto p =
                einsum_detail::prepare(Einsum<float>(EinsumOperand<float>(a, c.lhs), operand(b, c.rhs), c.output));
            LineAlignedVector<float> panels;
            einsum_detail::ReadyColumns ready;
            if (c.ready) {
              const std::uint64_t nr = einsum_detail::column_tile(cols);
              panels = einsum_detail::pack_ready_columns(b.data(), cols, steps, 1, static_cast<std::int64_t>(cols), nr);
              // A panel's vector loads each stay within one line.
              EXPECT_EQ(reinterpret_cast<std::uintptr_t>(panels.data()) % CACHE_LINE_BYTES, 0u);
              ready = {panels.data(), nr, cols, steps};
            }
            einsum_detail::contract_into(p, step, 0.0f, false, got.data(), ready,
                                         einsum_detail::ColumnEnds<float>{starts.data(), added.data(), scale});
          });
          EXPECT_TRUE(results_agree(got, want));
        }
    };
    run("sum", ProductSum<float>{});
    run("non-zero sum", NonZeroProductSum{});
  }
}

// A caller's work on finished rows: every row passed once, with all of its
// columns stored by then, whether one unit holds a row's columns (45) or
// several do (300, past a unit's most; on AVX-512's tiles of 48 and 64
// columns, 432 and 640, past their units' 384 and 512), over rows read in
// place or packed,
// columns packed per block or made ahead; every set at 1, 3 and 8 threads;
// and the one row of a single position.
TEST(EinsumContract, FinishedRowsArePassedOnceWithTheirColumns) {
  // What the rows held when they were passed, and how often they were.
  struct Seen {
    const float* out;
    std::uint64_t cols;
    std::atomic<int>* passes;
    float* rows;
    static void run(const void* context, std::uint64_t first, std::uint64_t count) {
      const auto& seen = *static_cast<const Seen*>(context);
      for (std::uint64_t r = first; r < first + count; ++r) {
        seen.passes[r].fetch_add(1);
        std::memcpy(seen.rows + r * seen.cols, seen.out + r * seen.cols, seen.cols * sizeof(float));
      }
    }
  };
  std::mt19937_64 rng(15);
  for (const std::uint64_t cols : {45, 300, 432, 640})
    for (const bool ready : {false, true}) {
      SCOPED_TRACE(fmt::format("{} columns{}", cols, ready ? ", made ahead" : ""));
      constexpr std::uint64_t ROWS = 70, STEPS = 50;
      const Array<float> a = Array<float>::from_shape_fn({ROWS, STEPS}, [&](auto) { return random_f32(rng); });
      const Array<float> b = Array<float>::from_shape_fn({STEPS, cols}, [&](auto) { return random_f32(rng); });
      const std::vector<float> want =
          einsum_contract(Einsum<float>(operand(a, {0, 1}), operand(b, {1, 2}), {0, 2}), ProductSum<float>{}, 0.0f)
              .to_vec();
      for (EinsumIsa isa : {EinsumIsa::Sse2, EinsumIsa::Avx2, EinsumIsa::Avx512})
        for (int threads : {1, 3, 8}) {
          SCOPED_TRACE(fmt::format("isa {}, {} threads", static_cast<int>(isa), threads));
          std::vector<float> got(want.size()), rows(want.size());
          std::vector<std::atomic<int>> passes(ROWS);
          const Seen seen{got.data(), cols, passes.data(), rows.data()};
          tbb::task_arena(threads).execute([&] {
            const EinsumIsaScope scope(isa);
            const auto p = einsum_detail::prepare(Einsum<float>(operand(a, {0, 1}), operand(b, {1, 2}), {0, 2}));
            LineAlignedVector<float> panels;
            einsum_detail::ReadyColumns columns;
            if (ready) {
              const std::uint64_t nr = einsum_detail::column_tile(cols);
              panels = einsum_detail::pack_ready_columns(b.data(), cols, STEPS, 1, static_cast<std::int64_t>(cols), nr);
              columns = {panels.data(), nr, cols, STEPS};
            }
            einsum_detail::contract_into(p, ProductSum<float>{}, 0.0f, false, got.data(), columns, {},
                                         {&Seen::run, &seen});
          });
          EXPECT_TRUE(results_agree(got, want));
          EXPECT_TRUE(results_agree(rows, want));
          for (std::uint64_t r = 0; r < ROWS; ++r) EXPECT_EQ(passes[r].load(), 1) << "row " << r;
        }
    }
  // A single position: its one row, once.
  const Array<float> a = iota_f32({7});
  const Array<float> b = iota_f32({7});
  float got = 0.0f, row = -1.0f;
  std::atomic<int> passes{0};
  const Seen seen{&got, 1, &passes, &row};
  const auto p = einsum_detail::prepare(Einsum<float>(operand(a, {1}), operand(b, {1}), {}));
  einsum_detail::contract_into(p, ProductSum<float>{}, 0.5f, false, &got, {}, {}, {&Seen::run, &seen});
  EXPECT_EQ(got, 91.5f);
  EXPECT_EQ(row, got);
  EXPECT_EQ(passes.load(), 1);
}

TEST(EinsumContract, MalformedDescriptorsPanic) {
  const Array<float> m23 = iota_f32({2, 3});
  const Array<float> m43 = iota_f32({4, 3});
  const Array<float> m20 = Array<float>::zeros({2, 0});
  const Array<float> m03 = Array<float>::zeros({0, 3});
  struct Case {
    const char* name;
    const Array<float>* lhs;
    EinsumLabels lhs_labels;
    const Array<float>* rhs;
    EinsumLabels rhs_labels;
    EinsumLabels output;
    std::optional<EinsumLabels> order;
    const char* message;
  };
  const Case cases[] = {
      {"output extents differ",
       &m23,
       {0, 1},
       &m43,
       {0, 1},
       {0},
       std::nullopt,
       "einsum label 0 has extent 2 in lhs but 4 in rhs"},
      {"contracted extents differ",
       &m23,
       {0, 1},
       &m43,
       {1, 2},
       {0, 2},
       std::nullopt,
       "einsum label 1 has extent 3 in lhs but 4 in rhs"},
      {"contracted extent 0", &m20, {0, 1}, &m20, {0, 1}, {0}, std::nullopt, "einsum contracted label 1 has extent 0"},
      {"contracted extent 0 in one operand",
       &m03,
       {0, 1},
       &m23,
       {2, 1},
       {1},
       std::nullopt,
       "einsum contracted label 0 has extent 0"},
      {"repeated output label",
       &m23,
       {0, 1},
       &m23,
       {0, 1},
       {0, 0},
       std::nullopt,
       "invalid permutation from: [0, 1], to [0, 0, 1]: incompatible sequences"},
      {"order names an output label",
       &m23,
       {0, 1},
       &m23,
       {0, 1},
       {0},
       EinsumLabels{1, 0},
       "invalid permutation from: [0, 1], to [0, 1, 0]: incompatible sequences"},
      {"repeated operand label",
       &m23,
       {0, 0},
       &m23,
       {0, 1},
       {1},
       std::nullopt,
       "invalid permutation from: [0, 0, 1], to [1, 0]: invalid permutation([2, 0])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Einsum<float> e(operand(*c.lhs, c.lhs_labels), operand(*c.rhs, c.rhs_labels), c.output);
    if (c.order) e = std::move(e).with_contraction_order(*c.order);
    EXPECT_PANIC(einsum_contract(std::move(e), ProductSum<float>{}, 0.0f), c.message);
  }
  // Two broadcast operands whose labels together span 2^80 elements.
  const Array<float> one = Array<float>::from_elem({}, 1.0f);
  const ArrayView<float> wide = one.view().insert_axis(0, std::uint64_t{1} << 40);
  EXPECT_PANIC(einsum_contract(Einsum<float>(EinsumOperand<float>(wide, {0}), EinsumOperand<float>(wide, {1}), {0, 1}),
                               ProductSum<float>{}, 0.0f),
               "einsum label sizes [1099511627776, 1099511627776] exceed 2^63 - 1 elements");
}

// ---------------------------------------------------------------------------
// Grouped contraction

bf16 to_bf16(float v) { return bf16{static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(v) >> 16)}; }

Array<bf16> small_bf16(const Shape& shape, std::mt19937_64& rng) {
  return Array<bf16>::from_shape_fn(shape, [&](auto) { return to_bf16(static_cast<float>(rng() % 9) - 4.0f); });
}

// Group g of a position: the fold acc * 0.5 + a * b * (g + 1) over the
// blocks in row-major order, so that a wrong block, a wrong walk order or a
// misplaced group shows.
struct WeightedStep {
  using lhs_type = bf16;
  using rhs_type = bf16;
  using result_type = float;
  float weight;
  float operator()(float acc, bf16 x, bf16 y) const {
    return acc * 0.5f + x.widen_to_f32() * y.widen_to_f32() * weight;
  }
};

std::vector<float> weighted_walk(const ArrayView<bf16>& lhs, const ArrayView<bf16>& rhs, std::uint64_t groups) {
  std::vector<float> out;
  for (std::uint64_t g = 0; g < groups; ++g)
    out.push_back(FoldReduction<WeightedStep>{{static_cast<float>(g + 1)}, 0.0f}(lhs, rhs));
  return out;
}

TEST(EinsumContractGrouped, BlocksAndGroupsLandInPlace) {
  struct Case {
    const char* name;
    EinsumLabels lhs;
    EinsumLabels rhs;
    EinsumLabels output;
    std::optional<EinsumLabels> order;
    std::uint64_t groups;
  };
  const Case cases[] = {
      {"matrix product, G 1", {0, 1}, {1, 2}, {0, 2}, std::nullopt, 1},
      {"matrix product, G 4", {0, 1}, {1, 2}, {0, 2}, std::nullopt, 4},
      {"two contracted labels reordered", {0, 1, 3}, {3, 1, 2}, {2, 0}, EinsumLabels{3, 1}, 4},
      {"contracted label in lhs only", {0, 1, 3}, {1, 2}, {0, 2}, std::nullopt, 2},
      {"output label in one operand", {0, 1}, {1}, {0}, std::nullopt, 3},
      {"no output labels", {0, 1}, {0, 1}, {}, std::nullopt, 4},
      {"no contracted labels", {0, 2}, {2}, {0, 2}, std::nullopt, 4},
  };
  const std::map<std::uint64_t, std::uint64_t> extent{{0, 5}, {1, 3}, {2, 7}, {3, 2}};
  std::mt19937_64 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shape ls = shape_of(c.lhs, extent);
    const Shape rs = shape_of(c.rhs, extent);
    const Array<bf16> a = small_bf16(ls, rng);
    const Array<bf16> b = small_bf16(rs, rng);
    const EinsumLabels contracted = c.order ? *c.order : default_order(c.lhs, c.rhs, c.output);
    Shape block_shape(c.output.size(), 1);
    for (std::uint64_t l : contracted) block_shape.push_back(extent.at(l));
    block_shape.push_back(1);

    std::atomic<int> calls{0};
    const EinsumBlockFn<bf16> fn = [&](const ArrayView<bf16>& l, const ArrayView<bf16>& r) {
      calls.fetch_add(1);
      EXPECT_EQ(l.shape(), block_shape);
      EXPECT_EQ(r.shape(), block_shape);
      return weighted_walk(l, r, c.groups);
    };
    // The writing form, handed the position's cells instead of returning them.
    const auto write = [&](const ArrayView<bf16>& l, const ArrayView<bf16>& r, std::span<float> out) {
      ASSERT_EQ(out.size(), c.groups);
      const std::vector<float> values = fn(l, r);
      std::copy(values.begin(), values.end(), out.begin());
    };
    auto run = [&](bool writing = false) {
      Einsum<bf16> e(operand(a, c.lhs), operand(b, c.rhs), c.output);
      if (c.order) e = std::move(e).with_contraction_order(*c.order);
      return writing ? einsum_contract_grouped<bf16>(std::move(e), write, c.groups)
                     : einsum_contract_grouped(std::move(e), fn, c.groups);
    };
    const Array<float> got = run();
    // The same under one thread: each answer lands in its place whatever the split.
    Array<float> serial;
    tbb::task_arena(1).execute([&] { serial = run(); });
    EXPECT_EQ(serial.to_vec(), got.to_vec());

    Shape want_shape;
    std::uint64_t positions = 1;
    for (std::uint64_t l : c.output) {
      want_shape.push_back(extent.at(l));
      positions *= extent.at(l);
    }
    want_shape.push_back(c.groups);
    ASSERT_EQ(got.shape(), want_shape);
    EXPECT_EQ(calls.load(), 2 * static_cast<int>(positions));
    EXPECT_EQ(run(true).to_vec(), got.to_vec());

    // The same numbers from the naive walk, one fold per group.
    std::vector<float> want(positions * c.groups);
    for (std::uint64_t g = 0; g < c.groups; ++g) {
      const std::vector<float> folded = reference(a.view(), c.lhs, b.view(), c.rhs, c.output, contracted,
                                                  WeightedStep{static_cast<float>(g + 1)}, 0.0f);
      for (std::size_t p = 0; p < folded.size(); ++p) want[p * c.groups + g] = folded[p];
    }
    EXPECT_EQ(got.to_vec(), want);
  }
}

TEST(EinsumContractGrouped, EdgeCasesAndStops) {
  std::mt19937_64 rng(9);
  const Array<bf16> a = small_bf16({0, 3}, rng);
  const Array<bf16> b = small_bf16({3, 4}, rng);
  std::atomic<int> calls{0};
  const EinsumBlockFn<bf16> fn = [&](const ArrayView<bf16>&, const ArrayView<bf16>&) {
    calls.fetch_add(1);
    return std::vector<float>{1.0f, 2.0f, 3.0f};
  };
  const Array<float> empty =
      einsum_contract_grouped(Einsum<bf16>(operand(a, {0, 1}), operand(b, {1, 2}), {0, 2}), fn, 3);
  EXPECT_EQ(empty.shape(), (Shape{0, 4, 3}));
  EXPECT_EQ(calls.load(), 0);

  const Array<bf16> c = small_bf16({6, 3}, rng);
  EXPECT_PANIC(einsum_contract_grouped(Einsum<bf16>(operand(c, {0, 1}), operand(b, {1, 2}), {0, 2}), fn, 4),
               "source slice length (3) does not match destination slice length (4)");
  EXPECT_PANIC(einsum_contract_grouped(Einsum<bf16>(operand(c, {0, 1}), operand(b, {1, 2}), {0, 2}), fn, 0),
               "einsum group count must be at least 1");
  EXPECT_PANIC(einsum_contract_grouped(Einsum<bf16>(operand(c, {0, 1}), operand(c, {1, 2}), {0, 2}), fn, 3),
               "einsum label 1 has extent 3 in lhs but 6 in rhs");

  // A caller's error leaves the pool and reaches the caller unchanged.
  const EinsumBlockFn<bf16> failing = [](const ArrayView<bf16>&, const ArrayView<bf16>&) -> std::vector<float> {
    throw Error("block failed");
  };
  EXPECT_ERROR_CHAIN(einsum_contract_grouped(Einsum<bf16>(operand(c, {0, 1}), operand(b, {1, 2}), {0, 2}), failing, 1),
                     "block failed");
}

TEST(EinsumContractGrouped, EightBitFloatInstances) {
  // One check per remaining instance: a full contraction hands the blocks
  // over with stride 0 where an operand lacks a label.
  const Array<f8_e4> a = Array<f8_e4>::from_elem({3}, f8_e4{0x38});  // 1.0
  const Array<f8_e5> b = Array<f8_e5>::from_elem({3}, f8_e5{0x3C});  // 1.0
  const EinsumBlockFn<f8_e4> fa = [](const ArrayView<f8_e4>& l, const ArrayView<f8_e4>& r) {
    EXPECT_EQ(l.strides()[1], 0);  // label 1 broadcast in lhs
    EXPECT_EQ(r.strides()[0], 0);  // label 0 broadcast in rhs
    return std::vector<float>{static_cast<float>(l.shape()[0] * l.shape()[1]),
                              static_cast<float>(l.at({0, 0, 0}).widen_to_f64())};
  };
  const Array<float> ga = einsum_contract_grouped(Einsum<f8_e4>(operand(a, {0}), operand(a, {1}), {}), fa, 2);
  EXPECT_EQ(ga.to_vec(), (std::vector<float>{9.0f, 1.0f}));
  const EinsumBlockFn<f8_e5> fb = [](const ArrayView<f8_e5>& l, const ArrayView<f8_e5>&) {
    return std::vector<float>{static_cast<float>(l.at({0, 0}).widen_to_f64())};
  };
  const Array<float> gb = einsum_contract_grouped(Einsum<f8_e5>(operand(b, {0}), operand(b, {0}), {0}), fb, 1);
  EXPECT_EQ(gb.to_vec(), (std::vector<float>{1.0f, 1.0f, 1.0f}));
}

// ---------------------------------------------------------------------------
// Conversion error

// Units dealt to the pool say, while they run, that the loop spreads (waiters
// then park rather than spin); units on the calling thread, or on an arena
// of one thread, do not.
TEST(EinsumUnits, UnitsOnThePoolSayTheLoopSpreads) {
  const struct {
    int threads;
    bool parallel;
    bool spreads;
  } cases[] = {{4, true, true}, {4, false, false}, {1, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, parallel " << c.parallel);
    std::atomic<int> spread{0}, alone{0};
    struct Seen {
      std::atomic<int>& spread;
      std::atomic<int>& alone;
    } seen{spread, alone};
    einsum_detail::Units units;
    units.count = 64;
    units.parallel = c.parallel;
    tbb::task_arena(c.threads).execute([&] {
      einsum_detail::for_each_unit(
          units,
          [](const void* job, std::uint64_t first, std::uint64_t last) {
            const auto& s = *static_cast<const Seen*>(job);
            (spread_loop_running() ? s.spread : s.alone).fetch_add(static_cast<int>(last - first));
          },
          &seen);
    });
    EXPECT_FALSE(spread_loop_running());
    EXPECT_EQ(spread.load(), c.spreads ? 64 : 0);
    EXPECT_EQ(alone.load(), c.spreads ? 0 : 64);
  }
}

TEST(ConvertError, TextsAndChain) {
  const ConvertError error;
  EXPECT_EQ(error.message(), "bitwise_type::ConvertError");
  EXPECT_EQ(error.debug(), "ConvertError");
  auto convert_in_context = [] {
    try {
      throw ConvertError();
    } catch (const ConvertError&) {
      rethrow_with_context("reading the scale");
    }
  };
  EXPECT_ERROR_CHAIN(convert_in_context(), "reading the scale: bitwise_type::ConvertError");
}

}  // namespace
}  // namespace halcyte
