#include "npu_ir/padding_count.hpp"

#include <fmt/format.h>

#include "base/checked.hpp"
#include "npu_ir/operator.hpp"
#include "npu_isa/isa.hpp"

namespace halcyte {

namespace {

std::int32_t to_i32(std::optional<std::uint64_t> value) {
  const auto narrowed = value ? checked_cast<std::int32_t>(*value) : std::nullopt;
  if (!narrowed) throw OperatorError(std::string(OUT_OF_RANGE_CONVERSION));
  return *narrowed;
}

}  // namespace

std::vector<std::int32_t> padding_count_tensor(const LabeledShape& unlowered, const LoweredActivationShape& lowered) {
  const std::uint64_t h = unlowered.axis_size_map.height();
  const std::uint64_t c = unlowered.axis_size_map.channel();
  const std::uint64_t n = lowered.batch();
  const std::uint64_t s = lowered.second_axis_size();
  const std::uint64_t p = lowered.last_partition_size();
  const std::uint64_t r = lowered.height();
  const std::uint64_t wl = lowered.aligned_width();
  const std::uint64_t l = lowered.last_axis_pow2_size();

  // A product past 64 bits is past the i32 range too.
  const std::optional<std::uint64_t> row_slots = checked_mul(l, p);
  // A channel count above the row's slots wraps the difference and fails the conversion.
  const std::int32_t data_row = to_i32(row_slots ? std::optional(wrapping_sub(*row_slots, c)) : std::nullopt);
  const std::int32_t padding_row = to_i32(row_slots);
  const auto counted_rows = checked_mul(s, r);
  const std::uint64_t rows = counted_rows.value_or(UINT64_MAX);
  // Left unguarded, the padding amount rows - h would wrap to an enormous row.
  if (h > rows)
    throw OperatorError(fmt::format("the unlowered height {} exceeds the {} lowered rows ({} x {})", h, rows, s, r));

  std::vector<std::int32_t> counts;
  const auto batch_rows = checked_mul(n, rows);
  const auto total = batch_rows ? checked_mul(*batch_rows, wl) : std::nullopt;
  if (!counted_rows || !total || *total > counts.max_size())
    throw OperatorError(fmt::format("too many padding counts: {} x {} x {} x {}", n, s, r, wl));
  counts.reserve(*total);
  for (std::uint64_t batch = 0; batch < n; ++batch)
    for (std::uint64_t row = 0; row < rows; ++row) counts.insert(counts.end(), wl, row < h ? data_row : padding_row);
  return counts;
}

}  // namespace halcyte
