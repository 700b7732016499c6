#pragma once
// A small program for the stand-in HAL and what the device tests share: one
// execution slot holds an input at 0 and an output at OUTPUT; task 1 copies
// the input to the output and commits it, task 2 fills and commits ten small
// tensors, task 3 fills and commits one tensor in the device's slice layout.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "device_api/device_threads.hpp"
#include "device_api/npu_api.hpp"
#include "device_api/tests/locations.hpp"
#include "device_api/tests_hal/sim_env.hpp"

namespace halcyte::testing {

inline const DeviceFile FILE = DeviceFile::from_path("/dev/npu0pe0-1");

struct Slot {
  static constexpr std::uint64_t SIZE = 16384;
  static constexpr std::uint64_t OUTPUT = 4096;
  static constexpr std::uint64_t LENGTH = 1024;
  static constexpr std::uint64_t SMALL = 8192;  // the ten small tensors, 64 bytes apart
  static constexpr std::uint64_t SMALL_SIZE = 64;
  static constexpr std::uint64_t SLICED = 12288;
  static constexpr DeviceTaskBody COPY{0, 1, std::nullopt};
  static constexpr DeviceTaskBody TEN{0, 2, std::nullopt};
  static constexpr DeviceTaskBody SLICE{0, 3, std::nullopt};

  static std::uint64_t small(std::uint32_t i) { return SMALL + i * SMALL_SIZE; }

  // The sliced tensor: one 8-byte value per slice, each slice padded to
  // size_dram_bulk; every slice k is filled with k + 1.
  static std::vector<sim::Step> sliced_steps(const Config& config) {
    std::vector<sim::Step> steps;
    for (std::uint64_t k = 0; k < config.num_slices; ++k)
      steps.push_back(
          sim::Step::fill(SLICED + k * config.size_dram_bulk, config.size_dram_bulk, static_cast<std::uint8_t>(k + 1)));
    steps.push_back(sim::Step::commit(SLICED, config.num_slices * config.size_dram_bulk));
    return steps;
  }

  static std::vector<std::uint8_t> program(const Config& config) {
    std::vector<sim::Step> ten;
    for (std::uint32_t i = 0; i < 10; ++i) {
      ten.push_back(sim::Step::fill(small(i), SMALL_SIZE, static_cast<std::uint8_t>(0x40 + i)));
      ten.push_back(sim::Step::commit(small(i), SMALL_SIZE));
    }
    return program_of({
        sim::Task{0, 1, std::nullopt, {sim::Step::copy(0, OUTPUT, LENGTH), sim::Step::commit(OUTPUT, LENGTH)}},
        sim::Task{0, 2, std::nullopt, ten},
        sim::Task{0, 3, std::nullopt, sliced_steps(config)},
    });
  }

  // An image of `slots` slots of this layout without constants.
  static std::shared_ptr<ProgramImage> image(const Config& config, std::uint64_t slots = 1) {
    auto image = std::make_shared<ProgramImage>();
    image->program = program(config);
    image->num_npu_threads = slots;
    image->slot_dram_size = SIZE;
    return image;
  }
};

inline std::vector<std::byte> pattern(std::size_t size, unsigned seed) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>((i * 31 + seed) & 0xFF);
  return bytes;
}

inline WaitRequest wait_on(std::uint64_t run, RunEventSender events, std::uint64_t addr, std::uint32_t index,
                           std::optional<WaitRequest::ReadBack> target = std::nullopt) {
  WaitRequest wait;
  wait.run_id = run;
  wait.event_tx = std::move(events);
  wait.addr = addr;
  wait.index = index;
  wait.buf_with_aligned_size = target;
  wait.loadable = target && target->size == target->aligned_size;
  return wait;
}

// Submits from a task of the executor, as the driver does.
inline Task<void> submit_from_task(std::shared_ptr<NpuApi> npu, std::uint64_t base, DeviceTaskBody body) {
  npu->submit_task(base, body);
  co_return;
}

// True when the device stopped within the limit.
inline Task<bool> stop_within_limit(std::shared_ptr<NpuApi> npu) {
  OneshotReceiver<Ack> done = npu->stop();
  co_return static_cast<bool>(co_await done.recv_for(std::chrono::seconds(20)));
}

// Collects the reports of fatal device errors.
class FatalReports {
 public:
  FatalHandler handler() {
    return [this](const std::string& report) {
      std::lock_guard lock(mutex_);
      reports_.push_back(report);
      arrived_.notify_all();
    };
  }
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return reports_.size() >= count; });
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> reports_;
};

}  // namespace halcyte::testing
