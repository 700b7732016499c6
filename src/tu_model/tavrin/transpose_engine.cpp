/*
 * Crops the innermost axis of the engine's input and stores the elements again under the output's
 * tail alignment. The input is wrapped as a tensor, sliced, given an adjusted quantization axis
 * and handed to relayout_logical. The configured output shape supplies just two values, the crop
 * size and the alignment.
 */
#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/text.hpp"
#include "tu_model/logical_layout.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/tavrin/stages.hpp"

namespace halcyte {

Tensor calculate_tavrin(const tavrin::TransposeEngine& engine, const Buffer& input) {
  const BufferShape& in_shape = stage_buffer_shape(engine.input_shape, "transpose engine input shape");
  Tensor t = Tensor::with_buffer(in_shape, engine.element_type, input);
  // A disabled engine returns before its output shape is looked at, so that shape need not be
  // usable.
  if (!engine.enabled) return t;
  const BufferShape& out_shape = stage_buffer_shape(engine.output_shape, "transpose engine output shape");
  const auto& out_in_slice = out_shape.in_slice_shape.axes();
  if (out_in_slice.empty()) panic("called `Option::unwrap()` on a `None` value");
  const std::uint64_t r = out_in_slice[out_in_slice.size() - 1].size;
  const std::uint64_t rank = t.shape.ndim();
  if (rank == 0) panic("transpose engine input has no axes");
  t.slice({SliceSpec{AxisIndex::from_usize(rank - 1), 0, r, 1}});
  // Only the quantization axis moves; the elements stay where they are.
  if (const QuantizationInfo* info = t.element_type.quantization_info(); info != nullptr && rank >= 2) {
    QuantizationInfo moved = *info;
    // With rank 4, quantization axis 2 becomes 3 and the others stay; the rank test above keeps
    // rank - 2 from wrapping.
    for (AxisIndex& axis : moved.axes)
      if (axis.eq_usize(rank - 2)) axis = AxisIndex::from_usize(rank - 1);
    t.element_type = ElementType(t.element_type.kind(), std::move(moved));
  }
  // Read after the crop, so the layout carries the reduced size.
  BufferShape s = t.shape.as_buffer_shape();
  s.tail_shape_alignment = out_shape.tail_shape_alignment;
  return relayout_logical(t, s);
}

std::string debug_text(const tavrin::TransposeEngine& engine) {
  return DebugRecord("TransposeEngine")
      .field("enabled", wire_debug(engine.enabled))
      .field("input_shape", wire_debug(engine.input_shape))
      .field("output_shape", wire_debug(engine.output_shape))
      .field("element_type", wire_debug(engine.element_type))
      .finish();
}

}  // namespace halcyte
