/*
 * Derives from the task graph what one request to a model must supply, and holds requests to it. A
 * front end computes the sizes once with `model_input_sizes` and passes them to
 * `check_input_sizes` for each request, which turns plain buffers into buffers paired with tensor
 * indices. Graph errors panic, while a caller's wrong input throws.
 */
#include "rt_core/session/session_front.hpp"

#include <fmt/format.h>

#include "base/panic.hpp"
#include "tracing/log.hpp"

namespace halcyte {

InputSizes model_input_sizes(const TaskGraph& graph, std::uint64_t model_index) {
  const std::vector<std::uint64_t>& offsets = graph.input_offsets;
  check_index(model_index, offsets.size());
  // The offsets have one entry more than there are models. With offsets {0, 2, 3}, model 0 owns
  // inputs 0 and 1, and model 1 owns input 2.
  check_index(model_index + 1, offsets.size());
  const std::uint64_t first = offsets[model_index];
  const std::uint64_t last = offsets[model_index + 1];
  if (first > last) panic(fmt::format("slice index starts at {} but ends at {}", first, last));
  if (last > graph.model_inputs.size())
    panic(fmt::format("range end index {} out of range for slice of length {}", last, graph.model_inputs.size()));
  // A batched graph's tensors span the whole batch: a 64-byte tensor with a batch size of 4 makes
  // 16 bytes the expected size per request.
  std::uint64_t divisor = 1;
  if (graph.model_config.batch_config) {
    divisor = graph.model_config.batch_config->batch_size;
    // Session creation refuses a batch size of 0.
    check(divisor > 0, "batch_size > 0");
  }
  InputSizes sizes;
  for (std::uint64_t i = first; i < last; ++i) {
    const std::uint32_t tensor = graph.model_inputs[i];
    sizes.emplace_back(graph.size_in_bytes(tensor) / divisor, tensor);
  }
  return sizes;
}

ModelMetadata model_metadata(const TaskGraph& graph, std::uint64_t model_index) {
  check_index(model_index, graph.models.size());
  return graph.models[model_index];
}

TensorBuffers check_input_sizes(std::vector<HostBuffer> inputs, const InputSizes& sizes, bool log_mismatch) {
  // Comparing the counts first keeps `sizes[i]` in range below.
  if (inputs.size() != sizes.size()) throw RtError::plain(RtError::Kind::BadInputTensorSize);
  TensorBuffers accepted;
  accepted.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto [expected, tensor] = sizes[i];
    if (inputs[i].size() != expected) {
      if (log_mismatch)
        HALCYTE_INFO("halcyte_rt_core::session::submitter", "buffer len is: {}, and tensor meta buffer size is: {}",
                     inputs[i].size(), expected);
      throw RtError::plain(RtError::Kind::BadInputTensorSize);
    }
    accepted.emplace_back(tensor, std::move(inputs[i]));
  }
  return accepted;
}

Task<bool> close_session_model(Sender<ShutdownNotice> sched_shutdown_tx,
                               std::shared_ptr<const ShutdownSignal> terminated_signal) {
  // The notice goes out before the wait, since the session's end may depend on it.
  co_await send_shutdown_notice(std::move(sched_shutdown_tx), NOTICE_MODEL_CLOSED);
  co_return co_await terminated_signal->wait_for(CLOSE_WAIT);
}

}  // namespace halcyte
