/*
 * Walks a decoded executable and throws an ExecutableError at the first thing that does not hold,
 * changing nothing in it. A short-lived checker measures the tensor map first, then confirms that
 * the indices named by the graph, the address map, the instructions and the CPU operators are in
 * that map, then bounds the execution marks. The host memory sum comes last because it looks
 * tensors up without testing for them. Sums of sizes saturate at the 64-bit maximum, so a huge
 * declared shape cannot wrap round to a small total.
 */
#include "rt_ir/executable_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "base/checked.hpp"
#include "base/panic.hpp"

namespace halcyte {
namespace {

// Returns the error instead of throwing it, so that callers write `throw invalid(...)` and the end
// of the path shows at the call.
ExecutableError invalid(std::string_view field, std::string_view why) {
  return ExecutableError(fmt::format("invalid executable: {}: {}", field, why));
}

// Keeps references into the executable, which must outlive it.
class Checker {
 public:
  Checker(const Executable& executable, std::uint64_t host_bound)
      : executable_(executable), lir_(executable.low_level_ir), host_bound_(host_bound) {}

  // The order matters at the end: check_host_memory() fetches tensors with at(), so the lists it
  // draws on must have passed check_listed() by then. An alias is excused from check_unwritten()
  // but its tensors must still exist.
  void run() {
    check_tensors();
    check_listed(lir_.inputs, "inputs");
    check_listed(lir_.outputs, "outputs");
    check_listed(lir_.static_tensors, "static_tensors");
    check_addresses();
    check_executions();
    for (std::size_t i = 0; i < lir_.external_operators.size(); ++i) {
      const std::string field = fmt::format("external_operators[{}]", i);
      const OperatorOption& option = lir_.external_operators[i].option;
      check_listed(option.inputs(), field + " inputs");
      check_listed(option.outputs(), field + " outputs");
      if (!option.is_alias()) check_unwritten(option.outputs(), field + " outputs");
    }
    check_marks();
    check_host_memory();
  }

 private:
  void check_tensors() {
    // The size is computed for its throw alone and then dropped. Index 4294967295 passes and
    // 4294967296 is refused.
    for (const auto& [index, tensor] : lir_.tensors) {
      if (index.inner > std::numeric_limits<std::uint32_t>::max())
        throw invalid("tensors", fmt::format("tensor index {} does not fit in 32 bits", index.inner));
      (void)checked_size_in_bytes(tensor.shape, tensor.element_type, fmt::format("tensor {}", index.inner));
    }
  }

  void check_exists(TensorIndex tensor, std::string_view field) const {
    if (!lir_.tensors.inner.contains(tensor))
      throw invalid(field, fmt::format("tensor {} is not in the tensor map", tensor.inner));
  }

  void check_listed(const std::vector<TensorIndex>& tensors, std::string_view field) const {
    for (TensorIndex tensor : tensors) check_exists(tensor, field);
  }

  // A model input is the request's: a task that computed it too would give
  // the tensor two producers, and the run's readers take it as ready before
  // its writer has run. An alias only names memory. (A tensor that holds data
  // and that a task writes is that task's result: the task graph makes its
  // readers wait for it.)
  void check_unwritten(const std::vector<TensorIndex>& tensors, std::string_view field) const {
    for (TensorIndex tensor : tensors)
      if (std::find(lir_.inputs.begin(), lir_.inputs.end(), tensor) != lir_.inputs.end())
        throw invalid(field, fmt::format("tensor {} is a model input, which no operator may write", tensor.inner));
  }

  void check_addresses() const {
    for (const auto& [index, offset] : lir_.address_map) check_exists(index, "address_map");
  }

  void check_executions() const {
    for (std::size_t pe = 0; pe < lir_.pe_executions.size(); ++pe) {
      const auto& executions = lir_.pe_executions[pe].executions;
      for (std::size_t e = 0; e < executions.size(); ++e) {
        const auto& instructions = executions[e].instructions;
        for (std::size_t i = 0; i < instructions.size(); ++i) {
          const std::string field = fmt::format("pe_executions[{}].executions[{}].instructions[{}] ({})", pe, e, i,
                                                instructions[i].kind_name());
          // Stays empty for an instruction that is no load, store or operator, which then passes
          // unchecked.
          std::vector<TensorIndex> named;
          if (const auto* load = instructions[i].get_if<lir::Instruction::Load>()) {
            named = {load->source};
          } else if (const auto* store = instructions[i].get_if<lir::Instruction::Store>()) {
            named = {store->input, store->output};
          } else if (const auto* op = instructions[i].get_if<lir::Instruction::Operator>()) {
            named = op->inner.option.inputs();
            const std::vector<TensorIndex> outputs = op->inner.option.outputs();
            named.insert(named.end(), outputs.begin(), outputs.end());
          }
          check_listed(named, field);
        }
      }
    }
  }

  void check_marks() const {
    const auto& marks = executable_.description.execution_marks;
    for (std::size_t m = 0; m < marks.size(); ++m) {
      const ExecutionMark& mark = marks[m];
      const std::string field = fmt::format("execution_marks[{}]", m);
      // The two bounds are tested from the outside in, since each level is indexed right after its
      // test. With 2 PE executions, a mark on PE execution 2 is refused here, before
      // pe_executions[2] would be read.
      if (mark.pe.inner >= lir_.pe_executions.size())
        throw invalid(field, fmt::format("PE execution {} does not exist (the program has {})", mark.pe.inner,
                                         lir_.pe_executions.size()));
      const auto& executions = lir_.pe_executions[mark.pe.inner].executions;
      if (mark.execution.inner >= executions.size())
        throw invalid(field, fmt::format("execution {} of PE execution {} does not exist (it has {})",
                                         mark.execution.inner, mark.pe.inner, executions.size()));
      // Null for a mark with another kind of target, whose values are not examined. A position
      // equal to the instruction count is already past the end: with 4 instructions, 3 is the last
      // one accepted.
      const auto* instruction = mark.target.get_if<MarkTarget::Instruction>();
      const std::size_t count = executions[mark.execution.inner].instructions.size();
      if (instruction != nullptr && instruction->position >= count)
        throw invalid(field, fmt::format("instruction {} of execution {} of PE execution {} does not exist (it has {})",
                                         instruction->position, mark.execution.inner, mark.pe.inner, count));
    }
  }

  // What a run allocates in host memory from the sizes the file declares:
  // the request's inputs, the outputs it hands back, what the CPU operators
  // read and write, and what a coalesce reads back from DRAM. Bytes the file
  // carries are already in memory.
  void check_host_memory() const {
    // A set, so a tensor that is a model input and also read by two operators is counted once.
    std::set<TensorIndex> held(lir_.inputs.begin(), lir_.inputs.end());
    held.insert(lir_.outputs.begin(), lir_.outputs.end());
    // The first CPU operator to hold each tensor, which a refusal names.
    std::map<TensorIndex, std::string> holder;
    const auto hold = [&](TensorIndex index, std::size_t i, const Operator& op, const char* role) {
      held.insert(index);
      // try_emplace keeps the entry already there, so the first operator in list order stays the
      // one named. A tensor that is only a model input or output gets no entry, and the messages
      // below then leave the operator out.
      holder.try_emplace(index, fmt::format("{} of operator#{} ({})", role, i, op.option.name()));
    };
    for (std::size_t i = 0; i < lir_.external_operators.size(); ++i) {
      const Operator& op = lir_.external_operators[i];
      if (op.option.is_alias()) continue;
      const std::vector<TensorIndex> outputs = op.option.outputs();
      if (op.option.is_coalesce()) {
        // Only the first output of a coalesce is counted, and its inputs are not held on its
        // account.
        if (!outputs.empty()) hold(outputs.front(), i, op, "the output");
        continue;
      }
      for (const TensorIndex index : op.option.inputs()) hold(index, i, op, "an input");
      for (const TensorIndex index : outputs) hold(index, i, op, "an output");
    }
    std::uint64_t total = 0, counted = 0, largest_size = 0;
    TensorIndex largest{};
    for (const TensorIndex index : held) {
      // at() finds every index here, as run() has already checked the lists they come from.
      const Tensor& tensor = lir_.tensors.inner.at(index);
      if (tensor.buffer.size() != 0) continue;
      const std::uint64_t size =
          checked_size_in_bytes(tensor.shape, tensor.element_type, fmt::format("tensor {}", index.inner));
      // Tested per tensor before the sum, so that a single oversized tensor is reported by its own
      // number and size and not as part of a total.
      if (size > host_bound_) {
        const auto named = holder.find(index);
        throw invalid("tensors",
                      fmt::format("tensor {} ({}, {} B{}) exceeds the {} B a run may hold in host memory", index.inner,
                                  lir_.address_map.contains(index) ? "held in host memory" : "host-only", size,
                                  named == holder.end() ? "" : ", " + named->second, host_bound_));
      }
      // On overflow the total sticks at the 64-bit maximum, which exceeds any smaller bound, so
      // the comparison after the loop still refuses it.
      total = checked_add(total, size).value_or(std::numeric_limits<std::uint64_t>::max());
      ++counted;
      // Strictly greater, so of several tensors of the same size the first in the set's order is
      // named.
      if (size > largest_size) {
        largest_size = size;
        largest = index;
      }
    }
    if (total > host_bound_) {
      const auto named = holder.find(largest);
      const std::string whose =
          named == holder.end() ? "" : fmt::format("; the largest, tensor {}, {}", largest.inner, named->second);
      throw invalid("tensors", fmt::format("the host buffers of a run ({} B in {} tensors{}) exceed the {} B a run "
                                           "may hold in host memory",
                                           total, counted, whose, host_bound_));
    }
    // A sub-graph's call allocates its own tensors beside them, one call at
    // a time at the least.
    for (std::size_t i = 0; i < lir_.external_operators.size(); ++i) {
      const auto* graph = lir_.external_operators[i].option.get_if<OperatorOption::SubGraph>();
      if (graph == nullptr) continue;
      // Inner tensors are measured here for the first time, since check_tensors() visits the outer
      // map alone. One with a size that cannot be computed is refused during this call.
      const std::uint64_t inner = subgraph_bytes(*graph, fmt::format("external_operators[{}]", i));
      // The subtraction cannot go below zero, as a total above the bound has thrown already.
      // Adding `inner` to `total` instead could overflow, because `inner` may be saturated. With a
      // bound of 100 B and a total of 60 B, a sub-graph of 40 B fits and one of 41 B is refused.
      if (inner > host_bound_ - total)
        throw invalid("tensors", fmt::format("the host buffers of a run ({} B in {} tensors) and the {} B of sub-graph "
                                             "operator#{}'s own tensors exceed the {} B a run may hold in host memory",
                                             total, counted, inner, i, host_bound_));
    }
  }

  // The bytes one call of a sub-graph allocates for its tensors that hold no
  // data, a nested graph's largest call among them.
  static std::uint64_t subgraph_bytes(const OperatorOption::SubGraph& graph, const std::string& what) {
    // Adds up the graph's own tensors first. `what` grows with the nesting, so an error reads like
    // "external_operators[2]: operator#1: tensor 7".
    std::uint64_t bytes = 0;
    for (const auto& [index, tensor] : graph.inner.tensors) {
      if (tensor.buffer.size() != 0) continue;
      bytes = checked_add(bytes, checked_size_in_bytes(tensor.shape, tensor.element_type,
                                                       fmt::format("{}: tensor {}", what, index.inner)))
                  .value_or(std::numeric_limits<std::uint64_t>::max());
    }
    // Nested graphs contribute their maximum, not their sum: 100 B of own tensors with nested
    // graphs of 30 B and 50 B give 150 B.
    std::uint64_t nested = 0;
    for (std::size_t i = 0; i < graph.inner.operators.size(); ++i)
      if (const auto* inner = graph.inner.operators[i].option.get_if<OperatorOption::SubGraph>())
        nested = std::max(nested, subgraph_bytes(*inner, fmt::format("{}: operator#{}", what, i)));
    return checked_add(bytes, nested).value_or(std::numeric_limits<std::uint64_t>::max());
  }

  const Executable& executable_;
  const LowLevelIr& lir_;
  // In bytes, applied to each tensor, to their total, and to the total with each sub-graph's
  // tensors added.
  std::uint64_t host_bound_;
};

}  // namespace

// Translates a Panic and lets other exceptions through as they are. `what` takes the field's place
// in the message: "invalid executable: tensor 3: its size cannot be computed: ...".
std::uint64_t checked_size_in_bytes(const TensorShape& shape, const ElementType& type, std::string_view what) {
  try {
    return shape.size_in_bytes(type);
  } catch (const Panic& stop) {
    throw invalid(what, fmt::format("its size cannot be computed: {}", stop.message()));
  }
}

void check_executable(const Executable& executable, std::uint64_t host_bound) { Checker(executable, host_bound).run(); }

}  // namespace halcyte
