#pragma once
// A text-table renderer for the table forms of shapes and hardware records:
// rows of cells laid out in columns and drawn with light box-drawing lines,
// with a rule line above the first row, between every two rows and below the
// last. A column is as wide as the widest line of its cells, plus the cells'
// margins; a cell whose text has several lines (a nested table) makes its row
// that tall, and shorter cells are filled with blank lines below their text.
// Widths count characters (code points), so nested tables line up.
//
// Plain values; rendering keeps no state.

#include <cstddef>
#include <string>
#include <vector>

namespace halcyte {

enum class CellAlign { Left, Center, Right };

struct TableCell {
  std::string text;
  // A centred text with an odd number of spare columns gets the extra blank
  // before it.
  CellAlign align = CellAlign::Center;
  // One blank on each side of the content.
  bool margin = true;
  // The number of columns the cell covers (at least 1); a spanning cell
  // wider than its columns widens the last of them.
  std::size_t span = 1;

  friend bool operator==(const TableCell&, const TableCell&) = default;
};

using TableRow = std::vector<TableCell>;

class TextTable {
 public:
  void add_row(TableRow row) { rows_.push_back(std::move(row)); }
  const std::vector<TableRow>& rows() const noexcept { return rows_; }

  // The lines joined by "\n", without a final line break. Rows with fewer
  // cells than the widest row are completed with empty cells; a table whose
  // rows have no cells draws its frame around zero columns ("┌┐", "││", ...).
  std::string render() const;

 private:
  std::vector<TableRow> rows_;
};

}  // namespace halcyte
