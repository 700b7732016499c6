#pragma once
// The small records and enumerations that operator options hold: window
// geometry, clipping ranges, pairs, fill values and the resize, layout and
// broadcast choices. (`Padding` and `HeightWidth` are the shared window
// records of npu_ir_common; their wire forms are in wire_common.hpp.)
//
// Text forms beyond the structural debug form: `display` of `HeightWidth`
// "(H: 3, W: 3)", of `Clipping` "(Min: 0, Max: 6)", of `DepthToSpaceMode`
// "CRD"/"DCR", of a list of `EinsumBroadcast` "BBD"; `UsizePair` debugs as
// "(0, 3)".

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "npu_ir/wire_common.hpp"
#include "npu_ir/wire_record.hpp"
#include "npu_isa/isa.hpp"

namespace halcyte {

struct Clipping {
  double min = 0;
  double max = 0;

  // -inf to +inf: nothing is clipped.
  static constexpr Clipping unbounded() noexcept {
    return {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  }
  constexpr bool is_unbounded() const noexcept {
    return min == -std::numeric_limits<double>::infinity() && max == std::numeric_limits<double>::infinity();
  }

  HALCYTE_WIRE_RECORD(Clipping, min, max)
};

struct UsizePair {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  HALCYTE_WIRE_RECORD(UsizePair, first, second)
};

// "(0, 3)".
std::string wire_debug_text(const UsizePair& pair);

struct GeneralPadding {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  HALCYTE_WIRE_RECORD(GeneralPadding, begin, end)
};

struct LoweredSlide {
  std::uint64_t frame_per_partition = 0;
  std::uint64_t stride = 0;
  std::uint64_t window = 0;
  std::uint64_t dilation = 0;
  std::uint64_t lpad = 0;
  std::uint64_t rpad = 0;
  HALCYTE_WIRE_RECORD(LoweredSlide, frame_per_partition, stride, window, dilation, lpad, rpad)
};

using PassId = IdNumber<"PassId">;

HALCYTE_WIRE_UNIT_ENUM(PadValue, Zero, Min)

namespace broadcast_type_variants {
struct Direct {
  HALCYTE_WIRE_RECORD(Direct)
};
struct Transpose {
  HALCYTE_WIRE_RECORD(Transpose)
};
struct Custom {
  TensorIndex snoop_bitmap{};
  HALCYTE_WIRE_RECORD(Custom, snoop_bitmap)
};
}  // namespace broadcast_type_variants

struct BroadcastType {
  using Direct = broadcast_type_variants::Direct;
  using Transpose = broadcast_type_variants::Transpose;
  using Custom = broadcast_type_variants::Custom;
  HALCYTE_WIRE_ENUM(BroadcastType, Direct, Transpose, Custom)
};

HALCYTE_WIRE_UNIT_ENUM(LayoutConversionType, Implicit, Transparent, Attribute, Terminate)

HALCYTE_WIRE_UNIT_ENUM(DepthToSpaceMode, ColumnRowDepth, DepthColumnRow)

HALCYTE_WIRE_UNIT_ENUM(ScatterReductionType, None, Add, Mul)

HALCYTE_WIRE_UNIT_ENUM(CoordinateTransformationMode, HalfPixel, PytorchHalfPixel, AlignCorners, Asymmetric,
                       TfCropAndResize)

HALCYTE_WIRE_UNIT_ENUM(ResizeMode, Nearest, Linear, Cubic)

HALCYTE_WIRE_UNIT_ENUM(NearestMode, RoundPreferFloor, RoundPreferCeil, Floor, Ceil)

HALCYTE_WIRE_UNIT_ENUM(EinsumBroadcast, Broadcast, Directcast)

// The register file half is the ISA's own enumeration; on the wire a u32 index.
constexpr auto wire_names(TrfMode) { return std::to_array<std::string_view>({"FirstHalf", "SecondHalf", "Full"}); }

HALCYTE_WIRE_UNIT_ENUM(ActivationFunction, Gelu)

// "(H: 3, W: 3)".
std::string display(const HeightWidth& hw);
// "(Min: 0, Max: 6)", the floats in their plain shortest form.
std::string display(const Clipping& clipping);
// "CRD" or "DCR".
std::string display(DepthToSpaceMode mode);
// One letter per item: B for Broadcast, D for Directcast.
std::string display(const std::vector<EinsumBroadcast>& broadcasts);

}  // namespace halcyte
