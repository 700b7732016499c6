// Until the task graph's sources land with the driver.
#include "rt_core/task_graph.hpp"

namespace halcyte {

std::uint64_t TaskGraph::size_in_bytes(std::uint32_t tensor) const {
  const TensorInfo& info = tensor_metadata.at(tensor);
  return measures->size_in_bytes(info.shape, info.element_type);
}

}  // namespace halcyte
