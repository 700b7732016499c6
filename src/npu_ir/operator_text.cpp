// The display form of operators: the variant name and its parameters, one
// per line, as the driver's CPU tasks log them.

#include <fmt/format.h>

#include "base/text.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir_common/axis.hpp"

namespace halcyte {

namespace {

using OO = OperatorOption;

template <typename T>
std::string dbg(const T& v) {
  return Wire<T>::debug(v);
}
std::string yes_no(bool v) { return v ? "true" : "false"; }
std::string f32(float v) { return display_f32(v); }
std::string f64(double v) { return display_f64(v); }

struct Display {
  // The variants that show only their name.
  template <typename V>
  std::string operator()(const V&) const {
    return std::string(V::WIRE_NAME);
  }

  std::string operator()(const OO::AveragePool2d& v) const {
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
    return fmt::format("LowLevelPad\npadding: ({}, {})", v.padding_top, v.padding_bottom);
  }
  std::string operator()(const OO::LowLevelMask& v) const {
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
  std::string operator()(const OO::TensorDmaIdentityUsingSramAndScratchPad&) const { return "TensorDmaIdentity"; }
  std::string operator()(const OO::Coalesce& v) const {
    return fmt::format("Coalesce\noffset: {}\naxis: {}", dbg(v.offset), display(v.axis));
  }
  std::string operator()(const OO::OstravalCommand& v) const {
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
    return fmt::format("HaloExchange\nlowered_slide: {}, original_axis_size: {}", dbg(v.lowered_slide),
                       v.original_axis_size);
  }
};

}  // namespace

std::string display(const OperatorOption& option) { return option.value.visit(Display{}); }

std::string display(const Operator& op) {
  std::string out = display(op.option);
  out += '\n';
  std::string_view rest = op.name;
  bool first = true;
  while (true) {
    const auto slash = rest.find('/');
    out += first ? "name: " : "  /";
    out += rest.substr(0, slash);
    out += '\n';
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace halcyte
