/*
 * Builds the small values that kernel tests share and turns results back into plain vectors for
 * comparison. Shapes start as lists of label and size, become tagged axes, and are joined with a
 * vector of values into a tensor. A second group shortens the writing of vector instructions. The
 * last group damages encoded records in a repeatable way, so that a test can see how a reader
 * treats altered bytes.
 */
#pragma once
// Small tensors, programs and outcome texts for the kernel tests.

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/panic.hpp"
#include "base/testing.hpp"
#include "npu_config/global.hpp"
#include "npu_ir/kernel_records.hpp"
#include "npu_ir/wire.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte::kernel_testing {

inline AxisTag tag(std::string_view label) { return AxisTag::make_label(AxisTagLabel::from_static(label)); }
inline AxisTag tag(std::string_view label, std::uint64_t stride) {
  return AxisTag::make_label_stride(AxisTagLabel::from_static(label), stride);
}

using AxisList = std::vector<std::pair<std::string_view, std::uint64_t>>;

inline TaggedAxes tagged_axes(const AxisList& axes) {
  TaggedAxes out;
  for (const auto& [label, size] : axes) out.push_back(AxisTagSize{tag(label), size});
  return out;
}
inline TaggedShape tagged(const AxisList& axes) { return TaggedShape(tagged_axes(axes)); }

inline Tensor f32_tensor(TensorShape shape, std::vector<float> values) {
  return Tensor::with_buffer(std::move(shape), ElementType(ElementKind::Float32), Buffer::from_vec(std::move(values)));
}
inline Tensor i32_tensor(TensorShape shape, std::vector<std::int32_t> values) {
  return Tensor::with_buffer(std::move(shape), ElementType::new_i32(1.0), Buffer::from_vec(std::move(values)));
}

// The tensor's logical lanes, row-major, as 32-bit patterns.
inline std::vector<std::uint32_t> lanes(const Tensor& t) {
  std::vector<std::uint32_t> out;
  // Reads the storage as 32-bit integers whatever the element type, so a comparison of lanes tells
  // -0.0 from 0.0 and can match NaN patterns. It suits tensors with 4-byte elements.
  for (const std::int32_t v : t.buffer_view<std::int32_t>().to_vec()) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}
inline std::vector<float> floats(const Tensor& t) { return t.array_view<float>().to_vec(); }
inline std::vector<std::int32_t> ints(const Tensor& t) { return t.buffer_view<std::int32_t>().to_vec(); }

inline std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

inline VectorOperand t_op(std::uint64_t i) { return VectorOperand::Tensor{i}; }
inline VectorOperand f_op(float v) { return VectorOperand::ConstFloat{v}; }
inline VectorOperand i_op(std::int32_t v) { return VectorOperand::ConstInt{v}; }
inline VectorOpInstruction inst(std::uint64_t def, Expression expr) { return {t_op(def), std::move(expr)}; }
inline Expression binary(VectorBinaryOp op, VectorOperand lhs, VectorOperand rhs) {
  return Expression::Binary{op, std::move(lhs), std::move(rhs)};
}

// Tests ask this where the expected result depends on the architecture, for example whether
// subnormals are flushed.
inline bool second_generation() { return global_config().architecture_kind() == ArchitectureKind::Ostraval; }

// The bytes with one to three bits flipped, chosen by the seed.
inline std::vector<std::uint8_t> flip_bits(std::vector<std::uint8_t> bytes, std::uint32_t seed) {
  // The standard fixes the output of mt19937, so a seed reported by a failing test gives the same
  // flips again.
  std::mt19937 rng(seed);
  const int flips = 1 + static_cast<int>(rng() % 3);
  // Needs at least one byte, since the position is taken modulo the size. The same bit can be
  // drawn twice, so two flips may cancel and leave the bytes as they were.
  for (int k = 0; k < flips; ++k) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1U << (rng() % 8));
  return bytes;
}

// The record's encoded bytes with bits flipped as `flip_bits` does, read
// back; nothing when the reader refuses them.
template <typename Record>
std::optional<Record> with_flipped_bits(const Record& record, std::uint32_t seed) {
  PayloadWriter w;
  Wire<Record>::write(w, record);
  const std::vector<std::uint8_t> bytes = flip_bits(std::move(w).bytes(), seed);
  // Only Error counts as a refusal by the reader; any other exception passes through to the test.
  try {
    PayloadReader r(bytes);
    return Wire<Record>::read(r);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace halcyte::kernel_testing
