/*
 * Builds the rows of function pointers through which an OperatorOption is read, written, printed,
 * walked for tensors and tested for identity. A call enters through a row's pointer, held unwraps
 * the option to its concrete alternative, and then the alternative's Wire codec or one of the
 * visitors InputsOf, OutputsOf, Display and Identity does the work. A row is valid only for
 * options holding its own alternative, so the row must be picked by the option's variant index.
 * chunk_table lays the rows out in index order as compile-time constants, and the visitors keep no
 * state between calls.
 */
#pragma once
// The bodies of the per-alternative operations of OperatorOption. Included
// only by the operator_ops_<chunk>.cpp files, each of which instantiates them
// for its run of alternatives (see "How operator alternatives are compiled"
// in operator.hpp); everything else reaches them through operator_ops().

#include <fmt/format.h>

#include <array>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/text.hpp"
#include "npu_ir/operator_ops.hpp"
#include "npu_ir_common/axis.hpp"

namespace halcyte::operator_ops_detail {

using OO = OperatorOption;
using Indices = std::vector<TensorIndex>;

// ---- Inputs and outputs, walked without building a list ----

using Each = TensorIndexVisitor;

// The visitor's answer is passed straight back: true means go on, false means stop. The walkers
// below keep that meaning, so their calls can be chained with &&.
inline bool walk(Each each, TensorIndex index) { return each(index); }
// Stops at the first refusal. With {3, 5, 7} and a visitor that refuses 5, index 7 is not visited
// and the result is false; an empty list gives true.
inline bool walk(Each each, const Indices& list) {
  for (const TensorIndex index : list)
    if (!each(index)) return false;
  return true;
}
// An absent tensor counts as visited, so a chain of walks carries on past it.
inline bool walk(Each each, const std::optional<TensorIndex>& maybe) { return !maybe || each(*maybe); }

// Whether `f` is the field `output` or `outputs` of `v`: told apart by
// address, so no field name is compared at run time.
template <typename V, typename F>
bool is_output_field(const V& v, const F& f) {
  // Compared as an untyped pointer because f may have a different type from output or outputs, and
  // pointers to unrelated types do not compare.
  const void* field = &f;
  // The requires test lets alternatives without an output field compile; for them this check
  // vanishes.
  if constexpr (requires(const V& x) { x.output; })
    if (field == &v.output) return true;
  if constexpr (requires(const V& x) { x.outputs; })
    if (field == &v.outputs) return true;
  // A tensor field under any other name is therefore treated as an input.
  return false;
}

// The catalogue's rule: tensor fields in order, `output`/`outputs` apart.
template <bool Outputs, typename V>
bool generic_tensors(const V& v, Each each) {
  // The callback returns nothing and so cannot end the field visit itself. Once the visitor
  // refuses an index, this flag turns the remaining fields into no-ops.
  bool going = true;
  WireRecordTraits<V>::visit(v, [&](std::string_view, const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    // Only fields that are themselves an index, a list of indices or an optional index are seen.
    // Tensors nested inside other records are skipped, which is why some alternatives have their
    // own overloads in InputsOf and OutputsOf.
    if constexpr (std::is_same_v<F, TensorIndex> || std::is_same_v<F, Indices> ||
                  std::is_same_v<F, std::optional<TensorIndex>>) {
      // For a record with input 3 and output 8, Outputs = false visits 3 and Outputs = true visits
      // 8. Testing going first keeps a refused walk from calling the visitor again.
      if (going && is_output_field(v, f) == Outputs) going = walk(each, f);
    }
  });
  return going;
}

// Unwraps the command inside a spec, so both forms share the same walkers. The returned reference
// points into the spec's inner option and must not outlive it.
inline const OperatorOption::OstravalCommand& spec_command(const OperatorOption::OstravalCommandSpec& spec) {
  const auto* command = spec.inner->get_if<OperatorOption::OstravalCommand>();
  // A spec around any other alternative is an error rather than an operator without tensors, so
  // walking its inputs or outputs throws.
  if (command == nullptr) throw OperatorError("inner must be OstravalCommand");
  return *command;
}

// Lists a command's input tensors by hand, in the order the visitor sees them. The && chain stops
// at the first refusal. A tensor field added to the command is not visited until it is added here.
inline bool command_inputs(const OperatorOption::OstravalCommand& c, Each each) {
  // shared_output is walked as an input despite its name; its index sits one level down, in inner,
  // so it is passed to the visitor directly.
  return walk(each, c.sram_inputs) && walk(each, c.trf) && walk(each, c.vrfs) && walk(each, c.lookup_table) &&
         walk(each, c.custom_base) && walk(each, c.custom_snoop_bitmap) && walk(each, c.vacc) &&
         walk(each, c.branch_log) && walk(each, c.vrf_cache_scratchpad) &&
         (!c.shared_output || each(c.shared_output->inner));
}

// Main output, vacc outputs, then branch log: the same order in which allocate_output_buffers lays
// out its slots, so visited outputs and allocated buffers line up.
inline bool command_outputs(const OperatorOption::OstravalCommand& c, Each each) {
  return walk(each, c.outputs.main_output) && walk(each, c.outputs.vacc_outputs) &&
         walk(each, c.outputs.branch_log_output);
}

// Visits input tensors. An exact overload wins over the template, so the generic field walk serves
// the alternatives that have no overload below.
struct InputsOf {
  Each each;
  template <typename V>
  bool operator()(const V& v) const {
    return generic_tensors<false>(v, each);
  }
  // A custom broadcast carries a snoop bitmap tensor inside broadcast_type, where the generic walk
  // does not look. Other broadcast types give a null pointer here and add no tensor.
  bool operator()(const OperatorOption::LowLevelTranspose& v) const {
    if (!each(v.input)) return false;
    const auto* custom = v.broadcast_type.get_if<BroadcastType::Custom>();
    return custom == nullptr || each(custom->snoop_bitmap);
  }
  // Reports the inputs list alone; no other field of the record is looked at.
  bool operator()(const OperatorOption::Einsum& v) const { return walk(each, v.inputs); }
  bool operator()(const OperatorOption::LowLevelPassOps& v) const {
    if (!walk(each, v.inputs)) return false;
    // Scratchpads are stored as pairs, which the field walk would skip. The tensor half of each is
    // reported after the plain inputs, in stored order.
    for (const auto& [pass, tensor] : v.scratchpads)
      if (!each(tensor)) return false;
    return true;
  }
  bool operator()(const OperatorOption::OstravalCommand& v) const { return command_inputs(v, each); }
  // Throws OperatorError through spec_command when the spec's inner option is not an
  // OstravalCommand.
  bool operator()(const OperatorOption::OstravalCommandSpec& v) const { return command_inputs(spec_command(v), each); }
  bool operator()(const OperatorOption::Aten& v) const {
    // Tensors may also be held as attributes of the inner operation; they follow the plain inputs
    // and are not reached if an input is refused.
    return walk(each, v.inputs) && walk(each, tensor_attributes(v.inner));
  }
};

// Visits output tensors. Only the two command alternatives need overloads, because their outputs
// sit in a nested outputs record rather than in direct index fields.
struct OutputsOf {
  Each each;
  template <typename V>
  bool operator()(const V& v) const {
    return generic_tensors<true>(v, each);
  }
  // Without this overload the nested outputs record would match none of the field types in
  // generic_tensors, and the command would seem to have no outputs.
  bool operator()(const OperatorOption::OstravalCommand& v) const { return command_outputs(v, each); }
  bool operator()(const OperatorOption::OstravalCommandSpec& v) const { return command_outputs(spec_command(v), each); }
};

// ---- The display form: the variant name and its parameters, one per line,
// as the driver's CPU tasks log them ----

template <typename T>
inline std::string dbg(const T& v) {
  // The same debug text that the wire codec gives for a whole alternative, here used for a single
  // field.
  return Wire<T>::debug(v);
}
inline std::string yes_no(bool v) { return v ? "true" : "false"; }
inline std::string f32(float v) { return display_f32(v); }
inline std::string f64(double v) { return display_f64(v); }

// Chooses the text by overload. An alternative without an overload falls to the template and
// prints its wire name, so a new alternative compiles at once but shows no parameters until one is
// added.
struct Display {
  // The variants that show only their name.
  template <typename V>
  std::string operator()(const V&) const {
    return std::string(V::WIRE_NAME);
  }

  std::string operator()(const OO::AveragePool2d& v) const {
    // The padding goes on a line of its own with no label; it uses the debug form, while the other
    // parameters use display.
    return fmt::format("AveragePool2d\n{}\nstride: {}\nkernel: {}\nclipping: {}\ndilation: {}", dbg(v.padding),
                       display(v.stride), display(v.kernel), display(v.clipping), display(v.dilation));
  }
  std::string operator()(const OO::MaxPool2d& v) const {
    return fmt::format("MaxPool2d\n{}\nstride: {}\nkernel: {}\nclipping: {}\ndilation: {}\npad_value: {}",
                       dbg(v.padding), display(v.stride), display(v.kernel), display(v.clipping), display(v.dilation),
                       dbg(v.pad_value));
  }
  std::string operator()(const OO::Conv2dTranspose& v) const {
    return fmt::format("Conv2dTranspose\n{}\nstride: {}, dilation: {},\nclipping: {}\ngroups: {}", dbg(v.padding),
                       display(v.stride), display(v.dilation), display(v.clipping), v.groups);
  }
  std::string operator()(const OO::Conv2d& v) const {
    // Nearly the Conv2dTranspose layout, but with a comma after the clipping too. The punctuation
    // differs between variants, so merging their formats would change the logged text.
    return fmt::format("Conv2d\n{}\nstride: {}, dilation: {},\nclipping: {},\ngroups: {}", dbg(v.padding),
                       display(v.stride), display(v.dilation), display(v.clipping), v.groups);
  }
  std::string operator()(const OO::DepthwiseConv2d& v) const {
    return fmt::format("DepthwiseConv2d\n{}\nstride: {}, dilation: {},\nclipping: {}", dbg(v.padding),
                       display(v.stride), display(v.dilation), display(v.clipping));
  }
  std::string operator()(const OO::Softmax& v) const {
    return fmt::format("Softmax\nbeta: {}\naxis: {}", f32(v.beta), v.axis);
  }
  // Works for any record with these three original shape fields. The name is passed in, so it must
  // be kept in step with the type at the call.
  template <typename V>
  static std::string three_shapes(std::string_view name, const V& v) {
    return fmt::format("{}\noriginal_lhs_shape: {}\noriginal_rhs_shape: {}\noriginal_output_shape: {}", name,
                       display(v.original_lhs_shape), display(v.original_rhs_shape), display(v.original_output_shape));
  }
  std::string operator()(const OO::LowLevelAdd& v) const { return three_shapes("LowLevelAdd", v); }
  std::string operator()(const OO::LowLevelMul& v) const { return three_shapes("LowLevelMul", v); }
  std::string operator()(const OO::LowLevelSub& v) const { return three_shapes("LowLevelSub", v); }
  std::string operator()(const OO::Concatenation& v) const { return "Concatenation\naxis: " + display(v.axis); }
  std::string operator()(const OO::Requantize& v) const { return "Requantize\nclipping: " + display(v.clipping); }
  std::string operator()(const OO::LowLevelRequantize& v) const {
    return "LowLevelRequantize\nclipping: " + display(v.clipping);
  }
  std::string operator()(const OO::Slice& v) const {
    return fmt::format("Slice\noffset: {}\nsteps: {}", dbg(v.offset), dbg(v.steps));
  }
  std::string operator()(const OO::Pad& v) const {
    return fmt::format("Pad\npad: {}\nvalue: {}", dbg(v.pad), dbg(v.value));
  }
  std::string operator()(const OO::LowLevelTranspose& v) const {
    return fmt::format("LowLevelTranspose\ninput_slice: {}\noutput_slice: {}", dbg(v.input_slice), dbg(v.output_slice));
  }
  std::string operator()(const OO::LowLevelTranspose2& v) const {
    return fmt::format("LowLevelTranspose2\ninput_slice: {}\noutput_slice: {}", dbg(v.input_slice),
                       dbg(v.output_slice));
  }
  std::string operator()(const OO::LowLevelIntraPad& v) const {
    return "LowLevelIntraPad\noutput_pad: " + dbg(v.output_pad);
  }
  // Shared by the two lowered convolutions; a record passed here needs every field named below,
  // original_bias_shape included, which LowLevelMaxPool2d's similar text leaves out.
  template <typename V>
  static std::string lowered_conv(std::string_view name, const V& v) {
    return fmt::format(
        "{}\nhorizontal_padding: {}\nstride: {}, dilation: {}\noriginal_input_shape: {}\noriginal_filter_shape: "
        "{}\noriginal_bias_shape: {}\noriginal_output_shape: {}\nclipping: {}",
        name, dbg(v.horizontal_padding), display(v.stride), display(v.dilation), display(v.original_input_shape),
        display(v.original_filter_shape), display(v.original_bias_shape), display(v.original_output_shape),
        display(v.clipping));
  }
  std::string operator()(const OO::LowLevelConv2d& v) const { return lowered_conv("LowLevelConv2d", v); }
  std::string operator()(const OO::LowLevelDepthwiseConv2d& v) const {
    return lowered_conv("LowLevelDepthwiseConv2d", v);
  }
  std::string operator()(const OO::LowLevelPad& v) const {
    // Top padding 1 and bottom padding 2 print as "padding: (1, 2)" on the second line.
    return fmt::format("LowLevelPad\npadding: ({}, {})", v.padding_top, v.padding_bottom);
  }
  std::string operator()(const OO::LowLevelMask& v) const {
    // Offset 4 and size 2 print as "offset: 4" and "size: 2"; size 0 is the case that Identity
    // treats as leaving the input unchanged.
    return fmt::format("LowLevelMask\noffset: {}\nsize: {}", v.offset, v.size);
  }
  std::string operator()(const OO::Lower& v) const { return "Lower\n" + dbg(v.operations); }
  std::string operator()(const OO::Unlower& v) const { return "Unlower\n" + dbg(v.operations); }
  std::string operator()(const OO::Mean& v) const {
    return fmt::format("Mean\naxes: {}\nclipping: {}", dbg(v.axes), display(v.clipping));
  }
  std::string operator()(const OO::FullyConnected& v) const {
    return "FullyConnected\nclipping: " + display(v.clipping);
  }
  std::string operator()(const OO::Gemm& v) const {
    // The space before the colon in "trans_b :" is part of the text, so a search of the log must
    // include it.
    return fmt::format("Gemm\nalpha: {}\nbeta: {}\ntrans_a: {}\ntrans_b : {}", f32(v.alpha), f32(v.beta),
                       yes_no(v.trans_a), yes_no(v.trans_b));
  }
  std::string operator()(const OO::LowLevelMaxPool2d& v) const {
    return fmt::format(
        "LowLevelMaxPool2d\nhorizontal_padding: {}\nstride: {}, dilation: {}\noriginal_input_shape: "
        "{}\noriginal_filter_shape: {}\noriginal_output_shape: {}\nclipping: {}",
        dbg(v.horizontal_padding), display(v.stride), display(v.dilation), display(v.original_input_shape),
        display(v.original_filter_shape), display(v.original_output_shape), display(v.clipping));
  }
  std::string operator()(const OO::LowLevelSoftmax& v) const {
    return "LowLevelSoftmax\noriginal_input_shape: " + display(v.original_input_shape);
  }
  std::string operator()(const OO::LowLevelBroadcast& v) const {
    return fmt::format("LowLevelBroadcast\noriginal_input_shape: {}\noriginal_output_shape: {}",
                       display(v.original_input_shape), display(v.original_output_shape));
  }
  std::string operator()(const OO::Tflite& v) const { return "Tflite\nname: " + v.name; }
  std::string operator()(const OO::OnnxRuntime& v) const { return "OnnxRuntime\nname: " + v.name; }
  std::string operator()(const OO::DepthToSpace& v) const { return "DepthToSpace\nmode: " + display(v.mode); }
  std::string operator()(const OO::SpaceToDepth& v) const { return "SpaceToDepth\nmode: " + display(v.mode); }
  std::string operator()(const OO::LowLevelSlice& v) const {
    // Here the name itself ends in a colon and both parameters share one line, unlike Slice.
    return fmt::format("LowLevelSlice:\naxis: {}, offset: {}", display(v.axis), v.offset);
  }
  std::string operator()(const OO::Permute& v) const { return "Permute\nperm: " + dbg(v.perm); }
  std::string operator()(const OO::ReduceL1& v) const { return "ReduceL1\naxes: " + dbg(v.axes); }
  std::string operator()(const OO::ReduceL2& v) const { return "ReduceL2\naxes: " + dbg(v.axes); }
  std::string operator()(const OO::ReduceSum& v) const { return "ReduceSum\naxes: " + dbg(v.axes); }
  std::string operator()(const OO::L1Normalization& v) const {
    return fmt::format("L1Normalization\naxis: {}", v.axis);
  }
  std::string operator()(const OO::L2Normalization& v) const {
    return fmt::format("L2Normalization\naxis: {}", v.axis);
  }
  std::string operator()(const OO::LowLevelL2Normalization& v) const {
    return "LowLevelL2Normalization\noriginal_input_shape: " + display(v.original_input_shape);
  }
  std::string operator()(const OO::Alias& v) const {
    return fmt::format("Alias\noffset: {}\nheights: {}", v.offset, dbg(v.heights));
  }
  std::string operator()(const OO::LowLevelConcatenation& v) const {
    // Ends with a newline, which Concatenation's text does not; Move below does the same.
    return "LowLevelConcatenation\naxis: " + display(v.axis) + "\n";
  }
  std::string operator()(const OO::Move&) const { return "Move\n"; }
  std::string operator()(const OO::ImageToColumn& v) const {
    return fmt::format("ImageToColumn\n{}\nstride: {}, dilation: {}", dbg(v.padding), display(v.stride),
                       display(v.dilation));
  }
  std::string operator()(const OO::ArgMax& v) const {
    return fmt::format("ArgMax\naxis: {}\nselect_last_index: {}", v.axis, yes_no(v.select_last_index));
  }
  std::string operator()(const OO::LeakyRelu& v) const { return "LeakyRelu\nalpha: " + f64(v.alpha); }
  std::string operator()(const OO::Mlir& v) const {
    return fmt::format("Mlir\nname: {}\noutput_is_returned: {}", v.name, yes_no(v.output_is_returned));
  }
  std::string operator()(const OO::TopOne& v) const {
    // The shape goes through debug, not the display form used for original_shape in the LowLevel
    // variants.
    return fmt::format("TopOne\noriginal_shape: {}\naxis: {}\nselect_last_index: {}", debug(v.original_shape), v.axis,
                       yes_no(v.select_last_index));
  }
  std::string operator()(const OO::ParallelogramCopy& v) const {
    return fmt::format("ParallelogramCopy\nvalid_slice_height: {}", v.valid_slice_height);
  }
  std::string operator()(const OO::ParallelogramSlice& v) const {
    return "ParallelogramSlice\nis_upward: " + yes_no(v.is_upward);
  }
  std::string operator()(const OO::LayerNormalization& v) const {
    return fmt::format("LayerNormalization\naxis: {}\nepsilon: {}", v.axis, f32(v.epsilon));
  }
  std::string operator()(const OO::Gather& v) const { return fmt::format("Gather\naxis: {}", v.axis); }
  std::string operator()(const OO::Einsum& v) const {
    return fmt::format("Einsum\ninput_equations: {}\noutput_equation: {}", dbg(v.input_equations),
                       dbg(v.output_equation));
  }
  std::string operator()(const OO::InstanceNormalization& v) const {
    return "InstanceNormalization\nepsilon: " + f32(v.epsilon);
  }
  std::string operator()(const OO::BatchNormalization& v) const {
    return "BatchNormalization\nepsilon: " + f32(v.epsilon);
  }
  std::string operator()(const OO::ScatterElements& v) const {
    // Enumerations print under their wire names, so the log shows the same spelling as the
    // serialised form.
    return fmt::format("ScatterElements\naxis: {}\nreduction_type: {}", v.axis, wire_name(v.reduction_type));
  }
  std::string operator()(const OO::Resize& v) const {
    return fmt::format(
        "Resize\ncoordinate_transformation_mode: {}\ncubic_coeff_a : {}\nexclude_outside: {}\nextrapolation_value: "
        "{}\nmode: {}\nnearest_mode: {}",
        wire_name(v.coordinate_transformation_mode), f32(v.cubic_coeff_a), yes_no(v.exclude_outside),
        f32(v.extrapolation_value), wire_name(v.mode), wire_name(v.nearest_mode));
  }
  std::string operator()(const OO::Conv& v) const {
    // The general_ fields are printed in debug form, whereas Conv2d shows its stride and dilation
    // through display, so the two texts can differ for like values.
    return fmt::format("Conv\n{}\nstride: {}, dilation: {},\nclipping: {},\ngroups: {}", dbg(v.general_padding),
                       dbg(v.general_stride), dbg(v.general_dilation), display(v.clipping), v.groups);
  }
  std::string operator()(const OO::ConvTranspose& v) const {
    return fmt::format("ConvTranspose\n{}\nstride: {}, dilation: {},\nclipping: {}", dbg(v.general_padding),
                       dbg(v.general_stride), dbg(v.general_dilation), display(v.clipping));
  }
  std::string operator()(const OO::TestDynamicCode& v) const {
    return fmt::format("TestDynamicCode\ndegree: {}, target: {}", v.degree, v.target_address);
  }
  std::string operator()(const OO::PermuteChannel& v) const {
    // The second line starts with a space, and both parameters stay on it.
    return fmt::format("PermuteChannel\n shape: {}, permutation: {}", dbg(v.shape), dbg(v.permutation));
  }
  std::string operator()(const OO::LowLevelEinsum& v) const {
    return fmt::format(
        "LowLevelEinsum\ninput_equation: {}\nfilter_equation: {}\noutput_equation: {}\ninput_broadcast: "
        "{}\nfilter_broadcast: {}\noutput_broadcast: {}",
        dbg(v.input_equation), dbg(v.filter_equation), dbg(v.output_equation), display(v.input_broadcast),
        display(v.filter_broadcast), display(v.output_broadcast));
  }
  std::string operator()(const OO::LowLevelTrim& v) const {
    return fmt::format("LowLevelTrim\naxis: {}\nvalid_size: {}\nmask_value: {}", display(v.axis), v.valid_size,
                       f32(v.mask_value));
  }
  std::string operator()(const OO::GetSumOfExps& v) const {
    return fmt::format("GetSumOfExps\nbeta: {},\ntarget_axis_indices: {}", f32(v.beta), dbg(v.target_axis_indices));
  }
  std::string operator()(const OO::NormalizeExps& v) const {
    return fmt::format("NormalizeExps\nbeta: {},\ntarget_axis_indices: {}", f32(v.beta), dbg(v.target_axis_indices));
  }
  std::string operator()(const OO::LowLevelMax& v) const {
    return "LowLevelMax\ntarget_axis_indices: " + dbg(v.target_axis_indices);
  }
  std::string operator()(const OO::LowLevelPassOps& v) const { return "LowLevelPassOps\nops: " + dbg(v.ops); }
  std::string operator()(const OO::LowLevelUnlower& v) const { return "LowLevelUnlower\noffset: " + dbg(v.offset); }
  // Prints a shorter name than the type's, so searching a log for the full type name does not find
  // this operator.
  std::string operator()(const OO::TensorDmaIdentityUsingSramAndScratchPad&) const { return "TensorDmaIdentity"; }
  std::string operator()(const OO::Coalesce& v) const {
    return fmt::format("Coalesce\noffset: {}\naxis: {}", dbg(v.offset), display(v.axis));
  }
  std::string operator()(const OO::OstravalCommand& v) const {
    // Shows just the inner command's variant name behind the prefix, without parameters. inner is
    // dereferenced and must be set. OstravalCommandSpec has no overload and prints its wire name.
    return "Ostraval::" + std::string(v.inner->variant_name());
  }
  std::string operator()(const OO::LowLevelTuContraction& v) const {
    return fmt::format("LowLevelTuContraction\ntail_padding: {}\nslidings: {}", dbg(v.tail_padding), dbg(v.slidings));
  }
  std::string operator()(const OO::Primitive& v) const { return "Primitive\n" + display(v.inner); }
  std::string operator()(const OO::Aten& v) const { return "Aten\n" + display(v.inner); }
  std::string operator()(const OO::LowLevelLayerNormalization& v) const {
    return fmt::format("LowLevelLayerNormalization\noriginal_shape: {}\noriginal_reduce_start_axis: {}\nepsilon: {}",
                       display(v.original_shape), v.original_reduce_start_axis, f32(v.epsilon));
  }
  std::string operator()(const OO::BcqConv& v) const {
    // Clipping is printed in debug form here, unlike the display form in the other convolution
    // texts.
    return fmt::format("BcqConv\npaddings: {}\nstrides: {}\ndilations: {}\nclipping: {}\ngroups: {}", dbg(v.paddings),
                       dbg(v.strides), dbg(v.dilations), dbg(v.clipping), v.groups);
  }
  std::string operator()(const OO::LowLevelSoftmax2& v) const {
    return fmt::format("LowLevelSoftmax2\noriginal_shape: {}\noriginal_reduce_axis: {}\nbeta: {}",
                       display(v.original_shape), v.original_reduce_axis, f32(v.beta));
  }
  std::string operator()(const OO::Bf16Activation& v) const {
    return "Bf16Activation\nactivation_function: " + dbg(v.activation_function);
  }
  std::string operator()(const OO::LowLevelBf16Activation& v) const {
    return "LowLevelBf16Activation\nactivation_function: " + dbg(v.activation_function);
  }
  std::string operator()(const OO::TacticKernel& v) const { return "TacticKernel\ninner: " + dbg(v.inner); }
  std::string operator()(const OO::LowLevelReduceOp& v) const {
    return "LowLevelReduceOp\noriginal_shape: " + display(v.original_shape);
  }
  std::string operator()(const OO::HaloExchange& v) const {
    // Both parameters share the second line; a lowered_slide is shown in debug form and the axis
    // size as a plain number.
    return fmt::format("HaloExchange\nlowered_slide: {}, original_axis_size: {}", dbg(v.lowered_slide),
                       v.original_axis_size);
  }
};

// ---- Whether an operator leaves its first input unchanged, so that the
// executor can hand the input's buffer on without computing ----

struct Identity {
  // Borrowed for one call: ops_of builds an Identity as a temporary around the caller's map.
  const TensorMap& tensors;

  // Of elements of one width: the same shape over elements of another width
  // is other bytes, which the input's cannot stand for.
  bool shapes_equal(TensorIndex input, TensorIndex output) const {
    const Tensor& in = tensors.try_get(input);
    const Tensor& out = tensors.try_get(output);
    // Eight elements of 8 bits and eight of 16 bits have equal shapes but fill 8 and 16 bytes, so
    // the width test says no. Differing types of the same width pass.
    return in.shape == out.shape && in.element_type.size_in_bits() == out.element_type.size_in_bits();
  }
  // Compares element types alone and ignores shape; it serves operators that convert values
  // between types.
  bool types_equal(TensorIndex input, TensorIndex output) const {
    const Tensor& in = tensors.try_get(input);
    return in.element_type == tensors.try_get(output).element_type;
  }

  template <typename V>
  bool operator()(const V& v) const {
    // These tests must be resolved at compile time, since the branches read fields that other
    // alternatives lack. The lookups happen only in branches that compare tensors, so the rest
    // work without the map.
    if constexpr (std::is_same_v<V, OO::Bridge> || std::is_same_v<V, OO::Noop>) {
      return true;
    } else if constexpr (std::is_same_v<V, OO::Concatenation> || std::is_same_v<V, OO::LowLevelConcatenation> ||
                         std::is_same_v<V, OO::Coalesce>) {
      // One input joined with nothing is passed on as it is. Zero inputs also give false, as there
      // is no buffer to hand on.
      return v.inputs.size() == 1;
    } else if constexpr (std::is_same_v<V, OO::Quantize> || std::is_same_v<V, OO::Dequantize> ||
                         std::is_same_v<V, OO::Retype>) {
      // When both sides have the same element type there is nothing to convert.
      return types_equal(v.input, v.output);
    } else if constexpr (std::is_same_v<V, OO::Requantize>) {
      // Must come first: the check below reads the input's range alone, which speaks for the
      // output only when the types are equal.
      if (!types_equal(v.input, v.output)) return false;
      const ElementType& type = tensors.try_get(v.input).element_type;
      // Types without a single per-tensor range (per-channel, raw) are computed.
      if (type.traits().is_raw) return false;
      // Asked for only after the raw check above, so raw types never reach this call.
      const auto ranges = type.min_maxes();
      // Anything but exactly one range means computing. An empty list is turned away here as well,
      // so ranges[0] exists below.
      if (ranges.size() != 1) return false;
      // True when clipping cannot alter a representable value. For a range of -2 to 2, clipping -2
      // to 2 passes because the bounds are inclusive, while 0 to 6 fails as it would raise
      // negative values.
      return v.clipping.min <= ranges[0].first && ranges[0].second <= v.clipping.max;
    } else if constexpr (std::is_same_v<V, OO::Reshape> || std::is_same_v<V, OO::Transpose> ||
                         std::is_same_v<V, OO::Slice> || std::is_same_v<V, OO::Pad> ||
                         std::is_same_v<V, OO::LowLevelPad> || std::is_same_v<V, OO::Repartition> ||
                         std::is_same_v<V, OO::TensorDmaRepartition> || std::is_same_v<V, OO::Broadcast> ||
                         std::is_same_v<V, OO::AlignedRepartition> || std::is_same_v<V, OO::LowLevelExpand> ||
                         std::is_same_v<V, OO::LowLevelReshape> || std::is_same_v<V, OO::LowLevelSlice>) {
      return shapes_equal(v.input, v.output);
    } else if constexpr (std::is_same_v<V, OO::LowLevelTranspose> || std::is_same_v<V, OO::LowLevelTranspose2>) {
      // Any slice on either side forces a computation, and the short circuit then skips the tensor
      // lookups.
      return v.input_slice.empty() && v.output_slice.empty() && shapes_equal(v.input, v.output);
    } else if constexpr (std::is_same_v<V, OO::LowLevelBroadcast>) {
      // The original shapes and the tensors' own shapes must both match; equality of one pair
      // alone is not enough.
      return v.original_input_shape == v.original_output_shape && shapes_equal(v.input, v.output);
    } else if constexpr (std::is_same_v<V, OO::LowLevelIntraPad>) {
      // No padding entries means no change, so the tensors need not be looked up.
      return v.output_pad.empty();
    } else if constexpr (std::is_same_v<V, OO::LowLevelMask>) {
      // A mask of size zero covers nothing, whatever its offset.
      return v.size == 0;
    } else if constexpr (std::is_same_v<V, OO::Permute>) {
      // Every position must map to itself: {0, 1, 2} passes, {1, 0, 2} fails at i = 0, and an
      // empty perm passes.
      for (std::size_t i = 0; i < v.perm.size(); ++i)
        if (v.perm[i] != i) return false;
      return true;
    } else {
      // The cautious default for alternatives not listed: computing an operator that changes
      // nothing wastes time, whereas skipping one that does would pass on wrong data.
      return false;
    }
  }
};

// ---- The table ----

template <typename A>
const A& held(const OperatorOption& option) {
  // Precondition: the option holds A. get_if gives null for another alternative, so this is for
  // table rows, which are reached by the option's own index.
  return *option.get_if<A>();
}

// Makes one table row. The lambdas fill OperatorOps by position, so their order must follow its
// fields. debug and display share a signature, as do each_input and each_output, so swapping
// either pair would still compile. The lambdas capture nothing, which lets them convert to plain
// function pointers.
template <typename A>
constexpr OperatorOps ops_of() {
  return {
      [](PayloadReader& r) { return OperatorOption(Wire<A>::read(r)); },
      [](PayloadWriter& w, const OperatorOption& o) { Wire<A>::write(w, held<A>(o)); },
      [](const OperatorOption& o) { return Wire<A>::debug(held<A>(o)); },
      [](const OperatorOption& o) { return Display{}(held<A>(o)); },
      [](const OperatorOption& o, TensorIndexVisitor each) { return InputsOf{each}(held<A>(o)); },
      [](const OperatorOption& o, TensorIndexVisitor each) { return OutputsOf{each}(held<A>(o)); },
      [](const OperatorOption& o) -> std::optional<Clipping> {
        // Alternatives without a clipping field answer nullopt. The explicit return type is needed
        // so that a plain Clipping such as Requantize's becomes an optional.
        if constexpr (requires(const A& v) { v.clipping; }) {
          return held<A>(o).clipping;
        } else {
          return std::nullopt;
        }
      },
      [](const OperatorOption& o, const TensorMap& tensors) { return Identity{tensors}(held<A>(o)); },
  };
}

template <typename Variant>
struct Alternatives;
// Matches the union type to recover its list of alternatives. The primary template is only
// declared, so any other type fails to compile.
template <std::size_t InlineLimit, typename... Alts>
struct Alternatives<BasicWireUnion<InlineLimit, Alts...>> {
  // The tuple serves purely as a type list for picking the I-th entry; no tuple object is made.
  template <std::size_t I>
  using At = std::tuple_element_t<I, std::tuple<Alts...>>;
};
// Counts in the declaration order of OperatorOption::Variant. Reordering the alternatives moves
// them between rows and can move them to another chunk.
template <std::size_t I>
using AlternativeAt = typename Alternatives<OperatorOption::Variant>::template At<I>;

// The entries of one chunk: instantiates every operation of its alternatives.
template <std::size_t Chunk>
std::span<const OperatorOps> chunk_table() noexcept {
  // Chunk 1 runs from 42 up to but not including 98, so its table has 56 rows and row 0 belongs to
  // alternative 42.
  constexpr std::size_t BEGIN = operator_ops_chunk_begin(Chunk);
  constexpr std::size_t END = operator_ops_chunk_begin(Chunk + 1);
  // Static storage keeps the rows alive after the return, as the caller gets just a span. Being
  // constexpr, the table is ready before any run-time initialisation and needs no ordering against
  // other globals.
  static constexpr auto TABLE = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<OperatorOps, sizeof...(I)>{ops_of<AlternativeAt<BEGIN + I>>()...};
  }
  (std::make_index_sequence<END - BEGIN>{});
  // The array converts to a span that carries its length, END - BEGIN.
  return TABLE;
}

}  // namespace halcyte::operator_ops_detail

namespace halcyte {

// Each operator_ops_<Chunk>.cpp instantiates this once for its chunk.
template <std::size_t Chunk>
std::span<const OperatorOps> operator_ops_chunk() noexcept {
  // An explicit instantiation such as the one in operator_ops_3.cpp emits this function, so
  // sources that include only operator_ops.hpp can link to it without compiling these bodies.
  return operator_ops_detail::chunk_table<Chunk>();
}

}  // namespace halcyte
