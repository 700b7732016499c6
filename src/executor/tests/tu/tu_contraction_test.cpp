// The tensor unit's contraction on the host: operand set-up, axis positions,
// the NPU-ordered float lanes (against a reference written here from plain
// index arithmetic over the unprepared tensors), the int8 worker (against a
// 64-bit loop wrapped to 32 bits), the slidings and the operator.

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "base/testing.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/dispatch/prepared.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tu/contraction.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_alu/mac_tree.hpp"
#include "npu_ir/pass_records.hpp"

namespace halcyte::tuc_testing {

using executor_testing::ti;

// Builds a tag from a bare label. It does not compare equal to a tag with the same text and a
// stride: lab("x") and lst("x", 1) name two different axes in the tests below.
AxisTag lab(std::string text) { return AxisTag::make_label(AxisTagLabel(std::move(text))); }
AxisTag lst(std::string text, std::uint64_t stride) {
  return AxisTag::make_label_stride(AxisTagLabel(std::move(text)), stride);
}

// An axis as the tests write it, tag first and size second, so that whole shapes can be given as
// nested brace lists. The same struct carries axes back out of a shape in axes_of.
struct Ax {
  AxisTag tag;
  std::uint64_t size;
};

// Keeps the axes in the order given. An empty list gives a part without axes, which is how the
// tests leave out the partitioning or the tail.
Projection part(const std::vector<Ax>& axes) {
  std::vector<AxisTagSize> tagged;
  for (const Ax& a : axes) tagged.push_back(AxisTagSize{a.tag, a.size});
  return Projection::from_tagged(std::span<const AxisTagSize>(tagged));
}

// Partitioning sizes are powers of two and the tail is not aligned, so the
// stored layout is row-major over all axes in part order.
ProjectionShape proj(const std::vector<Ax>& partitioning, const std::vector<Ax>& in_slice,
                     const std::vector<Ax>& tail) {
  // The last field is the tail alignment, and 1 means no gap after a tail row. The offset
  // arithmetic of the reference relies on that; a test that needs gaps builds its ProjectionShape
  // by hand with an alignment of 4.
  return ProjectionShape{part(partitioning), part(in_slice), part(tail), 1};
}

// Multiplies the sizes of the axes in the three parts. A shape without axes has volume 1, a single
// element, and an axis of size 0 makes the whole volume 0. Alignment is left out, so for an
// aligned tail this is the count of values and not of stored slots.
std::uint64_t volume(const ProjectionShape& s) {
  std::uint64_t v = 1;
  for (const Projection* p : {&s.partitioning_shape, &s.in_slice_shape, &s.tail_shape})
    for (const auto& a : p->axes) v *= a.size;
  return v;
}

// Flattens the parts in the order partitioning, slice, tail. row_major_offset treats this list as
// slowest axis first, so the order here has to stay the storage order.
std::vector<Ax> axes_of(const ProjectionShape& s) {
  std::vector<Ax> out;
  for (const Projection* p : {&s.partitioning_shape, &s.in_slice_shape, &s.tail_shape})
    for (const auto& a : p->axes) out.push_back({a.tag, a.size});
  return out;
}

// Makes the other kind of tensor shape. The operand tests use it to get a tensor that has
// plausible axes and yet is no projection.
StridedShape strided(const std::vector<Ax>& axes) { return StridedShape{part(axes).axes, 0}; }

template <typename T>
Tensor tensor_of(const ProjectionShape& shape, ElementType type, std::vector<T> values) {
  // The caller supplies one value per element of the shape in row-major order, that is
  // volume(shape) values. The buffer takes over the vector.
  return Tensor::with_buffer(TensorShape(shape), std::move(type), Buffer::from_vec(std::move(values)));
}

// Deterministic bit patterns: finite values of moderate exponent, so that
// products neither overflow nor vanish and the sums round.
struct Bits {
  // The seed, and from then on the whole state. Equal seeds replay the same values, so a failing
  // case can be repeated from the seed passed in.
  std::uint64_t state;
  std::uint32_t next() {
    // A linear congruential step that relies on unsigned arithmetic wrapping at 2^64. The low bits
    // of such a generator repeat after short periods, so the result is taken from bit 33 upward;
    // it therefore has 31 significant bits and stays below 2^31.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  }
  template <typename T>
  T value() {
    // One draw supplies sign, exponent and mantissa. The sign comes from bit 8 and the mantissa
    // from bit 12 upward, clear of the low bits that pick the exponent in the two power-of-two
    // cases.
    const std::uint32_t r = next();
    if constexpr (std::is_same_v<T, bf16>) {
      // Biased exponents 118 to 133 with a bias of 127 give magnitudes from 2^-9 to just under
      // 2^7. A product then lies between 2^-18 and 2^14, far from both ends of the f32 range,
      // while sums of such products still have to round.
      const std::uint32_t exponent = 118 + r % 16;
      return bf16{static_cast<std::uint16_t>(((r >> 8) & 1) << 15 | exponent << 7 | ((r >> 12) & 0x7f))};
    } else if constexpr (std::is_same_v<T, f8_e4>) {
      // Biased exponents 4 to 11 with a bias of 7 give magnitudes from 2^-3 to just under 2^5.
      // Exponent 0 is not reached, so there are no zeros or subnormals, and neither is 15, where
      // the NaN patterns lie.
      const std::uint32_t exponent = 4 + r % 8;
      return f8_e4{static_cast<std::uint8_t>(((r >> 8) & 1) << 7 | exponent << 3 | ((r >> 12) & 7))};
    } else {
      // Biased exponents 10 to 19 with a bias of 15 give magnitudes from 2^-5 to just under 2^5,
      // clear of exponent 0 and of 31, which holds the infinities and NaNs.
      const std::uint32_t exponent = 10 + r % 10;
      return f8_e5{static_cast<std::uint8_t>(((r >> 8) & 1) << 7 | exponent << 2 | ((r >> 12) & 3))};
    }
  }
  template <typename T>
  std::vector<T> values(std::uint64_t n) {
    std::vector<T> out(n);
    for (T& v : out) v = value<T>();
    return out;
  }
};

// The argument order differs from the field order: contracted comes third here but last in the
// struct. A tile flag says that the operand does not hold this axis, so its values repeat along
// it; by default both operands hold the axis.
TuContractionAxis axis(AxisTag tag, std::uint64_t size, bool contracted, bool input_tile = false,
                       bool filter_tile = false) {
  return TuContractionAxis{std::move(tag), size, input_tile, filter_tile, contracted};
}

// Lines the lists up in one fixed order, and an index into the result is what these tests call a
// global position. The last three lists are the tail, which head_count depends on. The pointers
// refer into c, so c must outlive the result and its lists must not change meanwhile.
std::vector<const TuContractionAxis*> global_axes(const TuContraction& c) {
  std::vector<const TuContractionAxis*> out;
  for (const auto* list : {&c.segments, &c.slice, &c.gat, &c.outer_acc, &c.acc, &c.shift_reuse, &c.shift_reuse_acc,
                           &c.feed_reuse, &c.feed_reuse_acc, &c.mac_rows, &c.dpe_reg_tile, &c.dpe_elementwise, &c.lat})
    for (const auto& a : *list) out.push_back(&a);
  return out;
}

// Positions below this count belong to the head, the rest to the tail. With b in segments, c in
// acc, o in dpe_elementwise and l in lat it is 4 - 0 - 1 - 1 = 2, so b and c are head axes.
std::uint64_t head_count(const TuContraction& c) {
  return global_axes(c).size() - c.dpe_reg_tile.size() - c.dpe_elementwise.size() - c.lat.size();
}

// For each axis of a tensor, the global position it stands for (first come,
// first served; by tag and size, or by tag alone), or -1 for a stray unit axis.
std::vector<std::int64_t> tensor_to_global(const std::vector<Ax>& tensor_axes, const TuContraction& c, bool is_input) {
  const auto all = global_axes(c);
  // Each global position can be claimed once. Without this, a tag that occurs twice in a tensor
  // would map both of its axes to the same position and one of the two indices would be lost.
  std::vector<bool> used(all.size(), false);
  std::vector<std::int64_t> out;
  for (const Ax& t : tensor_axes) {
    std::int64_t found = -1;
    for (std::size_t q = 0; q < all.size() && found < 0; ++q) {
      // A tile axis is not held by this operand, so it may not be matched even if the tag agrees.
      const bool tile = is_input ? all[q]->is_input_tile : all[q]->is_filter_tile;
      if (used[q] || tile || !(all[q]->tag == t.tag)) continue;
      // Only the input is matched by size as well. In the case with the repeated tag r, the input
      // lists r of size 3 before r of size 2, so they go to positions 3 and 1. The filter is
      // matched by tag alone, and its first r takes position 1 whatever its size.
      if (is_input && all[q]->size != t.size) continue;
      found = static_cast<std::int64_t>(q);
      used[q] = true;
    }
    out.push_back(found);
  }
  return out;
}

// Accumulates the offset slowest axis first. For axes of sizes 4 and 8 at indices 2 and 3 the
// steps are 0 * 4 + 2 = 2 and 2 * 8 + 3 = 19. A stray unit axis contributes index 0. Global
// positions that the tensor does not hold are not looked at, which is what repeats its values
// along them.
std::uint64_t row_major_offset(const std::vector<Ax>& axes, const std::vector<std::int64_t>& to_global,
                               const std::vector<std::uint64_t>& g) {
  std::uint64_t offset = 0;
  for (std::size_t j = 0; j < axes.size(); ++j)
    offset = offset * axes[j].size + (to_global[j] < 0 ? 0 : g[to_global[j]]);
  return offset;
}

// Calls f for every index of `positions` (sizes from `all`) in row-major
// order, writing the index into g.
void odometer(const std::vector<std::uint64_t>& positions, const std::vector<const TuContractionAxis*>& all,
              std::vector<std::uint64_t>& g, const std::function<void()>& f) {
  // Only the listed entries of g are touched, so walks over disjoint positions can be nested on
  // one shared index. An axis of size 0 leaves nothing to visit, and f is not called at all.
  for (const std::uint64_t p : positions) {
    g[p] = 0;
    if (all[p]->size == 0) return;
  }
  while (true) {
    // The call comes before the advance, so an empty list of positions still calls f once, in
    // keeping with a product over no axes being 1.
    f();
    std::size_t k = positions.size();
    while (k > 0) {
      --k;
      // The last position runs fastest. One that reaches its size goes back to 0 and carries into
      // the one before it; a carry out of the first ends the walk with the listed entries at 0
      // again. Sizes 2 and 3 give 00, 01, 02, 10, 11, 12.
      if (++g[positions[k]] < all[positions[k]]->size) break;
      g[positions[k]] = 0;
      if (k == 0) return;
    }
    if (positions.empty()) return;
  }
}

// The float contraction written out: every lane's steps in row-major order of
// the head contraction axes, each step's chunks row-major over the tail axes,
// the tree per step, groups of G from +0.0, normalisation after every addition.
// Result: the output tensor's values in its own (row-major) layout, as bits.
template <typename T>
std::vector<std::uint32_t> reference_float(const Tensor& input, const Tensor& filter, const TuContraction& c,
                                           const ProjectionShape& out_shape, ArchitectureKind kind) {
  // The position maps are built once per operand and describe how each stored axis follows the
  // shared index g. The operands are read in place, so this path shares none of the worker's
  // preparation of views.
  const auto all = global_axes(c);
  const std::uint64_t head = head_count(c);
  const std::vector<Ax> in_axes = axes_of(input.shape.as_projection());
  const std::vector<Ax> fi_axes = axes_of(filter.shape.as_projection());
  const auto in_map = tensor_to_global(in_axes, c, true);
  const auto fi_map = tensor_to_global(fi_axes, c, false);
  const auto in_data = input.buffer.as_slice<T>();
  const auto fi_data = filter.buffer.as_slice<T>();

  // Splits the global positions by role. head_out picks a lane, head_con walks the steps of that
  // lane, tail walks the products inside one step, and tail_out, a subset of tail, walks the
  // results that a step yields.
  std::vector<std::uint64_t> head_out, head_con, tail, tail_out;
  std::uint64_t group = 1;
  for (std::uint64_t q = 0; q < all.size(); ++q) {
    if (q >= head) {
      tail.push_back(q);
      if (!all[q]->is_contraction) tail_out.push_back(q);
    } else if (all[q]->is_contraction) {
      head_con.push_back(q);
      // Contracted axes in segments, slice and gat add steps but do not enlarge a group. With r of
      // 2 in gat, c of 3 in outer_acc and r of 3 in acc, a lane has 18 steps and the group size is
      // 3 * 3 = 9, hence two groups.
      if (q >= c.segments.size() + c.slice.size() + c.gat.size()) group *= all[q]->size;
    } else {
      head_out.push_back(q);
    }
  }
  // The number of results per lane: the product of the tail axes that are not contracted, or 1 if
  // there are none.
  std::uint64_t n = 1;
  for (const std::uint64_t q : tail_out) n *= all[q]->size;

  // Output tensor axis -> global position of the last axis with its tag.
  const std::vector<Ax> out_axes = axes_of(out_shape);
  // For the output the last occurrence of a tag counts, unlike the first-come matching of the
  // operands. The result is later used as an index without a check, so the output shape may name
  // only tags that the contraction lists.
  std::vector<std::int64_t> out_map;
  for (const Ax& a : out_axes) {
    std::int64_t p = -1;
    for (std::size_t q = 0; q < all.size(); ++q)
      if (all[q]->tag == a.tag) p = static_cast<std::int64_t>(q);
    out_map.push_back(p);
  }
  // The filler makes an output element that no lane writes stand out: it keeps this pattern and
  // then differs from what the worker stored there.
  std::vector<std::uint32_t> result(volume(out_shape), 0xdeadbeef);

  // One index shared by all the walks below. That works because head_out, head_con and tail are
  // disjoint, and because the walk over tail_out starts only after the walks over tail have ended.
  std::vector<std::uint64_t> g(all.size(), 0);
  odometer(head_out, all, g, [&] {
    // acc holds the group in progress and lane the sum of the finished groups, each with one entry
    // per result. Both start over for every lane.
    std::vector<float> lane(n, 0.0f);
    std::vector<float> acc(n, 0.0f);
    std::uint64_t s = 0;
    bool first_group = true;
    odometer(head_con, all, g, [&] {
      std::vector<T> lhs, rhs;
      // Gathers the two chunks of one step in tail order. The order matters, since the tree pairs
      // up neighbours and float addition is not associative.
      odometer(tail, all, g, [&] {
        lhs.push_back(in_data[row_major_offset(in_axes, in_map, g)]);
        rhs.push_back(fi_data[row_major_offset(fi_axes, fi_map, g)]);
      });
      const mac_tree_output_t step = fp_mac_tree<T>(lhs, rhs, n, false);
      // The tree returns its results as bit patterns, so they are cast back before the addition.
      // Normalising after each addition, and not once at the end, is what fixes the low bits.
      for (std::uint64_t i = 0; i < n; ++i) acc[i] = normalize_npu_f32(std::bit_cast<float>(step[i]) + acc[i], kind);
      if (++s % group == 0) {
        // The first finished group becomes the lane value as it stands; later ones are added to
        // it. Starting from a zero lane would put one more normalised addition into the chain.
        for (std::uint64_t i = 0; i < n; ++i)
          lane[i] = first_group ? acc[i] : normalize_npu_f32(acc[i] + lane[i], kind);
        first_group = false;
        // The next group starts from +0.0 again and not from the running total, which is the
        // difference between grouped and plain accumulation.
        std::fill(acc.begin(), acc.end(), 0.0f);
      }
    });
    if (s % group != 0)
      for (std::uint64_t i = 0; i < n; ++i) lane[i] = first_group ? acc[i] : normalize_npu_f32(acc[i] + lane[i], kind);
    // j counts the results in the order of the tail axes, which is how the tree numbers them,
    // while the offset follows the output's own axis order. The two differ as soon as the output
    // lists its axes in another order, as one of the cases does.
    std::uint64_t j = 0;
    odometer(tail_out, all, g, [&] {
      std::uint64_t offset = 0;
      for (std::size_t k = 0; k < out_axes.size(); ++k) offset = offset * out_axes[k].size + g[out_map[k]];
      result[offset] = std::bit_cast<std::uint32_t>(lane[j++]);
    });
  });
  return result;
}

// Comparing bits and not floats tells -0.0 from +0.0 and lets equal NaN patterns match, neither of
// which float equality does.
std::vector<std::uint32_t> f32_bits(const Tensor& t) {
  std::vector<std::uint32_t> out;
  for (const float v : t.buffer.as_slice<float>()) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

}  // namespace halcyte::tuc_testing

namespace halcyte {
namespace {

using namespace tuc_testing;
using executor_testing::outcome;

// Turns the way f ends into one string, so that tables can hold success and failure alike. A Panic
// gets the prefix "panic: " and an Error only its own text, which keeps a hard stop apart from a
// reported error. Exceptions of other types pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Panic& p) {
    return "panic: " + p.message();
  } catch (const Error& e) {
    return e.what();
  }
  return "no failure";
}

// ---------------------------------------------------------------------------
// Axis positions and volumes.

TEST(TuContractionAxes, WorkedExampleQueries) {
  // (b, c, o, l): output b in segments, contracted c in acc, output o in
  // dpe_elementwise, contracted l in lat.
  TuContraction c;
  // The global positions are b 0, c 1, o 2 and l 3. The tail query yields 2 and 3, contracted or
  // not, while the output query skips the contracted c and l and yields 0 and 2.
  c.segments = {axis(lab("b"), 2, false)};
  c.acc = {axis(lab("c"), 4, true)};
  c.dpe_elementwise = {axis(lab("o"), 8, false)};
  c.lat = {axis(lab("l"), 4, true)};
  const AxisPositionTable table = build_axis_position_table(c);
  EXPECT_EQ(head_output_axis_positions(c), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(head_contraction_axis_positions(c), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(collect_axis_positions(c, table), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(output_axis_positions(c), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(output_axis_sizes(c), (std::vector<std::uint64_t>{2, 8}));
  // The tail volume counts only o, the tail axis that is kept. The middle volume counts the
  // contracted c of acc; the contracted l does not enter it because it sits in the tail.
  EXPECT_EQ(tail_non_contraction_volume(c), 8u);
  EXPECT_EQ(middle_contraction_volume(c), 4u);
}

TEST(TuContractionAxes, PositionsTakeTheLastOccurrenceAndTagsCompareWhole) {
  // The global positions are x 0, m 1, n 2, k 3, x with stride 1 at 4, x 5, t 6 and t 7. Each
  // repeated tag has its later occurrence in the tail.
  TuContraction c;
  c.segments = {axis(lab("x"), 2, false)};
  c.outer_acc = {axis(lab("m"), 2, true), axis(lab("n"), 3, false), axis(lab("k"), 4, true)};
  c.mac_rows = {axis(lst("x", 1), 5, true)};
  c.dpe_reg_tile = {axis(lab("x"), 2, false), axis(lab("t"), 2, true)};
  c.lat = {axis(lab("t"), 2, true)};
  const AxisPositionTable table = build_axis_position_table(c);
  // The tail tag x also names a head axis: the tail position wins; two tail
  // axes tagged t share the later position.
  EXPECT_EQ(collect_axis_positions(c, table), (std::vector<std::uint64_t>{5, 7, 7}));
  // The stride is part of the tag, so x with stride 1 is found at 4 and plain x at 5. A stride
  // that no axis carries finds nothing and stops, and so does the untagged axis.
  EXPECT_EQ(axis_position(table, lst("x", 1)), 4u);
  EXPECT_EQ(axis_position(table, AxisTag::make_label(AxisTagLabel::from_static("x"))), 5u);
  EXPECT_PANIC((void)axis_position(table, lst("x", 2)), "called `Option::unwrap()` on a `None` value");
  EXPECT_PANIC((void)axis_position(table, AxisTag()), "called `Option::unwrap()` on a `None` value");
  // Counts m, k and the strided x. The n between them is not contracted, and the contracted t
  // belongs to the tail.
  EXPECT_EQ(middle_contraction_volume(c), 2u * 4 * 5);
  EXPECT_EQ(tail_non_contraction_volume(c), 2u);

  TuContraction empty;
  // Without axes the position list is empty and both volumes are the empty product 1, so callers
  // can multiply by them without a special case.
  EXPECT_TRUE(collect_axis_positions(empty, AxisPositionTable{}).empty());
  EXPECT_EQ(tail_non_contraction_volume(empty), 1u);
  EXPECT_EQ(middle_contraction_volume(empty), 1u);

  // The overload that takes an output shape reports a missing tag by name, where the direct lookup
  // above stops. The axis n comes first and is found, so the message is about zz.
  const ProjectionShape out = proj({}, {{lab("n"), 3}}, {{lab("zz"), 2}});
  EXPECT_EQ(error_of([&] { (void)collect_axis_positions(out, table); }),
            "output axis zz is not an axis of the contraction");
}

TEST(TuContractionAxes, FindAxisByBaseTag) {
  // The lookup compares the text before the slash, and plain and strided labels count as different
  // kinds. Both lists contain a C axis, one of each kind, so the target's kind decides which list
  // supplies the answer.
  const std::vector<TuContractionAxis> slice = {axis(lab("H/o"), 2, false), axis(lst("C/i", 5), 3, false)};
  const std::vector<TuContractionAxis> gat = {axis(lab("C/o"), 4, false), axis(lab("W"), 6, false)};
  struct Case {
    const char* label;
    AxisTag target;
    const TuContractionAxis* expected;
  };
  const Case cases[] = {
      {"label finds its /o in slice", lab("H"), &slice[0]},
      {"label stride ignores strides", lst("C", 2), &slice[1]},
      {"label does not match a label stride; gat searched", lab("C"), &gat[0]},
      {"no slash", lab("W"), &gat[1]},
      {"absent", lab("Q"), nullptr},
      {"untagged finds nothing here", AxisTag(), nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // Compares addresses, so the result has to be the very element of slice or gat and not an
    // equal copy.
    EXPECT_EQ(find_axis_by_base_tag(slice, gat, k.target), k.expected);
  }
}

// ---------------------------------------------------------------------------
// Operand set-up.

TEST(TuContractionOperands, ViewsFollowTheGlobalOrderWithBroadcastTiles) {
  // Global order: H (input tile), C, K (filter tile), X (both tiles).
  TuContraction c;
  // The tile flags mark what each operand lacks: H for the input, K for the filter, X for both.
  c.segments = {axis(lab("H"), 3, false, true, false)};
  c.acc = {axis(lab("C"), 2, true)};
  c.dpe_elementwise = {axis(lab("K"), 4, false, false, true), axis(lab("X"), 5, false, true, true)};
  // The input holds C and K and a stray unit axis; the filter holds H and C
  // in reverse order.
  Tensor input = tensor_of<std::int8_t>(proj({}, {{lab("U"), 1}, {lab("C"), 2}}, {{lab("K"), 4}}),
                                        ElementType::new_i8(0, 1.0), {0, 1, 2, 3, 4, 5, 6, 7});
  const Tensor filter = tensor_of<std::int8_t>(proj({}, {{lab("C"), 2}}, {{lab("H"), 3}}), ElementType::new_i8(0, 1.0),
                                               {1, 2, 3, 4, 5, 6});
  const auto [in, fi] = prepare_tu_contraction_operands<std::int8_t>(input, filter, c);
  // Both views have the full shape of the contraction in global order. An axis that an operand
  // lacks gets stride 0, so a single stored value is seen at every index along it without a copy.
  EXPECT_EQ(in.shape(), (nd::Shape{3, 2, 4, 5}));
  EXPECT_EQ(in.strides()[0], 0);
  EXPECT_EQ(in.strides()[3], 0);
  EXPECT_EQ(fi.shape(), (nd::Shape{3, 2, 4, 5}));
  EXPECT_EQ(fi.strides()[2], 0);
  EXPECT_EQ(fi.strides()[3], 0);
  // The input stores C * 4 + K, which for C = 1 and K = 3 is 7; the indices along H and X have no
  // effect. The filter stores C * 3 + H + 1, which gives 6 and 2 in the two checks after this one.
  EXPECT_EQ(in.at({2, 1, 3, 4}), 7);
  EXPECT_EQ(fi.at({2, 1, 0, 0}), 6);  // C = 1, H = 2
  EXPECT_EQ(fi.at({1, 0, 0, 0}), 2);
  EXPECT_EQ(input.shape.ndim(), 2u);  // the stray unit axis left for good
}

TEST(TuContractionOperands, EdgeCasesAndErrorsInOrder) {
  // H (3), C (unit, listed), K (4).
  TuContraction c;
  // C has size 1 and is listed, which sets it apart from the stray unit axes: those are dropped,
  // while C has to survive into the views. The filter below has K of size 2 where the contraction
  // says 4.
  c.segments = {axis(lab("H"), 3, false)};
  c.acc = {axis(lab("C"), 1, true)};
  c.lat = {axis(lab("K"), 4, false)};
  const Tensor good_filter = tensor_of<std::int8_t>(proj({}, {{lab("K"), 2}}, {{lab("C"), 1}, {lab("H"), 3}}),
                                                    ElementType::new_i8(0, 1.0), std::vector<std::int8_t>(6, 1));
  struct Case {
    const char* label;
    ProjectionShape input;
    std::string expected;  // "" for success
  };
  const Case cases[] = {
      {"listed unit axis stays", proj({}, {{lab("C"), 1}, {lab("H"), 3}}, {{lab("K"), 4}}), ""},
      {"unit axis listed with another size is removed", proj({}, {{lab("H"), 1}, {lab("C"), 1}}, {{lab("K"), 4}}),
       "incompatible sequences"},
      {"extra axis last", proj({}, {{lab("H"), 3}, {lab("C"), 1}, {lab("K"), 4}}, {{lab("Z"), 2}}),
       "different length of sequences: from_len (4) != permutation.len() (3)"},
      {"extra axis before a matched one", proj({}, {{lab("Z"), 2}, {lab("H"), 3}, {lab("C"), 1}}, {{lab("K"), 4}}),
       "invalid permutation([1, 2, 3])"},
      {"several stray unit axes in different parts",
       proj({{lab("P"), 1}}, {{lab("H"), 3}, {lab("Q"), 1}, {lab("C"), 1}}, {{lab("K"), 4}, {lab("R"), 1}}), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // Each case needs an input of its own, because the preparation takes it by mutable reference
    // and may remove axes from its shape.
    Tensor input =
        tensor_of<std::int8_t>(k.input, ElementType::new_i8(0, 1.0), std::vector<std::int8_t>(volume(k.input), 3));
    const std::string got = error_of([&] {
      const auto [in, fi] = prepare_tu_contraction_operands<std::int8_t>(input, good_filter, c);
      // These two checks run only if the preparation succeeds. For the failing cases the exception
      // leaves the lambda first, and the text comparison after it decides.
      EXPECT_EQ(in.shape(), (nd::Shape{3, 1, 4}));
      EXPECT_EQ(fi.shape(), (nd::Shape{3, 1, 2}));  // the filter keeps its own length on K
    });
    EXPECT_EQ(got, k.expected.empty() ? "no failure" : k.expected);
  }

  // The order of the checks: input shape kind, input type, filter type,
  // filter shape kind.
  const ProjectionShape in_shape = proj({}, {{lab("H"), 3}, {lab("C"), 1}}, {{lab("K"), 4}});
  // From here on each operand pair gets past the checks shown before it and fails the next one.
  // The first input has the right element type and no buffer, so only its shape kind can be the
  // complaint.
  Tensor strided_input(TensorShape(strided({{lab("H"), 3}, {lab("C"), 1}, {lab("K"), 4}})),
                       ElementType::new_i8(0, 1.0));
  EXPECT_NE(error_of([&] {
              prepare_tu_contraction_operands<std::int8_t>(strided_input, good_filter, c);
            }).find(") should be a projection."),
            std::string::npos);
  Tensor bf_input = tensor_of<bf16>(in_shape, ElementKind::Bfloat16, std::vector<bf16>(12));
  EXPECT_EQ(error_of([&] {
              prepare_tu_contraction_operands<std::int8_t>(bf_input, good_filter, c);
            }).rfind("Invalid type reference of", 0),
            0u);
  Tensor i8_input = tensor_of<std::int8_t>(in_shape, ElementType::new_i8(0, 1.0), std::vector<std::int8_t>(12));
  // Wrong in two ways, in type and in shape kind. The type error is the one reported, which pins
  // the order of those two checks; the next filter then has the right type and fails on its shape.
  const Tensor bad_filter(TensorShape(strided({{lab("K"), 2}})), ElementKind::Float32);
  EXPECT_EQ(error_of([&] {
              prepare_tu_contraction_operands<std::int8_t>(i8_input, bad_filter, c);
            }).rfind("Invalid type reference of", 0),
            0u);
  const Tensor strided_filter = Tensor::with_buffer(TensorShape(strided({{lab("K"), 2}})), ElementType::new_i8(0, 1.0),
                                                    Buffer::from_vec(std::vector<std::int8_t>{1, 2}));
  EXPECT_NE(error_of([&] {
              prepare_tu_contraction_operands<std::int8_t>(i8_input, strided_filter, c);
            }).find(") should be a projection."),
            std::string::npos);
}

TEST(TuContractionOperands, AContractionWithoutAxes) {
  const TuContraction c;
  // The unit axes A and B are not listed by the contraction and both go, leaving a view without
  // dimensions that still has one element. An unlisted axis of size 2 cannot be dropped that way,
  // so the wide tensor is refused.
  Tensor units = tensor_of<std::int8_t>(proj({}, {{lab("A"), 1}}, {{lab("B"), 1}}), ElementType::new_i8(0, 1.0), {5});
  const Tensor no_axes = tensor_of<std::int8_t>(proj({}, {}, {}), ElementType::new_i8(0, 1.0), {1});
  const auto [in, fi] = prepare_tu_contraction_operands<std::int8_t>(units, no_axes, c);
  EXPECT_EQ(in.ndim(), 0u);
  EXPECT_EQ(fi.ndim(), 0u);
  Tensor wide = tensor_of<std::int8_t>(proj({}, {{lab("A"), 2}}, {}), ElementType::new_i8(0, 1.0), {5, 6});
  EXPECT_EQ(error_of([&] { prepare_tu_contraction_operands<std::int8_t>(wide, no_axes, c); }),
            "different length of sequences: from_len (1) != permutation.len() (0)");
}

// ---------------------------------------------------------------------------
// NPU-ordered float arithmetic.

TEST(TuContractionFloat, NormalizedAdditionPerArchitecture) {
  // The rows are chosen where the two architectures can part: a subnormal result, the sign of a
  // zero and the NaN made by inf - inf. Expected values are bit patterns, since a NaN equals
  // nothing and the two zeros equal each other.
  const float subnormal = std::bit_cast<float>(0x00000010u);
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* label;
    float acc, x;
    std::uint32_t first_generation, second_generation;
  };
  const Case cases[] = {
      {"-0 plus +0 is +0", 0.0f, -0.0f, 0x00000000u, 0x00000000u},
      {"subnormal flushed with its sign on the second generation", -0.0f, -subnormal, 0x80000010u, 0x80000000u},
      {"inf minus inf", inf, -inf, 0xffc00000u, 0x7fc00000u},
      {"plain sum", 1.5f, 2.25f, std::bit_cast<std::uint32_t>(3.75f), std::bit_cast<std::uint32_t>(3.75f)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    for (const auto& [kind, expected] :
         {std::pair{ArchitectureKind(ArchitectureKind::Tavrin), k.first_generation},
          std::pair{ArchitectureKind(ArchitectureKind::Ostraval), k.second_generation}}) {
      std::array<float, 2> acc{k.acc, 7.0f};
      const std::array<float, 1> x{k.x};
      add_normalized_f32(acc, x, kind);  // the shorter length: element 1 untouched
      EXPECT_EQ(std::bit_cast<std::uint32_t>(acc[0]), expected);
      EXPECT_EQ(acc[1], 7.0f);
    }
  }
}

// The values tu_contract_position writes, as a list.
std::vector<float> lane_of(const nd::ArrayView<bf16>& lhs, const nd::ArrayView<bf16>& rhs, const LaneParams& params) {
  // The worker writes into a span that it is given, so the list is sized by output_len beforehand.
  std::vector<float> out(params.output_len);
  tu_contract_position<bf16>(lhs, rhs, params, out);
  return out;
}

// A lane of one-element chunks (n = 1, L = 1): the steps are the products
// of input and filter, in order.
nd::Array<float> lane_values(const std::vector<float>& products, std::uint64_t group_size, ArchitectureKind kind) {
  std::vector<bf16> lhs, rhs;
  for (const float p : products) {
    // Only the upper 16 bits of the f32 survive, so a value comes through unchanged only if it is
    // exact in bf16. The tests pass powers of two and zeros for that reason. With 1.0 on the other
    // side, the product is the value itself.
    lhs.push_back(bf16{static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(p) >> 16)});
    rhs.push_back(bf16{0x3f80});  // 1.0
  }
  // The first dimension counts the steps, one per value. A group size passed to this helper is
  // therefore a number of list entries.
  const nd::Shape shape{products.size(), 1, 1};
  const auto l = nd::ArrayView<bf16>::from_data(lhs, shape);
  const auto r = nd::ArrayView<bf16>::from_data(rhs, shape);
  const std::vector<float> v = lane_of(l, r, LaneParams{1, group_size, 1, kind});
  return nd::Array<float>::from_vec(nd::Shape{v.size()}, v);
}

TEST(TuContractionFloat, GroupingDecidesTheBits) {
  const ArchitectureKind kind = ArchitectureKind::Ostraval;
  // Groups of two: (16777216 + 1) and (1 + 1), then their sum; a running sum
  // loses every 1.
  const std::vector<float> steps{16777216.0f, 1.0f, 1.0f, 1.0f};
  float plain = 0.0f;
  for (const float s : steps) plain += s;
  EXPECT_EQ(plain, 16777216.0f);
  // At 2^24 neighbouring floats are 2 apart, so 2^24 + 1 is a tie and goes back to 2^24. In groups
  // of two the second pair makes 2 on its own, which is large enough to count: 16777218. Group
  // sizes 1 and 4 both amount to one running sum and lose each 1 in turn.
  EXPECT_EQ(lane_values(steps, 2, kind).to_vec()[0], 16777218.0f);
  EXPECT_EQ(lane_values(steps, 1, kind).to_vec()[0], 16777216.0f);
  EXPECT_EQ(lane_values(steps, 4, kind).to_vec()[0], 16777216.0f);

  // Eight steps in groups of 3, 3 and 2: ((S0 + S1) + S2), nothing else;
  // the values are exact in bf16, and one group would give another result.
  const std::vector<float> eight{1.0f, 0x1p-30f, 0x1p-30f, 0.5f, 0x1p24f, -0x1p24f, 0x1p-29f, 0x1p-29f};
  // Sums the steps from first up to, but not including, last, normalising after each addition as
  // the lane does.
  const auto sum = [&](std::size_t first, std::size_t last, float start) {
    float g = start;
    for (std::size_t i = first; i < last; ++i) g = normalize_npu_f32(eight[i] + g, kind);
    return g;
  };
  // The first group is 1 because the 2^-30 terms are lost, the second is 0 because 2^24 swallows
  // the 0.5 before it cancels, and the short third one is 2^-28, too small to change 1. The lane
  // ends at 1.
  const float grouped =
      normalize_npu_f32(sum(6, 8, 0.0f) + normalize_npu_f32(sum(3, 6, 0.0f) + sum(0, 3, 0.0f), kind), kind);
  EXPECT_EQ(lane_values(eight, 3, kind).to_vec()[0], grouped);
  // Shows that the list can tell the difference. In one run the sum reaches 1.5, then 2^24 + 1.5
  // rounds up to 2^24 + 2, and after the cancellation 2 is left where the groups give 1.
  EXPECT_NE(grouped, sum(0, 8, 0.0f));

  // One negative-zero step: +0.0.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(lane_values({-0.0f, -0.0f}, 1, kind).to_vec()[0]), 0u);
}

TEST(TuContractionFloat, ChunksReadInRowMajorOrderWhateverTheirLayout) {
  // A 4 x 2 chunk given transposed, and one with a broadcast axis: the same
  // sums as the row-major copies.
  Bits bits{7};
  const std::vector<bf16> a = bits.values<bf16>(8);
  const std::vector<bf16> b = bits.values<bf16>(8);
  std::vector<bf16> a_transposed(8);
  // Element (i, j) moves to slot j * 4 + i. The strides 1 and 4 given to the view below undo this,
  // so both views show the same 4 x 2 chunk and only the memory order differs.
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 2; ++j) a_transposed[j * 4 + i] = a[i * 2 + j];
  const LaneParams params{2, 1, 2, ArchitectureKind::Ostraval};
  const auto row_major = nd::ArrayView<bf16>::from_data(a, nd::Shape{1, 4, 2, 1});
  const auto column_major =
      nd::ArrayView<bf16>::from_data(a_transposed, nd::Shape{1, 4, 2, 1}, nd::Strides{8, 1, 4, 1});
  const auto rhs = nd::ArrayView<bf16>::from_data(b, nd::Shape{1, 4, 2, 1});
  EXPECT_EQ(lane_of(column_major, rhs, params), lane_of(row_major, rhs, params));

  // One stored value with stride 0 is seen four times along the chunk. Code that read the memory
  // straight through, ignoring strides, would run past this single element.
  const std::vector<bf16> one{a[0]};
  std::vector<bf16> repeated(4, a[0]);
  const auto broadcast = nd::ArrayView<bf16>::from_data(one, nd::Shape{1, 4, 1}, nd::Strides{0, 0, 0});
  const auto copied = nd::ArrayView<bf16>::from_data(repeated, nd::Shape{1, 4, 1});
  const auto four = nd::ArrayView<bf16>::from_data(std::span(b).first(4), nd::Shape{1, 4, 1});
  const LaneParams one_value{1, 1, 1, ArchitectureKind::Ostraval};
  EXPECT_EQ(lane_of(broadcast, four, one_value), lane_of(copied, four, one_value));
}

TEST(TuContractionFloat, TreeStopsStayAtTheUnitLevel) {
  // The contents play no part, only the lengths do. A chunk of 48 over 16 results has ratio 3,
  // which is whole but no power of two; 30 over 4 has no whole ratio at all. At this level such
  // limits are panics, while tu_contract_float reports its limits as errors that describe the
  // contraction.
  std::vector<bf16> v48(48), v30(30), v2(2);
  const auto lane = [](const std::vector<bf16>& v, std::uint64_t n, std::uint64_t g) {
    const auto view = nd::ArrayView<bf16>::from_data(v, nd::Shape{1, v.size(), 1});
    return lane_of(view, view, LaneParams{n, g, 1, ArchitectureKind::Tavrin});
  };
  EXPECT_PANIC(lane(v48, 16, 1), "assertion failed: ratio.is_power_of_two()");
  EXPECT_PANIC(lane(v30, 4, 1), "called `Option::unwrap()` on a `None` value");
  EXPECT_PANIC(lane(v2, 33, 1), "assertion failed: output_len <= FP_ACC_WIDTH");
  EXPECT_PANIC(lane(v2, 1, 0), "assertion failed: size != 0");
}

// ---------------------------------------------------------------------------
// The float worker against the reference.

struct FloatCase {
  // One contraction with the shapes of its three tensors. It holds no data, so the same case can
  // run with several element types; the label ends up in the failure trace.
  const char* label;
  TuContraction c;
  ProjectionShape input, filter, output;
};

std::vector<FloatCase> float_cases() {
  std::vector<FloatCase> out;
  {
    // The (b, c, o, l) example: one group of four steps per lane.
    FloatCase k{"b c o l", {}, {}, {}, {}};
    // Each lane has four steps of 8 * 4 = 32 products with eight results, the most that a bf16
    // chunk may hold. The filter stores l before c, and b and o after them, so its view has to be
    // permuted.
    k.c.segments = {axis(lab("b"), 2, false)};
    k.c.acc = {axis(lab("c"), 4, true)};
    k.c.dpe_elementwise = {axis(lab("o"), 8, false)};
    k.c.lat = {axis(lab("l"), 4, true)};
    k.input = proj({{lab("b"), 2}}, {{lab("c"), 4}}, {{lab("o"), 8}, {lab("l"), 4}});
    k.filter = proj({}, {{lab("l"), 4}, {lab("c"), 4}}, {{lab("b"), 2}, {lab("o"), 8}});
    k.output = proj({{lab("b"), 2}}, {}, {{lab("o"), 8}});
    out.push_back(std::move(k));
  }
  {
    // Several head, middle and tail axes, both tile flags, a repeated tag in
    // the head, two groups, an output in another order.
    FloatCase k{"tiles, repeats, groups", {}, {}, {}, {}};
    // The global positions are b 0, r 1, c 2, r 3, k 4, h 5, o 6, p 7 and l 8. There are 2 * 2 * 3
    // = 12 lanes, each with 18 steps of 16 products for four results. The input lacks k, the
    // filter lacks h, and u is a stray unit axis.
    k.c.segments = {axis(lab("b"), 2, false)};
    k.c.gat = {axis(lab("r"), 2, true)};
    k.c.outer_acc = {axis(lab("c"), 3, true)};
    k.c.acc = {axis(lab("r"), 3, true)};
    k.c.shift_reuse = {axis(lab("k"), 2, false, true, false)};
    k.c.mac_rows = {axis(lab("h"), 3, false, false, true)};
    k.c.dpe_reg_tile = {axis(lab("o"), 2, false)};
    k.c.dpe_elementwise = {axis(lab("p"), 2, false)};
    k.c.lat = {axis(lab("l"), 4, true)};
    k.input = proj({{lab("b"), 2}}, {{lab("r"), 3}, {lab("h"), 3}, {lab("c"), 3}, {lab("r"), 2}, {lab("u"), 1}},
                   {{lab("o"), 2}, {lab("p"), 2}, {lab("l"), 4}});
    k.filter = proj({}, {{lab("r"), 2}, {lab("k"), 2}, {lab("c"), 3}, {lab("r"), 3}},
                    {{lab("b"), 2}, {lab("o"), 2}, {lab("p"), 2}, {lab("l"), 4}});
    k.output = proj({}, {{lab("p"), 2}, {lab("b"), 2}, {lab("k"), 2}, {lab("h"), 3}}, {{lab("o"), 2}});
    out.push_back(std::move(k));
  }
  {
    // No tail output axes: n = 1, sixteen products per step; G = 1.
    FloatCase k{"n 1", {}, {}, {}, {}};
    // The only contracted head axis sits in slice and so stays out of the group size. Each of the
    // four lanes along f has two steps, and every step is a group of its own.
    k.c.slice = {axis(lab("s"), 2, true)};
    k.c.feed_reuse = {axis(lab("f"), 4, false)};
    k.c.dpe_reg_tile = {axis(lab("a"), 4, true)};
    k.c.lat = {axis(lab("z"), 4, true)};
    k.input = proj({}, {{lab("s"), 2}, {lab("f"), 4}}, {{lab("a"), 4}, {lab("z"), 4}});
    k.filter = proj({}, {{lab("s"), 2}}, {{lab("a"), 4}, {lab("z"), 4}, {lab("f"), 4}});
    k.output = proj({}, {{lab("f"), 4}}, {});
    out.push_back(std::move(k));
  }
  return out;
}

std::vector<FloatCase> wide_f8_cases() {
  // Sixty-four 8-bit products per step: 32 words per operand.
  FloatCase k{"64 f8 elements", {}, {}, {}, {}};
  // The same 64 elements per step are refused for bf16, whose limit is 32 per operand, so this
  // case is meant for the 8-bit types only.
  k.c.acc = {axis(lab("c"), 3, true)};
  k.c.dpe_reg_tile = {axis(lab("o"), 2, false)};
  k.c.lat = {axis(lab("l"), 32, true)};
  k.input = proj({}, {{lab("c"), 3}}, {{lab("o"), 2}, {lab("l"), 32}});
  k.filter = proj({}, {{lab("c"), 3}}, {{lab("o"), 2}, {lab("l"), 32}});
  k.output = proj({}, {}, {{lab("o"), 2}});
  std::vector<FloatCase> out;
  out.push_back(std::move(k));
  // An odd chunk (L = 3, n = 3: one product per result).
  FloatCase odd{"odd f8 chunk", {}, {}, {}, {}};
  odd.c.acc = {axis(lab("c"), 2, true)};
  odd.c.lat = {axis(lab("o"), 3, false)};
  odd.input = proj({}, {{lab("c"), 2}}, {{lab("o"), 3}});
  odd.filter = proj({}, {{lab("c"), 2}}, {{lab("o"), 3}});
  odd.output = proj({}, {}, {{lab("o"), 3}});
  out.push_back(std::move(odd));
  return out;
}

template <typename T>
void check_against_reference(const FloatCase& k, ElementType type, ElementType out_type, std::uint64_t seed) {
  SCOPED_TRACE(k.label);
  // The filter continues the sequence that the input began, so the two hold different values. The
  // reference and the worker read the same tensors.
  Bits bits{seed};
  const Tensor input = tensor_of<T>(k.input, type, bits.values<T>(volume(k.input)));
  const Tensor filter = tensor_of<T>(k.filter, type, bits.values<T>(volume(k.filter)));
  const Tensor output(TensorShape(k.output), out_type);
  for (const ArchitectureKind kind : {ArchitectureKind::Tavrin, ArchitectureKind::Ostraval}) {
    SCOPED_TRACE(kind.is_ostraval() ? "second generation" : "first generation");
    const std::vector<std::uint32_t> expected = reference_float<T>(input, filter, k.c, k.output, kind);
    std::vector<std::vector<std::uint32_t>> got;
    // One thread, then the number that the library picks. Both runs must give the reference's
    // bits, so how the lanes are shared out among threads may not influence any sum.
    for (const int threads : {1, 0}) {
      tbb::task_arena arena(threads == 0 ? tbb::task_arena::automatic : threads);
      arena.execute([&] {
        // The worker takes its input by mutable reference, so each run gets a clone and the
        // original stays as the reference read it.
        Tensor in = input.clone();
        got.push_back(f32_bits(tu_contract_float(in, filter, std::nullopt, output, k.c, std::nullopt, kind)));
      });
    }
    EXPECT_EQ(got[0], expected);
    EXPECT_EQ(got[1], expected);
  }
}

TEST(TuContractionFloat, WorkerMatchesTheReferenceBitForBit) {
  // Every check takes the next seed, so no two of them run on the same random sequence.
  std::uint64_t seed = 1;
  for (const FloatCase& k : float_cases()) {
    check_against_reference<bf16>(k, ElementKind::Bfloat16, ElementKind::Float32, seed++);
    check_against_reference<f8_e4>(k, ElementKind::Float8e4m3, ElementKind::Float32, seed++);
    check_against_reference<f8_e5>(k, ElementKind::Float8e5m2, ElementKind::Float32, seed++);
  }
  for (const FloatCase& k : wide_f8_cases()) {
    check_against_reference<f8_e4>(k, ElementKind::Float8e4m3, ElementKind::Float32, seed++);
    check_against_reference<f8_e5>(k, ElementKind::Float8e5m2, ElementKind::Float32, seed++);
  }
}

// One lane of n = 1 over two products: the output conversion of each form.
TEST(TuContractionFloat, OutputConversionRows) {
  // Both elements of l are contracted in the tail and there is no head axis, so the whole
  // operation is one step, a * b + c * d, and a single output element. What is left to observe is
  // the conversion of that f32 into the output type.
  TuContraction c;
  c.lat = {axis(lab("l"), 2, true)};
  const ProjectionShape shape = proj({}, {}, {{lab("l"), 2}});
  const ProjectionShape out_shape = proj({}, {}, {});
  struct Case {
    const char* label;
    ElementKind kind;
    std::vector<std::uint8_t> input, filter;
    std::uint8_t expected;
  };
  // The two 8-bit formats treat overflow differently: e4m3 clamps to its largest finite magnitude
  // and e5m2 goes to infinity. The last row is above the largest finite e5m2 value, 57344, but
  // below 61440, the midpoint to the next step at 65536, so it rounds down and stays finite.
  const Case cases[] = {
      {"e4m3 448 * 2 saturates", ElementKind::Float8e4m3, {0x7e, 0x00}, {0x40, 0x00}, 0x7e},
      {"e4m3 -448 * 2 saturates with its sign", ElementKind::Float8e4m3, {0xfe, 0x00}, {0x40, 0x00}, 0xfe},
      {"e4m3 in range", ElementKind::Float8e4m3, {0x38, 0x38}, {0x38, 0x38}, 0x40},
      {"e5m2 57344 * 2 is infinity", ElementKind::Float8e5m2, {0x7b, 0x00}, {0x40, 0x00}, 0x7c},
      {"e5m2 -57344 * 2 is -infinity", ElementKind::Float8e5m2, {0xfb, 0x00}, {0x40, 0x00}, 0xfc},
      {"e5m2 59392 rounds to 57344", ElementKind::Float8e5m2, {0x7a, 0x71}, {0x3c, 0x3c}, 0x7b},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Tensor input(TensorShape(shape), k.kind);
    input.set_buffer(Buffer::from_vec(k.input));
    Tensor filter(TensorShape(shape), k.kind);
    filter.set_buffer(Buffer::from_vec(k.filter));
    const Tensor out = tu_contract_float(input, filter, std::nullopt, Tensor(TensorShape(out_shape), k.kind), c,
                                         std::nullopt, ArchitectureKind::Ostraval);
    ASSERT_EQ(out.buffer.size(), 1u);
    EXPECT_EQ(static_cast<int>(out.buffer.as_slice<std::uint8_t>()[0]), static_cast<int>(k.expected));
  }
  // bf16 output: the f32 lane rounded to nearest even.
  Tensor input = tensor_of<bf16>(shape, ElementKind::Bfloat16, {bf16{0x3f80}, bf16{0x3b80}});  // 1, 2^-8
  const Tensor filter = tensor_of<bf16>(shape, ElementKind::Bfloat16, {bf16{0x3f80}, bf16{0x3f80}});
  const Tensor as_f32 =
      tu_contract_float(input, filter, std::nullopt, Tensor(TensorShape(out_shape), ElementKind::Float32), c,
                        std::nullopt, ArchitectureKind::Ostraval);
  EXPECT_EQ(as_f32.buffer.as_slice<float>()[0], 1.00390625f);
  // The lane holds 1 + 2^-8. Near 1 the bf16 values are 2^-7 apart, so this is exactly half way
  // between two of them, and the even neighbour is 1.0.
  const Tensor as_bf16 =
      tu_contract_float(input, filter, std::nullopt, Tensor(TensorShape(out_shape), ElementKind::Bfloat16), c,
                        std::nullopt, ArchitectureKind::Ostraval);
  EXPECT_EQ(as_bf16.buffer.as_slice<std::uint16_t>()[0], 0x3f80);  // a tie, to even
}

TEST(TuContractionFloat, LimitsAreRefusedBeforeAnyStep) {
  struct Case {
    const char* label;
    std::uint64_t outputs, contracted;
    std::string expected;
  };
  // A chunk holds outputs * contracted elements because both axes lie in the tail. The rows exceed
  // one limit each: the lane width with 33, the ratio with 6 / 2 = 3, and the chunk size with 2 *
  // 32 = 64.
  const Case cases[] = {
      {"33 values per lane", 33, 1, "TU contraction lane width 33 is outside 1..=32"},
      {"ratio 3", 2, 3, "TU contraction chunk of 6 elements over lane width 2 is no power-of-two ratio"},
      {"64 bf16 elements", 2, 32, "TU contraction chunk of 64 elements exceeds the tree's 32 per operand"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TuContraction c;
    c.dpe_reg_tile = {axis(lab("o"), k.outputs, false)};
    c.lat = {axis(lab("l"), k.contracted, true)};
    const ProjectionShape shape = proj({}, {}, {{lab("o"), k.outputs}, {lab("l"), k.contracted}});
    Tensor input = tensor_of<bf16>(shape, ElementKind::Bfloat16, std::vector<bf16>(volume(shape)));
    const Tensor filter = input.clone();
    const Tensor output(TensorShape(proj({}, {}, {{lab("o"), k.outputs}})), ElementKind::Float32);
    EXPECT_EQ(error_of([&] {
                tu_contract_float(input, filter, std::nullopt, output, c, std::nullopt, ArchitectureKind::Ostraval);
              }),
              k.expected);
  }
  // A step over nothing.
  TuContraction c;
  // A contracted axis of size 0 in acc makes the product that forms the group size 0. Counting
  // groups would then divide by zero, so the call has to end with an error before the first step.
  c.acc = {axis(lab("c"), 0, true)};
  c.lat = {axis(lab("l"), 1, true)};
  const ProjectionShape shape = proj({}, {{lab("c"), 0}}, {{lab("l"), 1}});
  Tensor input(TensorShape(shape), ElementKind::Bfloat16);
  input.set_buffer(Buffer::from_vec(std::vector<bf16>{}));
  EXPECT_EQ(error_of([&] {
              tu_contract_float(input, input, std::nullopt, Tensor(TensorShape(proj({}, {}, {})), ElementKind::Float32),
                                c, std::nullopt, ArchitectureKind::Ostraval);
            }),
            "TU contraction accumulation group size is 0");
}

// ---------------------------------------------------------------------------
// The int8 worker.

TEST(TuContractionInt8, MatchesAWrappedWideLoopWithZeroPoints) {
  // out[b][o] = sum over c, l of (in - zi) * (f - zf), in 64 bits wrapped to 32.
  TuContraction c;
  // The filter lacks b and the input lacks o, so each operand is repeated along the axis that only
  // the other one holds.
  c.segments = {axis(lab("b"), 2, false, false, true)};
  c.acc = {axis(lab("c"), 3, true)};
  c.dpe_elementwise = {axis(lab("o"), 2, false, true, false)};
  c.lat = {axis(lab("l"), 16000, true)};
  const ProjectionShape in_shape = proj({}, {{lab("c"), 3}, {lab("b"), 2}}, {{lab("l"), 16000}});
  const ProjectionShape fi_shape = proj({}, {{lab("o"), 2}, {lab("c"), 3}}, {{lab("l"), 16000}});
  std::vector<std::int8_t> in(volume(in_shape)), fi(volume(fi_shape));
  Bits bits{11};
  // Roughly fifteen of sixteen values are -128, so most factors sit at their largest magnitude.
  // The others come from a second draw cut down to its low eight bits.
  for (auto& v : in) v = static_cast<std::int8_t>(bits.next() % 16 != 0 ? -128 : bits.next());
  for (auto& v : fi) v = static_cast<std::int8_t>(bits.next() % 16 != 0 ? -128 : bits.next());
  // With these zero points a pair of -128 values contributes (-255) * (-248) = 63240. Each output
  // sums 3 * 16000 = 48000 terms, at most about 3.04e9, and 32-bit integers end at about 2.15e9.
  const std::int32_t zi = 127, zf = 120;
  Tensor input = tensor_of<std::int8_t>(in_shape, ElementType::new_i8(zi, 0.5), in);
  const Tensor filter = tensor_of<std::int8_t>(fi_shape, ElementType::new_i8(zf, 0.25), fi);
  // The output lists o before b.
  const Tensor output(TensorShape(proj({}, {{lab("o"), 2}}, {{lab("b"), 2}})), ElementType::unit_scale_i32());
  const Tensor got = tu_contract_int8(input, filter, std::nullopt, output, c, std::nullopt);
  bool wrapped = false;
  for (std::uint64_t o = 0; o < 2; ++o)
    for (std::uint64_t b = 0; b < 2; ++b) {
      std::int64_t sum = 0;
      for (std::uint64_t cc = 0; cc < 3; ++cc)
        for (std::uint64_t l = 0; l < 16000; ++l)
          sum += (std::int64_t{in[(cc * 2 + b) * 16000 + l]} - zi) * (std::int64_t{fi[(o * 3 + cc) * 16000 + l]} - zf);
      wrapped = wrapped || sum > INT32_MAX || sum < INT32_MIN;
      // Going through the unsigned type keeps the sum modulo 2^32, which is the value expected of
      // the worker. The index o * 2 + b follows the output's layout, with o as the slower axis.
      EXPECT_EQ(got.buffer.as_slice<std::int32_t>()[o * 2 + b],
                static_cast<std::int32_t>(static_cast<std::uint32_t>(sum)));
    }
  // Guards the data: if no sum left the 32-bit range, the comparison above would say nothing about
  // wrapping.
  EXPECT_TRUE(wrapped);  // the data reach past the 32-bit range
}

TEST(TuContractionInt8, WorkedValuesAndSaturation) {
  TuContraction c;
  c.dpe_elementwise = {axis(lab("o"), 5, false)};
  c.lat = {axis(lab("l"), 1, true)};
  const ProjectionShape shape = proj({}, {{lab("o"), 5}}, {{lab("l"), 1}});
  // One product per output: 15 * 20 = 300, 127, 5, -128 and -15 * 20 = -300. Two of them leave the
  // int8 range and two sit exactly on its ends.
  Tensor input = tensor_of<std::int8_t>(shape, ElementType::new_i8(0, 1.0), {15, 127, 5, -128, -15});
  const Tensor filter = tensor_of<std::int8_t>(shape, ElementType::new_i8(0, 1.0), {20, 1, 1, 1, 20});
  const ProjectionShape out_shape = proj({}, {{lab("o"), 5}}, {});
  const Tensor wide = tu_contract_int8(input, filter, std::nullopt,
                                       Tensor(TensorShape(out_shape), ElementType::unit_scale_i32()), c, std::nullopt);
  EXPECT_EQ(executor_testing::elements<std::int32_t>(wide.buffer),
            (std::vector<std::int32_t>{300, 127, 5, -128, -300}));
  // The int8 output only clamps. Its zero point 3 and scale 0.1 are not applied to the values, as
  // the 5 that stays 5 shows, but the result still carries that element type.
  const Tensor narrow = tu_contract_int8(input, filter, std::nullopt,
                                         Tensor(TensorShape(out_shape), ElementType::new_i8(3, 0.1)), c, std::nullopt);
  EXPECT_EQ(executor_testing::elements<std::int8_t>(narrow.buffer),
            (std::vector<std::int8_t>{127, 127, 5, -128, -128}));
  EXPECT_EQ(narrow.element_type, ElementType::new_i8(3, 0.1));

  // One contracted axis of two: 1 * 3 + 2 * 4 = 11; with an input zero point
  // of 1: 0 * 3 + 1 * 4 = 4.
  TuContraction dot;
  dot.lat = {axis(lab("l"), 2, true)};
  const ProjectionShape pair = proj({}, {}, {{lab("l"), 2}});
  const Tensor scalar_out(TensorShape(proj({}, {}, {})), ElementType::unit_scale_i32());
  for (const auto& [zero_point, expected] : {std::pair{0, 11}, std::pair{1, 4}}) {
    Tensor a = tensor_of<std::int8_t>(pair, ElementType::new_i8(zero_point, 1.0), {1, 2});
    const Tensor b = tensor_of<std::int8_t>(pair, ElementType::new_i8(0, 1.0), {3, 4});
    const Tensor got = tu_contract_int8(a, b, std::nullopt, scalar_out, dot, std::nullopt);
    EXPECT_EQ(got.buffer.as_slice<std::int32_t>()[0], expected);
  }
}

TEST(TuContractionInt8, ValuesLandWhereTheOutputLayoutPutsThem) {
  // out[b][o] = in[b] * f[o]. A row-major output takes the values as one
  // block; an aligned tail leaves a gap after each row of three.
  TuContraction c;
  c.segments = {axis(lab("b"), 2, false, false, true)};
  c.dpe_elementwise = {axis(lab("o"), 3, false, true, false)};
  c.lat = {axis(lab("l"), 1, true)};
  Tensor input =
      tensor_of<std::int8_t>(proj({}, {{lab("b"), 2}}, {{lab("l"), 1}}), ElementType::new_i8(0, 1.0), {2, -3});
  const Tensor filter =
      tensor_of<std::int8_t>(proj({}, {{lab("o"), 3}}, {{lab("l"), 1}}), ElementType::new_i8(0, 1.0), {1, 5, 7});
  // The products in row-major order of b and o: 2 times 1, 5, 7 and then -3 times the same three.
  const std::vector<std::int32_t> values{2, 10, 14, -3, -15, -21};
  struct Case {
    const char* label;
    std::uint64_t alignment;
  };
  for (const Case& k : {Case{"row-major", 1}, Case{"tail aligned to 4", 4}}) {
    SCOPED_TRACE(k.label);
    const ProjectionShape out_shape{part({}), part({{lab("b"), 2}}), part({{lab("o"), 3}}), k.alignment};
    Tensor expected(TensorShape(out_shape), ElementType::unit_scale_i32());
    // The expected tensor is filled through assign_array, so the placement of rows in an aligned
    // buffer comes from the tensor code and not from a layout written out here.
    expected.assign_array(nd::Array<std::int32_t>::from_vec(nd::Shape{2, 3}, values));
    // Checks the set-up itself: only the aligned shape may need more bytes than the six values.
    EXPECT_EQ(expected.buffer.size() > values.size() * sizeof(std::int32_t), k.alignment > 1);
    Tensor in_copy = input.clone();
    const Tensor got = tu_contract_int8(in_copy, filter, std::nullopt,
                                        Tensor(TensorShape(out_shape), ElementType::unit_scale_i32()), c, std::nullopt);
    EXPECT_EQ(got.shape, expected.shape);
    // Compares whole buffers, gaps included. The view in the check after it leaves the gaps out
    // and has to give the six values back in order.
    EXPECT_TRUE(std::ranges::equal(got.buffer.as_bytes(), expected.buffer.as_bytes()));
    EXPECT_EQ(got.array_view<std::int32_t>().to_vec(), values);
  }
}

// The program %2 = t<lhs> op t<rhs> over the accumulators (t0) and the bias
// (t1); the result takes the lhs's type.
VectorOps tuc_program(VectorBinaryOp op, std::uint64_t lhs, std::uint64_t rhs) {
  // Tensors 0 and 1 are the inputs of the program, and its single instruction writes tensor 2. lhs
  // and rhs choose which input stands on which side, which matters for a subtraction and for the
  // result type.
  return VectorOps{{VectorOperand::Tensor{0}, VectorOperand::Tensor{1}},
                   {VectorOpInstruction{VectorOperand::Tensor{2}, Expression::Binary{op, VectorOperand::Tensor{lhs},
                                                                                     VectorOperand::Tensor{rhs}}}}};
}

TEST(TuContractionWorkers, VectorOpsTakeTheValuesFirstAndTheBiasSecond) {
  TuContraction c;
  c.dpe_elementwise = {axis(lab("o"), 3, false)};
  c.lat = {axis(lab("l"), 2, true)};
  const ProjectionShape shape = proj({}, {{lab("o"), 3}}, {{lab("l"), 2}});
  const ProjectionShape out_shape = proj({}, {}, {{lab("o"), 3}});
  const Tensor i32_bias = tensor_of<std::int32_t>(out_shape, ElementType::unit_scale_i32(), {100, 200, 300});
  const Tensor f32_bias = tensor_of<float>(out_shape, ElementKind::Float32, {0.5f, 0.25f, 0.125f});

  // int8: accumulators 1*1 + 2*1, 3 + 4, 5 + 6 (zero points 0).
  Tensor input = tensor_of<std::int8_t>(shape, ElementType::new_i8(0, 1.0), {1, 2, 3, 4, 5, 6});
  const Tensor filter = tensor_of<std::int8_t>(shape, ElementType::new_i8(0, 1.0), {1, 1, 1, 1, 1, 1});
  const Tensor i32_out(TensorShape(out_shape), ElementType::unit_scale_i32());
  // Despite the name this computes t1 - t0, the bias minus the accumulators: 100 - 3, 200 - 7 and
  // 300 - 11. A subtraction shows a swap of the two inputs, which an addition would hide.
  const std::optional<VectorOps> add = tuc_program(VectorBinaryOp::SubFxp, 1, 0);
  EXPECT_EQ(executor_testing::elements<std::int32_t>(tu_contract_int8(input, filter, i32_bias, i32_out, c, add).buffer),
            (std::vector<std::int32_t>{97, 193, 289}));
  // Without a program the bias is not used, and the plain accumulators come out.
  EXPECT_EQ(executor_testing::elements<std::int32_t>(
                tu_contract_int8(input, filter, i32_bias, i32_out, c, std::nullopt).buffer),
            (std::vector<std::int32_t>{3, 7, 11}));
  // A float result where 32-bit integers belong: the typed view's error.
  EXPECT_EQ(error_of([&] {
              tu_contract_int8(input, filter, f32_bias, i32_out, c, tuc_program(VectorBinaryOp::AddF, 1, 0));
            }).rfind("Invalid type reference of", 0),
            0u);

  // bf16: 1 * 1 + 2 * 1 and so on, then the bias added.
  const std::vector<bf16> one_to_six{bf16{0x3f80}, bf16{0x4000}, bf16{0x4040},
                                     bf16{0x4080}, bf16{0x40a0}, bf16{0x40c0}};
  Tensor bf_input = tensor_of<bf16>(shape, ElementKind::Bfloat16, one_to_six);
  const Tensor bf_filter = tensor_of<bf16>(shape, ElementKind::Bfloat16, std::vector<bf16>(6, bf16{0x3f80}));
  const Tensor f32_out(TensorShape(out_shape), ElementKind::Float32);
  // The accumulators 3, 7 and 11 stand on the left, so the result is f32 as the output needs. The
  // call below puts the int32 bias on the left and fails for that very reason.
  EXPECT_EQ(executor_testing::elements<float>(tu_contract_float(bf_input, bf_filter, f32_bias, f32_out, c,
                                                                tuc_program(VectorBinaryOp::AddF, 0, 1),
                                                                ArchitectureKind::Ostraval)
                                                  .buffer),
            (std::vector<float>{3.5f, 7.25f, 11.125f}));
  EXPECT_EQ(error_of([&] {
              tu_contract_float(bf_input, bf_filter, i32_bias, f32_out, c, tuc_program(VectorBinaryOp::AddFxp, 1, 0),
                                ArchitectureKind::Ostraval);
            }).rfind("Invalid type reference of", 0),
            0u);
}

// ---------------------------------------------------------------------------
// Slidings.

TEST(TuContractionSliding, WorkedExample) {
  // The window tile of 3 covers the window exactly, so w splits into sizes 1 and 3. The frame
  // tiles of 3 and 4 ask for 12 positions where fewer exist, which forces padding.
  TuContraction c;
  c.outer_acc = {axis(lst("W/f", 4), 3, false)};
  c.dpe_elementwise = {axis(lst("W/w", 1), 3, true)};
  c.lat = {axis(lst("W/f", 1), 4, false)};
  c.slice = {axis(lst("W/o", 16), 1, false)};
  // Two partitions hold ten elements each. A window of 3 with step 1 fits 10 - 3 + 1 = 8 times,
  // and these 8 positions are padded to 12 and split into 3 x 4. The partition axis takes over the
  // tag of the matching slice axis, W/o with stride 16.
  const ProjectionShape shape = proj({{lst("W", 8), 2}}, {{lst("W", 1), 10}}, {});
  std::vector<std::int8_t> values(20);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int8_t>(i);
  Tensor input = tensor_of<std::int8_t>(shape, ElementType::new_i8(-7, 1.0), values);
  apply_sliding(input, TuSliding{lst("W", 1), {0, 3, 1, 0}}, c);
  const std::vector<Ax> got = axes_of(input.shape.as_projection());
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"W/o_16", 2}, {"W/f_4", 3}, {"W/f_1", 4}, {"W/w_3", 1}, {"W/w_1", 3}};
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(display(got[i].tag), expected[i].first) << i;
    EXPECT_EQ(got[i].size, expected[i].second) << i;
  }
  // Window position f = 4 * outer + inner, element f + w of the old axis; the
  // padded outer row holds the zero point.
  const auto view = input.array_view<std::int8_t>();
  // Partition 1 starts at value 10, the window position is 4 * 1 + 2 = 6 and the element inside
  // the window is 2, so the value is 18. Outer index 2 stands for positions 8 to 11, all past the
  // last real one.
  EXPECT_EQ(view.at({1, 1, 2, 0, 2}), 10 + 6 + 2);
  EXPECT_EQ(view.at({0, 2, 0, 0, 0}), -7);
}

TEST(TuContractionSliding, StepsAndTheirFailures) {
  const ProjectionShape shape = proj({}, {{lab("W"), 8}}, {{lab("C"), 2}});
  // Each run slides a fresh tensor of ones whose zero point is 5, so padding can be told from data
  // in the result. It returns the way the sliding ended and, if asked, hands over the tensor as it
  // was left.
  const auto run = [&](const TuContraction& c, TuSliding sliding, Tensor* out = nullptr) {
    Tensor input = tensor_of<std::int8_t>(shape, ElementType::new_i8(5, 1.0), std::vector<std::int8_t>(16, 1));
    const std::string e = error_of([&] { apply_sliding(input, sliding, c); });
    if (out != nullptr) *out = input;
    return e;
  };
  {
    SCOPED_TRACE("window 2 and step 2: a frame of 7 keeps 4");
    TuContraction c;
    Tensor out;
    // A window of 2 has 8 - 2 + 1 = 7 positions, and a step of 2 keeps those at 0, 2, 4 and 6. The
    // window becomes an axis of its own between the positions and C.
    EXPECT_EQ(run(c, TuSliding{lab("W"), {0, 2, 2, 0}}, &out), "no failure");
    EXPECT_EQ(out.shape.sizes(), (nd::Shape{4, 2, 2}));
  }
  {
    SCOPED_TRACE("a single frame tile of 4 over a frame of 6 pads it to 8 with the zero point");
    TuContraction c;
    c.lat = {axis(lab("W/f"), 4, false)};
    Tensor out;
    EXPECT_EQ(run(c, TuSliding{lab("W"), {0, 3, 1, 0}}, &out), "no failure");
    EXPECT_EQ(out.shape.sizes(), (nd::Shape{8, 3, 2}));
    // Position 7 is padding and holds the zero point, while position 5, the last of the six real
    // ones, still shows data at the end of its window.
    EXPECT_EQ(out.array_view<std::int8_t>().at({7, 0, 0}), 5);
    EXPECT_EQ(out.array_view<std::int8_t>().at({5, 2, 1}), 1);
  }
  {
    SCOPED_TRACE("two frame tiles with a label tag: the parts lose the frame tag");
    TuContraction c;
    c.outer_acc = {axis(lab("W/f"), 2, false)};
    c.lat = {axis(lab("W/f"), 4, false)};
    EXPECT_NE(run(c, TuSliding{lab("W"), {0, 3, 1, 0}}).find(" does not exist in "), std::string::npos);
  }
  {
    SCOPED_TRACE("window tiling selects by label text");
    TuContraction c;
    c.dpe_reg_tile = {axis(lab("W/w"), 2, false)};
    c.lat = {axis(lst("W/w", 4), 2, false)};
    EXPECT_EQ(run(c, TuSliding{lab("W"), {0, 3, 1, 0}}), "tag(W/w_4) not found");
  }
  {
    SCOPED_TRACE("a window tile that rounds up pads with the zero point first");
    TuContraction c;
    c.dpe_reg_tile = {axis(lab("W/w"), 2, false)};
    Tensor out;
    EXPECT_EQ(run(c, TuSliding{lab("W"), {0, 3, 1, 0}}, &out), "no failure");
    // The 3 window elements are padded to 4 and split into 2 x 2, while the 6 window positions
    // stay whole. Index (1, 1) inside the window is its fourth element, which is the padding
    // checked next.
    EXPECT_EQ(out.shape.sizes(), (nd::Shape{6, 2, 2, 2}));
    EXPECT_EQ(out.array_view<std::int8_t>().at({0, 1, 1, 0}), 5);
  }
  {
    SCOPED_TRACE("no axis slides, nothing matches: unchanged");
    TuContraction c;
    Tensor out;
    EXPECT_EQ(run(c, TuSliding{lab("Q"), {0, 3, 1, 0}}, &out), "no failure");
    EXPECT_EQ(out.shape, TensorShape(shape));
  }
  {
    SCOPED_TRACE("allocation without a slice or gat axis");
    // W also lies across the partitions here. In the worked example such an axis received its new
    // tag from a slice axis; an empty contraction has none to offer.
    const ProjectionShape partitioned = proj({{lab("W"), 2}}, {{lab("W"), 4}}, {});
    Tensor input = tensor_of<std::int8_t>(partitioned, ElementType::new_i8(0, 1.0), std::vector<std::int8_t>(8));
    EXPECT_EQ(error_of([&] {
                apply_sliding(input, TuSliding{lab("W"), {0, 2, 1, 0}}, TuContraction{});
              }),
              "failed to find axis tag to allocate");
  }
  // Each row breaks one requirement and has its own message. The tile size is a separate column
  // because it belongs to the contraction and not to the sliding.
  struct Limit {
    const char* label;
    TuSliding sliding;
    std::uint64_t tile_size;
    std::string expected;
  };
  const Limit limits[] = {
      {"untagged", TuSliding{AxisTag(), {0, 2, 1, 0}}, 1,
       "a sliding of the contraction's input names an untagged axis"},
      {"window 0", TuSliding{lab("W"), {0, 0, 1, 0}}, 1, "sliding of W has window 0"},
      {"window past the axis", TuSliding{lab("W"), {0, 9, 1, 0}}, 1, "window 9 does not fit an axis of 8"},
      {"step 0", TuSliding{lab("W"), {0, 2, 0, 0}}, 1, "sliding of W has step 0"},
      {"tile of size 0", TuSliding{lab("W"), {0, 2, 1, 0}}, 0, "contraction axis W/f that slides W has size 0"},
  };
  for (const Limit& k : limits) {
    SCOPED_TRACE(k.label);
    TuContraction c;
    c.lat = {axis(lab("W/f"), k.tile_size, false)};
    Tensor out;
    EXPECT_EQ(run(c, k.sliding, &out), k.expected);
  }
}

// ---------------------------------------------------------------------------
// The operator.

OperatorOption::LowLevelTuContraction int8_operator() {
  // The operator tests share these indices: 0 input, 1 filter, 2 bias and 3 output. The o axis is
  // a filter tile of size 8, so the single filter value is used for all eight positions.
  OperatorOption::LowLevelTuContraction op;
  op.input = ti(0);
  op.filter = ti(1);
  op.output = ti(3);
  op.inner.dpe_elementwise = {axis(lab("o"), 8, false, false, true)};
  op.inner.lat = {axis(lab("l"), 1, true)};
  return op;
}

// Holds each tensor twice, once per container kind, as separate clones. The operator can then run
// through both lookups on equal data.
struct TucContainers {
  TensorMap map;
  TensorHashMap hash;
  void put(TensorIndex i, const Tensor& t) {
    map.inner.insert_or_assign(i, t.clone());
    hash.insert_or_assign(i, t.clone());
  }
};

TucContainers int8_tensors(ElementType output_type) {
  TucContainers c;
  // The input has five o positions where the contraction lists eight; the test makes up the other
  // three with tail padding. The bias is filled with 9 so that it would show in the result if it
  // were added.
  c.put(ti(0), tensor_of<std::int8_t>(proj({}, {{lab("l"), 1}}, {{lab("o"), 5}}), ElementType::new_i8(-3, 1.0),
                                      {10, 20, 30, 40, 50}));
  c.put(ti(1), tensor_of<std::int8_t>(proj({}, {}, {{lab("l"), 1}}), ElementType::new_i8(0, 1.0), {1}));
  c.put(ti(2), tensor_of<std::int32_t>(proj({}, {}, {{lab("o"), 8}}), ElementType::unit_scale_i32(),
                                       std::vector<std::int32_t>(8, 9)));
  c.put(ti(3), Tensor(TensorShape(proj({}, {}, {{lab("o"), 8}})), std::move(output_type)));
  return c;
}

TEST(TuContractionOperator, TailPaddingBothLookupsAndUnchangedSources) {
  OperatorOption::LowLevelTuContraction op = int8_operator();
  op.tail_padding = UsizePair{1, 2};
  TucContainers c = int8_tensors(ElementType::unit_scale_i32());
  // Taken before the first call. The workers may change the input that they are handed, so the
  // test later checks that neither the shape nor the bytes of the tensor in the map have moved.
  const Tensor before = c.map.inner.at(ti(0)).clone();
  const std::vector<std::byte> before_bytes(before.buffer.as_bytes().begin(), before.buffer.as_bytes().end());
  const OperatorOption wrapped = op;
  // One zero-point element, the five, two zero-point elements: (x + 3) * 1.
  EXPECT_EQ(outcome(wrapped, c.map), "0 13 23 33 43 53 0 0 ");
  // The same operator through the two kinds of lookup has to give identical bytes.
  const Buffer a = calculate_operator_option(wrapped, TensorMapLookup(c.map));
  const Buffer b = calculate_operator_option(wrapped, TensorHashMapLookup(c.hash));
  EXPECT_TRUE(std::ranges::equal(a.as_bytes(), b.as_bytes()));
  // A bias without vector ops changes nothing.
  op.bias_opt = ti(2);
  EXPECT_EQ(outcome(OperatorOption(op), c.map), "0 13 23 33 43 53 0 0 ");
  // Another output over the same tensors leaves the source as it was too.
  op.output = ti(0);
  (void)outcome(OperatorOption(op), c.map);
  const Tensor& after = c.map.inner.at(ti(0));
  EXPECT_EQ(after.shape, before.shape);
  EXPECT_TRUE(std::ranges::equal(after.buffer.as_bytes(), before_bytes));
}

TEST(TuContractionOperator, WorkerTableLookupsAndRefusals) {
  struct Case {
    const char* label;
    ElementType input, filter, output;
    std::string expected;
  };
  const std::string stop =
      "panic: not yet implemented: unsupported input & output element type for LowLevelTuContraction";
  // Support depends on the combination of element kinds. Differing zero points and scales do not
  // matter, but two different 8-bit floats, or a bf16 input with an 8-bit output, are stopped.
  const Case cases[] = {
      {"int8 into float", ElementType::new_i8(0, 1.0), ElementType::new_i8(0, 1.0), ElementKind::Float32, stop},
      {"f32", ElementKind::Float32, ElementKind::Float32, ElementKind::Float32, stop},
      {"bf16 into e4m3", ElementKind::Bfloat16, ElementKind::Bfloat16, ElementKind::Float8e4m3, stop},
      {"mixed 8-bit floats", ElementKind::Float8e4m3, ElementKind::Float8e5m2, ElementKind::Float8e4m3, stop},
      {"int8 into int8 whatever the quantization", ElementType::new_i8(4, 9.0), ElementType::new_i8(-2, 0.5),
       ElementType::new_i8(100, 3.0), "ok"},
      {"bf16 into f32", ElementKind::Bfloat16, ElementKind::Bfloat16, ElementKind::Float32, "ok"},
  };
  OperatorOption::LowLevelTuContraction op;
  op.input = ti(0);
  op.filter = ti(1);
  op.output = ti(3);
  op.inner.lat = {axis(lab("l"), 2, true)};
  const ProjectionShape shape = proj({}, {}, {{lab("l"), 2}});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorMap map;
    // Builds two all-zero elements of any type from raw bytes, sized by the type's own width, so
    // that one helper serves every row.
    const auto zeros = [&](const ElementType& t) {
      Tensor x(TensorShape(shape), t);
      x.set_buffer(Buffer::from_vec(std::vector<std::uint8_t>(2 * t.size_in_bytes())));
      return x;
    };
    map.inner.insert_or_assign(ti(0), zeros(k.input));
    map.inner.insert_or_assign(ti(1), zeros(k.filter));
    map.inner.insert_or_assign(ti(3), Tensor(TensorShape(proj({}, {}, {})), k.output));
    EXPECT_EQ(error_of([&] { (void)calculate_operator_option(OperatorOption(op), TensorMapLookup(map)); }),
              k.expected == "ok" ? "no failure" : k.expected);
    // An absent filter is reported, not stopped on.
    map.inner.erase(ti(1));
    // This also holds for the rows with unsupported types: the missing filter is reported instead
    // of the stop, so the operands are looked up before the types are judged.
    EXPECT_EQ(outcome(OperatorOption(op), map), "error: no tensor exists for 1");
  }
  TensorMap empty;
  // With no tensor at all the complaint is about index 0, so the input is the first one looked up.
  // The hash lookup words the same failure differently.
  EXPECT_EQ(outcome(OperatorOption(op), empty), "error: no tensor exists for 0");
  TensorHashMap empty_hash;
  EXPECT_EQ(outcome(OperatorOption(op), TensorHashMapLookup(empty_hash)),
            "error: no element exists for TensorIndex(0)");
}

// The plan reads what each operand can reach: a product's M x N x K passes
// however large; an axis neither operand holds multiplies the work (refused
// at registration, naming the kind) and, past the output's elements, the
// values too (refused by the call before it sizes them).
TEST(TuContractionOperator, ItsPlanReachesWhatEachOperandCan) {
  using executor_testing::BudgetRow, executor_testing::Fragment, executor_testing::GIB;
  const ElementType i8 = ElementType::new_i8(1, 0.5), i32 = ElementType::unit_scale_i32();
  // Builds out[o][b] as a sum over c. b is held by the input only and o by the filter only, and c
  // by both. Note the order of the arguments: m sizes b, k sizes the contracted c, and n sizes o.
  const auto product = [](std::uint64_t m, std::uint64_t k, std::uint64_t n) {
    OperatorOption::LowLevelTuContraction op;
    op.input = ti(0);
    op.filter = ti(1);
    op.output = ti(3);
    op.inner.segments = {axis(lab("b"), m, false, false, true)};
    op.inner.acc = {axis(lab("c"), k, true)};
    op.inner.dpe_elementwise = {axis(lab("o"), n, false, true, false)};
    return op;
  };
  // o in both operands and the output; z, of `z` positions, in neither.
  const auto broadcast = [](std::uint64_t o, std::uint64_t z, bool contracted) {
    // Both tile flags are set on z, so no stored value depends on it. Contracted, it only repeats
    // work; kept, it also asks for results that the output has no elements for.
    OperatorOption::LowLevelTuContraction op;
    op.input = ti(0);
    op.filter = ti(1);
    op.output = ti(3);
    op.inner.dpe_elementwise = {axis(lab("o"), o, false)};
    op.inner.lat = {axis(lab("z"), z, contracted, true, true)};
    return op;
  };
  // A tensor with a shape and a type but no data. That is enough for an output and for rows that
  // are judged by their sizes alone.
  const auto declared_as = [](const ProjectionShape& shape, const ElementType& type) {
    return Tensor(TensorShape(shape), type);
  };
  std::vector<std::int8_t> in(6), fi(6);
  for (std::size_t i = 0; i < 6; ++i) {
    in[i] = static_cast<std::int8_t>(3 * i - 7);
    fi[i] = static_cast<std::int8_t>(11 - 4 * i);
  }
  // out[o][b] = sum over c of (in[c][b] - 1) * (f[o][c] - 1).
  std::vector<std::int32_t> want;
  // Both zero points are 1. For o = 0 and b = 0 the sum is (-8) * 10 + (-2) * 6 + 4 * 2 = -84, and
  // the other three are -30, -12 and -66.
  for (std::int32_t o = 0; o < 2; ++o)
    for (std::int32_t b = 0; b < 2; ++b) {
      std::int32_t sum = 0;
      for (std::int32_t c = 0; c < 3; ++c) sum += (in[c * 2 + b] - 1) * (fi[o * 3 + c] - 1);
      want.push_back(sum);
    }
  // Used twice in one row, for o and for z: 2^16 * 2^16 is the 4294967296 operations that its
  // message names.
  const std::uint64_t big = std::uint64_t{1} << 16;
  struct Row : BudgetRow {
    std::string call;  // the start of the call's ending; "" for one not run
  };
  // The first row asks for 2^30 multiplications and passes, because its operands really hold those
  // axes. Its tensors and those of the third row have no data, so their last field is empty and
  // they are not run.
  const std::vector<Row> rows = {
      {"a 1024 x 1024 x 1024 product",
       product(1024, 1024, 1024),
       {{0, declared_as(proj({}, {{lab("c"), 1024}, {lab("b"), 1024}}, {}), i8)},
        {1, declared_as(proj({}, {{lab("o"), 1024}, {lab("c"), 1024}}, {}), i8)},
        {3, declared_as(proj({}, {{lab("o"), 1024}}, {{lab("b"), 1024}}), i32)}},
       "",
       8 * GIB,
       ""},
      {"a 2 x 3 x 2 product",
       product(2, 3, 2),
       {{0, tensor_of<std::int8_t>(proj({}, {{lab("c"), 3}}, {{lab("b"), 2}}), i8, in)},
        {1, tensor_of<std::int8_t>(proj({}, {{lab("o"), 2}}, {{lab("c"), 3}}), i8, fi)},
        {3, declared_as(proj({}, {{lab("o"), 2}}, {{lab("b"), 2}}), i32)}},
       "",
       8 * GIB,
       [&] {
         // Writes the numbers in the form that outcome returns, each followed by a space.
         std::string words;
         for (const std::int32_t v : want) words += std::to_string(v) + " ";
         return words;
       }()},
      {"a sum over 2^16 positions neither operand holds",
       broadcast(big, big, true),
       {{0, declared_as(proj({}, {}, {{lab("o"), big}}), i8)},
        {1, declared_as(proj({}, {}, {{lab("o"), big}}), i8)},
        {3, declared_as(proj({}, {}, {{lab("o"), big}}), i32)}},
       "LowLevelTuContraction would do 4294967296 element operations where its tensors call for",
       8 * GIB,
       ""},
      {"output positions of 2^24 neither operand holds, past the output",
       broadcast(4, std::uint64_t{1} << 24, false),
       {{0, tensor_of<std::int8_t>(proj({}, {}, {{lab("o"), 4}}), i8, {1, 2, 3, 4})},
        {1, tensor_of<std::int8_t>(proj({}, {}, {{lab("o"), 4}}), i8, {1, 2, 3, 4})},
        {3, declared_as(proj({}, {}, {{lab("o"), 4}}), i32)}},
       "LowLevelTuContraction needs ",
       8 * GIB,
       "error: the contraction's axes that neither operand holds take 16777216 positions, more than the output's 4 "
       "elements"},
  };
  executor_testing::expect_budget_rows(rows, Fragment::Leading, [](const Row& row, const TensorMap& map) {
    // Rows without an expected ending stop here. For the others the ending has to begin with the
    // given text, so anything that follows it is left open.
    if (row.call.empty()) return;
    const std::string ending = outcome(row.op, map);
    EXPECT_EQ(ending.rfind(row.call, 0), 0U) << ending;
  });
}

}  // namespace
}  // namespace halcyte
