/*
 * Compares rendered tables with their full expected text, so every blank and border character
 * counts. The first tests drive TextTable directly through the helpers lines and table, covering
 * centring, alignment, margins, character widths, short rows and spans. The AxisTable tests then
 * check tables that strided_table and tagged_parts_row fill from axis lists, including tables
 * nested as cell text. A change to the layout rules in render will usually show up in several
 * tests at once.
 */
#include "npu_ir_common/text_table.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu_ir_common/axis_table.hpp"

namespace halcyte {
namespace {

// The lines of an expected table, joined as render() joins them.
std::string lines(std::initializer_list<const char*> ls) {
  std::string out;
  // The break is added only once something has been written, so an empty first line would lose its
  // break. The expected tables here start with a border line.
  for (const char* l : ls) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

TextTable table(std::initializer_list<TableRow> rows) {
  TextTable t;
  for (const auto& r : rows) t.add_row(r);
  return t;
}

// For "xy" one blank is spare in the inner width of 3, and (1 + 1) / 2 = 1 puts it in front. "x"
// has two spare and gets one on each side.
TEST(TextTable, CentredCellsPutTheOddBlankBeforeTheText) {
  // The widest cell is 3 characters: the column is 5 wide.
  EXPECT_EQ(table({{{"abc"}}, {{"x"}}, {{"xy"}}}).render(), lines({
                                                                "┌─────┐",
                                                                "│ abc │",
                                                                "├─────┤",
                                                                "│  x  │",
                                                                "├─────┤",
                                                                "│  xy │",
                                                                "└─────┘",
                                                            }));
}

TEST(TextTable, MultiLineCellsAlignmentsAndMargins) {
  // Each line of a cell is aligned by itself: in an inner width of 3, "a" gets a blank on both
  // sides and "bb" only one before it. The last column is 4 wide because of "rr" and its margins;
  // "R" has no margin, so it gets three blanks in front and touches the border.
  const TextTable t = table({
      {{"a\nbb"}, {"L", CellAlign::Left}, {"R", CellAlign::Right, false}},
      {{"ccc"}, {"left", CellAlign::Left}, {"rr"}},
  });
  EXPECT_EQ(t.render(), lines({
                            "┌─────┬──────┬────┐",
                            "│  a  │ L    │   R│",
                            "│  bb │      │    │",
                            "├─────┼──────┼────┤",
                            "│ ccc │ left │ rr │",
                            "└─────┴──────┴────┘",
                        }));
}

TEST(TextTable, WidthsCountCharactersNotBytes) {
  // The arrow takes three bytes in UTF-8 but one character, so the column is 4 + 2 = 6 wide.
  // Counting bytes would make it 8 and break the frame.
  EXPECT_EQ(table({{{"gat\u2193"}}, {{"1"}}}).render(), lines({
                                                            "┌──────┐",
                                                            "│ gat↓ │",
                                                            "├──────┤",
                                                            "│   1  │",
                                                            "└──────┘",
                                                        }));
}

TEST(TextTable, ShortRowsAndRowsWithoutCells) {
  EXPECT_EQ(table({{{"a"}, {"b"}}, {{"c"}}}).render(), lines({
                                                           "┌───┬───┐",
                                                           "│ a │ b │",
                                                           "├───┼───┤",
                                                           "│ c │   │",
                                                           "└───┴───┘",
                                                       }));
  // Rows without cells still take one line each, so two of them give five lines with nothing
  // between the borders.
  EXPECT_EQ(table({{}, {}}).render(), lines({"┌┐", "││", "├┤", "││", "└┘"}));
}

AxisTag table_label(const char* text) { return AxisTag::make_label(AxisTagLabel::from_static(text)); }

// The single cells make every column 3 wide, so the first two cover 3 + 1 + 3 = 7 with their
// border. The long text needs 16 + 2 = 18, and the missing 11 go to the second column, making it
// 14. "top" then has 13 spare blanks, 7 before and 6 after.
TEST(TextTable, SpanningCellsJoinColumnsAndWidenTheLastOne) {
  // Spans draw no junction inside them; the wide span widens column 2, the
  // short row is completed with an empty cell.
  EXPECT_EQ(table({{{"top", CellAlign::Center, true, 2}, {"z"}},
                   {{"a"}, {"b"}, {"c"}},
                   {{"a much wider one", CellAlign::Center, true, 2}}})
                .render(),
            lines({
                "┌──────────────────┬───┐",
                "│        top       │ z │",
                "├───┬──────────────┼───┤",
                "│ a │       b      │ c │",
                "├───┴──────────────┼───┤",
                "│ a much wider one │   │",
                "└──────────────────┴───┘",
            }));
}

TEST(AxisTable, StridedTableShowsTagsSizesAndSignedStrides) {
  // Each axis becomes a column, with rows for tag, size and stride. The sign of -1 counts as a
  // character, so the second column is 4 wide and its one-character cells sit right of centre.
  const std::vector<AxisTagSizeStride> axes = {{table_label("H"), 4, 8}, {table_label("W"), 2, -1}};
  EXPECT_EQ(strided_table(axes).render(), lines({
                                              "┌───┬────┐",
                                              "│ H │  W │",
                                              "├───┼────┤",
                                              "│ 4 │  2 │",
                                              "├───┼────┤",
                                              "│ 8 │ -1 │",
                                              "└───┴────┘",
                                          }));
}

TEST(AxisTable, PartsRowNestsOneTaggedTablePerPart) {
  const std::vector<AxisTagSize> partitioning = {{table_label("N"), 2}};
  // A part without axes still renders as a frame around zero columns, so its cell has five lines
  // like its neighbours.
  const std::vector<AxisTagSize> in_slice = {};
  // A default AxisTag is shown as "None".
  const std::vector<AxisTagSize> tail = {{table_label("C/o"), 3}, {AxisTag(), 2}};
  TextTable outer;
  // Each part is rendered first and its text becomes one cell of the outer row. The lines of a
  // nested table are equally long, so centring them one by one keeps the inner frame straight.
  outer.add_row(tagged_parts_row(partitioning, in_slice, tail));
  EXPECT_EQ(outer.render(), lines({
                                "┌───────┬────┬────────────────┐",
                                "│ ┌───┐ │ ┌┐ │ ┌─────┬──────┐ │",
                                "│ │ N │ │ ││ │ │ C/o │ None │ │",
                                "│ ├───┤ │ ├┤ │ ├─────┼──────┤ │",
                                "│ │ 2 │ │ ││ │ │  3  │   2  │ │",
                                "│ └───┘ │ └┘ │ └─────┴──────┘ │",
                                "└───────┴────┴────────────────┘",
                            }));
}

}  // namespace
}  // namespace halcyte
