#pragma once
// The IO threads of an opened device (`ThreadIO`): they take `IoRequest`s
// from one shared unbounded queue (whichever thread is idle takes the next),
// move tensor bytes between host memory and device DRAM, and report each
// finished tensor to its run right after its own transfer.
//
// A device error ends the thread that met it: it logs "ThreadIO causes a
// fatal error: <report>" and hands the report to `device_fatal_error`, since
// the failed request's run would otherwise wait forever. Threads end on
// `IoRequest::Terminate` (acknowledged) or on such an error; their owner
// joins them after that.

#include <chrono>
#include <cstdint>
#include <memory>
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

  // Queues the request; panics with "fail to send the event" once every IO
  // thread has ended.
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
  void expect_read(std::chrono::steady_clock::time_point at) const {
    if (read_due_) read_due_->expect(at);
  }

 private:
  Sender<IoRequest> sender_;
  std::shared_ptr<const DeviceThreadConfig> config_;
  std::shared_ptr<DueTime> read_due_;
};

// Starts io_thread_num threads named "<device id>-io-thread-<i>", pinned as
// the configuration says, and appends them to `threads`.
IoServer spawn_io_threads(std::shared_ptr<const DeviceThreadConfig> config, std::shared_ptr<RawNpu> raw,
                          std::vector<Thread>& threads);

// Reads one tensor into request.dest and reports TensorsReady { HostDram,
// [tensor_idx] }. Reads of host-layout data (loadable, or size ==
// aligned_size) go straight to dest; sliced data passes through a temporary
// block and is gathered. Throws NpuApiError IoFailed(DramRead); a closed
// event queue panics with "fail to send the event".
void read_tensor(const RawNpu& raw, const IoReadRequest& request, const RunEventSender& event_tx);

}  // namespace halcyte
