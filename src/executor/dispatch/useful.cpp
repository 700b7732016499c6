#include "executor/dispatch/useful.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "executor/dispatch/calculate.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/dispatch/embedded_plans.hpp"

namespace halcyte {

namespace {

constexpr std::uint64_t MOST = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::uint64_t contraction_terms(const ProductGeometry& product) {
  if (product.tensors.empty()) return 0;
  // By logarithms: the product of a few large tensors passes every integer
  // type long before its root does.
  long double log_product = 0;
  for (const Tensor* tensor : product.tensors) {
    const std::uint64_t elements = tensor != nullptr ? stored_elements(*tensor) : 0;
    if (elements == 0) return 0;
    log_product += std::log2(static_cast<long double>(elements));
  }
  const long double terms = std::exp2(log_product / 2);
  if (terms >= static_cast<long double>(MOST)) return MOST;
  // The root of a product of whole numbers a rounding below a whole number
  // is that number.
  return static_cast<std::uint64_t>(std::floor(terms + 1e-6L));
}

std::uint64_t landing_work(const WindowGeometry& windows) {
  std::uint64_t work = windows.per_tap;
  for (const WindowAxis& a : windows.axes)
    work = multiply_amounts(
        {work, landing_taps(a.size, a.positions, a.kernel, a.stride, a.dilation, a.pad_before, a.crop_before)});
  return work;
}

std::uint64_t useful_work(const OperatorOption& op, const TensorLookup& tensors) {
  const std::uint64_t geometry = std::visit(
      [&tensors](const auto& called) -> std::uint64_t {
        using G = std::decay_t<decltype(called)>;
        if constexpr (std::is_same_v<G, ProductGeometry>) {
          return contraction_terms(called);
        } else if constexpr (std::is_same_v<G, WindowGeometry>) {
          return landing_work(called);
        } else if constexpr (std::is_same_v<G, InnerGraph>) {
          const TensorMapLookup inner(called.graph->tensors);
          std::uint64_t work = 0;
          for (const Operator& inner_op : called.graph->operators)
            work = add_amounts({work, useful_work(inner_op.option, inner)});
          return work;
        } else if constexpr (std::is_same_v<G, EmbeddedModel>) {
          // Measured as the executor's own kinds are, once for its model and
          // sizes.
          return remembered_embedded_model_plan(*called.op, tensors).work.useful;
        } else {
          return 0;
        }
      },
      operator_calls_for(op, tensors));
  return add_amounts({stored_elements(op, tensors), geometry});
}

}  // namespace halcyte
