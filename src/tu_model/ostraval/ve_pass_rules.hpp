#pragma once
// The rules of a vector-engine pass program that evaluate no data: whether a
// branch applies to an element's 4-bit branch code, the codes the branch
// declarations give, and what shape and element type the data have after a
// node. Branch id i is the code with the i lowest bits set (0, 1, 3, 7, 15);
// bit 3 is the group bit (codes 8, 9, 11 are ids 0, 1, 2 in group 1).
//
// Errors: TuModelError with the layer rules' messages (below), and the shape
// library's errors. Stops (invariants of the compiled program): an invalid
// code under ValidBranch ("internal error: entered unreachable code"), no
// matching declaration, mixed i32/f32 ordering comparisons, a matching id of
// 5 or more ("invalid branch id"), a missing alu_id, a Filter reduce tag
// that is missing or names no axis, LocalReduce with several ops and
// GlobalReduce without broadcast ("not yet implemented").
// Pure functions; the forms without widths read `global_config()`.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "npu_config/config.hpp"
#include "npu_ir/pass_records.hpp"
#include "npu_ir_common/element_type.hpp"
#include "npu_ir_common/shape_buffer.hpp"

namespace halcyte {

inline constexpr std::uint8_t BRANCH_CODE_NONE = 0;
inline constexpr std::uint8_t BRANCH_CODE_VALID = 8;
// The vector-engine ALUs of the ISA, 0 (Branch) to 30 (ConcatLayer).
inline constexpr std::uint64_t VECTOR_ENGINE_ALU_COUNT = 31;

bool branch_condition_matches(const VeValidIds& condition, std::uint8_t code);

// The code of the first declaration whose comparison holds for x (NaN: 0).
std::uint8_t branch_code(std::span<const BranchDecl> decls, const PoValue& x, ArchitectureKind kind);
std::uint8_t branch_code(std::span<const BranchDecl> decls, const PoValue& x);

// Throws "AluId(31) is not alu id".
ElementType output_element_type(const VePassNode& node, const ElementType& input);

// The reduction layout of a normalised input: runs of in-slice axes (and the
// whole padded tail as the last item) that are all reduced or all not.
struct LocalReducePlan {
  std::vector<std::pair<std::uint64_t, bool>> entries;
  BufferShape output_shape;
  BufferShape input_shape;
};

// w = ve_half_access_width. Throws "alignment of input shape(<s>) should be
// divisible by <w>", "tail shape(<t>) with both reduce axes and non-reduce
// axes is not yet supported", "valid count generator should be used to
// reduce tail padding(shape: <s>)", "not supported(shape: <s>)".
LocalReducePlan local_reduce_plan(const BufferShape& input, std::span<const AxisTag> reduce_axes, bool has_original,
                                  std::uint64_t w);
LocalReducePlan local_reduce_plan(const BufferShape& input, std::span<const AxisTag> reduce_axes, bool has_original);

// The buffer shape after the node. W = ve_max_access_width, w = W / 2.
// Throws the Filter, Split, Concat and GlobalReduce messages and those of
// local_reduce_plan and split_by_alignment.
BufferShape tail_shape(const VePassNode& node, const BufferShape& input, bool is_split_concat_noop,
                       bool is_buffering_split_concat_without_local_reduce, bool has_original, std::uint64_t W);
BufferShape tail_shape(const VePassNode& node, const BufferShape& input, bool is_split_concat_noop,
                       bool is_buffering_split_concat_without_local_reduce, bool has_original);

}  // namespace halcyte
