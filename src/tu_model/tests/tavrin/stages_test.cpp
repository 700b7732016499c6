/*
 * Runs four stages on small hand-made records: the global adder tree, the transpose engine, the
 * commit unit and the fetch network. Each has a builder or an inline record, a check of the
 * derived shape or strides, and a byte or value comparison against plain loops. calculate_tavrin
 * returns a new tensor for three of them; the commit unit instead writes into an output buffer
 * passed to it, so its tests fill that buffer with 0xEE first and also check which bytes stay
 * untouched. Bad records are expected to end in a given error or a panic.
 */
#include "tu_model/tavrin/stages.hpp"

#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tu_model/tests/tu_test_util.hpp"
#include "tu_model/text_forms.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

std::vector<std::int32_t> tavrin_i32(const Tensor& t) {
  std::vector<std::int32_t> v(t.buffer.as_bytes().size() / 4);
  // Copied out rather than read through a cast pointer, which could break alignment and aliasing
  // rules. An empty buffer skips memcpy, whose pointers must not be null even for 0 bytes.
  if (!v.empty()) std::memcpy(v.data(), t.buffer.as_bytes().data(), t.buffer.as_bytes().size());
  return v;
}

// G = 2 by K = 4 makes 8 slices. Contraction counts partitioning axes from the innermost, so 1
// combines the four K slices of each G and 0 combines none. The promoted entries are indices into
// the in-slice axes.
tavrin::GlobalAdderTree tavrin_gat(tavrin::GatContractionMode mode, std::uint64_t axes,
                                   std::vector<std::uint64_t> promoted, TaggedShape in_slice, std::uint64_t tail) {
  tavrin::GlobalAdderTree t;
  t.input_shape = BufferShape{TaggedShape{{label("G"), 2}, {label("K"), 4}}, std::move(in_slice),
                              TaggedShape{{label("X"), tail}}, tail};
  t.element_type = ElementType::new_i32(1.0);
  t.contraction_mode = mode;
  t.num_contraction_axes = axes;
  t.promoted_axes = std::move(promoted);
  return t;
}

TEST(TavrinGlobalAdderTree, OutputShape) {
  using tu_test::label;
  tavrin::GlobalAdderTree tree;
  const BufferShape input{TaggedShape{{label("P"), 8}, {label("Q"), 8}},
                          TaggedShape{{label("X"), 2}, {label("Y"), 3}, {label("Z"), 4}}, TaggedShape{{label("T"), 8}},
                          8};
  tree.input_shape = input;
  EXPECT_EQ(TensorShape(output_shape_tavrin(tree)), tree.input_shape);
  tree.num_contraction_axes = 1;
  // Q is contracted away; Z (index 2) and X (index 0) follow P in the order they are listed here,
  // and Y stays in the slice.
  tree.promoted_axes = {2, 0};
  EXPECT_EQ(output_shape_tavrin(tree), (BufferShape{TaggedShape{{label("P"), 8}, {label("Z"), 4}, {label("X"), 2}},
                                                    TaggedShape{{label("Y"), 3}}, TaggedShape{{label("T"), 8}}, 8}));
  tree.promoted_axes = {3};
  EXPECT_EQ(tu_test::panic_text([&] { output_shape_tavrin(tree); }),
            "index out of bounds: the len is 3 but the index is 3");
}

TEST(TavrinGlobalAdderTree, GroupsOfSlicesAddOrMax) {
  std::mt19937 rng(11);
  std::vector<std::int32_t> in(8 * 3);
  // Values come from the full 32-bit range, so sums can overflow and maxima meet both signs. The
  // fixed seed gives the same input on each run.
  for (auto& x : in) x = static_cast<std::int32_t>(rng());
  for (const auto mode : {tavrin::GatContractionMode::Add, tavrin::GatContractionMode::Max}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const Tensor out =
        calculate_tavrin(tavrin_gat(mode, 1, {}, {}, 3), Buffer::from_vec(std::vector<std::int32_t>(in)));
    const auto v = tavrin_i32(out);
    ASSERT_EQ(v.size(), 6U);
    for (std::size_t g = 0; g < 2; ++g)
      for (std::size_t i = 0; i < 3; ++i) {
        std::int32_t want = in[g * 12 + i];
        for (std::size_t k = 1; k < 4; ++k) {
          const std::int32_t x = in[(g * 4 + k) * 3 + i];
          // Sums wrap around; the addition is done unsigned because signed overflow is undefined.
          // 2147483647 + 1 gives -2147483648.
          want = mode == tavrin::GatContractionMode::Add
                     ? static_cast<std::int32_t>(static_cast<std::uint32_t>(want) + static_cast<std::uint32_t>(x))
                     : std::max(want, x);
        }
        ASSERT_EQ(v[g * 3 + i], want) << g << " " << i;
      }
  }
  // With no axis to contract each slice is its own group, and the input comes back.
  const Tensor copy = calculate_tavrin(tavrin_gat(tavrin::GatContractionMode::Add, 0, {}, {}, 3),
                                       Buffer::from_vec(std::vector<std::int32_t>(in)));
  EXPECT_EQ(tavrin_i32(copy), in);
}

TEST(TavrinGlobalAdderTree, LongSlicesMatchAPlainLoop) {
  // Slices of 20000 values: the stretches handed out cross the boundary
  // between the two groups of four slices. Slices of 15003 values leave odd
  // ends after the four-lane steps, and every slice long blocks of the
  // combining loop.
  const std::pair<std::uint64_t, std::uint64_t> layouts[] = {{5000, 4}, {5001, 3}};
  // 5000 x 4 = 20000 divides evenly by four; 5001 x 3 = 15003 leaves 3 over.
  for (const auto& [a, x] : layouts) {
    const std::uint64_t s = a * x;
    std::mt19937 rng(12);
    std::vector<std::int32_t> in(8 * s);
    for (auto& v : in) v = static_cast<std::int32_t>(rng());
    for (const auto mode : {tavrin::GatContractionMode::Add, tavrin::GatContractionMode::Max}) {
      SCOPED_TRACE(fmt::format("{} values a slice, mode {}", s, static_cast<int>(mode)));
      const Tensor out = calculate_tavrin(tavrin_gat(mode, 1, {}, TaggedShape{{label("A"), a}}, x),
                                          Buffer::from_vec(std::vector<std::int32_t>(in)));
      const auto v = tavrin_i32(out);
      ASSERT_EQ(v.size(), 2 * s);
      for (std::size_t g = 0; g < 2; ++g)
        for (std::size_t i = 0; i < s; ++i) {
          std::int32_t want = in[g * 4 * s + i];
          for (std::size_t k = 1; k < 4; ++k) {
            const std::int32_t y = in[(g * 4 + k) * s + i];
            want = mode == tavrin::GatContractionMode::Add
                       ? static_cast<std::int32_t>(static_cast<std::uint32_t>(want) + static_cast<std::uint32_t>(y))
                       : std::max(want, y);
          }
          ASSERT_EQ(v[g * s + i], want) << g << " " << i;
        }
    }
  }
}

TEST(TavrinGlobalAdderTree, PromotedAxisIsPaddedAndMoved) {
  // In-slice [A=3], tail [X=2]: one group of four slices per G.
  std::vector<std::int32_t> in(8 * 6, 1);
  const Tensor out =
      calculate_tavrin(tavrin_gat(tavrin::GatContractionMode::Max, 1, {0}, TaggedShape{{label("A"), 3}}, 2),
                       Buffer::from_vec(std::vector<std::int32_t>(in)));
  const BufferShape& s = out.shape.as_buffer_shape();
  ASSERT_EQ(s.partitioning_shape.ndim(), 2U);
  // The shape keeps A's true size 3, but the buffer has 4 slots per group, 3 rounded up to a power
  // of two: 2 x 4 x 2 = 16 values, where 2 x 3 x 2 would be 12.
  EXPECT_EQ(s.partitioning_shape.axes()[1], (AxisTagSize{label("A"), 3}));
  EXPECT_EQ(s.in_slice_shape.ndim(), 0U);
  const auto v = tavrin_i32(out);
  ASSERT_EQ(v.size(), 2U * 4U * 2U);
  // The fourth slot holds the smallest 32-bit integer, the value that leaves a maximum unchanged.
  for (std::size_t g = 0; g < 2; ++g)
    for (std::size_t a = 0; a < 4; ++a)
      for (std::size_t x = 0; x < 2; ++x)
        EXPECT_EQ(v[(g * 4 + a) * 2 + x], a < 3 ? 1 : std::numeric_limits<std::int32_t>::min());
}

TEST(TavrinGlobalAdderTree, Refusals) {
  tavrin::GlobalAdderTree t = tavrin_gat(tavrin::GatContractionMode::Max, 1, {}, {}, 3);
  // The element type is refused before the data matters: the buffer is empty, and the error still
  // names i8.
  t.element_type = ElementType::new_i8(0, 1.0);
  EXPECT_EQ(error_text([&] { calculate_tavrin(t, Buffer()); }),
            "unsupported contraction Max for element type " + display(t.element_type));
  t = tavrin_gat(tavrin::GatContractionMode::Add, 1, {}, {}, 3);
  EXPECT_NE(panic_text([&] { calculate_tavrin(t, Buffer::from_vec(std::vector<std::int32_t>(5))); }), "");
  t.num_contraction_axes = 5;  // every slice one group: the sums no longer fit the kept sizes
  EXPECT_NE(
      error_text([&] { calculate_tavrin(t, Buffer::from_vec(std::vector<std::int32_t>(24))); }).find("ShapeError"),
      std::string::npos);
}

// The promoted axes come from the program: A (3) promoted twice walks 16 of
// the 12 sums (two groups of [A=3] x [X=2]), which used to read past them.
TEST(TavrinGlobalAdderTree, AWalkPastTheSumsIsAnError) {
  // The two groups of 3 x 2 make the 12 sums in the message. The excess must be reported as an
  // error rather than a panic, with both counts.
  const tavrin::GlobalAdderTree t =
      tavrin_gat(tavrin::GatContractionMode::Add, 1, {0, 0}, TaggedShape{{label("A"), 3}}, 2);
  EXPECT_EQ(error_text([&] { calculate_tavrin(t, Buffer::from_vec(std::vector<std::int32_t>(8 * 6, 1))); }),
            "global adder tree walk over promoted axes [0, 0] reads 16 sums, past the 12 it made");
}

TEST(TavrinTransposeEngine, CropsMovesTheQuantizationAxisAndRealigns) {
  tavrin::TransposeEngine e;
  const BufferShape in{TaggedShape{{label("P"), 2}}, TaggedShape{{label("A"), 2}}, TaggedShape{{label("X"), 4}}, 4};
  e.input_shape = in;
  e.output_shape = BufferShape{TaggedShape{{label("P"), 2}}, TaggedShape{{label("B"), 3}}, TaggedShape{}, 8};
  e.element_type = ElementType(
      ElementKind::Int8,
      QuantizationInfo{{QuantizationParameter{-1.0, 1.0}, QuantizationParameter{-2.0, 2.0}}, {AxisIndex{1}}});
  std::vector<std::int8_t> data(16);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::int8_t>(i);
  const Buffer buffer = Buffer::from_vec(std::vector<std::int8_t>(data));
  // The engine is off until enabled is set: the input shape comes back and the result shares the
  // input's storage, as the equal data pointers show.
  const Tensor off = calculate_tavrin(e, buffer);
  EXPECT_EQ(off.shape, TensorShape(in));
  EXPECT_EQ(off.buffer.as_bytes().data(), buffer.as_bytes().data());

  e.enabled = true;
  const Tensor on = calculate_tavrin(e, buffer);
  const BufferShape& s = on.shape.as_buffer_shape();
  // X is cut from 4 to 3, the size of B in the output shape, but keeps its own label; B does not
  // appear in the result.
  EXPECT_EQ(s.tail_shape, TaggedShape({{label("X"), 3}}));
  EXPECT_EQ(s.in_slice_shape, in.in_slice_shape);
  EXPECT_EQ(s.tail_shape_alignment, 8U);
  EXPECT_EQ(on.element_type.quantization_info()->axes, std::vector<AxisIndex>{AxisIndex{2}});
  const std::span<const std::byte> b = on.buffer.as_bytes();
  ASSERT_EQ(b.size(), 2U * 2U * 8U);
  // Four rows of 4 input bytes become rows of 8: three kept, five zero. Row 1 reads 4, 5, 6 and
  // then zeros; its fourth byte, 7, is dropped.
  for (std::size_t row = 0; row < 4; ++row)
    for (std::size_t k = 0; k < 8; ++k)
      EXPECT_EQ(static_cast<int>(b[row * 8 + k]), k < 3 ? static_cast<int>(row * 4 + k) : 0) << row << " " << k;
  // B = 5 asks for more than the 4 elements of X, and a crop cannot grow an axis.
  e.output_shape = BufferShape{TaggedShape{{label("P"), 2}}, TaggedShape{{label("B"), 5}}, TaggedShape{}, 8};
  EXPECT_EQ(error_text([&] { calculate_tavrin(e, buffer); }), "sliced size must be smaller or equal to original size");
  EXPECT_NE(debug_text(e).find("TransposeEngine { enabled: true"), std::string::npos);
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

using namespace tu_test;

// Slices of H = 4 by W = 8 by C = 16. Entry 0 of both maps stands for H and entry 1 for W; an
// entry 2 can merge them. The order lists entries from outermost to innermost, so {1, 0} puts W
// outside H. Both maps are indexed by entry number, so they must be long enough for the entries
// the order uses.
tavrin::CommitUnit commit_hw(std::vector<std::uint64_t> order, std::vector<PaddingInfo> pads,
                             std::vector<tavrin::AxisInfo> infos, ElementType type = ElementType::new_i8(0, 1.0)) {
  tavrin::CommitUnit u;
  u.input_shape =
      BufferShape{all_slices(), TaggedShape{{label("H"), 4}, {label("W"), 8}}, TaggedShape{{label("C"), 16}}, 16};
  u.element_type = std::move(type);
  u.output_tail_shape_alignment = 16;
  u.axis_order = std::move(order);
  u.padding_info_map = std::move(pads);
  u.axis_info_map = std::move(infos);
  return u;
}

// Runs the commit over distinct input bytes into an output of 0xEE bytes.
std::vector<std::uint8_t> commit_run(const tavrin::CommitUnit& u, std::uint64_t in_slice, std::uint64_t out_slice) {
  const std::uint64_t n = global_config().num_slices;
  std::vector<std::uint8_t> in(n * in_slice);
  // The same formula as in commit_in_byte; the two must change together. The factor 7 is odd, so
  // 256 neighbouring bytes all differ.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 7 + 3);
  Buffer out = Buffer::from_vec(std::vector<std::uint8_t>(n * out_slice, 0xEE));
  calculate_tavrin(u, Buffer::from_vec(std::move(in)), out);
  const std::span<const std::byte> b = out.as_bytes();
  std::vector<std::uint8_t> v(b.size());
  std::memcpy(v.data(), b.data(), b.size());
  return v;
}

// The input byte expected at offset `at` of a slice. Offset 2 of slice 0 is 2 * 7 + 3 = 17; larger
// results keep their low 8 bits.
std::uint8_t commit_in_byte(std::uint64_t slice, std::uint64_t in_slice, std::uint64_t at) {
  return static_cast<std::uint8_t>((slice * in_slice + at) * 7 + 3);
}

TEST(TavrinCommitUnit, IdentityReorderAndPadding) {
  const tavrin::AxisInfo leaf = tavrin::AxisInfo::Leaf{};
  const std::uint64_t in_slice = 4 * 8 * 16;
  {  // identity
    const tavrin::CommitUnit u = commit_hw({0, 1}, {{0, 0}, {0, 0}}, {leaf, leaf});
    const auto out = commit_run(u, in_slice, in_slice);
    for (std::uint64_t s = 0; s < global_config().num_slices; ++s)
      for (std::uint64_t i = 0; i < in_slice; ++i) ASSERT_EQ(out[s * in_slice + i], commit_in_byte(s, in_slice, i));
    // Output axes are tagged with their entry numbers 0 and 1, not with H and W.
    const BufferShape shape = output_shape_tavrin(u);
    EXPECT_EQ(shape.in_slice_shape, TaggedShape({{AxisTag::make_label_stride(AxisTagLabel("0"), 1), 4},
                                                 {AxisTag::make_label_stride(AxisTagLabel("1"), 1), 8}}));
  }
  {  // W outer (stride 4 x 16), H inner (stride 16)
    const tavrin::CommitUnit u = commit_hw({1, 0}, {{0, 0}, {0, 0}}, {leaf, leaf});
    // The strides come in input order, H then W, each saying how far one step on that axis moves
    // in the output.
    const Projection p = output_strides_tavrin(u);
    EXPECT_EQ(p.axes[0].stride, 16);
    EXPECT_EQ(p.axes[1].stride, 64);
    const auto out = commit_run(u, in_slice, in_slice);
    // For h = 1, w = 2 the row is read at (8 + 2) * 16 = 160 and lands at (2 * 4 + 1) * 16 = 144.
    for (std::uint64_t h = 0; h < 4; ++h)
      for (std::uint64_t w = 0; w < 8; ++w)
        for (std::uint64_t c = 0; c < 16; ++c)
          ASSERT_EQ(out[(w * 4 + h) * 16 + c], commit_in_byte(0, in_slice, (h * 8 + w) * 16 + c));
  }
  {  // H padded 1 before and 2 after: 7 rows of W x C
    const tavrin::CommitUnit u = commit_hw({0, 1}, {{1, 2}, {0, 0}}, {leaf, leaf});
    // 1 + 4 + 2 = 7. One step of H is 8 x 16 = 128 bytes, so the data starts at byte 128 of the
    // output slice.
    EXPECT_EQ(axis_size_tavrin(u, 0), 7U);
    const std::uint64_t out_slice = 7 * 8 * 16;
    const auto out = commit_run(u, in_slice, out_slice);
    for (std::uint64_t i = 0; i < 8 * 16; ++i) ASSERT_EQ(out[i], 0xEE);  // the left padding row stays
    for (std::uint64_t i = 0; i < in_slice; ++i) ASSERT_EQ(out[8 * 16 + i], commit_in_byte(0, in_slice, i));
  }
  {  // entry 2 merges 0 (outer) and 1 (inner) into one axis of 32
    // The order names just the merged entry; its parts 0 and 1 are reached through it, and the 4 x
    // 8 = 32 steps keep the input's byte order.
    const tavrin::CommitUnit u = commit_hw({2}, {{0, 0}, {0, 0}, {0, 0}}, {leaf, leaf, tavrin::AxisInfo::Merged{0, 1}});
    EXPECT_EQ(axis_size_tavrin(u, 2), 32U);
    const auto out = commit_run(u, in_slice, in_slice);
    for (std::uint64_t i = 0; i < in_slice; ++i) ASSERT_EQ(out[i], commit_in_byte(0, in_slice, i));
  }
  EXPECT_NE(panic_text([&] { axis_size_tavrin(commit_hw({0}, {{0, 0}}, {leaf}), 3); }), "");
}

// Every offset of a walk, in row-major order.
std::vector<std::int64_t> walk_offsets(const Projection& walk) {
  // Each axis replaces an offset by its steps along that axis, so the last axis varies fastest.
  // Sizes 2 and 3 with strides 10 and 1 give 0, 1, 2, 10, 11, 12. An axis of size 0 empties the
  // list.
  std::vector<std::int64_t> out{walk.offset};
  for (const AxisTagSizeStride& a : walk) {
    std::vector<std::int64_t> next;
    for (const std::int64_t at : out)
      for (std::uint64_t i = 0; i < a.size; ++i) next.push_back(at + static_cast<std::int64_t>(i) * a.stride);
    out = std::move(next);
  }
  return out;
}

TEST(TavrinCommitUnit, RunsFollowTheByteWalk) {
  // Each input byte lands where the walks put it, whatever runs the copy
  // forms: padding and gaps in the output, axes swapped or merged, 1- and
  // 4-byte elements.
  const tavrin::AxisInfo leaf = tavrin::AxisInfo::Leaf{};
  const tavrin::AxisInfo merged = tavrin::AxisInfo::Merged{0, 1};
  struct Case {
    const char* label;
    tavrin::CommitUnit unit;
  };
  const ElementType i32 = ElementType::new_i32(1.0);
  std::vector<Case> cases = {
      {"identity", commit_hw({0, 1}, {{0, 0}, {0, 0}}, {leaf, leaf})},
      {"swapped", commit_hw({1, 0}, {{0, 0}, {0, 0}}, {leaf, leaf})},
      {"both padded", commit_hw({0, 1}, {{1, 2}, {2, 1}}, {leaf, leaf})},
      {"swapped and padded", commit_hw({1, 0}, {{0, 1}, {3, 0}}, {leaf, leaf})},
      {"merged and padded", commit_hw({2}, {{0, 0}, {0, 0}, {1, 1}}, {leaf, leaf, merged})},
      {"4-byte identity", commit_hw({0, 1}, {{0, 0}, {0, 0}}, {leaf, leaf}, i32)},
      {"4-byte swapped and padded", commit_hw({1, 0}, {{2, 0}, {0, 1}}, {leaf, leaf}, i32)},
      {"output rows apart", commit_hw({0, 1}, {{0, 0}, {0, 0}}, {leaf, leaf})},
  };
  // Rows of 16 elements now start 24 apart, leaving 8 bytes untouched after each. back() ties this
  // to the last case, so new cases belong before it.
  cases.back().unit.output_tail_shape_alignment = 24;
  const std::uint64_t n = global_config().num_slices;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const tavrin::CommitUnit& u = c.unit;
    const std::uint64_t b = u.element_type.size_in_bytes();
    const BufferShape& in_shape = u.input_shape.as_buffer_shape();
    const std::uint64_t in_slice = in_shape.size_in_bytes(u.element_type) / n;
    const std::uint64_t out_slice = output_shape_tavrin(u).size_in_bytes(u.element_type) / n;
    Projection source = in_shape.slice_strided_shape(), target = output_strides_tavrin(u);
    // Turns element walks into byte walks: a 4-byte element at position 5 becomes bytes 20 to 23.
    // The two walks are then paired entry by entry, which needs the same length and the same axis
    // order on both sides.
    source.append_unit_axis(b);
    target.append_unit_axis(b);
    const std::vector<std::int64_t> from = walk_offsets(source), to = walk_offsets(target);
    ASSERT_EQ(from.size(), to.size());
    // Starts as the untouched pattern. Padding and gaps are not assigned below, so a stray write
    // there shows up as a difference.
    std::vector<std::uint8_t> want(n * out_slice, 0xEE);
    for (std::uint64_t slice = 0; slice < n; ++slice)
      for (std::size_t k = 0; k < from.size(); ++k)
        want[slice * out_slice + static_cast<std::uint64_t>(to[k])] =
            commit_in_byte(slice, in_slice, static_cast<std::uint64_t>(from[k]));
    EXPECT_EQ(commit_run(u, in_slice, out_slice), want);
  }
}

TEST(TavrinCommitUnit, AWalkPastTheOutputStopsAfterTheBytesBeforeIt) {
  // Output slices of half the walk: slice 0 keeps the bytes before the first
  // offset past it, the rest stays as it was.
  const tavrin::AxisInfo leaf = tavrin::AxisInfo::Leaf{};
  // commit_run does not fit here: it returns its output by value, and a panic would take the
  // partly written buffer with it.
  const tavrin::CommitUnit u = commit_hw({0, 1}, {{0, 0}, {0, 0}}, {leaf, leaf});
  const std::uint64_t n = global_config().num_slices, in_slice = 4 * 8 * 16, out_slice = in_slice / 2;
  std::vector<std::uint8_t> in(n * in_slice);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 7 + 3);
  Buffer out = Buffer::from_vec(std::vector<std::uint8_t>(n * out_slice, 0xEE));
  const Buffer input = Buffer::from_vec(std::move(in));
  // The walk is the identity, so both offsets are 256 when the 256-byte output slice ends; the
  // input slice has 512 bytes.
  EXPECT_EQ(panic_text([&] { calculate_tavrin(u, input, out); }),
            fmt::format("commit offsets {} and {} past slices of {} and {} bytes", out_slice, out_slice, in_slice,
                        out_slice));
  const std::span<const std::byte> b = out.as_bytes();
  for (std::uint64_t i = 0; i < out_slice; ++i)
    ASSERT_EQ(static_cast<std::uint8_t>(b[i]), commit_in_byte(0, in_slice, i)) << i;
  for (std::uint64_t i = out_slice; i < b.size(); ++i) ASSERT_EQ(static_cast<std::uint8_t>(b[i]), 0xEE) << i;
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

using namespace tu_test;

// Q = 2 by P = half the slices, which needs an even slice count to cover them all. One flit
// carries the whole 8-byte tail.
tavrin::FetchNetwork tavrin_network(tavrin::BroadcastKind kind) {
  tavrin::FetchNetwork f;
  f.input_shape = BufferShape{TaggedShape{{label("Q"), 2}, {label("P"), global_config().num_slices / 2}}, TaggedShape{},
                              TaggedShape{{label("X"), 8}}, 8};
  f.element_type = ElementType::new_i8(0, 1.0);
  f.broadcast_kind = std::move(kind);
  f.flit_size = 8;
  return f;
}

TEST(TavrinFetchNetwork, DirectAndOuterBroadcast) {
  const std::uint64_t half = global_config().num_slices / 2;
  std::vector<std::uint8_t> in(2 * half * 8);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 5 + 1);
  const Buffer input = Buffer::from_vec(std::vector<std::uint8_t>(in));
  const Tensor direct = calculate_tavrin(tavrin_network(tavrin::BroadcastKind::Direct{}), input);
  EXPECT_EQ(direct.buffer.as_bytes().size(), in.size());
  EXPECT_EQ(std::memcmp(direct.buffer.as_bytes().data(), in.data(), in.size()), 0);

  // Broadcasting the outer axis moves Q into the slice. Its partitioning place stays as an
  // untagged axis with stride 0, so both values of q read the same source and the output is twice
  // as large as the input.
  const tavrin::FetchNetwork outer = tavrin_network(tavrin::BroadcastKind::OuterBroadcast{1});
  const ProjectionShape p = output_shape_tavrin(outer);
  ASSERT_EQ(p.in_slice_shape.axes.size(), 1U);
  EXPECT_EQ(p.in_slice_shape.axes[0].tag, label("Q"));
  EXPECT_EQ(p.partitioning_shape.axes[0].tag, AxisTag());
  EXPECT_EQ(p.partitioning_shape.axes[0].stride, 0);
  const Tensor b = calculate_tavrin(outer, input);
  const std::span<const std::byte> got = b.buffer.as_bytes();
  ASSERT_EQ(got.size(), 2 * in.size());
  // Slice (q, p) holds both Q blocks of column p.
  for (std::uint64_t q = 0; q < 2; ++q)
    for (std::uint64_t col = 0; col < half; ++col)
      for (std::uint64_t q2 = 0; q2 < 2; ++q2)
        for (std::uint64_t x = 0; x < 8; ++x)
          ASSERT_EQ(static_cast<std::uint8_t>(got[((q * half + col) * 2 + q2) * 8 + x]), in[(q2 * half + col) * 8 + x]);
  EXPECT_NE(debug_text(outer).find("FetchNetwork { input_shape: "), std::string::npos);
  EXPECT_NE(panic_text([] { output_shape_tavrin(tavrin_network(tavrin::BroadcastKind::Transpose{3})); }), "");
}

}  // namespace
}  // namespace halcyte
