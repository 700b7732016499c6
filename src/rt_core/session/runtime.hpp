#pragma once
// The runtime handle and its creation: the checked configuration, shared
// read-only, the bounded command queue into the driver, and the driver.
// Copies share all three; the queue stays open while any copy lives.
//
// Errors thrown: RtError.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "rt_common/model.hpp"
#include "rt_common/runtime_config.hpp"
#include "rt_core/driver/driver.hpp"

namespace halcyte {

// What a registration gives back: the session's request queue and the
// driver's handle of the session.
struct Registration {
  Sender<InferenceRequest> request_tx;
  RegisteredSession session;
};

class Runtime {
 public:
  Runtime(std::shared_ptr<const RuntimeConfig> config, Sender<DriverCommand> command_tx, Driver driver)
      : config_(std::move(config)), command_tx_(std::move(command_tx)), driver_(std::move(driver)) {}

  const std::shared_ptr<const RuntimeConfig>& config() const { return config_; }
  const Sender<DriverCommand>& command_tx() const { return command_tx_; }
  const Driver& driver() const { return driver_; }

  // Asks the driver to register a session for `models`. Throws
  // RuntimeTerminated when the driver has ended or ends before answering,
  // else the driver's answer.
  Task<Registration> register_session(ModelConfig model_config, std::vector<ModelSource> models, SessionId sess_id,
                                      Sender<OutputEvent> output_tx) const;

  // Asks the driver to stop and waits at most 3 seconds for it.
  Task<void> shutdown() const;

 private:
  std::shared_ptr<const RuntimeConfig> config_;
  Sender<DriverCommand> command_tx_;
  Driver driver_;
};

// Names, validates and shares the configuration, opens the command queue and
// bootstraps the driver; runs on an executor unless `use_dedicated_thread`
// is set. Without services, this build's (`default_driver_services` and the
// device checks); the devices are opened with the implementation `flavor`
// names unless the services open them. The version checks ask the
// services' HAL and bridge.
Runtime create_runtime(RuntimeConfig config, std::optional<DriverServices> services = std::nullopt,
                       DriverFlavor flavor = DriverFlavor::Async);

}  // namespace halcyte
