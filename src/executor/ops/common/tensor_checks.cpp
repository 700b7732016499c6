/*
 * Turns a tensor that does not fit an operator into an ExecutorError whose text names the
 * operator, the tensor's role and what is wrong. The checks only read their arguments and return
 * normally when the tensor fits.
 */
#include "executor/ops/common/tensor_checks.hpp"

#include <fmt/format.h>

#include "executor/arm/error.hpp"

namespace halcyte {

void require_labels(std::string_view op, std::string_view role, const TensorShape& shape,
                    std::initializer_list<AxisLabel> labels) {
  // A strided shape without a size map still goes on to the label lookups. With no labels given,
  // this is the only test.
  if (shape.size_map() == nullptr && !shape.is_strided())
    throw ExecutorError(fmt::format("{}: its {} {} carries no axis labels", op, role, shape));
  for (const AxisLabel label : labels)
    if (shape.find_by_label(label) == nullptr)
      throw ExecutorError(fmt::format("{}: its {} {} has no `{}`", op, role, shape, label.short_name()));
}

void require_size_map(std::string_view op, std::string_view role, const TensorShape& shape,
                      std::initializer_list<AxisLabel> labels) {
  // Tested first, because require_labels alone lets a strided shape without a size map pass.
  if (shape.size_map() == nullptr)
    throw ExecutorError(fmt::format("{}: its {} {} has no axis-size map", op, role, shape));
  require_labels(op, role, shape, labels);
}

void require_real_values(std::string_view op, std::string_view role, const ElementType& type, bool written) {
  // RawInt64 passes when read and throws when written; the other raw kinds throw either way.
  if (type.traits().is_raw && (written || type.kind() != ElementKind::RawInt64))
    throw ExecutorError(
        fmt::format("{}: its {} of {} elements holds no real values", op, role, type.traits().display_name));
}

void require_rank(std::string_view op, std::string_view role, const TensorShape& shape, const nd::Shape& sizes,
                  std::string_view source) {
  // Compares only the number of axes, not the sizes themselves.
  if (shape.ndim() != sizes.size())
    throw ExecutorError(
        fmt::format("{}: its {} {} of rank {} cannot take {} {}", op, role, shape, shape.ndim(), source, sizes));
}

void require_whole_bytes(std::string_view op, std::string_view role, const ElementType& type) {
  if (type.traits().size_in_bytes == 0)
    throw ExecutorError(
        fmt::format("{}: its {} of {} elements has no whole byte per element", op, role, type.traits().display_name));
}

}  // namespace halcyte
