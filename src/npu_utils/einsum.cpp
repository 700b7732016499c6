/*
 * Checks the labels of a two-operand einsum, puts its axes into one common order with their sizes,
 * and derives the shapes for splitting the contraction into chunks. Axes are identified by number:
 * output labels come first and contracted ones after, and operands are permuted to match.
 * Inconsistent labels are treated as a malformed program and panic with both sides in the message.
 */
#include "npu_utils/einsum.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "npu_utils/permutation.hpp"

namespace halcyte {
namespace einsum_detail {

namespace {

bool contains(std::span<const std::uint64_t> labels, std::uint64_t label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// A label set as "{0, 3, 7}", members ascending so that messages are stable.
std::string set_text(const std::unordered_set<std::uint64_t>& set) {
  std::vector<std::uint64_t> sorted(set.begin(), set.end());
  std::sort(sorted.begin(), sorted.end());
  return fmt::format("{{{}}}", fmt::join(sorted, ", "));
}

// The left operand is searched first, so a label found in both takes its size from there; the two
// sizes are not compared here. The double bound keeps the index valid when there are more labels
// than axes.
std::uint64_t extent_of(std::uint64_t label, std::span<const std::uint64_t> lhs, const nd::Shape& lhs_shape,
                        std::span<const std::uint64_t> rhs, const nd::Shape& rhs_shape) {
  for (std::size_t k = 0; k < lhs.size() && k < lhs_shape.size(); ++k)
    if (lhs[k] == label) return lhs_shape.data()[k];
  for (std::size_t k = 0; k < rhs.size() && k < rhs_shape.size(); ++k)
    if (rhs[k] == label) return rhs_shape.data()[k];
  panic(fmt::format("invalid axis: {}", label));
}

}  // namespace

std::string debug_form(std::span<const std::uint64_t> lhs, std::span<const std::uint64_t> rhs,
                       std::span<const std::uint64_t> output, const std::optional<EinsumLabels>& order) {
  const std::string order_text = order ? fmt::format("Some({})", debug_list(*order)) : std::string("None");
  return fmt::format("Einsum {{ lhs: {}, rhs: {}, output_equation: {}, contraction_order: {} }}", debug_list(lhs),
                     debug_list(rhs), debug_list(output), order_text);
}

void check_output_labels(std::span<const std::uint64_t> lhs, std::span<const std::uint64_t> rhs,
                         std::span<const std::uint64_t> output) {
  for (std::uint64_t label : output)
    if (!contains(lhs, label) && !contains(rhs, label)) [[unlikely]]
      panic(fmt::format("invalid output axis: {}", label));
}

// Output and order together must cover exactly the operands' labels. For lhs [0, 1], rhs [1, 2]
// and output [0, 2], the order [1] passes, while an empty order panics with {0, 1, 2} against {0,
// 2}. Being a set comparison, it ignores repeats and labels found in both output and order. The
// message shows the order held previously, not the one being tested.
void check_contraction_order(std::span<const std::uint64_t> lhs, std::span<const std::uint64_t> rhs,
                             std::span<const std::uint64_t> output, const std::optional<EinsumLabels>& previous,
                             std::span<const std::uint64_t> order) {
  std::unordered_set<std::uint64_t> operands(lhs.begin(), lhs.end());
  operands.insert(rhs.begin(), rhs.end());
  std::unordered_set<std::uint64_t> walked(output.begin(), output.end());
  walked.insert(order.begin(), order.end());
  if (operands != walked) [[unlikely]]
    panic(assert_eq_message(set_text(operands), set_text(walked),
                            "invalid Einsum: " + debug_form(lhs, rhs, output, previous)));
}

EinsumAxes axis_sizes(std::span<const std::uint64_t> lhs, const nd::Shape& lhs_shape,
                      std::span<const std::uint64_t> rhs, const nd::Shape& rhs_shape,
                      std::span<const std::uint64_t> output, const std::optional<EinsumLabels>& order) {
  std::vector<std::uint64_t> labels(output.begin(), output.end());
  if (order) {
    labels.insert(labels.end(), order->begin(), order->end());
  } else {
    // Without an order, the remaining labels follow in the order they first appear, lhs before
    // rhs. Seeding the set with the output keeps those labels from being added twice: lhs [0, 1],
    // rhs [1, 2], output [0, 2] gives [0, 2, 1].
    std::unordered_set<std::uint64_t> seen(output.begin(), output.end());
    for (std::span<const std::uint64_t> operand : {lhs, rhs})
      for (std::uint64_t label : operand)
        if (seen.insert(label).second) labels.push_back(label);
  }
  EinsumAxes axes;
  axes.reserve(labels.size());
  for (std::uint64_t label : labels) axes.push_back({label, extent_of(label, lhs, lhs_shape, rhs, rhs_shape)});
  return axes;
}

std::vector<std::size_t> alignment_permutation(std::span<const std::uint64_t> labels, const EinsumAxes& axes) {
  std::vector<std::uint64_t> targets;
  targets.reserve(axes.size());
  for (const EinsumAxis& axis : axes) targets.push_back(axis.label);
  // Labels that cannot be permuted into the axis order surface as an exception; it becomes a panic
  // quoting both lists and the cause.
  try {
    const Permutation found = permutation_between(labels, targets);
    return std::vector<std::size_t>(found.begin(), found.end());
  } catch (const PermutationError& error) {
    panic(fmt::format("invalid permutation from: {}, to {}: {}", debug_list(labels), debug_list(targets),
                      error_chain(error)));
  }
}

}  // namespace einsum_detail

// Finds how many leading output axes must be cut to length 1 for the number of chunks to reach
// `limit`. For output [4, 8, 16] and limit 32 the product goes 1, 4, 32, so split is 2, giving 32
// chunks of output shape [1, 1, 16].
ContractionChunkShapes contraction_chunk_shapes(std::span<const std::uint64_t> output_sizes,
                                                std::span<const std::uint64_t> contracted_sizes, std::uint64_t limit) {
  const std::size_t n = output_sizes.size();
  std::size_t split = n;
  std::uint64_t product = 1;
  for (std::size_t k = 0; k < n; ++k) {
    // Tested before multiplying, so a limit of 0 or 1 cuts nothing and leaves one chunk. If the
    // limit is not met before the last axis is taken in, split stays n and every output axis is
    // cut.
    if (product >= limit) {
      split = k;
      break;
    }
    product = wrapping_mul(product, output_sizes[k]);
  }
  ContractionChunkShapes shapes;
  for (std::uint64_t size : output_sizes) {
    shapes.accumulator.push_back(size);
    shapes.operand_chunk.push_back(size);
  }
  // Contracted axes have length 1 in the accumulator but keep their full length in the operand
  // chunk, so one chunk holds every term of the output elements it covers.
  for (std::uint64_t size : contracted_sizes) {
    shapes.accumulator.push_back(1);
    shapes.operand_chunk.push_back(size);
  }
  // Copied before the cut below, because the accumulator itself keeps the full output sizes and
  // only its chunk shrinks.
  shapes.accumulator_chunk = shapes.accumulator;
  for (std::size_t k = 0; k < split; ++k) {
    shapes.accumulator_chunk[k] = 1;
    shapes.operand_chunk[k] = 1;
  }
  return shapes;
}

}  // namespace halcyte
