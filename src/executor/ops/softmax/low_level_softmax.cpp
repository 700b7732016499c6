// LowLevelSoftmax: the table-driven 8-bit softmax over the rows of a lowered
// activation, its sums corrected for the slots that hold no data.

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/softmax/lowered_rows.hpp"
#include "executor/ops/softmax/quantized_rows.hpp"
#include "executor/ops/softmax/softmax.hpp"
#include "npu_alu/softmax.hpp"
#include "npu_config/global.hpp"
#include "npu_ir/padding_count.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {

namespace {

// C comes last with Co just before it, so each row is contiguous: its Co blocks one after another,
// each holding its C elements. The four labels in front number the rows, W running fastest.
constexpr AxisMap SOFTMAX_ROW_ORDER{AxisLabel::N, AxisLabel::Ho, AxisLabel::H,
                                    AxisLabel::W, AxisLabel::Co, AxisLabel::C};

}  // namespace

// Each row goes through the table with its own dummy count, either rewritten in place or through a
// copy. Both row walkers throw an ExecutorError when dummy_counts holds fewer entries than there
// are rows.
template <typename T>
Buffer calculate_low_level_softmax(const Tensor& input, const nd::ArrayView<std::int32_t>& table,
                                   std::uint64_t fraction_bits, std::span<const std::int32_t> dummy_counts) {
  const LoweredActivationShape& shape = input.shape.as_lowered_activation();
  const std::uint64_t blocks = shape.last_partition_size();
  // The kernels get rows of L elements per block, so the slots from L to X must come off a count
  // made for X. With 2 blocks, L = 30 and X = 32, unread is 2 * (30 - 32) = -4, and a count of 10
  // becomes 6.
  const std::uint64_t stored = shape.last_axis_size();
  // The NPU reads every row at its access width X; the slots between L and
  // X are dummies too, and each row's count was made for X.
  const std::int32_t unread = wrapping_mul(
      static_cast<std::int32_t>(blocks),
      wrapping_sub(static_cast<std::int32_t>(stored), static_cast<std::int32_t>(shape.last_axis_pow2_size())));
  // One kernel object serves all rows, which run in parallel; each callback writes only its own
  // span and reads the shared counts.
  if (kernel_path() == KernelPath::Fast) {
    const QuantizedSoftmaxRows<T> rows(table, fraction_bits, global_config().architecture_kind());
    return map_lowered_rows_in_place<T>(
        input, SOFTMAX_ROW_ORDER, "LowLevelSoftmax", dummy_counts.size(),
        [&](std::span<T> row, std::uint64_t r) { rows(row, wrapping_add(dummy_counts[r], unread)); });
  }
  // Here the rows run one after another, each as a 1 x width copy that the callback may consume.
  return map_lowered_rows<T>(input, SOFTMAX_ROW_ORDER, "LowLevelSoftmax", dummy_counts.size(),
                             [&](nd::Array<T> row, std::uint64_t r) {
                               const std::int32_t dummies = wrapping_add(dummy_counts[r], unread);
                               return quantized_softmax<T>(std::move(row), table, fraction_bits, dummies);
                             });
}

// The template's body is in this source file, so other sources can link only to the element types
// instantiated here.
template Buffer calculate_low_level_softmax<std::uint8_t>(const Tensor&, const nd::ArrayView<std::int32_t>&,
                                                          std::uint64_t, std::span<const std::int32_t>);
template Buffer calculate_low_level_softmax<std::int8_t>(const Tensor&, const nd::ArrayView<std::int32_t>&,
                                                         std::uint64_t, std::span<const std::int32_t>);

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::LowLevelSoftmax>::calculate(const OO::LowLevelSoftmax& op, const TensorLookup& tensors) {
  const ElementKind in = tensors.try_get(op.input).element_type.kind();
  const ElementKind out = tensors.try_get(op.output).element_type.kind();
  // Unlowering rewrites the tensor, so it works on a clone. The clone has to live until the
  // return, since entries is a view of it.
  Tensor table = tensors.try_get(op.table).clone();
  table.unlower_table(ElementType::unit_scale_i32());
  const nd::ArrayView<std::int32_t> entries = table.array_view<std::int32_t>();
  if (entries.ndim() != 1)
    throw ExecutorError(fmt::format("LowLevelSoftmax: the unlowered table has {} axes, not 1", entries.ndim()));
  // An 8-bit element can take 256 values, so 255 entries are refused; a longer table is accepted.
  if (entries.len() < 256)
    throw ExecutorError(fmt::format("LowLevelSoftmax: the table has {} entries, fewer than 256", entries.len()));
  const Tensor& input = tensors.try_get(op.input);
  const LoweredActivationShape& lowered = input.shape.as_lowered_activation();
  const std::vector<std::int32_t> counts = padding_count_tensor(op.original_input_shape, lowered);
  const bool unsigned_pair = in == ElementKind::Uint8 && out == ElementKind::Uint8;
  const bool signed_pair = in == ElementKind::Int8 && out == ElementKind::Int8;
  // Input and output must share one 8-bit kind; a mixed pair such as Uint8 to Int8 ends here too.
  if (!unsigned_pair && !signed_pair) not_implemented("LowLevelSoftmax");
  const auto entries_of_original = op.original_input_shape.axis_size_map.entries();
  // This must come before the read of entry 3 below.
  if (entries_of_original.size() < 4)
    throw ExecutorError(
        fmt::format("LowLevelSoftmax: the original input shape has {} axes, fewer than 4", entries_of_original.size()));
  // The fraction bits follow the fourth axis of the unlowered shape.
  const std::uint64_t bits = input.element_type.exp_sum_fraction_bits(entries_of_original[3].size);
  if (unsigned_pair) return calculate_low_level_softmax<std::uint8_t>(input, entries, bits, counts);
  return calculate_low_level_softmax<std::int8_t>(input, entries, bits, counts);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

// The table unlowered in a copy, a padding count per row slot of the
// aligned width, the rows in the working order and, laid out again, the
// rows with their blocks aligned before the result, which takes the input's
// sizes.
OperatorPlan Arm<OO::LowLevelSoftmax>::plan(const OO::LowLevelSoftmax& op, const TensorLookup& tensors) {
  // A missing tensor or an input that isn't a lowered activation gives an empty plan, where
  // calculate uses the lookups that must succeed.
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  const Tensor* table = find_tensor(tensors, op.table);
  if (input == nullptr || output == nullptr || table == nullptr) return {};
  const auto* shape = input->shape.get_if<LoweredActivationShape>();
  if (shape == nullptr) return {};
  try {
    const LoweredRows g = lowered_rows(*shape);
    // Counts cover the aligned width while g.rows covers the plain width, so there can be more
    // counts than rows.
    const std::uint64_t counts =
        multiply_amounts({shape->batch(), shape->second_axis_size(), shape->height(), shape->aligned_width()});
    // For 8 rows of 2 blocks with 30 elements stored and 32 aligned, cells is 480 and aligned is
    // 512.
    const std::uint64_t cells = multiply_amounts({g.rows, g.blocks, g.stored});
    const std::uint64_t aligned = multiply_amounts({g.rows, g.blocks, g.aligned});
    // In the second sum, counts take 4 bytes each, cells is the one-byte working copy of the rows,
    // and aligned counts twice for the padded rows and their copy in the input's label order.
    return {add_amounts({counts, multiply_amounts({4, cells}), multiply_amounts({2, aligned})}),
            add_amounts({multiply_amounts({2, stored_size(*table)}), multiply_amounts({4, counts}), cells,
                         multiply_amounts({2, aligned})}),
            lowered_rows_result(*input, *output, aligned)};
  } catch (const Error&) {
    // A failure while sizing gives the same empty plan as a missing tensor and doesn't reach the
    // caller.
    return {};
  } catch (const Panic&) {
    return {};
  }
}

}  // namespace halcyte::arms
