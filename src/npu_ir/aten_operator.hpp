/*
 * Defines the data an ATen operator carries besides its ordinary tensor inputs: one small struct
 * per operator, gathered into the tagged union AtenOperator. Scalar, AtenKind, AtenDevice and
 * TensorOptions are the building blocks those structs share. Each struct passes its fields to a
 * wire macro in declaration order, and each union lists its alternatives in a macro too, so an
 * addition has to be made in both places. Attributes that name tensors are TensorIndex values,
 * which tensor_attributes() gathers; a new struct holding one needs a branch there as well.
 */
#pragma once
// The operators taken over from a tensor framework's operator set, carried by
// the `Aten` operator option, and the small value types they use. The element
// kind of created tensors is `AtenKind` (named `AtenScalarType` by some
// readers of the IR); variant 144 of `AtenOperator` is `Sign`.
//
// Text forms: `Scalar` prints "Int(3)", "Float(1)" (the float in its plain
// shortest form), "Bool(true)", in both display and debug form; the others
// print their structural debug form, e.g. "AnyDim { dim: 1, keepdim: false }",
// "TensorOptions { kind: Float, device: Cuda(0) }".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "npu_ir/wire_common.hpp"
#include "npu_ir/wire_record.hpp"

namespace halcyte {

namespace scalar_variants {
struct Int {
  std::int64_t inner = 0;
  HALCYTE_WIRE_TUPLE(Int, inner)
};
// Held as a double, so a number that passed through a 32-bit float keeps that rounding: 0.1 then
// prints as 0.10000000149011612.
struct Float {
  double inner = 0;
  HALCYTE_WIRE_TUPLE(Float, inner)
};
struct Bool {
  bool inner = false;
  HALCYTE_WIRE_RECORD(Bool, inner)
};
}  // namespace scalar_variants

// A number that remembers whether it is an integer, a float or a boolean: Int(1), Float(1) and
// Bool(true) are three different alternatives. The payload of each starts at zero or false, so
// operator fields that ATen defaults to 1, such as alpha, have to be set by whoever builds the
// operator.
struct Scalar {
  using Int = scalar_variants::Int;
  using Float = scalar_variants::Float;
  using Bool = scalar_variants::Bool;
  HALCYTE_WIRE_ENUM(Scalar, Int, Float, Bool)
};

std::string display(const Scalar& scalar);
// Goes through display() so that the two text forms cannot drift apart; a change to one changes
// both.
inline std::string wire_debug_text(const Scalar& scalar) { return display(scalar); }

// The order matches ATen's ScalarType numbering, so entries must not be sorted or inserted in the
// middle. Int is the 32-bit integer between Int16 and Int64, unlike Scalar::Int, which holds 64
// bits.
HALCYTE_WIRE_UNIT_ENUM(AtenKind, Uint8, Int8, Int16, Int, Int64, Half, Float, Double, ComplexHalf, ComplexFloat,
                       ComplexDouble, Bool, QInt8, QUInt8, QInt32, BFloat16)

namespace aten_device_variants {
struct Cpu {
  HALCYTE_WIRE_RECORD(Cpu)
};
// The one device with a payload, the GPU's ordinal, so Cuda(0) and Cuda(1) are different devices.
struct Cuda {
  std::uint64_t inner = 0;
  HALCYTE_WIRE_TUPLE(Cuda, inner)
};
struct Mps {
  HALCYTE_WIRE_RECORD(Mps)
};
struct Vulkan {
  HALCYTE_WIRE_RECORD(Vulkan)
};
}  // namespace aten_device_variants

struct AtenDevice {
  using Cpu = aten_device_variants::Cpu;
  using Cuda = aten_device_variants::Cuda;
  using Mps = aten_device_variants::Mps;
  using Vulkan = aten_device_variants::Vulkan;
  HALCYTE_WIRE_ENUM(AtenDevice, Cpu, Cuda, Mps, Vulkan)
};

// Says which element type and device a created tensor gets. ATen's layout and pin-memory settings
// have no field here and are not carried.
struct TensorOptions {
  AtenKind kind{};
  AtenDevice device{};
  HALCYTE_WIRE_RECORD(TensorOptions, kind, device)
};

namespace aten_operator_variants {
struct Noop {
  HALCYTE_WIRE_RECORD(Noop)
};
// A missing train flag is not the same as false: ATen's native_dropout treats it like true, so the
// optional must not be collapsed with a false default.
struct NativeDropout {
  double p = 0;
  std::optional<bool> train{};
  HALCYTE_WIRE_RECORD(NativeDropout, p, train)
};
struct Abs {
  HALCYTE_WIRE_RECORD(Abs)
};
struct Acos {
  HALCYTE_WIRE_RECORD(Acos)
};
// An empty stride means the kernel size in ATen, so kernel [3] with stride [] steps by 3. ATen's
// default for count_include_pad is true while this field starts as false, so it has to be copied
// explicitly.
struct AvgPool1d {
  std::vector<std::int64_t> kernel_size{};
  std::vector<std::int64_t> stride{};
  std::vector<std::int64_t> padding{};
  bool ceil_mode = false;
  bool count_include_pad = false;
  HALCYTE_WIRE_RECORD(AvgPool1d, kernel_size, stride, padding, ceil_mode, count_include_pad)
};
struct AdaptiveAvgPool1d {
  std::vector<std::int64_t> output_size{};
  HALCYTE_WIRE_RECORD(AdaptiveAvgPool1d, output_size)
};
// Stands for self + alpha * other, with both tensors as inputs: 5 and 2 with alpha 3 give 11. An
// alpha left at zero would drop the second tensor.
struct AddTensor {
  Scalar alpha{};
  HALCYTE_WIRE_RECORD(AddTensor, alpha)
};
// ATen marks in-place operators with a trailing underscore, so this one writes into its first
// operand. It has to stay a separate alternative from AddTensor although the fields are the same.
struct Add_Tensor {
  Scalar alpha{};
  HALCYTE_WIRE_RECORD(Add_Tensor, alpha)
};
struct AddScalar {
  Scalar other{};
  Scalar alpha{};
  HALCYTE_WIRE_RECORD(AddScalar, other, alpha)
};
// A negative dim counts from the end in ATen, so -1 is the last axis; nothing here normalises it.
// With keepdim the reduced axis stays at length 1: (4, 5) over dim 1 becomes (4, 1) instead of
// (4).
struct AnyDim {
  std::int64_t dim = 0;
  bool keepdim = false;
  HALCYTE_WIRE_RECORD(AnyDim, dim, keepdim)
};
// With no start or step field, the sequence begins at 0, steps by 1 and stops before end: end 5
// gives 0, 1, 2, 3, 4.
struct Arange {
  Scalar end{};
  TensorOptions options{};
  HALCYTE_WIRE_RECORD(Arange, end, options)
};
struct ArangeStart {
  Scalar start{};
  Scalar end{};
  TensorOptions options{};
  HALCYTE_WIRE_RECORD(ArangeStart, start, end, options)
};
// end is exclusive, so start 1, end 8 and step 3 give 1, 4, 7. ATen rejects a zero step, so step
// must be filled in.
struct ArangeStartStep {
  Scalar start{};
  Scalar end{};
  Scalar step{};
  TensorOptions options{};
  HALCYTE_WIRE_RECORD(ArangeStartStep, start, end, step, options)
};
// Without a dim ATen searches the flattened tensor: in a (2, 3) tensor, row 1 column 0 is position
// 3. Dim 0 is a different request, so absence must not be turned into 0.
struct Argmax {
  std::optional<std::int64_t> dim{};
  bool keepdim = false;
  HALCYTE_WIRE_RECORD(Argmax, dim, keepdim)
};
struct Argmin {
  std::optional<std::int64_t> dim{};
  bool keepdim = false;
  HALCYTE_WIRE_RECORD(Argmin, dim, keepdim)
};
struct Acosh {
  HALCYTE_WIRE_RECORD(Acosh)
};
struct Asinh {
  HALCYTE_WIRE_RECORD(Asinh)
};
struct Atanh {
  HALCYTE_WIRE_RECORD(Atanh)
};
// Strides count elements, not bytes. With size [2, 3] and stride [3, 1], element (1, 2) lies 1*3 +
// 2*1 = 5 elements past the storage offset. An absent offset means the input's own offset in ATen,
// which need not be 0.
struct AsStrided {
  std::vector<std::int64_t> size{};
  std::vector<std::int64_t> stride{};
  std::optional<std::int64_t> storage_offset{};
  HALCYTE_WIRE_RECORD(AsStrided, size, stride, storage_offset)
};
struct Asin {
  HALCYTE_WIRE_RECORD(Asin)
};
struct Atan {
  HALCYTE_WIRE_RECORD(Atan)
};
// Stands for beta * self + alpha * (batch1 @ batch2). With beta 0 ATen ignores self altogether, so
// a NaN in it does not spread; a plain multiply by zero would spread it.
struct Baddbmm {
  Scalar beta{};
  Scalar alpha{};
  HALCYTE_WIRE_RECORD(Baddbmm, beta, alpha)
};
struct BitwiseNot {
  HALCYTE_WIRE_RECORD(BitwiseNot)
};
struct LogicalNot {
  HALCYTE_WIRE_RECORD(LogicalNot)
};
struct LogicalXor {
  HALCYTE_WIRE_RECORD(LogicalXor)
};
struct LogicalAnd {
  HALCYTE_WIRE_RECORD(LogicalAnd)
};
struct LogicalOr {
  HALCYTE_WIRE_RECORD(LogicalOr)
};
struct Bmm {
  HALCYTE_WIRE_RECORD(Bmm)
};
// The tensors to join are held in this list, and its order is their order in the result.
// tensor_attributes() returns the list unchanged, so a tensor joined with itself shows up twice.
struct Cat {
  std::vector<TensorIndex> tensors{};
  std::int64_t dim = 0;
  HALCYTE_WIRE_RECORD(Cat, tensors, dim)
};
struct Ceil {
  HALCYTE_WIRE_RECORD(Ceil)
};
// Either bound may be missing for a one-sided clamp, but ATen rejects a call with neither. If min
// exceeds max, ATen yields max.
struct Clamp {
  std::optional<Scalar> min{};
  std::optional<Scalar> max{};
  HALCYTE_WIRE_RECORD(Clamp, min, max)
};
// The bounds are tensors, so tensor_attributes() reports the ones present. With a single bound set
// it returns one entry, which does not tell whether it was min or max; read the fields for that.
struct ClampTensor {
  std::optional<TensorIndex> min{};
  std::optional<TensorIndex> max{};
  HALCYTE_WIRE_RECORD(ClampTensor, min, max)
};
// pad holds (before, after) pairs starting from the last axis. [1, 2, 0, 3] on shape (4, 5) makes
// the last axis 1 + 5 + 2 = 8 and the first 0 + 4 + 3 = 7.
struct ConstantPadNd {
  std::vector<std::int64_t> pad{};
  Scalar value{};
  HALCYTE_WIRE_RECORD(ConstantPadNd, pad, value)
};
// The optional bias is the only tensor kept as an attribute. For sizes, an axis of 8 with kernel
// 3, stride 2, padding 1 and dilation 1 gives (8 + 2 - 2 - 1) / 2 + 1 = 4, with the division
// rounded down.
struct Convolution {
  std::optional<TensorIndex> bias{};
  std::vector<std::int64_t> stride{};
  std::vector<std::int64_t> padding{};
  std::vector<std::int64_t> dilation{};
  bool transposed = false;
  // Matters for transposed convolutions, where one input length can match several output lengths;
  // it adds the missing elements on one side.
  std::vector<std::int64_t> output_padding{};
  // ATen needs at least 1, and the channel counts must be divisible by it, so the starting 0 has
  // to be overwritten.
  std::int64_t groups = 0;
  HALCYTE_WIRE_RECORD(Convolution, bias, stride, padding, dilation, transposed, output_padding, groups)
};
struct Copy {
  bool non_blocking = false;
  HALCYTE_WIRE_RECORD(Copy, non_blocking)
};
// The in-place counterpart of Copy: the destination is overwritten. The two names differ by one
// character and the fields not at all, so take care to match the right one.
struct Copy_ {
  bool non_blocking = false;
  HALCYTE_WIRE_RECORD(Copy_, non_blocking)
};
struct Cos {
  HALCYTE_WIRE_RECORD(Cos)
};
struct Cosh {
  HALCYTE_WIRE_RECORD(Cosh)
};
// The axis keeps its length: 1, 2, 3 becomes 1, 3, 6. dtype converts the input before summing;
// when it is absent ATen sums integer tensors in 64 bits.
struct Cumsum {
  std::int64_t dim = 0;
  std::optional<AtenKind> dtype{};
  HALCYTE_WIRE_RECORD(Cumsum, dim, dtype)
};
struct DivTensor {
  HALCYTE_WIRE_RECORD(DivTensor)
};
struct DivScalar {
  Scalar other{};
  HALCYTE_WIRE_RECORD(DivScalar, other)
};
// ATen uses -1 for having no padding row, while 0 names the first row, so an operator without one
// must store -1 rather than leave the starting value.
struct Embedding {
  std::int64_t padding_idx = 0;
  bool scale_grad_by_freq = false;
  bool sparse = false;
  HALCYTE_WIRE_RECORD(Embedding, padding_idx, scale_grad_by_freq, sparse)
};
// num_weights gives the row count of the gradient, which the indices cannot tell: indices 0 and 2
// into a table of 10 rows still need a 10-row result.
struct EmbeddingDenseBackward {
  std::int64_t num_weights = 0;
  std::int64_t padding_idx = 0;
  bool scale_grad_by_freq = false;
  HALCYTE_WIRE_RECORD(EmbeddingDenseBackward, num_weights, padding_idx, scale_grad_by_freq)
};
// per_sample_weights is the one tensor among these attributes, and tensor_attributes() yields it
// when present. With include_last_offset the offsets end with an extra closing entry, so 4 offsets
// describe 3 bags instead of 4.
struct EmbeddingBag {
  bool scale_grad_by_freq = false;
  std::int64_t mode = 0;
  bool sparse = false;
  std::optional<TensorIndex> per_sample_weights{};
  bool include_last_offset = false;
  std::int64_t padding_idx = 0;
  HALCYTE_WIRE_RECORD(EmbeddingBag, scale_grad_by_freq, mode, sparse, per_sample_weights, include_last_offset,
                      padding_idx)
};
struct EmptyMemoryFormat {
  std::vector<std::int64_t> size{};
  TensorOptions options{};
  HALCYTE_WIRE_RECORD(EmptyMemoryFormat, size, options)
};
// size and stride run in parallel, one entry per axis. Size [2, 3] with stride [4, 1] needs
// storage for 1*4 + 2*1 + 1 = 7 elements although it addresses 6.
struct EmptyStrided {
  std::vector<std::int64_t> size{};
  std::vector<std::int64_t> stride{};
  TensorOptions options{};
  HALCYTE_WIRE_RECORD(EmptyStrided, size, stride, options)
};
struct Erf {
  HALCYTE_WIRE_RECORD(Erf)
};
struct Exp {
  HALCYTE_WIRE_RECORD(Exp)
};
// An entry of -1 keeps that axis, and only axes of length 1 can grow: (3, 1) expanded to [-1, 4]
// is (3, 4).
struct Expand {
  std::vector<std::int64_t> size{};
  bool implicit = false;
  HALCYTE_WIRE_RECORD(Expand, size, implicit)
};
struct FillScalar {
  Scalar value{};
  HALCYTE_WIRE_RECORD(FillScalar, value)
};
struct Floor {
  HALCYTE_WIRE_RECORD(Floor)
};
// The element type comes from options, not from the scalar: Int(1) with kind Float fills the
// tensor with 1.0.
struct Full {
  std::vector<std::int64_t> size{};
  Scalar fill_value{};
  TensorOptions options{};
  HALCYTE_WIRE_RECORD(Full, size, fill_value, options)
};
struct FullLike {
  Scalar fill_value{};
  TensorOptions options{};
  HALCYTE_WIRE_RECORD(FullLike, fill_value, options)
};
// Both modes are plain integers as ATen passes them, with no range check here. align_corners
// decides whether -1 and 1 name the centres of the corner pixels or their outer edges, so a wrong
// flag shifts the sampled positions.
struct GridSampler2d {
  std::int64_t interpolation_mode = 0;
  std::int64_t padding_mode = 0;
  bool align_corners = false;
  HALCYTE_WIRE_RECORD(GridSampler2d, interpolation_mode, padding_mode, align_corners)
};
// The sizes are plain integers beside the tensors and are not checked against them here. weight
// and bias are independent optionals; tensor_attributes() lists weight first and skips whichever
// is missing.
struct NativeGroupNorm {
  std::optional<TensorIndex> weight{};
  std::optional<TensorIndex> bias{};
  std::int64_t n = 0;
  std::int64_t c = 0;
  std::int64_t hxw = 0;
  std::int64_t group = 0;
  double eps = 0;
  HALCYTE_WIRE_RECORD(NativeGroupNorm, weight, bias, n, c, hxw, group, eps)
};
// The position in the list is the axis, and an absent entry keeps that axis whole: [absent, t]
// reads x[:, t]. tensor_attributes() skips the gaps, so its result tells which tensors are used
// but cannot rebuild the index.
struct IndexTensor {
  std::optional<std::vector<std::optional<TensorIndex>>> indices{};
  HALCYTE_WIRE_RECORD(IndexTensor, indices)
};
// Writes through the same kind of list as IndexTensor. With accumulate, repeated positions add up:
// writing 1 and 2 to one element adds 3. Without it, ATen leaves the result for repeated positions
// undefined.
struct IndexPut {
  std::optional<std::vector<std::optional<TensorIndex>>> indices{};
  bool accumulate = false;
  HALCYTE_WIRE_RECORD(IndexPut, indices, accumulate)
};
struct Isnan {
  HALCYTE_WIRE_RECORD(Isnan)
};
// normalized_shape must equal the trailing axes of the input: [5, 6] fits (4, 5, 6), and each of
// the 4 blocks of 30 values is normalised by itself. weight and bias, when present, have that
// shape too.
struct NativeLayerNorm {
  std::vector<std::int64_t> normalized_shape{};
  std::optional<TensorIndex> weight{};
  std::optional<TensorIndex> bias{};
  // Added to the variance before the square root, which keeps a block of equal values from
  // dividing by zero; the starting 0 gives no such guard.
  double eps = 0;
  HALCYTE_WIRE_RECORD(NativeLayerNorm, normalized_shape, weight, bias, eps)
};
struct Log {
  HALCYTE_WIRE_RECORD(Log)
};
struct Log2 {
  HALCYTE_WIRE_RECORD(Log2)
};
struct LogSoftmax {
  std::int64_t dim = 0;
  bool half_to_float = false;
  HALCYTE_WIRE_RECORD(LogSoftmax, dim, half_to_float)
};
// Takes a single axis and, in ATen, yields both values and positions, where Amax takes a list of
// axes and yields values alone.
struct MaxDim {
  std::int64_t dim = 0;
  bool keepdim = false;
  HALCYTE_WIRE_RECORD(MaxDim, dim, keepdim)
};
// In ATen an empty list reduces over all axes, so (4, 5) with dim [] gives a single value.
struct Amax {
  std::vector<std::int64_t> dim{};
  bool keepdim = false;
  HALCYTE_WIRE_RECORD(Amax, dim, keepdim)
};
// ATen has no mean in integer arithmetic, so an integer input needs dtype set; absent means the
// input's own type.
struct Mean {
  std::optional<AtenKind> dtype{};
  HALCYTE_WIRE_RECORD(Mean, dtype)
};
// dim can be absent or an empty list. ATen reduces over all axes for both, but they are different
// values here, so copy the field as it is.
struct MeanDim {
  std::optional<std::vector<std::int64_t>> dim{};
  bool keepdim = false;
  std::optional<AtenKind> dtype{};
  HALCYTE_WIRE_RECORD(MeanDim, dim, keepdim, dtype)
};
struct MinDim {
  std::int64_t dim = 0;
  bool keepdim = false;
  HALCYTE_WIRE_RECORD(MinDim, dim, keepdim)
};
struct Amin {
  std::vector<std::int64_t> dim{};
  bool keepdim = false;
  HALCYTE_WIRE_RECORD(Amin, dim, keepdim)
};
struct Mm {
  HALCYTE_WIRE_RECORD(Mm)
};
struct MulTensor {
  HALCYTE_WIRE_RECORD(MulTensor)
};
struct MulScalar {
  Scalar other{};
  HALCYTE_WIRE_RECORD(MulScalar, other)
};
// The running mean and variance are not fields, unlike weight and bias. When training, momentum is
// the share given to the new batch: with 0.1, an old mean of 2 and a batch mean of 12 give 0.9*2 +
// 0.1*12 = 3.
struct NativeBatchNormLegit {
  std::optional<TensorIndex> weight{};
  std::optional<TensorIndex> bias{};
  bool training = false;
  double momentum = 0;
  double eps = 0;
  HALCYTE_WIRE_RECORD(NativeBatchNormLegit, weight, bias, training, momentum, eps)
};
// There is no training flag because this alternative itself means evaluation: the stored
// statistics are used as they are, and momentum has no effect on the result.
struct NativeBatchNormLegitNoTraining {
  std::optional<TensorIndex> weight{};
  std::optional<TensorIndex> bias{};
  double momentum = 0;
  double eps = 0;
  HALCYTE_WIRE_RECORD(NativeBatchNormLegitNoTraining, weight, bias, momentum, eps)
};
// For calls without running statistics. The fields equal those of NativeBatchNormLegit, so only
// the held alternative tells the two apart.
struct NativeBatchNormLegitNoStats {
  std::optional<TensorIndex> weight{};
  std::optional<TensorIndex> bias{};
  bool training = false;
  double momentum = 0;
  double eps = 0;
  HALCYTE_WIRE_RECORD(NativeBatchNormLegitNoStats, weight, bias, training, momentum, eps)
};
struct CdistForward {
  double p = 0;
  std::optional<std::int64_t> compute_mode{};
  HALCYTE_WIRE_RECORD(CdistForward, p, compute_mode)
};
// dims[i] names the input axis that becomes output axis i: [2, 0, 1] turns (4, 5, 6) into (6, 4,
// 5). Read the other way round it would give (5, 6, 4). Each axis must appear exactly once.
struct Permute {
  std::vector<std::int64_t> dims{};
  HALCYTE_WIRE_RECORD(Permute, dims)
};
// Trades channels for resolution: factor 2 turns 12 channels of 5x5 into 12 / 4 = 3 channels of
// 10x10. The channel count must be divisible by the factor squared.
struct PixelShuffle {
  std::int64_t upscale_factor = 0;
  HALCYTE_WIRE_RECORD(PixelShuffle, upscale_factor)
};
struct ScalarTensor {
  Scalar s{};
  TensorOptions options{};
  HALCYTE_WIRE_RECORD(ScalarTensor, s, options)
};
struct Rand {
  std::vector<std::int64_t> size{};
  TensorOptions options{};
  HALCYTE_WIRE_RECORD(Rand, size, options)
};
struct Randn {
  std::vector<std::int64_t> size{};
  TensorOptions options{};
  HALCYTE_WIRE_RECORD(Randn, size, options)
};
struct Randperm {
  std::int64_t n = 0;
  TensorOptions options{};
  HALCYTE_WIRE_RECORD(Randperm, n, options)
};
struct Reciprocal {
  HALCYTE_WIRE_RECORD(Reciprocal)
};
struct Neg {
  HALCYTE_WIRE_RECORD(Neg)
};
// Tiles the data, unlike Expand, which can only stretch axes of length 1. Extra leading entries
// add axes: repeats [2, 3] turn shape (4) into (2, 12).
struct Repeat {
  std::vector<std::int64_t> repeats{};
  HALCYTE_WIRE_RECORD(Repeat, repeats)
};
// ATen rounds halves to the even neighbour, so 2.5 gives 2 and 3.5 gives 4; rounding halves away
// from zero would differ.
struct Round {
  HALCYTE_WIRE_RECORD(Round)
};
struct Relu {
  HALCYTE_WIRE_RECORD(Relu)
};
// ATen names the formula as text, "none" for the exact one and "tanh" for the approximation. The
// string is kept as given and not validated here.
struct Gelu {
  std::string approximate{};
  HALCYTE_WIRE_RECORD(Gelu, approximate)
};
struct Rsqrt {
  HALCYTE_WIRE_RECORD(Rsqrt)
};
// Removes the axis: index 2 of dim 0 in (4, 5) gives shape (5), where a SliceTensor from 2 to 3
// gives (1, 5).
struct SelectInt {
  std::int64_t dim = 0;
  std::int64_t index = 0;
  HALCYTE_WIRE_RECORD(SelectInt, dim, index)
};
struct Sigmoid {
  HALCYTE_WIRE_RECORD(Sigmoid)
};
struct Sin {
  HALCYTE_WIRE_RECORD(Sin)
};
struct Sinh {
  HALCYTE_WIRE_RECORD(Sinh)
};
// end is exclusive, and an absent bound means the axis's own limit. On an axis of 10, start 2, end
// 9 and step 3 take positions 2, 5 and 8. ATen clamps bounds past the end, so a huge end is valid
// and must not be used as a length.
struct SliceTensor {
  std::int64_t dim = 0;
  std::optional<std::int64_t> start{};
  std::optional<std::int64_t> end{};
  // ATen requires at least 1 and has no backward slices, so the starting 0 has to be replaced.
  std::int64_t step = 0;
  HALCYTE_WIRE_RECORD(SliceTensor, dim, start, end, step)
};
// The write side of SliceTensor: the result is a copy of the input with the source placed in the
// range. The source needs the slice's shape, so start 2, end 9 and step 3 call for length 3 on
// dim.
struct SliceScatter {
  std::int64_t dim = 0;
  std::optional<std::int64_t> start{};
  std::optional<std::int64_t> end{};
  std::int64_t step = 0;
  HALCYTE_WIRE_RECORD(SliceScatter, dim, start, end, step)
};
struct SelectScatter {
  std::int64_t dim = 0;
  std::int64_t index = 0;
  HALCYTE_WIRE_RECORD(SelectScatter, dim, index)
};
struct Softmax {
  std::int64_t dim = 0;
  bool half_to_float = false;
  HALCYTE_WIRE_RECORD(Softmax, dim, half_to_float)
};
// The sizes must add up to the length of the axis: [2, 3, 5] fits 10 and yields three tensors, so
// the list length fixes the number of results.
struct SplitWithSizes {
  std::vector<std::int64_t> split_sizes{};
  std::int64_t dim = 0;
  HALCYTE_WIRE_RECORD(SplitWithSizes, split_sizes, dim)
};
// Leaves the shape alone when the axis is not of length 1: on (3, 1), dim 1 gives (3), while dim 0
// changes nothing.
struct SqueezeDim {
  std::int64_t dim = 0;
  HALCYTE_WIRE_RECORD(SqueezeDim, dim)
};
// The axes all use the input's numbering: [0, 2] turns (1, 3, 1) into (3). Squeezing one at a time
// from the front would shift the later axes.
struct SqueezeDims {
  std::vector<std::int64_t> dim{};
  HALCYTE_WIRE_RECORD(SqueezeDims, dim)
};
// An absent dtype does not always mean the input's type: ATen sums integer and boolean tensors in
// 64 bits, so 200 + 100 in Uint8 gives 300.
struct SumDimIntList {
  std::optional<std::vector<std::int64_t>> dim{};
  bool keepdim = false;
  std::optional<AtenKind> dtype{};
  HALCYTE_WIRE_RECORD(SumDimIntList, dim, keepdim, dtype)
};
struct Sqrt {
  HALCYTE_WIRE_RECORD(Sqrt)
};
struct Prod {
  std::optional<AtenKind> dtype{};
  HALCYTE_WIRE_RECORD(Prod, dtype)
};
struct ProdDimInt {
  std::int64_t dim = 0;
  bool keepdim = false;
  std::optional<AtenKind> dtype{};
  HALCYTE_WIRE_RECORD(ProdDimInt, dim, keepdim, dtype)
};
struct Tan {
  HALCYTE_WIRE_RECORD(Tan)
};
struct Tanh {
  HALCYTE_WIRE_RECORD(Tanh)
};
struct Flip {
  std::vector<std::int64_t> dims{};
  HALCYTE_WIRE_RECORD(Flip, dims)
};
// shifts and dims pair up by position, and elements pushed off the end return at the front: shift
// 1 turns a, b, c, d into d, a, b, c. With empty dims ATen rolls the flattened tensor and then
// restores the shape.
struct Roll {
  std::vector<std::int64_t> shifts{};
  std::vector<std::int64_t> dims{};
  HALCYTE_WIRE_RECORD(Roll, shifts, dims)
};
// dim is a position in the result, so it may equal the input's rank: on (3, 4), dim 2 gives (3, 4,
// 1), and -1 means the same place.
struct Unsqueeze {
  std::int64_t dim = 0;
  HALCYTE_WIRE_RECORD(Unsqueeze, dim)
};
// unbiased divides by the count minus one. For 1, 2, 3 the squared deviations sum to 2, giving 2 /
// 2 = 1, against 2 / 3 without it.
struct VarDim {
  std::optional<std::vector<std::int64_t>> dim{};
  bool unbiased = false;
  bool keepdim = false;
  HALCYTE_WIRE_RECORD(VarDim, dim, unbiased, keepdim)
};
// Generalises VarDim's unbiased flag: the divisor is the count minus the correction, so 1 equals
// unbiased and 0 equals biased. ATen reads an absent correction as 1, not 0.
struct VarCorrection {
  std::optional<std::vector<std::int64_t>> dim{};
  std::optional<Scalar> correction{};
  bool keepdim = false;
  HALCYTE_WIRE_RECORD(VarCorrection, dim, correction, keepdim)
};
struct VarMeanCorrection {
  std::optional<std::vector<std::int64_t>> dim{};
  std::optional<Scalar> correction{};
  bool keepdim = false;
  HALCYTE_WIRE_RECORD(VarMeanCorrection, dim, correction, keepdim)
};
struct WhereSelf {
  HALCYTE_WIRE_RECORD(WhereSelf)
};
struct Clone {
  HALCYTE_WIRE_RECORD(Clone)
};
// Stands for self - alpha * other: 10 and 3 with alpha 2 give 4. The factor applies to the
// subtracted tensor, so the operands cannot be swapped.
struct SubTensor {
  Scalar alpha{};
  HALCYTE_WIRE_RECORD(SubTensor, alpha)
};
struct SubScalar {
  Scalar other{};
  Scalar alpha{};
  HALCYTE_WIRE_RECORD(SubScalar, other, alpha)
};
struct Addmm {
  Scalar beta{};
  Scalar alpha{};
  HALCYTE_WIRE_RECORD(Addmm, beta, alpha)
};
// Both parts of options are plain values, not optionals, so the one that should not change has to
// be filled with the input's current setting.
struct ToCopy {
  TensorOptions options{};
  bool non_blocking = false;
  HALCYTE_WIRE_RECORD(ToCopy, options, non_blocking)
};
struct LiftFreshCopy {
  HALCYTE_WIRE_RECORD(LiftFreshCopy)
};
// At most one entry may be -1, and it is worked out from the element count: (2, 6) viewed as [3,
// -1] is (3, 4).
struct View {
  std::vector<std::int64_t> size{};
  HALCYTE_WIRE_RECORD(View, size)
};
// If two source elements target the same position, ATen does not specify which one wins.
// ScatterAdd has no such problem because it sums them.
struct ScatterSrc {
  std::int64_t dim = 0;
  HALCYTE_WIRE_RECORD(ScatterSrc, dim)
};
struct ScatterValue {
  std::int64_t dim = 0;
  Scalar value{};
  HALCYTE_WIRE_RECORD(ScatterValue, dim, value)
};
struct ScatterAdd {
  std::int64_t dim = 0;
  HALCYTE_WIRE_RECORD(ScatterAdd, dim)
};
// reduce names the combining step as text. include_self decides whether the old element takes
// part: with "sum", an old 5 and sources 1 and 2 give 8, or 3 without it.
struct ScatterReduceTwo {
  std::int64_t dim = 0;
  std::string reduce{};
  bool include_self = false;
  HALCYTE_WIRE_RECORD(ScatterReduceTwo, dim, reduce, include_self)
};
struct BitwiseAndScalar {
  Scalar other{};
  HALCYTE_WIRE_RECORD(BitwiseAndScalar, other)
};
struct BitwiseAndTensor {
  HALCYTE_WIRE_RECORD(BitwiseAndTensor)
};
struct BitwiseOrScalar {
  Scalar other{};
  HALCYTE_WIRE_RECORD(BitwiseOrScalar, other)
};
struct BitwiseOrTensor {
  HALCYTE_WIRE_RECORD(BitwiseOrTensor)
};
struct BitwiseXorScalar {
  Scalar other{};
  HALCYTE_WIRE_RECORD(BitwiseXorScalar, other)
};
struct BitwiseXorTensor {
  HALCYTE_WIRE_RECORD(BitwiseXorTensor)
};
struct NeScalar {
  Scalar other{};
  HALCYTE_WIRE_RECORD(NeScalar, other)
};
// NaN is unequal even to itself, so comparing a tensor with itself marks its NaNs; it must not be
// folded to false for floating-point kinds.
struct NeTensor {
  HALCYTE_WIRE_RECORD(NeTensor)
};
struct EqScalar {
  Scalar other{};
  HALCYTE_WIRE_RECORD(EqScalar, other)
};
struct EqTensor {
  HALCYTE_WIRE_RECORD(EqTensor)
};
struct GeScalar {
  Scalar other{};
  HALCYTE_WIRE_RECORD(GeScalar, other)
};
struct GeTensor {
  HALCYTE_WIRE_RECORD(GeTensor)
};
struct LeScalar {
  Scalar other{};
  HALCYTE_WIRE_RECORD(LeScalar, other)
};
struct LeTensor {
  HALCYTE_WIRE_RECORD(LeTensor)
};
struct GtScalar {
  Scalar other{};
  HALCYTE_WIRE_RECORD(GtScalar, other)
};
struct GtTensor {
  HALCYTE_WIRE_RECORD(GtTensor)
};
// The tensor is the left operand, so other 3 asks x < 3. Swapping the operands of a comparison
// needs GtScalar, not GeScalar, which is the negation.
struct LtScalar {
  Scalar other{};
  HALCYTE_WIRE_RECORD(LtScalar, other)
};
struct LtTensor {
  HALCYTE_WIRE_RECORD(LtTensor)
};
// The index tensor replaces the axis: 2 entries along dim 0 of (4, 5) give (2, 5). Order and
// repeats in the index carry over to the result.
struct IndexSelect {
  std::int64_t dim = 0;
  HALCYTE_WIRE_RECORD(IndexSelect, dim)
};
// The result's shape depends on the data, with one row per nonzero element in ATen, so it cannot
// be worked out from the input's shape.
struct Nonzero {
  HALCYTE_WIRE_RECORD(Nonzero)
};
// The result takes the shape of the index tensor, unlike IndexSelect: along dim 1, out[i][j] is
// self[i][index[i][j]]. sparse_grad concerns the backward pass, not this result.
struct Gather {
  std::int64_t dim = 0;
  bool sparse_grad = false;
  HALCYTE_WIRE_RECORD(Gather, dim, sparse_grad)
};
struct Sign {
  HALCYTE_WIRE_RECORD(Sign)
};
// The result takes the sign of the dividend, as in C: -7 with other 3 gives -1.
struct FmodScalar {
  Scalar other{};
  HALCYTE_WIRE_RECORD(FmodScalar, other)
};
struct FmodTensor {
  HALCYTE_WIRE_RECORD(FmodTensor)
};
// The result takes the sign of the divisor: -7 with other 3 gives -7 + 9 = 2, where FmodScalar
// gives -1. The two agree only when the signs match or the division is exact.
struct RemainderScalar {
  Scalar other{};
  HALCYTE_WIRE_RECORD(RemainderScalar, other)
};
struct RemainderTensor {
  HALCYTE_WIRE_RECORD(RemainderTensor)
};
// Reduces a whole tensor to one value; the elementwise form on two tensors is Minimum. Max and
// Maximum differ in the same way.
struct Min {
  HALCYTE_WIRE_RECORD(Min)
};
struct Max {
  HALCYTE_WIRE_RECORD(Max)
};
struct Maximum {
  HALCYTE_WIRE_RECORD(Maximum)
};
struct Minimum {
  HALCYTE_WIRE_RECORD(Minimum)
};
struct Sort {
  std::int64_t dim = 0;
  bool descending = false;
  HALCYTE_WIRE_RECORD(Sort, dim, descending)
};
// ATen's defaults are the last axis with largest and sorted both true, whereas these fields start
// at 0 and false, so they have to be set. largest chooses which elements are picked; sorted only
// concerns their order.
struct Topk {
  std::int64_t k = 0;
  std::int64_t dim = 0;
  bool largest = false;
  bool sorted = false;
  HALCYTE_WIRE_RECORD(Topk, k, dim, largest, sorted)
};
struct Any {
  HALCYTE_WIRE_RECORD(Any)
};
struct PowTensorTensor {
  HALCYTE_WIRE_RECORD(PowTensorTensor)
};
struct PowTensorScalar {
  Scalar exponent{};
  HALCYTE_WIRE_RECORD(PowTensorScalar, exponent)
};
struct Alias {
  HALCYTE_WIRE_RECORD(Alias)
};
// Clips to the range from min_val to max_val: with -1 and 1, an input of 3 becomes 1. Both bounds
// are required, unlike those of Clamp.
struct Hardtanh {
  Scalar min_val{};
  Scalar max_val{};
  HALCYTE_WIRE_RECORD(Hardtanh, min_val, max_val)
};
// Scales just the negative side: a slope of 0.01 turns -2 into -0.02 and leaves 2 alone.
struct LeakyRelu {
  Scalar negative_slope{};
  HALCYTE_WIRE_RECORD(LeakyRelu, negative_slope)
};
struct AdaptiveAvgPool2d {
  std::vector<std::int64_t> output_size{};
  HALCYTE_WIRE_RECORD(AdaptiveAvgPool2d, output_size)
};
struct AdaptiveAvgPool2dBackward {
  HALCYTE_WIRE_RECORD(AdaptiveAvgPool2dBackward)
};
struct AdaptiveAvgPool3d {
  std::vector<std::int64_t> output_size{};
  HALCYTE_WIRE_RECORD(AdaptiveAvgPool3d, output_size)
};
// divisor_override replaces the number a window's sum is divided by: a 2x2 window summing to 12
// gives 3, or 12 with an override of 1. ATen rejects 0, so absence must not be stored as 0.
struct AvgPool2d {
  std::vector<std::int64_t> kernel_size{};
  std::vector<std::int64_t> stride{};
  std::vector<std::int64_t> padding{};
  bool ceil_mode = false;
  bool count_include_pad = false;
  std::optional<std::int64_t> divisor_override{};
  HALCYTE_WIRE_RECORD(AvgPool2d, kernel_size, stride, padding, ceil_mode, count_include_pad, divisor_override)
};
// Repeats the forward settings because the gradient is spread over the same windows; they must
// match the AvgPool2d it belongs to.
struct AvgPool2dBackward {
  std::vector<std::int64_t> kernel_size{};
  std::vector<std::int64_t> stride{};
  std::vector<std::int64_t> padding{};
  bool ceil_mode = false;
  bool count_include_pad = false;
  std::optional<std::int64_t> divisor_override{};
  HALCYTE_WIRE_RECORD(AvgPool2dBackward, kernel_size, stride, padding, ceil_mode, count_include_pad, divisor_override)
};
struct AvgPool3d {
  std::vector<std::int64_t> kernel_size{};
  std::vector<std::int64_t> stride{};
  std::vector<std::int64_t> padding{};
  bool ceil_mode = false;
  bool count_include_pad = false;
  std::optional<std::int64_t> divisor_override{};
  HALCYTE_WIRE_RECORD(AvgPool3d, kernel_size, stride, padding, ceil_mode, count_include_pad, divisor_override)
};
// Dilation spreads the window: kernel 3 with dilation 2 covers 2 * (3 - 1) + 1 = 5 elements.
// ceil_mode rounds the output length up: length 6, kernel 3, stride 2 and dilation 1 give 3
// windows instead of 2.
struct MaxPool2dWithIndices {
  std::vector<std::int64_t> kernel_size{};
  std::vector<std::int64_t> stride{};
  std::vector<std::int64_t> padding{};
  std::vector<std::int64_t> dilation{};
  bool ceil_mode = false;
  HALCYTE_WIRE_RECORD(MaxPool2dWithIndices, kernel_size, stride, padding, dilation, ceil_mode)
};
// Needs the same window settings as the forward pass. The positions of the maxima are a tensor
// input in ATen, not a field.
struct MaxPool2dWithIndicesBackward {
  std::vector<std::int64_t> kernel_size{};
  std::vector<std::int64_t> stride{};
  std::vector<std::int64_t> padding{};
  std::vector<std::int64_t> dilation{};
  bool ceil_mode = false;
  HALCYTE_WIRE_RECORD(MaxPool2dWithIndicesBackward, kernel_size, stride, padding, dilation, ceil_mode)
};
struct MaxPool3dWithIndices {
  std::vector<std::int64_t> kernel_size{};
  std::vector<std::int64_t> stride{};
  std::vector<std::int64_t> padding{};
  std::vector<std::int64_t> dilation{};
  bool ceil_mode = false;
  HALCYTE_WIRE_RECORD(MaxPool3dWithIndices, kernel_size, stride, padding, dilation, ceil_mode)
};
// Mirrors without repeating the edge: 1, 2, 3 with padding [2, 0] becomes 3, 2, 1, 2, 3. Each
// amount must therefore be smaller than the axis.
struct ReflectionPad1d {
  std::vector<std::int64_t> padding{};
  HALCYTE_WIRE_RECORD(ReflectionPad1d, padding)
};
struct ReflectionPad2d {
  std::vector<std::int64_t> padding{};
  HALCYTE_WIRE_RECORD(ReflectionPad2d, padding)
};
struct ReflectionPad3d {
  std::vector<std::int64_t> padding{};
  HALCYTE_WIRE_RECORD(ReflectionPad3d, padding)
};
// Repeats the edge value, so a left amount of 2 turns 1, 2, 3 into 1, 1, 1, 2, 3. The amounts run
// left, right, top, bottom.
struct ReplicationPad2d {
  std::vector<std::int64_t> padding{};
  HALCYTE_WIRE_RECORD(ReplicationPad2d, padding)
};
struct ReplicationPad3d {
  std::vector<std::int64_t> padding{};
  HALCYTE_WIRE_RECORD(ReplicationPad3d, padding)
};
// ATen wants exactly one of output_size and scale_factors; the two optionals do not enforce that
// here. Factors [2.0, 2.0] take 5x6 to 10x12.
struct UpsampleBilinear2dVec {
  std::optional<std::vector<std::int64_t>> output_size{};
  bool align_corners = false;
  std::optional<std::vector<double>> scale_factors{};
  HALCYTE_WIRE_RECORD(UpsampleBilinear2dVec, output_size, align_corners, scale_factors)
};
struct UpsampleNearest2dVec {
  std::optional<std::vector<std::int64_t>> output_size{};
  std::optional<std::vector<double>> scale_factors{};
  HALCYTE_WIRE_RECORD(UpsampleNearest2dVec, output_size, scale_factors)
};
// Overlapping blocks are summed back into an image. The order here is dilation, padding, stride,
// unlike the stride, padding, dilation of the max pools, and all five vectors have one type, so a
// mix-up still compiles.
struct Col2im {
  std::vector<std::int64_t> output_size{};
  std::vector<std::int64_t> kernel_size{};
  std::vector<std::int64_t> dilation{};
  std::vector<std::int64_t> padding{};
  std::vector<std::int64_t> stride{};
  HALCYTE_WIRE_RECORD(Col2im, output_size, kernel_size, dilation, padding, stride)
};
struct Isinf {
  HALCYTE_WIRE_RECORD(Isinf)
};
// In ATen the copy forms give the result its own storage, where Expand returns a view. Replacing
// one with the other changes whether later in-place writes reach the input.
struct ExpandCopy {
  std::vector<std::int64_t> size{};
  bool implicit = false;
  HALCYTE_WIRE_RECORD(ExpandCopy, size, implicit)
};
struct PermuteCopy {
  std::vector<std::int64_t> dims{};
  HALCYTE_WIRE_RECORD(PermuteCopy, dims)
};
struct SelectCopyInt {
  std::int64_t dim = 0;
  std::int64_t index = 0;
  HALCYTE_WIRE_RECORD(SelectCopyInt, dim, index)
};
struct DetachCopy {
  HALCYTE_WIRE_RECORD(DetachCopy)
};
struct SliceCopyTensor {
  std::int64_t dim = 0;
  std::optional<std::int64_t> start{};
  std::optional<std::int64_t> end{};
  std::int64_t step = 0;
  HALCYTE_WIRE_RECORD(SliceCopyTensor, dim, start, end, step)
};
// split_size is the length of a piece, not the number of pieces: 10 split by 4 gives 4, 4 and 2.
// SplitWithSizesCopy lists the lengths instead.
struct SplitCopyTensor {
  std::int64_t split_size = 0;
  std::int64_t dim = 0;
  HALCYTE_WIRE_RECORD(SplitCopyTensor, split_size, dim)
};
struct SplitWithSizesCopy {
  std::vector<std::int64_t> split_sizes{};
  std::int64_t dim = 0;
  HALCYTE_WIRE_RECORD(SplitWithSizesCopy, split_sizes, dim)
};
struct SqueezeCopyDim {
  std::int64_t dim = 0;
  HALCYTE_WIRE_RECORD(SqueezeCopyDim, dim)
};
struct TCopy {
  HALCYTE_WIRE_RECORD(TCopy)
};
// Swaps two axes, so their order does not matter: 0 and 2 turn (4, 5, 6) into (6, 5, 4).
struct TransposeCopyInt {
  std::int64_t dim0 = 0;
  std::int64_t dim1 = 0;
  HALCYTE_WIRE_RECORD(TransposeCopyInt, dim0, dim1)
};
struct UnsqueezeCopy {
  std::int64_t dim = 0;
  HALCYTE_WIRE_RECORD(UnsqueezeCopy, dim)
};
// Yields one tensor per position on the axis and drops the axis: (3, 4) along dim 0 gives three
// tensors of shape (4). The number of results comes from the input's shape, not from this struct.
struct UnbindCopyInt {
  std::int64_t dim = 0;
  HALCYTE_WIRE_RECORD(UnbindCopyInt, dim)
};
struct ViewCopy {
  std::vector<std::int64_t> size{};
  HALCYTE_WIRE_RECORD(ViewCopy, size)
};
}  // namespace aten_operator_variants

// Holds one operator struct at a time. The aliases let callers write AtenOperator::Cat, and get_if
// with the struct type picks out the held one. A new operator needs its struct, an alias here and
// an entry in the list below.
struct AtenOperator {
  using Noop = aten_operator_variants::Noop;
  using NativeDropout = aten_operator_variants::NativeDropout;
  using Abs = aten_operator_variants::Abs;
  using Acos = aten_operator_variants::Acos;
  using AvgPool1d = aten_operator_variants::AvgPool1d;
  using AdaptiveAvgPool1d = aten_operator_variants::AdaptiveAvgPool1d;
  using AddTensor = aten_operator_variants::AddTensor;
  using Add_Tensor = aten_operator_variants::Add_Tensor;
  using AddScalar = aten_operator_variants::AddScalar;
  using AnyDim = aten_operator_variants::AnyDim;
  using Arange = aten_operator_variants::Arange;
  using ArangeStart = aten_operator_variants::ArangeStart;
  using ArangeStartStep = aten_operator_variants::ArangeStartStep;
  using Argmax = aten_operator_variants::Argmax;
  using Argmin = aten_operator_variants::Argmin;
  using Acosh = aten_operator_variants::Acosh;
  using Asinh = aten_operator_variants::Asinh;
  using Atanh = aten_operator_variants::Atanh;
  using AsStrided = aten_operator_variants::AsStrided;
  using Asin = aten_operator_variants::Asin;
  using Atan = aten_operator_variants::Atan;
  using Baddbmm = aten_operator_variants::Baddbmm;
  using BitwiseNot = aten_operator_variants::BitwiseNot;
  using LogicalNot = aten_operator_variants::LogicalNot;
  using LogicalXor = aten_operator_variants::LogicalXor;
  using LogicalAnd = aten_operator_variants::LogicalAnd;
  using LogicalOr = aten_operator_variants::LogicalOr;
  using Bmm = aten_operator_variants::Bmm;
  using Cat = aten_operator_variants::Cat;
  using Ceil = aten_operator_variants::Ceil;
  using Clamp = aten_operator_variants::Clamp;
  using ClampTensor = aten_operator_variants::ClampTensor;
  using ConstantPadNd = aten_operator_variants::ConstantPadNd;
  using Convolution = aten_operator_variants::Convolution;
  using Copy = aten_operator_variants::Copy;
  using Copy_ = aten_operator_variants::Copy_;
  using Cos = aten_operator_variants::Cos;
  using Cosh = aten_operator_variants::Cosh;
  using Cumsum = aten_operator_variants::Cumsum;
  using DivTensor = aten_operator_variants::DivTensor;
  using DivScalar = aten_operator_variants::DivScalar;
  using Embedding = aten_operator_variants::Embedding;
  using EmbeddingDenseBackward = aten_operator_variants::EmbeddingDenseBackward;
  using EmbeddingBag = aten_operator_variants::EmbeddingBag;
  using EmptyMemoryFormat = aten_operator_variants::EmptyMemoryFormat;
  using EmptyStrided = aten_operator_variants::EmptyStrided;
  using Erf = aten_operator_variants::Erf;
  using Exp = aten_operator_variants::Exp;
  using Expand = aten_operator_variants::Expand;
  using FillScalar = aten_operator_variants::FillScalar;
  using Floor = aten_operator_variants::Floor;
  using Full = aten_operator_variants::Full;
  using FullLike = aten_operator_variants::FullLike;
  using GridSampler2d = aten_operator_variants::GridSampler2d;
  using NativeGroupNorm = aten_operator_variants::NativeGroupNorm;
  using IndexTensor = aten_operator_variants::IndexTensor;
  using IndexPut = aten_operator_variants::IndexPut;
  using Isnan = aten_operator_variants::Isnan;
  using NativeLayerNorm = aten_operator_variants::NativeLayerNorm;
  using Log = aten_operator_variants::Log;
  using Log2 = aten_operator_variants::Log2;
  using LogSoftmax = aten_operator_variants::LogSoftmax;
  using MaxDim = aten_operator_variants::MaxDim;
  using Amax = aten_operator_variants::Amax;
  using Mean = aten_operator_variants::Mean;
  using MeanDim = aten_operator_variants::MeanDim;
  using MinDim = aten_operator_variants::MinDim;
  using Amin = aten_operator_variants::Amin;
  using Mm = aten_operator_variants::Mm;
  using MulTensor = aten_operator_variants::MulTensor;
  using MulScalar = aten_operator_variants::MulScalar;
  using NativeBatchNormLegit = aten_operator_variants::NativeBatchNormLegit;
  using NativeBatchNormLegitNoTraining = aten_operator_variants::NativeBatchNormLegitNoTraining;
  using NativeBatchNormLegitNoStats = aten_operator_variants::NativeBatchNormLegitNoStats;
  using CdistForward = aten_operator_variants::CdistForward;
  using Permute = aten_operator_variants::Permute;
  using PixelShuffle = aten_operator_variants::PixelShuffle;
  using ScalarTensor = aten_operator_variants::ScalarTensor;
  using Rand = aten_operator_variants::Rand;
  using Randn = aten_operator_variants::Randn;
  using Randperm = aten_operator_variants::Randperm;
  using Reciprocal = aten_operator_variants::Reciprocal;
  using Neg = aten_operator_variants::Neg;
  using Repeat = aten_operator_variants::Repeat;
  using Round = aten_operator_variants::Round;
  using Relu = aten_operator_variants::Relu;
  using Gelu = aten_operator_variants::Gelu;
  using Rsqrt = aten_operator_variants::Rsqrt;
  using SelectInt = aten_operator_variants::SelectInt;
  using Sigmoid = aten_operator_variants::Sigmoid;
  using Sin = aten_operator_variants::Sin;
  using Sinh = aten_operator_variants::Sinh;
  using SliceTensor = aten_operator_variants::SliceTensor;
  using SliceScatter = aten_operator_variants::SliceScatter;
  using SelectScatter = aten_operator_variants::SelectScatter;
  using Softmax = aten_operator_variants::Softmax;
  using SplitWithSizes = aten_operator_variants::SplitWithSizes;
  using SqueezeDim = aten_operator_variants::SqueezeDim;
  using SqueezeDims = aten_operator_variants::SqueezeDims;
  using SumDimIntList = aten_operator_variants::SumDimIntList;
  using Sqrt = aten_operator_variants::Sqrt;
  using Prod = aten_operator_variants::Prod;
  using ProdDimInt = aten_operator_variants::ProdDimInt;
  using Tan = aten_operator_variants::Tan;
  using Tanh = aten_operator_variants::Tanh;
  using Flip = aten_operator_variants::Flip;
  using Roll = aten_operator_variants::Roll;
  using Unsqueeze = aten_operator_variants::Unsqueeze;
  using VarDim = aten_operator_variants::VarDim;
  using VarCorrection = aten_operator_variants::VarCorrection;
  using VarMeanCorrection = aten_operator_variants::VarMeanCorrection;
  using WhereSelf = aten_operator_variants::WhereSelf;
  using Clone = aten_operator_variants::Clone;
  using SubTensor = aten_operator_variants::SubTensor;
  using SubScalar = aten_operator_variants::SubScalar;
  using Addmm = aten_operator_variants::Addmm;
  using ToCopy = aten_operator_variants::ToCopy;
  using LiftFreshCopy = aten_operator_variants::LiftFreshCopy;
  using View = aten_operator_variants::View;
  using ScatterSrc = aten_operator_variants::ScatterSrc;
  using ScatterValue = aten_operator_variants::ScatterValue;
  using ScatterAdd = aten_operator_variants::ScatterAdd;
  using ScatterReduceTwo = aten_operator_variants::ScatterReduceTwo;
  using BitwiseAndScalar = aten_operator_variants::BitwiseAndScalar;
  using BitwiseAndTensor = aten_operator_variants::BitwiseAndTensor;
  using BitwiseOrScalar = aten_operator_variants::BitwiseOrScalar;
  using BitwiseOrTensor = aten_operator_variants::BitwiseOrTensor;
  using BitwiseXorScalar = aten_operator_variants::BitwiseXorScalar;
  using BitwiseXorTensor = aten_operator_variants::BitwiseXorTensor;
  using NeScalar = aten_operator_variants::NeScalar;
  using NeTensor = aten_operator_variants::NeTensor;
  using EqScalar = aten_operator_variants::EqScalar;
  using EqTensor = aten_operator_variants::EqTensor;
  using GeScalar = aten_operator_variants::GeScalar;
  using GeTensor = aten_operator_variants::GeTensor;
  using LeScalar = aten_operator_variants::LeScalar;
  using LeTensor = aten_operator_variants::LeTensor;
  using GtScalar = aten_operator_variants::GtScalar;
  using GtTensor = aten_operator_variants::GtTensor;
  using LtScalar = aten_operator_variants::LtScalar;
  using LtTensor = aten_operator_variants::LtTensor;
  using IndexSelect = aten_operator_variants::IndexSelect;
  using Nonzero = aten_operator_variants::Nonzero;
  using Gather = aten_operator_variants::Gather;
  using Sign = aten_operator_variants::Sign;
  using FmodScalar = aten_operator_variants::FmodScalar;
  using FmodTensor = aten_operator_variants::FmodTensor;
  using RemainderScalar = aten_operator_variants::RemainderScalar;
  using RemainderTensor = aten_operator_variants::RemainderTensor;
  using Min = aten_operator_variants::Min;
  using Max = aten_operator_variants::Max;
  using Maximum = aten_operator_variants::Maximum;
  using Minimum = aten_operator_variants::Minimum;
  using Sort = aten_operator_variants::Sort;
  using Topk = aten_operator_variants::Topk;
  using Any = aten_operator_variants::Any;
  using PowTensorTensor = aten_operator_variants::PowTensorTensor;
  using PowTensorScalar = aten_operator_variants::PowTensorScalar;
  using Alias = aten_operator_variants::Alias;
  using Hardtanh = aten_operator_variants::Hardtanh;
  using LeakyRelu = aten_operator_variants::LeakyRelu;
  using AdaptiveAvgPool2d = aten_operator_variants::AdaptiveAvgPool2d;
  using AdaptiveAvgPool2dBackward = aten_operator_variants::AdaptiveAvgPool2dBackward;
  using AdaptiveAvgPool3d = aten_operator_variants::AdaptiveAvgPool3d;
  using AvgPool2d = aten_operator_variants::AvgPool2d;
  using AvgPool2dBackward = aten_operator_variants::AvgPool2dBackward;
  using AvgPool3d = aten_operator_variants::AvgPool3d;
  using MaxPool2dWithIndices = aten_operator_variants::MaxPool2dWithIndices;
  using MaxPool2dWithIndicesBackward = aten_operator_variants::MaxPool2dWithIndicesBackward;
  using MaxPool3dWithIndices = aten_operator_variants::MaxPool3dWithIndices;
  using ReflectionPad1d = aten_operator_variants::ReflectionPad1d;
  using ReflectionPad2d = aten_operator_variants::ReflectionPad2d;
  using ReflectionPad3d = aten_operator_variants::ReflectionPad3d;
  using ReplicationPad2d = aten_operator_variants::ReplicationPad2d;
  using ReplicationPad3d = aten_operator_variants::ReplicationPad3d;
  using UpsampleBilinear2dVec = aten_operator_variants::UpsampleBilinear2dVec;
  using UpsampleNearest2dVec = aten_operator_variants::UpsampleNearest2dVec;
  using Col2im = aten_operator_variants::Col2im;
  using Isinf = aten_operator_variants::Isinf;
  using ExpandCopy = aten_operator_variants::ExpandCopy;
  using PermuteCopy = aten_operator_variants::PermuteCopy;
  using SelectCopyInt = aten_operator_variants::SelectCopyInt;
  using DetachCopy = aten_operator_variants::DetachCopy;
  using SliceCopyTensor = aten_operator_variants::SliceCopyTensor;
  using SplitCopyTensor = aten_operator_variants::SplitCopyTensor;
  using SplitWithSizesCopy = aten_operator_variants::SplitWithSizesCopy;
  using SqueezeCopyDim = aten_operator_variants::SqueezeCopyDim;
  using TCopy = aten_operator_variants::TCopy;
  using TransposeCopyInt = aten_operator_variants::TransposeCopyInt;
  using UnsqueezeCopy = aten_operator_variants::UnsqueezeCopy;
  using UnbindCopyInt = aten_operator_variants::UnbindCopyInt;
  using ViewCopy = aten_operator_variants::ViewCopy;
  // The position in this list is the variant number, counted from 0: Noop is 0, Cat 28, Sign 144
  // and ViewCopy 191. Inserting or reordering entries would renumber the later ones, so a new
  // operator belongs at the end.
  HALCYTE_WIRE_ENUM(AtenOperator, Noop, NativeDropout, Abs, Acos, AvgPool1d, AdaptiveAvgPool1d, AddTensor, Add_Tensor,
                    AddScalar, AnyDim, Arange, ArangeStart, ArangeStartStep, Argmax, Argmin, Acosh, Asinh, Atanh,
                    AsStrided, Asin, Atan, Baddbmm, BitwiseNot, LogicalNot, LogicalXor, LogicalAnd, LogicalOr, Bmm, Cat,
                    Ceil, Clamp, ClampTensor, ConstantPadNd, Convolution, Copy, Copy_, Cos, Cosh, Cumsum, DivTensor,
                    DivScalar, Embedding, EmbeddingDenseBackward, EmbeddingBag, EmptyMemoryFormat, EmptyStrided, Erf,
                    Exp, Expand, FillScalar, Floor, Full, FullLike, GridSampler2d, NativeGroupNorm, IndexTensor,
                    IndexPut, Isnan, NativeLayerNorm, Log, Log2, LogSoftmax, MaxDim, Amax, Mean, MeanDim, MinDim, Amin,
                    Mm, MulTensor, MulScalar, NativeBatchNormLegit, NativeBatchNormLegitNoTraining,
                    NativeBatchNormLegitNoStats, CdistForward, Permute, PixelShuffle, ScalarTensor, Rand, Randn,
                    Randperm, Reciprocal, Neg, Repeat, Round, Relu, Gelu, Rsqrt, SelectInt, Sigmoid, Sin, Sinh,
                    SliceTensor, SliceScatter, SelectScatter, Softmax, SplitWithSizes, SqueezeDim, SqueezeDims,
                    SumDimIntList, Sqrt, Prod, ProdDimInt, Tan, Tanh, Flip, Roll, Unsqueeze, VarDim, VarCorrection,
                    VarMeanCorrection, WhereSelf, Clone, SubTensor, SubScalar, Addmm, ToCopy, LiftFreshCopy, View,
                    ScatterSrc, ScatterValue, ScatterAdd, ScatterReduceTwo, BitwiseAndScalar, BitwiseAndTensor,
                    BitwiseOrScalar, BitwiseOrTensor, BitwiseXorScalar, BitwiseXorTensor, NeScalar, NeTensor, EqScalar,
                    EqTensor, GeScalar, GeTensor, LeScalar, LeTensor, GtScalar, GtTensor, LtScalar, LtTensor,
                    IndexSelect, Nonzero, Gather, Sign, FmodScalar, FmodTensor, RemainderScalar, RemainderTensor, Min,
                    Max, Maximum, Minimum, Sort, Topk, Any, PowTensorTensor, PowTensorScalar, Alias, Hardtanh,
                    LeakyRelu, AdaptiveAvgPool2d, AdaptiveAvgPool2dBackward, AdaptiveAvgPool3d, AvgPool2d,
                    AvgPool2dBackward, AvgPool3d, MaxPool2dWithIndices, MaxPool2dWithIndicesBackward,
                    MaxPool3dWithIndices, ReflectionPad1d, ReflectionPad2d, ReflectionPad3d, ReplicationPad2d,
                    ReplicationPad3d, UpsampleBilinear2dVec, UpsampleNearest2dVec, Col2im, Isinf, ExpandCopy,
                    PermuteCopy, SelectCopyInt, DetachCopy, SliceCopyTensor, SplitCopyTensor, SplitWithSizesCopy,
                    SqueezeCopyDim, TCopy, TransposeCopyInt, UnsqueezeCopy, UnbindCopyInt, ViewCopy)
};

// Pairs with HALCYTE_WIRE_DEFINE(AtenOperator) in the .cpp file; the two have to name the same
// type.
HALCYTE_WIRE_DECLARE(AtenOperator)

// The tensors the operator's attributes name: Cat's list, then the present
// optional tensors (min before max, weight before bias), then the present
// entries of IndexTensor/IndexPut indices; empty for other operators.
std::vector<TensorIndex> tensor_attributes(const AtenOperator& op);

// The variant name, then "\n - field: value" per field (values in their
// debug form).
std::string display(const AtenOperator& op);

}  // namespace halcyte
