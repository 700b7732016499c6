#pragma once
// What the session's front ends (runner, submitter, completion queue) share:
// the expected byte sizes of a model's inputs, the check of a request's
// inputs against them, and the closing of one model of a session.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "device_api/host_buffer.hpp"
#include "rt_common/metadata.hpp"
#include "rt_core/common/session_records.hpp"
#include "rt_core/driver/driver_records.hpp"
#include "rt_core/graph/task_graph.hpp"

namespace halcyte {

// (expected size in bytes, tensor index), in the model's input order.
using InputSizes = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// The inputs of model `model_index`, each sized by its shape and element
// type, divided by the batch size when the session batches. Broken
// invariants (a model or range outside the graph, a missing tensor) panic.
InputSizes model_input_sizes(const TaskGraph& graph, std::uint64_t model_index);

// A copy of the model's metadata; panics for an index outside the graph.
ModelMetadata model_metadata(const TaskGraph& graph, std::uint64_t model_index);

// Pairs the inputs with their tensors, moving the buffers. A count or a
// length that differs throws RtError BadInputTensorSize (with
// `log_mismatch`, a differing length is logged at INFO first).
TensorBuffers check_input_sizes(std::vector<HostBuffer> inputs, const InputSizes& sizes, bool log_mismatch);

inline constexpr std::chrono::seconds CLOSE_WAIT = std::chrono::seconds(3);

// Counts one model of the session closed, then waits at most CLOSE_WAIT for
// the session's end; true when it came in time.
Task<bool> close_session_model(Sender<ShutdownNotice> sched_shutdown_tx,
                               std::shared_ptr<const ShutdownSignal> terminated_signal);

}  // namespace halcyte
