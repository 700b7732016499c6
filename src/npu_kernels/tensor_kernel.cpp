// The kernel's four stages chained, and its text forms.

#include "npu_kernels/tensor_kernel.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/checked.hpp"
#include "npu_ir_common/text_table_borders.hpp"
#include "npu_kernels/error.hpp"
#include "npu_kernels/tensor_kernel_common.hpp"
#include "npu_kernels/vector_ops_calculator.hpp"

namespace halcyte {

void check_kernel_elements(std::uint64_t count, std::string_view what) {
  if (count > MAX_KERNEL_ELEMENTS)
    throw NpuKernelError(
        fmt::format("a {} of {} elements passes the kernel limit of {}", what, count, MAX_KERNEL_ELEMENTS));
}

// Multiplies with an overflow check at each axis, since a wrapped product could look small enough
// to pass. A shape without axes counts as 1 element. An overflow is refused at once, even when a
// later axis has length 0.
void check_kernel_elements(const TaggedShape& shape, std::string_view what) {
  std::uint64_t count = 1;
  for (const AxisTagSize& axis : shape) {
    const std::optional<std::uint64_t> next = checked_mul(count, axis.size);
    if (!next)
      throw NpuKernelError(fmt::format("a {} of shape {} passes the kernel limit of {} elements", what, display(shape),
                                       MAX_KERNEL_ELEMENTS));
    count = *next;
  }
  check_kernel_elements(count, what);
}

Tensor strided_copy(const Tensor& t) {
  switch (t.shape.kind()) {
    case ShapeKind::LabeledShape:
    case ShapeKind::UnlabeledShape:
    case ShapeKind::TaggedShape:
    case ShapeKind::StridedShape: return t.to_strided();
    default: throw NpuKernelError(fmt::format("a kernel cannot view a tensor of shape {}", display(t.shape)));
  }
}

std::vector<AxisTag> axis_tags_of(const Tensor& t) {
  switch (t.shape.kind()) {
    case ShapeKind::ProjectionShape:
    case ShapeKind::BufferShape:
    case ShapeKind::TaggedShape:
    case ShapeKind::StridedShape: break;
    default: throw NpuKernelError(fmt::format("a kernel cannot name the axes of {}", display(t.shape)));
  }
  std::vector<AxisTag> tags;
  // The shape hands out pointers to its tags; copying them lets the result outlive t.
  for (const AxisTag* tag : t.shape.axis_tags()) tags.push_back(*tag);
  return tags;
}

// Runs read, ein-op, vector-op and write in that order, with value carrying the running result and
// next the first pair not yet used. Both operation stages are optional, and without them the first
// read goes straight to the write.
Tensor calculate(const TensorKernel& kernel, std::span<const Tensor* const> inputs) {
  const std::size_t reads = kernel.reads.size();
  // The i-th read goes with the i-th input; lists that run out apart are a
  // broken kernel.
  const auto has_pair = [&](std::size_t i) {
    // Three answers: with 2 reads and 2 inputs, index 1 is a pair and index 2 ends the list; with
    // 3 reads and 2 inputs, index 2 throws. As the test is made only for indices a stage asks for,
    // surplus entries go unnoticed when no stage reaches them.
    if (i < reads && i < inputs.size()) return true;
    if (i >= reads && i >= inputs.size()) return false;
    throw NpuKernelError(fmt::format("a tensor kernel of {} reads was given {} input tensors", reads, inputs.size()));
  };
  const auto read = [&](std::size_t i) {
    // A null pointer is a mistake of the caller, not of a kernel file, so it goes to check instead
    // of becoming an NpuKernelError.
    check(inputs[i] != nullptr, "kernel inputs are tensors");
    return calculate(kernel.reads[i], *inputs[i]);
  };

  if (!has_pair(0)) throw NpuKernelError("a tensor kernel needs at least one read and one input");
  Tensor value = read(0);
  std::size_t next = 1;
  if (kernel.ein_ops) {
    if (!has_pair(next)) throw NpuKernelError("an ein-op needs two reads and two inputs");
    Tensor rhs = read(next++);
    value = calculate(*kernel.ein_ops, std::move(value), std::move(rhs));
  }
  if (kernel.vector_ops) {
    std::vector<Tensor> operands;
    // The running value is always operand 0 and the remaining pairs follow. A kernel with an
    // ein-op and 4 reads therefore gives the program 3 operands: the contraction, read 2 and read
    // 3.
    operands.push_back(std::move(value));
    for (; has_pair(next); ++next) operands.push_back(read(next));
    if (kernel.vector_ops->inputs.size() != operands.size())
      throw NpuKernelError(fmt::format("a vector-op program of {} inputs was given {} tensors",
                                       kernel.vector_ops->inputs.size(), operands.size()));
    value = calculate(*kernel.vector_ops, std::span<const Tensor>(operands), nullptr);
  }
  // Moving selects the overload that may reuse the value's buffer.
  return convert_element_type_write(kernel, std::move(value));
}

std::string_view display(TacticKind kind) { return wire_names(kind)[static_cast<std::size_t>(kind)]; }

// Only the first row of a stage has a label, and its further rows leave the first cell empty.
// Reads and the write have rows in every table, the two operation stages only when the kernel has
// them.
TextTable kernel_table(const TensorKernel& kernel) {
  const auto row = [](std::string first, std::string second) {
    return TableRow{TableCell{std::move(first), CellAlign::Left}, TableCell{std::move(second), CellAlign::Left}};
  };
  TextTable table;
  for (std::size_t i = 0; i < kernel.reads.size(); ++i) {
    const Read& read = kernel.reads[i];
    table.add_row(row(fmt::format("INPUT[{}]", i), display(read.input)));
    for (const KernelPadding& padding : read.paddings) table.add_row(row("", display(padding)));
    for (const Slide& slide : read.slides) table.add_row(row("", display(slide)));
    for (const Stride& stride : read.strides) table.add_row(row("", display(stride)));
    for (const KernelTile& tile : read.tiles) table.add_row(row("", display(tile)));
    // Closes the read with the descriptor that results from the steps listed above it, next to the
    // input descriptor in its first row.
    table.add_row(row("", display(output_descriptor(read))));
  }
  if (kernel.ein_ops) {
    const Reduce& reduce = kernel.ein_ops->reduce;
    table.add_row(row("Reduce", display(reduce.input)));
    std::string axes;
    // Joins the tags after the mode's sign, so that adding over H and W shows as "+ H, W".
    for (const AxisTag& tag : reduce.axes) {
      if (!axes.empty()) axes += ", ";
      axes += display(tag);
    }
    table.add_row(row("", fmt::format("{} {}", display(reduce.mode), axes)));
  }
  if (kernel.vector_ops) {
    table.add_row(TableRow{TableCell{"VectorOps", CellAlign::Left}});
    for (std::size_t j = 0; j < kernel.vector_ops->insts.size(); ++j) {
      std::string text = display(kernel.vector_ops->insts[j]);
      // A trailing newline would otherwise become part of the table cell.
      if (!text.empty() && text.back() == '\n') text.pop_back();
      table.add_row(row(fmt::format("#{}", j), std::move(text)));
    }
  }
  table.add_row(row("Write", display(kernel.write.input)));
  table.add_row(row("", display(kernel.write.output)));
  return table;
}

std::string display(const TacticKernel& kernel, bool alternate) {
  std::string out = fmt::format("kind: {}\n", display(kernel.kind));
  if (alternate) out += render(kernel_table(kernel.inner), ASCII_BORDERS);
  return out;
}

}  // namespace halcyte
