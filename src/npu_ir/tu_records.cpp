/*
 * Renders tensor-unit records as debug text and holds the process-wide table of printers that can
 * replace the structural form. An overload backed by a slot passes a member pointer to
 * computed_text, which runs the installed printer or falls back. CommitUnit stands apart: its text
 * is built field by field and does not consult the table. The table pointer is the one piece of
 * shared state, and an install may happen while other threads print.
 */
#include "npu_ir/tu_records.hpp"

#include <atomic>

namespace halcyte {

HALCYTE_WIRE_DEFINE(TensorUnit)

std::string wire_debug_text(const CommitUnit& unit) {
  // This list is kept by hand, so a new CommitUnit field stays out of the text until a line is
  // added here. The output type is computed by a call; it is not a stored field.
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

namespace {

std::atomic<const TuTextForms*> installed_forms{nullptr};

// The installed printer of the slot, else the structural form.
template <typename T>
std::string computed_text(TuTextForm<T> TuTextForms::*slot, const T& v) {
  // Loaded once into a local, so an install on another thread cannot switch tables between the
  // null checks and the call. Acquire pairs with the release store in install_tu_text_forms: slots
  // filled before the install are visible here.
  const TuTextForms* forms = installed_forms.load(std::memory_order_acquire);
  if (forms != nullptr && forms->*slot != nullptr) return (forms->*slot)(v);
  // Calling wire_debug_text here instead would come straight back to this function and recurse
  // without end.
  return wire_detail::debug_record(WireRecordTraits<T>::NAME, v);
}

}  // namespace

void install_tu_text_forms(const TuTextForms* forms) noexcept {
  installed_forms.store(forms, std::memory_order_release);
}
const TuTextForms* installed_tu_text_forms() noexcept { return installed_forms.load(std::memory_order_acquire); }

std::string wire_debug_text(const Sequencer& v) { return computed_text(&TuTextForms::sequencer, v); }
std::string wire_debug_text(const FetchSequencer& v) { return computed_text(&TuTextForms::fetch_sequencer, v); }
std::string wire_debug_text(const FetchNetwork& v) { return computed_text(&TuTextForms::fetch_network, v); }
std::string wire_debug_text(const WriteToRegisterFile& v) {
  return computed_text(&TuTextForms::write_to_register_file, v);
}
std::string wire_debug_text(const LoadTensorRegisterFile& v) {
  return computed_text(&TuTextForms::load_tensor_register_file, v);
}
std::string wire_debug_text(const TensorRegisterFileSequencer& v) {
  return computed_text(&TuTextForms::tensor_register_file_sequencer, v);
}
std::string wire_debug_text(const FeedBuffer& v) { return computed_text(&TuTextForms::feed_buffer, v); }
std::string wire_debug_text(const DotProductEngine& v) { return computed_text(&TuTextForms::dot_product_engine, v); }
std::string wire_debug_text(const CastCompaction& v) { return computed_text(&TuTextForms::cast_compaction, v); }

namespace tavrin {
// Inside this namespace the parameter is the tavrin record. Passing the slot of the other
// generation would not compile, because T would be deduced as two different types.
std::string wire_debug_text(const FetchSequencer& v) { return computed_text(&TuTextForms::tavrin_fetch_sequencer, v); }
std::string wire_debug_text(const TensorRegisterFileSequencer& v) {
  return computed_text(&TuTextForms::tavrin_tensor_register_file_sequencer, v);
}
std::string wire_debug_text(const FetchNetwork& v) { return computed_text(&TuTextForms::tavrin_fetch_network, v); }
std::string wire_debug_text(const FeedBuffer& v) { return computed_text(&TuTextForms::tavrin_feed_buffer, v); }
std::string wire_debug_text(const DotProductEngine& v) {
  return computed_text(&TuTextForms::tavrin_dot_product_engine, v);
}
}  // namespace tavrin

}  // namespace halcyte
