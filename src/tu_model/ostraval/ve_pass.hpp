#pragma once
// The vector-engine pass calculator: evaluates a pass program (`VePass`) on
// the host, bit-exactly, over a tensor of 32-bit words. Each element carries
// a 4-bit branch code (exec_ids); each node applies its operation to the
// elements its branches select, or changes the layout. A `Cached` operand
// read before the cache exists snapshots the state; the WriteCache node then
// restarts evaluation from that snapshot with the cache present.
//
// A second evaluator of the same engine exists by design: `PassOps`
// (npu_kernels/pass_op.hpp) runs the programs of the `LowLevelPassOps`
// operator, a record of its own (passes over typed lanes with branch ids,
// values kept from pass to pass) where this is one pass over a tensor with
// branch codes. What both compute per lane lives in one place and changes
// there: the lane ALU (tu_model/lane_alu.hpp), the engine's unary functions
// (vector_engine.hpp) and the valid counts (valid_count.hpp); both read the
// branch declarations (`BranchDecl`) of npu_ir/pass_records.hpp.
//
// Errors: TuModelError with the messages of the set-up, branch generation
// and node evaluation, and the errors of the tensor, shape and buffer
// routines. Stops: the invariants listed with each routine (see the rules
// in ve_pass_rules.hpp). A calculator is used by one thread, once:
// with_input / with_branch_log on a fresh state, create, calculate, then the
// accessors.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "npu_ir/pass_records.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tensor_map.hpp"

namespace halcyte {

struct VePassState {
  Tensor input;
  // One code per stored element of `input`; Int4 outside the node loop,
  // Int4Decoded (a byte each) inside it.
  Tensor exec_ids;
  std::optional<Tensor> valid_count_mask;
  std::optional<Tensor> branch_log;
  std::optional<Tensor> cache;
  std::uint64_t pc = 0;

  VePassState with_input(Tensor tensor) &&;
  VePassState with_branch_log(std::optional<Tensor> tensor) &&;
};

struct CacheSpec {
  ElementType element_type{ElementKind::Float32};
  BufferShape shape;
  std::optional<std::uint64_t> write_filter;
};

// Continue (no state) or Restart from the state given.
struct NodeOutcome {
  std::optional<VePassState> restart;
};

using VeRhsTensors = std::vector<std::pair<VeLoadId, Tensor>>;

class VePassCalculator {
 public:
  // Throws "both cache shape and cache element type should be set" and "it
  // is not yet supported for input shape(<s>) not aligned to vector engine
  // data width(<W>)".
  static VePassCalculator create(VePassState state, VeRhsTensors rhs_tensors, bool is_split_concat_noop,
                                 bool is_buffering_split_concat_without_local_reduce,
                                 std::optional<BufferShape> cache_shape, std::optional<ElementType> cache_element_type,
                                 std::optional<std::uint64_t> cache_write_filter);

  void calculate(const GenBranch& gen_branch, const AugBranch& aug_branch,
                 const std::optional<TaggedShape>& original_shape, std::span<const VePassNode> nodes);
  NodeOutcome calculate_nodes(const VePassNode& node);
  // The new input shape, or none when the layer keeps it.
  std::optional<BufferShape> apply_tail_shape(const VePassNode& node);

  // The branch-code buffer, shared.
  Buffer exec_ids_buffer() const { return state.exec_ids.buffer; }

  VePassState state;
  std::optional<CacheSpec> cache_spec;
  std::optional<VePassState> saved_state;
  VeRhsTensors rhs_tensors;
  bool is_split_concat_noop = false;
  bool is_buffering_split_concat_without_local_reduce = false;

 private:
  // The selected input elements (word indices in the input buffer) and
  // the operand word each is paired with.
  struct OperandStream {
    std::vector<std::uint64_t> elements;
    std::vector<std::uint32_t> words;
    // No element twice: rows of them may be read before any is written.
    bool distinct = true;
  };
  OperandStream operand_stream(const VeRhs& operand, const VeValidIds& condition);
  std::vector<std::uint32_t> operand_source(const VeRhs& operand);
  void generate_branches(const GenBranch& gen_branch, const AugBranch& aug_branch);
  void local_reduce(const VePassOp::LocalReduce& reduce);
  void global_reduce(const VePassNode& node, const VePassOp::GlobalReduce& reduce);
  void filter(const VePassNode& node, const VePassOp::Filter& f);
  NodeOutcome write_cache();
};

struct PassOutputs {
  std::optional<Tensor> main_output;
  std::optional<Tensor> branch_log_output;
  std::vector<Tensor> vacc_outputs;
};

// The entry: operands from the map (register-file inputs as Vrf 0, 1, ...,
// the accumulator as Vacc {0, 0}), the calculator run on `input`, and the
// outputs by the program's last node. A missing tensor index gives the map's
// error. Throws "TODO : VePass branch log calculation when shape changes
// (possibly Split/Concat, LocalReduce, Filter, ...)" for a WithLog pass that
// changes the allocated volume.
PassOutputs calculate(const VePass& pass, const TensorMap& tensors, std::span<const TensorIndex> vrf_inputs,
                      std::optional<TensorIndex> vacc_input, std::optional<TensorIndex> branch_log_input,
                      const Tensor& input);

// The pass's input layout (either form of `input_shape`).
const BufferShape& input_buffer_shape(const VePass& pass);
// The explicit output shape, else the input shape through every node's
// tail shape.
BufferShape output_shape(const VePass& pass);
// The explicit output type, else the input type through every node.
ElementType output_element_type(const VePass& pass);

// Int4 with the range -1.0 to 1.0.
ElementType branch_log_int4();

}  // namespace halcyte
