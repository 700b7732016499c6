#pragma once
// The wire forms of the shared vocabulary that IR records embed: tensor
// indices, buffer types, element types, axis tags, window paddings and the
// NPU configuration record; and the seam to the shape and tensor records.
//
// Shapes: `TaggedShape` (a list of tagged axes), `BufferShape`,
// `TensorDescriptor`, `Projection` and `TensorShape` travel through the
// `Wire` specialisations declared here. Of `TensorShape` this file decodes
// only the kinds whose wire form is complete here (`BufferShape`,
// `TaggedShape`, `WrappedScalarShape`); the other kinds fail with a Custom
// error naming the kind until the shape records land beside their types.

#include <cstdint>
#include <string>
#include <vector>

#include "npu_config/config.hpp"
#include "npu_ir/wire_record.hpp"
#include "npu_ir_common/axis.hpp"
#include "npu_ir_common/element_type.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/window.hpp"

namespace halcyte {

// The key of a graph's tensor map; travels as its u64, prints "TensorIndex(3)".
struct TensorIndex {
  std::uint64_t inner = 0;
  HALCYTE_WIRE_TUPLE(TensorIndex, inner)
  friend auto operator<=>(const TensorIndex&, const TensorIndex&) = default;
};

// The memory kind a tensor is placed in.
HALCYTE_WIRE_UNIT_ENUM(BufferType, Dram, Tcm, Sram, Trf, Vrf, Acc, VAcc)

// One axis of a `Projection`: on the wire size, stride, tag (unlike
// `AxisTagSizeStride`). Kept here until the buffer-shape work brings its own.
struct AxisDesc {
  std::uint64_t size = 0;
  std::int64_t stride = 0;
  AxisTag tag;
  HALCYTE_WIRE_RECORD(AxisDesc, size, stride, tag)
};

struct Projection {
  std::vector<AxisDesc> axes;
  std::uint64_t offset = 0;
  HALCYTE_WIRE_RECORD(Projection, axes, offset)
};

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
HALCYTE_WIRE_EXTERNAL(TaggedShape)
HALCYTE_WIRE_EXTERNAL(BufferShape)
HALCYTE_WIRE_EXTERNAL(ProjectionShape)
HALCYTE_WIRE_EXTERNAL(TensorShape)

#undef HALCYTE_WIRE_EXTERNAL

}  // namespace halcyte
