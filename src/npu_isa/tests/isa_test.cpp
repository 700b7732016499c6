/*
 * Checks the instruction-set conversions mostly through tables of cases, with SCOPED_TRACE naming
 * the failing row. Lists are written outermost axis first and the expected arrays innermost first,
 * as the conversions return them. Error cases compare message texts, so rewording a message in the
 * implementation breaks them. The configuration-dependent tests rely on the process-wide
 * configuration and set none themselves.
 */
#include "npu_isa/isa.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace halcyte {
namespace {

TEST(VeAlu, IndicesNamesAndHalfWidth) {
  const struct {
    std::uint64_t index;
    const char* name;
    bool half_width;
  } cases[] = {
      {0, "Branch", false},        {1, "LogicAnd", false},    {2, "LogicOr", false},     {3, "LogicXor", false},
      {4, "LogicLshift", false},   {5, "LogicRshift", false}, {6, "FxpAdd", false},      {7, "FxpLshift", false},
      {8, "FxpMul", false},        {9, "FxpRshift", false},   {10, "FpFma", true},       {11, "FpFpu", true},
      {12, "FpExp", true},         {13, "FpMul0", true},      {14, "FpMul1", true},      {15, "ReduceFpDiv", true},
      {16, "ClipAdd", false},      {17, "ClipMax", false},    {18, "ClipMin", false},    {19, "SplitLayer", false},
      {20, "GReduceMul", false},   {21, "GReduceAdd", false}, {22, "GReduceMax", false}, {23, "GReduceMin", false},
      {24, "ReduceAccTree", true}, {25, "WriteCache", false}, {26, "FxpToFp", false},    {27, "FpToFxp", false},
      {28, "Filter", false},       {29, "WriteVrf", false},   {30, "ConcatLayer", true},
  };
  // Each row is followed from number to stage, then to its formatted name and width class, so a
  // name out of place in the table or a stage missing from the half-width switch shows up under
  // its own label.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VeAlu stage = alu_op_from_index(c.index);
    EXPECT_EQ(static_cast<std::uint64_t>(stage), c.index);
    EXPECT_EQ(fmt::format("{}", stage), c.name);
    EXPECT_EQ(is_half_width(stage), c.half_width);
  }
}

TEST(VeAlu, NumbersBeyondThirtyGiveTheMarker) {
  // 256 and 1000 do not fit the 8-bit enum: cut to their low byte they would be 0 and 232, and 0
  // would pass for Branch. 31 is the marker's own number and the first one past ConcatLayer.
  for (std::uint64_t n : {31ull, 32ull, 255ull, 256ull, 1000ull, ~0ull}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(alu_op_from_index(n), VE_ALU_NO_STAGE);
  }
  EXPECT_EQ(static_cast<int>(VE_ALU_NO_STAGE), 31);
  EXPECT_FALSE(is_half_width(VE_ALU_NO_STAGE));
  EXPECT_EQ(ve_alu_name(VE_ALU_NO_STAGE), "");
}

TEST(TrfMode, TextFormIsTheName) {
  EXPECT_EQ(fmt::format("{}", TrfMode::FirstHalf), "FirstHalf");
  EXPECT_EQ(fmt::format("{}", TrfMode::SecondHalf), "SecondHalf");
  EXPECT_EQ(fmt::format("{}", TrfMode::Full), "Full");
}

using Limits = std::array<Limit, 8>;

TEST(Sequencer, LimitsFromSizes) {
  const struct {
    const char* label;
    std::vector<std::uint64_t> sizes;
    Limits expected;
  } cases[] = {
      {"three axes reversed and padded", {2, 3, 4}, {4, 3, 2, 1, 1, 1, 1, 1}},
      {"no axes", {}, {1, 1, 1, 1, 1, 1, 1, 1}},
      {"eight axes", {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"largest limit", {65535}, {65535, 1, 1, 1, 1, 1, 1, 1}},
      {"zero size kept", {0, 5}, {5, 0, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(limits_from_sizes(c.sizes), c.expected);
  }
}

// Some rows hold two faults to pin down which is reported. Nine axes win over the 70000 among them
// because the length is checked first, and {80000, 70000, 2} reports 70000 because the check runs
// on the reversed list.
TEST(Sequencer, LimitFailures) {
  const struct {
    const char* label;
    std::vector<std::uint64_t> sizes;
    const char* message;
  } cases[] = {
      {"nine axes", {1, 1, 1, 1, 1, 1, 1, 1, 1}, "insufficient sequencer entries: required 9"},
      {"too many axes are reported before sizes",
       {70000, 1, 1, 1, 1, 1, 1, 1, 1},
       "insufficient sequencer entries: required 9"},
      {"just too large", {65536}, "65536 is too large for Limit"},
      {"innermost offender first", {80000, 70000, 2}, "70000 is too large for Limit"},
      {"offender after a valid entry", {70000, 2}, "70000 is too large for Limit"},
      {"beyond 32 bits", {1ull << 40}, "1099511627776 is too large for Limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_ERROR_CHAIN(limits_from_sizes(c.sizes), c.message);
  }
  // Catches the derived type to reach required() and debug(), which a comparison of the message
  // alone would not cover.
  try {
    (void)limits_from_sizes(std::vector<std::uint64_t>(12, 1));
    // Without this line a call that throws nothing would leave the try block quietly and the test
    // would pass.
    ADD_FAILURE() << "expected InsufficientSequencerEntries";
  } catch (const InsufficientSequencerEntries& e) {
    EXPECT_EQ(e.required(), 12u);
    EXPECT_EQ(e.debug(), "InsufficientSequencerEntries { required: 12 }");
  }
}

TEST(Sequencer, StridesFromList) {
  using Strides = std::array<std::int32_t, 8>;
  // The lowest i32 is written as -2147483647 - 1 because the literal 2147483648 does not fit a
  // 32-bit int.
  const struct {
    const char* label;
    std::uint32_t base;
    std::vector<std::int64_t> strides;
    Strides expected;
  } cases[] = {
      {"three axes reversed and padded", 0, {12, 4, 1}, {1, 4, 12, 0, 0, 0, 0, 0}},
      {"negative stride", 7, {-1}, {-1, 0, 0, 0, 0, 0, 0, 0}},
      {"i32 bounds", 4294967295u, {-2147483648ll, 2147483647ll}, {2147483647, -2147483647 - 1, 0, 0, 0, 0, 0, 0}},
      {"no axes", 3, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const StrideEntries entries = strides_from_list(c.base, c.strides);
    EXPECT_EQ(entries.strides, c.expected);
    // The base is carried over unchanged, up to the full unsigned range in the 4294967295 row.
    EXPECT_EQ(entries.base, c.base);
  }
  const char* out_of_range = "out of range integral type conversion attempted";
  // One above the largest i32; the next case is one below the smallest, placed outermost so that
  // it is met only after the valid 4.
  EXPECT_ERROR_CHAIN(strides_from_list(0, std::vector<std::int64_t>{1ll << 31}), out_of_range);
  EXPECT_ERROR_CHAIN(strides_from_list(0, std::vector<std::int64_t>{-(1ll << 31) - 1, 4}), out_of_range);
  // Every stride here is in range, so only the count of nine can cause the error.
  EXPECT_ERROR_CHAIN(strides_from_list(0, std::vector<std::int64_t>(9, 1)),
                     "insufficient sequencer entries: required 9");
}

TEST(Sequencer, EntryCountReadsTheProcessWideConfiguration) { EXPECT_EQ(num_sequencer_entries(), 8u); }

TEST(SliceBitmap, DefaultHasEverySliceAndGetChecksTheIndex) {
  const SliceBitmap all;
  EXPECT_TRUE(all.get(0));
  EXPECT_TRUE(all.get(255));
  EXPECT_PANIC(all.get(256), "assertion failed: slice_idx < MAX_NUM_OF_SLICES");
  // The largest index has a remainder of 31 modulo 32, a valid bit position, so only the check on
  // the whole index refuses it.
  EXPECT_PANIC(all.get(~0ull), "assertion failed: slice_idx < MAX_NUM_OF_SLICES");

  // Slice i is bit i % 32 of word i / 32, least significant bit first.
  std::array<std::uint32_t, 8> words{};
  words[0] = 0x00000001u;  // slice 0
  // Slice 63 is 1 * 32 + 31, the top bit of its word; slice 226 below is 7 * 32 + 2.
  words[1] = 0x80000000u;  // slice 63
  words[7] = 0x00000004u;  // slice 226
  const SliceBitmap some(words);
  // Walks all 256 slices, so a bit read from a wrong word or position shows up as well as a
  // missing one.
  for (std::uint64_t slice = 0; slice < MAX_NUM_OF_SLICES; ++slice) {
    SCOPED_TRACE(slice);
    EXPECT_EQ(some.get(slice), slice == 0 || slice == 63 || slice == 226);
  }
}

TEST(ExcessOverAccessWidth, IsBoundedByTheAccessWidth) {
  // The process-wide configuration here is the built-in tavrin one (width 8).
  const struct {
    // The rows surround both bends of the rule: 8 and 9 where the excess starts, 16 where it
    // reaches the width, and 30 and the largest number where it stays capped.
    std::uint64_t n, expected;
  } cases[] = {{0, 0}, {5, 0}, {8, 0}, {9, 1}, {12, 4}, {16, 8}, {30, 8}, {~0ull, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(excess_over_access_width(c.n), c.expected);
  }
}

}  // namespace
}  // namespace halcyte
