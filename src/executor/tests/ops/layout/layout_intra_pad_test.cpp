/*
 * Checks the two low-level operators that move tensor bytes between buffer layouts, a windowed
 * transpose and a padding within an axis, against a plain element-by-element reference. The width
 * tests put a random input and a declared output in a tensor map, run the operator through the
 * dispatcher and compare the whole returned buffer, alignment cells included. Padding uses the
 * same reference, with its margins turned into one window that serves both sides. The other tests
 * fix a small worked result, the agreement of two tensor containers and the error texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/layout/layout_transpose.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using shape_fixtures::tag;
using shape_fixtures::tagged;
using OO = OperatorOption;

// Random bytes in every stored cell, alignment cells included.
Tensor intra_pad_input(const TensorShape& shape, const ElementType& type, unsigned seed) {
  // The tensor is made from shape and type first so that size_in_bytes gives the stored size for
  // the random buffer. The seed makes the bytes repeatable, and random alignment cells show up in
  // the comparison if an operator carries them into its result.
  Tensor t{shape, type};
  std::vector<std::uint8_t> bytes(t.size_in_bytes());
  std::mt19937 gen(seed);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(gen() & 0xFF);
  t.set_buffer(Buffer::from_vec(std::move(bytes)));
  return t;
}

// Byte offset of a logical index of a buffer form: the slices row-major
// (power-of-two partitioning sizes), each holding its in-slice rows of the
// aligned tail.
std::uint64_t form_offset(const BufferShape& form, const std::vector<std::uint64_t>& index, std::uint64_t width) {
  // The index must follow the order of form.axes(): partitioning, in-slice, tail. For A 2, B 3 and
  // C 5 in those three places with alignment 8, index (1, 2, 4) gives slice 1, row 2 and tail 4,
  // so the element lies (1 * 3 + 2) * 8 + 4 = 44 elements in, times the width.
  const std::uint64_t np = form.partitioning_shape.axes().size();
  const std::uint64_t ni = form.in_slice_shape.axes().size();
  const std::vector<const AxisTagSize*> axes = form.axes();
  std::uint64_t slice = 0, row = 0, tail = 0;
  for (std::uint64_t k = 0; k < axes.size(); ++k) {
    // The axis position alone picks which of the three numbers grows. Multiplying by the size
    // before adding the index makes the last axis of each group the fastest.
    std::uint64_t& part = k < np ? slice : k < np + ni ? row : tail;
    part = part * axes[k]->size + index[k];
  }
  std::uint64_t tail_volume = 1;
  for (const AxisTagSize& a : form.tail_shape.axes()) tail_volume *= a.size;
  const std::uint64_t al = std::max<std::uint64_t>(form.tail_shape_alignment, 1);
  // Rounds up to a multiple of the alignment: a tail of 5 with alignment 8 takes 8 cells, one of
  // 33 takes 40. An alignment of 0 was raised to 1 above, as it would divide by zero here.
  const std::uint64_t aligned_tail = (tail_volume + al - 1) / al * al;
  std::uint64_t in_slice = 1;
  for (const AxisTagSize& a : form.in_slice_shape.axes()) in_slice *= a.size;
  return ((slice * in_slice + row) * aligned_tail + tail) * width;
}

// Finds the (start, length) pair of a tag, or null when the tag has no entry, which the caller
// reads as no window. The pointer leads into the list, so it holds only as long as the list does.
const std::pair<std::uint64_t, std::uint64_t>* window_of(const TaggedWindows& list, const AxisTag& t) {
  const std::pair<std::uint64_t, std::uint64_t>* found = nullptr;
  // Binding by reference matters: a copy of the entry would leave the pointer dangling after its
  // step.
  for (const auto& [tg, w] : list)
    if (tg == t) found = &w;  // the later entry decides
  return found;
}

// The result by the window rule: output position o along tag t holds the
// input element at a + (o - b) when b <= o < b + s (the input's first
// element for a broadcast tag), the fill bytes elsewhere; cells outside the
// logical extent are 0.
std::vector<std::uint8_t> transpose2_by_rule(const Tensor& in, const TensorShape& out_shape,
                                             const TaggedWindows& input_slice, const TaggedWindows& output_slice,
                                             const std::vector<AxisTag>& broadcast,
                                             const std::vector<std::uint8_t>& fill) {
  // Both shapes need a buffer form; a lowered activation reaches it through this projection. The
  // element width is taken from the fill bytes, so fill must hold exactly one element.
  const BufferShape ib = *in.shape.to_projection_shape();
  const BufferShape ob = *out_shape.to_projection_shape();
  const std::uint64_t width = fill.size();
  // The loop below writes logical positions only, so starting from zeros is what leaves the
  // alignment cells at 0.
  std::vector<std::uint8_t> out(Tensor(out_shape, in.element_type).size_in_bytes(), 0);
  const std::vector<const AxisTagSize*> oa = ob.axes();
  const std::span<const std::byte> src = in.buffer.as_bytes();
  std::vector<std::uint64_t> o(oa.size(), 0), i(ib.ndim(), 0);
  // Walks o through the output positions like an odometer. With an axis of size 0 there is no
  // position at all, and the loop must not start, because its body writes before it looks for the
  // end.
  for (bool more = std::ranges::all_of(oa, [](auto* a) { return a->size > 0; }); more;) {
    bool inside = true;
    for (std::uint64_t j = 0; j < oa.size(); ++j) {
      const AxisTag& t = oa[j]->tag;
      const auto* placed = window_of(output_slice, t);
      const std::uint64_t b = placed ? placed->first : 0, s = placed ? placed->second : oa[j]->size;
      // One axis outside its window is enough to turn the cell into fill, so the answers of the
      // axes are combined.
      inside = inside && o[j] >= b && o[j] < b + s;
      const auto* cut = window_of(input_slice, t);
      const bool spread = std::ranges::find(broadcast, t) != broadcast.end();
      // Below the window o - b wraps as an unsigned number, but i is read only when inside holds.
      // With input window (1, 4) and output window (2, 4), position 3 reads input 1 + (3 - 2) = 2.
      // The lookup by tag is what allows the two forms to order their axes differently.
      i[*ib.position_of_tag(t)] = spread ? 0 : (cut ? cut->first : 0) + (o[j] - b);
    }
    const std::uint64_t at = form_offset(ob, o, width);
    for (std::uint64_t k = 0; k < width; ++k)
      out[at + k] = inside ? static_cast<std::uint8_t>(src[form_offset(ib, i, width) + k]) : fill[k];
    more = false;
    // Steps the last axis first; an axis that reaches its size returns to 0 and carries into the
    // one before. Once they have all wrapped, more stays false and the walk ends.
    for (std::uint64_t j = oa.size(); j-- > 0;) {
      if (++o[j] < oa[j]->size) {
        more = true;
        break;
      }
      o[j] = 0;
    }
  }
  return out;
}

TensorShape buffer_form(TaggedShape p, TaggedShape s, TaggedShape t, std::uint64_t alignment) {
  return TensorShape(BufferShape{std::move(p), std::move(s), std::move(t), alignment});
}

// One transpose to check. Windows are (start, length) per tag, and an empty list means whole axes.
struct Transpose2Case {
  const char* name;
  TensorShape in, out;
  TaggedWindows input_slice, output_slice;
  std::vector<AxisTag> broadcast;
};

TEST(LayoutIntraPad, Transpose2MovesWindowsBroadcastsAndPlacementsByTheRuleForEveryWidth) {
  const AxisTag a = tag("A"), b = tag("B"), c = tag("C");
  // In the last case B is broadcast into output window (1, 2) of 4, so positions 1 and 2 repeat
  // input B 0 while 0 and 3 take the fill. Its C windows bring input 3..5 to output 0..2 and leave
  // 3..5 as fill.
  const std::vector<Transpose2Case> cases = {
      {"pure reorder into another split and alignment",
       buffer_form(tagged({{"A", 2}}), tagged({{"B", 3}}), tagged({{"C", 5}}), 8),
       buffer_form(TaggedShape{}, tagged({{"C", 5}, {"A", 2}}), tagged({{"B", 3}}), 4),
       {},
       {},
       {}},
      {"pure reorder of axes on both sides of the copy's tile edges",
       buffer_form(tagged({{"A", 2}}), tagged({{"B", 17}}), tagged({{"C", 33}}), 8),
       buffer_form(tagged({{"A", 2}}), tagged({{"C", 33}}), tagged({{"B", 17}}), 4),
       {},
       {},
       {}},
      {"input window placed inside a wider output axis",
       buffer_form(tagged({{"A", 2}}), tagged({{"B", 4}}), tagged({{"C", 6}}), 1),
       buffer_form(tagged({{"A", 2}}), tagged({{"C", 7}}), tagged({{"B", 4}}), 8),
       {{c, {1, 4}}},
       {{c, {2, 4}}},
       {}},
      {"broadcast to an output window and to a whole axis",
       buffer_form(TaggedShape{}, tagged({{"A", 3}, {"B", 1}}), tagged({{"C", 1}}), 4),
       buffer_form(TaggedShape{}, tagged({{"A", 3}, {"B", 8}}), tagged({{"C", 5}}), 4),
       {},
       {{b, {2, 3}}},
       {b, c}},
      {"broadcast axis also sliced, windows on two axes",
       buffer_form(tagged({{"A", 2}}), tagged({{"B", 2}}), tagged({{"C", 6}}), 2),
       buffer_form(tagged({{"A", 2}}), tagged({{"C", 6}}), tagged({{"B", 4}}), 2),
       {{b, {0, 2}}, {c, {3, 3}}},
       {{c, {0, 3}}, {b, {1, 2}}},
       {b}},
  };
  for (const Transpose2Case& k : cases)
    for (const TypeWithFill& t : types_of_every_width()) {
      SCOPED_TRACE(std::string(k.name) + " " + debug(t.type));
      TensorMap map;
      map.inner.emplace(ti(1), intra_pad_input(k.in, t.type, 41));
      map.inner.emplace(ti(2), Tensor(k.out, t.type));
      // Copied before the call, so that the last check can tell whether the operator wrote into
      // its input.
      const std::vector<std::uint8_t> before = elements<std::uint8_t>(map.inner.at(ti(1)).buffer);
      const Buffer got = calculate_operator_option(
          OO::LowLevelTranspose2{ti(1), ti(2), k.input_slice, k.output_slice, k.broadcast}, TensorMapLookup(map));
      EXPECT_EQ(elements<std::uint8_t>(got),
                transpose2_by_rule(map.inner.at(ti(1)), k.out, k.input_slice, k.output_slice, k.broadcast, t.fill));
      EXPECT_EQ(elements<std::uint8_t>(map.inner.at(ti(1)).buffer), before);
    }
  (void)a;
}

// One padding to check. An output_pad entry holds the margins (before, after) of its axis, not a
// start and a length as the windows above do.
struct IntraPadCase {
  const char* name;
  TensorShape in, out;
  TaggedWindows output_pad;
};

TEST(LayoutIntraPad, MarginsTakeTheFillAndTheInteriorKeepsItsPlaceForEveryWidth) {
  const AxisTag h = tag("H"), w = tag("W");
  const LoweredActivationShape lowered = LoweredActivationShape::new_hcw(1, 8, 8, 2, 3, 7);
  const std::vector<IntraPadCase> cases = {
      {"one axis, margins 1 and 2",
       buffer_form(tagged({{"P", 2}}), tagged({{"H", 8}}), tagged({{"W", 6}}), 8),
       buffer_form(tagged({{"P", 2}}), tagged({{"H", 8}}), tagged({{"W", 6}}), 8),
       {{h, {1, 2}}}},
      {"two axes, output reordered",
       buffer_form(tagged({{"P", 2}}), tagged({{"H", 5}}), tagged({{"W", 6}}), 4),
       buffer_form(tagged({{"P", 2}}), tagged({{"W", 6}}), tagged({{"H", 5}}), 8),
       {{w, {2, 0}}, {h, {0, 3}}}},
      {"no entries: the input in the output's layout",
       buffer_form(tagged({{"P", 2}}), tagged({{"H", 3}}), tagged({{"W", 6}}), 8),
       buffer_form(tagged({{"P", 2}}), TaggedShape{}, tagged({{"H", 3}, {"W", 6}}), 8),
       {}},
      // Windows that stay where they lie are refilled in one pass.
      {"two axes in place, one margin of nothing",
       buffer_form(tagged({{"P", 2}}), tagged({{"H", 5}}), tagged({{"W", 6}}), 4),
       buffer_form(tagged({{"P", 2}}), tagged({{"H", 5}}), tagged({{"W", 6}}), 4),
       {{w, {0, 3}}, {h, {2, 1}}}},
      {"a margin on the partitioning axis",
       buffer_form(tagged({{"P", 3}}), tagged({{"H", 4}}), tagged({{"W", 5}}), 8),
       buffer_form(tagged({{"P", 3}}), tagged({{"H", 4}}), tagged({{"W", 5}}), 8),
       {{tag("P"), {1, 1}}, {w, {1, 0}}}},
      {"margins covering the axis: all fill",
       buffer_form(TaggedShape{}, tagged({{"H", 4}}), tagged({{"W", 3}}), 1),
       buffer_form(TaggedShape{}, tagged({{"H", 4}}), tagged({{"W", 3}}), 1),
       {{w, {1, 2}}}},
      // The buffer form tags a lowered activation's axes with their strides.
      {"lowered activation with aligned width",
       TensorShape(lowered),
       TensorShape(lowered),
       {{tag("W_1"), {2, 1}}, {tag("C_1"), {1, 0}}}},
  };
  for (const IntraPadCase& k : cases)
    for (const TypeWithFill& t : types_of_every_width()) {
      SCOPED_TRACE(std::string(k.name) + " " + debug(t.type));
      TensorMap map;
      map.inner.emplace(ti(1), intra_pad_input(k.in, t.type, 7));
      map.inner.emplace(ti(2), Tensor(k.out, t.type));
      TaggedWindows windows;
      for (const auto& [tg, margins] : k.output_pad) {
        // Margins (1, 2) on an H of 8 become the window (1, 5), and margins (1, 2) on a W of 3
        // become the empty window (1, 0), which gives all fill. The margins may not add up to more
        // than the size, or the unsigned length would wrap.
        const std::uint64_t n = k.in.index(k.in.axis_index_by_tag(tg));
        windows.emplace_back(tg, std::pair{margins.first, n - margins.first - margins.second});
      }
      const std::vector<std::uint8_t> before = elements<std::uint8_t>(map.inner.at(ti(1)).buffer);
      const Buffer got =
          calculate_operator_option(OO::LowLevelIntraPad{ti(1), ti(2), k.output_pad}, TensorMapLookup(map));
      // Passing the same windows for input and output states the rule of padding: what survives
      // keeps its index on each axis, even where the output orders or aligns the axes differently.
      EXPECT_EQ(elements<std::uint8_t>(got),
                transpose2_by_rule(map.inner.at(ti(1)), k.out, windows, windows, {}, t.fill));
      EXPECT_EQ(elements<std::uint8_t>(map.inner.at(ti(1)).buffer), before);
    }
}

// A case small enough to check by hand: margins 1 and 2 on six elements keep positions 1..3 and
// overwrite 0, 4 and 5 with the zero point 3, not with a raw 0.
TEST(LayoutIntraPad, ZeroPointThreeOnAnAxisOfSix) {
  const TensorShape shape = buffer_form(TaggedShape{}, TaggedShape{}, tagged({{"T", 6}}), 1);
  TensorMap map;
  map.inner.emplace(ti(1), Tensor::with_buffer(shape, ElementType::new_i8(3, 1.0),
                                               Buffer::from_vec(std::vector<std::int8_t>{10, 11, 12, 13, 14, 15})));
  map.inner.emplace(ti(2), Tensor(shape, ElementType::new_i8(3, 1.0)));
  const Buffer got =
      calculate_operator_option(OO::LowLevelIntraPad{ti(1), ti(2), {{tag("T"), {1, 2}}}}, TensorMapLookup(map));
  EXPECT_EQ(elements<std::int8_t>(got), (std::vector<std::int8_t>{3, 11, 12, 13, 3, 3}));
  // The helper gives the kept part as (start, length): start 1, length 6 - 1 - 2 = 3.
  EXPECT_EQ(intra_pad_slices({{tag("T"), {1, 2}}}, shape), (TaggedWindows{{tag("T"), {1, 3}}}));
}

TEST(LayoutIntraPad, BothContainersGiveTheSameBytesAndTheirOwnLookupErrors) {
  const TensorShape in = buffer_form(tagged({{"A", 2}}), tagged({{"B", 3}}), tagged({{"C", 5}}), 8);
  const TensorShape out = buffer_form(tagged({{"A", 2}}), tagged({{"C", 5}}), tagged({{"B", 3}}), 4);
  TensorMap map;
  TensorHashMap hash;
  for (auto [index, tensor] : {std::pair{ti(1), intra_pad_input(in, ElementType::new_i8(1, 1.0), 3)},
                               std::pair{ti(2), Tensor(out, ElementType::new_i8(1, 1.0))}}) {
    // Each container gets its own clone of the same tensors, so a difference in the results can
    // come only from the lookup.
    map.inner.emplace(index, tensor.clone());
    hash.emplace(index, tensor.clone());
  }
  // The transpose moves B 1..2 to 0..1 and leaves B 2 as fill. The padding names tensor 1 as both
  // input and output.
  const OperatorOption ops[] = {
      OO::LowLevelTranspose2{ti(1), ti(2), {{tag("B"), {1, 2}}}, {{tag("B"), {0, 2}}}, {}},
      OO::LowLevelIntraPad{ti(1), ti(1), {{tag("C"), {1, 1}}}},
  };
  for (const OperatorOption& op : ops) {
    const Buffer a = calculate_operator_option(op, TensorMapLookup(map));
    const Buffer b = calculate_operator_option(op, TensorHashMapLookup(hash));
    EXPECT_TRUE(std::ranges::equal(a.as_bytes(), b.as_bytes()));
  }
  // Lookups run input, output.
  const OperatorOption missing_output = OO::LowLevelTranspose2{ti(1), ti(9), {}, {}, {}};
  EXPECT_EQ(outcome(missing_output, TensorMapLookup(map)), "error: no tensor exists for 9");
  EXPECT_EQ(outcome(missing_output, TensorHashMapLookup(hash)), "error: no element exists for TensorIndex(9)");
  // Both indices are absent here, so the 8 in the text shows that the input is looked up first.
  const OperatorOption missing_input = OO::LowLevelIntraPad{ti(8), ti(9), {}};
  EXPECT_EQ(outcome(missing_input, TensorMapLookup(map)), "error: no tensor exists for 8");
}

TEST(LayoutIntraPad, ErrorsBeforeAndDuringTheMovesLeaveTheInputUnchanged) {
  const TensorShape in = buffer_form(tagged({{"A", 2}}), tagged({{"B", 3}}), tagged({{"C", 5}}), 8);
  const TensorShape out = buffer_form(tagged({{"A", 2}}), tagged({{"C", 5}}), tagged({{"B", 3}}), 4);
  const TensorShape other = buffer_form(tagged({{"A", 2}}), tagged({{"D", 5}}), tagged({{"B", 3}}), 4);
  const TensorShape labeled(LabeledShape::nchw(1, 2, 3, 4));
  const ElementType i8 = ElementType::new_i8(1, 1.0);
  TensorMap map;
  map.inner.emplace(ti(1), intra_pad_input(in, i8, 5));
  map.inner.emplace(ti(2), Tensor(out, i8));
  map.inner.emplace(ti(3), Tensor(labeled, i8));
  map.inner.emplace(ti(4), Tensor(other, i8));
  map.inner.emplace(ti(5), intra_pad_input(in, ElementKind::RawInt4, 5));
  const std::vector<std::uint8_t> before = elements<std::uint8_t>(map.inner.at(ti(1)).buffer);
  const AxisTag b = tag("B"), c = tag("C"), z = tag("Z");
  // An operator with the text it must end in, whole or as a prefix.
  struct Case {
    OperatorOption op;
    std::string want;
  };
  // The windows fail by small sums: (2, 2) on a B of 3 reaches 4, and margins 3 and 3 exceed a C
  // of 5. A window (0, 2) on the input alone leaves 2 elements for an output axis of 3, which is a
  // mismatch of shapes and not of bounds.
  const Case cases[] = {
      {OO::LowLevelTranspose2{ti(3), ti(2), {}, {}, {}}, "error: unsupported input_shape(" + display(labeled) + ")"},
      {OO::LowLevelTranspose2{ti(1), ti(3), {}, {}, {}}, "error: unsupported output_shape(" + display(labeled) + ")"},
      {OO::LowLevelTranspose2{ti(1), ti(2), {{z, {0, 1}}}, {}, {}},
       "error: input slice axis Z does not exist in " + display(*in.to_projection_shape())},
      {OO::LowLevelTranspose2{ti(1), ti(2), {}, {{z, {0, 1}}}, {}},
       "error: output slice axis Z does not exist in " + display(*out.to_projection_shape())},
      {OO::LowLevelTranspose2{ti(1), ti(4), {}, {}, {c}},
       "error: broadcast axis C does not exist in " + display(*other.to_projection_shape())},
      {OO::LowLevelTranspose2{ti(1), ti(2), {{b, {2, 2}}}, {}, {}},
       "error: sliced size must be smaller or equal to original size"},
      {OO::LowLevelTranspose2{ti(1), ti(2), {}, {{b, {0, 0}}}, {b}}, "error: cannot tile 0 times"},
      {OO::LowLevelTranspose2{ti(1), ti(4), {}, {}, {}}, "error: incompatible sequences"},
      {OO::LowLevelTranspose2{ti(1), ti(2), {{b, {0, 2}}}, {}, {}}, "error: incompatible axis sequence: "},
      {OO::LowLevelIntraPad{ti(1), ti(1), {{c, {3, 3}}}},
       "error: sliced size must be smaller or equal to original size"},
      {OO::LowLevelIntraPad{ti(1), ti(1), {{z, {0, 0}}}}, "error: Z does not exist in " + display(in)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want);
    const std::string got = outcome(k.op, TensorMapLookup(map));
    // A text ending in ": " is the start of an error that names both shapes.
    if (k.want.ends_with(": "))
      EXPECT_EQ(got.substr(0, k.want.size()), k.want);
    else
      EXPECT_EQ(got, k.want);
    // Checked after each failure, since an operator that stops halfway must not have touched its
    // input either.
    EXPECT_EQ(elements<std::uint8_t>(map.inner.at(ti(1)).buffer), before);
  }
  // For the 4-bit type the test asks only that the outcome contains an error, without fixing its
  // text.
  EXPECT_NE(outcome(OO::LowLevelIntraPad{ti(5), ti(5), {{c, {1, 1}}}}, TensorMapLookup(map)).find("error: "),
            std::string::npos);
}

}  // namespace
}  // namespace halcyte
