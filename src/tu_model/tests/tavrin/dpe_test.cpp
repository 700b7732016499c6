/*
 * Checks the engine record on its own, without the stages around it: shapes derived from the
 * record, sums, failures and debug text. The tests build a record with tdpe_record, and those that
 * compute pass raw operand bytes to calculate_tavrin and flatten the result with tdpe_values.
 * Expected values come from hand-worked constants, a plain loop, the shared model or a run over a
 * copied filter. The slice count comes from the global configuration, so operand sizes scale with
 * it and a buffer must hold the bytes of all slices.
 */
#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "npu_ir/wire.hpp"
#include "npu_utils/align.hpp"
#include "tu_model/error.hpp"
#include "tu_model/ostraval/dot_product_engine.hpp"
#include "tu_model/tavrin/stages.hpp"
#include "tu_model/tests/tu_test_util.hpp"
#include "tu_model/text_forms.hpp"

namespace halcyte {
namespace {

using namespace tu_test;
using THead = tavrin::HeadContractionMode;
using TTail = tavrin::TailContractionMode;

// Input [P] [H, W] [C] over every slice.
tavrin::DotProductEngine tdpe_record(std::uint64_t h, std::uint64_t w, std::uint64_t c, std::uint64_t rows, THead head,
                                     TTail tail, std::int32_t zx = 0, std::int32_t zw = 0) {
  // Contraction axes count from the first in-slice axis: 0 is H, 1 is W. The tail alignment equals
  // c, so rows are dense: an input takes h * w * c bytes per slice and its filter rows times that.
  tavrin::DotProductEngine e;
  e.input_shape =
      BufferShape{all_slices(), TaggedShape{{label("H"), h}, {label("W"), w}}, TaggedShape{{label("C"), c}}, c};
  e.input_element_type = ElementType::new_i8(zx, 1.0);
  e.filter_element_type = ElementType::new_i8(zw, 1.0);
  e.head_contraction_mode = std::move(head);
  e.tail_contraction_mode = std::move(tail);
  e.mac_rows = rows;
  return e;
}

// Draws from the caller's generator, so the order of calls decides the data; swapping two calls
// changes both operands. The low eight bits cover the whole int8 range.
std::vector<std::int8_t> tdpe_bytes(std::uint64_t n, std::mt19937& rng) {
  std::vector<std::int8_t> v(n);
  for (auto& x : v) x = static_cast<std::int8_t>(rng() & 0xFF);
  return v;
}

// The array needs a name because both pointers refer to its storage until the vector has copied
// the elements.
std::vector<std::int32_t> tdpe_values(const Tensor& t) {
  const nd::Array<std::int32_t> a = t.to_array<std::int32_t>();
  return {a.data(), a.data() + a.len()};
}

TEST(TavrinDotProductEngine, DerivedShapes) {
  const std::uint64_t n = global_config().num_slices;
  // The worked example: 16 MAC rows, H summed by the head, C by the tail.
  const auto e = tdpe_record(4, 8, 64, 16, THead::Add{{0}}, TTail::Add{1});
  // The row axis goes in after H and W, just before the channels, so filter bytes must be laid out
  // as [H, W, rows, C] in each slice.
  const BufferShape f = filter_shape(e);
  EXPECT_EQ(f.in_slice_shape, (TaggedShape{{label("H"), 4}, {label("W"), 8}, {label("mac_rows"), 16}}));
  // Of the 4 * 8 * 64 input elements per slice, the head removes H and the tail removes C, leaving
  // 8 * 16 sums and an empty tail shape.
  const BufferShape out = output_shape(e);
  EXPECT_EQ(out.partitioning_shape, (TaggedShape{{label("P"), n}}));
  EXPECT_EQ(out.in_slice_shape, (TaggedShape{{label("W"), 8}, {label("mac_rows"), 16}}));
  EXPECT_EQ(out.tail_shape, TaggedShape{});
  // One MAC row: no "mac_rows" axis anywhere.
  const auto one = tdpe_record(4, 8, 64, 1, THead::Add{{0}}, TTail::Add{1});
  EXPECT_EQ(filter_shape(one).in_slice_shape, (TaggedShape{{label("H"), 4}, {label("W"), 8}}));
  EXPECT_EQ(output_shape(one).in_slice_shape, (TaggedShape{{label("W"), 8}}));
  // Max heads reduce the innermost in-slice axis of the input, not the rows.
  const auto max = tdpe_record(4, 8, 64, 16, THead::Max{}, TTail::None{});
  // Index 1 is W. In the filter's shape the innermost in-slice axis would be mac_rows at index 2,
  // which must survive into the output.
  EXPECT_EQ(head_contraction_axes(max), std::vector<std::uint64_t>{1});
  EXPECT_EQ(output_shape(max).in_slice_shape, (TaggedShape{{label("H"), 4}, {label("mac_rows"), 16}}));
  EXPECT_EQ(output_shape(max).tail_shape, (TaggedShape{{label("C"), 64}}));
  EXPECT_TRUE(head_contraction_axes(tdpe_record(4, 8, 64, 1, THead::None{}, TTail::None{})).empty());
  // Alignment: the MAC width shifted by the contracted volume's trailing
  // zeros (8 elements: 3 bits), rounded up to the adder tree's width.
  const Config& c = global_config();
  // Add and Max share one expectation because the shift depends on how many elements are
  // contracted, not on the operation. A MAC width of 64, for instance, would give 8 before
  // rounding up.
  for (const TTail& tail : {TTail{TTail::Add{1}}, TTail{TTail::Max{1}}})
    EXPECT_EQ(output_shape(tdpe_record(2, 4, 8, 1, THead::None{}, tail)).tail_shape_alignment,
              align_up(std::uint64_t{c.mac_width} >> 3, std::uint64_t{c.gat_data_width}));
  EXPECT_EQ(output_shape(tdpe_record(2, 4, 8, 1, THead::None{}, TTail::None{})).tail_shape_alignment,
            align_up(std::uint64_t{c.mac_width}, std::uint64_t{c.gat_data_width}));
  // Counting past the tail: C (8) times W (4) is 32, five bits.
  EXPECT_EQ(output_shape(tdpe_record(2, 4, 8, 1, THead::None{}, TTail::Add{2})).tail_shape_alignment,
            align_up(std::uint64_t{c.mac_width} >> 5, std::uint64_t{c.gat_data_width}));
}

TEST(TavrinDotProductEngine, ZeroPointsLeaveBeforeTheProduct) {
  // Input byte 5 at zero point 3 and filter byte 1 at zero point -2: 2 * 3.
  const std::uint64_t n = global_config().num_slices;
  // Each slice sums two channels: (5 - 3) * (1 + 2) = 6 and (3 - 3) * (100 + 2) = 0. Leaving out
  // the input's zero point would turn the second term into 306, so the large filter byte makes
  // such an error plain.
  const auto e = tdpe_record(1, 1, 2, 1, THead::None{}, TTail::Add{1}, 3, -2);
  std::vector<std::int8_t> x(n * 2), w(n * 2);
  for (std::uint64_t s = 0; s < n; ++s) {
    x[2 * s] = 5, w[2 * s] = 1;
    x[2 * s + 1] = 3, w[2 * s + 1] = 100;  // the input's zero point contributes nothing
  }
  const Tensor out = calculate_tavrin(e, Buffer::from_vec(x), Buffer::from_vec(w));
  // The zero points are used up by the products, so the result type is plain Int32 whatever the
  // operands carried.
  EXPECT_EQ(out.element_type, ElementType::new_i32(1.0));
  EXPECT_EQ(TensorShape(out.shape), TensorShape(output_shape(e)));
  EXPECT_EQ(tdpe_values(out), std::vector<std::int32_t>(n, 6));
}

// The plain sums over random bytes, and the same operands through the
// second generation's record of the first-generation-like model.
TEST(TavrinDotProductEngine, MatchesPlainLoopAndTheSharedModel) {
  const std::uint64_t n = global_config().num_slices;
  constexpr std::uint64_t H = 2, W = 3, C = 8, R = 4;
  const std::int32_t zx = 3, zw = -2;
  std::mt19937 rng(29);
  const auto x = tdpe_bytes(n * H * W * C, rng);
  const auto f = tdpe_bytes(n * H * W * R * C, rng);
  // Row-major index with the zero point already removed: with p = 0, h = 1, w = 2, c = 3 it reads
  // byte (1 * 3 + 2) * 8 + 3 = 43.
  const auto xi = [&](std::uint64_t p, std::uint64_t h, std::uint64_t w, std::uint64_t c) {
    return std::int32_t{x[((p * H + h) * W + w) * C + c]} - zx;
  };
  // The row index sits between w and c, matching filter_shape: p = 0, h = 1, w = 2, r = 3, c = 4
  // reads byte ((1 * 3 + 2) * 4 + 3) * 8 + 4 = 188.
  const auto fi = [&](std::uint64_t p, std::uint64_t h, std::uint64_t w, std::uint64_t r, std::uint64_t c) {
    return std::int32_t{f[(((p * H + h) * W + w) * R + r) * C + c]} - zw;
  };
  // One contraction stated three ways: for this engine, for the shared model, and as flags for the
  // plain loop. A new case must keep all three in agreement.
  struct Case {
    THead head;
    TTail tail;
    HeadContractionMode head2;
    TailContractionMode tail2;
    bool sum_h, max_w, sum_c;
  };
  using H2 = HeadContractionMode;
  using T2 = TailContractionMode;
  // sum_c is true for the Max tail as well: the expected result there is still the sum over the
  // channels, the same as for Add.
  const Case cases[] = {
      {THead::None{}, TTail::None{}, H2::None{}, T2::None{}, false, false, false},
      {THead::Add{{0}}, TTail::Add{1}, H2::ContractionByAdd{{0}}, T2::ContractionByAdd{1}, true, false, true},
      {THead::Add{{0}}, TTail::Max{1}, H2::ContractionByAdd{{0}}, T2::ContractionByMax{1}, true, false, true},
      {THead::Max{}, TTail::Add{1}, H2::ContractionByMax{}, T2::ContractionByAdd{1}, false, true, true},
  };
  for (const Case& k : cases) {
    const auto e = tdpe_record(H, W, C, R, k.head, k.tail, zx, zw);
    SCOPED_TRACE(wire_debug(e.head_contraction_mode) + " " + wire_debug(e.tail_contraction_mode));
    const std::vector<std::int32_t> got = tdpe_values(calculate_tavrin(e, Buffer::from_vec(x), Buffer::from_vec(f)));
    std::vector<std::int32_t> want;
    // The loops follow the output's row-major order, so the values line up with tdpe_values. A
    // contracted axis makes a single pass, and its full range is walked further in.
    for (std::uint64_t p = 0; p < n; ++p)
      for (std::uint64_t h = 0; h < (k.sum_h ? 1 : H); ++h)
        for (std::uint64_t w = 0; w < (k.max_w ? 1 : W); ++w)
          for (std::uint64_t r = 0; r < R; ++r)
            for (std::uint64_t c = 0; c < (k.sum_c ? 1 : C); ++c) {
              // Each product wraps in 32 bits, then the head, then the tail.
              const auto term = [&](std::uint64_t hh, std::uint64_t cc) {
                if (!k.max_w) return xi(p, hh, w, cc) * fi(p, hh, w, r, cc);
                // The maximum starts from the product at W = 0 rather than from zero, since all
                // the products may be negative.
                std::int32_t m = xi(p, hh, 0, cc) * fi(p, hh, 0, r, cc);
                for (std::uint64_t ww = 1; ww < W; ++ww) m = std::max(m, xi(p, hh, ww, cc) * fi(p, hh, ww, r, cc));
                return m;
              };
              std::int32_t v = 0;
              // A summed axis runs over its full range, any other over just the current index.
              // Products here reach at most 131 * 129 = 16899 in magnitude and at most 16 are
              // added, so the loop's signed arithmetic cannot overflow.
              for (std::uint64_t cc = k.sum_c ? 0 : c; cc < (k.sum_c ? C : c + 1); ++cc) {
                std::int32_t head = 0;
                for (std::uint64_t hh = k.sum_h ? 0 : h; hh < (k.sum_h ? H : h + 1); ++hh) head += term(hh, cc);
                v += head;
              }
              want.push_back(v);
            }
    EXPECT_EQ(got, want);
    // When is_ostraval() holds, the plain loop is the only check. The shared model takes its
    // filter as a tensor with shape and type, where calculate_tavrin accepts the bare bytes.
    if (!is_ostraval()) {
      DotProductEngine second;
      second.input_shape = e.input_shape;
      second.input_element_type = e.input_element_type;
      second.filter_element_type = e.filter_element_type;
      second.head_contraction_mode = k.head2;
      second.tail_contraction_mode = k.tail2;
      second.mac_rows = R;
      const Tensor filter = Tensor::with_buffer(filter_shape(second), second.filter_element_type, Buffer::from_vec(f));
      EXPECT_EQ(got, tdpe_values(calculate(second, Buffer::from_vec(x), filter)));
    }
  }
}

// A filter read in place from a register-file-like buffer gives what its
// copied bytes give, the zeros between the sums included: every
// contraction, zero points at the byte range's ends, MAC rows broadcast or
// not, walks that repeat rows (stride 0), run row-major, or split the
// channels out of order (the copied path), and 8 or 16 channels (sums one,
// two or four words apart, rows with gaps between them) over 1, 4 or 9 MAC
// rows.
TEST(TavrinDotProductEngine, InPlaceFilterMatchesTheCopiedOne) {
  const std::uint64_t n = global_config().num_slices;
  constexpr std::uint64_t H = 2, W = 3;
  std::mt19937 rng(41);
  for (const std::uint64_t C : {std::uint64_t{8}, std::uint64_t{16}}) {
    const auto x = tdpe_bytes(n * H * W * C, rng);
    // The chunk is also the stride from slice to slice, so a layout must end inside it. With 8
    // channels it is 864 bytes, and the farthest walk, nine rows for each position, ends at byte
    // 431.
    const std::uint64_t chunk = H * W * 9 * C * 2;  // room for every layout below
    const Buffer file = Buffer::from_vec(tdpe_bytes(n * chunk, rng));
    const auto chunk_stride = static_cast<std::int64_t>(chunk);
    struct Layout {
      const char* name;
      std::vector<std::uint64_t> sizes;  // after the slices
      std::vector<std::int64_t> strides;
      std::uint64_t offset;
    };
    // Strides and offsets are in bytes. The first layout leaves a gap of C bytes after each row
    // and starts at an odd offset. The last one splits the channels in two: for C = 8 it reads
    // bytes 0, 2, 4, 6, then 1, 3, 5, 7.
    const auto layouts = [&](std::uint64_t r) {
      const auto ri = static_cast<std::int64_t>(r), ci = static_cast<std::int64_t>(C);
      return std::vector<Layout>{
          {"shared rows", {H, W, r, C}, {0, 0, 2 * ci, 1}, 3},
          {"row per position", {H, W, r, C}, {static_cast<std::int64_t>(W) * ri * ci, ri * ci, ci, 1}, 0},
          {"rows shared along W", {H, W, r, C}, {ri * ci, 0, ci, 1}, 1},
          {"channels out of order", {H, W, r, 2, C / 2}, {0, 0, ci, 1, 2}, 0},
      };
    };
    struct Contraction {
      THead head;
      TTail tail;
    };
    const Contraction contractions[] = {
        {THead::None{}, TTail::None{}},      {THead::None{}, TTail::Add{1}},   {THead::Add{{0}}, TTail::Add{1}},
        {THead::Add{{0, 1}}, TTail::Max{1}}, {THead::Add{{1}}, TTail::None{}}, {THead::Max{}, TTail::Add{1}},
    };
    // The second pair shifts input bytes to 0..255 and filter bytes to -255..0, so a product can
    // reach -65025, outside signed 16 bits. With the first pair every product fits.
    const std::pair<std::int32_t, std::int32_t> zero_points[] = {{3, -2}, {-128, 127}};
    // Each channel count runs 3 row counts * 4 layouts * 6 contractions * 2 zero point pairs = 144
    // combinations, all over the same input and file bytes.
    for (const std::uint64_t rows : {std::uint64_t{9}, std::uint64_t{4}, std::uint64_t{1}})
      for (const Layout& l : layouts(rows))
        for (const Contraction& k : contractions)
          for (const auto& [zx, zw] : zero_points) {
            const auto e = tdpe_record(H, W, C, rows, k.head, k.tail, zx, zw);
            SCOPED_TRACE(fmt::format("{} channels, {} rows, {}, {} {}, zero points {} {}", C, rows, l.name,
                                     wire_debug(e.head_contraction_mode), wire_debug(e.tail_contraction_mode), zx, zw));
            TavrinFilter in_place;
            in_place.buffer = file;
            in_place.in_place = true;
            // The slice axis comes first in the walk, followed by the layout's axes; sizes and
            // strides must stay parallel, one entry each per axis.
            in_place.sizes.push_back(n);
            in_place.strides.push_back(chunk_stride);
            for (std::size_t d = 0; d < l.sizes.size(); ++d) {
              in_place.sizes.push_back(l.sizes[d]);
              in_place.strides.push_back(l.strides[d]);
            }
            in_place.offset = l.offset;
            // The same walk written out densely gives n * H * W * rows * C bytes in filter order,
            // so both runs see equal filter values and differ only in how they are reached.
            const Buffer copied =
                Buffer::from_vec(walked_bytes(file, in_place.sizes, in_place.strides, in_place.offset));
            const Tensor want = calculate_tavrin(e, Buffer::from_vec(x), copied);
            const Tensor got = calculate_tavrin(e, Buffer::from_vec(x), in_place);
            EXPECT_EQ(tdpe_values(got), tdpe_values(want));
            // Comparing the raw buffers also covers the bytes between the sums, and this form of
            // std::equal fails when the lengths differ.
            const std::span<const std::byte> got_bytes = got.buffer.as_bytes(), want_bytes = want.buffer.as_bytes();
            EXPECT_TRUE(std::equal(got_bytes.begin(), got_bytes.end(), want_bytes.begin(), want_bytes.end()));
            // A third way in: a filter record around dense bytes, with in_place, sizes and strides
            // left at their defaults.
            TavrinFilter dense;
            dense.buffer = copied;
            EXPECT_EQ(tdpe_values(calculate_tavrin(e, Buffer::from_vec(x), dense)), tdpe_values(want));
          }
  }
}

TEST(TavrinDotProductEngine, ErrorsAndStops) {
  const std::uint64_t n = global_config().num_slices;
  const auto e = tdpe_record(2, 2, 4, 2, THead::Add{{0}}, TTail::Add{1});
  // Per slice the input needs 2 * 2 * 4 = 16 bytes and the filter, with two MAC rows, 32.
  const Buffer x = Buffer::from_vec(std::vector<std::int8_t>(n * 16, 1));
  const Buffer f = Buffer::from_vec(std::vector<std::int8_t>(n * 32, 1));
  // Operands shorter than their shapes address.
  EXPECT_THROW(calculate_tavrin(e, Buffer::from_vec(std::vector<std::int8_t>(n * 16 - 1, 1)), f), TuModelError);
  // Sixteen bytes per slice would do for one MAC row, but this record has two.
  EXPECT_THROW(calculate_tavrin(e, x, Buffer::from_vec(std::vector<std::int8_t>(n * 16, 1))), TuModelError);
  // The full-length operands work: with all ones and zero points of 0, each sum adds H * C = 2 * 4
  // products, giving 8 for each of the 2 * 2 outputs of a slice.
  EXPECT_EQ(tdpe_values(calculate_tavrin(e, x, f)), std::vector<std::int32_t>(n * 2 * 2, 8));
  // A tail contraction past the tail leaves the result with fewer axes than
  // the output shape.
  const auto deep = tdpe_record(2, 2, 4, 1, THead::None{}, TTail::Add{2});
  // With one MAC row the filter is as large as the input, so x serves as both. Only the
  // calculation fails: output_shape accepts such a record, as DerivedShapes shows.
  EXPECT_NE(error_text([&] { calculate_tavrin(deep, x, x); }).find("invalid new sizes"), std::string::npos);
  // Broken records.
  const auto past = tdpe_record(2, 2, 4, 2, THead::Add{{3}}, TTail::None{});
  // Axis 3 does not exist, since H, W and mac_rows are 0 to 2. A broken record panics, while
  // unsuitable operands raise TuModelError.
  EXPECT_THROW(output_shape(past), Panic);
  EXPECT_THROW(calculate_tavrin(past, x, f), Panic);
  const auto empty = tdpe_record(2, 0, 4, 1, THead::Max{}, TTail::None{});
  // W has length 0, so the Max head has no element to take a maximum of; it must stop rather than
  // return a made-up value.
  EXPECT_NE(panic_text([&] { calculate_tavrin(empty, x, x); }).find("length 0"), std::string::npos);
}

TEST(TavrinDotProductEngine, TextForm) {
  const auto e = tdpe_record(4, 8, 64, 16, THead::Add{{0}}, TTail::Add{1});
  const std::string text = debug_text(e);
  // Each search starts where the last field was found, so the fields must appear in this order.
  // The filter and output shapes are listed although the record derives them rather than having
  // them set.
  std::size_t at = 0;
  for (std::string_view field :
       {"DotProductEngine", "input_shape", "input_element_type", "filter_shape", "filter_element_type",
        "head_contraction_mode", "tail_contraction_mode", "mac_rows: 16", "output_shape"}) {
    const std::size_t next = text.find(field, at);
    ASSERT_NE(next, std::string::npos) << field << " in " << text;
    at = next;
  }
  EXPECT_EQ(text.find("acc_major_mode"), std::string::npos);
}

}  // namespace
}  // namespace halcyte
