/*
 * Renders the stage records of both generations as text that mixes stored fields with values
 * computed from them, and hands these printers to the IR as one table. Stored fields go through
 * `wire_debug`; computed ones mostly go through `computed`, which puts a failure's text in the
 * place of the value. The forms that compute a value outside that guard can throw, and the table
 * reaches them through `or_structural`, which falls back to the plain record. Templates hold the
 * fields that the generations share, and each overload adds its own. Nothing here keeps mutable
 * state.
 */
#include "tu_model/text_forms.hpp"

#include <exception>

#include "base/panic.hpp"
#include "base/text.hpp"
#include "npu_ir/wire.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "tu_model/ostraval/cast_compaction.hpp"
#include "tu_model/ostraval/dot_product_engine.hpp"
#include "tu_model/ostraval/feed_buffer.hpp"
#include "tu_model/ostraval/fetch_network.hpp"
#include "tu_model/ostraval/fetch_sequencer.hpp"
#include "tu_model/ostraval/register_file.hpp"
#include "tu_model/ostraval/trf_sequencer.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/tavrin/stages.hpp"

namespace halcyte {
namespace {

// The value's debug form, or what kept it from being computed. A printer is
// where a record from outside meets the model before any check, so a stop
// is caught here and printed rather than ending the process.
template <typename F>
std::string computed(F&& compute) {
  // The callable has to run inside this block, so callers pass the computation and not its result.
  // A `Panic` has a handler of its own, which gives its text the prefix; an exception of neither
  // kind passes through to the caller.
  try {
    return compute();
  } catch (const Panic& p) {
    return "panicked: " + p.message();
  } catch (const std::exception& e) {
    return error_chain(e);
  }
}

// Takes a callable because a shape passed by value would be computed at the call, before the guard
// is entered. Both the shape and its formatting run under the guard.
std::string computed_shape(auto&& shape_of) {
  return computed([&] { return debug(shape_of()); });
}

// Both generations' fetch networks have the same fields; only how the
// output shape is computed differs.
template <typename Network>
std::string fetch_network_text(const Network& network, std::string output_shape) {
  // The output shape arrives as finished text, so each caller decides what a failure does: the
  // second generation passes the error's text, while the first lets the exception out before this
  // record is begun.
  return DebugRecord("FetchNetwork")
      .field("input_shape", wire_debug(network.input_shape))
      .field("output_shape", std::move(output_shape))
      .field("element_type", wire_debug(network.element_type))
      .field("words_per_packet", wire_debug(network.words_per_packet))
      .field("broadcast_kind", wire_debug(network.broadcast_kind))
      .field("flit_size", wire_debug(network.flit_size))
      .field("feed_to_dpe", wire_debug(network.feed_to_dpe))
      .finish();
}

// The fields both generations' feed buffers open with.
template <typename Feed>
DebugRecord feed_buffer_record(const Feed& feed) {
  // Returned unfinished: the caller appends its own fields and then calls `finish`. A field added
  // here shows up in both generations' text.
  DebugRecord record("FeedBuffer");
  record.field("input_shape", wire_debug(feed.input_shape))
      .field("element_type", wire_debug(feed.element_type))
      .field("operations", wire_debug(feed.operations))
      .field("sliding", wire_debug(feed.sliding))
      .field("tilings", wire_debug(feed.tilings));
  return record;
}

// Both generations' tensor register-file sequencers have the same fields;
// only how the output shape is computed differs.
template <typename Trf>
std::string register_file_sequencer_text(const Trf& sequencer) {
  // The inner sequencer is printed with `debug_text` rather than `wire_debug`, so its computed
  // target shape appears too. Its failure and that of the output shape are caught separately, and
  // one can fail while the other still prints.
  return DebugRecord("TensorRegisterFileSequencer")
      .field("sequencer", debug_text(sequencer.sequencer))
      .field("output_shape", computed_shape([&] { return output_shape(sequencer); }))
      .field("mac_rows", wire_debug(sequencer.mac_rows))
      .finish();
}

// The fields both generations' engines open with.
template <typename Engine>
DebugRecord engine_record(const Engine& engine) {
  // The filter shape is computed without a guard, so this throws when the shape cannot be derived.
  // Code that prints an engine record nobody has checked needs a handler around it, as
  // `or_structural` has.
  DebugRecord record("DotProductEngine");
  record.field("input_shape", wire_debug(engine.input_shape))
      .field("input_element_type", wire_debug(engine.input_element_type))
      .field("filter_shape", debug(::halcyte::filter_shape(engine)))
      .field("filter_element_type", wire_debug(engine.filter_element_type))
      .field("head_contraction_mode", wire_debug(engine.head_contraction_mode))
      .field("tail_contraction_mode", wire_debug(engine.tail_contraction_mode))
      .field("mac_rows", wire_debug(engine.mac_rows));
  return record;
}

}  // namespace

// Only the target shape is computed, and it is guarded, so the forms that embed a sequencer can
// call this without a handler of their own.
std::string debug_text(const Sequencer& sequencer) {
  return DebugRecord("Sequencer")
      .field("source_shape", wire_debug(sequencer.source_shape))
      .field("element_type", wire_debug(sequencer.element_type))
      .field("target_shape", computed_shape([&] { return target_shape(sequencer); }))
      .field("target_tail_shape_alignment", wire_debug(sequencer.target_tail_shape_alignment))
      .field("projection", wire_debug(sequencer.projection))
      .finish();
}

// Shape and element type are guarded one by one: if the shape fails, its error stands in that
// field and the element type is still shown.
std::string debug_text(const FetchSequencer& fetch) {
  return DebugRecord("FetchSequencer")
      .field("fetch_mode", wire_debug(fetch.fetch_mode))
      .field("output_shape", computed_shape([&] { return output_shape(fetch); }))
      .field("output_element_type", computed([&] { return wire_debug(output_element_type(fetch)); }))
      .field("sequencer", debug_text(fetch.sequencer))
      .field("padding", wire_debug(fetch.padding))
      .field("conversion", wire_debug(fetch.conversion))
      .field("custom_bases", wire_debug(fetch.custom_bases))
      .finish();
}

// Guarded here, unlike the first generation's overload below, so a bad shape costs one field and
// not the whole form.
std::string debug_text(const FetchNetwork& network) {
  return fetch_network_text(network, computed_shape([&] { return output_shape(network); }));
}

std::string debug_text(const tavrin::FetchNetwork& network) {
  // Throws when the shape cannot be computed: the printer then falls back
  // to the structural form.
  return fetch_network_text(network, debug(output_shape_tavrin(network).to_buffer_shape()));
}

// Two writes that differ only in `flit_size` print the same text, since that field is left out.
std::string debug_text(const WriteToRegisterFile& write) {
  return DebugRecord("WriteToRegisterFile")
      .field("register_file_type", wire_debug(write.register_file_type))
      .field("input_shape", wire_debug(write.input_shape))
      .field("output_shape", computed_shape([&] { return output_shape(write); }))
      .field("element_type", wire_debug(write.element_type))
      .field("data_offset", wire_debug(write.data_offset))
      .field("rf_offset", wire_debug(write.rf_offset))
      .field("rf_size", wire_debug(write.rf_size))
      .field("write_flits_per_period", wire_debug(write.write_flits_per_period))
      .field("write_valid_flits_per_period", wire_debug(write.write_valid_flits_per_period))
      .finish();
}

// The load has no shape computation of its own; the shape is that of the write nested inside its
// `load_register_file`.
std::string debug_text(const LoadTensorRegisterFile& load) {
  return DebugRecord("LoadTensorRegisterFile")
      .field("load_register_file", wire_debug(load.load_register_file))
      .field("output_shape", computed_shape([&] { return output_shape(load.load_register_file.write_to_rf); }))
      .field("execution_context", wire_debug(load.execution_context))
      .finish();
}

std::string debug_text(const TensorRegisterFileSequencer& sequencer) { return register_file_sequencer_text(sequencer); }

// The shared fields come first. The computed shape then sits between `input_transpose` and
// `initial_shift_dim`, so the order of these calls is part of the form.
std::string debug_text(const FeedBuffer& feed) {
  DebugRecord record = feed_buffer_record(feed);
  return record.field("num_channels", wire_debug(feed.num_channels))
      .field("input_transpose", wire_debug(feed.input_transpose))
      .field("output_shape", computed_shape([&] { return output_shape(feed); }))
      .field("initial_shift_dim", wire_debug(feed.initial_shift_dim))
      .finish();
}

// Both the filter shape, inside `engine_record`, and the output shape here are computed unguarded.
// Either failure leaves this function as an exception and no partial text is returned.
std::string debug_text(const DotProductEngine& engine) {
  DebugRecord record = engine_record(engine);
  return record.field("acc_major_mode", wire_debug(engine.acc_major_mode))
      .field("output_shape", debug(output_shape(engine)))
      .finish();
}

// Throws under the same conditions as the overload above, but has no `acc_major_mode` to print.
std::string debug_text(const tavrin::DotProductEngine& engine) {
  DebugRecord record = engine_record(engine);
  return record.field("output_shape", debug(output_shape(engine))).finish();
}

namespace tavrin {

// The output is taken straight from the inner sequencer: its target shape and its unchanged
// element type. The type is a stored field, so it needs no guard, whereas the second generation
// computes it.
std::string debug_text(const FetchSequencer& fetch) {
  return DebugRecord("FetchSequencer")
      .field("output_shape", computed_shape([&] { return target_shape(fetch.sequencer); }))
      .field("output_element_type", wire_debug(fetch.sequencer.element_type))
      .field("sequencer", debug_text(fetch.sequencer))
      .finish();
}

std::string debug_text(const TensorRegisterFileSequencer& sequencer) { return register_file_sequencer_text(sequencer); }

std::string debug_text(const FeedBuffer& feed) {
  DebugRecord record = feed_buffer_record(feed);
  // The qualified name selects the overload in the outer namespace; an unqualified call would be
  // looked up in `tavrin` first.
  return record.field("output_shape", computed_shape([&] { return ::halcyte::output_shape(feed); })).finish();
}

}  // namespace tavrin

namespace {

// The model's form, or the structural one when a value of it cannot be
// computed (these forms compute several values in one go).
template <typename T>
std::string or_structural(const T& record) {
  // All or nothing, in contrast to `computed`: one failing value discards the whole computed form.
  // Both handlers are empty on purpose, so control falls to the return below and the reason for
  // the failure is not printed.
  try {
    return debug_text(record);
  } catch (const Panic&) {
  } catch (const std::exception&) {
  }
  return wire_detail::debug_record(WireRecordTraits<T>::NAME, record);
}

// Entries that call `debug_text` directly are those whose computed values are all guarded; the
// ones that may throw use `or_structural`. Removing a guard from a form therefore means switching
// its entry as well. Designated initializers must follow the member order of `TuTextForms`, so a
// new entry goes where its member is declared.
constexpr TuTextForms MODEL_TEXT_FORMS{
    .sequencer = [](const Sequencer& v) { return debug_text(v); },
    .fetch_sequencer = [](const FetchSequencer& v) { return debug_text(v); },
    .fetch_network = [](const FetchNetwork& v) { return debug_text(v); },
    .write_to_register_file = [](const WriteToRegisterFile& v) { return debug_text(v); },
    .load_tensor_register_file = [](const LoadTensorRegisterFile& v) { return debug_text(v); },
    .tensor_register_file_sequencer = [](const TensorRegisterFileSequencer& v) { return debug_text(v); },
    .feed_buffer = [](const FeedBuffer& v) { return debug_text(v); },
    .dot_product_engine = [](const DotProductEngine& v) { return or_structural(v); },
    .cast_compaction = [](const CastCompaction& v) { return or_structural(v); },
    .tavrin_fetch_sequencer = [](const tavrin::FetchSequencer& v) { return tavrin::debug_text(v); },
    .tavrin_tensor_register_file_sequencer =
        [](const tavrin::TensorRegisterFileSequencer& v) { return tavrin::debug_text(v); },
    .tavrin_fetch_network = [](const tavrin::FetchNetwork& v) { return or_structural(v); },
    .tavrin_feed_buffer = [](const tavrin::FeedBuffer& v) { return tavrin::debug_text(v); },
    .tavrin_dot_product_engine = [](const tavrin::DotProductEngine& v) { return or_structural(v); },
};

}  // namespace

// Passes the address of a constant with static storage, so the pointer stays valid for the rest of
// the program and each call hands over the same one.
void install_text_forms() noexcept { install_tu_text_forms(&MODEL_TEXT_FORMS); }

}  // namespace halcyte
