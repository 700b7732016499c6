#pragma once
// The second generation's vector-engine stage: one element-wise operation on
// the stream after the global adder tree (requantization, bias addition,
// addition of register operands, or the combination of the two halves of a
// pair), bit-exact with the NPU's fixed-point arithmetic; and the engine's
// single-precision unary functions. Entries read `global_config()`.
//
// Errors: TuModelError "quantization parameters are not specified for
// quantized value calculation", "unsupported architecture kind"; the
// buffer's "shape range exceeds the buffer" and the result tensor's
// validation error.
// Stops (invariants of the program that built the record): missing
// registers or register file, a wrong register count, a pair type without
// two parameters, lhs scale below rhs scale, G = 0 or W = 0, a table shorter
// than needed, a shift outside a signed byte, clip_min > clip_max
// ("assertion failed: min <= max"), a contraction on an input without
// in-slice axes, a flat input whose size is no multiple of 4.
// Plain functions: safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "npu_config/config.hpp"
#include "npu_ir/pass_records.hpp"
#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

using PassUnaryOp = VectorUnaryOp;

bool is_binary_op(const VectorEngine& engine);
const ElementType& input_element_type(const VectorEngine& engine);
// The input shape; a contraction drops the last in-slice axis.
BufferShape output_shape(const VectorEngine& engine);

Tensor calculate(const VectorEngine& engine, const Buffer& input, std::optional<std::vector<Buffer>> registers);
// The quantized ContractionByAdd and ContractionBySub.
Tensor calculate_quantized_contraction(const VectorEngine& engine, const Buffer& input, std::vector<Buffer> registers);
// TuAdd, and BiasAdd without quantization: input + register in f32.
Tensor add_register_f32(const VectorEngine& engine, const Buffer& input, std::vector<Buffer> registers);

// A per-axis type with two parameters as two per-tensor types.
std::pair<ElementType, ElementType> split_pair_element_type(const ElementType& type);

// Result j of a quantized pair before clipping, from the lane's five table
// values in `block` (5 W values, W = ve_max_access_width): rhs shifted left
// by L and rescaled, lhs shifted by L - 1, the sum rescaled, plus zo.
std::int32_t requantize_pair(const VectorEngine& engine, std::uint64_t j, std::int32_t lhs, std::int32_t rhs,
                             std::span<const std::int32_t> block, std::int32_t output_zero_point);

// Input and result through normalize_npu_f32; Sin and Cos give the
// canonical NaN on the second generation from |x| >= 2 pi on.
float vector_unary_f32(PassUnaryOp op, float x, ArchitectureKind kind);
float vector_unary_f32(PassUnaryOp op, float x);
// The same over a row (`out` may be `in`, of its length), the operation
// chosen once for the row.
void vector_unary_f32_lanes(PassUnaryOp op, std::span<const std::uint32_t> in, std::span<std::uint32_t> out,
                            ArchitectureKind kind);

// "VectorEngine" with the computed output shape after the input shape.
std::string debug_text(const VectorEngine& engine);

}  // namespace halcyte
