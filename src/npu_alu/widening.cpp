/*
 * Turns integer views into new 32-bit arrays by subtracting one constant from each element. The
 * three public functions differ only in the constant they pass to widened_minus, which picks
 * between a flat loop over contiguous memory and an index-order walk.
 */
#include "npu_alu/widening.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/panic.hpp"

namespace halcyte {

namespace {

// One pass of out = widen(x) - offset: over the block in memory order when the
// input is one contiguous block (the output takes its strides), else in
// row-major index order into a row-major output.
template <typename T>
nd::Array<std::int32_t> widened_minus(const nd::ArrayView<T>& input, std::int32_t offset) {
  const auto one = [offset](T x) { return code_minus(x, offset); };
  if (input.is_contiguous() && !input.is_empty()) {
    // Negative strides put the lowest address before data(). Shape [2, 3] with strides [-3, 1]
    // gives low = -3, so the loop starts 3 elements earlier and the result records its first
    // element at offset 3. The emptiness test above keeps shape - 1 from underflowing.
    std::int64_t low = 0;
    for (std::size_t axis = 0; axis < input.ndim(); ++axis)
      low += std::min<std::int64_t>(0, input.strides()[axis] * static_cast<std::int64_t>(input.shape()[axis] - 1));
    const std::uint64_t count = input.len();
    // The memory starts uninitialized; the loop below writes all `count` elements before the array
    // is built on it.
    auto memory = nd::Memory::allocate_for_overwrite(count * sizeof(std::int32_t));
    auto* out = reinterpret_cast<std::int32_t*>(memory->data_mut());
    const T* in = input.data() + low;
    for (std::uint64_t i = 0; i < count; ++i) out[i] = one(in[i]);
    return nd::Array<std::int32_t>::from_storage(std::move(memory), static_cast<std::uint64_t>(-low), input.shape(),
                                                 input.strides());
  }
  nd::Array<std::int32_t> out = nd::Array<std::int32_t>::zeros(input.shape());
  if (out.is_empty()) return out;
  nd::zip_for_each(out.view_mut(), input, [&](std::int32_t& o, const T& x) { o = one(x); });
  return out;
}

}  // namespace

template <typename T>
nd::Array<std::int32_t> subtract_zero_point_map(const nd::ArrayView<T>& input, const ConvRequantParams& params) {
  return widened_minus(input, params.input_zero_point);
}

template <typename T>
nd::Array<std::int32_t> widen_filter(const nd::ArrayView<T>& filter) {
  return widened_minus(filter, 0);
}

nd::Array<std::int32_t> subtract_channel_zero_point(const nd::ArrayView<std::int32_t>& kernel,
                                                    std::span<const std::int32_t> zero_points, std::uint64_t channel) {
  // Tested before the channel, so an empty kernel returns an empty array whatever the channel is.
  if (kernel.is_empty()) return nd::Array<std::int32_t>::zeros(kernel.shape());
  // Must precede the subscript, because span's operator[] does no bounds check of its own.
  check_index(channel, zero_points.size());
  return widened_minus(kernel, zero_points[channel]);
}

// The templates are defined in this source file, so other units can link only against the
// instances listed here; a new element type needs its own line.
template nd::Array<std::int32_t> subtract_zero_point_map<std::uint8_t>(const nd::ArrayView<std::uint8_t>&,
                                                                       const ConvRequantParams&);
template nd::Array<std::int32_t> subtract_zero_point_map<std::int8_t>(const nd::ArrayView<std::int8_t>&,
                                                                      const ConvRequantParams&);
template nd::Array<std::int32_t> widen_filter<std::uint8_t>(const nd::ArrayView<std::uint8_t>&);
template nd::Array<std::int32_t> widen_filter<std::int8_t>(const nd::ArrayView<std::int8_t>&);

}  // namespace halcyte
