#pragma once
// The axis tables of the shape code, built on the text-table renderer: one
// column per axis, every cell centred with a one-blank margin, rows of tags,
// sizes and strides. A kind's table form adds the rows its own text form
// names; a nested table is rendered first and becomes the text of one cell.
//
// The row builders take any list of axis records with the fields `tag`,
// `size` and, for the stride row, `stride`.

#include <string>

#include <fmt/format.h>

#include "npu_ir_common/axis.hpp"
#include "npu_ir_common/text_table.hpp"

namespace halcyte {

inline TableCell axis_cell(std::string text) { return TableCell{std::move(text)}; }

// Each axis's tag in its display form ("None" for an untagged axis).
template <typename Axes>
TableRow axis_tag_row(const Axes& axes) {
  TableRow row;
  for (const auto& axis : axes) row.push_back(axis_cell(display(axis.tag)));
  return row;
}

template <typename Axes>
TableRow axis_size_row(const Axes& axes) {
  TableRow row;
  for (const auto& axis : axes) row.push_back(axis_cell(fmt::format("{}", axis.size)));
  return row;
}

// Signed strides keep their minus sign.
template <typename Axes>
TableRow axis_stride_row(const Axes& axes) {
  TableRow row;
  for (const auto& axis : axes) row.push_back(axis_cell(fmt::format("{}", axis.stride)));
  return row;
}

// The tag row, then the size row.
template <typename Axes>
TextTable tagged_table(const Axes& axes) {
  TextTable table;
  table.add_row(axis_tag_row(axes));
  table.add_row(axis_size_row(axes));
  return table;
}

// The tag row, the size row, then the stride row.
template <typename Axes>
TextTable strided_table(const Axes& axes) {
  TextTable table = tagged_table(axes);
  table.add_row(axis_stride_row(axes));
  return table;
}

// A table rendered into one cell of an outer table.
inline TableCell table_cell(const TextTable& table) { return axis_cell(table.render()); }

template <typename Axes>
TableCell tagged_table_cell(const Axes& axes) {
  return table_cell(tagged_table(axes));
}

// The three parts of a partitioned layout (partitioning, in-slice, tail),
// one nested tagged table each.
template <typename Axes>
TableRow tagged_parts_row(const Axes& partitioning, const Axes& in_slice, const Axes& tail) {
  return {tagged_table_cell(partitioning), tagged_table_cell(in_slice), tagged_table_cell(tail)};
}

template <typename Axes>
TableCell strided_table_cell(const Axes& axes) {
  return table_cell(strided_table(axes));
}

// The three strided parts, one nested table (tags, sizes, strides) each.
template <typename Axes>
TableRow strided_parts_row(const Axes& partitioning, const Axes& in_slice, const Axes& tail) {
  return {strided_table_cell(partitioning), strided_table_cell(in_slice), strided_table_cell(tail)};
}

}  // namespace halcyte
