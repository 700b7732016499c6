/*
 * Builds one-line text for tensors and their sources by joining the debug text of each part, and
 * names a program's input types.
 */
#include "npu_ir_common/tensor_debug.hpp"

#include <variant>
#include <vector>

#include "base/text.hpp"

namespace halcyte {

namespace {

// The enum value indexes the table directly, so the names must stay in enumerator order. The
// assertion catches a wrong count but not a wrong order.
std::string_view buffer_type_variant(BufferType type) {
  constexpr std::string_view NAMES[] = {"Dram", "Tcm", "Sram", "Trf", "Vrf", "Acc", "VAcc"};
  static_assert(std::size(NAMES) == BUFFER_TYPE_COUNT);
  return NAMES[static_cast<std::size_t>(type)];
}

}  // namespace

std::string debug(const TensorSource& source) {
  // std::get below throws unless the variant holds Some, so the alternatives without uids return
  // first.
  if (std::holds_alternative<TensorSource::None>(source.value)) return "None";
  if (std::holds_alternative<TensorSource::Unknown>(source.value)) return "Unknown";
  std::vector<std::string> uids;
  for (const TensorUid& uid : std::get<TensorSource::Some>(source.value).tensor_uids) uids.push_back(debug(uid));
  return "Some { tensor_uids: " + debug_delimited("{", "}", uids) + " }";
}

std::string debug(const Tensor& tensor) {
  std::string out = "Tensor { shape: " + debug(tensor.shape) + ", element_type: " + debug(tensor.element_type) +
                    ", buffer: " + tensor.buffer.debug_text() + ", name: " + debug_str(tensor.name) +
                    ", source: " + debug(tensor.source) + ", buffer_type: ";
  if (tensor.buffer_type)
    out += "Some(" + std::string(buffer_type_variant(*tensor.buffer_type)) + ")";
  else
    out += "None";
  return out + " }";
}

std::string input_types_text(std::span<const std::uint8_t> input_types, std::string_view separator) {
  std::string out;
  // Codes 0, 1 with separator "/" give "Int32/Float32"; an empty span gives an empty string.
  for (std::size_t i = 0; i < input_types.size(); ++i) {
    if (i != 0) out += separator;
    out += input_types[i] == 0 ? "Int32" : "Float32";
  }
  return out;
}

}  // namespace halcyte
