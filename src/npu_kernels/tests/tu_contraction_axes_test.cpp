/*
 * Checks which axis lists of a TuContraction each view walks, in what order, and how the whole
 * contraction prints as a text table. The view test gives each list one axis with a distinct size,
 * so a plain vector of sizes shows which lists were visited and in what sequence. The table test
 * fills a single list and compares the complete rendered string.
 */
#include <gtest/gtest.h>

#include "npu_kernels/tests/fixtures.hpp"
#include "npu_kernels/tu_contraction_axes.hpp"

namespace halcyte {
namespace {

using namespace kernel_testing;

// The flags default to false, so a call with only a tag and a size gives an axis that shows I, F
// and O in the table.
TuContractionAxis tu_axis(AxisTag t, std::uint64_t size, bool input_tile = false, bool filter_tile = false,
                          bool contraction = false) {
  return TuContractionAxis{std::move(t), size, input_tile, filter_tile, contraction};
}

// One axis per list, its size the list's number (segments 1 .. lat 13).
TuContraction numbered() {
  TuContraction c;
  // The order here fixes the sizes the view test expects: moving or inserting an entry renumbers
  // the ones after it. The pointers refer to the local c, so they are used only before it is
  // returned.
  std::vector<TuContractionAxis>* lists[] = {
      &c.segments,     &c.slice,           &c.gat,        &c.outer_acc,      &c.acc,
      &c.shift_reuse,  &c.shift_reuse_acc, &c.feed_reuse, &c.feed_reuse_acc, &c.mac_rows,
      &c.dpe_reg_tile, &c.dpe_elementwise, &c.lat};
  std::uint64_t n = 1;
  for (auto* list : lists) list->push_back(tu_axis(AxisTag{}, n++));
  return c;
}

// A template because the views need not share a type; anything iterable through a const reference
// that yields TuContractionAxis works.
template <typename View>
std::vector<std::uint64_t> sizes_of(const View& view) {
  std::vector<std::uint64_t> out;
  for (const TuContractionAxis& a : view) out.push_back(a.size);
  return out;
}

TEST(TuContractionViews, ListsChainedInTheirOrder) {
  TuContraction c = numbered();
  c.acc.clear();  // an empty list in the middle is skipped
  // Size 1 is absent because this view leaves out segments, and 5 because acc was cleared; 4 is
  // followed directly by 6.
  EXPECT_EQ(sizes_of(tu_contraction_axes(c)), (std::vector<std::uint64_t>{2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(sizes_of(tu_contraction_axes_tail(c)), (std::vector<std::uint64_t>{4, 6, 7, 8, 9, 10, 11, 12, 13}));
  // Stops at mac_rows (10); the next view picks up at dpe_reg_tile (11), so together they cover
  // the same axes as tu_contraction_axes_tail.
  EXPECT_EQ(sizes_of(tu_contraction_all_axes(c)), (std::vector<std::uint64_t>{4, 6, 7, 8, 9, 10}));
  EXPECT_EQ(sizes_of(tu_contraction_tail_axes(c)), (std::vector<std::uint64_t>{11, 12, 13}));
  const auto [slice, gat] = tu_contraction_axis_pair(c);
  EXPECT_EQ(sizes_of(slice), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(sizes_of(gat), (std::vector<std::uint64_t>{3}));
  // With every list empty the view yields nothing. The sizes are copied out within this full
  // expression, while the temporary contraction is still alive.
  EXPECT_EQ(sizes_of(tu_contraction_axes(TuContraction{})), (std::vector<std::uint64_t>{}));
}

TEST(TuContractionViews, TextTable) {
  TuContraction c;
  // A mark appears where its flag is false: C and the untagged axis show I, F and O, while H
  // leaves them blank. The size 1 axis still gets its own column.
  c.slice = {tu_axis(tag("C", 2), 4), tu_axis(tag("H"), 8, true, true, true), tu_axis(AxisTag{}, 1)};
  // Three slice columns (only the first labelled), C with stride 2, an
  // untagged axis, an axis with every flag set (no marks), and one empty
  // column for each empty list.
  const std::string expected = R"(f32
f32
┌──────────┬───────┬───┬──────┬──────┬───────────┬──────┬─────────────┬──────────────────┬────────────┬─────────────────┬──────────┬──────────────┬─────────────────┬──────┐
│ segments │ slice │   │      │ gat↓ │ outer_acc │ acc↓ │ shift_reuse │ shift_reuse_acc↓ │ feed_reuse │ feed_reuse_acc↓ │ mac_rows │ dpe_reg_tile │ dpe_elementwise │ lat↓ │
├──────────┼───────┼───┼──────┼──────┼───────────┼──────┼─────────────┼──────────────────┼────────────┼─────────────────┼──────────┼──────────────┼─────────────────┼──────┤
│          │ C_2   │ H │ None │      │           │      │             │                  │            │                 │          │              │                 │      │
├──────────┼───────┼───┼──────┼──────┼───────────┼──────┼─────────────┼──────────────────┼────────────┼─────────────────┼──────────┼──────────────┼─────────────────┼──────┤
│          │ 4     │ 8 │ 1    │      │           │      │             │                  │            │                 │          │              │                 │      │
├──────────┼───────┼───┼──────┼──────┼───────────┼──────┼─────────────┼──────────────────┼────────────┼─────────────────┼──────────┼──────────────┼─────────────────┼──────┤
│          │ I     │   │ I    │      │           │      │             │                  │            │                 │          │              │                 │      │
├──────────┼───────┼───┼──────┼──────┼───────────┼──────┼─────────────┼──────────────────┼────────────┼─────────────────┼──────────┼──────────────┼─────────────────┼──────┤
│          │ F     │   │ F    │      │           │      │             │                  │            │                 │          │              │                 │      │
├──────────┼───────┼───┼──────┼──────┼───────────┼──────┼─────────────┼──────────────────┼────────────┼─────────────────┼──────────┼──────────────┼─────────────────┼──────┤
│          │ O     │   │ O    │      │           │      │             │                  │            │                 │          │              │                 │      │
└──────────┴───────┴───┴──────┴──────┴───────────┴──────┴─────────────┴──────────────────┴────────────┴─────────────────┴──────────┴──────────────┴─────────────────┴──────┘)";
  // An exact match, so column padding counts, as does the lack of a newline before the first f32
  // or after the bottom border.
  EXPECT_EQ(tu_contraction_text(c), expected);
}

}  // namespace
}  // namespace halcyte
