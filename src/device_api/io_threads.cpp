/*
 * Moves tensor bytes between host memory and device DRAM on a group of threads that share one
 * request queue. IoServer puts requests in; ThreadIo::run takes them out one at a time, and serve
 * picks the transfer by the kind of message. The transfers made by serve go through
 * attempt_transfer, which turns an exception into a failure report to the run, so the thread can
 * go on to the next request. A success is reported through send_ready after the bytes have moved.
 * Shutdown takes one Terminate per thread, because a thread returns after the first one it
 * receives.
 */
#include "device_api/io_threads.hpp"

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "async/error.hpp"
#include "async/executor.hpp"
#include "async/thread.hpp"
#include "base/error.hpp"
#include "base/panic.hpp"
#include "device_api/slices.hpp"
#include "tracing/log.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_us(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count());
}

// A run that has gone (its executor ended while the device still worked
// for it) waits for nothing: its report is dropped.
void send_ready(std::string_view owner, const RunEventSender& event_tx, TensorLocation location, IoBatchArray tensors) {
  if (!event_tx->send(TensorsReady{location, std::move(tensors)})) HALCYTE_WARN(owner, "fail to send the event");
}

// The default argument is evaluated at the call, so the error records the place that caught the
// HalError and not this helper.
NpuApiError io_error(const HalError& error, const RawNpu& raw, IoOperation operation,
                     std::source_location where = std::source_location::current()) {
  return to_npu_api_error(error, raw.device_id(), NpuApiErrorKind::io_failed(operation), where);
}

// The tensors of a batch from position `first` on.
template <typename Batch, typename TensorOf>
IoBatchArray tensors_from(const Batch& batch, std::size_t first, TensorOf tensor_of) {
  // For a batch of tensors 4, 7 and 9, first = 1 gives 7 and 9, and first = 0 gives the whole
  // batch.
  IoBatchArray tensors;
  for (std::size_t i = first; i < batch.size(); ++i) tensors.push_back(tensor_of(batch[i]));
  return tensors;
}

// The state of one thread. The threads of a device share the queue, the RawNpu and the due time;
// the name is each thread's own and also serves as its log owner.
struct ThreadIo {
  std::string name;
  Receiver<IoRequest> requests;
  std::shared_ptr<RawNpu> raw;
  std::shared_ptr<DueTime> read_due;

  void run() {
    tracing::set_thread_name(name);
    HALCYTE_DEBUG(name, "{} thread has started", name);
    for (;;) {
      std::optional<IoRequest> request = requests.recv_blocking(*read_due);
      // An empty result means that the queue closed before this thread got a Terminate, which is
      // not a regular way to end.
      if (!request) panic("ThreadIO abnormally exists");
      // Only a read answers the expected read-back; after a write or a Follow the announced time
      // still stands.
      if (std::holds_alternative<IoRequest::Read>(request->message) ||
          std::holds_alternative<IoRequest::ReadV>(request->message))
        read_due->answered();
      HALCYTE_TRACE(name, "[{}] {}", name, request->debug());
      if (!serve(*request)) return;
    }
  }

  // False once the thread is to end.
  bool serve(IoRequest& request) {
    if (auto* read = std::get_if<IoRequest::Read>(&request.message)) {
      // A failed read fails the reads after it too.
      for (std::size_t i = 0; i < read->reads.size(); ++i) {
        // Taken before the transfer, so it includes the tensor about to be read. If the second of
        // three reads fails, the first has already been reported ready, the second and third are
        // reported failed together, and the loop stops.
        const auto undone = tensors_from(read->reads, i, [](const IoReadRequest& r) { return r.tensor_idx; });
        if (!read_tensor(name, "ThreadIO", *raw, read->reads[i], undone, read->event_tx)) break;
      }
    } else if (auto* write = std::get_if<IoRequest::Write>(&request.message)) {
      // A failing write fails those after it too and leaves their sources to
      // the batch, which releases them with the request.
      for (std::size_t i = 0; i < write->writes.size(); ++i) {
        IoWriteRequest& one = *(write->writes.begin() + static_cast<std::ptrdiff_t>(i));
        const auto undone = tensors_from(write->writes, i, [](const IoWriteRequest& w) { return w.tensor_idx; });
        if (!write_tensor(name, "ThreadIO", *raw, one.src.bytes(), one.dest, one.tensor_idx, undone, write->event_tx))
          break;
        // Lets go of this source as soon as its bytes are written, instead of holding all the
        // batch's host memory until the last write.
        one.src = HostBuffer();
      }
    } else if (auto* read_v = std::get_if<IoRequest::ReadV>(&request.message)) {
      BoundedVec<HostChunk, IO_BATCH_CAPACITY> chunks;
      for (const HostSlice& dest : read_v->dests) chunks.push_back(host_chunk(dest.data, dest.len));
      const std::string what =
          fmt::format("reading tensors {} from NPU DRAM at {:#x}", read_v->tensors.debug(), read_v->src);
      // The vector read is one transfer for all its tensors: they are reported ready together or
      // failed together, with no partial result as in the Read case.
      const bool read = attempt_transfer(name, "ThreadIO", read_v->event_tx, read_v->tensors, what, [&] {
        try {
          raw->read_from_dram_vector(read_v->src, {chunks.begin(), chunks.end()});
        } catch (const HalError& error) {
          throw io_error(error, *raw, IoOperation::DramRead);
        }
      });
      if (read) send_ready(name, read_v->event_tx, TensorLocation::HostDram, read_v->tensors);
    } else if (auto* write_v = std::get_if<IoRequest::WriteV>(&request.message)) {
      const std::string what =
          fmt::format("writing tensors {} to NPU DRAM at {:#x}", write_v->tensors.debug(), write_v->dest);
      const bool written = attempt_transfer(name, "ThreadIO", write_v->event_tx, write_v->tensors, what, [&] {
        // Built inside the callback so that the panic over an oversized source is caught by
        // attempt_transfer and becomes this request's failure. Built outside, it would leave serve
        // and end the thread's loop.
        BoundedVec<HostChunk, IO_BATCH_CAPACITY> chunks;
        for (const HostBuffer& src : write_v->srcs) {
          if (src.size() > UINT32_MAX) panic(fmt::format("a chunk of {} bytes does not fit 32 bits", src.size()));
          chunks.push_back(host_chunk(src.data(), static_cast<std::uint32_t>(src.size())));
        }
        try {
          raw->write_to_dram_vector({chunks.begin(), chunks.end()}, write_v->dest);
        } catch (const HalError& error) {
          throw io_error(error, *raw, IoOperation::DramWrite);
        }
      });
      // The chunks only point into these buffers, so they must live until the transfer has
      // returned. They are released whether it succeeded or failed, and before the run hears of a
      // success.
      write_v->srcs.clear();
      if (written) send_ready(name, write_v->event_tx, TensorLocation::NpuDram, write_v->tensors);
    } else if (std::holds_alternative<IoRequest::Follow>(request.message)) {
      // Carries no work: its purpose is to wake a thread, which then goes back to recv_blocking
      // and waits with the new due time.
      return true;
    } else {
      // The last kind left; std::get would throw for a message kind added without a branch of its
      // own above.
      auto& terminate = std::get<IoRequest::Terminate>(request.message);
      // A dropped device's Terminate carries no acknowledgement to send.
      if (terminate.ack && terminate.ack.try_send(Ack{}) != SendStatus::Sent)
        HALCYTE_WARN(name, "fail to send the event");
      HALCYTE_DEBUG(name, "{} thread has exited", name);
      return false;
    }
    // Also reached after a failed transfer: the failure has gone to the run, and the thread stays
    // in service.
    return true;
  }
};

// Waits for `count` answers and then completes `done`. Once the queue is closed and drained, each
// further recv returns empty at once, so the loop still ends when some threads never acknowledge.
Task<void> collect_acks(Receiver<Ack> acks, std::uint64_t count, OneshotSender<Ack> done) {
  // A closed queue counts as an acknowledgement: its thread has gone.
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::optional<Ack> ack = co_await acks.recv();
    (void)ack;
  }
  if (!done.send(Ack{})) panic("fail to send the event");
}

}  // namespace

void IoServer::send(IoRequest request) const {
  // The queue is unbounded: a send never waits.
  if (sender_.try_send(std::move(request)) == SendStatus::Sent) return;
  // The device has stopped: the run learns that its tensors will not come.
  const auto refuse = [](const RunEventSender& event_tx, IoBatchArray tensors) {
    // A request may come without an event sender, in which case nobody is told. Follow and
    // Terminate match no branch below and are dropped quietly.
    if (event_tx && !event_tx->fail(TensorsFailed{std::move(tensors), "the device's IO threads have ended"}))
      HALCYTE_WARN("device_api", "fail to send the event");
  };
  if (auto* read = std::get_if<IoRequest::Read>(&request.message)) {
    refuse(read->event_tx, tensors_from(read->reads, 0, [](const IoReadRequest& r) { return r.tensor_idx; }));
  } else if (auto* write = std::get_if<IoRequest::Write>(&request.message)) {
    refuse(write->event_tx, tensors_from(write->writes, 0, [](const IoWriteRequest& w) { return w.tensor_idx; }));
  } else if (auto* read_v = std::get_if<IoRequest::ReadV>(&request.message)) {
    refuse(read_v->event_tx, read_v->tensors);
  } else if (auto* write_v = std::get_if<IoRequest::WriteV>(&request.message)) {
    refuse(write_v->event_tx, write_v->tensors);
  }
}

// Does nothing on a default-constructed server, which has no due time to share.
void IoServer::expect_read(std::chrono::steady_clock::time_point at) const {
  if (!read_due_) return;
  // Set before the Follow is queued, so that the thread it wakes finds the new time when it waits
  // again.
  read_due_->expect(at);
  // The thread that wrote the task's inputs parked before the time was
  // said; where it alone may follow, one is roused to.
  if (only_one_follows() && !read_due_->receiver_follows()) (void)sender_.try_send(IoRequest{IoRequest::Follow{}});
}

OneshotReceiver<Ack> IoServer::stop() const {
  auto [done_tx, done_rx] = oneshot<Ack>();
  if (!config_) {
    // The threads never started: nothing to wait for.
    (void)done_tx.send(Ack{});
    // The explicit move is needed because a structured binding is not moved implicitly on return.
    return std::move(done_rx);
  }
  auto [ack_tx, ack_rx] = unbounded_channel<Ack>();
  // Threads that ended after a device error take no Terminate; their queue
  // may then be closed, which the collection counts like an acknowledgement.
  for (std::uint64_t i = 0; i < config_->io_thread_num; ++i)
    (void)sender_.try_send(IoRequest{IoRequest::Terminate{ack_tx}});
  // Drops this function's own sender. While it lived, the acknowledgement queue could not close,
  // and collect_acks would wait forever for a thread that ended without answering.
  ack_tx.reset();
  spawn(collect_acks(std::move(ack_rx), config_->io_thread_num, std::move(done_tx)));
  return std::move(done_rx);
}

void IoServer::end_threads() const {
  if (!config_) return;  // the threads never started
  for (std::uint64_t i = 0; i < config_->io_thread_num; ++i) (void)sender_.try_send(IoRequest{IoRequest::Terminate{}});
}

IoServer spawn_io_threads(std::shared_ptr<const DeviceThreadConfig> config, std::shared_ptr<RawNpu> raw,
                          std::vector<Thread>& threads) {
  auto [sender, receiver] = unbounded_channel<IoRequest>();
  auto read_due = std::make_shared<DueTime>(config->due_waiters_look_through, true);
  const auto cpus = io_thread_cpus(config->io_thread_pinning, config->io_thread_num);
  // The vector may already hold other threads of the caller; the cleanup below touches only those
  // from this position on.
  const std::size_t first = threads.size();
  for (std::uint64_t i = 0; i < config->io_thread_num; ++i) {
    std::string name = fmt::format("{}-io-thread-{}", raw->device_id().text(), i);
    try {
      // Each thread gets its own copy of the receiver, all drawing on the one queue. The lambda is
      // mutable because run changes its ThreadIo.
      threads.push_back(
          spawn_device_thread(*config, ThreadOptions{name, cpus[i]},
                              [thread = ThreadIo{name, receiver, raw, read_due}]() mutable { thread.run(); }));
    } catch (const AsyncError& error) {
      // All or none: the threads started so far are ended and joined.
      for (std::size_t k = first; k < threads.size(); ++k) (void)sender.try_send(IoRequest{IoRequest::Terminate{}});
      for (std::size_t k = first; k < threads.size(); ++k) threads[k].join();
      threads.erase(threads.begin() + static_cast<std::ptrdiff_t>(first), threads.end());
      throw AsyncError(fmt::format("cannot start the {} IO threads of {}: {}", config->io_thread_num,
                                   raw->device_id().text(), error.what()));
    }
  }
  return IoServer(std::move(sender), std::move(config), std::move(read_due));
}

std::string transfer_text(IoOperation operation, std::uint32_t tensor, std::uint64_t bytes, std::uint64_t address) {
  // Every operation other than DramWrite is worded as a read.
  if (operation == IoOperation::DramWrite)
    return fmt::format("writing tensor {} ({} B) to NPU DRAM at {:#x}", tensor, bytes, address);
  return fmt::format("reading tensor {} ({} B) from NPU DRAM at {:#x}", tensor, bytes, address);
}

// The transfer runs on the calling thread before this returns, so callers may capture locals by
// reference. On success nothing is sent to the run: reporting the tensors ready is left to the
// caller.
bool attempt_transfer(std::string_view owner, std::string_view who, const RunEventSender& event_tx, IoBatchArray undone,
                      const std::string& what, const std::function<void()>& transfer) {
  std::string cause;
  try {
    transfer();
    return true;
  } catch (const std::exception& error) {
    // Takes the whole chain of causes, so the report keeps the device error beneath the
    // NpuApiError that wraps it.
    cause = error_chain(error);
  } catch (const Panic& failure) {
    cause = failure.message();
  }
  std::string report = fmt::format("{}: {}", what, cause);
  HALCYTE_ERROR(owner, "{} failed a request: {}", who, report);
  if (!event_tx->fail(TensorsFailed{std::move(undone), std::move(report)}))
    HALCYTE_WARN(owner, "fail to send the event");
  return false;
}

bool write_tensor(std::string_view owner, std::string_view who, const RawNpu& raw, std::span<const std::byte> src,
                  std::uint64_t dest, std::uint32_t tensor, IoBatchArray undone, const RunEventSender& event_tx) {
  const Clock::time_point start = Clock::now();
  const std::string what = transfer_text(IoOperation::DramWrite, tensor, src.size(), dest);
  // `undone` should include `tensor` itself, since on failure the run hears only of the tensors
  // listed there.
  const bool written = attempt_transfer(owner, who, event_tx, std::move(undone), what, [&] {
    try {
      raw.write_to_dram(src, dest);
    } catch (const HalError& error) {
      throw io_error(error, raw, IoOperation::DramWrite);
    }
  });
  if (!written) return false;
  HALCYTE_TRACE(owner, "[{}] Write {} B (elapsed: {} us)", owner, src.size(), elapsed_us(start));
  send_ready(owner, event_tx, TensorLocation::NpuDram, {tensor});
  return true;
}

void read_tensor_bytes(const RawNpu& raw, const IoReadRequest& request) {
  const Clock::time_point start = Clock::now();
  std::uint64_t read_bytes = request.size;
  try {
    // With size 100 and aligned_size 128, a loadable tensor is read as 100 bytes straight into
    // dest. One that is not loadable is read as all 128 bytes into the block, from which 100 are
    // gathered.
    if (request.size == request.aligned_size || request.loadable) {
      raw.read_from_dram(request.src, request.dest, request.size);
    } else {
      const HostBuffer block = HostBuffer::allocate(request.aligned_size);
      raw.read_from_dram(request.src, block.data(), request.aligned_size);
      gather_slices_from_npu({request.dest, static_cast<std::size_t>(request.size)}, block.bytes(),
                             raw.config().num_slices, raw.config().size_dram_bulk);
      // The trace counts the bytes that came from the device, not those delivered to dest.
      read_bytes = request.aligned_size;
    }
  } catch (const HalError& error) {
    throw io_error(error, raw, IoOperation::DramRead);
  }
  HALCYTE_TRACE(raw.device_id().text(), "Read {} B (elapsed: {} us)", read_bytes, elapsed_us(start));
}

bool read_tensor(std::string_view owner, std::string_view who, const RawNpu& raw, const IoReadRequest& request,
                 IoBatchArray undone, const RunEventSender& event_tx) {
  const std::string what = transfer_text(IoOperation::DramRead, request.tensor_idx, request.size, request.src);
  if (!attempt_transfer(owner, who, event_tx, std::move(undone), what, [&] { read_tensor_bytes(raw, request); }))
    return false;
  send_ready(owner, event_tx, TensorLocation::HostDram, {request.tensor_idx});
  return true;
}

}  // namespace halcyte
