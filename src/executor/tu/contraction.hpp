#pragma once
// The tensor unit's contraction of an input with a filter (`LowLevelTuContraction`),
// computed on the host.
//
// A `TuContraction` names every axis of the contraction in thirteen lists; read
// one after the other (`segments` ... `mac_rows`, the head lists, then
// `dpe_reg_tile`, `dpe_elementwise`, `lat`, the tail lists) they give the global
// axis order, and an axis's position in it is the einsum label that stands for
// it. The operator pads and slides a copy of its input, brings input and filter
// into views over that order and contracts them:
// - int8 operands into wrapping 32-bit accumulators with zero points;
// - bfloat16 and 8-bit float operands in the NPU's own float order: per output
//   lane, one multiply-accumulate-tree step per combination of the head
//   contraction axes (row-major), the steps added in groups of G from +0.0 with
//   a normalisation after every single addition (addend first), the group sums
//   folded in group order. No other grouping is ever used, so the bits do not
//   depend on the number of threads.
//
// Errors: what the model's tensors or the operator's description cause throws
// an `Error` (lookup, shape, permutation, typed-view and vector-op errors pass
// unchanged; the limits of the contraction checked here throw ExecutorError).
// An unsupported element-type combination stops with its specified text. The
// caller's tensors are never changed.
//
// Threads: everything runs on the caller's thread except the per-lane
// arithmetic, which the einsum engine spreads over the data-parallel pool.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nd/array.hpp"
#include "npu_config/config.hpp"
#include "npu_ir/kernel_records.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

class TensorLookup;
namespace operator_option_variants {
struct LowLevelTuContraction;
}  // namespace operator_option_variants

// The most input axes a contraction takes: its 8-bit axis index must not wrap.
inline constexpr std::uint64_t MAX_INPUT_AXES = 255;

// ---------------------------------------------------------------------------
// Axis positions and volumes.

struct AxisTagHash {
  std::size_t operator()(const AxisTag& tag) const noexcept;
};

// Tag -> position of the last axis in the global order that carries it.
using AxisPositionTable = std::unordered_map<AxisTag, std::uint64_t, AxisTagHash>;

AxisPositionTable build_axis_position_table(const TuContraction& c);

// The position the table holds for `tag`; panics (missing value) when it holds
// none: the table is built from the same contraction wherever this is used.
std::uint64_t axis_position(const AxisPositionTable& table, const AxisTag& tag);

// axis_position of every axis of the tail lists, in order.
std::vector<std::uint64_t> collect_axis_positions(const TuContraction& c, const AxisPositionTable& table);
// axis_position of every axis of the projection's three parts, in order.
// Throws ExecutorError "output axis <tag> is not an axis of the contraction"
// for a tag the table lacks (a description of the model, so not a stop).
std::vector<std::uint64_t> collect_axis_positions(const ProjectionShape& shape, const AxisPositionTable& table);

// Product (wrapping) of the sizes of the tail axes that are not contracted: n.
std::uint64_t tail_non_contraction_volume(const TuContraction& c);
// Product (wrapping) of the sizes of the contracted axes of `outer_acc` ...
// `mac_rows`: the accumulation group size G.
std::uint64_t middle_contraction_volume(const TuContraction& c);

// Sizes / global positions of the output (not contracted) axes of all lists,
// and positions of the output and contracted axes of the ten head lists.
std::vector<std::uint64_t> output_axis_sizes(const TuContraction& c);
std::vector<std::uint64_t> output_axis_positions(const TuContraction& c);
std::vector<std::uint64_t> head_output_axis_positions(const TuContraction& c);
std::vector<std::uint64_t> head_contraction_axis_positions(const TuContraction& c);

// The first axis of `first`, then of `second`, whose base tag has the same
// label as `target` (strides not compared); null when there is none.
const TuContractionAxis* find_axis_by_base_tag(const std::vector<TuContractionAxis>& first,
                                               const std::vector<TuContractionAxis>& second, const AxisTag& target);

// The sizes the contraction's axes multiply to: all of them, those each
// operand holds (an axis without its tile flag), those neither holds, and
// of the output axes (not contracted) all and those each operand lacks;
// saturating. The operator's plan and its arm's checks read them.
struct ContractionExtents {
  bool has_axes = false;
  std::uint64_t positions = 1, input = 1, filter = 1, in_neither = 1;
  std::uint64_t outputs = 1, outputs_past_input = 1, outputs_past_filter = 1;
};
ContractionExtents contraction_extents(const TuContraction& c);

// ---------------------------------------------------------------------------
// Operand set-up.

// Views over the global order, one axis per contraction axis: an axis an
// operand lacks (its tile flag) is a stride-0 axis of the listed size. The
// input's stray unit axes (size 1, (tag, 1) not listed for the input) leave its
// shape first, for good, also when a later step fails. Throws, in this order:
// ExecutorError for an input of more than 255 axes; the shape-kind error of the
// input; the typed-view errors of input and filter; the shape-kind error of
// the filter; the permutation errors of input, then filter. T: int8, bf16,
// f8_e4, f8_e5. The views borrow the tensors' buffers.
template <typename T>
std::pair<nd::ArrayView<T>, nd::ArrayView<T>> prepare_tu_contraction_operands(Tensor& input, const Tensor& filter,
                                                                              const TuContraction& c);

// ---------------------------------------------------------------------------
// NPU-ordered float arithmetic of one output lane.

// acc[i] = normalize_npu_f32(x[i] + acc[i]) for i below the shorter length.
void add_normalized_f32(std::span<float> acc, std::span<const float> x, ArchitectureKind kind);

// The fixed parameters of a float contraction's lanes.
struct LaneParams {
  std::uint64_t output_len = 0;  // n: values per lane
  std::uint64_t group_size = 0;  // G
  std::uint64_t tail_axes = 0;   // W: the block axes a chunk covers whole, just before the trailing unit axis
  ArchitectureKind kind = ArchitectureKind::Tavrin;
};

// One chunk pair of L elements each (row-major over the tail axes) through the
// tree: the first `output_len` sums, zeros after them.
template <typename T>
std::array<float, 32> mac_chunk_pair(std::span<const T> lhs, std::span<const T> rhs, std::uint64_t output_len);

// A lane: the two blocks einsum_contract_grouped hands over (unit output axes,
// the contracted axes in contraction order, a trailing unit axis), cut into
// steps over all but the last W + 1 axes in row-major order; writes its n
// values into `out` (n long). Limits are the caller's (tu_contract_float
// checks them); a lane without steps, G = 0 or an `out` of another length
// panics. Allocates nothing once the calling thread's scratch has grown to
// the lane's size (a gathered chunk and two odometers, reused across calls).
template <typename T>
void tu_contract_position(const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs, const LaneParams& params,
                          std::span<float> out);

// ---------------------------------------------------------------------------
// Workers and the operator.

// Both forms (Int32, and Int8 saturated); the element types are the caller's
// choice (int8 input and filter).
Tensor tu_contract_int8(Tensor& input, const Tensor& filter, std::optional<Tensor> bias, const Tensor& output,
                        const TuContraction& c, const std::optional<VectorOps>& vector_ops);

// The four forms (bf16 -> bf16, bf16 -> f32, E4M3, E5M2), normalising under
// `kind`. Throws ExecutorError naming the limit before any step when the lane
// is outside the tree: n outside 1..=32, a chunk of L elements with L not a
// multiple of n, L / n no power of two, more than 32 words per operand, G = 0,
// no step.
Tensor tu_contract_float(Tensor& input, const Tensor& filter, std::optional<Tensor> bias, const Tensor& output,
                         const TuContraction& c, const std::optional<VectorOps>& vector_ops, ArchitectureKind kind);

// One sliding (tag, (unused, window, step, unused)) on the input copy: slide,
// frame tiling, window tiling, allocation of the partitioning axes.
using TuSliding = std::pair<AxisTag, std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>>;
void apply_sliding(Tensor& input, const TuSliding& sliding, const TuContraction& c);

// The operator: the lookups (input, filter, bias, output), tail padding of the
// input's last axis, the slidings in order, the worker by element types.
// Before the input copy changes it refuses (ExecutorError) axes that neither
// operand holds taking more positions than the output has elements.
Buffer calculate_low_level_tu_contraction(const operator_option_variants::LowLevelTuContraction& op,
                                          const TensorLookup& tensors);

}  // namespace halcyte
