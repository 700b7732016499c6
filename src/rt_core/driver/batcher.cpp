/*
 * Groups requests into batches and cuts the results apart again. push collects under the model's
 * entry and returns First with a generation, which can later be given to flush_expired; push,
 * flush_expired and take_pending raise that generation when they empty a batch, so an old number
 * no longer matches. push and flush_expired both build through make_batch, which puts request j
 * into slot j, and split_outputs relies on the same order for the tags. Nothing here locks, so
 * calls on one batcher must not overlap.
 */
#include "rt_core/driver/batcher.hpp"

#include <algorithm>
#include <cstring>
#include <deque>

#include "base/panic.hpp"
#include "rt_core/common/runtime_error.hpp"
#include "rt_core/graph/host_buffers.hpp"
#include "rt_core/graph/task_graph.hpp"

namespace halcyte {
namespace {

[[noreturn]] void unwrap_none() { panic("called `Option::unwrap()` on a `None` value"); }

}  // namespace

void check_batch_size(const std::optional<BatchConfig>& config, const TaskGraph& graph) {
  if (!config) return;
  std::uint64_t batch = config->batch_size;
  auto check_tensor = [&](std::uint32_t tensor, std::string_view role) {
    auto meta = graph.tensor_metadata.find(tensor);
    // A tensor without metadata has no size to test and is passed over.
    if (meta == graph.tensor_metadata.end()) return;
    std::uint64_t size = graph.size_in_bytes(tensor);
    // Zero is tested first because the modulo would divide by it. With batch 4, a tensor of 4096
    // bytes passes (1024 each) and one of 4098 fails on the remainder; an empty tensor leaves no
    // remainder and fails only because 0 < 4.
    if (batch == 0 || size % batch != 0 || size < batch)
      throw RtError::with_text(
          RtError::Kind::BatchConfigParseError,
          fmt::format("batch_size {} does not divide the {} tensor {} of {} bytes", batch, role, tensor, size));
  };
  for (std::uint32_t tensor : graph.model_inputs) check_tensor(tensor, "input");
  for (std::uint32_t tensor : graph.model_outputs) check_tensor(tensor, "output");
}

std::optional<DynamicBatcher> DynamicBatcher::create(const std::optional<BatchConfig>& config, const TaskGraph& graph) {
  if (!config) return std::nullopt;
  DynamicBatcher batcher;
  for (std::uint64_t i = 0; i < graph.number_of_models; ++i) {
    // The offsets need one entry more than there are models: with {0, 2, 5}, model 1 takes
    // model_inputs 2 to 4.
    if (i + 1 >= graph.input_offsets.size())
      panic(fmt::format("index out of bounds: the len is {} but the index is {}", graph.input_offsets.size(), i + 1));
    std::uint64_t begin = graph.input_offsets[i];
    std::uint64_t end = graph.input_offsets[i + 1];
    if (begin > end) panic(fmt::format("slice index starts at {} but ends at {}", begin, end));
    if (end > graph.model_inputs.size())
      panic(fmt::format("range end index {} out of range for slice of length {}", end, graph.model_inputs.size()));
    auto& layout = batcher.input_layouts_[i];
    for (std::uint64_t k = begin; k < end; ++k) {
      std::uint32_t tensor = graph.model_inputs[k];
      layout.emplace_back(graph.size_in_bytes(tensor), tensor);
    }
    // operator[] creates the empty entry; entry() only looks up and panics for a model index that
    // this loop did not create.
    batcher.pending_[i];
  }
  batcher.batch_size_ = config->batch_size;
  batcher.batch_timeout_ = config->batch_timeout;
  return batcher;
}

DynamicBatcher::PendingBatch& DynamicBatcher::entry(std::uint64_t model_index) {
  auto found = pending_.find(model_index);
  if (found == pending_.end()) unwrap_none();
  return found->second;
}

PushOutcome DynamicBatcher::push(InferenceRequest request) {
  std::uint64_t model_index = request.model_index;
  PendingBatch& batch = entry(model_index);
  batch.requests.push_back(std::move(request));
  std::uint64_t n = batch.requests.size();
  // This test comes before the one for First, so with a batch size of 1 each request leaves at
  // once as Full.
  if (n == batch_size_) {
    std::vector<InferenceRequest> requests = std::move(batch.requests);
    batch.requests.clear();
    // With a batch size of 4, the first request returns First with generation 0 and the fourth
    // raises it to 1. A later flush_expired for generation 0 finds no match and leaves the newer
    // requests waiting.
    ++batch.generation;
    std::optional<BatchedRequest> made = make_batch(model_index, std::move(requests));
    if (!made) unwrap_none();
    return {PushOutcome::Full{std::move(*made)}};
  }
  if (n == 1) return {PushOutcome::First{model_index, batch.generation}};
  return {PushOutcome::Pending{}};
}

std::optional<BatchedRequest> DynamicBatcher::flush_expired(std::uint64_t model_index, std::uint64_t generation) {
  PendingBatch& batch = entry(model_index);
  if (batch.generation != generation) return std::nullopt;
  ++batch.generation;
  std::vector<InferenceRequest> requests = std::move(batch.requests);
  batch.requests.clear();
  return make_batch(model_index, std::move(requests));
}

std::vector<InferenceRequest> DynamicBatcher::take_pending() {
  std::vector<InferenceRequest> taken;
  for (auto& [model_index, batch] : pending_) {
    // An empty batch can keep its generation, since no First has been returned for that number
    // yet.
    if (batch.requests.empty()) continue;
    ++batch.generation;
    for (InferenceRequest& request : batch.requests) taken.push_back(std::move(request));
    batch.requests.clear();
  }
  return taken;
}

std::optional<BatchedRequest> DynamicBatcher::make_batch(std::uint64_t model_index,
                                                         std::vector<InferenceRequest> requests) {
  if (requests.empty()) return std::nullopt;
  auto layout = input_layouts_.find(model_index);
  if (layout == input_layouts_.end()) unwrap_none();
  // The map is ordered by tensor, so the batched inputs come out in ascending tensor order
  // whatever order the requests used.
  std::map<std::uint32_t, HostBuffer> buffers = allocate_input_buffers(layout->second);
  BatchedRequest batch;
  batch.model_index = model_index;
  for (std::size_t j = 0; j < requests.size(); ++j) {
    InferenceRequest& request = requests[j];
    for (auto& [tensor, buffer] : request.inputs) {
      auto target = buffers.find(tensor);
      if (target == buffers.end()) unwrap_none();
      std::uint64_t len = buffer.size();
      // The front ends size every input to 1/batch_size of the batched one;
      // a request that breaks this must not write past the batched buffer.
      check((j + 1) * len <= target->second.size(), "request input fits in the batched buffer");
      // With inputs of 1024 bytes, request 2 fills bytes 2048 to 3071. A flushed batch with fewer
      // requests leaves the bytes behind its last slot as allocate_input_buffers delivered them.
      if (len) std::memcpy(target->second.data() + j * len, buffer.data(), len);
    }
    batch.tags.push_back(std::move(request.tag));
    batch.output_txs.push_back(std::move(request.output_tx));
    batch.output_filters.push_back(std::move(request.output_filter));
  }
  for (auto& [tensor, buffer] : buffers) batch.inputs.emplace_back(tensor, std::move(buffer));
  return batch;
}

std::vector<RequestOutputs> split_outputs(std::optional<std::uint64_t> batch_size, RunOutputs outputs,
                                          const std::vector<std::optional<std::vector<std::uint32_t>>>& filters) {
  check_eq(outputs.tags.size(), filters.size());
  std::vector<RequestOutputs> records;
  if (!batch_size) {
    check_eq(outputs.tags.size(), std::size_t{1});
    records.push_back({std::move(outputs.tags.front()), std::move(outputs.outputs), outputs.has_more});
    return records;
  }
  std::deque<std::pair<std::uint32_t, std::deque<HostBuffer>>> parts;
  for (auto& [tensor, buffer] : outputs.outputs) parts.emplace_back(tensor, host_buffer_chunks(buffer, *batch_size));
  outputs.outputs.clear();
  for (std::size_t j = 0; j < outputs.tags.size(); ++j) {
    RequestOutputs record{std::move(outputs.tags[j]), {}, outputs.has_more};
    for (auto& [tensor, queue] : parts) {
      if (queue.empty()) unwrap_none();
      HostBuffer part = std::move(queue.front());
      // The part is taken off before the filter is consulted: a tensor that request j does not
      // want must still use up its part, or request j + 1 would get the data of request j. A
      // missing filter keeps all outputs, an empty one none.
      queue.pop_front();
      const auto& filter = filters[j];
      if (filter && std::find(filter->begin(), filter->end(), tensor) == filter->end()) continue;
      record.outputs.emplace_back(tensor, std::move(part));
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace halcyte
