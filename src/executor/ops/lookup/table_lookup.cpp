#include "executor/ops/lookup/table_lookup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/error.hpp"
#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/output_buffers.hpp"
#include "nd/width_view.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/storage.hpp"
#include "tu_model/ostraval/fetch_sequencer.hpp"

namespace halcyte {

namespace {

// An empty input reads no entry, so even a table of several axes passes.
template <typename T>
Buffer lookup_codes(std::span<const std::uint8_t> codes, const nd::ArrayView<T>& table, std::string_view operation) {
  // Entries move as words of their width: one copy body per width serves every
  // element type.
  using W = nd::width_int_t<T>;
  if (codes.empty()) return Buffer::from_vec(std::vector<W>{});
  return buffer_from_table_lookup<W>(codes, nd::same_width_view<W>(table), operation);
}

std::span<const std::uint8_t> buffer_codes(const Buffer& buffer) {
  const std::span<const std::byte> bytes = buffer.as_bytes();
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

Buffer first_generation_lookup(TensorIndex input, TensorIndex table, TensorIndex output, const TensorLookup& tensors) {
  const Tensor& codes = tensors.try_get(input);
  const Tensor& out = tensors.try_get(output);
  Tensor plain = tensors.try_get(table).clone();
  plain.unlower_table(out.element_type);
  const auto through_table = [&plain]<typename Index>(const nd::ArrayView<Index>& view) {
    return visit_storage(plain.element_type,
                         [&]<typename Entry>() { return lookup_table_elements(view, plain.array_view<Entry>()); });
  };
  switch (codes.element_type.kind()) {
    case ElementKind::Uint8: return through_table(codes.aligned_array_view<std::uint8_t>());
    case ElementKind::Int8: return through_table(codes.aligned_array_view<std::int8_t>());
    default: panic("not yet implemented: LowLevelTableLookup");
  }
}

// The largest fetch size of the configuration.
std::uint64_t lookup_fetch_size(const Config& config) {
  const std::span<const std::uint64_t> sizes = config.supported_fetch_sizes();
  if (sizes.empty()) throw ExecutorError("LowLevelTableLookup: the configuration supports no fetch size");
  return *std::max_element(sizes.begin(), sizes.end());
}

// The sequencer that fetches `keys`, before its table is set: its stream,
// the keys with their rows aligned to the fetch size, is what the lookup
// expands.
FetchSequencer lookup_sequencer(const Tensor& keys, std::uint64_t fetch_size) {
  return new_fetch_sequencer(keys.shape.as_projection().to_buffer_shape(), keys.element_type, fetch_size, std::nullopt);
}

Buffer second_generation_lookup(TensorIndex input, TensorIndex table, TensorIndex output,
                                std::optional<std::uint64_t> table_duplications, const TensorLookup& tensors,
                                const Config& config) {
  const std::uint64_t fetch_size = lookup_fetch_size(config);
  const Tensor& keys = tensors.try_get(input);
  const Tensor& out = tensors.try_get(output);
  Tensor swapped = tensors.try_get(table).clone();
  swapped.swap_leading_buffer_axes();
  FetchSequencer fetch = lookup_sequencer(keys, fetch_size);
  const std::span<const std::uint8_t> table_bytes = buffer_codes(swapped.buffer);
  // Both come from the model: an error, where the lookup would stop.
  if (!table_duplications) throw ExecutorError("LowLevelTableLookup: table_duplications is absent");
  table_lookup(fetch, std::vector<std::uint8_t>(table_bytes.begin(), table_bytes.end()), out.element_type,
               *table_duplications);
  Tensor fetched = calculate(fetch, std::span<const Buffer>(&keys.buffer, 1));
  const std::optional<std::uint64_t> alignment = out.shape.alignment();
  if (!alignment || *alignment == 0)
    throw ExecutorError(fmt::format("LowLevelTableLookup: the output shape {} has no alignment", out.shape));
  fetched.set_tail_alignment(*alignment);
  return std::move(fetched.buffer);
}

}  // namespace

template <typename Index, typename Entry>
Buffer lookup_table_elements(const nd::ArrayView<Index>& input, const nd::ArrayView<Entry>& table) {
  std::vector<std::uint8_t> codes;
  codes.reserve(input.len());
  nd::for_each(input, [&codes](const Index& x) { codes.push_back(static_cast<std::uint8_t>(x)); });
  return lookup_codes(codes, table, "LowLevelTableLookup");
}

#define HALCYTE_LOOKUP_TABLE_ELEMENTS(T)                                                              \
  template Buffer lookup_table_elements(const nd::ArrayView<std::uint8_t>&, const nd::ArrayView<T>&); \
  template Buffer lookup_table_elements(const nd::ArrayView<std::int8_t>&, const nd::ArrayView<T>&);
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_LOOKUP_TABLE_ELEMENTS)
#undef HALCYTE_LOOKUP_TABLE_ELEMENTS

Buffer calculate_low_level_table_lookup(TensorIndex input, TensorIndex table, TensorIndex output,
                                        std::optional<std::uint64_t> table_duplications, const TensorLookup& tensors,
                                        const Config& config) {
  switch (config.architecture_kind()) {
    case ArchitectureKind::Tavrin:
    case ArchitectureKind::TavrinB0: return first_generation_lookup(input, table, output, tensors);
    case ArchitectureKind::Ostraval:
      return second_generation_lookup(input, table, output, table_duplications, tensors, config);
    case ArchitectureKind::TavrinLike: break;
  }
  panic("not yet implemented: not implemented");
}

}  // namespace halcyte

namespace halcyte::arms {

Buffer Arm<OO::TableLookup>::calculate(const OO::TableLookup& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  const Tensor& output = tensors.try_get(op.output);
  using K = ElementKind;
  const K in = input.element_type.kind();
  if (in != K::Uint8 && in != K::Int8 && in != K::RawInt8 && in != K::RawUint8) panic("not implemented: TableLookup");
  // Every stored byte is a code, alignment padding included.
  const std::span<const std::uint8_t> codes = buffer_codes(input.buffer);
  const K out = output.element_type.kind();
  if (out == K::Int4 || out == K::RawInt4) panic("not implemented: TableLookup for i4 output");
  const Tensor& table = tensors.try_get(op.table);
  if (out == K::DoubleInt4) {
    const nd::ArrayView<di4> pairs = nd::same_width_view<di4>(table.aligned_array_view<std::int8_t>());
    if (codes.empty()) return Buffer::from_vec(std::vector<std::int8_t>{});
    return buffer_from_double_int4_lookup(codes, pairs, "TableLookup");
  }
  return visit_storage(output.element_type,
                       [&]<typename T>() { return lookup_codes(codes, table.aligned_array_view<T>(), "TableLookup"); });
}

Buffer Arm<OO::LowLevelTableLookup>::calculate(const OO::LowLevelTableLookup& op, const TensorLookup& tensors) {
  return calculate_low_level_table_lookup(op.input, op.table, op.output, op.table_duplications, tensors,
                                          global_config());
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// The bytes by which a result passes what `output` declares.
std::uint64_t past_output(const Tensor& output, std::uint64_t result) {
  const std::uint64_t declared = stored_size(output);
  return result > declared ? result - declared : 0;
}

// The second generation's fetched stream of `keys`, in bytes; 0 where the
// sequencer refuses them (its error comes with the call).
std::uint64_t fetched_bytes(const Tensor& keys) {
  try {
    return fetched_shape(lookup_sequencer(keys, lookup_fetch_size(global_config()))).size_in_bytes(keys.element_type);
  } catch (const Error&) {
    return 0;
  } catch (const Panic&) {
    return 0;
  }
}

}  // namespace

// Every stored byte of the input is a code, checked against the table and
// then looked up: the result holds an entry a code, whatever the output
// declares.
OperatorPlan Arm<OO::TableLookup>::plan(const OO::TableLookup& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || output == nullptr) return {};
  const std::uint64_t codes = stored_size(*input);
  const std::uint64_t width = output->element_type.kind() == ElementKind::DoubleInt4 ? 1 : bytes_per_element(*output);
  return {multiply_amounts({2, codes}), past_output(*output, multiply_amounts({codes, width}))};
}

// The first generation unlowers the table through a few copies of it and
// maps the input's aligned codes, copied a byte each; the second fetches the
// codes with their rows aligned to the fetch size, through a permuted copy
// of the table and the table's bytes, and expands the stream to the entries.
OperatorPlan Arm<OO::LowLevelTableLookup>::plan(const OO::LowLevelTableLookup& op, const TensorLookup& tensors) {
  constexpr std::uint64_t UNLOWERING_COPIES = 4;
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* table = find_tensor(tensors, op.table);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || table == nullptr || output == nullptr) return {};
  const std::uint64_t entries = tensor_elements(*table), width = bytes_per_element(*output);
  if (global_config().architecture_kind().is_ostraval()) {
    const std::uint64_t stream = fetched_bytes(*input);
    const std::uint64_t keys = stream / bytes_per_element(*input);
    const std::uint64_t result = multiply_amounts({keys, width});
    return {add_amounts({multiply_amounts({4, keys}), multiply_amounts({2, entries})}),
            add_amounts({multiply_amounts({2, stored_size(*table)}), stream, past_output(*output, result)})};
  }
  const std::uint64_t codes = tensor_elements(*input);
  const std::uint64_t result = multiply_amounts({codes, width});
  return {
      add_amounts({multiply_amounts({2, codes}), multiply_amounts({UNLOWERING_COPIES, entries})}),
      add_amounts({multiply_amounts({UNLOWERING_COPIES, stored_size(*table)}), codes, past_output(*output, result)})};
}

}  // namespace halcyte::arms
