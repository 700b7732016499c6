#pragma once
// The IO threads of an opened device (`ThreadIO`): they take `IoRequest`s
// from one shared unbounded queue (whichever thread is idle takes the next),
// move tensor bytes between host memory and device DRAM, and report each
// finished tensor to its run right after its own transfer.
//
// A transfer that fails (a device error, or a size the transfer cannot take)
// is its request's error: the thread logs "ThreadIO failed a request:
// <report>", sends the run `TensorsFailed` for that tensor and the ones after
// it in the request, and serves the next request. Threads end on
// `IoRequest::Terminate` (acknowledged); their owner joins them after that.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/channel.hpp"
#include "async/spin.hpp"
#include "async/thread.hpp"
#include "device_api/device_threads.hpp"
#include "device_api/raw_npu.hpp"
#include "device_api/requests.hpp"

namespace halcyte {

// What the device holds of its IO threads. Copies share the queue; any
// thread may send.
class IoServer {
 public:
  IoServer() = default;
  IoServer(Sender<IoRequest> sender, std::shared_ptr<const DeviceThreadConfig> config,
           std::shared_ptr<DueTime> read_due)
      : sender_(std::move(sender)), config_(std::move(config)), read_due_(std::move(read_due)) {}

  // Queues the request. Once every IO thread has ended, its tensors are
  // reported failed to its run instead.
  void send(IoRequest request) const;

  // Sends one Terminate per IO thread and returns what completes once every
  // thread has acknowledged (or has ended without). Must run inside an
  // executor: the acknowledgements are collected by a task of it.
  OneshotReceiver<Ack> stop() const;

  // Sends one Terminate per IO thread and waits for nothing: for a device
  // dropped without a stop, whose threads are let go. Without it they would
  // find their queue closed once the last sender goes.
  void end_threads() const;

  // Says when a read-back is due (a commit awaited for one): an idle thread
  // is then awake for it rather than woken after it.
  void expect_read(std::chrono::steady_clock::time_point at) const;

 private:
  Sender<IoRequest> sender_;
  std::shared_ptr<const DeviceThreadConfig> config_;
  std::shared_ptr<DueTime> read_due_;
};

// Starts io_thread_num threads named "<device id>-io-thread-<i>", pinned as
// the configuration says, and appends them to `threads`. When one cannot be
// started, those started are ended and joined and AsyncError "cannot start
// the <n> IO threads of <device id>: <cause>" is thrown.
IoServer spawn_io_threads(std::shared_ptr<const DeviceThreadConfig> config, std::shared_ptr<RawNpu> raw,
                          std::vector<Thread>& threads);

// "writing tensor 3 (64 B) to NPU DRAM at 0x1000", "reading tensor 3 (64 B)
// from NPU DRAM at 0x1000": what a failed transfer's report begins with.
std::string transfer_text(IoOperation operation, std::uint32_t tensor, std::uint64_t bytes, std::uint64_t address);

// Runs `transfer` (a request's device operation). When it throws (a device
// error, or a size it cannot take), `owner` logs "<who> failed a request:
// <report>", the run behind `event_tx` hears TensorsFailed { undone, report }
// with report "<what>: <cause>", and the answer is false. `undone` names the
// tensors of the request that will not be reported ready.
bool attempt_transfer(std::string_view owner, std::string_view who, const RunEventSender& event_tx, IoBatchArray undone,
                      const std::string& what, const std::function<void()>& transfer);

// Writes `src` to `dest` and reports TensorsReady { NpuDram, [tensor] }, or
// the failure as `attempt_transfer` does (false). A closed event queue panics
// with "fail to send the event".
bool write_tensor(std::string_view owner, std::string_view who, const RawNpu& raw, std::span<const std::byte> src,
                  std::uint64_t dest, std::uint32_t tensor, IoBatchArray undone, const RunEventSender& event_tx);

// Reads one tensor into request.dest. Reads of host-layout data (loadable,
// or size == aligned_size) go straight to dest; sliced data passes through a
// temporary block and is gathered. Throws NpuApiError IoFailed(DramRead).
void read_tensor_bytes(const RawNpu& raw, const IoReadRequest& request);

// read_tensor_bytes, then reports TensorsReady { HostDram, [tensor_idx] }, or
// the failure as `attempt_transfer` does (false). A closed event queue panics
// with "fail to send the event".
bool read_tensor(std::string_view owner, std::string_view who, const RawNpu& raw, const IoReadRequest& request,
                 IoBatchArray undone, const RunEventSender& event_tx);

}  // namespace halcyte
