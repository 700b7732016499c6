#include "device_api/io_threads.hpp"

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "async/executor.hpp"
#include "async/thread.hpp"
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

// A device failure as the fatal report shows it: the error and where it was
// made.
std::string report_of(const NpuApiError& error) {
  return fmt::format("{} (at {}:{})", error.what(), error.where().file_name(), error.where().line());
}

void send_ready(const RunEventSender& event_tx, TensorLocation location, IoBatchArray tensors) {
  if (!event_tx->send(TensorsReady{location, std::move(tensors)})) panic("fail to send the event");
}

NpuApiError io_error(const HalError& error, const RawNpu& raw, IoOperation operation,
                     std::source_location where = std::source_location::current()) {
  return to_npu_api_error(error, raw.device_id(), NpuApiErrorKind::io_failed(operation), where);
}

struct ThreadIo {
  std::string name;
  Receiver<IoRequest> requests;
  std::shared_ptr<RawNpu> raw;
  std::shared_ptr<const DeviceThreadConfig> config;
  std::shared_ptr<DueTime> read_due;

  void run() {
    tracing::set_thread_name(name);
    HALCYTE_DEBUG(name, "{} thread has started", name);
    for (;;) {
      std::optional<IoRequest> request = requests.recv_blocking(*read_due);
      if (!request) panic("ThreadIO abnormally exists");
      HALCYTE_TRACE(name, "[{}] {}", name, request->debug());
      try {
        if (!serve(*request)) return;
      } catch (const NpuApiError& error) {
        const std::string report = report_of(error);
        HALCYTE_ERROR(name, "ThreadIO causes a fatal error: {}", report);
        device_fatal_error(*config, report);
        return;
      }
    }
  }

  // False once the thread is to end.
  bool serve(IoRequest& request) {
    if (auto* read = std::get_if<IoRequest::Read>(&request.message)) {
      for (const IoReadRequest& one : read->reads) read_tensor(*raw, one, read->event_tx);
    } else if (auto* write = std::get_if<IoRequest::Write>(&request.message)) {
      // A failing write leaves its source and those after it to the batch,
      // which releases them as the error unwinds.
      for (IoWriteRequest& one : write->writes) {
        const Clock::time_point start = Clock::now();
        try {
          raw->write_to_dram(one.src.bytes(), one.dest);
        } catch (const HalError& error) {
          throw io_error(error, *raw, IoOperation::DramWrite);
        }
        HALCYTE_TRACE(name, "[{}] Write {} B (elapsed: {} us)", name, one.src.size(), elapsed_us(start));
        send_ready(write->event_tx, TensorLocation::NpuDram, {one.tensor_idx});
        one.src = HostBuffer();
      }
    } else if (auto* read_v = std::get_if<IoRequest::ReadV>(&request.message)) {
      BoundedVec<HostChunk, IO_BATCH_CAPACITY> chunks;
      for (const HostSlice& dest : read_v->dests) chunks.push_back(host_chunk(dest.data, dest.len));
      try {
        raw->read_from_dram_vector(read_v->src, {chunks.begin(), chunks.end()});
      } catch (const HalError& error) {
        throw io_error(error, *raw, IoOperation::DramRead);
      }
      send_ready(read_v->event_tx, TensorLocation::HostDram, read_v->tensors);
    } else if (auto* write_v = std::get_if<IoRequest::WriteV>(&request.message)) {
      BoundedVec<HostChunk, IO_BATCH_CAPACITY> chunks;
      for (const HostBuffer& src : write_v->srcs) {
        if (src.size() > UINT32_MAX) panic(fmt::format("a chunk of {} bytes does not fit 32 bits", src.size()));
        chunks.push_back(host_chunk(src.data(), static_cast<std::uint32_t>(src.size())));
      }
      bool failed = false;
      HalError failure = HalError::hal(0);
      try {
        raw->write_to_dram_vector({chunks.begin(), chunks.end()}, write_v->dest);
      } catch (const HalError& error) {
        failed = true;
        failure = error;
      }
      write_v->srcs.clear();
      if (failed) throw io_error(failure, *raw, IoOperation::DramWrite);
      send_ready(write_v->event_tx, TensorLocation::NpuDram, write_v->tensors);
    } else {
      auto& terminate = std::get<IoRequest::Terminate>(request.message);
      // A dropped device's Terminate carries no acknowledgement to send.
      if (terminate.ack && terminate.ack.try_send(Ack{}) != SendStatus::Sent)
        HALCYTE_WARN(name, "fail to send the event");
      HALCYTE_DEBUG(name, "{} thread has exited", name);
      return false;
    }
    return true;
  }
};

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
  if (sender_.try_send(std::move(request)) != SendStatus::Sent) panic("fail to send the event");
}

OneshotReceiver<Ack> IoServer::stop() const {
  auto [ack_tx, ack_rx] = unbounded_channel<Ack>();
  // Threads that ended after a device error take no Terminate; their queue
  // may then be closed, which the collection counts like an acknowledgement.
  for (std::uint64_t i = 0; i < config_->io_thread_num; ++i)
    (void)sender_.try_send(IoRequest{IoRequest::Terminate{ack_tx}});
  ack_tx.reset();
  auto [done_tx, done_rx] = oneshot<Ack>();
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
  auto read_due = std::make_shared<DueTime>();
  const auto cpus = io_thread_cpus(config->io_thread_pinning, config->io_thread_num);
  for (std::uint64_t i = 0; i < config->io_thread_num; ++i) {
    std::string name = fmt::format("{}-io-thread-{}", raw->device_id().text(), i);
    threads.push_back(
        spawn_thread(ThreadOptions{name, cpus[i]},
                     [thread = ThreadIo{name, receiver, raw, config, read_due}]() mutable { thread.run(); }));
  }
  return IoServer(std::move(sender), std::move(config), std::move(read_due));
}

void read_tensor(const RawNpu& raw, const IoReadRequest& request, const RunEventSender& event_tx) {
  const Clock::time_point start = Clock::now();
  std::uint64_t read_bytes = request.size;
  try {
    if (request.size == request.aligned_size || request.loadable) {
      raw.read_from_dram(request.src, request.dest, request.size);
    } else {
      const HostBuffer block = HostBuffer::allocate(request.aligned_size);
      raw.read_from_dram(request.src, block.data(), request.aligned_size);
      gather_slices_from_npu({request.dest, static_cast<std::size_t>(request.size)}, block.bytes(),
                             raw.config().num_slices, raw.config().size_dram_bulk);
      read_bytes = request.aligned_size;
    }
  } catch (const HalError& error) {
    throw io_error(error, raw, IoOperation::DramRead);
  }
  HALCYTE_TRACE(raw.device_id().text(), "Read {} B (elapsed: {} us)", read_bytes, elapsed_us(start));
  send_ready(event_tx, TensorLocation::HostDram, {request.tensor_idx});
}

}  // namespace halcyte
