#pragma once
// The wire forms of the shared vocabulary that IR records embed: tensors and
// the tensor map, tensor indices, buffer types, element types, axis tags,
// window paddings, the NPU configuration record, and the shape records of all
// thirteen kinds.
//
// `ProjectionShape` and `BufferStridedShape` parts travel as projections
// (axes as size, stride, tag), a `StridedShape`'s axes as tag, size, stride.
// An axis-size map is filled by ordered insertion: a repeated label keeps its
// first place and takes the later size.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nd/dims.hpp"
#include "npu_config/config.hpp"
#include "npu_ir/wire_record.hpp"
#include "npu_ir_common/axis.hpp"
#include "npu_ir_common/element_type.hpp"
#include "npu_ir_common/halcops.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tensor_map.hpp"
#include "npu_ir_common/window.hpp"

namespace halcyte {

// A tensor index travels as its u64 and prints "TensorIndex(3)".
HALCYTE_WIRE_FOREIGN_TUPLE(TensorIndex, inner)

constexpr auto wire_names(BufferType) {
  return std::to_array<std::string_view>({"Dram", "Tcm", "Sram", "Trf", "Vrf", "Acc", "VAcc"});
}

// A tensor's axes and element type, as kernels describe their operands.
struct TensorDescriptor {
  TaggedShape shape;
  ElementType element_type{ElementKind::Float32};
  HALCYTE_WIRE_RECORD(TensorDescriptor, shape, element_type)
};

HALCYTE_WIRE_FOREIGN_RECORD(AxisTagSize, tag, size)

// The shape padding: top, left, bottom, right, on the wire and in memory.
HALCYTE_WIRE_FOREIGN_RECORD(Padding, top, left, bottom, right)

HALCYTE_WIRE_FOREIGN_RECORD(HeightWidth, height, width)

HALCYTE_WIRE_FOREIGN_RECORD(AxisTagSizeStride, tag, size, stride)

constexpr auto wire_names(FilterLayout) {
  return std::to_array<std::string_view>({"BatchPartitioned", "ChannelPartitioned"});
}

HALCYTE_WIRE_FOREIGN_RECORD(LabeledShape, axis_size_map, filter_hw_broadcasted, filter_diag_broadcasted)

HALCYTE_WIRE_FOREIGN_RECORD(LoweredActivationShape, axis_size_map, partition_ndim, last_dim_alignment)

HALCYTE_WIRE_FOREIGN_RECORD(LoweredFilterShape, axis_size_map, filter_layout, reg_slices, reg_slice_out_slices,
                            reg_slice_out_slice_batch, dpe_slice_original_batch, dpe_slice_channel_outer,
                            dpe_slice_channel_inner, dpe_slice_height, dpe_slice_width, width_dilation, original_groups,
                            original_groups_join, original_groups_fork, hw_broadcasted, dp_channel_last, batch_last,
                            height_reuse, last_dim_packer_inner_size, reg_slice_out_slice_diag_broadcasted)

HALCYTE_WIRE_FOREIGN_RECORD(LoweredBiasShape, axis_size_map, original_width, original_group, original_group_channels,
                            broadcasted)

HALCYTE_WIRE_FOREIGN_RECORD(LoweredTableShape, axis_size_map)

HALCYTE_WIRE_FOREIGN_RECORD(UnlabeledShape, sizes)

// The shape records print as the shape code prints them.
inline std::string wire_debug_text(const LabeledShape& v) { return debug(v); }
inline std::string wire_debug_text(const LoweredActivationShape& v) { return debug(v); }
inline std::string wire_debug_text(const LoweredFilterShape& v) { return debug(v); }
inline std::string wire_debug_text(const LoweredBiasShape& v) { return debug(v); }
inline std::string wire_debug_text(const LoweredTableShape& v) { return debug(v); }
inline std::string wire_debug_text(const UnlabeledShape& v) { return debug(v); }

// Codecs written by hand: the type is defined elsewhere or decodes by its own
// routine. Each has the members every Wire<T> has.
#define HALCYTE_WIRE_EXTERNAL(T)                     \
  template <>                                        \
  struct Wire<T> {                                   \
    static T read(PayloadReader& r);                 \
    static void write(PayloadWriter& w, const T& v); \
    static std::string debug(const T& v);            \
  };

HALCYTE_WIRE_EXTERNAL(ElementType)
HALCYTE_WIRE_EXTERNAL(AxisTag)
HALCYTE_WIRE_EXTERNAL(AxisLabel)
// The 212-byte record of subsystem 1's binary form; debug: the multi-line text.
HALCYTE_WIRE_EXTERNAL(Config)
// A u64 count, then (label index, u64 size) pairs in axis order.
HALCYTE_WIRE_EXTERNAL(AxisSizeMap)
// seq<u64>.
HALCYTE_WIRE_EXTERNAL(nd::Shape)
HALCYTE_WIRE_EXTERNAL(DynamicShape)
HALCYTE_WIRE_EXTERNAL(TaggedShape)
HALCYTE_WIRE_EXTERNAL(BufferShape)
HALCYTE_WIRE_EXTERNAL(StridedShape)
HALCYTE_WIRE_EXTERNAL(ProjectionShape)
HALCYTE_WIRE_EXTERNAL(BufferStridedShape)
// The strided record: axes as (size, stride, tag), then the offset.
HALCYTE_WIRE_EXTERNAL(Projection)
HALCYTE_WIRE_EXTERNAL(TensorShape)
HALCYTE_WIRE_EXTERNAL(TensorUid)
// Some: a u64 count and the uids, held as a set; None; Unknown.
HALCYTE_WIRE_EXTERNAL(TensorSource)
// The data bytes land in a fresh allocation that the buffer takes over;
// nothing compares their count with what the shape needs.
HALCYTE_WIRE_EXTERNAL(Tensor)
// Entries in ascending index order; a repeated index replaces the tensor.
HALCYTE_WIRE_EXTERNAL(TensorMap)

#undef HALCYTE_WIRE_EXTERNAL

}  // namespace halcyte
