#pragma once
// The requantization records of quantized element-wise operators, gathered
// from the operands' element types. The addition and subtraction records
// put the operand with the larger scale in the lhs slot (the first on equal
// scales): callers pass the operator's elements in the same order.
//
// Stops: those of the element types' scale reads and of the records
// (npu_alu/requant_params.hpp).

#include "npu_alu/requant_params.hpp"
#include "npu_ir_common/element_type.hpp"

namespace halcyte {

AddRequantParams quantized_add_params(const ElementType& lhs, const ElementType& rhs, const ElementType& output);
// lhs - rhs; when rhs has the larger scale the operands are exchanged and
// the record negates.
AddRequantParams quantized_sub_params(const ElementType& lhs, const ElementType& rhs, const ElementType& output);
// Never exchanges the operands.
DivRequantParams quantized_div_params(const ElementType& lhs, const ElementType& rhs, const ElementType& output);

}  // namespace halcyte
