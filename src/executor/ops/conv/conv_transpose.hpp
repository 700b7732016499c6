#pragma once
// The quantized transposed 2-D convolution, laid out as an ordinary one:
// the input spread a stride apart with zero-point cells, bordered by the
// kernel size minus one, convolved at stride 1 with the kernels flipped
// along H and W, and the output's window cropped from the full result at
// the padding's (top, left); its bottom and right play no part. It is
// computed over the kept outputs alone, each from the kernel rows and
// columns of its phase (Y mod stride) that land on the input, so no spread
// cell is multiplied and no output outside the crop is computed: a
// zero-point cell adds nothing to a sum, so each output's terms are the
// spread form's but for those cells, and its bits are the same.
//   - Phased (fast path): the kept outputs of each phase as a convolution
//     at stride 1 over the input bordered by the most taps of a phase less
//     one, every phase in one parallel loop: with one group and sums that
//     stay in 32 bits on the dense 8-bit convolution's kernels, else on
//     kernels of its own (conv_transpose_phases.hpp), either laid out once
//     from a constant filter (prepare_conv2d_transpose_weights). Where a sum
//     may leave 32 bits, its terms run in the spread form's order and are
//     held to margins that prove a span cannot overflow; an output that
//     fails one is walked on with every addition checked.
//   - Checked (plain path, or a filter the phased kernels do not take: a
//     group of fewer than 8 outputs, centred weights past 16 bits): each
//     kept output in row-major order, its landing terms in the spread
//     form's order, each addition checked as the arithmetic model checks
//     it.
// Either way the first kept output in row-major order whose sum leaves 32
// bits gives the model's error, as the model's walk would have met it.
//
// Errors (Error subclasses), nothing written on failure: a dilation other
// than 1 x 1 ("TODO: transpose conv dilation HeightWidth { height: 2, width:
// 1 }"), the views' and labels' errors, an input zero point outside T; then
// transpose_record's errors; then the overflow error of the arithmetic model
// ("overflow occurred during accumulation, bias: <bias>").

#include <cstdint>
#include <memory>

#include "executor/arm/arm_record.hpp"
#include "nd/dims.hpp"
#include "npu_alu/conv_geometry.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/window.hpp"

namespace halcyte {

// One spatial axis of a transposed convolution: output position
// Y = q * stride + r of input position q and kernel tap r, of which the
// full result's [crop, crop + kept) are kept.
struct TransposeAxis {
  std::uint64_t input = 0, kernel = 0, stride = 0, crop = 0, kept = 0;
  // The kernel taps of the most taps any phase holding kept outputs has, and
  // the most kept outputs of one phase.
  std::uint64_t most_taps = 0, most_outputs = 0;
};

// What one call computes, allocates and loops over, from the tensors' sizes
// and the fields alone (no values): both forms take their sizes from it and
// the plan states its amounts. Amounts saturate at 2^64 - 1.
struct TransposeRecord {
  std::uint64_t batch = 0, channels = 0;  // the input's N and C
  TransposeAxis rows, columns;
  std::uint64_t out_channels = 0, group_depth = 0, groups = 1;
  // The phased form's input border on each side of either axis.
  std::uint64_t border_h = 0, border_w = 0;
  // The kept outputs, N x kept rows x kept columns x O.
  std::uint64_t results = 0;
  // Each form's multiply-adds: the phased one's over its bordered input,
  // the checked one's only those that land.
  std::uint64_t phased_work = 0, checked_work = 0;
  // Each form's bytes besides its result at most at once: the phased one's
  // centred and bordered input (or the dense kernels' codes and their
  // sums), its copy of the filter and its kernels as made per call
  // (transpose_detail::weights_bytes); the checked one's tap
  // tables; after either, where the result is laid out in another order
  // than N, H, W, C, the array it is copied from.
  std::uint64_t phased_scratch = 0, checked_scratch = 0;
};

// The record for an NHWC input [N, H, W, C], a filter [O, KH, KW, Cg] and a
// bias of `bias_len`, or the arm's error, in this order: a dilation other
// than 1 x 1; (ExecutorError naming the values) a stride, kernel size, input
// height or width of 0, an output without H and W, a crop window outside the
// full result; the arithmetic model's ConvolutionError for a filter depth
// that is not the input's over `groups` ("filter depth(Cg) should be equal
// to input group depth(C / groups)"); an output-channel count that is not a
// positive multiple of `groups`, a bias shorter than the output channels.
// `filter_copied`: whether the filter's N, H, W, C view is not row-major,
// so that the arm copies it. Never throws; costs a loop over a kernel axis
// at most.
ArmRecord<TransposeRecord> transpose_record(const nd::Shape& input, const nd::Shape& filter, std::uint64_t bias_len,
                                            const TensorShape& output, const Padding& padding,
                                            const Conv2dGeometry& geometry, bool filter_copied);

// The phased form's kernels of one filter and bias (conv_transpose_phases.hpp).
struct TransposeWeights;

// Instances: u8, i8 input, filter and output with an i32 bias. `weights`,
// when given, come from prepare_conv2d_transpose_weights over a filter and
// bias of the same values; weights of another geometry or other zero points
// are passed over.
template <typename T>
Buffer calculate_conv2d_transpose(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                                  const Padding& padding, const Conv2dGeometry& geometry,
                                  const TransposeWeights* weights = nullptr);

// The phased form's kernels for calculate_conv2d_transpose over these
// tensors, of which `filter` and `bias` hold data; null where the arm would
// refuse them or the phased form would not take them. Throws what reading
// the tensors throws. Immutable: calls on many threads may share them.
template <typename T>
std::shared_ptr<const TransposeWeights> prepare_conv2d_transpose_weights(const Tensor& input, const Tensor& filter,
                                                                         const Tensor& bias, const Tensor& output,
                                                                         const Conv2dGeometry& geometry);

}  // namespace halcyte
