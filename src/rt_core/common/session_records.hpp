#pragma once
// The records that cross between a session's front ends and the driver: the
// model configuration a registration carries, its batching configuration,
// the session id, the request a front end queues, the batched request a run
// executes and the output event a run sends back.

#include <yaml-cpp/yaml.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "compiler/protocol.hpp"
#include "device_api/host_buffer.hpp"
#include "rt_core/common/runtime_error.hpp"

namespace halcyte {

struct BatchConfig {
  std::uint64_t batch_size = 1;
  // Absent: a batch runs only when it is full.
  std::optional<std::chrono::nanoseconds> batch_timeout;
};

struct ModelConfig {
  std::optional<CompileOptions> compiler_options;
  std::optional<BatchConfig> batch_config;
  std::optional<YAML::Node> compiler_config;
  std::uint64_t request_queue_capacity = 0;
  std::uint64_t queue_size = 0;
  std::uint64_t worker_num = 1;
  std::optional<std::filesystem::path> dot_graph_path;
  // Handed to the compiler bridge unchanged.
  std::optional<std::filesystem::path> extra_path;
  // The device implementation the session options chose; the driver does not read it.
  bool single_thread = false;
};

// A random version-4 identifier; "Sess-" and its first eight hex digits.
class SessionId {
 public:
  SessionId() = default;
  static SessionId random();
  static SessionId from_bytes(std::array<std::uint8_t, 16> bytes) { return SessionId(bytes); }

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // "Sess-1a2b3c4d".
  std::string text() const;
  // The whole lower-case hyphenated identifier.
  std::string uuid_text() const;
  bool operator==(const SessionId&) const = default;

 private:
  explicit SessionId(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, 16> bytes_{};
};

struct SessionIdHash {
  std::size_t operator()(const SessionId& id) const noexcept;
};

using TensorBuffers = std::vector<std::pair<std::uint32_t, HostBuffer>>;

struct OutputEvent {
  struct Output {
    HostBuffer tag;
    TensorBuffers outputs;
    bool has_more = false;
  };
  // A failed request; the tag lets the front end answer that request's caller.
  struct Error {
    HostBuffer tag;
    DriverError error;
  };
  std::variant<Output, Error> event;
};

struct InferenceRequest {
  HostBuffer tag;
  TensorBuffers inputs;
  Sender<OutputEvent> output_tx;
  std::optional<std::vector<std::uint32_t>> output_filter;
  std::uint64_t model_index = 0;
};

struct BatchedRequest {
  std::vector<HostBuffer> tags;
  TensorBuffers inputs;
  std::vector<Sender<OutputEvent>> output_txs;
  std::vector<std::optional<std::vector<std::uint32_t>>> output_filters;
  std::uint64_t model_index = 0;

  // A batch of one.
  static BatchedRequest single(InferenceRequest request);
};

}  // namespace halcyte
