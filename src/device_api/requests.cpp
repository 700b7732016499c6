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

namespace {

template <typename Batch>
std::string joined_debug(const Batch& batch) {
  std::string out;
  for (const auto& request : batch) out += request.debug();
  return out;
}

}  // namespace

std::string IoRequest::debug() const {
  struct Visitor {
    std::string operator()(const Read& read) const { return joined_debug(read.reads); }
    std::string operator()(const Write& write) const { return joined_debug(write.writes); }
    std::string operator()(const ReadV& read) const {
      return fmt::format("IoRequest::ReadV({:#x}, _, {}, ..)", read.src, read.tensors.debug());
    }
    std::string operator()(const WriteV& write) const {
      return fmt::format("IoRequest::WriteV(_, {:#x}, {}, ..)", write.dest, write.tensors.debug());
    }
    std::string operator()(const Follow&) const { return "IoRequest::Follow"; }
    std::string operator()(const Terminate&) const { return "IoRequest::Terminate(_)"; }
  };
  return std::visit(Visitor{}, message);
}

std::string wait_requests_debug(const std::vector<WaitRequest>& waits) {
  return debug_list(waits, [](const WaitRequest& wait) { return wait.debug(); });
}

}  // namespace halcyte
