#pragma once
// The records the runtime and the driver share: the driver's state, the
// one-shot broadcast signal that marks an end, what a registered session
// gets back, the notices that stop a session's scheduler, and the commands of
// the driver's bounded command queue.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "async/semaphore.hpp"
#include "async/task.hpp"
#include "device_api/raw_npu.hpp"
#include "rt_common/model.hpp"
#include "rt_core/common/runtime_error.hpp"
#include "rt_core/common/session_records.hpp"

namespace halcyte {

struct TaskGraph;

enum class DriveState : std::uint8_t { Stopped = 0, Running = 1, Stopping = 2 };

// "Stopped", "Running", "Stopping".
std::string_view drive_state_text(DriveState state);

// Fires once; every waiter, present or later, passes from then on.
class ShutdownSignal {
 public:
  void signal() const;
  bool signalled() const;
  Task<void> wait() const;
  // False when the signal has not come within `timeout`.
  Task<bool> wait_for(std::chrono::nanoseconds timeout) const;
  // For plain threads.
  bool wait_blocking_for(std::chrono::nanoseconds timeout) const;

 private:
  Semaphore permits_{0};
};

// 0: one model of the session closed; 1: stop now.
using ShutdownNotice = std::uint8_t;
inline constexpr ShutdownNotice NOTICE_MODEL_CLOSED = 0;
inline constexpr ShutdownNotice NOTICE_STOP = 1;

struct RegisteredSession {
  std::shared_ptr<const TaskGraph> task_graph;
  std::vector<std::uint32_t> model_inputs;
  Sender<ShutdownNotice> sched_shutdown_tx;
  std::shared_ptr<const ShutdownSignal> shutdown_signal;
  SessionId sess_id;
};

struct DriverCommand;

struct RegistrationRequest {
  ModelConfig model_config;
  std::vector<ModelSource> models;
  SessionId sess_id;
};

using RegistrationReply = std::variant<RegisteredSession, RtError>;

struct RegistrationReplyPart {
  Sender<DriverCommand> command_tx;
  Receiver<InferenceRequest> request_rx;
  Sender<OutputEvent> output_tx;
  OneshotSender<RegistrationReply> reply;
};

struct PreparedModel {
  std::vector<DeviceId> devices;
  std::shared_ptr<const TaskGraph> task_graph;
  SessionId sess_id;
};
struct PreparationFailed {
  DriverError error;
  std::vector<DeviceId> devices;
};

struct DriverCommand {
  struct RegisterSession {
    RegistrationRequest request;
    RegistrationReplyPart reply;
  };
  struct SessionPrepared {
    std::variant<PreparedModel, PreparationFailed> outcome;
    RegistrationReplyPart reply;
  };
  struct SchedulerTerminated {
    SessionId sess_id;
  };
  struct Shutdown {};
  // An error report: its outermost message and its chain "a: b: c".
  struct Fatal {
    std::string message;
    std::string chain;
  };
  std::variant<RegisterSession, SessionPrepared, SchedulerTerminated, Shutdown, Fatal> command;
};

// Waits for room and sends; a closed queue is ignored. Inside a coroutine,
// move the sender in (`co_await send_shutdown_notice(std::move(tx), 0)`):
// GCC 12 mishandles temporaries of co_await expressions, such as a copy.
Task<void> send_shutdown_notice(Sender<ShutdownNotice> tx, ShutdownNotice notice);

}  // namespace halcyte
