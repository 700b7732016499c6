// A 1x1 int8 convolution through the second generation's stages from the
// dot-product engine to the commit unit, against a plain computation.

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "npu_alu/float_conversion.hpp"
#include "tu_model/cast_compaction.hpp"
#include "tu_model/commit_unit.hpp"
#include "tu_model/dot_product_engine.hpp"
#include "tu_model/global_adder_tree.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

// The cast rows committed as one tail axis of `rows` per slice.
Tensor commit_rows(const Tensor& narrowed, std::uint64_t rows) {
  // The narrowed tensor brings its own shape and element type, so one helper serves both the int8
  // and the bf16 test. The tail is aligned to `rows`, its own length, and the padding entry is
  // empty, so the commit should add no elements: the tests require exactly `rows` per slice.
  CommitUnit commit;
  commit.input_shape = narrowed.shape;
  commit.input_element_type = narrowed.element_type;
  commit.axis_order = {0};
  commit.padding_info_map = {{}};
  commit.axis_info_map = {AxisInfo::Leaf{{label("M"), rows}, 0}};
  commit.output_tail_shape_alignment = rows;
  return calculate_to_tensor(commit, narrowed.buffer);
}

TEST(TuChain, Int8ConvolutionSplitOverTwoSlices) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const Config& config = global_config();
  const std::uint64_t slices = config.num_slices;
  // Per slice. With the input channels split over two slices, one output value gathers 2 * 16 = 32
  // products.
  const std::uint64_t channels = 16;
  // Output channels as MAC rows: one cast row of int32 sums per slice.
  const std::uint64_t rows = 4 * config.ve_max_access_width / config.gat_data_width;
  // Non-zero and unequal, so a stage that dropped or swapped them would miss the expected (x - 3)
  // * (w + 1).
  const std::int32_t zx = 3, zw = -1;
  // Positions over G, the input channels split over K = 2 slices.
  const TaggedShape partition{{label_stride("G", 1), slices / 2}, {label_stride("K", 1), 2}};

  // The filter's shape and the adder tree's input shape are both derived from this record, so its
  // fields must be set before those calls.
  DotProductEngine dpe;
  dpe.input_shape = BufferShape{partition, TaggedShape{}, TaggedShape{{label("C"), channels}}, channels};
  dpe.input_element_type = ElementType::new_i8(zx, 1.0);
  dpe.filter_element_type = ElementType::new_i8(zw, 1.0);
  dpe.tail_contraction_mode = TailContractionMode::ContractionByAdd{1};
  dpe.mac_rows = rows;

  std::mt19937 rng(28);
  std::uniform_int_distribution<int> dist(-128, 127);
  // The slice is the outermost index: x holds 16 values per slice, w holds `rows` filters of 16
  // weights per slice.
  std::vector<std::int8_t> x(slices * channels), w(slices * rows * channels);
  for (auto& v : x) v = static_cast<std::int8_t>(dist(rng));
  for (auto& v : w) v = static_cast<std::int8_t>(dist(rng));
  const Tensor filter = Tensor::with_buffer(filter_shape(dpe), dpe.filter_element_type, Buffer::from_vec(w));
  const Tensor products = calculate(dpe, Buffer::from_vec(x), filter);

  GlobalAdderTree gat;
  gat.input_shape = output_shape(dpe);
  gat.element_type = ElementType::new_i32(1.0);
  gat.contraction_mode = GatContractionMode::GatAdd;
  // One axis is K, the innermost of the partition, so slices 2g and 2g + 1 are added together.
  gat.num_contraction_axes = 1;
  const Tensor summed = calculate(gat, products.buffer);

  CastCompaction cast;
  cast.input_shape = summed.shape;
  cast.output_element_type = ElementType::new_i8(0, 1.0);
  // Each value shrinks from four bytes to one. This is the same 4 that scales `rows` above, so the
  // two change together.
  cast.compaction_count = 4;
  const Tensor narrowed = calculate(cast, summed.buffer);

  const Tensor out = commit_rows(narrowed, rows);

  const auto bytes = out.buffer.as_bytes();
  // Fatal on a mismatch, because the loops below index the span by this size.
  ASSERT_EQ(bytes.size(), slices * rows);
  for (std::uint64_t g = 0; g < slices / 2; ++g)
    for (std::uint64_t k = 0; k < 2; ++k)
      for (std::uint64_t m = 0; m < rows; ++m) {
        // Unsigned, as only the low byte counts in the end. A product reaches 131 * 128 in
        // magnitude and 32 of them 536576, far past int8. The narrowing is expected to cut, not
        // clamp: a sum of 300 must come out as 44.
        std::uint32_t sum = 0;
        for (std::uint64_t kk = 0; kk < 2; ++kk)
          for (std::uint64_t c = 0; c < channels; ++c) {
            // K varies fastest in the partition: group g = 3 covers slices 6 and 7.
            const std::uint64_t s = g * 2 + kk;
            sum += static_cast<std::uint32_t>((x[s * channels + c] - zx) * (w[(s * rows + m) * channels + c] - zw));
          }
        // The position depends on k but the sum does not: both slices of a group must hold the
        // full total.
        EXPECT_EQ(static_cast<std::uint8_t>(bytes[(g * 2 + k) * rows + m]), static_cast<std::uint8_t>(sum))
            << g << " " << k << " " << m;
      }
}

// Follows the int8 path without zero points, and its last stage rounds a float where the other
// keeps the low byte.
TEST(TuChain, Bf16ConvolutionSplitOverTwoSlices) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const Config& config = global_config();
  const std::uint64_t slices = config.num_slices;
  const std::uint64_t channels = 16;
  // A bf16 takes two bytes against the four of a Float32, hence 2 here and in `compaction_count`
  // below.
  const std::uint64_t rows = 2 * config.ve_max_access_width / config.gat_data_width;
  const TaggedShape partition{{label_stride("G", 1), slices / 2}, {label_stride("K", 1), 2}};

  DotProductEngine dpe;
  dpe.input_shape = BufferShape{partition, TaggedShape{}, TaggedShape{{label("C"), channels}}, channels};
  dpe.input_element_type = ElementKind::Bfloat16;
  dpe.filter_element_type = ElementKind::Bfloat16;
  dpe.tail_contraction_mode = TailContractionMode::ContractionByAdd{1};
  dpe.mac_rows = rows;

  // Small integers: every sum is exact until the final narrowing.
  std::mt19937 rng(29);
  // A product stays within 36 and 32 of them within 1152, which Float32 holds exactly in any order
  // of addition. Bf16 keeps 8 significant bits, so a sum such as 1001 still has to be rounded by
  // the cast.
  std::uniform_int_distribution<int> dist(-6, 6);
  // Kept as integers beside the bf16 copies, so the reference sum involves no float arithmetic
  // before its one conversion.
  std::vector<int> x(slices * channels), w(slices * rows * channels);
  for (auto& v : x) v = dist(rng);
  for (auto& v : w) v = dist(rng);
  std::vector<bf16> xb, wb;
  for (int v : x) xb.push_back(f32_to_bf16(static_cast<float>(v)));
  for (int v : w) wb.push_back(f32_to_bf16(static_cast<float>(v)));
  const Tensor filter = Tensor::with_buffer(filter_shape(dpe), dpe.filter_element_type, Buffer::from_vec(wb));
  const Tensor products = calculate(dpe, Buffer::from_vec(xb), filter);

  GlobalAdderTree gat;
  gat.input_shape = output_shape(dpe);
  gat.element_type = ElementKind::Float32;
  gat.contraction_mode = GatContractionMode::GatAdd;
  gat.num_contraction_axes = 1;
  const Tensor summed = calculate(gat, products.buffer);

  CastCompaction cast;
  cast.input_shape = summed.shape;
  cast.output_element_type = ElementKind::Bfloat16;
  cast.compaction_count = 2;
  const Tensor narrowed = calculate(cast, summed.buffer);

  const Tensor out = commit_rows(narrowed, rows);

  const auto bytes = out.buffer.as_bytes();
  ASSERT_EQ(bytes.size(), slices * rows * 2);
  for (std::uint64_t g = 0; g < slices / 2; ++g)
    for (std::uint64_t k = 0; k < 2; ++k)
      for (std::uint64_t m = 0; m < rows; ++m) {
        int sum = 0;
        for (std::uint64_t kk = 0; kk < 2; ++kk)
          for (std::uint64_t c = 0; c < channels; ++c) {
            const std::uint64_t s = g * 2 + kk;
            sum += x[s * channels + c] * w[(s * rows + m) * channels + c];
          }
        std::uint16_t got = 0;
        // Copied out because the buffer is a span of bytes. The factor 2 turns an element index
        // into a byte offset: with 64 rows, slice 1 and row 2 start at 2 * 66 = 132.
        std::memcpy(&got, bytes.data() + 2 * ((g * 2 + k) * rows + m), 2);
        // Comparing bits demands the same rounding as `f32_to_bf16`, and positive zero for a zero
        // sum.
        EXPECT_EQ(got, f32_to_bf16(static_cast<float>(sum)).bits) << g << " " << k << " " << m;
      }
}

}  // namespace
}  // namespace halcyte
