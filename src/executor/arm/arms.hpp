#pragma once
// The arms of the dispatch, one overload of `arms::calculate` per operator
// kind that has one; dispatch/dispatch.cpp picks each kind's overload when it
// is declared here and stops with "not implemented: <Kind>" otherwise. A
// family adds its declarations here and its bodies in its own file under ops/.
// Each arm looks its tensors up in its own order, returns its errors and
// those of the routines it calls unchanged, and writes nothing into the
// container. A kind with work that depends on its constant tensors alone
// also declares `arms::prepare` (prepared_arm.hpp), which returns null when
// there is nothing to prepare. A kind whose work or memory is not linear in
// its tensors declares `arms::need` (need.hpp) beside its arm. The dispatch
// lists the kinds of either, and its build fails where a declaration here
// does not match its list or its form.

#include <memory>

#include "executor/arm/need.hpp"
#include "executor/arm/prepared_arm.hpp"
#include "executor/arm/tensor_lookup.hpp"
#include "npu_ir/operator.hpp"

namespace halcyte::arms {

using OO = OperatorOption;

// ---- Kinds the execution entry runs itself, and kinds that always stop
// (stops/stops.cpp).
Buffer calculate(const OO::Tflite&, const TensorLookup&);
Buffer calculate(const OO::OnnxRuntime&, const TensorLookup&);
Buffer calculate(const OO::Mlir&, const TensorLookup&);
Buffer calculate(const OO::OstravalCommand&, const TensorLookup&);
Buffer calculate(const OO::OstravalCommandSpec&, const TensorLookup&);
Buffer calculate(const OO::SubGraph&, const TensorLookup&);
Buffer calculate(const OO::Aten&, const TensorLookup&);
Buffer calculate(const OO::IsaInstruction&, const TensorLookup&);
Buffer calculate(const OO::Not&, const TensorLookup&);
Buffer calculate(const OO::Equal&, const TensorLookup&);
Buffer calculate(const OO::Less&, const TensorLookup&);
Buffer calculate(const OO::And&, const TensorLookup&);
Buffer calculate(const OO::GreaterOrEqual&, const TensorLookup&);
Buffer calculate(const OO::Where&, const TensorLookup&);
Buffer calculate(const OO::InstanceNormalization&, const TensorLookup&);
Buffer calculate(const OO::ScatterElements&, const TensorLookup&);
Buffer calculate(const OO::ConvTranspose&, const TensorLookup&);
Buffer calculate(const OO::BcqConv&, const TensorLookup&);
Buffer calculate(const OO::BcqLinear&, const TensorLookup&);

// ---- Pass-through, identity and test (pass_through/pass_through.cpp).
Buffer calculate(const OO::Retype&, const TensorLookup&);
Buffer calculate(const OO::LowLevelRetype&, const TensorLookup&);
Buffer calculate(const OO::Move&, const TensorLookup&);
Buffer calculate(const OO::Bridge&, const TensorLookup&);
Buffer calculate(const OO::Noop&, const TensorLookup&);
Buffer calculate(const OO::TensorDmaIdentityUsingSramAndScratchPad&, const TensorLookup&);
Buffer calculate(const OO::TestDynamicCode&, const TensorLookup&);

// ---- Quantization (quantize/quantize.cpp).
Buffer calculate(const OO::Quantize&, const TensorLookup&);
Buffer calculate(const OO::Dequantize&, const TensorLookup&);
Buffer calculate(const OO::Requantize&, const TensorLookup&);
Buffer calculate(const OO::LowLevelRequantize&, const TensorLookup&);

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Layout (layout/layout.cpp).
Buffer calculate(const OO::Reshape&, const TensorLookup&);
Buffer calculate(const OO::View&, const TensorLookup&);
Buffer calculate(const OO::Unpack&, const TensorLookup&);
Buffer calculate(const OO::Slice&, const TensorLookup&);
Buffer calculate(const OO::LowLevelSlice&, const TensorLookup&);
Buffer calculate(const OO::LowLevelExpand&, const TensorLookup&);
Buffer calculate(const OO::LowLevelReshape&, const TensorLookup&);
Buffer calculate(const OO::Pad&, const TensorLookup&);
Buffer calculate(const OO::Transpose&, const TensorLookup&);
Buffer calculate(const OO::Permute&, const TensorLookup&);

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Lowering (lowering/lowering.cpp).
Buffer calculate(const OO::Lower&, const TensorLookup&);
Buffer calculate(const OO::LowLevelLower&, const TensorLookup&);
Buffer calculate(const OO::Unlower&, const TensorLookup&);
Buffer calculate(const OO::LowLevelUnlower&, const TensorLookup&);
Buffer calculate(const OO::LowerFilter&, const TensorLookup&);
Buffer calculate(const OO::LowerBias&, const TensorLookup&);

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Repartition, table lowering, coalescing (lowering/repartition.cpp).
Buffer calculate(const OO::Repartition&, const TensorLookup&);
Buffer calculate(const OO::TensorDmaRepartition&, const TensorLookup&);
Buffer calculate(const OO::Reheight&, const TensorLookup&);
Buffer calculate(const OO::AlignedRepartition&, const TensorLookup&);
Buffer calculate(const OO::LowerTable&, const TensorLookup&);
Buffer calculate(const OO::Coalesce&, const TensorLookup&);

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Gather (gather/gather.cpp) and TensorDmaGather (gather/dma_gather.cpp).
Buffer calculate(const OO::Gather&, const TensorLookup&);
Buffer calculate(const OO::TensorDmaGather&, const TensorLookup&);

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Broadcast and LowLevelBroadcast (layout/broadcast.cpp).
Buffer calculate(const OO::Broadcast&, const TensorLookup&);
Buffer calculate(const OO::LowLevelBroadcast&, const TensorLookup&);

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Element-wise arithmetic (binary/binary_arms.cpp).
Buffer calculate(const OO::Add&, const TensorLookup&);
Buffer calculate(const OO::Sub&, const TensorLookup&);
Buffer calculate(const OO::Mul&, const TensorLookup&);
Buffer calculate(const OO::Div&, const TensorLookup&);
OperatorNeed need(const OO::Add&, const TensorLookup&);
OperatorNeed need(const OO::Sub&, const TensorLookup&);
OperatorNeed need(const OO::Mul&, const TensorLookup&);
OperatorNeed need(const OO::Div&, const TensorLookup&);
Buffer calculate(const OO::LowLevelAdd&, const TensorLookup&);
Buffer calculate(const OO::LowLevelSub&, const TensorLookup&);
Buffer calculate(const OO::LowLevelMul&, const TensorLookup&);

// ---- Halo rows, row masks and trims (layout/layout_halo.cpp).
Buffer calculate(const OO::LowLevelPad&, const TensorLookup&);
Buffer calculate(const OO::LowLevelMask&, const TensorLookup&);
Buffer calculate(const OO::LowLevelTrim&, const TensorLookup&);

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- ReduceSum (reduce/reduce_sum.cpp), ArgMax (reduce/argmax.cpp), TopOne
// (reduce/top_one.cpp), Mean (reduce/mean.cpp), ReduceL1 and ReduceL2
// (reduce/reduce_norm.cpp), Sum (reduce/sum.cpp).
Buffer calculate(const OO::ReduceSum&, const TensorLookup&);
Buffer calculate(const OO::ArgMax&, const TensorLookup&);
Buffer calculate(const OO::TopOne&, const TensorLookup&);
OperatorNeed need(const OO::TopOne&, const TensorLookup&);
Buffer calculate(const OO::Mean&, const TensorLookup&);
Buffer calculate(const OO::ReduceL1&, const TensorLookup&);
Buffer calculate(const OO::ReduceL2&, const TensorLookup&);
Buffer calculate(const OO::Sum&, const TensorLookup&);
OperatorNeed need(const OO::Sum&, const TensorLookup&);

// ---- Parallelogram slice and copy (layout/layout_parallelogram.cpp).
Buffer calculate(const OO::ParallelogramSlice&, const TensorLookup&);
Buffer calculate(const OO::ParallelogramCopy&, const TensorLookup&);

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Transposes between lowered layouts, and the tagged transpose and
// intra-pad of buffer layouts (layout/layout_transpose.cpp).
Buffer calculate(const OO::LowLevelTranspose&, const TensorLookup&);
Buffer calculate(const OO::LowLevelTranspose2&, const TensorLookup&);
Buffer calculate(const OO::LowLevelIntraPad&, const TensorLookup&);

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Depth, space and channel moves of labeled activations (layout/layout_depth.cpp).
Buffer calculate(const OO::DepthToSpace&, const TensorLookup&);
Buffer calculate(const OO::SpaceToDepth&, const TensorLookup&);
Buffer calculate(const OO::PermuteChannel&, const TensorLookup&);

// ---- Image to column (layout/layout_image.cpp).
Buffer calculate(const OO::ImageToColumn&, const TensorLookup&);

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Concatenation and alias (layout/layout_join.cpp).
Buffer calculate(const OO::Concatenation&, const TensorLookup&);
Buffer calculate(const OO::LowLevelConcatenation&, const TensorLookup&);
Buffer calculate(const OO::Alias&, const TensorLookup&);

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Tensor kernels (tensor_kernel/tensor_kernels.cpp).
Buffer calculate(const OO::TensorKernel&, const TensorLookup&);
Buffer calculate(const OO::TacticKernel&, const TensorLookup&);

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Einsum (einsum/einsum_arms.cpp).
Buffer calculate(const OO::Einsum&, const TensorLookup&);
Buffer calculate(const OO::LowLevelEinsum&, const TensorLookup&);
OperatorNeed need(const OO::Einsum&, const TensorLookup&);
OperatorNeed need(const OO::LowLevelEinsum&, const TensorLookup&);

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Tensor-unit programs and the first generation's commands
// (commands/tu_ops.cpp, commands/tavrin.cpp).
Buffer calculate(const OO::LowLevelTuOps&, const TensorLookup&);
Buffer calculate(const OO::TavrinCommand&, const TensorLookup&);

// ---- Softmax and normalization (softmax/, normalization/).
Buffer calculate(const OO::Softmax&, const TensorLookup&);
std::unique_ptr<const PreparedArm> prepare(const OO::Softmax&, const TensorMap& declared);
Buffer calculate(const OO::QuantizedSoftmax&, const TensorLookup&);
Buffer calculate(const OO::L1Normalization&, const TensorLookup&);
Buffer calculate(const OO::L2Normalization&, const TensorLookup&);
Buffer calculate(const OO::LowLevelSoftmax&, const TensorLookup&);
Buffer calculate(const OO::LowLevelL2Normalization&, const TensorLookup&);
Buffer calculate(const OO::LowLevelMax&, const TensorLookup&);
Buffer calculate(const OO::GetSumOfExps&, const TensorLookup&);
Buffer calculate(const OO::NormalizeExps&, const TensorLookup&);
Buffer calculate(const OO::LowLevelSoftmax2&, const TensorLookup&);
Buffer calculate(const OO::LowLevelLayerNormalization&, const TensorLookup&);
Buffer calculate(const OO::BatchNormalization&, const TensorLookup&);
Buffer calculate(const OO::LayerNormalization&, const TensorLookup&);

// ---- Tensor-unit contraction (tu/contraction.cpp).
Buffer calculate(const OO::LowLevelTuContraction&, const TensorLookup&);
OperatorNeed need(const OO::LowLevelTuContraction&, const TensorLookup&);

// ---- Convolutions (conv/conv_arms.cpp).
Buffer calculate(const OO::Conv2d&, const TensorLookup&);
std::unique_ptr<const PreparedArm> prepare(const OO::Conv2d&, const TensorMap& declared);
OperatorNeed need(const OO::Conv2d&, const TensorLookup&);
Buffer calculate(const OO::FullyConnected&, const TensorLookup&);
OperatorNeed need(const OO::FullyConnected&, const TensorLookup&);
Buffer calculate(const OO::DepthwiseConv2d&, const TensorLookup&);
OperatorNeed need(const OO::DepthwiseConv2d&, const TensorLookup&);
Buffer calculate(const OO::Conv&, const TensorLookup&);
OperatorNeed need(const OO::Conv&, const TensorLookup&);
Buffer calculate(const OO::Conv2dTranspose&, const TensorLookup&);
OperatorNeed need(const OO::Conv2dTranspose&, const TensorLookup&);
// ---- Bias annotation (conv/annotate_bias.cpp).
Buffer calculate(const OO::AnnotateBias&, const TensorLookup&);

// ---- Matrix products (matmul/matmul_arms.cpp).
Buffer calculate(const OO::MatMul&, const TensorLookup&);
Buffer calculate(const OO::Gemm&, const TensorLookup&);
std::unique_ptr<const PreparedArm> prepare(const OO::MatMul&, const TensorMap& declared);
std::unique_ptr<const PreparedArm> prepare(const OO::Gemm&, const TensorMap& declared);
OperatorNeed need(const OO::MatMul&, const TensorLookup&);
OperatorNeed need(const OO::Gemm&, const TensorLookup&);

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Primitive operators (primitive/primitive_ops.cpp).
Buffer calculate(const OO::Primitive&, const TensorLookup&);

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Vector-op and pass-op programs (vector/vector_ops.cpp, vector/pass_ops.cpp).
Buffer calculate(const OO::LowLevelVectorOps&, const TensorLookup&);
Buffer calculate(const OO::LowLevelBinaryOp&, const TensorLookup&);
Buffer calculate(const OO::LowLevelReduceOp&, const TensorLookup&);
Buffer calculate(const OO::LowLevelPassOps&, const TensorLookup&);

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Halo exchange (halo/halo_exchange.cpp).
Buffer calculate(const OO::HaloExchange&, const TensorLookup&);

}  // namespace halcyte::arms

namespace halcyte::arms {

// ---- Real-valued element maps, Pow and LeakyRelu (maps/unary_maps.cpp).
Buffer calculate(const OO::Exp&, const TensorLookup&);
Buffer calculate(const OO::Log&, const TensorLookup&);
Buffer calculate(const OO::Sin&, const TensorLookup&);
Buffer calculate(const OO::Cos&, const TensorLookup&);
Buffer calculate(const OO::Sqrt&, const TensorLookup&);
Buffer calculate(const OO::Abs&, const TensorLookup&);
Buffer calculate(const OO::Sigmoid&, const TensorLookup&);
Buffer calculate(const OO::Silu&, const TensorLookup&);
Buffer calculate(const OO::Softplus&, const TensorLookup&);
Buffer calculate(const OO::Tanh&, const TensorLookup&);
Buffer calculate(const OO::Erf&, const TensorLookup&);
Buffer calculate(const OO::Gelu&, const TensorLookup&);
Buffer calculate(const OO::Elu&, const TensorLookup&);
Buffer calculate(const OO::Bf16Activation&, const TensorLookup&);
Buffer calculate(const OO::LowLevelBf16Activation&, const TensorLookup&);
Buffer calculate(const OO::Pow&, const TensorLookup&);
Buffer calculate(const OO::LeakyRelu&, const TensorLookup&);
// ---- Cast (maps/cast.cpp).
Buffer calculate(const OO::Cast&, const TensorLookup&);
// ---- Pooling on labeled tensors (pool/pooling.cpp).
Buffer calculate(const OO::MaxPool2d&, const TensorLookup&);
Buffer calculate(const OO::AveragePool2d&, const TensorLookup&);
OperatorNeed need(const OO::MaxPool2d&, const TensorLookup&);
OperatorNeed need(const OO::AveragePool2d&, const TensorLookup&);
// ---- Resize (resize/resize.cpp).
Buffer calculate(const OO::Resize&, const TensorLookup&);
OperatorNeed need(const OO::Resize&, const TensorLookup&);
// ---- Operators on lowered activations that run band by band (band/).
Buffer calculate(const OO::LowLevelMaxPool2d&, const TensorLookup&);
Buffer calculate(const OO::LowLevelConv2d&, const TensorLookup&);
Buffer calculate(const OO::LowLevelDepthwiseConv2d&, const TensorLookup&);
// ---- Table lookups (lookup/table_lookup.cpp).
Buffer calculate(const OO::TableLookup&, const TensorLookup&);
Buffer calculate(const OO::LowLevelTableLookup&, const TensorLookup&);

}  // namespace halcyte::arms
