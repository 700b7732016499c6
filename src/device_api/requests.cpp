#include "device_api/requests.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace halcyte {

std::string IoBatchArray::debug() const { return debug_tuple("IoBatchArray", {debug_list(*this)}); }

std::string_view tensor_location_text(TensorLocation location) {
  return location == TensorLocation::HostDram ? "HostDram" : "NpuDram";
}

std::string TensorsReady::debug() const {
  return DebugRecord("TensorsReady")
      .field("location", std::string(tensor_location_text(location)))
      .field("tensors", tensors.debug())
      .finish();
}

std::string IoReadRequest::debug() const {
  return DebugRecord("IoReadRequest")
      .field("src", fmt::format("{:#x}", src))
      .field("dest", fmt::format("{} ({} B)", static_cast<const void*>(dest), size))
      .field("tensor_idx", fmt::format("{}", tensor_idx))
      .field("aligned_size", fmt::format("{} B", aligned_size))
      .field("loadable", debug_bool(loadable))
      .finish();
}

std::string IoWriteRequest::debug() const {
  return DebugRecord("IoWriteRequest")
      .field("src", fmt::format("Tensor({}) ({} B)", tensor_idx, src.size()))
      .field("dest", fmt::format("{:#x}", dest))
      .finish();
}

std::string WaitRequest::debug() const {
  return DebugRecord("WaitRequest")
      .field("addr", fmt::format("{}", addr))
      .field("index", fmt::format("{}", index))
      .field("buf_with_aligned_size", buf_with_aligned_size ? fmt::format("({} B, {} B)", buf_with_aligned_size->size,
                                                                          buf_with_aligned_size->aligned_size)
                                                            : std::string("None"))
      .finish();
}

}  // namespace halcyte
