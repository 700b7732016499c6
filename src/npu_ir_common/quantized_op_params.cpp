/*
 * Reads scales and zero points from the element types and hands them to the record factories.
 * Addition and subtraction first pass through a shared ordering step, so the factory's first slot
 * gets the larger scale; division forwards its operands as given.
 */
#include "npu_ir_common/quantized_op_params.hpp"

#include <utility>

namespace halcyte {
namespace {

// Borrows the caller's element types, so it must not outlive the call that built it.
struct Operands {
  const ElementType* first;
  const ElementType* second;
  double first_scale;
  double second_scale;
  bool swapped;
};

Operands larger_scale_first(const ElementType& lhs, const ElementType& rhs) {
  const double l = lhs.scale();
  const double r = rhs.scale();
  // Strict, so equal scales keep their order; 0.25 against 0.5 is exchanged.
  if (l < r) return {&rhs, &lhs, r, l, true};
  return {&lhs, &rhs, l, r, false};
}

}  // namespace

AddRequantParams quantized_add_params(const ElementType& lhs, const ElementType& rhs, const ElementType& output) {
  const Operands o = larger_scale_first(lhs, rhs);
  const auto [output_zero_point, output_scale] = output.zero_point_and_scale();
  // The exchange flag is dropped here, since a sum does not depend on operand order.
  return AddRequantParams::create(o.first->zero_point(), o.second->zero_point(), output_zero_point, o.first_scale,
                                  o.second_scale, output_scale);
}

AddRequantParams quantized_sub_params(const ElementType& lhs, const ElementType& rhs, const ElementType& output) {
  const Operands o = larger_scale_first(lhs, rhs);
  const auto [output_zero_point, output_scale] = output.zero_point_and_scale();
  // Exchanging changes a difference's sign, so the flag must go along.
  return AddRequantParams::create_sub(o.first->zero_point(), o.second->zero_point(), output_zero_point, o.swapped,
                                      o.first_scale, o.second_scale, output_scale);
}

DivRequantParams quantized_div_params(const ElementType& lhs, const ElementType& rhs, const ElementType& output) {
  const auto [lz, ls] = lhs.zero_point_and_scale();
  const auto [rz, rs] = rhs.zero_point_and_scale();
  const auto [oz, os] = output.zero_point_and_scale();
  return DivRequantParams::create(lz, rz, oz, ls, rs, os);
}

}  // namespace halcyte
