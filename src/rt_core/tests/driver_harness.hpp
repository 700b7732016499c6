/*
 * Boots the driver with its outside services swapped for lambdas and plays the front end against
 * it. A test calls start() first, which fills the services, makes the command queue and bootstraps
 * the coordinator; register_session() then builds the channels, sends the command and waits for
 * the reply; the session it returns submits requests and reads events. The customize hook has to
 * be set before start(), whereas compile failures can be switched later, because the flag is
 * shared with the compile lambda.
 */
#pragma once
// A driver over given devices with the compiler replaced by graphs made in
// code, and a session's channel ends as a front end holds them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "async/executor.hpp"
#include "rt_core/driver/driver.hpp"
#include "rt_core/tests/graph_fixture.hpp"

namespace halcyte::testing {

// Bytes of every tensor the driver tests move.
inline constexpr std::uint64_t SIZE = 64;

using namespace std::chrono_literals;

// A registration ends in one of three ways: registered is set, error is set, or neither is and
// answered stays false because no reply came.
struct TestSession {
  Sender<InferenceRequest> request_tx;
  Receiver<OutputEvent> output_rx;
  Sender<OutputEvent> output_tx;
  std::optional<RegisteredSession> registered;
  std::optional<RtError> error;
  bool answered = false;

  // The one-byte tag comes back with the answer, so a test can match answers to requests whatever
  // their order. Each request carries a copy of output_tx, which leads its answer to this
  // session's output_rx. A failed send throws, so it cannot pass unnoticed.
  void submit(std::vector<std::byte> input, std::uint32_t tensor = 0, std::uint64_t model = 0, std::uint8_t tag = 0) {
    InferenceRequest request;
    request.tag = HostBuffer::copy_from(std::vector<std::byte>{std::byte{tag}});
    request.inputs.emplace_back(tensor, HostBuffer::copy_from(input));
    request.output_tx = output_tx;
    request.model_index = model;
    if (!request_tx.send_blocking(std::move(request))) throw Error("session closed");
  }
  // The wait is bounded, so a missing answer gives nullopt and a failed check instead of a hanging
  // test.
  std::optional<OutputEvent> next(std::chrono::nanoseconds limit = 20s) {
    Received<OutputEvent> got = output_rx.recv_blocking_for(limit);
    if (!got) return std::nullopt;
    return std::move(got.value);
  }
};

class DriverHarness {
 public:
  explicit DriverHarness(DeviceMap devices, DriverFlavor flavor = DriverFlavor::Async) {
    config_ = std::make_shared<RuntimeConfig>();
    config_->name = "rt-test";
    config_->use_dedicated_thread = true;
    config_->device_roots = {};
    devices_ = std::move(devices);
    flavor_ = flavor;
  }

  RuntimeConfig& config() { return *config_; }

  // `graph` answers every compilation; fail_compilations makes them fail.
  void start(GraphSpec graph) {
    // Held by shared_ptr and captured by value below, so the lambdas own the graph and do not
    // refer to the harness.
    graph_ = std::make_shared<GraphSpec>(std::move(graph));
    DriverServices services;
    DeviceMap devices = devices_;
    services.open_devices = [devices](const RuntimeConfig&) { return devices; };
    services.compiler_version = [] { return GetVersionResponse{"0.11.0-dev", "0df0f3971aa", "now"}; };
    auto spec = graph_;
    // The pointer is captured, not the bool, so fail_compilations() still takes effect after the
    // bootstrap.
    auto fail = compile_error_;
    services.compile = [spec, fail](const CompileSettings&, std::span<const ModelSource>) {
      if (*fail) throw Error("the bridge failed on purpose");
      return compiled_models(*spec);
    };
    services.program_of = [spec](CompiledModels&, const RuntimeConfig&) { return spec->program; };
    services.hal_type = [] { return HalType::Sim; };
    services.hal_versions = [] { return std::array<std::string, 3>{"0.11.0", "5e1a7ed", "then"}; };
    // Runs after the defaults are in place, so it can replace any of them.
    if (customize) customize(services);
    // The harness keeps the sending end in command_tx; a test may overwrite that member to close
    // the queue.
    auto [tx, rx] = channel<DriverCommand>(config_->command_queue_capacity);
    command_tx = std::move(tx);
    driver = bootstrap_coordinator(config_, std::move(rx), std::move(services), flavor_);
  }

  void fail_compilations(bool fail) { *compile_error_ = fail; }

  TestSession register_session(ModelConfig model_config = {}, std::uint64_t models = 1) {
    // A capacity of zero is replaced by 8, so neither channel is made without room.
    if (model_config.request_queue_capacity == 0) model_config.request_queue_capacity = 8;
    if (model_config.queue_size == 0) model_config.queue_size = 8;
    TestSession session;
    auto [request_tx, request_rx] = channel<InferenceRequest>(model_config.request_queue_capacity);
    auto [output_tx, output_rx] = channel<OutputEvent>(model_config.queue_size);
    auto [reply_tx, reply_rx] = oneshot<RegistrationReply>();
    session.request_tx = request_tx;
    session.output_rx = output_rx;
    session.output_tx = output_tx;
    RegistrationRequest request{model_config, std::vector<ModelSource>(models), SessionId::random()};
    // Each model gets 16 zero bytes as its data. The default compile lambda ignores its sources,
    // so the content does not affect the graph.
    for (ModelSource& source : request.models) source.data = std::make_shared<const std::vector<std::uint8_t>>(16);
    RegistrationReplyPart reply{command_tx, std::move(request_rx), std::move(output_tx), std::move(reply_tx)};
    // The result of the send is not looked at: a command that gets no reply shows as answered
    // being false.
    send(DriverCommand{DriverCommand::RegisterSession{std::move(request), std::move(reply)}});
    Received<RegistrationReply> answer = reply_rx.recv_blocking_for(20s);
    if (answer) {
      session.answered = true;
      if (auto* ok = std::get_if<RegisteredSession>(&*answer.value))
        session.registered = std::move(*ok);
      else
        session.error = std::get<RtError>(*answer.value);
    }
    return session;
  }

  bool send(DriverCommand command) { return command_tx.send_blocking(std::move(command)); }
  bool shutdown() { return send(DriverCommand{DriverCommand::Shutdown{}}); }
  // Needs both the signal and the final state, so a driver that signals in another state does not
  // count as stopped.
  bool stopped_within(std::chrono::nanoseconds limit = 20s) {
    return driver.shutdown_signal()->wait_blocking_for(limit) && driver.state() == DriveState::Stopped;
  }

  Sender<DriverCommand> command_tx;
  Driver driver;
  // Changes the services before the bootstrap.
  std::function<void(DriverServices&)> customize;

 private:
  std::shared_ptr<RuntimeConfig> config_;
  DeviceMap devices_;
  DriverFlavor flavor_ = DriverFlavor::Async;
  std::shared_ptr<GraphSpec> graph_;
  std::shared_ptr<bool> compile_error_ = std::make_shared<bool>(false);
};

// How long a test waits for an answer that must come.
inline constexpr std::chrono::seconds LIMIT{10};

// The error a request received, or what came instead.
inline std::string error_of(const std::optional<OutputEvent>& event) {
  // Each outcome becomes text, so a failed comparison shows what arrived in place of the error.
  if (!event) return "no answer";
  auto* failure = std::get_if<OutputEvent::Error>(&event->event);
  if (!failure) return "an output instead of an error";
  return failure->error.message();
}

// The returned reference points into event, so keep the event in a named variable for as long as
// the output is used. A missing or failed answer throws, with the error's own text where there is
// one.
inline const OutputEvent::Output& output_of(const std::optional<OutputEvent>& event) {
  if (!event) throw Error("no output event");
  if (auto* failure = std::get_if<OutputEvent::Error>(&event->event))
    throw Error("error event: " + failure->error.message());
  return std::get<OutputEvent::Output>(event->event);
}

// Copies the bytes, so the result stays valid after the buffer is gone.
inline std::vector<std::byte> bytes_of(const HostBuffer& buffer) {
  return {buffer.data(), buffer.data() + buffer.size()};
}

}  // namespace halcyte::testing
