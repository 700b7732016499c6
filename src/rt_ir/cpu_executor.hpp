#pragma once
// The CPU executor behind the runtime's CpuExecutor: an executable's
// external operators, each prepared once over the executable's tensors when
// the executor is made (executor/dispatch/prepared.hpp) and computed per
// task over clones of those tensors.
//
// Threads: one executor is shared read-only by every CPU task; a map is
// used by one task at a time.

#include <memory>
#include <vector>

#include "rt_core/graph/cpu_executor.hpp"

namespace halcyte {

struct CpuExecutorOptions;
struct Operator;
struct OperatorOption;
struct OperatorOutput;
struct TensorMap;
class PreparedOperator;

// Computes one operator over a map, in place of its prepared form.
using OperatorEntry = std::vector<OperatorOutput> (*)(const OperatorOption&, const TensorMap&);
// Prepares one operator over the executable's tensors; the executor's
// `prepare_operator` unless another is given.
using OperatorPreparer = std::unique_ptr<const PreparedOperator> (*)(const OperatorOption&, const TensorMap&);

// `operators` are the executable's external operators in order, `tensors`
// its low-level tensor map (the executor keeps a copy that shares buffers).
// A task whose operator gives no result for one of its output tensors fails
// with an error naming that tensor: its consumers would wait for it forever.
// A preparer's Error (the budget's refusal of an operator past it) comes
// nested in Error "registering operator#<index> (<kind>)"; its stop (Panic)
// comes as Error "registering operator#<index> (<kind>): panicked: <text>".
// The operators run with `options` (executor/dispatch/executor_options.hpp;
// the defaults unless given).
std::shared_ptr<const CpuExecutor> make_cpu_executor(std::vector<Operator> operators, const TensorMap& tensors);
std::shared_ptr<const CpuExecutor> make_cpu_executor(std::vector<Operator> operators, const TensorMap& tensors,
                                                     const CpuExecutorOptions& options);
std::shared_ptr<const CpuExecutor> make_cpu_executor(std::vector<Operator> operators, const TensorMap& tensors,
                                                     OperatorEntry entry);
std::shared_ptr<const CpuExecutor> make_cpu_executor(std::vector<Operator> operators, const TensorMap& tensors,
                                                     OperatorPreparer preparer);

}  // namespace halcyte
