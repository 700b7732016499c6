#pragma once
// Debug forms of tensors and the text form of a pass-op program's input
// types.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "npu_ir_common/tensor.hpp"

namespace halcyte {

// "Tensor { shape: <debug>, element_type: <debug>, buffer: <debug>, name:
// "<escaped>", source: Unknown, buffer_type: None }" (a buffer type prints
// as "Some(Sram)"; a buffer of size 0 as "empty").
std::string debug(const Tensor& tensor);
// "Some { tensor_uids: {..} }", "None" or "Unknown".
std::string debug(const TensorSource& source);

// The input types of a pass-op program joined by `separator`: 0 is "Int32",
// any other value "Float32".
std::string input_types_text(std::span<const std::uint8_t> input_types, std::string_view separator);

}  // namespace halcyte
