// A 1x1 int8 convolution through the second generation's stages from the
// dot-product engine to the commit unit, against a plain computation.

#include <random>

#include <gtest/gtest.h>

#include "tu_model/cast_compaction.hpp"
#include "tu_model/commit_unit.hpp"
#include "tu_model/dot_product_engine.hpp"
#include "tu_model/global_adder_tree.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

TEST(TuChain, Int8ConvolutionSplitOverTwoSlices) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const Config& config = global_config();
  const std::uint64_t slices = config.num_slices;
  const std::uint64_t channels = 16;
  // Output channels as MAC rows: one cast row of int32 sums per slice.
  const std::uint64_t rows = 4 * config.ve_max_access_width / config.gat_data_width;
  const std::int32_t zx = 3, zw = -1;
  // Positions over G, the input channels split over K = 2 slices.
  const TaggedShape partition{{label_stride("G", 1), slices / 2}, {label_stride("K", 1), 2}};

  DotProductEngine dpe;
  dpe.input_shape = BufferShape{partition, TaggedShape{}, TaggedShape{{label("C"), channels}}, channels};
  dpe.input_element_type = ElementType::new_i8(zx, 1.0);
  dpe.filter_element_type = ElementType::new_i8(zw, 1.0);
  dpe.tail_contraction_mode = TailContractionMode::ContractionByAdd{1};
  dpe.mac_rows = rows;

  std::mt19937 rng(28);
  std::uniform_int_distribution<int> dist(-128, 127);
  std::vector<std::int8_t> x(slices * channels), w(slices * rows * channels);
  for (auto& v : x) v = static_cast<std::int8_t>(dist(rng));
  for (auto& v : w) v = static_cast<std::int8_t>(dist(rng));
  const Tensor filter = Tensor::with_buffer(filter_shape(dpe), dpe.filter_element_type, Buffer::from_vec(w));
  const Tensor products = calculate(dpe, Buffer::from_vec(x), filter);

  GlobalAdderTree gat;
  gat.input_shape = output_shape(dpe);
  gat.element_type = ElementType::new_i32(1.0);
  gat.contraction_mode = GatContractionMode::GatAdd;
  gat.num_contraction_axes = 1;
  const Tensor summed = calculate(gat, products.buffer);

  CastCompaction cast;
  cast.input_shape = summed.shape;
  cast.output_element_type = ElementType::new_i8(0, 1.0);
  cast.compaction_count = 4;
  const Tensor narrowed = calculate(cast, summed.buffer);

  CommitUnit commit;
  commit.input_shape = narrowed.shape;
  commit.input_element_type = narrowed.element_type;
  commit.num_in_slice_axes = 0;
  commit.axis_order = {0};
  commit.padding_info_map = {{}};
  commit.axis_info_map = {AxisInfo::Leaf{{label("M"), rows}, 0}};
  commit.output_tail_shape_alignment = rows;
  const Tensor out = calculate_to_tensor(commit, narrowed.buffer);

  const auto bytes = out.buffer.as_bytes();
  ASSERT_EQ(bytes.size(), slices * rows);
  for (std::uint64_t g = 0; g < slices / 2; ++g)
    for (std::uint64_t k = 0; k < 2; ++k)
      for (std::uint64_t m = 0; m < rows; ++m) {
        std::uint32_t sum = 0;
        for (std::uint64_t kk = 0; kk < 2; ++kk)
          for (std::uint64_t c = 0; c < channels; ++c) {
            const std::uint64_t s = g * 2 + kk;
            sum += static_cast<std::uint32_t>((x[s * channels + c] - zx) * (w[(s * rows + m) * channels + c] - zw));
          }
        EXPECT_EQ(static_cast<std::uint8_t>(bytes[(g * 2 + k) * rows + m]), static_cast<std::uint8_t>(sum))
            << g << " " << k << " " << m;
      }
}

}  // namespace
}  // namespace halcyte
