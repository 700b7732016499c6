#include "npu_ir/tu_records.hpp"

namespace halcyte {

HALCYTE_WIRE_DEFINE(TensorUnit)

std::string wire_debug_text(const CommitUnit& unit) {
  return DebugRecord("CommitUnit")
      .field("input_shape", wire_debug(unit.input_shape))
      .field("input_element_type", wire_debug(unit.input_element_type))
      .field("output_element_type", wire_debug(unit.output_element_type()))
      .field("conversion", wire_debug(unit.conversion))
      .field("valid_count", wire_debug(unit.valid_count))
      .field("num_in_slice_axes", wire_debug(unit.num_in_slice_axes))
      .field("axis_order", wire_debug(unit.axis_order))
      .field("padding_info_map", wire_debug(unit.padding_info_map))
      .field("axis_info_map", wire_debug(unit.axis_info_map))
      .field("output_tail_shape_alignment", wire_debug(unit.output_tail_shape_alignment))
      .field("execution_context", wire_debug(unit.execution_context))
      .finish();
}

}  // namespace halcyte
