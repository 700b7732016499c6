/*
 * Pins the exact text of option values in their two renderings, the short display form and the
 * field-by-field debug form. Clipping runs through a table because its bounds need number
 * formatting for infinities, NaN and very small or large values. The integer records and plain
 * enums are compared one by one.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "npu_ir/option_values.hpp"
#include "npu_ir/wire.hpp"
#include "npu_ir/wire_common.hpp"

namespace halcyte {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

TEST(OptionRecordTexts, Clipping) {
  struct Case {
    Clipping clipping;
    bool unbounded;
    const char* display;
    const char* debug;
  };
  // Display writes 0.00001 and 1e16 out in full and drops the fraction of 6.0, while debug keeps
  // "6.0" and turns to exponents at 1e-5 and 1e16; 0.0001 stays decimal in both. Infinite bounds
  // in reverse order, or NaN as the upper bound, do not count as unbounded.
  const Case cases[] = {
      {Clipping::unbounded(), true, "(Min: -inf, Max: inf)", "Clipping { min: -inf, max: inf }"},
      {{0.0, 6.0}, false, "(Min: 0, Max: 6)", "Clipping { min: 0.0, max: 6.0 }"},
      {{-INF, std::nan("")}, false, "(Min: -inf, Max: NaN)", "Clipping { min: -inf, max: NaN }"},
      {{-INF, 6.0}, false, "(Min: -inf, Max: 6)", "Clipping { min: -inf, max: 6.0 }"},
      {{INF, -INF}, false, "(Min: inf, Max: -inf)", "Clipping { min: inf, max: -inf }"},
      {{0.00001, 1e16}, false, "(Min: 0.00001, Max: 10000000000000000)", "Clipping { min: 1e-5, max: 1e16 }"},
      {{-0.5, 0.0001}, false, "(Min: -0.5, Max: 0.0001)", "Clipping { min: -0.5, max: 0.0001 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.clipping.is_unbounded(), c.unbounded);
    // Comparing text lets the NaN row pass, since NaN never equals itself.
    EXPECT_EQ(display(c.clipping), c.display);
    EXPECT_EQ(wire_debug(c.clipping), c.debug);
  }
}

TEST(OptionRecordTexts, WindowRecordsAndChoices) {
  EXPECT_EQ(HeightWidth::ones(), (HeightWidth{1, 1}));
  EXPECT_EQ(wire_debug(HeightWidth{3, 3}), "HeightWidth { height: 3, width: 3 }");
  EXPECT_EQ(display(HeightWidth{3, 2}), "(H: 3, W: 2)");
  EXPECT_EQ(wire_debug(GeneralPadding{1, 2}), "GeneralPadding { begin: 1, end: 2 }");
  EXPECT_EQ(wire_debug(Padding::uniform(1)), "Padding { top: 1, left: 1, bottom: 1, right: 1 }");
  // Two different values show that the order is top, left, bottom, right.
  EXPECT_EQ(wire_debug(Padding{1, 1, 2, 2}), "Padding { top: 1, left: 1, bottom: 2, right: 2 }");
  const std::pair<LayoutConversionType, const char*> layouts[] = {{LayoutConversionType::Implicit, "Implicit"},
                                                                  {LayoutConversionType::Transparent, "Transparent"},
                                                                  {LayoutConversionType::Attribute, "Attribute"},
                                                                  {LayoutConversionType::Terminate, "Terminate"}};
  for (const auto& [value, name] : layouts) EXPECT_EQ(wire_debug(value), name);
  EXPECT_EQ(wire_debug(PadValue::Zero), "Zero");
  EXPECT_EQ(wire_debug(PadValue::Min), "Min");
}

}  // namespace
}  // namespace halcyte
