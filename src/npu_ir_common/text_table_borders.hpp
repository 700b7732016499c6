#pragma once
// Other line styles for TextTable: the same layout drawn with a chosen set
// of border characters.

#include <string>
#include <string_view>

#include "npu_ir_common/text_table.hpp"

namespace halcyte {

struct TableBorders {
  std::string_view top_left, top_right, bottom_left, bottom_right;
  std::string_view left_junction, right_junction, top_junction, bottom_junction, cross;
  std::string_view vertical, horizontal;
};

// Light box-drawing lines (what TextTable::render draws).
inline constexpr TableBorders THIN_BORDERS{"\u250c", "\u2510", "\u2514", "\u2518", "\u251c", "\u2524",
                                           "\u252c", "\u2534", "\u253c", "\u2502", "\u2500"};
// "+" at every corner and junction, "|" and "-" for the lines.
inline constexpr TableBorders ASCII_BORDERS{"+", "+", "+", "+", "+", "+", "+", "+", "+", "|", "-"};
// Double box-drawing lines.
inline constexpr TableBorders DOUBLE_BORDERS{"\u2554", "\u2557", "\u255a", "\u255d", "\u2560", "\u2563",
                                             "\u2566", "\u2569", "\u256c", "\u2551", "\u2550"};

std::string render(const TextTable& table, const TableBorders& borders);

}  // namespace halcyte
