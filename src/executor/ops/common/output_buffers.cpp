/*
 * Turns computed values into buffers in three ways: by converting floats to a narrower type, by
 * reading table entries through index bytes, and by replacing a tensor's data with an array. Both
 * lookups first find how many entries their indices need and have lookup_table validate the table
 * against that number, so their loops index without checks. Unsuitable tables and outputs without
 * sizes throw, while an unsupported element kind panics.
 */
#include "executor/ops/common/output_buffers.hpp"

#include <fmt/format.h>

#include "base/panic.hpp"
#include "executor/arm/error.hpp"
#include "npu_alu/float_conversion.hpp"

namespace halcyte {

namespace {

template <typename Out, typename Convert>
Buffer convert_all(std::span<const float> values, Convert convert) {
  std::vector<Out> out;
  out.reserve(values.size());
  for (const float v : values) out.push_back(convert(v));
  return Buffer::from_vec(std::move(out));
}

// Validated before any lookup, so a bad table never reads past its end.
template <typename T>
std::vector<T> lookup_table(const nd::ArrayView<T>& table, std::string_view operation, std::uint64_t entries_needed) {
  if (table.ndim() != 1)
    throw ExecutorError(fmt::format("{}: the table has {} axes, not one", operation, table.ndim()));
  // The subtraction in the message cannot wrap, since this branch needs entries_needed to be at
  // least 1. The number reported is that of the table entry: in a paired table, byte 9 is reported
  // as 4.
  if (entries_needed > table.len())
    throw ExecutorError(
        fmt::format("{}: index {} is past the table of {} entries", operation, entries_needed - 1, table.len()));
  // Copied into a plain vector, so that the callers can index by entry number whatever the view's
  // strides are.
  return table.to_vec();
}

std::uint64_t entries_needed(std::span<const std::uint8_t> indices, std::uint64_t per_entry) {
  std::uint64_t highest = 0;
  // Byte 9 needs 10 entries at one value per entry, but 5 at two (9 / 2 + 1). Without indices the
  // result stays 0, so even an empty table passes.
  for (const std::uint8_t b : indices) highest = std::max<std::uint64_t>(highest, b / per_entry + 1);
  return highest;
}

}  // namespace

Buffer buffer_from_mapped_slice(std::span<const float> values, ElementKind output) {
  switch (output) {
    case ElementKind::Bfloat16: return convert_all<bf16>(values, [](float v) { return f32_to_bf16(v); });
    case ElementKind::Float16: return convert_all<f16>(values, [](float v) { return f32_to_f16(v); });
    case ElementKind::Float8e4m3: return Buffer::from_vec(f32_array_to_f8e4m3(values));
    case ElementKind::Float8e5m2: return convert_all<f8_e5>(values, [](float v) { return f8_e5_from_f32(v); });
    default: panic(fmt::format("buffer_from_mapped_slice into element kind {}", static_cast<int>(output)));
  }
}

std::vector<f8_e4> f32_array_to_f8e4m3(std::span<const float> values) {
  std::vector<f8_e4> out;
  out.reserve(values.size());
  for (const float v : values) out.push_back(f8_e4_from_f32(v));
  return out;
}

template <typename T>
Buffer buffer_from_table_lookup(std::span<const std::uint8_t> indices, const nd::ArrayView<T>& table,
                                std::string_view operation) {
  // The highest index is checked once here, which is what allows the unchecked entries[b] in the
  // loop.
  const std::vector<T> entries = lookup_table(table, operation, entries_needed(indices, 1));
  std::vector<T> out;
  out.reserve(indices.size());
  for (const std::uint8_t b : indices) out.push_back(entries[b]);
  return Buffer::from_vec(std::move(out));
}

Buffer buffer_from_double_int4_lookup(std::span<const std::uint8_t> indices, const nd::ArrayView<di4>& table,
                                      std::string_view operation) {
  const std::vector<di4> entries = lookup_table(table, operation, entries_needed(indices, 2));
  std::vector<std::int8_t> out;
  out.reserve(indices.size());
  for (const std::uint8_t b : indices) {
    // Bytes 6 and 7 both read entry 3: 6 takes its low half and 7 its high half.
    const di4 pair = entries[b / 2];
    out.push_back((b % 2 == 1 ? pair.high() : pair.low()).bits);
  }
  return Buffer::from_vec(std::move(out));
}

template <typename T>
void set_tensor_data_from_array(Tensor& tensor, nd::Array<T> array) {
  // The array is validated on a scratch tensor of the same shape and element type. If set_buffer
  // throws, `tensor` has not been touched yet, though the array passed in is already used up.
  Tensor checked = tensor.empty_like();
  checked.set_buffer(Buffer::from_array(std::move(array)));
  tensor.buffer = std::move(checked.buffer);
}

// The template bodies live in this source, so other sources can link only against the types
// instantiated here. A new table type needs its own line.
#define HALCYTE_TABLE_LOOKUP(T) \
  template Buffer buffer_from_table_lookup(std::span<const std::uint8_t>, const nd::ArrayView<T>&, std::string_view);
HALCYTE_TABLE_LOOKUP(float)
HALCYTE_TABLE_LOOKUP(std::uint8_t)
HALCYTE_TABLE_LOOKUP(std::int8_t)
HALCYTE_TABLE_LOOKUP(std::int32_t)
HALCYTE_TABLE_LOOKUP(bf16)
HALCYTE_TABLE_LOOKUP(f8_e4)
HALCYTE_TABLE_LOOKUP(f8_e5)
HALCYTE_TABLE_LOOKUP(std::int16_t)
HALCYTE_TABLE_LOOKUP(f16)
HALCYTE_TABLE_LOOKUP(double)
HALCYTE_TABLE_LOOKUP(std::int64_t)
HALCYTE_TABLE_LOOKUP(std::uint16_t)
HALCYTE_TABLE_LOOKUP(std::uint32_t)
HALCYTE_TABLE_LOOKUP(std::uint64_t)
#undef HALCYTE_TABLE_LOOKUP

#define HALCYTE_SET_TENSOR_DATA(T) template void set_tensor_data_from_array(Tensor&, nd::Array<T>);
HALCYTE_SET_TENSOR_DATA(std::uint8_t)
HALCYTE_SET_TENSOR_DATA(std::int8_t)
HALCYTE_SET_TENSOR_DATA(std::int16_t)
HALCYTE_SET_TENSOR_DATA(bf16)
HALCYTE_SET_TENSOR_DATA(f16)
HALCYTE_SET_TENSOR_DATA(std::int32_t)
HALCYTE_SET_TENSOR_DATA(float)
HALCYTE_SET_TENSOR_DATA(std::int64_t)
HALCYTE_SET_TENSOR_DATA(double)
#undef HALCYTE_SET_TENSOR_DATA

void check_output_has_sizes(const Tensor& output, const nd::Shape& result, std::string_view operation) {
  // Only a dynamic shape without sizes is refused; other shapes pass. `result` serves the message
  // alone and is not compared with the output's sizes.
  const DynamicShape* dynamic = output.shape.get_if<DynamicShape>();
  if (dynamic != nullptr && dynamic->sizes() == nullptr)
    throw ExecutorError(fmt::format("{} output {} has no sizes to take a result of shape {}", operation,
                                    display(output.shape), result));
}

}  // namespace halcyte
