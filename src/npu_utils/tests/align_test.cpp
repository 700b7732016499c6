/*
 * Pins results and exact failure texts of alignment rounding, of the conversion between byte
 * offsets and bounded addresses, and of an iterator over index tuples. Tables of cases run in
 * loops, under a trace that identifies the failing row. The ways to fail are kept apart: rounding
 * stops the process with a panic, an address out of bounds comes back as an empty optional, and a
 * bad byte offset throws an AlignError whose fields are inspected.
 */
#include "npu_utils/align.hpp"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "base/text.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

TEST(AlignUp, RoundsUpToAMultiple) {
  struct Case {
    std::uint64_t value;
    std::uint64_t alignment;
    std::uint64_t want;
  };
  // The rows near U64_MAX sit at the edge of overflow: U64_MAX - 7 is 2^64 - 8, the largest
  // multiple of 8 that fits, and U64_MAX - 14, one above the multiple 2^64 - 16, must still reach
  // it.
  const Case cases[] = {
      {0, 8, 0},
      {16, 8, 16},
      {17, 8, 24},
      {5, 1, 5},
      {1, 8, 8},
      {7, 3, 9},
      {U64_MAX, 1, U64_MAX},
      {U64_MAX - 7, 8, U64_MAX - 7},
      {U64_MAX - 14, 8, U64_MAX - 7},
      {1, U64_MAX, U64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("align_up({}, {})", c.value, c.alignment));
    EXPECT_EQ(align_up(c.value, c.alignment), c.want);
  }
}

TEST(AlignUp, ZeroAlignmentAndOverflowStop) {
  EXPECT_PANIC(align_up(16, 0), "assertion failed: `(left != right)`\n  left: `0`,\n right: `0`");
  // Rounding up past 2^64 would otherwise wrap to a small number.
  EXPECT_PANIC(align_up(U64_MAX, 8), "attempt to add with overflow");
  // The first value past the last multiple of 8: the next one would be 2^64 itself.
  EXPECT_PANIC(align_up(U64_MAX - 6, 8), "attempt to add with overflow");
  EXPECT_PANIC(align_up(2, U64_MAX), "attempt to add with overflow");
}

TEST(SramAddress, BoundAndWidening) {
  EXPECT_EQ(SramAddress::try_from(0)->value(), 0u);
  EXPECT_EQ(SramAddress::try_from(1073741823)->to_u64(), 1073741823u);
  EXPECT_EQ(SramAddress::try_from(1073741824), std::nullopt);
  // The bound must be tested on all 64 bits: cut to 32 bits, this value would be 0 and pass.
  EXPECT_EQ(SramAddress::try_from(std::uint64_t{1} << 32), std::nullopt);
  EXPECT_EQ(SramAddress::try_from(U64_MAX), std::nullopt);
}

TEST(SramAddress, ByteOffsetConversions) {
  // The widths of the built-in configurations (64, 8) and one that is no
  // power of two.
  for (const std::uint64_t w : {64u, 8u, 24u}) {
    SCOPED_TRACE(w);
    EXPECT_EQ(byte_offset_to_sram_address(8 * w, w).value(), 8u);
    EXPECT_EQ(byte_offset_to_sram_address(0, w).value(), 0u);
    // The largest address has to survive in both directions; at w = 64 its offset is 68719476672,
    // which needs more than 32 bits.
    EXPECT_EQ(byte_offset_to_sram_address(w * SramAddress::MAX, w).value(), SramAddress::MAX);
    EXPECT_EQ(sram_address_to_byte_offset(*SramAddress::try_from(3), w), 3 * w);
    EXPECT_EQ(sram_address_to_byte_offset(*SramAddress::try_from(SramAddress::MAX), w), w * SramAddress::MAX);

    struct Case {
      std::uint64_t bytes;
      AlignError::Kind kind;
      std::string display;
      std::string debug;
    };
    // The last row is the largest multiple of w in 64 bits, so it passes the alignment check and
    // fails on the size of the quotient alone.
    const Case cases[] = {
        {8 * w - 4, AlignError::Kind::AlignmentError, fmt::format("{} alignment is required.", w),
         fmt::format("AlignmentError {{ required: {} }}", w)},
        {w * (SramAddress::MAX + 1), AlignError::Kind::TryFromError, "TryFromError", "TryFromError"},
        // Not a multiple and too large: the alignment check comes first.
        {w * (SramAddress::MAX + 1) + 1, AlignError::Kind::AlignmentError, fmt::format("{} alignment is required.", w),
         fmt::format("AlignmentError {{ required: {} }}", w)},
        {U64_MAX - U64_MAX % w, AlignError::Kind::TryFromError, "TryFromError", "TryFromError"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.bytes);
      try {
        (void)byte_offset_to_sram_address(c.bytes, w);
        ADD_FAILURE() << "no error";
      } catch (const AlignError& e) {
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.message(), c.display);
        EXPECT_EQ(e.debug(), c.debug);
        EXPECT_EQ(e.required(), c.kind == AlignError::Kind::AlignmentError ? w : 0u);
        // The report names the caller's position, not the converter's.
        EXPECT_STREQ(e.where().file_name(), __FILE__);
      }
    }
  }
}

TEST(AlignError, TextForms) {
  struct Case {
    AlignError error;
    const char* display;
    const char* debug;
  };
  // Quotes inside the value stay as they are in the display text but are escaped in the debug
  // text.
  const Case cases[] = {
      {AlignError::out_of_range("x\"y"), "x\"y is out of range.", "OutOfRange { value: \"x\\\"y\" }"},
      {AlignError::apply_error(), "interal application failed.", "ApplyError"},
      {AlignError::alignment_error(64), "64 alignment is required.", "AlignmentError { required: 64 }"},
      {AlignError::try_from_error(), "TryFromError", "TryFromError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(AlignError::out_of_range("7").value(), "7");
}

// Collects tuples until the first empty result. The product is taken by reference so that the
// caller can go on to query the exhausted iterator.
std::vector<std::vector<std::uint64_t>> drain(MultiProduct& product) {
  std::vector<std::vector<std::uint64_t>> out;
  while (auto tuple = product.next()) out.push_back(std::move(*tuple));
  return out;
}

TEST(MultiProduct, RowMajorTuples) {
  using Tuples = std::vector<std::vector<std::uint64_t>>;
  struct Case {
    const char* name;
    std::vector<MultiProduct::Range> ranges;
    Tuples want;
  };
  // Ends are exclusive and the last range moves fastest. No ranges at all give one empty tuple,
  // whereas a single empty or reversed range, wherever it stands, leaves no tuples.
  const Case cases[] = {
      {"two axes", {{0, 2}, {0, 3}}, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}},
      {"offset range", {{3, 5}}, {{3}, {4}}},
      {"no axes", {}, {{}}},
      {"empty last", {{0, 2}, {0, 0}}, {}},
      {"empty first", {{0, 0}, {0, 2}}, {}},
      {"reversed", {{0, 2}, {5, 1}}, {}},
      {"three axes", {{0, 2}, {1, 2}, {0, 2}}, {{0, 1, 0}, {0, 1, 1}, {1, 1, 0}, {1, 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultiProduct product(c.ranges);
    EXPECT_EQ(drain(product), c.want);
    // Stays at its end.
    EXPECT_EQ(product.next(), std::nullopt);
    EXPECT_EQ(product.next(), std::nullopt);
  }
}

}  // namespace
}  // namespace halcyte
