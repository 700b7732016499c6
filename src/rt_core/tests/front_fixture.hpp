/*
 * Lets a test play the driver's part by hand: it takes a request from request_rx and answers with
 * an OutputEvent on output_tx, which the front end reads from output_rx. The graph describes a
 * single model whose tensor sizes match the default input buffers, and the text helpers turn
 * strings into buffers and back so that contents can be compared directly.
 */
#pragma once
// A session's queues without a driver: a task graph made by hand (inputs 1
// of 16 bytes and 2 of 3 bytes, output 7) and the channels the front ends
// take, with the driver's ends left to the test.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "async/executor.hpp"
#include "rt_common/tests/fake_ir.hpp"
#include "rt_core/session/session_front.hpp"

namespace halcyte::testing {

inline std::shared_ptr<TaskGraph> front_graph(std::optional<BatchConfig> batch = std::nullopt) {
  auto graph = std::make_shared<TaskGraph>();
  // TaskGraph::size_in_bytes goes through this pointer, so it must be set before a tensor's size
  // is asked for.
  graph->measures = std::make_shared<FakeMeasures>();
  // Four Float32 elements of 4 bytes make the 16 bytes that inputs() allocates by default.
  graph->tensor_metadata[1] = TensorInfo{ElementKind::Float32, unlabeled({4}), 4096};
  graph->tensor_metadata[2] = TensorInfo{ElementKind::Uint8, unlabeled({3}), 4096};
  graph->tensor_metadata[7] = TensorInfo{ElementKind::Uint8, unlabeled({8}), 4096};
  graph->model_inputs = {1, 2};
  graph->model_outputs = {7};
  // Bounds into the flat lists above, one entry more than there are models: inputs 0 up to 2 and
  // output 0 up to 1 belong to model 0.
  graph->input_offsets = {0, 2};
  graph->output_offsets = {0, 1};
  graph->number_of_models = 1;
  graph->models.resize(1);
  graph->models[0].inputs = {1, 2};
  graph->models[0].outputs = {7};
  graph->model_config.batch_config = batch;
  return graph;
}

// Copies exactly the string's characters, without a terminating zero, so text() gives back an
// equal string.
inline HostBuffer bytes(const std::string& text) {
  return HostBuffer::copy_from(std::as_bytes(std::span(text.data(), text.size())));
}

inline std::string text(const HostBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

// Allocates without writing contents; a test that compares bytes has to fill them first.
inline std::vector<HostBuffer> inputs(std::uint64_t first = 16, std::uint64_t second = 3) {
  std::vector<HostBuffer> out;
  out.push_back(HostBuffer::allocate(first));
  out.push_back(HostBuffer::allocate(second));
  return out;
}

inline std::vector<HostBuffer> buffers(std::vector<HostBuffer> a) { return a; }

inline OutputEvent output_event(HostBuffer tag, TensorBuffers outputs, bool has_more = false) {
  return OutputEvent{OutputEvent::Output{std::move(tag), std::move(outputs), has_more}};
}

inline TensorBuffers one_output(std::uint32_t tensor, const std::string& contents) {
  TensorBuffers out;
  out.emplace_back(tensor, bytes(contents));
  return out;
}

// The channels of one session, as the front ends and the driver see them.
struct FrontQueues {
  // Each tie fills both ends of one channel, which start out default-constructed. The shutdown
  // channel has room for one notice whatever capacities are passed.
  explicit FrontQueues(std::size_t request_capacity = 4, std::size_t output_capacity = 4) {
    std::tie(request_tx, request_rx) = channel<InferenceRequest>(request_capacity);
    std::tie(output_tx, output_rx) = channel<OutputEvent>(output_capacity);
    std::tie(shutdown_tx, shutdown_rx) = channel<ShutdownNotice>(1);
  }
  Sender<InferenceRequest> request_tx;
  Receiver<InferenceRequest> request_rx;
  Sender<OutputEvent> output_tx;
  Receiver<OutputEvent> output_rx;
  Sender<ShutdownNotice> shutdown_tx;
  Receiver<ShutdownNotice> shutdown_rx;
  std::shared_ptr<ShutdownSignal> signal = std::make_shared<ShutdownSignal>();
  SessionId sess_id = SessionId::random();
};

}  // namespace halcyte::testing
