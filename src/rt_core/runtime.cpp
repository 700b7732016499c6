#include "rt_core/runtime.hpp"

#include "rt_core/config_check.hpp"
#include "rt_core/device_select.hpp"

namespace halcyte {

Runtime create_runtime(RuntimeConfig config, DriverServices services, DriverFlavor flavor,
                       const VersionSources& versions) {
  assign_default_name(config);
  validate_runtime_config(config, versions);
  warn_deprecated_envs();
  auto shared = std::make_shared<const RuntimeConfig>(std::move(config));
  auto [command_tx, command_rx] = channel<DriverCommand>(shared->command_queue_capacity);
  if (!services.open_devices) {
    DeviceOpener opener = flavor == DriverFlavor::Async ? async_device_opener() : single_thread_device_opener();
    services.open_devices = [opener](const RuntimeConfig& c) { return open_devices(c, opener); };
  }
  if (!services.compiler_version) services.compiler_version = versions.compiler_version;
  try {
    Driver driver = bootstrap_coordinator(shared, std::move(command_rx), std::move(services), flavor);
    return Runtime(std::move(shared), std::move(command_tx), std::move(driver));
  } catch (const DriverError& error) {
    throw RtError::from_driver(error);
  }
}

Task<Registration> Runtime::register_session(ModelConfig model_config, std::vector<ModelSource> models,
                                             SessionId sess_id, Sender<OutputEvent> output_tx) const {
  auto [reply_tx, reply_rx] = oneshot<RegistrationReply>();
  auto [request_tx, request_rx] = channel<InferenceRequest>(model_config.request_queue_capacity);
  DriverCommand command{DriverCommand::RegisterSession{
      RegistrationRequest{std::move(model_config), std::move(models), sess_id},
      RegistrationReplyPart{command_tx_, std::move(request_rx), std::move(output_tx), std::move(reply_tx)}}};
  if (!co_await command_tx_.send(std::move(command))) throw RtError::plain(RtError::Kind::RuntimeTerminated);
  std::optional<RegistrationReply> reply = co_await reply_rx.recv();
  if (!reply) throw RtError::plain(RtError::Kind::RuntimeTerminated);
  if (auto* error = std::get_if<RtError>(&*reply)) throw std::move(*error);
  co_return Registration{std::move(request_tx), std::get<RegisteredSession>(std::move(*reply))};
}

Task<void> Runtime::shutdown() const { return shutdown_driver(command_tx_, driver_); }

}  // namespace halcyte
