#pragma once
// A session for one or more model files: the runtime it runs on (reused or
// created here), the registration with the driver, and the parts from which
// its front ends are built.
//
// Errors thrown: RtError.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

#include "rt_core/session/completion_queue.hpp"
#include "rt_core/session/runner.hpp"
#include "rt_core/session/runtime.hpp"
#include "rt_core/session/submitter.hpp"

namespace halcyte {

// The session's model configuration, and the runtime it is to run on.
struct SessionOptions : ModelConfig {
  SessionOptions() {
    request_queue_capacity = 16;
    queue_size = 16;
  }
  // A configuration to create the runtime from, nothing (the defaults), or a
  // runtime to reuse; a runtime created here is stored back. With
  // `single_thread`, a runtime created here uses the single-thread device
  // implementation.
  std::variant<std::monostate, RuntimeConfig, Runtime> runtime;
};

struct Session {
  Runtime runtime;
  Sender<InferenceRequest> request_tx;
  Sender<OutputEvent> output_tx;
  Receiver<OutputEvent> output_rx;
  RegisteredSession registered;

  // The front ends of model `model_index`, built from copies of the parts.
  // The runner starts its receiving task on the calling thread's executor.
  std::unique_ptr<Runner> runner(std::uint64_t model_index = 0) const;
  Submitter submitter(std::uint64_t model_index = 0) const;
  CompletionQueue completion_queue(std::uint64_t model_index = 0) const;
};

// Gets the runtime, reads the model files on the blocking pool, and
// registers a session for them. A capacity or batch size of 0 is refused
// before anything is read. `services` go to a runtime created here.
Task<Session> create_runtime_and_session(std::vector<std::filesystem::path> paths, SessionOptions& options,
                                         std::optional<DriverServices> services = std::nullopt);

}  // namespace halcyte
