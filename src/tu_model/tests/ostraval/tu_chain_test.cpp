// A 1x1 convolution through every stage of the second generation's tensor
// unit in pipeline order, from the SRAM images to the committed bytes, against
// a plain computation. Positions lie over the slices, the input channels over
// two slices (summed by the adder tree), an in-slice axis (summed by the head
// contraction) and one MAC row (summed by the tail contraction); the output
// channels are the MAC rows, every slice's register file holding its half of
// the filter.

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "npu_alu/float_conversion.hpp"
#include "tu_model/ostraval/cast_compaction.hpp"
#include "tu_model/ostraval/commit_unit.hpp"
#include "tu_model/ostraval/dot_product_engine.hpp"
#include "tu_model/ostraval/feed_buffer.hpp"
#include "tu_model/ostraval/fetch_network.hpp"
#include "tu_model/ostraval/fetch_sequencer.hpp"
#include "tu_model/ostraval/global_adder_tree.hpp"
#include "tu_model/ostraval/register_file.hpp"
#include "tu_model/ostraval/transpose_engine.hpp"
#include "tu_model/ostraval/trf_sequencer.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

// Input channels per slice: CHAIN_CO in-slice rows of one MAC row each.
constexpr std::uint64_t CHAIN_CO = 2;

struct ChainSizes {
  std::uint64_t slices, mac, rows;
};

ChainSizes chain_sizes(const ElementType& type, std::uint64_t rows_per_access) {
  const Config& c = global_config();
  return {c.num_slices, mac_width_in_elements(type), rows_per_access * c.ve_max_access_width / c.gat_data_width};
}

// Positions over G, the two input-channel halves over K.
TaggedShape chain_partition() {
  return TaggedShape{{label_stride("G", 1), global_config().num_slices / 2}, {label_stride("K", 1), 2}};
}

// Fetch sequencer over the dense SRAM image, then the fetch network.
Tensor chain_fetch(const BufferShape& image_shape, const ElementType& type, const Buffer& image) {
  const FetchSequencer fetch = new_fetch_sequencer(image_shape, type, std::nullopt, std::nullopt);
  const Buffer images[] = {image};
  return calculate(fetch, images);
}

// The committed bytes of the convolution: input image [G, K] [Co] [Ci],
// filter image [G, K] [M, Co] [Ci] (each slice its half of the filter).
Buffer chain_run(const ElementType& in_type, const ElementType& filter_type, const ChainSizes& z, const Buffer& x,
                 const Buffer& w, const ElementType& acc_type, const ElementType& narrow_type,
                 std::uint64_t compaction) {
  const Config& config = global_config();
  const std::uint64_t width = in_type.size_in_bytes();

  // Input: fetch, fetch network, feed buffer (one window of a MAC row).
  const BufferShape x_shape{chain_partition(), TaggedShape{{label("Co"), CHAIN_CO}}, TaggedShape{{label("Ci"), z.mac}},
                            z.mac};
  const Tensor x_stream = chain_fetch(x_shape, in_type, x);
  const Tensor x_rows = calculate(direct_fetch_network(x_stream), x_stream.buffer);
  FeedBuffer feed;
  feed.input_shape = x_rows.shape;
  feed.element_type = in_type;
  feed.operations = {InitialOperation::Slice{0}};
  feed.sliding = Sliding{z.mac, {}, 1};
  feed.num_channels = 1;
  const Tensor fed = calculate(feed, x_rows.buffer);

  // Filter: fetch, tensor register-file load (row r of every slice's file
  // holds output channel r), register-file sequencer.
  const BufferShape w_shape{chain_partition(), TaggedShape{{label("M"), z.rows}, {label("Co"), CHAIN_CO}},
                            TaggedShape{{label("Ci"), z.mac}}, z.mac};
  const Tensor w_stream = chain_fetch(w_shape, filter_type, w);
  LoadTensorRegisterFile load;
  load.load_register_file.fetch_network = direct_fetch_network(w_stream);
  WriteToRegisterFile& write = load.load_register_file.write_to_rf;
  write.input_shape = w_stream.shape;
  write.element_type = filter_type;
  write.rf_size = z.rows * CHAIN_CO * z.mac * width;
  write.write_flits_per_period = 1;
  write.write_valid_flits_per_period = 1;
  write.flit_size = config.aligned_fetch_network_width().first;
  load.mac_rows = z.rows;
  Buffer file = Buffer::from_vec(std::vector<std::uint8_t>(config.register_file_size * config.num_slices, 0));
  calculate(load, w_stream, file);
  TensorRegisterFileSequencer trf;
  trf.sequencer.source_shape =
      BufferShape{all_slices(), TaggedShape{}, TaggedShape{{label("T"), config.register_file_size / width}}, 8};
  trf.sequencer.element_type = filter_type;
  const auto mac = static_cast<std::int64_t>(z.mac);
  trf.sequencer.projection =
      projection({axis(label("Co"), CHAIN_CO, mac), axis(label("F"), 1, 0), axis(label("Ci"), z.mac, 1)});
  trf.mac_rows = z.rows;
  const Tensor filter = calculate(trf, file);

  // Dot products: the head sums Co (and the unit frame axis), the tail one
  // MAC row; the adder tree sums the two halves.
  DotProductEngine dpe;
  dpe.input_shape = fed.shape;
  dpe.input_element_type = in_type;
  dpe.filter_element_type = filter_type;
  dpe.head_contraction_mode = HeadContractionMode::ContractionByAdd{{0, 1}};
  dpe.tail_contraction_mode = TailContractionMode::ContractionByAdd{1};
  dpe.mac_rows = z.rows;
  // The engine reads the sequenced register file where it lies.
  const auto reviewed = review_filter(dpe, fed.buffer, filter);
  EXPECT_TRUE(std::holds_alternative<DpeOperands>(reviewed));
  if (const auto* ops = std::get_if<DpeOperands>(&reviewed)) {
    EXPECT_EQ(ops->filter.buffer.memory().data(), filter.buffer.memory().data());
  }
  const Tensor products = calculate(dpe, fed.buffer, filter);

  GlobalAdderTree gat;
  gat.input_shape = output_shape(dpe);
  gat.element_type = acc_type;
  gat.contraction_mode = GatContractionMode::GatAdd;
  gat.num_contraction_axes = 1;
  const Tensor summed = calculate(gat, products.buffer);

  CastCompaction cast;
  cast.input_shape = summed.shape;
  cast.output_element_type = narrow_type;
  cast.compaction_count = compaction;
  const Tensor narrowed = calculate(cast, summed.buffer);

  TransposeEngine transpose;
  transpose.option = TransposeOption::TransposeNone{};
  transpose.input_shape = narrowed.shape;
  transpose.output_shape = narrowed.shape;
  transpose.element_type = narrowed.element_type;
  const Tensor kept = calculate(transpose, narrowed.buffer);

  // One tail axis of the output channels per slice.
  CommitUnit commit;
  commit.input_shape = kept.shape;
  commit.input_element_type = kept.element_type;
  commit.axis_order = {0};
  commit.padding_info_map = {{}};
  commit.axis_info_map = {AxisInfo::Leaf{{label("M"), z.rows}, 0}};
  commit.output_tail_shape_alignment = z.rows;
  return calculate_to_tensor(commit, kept.buffer).buffer;
}

// Element (slice s, row m, co, ci) of the filter image and (s, co, ci) of the
// input image.
std::uint64_t chain_w_index(const ChainSizes& z, std::uint64_t s, std::uint64_t m, std::uint64_t co, std::uint64_t ci) {
  return ((s * z.rows + m) * CHAIN_CO + co) * z.mac + ci;
}
std::uint64_t chain_x_index(const ChainSizes& z, std::uint64_t s, std::uint64_t co, std::uint64_t ci) {
  return (s * CHAIN_CO + co) * z.mac + ci;
}

// Every slice of a position commits the same sum over both halves.
template <typename F>
void chain_for_each_output(const ChainSizes& z, F&& f) {
  for (std::uint64_t g = 0; g < z.slices / 2; ++g)
    for (std::uint64_t k = 0; k < 2; ++k)
      for (std::uint64_t m = 0; m < z.rows; ++m) f(g, (g * 2 + k) * z.rows + m, m);
}

TEST(TuChain, Int8ConvolutionFromSramToCommit) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const std::int32_t zx = 3, zw = -1;
  const ElementType x_type = ElementType::new_i8(zx, 1.0), w_type = ElementType::new_i8(zw, 1.0);
  const ChainSizes z = chain_sizes(x_type, 4);
  std::mt19937 rng(28);
  std::uniform_int_distribution<int> dist(-128, 127);
  std::vector<std::int8_t> x(z.slices * CHAIN_CO * z.mac), w(z.slices * z.rows * CHAIN_CO * z.mac);
  for (auto& v : x) v = static_cast<std::int8_t>(dist(rng));
  for (auto& v : w) v = static_cast<std::int8_t>(dist(rng));
  const Buffer out = chain_run(x_type, w_type, z, Buffer::from_vec(x), Buffer::from_vec(w), ElementType::new_i32(1.0),
                               ElementType::new_i8(0, 1.0), 4);
  const auto bytes = out.as_bytes();
  ASSERT_EQ(bytes.size(), z.slices * z.rows);
  chain_for_each_output(z, [&](std::uint64_t g, std::uint64_t at, std::uint64_t m) {
    // Wrapping 32-bit sums of zero-point-corrected products, low byte.
    std::uint32_t sum = 0;
    for (std::uint64_t kk = 0; kk < 2; ++kk)
      for (std::uint64_t co = 0; co < CHAIN_CO; ++co)
        for (std::uint64_t ci = 0; ci < z.mac; ++ci) {
          const std::uint64_t s = g * 2 + kk;
          sum += static_cast<std::uint32_t>((x[chain_x_index(z, s, co, ci)] - zx) *
                                            (w[chain_w_index(z, s, m, co, ci)] - zw));
        }
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[at]), static_cast<std::uint8_t>(sum)) << g << " " << at;
  });
}

TEST(TuChain, Bf16ConvolutionFromSramToCommit) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const ElementType type = ElementKind::Bfloat16;
  const ChainSizes z = chain_sizes(type, 2);
  // Small integers: every product and sum is exact until the final
  // narrowing to bfloat16.
  std::mt19937 rng(29);
  std::uniform_int_distribution<int> dist(-6, 6);
  std::vector<int> x(z.slices * CHAIN_CO * z.mac), w(z.slices * z.rows * CHAIN_CO * z.mac);
  for (auto& v : x) v = dist(rng);
  for (auto& v : w) v = dist(rng);
  std::vector<bf16> xb, wb;
  for (int v : x) xb.push_back(f32_to_bf16(static_cast<float>(v)));
  for (int v : w) wb.push_back(f32_to_bf16(static_cast<float>(v)));
  const Buffer out = chain_run(type, type, z, Buffer::from_vec(xb), Buffer::from_vec(wb), ElementKind::Float32,
                               ElementKind::Bfloat16, 2);
  const auto bytes = out.as_bytes();
  ASSERT_EQ(bytes.size(), z.slices * z.rows * 2);
  chain_for_each_output(z, [&](std::uint64_t g, std::uint64_t at, std::uint64_t m) {
    int sum = 0;
    for (std::uint64_t kk = 0; kk < 2; ++kk)
      for (std::uint64_t co = 0; co < CHAIN_CO; ++co)
        for (std::uint64_t ci = 0; ci < z.mac; ++ci) {
          const std::uint64_t s = g * 2 + kk;
          sum += x[chain_x_index(z, s, co, ci)] * w[chain_w_index(z, s, m, co, ci)];
        }
    std::uint16_t got = 0;
    std::memcpy(&got, bytes.data() + 2 * at, 2);
    EXPECT_EQ(got, f32_to_bf16(static_cast<float>(sum)).bits) << g << " " << at;
  });
}

}  // namespace
}  // namespace halcyte
