#pragma once
// Internal: the vector forms of vector_op's contiguous loops. Each handles n
// elements, its tail through the scalar element operations. Callers take
// them only where every record shift lies above -32, so no stop can differ.

#include <cstddef>
#include <cstdint>

#include "npu_alu/requant_params.hpp"

namespace halcyte::alu_avx2 {

void requantize(const std::int32_t* in, std::int8_t* out, std::size_t n, const UnaryRequantParams& p);
void requantize(const std::int32_t* in, std::uint8_t* out, std::size_t n, const UnaryRequantParams& p);
void add(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n, const AddRequantParams& p);
void add(const std::int8_t* a, const std::int8_t* b, std::int8_t* out, std::size_t n, const AddRequantParams& p);

}  // namespace halcyte::alu_avx2
