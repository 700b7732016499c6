#pragma once
// `MockNpuApi`: a device for unit tests of the layers above the device
// implementations. It keeps a sparse DRAM of its own (bytes never written
// read as 0), records what it is asked to do, and reports tensors with the
// same events, in the same groups, as the real implementations: writes and
// reads at once, commits when the test calls `commit` (a commit may come
// before or after its wait).
//
// Threads: every member may be called from any thread; each takes the
// mock's lock, and events are sent under it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "device_api/npu_api.hpp"

namespace halcyte {

class MockNpuApi final : public NpuApi {
 public:
  // The first slot base that `load_program` hands out.
  static constexpr std::uint64_t FIRST_SLOT_BASE = 0x100000;

  struct Submission {
    std::uint64_t dram_base = 0;
    DeviceTaskBody body;
    bool operator==(const Submission&) const = default;
  };

  // A device of the given identity and configuration (default: the built-in
  // "tavrin").
  explicit MockNpuApi(DeviceId device = {}, const Config* config = nullptr);

  std::string_view name() const override { return "MockNpuApi"; }
  const DeviceId& device_id() const override { return device_; }
  const Config& config() const override { return config_; }
  std::uint8_t npu_index() const override { return device_.device_index; }
  std::string description() const override;

  // Slots of slot_dram_size bytes one after the other from FIRST_SLOT_BASE,
  // constants packed and written into them.
  Task<std::vector<DramAddressRange>> load_program(std::shared_ptr<const ProgramImage> program) override;
  void start() override;
  void submit_task(std::uint64_t dram_base, const DeviceTaskBody& body) override;
  void write(HostBuffer src, std::uint64_t dest, std::uint32_t tensor_idx, RunEventSender event_tx) override;
  void write_batch(IoWriteBatch writes, RunEventSender event_tx) override;
  void read(IoReadRequest request, RunEventSender event_tx) override;
  Task<CommitsDue> register_commit_waits(std::vector<WaitRequest> waits) override;
  void release_operand_slot() override;
  // Drops the waits not yet reported, as a stopping device does.
  OneshotReceiver<Ack> stop() override;

  // The NPU committed `addr`: the matching wait is reported (read back first
  // when it has a target), else the commit waits for its wait.
  void commit(std::uint64_t addr, std::uint64_t size = 0);

  // What register_commit_waits says of when the commits are due (none by
  // default, as the single-thread device).
  void set_commits_due(CommitsDue due);

  std::vector<std::byte> dram(std::uint64_t addr, std::uint64_t size) const;
  void set_dram(std::uint64_t addr, std::span<const std::byte> bytes);

  std::vector<Submission> submissions() const;
  std::vector<std::shared_ptr<const ProgramImage>> programs() const;
  std::size_t pending_waits() const;
  // Submitted tasks whose operand slot no run has released yet.
  std::uint64_t operand_slots_out() const;
  bool started() const;
  bool stopped() const;

 private:
  void write_locked(std::uint64_t addr, std::span<const std::byte> bytes);
  void read_locked(std::uint64_t addr, std::span<std::byte> out) const;
  void read_back_locked(const IoReadRequest& request, const RunEventSender& event_tx) const;
  // Read-backs of committed tensors, done at once under the lock.
  IoSubmitter read_back_submitter() const;

  DeviceId device_;
  Config config_;
  mutable std::mutex mutex_;
  CommitsDue commits_due_;
  std::map<std::uint64_t, std::vector<std::byte>> pages_;
  std::uint64_t next_base_ = FIRST_SLOT_BASE;
  std::vector<Submission> submissions_;
  std::vector<std::shared_ptr<const ProgramImage>> programs_;
  CommitMatcher matcher_;
  std::uint64_t slots_out_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace halcyte
