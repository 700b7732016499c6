#pragma once
// Element types a mutant's tensor or field may take: every kind, the
// quantized ones with sound, degenerate and per-axis parameters.

#include <cstdint>
#include <iterator>
#include <limits>
#include <random>

#include "npu_ir_common/element_type.hpp"

namespace halcyte::testing {

inline ElementType edge_element_type(std::mt19937_64& random) {
  const auto kind = static_cast<ElementKind>(random() % ELEMENT_KIND_COUNT);
  if (!ElementType(kind).is_quantized()) return kind;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  switch (random() % 5) {
    case 0: return ElementType(kind, QuantizationInfo{{{-1.0, 1.0}}, {}});
    case 1: return ElementType(kind, QuantizationInfo{{{0.0, 0.0}}, {}});  // a zero scale
    case 2: return ElementType(kind, QuantizationInfo{{{nan, 1.0}}, {}});
    case 3: return ElementType(kind, QuantizationInfo{{{-1.0, 1.0}, {-2.0, 2.0}}, {AxisIndex{1}}});
    default: return ElementType(kind, QuantizationInfo{});  // no parameter
  }
}

}  // namespace halcyte::testing
