#pragma once
// A 1x1 int8 convolution laid out for the first generation's tensor-unit
// stages, shared by the chain test and the benchmark.
//
// Slices: [G, K]; K splits the input channels into MAC rows, one per slice.
// Input, per slice (g, k): [Hb = K, Hs] positions, a tail of one MAC row of
// channels. Filter: every slice's register file holds output channel m of its
// channel group as row m (the file split evenly over the rows). The engine
// sums each MAC row (tail), the adder tree the K slices of a position group,
// promoting Hb so that the slices are covered again: the committed slice
// (g, hb) holds positions [Hs] x output channels [M] as Int32 sums.

#include <cstdint>
#include <cstring>
#include <vector>

#include "npu_config/global.hpp"
#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/tensor.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/tavrin/stages.hpp"

namespace halcyte::tavrin_conv {

struct ConvStages {
  std::uint64_t slices = 0, groups = 0, k = 0, hs = 0, rows = 0, mac = 0, row_bytes = 0;
  tavrin::FetchSequencer x_fetch, w_fetch;
  tavrin::FetchNetwork x_network;
  tavrin::FeedBuffer feed;
  tavrin::LoadRegisterFile load;
  tavrin::TensorRegisterFileSequencer trf;
  tavrin::DotProductEngine dpe;
  tavrin::GlobalAdderTree gat;
  tavrin::CommitUnit commit;

  std::uint64_t positions() const { return groups * k * hs; }
  std::uint64_t channels() const { return k * mac; }
};

inline AxisTag conv_tag(const char* text) { return AxisTag::make_label(AxisTagLabel::from_static(text)); }

// Identity walk over `shape` (row-major, the tail dense).
inline tavrin::FetchSequencer conv_fetch(const BufferShape& shape, std::uint64_t alignment) {
  tavrin::FetchSequencer f;
  f.sequencer.source_shape = shape;
  f.sequencer.element_type = ElementType::new_i8(0, 1.0);
  f.sequencer.target_tail_shape_alignment = alignment;
  StridedAxes axes;
  std::vector<AxisTagSize> inner;
  for (const AxisTagSize& a : shape.in_slice_shape.axes()) inner.push_back(a);
  for (const AxisTagSize& a : shape.tail_shape.axes()) inner.push_back(a);
  std::int64_t stride = 1;
  for (std::size_t i = inner.size(); i-- > 0;) {
    axes.insert(0, AxisTagSizeStride{inner[i].tag, inner[i].size, stride});
    stride *= static_cast<std::int64_t>(inner[i].size);
  }
  f.sequencer.projection = Projection::from_axes(std::move(axes));
  return f;
}

// k input-channel groups, hs positions per slice row, `rows` output
// channels; zero points zx (input) and zw (filter).
inline ConvStages conv_stages(std::uint64_t k, std::uint64_t hs, std::uint64_t rows, std::int32_t zx, std::int32_t zw) {
  const Config& config = global_config();
  ConvStages c;
  c.slices = config.num_slices;
  c.k = k;
  c.groups = c.slices / k;
  c.hs = hs;
  c.rows = rows;
  c.mac = config.mac_width;
  c.row_bytes = config.register_file_size / rows;
  const std::uint64_t flit = config.aligned_fetch_network_width().first;
  const TaggedShape slices{{conv_tag("G"), c.groups}, {conv_tag("K"), k}};
  const ElementType x_type = ElementType::new_i8(zx, 1.0), w_type = ElementType::new_i8(zw, 1.0);

  const BufferShape x_shape{slices, TaggedShape{{conv_tag("Hb"), k}, {conv_tag("Hs"), hs}},
                            TaggedShape{{conv_tag("Ci"), c.mac}}, c.mac};
  c.x_fetch = conv_fetch(x_shape, c.mac);
  c.x_network.input_shape = target_shape(c.x_fetch.sequencer);
  c.x_network.element_type = x_type;
  c.x_network.broadcast_kind = tavrin::BroadcastKind::Direct{};
  c.x_network.flit_size = flit;
  c.x_network.feed_to_dpe = true;
  c.feed.input_shape = output_shape_tavrin(c.x_network).to_buffer_shape();
  c.feed.element_type = x_type;
  c.feed.operations = {InitialOperation::Slice{0}};
  c.feed.sliding = Sliding{c.mac, {}, 1};

  const BufferShape w_shape{slices, TaggedShape{{conv_tag("M"), rows}}, TaggedShape{{conv_tag("X"), c.row_bytes}},
                            c.row_bytes};
  c.w_fetch = conv_fetch(w_shape, c.row_bytes);
  const BufferShape w_stream = target_shape(c.w_fetch.sequencer);
  c.load.fetch_network.input_shape = w_stream;
  c.load.fetch_network.element_type = w_type;
  c.load.fetch_network.broadcast_kind = tavrin::BroadcastKind::Direct{};
  c.load.fetch_network.flit_size = flit;
  WriteToRegisterFile& write = c.load.write_to_rf;
  write.input_shape = w_stream;
  write.element_type = w_type;
  write.rf_size = config.register_file_size;
  write.write_flits_per_period = 1;
  write.write_valid_flits_per_period = 1;
  write.flit_size = flit;

  // Every position reads the same row; the sequencer adds the row axis.
  c.trf.sequencer.source_shape =
      BufferShape{slices, TaggedShape{}, TaggedShape{{conv_tag("T"), config.register_file_size}}, flit};
  c.trf.sequencer.element_type = w_type;
  StridedAxes axes;
  axes.push_back({conv_tag("Hb"), k, 0});
  axes.push_back({conv_tag("Hs"), hs, 0});
  axes.push_back({conv_tag("F"), 1, 0});
  axes.push_back({conv_tag("Ci"), c.mac, 1});
  c.trf.sequencer.projection = Projection::from_axes(std::move(axes));
  c.trf.mac_rows = rows;

  c.dpe.input_shape = output_shape(c.feed).to_buffer_shape();
  c.dpe.input_element_type = x_type;
  c.dpe.filter_element_type = w_type;
  c.dpe.head_contraction_mode = tavrin::HeadContractionMode::None{};
  c.dpe.tail_contraction_mode = tavrin::TailContractionMode::Add{1};
  c.dpe.mac_rows = rows;

  c.gat.input_shape = output_shape(c.dpe);
  c.gat.element_type = ElementType::new_i32(1.0);
  c.gat.contraction_mode = tavrin::GatContractionMode::Add;
  c.gat.num_contraction_axes = 1;
  c.gat.promoted_axes = {0};

  c.commit.input_shape = output_shape_tavrin(c.gat);
  c.commit.element_type = ElementType::new_i32(1.0);
  c.commit.output_tail_shape_alignment = 1;
  c.commit.axis_order = {0, 1, 2};
  c.commit.padding_info_map = {{}, {}, {}};
  c.commit.axis_info_map = {tavrin::AxisInfo::Leaf{}, tavrin::AxisInfo::Leaf{}, tavrin::AxisInfo::Leaf{}};
  return c;
}

// SRAM images of X [positions, channels] and W [rows, channels], row-major.
inline Buffer conv_x_image(const ConvStages& c, const std::vector<std::int8_t>& x) {
  std::vector<std::int8_t> image(c.slices * c.k * c.hs * c.mac);
  std::uint64_t at = 0;
  for (std::uint64_t g = 0; g < c.groups; ++g)
    for (std::uint64_t kk = 0; kk < c.k; ++kk)
      for (std::uint64_t pos = (g * c.k) * c.hs; pos < (g + 1) * c.k * c.hs; ++pos)
        for (std::uint64_t ci = 0; ci < c.mac; ++ci) image[at++] = x[pos * c.channels() + kk * c.mac + ci];
  return Buffer::from_vec(std::move(image));
}

inline Buffer conv_w_image(const ConvStages& c, const std::vector<std::int8_t>& w) {
  std::vector<std::int8_t> image(c.slices * c.rows * c.row_bytes, 0);
  for (std::uint64_t s = 0; s < c.slices; ++s) {
    const std::uint64_t kk = s % c.k;
    for (std::uint64_t m = 0; m < c.rows; ++m)
      std::memcpy(&image[(s * c.rows + m) * c.row_bytes], &w[m * c.channels() + kk * c.mac], c.mac);
  }
  return Buffer::from_vec(std::move(image));
}

// Every stage in order: the committed Int32 sums, [positions, rows].
inline Buffer conv_run(const ConvStages& c, const Buffer& x_image, const Buffer& w_image) {
  const Tensor x_stream = calculate_tavrin(c.x_fetch, x_image);
  const Tensor x_rows = calculate_tavrin(c.x_network, x_stream.buffer);
  const Tensor fed = calculate_tavrin(c.feed, x_rows.buffer);
  const Tensor w_stream = calculate_tavrin(c.w_fetch, w_image);
  const Tensor file = calculate_tavrin(c.load, w_stream);
  const TavrinFilter filter = filter_tavrin(c.trf, file.buffer);
  const Tensor products = calculate_tavrin(c.dpe, fed.buffer, filter);
  const Tensor sums = calculate_tavrin(c.gat, products.buffer);
  Buffer out = BufferMemory::allocate(output_shape_tavrin(c.commit).size_in_bytes(c.commit.element_type));
  calculate_tavrin(c.commit, sums.buffer, out);
  return out;
}

// The plain loop: wrapping sums of zero-point-corrected products.
inline std::vector<std::int32_t> conv_reference(const ConvStages& c, const std::vector<std::int8_t>& x,
                                                const std::vector<std::int8_t>& w, std::int32_t zx, std::int32_t zw) {
  const std::uint64_t cin = c.channels();
  std::vector<std::int32_t> out(c.positions() * c.rows);
  for (std::uint64_t p = 0; p < c.positions(); ++p)
    for (std::uint64_t m = 0; m < c.rows; ++m) {
      std::uint32_t sum = 0;
      for (std::uint64_t ci = 0; ci < cin; ++ci)
        sum += static_cast<std::uint32_t>((std::int32_t{x[p * cin + ci]} - zx) * (std::int32_t{w[m * cin + ci]} - zw));
      out[p * c.rows + m] = static_cast<std::int32_t>(sum);
    }
  return out;
}

}  // namespace halcyte::tavrin_conv
