#pragma once
// The fast paths of the convolution and matrix-product operators, behind the
// operators' own signatures, with the arithmetic models' loops (the plain
// path) kept beside them. Every float sum keeps its fixed order: the bias
// first, then kernel row, column and channel, each term a separate multiply
// and add (bf16 rounded after both), a zero factor's term skipped. Speed
// comes from folding many output positions and channels at once, one lane
// per position, never from reordering a position's terms, so every bit of a
// result but a NaN's sign and payload is the same on every path, thread
// count and vector instruction set.
//
// Each routine takes what the plain kernel takes after the operator's
// checks (an NHWC input already padded) and returns the same array; where a
// case lies outside what it handles (a channel mismatch the kernel reports,
// a per-element trace, sums that could leave 32 bits, a shift the
// requantization cannot take) it runs the plain kernel itself, so errors and
// stops are the kernel's.
//
// Each routine lives in the source of its name. The quantized one has
// kernels of its own, narrow_conv (16-bit operands), pixel_lanes_conv (the
// same for few outputs) and dot_conv (8-bit dot products); where none
// applies it runs, as the dense float ones do, as the einsum engine's
// contraction (contract_conv).
//
// The sources' tests, in src/executor/tests/ops/conv/:
// - conv2d_float_fast.cpp (the pointwise form too): conv2d_float_fast_test.cpp.
// - depthwise_conv2d_float_fast.cpp, depthwise_float_tile3.hpp:
//   depthwise_conv2d_float_fast_test.cpp; its choice of the plain sum of
//   products in conv2d_float_fast_test.cpp.
// - quantized_conv2d_fast.cpp, its choice of kernel by the bound on the
//   sums: quantized_conv2d_fast_test.cpp.
// - quantized_depthwise_conv2d_fast.cpp, quantized_depthwise_kernels.hpp:
//   quantized_depthwise_conv2d_fast_test.cpp.
// - dot_conv.cpp: dot_conv_test.cpp (the VNNI form on a CPU with VNNI only).
// - narrow_conv.cpp, narrow_conv_kernels.hpp: no file of their own; the runs
//   of dot_conv_test.cpp that neither of dot_conv's forms takes (SSE2; weights
//   whose pairs do not fit, without VNNI) and conv2d_test.cpp's quantized
//   geometries of one group and 8 outputs or more.
// - pixel_lanes_conv.cpp: no file of its own; conv2d_test.cpp's few-output
//   geometries (AVX2 without VNNI) and quantized_conv2d_fast_test.cpp's
//   row of eight.
// - contract_conv.cpp, contract_conv.hpp: no file of their own; every float
//   test above and conv2d_test.cpp's quantized geometries of fewer than 8
//   outputs (on SSE2, or where the pixel lanes do not take them) or several
//   groups.
// - conv_float_terms.hpp (its scans in conv_float_terms.cpp): conv_float_terms_test.cpp.
// - conv_requant.cpp: conv_requant_test.cpp.
// - conv_layout.cpp, conv_layout.hpp (its register blocks in
//   conv_layout_tiles.hpp), the moves between channel planes and pixels:
//   conv_layout_test.cpp.
// - The 8-bit kernels over parts of one input (dot_parts, narrow_parts;
//   ConvPart, PartPieces): conv_transpose_test.cpp, whose phases they run.
// - The 8-bit kernels over long rows cut into pieces, and a 1x1 convolution
//   as one row of all its pixels (tile_sums.hpp, quantized_conv2d_fast.cpp):
//   the matrix products' src/executor/tests/ops/matmul/quantized_products_test.cpp,
//   whose products are such convolutions.
// The operators, whichever kernel each case takes: conv2d.cpp (with
// conv_arms.cpp's Conv2d and FullyConnected arms) in conv2d_test.cpp,
// depthwise.cpp's checks in depthwise_test.cpp, conv_nd.cpp in
// conv_nd_test.cpp and conv_transpose.cpp in conv_transpose_test.cpp.
//
// Thread-safety: no shared state but the calling thread's instruction set
// (ops/common/kernel_choice.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "nd/array.hpp"
#include "npu_alu/conv_geometry.hpp"
#include "npu_alu/requant_params.hpp"
#include "npu_ir_common/window.hpp"

namespace halcyte {

// The target of quantized_conv2d_fast's debug event naming the kernel each
// call took ("quantized Conv2d [1, 58, 58, 64] by [64, 3, 3, 64]: 8-bit dot
// products", or the plain loops and why).
inline constexpr std::string_view QUANTIZED_CONV_PATH_TARGET = "halcyte_executor::conv::quantized";

// The filter and bias of one convolution as the fast path lays them out,
// made once ahead of its calls by prepare_*_conv_weights; immutable, so
// calls on many threads may share it. A call given weights made from other
// filter or bias values computes with those: the caller keeps them apart.
// Weights made for another kernel geometry, or for other filter zero points,
// are passed over.
template <typename T>
struct ConvWeights;

// The weights for conv2d_float_fast over `filter` [O, KH, KW, Cg] and
// `bias` in `groups` groups; null where the fast path would not take them
// whatever the input. Instances: f32, bf16.
template <typename T>
std::shared_ptr<const ConvWeights<T>> prepare_float_conv_weights(const nd::ArrayView<T>& filter,
                                                                 const nd::ArrayView<T>& bias, std::uint64_t groups);

// The weights for quantized_conv2d_fast with `params`; null as above.
// Instances: u8, i8.
template <typename T>
std::shared_ptr<const ConvWeights<T>> prepare_quantized_conv_weights(const ConvRequantParams& params,
                                                                     const nd::ArrayView<T>& filter,
                                                                     const nd::ArrayView<std::int32_t>& bias,
                                                                     std::uint64_t groups);

// What Gemm does after its product, fused into the product's last store so
// that no pass over the result follows: each sum s of output channel o
// becomes s * scale + added[o], each rounded in f32.
struct ScaledAndAdded {
  float scale = 1.0f;
  std::span<const float> added;  // one per output channel
};

// conv2d_float's contract (npu_alu/float_conv.hpp). Instances: f32, bf16.
// `then` (f32, one group of several output channels) follows the sums.
// `finite_input` (f32): whether no element of `input` is infinite or NaN,
// where the caller found out; else the input is scanned when that decides
// the path. With `planes` the result [N, OH, OW, O] may lie as channel
// planes N, O, OH, OW (the layout an NCHW result takes), written so by the
// kernels; its strides say which.
template <typename T>
nd::Array<T> conv2d_float_fast(const nd::ArrayView<T>& input, const nd::ArrayView<T>& filter,
                               const nd::ArrayView<T>& bias, const Conv2dGeometry& geometry,
                               const ConvWeights<T>* weights = nullptr, const ScaledAndAdded* then = nullptr,
                               std::optional<bool> finite_input = std::nullopt, bool planes = false);

// Whether conv2d_float_fast with these prepared weights of `filter` [O, KH,
// KW, Cg] decides its path by a scan of its input (some weight is zero, none
// is infinite or NaN), so that a caller padding the input may scan it then.
bool scans_float_input(const ConvWeights<float>* weights, const nd::Shape& filter, std::uint64_t bias_len,
                       std::uint64_t groups);

// conv2d_float_fast's result for a 1x1 convolution of stride 1 and a zero
// bias over `input` [N, H, W, K] (no padding) whose P kernels lie as the
// row-major matrix `kernels` [K, P], the way a matrix product's right
// operand does; read where they lie. The sizes are the caller's to check:
// none 0, K alike. Instances: f32, bf16.
template <typename T>
nd::Array<T> pointwise_conv2d_float_fast(const nd::ArrayView<T>& input, const nd::ArrayView<T>& kernels);

// depthwise_conv2d_float's contract for the input padded with zeros by
// `padding` (pad_nhwc), without padding it where the channels of a pixel
// are adjacent: taps in the padding are skipped as zero terms are.
// Instances: f32, bf16.
template <typename T>
nd::Array<T> depthwise_conv2d_float_fast(const nd::ArrayView<T>& input, const Padding& padding,
                                         const nd::ArrayView<T>& filter, const nd::ArrayView<T>& bias,
                                         const ConvWindow& window);

// The filter and bias of one quantized depthwise convolution as
// quantized_depthwise_conv2d_fast lays them out, made once ahead of its calls
// by prepare_quantized_depthwise_weights; immutable and shared as
// ConvWeights are, and passed over where made for another kernel, channel
// count or filter zero points.
struct QuantizedDepthwiseWeights;

// The weights for quantized_depthwise_conv2d_fast with `params` over
// `filter` [KH, KW, Cf] and `bias`, for `out_channels` outputs; null where
// its kernel would not take them whatever the input. Instances: u8, i8.
template <typename T>
std::shared_ptr<const QuantizedDepthwiseWeights> prepare_quantized_depthwise_weights(
    const ConvRequantParams& params, const nd::ArrayView<T>& filter, const nd::ArrayView<std::int32_t>& bias,
    std::uint64_t out_channels);

// quantized_depthwise_conv2d's contract (npu_alu/quantized_conv.hpp) for the
// input [N, H, W, C] padded with the input zero point by `padding`, without
// padding it (a tap in the padding adds a zero product). Its kernel runs
// without checks only where, for every output channel, |bias| + max|x - z_in|
// * (the sum of |w - z_w| over its taps) < 2^31 proves that no partial sum
// leaves 32 bits, and every w - z_w fits 16 bits; elsewhere (and for a
// per-element trace, or operands the model's loop stops at) the input is
// padded and the model's loop runs, whose results, errors and stops these
// are. Errors besides: an input zero point outside T ("out of range integral
// type conversion attempted", zero_point_as). With `planes` the result [N,
// OH, OW, O] may lie as channel planes N, O, OH, OW (the layout an NCHW
// result takes), written so by the kernel; its strides say which.
// Instances: u8, i8.
template <typename T>
nd::Array<T> quantized_depthwise_conv2d_fast(const ConvRequantParams& params, const nd::ArrayView<T>& input,
                                             const Padding& padding, const nd::ArrayView<T>& filter,
                                             const nd::ArrayView<std::int32_t>& bias, const ConvWindow& window,
                                             std::uint64_t depth_multiplier,
                                             const QuantizedDepthwiseWeights* weights = nullptr, bool planes = false);

// What quantized_depthwise_conv2d_fast does with these operands:
// QUANTIZED_DEPTHWISE_KERNEL, or why it runs the model's loop ("plain
// loops, for ..."). Throws what the call would throw before deciding.
template <typename T>
std::string_view quantized_depthwise_conv2d_path(const ConvRequantParams& params, const nd::ArrayView<T>& input,
                                                 const Padding& padding, const nd::ArrayView<T>& filter,
                                                 const nd::ArrayView<std::int32_t>& bias, const ConvWindow& window,
                                                 std::uint64_t depth_multiplier,
                                                 const QuantizedDepthwiseWeights* weights = nullptr);
inline constexpr std::string_view QUANTIZED_DEPTHWISE_KERNEL = "16-bit pairs of taps";

// How one call of quantized_depthwise_conv2d_fast's kernel lays out what it
// reads and writes.
struct QuantizedDepthwiseForm {
  bool planes_in = false;     // the input's channel planes are read where they lie
  bool input_copied = false;  // the input is copied row-major first
  bool planes_out = false;    // the result is written as channel planes
  bool weights_made = true;   // the call lays the weights out itself
};

enum class KernelIsa;

// The bytes quantized_depthwise_conv2d_fast holds besides its result, at
// most at once, for an input [N, H, W, C], a filter [KH, KW, Cf],
// `padding`, `window` and `depth_multiplier`, laid out as `form`, on `isa`
// with `workers` threads: where its kernel takes the call, what the record
// the kernel allocates from states; where it leaves the call to the model's
// loop, what that loop holds besides what the choice made first. Nothing
// where the kernel does not run for these sizes (a window the model's loop
// stops at, an empty output). Amounts saturate at 2^64 - 1; never throws.
struct QuantizedDepthwiseScratch {
  std::uint64_t kernel = 0, model_loop = 0;
};
std::optional<QuantizedDepthwiseScratch> quantized_depthwise_scratch(const nd::Shape& input, const nd::Shape& filter,
                                                                     const Padding& padding, const ConvWindow& window,
                                                                     std::uint64_t depth_multiplier,
                                                                     const QuantizedDepthwiseForm& form, KernelIsa isa,
                                                                     std::uint64_t workers);

// quantized_conv2d's contract (npu_alu/quantized_conv.hpp) for a 4-D input.
// Without checks only when K * max|x - z_in| * max|w - z_w| + max|bias| <
// 2^31 (K the taps of one output; quantized_sums_fit) proves that no partial
// sum can leave 32 bits; otherwise the checked loop, which reports the first overflowing
// output in row-major order. With `planes` the result [N, OH, OW, O] may
// lie as channel planes N, O, OH, OW, written so by the kernel; its strides
// say which. An input that lies as channel planes (lies_as_planes) is read
// so where the kernel can, else moved into pixels first. Instances: u8, i8.
template <typename T>
nd::Array<T> quantized_conv2d_fast(const ConvRequantParams& params, const nd::ArrayView<T>& input,
                                   const nd::ArrayView<T>& filter, const nd::ArrayView<std::int32_t>& bias,
                                   const Conv2dGeometry& geometry, const ConvWeights<T>* weights = nullptr,
                                   bool planes = false);

// How one call of quantized_conv2d_fast lays out what it reads and writes.
struct QuantizedConvForm {
  bool signed_codes = false;   // Int8 codes, which the dot products read flipped
  bool planes_out = false;     // the result is written as channel planes
  bool filter_copied = false;  // the filter is not row-major, and is copied so
  // The filter's zero points, which bound its weights less them.
  std::span<const std::int32_t> filter_zero_points;
};

// The bytes quantized_conv2d_fast holds besides its input and its result,
// at most at once, for an input [N, H, W, C] (padded) and a filter [O, KH,
// KW, Cg] with `geometry`, laid out as `form`, on `isa` with `workers`
// threads, where the call lays the weights out itself: the most that any
// kernel these sizes and zero points leave to the weights' values holds,
// and what the model's loop holds where it takes the call. Nothing where
// the sizes go to the model's loop's errors. Amounts saturate at 2^64 - 1;
// never throws.
struct QuantizedConvScratch {
  std::uint64_t kernel = 0, model_loop = 0;
};
std::optional<QuantizedConvScratch> quantized_conv2d_scratch(const nd::Shape& input, const nd::Shape& filter,
                                                             const Conv2dGeometry& geometry,
                                                             const QuantizedConvForm& form, KernelIsa isa,
                                                             std::uint64_t workers);

}  // namespace halcyte
