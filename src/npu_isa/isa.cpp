/*
 * Turns caller-side numbers and lists into the instruction set's fixed-width values, refusing what
 * does not fit. limits_from_sizes and strides_from_list both go through innermost_first, which
 * checks the length and reverses the list, and then narrow entry by entry. num_sequencer_entries
 * and excess_over_access_width also depend on the process-wide configuration.
 */
#include "npu_isa/isa.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/panic.hpp"
#include "npu_config/global.hpp"

namespace halcyte {
namespace {

constexpr std::array<std::string_view, 31> VE_ALU_NAMES{
    "Branch",        "LogicAnd",   "LogicOr", "LogicXor",   "LogicLshift", "LogicRshift", "FxpAdd",      "FxpLshift",
    "FxpMul",        "FxpRshift",  "FpFma",   "FpFpu",      "FpExp",       "FpMul0",      "FpMul1",      "ReduceFpDiv",
    "ClipAdd",       "ClipMax",    "ClipMin", "SplitLayer", "GReduceMul",  "GReduceAdd",  "GReduceMax",  "GReduceMin",
    "ReduceAccTree", "WriteCache", "FxpToFp", "FpToFxp",    "Filter",      "WriteVrf",    "ConcatLayer",
};
// Compares only the count: the order of the names has to follow the enumerators by hand, since
// ve_alu_name indexes the table with the stage number.
static_assert(static_cast<std::size_t>(VeAlu::ConcatLayer) + 1 == VE_ALU_NAMES.size());

// Reverses an outermost-first list into the sequencer's innermost-first order,
// refusing more axes than there are entries.
template <typename T>
std::array<T, SEQUENCER_ENTRIES> innermost_first(std::span<const T> values, T fill) {
  // Has to come before the copy, which writes one element per value and would run past the eight
  // entries for a longer list.
  if (values.size() > SEQUENCER_ENTRIES) throw InsufficientSequencerEntries(values.size());
  std::array<T, SEQUENCER_ENTRIES> out;
  out.fill(fill);
  std::reverse_copy(values.begin(), values.end(), out.begin());
  return out;
}

}  // namespace

VeAlu alu_op_from_index(std::uint64_t n) {
  // The comparison is made on all 64 bits before narrowing; a bare cast to the 8-bit enum would
  // turn 256 into 0, which is Branch.
  return n <= static_cast<std::uint64_t>(VeAlu::ConcatLayer) ? static_cast<VeAlu>(n) : VE_ALU_NO_STAGE;
}

bool is_half_width(VeAlu stage) {
  switch (stage) {
    case VeAlu::FpFma:
    case VeAlu::FpFpu:
    case VeAlu::FpExp:
    case VeAlu::FpMul0:
    case VeAlu::FpMul1:
    case VeAlu::ReduceFpDiv:
    case VeAlu::ReduceAccTree:
    case VeAlu::ConcatLayer: return true;
    default: return false;
  }
}

std::string_view ve_alu_name(VeAlu stage) {
  const auto index = static_cast<std::size_t>(stage);
  // The marker 31 falls outside the table and gives an empty view, so formatting it prints no
  // name.
  return index < VE_ALU_NAMES.size() ? VE_ALU_NAMES[index] : std::string_view{};
}

std::string_view trf_mode_name(TrfMode mode) {
  switch (mode) {
    case TrfMode::FirstHalf: return "FirstHalf";
    case TrfMode::SecondHalf: return "SecondHalf";
    case TrfMode::Full: return "Full";
  }
  return {};
}

std::size_t num_sequencer_entries() {
  // Every valid kind has the same count; the call still rejects an invalid id.
  (void)global_config().architecture_kind();
  return SEQUENCER_ENTRIES;
}

InsufficientSequencerEntries::InsufficientSequencerEntries(std::uint64_t required, std::source_location where)
    : IsaError(fmt::format("insufficient sequencer entries: required {}", required), where), required_(required) {}

std::string InsufficientSequencerEntries::debug() const {
  return fmt::format("InsufficientSequencerEntries {{ required: {} }}", required_);
}

std::array<Limit, SEQUENCER_ENTRIES> limits_from_sizes(std::span<const std::uint64_t> sizes) {
  const std::array<std::uint64_t, SEQUENCER_ENTRIES> entries = innermost_first(sizes, std::uint64_t{1});
  std::array<Limit, SEQUENCER_ENTRIES> limits{};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Checked before the cast, because 65536 would wrap to 0 in 16 bits. A size of 0 passes and is
    // kept.
    if (entries[i] > std::numeric_limits<Limit>::max()) {
      throw IsaError(fmt::format("{} is too large for Limit", entries[i]));
    }
    limits[i] = static_cast<Limit>(entries[i]);
  }
  return limits;
}

StrideEntries strides_from_list(std::uint32_t base, std::span<const std::int64_t> strides) {
  const std::array<std::int64_t, SEQUENCER_ENTRIES> entries = innermost_first(strides, std::int64_t{0});
  StrideEntries out;
  out.base = base;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!std::in_range<std::int32_t>(entries[i])) throw IsaError(std::string(OUT_OF_RANGE_CONVERSION));
    out.strides[i] = static_cast<std::int32_t>(entries[i]);
  }
  return out;
}

bool SliceBitmap::get(std::uint64_t slice_idx) const {
  // Slice 256 would read word 8, one past the last word, so the index is checked first.
  check(slice_idx < MAX_NUM_OF_SLICES, "slice_idx < MAX_NUM_OF_SLICES");
  return ((words_[slice_idx / 32] >> (slice_idx % 32)) & 1u) != 0;
}

std::uint64_t excess_over_access_width(std::uint64_t n) {
  const std::uint64_t width = sram_access_width();
  // The comparison keeps the unsigned subtraction from wrapping below the width. With width 8, 5
  // gives 0, 12 gives 4, and 30 gives 22, which the minimum cuts to 8.
  const std::uint64_t excess = n > width ? n - width : 0;
  return std::min(excess, width);
}

}  // namespace halcyte
