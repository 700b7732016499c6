#pragma once
// Fixed parameters and small value types of the NPU instruction set: the
// vector engine's ALU stages, the tensor register file half, the address
// sequencer's limit and stride lists, the slice bitmap, and a fetch length
// rule of the first generation. All are plain values; the functions that read
// the process-wide configuration say so.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"

namespace halcyte {

// ---- Vector engine ALU stages ----------------------------------------------

// Pass programs name a stage by this number (`alu_id`).
enum class VeAlu : std::uint8_t {
  Branch = 0,
  LogicAnd = 1,
  LogicOr = 2,
  LogicXor = 3,
  LogicLshift = 4,
  LogicRshift = 5,
  FxpAdd = 6,
  FxpLshift = 7,
  FxpMul = 8,
  FxpRshift = 9,
  FpFma = 10,
  FpFpu = 11,
  FpExp = 12,
  FpMul0 = 13,
  FpMul1 = 14,
  ReduceFpDiv = 15,
  ClipAdd = 16,
  ClipMax = 17,
  ClipMin = 18,
  SplitLayer = 19,
  GReduceMul = 20,
  GReduceAdd = 21,
  GReduceMax = 22,
  GReduceMin = 23,
  ReduceAccTree = 24,
  WriteCache = 25,
  FxpToFp = 26,
  FpToFxp = 27,
  Filter = 28,
  WriteVrf = 29,
  ConcatLayer = 30,
};

// The marker for a number that names no stage; it has no name.
inline constexpr VeAlu VE_ALU_NO_STAGE = static_cast<VeAlu>(31);

// n itself when n <= 30, else VE_ALU_NO_STAGE.
VeAlu alu_op_from_index(std::uint64_t n);

// True for the stages that work on half the vector engine's access width:
// FpFma, FpFpu, FpExp, FpMul0, FpMul1, ReduceFpDiv, ReduceAccTree, ConcatLayer.
bool is_half_width(VeAlu stage);

// The stage's name; empty for VE_ALU_NO_STAGE.
std::string_view ve_alu_name(VeAlu stage);

// ---- Tensor register file half ----------------------------------------------

enum class TrfMode : std::uint8_t { FirstHalf, SecondHalf, Full };

std::string_view trf_mode_name(TrfMode mode);

// ---- Address sequencer -------------------------------------------------------

// Per-axis limit of the address sequencer.
using Limit = std::uint16_t;

inline constexpr std::size_t SEQUENCER_ENTRIES = 8;

// The sequencer's number of entries, 8. Evaluates the architecture kind of the
// process-wide configuration first, so an invalid architecture id panics.
std::size_t num_sequencer_entries();

// Errors of the ISA parameter conversions.
class IsaError : public Error {
 public:
  using Error::Error;
};

// The message of a signed/unsigned conversion that does not fit its target.
inline constexpr std::string_view OUT_OF_RANGE_CONVERSION = "out of range integral type conversion attempted";

// A list with more axes than the sequencer has entries.
class InsufficientSequencerEntries : public IsaError {
 public:
  explicit InsufficientSequencerEntries(std::uint64_t required,
                                        std::source_location where = std::source_location::current());
  std::uint64_t required() const noexcept { return required_; }
  // "InsufficientSequencerEntries { required: 9 }"
  std::string debug() const;

 private:
  std::uint64_t required_;
};

// Sizes outermost axis first -> eight limits innermost axis first, padded with
// 1. Throws InsufficientSequencerEntries for more than 8 sizes, IsaError
// "<size> is too large for Limit" for the first size above 65535 (innermost
// first).
std::array<Limit, SEQUENCER_ENTRIES> limits_from_sizes(std::span<const std::uint64_t> sizes);

struct StrideEntries {
  std::array<std::int32_t, SEQUENCER_ENTRIES> strides{};  // innermost axis first
  std::uint32_t base = 0;

  bool operator==(const StrideEntries&) const = default;
};

// Strides outermost axis first -> eight strides innermost first, padded with
// 0. Throws InsufficientSequencerEntries for more than 8 strides, IsaError
// OUT_OF_RANGE_CONVERSION for the first stride outside the i32 range.
StrideEntries strides_from_list(std::uint32_t base, std::span<const std::int64_t> strides);

// ---- Slice bitmap ------------------------------------------------------------

inline constexpr std::uint64_t MAX_NUM_OF_SLICES = 256;

// One bit per slice: slice i is bit i % 32 of word i / 32. A set bit marks a
// slice that takes part.
class SliceBitmap {
 public:
  static constexpr std::size_t NUM_WORDS = MAX_NUM_OF_SLICES / 32;

  // All 256 slices take part.
  SliceBitmap() { words_.fill(0xFFFFFFFFu); }
  explicit SliceBitmap(const std::array<std::uint32_t, NUM_WORDS>& words) : words_(words) {}

  // Panics "assertion failed: slice_idx < MAX_NUM_OF_SLICES" for 256 or more.
  bool get(std::uint64_t slice_idx) const;
  const std::array<std::uint32_t, NUM_WORDS>& words() const { return words_; }

  bool operator==(const SliceBitmap&) const = default;

 private:
  std::array<std::uint32_t, NUM_WORDS> words_;
};

// ---- First-generation fetch --------------------------------------------------

// min(n - w, w) with n - w taken as 0 below w, w being sram_access_width of
// the process-wide configuration.
std::uint64_t excess_over_access_width(std::uint64_t n);

}  // namespace halcyte

template <>
struct fmt::formatter<halcyte::VeAlu> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(halcyte::VeAlu v, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(halcyte::ve_alu_name(v), ctx);
  }
};

template <>
struct fmt::formatter<halcyte::TrfMode> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(halcyte::TrfMode v, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(halcyte::trf_mode_name(v), ctx);
  }
};
