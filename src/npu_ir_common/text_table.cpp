#include "npu_ir_common/text_table.hpp"

#include <algorithm>
#include <string_view>

namespace halcyte {
namespace {

// The thin style.
constexpr std::string_view TOP_LEFT = "\u250c";
constexpr std::string_view TOP_RIGHT = "\u2510";
constexpr std::string_view BOTTOM_LEFT = "\u2514";
constexpr std::string_view BOTTOM_RIGHT = "\u2518";
constexpr std::string_view LEFT_JUNCTION = "\u251c";
constexpr std::string_view RIGHT_JUNCTION = "\u2524";
constexpr std::string_view TOP_JUNCTION = "\u252c";
constexpr std::string_view BOTTOM_JUNCTION = "\u2534";
constexpr std::string_view CROSS = "\u253c";
constexpr std::string_view VERTICAL = "\u2502";
constexpr std::string_view HORIZONTAL = "\u2500";

// Code points of UTF-8 text: every byte but the continuation bytes.
std::size_t text_width(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

struct LaidOutCell {
  const TableCell* cell;
  std::vector<std::string_view> lines;
};

std::size_t margins(const TableCell& cell) { return cell.margin ? 2 : 0; }

void append_repeated(std::string& out, std::string_view piece, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out += piece;
}

void append_rule(std::string& out, const std::vector<std::size_t>& widths, std::string_view left,
                 std::string_view junction, std::string_view right) {
  out += left;
  for (std::size_t c = 0; c < widths.size(); ++c) {
    if (c != 0) out += junction;
    append_repeated(out, HORIZONTAL, widths[c]);
  }
  out += right;
}

void append_cell_line(std::string& out, const TableCell& cell, std::string_view line, std::size_t width) {
  const std::size_t inner = width - margins(cell);
  const std::size_t spare = inner - text_width(line);
  std::size_t before = 0;
  switch (cell.align) {
    case CellAlign::Left: before = 0; break;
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

std::string TextTable::render() const {
  static const TableCell EMPTY_CELL;
  std::size_t columns = 0;
  for (const auto& row : rows_) columns = std::max(columns, row.size());

  std::vector<std::vector<LaidOutCell>> grid;
  std::vector<std::size_t> widths(columns, 0);
  for (const auto& row : rows_) {
    auto& laid = grid.emplace_back();
    for (std::size_t c = 0; c < columns; ++c) {
      const TableCell& cell = c < row.size() ? row[c] : EMPTY_CELL;
      laid.push_back({&cell, split_lines(cell.text)});
      for (std::string_view line : laid.back().lines)
        widths[c] = std::max(widths[c], text_width(line) + margins(cell));
    }
  }

  std::string out;
  append_rule(out, widths, TOP_LEFT, TOP_JUNCTION, TOP_RIGHT);
  for (std::size_t r = 0; r < grid.size(); ++r) {
    if (r != 0) {
      out += '\n';
      append_rule(out, widths, LEFT_JUNCTION, CROSS, RIGHT_JUNCTION);
    }
    std::size_t height = 1;
    for (const auto& cell : grid[r]) height = std::max(height, cell.lines.size());
    for (std::size_t l = 0; l < height; ++l) {
      out += '\n';
      out += VERTICAL;
      for (std::size_t c = 0; c < columns; ++c) {
        if (c != 0) out += VERTICAL;
        const LaidOutCell& cell = grid[r][c];
        append_cell_line(out, *cell.cell, l < cell.lines.size() ? cell.lines[l] : std::string_view(), widths[c]);
      }
      out += VERTICAL;
    }
  }
  out += '\n';
  append_rule(out, widths, BOTTOM_LEFT, BOTTOM_JUNCTION, BOTTOM_RIGHT);
  return out;
}

}  // namespace halcyte
