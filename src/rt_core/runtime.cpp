/*
 * Starts a runtime and registers sessions with its driver by message passing. `create_runtime`
 * settles the configuration, fills in the services the caller left out and starts the driver on
 * the receiving end of a command channel whose sender the Runtime keeps. `register_session` sends
 * a command down that channel and waits on a oneshot reply, so the caller gets the request sender
 * only once the driver has answered with a registered session. A DriverError during start-up
 * leaves as an RtError.
 */
#include "rt_core/runtime.hpp"

#include "rt_core/config_check.hpp"
#include "rt_core/device_select.hpp"

namespace halcyte {

namespace {

// The caller's services, the rest from this build.
DriverServices complete_services(DriverServices given, const RuntimeConfig& config, DriverFlavor flavor,
                                 const VersionSources& versions) {
  DriverServices services = default_driver_services(config);
  // The gaps are filled in `given`, not in `services`, so these three replace the defaults in the
  // `keep` calls below just as a caller's own would.
  if (!given.open_devices) {
    DeviceOpener opener = flavor == DriverFlavor::Async ? async_device_opener() : single_thread_device_opener();
    given.open_devices = [opener](const RuntimeConfig& c) { return open_devices(c, opener); };
  }
  if (!given.compiler_version) given.compiler_version = versions.compiler_version;
  if (!given.check_device_versions)
    given.check_device_versions = [](const Device& device) { check_device_versions(device.info()); };
  // Overwrites a default only with a service that is set; an empty one leaves the default
  // standing.
  auto keep = [](auto& mine, auto& theirs) {
    if (theirs) mine = std::move(theirs);
  };
  keep(services.open_devices, given.open_devices);
  keep(services.compiler_version, given.compiler_version);
  keep(services.compile, given.compile);
  keep(services.program_of, given.program_of);
  keep(services.hal_type, given.hal_type);
  keep(services.hal_versions, given.hal_versions);
  keep(services.check_device_versions, given.check_device_versions);
  keep(services.get_device, given.get_device);
  keep(services.firmware_version, given.firmware_version);
  return services;
}

}  // namespace

Runtime create_runtime(RuntimeConfig config, DriverServices services, DriverFlavor flavor,
                       const VersionSources& versions) {
  // The name has to be set while the configuration is still mutable; from `shared` on it is const.
  assign_default_name(config);
  validate_runtime_config(config, versions);
  warn_deprecated_envs();
  auto shared = std::make_shared<const RuntimeConfig>(std::move(config));
  auto [command_tx, command_rx] = channel<DriverCommand>(shared->command_queue_capacity);
  try {
    Driver driver = bootstrap_coordinator(shared, std::move(command_rx),
                                          complete_services(std::move(services), *shared, flavor, versions), flavor);
    return Runtime(std::move(shared), std::move(command_tx), std::move(driver));
  } catch (const DriverError& error) {
    throw RtError::from_driver(error);
  }
}

Task<Registration> Runtime::register_session(ModelConfig model_config, std::vector<ModelSource> models,
                                             SessionId sess_id, Sender<OutputEvent> output_tx) const {
  auto [reply_tx, reply_rx] = oneshot<RegistrationReply>();
  // The capacity is read here because `model_config` is moved into the command just below.
  auto [request_tx, request_rx] = channel<InferenceRequest>(model_config.request_queue_capacity);
  DriverCommand command{DriverCommand::RegisterSession{
      RegistrationRequest{std::move(model_config), std::move(models), sess_id},
      RegistrationReplyPart{command_tx_, std::move(request_rx), std::move(output_tx), std::move(reply_tx)}}};
  // A failed send means the driver no longer takes commands. A reply channel that ends without a
  // value, checked next, means the command was dropped unanswered; callers see the same
  // RuntimeTerminated for both.
  if (!co_await command_tx_.send(std::move(command))) throw RtError::plain(RtError::Kind::RuntimeTerminated);
  std::optional<RegistrationReply> reply = co_await reply_rx.recv();
  if (!reply) throw RtError::plain(RtError::Kind::RuntimeTerminated);
  if (auto* error = std::get_if<RtError>(&*reply)) throw std::move(*error);
  co_return Registration{std::move(request_tx), std::get<RegisteredSession>(std::move(*reply))};
}

Task<void> Runtime::shutdown() const { return shutdown_driver(command_tx_, driver_); }

}  // namespace halcyte
