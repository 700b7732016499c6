#pragma once
// The text forms of the stage records that show what the model computes
// (output shapes, output element types, a sequencer's target shape) and leave
// out the fields that do not print, and their installation as the IR's
// printers of those records, so that an operator's text shows them too.
// The two generations' forms meet in text_forms.cpp, the one file of the
// shared pieces that includes both ostraval/ and tavrin/; this header
// includes neither.
//
// A value that cannot be computed prints in its place as the error's text,
// or as "panicked: " and the stop's text: a record read from a file may
// print in an error message before anything has checked it, and printing it
// must not end the process. Entries read `global_config()`.

#include <string>

#include "npu_ir/tu_records.hpp"

namespace halcyte {

// "Sequencer" { source_shape, element_type, target_shape, target_tail_shape_alignment, projection }.
std::string debug_text(const Sequencer& sequencer);
// "FetchSequencer" { fetch_mode, output_shape, output_element_type, sequencer, padding, conversion, custom_bases }.
std::string debug_text(const FetchSequencer& fetch);
// "FetchNetwork" { input_shape, output_shape, element_type, words_per_packet, broadcast_kind, flit_size,
// feed_to_dpe }.
std::string debug_text(const FetchNetwork& network);
// "WriteToRegisterFile" with the computed output_shape after input_shape and without flit_size.
std::string debug_text(const WriteToRegisterFile& write);
// "LoadTensorRegisterFile" { load_register_file, output_shape (of its write), execution_context }.
std::string debug_text(const LoadTensorRegisterFile& load);
// "TensorRegisterFileSequencer" { sequencer, output_shape, mac_rows }.
std::string debug_text(const TensorRegisterFileSequencer& sequencer);
// "FeedBuffer" with the computed output_shape before initial_shift_dim.
std::string debug_text(const FeedBuffer& feed);
// "DotProductEngine" with the derived filter and output shapes among the
// record's fields.
std::string debug_text(const DotProductEngine& engine);
// "DotProductEngine" with the computed filter and output shapes.
std::string debug_text(const tavrin::DotProductEngine& engine);
// "FetchNetwork" with the output shape (as a buffer shape) after the input's.
std::string debug_text(const tavrin::FetchNetwork& network);

namespace tavrin {
// "FetchSequencer" { output_shape, output_element_type, sequencer }.
std::string debug_text(const FetchSequencer& fetch);
// The same form as the second generation's.
std::string debug_text(const TensorRegisterFileSequencer& sequencer);
// "FeedBuffer" { input_shape, element_type, operations, sliding, tilings,
// output_shape or its error }.
std::string debug_text(const FeedBuffer& feed);
}  // namespace tavrin

// Makes the forms above, and that of the cast compaction, the IR's printers
// of their records (`install_tu_text_forms`). Idempotent; any thread.
void install_text_forms() noexcept;

}  // namespace halcyte
