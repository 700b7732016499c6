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
template <>
struct WireRecordTraits<TensorIndex> {
  static constexpr std::string_view NAME = "TensorIndex";
  static constexpr bool TUPLE = true;
  template <typename Self, typename V>
  static void visit(Self& self, V&& visitor) {
    visitor("inner", self.inner);
  }
};

constexpr auto wire_names(BufferType) {
  return std::to_array<std::string_view>({"Dram", "Tcm", "Sram", "Trf", "Vrf", "Acc", "VAcc"});
}

// A tensor's axes and element type, as kernels describe their operands.
struct TensorDescriptor {
  TaggedShape shape;
  ElementType element_type{ElementKind::Float32};
  HALCYTE_WIRE_RECORD(TensorDescriptor, shape, element_type)
};

template <>
struct WireRecordTraits<AxisTagSize> {
  static constexpr std::string_view NAME = "AxisTagSize";
  static constexpr bool TUPLE = false;
  template <typename Self, typename V>
  static void visit(Self& self, V&& visitor) {
    visitor("tag", self.tag);
    visitor("size", self.size);
  }
};

// The shape padding: top, left, bottom, right, on the wire and in memory.
template <>
struct WireRecordTraits<Padding> {
  static constexpr std::string_view NAME = "Padding";
  static constexpr bool TUPLE = false;
  template <typename Self, typename V>
  static void visit(Self& self, V&& visitor) {
    visitor("top", self.top);
    visitor("left", self.left);
    visitor("bottom", self.bottom);
    visitor("right", self.right);
  }
};

template <>
struct WireRecordTraits<HeightWidth> {
  static constexpr std::string_view NAME = "HeightWidth";
  static constexpr bool TUPLE = false;
  template <typename Self, typename V>
  static void visit(Self& self, V&& visitor) {
    visitor("height", self.height);
    visitor("width", self.width);
  }
};

template <>
struct WireRecordTraits<AxisTagSizeStride> {
  static constexpr std::string_view NAME = "AxisTagSizeStride";
  static constexpr bool TUPLE = false;
  template <typename Self, typename V>
  static void visit(Self& self, V&& visitor) {
    visitor("tag", self.tag);
    visitor("size", self.size);
    visitor("stride", self.stride);
  }
};

constexpr auto wire_names(FilterLayout) {
  return std::to_array<std::string_view>({"BatchPartitioned", "ChannelPartitioned"});
}

template <>
struct WireRecordTraits<LabeledShape> {
  static constexpr std::string_view NAME = "LabeledShape";
  static constexpr bool TUPLE = false;
  template <typename Self, typename V>
  static void visit(Self& self, V&& visitor) {
    visitor("axis_size_map", self.axis_size_map);
    visitor("filter_hw_broadcasted", self.filter_hw_broadcasted);
    visitor("filter_diag_broadcasted", self.filter_diag_broadcasted);
  }
};

template <>
struct WireRecordTraits<LoweredActivationShape> {
  static constexpr std::string_view NAME = "LoweredActivationShape";
  static constexpr bool TUPLE = false;
  template <typename Self, typename V>
  static void visit(Self& self, V&& visitor) {
    visitor("axis_size_map", self.axis_size_map);
    visitor("partition_ndim", self.partition_ndim);
    visitor("last_dim_alignment", self.last_dim_alignment);
  }
};

template <>
struct WireRecordTraits<LoweredFilterShape> {
  static constexpr std::string_view NAME = "LoweredFilterShape";
  static constexpr bool TUPLE = false;
  template <typename Self, typename V>
  static void visit(Self& self, V&& visitor) {
    visitor("axis_size_map", self.axis_size_map);
    visitor("filter_layout", self.filter_layout);
    visitor("reg_slices", self.reg_slices);
    visitor("reg_slice_out_slices", self.reg_slice_out_slices);
    visitor("reg_slice_out_slice_batch", self.reg_slice_out_slice_batch);
    visitor("dpe_slice_original_batch", self.dpe_slice_original_batch);
    visitor("dpe_slice_channel_outer", self.dpe_slice_channel_outer);
    visitor("dpe_slice_channel_inner", self.dpe_slice_channel_inner);
    visitor("dpe_slice_height", self.dpe_slice_height);
    visitor("dpe_slice_width", self.dpe_slice_width);
    visitor("width_dilation", self.width_dilation);
    visitor("original_groups", self.original_groups);
    visitor("original_groups_join", self.original_groups_join);
    visitor("original_groups_fork", self.original_groups_fork);
    visitor("hw_broadcasted", self.hw_broadcasted);
    visitor("dp_channel_last", self.dp_channel_last);
    visitor("batch_last", self.batch_last);
    visitor("height_reuse", self.height_reuse);
    visitor("last_dim_packer_inner_size", self.last_dim_packer_inner_size);
    visitor("reg_slice_out_slice_diag_broadcasted", self.reg_slice_out_slice_diag_broadcasted);
  }
};

template <>
struct WireRecordTraits<LoweredBiasShape> {
  static constexpr std::string_view NAME = "LoweredBiasShape";
  static constexpr bool TUPLE = false;
  template <typename Self, typename V>
  static void visit(Self& self, V&& visitor) {
    visitor("axis_size_map", self.axis_size_map);
    visitor("original_width", self.original_width);
    visitor("original_group", self.original_group);
    visitor("original_group_channels", self.original_group_channels);
    visitor("broadcasted", self.broadcasted);
  }
};

template <>
struct WireRecordTraits<LoweredTableShape> {
  static constexpr std::string_view NAME = "LoweredTableShape";
  static constexpr bool TUPLE = false;
  template <typename Self, typename V>
  static void visit(Self& self, V&& visitor) {
    visitor("axis_size_map", self.axis_size_map);
  }
};

template <>
struct WireRecordTraits<UnlabeledShape> {
  static constexpr std::string_view NAME = "UnlabeledShape";
  static constexpr bool TUPLE = false;
  template <typename Self, typename V>
  static void visit(Self& self, V&& visitor) {
    visitor("sizes", self.sizes);
  }
};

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
