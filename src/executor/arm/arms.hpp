#pragma once
// The arms of the dispatch: for every operator kind one specialisation
// `Arm<Kind>` declaring what the kind has at the seam, together, so that
// none can be left out or go unseen:
//   - `calculate`, its arm: it looks its tensors up in its own order,
//     returns its errors and those of the routines it calls unchanged, and
//     writes nothing into the container;
//   - `plan`, what one call will do (plan.hpp), worked out as its arm works
//     it out: a kind that does no more than read and write its tensors once
//     states LINEAR_ONLY;
//   - `prepare`, for a kind with work that depends on its constant tensors
//     alone (prepared_arm.hpp), which returns null when there is nothing to
//     prepare;
//   - `calls_for`, for a kind whose tensors call for more than each element
//     they store once: the geometry (plan.hpp's CalledFor, a product's or a
//     window operation's) that the dispatch measures its useful work by.
// A family declares its kinds here (the element maps in map_arms.hpp, which
// this header includes) and defines their members in its own file under
// ops/. The dispatch's build fails for a kind without its specialisation, a
// member of another form, or a plan left undefined.

#include <memory>

#include "executor/arm/map_arms.hpp"
#include "executor/arm/plan.hpp"
#include "executor/arm/prepared_arm.hpp"
#include "executor/arm/tensor_lookup.hpp"
#include "npu_ir/operator.hpp"

namespace halcyte::arms {

using OO = OperatorOption;

// Every kind's seam; see above.
template <typename Kind>
struct Arm;

// ---- Kinds the execution entry runs itself, and kinds that always stop
// (stops/stops.cpp).
template <>
struct Arm<OO::Tflite> {
  static Buffer calculate(const OO::Tflite&, const TensorLookup&);
  static OperatorPlan plan(const OO::Tflite&, const TensorLookup&);
};
template <>
struct Arm<OO::OnnxRuntime> {
  static Buffer calculate(const OO::OnnxRuntime&, const TensorLookup&);
  static OperatorPlan plan(const OO::OnnxRuntime&, const TensorLookup&);
  // The embedded model's session and plan, made once from its constant
  // model where the operator's sizes are fixed (dispatch/calculate.cpp).
  static std::unique_ptr<const PreparedArm> prepare(const OO::OnnxRuntime&, const TensorMap& declared);
};
template <>
struct Arm<OO::Mlir> {
  static Buffer calculate(const OO::Mlir&, const TensorLookup&);
  static OperatorPlan plan(const OO::Mlir&, const TensorLookup&);
};
template <>
struct Arm<OO::OstravalCommand> {
  static Buffer calculate(const OO::OstravalCommand&, const TensorLookup&);
  static OperatorPlan plan(const OO::OstravalCommand&, const TensorLookup&);
};
template <>
struct Arm<OO::OstravalCommandSpec> {
  static Buffer calculate(const OO::OstravalCommandSpec&, const TensorLookup&);
  static OperatorPlan plan(const OO::OstravalCommandSpec&, const TensorLookup&);
};
template <>
struct Arm<OO::SubGraph> {
  static Buffer calculate(const OO::SubGraph&, const TensorLookup&);
  static OperatorPlan plan(const OO::SubGraph&, const TensorLookup&);
};
template <>
struct Arm<OO::Aten> {
  static Buffer calculate(const OO::Aten&, const TensorLookup&);
  static OperatorPlan plan(const OO::Aten&, const TensorLookup&);
};
template <>
struct Arm<OO::IsaInstruction> {
  static Buffer calculate(const OO::IsaInstruction&, const TensorLookup&);
  static OperatorPlan plan(const OO::IsaInstruction&, const TensorLookup&);
};
template <>
struct Arm<OO::Not> {
  static Buffer calculate(const OO::Not&, const TensorLookup&);
  static OperatorPlan plan(const OO::Not&, const TensorLookup&);
};
template <>
struct Arm<OO::Equal> {
  static Buffer calculate(const OO::Equal&, const TensorLookup&);
  static OperatorPlan plan(const OO::Equal&, const TensorLookup&);
};
template <>
struct Arm<OO::Less> {
  static Buffer calculate(const OO::Less&, const TensorLookup&);
  static OperatorPlan plan(const OO::Less&, const TensorLookup&);
};
template <>
struct Arm<OO::And> {
  static Buffer calculate(const OO::And&, const TensorLookup&);
  static OperatorPlan plan(const OO::And&, const TensorLookup&);
};
template <>
struct Arm<OO::GreaterOrEqual> {
  static Buffer calculate(const OO::GreaterOrEqual&, const TensorLookup&);
  static OperatorPlan plan(const OO::GreaterOrEqual&, const TensorLookup&);
};
template <>
struct Arm<OO::Where> {
  static Buffer calculate(const OO::Where&, const TensorLookup&);
  static OperatorPlan plan(const OO::Where&, const TensorLookup&);
};
template <>
struct Arm<OO::InstanceNormalization> {
  static Buffer calculate(const OO::InstanceNormalization&, const TensorLookup&);
  static OperatorPlan plan(const OO::InstanceNormalization&, const TensorLookup&);
};
template <>
struct Arm<OO::ScatterElements> {
  static Buffer calculate(const OO::ScatterElements&, const TensorLookup&);
  static OperatorPlan plan(const OO::ScatterElements&, const TensorLookup&);
};
template <>
struct Arm<OO::ConvTranspose> {
  static Buffer calculate(const OO::ConvTranspose&, const TensorLookup&);
  static OperatorPlan plan(const OO::ConvTranspose&, const TensorLookup&);
};
template <>
struct Arm<OO::BcqConv> {
  static Buffer calculate(const OO::BcqConv&, const TensorLookup&);
  static OperatorPlan plan(const OO::BcqConv&, const TensorLookup&);
};
template <>
struct Arm<OO::BcqLinear> {
  static Buffer calculate(const OO::BcqLinear&, const TensorLookup&);
  static OperatorPlan plan(const OO::BcqLinear&, const TensorLookup&);
};

// ---- Pass-through, identity and test (pass_through/pass_through.cpp).
template <>
struct Arm<OO::Retype> {
  static Buffer calculate(const OO::Retype&, const TensorLookup&);
  static OperatorPlan plan(const OO::Retype&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelRetype> {
  static Buffer calculate(const OO::LowLevelRetype&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelRetype&, const TensorLookup&);
};
template <>
struct Arm<OO::Move> {
  static Buffer calculate(const OO::Move&, const TensorLookup&);
  static OperatorPlan plan(const OO::Move&, const TensorLookup&);
};
template <>
struct Arm<OO::Bridge> {
  static Buffer calculate(const OO::Bridge&, const TensorLookup&);
  static OperatorPlan plan(const OO::Bridge&, const TensorLookup&);
};
template <>
struct Arm<OO::Noop> {
  static Buffer calculate(const OO::Noop&, const TensorLookup&);
  static OperatorPlan plan(const OO::Noop&, const TensorLookup&);
};
template <>
struct Arm<OO::TensorDmaIdentityUsingSramAndScratchPad> {
  static Buffer calculate(const OO::TensorDmaIdentityUsingSramAndScratchPad&, const TensorLookup&);
  static OperatorPlan plan(const OO::TensorDmaIdentityUsingSramAndScratchPad&, const TensorLookup&);
};
template <>
struct Arm<OO::TestDynamicCode> {
  static Buffer calculate(const OO::TestDynamicCode&, const TensorLookup&);
  static OperatorPlan plan(const OO::TestDynamicCode&, const TensorLookup&);
};

// ---- Quantization (quantize/quantize.cpp).
template <>
struct Arm<OO::Quantize> {
  static Buffer calculate(const OO::Quantize&, const TensorLookup&);
  static OperatorPlan plan(const OO::Quantize&, const TensorLookup&);
};
template <>
struct Arm<OO::Dequantize> {
  static Buffer calculate(const OO::Dequantize&, const TensorLookup&);
  static OperatorPlan plan(const OO::Dequantize&, const TensorLookup&);
};
template <>
struct Arm<OO::Requantize> {
  static Buffer calculate(const OO::Requantize&, const TensorLookup&);
  static OperatorPlan plan(const OO::Requantize&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelRequantize> {
  static Buffer calculate(const OO::LowLevelRequantize&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelRequantize&, const TensorLookup&);
};

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Layout (layout/layout.cpp).
template <>
struct Arm<OO::Reshape> {
  static Buffer calculate(const OO::Reshape&, const TensorLookup&);
  static OperatorPlan plan(const OO::Reshape&, const TensorLookup&);
};
template <>
struct Arm<OO::View> {
  static Buffer calculate(const OO::View&, const TensorLookup&);
  static OperatorPlan plan(const OO::View&, const TensorLookup&);
};
template <>
struct Arm<OO::Unpack> {
  static Buffer calculate(const OO::Unpack&, const TensorLookup&);
  static OperatorPlan plan(const OO::Unpack&, const TensorLookup&);
};
template <>
struct Arm<OO::Slice> {
  static Buffer calculate(const OO::Slice&, const TensorLookup&);
  static OperatorPlan plan(const OO::Slice&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelSlice> {
  static Buffer calculate(const OO::LowLevelSlice&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelSlice&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelExpand> {
  static Buffer calculate(const OO::LowLevelExpand&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelExpand&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelReshape> {
  static Buffer calculate(const OO::LowLevelReshape&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelReshape&, const TensorLookup&);
};
template <>
struct Arm<OO::Pad> {
  static Buffer calculate(const OO::Pad&, const TensorLookup&);
  static OperatorPlan plan(const OO::Pad&, const TensorLookup&);
};
template <>
struct Arm<OO::Transpose> {
  static Buffer calculate(const OO::Transpose&, const TensorLookup&);
  static OperatorPlan plan(const OO::Transpose&, const TensorLookup&);
};
template <>
struct Arm<OO::Permute> {
  static Buffer calculate(const OO::Permute&, const TensorLookup&);
  static OperatorPlan plan(const OO::Permute&, const TensorLookup&);
};

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Lowering (lowering/lowering.cpp).
template <>
struct Arm<OO::Lower> {
  static Buffer calculate(const OO::Lower&, const TensorLookup&);
  static OperatorPlan plan(const OO::Lower&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelLower> {
  static Buffer calculate(const OO::LowLevelLower&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelLower&, const TensorLookup&);
};
template <>
struct Arm<OO::Unlower> {
  static Buffer calculate(const OO::Unlower&, const TensorLookup&);
  static OperatorPlan plan(const OO::Unlower&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelUnlower> {
  static Buffer calculate(const OO::LowLevelUnlower&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelUnlower&, const TensorLookup&);
};
template <>
struct Arm<OO::LowerFilter> {
  static Buffer calculate(const OO::LowerFilter&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowerFilter&, const TensorLookup&);
};
template <>
struct Arm<OO::LowerBias> {
  static Buffer calculate(const OO::LowerBias&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowerBias&, const TensorLookup&);
};

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Repartition, table lowering, coalescing (lowering/repartition.cpp).
template <>
struct Arm<OO::Repartition> {
  static Buffer calculate(const OO::Repartition&, const TensorLookup&);
  static OperatorPlan plan(const OO::Repartition&, const TensorLookup&);
};
template <>
struct Arm<OO::TensorDmaRepartition> {
  static Buffer calculate(const OO::TensorDmaRepartition&, const TensorLookup&);
  static OperatorPlan plan(const OO::TensorDmaRepartition&, const TensorLookup&);
};
template <>
struct Arm<OO::Reheight> {
  static Buffer calculate(const OO::Reheight&, const TensorLookup&);
  static OperatorPlan plan(const OO::Reheight&, const TensorLookup&);
};
template <>
struct Arm<OO::AlignedRepartition> {
  static Buffer calculate(const OO::AlignedRepartition&, const TensorLookup&);
  static OperatorPlan plan(const OO::AlignedRepartition&, const TensorLookup&);
};
template <>
struct Arm<OO::LowerTable> {
  static Buffer calculate(const OO::LowerTable&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowerTable&, const TensorLookup&);
};
template <>
struct Arm<OO::Coalesce> {
  static Buffer calculate(const OO::Coalesce&, const TensorLookup&);
  static OperatorPlan plan(const OO::Coalesce&, const TensorLookup&);
};

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Gather (gather/gather.cpp) and TensorDmaGather (gather/dma_gather.cpp).
template <>
struct Arm<OO::Gather> {
  static Buffer calculate(const OO::Gather&, const TensorLookup&);
  static OperatorPlan plan(const OO::Gather&, const TensorLookup&);
};
template <>
struct Arm<OO::TensorDmaGather> {
  static Buffer calculate(const OO::TensorDmaGather&, const TensorLookup&);
  static OperatorPlan plan(const OO::TensorDmaGather&, const TensorLookup&);
};

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Broadcast and LowLevelBroadcast (layout/broadcast.cpp).
template <>
struct Arm<OO::Broadcast> {
  static Buffer calculate(const OO::Broadcast&, const TensorLookup&);
  static OperatorPlan plan(const OO::Broadcast&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelBroadcast> {
  static Buffer calculate(const OO::LowLevelBroadcast&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelBroadcast&, const TensorLookup&);
};

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Element-wise arithmetic (binary/binary_arms.cpp).
template <>
struct Arm<OO::Add> {
  static Buffer calculate(const OO::Add&, const TensorLookup&);
  static OperatorPlan plan(const OO::Add&, const TensorLookup&);
};
template <>
struct Arm<OO::Sub> {
  static Buffer calculate(const OO::Sub&, const TensorLookup&);
  static OperatorPlan plan(const OO::Sub&, const TensorLookup&);
};
template <>
struct Arm<OO::Mul> {
  static Buffer calculate(const OO::Mul&, const TensorLookup&);
  static OperatorPlan plan(const OO::Mul&, const TensorLookup&);
};
template <>
struct Arm<OO::Div> {
  static Buffer calculate(const OO::Div&, const TensorLookup&);
  static OperatorPlan plan(const OO::Div&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelAdd> {
  static Buffer calculate(const OO::LowLevelAdd&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelAdd&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelSub> {
  static Buffer calculate(const OO::LowLevelSub&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelSub&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelMul> {
  static Buffer calculate(const OO::LowLevelMul&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelMul&, const TensorLookup&);
};

// ---- Halo rows, row masks and trims (layout/layout_halo.cpp).
template <>
struct Arm<OO::LowLevelPad> {
  static Buffer calculate(const OO::LowLevelPad&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelPad&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelMask> {
  static Buffer calculate(const OO::LowLevelMask&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelMask&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelTrim> {
  static Buffer calculate(const OO::LowLevelTrim&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelTrim&, const TensorLookup&);
};

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- ReduceSum (reduce/reduce_sum.cpp), ArgMax (reduce/argmax.cpp), TopOne
// (reduce/top_one.cpp), Mean (reduce/mean.cpp), ReduceL1 and ReduceL2
// (reduce/reduce_norm.cpp), Sum (reduce/sum.cpp).
template <>
struct Arm<OO::ReduceSum> {
  static Buffer calculate(const OO::ReduceSum&, const TensorLookup&);
  static OperatorPlan plan(const OO::ReduceSum&, const TensorLookup&);
};
template <>
struct Arm<OO::ArgMax> {
  static Buffer calculate(const OO::ArgMax&, const TensorLookup&);
  static OperatorPlan plan(const OO::ArgMax&, const TensorLookup&);
};
template <>
struct Arm<OO::TopOne> {
  static Buffer calculate(const OO::TopOne&, const TensorLookup&);
  static OperatorPlan plan(const OO::TopOne&, const TensorLookup&);
};
template <>
struct Arm<OO::Mean> {
  static Buffer calculate(const OO::Mean&, const TensorLookup&);
  static OperatorPlan plan(const OO::Mean&, const TensorLookup&);
};
template <>
struct Arm<OO::ReduceL1> {
  static Buffer calculate(const OO::ReduceL1&, const TensorLookup&);
  static OperatorPlan plan(const OO::ReduceL1&, const TensorLookup&);
};
template <>
struct Arm<OO::ReduceL2> {
  static Buffer calculate(const OO::ReduceL2&, const TensorLookup&);
  static OperatorPlan plan(const OO::ReduceL2&, const TensorLookup&);
};
template <>
struct Arm<OO::Sum> {
  static Buffer calculate(const OO::Sum&, const TensorLookup&);
  static OperatorPlan plan(const OO::Sum&, const TensorLookup&);
};

// ---- Parallelogram slice and copy (layout/layout_parallelogram.cpp).
template <>
struct Arm<OO::ParallelogramSlice> {
  static Buffer calculate(const OO::ParallelogramSlice&, const TensorLookup&);
  static OperatorPlan plan(const OO::ParallelogramSlice&, const TensorLookup&);
};
template <>
struct Arm<OO::ParallelogramCopy> {
  static Buffer calculate(const OO::ParallelogramCopy&, const TensorLookup&);
  static OperatorPlan plan(const OO::ParallelogramCopy&, const TensorLookup&);
};

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Transposes between lowered layouts, and the tagged transpose and
// intra-pad of buffer layouts (layout/layout_transpose.cpp).
template <>
struct Arm<OO::LowLevelTranspose> {
  static Buffer calculate(const OO::LowLevelTranspose&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelTranspose&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelTranspose2> {
  static Buffer calculate(const OO::LowLevelTranspose2&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelTranspose2&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelIntraPad> {
  static Buffer calculate(const OO::LowLevelIntraPad&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelIntraPad&, const TensorLookup&);
};

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Depth, space and channel moves of labeled activations (layout/layout_depth.cpp).
template <>
struct Arm<OO::DepthToSpace> {
  static Buffer calculate(const OO::DepthToSpace&, const TensorLookup&);
  static OperatorPlan plan(const OO::DepthToSpace&, const TensorLookup&);
};
template <>
struct Arm<OO::SpaceToDepth> {
  static Buffer calculate(const OO::SpaceToDepth&, const TensorLookup&);
  static OperatorPlan plan(const OO::SpaceToDepth&, const TensorLookup&);
};
template <>
struct Arm<OO::PermuteChannel> {
  static Buffer calculate(const OO::PermuteChannel&, const TensorLookup&);
  static OperatorPlan plan(const OO::PermuteChannel&, const TensorLookup&);
};

// ---- Image to column (layout/layout_image.cpp).
template <>
struct Arm<OO::ImageToColumn> {
  static Buffer calculate(const OO::ImageToColumn&, const TensorLookup&);
  static OperatorPlan plan(const OO::ImageToColumn&, const TensorLookup&);
};

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Concatenation and alias (layout/layout_join.cpp).
template <>
struct Arm<OO::Concatenation> {
  static Buffer calculate(const OO::Concatenation&, const TensorLookup&);
  static OperatorPlan plan(const OO::Concatenation&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelConcatenation> {
  static Buffer calculate(const OO::LowLevelConcatenation&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelConcatenation&, const TensorLookup&);
};
template <>
struct Arm<OO::Alias> {
  static Buffer calculate(const OO::Alias&, const TensorLookup&);
  static OperatorPlan plan(const OO::Alias&, const TensorLookup&);
};

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Tensor kernels (tensor_kernel/tensor_kernels.cpp).
template <>
struct Arm<OO::TensorKernel> {
  static Buffer calculate(const OO::TensorKernel&, const TensorLookup&);
  static OperatorPlan plan(const OO::TensorKernel&, const TensorLookup&);
  static CalledFor calls_for(const OO::TensorKernel&, const TensorLookup&);
};
template <>
struct Arm<OO::TacticKernel> {
  static Buffer calculate(const OO::TacticKernel&, const TensorLookup&);
  static OperatorPlan plan(const OO::TacticKernel&, const TensorLookup&);
  static CalledFor calls_for(const OO::TacticKernel&, const TensorLookup&);
};

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Einsum (einsum/einsum_arms.cpp).
template <>
struct Arm<OO::Einsum> {
  static Buffer calculate(const OO::Einsum&, const TensorLookup&);
  static OperatorPlan plan(const OO::Einsum&, const TensorLookup&);
  static CalledFor calls_for(const OO::Einsum&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelEinsum> {
  static Buffer calculate(const OO::LowLevelEinsum&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelEinsum&, const TensorLookup&);
  static CalledFor calls_for(const OO::LowLevelEinsum&, const TensorLookup&);
};

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Tensor-unit programs and the first generation's commands
// (commands/tu_ops.cpp, commands/tavrin.cpp).
template <>
struct Arm<OO::LowLevelTuOps> {
  static Buffer calculate(const OO::LowLevelTuOps&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelTuOps&, const TensorLookup&);
};
template <>
struct Arm<OO::TavrinCommand> {
  static Buffer calculate(const OO::TavrinCommand&, const TensorLookup&);
  static OperatorPlan plan(const OO::TavrinCommand&, const TensorLookup&);
};

// ---- Softmax and normalization (softmax/, normalization/).
template <>
struct Arm<OO::Softmax> {
  static Buffer calculate(const OO::Softmax&, const TensorLookup&);
  static OperatorPlan plan(const OO::Softmax&, const TensorLookup&);
  static std::unique_ptr<const PreparedArm> prepare(const OO::Softmax&, const TensorMap& declared);
};
template <>
struct Arm<OO::QuantizedSoftmax> {
  static Buffer calculate(const OO::QuantizedSoftmax&, const TensorLookup&);
  static OperatorPlan plan(const OO::QuantizedSoftmax&, const TensorLookup&);
};
template <>
struct Arm<OO::L1Normalization> {
  static Buffer calculate(const OO::L1Normalization&, const TensorLookup&);
  static OperatorPlan plan(const OO::L1Normalization&, const TensorLookup&);
};
template <>
struct Arm<OO::L2Normalization> {
  static Buffer calculate(const OO::L2Normalization&, const TensorLookup&);
  static OperatorPlan plan(const OO::L2Normalization&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelSoftmax> {
  static Buffer calculate(const OO::LowLevelSoftmax&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelSoftmax&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelL2Normalization> {
  static Buffer calculate(const OO::LowLevelL2Normalization&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelL2Normalization&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelMax> {
  static Buffer calculate(const OO::LowLevelMax&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelMax&, const TensorLookup&);
};
template <>
struct Arm<OO::GetSumOfExps> {
  static Buffer calculate(const OO::GetSumOfExps&, const TensorLookup&);
  static OperatorPlan plan(const OO::GetSumOfExps&, const TensorLookup&);
};
template <>
struct Arm<OO::NormalizeExps> {
  static Buffer calculate(const OO::NormalizeExps&, const TensorLookup&);
  static OperatorPlan plan(const OO::NormalizeExps&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelSoftmax2> {
  static Buffer calculate(const OO::LowLevelSoftmax2&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelSoftmax2&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelLayerNormalization> {
  static Buffer calculate(const OO::LowLevelLayerNormalization&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelLayerNormalization&, const TensorLookup&);
};
template <>
struct Arm<OO::BatchNormalization> {
  static Buffer calculate(const OO::BatchNormalization&, const TensorLookup&);
  static OperatorPlan plan(const OO::BatchNormalization&, const TensorLookup&);
};
template <>
struct Arm<OO::LayerNormalization> {
  static Buffer calculate(const OO::LayerNormalization&, const TensorLookup&);
  static OperatorPlan plan(const OO::LayerNormalization&, const TensorLookup&);
};

// ---- Tensor-unit contraction (tu/contraction.cpp).
template <>
struct Arm<OO::LowLevelTuContraction> {
  static Buffer calculate(const OO::LowLevelTuContraction&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelTuContraction&, const TensorLookup&);
  static CalledFor calls_for(const OO::LowLevelTuContraction&, const TensorLookup&);
};

// ---- Convolutions (conv/conv_arms.cpp).
template <>
struct Arm<OO::Conv2d> {
  static Buffer calculate(const OO::Conv2d&, const TensorLookup&);
  static OperatorPlan plan(const OO::Conv2d&, const TensorLookup&);
  static CalledFor calls_for(const OO::Conv2d&, const TensorLookup&);
  static std::unique_ptr<const PreparedArm> prepare(const OO::Conv2d&, const TensorMap& declared);
};
template <>
struct Arm<OO::FullyConnected> {
  static Buffer calculate(const OO::FullyConnected&, const TensorLookup&);
  static OperatorPlan plan(const OO::FullyConnected&, const TensorLookup&);
  static CalledFor calls_for(const OO::FullyConnected&, const TensorLookup&);
  static std::unique_ptr<const PreparedArm> prepare(const OO::FullyConnected&, const TensorMap& declared);
};
template <>
struct Arm<OO::DepthwiseConv2d> {
  static Buffer calculate(const OO::DepthwiseConv2d&, const TensorLookup&);
  static OperatorPlan plan(const OO::DepthwiseConv2d&, const TensorLookup&);
  static CalledFor calls_for(const OO::DepthwiseConv2d&, const TensorLookup&);
  static std::unique_ptr<const PreparedArm> prepare(const OO::DepthwiseConv2d&, const TensorMap& declared);
};
template <>
struct Arm<OO::Conv> {
  static Buffer calculate(const OO::Conv&, const TensorLookup&);
  static OperatorPlan plan(const OO::Conv&, const TensorLookup&);
  static CalledFor calls_for(const OO::Conv&, const TensorLookup&);
};
template <>
struct Arm<OO::Conv2dTranspose> {
  static Buffer calculate(const OO::Conv2dTranspose&, const TensorLookup&);
  static OperatorPlan plan(const OO::Conv2dTranspose&, const TensorLookup&);
  static CalledFor calls_for(const OO::Conv2dTranspose&, const TensorLookup&);
  static std::unique_ptr<const PreparedArm> prepare(const OO::Conv2dTranspose&, const TensorMap& declared);
};
// ---- Bias annotation (conv/annotate_bias.cpp).
template <>
struct Arm<OO::AnnotateBias> {
  static Buffer calculate(const OO::AnnotateBias&, const TensorLookup&);
  static OperatorPlan plan(const OO::AnnotateBias&, const TensorLookup&);
};

// ---- Matrix products (matmul/matmul_arms.cpp).
template <>
struct Arm<OO::MatMul> {
  static Buffer calculate(const OO::MatMul&, const TensorLookup&);
  static OperatorPlan plan(const OO::MatMul&, const TensorLookup&);
  static CalledFor calls_for(const OO::MatMul&, const TensorLookup&);
  static std::unique_ptr<const PreparedArm> prepare(const OO::MatMul&, const TensorMap& declared);
};
template <>
struct Arm<OO::Gemm> {
  static Buffer calculate(const OO::Gemm&, const TensorLookup&);
  static OperatorPlan plan(const OO::Gemm&, const TensorLookup&);
  static CalledFor calls_for(const OO::Gemm&, const TensorLookup&);
  static std::unique_ptr<const PreparedArm> prepare(const OO::Gemm&, const TensorMap& declared);
};

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Primitive operators (primitive/primitive_ops.cpp).
template <>
struct Arm<OO::Primitive> {
  static Buffer calculate(const OO::Primitive&, const TensorLookup&);
  static OperatorPlan plan(const OO::Primitive&, const TensorLookup&);
  static CalledFor calls_for(const OO::Primitive&, const TensorLookup&);
};

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Vector-op and pass-op programs (vector/vector_ops.cpp, vector/pass_ops.cpp).
template <>
struct Arm<OO::LowLevelVectorOps> {
  static Buffer calculate(const OO::LowLevelVectorOps&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelVectorOps&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelBinaryOp> {
  static Buffer calculate(const OO::LowLevelBinaryOp&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelBinaryOp&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelReduceOp> {
  static Buffer calculate(const OO::LowLevelReduceOp&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelReduceOp&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelPassOps> {
  static Buffer calculate(const OO::LowLevelPassOps&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelPassOps&, const TensorLookup&);
};

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Halo exchange (halo/halo_exchange.cpp).
template <>
struct Arm<OO::HaloExchange> {
  static Buffer calculate(const OO::HaloExchange&, const TensorLookup&);
  static OperatorPlan plan(const OO::HaloExchange&, const TensorLookup&);
};

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Pooling on labeled tensors (pool/pooling.cpp).
template <>
struct Arm<OO::MaxPool2d> {
  static Buffer calculate(const OO::MaxPool2d&, const TensorLookup&);
  static OperatorPlan plan(const OO::MaxPool2d&, const TensorLookup&);
  static CalledFor calls_for(const OO::MaxPool2d&, const TensorLookup&);
};
template <>
struct Arm<OO::AveragePool2d> {
  static Buffer calculate(const OO::AveragePool2d&, const TensorLookup&);
  static OperatorPlan plan(const OO::AveragePool2d&, const TensorLookup&);
  static CalledFor calls_for(const OO::AveragePool2d&, const TensorLookup&);
};
// ---- Resize (resize/resize.cpp).
template <>
struct Arm<OO::Resize> {
  static Buffer calculate(const OO::Resize&, const TensorLookup&);
  static OperatorPlan plan(const OO::Resize&, const TensorLookup&);
};
// ---- Operators on lowered activations that run band by band (band/).
template <>
struct Arm<OO::LowLevelMaxPool2d> {
  static Buffer calculate(const OO::LowLevelMaxPool2d&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelMaxPool2d&, const TensorLookup&);
  static CalledFor calls_for(const OO::LowLevelMaxPool2d&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelConv2d> {
  static Buffer calculate(const OO::LowLevelConv2d&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelConv2d&, const TensorLookup&);
  static CalledFor calls_for(const OO::LowLevelConv2d&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelDepthwiseConv2d> {
  static Buffer calculate(const OO::LowLevelDepthwiseConv2d&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelDepthwiseConv2d&, const TensorLookup&);
  static CalledFor calls_for(const OO::LowLevelDepthwiseConv2d&, const TensorLookup&);
};
// ---- Table lookups (lookup/table_lookup.cpp).
template <>
struct Arm<OO::TableLookup> {
  static Buffer calculate(const OO::TableLookup&, const TensorLookup&);
  static OperatorPlan plan(const OO::TableLookup&, const TensorLookup&);
};
template <>
struct Arm<OO::LowLevelTableLookup> {
  static Buffer calculate(const OO::LowLevelTableLookup&, const TensorLookup&);
  static OperatorPlan plan(const OO::LowLevelTableLookup&, const TensorLookup&);
};

}  // namespace halcyte::arms
