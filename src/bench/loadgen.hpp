#pragma once
// The load generator: decides how much work the benchmark gets and when. It
// runs on a thread of its own with a single-threaded executor, hands out work
// items (one query identifier per work, batch-size works per item) through a
// channel with room for one item, learns of finished work through an
// unbounded channel, paces itself by its WorkloadConfig and ends its
// experiment by its ExperimentConfig.
//
// Consumers hold a LoadgenHandle: `next_work` yields items until the
// generator has ended (at a normal end only after every item handed out was
// reported through `complete_work`); `complete_work` fails once it has ended.
// Dropping every handle ends the generator's run at its next send or wait.
//
// Threads: the generator's state is touched only by its own run, which holds
// its lock throughout; handles may be used from any task or thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "async/thread.hpp"
#include "bench/config.hpp"
#include "bench/stats.hpp"

namespace halcyte {

struct Work {
  std::uint64_t query_id = 0;
  std::size_t input_index = 0;
};
using WorkItem = std::vector<Work>;
// The works of one request, all with the same verdict.
using CompletionReport = std::vector<std::pair<std::uint64_t, bool>>;

struct LoadgenStatus {
  std::set<std::uint64_t> work_queue;  // submitted and not yet reported
  std::optional<Instant> begin;
  std::optional<Instant> end;
  std::optional<Instant> active_since;
  std::uint64_t submitted_works = 0;  // also the next query identifier
  std::uint64_t completed_works = 0;
  std::uint64_t failed_works = 0;
  std::chrono::nanoseconds active_duration{0};
};

struct LoadgenAction {
  enum class Kind : std::uint8_t { Submit, WaitForCompletion, Sleep };
  Kind kind = Kind::Submit;
  std::chrono::nanoseconds sleep{0};
};

// Lock-free hints between the generator and its consumers, so that a side
// waiting for the other can spin on a counter instead of on the work
// channel's lock. The channel stays the only way items travel.
struct LoadgenHandoff {
  alignas(64) std::atomic<std::uint64_t> offered{0};  // items sent, and the closure
  alignas(64) std::atomic<std::uint64_t> taken{0};    // items taken through the handles
  // The CPU on which each side last began to wait, -1 before.
  alignas(64) std::atomic<int> generator_cpu{-1};
  alignas(64) std::atomic<int> consumer_cpu{-1};
};

// The pacer's decision for a status at `now`.
LoadgenAction next_action(const WorkloadConfig& workload, const LoadgenStatus& status, Instant now);

class Loadgen {
 public:
  Loadgen(ExperimentConfig experiment, WorkloadConfig workload, std::size_t num_inputs, std::uint64_t batch_size,
          Receiver<CompletionReport> completions, Sender<WorkItem> work);

  // The whole experiment; the summary text, or throws BenchError when a
  // channel closed under it. Panics when run twice.
  Task<std::string> run();

  // "Summary of workload generator:\n* Experiment config:\n  ..." without a
  // final line break.
  std::string summary() const;
  const LoadgenStatus& status() const { return status_; }
  const std::vector<std::size_t>& input_order() const { return input_order_; }
  LoadgenHandoff& handoff() { return handoff_; }

 private:
  bool should_stop() const;
  WorkItem make_work_item();
  void apply(const CompletionReport& report);
  void close_active_period(Instant now);
  void close_channels();
  SendStatus spin_send(WorkItem& item);
  // A send that found no room after its look waited in the channel from `began`.
  void parked_send(Instant began);
  void offered();

  WorkloadConfig workload_;
  std::uint64_t batch_size_;
  std::vector<std::size_t> input_order_;
  Receiver<CompletionReport> completions_;
  Sender<WorkItem> work_;
  ExperimentConfig experiment_;
  LoadgenStatus status_;
  LoadgenHandoff handoff_;
  std::chrono::nanoseconds spin_budget_;
};

// A generator with its lock, shared by the handles and its thread.
struct SharedLoadgen {
  std::mutex lock;
  Loadgen generator;
};

class LoadgenHandle {
 public:
  // Loadgen::new: absent counts are 1.
  static LoadgenHandle create(ExperimentConfig experiment, WorkloadConfig workload,
                              std::optional<std::size_t> num_inputs, std::optional<std::uint64_t> batch_size);

  // The next item, or std::nullopt once the generator has ended.
  Task<std::optional<WorkItem>> next_work() const;
  // Reports the works of one request; throws BenchError once the generator
  // has ended ("sending into a closed channel").
  Task<void> complete_work(const RequestKey& ids, bool succeeded) const;

  // The work channel's receiving end, for waiting on it beside another
  // channel; items taken from it count as taken by next_work.
  const Receiver<WorkItem>& work_receiver() const { return work_; }
  // The work channel's try_recv; the generator learns of the take sooner.
  Received<WorkItem> try_next_work() const;

  const std::shared_ptr<SharedLoadgen>& generator() const { return generator_; }
  // Lets go of both channel ends now, as dropping the handle does.
  void reset();

 private:
  LoadgenHandle(std::shared_ptr<SharedLoadgen> generator, Receiver<WorkItem> work, Sender<CompletionReport> completions)
      : generator_(std::move(generator)), work_(std::move(work)), completions_(std::move(completions)) {}
  void took_work() const;

  std::shared_ptr<SharedLoadgen> generator_;
  Receiver<WorkItem> work_;
  Sender<CompletionReport> completions_;
};

// Builds the experiment and the pacing from the configuration, then the
// generator with one input set and the configuration's batch size.
LoadgenHandle build_load_generator(const BenchConfig& config);

// Runs the generator on a current-thread executor; its summary, or throws.
std::string loadgen_thread_main(const std::shared_ptr<SharedLoadgen>& generator);

// Starts loadgen_thread_main on a thread of its own; the caller detaches or
// joins it. Panics "failed to spawn thread" when the thread cannot start.
Thread spawn_loadgen_thread(const LoadgenHandle& handle);

}  // namespace halcyte
