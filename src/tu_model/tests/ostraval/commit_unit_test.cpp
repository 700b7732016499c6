#include "tu_model/ostraval/commit_unit.hpp"

#include <bit>
#include <cstring>

#include <gtest/gtest.h>

#include "tu_model/ostraval/cast_compaction.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

std::uint64_t fetch_bytes() { return global_config().fetch_network_width; }

// Slice axes [Y y] in-slice, [X x] tail aligned `align`, leaves in order.
CommitUnit unit(ElementType type, std::uint64_t y, std::uint64_t x, std::uint64_t align) {
  CommitUnit u;
  u.input_shape = BufferShape{all_slices(), TaggedShape{{label("Y"), y}}, TaggedShape{{label("X"), x}}, align};
  u.input_element_type = std::move(type);
  u.num_in_slice_axes = 1;
  u.axis_order = {0, 1};
  u.padding_info_map = {{}, {}};
  u.axis_info_map = {AxisInfo::Leaf{{label("Y"), y}, 0}, AxisInfo::Leaf{{label("X"), x}, 1}};
  u.output_tail_shape_alignment = align;
  return u;
}

TEST(CommitUnit, RowSizes) {
  // A fetch row of int8: F elements per the architecture.
  const CommitUnit u = unit(ElementType::new_i8(0, 1.0), 2, fetch_bytes(), fetch_bytes());
  const ArchitectureKind kind = global_config().architecture_kind();
  const std::uint64_t f = kind.is_tavrin()                       ? fetch_bytes() / 2
                          : kind == ArchitectureKind::TavrinLike ? fetch_bytes() / 4
                                                                 : fetch_bytes();
  EXPECT_EQ(row_bytes(u), f);
  EXPECT_TRUE(is_direct(u));
  // Dual channel doubles the second generation's row.
  CommitUnit dual = u;
  dual.execution_context = ExecutionContext::Main{true};
  if (kind == ArchitectureKind::Ostraval) {
    EXPECT_EQ(row_bytes(dual), 2 * f);
  }
  // Second generation: a short tail shrinks the committed row to the SRAM
  // rows it needs.
  if (kind == ArchitectureKind::Ostraval) {
    const std::uint64_t sram = global_config().sram_access_width;
    const CommitUnit shortu = unit(ElementType::new_i8(0, 1.0), 2, 1, fetch_bytes());
    EXPECT_EQ(row_bytes(shortu), std::min(fetch_bytes(), sram));
  }
}

TEST(CommitUnit, Bf16Conversions) {
  TU_SKIP_UNLESS_OSTRAVAL();
  // A float32 fetch row of F/4 values converted to bfloat16.
  const std::uint64_t n = fetch_bytes() / 4;
  CommitUnit u = unit(ElementKind::Float32, 1, n, n);
  u.conversion = CommitConversion::CommitF32ToBf16;
  std::vector<std::uint32_t> in(global_config().num_slices * n, 0);
  const std::uint32_t values[] = {0x3F800000U,
                                  0x3F808000U,
                                  0x3F818000U,
                                  std::bit_cast<std::uint32_t>(-1e-40F),
                                  0x7FC00000U,
                                  std::bit_cast<std::uint32_t>(-2.5F),
                                  0x80000000U,
                                  0xFFC00000U,
                                  std::bit_cast<std::uint32_t>(2.5F)};
  for (std::size_t i = 0; i < std::size(values) && i < n; ++i) in[i] = values[i];
  const auto staged = [&](CommitConversion c) {
    u.conversion = c;
    const StagedBytes s = stage(u, Buffer::from_vec(in));
    std::vector<std::uint16_t> v(s.bytes.size() / 2);
    std::memcpy(v.data(), s.bytes.data(), s.bytes.size());
    return v;
  };
  const auto plain = staged(CommitConversion::CommitF32ToBf16);
  const auto relu = staged(CommitConversion::CommitF32ToBf16Relu);
  const std::uint16_t want_plain[] = {0x3F80, 0x3F80, 0x3F82, 0x8000, 0x7FC0, 0xC020, 0x8000, 0x7FC0, 0x4020};
  const std::uint16_t want_relu[] = {0x3F80, 0x3F80, 0x3F82, 0x0000, 0x7FC0, 0x0000, 0x0000, 0x7FC0, 0x4020};
  for (std::size_t i = 0; i < std::size(values) && i < n; ++i) {
    EXPECT_EQ(plain[i], want_plain[i]) << i;
    EXPECT_EQ(relu[i], want_relu[i]) << i;
  }
}

TEST(CommitUnit, ValidCountShapeAndStaging) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const std::uint64_t sram = global_config().sram_access_width;
  // First tail axis 20, v = 3, E = 8 with an 8-byte SRAM row: 3 x 2 + 3 = 9.
  CommitUnit u = unit(ElementType::new_i8(0, 1.0), 1, 20, sram);
  u.valid_count = 3;
  const std::uint64_t d = ((3 + sram - 1) / sram) * sram;
  EXPECT_EQ(commit_shape(u).tail_shape.axes()[0].size, 3 * (20 / d) + std::min<std::uint64_t>(3, 20 % d));
  EXPECT_EQ(commit_shape(u).tail_shape_alignment, sram);
  // Staging takes the first 3 bytes of every SRAM-sized row of the slice.
  const std::uint64_t slices = global_config().num_slices;
  const std::uint64_t in_part = ((20 + sram - 1) / sram) * sram;
  std::vector<std::uint8_t> in(slices * in_part);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const StagedBytes staged = stage(u, Buffer::from_vec(in));
  const std::uint64_t out_part = staged.bytes.size() / slices;
  for (std::uint64_t sl = 0; sl < slices; ++sl) {
    std::vector<std::uint8_t> want;
    for (std::uint64_t row = 0; row < in_part; row += d)
      for (std::uint64_t b = 0; b < 3 && row + b < in_part; ++b) want.push_back(in[sl * in_part + row + b]);
    want.resize(out_part, 0);
    for (std::uint64_t i = 0; i < out_part; ++i)
      EXPECT_EQ(static_cast<std::uint8_t>(staged.bytes[sl * out_part + i]), want[i]) << sl << " " << i;
  }
}

TEST(CommitUnit, MergedAxisStridesAndLeftPad) {
  // Leaves 0 (size 3, outer) and 1 (size 2, inner) merged as index 2, entered
  // with running stride 1: strides 2 and 1, running stride 6 afterwards.
  CommitUnit u;
  u.input_shape = BufferShape{all_slices(), TaggedShape{}, TaggedShape{{label("A"), 3}, {label("B"), 2}}, 6};
  u.input_element_type = ElementType::new_i8(0, 1.0);
  u.num_in_slice_axes = 0;
  u.axis_order = {2};
  u.padding_info_map = {{}, {}, {}};
  u.axis_info_map = {AxisInfo::Leaf{{label("A"), 3}, 0}, AxisInfo::Leaf{{label("B"), 2}, 1},
                     AxisInfo::Merged{0, 1, {label("AB"), 6}}};
  u.output_tail_shape_alignment = 6;
  const Projection layout = target_layout(u);
  ASSERT_EQ(layout.axes.size(), 2u);
  EXPECT_EQ(layout.axes[0].stride, 2);
  EXPECT_EQ(layout.axes[1].stride, 1);
  EXPECT_EQ(padded_axis_size(u, 2), 6u);
  EXPECT_EQ(target_shape(u).tail_shape, (TaggedShape{{label("AB"), 6}}));
  // A left pad of 1 on the outer tail axis of size 4: padded size 5, data
  // one row further, the first row untouched (zero).
  CommitUnit p = unit(ElementType::new_i8(0, 1.0), 1, 4, 8);
  p.input_shape = BufferShape{all_slices(), TaggedShape{}, TaggedShape{{label("Y"), 4}, {label("X"), 2}}, 8};
  p.num_in_slice_axes = 0;
  p.axis_info_map = {AxisInfo::Leaf{{label("Y"), 4}, 0}, AxisInfo::Leaf{{label("X"), 2}, 1}};
  p.padding_info_map = {{1, 0}, {}};
  p.output_tail_shape_alignment = 10;
  if (!is_direct(p)) GTEST_SKIP() << "fetch rows narrower than the tail";
  EXPECT_EQ(padded_axis_size(p, 0), 5u);
  const std::uint64_t slices = global_config().num_slices;
  std::vector<std::uint8_t> in(slices * 8);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i + 1);
  const Tensor out = calculate_to_tensor(p, Buffer::from_vec(in));
  const auto bytes = bytes_of(out.buffer);
  ASSERT_EQ(bytes.size(), slices * 10);
  for (std::uint64_t s = 0; s < slices; ++s) {
    EXPECT_EQ(bytes[s * 10], 0);
    EXPECT_EQ(bytes[s * 10 + 1], 0);
    for (std::uint64_t i = 0; i < 8; ++i) EXPECT_EQ(bytes[s * 10 + 2 + i], in[s * 8 + i]) << s << " " << i;
  }
  // No slice selected: the output keeps its content.
  p.slice_bitmap = SliceBitmap(std::array<std::uint32_t, 8>{});
  Buffer kept = Buffer::from_vec(std::vector<std::uint8_t>(slices * 10, 0xAB));
  const Buffer shared = kept;
  calculate(p, Buffer::from_vec(in), kept);
  for (std::uint8_t b : bytes_of(kept)) EXPECT_EQ(b, 0xAB);
  // Only slice 0 selected: the shared holder's memory is not written.
  p.slice_bitmap = SliceBitmap(std::array<std::uint32_t, 8>{1, 0, 0, 0, 0, 0, 0, 0});
  calculate(p, Buffer::from_vec(in), kept);
  EXPECT_EQ(bytes_of(kept)[2], in[0]);
  for (std::uint8_t b : bytes_of(shared)) EXPECT_EQ(b, 0xAB);
}

TEST(CommitUnit, Int4FromACastCompactionMovesPackedBytes) {
  TU_SKIP_UNLESS_OSTRAVAL();
  // Rows [A 2, B 3] of an odd innermost size, aligned to 8, under W in-slice
  // rows Y: one full cast-compaction row of 8W nibbles per slice.
  const std::uint64_t w = access_width();
  const std::uint64_t slices = global_config().num_slices;
  CastCompaction cast;
  cast.input_shape =
      BufferShape{all_slices(), TaggedShape{{label("Y"), w}}, TaggedShape{{label("A"), 2}, {label("B"), 3}}, 8};
  cast.output_element_type = ElementType::new_i4(0, 1.0);
  cast.compaction_count = 8;
  std::vector<std::int32_t> values(slices * 8 * w);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(i * 37 % 101) - 50;
  const Tensor packed = calculate(cast, Buffer::from_vec(values));
  ASSERT_EQ(packed.element_type.kind(), ElementKind::Int4);

  // The same layout one row further down: a left pad of 1 on Y.
  CommitUnit u;
  u.input_shape = packed.shape.as_buffer_shape();
  u.input_element_type = packed.element_type;
  u.num_in_slice_axes = 1;
  u.axis_order = {0, 1, 2};
  u.padding_info_map = {{1, 0}, {}, {}};
  u.axis_info_map = {AxisInfo::Leaf{{label("Y"), w}, 0}, AxisInfo::Leaf{{label("A"), 2}, 1},
                     AxisInfo::Leaf{{label("B"), 3}, 2}};
  u.output_tail_shape_alignment = 8;
  ASSERT_TRUE(is_direct(u));
  const Tensor out = calculate_to_tensor(u, packed.buffer);

  // Element (y, p) of a slice lands at element (y + 1) * 8 + p of the target
  // slice, two elements a byte, the even one in the low nibble.
  const std::uint64_t slice_bytes = (w + 1) * 8 / 2;
  std::vector<std::uint8_t> want(slices * slice_bytes, 0);
  for (std::uint64_t s = 0; s < slices; ++s)
    for (std::uint64_t y = 0; y < w; ++y)
      for (std::uint64_t p = 0; p < 6; ++p) {
        const auto nibble = static_cast<std::uint8_t>(values[s * 8 * w + y * 8 + p] & 0xF);
        const std::uint64_t at = (y + 1) * 8 + p;
        want[s * slice_bytes + at / 2] |= static_cast<std::uint8_t>(at % 2 == 0 ? nibble : nibble << 4);
      }
  EXPECT_EQ(bytes_of(out), want);

  // A run of three nibbles behind the first axis fills no whole byte.
  const CommitUnit odd = unit(ElementType::new_i4(0, 1.0), w, 3, 8);
  const Buffer rows = Buffer::from_vec(std::vector<std::uint8_t>(slices * w * 4, 0x21));
  EXPECT_EQ(panic_text([&] { calculate_to_tensor(odd, rows); }), "assertion failed: size * bits % 8 == 0");
}

}  // namespace
}  // namespace halcyte
