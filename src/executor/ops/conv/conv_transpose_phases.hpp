#pragma once
// The transposed convolution's phased form (conv_transpose.hpp). A phase is
// a convolution of stride 1 over the taps that land, so with one group and
// sums the bound keeps in 32 bits every phase runs as a part (ConvPart) of
// the dense 8-bit convolution's kernels, on their weights (dot_weights of
// the phase's taps, or its 16-bit pairs, laid out as narrow_weights lays
// them out) and over one input bordered once: the 8-bit dot products where
// the set takes them (takes_dot_tile), else the 16-bit pairs, all phases in
// one parallel loop, each output requantized where it lies.
//
// Otherwise (groups, or sums that may leave 32 bits) on kernels of its own:
// every phase's kept outputs in one parallel loop, each item a run of a
// phase's output rows times a run of its blocks of output channels, the
// sums 16 output channels a lane each over 16-bit operands (pairs of
// products added by multiply-add instructions), requantized into the result
// where the outputs lie. Either way its kernels are laid out once from the
// constant filter (TransposeWeights), and its input is centred and bordered
// once for every phase.
//
// Where the bound proves that no partial sum leaves 32 bits, the terms are
// taken in any order. Otherwise each output's terms run in the spread form's
// order (kernel rows and columns from the last tap of its phase to the
// first, then channels), and before every CHECK_PAIRS channel pairs of a tap
// the sums are held to a margin: a sum no further from zero than 2^31 - 1
// less the next span's largest reach (the largest |x - z_in| times the
// span's sum of |w - z_w|) cannot leave 32 bits within it. An output whose
// sum fails a margin is walked on from there, each addition checked, so its
// overflow is the spread form's; of the outputs that overflow, the first in
// the result's order gives the error, as the spread form's walk meets it.
//
// For the transposed convolution's own files.

#include <cstdint>
#include <optional>
#include <vector>

#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/conv/conv_transpose.hpp"
#include "executor/ops/conv/conv_weights.hpp"
#include "nd/array.hpp"
#include "npu_alu/requant_params.hpp"

namespace halcyte {

namespace transpose_detail {

// The output channels of a block, one lane each.
constexpr std::uint64_t BLOCK_OUTPUTS = 16;
// Channel pairs of a tap between two margin checks.
constexpr std::uint64_t CHECK_PAIRS = 32;

// The filter's geometry the kernels are laid out for.
struct TransposeKernelGeometry {
  std::uint64_t out_channels = 0, kh = 0, kw = 0, group_depth = 0, groups = 1, sh = 1, sw = 1;
  bool operator==(const TransposeKernelGeometry&) const = default;
};

// One phase's kernel: its taps, the last of the phase first along each
// axis, as [blocks, taps_h, taps_w, pairs, BLOCK_OUTPUTS, 2] centred
// weights (channel pairs per output, a group's last block's lanes past its
// outputs 0, an odd channel count padded with a zero channel: with one
// group, narrow_weights' layout of those taps), and each tap's sums of
// |w - z_w| per span of CHECK_PAIRS pairs, [blocks, taps_h, taps_w, spans,
// BLOCK_OUTPUTS]. With one group, the dense kernels' dot_weights of its
// taps where the set they are made for takes the dot-product tile, and
// whether their byte pairs fit (byte_pairs_fit).
struct PhaseKernel {
  std::uint64_t taps_h = 0, taps_w = 0;
  nd::Array<std::int16_t> weights;
  nd::Array<std::int32_t> reach;
  std::optional<conv_fast_detail::DotWeights> dot;
  bool pairs_fit = false;
};

}  // namespace transpose_detail

// What the phased form derives from the filter, its zero points and the
// bias alone; immutable, so calls on many threads may share it.
struct TransposeWeights {
  transpose_detail::TransposeKernelGeometry geometry;
  std::vector<std::int32_t> zero_points;  // the filter's, one per output channel
  // Whether the kernels take the filter: every centred weight fits 16 bits
  // and a group has half a block of outputs or more. Else nothing below is
  // made, and the checked form runs.
  bool fit = false;
  std::uint64_t group_blocks = 0;  // blocks of a group
  std::uint64_t pairs = 0;         // channel pairs of a tap, a group's channels rounded up to even
  std::uint64_t spans = 0;         // spans of CHECK_PAIRS pairs of a tap
  std::uint64_t max_weight = 0, max_bias = 0;
  std::vector<std::int32_t> bias;                     // one per output channel
  std::vector<std::int32_t> lane_bias;                // [blocks * BLOCK_OUTPUTS], lanes past a group's outputs 0
  std::uint64_t phases_h = 0, phases_w = 0;           // the phases with taps along each axis: min(stride, kernel)
  std::vector<transpose_detail::PhaseKernel> phases;  // [phases_h * phases_w]
};

namespace transpose_detail {

// The kernel taps of phase `ph`: ph, ph + stride, ... below `kernel`.
std::uint64_t phase_taps(std::uint64_t kernel, std::uint64_t stride, std::uint64_t ph);

// One phase of an axis that holds kept outputs. Output Y = q * stride + i
// of input q and kernel tap i, so the outputs of one phase Y mod stride
// take the kernel taps of that phase alone, and over them it is an
// ordinary convolution at stride 1 of the input bordered by the phase's
// taps less one, its kernel those taps flipped.
struct TransposePhase {
  std::uint64_t phase = 0;
  std::uint64_t taps = 0;   // kernel rows (columns) of the phase
  std::uint64_t first = 0;  // the phase's first kept sub-output
  std::uint64_t count = 0;  // its kept sub-outputs
};

// The phases of an axis that hold kept outputs, in order of phase; with a
// stride past the kept extent each kept output is a phase of its own.
std::vector<TransposePhase> transpose_phases(const TransposeAxis& a);

// The bytes transposed_weights makes for a filter [O, KH, KW, Cg] in
// `groups` groups at strides `sh` x `sw`, at most: each phase's kernel, its
// spans' reaches, the biases and zero points; with one group, each phase's
// dot-product weights and, while one is made, its taps' centred copy.
std::uint64_t weights_bytes(std::uint64_t out_channels, std::uint64_t kh, std::uint64_t kw, std::uint64_t group_depth,
                            std::uint64_t groups, std::uint64_t sh, std::uint64_t sw);

// The weights of `filter` [O, KH, KW, Cg] (row-major) with the zero points
// `zero_points` (one per output channel) and `bias` (one per output
// channel) at strides `sh` x `sw`, the dense kernels' for the set `isa`.
// Instances: u8, i8.
template <typename T>
TransposeWeights transposed_weights(const nd::ArrayView<T>& filter, std::vector<std::int32_t> zero_points,
                                    std::vector<std::int32_t> bias, std::uint64_t groups, std::uint64_t sh,
                                    std::uint64_t sw, KernelIsa isa);

// The phased form's bytes besides its result: the centred and bordered
// input and, for weights that are not centred bytes, the sums of its codes
// under each pixel and output's window. Its weights are weights_bytes where
// made per call.
std::uint64_t phased_input_bytes(const TransposeRecord& r);

// The kept outputs [N, OH, OW, O] of `in` [N, H, W, C] by the phased form,
// or nothing where it does not take the call (a shift that
// multiply_by_quantized_multiplier stops at): then the checked form runs.
// Throws the arithmetic model's overflow error for the first kept output
// whose sum leaves 32 bits. `w` fits and serves the record's geometry.
// Instances: u8, i8.
template <typename T>
std::optional<nd::Array<T>> phased_transpose(const ConvRequantParams& params, const nd::ArrayView<T>& in,
                                             const TransposeWeights& w, const TransposeRecord& r);

}  // namespace transpose_detail
}  // namespace halcyte
