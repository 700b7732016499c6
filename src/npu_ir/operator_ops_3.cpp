// The operations of OperatorOption's alternatives in chunk 3 (see
// operator_ops.hpp).

#include "npu_ir/operator_ops_impl.hpp"

namespace halcyte {

template std::span<const OperatorOps> operator_ops_chunk<3>() noexcept;

}  // namespace halcyte
