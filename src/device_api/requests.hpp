#pragma once
// The records inference runs and the device side exchange: IO reads and
// writes, commit waits, and the `TensorsReady` event with which the device
// side reports finished tensors. At most 8 tensors travel in one event and at
// most 8 reads or writes in one batch.
//
// The device side answers a run on the run's own event queue, reached through
// a `RunEventSender`, with `TensorsReady` or, for a transfer it could not do,
// `TensorsFailed`; the queue carries more kinds of event than the device
// sends, so the driver adapts its sender to `RunEventSink`. Copies of a
// sender share one sink.
//
// `IoRequest` goes to the IO threads and `CommitRequest` to the commit
// thread; a device thread that ends acknowledges on the `AckSender` of its
// terminate message.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "base/panic.hpp"
#include "device_api/host_buffer.hpp"

namespace halcyte {

// Batches carry at most this many tensors or requests.
inline constexpr std::size_t IO_BATCH_CAPACITY = 8;

// A list with a fixed capacity; adding to a full list panics.
template <typename T, std::size_t N>
class BoundedVec {
 public:
  BoundedVec() { items_.reserve(N); }
  BoundedVec(std::initializer_list<T> items) : BoundedVec() {
    for (const T& item : items) push_back(item);
  }

  void push_back(T item) {
    if (items_.size() == N) panic(fmt::format("a list of at most {} items is full", N));
    items_.push_back(std::move(item));
  }
  static constexpr std::size_t capacity() { return N; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool full() const { return items_.size() == N; }
  void clear() { items_.clear(); }
  const T& operator[](std::size_t i) const { return items_.at(i); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  bool operator==(const BoundedVec&) const = default;

 private:
  std::vector<T> items_;
};

// Up to 8 tensor indices: the unit in which tensors are reported ready.
class IoBatchArray : public BoundedVec<std::uint32_t, IO_BATCH_CAPACITY> {
 public:
  using BoundedVec::BoundedVec;
  // "IoBatchArray([1, 2])".
  std::string debug() const;
};

enum class TensorLocation : std::uint8_t { HostDram = 0, NpuDram = 1 };

// "HostDram", "NpuDram".
std::string_view tensor_location_text(TensorLocation location);

// Tensors whose data became ready: `NpuDram` after a write and after a commit
// that needs no host copy, `HostDram` after a read.
struct TensorsReady {
  TensorLocation location = TensorLocation::NpuDram;
  IoBatchArray tensors;

  bool operator==(const TensorsReady&) const = default;
  // TensorsReady { location: NpuDram, tensors: IoBatchArray([3]) }
  std::string debug() const;
};

// Tensors whose transfer the device could not do: their request fails with
// `report`, and none of them is reported ready afterwards.
struct TensorsFailed {
  IoBatchArray tensors;
  std::string report;

  bool operator==(const TensorsFailed&) const = default;
};

class RunEventSink {
 public:
  virtual ~RunEventSink() = default;
  // False when the run has gone (its queue is closed). Never blocks.
  virtual bool send(TensorsReady event) = 0;
  // False when the run has gone, or for a sink that takes no failures (this
  // default). Never blocks.
  virtual bool fail(TensorsFailed event) {
    (void)event;
    return false;
  }
};
using RunEventSender = std::shared_ptr<RunEventSink>;

// Read one tensor from device DRAM into host memory.
struct IoReadRequest {
  std::uint64_t src = 0;           // DRAM address
  std::byte* dest = nullptr;       // at least `size` bytes
  std::uint64_t size = 0;          // bytes in host layout
  std::uint64_t aligned_size = 0;  // bytes in DRAM (per-slice padded layout)
  std::uint32_t tensor_idx = 0;
  bool loadable = false;  // the DRAM bytes are already in host layout

  // IoReadRequest { src: 0x1000, dest: 0x7f.. (64 B), tensor_idx: 3, aligned_size: 128 B, loadable: false }
  std::string debug() const;
};

// Write one tensor from host memory to device DRAM. The device side releases
// `src` when it is done with it (a borrowed source never).
struct IoWriteRequest {
  HostBuffer src;
  std::uint64_t dest = 0;  // DRAM address
  std::uint32_t tensor_idx = 0;

  // IoWriteRequest { src: Tensor(3) (64 B), dest: 0x1000 }
  std::string debug() const;
};

// Ask for a report when an NPU task has committed the tensor at `addr`.
struct WaitRequest {
  // Where the committed tensor goes when it must be read into host memory.
  struct ReadBack {
    std::byte* buf = nullptr;
    std::uint64_t size = 0;
    std::uint64_t aligned_size = 0;
  };

  std::optional<ReadBack> buf_with_aligned_size;
  RunEventSender event_tx;
  std::uint64_t run_id = 0;
  std::uint64_t addr = 0;
  std::uint32_t index = 0;
  bool loadable = false;

  // WaitRequest { addr: 4096, index: 3, buf_with_aligned_size: (64 B, 128 B) }
  // or "... buf_with_aligned_size: None }".
  std::string debug() const;
};

using IoReadBatch = BoundedVec<IoReadRequest, IO_BATCH_CAPACITY>;
using IoWriteBatch = BoundedVec<IoWriteRequest, IO_BATCH_CAPACITY>;

// The acknowledgement of a device thread that ended on request.
using Ack = std::monostate;
using AckSender = Sender<Ack>;

// One destination of a vector read: host bytes and their 32-bit length.
struct HostSlice {
  std::byte* data = nullptr;
  std::uint32_t len = 0;
};

// The message an IO thread takes. Every variant but `Follow` and `Terminate`
// carries the requesting run's event sender.
struct IoRequest {
  struct Read {
    IoReadBatch reads;
    RunEventSender event_tx;
  };
  struct Write {
    IoWriteBatch writes;
    RunEventSender event_tx;
  };
  struct ReadV {
    IoBatchArray tensors;
    std::uint64_t src = 0;
    BoundedVec<HostSlice, IO_BATCH_CAPACITY> dests;
    RunEventSender event_tx;
  };
  struct WriteV {
    IoBatchArray tensors;
    BoundedVec<HostBuffer, IO_BATCH_CAPACITY> srcs;
    std::uint64_t dest = 0;
    RunEventSender event_tx;
  };
  struct Terminate {
    AckSender ack;
  };
  // Nothing to do: a thread that takes it waits again, now following the
  // read-back that has been said due (IoServer::expect_read). Last, so the
  // others keep their places.
  struct Follow {};

  std::variant<Read, Write, ReadV, WriteV, Terminate, Follow> message;

  // Read and Write: the requests' own forms one after another; ReadV:
  // "IoRequest::ReadV(0x1000, _, IoBatchArray([1]), ..)"; WriteV:
  // "IoRequest::WriteV(_, 0x1000, IoBatchArray([1]), ..)"; Terminate:
  // "IoRequest::Terminate(_)"; Follow: "IoRequest::Follow".
  std::string debug() const;
};

// The message the commit thread takes.
struct CommitRequest {
  struct Wait {
    std::vector<WaitRequest> waits;
  };
  struct Terminate {
    AckSender ack;
  };

  std::variant<Wait, Terminate> message;
};

// "[WaitRequest { .. }, WaitRequest { .. }]".
std::string wait_requests_debug(const std::vector<WaitRequest>& waits);

}  // namespace halcyte
