/*
 * Builds a session in a fixed order: the options are checked, a runtime is reused or created, the
 * model files are read, and the driver is asked to register them. A step that throws ends the
 * creation, so a `Session` comes into being only after the driver has accepted the registration.
 * The front ends are then made from the session's queues and its registration record, and differ
 * from one another only in the model index they are given.
 */
#include "rt_core/session/session.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "telemetry/vocabulary.hpp"

namespace halcyte {

namespace {

void check_options(const SessionOptions& options) {
  if (options.queue_size == 0)
    throw RtError::with_text(RtError::Kind::InvalidRuntimeConfig, "queue_size must be greater than 0");
  if (options.request_queue_capacity == 0)
    throw RtError::with_text(RtError::Kind::InvalidRuntimeConfig, "request_queue_capacity must be greater than 0");
  if (options.batch_config && options.batch_config->batch_size == 0)
    throw RtError::with_text(RtError::Kind::BatchConfigParseError, "batch_size must be greater than 0");
}

// Only a runtime already held in the options is returned as it is; `services` and `single_thread`
// then have no effect. Otherwise the held configuration, or a default one, goes into the creation.
Runtime obtain_runtime(SessionOptions& options, std::optional<DriverServices> services) {
  if (const auto* runtime = std::get_if<Runtime>(&options.runtime)) return *runtime;
  RuntimeConfig config;
  if (const auto* held = std::get_if<RuntimeConfig>(&options.runtime)) config = *held;
  Runtime runtime = create_runtime(std::move(config), std::move(services),
                                   options.single_thread ? DriverFlavor::SingleThread : DriverFlavor::Async);
  // Stored back so that the next session made with the same options shares this runtime instead of
  // starting another driver.
  options.runtime = runtime;
  return runtime;
}

Task<ModelSource> read_model(std::filesystem::path path) {
  // The text is taken before the path is moved into the loader, because the error handler still
  // needs it. A path that is not UTF-8 is reported as N/A.
  const std::string native = path.string();
  const std::string text = is_valid_utf8(native) ? native : "N/A";
  try {
    co_return co_await load_model_source(std::move(path));
  } catch (const ModelIoError& error) {
    throw RtError::io_error(text, error.code());
  }
}

ModelConfig model_config_of(const SessionOptions& options) {
  // Copies only the `ModelConfig` part of the options and leaves the runtime behind. Copies of a
  // YAML node share their content, so the clone keeps later edits of the caller's document away
  // from the session.
  ModelConfig config = options;
  if (options.compiler_config) config.compiler_config = YAML::Clone(*options.compiler_config);
  return config;
}

}  // namespace

std::unique_ptr<Runner> Session::runner(std::uint64_t model_index) const {
  return std::make_unique<Runner>(request_tx, output_tx, output_rx, registered.task_graph, registered.sched_shutdown_tx,
                                  registered.shutdown_signal, registered.sess_id, model_index);
}

Submitter Session::submitter(std::uint64_t model_index) const {
  return Submitter(request_tx, output_tx, registered.task_graph, registered.shutdown_signal, registered.sess_id,
                   model_index);
}

CompletionQueue Session::completion_queue(std::uint64_t model_index) const {
  return CompletionQueue(output_rx, registered.task_graph, registered.sched_shutdown_tx, registered.shutdown_signal,
                         registered.sess_id, model_index);
}

// `options` is read again after the model files are loaded, so the caller must keep it alive until
// the task ends.
Task<Session> create_runtime_and_session(std::vector<std::filesystem::path> paths, SessionOptions& options,
                                         std::optional<DriverServices> services) {
  check_options(options);
  Runtime runtime = obtain_runtime(options, std::move(services));
  std::vector<ModelSource> models;
  // Files are awaited one by one, which keeps the sources in the order of `paths`.
  for (std::filesystem::path& path : paths) models.push_back(co_await read_model(std::move(path)));
  auto [output_tx, output_rx] = channel<OutputEvent>(options.queue_size);
  const SessionId sess_id = SessionId::random();
  ModelConfig model_config = model_config_of(options);
  const std::string sess_text = sess_id.text();
  const std::string output_text = fmt::format("Sender {{ capacity: {} }}", options.queue_size);
  tracing::Span span =
      HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::Register, {"sess_id", sess_text}, {"output_tx", output_text},
                           {"queue_size", options.queue_size}, {"worker_num", options.worker_num});
  // The driver gets a copy of `output_tx`; the session keeps its own, which its submitters attach
  // to their requests.
  Registration registration =
      co_await runtime.register_session(std::move(model_config), std::move(models), sess_id, output_tx);
  co_return Session{std::move(runtime), std::move(registration.request_tx), std::move(output_tx), std::move(output_rx),
                    std::move(registration.session)};
}

}  // namespace halcyte
