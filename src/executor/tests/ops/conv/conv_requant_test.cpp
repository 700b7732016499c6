/*
 * Checks the fixed-point scaling of int32 sums on each instruction set, first as bare lanes and
 * then as rows of channels narrowed to u8 or i8. Expected values come from
 * `multiply_by_quantized_multiplier`, one value at a time, and are mostly worked out once per case
 * before the loop over the sets. Each set passes through `runnable` first, so on a narrower CPU a
 * wider entry repeats the widest set it has. Outputs are filled beforehand with a marker, which
 * shows lanes that were skipped or written out of turn.
 */
#include "executor/ops/conv/conv_requant.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "base/testing.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "npu_alu/fixed_point.hpp"

namespace halcyte {
namespace {

constexpr std::int32_t MIN = I32_MIN;
constexpr std::int32_t MAX = I32_MAX;
// As a multiplier this stands for one half: multipliers are fractions of 2^31, and a shift then
// scales by a power of two.
constexpr std::int32_t HALF = std::int32_t{1} << 30;

// Both paths: the scalar routine, and the vector one where the CPU has it.
constexpr KernelIsa ISAS[] = {KernelIsa::Sse2, KernelIsa::Avx2, KernelIsa::Avx512};

// `isa` held to what the CPU runs, as kernel_isa() holds it for the kernels.
KernelIsa runnable(KernelIsa isa) { return std::min(isa, kernel_best_isa()); }

// Every combination of the row's values, multipliers and shifts, the
// multiplier and shift changing from lane to lane.
struct LaneCase {
  const char* name;
  std::vector<std::int32_t> values;
  std::vector<std::int32_t> multipliers;
  std::vector<std::int8_t> shifts;
};

// The tie rows tell the two roundings apart. With `HALF` and shift 0, 5 gives 2.5 and rounds to 3,
// while -5 gives -2.5 and rounds to -2. With shift -1, -6 halves exactly to -3, then -1.5 rounds
// to -2. In the saturation row, 65535 * 2^15 still fits an int32, but 65536 * 2^15 is 2^31, one
// past `MAX`.
const LaneCase LANE_CASES[] = {
    {"accumulators at both ends", {MIN, MIN + 1, -1, 0, 1, MAX - 1, MAX}, {HALF, MAX, 1518500250}, {-31, -1, 0}},
    {"shifts at both ends",
     {MIN, -65536, -1000, -1, 1, 1000, 65536, MAX},
     {HALF, MAX},
     {-31, -30, -16, -1, 0, 1, 15, 30, 31, 32, 127}},
    {"negative multipliers and -2^31 times -2^31",
     {MIN, MIN + 1, -5, 5, MAX},
     {MIN, MIN + 1, -HALF, -1, 0},
     {-3, 0, 2}},
    {"ties of the doubling high product (toward +inf)",
     {-5, -3, -1, 1, 3, 5, -(1 << 20) - 1, (1 << 20) + 1},
     {HALF, 3 << 29},
     {0}},
    {"ties of the right shift (away from zero)",
     {-3072, -12, -10, -6, -2, 2, 6, 10, 12, 3072},
     {HALF},
     {-1, -2, -3, -11}},
    {"saturation of the left shift",
     {MIN, -65536, -65535, -32768, -1, 1, 32768, 65535, 65536, MAX},
     {MAX, HALF},
     {15, 16, 17}},
};

TEST(MultiplyByQuantizedMultipliers, EveryLaneIsTheScalarRoutine) {
  for (const LaneCase& c : LANE_CASES) {
    SCOPED_TRACE(c.name);
    std::vector<std::int32_t> x, m, want;
    std::vector<std::int8_t> s;
    for (const std::int32_t v : c.values)
      for (const std::int32_t multiplier : c.multipliers)
        for (const std::int8_t shift : c.shifts) {
          // The shift varies fastest, so neighbouring lanes differ. The first case makes 7 * 3 * 3
          // = 63 lanes, which leaves a remainder after blocks of 8 and of 16.
          x.push_back(v);
          m.push_back(multiplier);
          s.push_back(shift);
          want.push_back(multiply_by_quantized_multiplier(v, multiplier, shift));
        }
    for (const KernelIsa isa : ISAS) {
      SCOPED_TRACE(isa == KernelIsa::Sse2 ? "scalar" : isa == KernelIsa::Avx2 ? "avx2" : "avx-512");
      std::vector<std::int32_t> got(x.size(), 7);
      multiply_by_quantized_multipliers(x, m, s, got, runnable(isa));
      for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_EQ(got[i], want[i]) << "x " << x[i] << ", multiplier " << m[i] << ", shift " << int{s[i]};
    }
  }
}

// A shift of -31 is the lowest accepted. The bad shift sits in the last of nine lanes, past a full
// block of 8, and `got` must still hold its 7s: the shifts have to be checked before anything is
// stored.
TEST(MultiplyByQuantizedMultipliers, AShiftOfMinus32IsTheScalarRoutinesStop) {
  const std::vector<std::int32_t> x(9, 1), m(9, HALF);
  std::vector<std::int8_t> s(9, -31);
  s[8] = -32;
  std::vector<std::int32_t> got(9, 7);
  for (const KernelIsa isa : ISAS) {
    EXPECT_PANIC(multiply_by_quantized_multipliers(x, m, s, got, runnable(isa)),
                 "exponent(32) should be less than bit_len(32)");
    EXPECT_EQ(got, std::vector<std::int32_t>(9, 7));
  }
}

// Rows of sums requantized per channel or with one factor, into u8 and i8.
struct ChannelCase {
  const char* name;
  std::uint64_t channels;
  bool per_channel;
  std::int32_t zero_point;
  bool left_shifts;  // some shift is positive
};

const ChannelCase CHANNEL_CASES[] = {
    {"8 channels, per channel", 8, true, 5, false},
    {"19 channels (a tail), per channel, left shifts", 19, true, -7, true},
    {"3 channels, per channel", 3, true, 0, false},
    {"one factor over 19 channels", 19, false, 100, false},
    {"one factor with a left shift over 5 channels", 5, false, -100, true},
    {"37 channels: two blocks of 16 and a tail, per channel, left shifts", 37, true, 3, true},
    {"one factor over 37 channels, left shifts", 37, false, -3, true},
};

// Only rows 1 to 4 are requantized. Rows 0 and 5 must keep the sentinel, so comparing the whole
// vector also catches writes outside the row range.
template <typename T>
void expect_channels(const ChannelCase& c) {
  constexpr std::uint64_t ROWS = 6, FIRST = 1, LAST = 5;
  std::vector<std::int32_t> multipliers, sums;
  std::vector<std::int8_t> shifts;
  for (std::uint64_t k = 0; k < c.channels; ++k) {
    // The largest multiplier, at k % 19 = 18, is 1793742166 and still fits an int32.
    multipliers.push_back(HALF + static_cast<std::int32_t>(k % 19) * 40000019);
    // Channel 0 carries the left shift when there is one, so the cases with a single factor, which
    // use index 0 alone, get it too. The other shifts run from -1 to -9.
    shifts.push_back(static_cast<std::int8_t>(c.left_shifts && k % 3 == 0 ? 2 : -static_cast<int>(k % 9) - 1));
  }
  // Sums around 0 and out at both ends, so that values saturate either way.
  const std::int32_t spread[] = {0, 1, -1, 77, -77, 700, -700, 40000, -40000, MAX, MIN, 255, -256};
  // Adds as unsigned because `MAX` plus the index would overflow a signed int; here it wraps round
  // to the negative end.
  for (std::uint64_t i = 0; i < ROWS * c.channels; ++i)
    sums.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(spread[i % 13]) + i));
  const ChannelFactors factors{multipliers, shifts, c.per_channel, c.zero_point};
  const T sentinel = 42;
  std::vector<T> want(sums.size(), sentinel);
  for (std::uint64_t r = FIRST; r < LAST; ++r)
    for (std::uint64_t k = 0; k < c.channels; ++k) {
      const std::uint64_t f = c.per_channel ? k : 0;
      // Widened before the zero point is added, as a result near `MAX` or `MIN` would otherwise
      // overflow before the clamp.
      const std::int64_t q =
          std::int64_t{multiply_by_quantized_multiplier(sums[r * c.channels + k], multipliers[f], shifts[f])} +
          c.zero_point;
      want[r * c.channels + k] =
          static_cast<T>(std::clamp<std::int64_t>(q, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    }
  for (const KernelIsa isa : ISAS) {
    SCOPED_TRACE(isa == KernelIsa::Sse2 ? "scalar" : isa == KernelIsa::Avx2 ? "avx2" : "avx-512");
    std::vector<T> got(sums.size(), sentinel);
    requantize_channels(sums.data(), got.data(), c.channels, FIRST, LAST, factors, runnable(isa));
    EXPECT_EQ(got, want);
  }
}

TEST(RequantizeChannels, EachChannelTakesItsFactorsAndTheRangeOfT) {
  for (const ChannelCase& c : CHANNEL_CASES) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("u8");
      expect_channels<std::uint8_t>(c);
    }
    {
      SCOPED_TRACE("i8");
      expect_channels<std::int8_t>(c);
    }
  }
}

// The per-channel lanes are held on the heap for the whole call: wherever
// the allocator places them (moved in 16-byte steps by the spacers, one to
// four blocks of lanes), the vector path's aligned stores must not fault.
TEST(RequantizeChannels, PerChannelLanesWhereverTheHeapPutsThem) {
  // Declared outside the loop so that the spacers stay allocated. If each were freed after its
  // round, later allocations could reuse the same place.
  std::vector<std::vector<char>> spacers;
  for (std::uint64_t step = 0; step < 16; ++step) {
    SCOPED_TRACE(step);
    for (const KernelIsa isa : {KernelIsa::Avx2, KernelIsa::Avx512}) {
      // Whole blocks only, so the lanes fill vectors without a remainder: step 5 gives 16 channels
      // for AVX2 and 32 for AVX-512.
      const std::uint64_t channels = (isa == KernelIsa::Avx2 ? 8 : 16) * (step % 4 + 1);
      std::vector<std::int32_t> multipliers(channels, HALF), sums(channels, 300);
      std::vector<std::int8_t> shifts(channels, -1);
      const ChannelFactors factors{multipliers, shifts, true, 0};
      spacers.emplace_back(16 * step + 8);
      std::vector<std::uint8_t> got(channels, 0);
      requantize_channels(sums.data(), got.data(), channels, 0, 1, factors, runnable(isa));
      // 300 times one half is 150, and the shift of -1 halves it again to 75.
      EXPECT_EQ(got, std::vector<std::uint8_t>(channels, 75));
    }
  }
}

}  // namespace
}  // namespace halcyte
