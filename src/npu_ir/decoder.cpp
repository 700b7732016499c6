#include "npu_ir/decoder.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/text.hpp"
#include "npu_alu/quantization.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/shape_projection.hpp"

namespace halcyte {

namespace {

bool kind_is(const BinaryHeader& header, std::string_view kind) { return header.kind == binary_kind_tag(kind); }

Graph decode_graph(const BinaryHeader& header) {
  Graph graph = decode_checked_payload<Graph>(header);
  build_producers(graph);
  build_consumers(graph);
  return graph;
}

HalcyteIr decode_model(std::span<const std::uint8_t> bytes) {
  try {
    return load_tflite_model(bytes);
  } catch (const TfliteLoadError&) {
    // Not a TFLite model: the ONNX route decides.
  }
  if (auto model = import_onnx_model_bytes(bytes)) return std::move(*model);
  throw ContainerError("Error: unsupported type of binary");
}

HalcyteIr decode_payload_of(const BinaryHeader& header, std::span<const std::uint8_t> bytes) {
  if (kind_is(header, "dfg")) return decode_graph(header);
  if (kind_is(header, "ldfg")) return HalcyteIrLoweredDfg{decode_graph(header)};
  if (kind_is(header, "cdfg")) return decode_checked_payload<ClusteredGraph>(header);
  if (kind_is(header, "gir")) return decode_checked_payload<GraphIr>(header);
  if (kind_is(header, "lir")) return decode_checked_payload<LowLevelIr>(header);
  if (kind_is(header, "enf")) {
    Executable executable = decode_checked_payload<Executable>(header);
    check_executable_tensors(executable);
    return executable;
  }
  return decode_model(bytes);
}

}  // namespace

DecodedIr decode_ir_binary(std::span<const std::uint8_t> bytes) {
  const BinaryHeader header = parse_binary_header(bytes);
  return DecodedIr{header.kind, header.crc, header.version, decode_payload_of(header, bytes)};
}

HalcyteIr decode_ir(std::span<const std::uint8_t> bytes) { return std::move(decode_ir_binary(bytes).ir); }

Executable expect_executable(const HalcyteIr& ir) {
  if (const auto* executable = std::get_if<Executable>(&ir)) return *executable;
  throw ContainerError("HalcyteIr is not an executable type!");
}

namespace {

// A bound on what a shape's measures can reach: every size, stride, offset
// and alignment they combine, each counted as one more than itself and
// multiplied, saturating. The measures form products, sums and alignments
// of these fields, none larger than this product, so a bound below the limit
// leaves them no room to overflow.
class MeasureBound {
 public:
  void add(std::uint64_t field) {
    const std::uint64_t factor = field == UINT64_MAX ? field : field + 1;
    value_ = checked_mul(value_, factor).value_or(UINT64_MAX);
  }
  void add_signed(std::int64_t field) {
    add(field < 0 ? static_cast<std::uint64_t>(-(field + 1)) + 1 : static_cast<std::uint64_t>(field));
  }
  void add(const AxisSizeMap& map) {
    for (const AxisSizeEntry& entry : map.entries()) add(entry.size);
  }
  void add(const TaggedShape& shape) {
    for (const AxisTagSize& axis : shape) add(axis.size);
  }
  void add(const Projection& projection) {
    for (const AxisTagSizeStride& axis : projection.axes) {
      add(axis.size);
      add_signed(axis.stride);
    }
    add_signed(projection.offset);
  }
  template <typename Parts>
  void add_parts(const Parts& shape) {
    add(shape.partitioning_shape);
    add(shape.in_slice_shape);
    add(shape.tail_shape);
    add(shape.tail_shape_alignment);
  }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 1;
};

// Far above any tensor a device holds, and far enough below 2^64 that an
// element size, an alignment to the device's granules or a count of slots
// still fits.
constexpr std::uint64_t MAX_MEASURE_BOUND = std::uint64_t{1} << 48;

void require_axes(const AxisSizeMap& map, std::string_view kind, std::initializer_list<AxisLabel> labels) {
  for (const AxisLabel label : labels) {
    if (map.find(label) == nullptr) throw TensorError(fmt::format("{} lacks axis {}", kind, label.short_name()));
  }
}

void require_nonzero(std::uint64_t field, std::string_view kind, std::string_view name) {
  if (field == 0) throw TensorError(fmt::format("{}: {} is 0", kind, name));
}

// The measures address through the strides without a sign, from a base that
// the in-slice part alone may move.
void require_addressable(const Projection& part, std::string_view kind, std::string_view name, bool base_may_move) {
  if (part.offset < 0 || (!base_may_move && part.offset != 0))
    throw TensorError(fmt::format("{}: the base of its {} is {}", kind, name, part.offset));
  for (const AxisTagSizeStride& axis : part.axes)
    if (axis.stride < 0) throw TensorError(fmt::format("{}: Negative strides are not supported.", kind));
}

// What the shape computations take for granted, checked once at load: the
// axes a lowered filter is read through, a layout they implement, no zero
// among what they divide by or align to, partitions among the axes, bases
// and strides an array layout can address, and room for every measure in 64
// bits.
void check_decoded_shape(const TensorShape& shape) {
  MeasureBound bound;
  const std::string_view kind = kind_name(shape.kind());
  if (const auto* filter = shape.get_if<LoweredFilterShape>()) {
    require_axes(filter->axis_size_map, kind, {AxisLabel::Co, AxisLabel::No});
    if (filter->filter_layout == FilterLayout::ChannelPartitioned && filter->batch_last && !filter->dp_channel_last)
      throw TensorError("LoweredFilterShape: a channel-partitioned layout with the batch last is not supported");
    // The batch partitions count MAC widths of the batch, and a
    // broadcast slice divides by its height and width.
    if (filter->batch_last) require_nonzero(filter->reg_slice_out_slice_batch, kind, "reg_slice_out_slice_batch");
    if (filter->hw_broadcasted) {
      require_nonzero(filter->dpe_slice_height, kind, "dpe_slice_height");
      require_nonzero(filter->dpe_slice_width, kind, "dpe_slice_width");
    }
    bound.add(filter->axis_size_map);
    for (const std::uint64_t field :
         {filter->reg_slices, filter->reg_slice_out_slices, filter->reg_slice_out_slice_batch,
          filter->dpe_slice_original_batch, filter->dpe_slice_channel_outer, filter->dpe_slice_channel_inner,
          filter->dpe_slice_height, filter->dpe_slice_width, filter->width_dilation, filter->original_groups,
          filter->original_groups_join, filter->original_groups_fork, filter->last_dim_packer_inner_size,
          filter->reg_slice_out_slice_diag_broadcasted})
      bound.add(field);
  } else if (const auto* activation = shape.get_if<LoweredActivationShape>()) {
    require_nonzero(activation->last_dim_alignment, kind, "last_dim_alignment");
    const std::uint64_t axes = activation->axis_size_map.len();
    if (activation->partition_ndim == 0 || activation->partition_ndim > axes)
      throw TensorError(fmt::format("{}: partition_ndim {} is not between 1 and its {} axes", kind,
                                    activation->partition_ndim, axes));
    bound.add(activation->axis_size_map);
    bound.add(activation->last_dim_alignment);
  } else if (const auto* labeled = shape.get_if<LabeledShape>()) {
    bound.add(labeled->axis_size_map);
  } else if (const auto* bias = shape.get_if<LoweredBiasShape>()) {
    bound.add(bias->axis_size_map);
  } else if (const auto* table = shape.get_if<LoweredTableShape>()) {
    bound.add(table->axis_size_map);
  } else if (const auto* unlabeled = shape.get_if<UnlabeledShape>()) {
    for (const std::uint64_t size : unlabeled->sizes) bound.add(size);
  } else if (const auto* dynamic = shape.get_if<DynamicShape>()) {
    if (const nd::Shape* sizes = dynamic->sizes())
      for (const std::uint64_t size : *sizes) bound.add(size);
  } else if (const auto* tagged = shape.get_if<TaggedShape>()) {
    bound.add(*tagged);
  } else if (const auto* strided = shape.get_if<StridedShape>()) {
    for (const AxisTagSizeStride& axis : strided->axes) {
      if (axis.stride < 0) throw TensorError(fmt::format("{}: Negative strides are not supported.", kind));
      bound.add(axis.size);
      bound.add_signed(axis.stride);
    }
    bound.add(strided->offset);
  } else if (const auto* projection = shape.get_if<ProjectionShape>()) {
    require_nonzero(projection->tail_shape_alignment, kind, "tail_shape_alignment");
    bound.add_parts(*projection);
  } else if (const auto* buffer = shape.get_if<BufferShape>()) {
    require_nonzero(buffer->tail_shape_alignment, kind, "tail_shape_alignment");
    bound.add_parts(*buffer);
  } else if (const auto* buffer_strided = shape.get_if<BufferStridedShape>()) {
    require_addressable(buffer_strided->partitioning_shape, kind, "partitioning_shape", false);
    require_addressable(buffer_strided->in_slice_shape, kind, "in_slice_shape", true);
    require_addressable(buffer_strided->tail_shape, kind, "tail_shape", false);
    bound.add_parts(*buffer_strided);
  }
  if (bound.value() > MAX_MEASURE_BOUND)
    throw TensorError(fmt::format("the sizes of {} overflow what a tensor can measure", kind));
}

// What the arithmetic takes for granted of a quantized type, checked once at
// load: one parameter when it is quantized per tensor, and a finite, nonzero
// scale from every parameter's range (the conversions stop on any other).
void check_decoded_element_type(const ElementType& type) {
  if (!type.is_quantized()) return;
  Tensor::check_quantization(type);
  const std::vector<QuantizationParameter>& parameters = type.quantization_info()->quantization_parameters;
  const std::vector<double> scales = type.scales();
  for (std::size_t p = 0; p < parameters.size(); ++p)
    if (!is_valid_scale(scales[p]))
      throw TensorError(fmt::format("{}: the range {} of parameter {} gives the scale {}", type.traits().display_name,
                                    display(parameters[p]), p, display_f64(scales[p])));
}

}  // namespace

void check_executable_tensors(const Executable& executable) {
  for (const auto& [index, tensor] : executable.low_level_ir.tensors) {
    try {
      check_decoded_shape(tensor.shape);
      check_decoded_element_type(tensor.element_type);
      if (tensor.buffer.size() != 0) tensor.validate();
    } catch (const Error& e) {
      throw TensorError(fmt::format("tensor {} ({}): {}", index.inner, debug_str(tensor.name), e.what()));
    }
  }
}

}  // namespace halcyte
