// libFuzzer target: any byte string as an IR container. The kind tag picks
// the record the payload is read as, or the whole decoder with the text forms
// of an executable it gives; every input must decode or fail with an error.
// Built when the project is configured with clang.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "npu_ir/aten_operator.hpp"
#include "npu_ir/command_records.hpp"
#include "npu_ir/container.hpp"
#include "npu_ir/decoder.hpp"
#include "npu_ir/kernel_records.hpp"
#include "npu_ir/pass_records.hpp"
#include "npu_ir/primitive_operator.hpp"
#include "npu_ir/tu_records.hpp"
#include "npu_ir/wire_common.hpp"

namespace {

template <typename T>
void decode_as(const halcyte::BinaryHeader& header) {
  (void)halcyte::decode_checked_payload<T>(header);
}

// As an executable: the tag is set to "enf", so the model loaders stay out.
void decode_executable(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> container(bytes.begin(), bytes.end());
  const auto tag = halcyte::binary_kind_tag("enf");
  std::copy(tag.begin(), tag.end(), container.begin());
  const halcyte::DecodedIr decoded = halcyte::decode_ir_binary(container);
  if (const auto* exe = std::get_if<halcyte::Executable>(&decoded.ir)) {
    for (const auto& [index, tensor] : exe->low_level_ir.tensors.inner) (void)halcyte::display(tensor);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halcyte;
  try {
    const auto header = parse_binary_header(std::span<const std::uint8_t>(data, size));
    switch (header.kind[0] % 10) {
      case 0: decode_as<TensorUnit>(header); break;
      case 1: decode_as<PassOps>(header); break;
      case 2: decode_as<VectorOps>(header); break;
      case 3: decode_as<std::vector<AtenOperator>>(header); break;
      case 4: decode_as<std::vector<PrimitiveOperator>>(header); break;
      case 5: decode_as<Command>(header); break;
      case 6: decode_as<TavrinCommandKind>(header); break;
      case 7: decode_as<TensorMap>(header); break;
      case 8: decode_as<TuContraction>(header); break;
      default: decode_executable(std::span<const std::uint8_t>(data, size)); break;
    }
  } catch (const Error&) {
  }
  return 0;
}
