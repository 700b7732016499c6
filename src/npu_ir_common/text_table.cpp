/*
 * Turns a table into text in two passes: it first lays the cells out on a grid of columns and
 * fixes the column widths, then draws rule lines and cell lines in turn. The grid only points into
 * the table, which must stay unchanged while rendering runs. The widths found in the first pass
 * are what the drawing relies on: each line of text plus its margins must fit its cell, because
 * the padding is computed with unsigned subtraction.
 */
#include "npu_ir_common/text_table.hpp"

#include "npu_ir_common/text_table_borders.hpp"

#include <algorithm>
#include <string_view>

namespace halcyte {
namespace {

// Code points of UTF-8 text: every byte but the continuation bytes.
std::size_t text_width(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx, so the three bytes of an arrow such as U+2193 count
  // once. Wide or combining characters also count as one each.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Returns at least one line: empty text gives one empty line, and "a\n" gives "a" and an empty
// line. The views point into the text, which has to outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const auto nl = text.find('\n');
    // When no break is left, nl is npos and substr takes the whole rest.
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

// A cell with its place in the grid. It owns neither the cell nor the text its lines refer to.
struct LaidOutCell {
  const TableCell* cell;
  std::vector<std::string_view> lines;
  std::size_t first = 0;  // column
  std::size_t span = 1;
};

std::size_t margins(const TableCell& cell) { return cell.margin ? 2 : 0; }

void append_repeated(std::string& out, std::string_view piece, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out += piece;
}

// Which column boundaries (between column c and c + 1) a row draws.
std::vector<bool> boundaries(const std::vector<LaidOutCell>& row, std::size_t columns) {
  // The check for zero columns keeps the unsigned columns - 1 from wrapping round.
  std::vector<bool> drawn(columns > 0 ? columns - 1 : 0, false);
  std::size_t c = 0;
  for (const auto& cell : row) {
    c += cell.span;
    // The right edge of the table is not a boundary, so the last cell adds nothing. Spans 2 and 1
    // over three columns give {false, true}.
    if (c < columns) drawn[c - 1] = true;
  }
  return drawn;
}

// A rule line; a boundary gets a cross, a junction toward the side that draws
// it, or nothing.
void append_rule(std::string& out, const TableBorders& borders, const std::vector<std::size_t>& widths,
                 std::string_view left, std::string_view right, const std::vector<bool>& above,
                 const std::vector<bool>& below) {
  out += left;
  for (std::size_t c = 0; c < widths.size(); ++c) {
    if (c != 0) {
      // The size checks let an empty vector stand for "no row on this side", as used for the first
      // and last rule. With a boundary only above, the result is a bottom junction such as "┴".
      const bool up = c - 1 < above.size() && above[c - 1];
      const bool down = c - 1 < below.size() && below[c - 1];
      out += up && down ? borders.cross
             : up       ? borders.bottom_junction
             : down     ? borders.top_junction
                        : borders.horizontal;
    }
    append_repeated(out, borders.horizontal, widths[c]);
  }
  out += right;
}

void append_cell_line(std::string& out, const TableCell& cell, std::string_view line, std::size_t width) {
  // The caller must pass a width that holds the line and its margins; a smaller one would wrap
  // these subtractions to a huge padding.
  const std::size_t inner = width - margins(cell);
  const std::size_t spare = inner - text_width(line);
  std::size_t before = 0;
  switch (cell.align) {
    case CellAlign::Left: before = 0; break;
    // Rounding up puts the odd blank in front: 13 spare give 7 before and 6 after.
    case CellAlign::Center: before = (spare + 1) / 2; break;
    case CellAlign::Right: before = spare; break;
  }
  if (cell.margin) out += ' ';
  out.append(before, ' ');
  out += line;
  out.append(spare - before, ' ');
  if (cell.margin) out += ' ';
}

}  // namespace

// The qualified name is needed: inside the class, a plain render would find only this member,
// which takes no arguments.
std::string TextTable::render() const { return halcyte::render(*this, THIN_BORDERS); }

std::string render(const TextTable& table, const TableBorders& borders) {
  // Static because the grid keeps a pointer to it and views of its text for each filled-up column.
  static const TableCell EMPTY_CELL;
  std::size_t columns = 0;
  for (const auto& row : table.rows()) {
    std::size_t n = 0;
    // A span of 0 counts as 1, here and in the layout below, so both passes agree on the number of
    // columns.
    for (const auto& cell : row) n += std::max<std::size_t>(cell.span, 1);
    columns = std::max(columns, n);
  }

  std::vector<std::vector<LaidOutCell>> grid;
  for (const auto& row : table.rows()) {
    auto& laid = grid.emplace_back();
    std::size_t c = 0;
    for (const auto& cell : row) {
      const std::size_t span = std::max<std::size_t>(cell.span, 1);
      laid.push_back({&cell, split_lines(cell.text), c, span});
      c += span;
    }
    // Completes short rows so that every row covers all columns and its borders reach the right
    // edge.
    for (; c < columns; ++c) laid.push_back({&EMPTY_CELL, split_lines(EMPTY_CELL.text), c, 1});
  }
  // Single-column cells first, then the spanning ones widen their last column.
  std::vector<std::size_t> widths(columns, 0);
  for (const auto& row : grid)
    for (const auto& cell : row)
      if (cell.span == 1)
        for (std::string_view line : cell.lines)
          widths[cell.first] = std::max(widths[cell.first], text_width(line) + margins(*cell.cell));
  // Rows are taken in order, so a spanning cell already sees the columns widened by earlier ones.
  for (const auto& row : grid)
    for (const auto& cell : row)
      if (cell.span > 1) {
        // The borders between the covered columns are not drawn inside the cell, so their span - 1
        // characters are room for text too.
        std::size_t covered = cell.span - 1;
        for (std::size_t k = 0; k < cell.span; ++k) covered += widths[cell.first + k];
        std::size_t needed = 0;
        for (std::string_view line : cell.lines) needed = std::max(needed, text_width(line) + margins(*cell.cell));
        if (needed > covered) widths[cell.first + cell.span - 1] += needed - covered;
      }

  const std::vector<bool> none;
  std::string out;
  // A table without rows has no grid[0] to ask, so its top and bottom rules are plain and nothing
  // is drawn between them.
  append_rule(out, borders, widths, borders.top_left, borders.top_right, none,
              grid.empty() ? none : boundaries(grid[0], columns));
  for (std::size_t r = 0; r < grid.size(); ++r) {
    if (r != 0) {
      // Breaks are written before a line, never after it, so the result ends without one.
      out += '\n';
      append_rule(out, borders, widths, borders.left_junction, borders.right_junction, boundaries(grid[r - 1], columns),
                  boundaries(grid[r], columns));
    }
    // Starting at 1 makes a row without cells still draw its two outer borders.
    std::size_t height = 1;
    for (const auto& cell : grid[r]) height = std::max(height, cell.lines.size());
    for (std::size_t l = 0; l < height; ++l) {
      out += '\n';
      out += borders.vertical;
      for (std::size_t i = 0; i < grid[r].size(); ++i) {
        if (i != 0) out += borders.vertical;
        const LaidOutCell& cell = grid[r][i];
        // Same sum as in the width pass, inner borders included; if the two differed, the text
        // might not fit.
        std::size_t width = cell.span - 1;
        for (std::size_t k = 0; k < cell.span; ++k) width += widths[cell.first + k];
        // Cells shorter than the row go on with empty text, which is padded to full width so the
        // borders stay aligned.
        append_cell_line(out, *cell.cell, l < cell.lines.size() ? cell.lines[l] : std::string_view(), width);
      }
      out += borders.vertical;
    }
  }
  out += '\n';
  append_rule(out, borders, widths, borders.bottom_left, borders.bottom_right,
              grid.empty() ? none : boundaries(grid.back(), columns), none);
  return out;
}

}  // namespace halcyte
