/*
 * Ends each call in a panic, so the function needs no return statement despite its vector result
 * type.
 */
#include "executor/ops/stops/aten_ops.hpp"

#include "base/panic.hpp"

namespace halcyte {

std::vector<OperatorOutput> calculate_aten_operator(const TensorMap&, std::span<const TensorIndex>,
                                                    std::span<const TensorIndex>, const AtenOperator&) {
  panic("not implemented: `use_aten_ops` feature is not set");
}

}  // namespace halcyte
