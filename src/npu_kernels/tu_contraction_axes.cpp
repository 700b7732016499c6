/*
 * Presents the axis lists of a contraction in fixed orders and renders them as a text table. The
 * chains are views for different uses: the list of twelve starts with slice and gat, the list of
 * ten leaves those two out, and the lists of seven and three split the ten without changing the
 * order. The segments list is in none of the chains and appears only in the table.
 */
#include "npu_kernels/tu_contraction_axes.hpp"

#include <fmt/format.h>

#include "npu_ir_common/text_table.hpp"

namespace halcyte {

AxisChain<12> tu_contraction_axes(const TuContraction& c) {
  return AxisChain<12>({&c.slice, &c.gat, &c.outer_acc, &c.acc, &c.shift_reuse, &c.shift_reuse_acc, &c.feed_reuse,
                        &c.feed_reuse_acc, &c.mac_rows, &c.dpe_reg_tile, &c.dpe_elementwise, &c.lat});
}

// Has to keep the order of the seven lists followed by the three below, or positions would no
// longer agree between them.
AxisChain<10> tu_contraction_axes_tail(const TuContraction& c) {
  return AxisChain<10>({&c.outer_acc, &c.acc, &c.shift_reuse, &c.shift_reuse_acc, &c.feed_reuse, &c.feed_reuse_acc,
                        &c.mac_rows, &c.dpe_reg_tile, &c.dpe_elementwise, &c.lat});
}

// The pair holds references to the lists inside c, so c must outlive it; a temporary argument
// would leave them dangling.
std::pair<const std::vector<TuContractionAxis>&, const std::vector<TuContractionAxis>&> tu_contraction_axis_pair(
    const TuContraction& c) {
  return {c.slice, c.gat};
}

AxisChain<7> tu_contraction_all_axes(const TuContraction& c) {
  return AxisChain<7>(
      {&c.outer_acc, &c.acc, &c.shift_reuse, &c.shift_reuse_acc, &c.feed_reuse, &c.feed_reuse_acc, &c.mac_rows});
}

AxisChain<3> tu_contraction_tail_axes(const TuContraction& c) {
  return AxisChain<3>({&c.dpe_reg_tile, &c.dpe_elementwise, &c.lat});
}

std::string tu_contraction_text(const TuContraction& c) {
  const std::pair<const char*, const std::vector<TuContractionAxis>*> lists[] = {
      {"segments", &c.segments},
      {"slice", &c.slice},
      {"gat\u2193", &c.gat},
      {"outer_acc", &c.outer_acc},
      {"acc\u2193", &c.acc},
      {"shift_reuse", &c.shift_reuse},
      {"shift_reuse_acc\u2193", &c.shift_reuse_acc},
      {"feed_reuse", &c.feed_reuse},
      {"feed_reuse_acc\u2193", &c.feed_reuse_acc},
      {"mac_rows", &c.mac_rows},
      {"dpe_reg_tile", &c.dpe_reg_tile},
      {"dpe_elementwise", &c.dpe_elementwise},
      {"lat\u2193", &c.lat},
  };
  // Six rows: list label, tag, size, then the marks I, F and O. Each axis adds one column.
  std::vector<TableRow> grid(6);
  auto cell = [](std::string text) { return TableCell{std::move(text), CellAlign::Left, true, 1}; };
  for (const auto& [label, axes] : lists) {
    grid[0].push_back(cell(label));
    // An empty list still takes one column, blank below its label, so that the six rows keep equal
    // length.
    if (axes->empty()) {
      for (std::size_t r = 1; r < 6; ++r) grid[r].push_back(cell(""));
      continue;
    }
    // The label fills the first column of its list. A list of three axes therefore needs two blank
    // header cells.
    for (std::size_t k = 1; k < axes->size(); ++k) grid[0].push_back(TableCell{"", CellAlign::Center, true, 1});
    for (const TuContractionAxis& axis : *axes) {
      grid[1].push_back(cell(display(axis.tag)));
      grid[2].push_back(cell(fmt::format("{}", axis.size)));
      // The marks are inverted: I, F or O appears when the matching flag is false, and the cell is
      // blank when it is true.
      grid[3].push_back(cell(axis.is_input_tile ? "" : "I"));
      grid[4].push_back(cell(axis.is_filter_tile ? "" : "F"));
      grid[5].push_back(cell(axis.is_contraction ? "" : "O"));
    }
  }
  TextTable table;
  for (TableRow& row : grid) table.add_row(std::move(row));
  return fmt::format("{}\n{}\n{}", display(c.lhs_element_type), display(c.rhs_element_type), table.render());
}

}  // namespace halcyte
