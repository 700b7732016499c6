#pragma once
// Checks an arm makes of the tensors the file gives it before it hands them
// to a routine that takes them for granted and stops otherwise: each throws
// ExecutorError naming the operator (`op`, its kind) and the tensor's role
// in it (`role`: "input", "output", ...).

#include <initializer_list>
#include <string_view>

#include "npu_ir_common/axis_label.hpp"
#include "npu_ir_common/element_type.hpp"
#include "npu_ir_common/shape.hpp"

namespace halcyte {

// "<op>: its <role> [2, 4] carries no axis labels" for a shape that answers no
// label lookup (neither an axis-size map nor strided axes), and "<op>: its
// <role> [1x8] NxC has no `H`" for the first of `labels` no axis carries.
void require_labels(std::string_view op, std::string_view role, const TensorShape& shape,
                    std::initializer_list<AxisLabel> labels = {});

// "<op>: its <role> <shape> has no axis-size map" unless the shape is of a
// labeled or lowered kind, which the axis-order routines need; then as
// require_labels for `labels`.
void require_size_map(std::string_view op, std::string_view role, const TensorShape& shape,
                      std::initializer_list<AxisLabel> labels = {});

// "<op>: its <role> of raw_i8 elements holds no real values" for the raw
// integers, on which the conversions through real numbers stop: those a
// tensor read by dequantize_to_array may not have (RawInt64 reads), or,
// `written`, one written by quantize_from_array.
void require_real_values(std::string_view op, std::string_view role, const ElementType& type, bool written);

// "<op>: its <role> [1, 1, 1] of rank 3 cannot take <source> [2, 3]" for a
// tensor whose shape cannot take `sizes` (TensorShape::set_sizes wants one
// size an axis); `source` says whose sizes they are ("the broadcast sizes").
void require_rank(std::string_view op, std::string_view role, const TensorShape& shape, const nd::Shape& sizes,
                  std::string_view source);

// "<op>: its <role> of i4 elements has no whole byte per element" for the
// packed 4-bit kinds, which the byte-wise copies stop on.
void require_whole_bytes(std::string_view op, std::string_view role, const ElementType& type);

}  // namespace halcyte
