/*
 * Builds a runtime from a configuration and optional services, and carries session registrations
 * to its driver. Services are completed before validation, because the versions to be checked are
 * asked of them. The driver then starts on the receiving end of the command channel, while the
 * Runtime keeps the sender for `register_session` and `shutdown`. Each registration makes its own
 * request channel and oneshot reply.
 */
#include "rt_core/session/runtime.hpp"

#include "base/host_memory.hpp"
#include "rt_core/driver/device_select.hpp"
#include "rt_core/session/config_check.hpp"

namespace halcyte {

namespace {

// The caller's services, or this build's; the devices' opener and a
// compiler that is missing are filled in either way.
DriverServices complete_services(std::optional<DriverServices> given, const RuntimeConfig& config,
                                 DriverFlavor flavor) {
  DriverServices services;
  // Given services are taken as a whole, not merged with the defaults: apart from the opener and
  // the compiler handled below, what the caller left empty stays empty.
  if (given) {
    services = std::move(*given);
  } else {
    services = default_driver_services(config);
    services.check_device_versions = [](const Device& device) { check_device_versions(device.info()); };
  }
  if (!services.open_devices) {
    DeviceOpener opener = flavor == DriverFlavor::Async ? async_device_opener() : single_thread_device_opener();
    services.open_devices = [opener](const RuntimeConfig& c) { return open_devices(c, opener); };
  }
  // The two work as a pair, so a caller's `compile` is replaced as well when `program_of` is
  // missing. The error is thrown when something is compiled, not while the runtime is being
  // created.
  if (!services.compile || !services.program_of) {
    services.compile = [](const CompileSettings&, std::span<const ModelSource>) -> CompiledModels {
      throw Error("no decoder for the compiler's executables is built in");
    };
  }
  return services;
}

VersionSources versions_of(const DriverServices& services) {
  // The lambda holds its own copy of `hal_versions`, so it does not depend on `services`, which is
  // moved into the driver later. It reports the first entry, so the list must not be empty.
  return {services.hal_type, [hal_versions = services.hal_versions] { return hal_versions()[0]; },
          services.compiler_version};
}

}  // namespace

Runtime create_runtime(RuntimeConfig config, std::optional<DriverServices> given, DriverFlavor flavor) {
  fit_allocator_to_address_space();
  assign_default_name(config);
  DriverServices services = complete_services(std::move(given), config, flavor);
  // Has to come before `services` is moved away and while a bad setting can still be refused
  // without a driver having been started.
  validate_runtime_config(config, versions_of(services));
  warn_deprecated_envs();
  auto shared = std::make_shared<const RuntimeConfig>(std::move(config));
  // The channel's capacity comes from the validated configuration.
  auto [command_tx, command_rx] = channel<DriverCommand>(shared->command_queue_capacity);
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
  // Read the capacity before the move of `model_config` below. The receiver travels with the
  // command, and the sender stays in this frame until the registration succeeds.
  auto [request_tx, request_rx] = channel<InferenceRequest>(model_config.request_queue_capacity);
  DriverCommand command{DriverCommand::RegisterSession{
      RegistrationRequest{std::move(model_config), std::move(models), sess_id},
      RegistrationReplyPart{command_tx_, std::move(request_rx), std::move(output_tx), std::move(reply_tx)}}};
  if (!co_await command_tx_.send(std::move(command))) throw RtError::plain(RtError::Kind::RuntimeTerminated);
  std::optional<RegistrationReply> reply = co_await reply_rx.recv();
  if (!reply) throw RtError::plain(RtError::Kind::RuntimeTerminated);
  // An error reply is rethrown in the caller's task; `request_tx` is then destroyed with the
  // frame, so no sender is handed out for a refused session.
  if (auto* error = std::get_if<RtError>(&*reply)) throw std::move(*error);
  co_return Registration{std::move(request_tx), std::get<RegisteredSession>(std::move(*reply))};
}

Task<void> Runtime::shutdown() const { return shutdown_driver(command_tx_, driver_); }

}  // namespace halcyte
