// Permutation and transposition of `TensorShape`.

#include <array>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/panic.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/shape_error.hpp"

namespace halcyte {
namespace {

// Being noreturn, it lets the checks in permute() call it without a return of their own.
[[noreturn]] void refuse_permutation(const TensorShape& shape, std::span<const std::uint64_t> permutation) {
  throw TensorShapeError(
      fmt::format("{} cannot be permuted with permutaion [{}]", display(shape), fmt::join(permutation, ", ")));
}

// Entry j of the result is a copy of entry permutation[j].
template <typename List>
List permuted(const List& list, std::span<const std::uint64_t> permutation) {
  // List {a, b, c} with permutation {2, 0, 1} gives {c, a, b}. Entries are read without a bounds
  // check, so permute() must have validated them first.
  List out;
  for (const std::uint64_t from : permutation) out.push_back(list[from]);
  return out;
}

// The three parts' axis lists of a buffer, projection or buffer-strided
// shape, as one list in position order and back.
template <typename R>
auto& part_axes(R& part) {
  // TaggedShape reaches its axes through an accessor, the other parts through a member. The
  // untaken branch is discarded at compile time, so each type needs only its own form.
  if constexpr (std::is_same_v<R, TaggedShape>)
    return part.axes_mut();
  else
    return part.axes;
}

// The parts keep their axis counts while axes may cross between them: {a}, {b, c}, {d} with
// permutation {3, 0, 1, 2} becomes {d}, {a, b}, {c}. The tail alignment is not touched.
template <typename R>
void permute_three_parts(R& record, std::span<const std::uint64_t> permutation) {
  const std::array parts{&part_axes(record.partitioning_shape), &part_axes(record.in_slice_shape),
                         &part_axes(record.tail_shape)};
  using Axis = std::remove_reference_t<decltype((*parts[0])[0])>;
  // A full copy is needed because the parts are overwritten below while old axes are still being
  // read.
  std::vector<Axis> all;
  for (const auto* part : parts) all.insert(all.end(), part->begin(), part->end());
  // Runs on across all three parts without a reset, so the permutation must be as long as their
  // axes together.
  std::size_t j = 0;
  for (auto* part : parts)
    for (auto& axis : *part) axis = all[permutation[j++]];
}

}  // namespace

void TensorShape::permute(std::span<const std::uint64_t> permutation) {
  const std::uint64_t n = ndim();
  if (permutation.size() != n) refuse_permutation(*this, permutation);
  if (is<DynamicShape>()) throw TensorShapeError("DynamicShape does not support permute");
  // An entry past the end would read outside the axes, and for the kinds
  // without labels a repeated entry would silently drop an axis.
  std::vector<bool> seen(n, false);
  const bool labeled_kind = size_map() != nullptr;
  for (const std::uint64_t from : permutation) {
    // The range test comes first because it guards the read of seen[from]. A repeated entry of a
    // labeled kind passes here and is left to the label path below.
    if (from >= n || (seen[from] && !labeled_kind)) refuse_permutation(*this, permutation);
    seen[from] = true;
  }
  if (labeled_kind) {
    // Positions are turned into labels, and transpose_to() does the reordering: labels a, b, c
    // with permutation {0, 2, 1} give the target a, c, b.
    const AxisMap labels = axis_map();
    AxisMap target;
    for (const std::uint64_t from : permutation) target.insert(labels[from]);
    *this = transpose_to(target);
    return;
  }
  // Labeled and dynamic kinds have left by now. A record matching no branch stays as it is.
  std::visit(
      [&](auto& record) {
        using R = std::remove_cvref_t<decltype(record)>;
        if constexpr (std::is_same_v<R, UnlabeledShape>) {
          record.sizes = permuted(record.sizes, permutation);
        } else if constexpr (std::is_same_v<R, TaggedShape>) {
          record.axes_mut() = permuted(record.axes(), permutation);
        } else if constexpr (std::is_same_v<R, StridedShape>) {
          // Size and stride sit in the same axis entry and so move together; the offset stays
          // valid because the same elements are addressed.
          record.axes = permuted(record.axes, permutation);
        } else if constexpr (std::is_same_v<R, BufferShape> || std::is_same_v<R, ProjectionShape> ||
                             std::is_same_v<R, BufferStridedShape>) {
          permute_three_parts(record, permutation);
        }
      },
      inner_);
}

TensorShape TensorShape::transpose_to(const AxisMap& target) const {
  if (target.len() != ndim())
    throw TensorShapeError(fmt::format("{} cannot be transposed {}", display(*this), display(target)));
  AxisSizeMap map;
  // Sizes are looked up by label, not by position: a = 2, b = 3 with target b, a gives b = 3, a =
  // 2.
  for (const AxisLabel label : target) map.insert(label, axis_size(label));
  TensorShape out = *this;
  // Taken from the copy, so *this stays unchanged and the fields outside the map carry over to the
  // result.
  AxisSizeMap* own = out.size_map();
  if (own == nullptr) panic("AxisSizeMap cannot be retreived");
  *own = map;
  return out;
}

}  // namespace halcyte
