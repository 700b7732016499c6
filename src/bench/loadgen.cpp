#include "bench/loadgen.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include <fmt/format.h>

#include "async/executor.hpp"
#include "async/spin.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "tracing/log.hpp"

namespace halcyte {

namespace {

constexpr std::string_view LOADGEN_OWNER = "halcyte_bench::loadgen";

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

std::chrono::nanoseconds since(Instant from, Instant now) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - from);
}

// A lead in seconds as a sleep; a lead too long for a duration sleeps as long as one can.
std::chrono::nanoseconds lead_duration(double lead) {
  const double nanos = lead * 1e9;
  if (nanos >= static_cast<double>(std::chrono::nanoseconds::max().count())) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

// Parking costs a cross-thread wake-up, several microseconds of system calls
// per item. A side that keeps up hands over within a microsecond, so each
// side first waits on the other's counter for a while. The generator's budget
// halves whenever that was in vain and doubles when it paid, so a slow
// consumer (a real device) costs little CPU. A send that parked for longer
// than the most a look lasts stops the looks altogether: where CPUs are few
// even the least look yields, and with a consumer that takes a millisecond
// per item each such yield was a switch per request. Once a parked send
// waited no longer than a look could have covered, the consumer has sped
// up, and the generator looks again, for twice that wait.
constexpr std::chrono::nanoseconds MAX_SEND_SPIN{100'000};
constexpr std::chrono::nanoseconds MIN_SEND_SPIN{2'000};
// Shorter: a consumer waits on a thread that may have other tasks to run.
constexpr std::chrono::nanoseconds RECV_SPIN{30'000};
// Consumers that take items past the handle move no counter: look at the
// channel itself now and then.
constexpr unsigned LOOK_EVERY = 64;

LoadgenAction paced(const LoadgenStatus& status, double lead) {
  if (!std::isfinite(lead)) lead = 0.0;
  const bool in_flight = status.submitted_works != status.completed_works;
  if (lead > 0.0) {
    return in_flight ? LoadgenAction{LoadgenAction::Kind::WaitForCompletion, {}}
                     : LoadgenAction{LoadgenAction::Kind::Sleep, lead_duration(lead)};
  }
  return {LoadgenAction::Kind::Submit, {}};
}

}  // namespace

LoadgenAction next_action(const WorkloadConfig& workload, const LoadgenStatus& status, Instant now) {
  if (std::holds_alternative<NoLimit>(workload)) return {LoadgenAction::Kind::Submit, {}};
  if (!status.begin) panic(std::string(UNWRAP_NONE));
  if (!status.active_since) return {LoadgenAction::Kind::Submit, {}};
  const std::chrono::nanoseconds warmup = std::visit(
      [](const auto& c) -> std::chrono::nanoseconds {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, NoLimit>) {
          return std::chrono::nanoseconds{0};
        } else {
          return c.warmup;
        }
      },
      workload);
  const auto active_for = since(*status.active_since, now);
  if (active_for < warmup) return {LoadgenAction::Kind::Submit, {}};
  const double since_begin = seconds(since(*status.begin, now));
  if (const auto* sleep = std::get_if<FixedSleep>(&workload)) {
    return status.submitted_works == status.completed_works ? LoadgenAction{LoadgenAction::Kind::Sleep, sleep->sleep}
                                                            : LoadgenAction{LoadgenAction::Kind::WaitForCompletion, {}};
  }
  if (const auto* qps = std::get_if<TargetQps>(&workload)) {
    return paced(status, static_cast<double>(status.completed_works) / qps->qps - since_begin);
  }
  const auto& ratio = std::get<TargetRatio>(workload);
  return paced(status, seconds(status.active_duration + active_for) / ratio.ratio - since_begin);
}

Loadgen::Loadgen(ExperimentConfig experiment, WorkloadConfig workload, std::size_t num_inputs, std::uint64_t batch_size,
                 Receiver<CompletionReport> completions, Sender<WorkItem> work)
    : workload_(std::move(workload)),
      batch_size_(std::max<std::uint64_t>(batch_size, 1)),
      input_order_(std::max<std::size_t>(num_inputs, 1)),
      completions_(std::move(completions)),
      work_(std::move(work)),
      experiment_(experiment),
      spin_budget_(MAX_SEND_SPIN) {
  std::iota(input_order_.begin(), input_order_.end(), std::size_t{0});
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::shuffle(input_order_.begin(), input_order_.end(), rng);
}

bool Loadgen::should_stop() const {
  if (experiment_.until_fail) return status_.failed_works > 0;
  // The clock is read only once the count is reached: a read per query shows at high rates.
  return status_.submitted_works >= experiment_.min_query_count &&
         since(*status_.begin, Clock::now()) >= experiment_.min_duration;
}

WorkItem Loadgen::make_work_item() {
  WorkItem item;
  item.reserve(batch_size_);
  for (std::uint64_t i = 0; i < batch_size_; ++i) {
    const std::uint64_t id = status_.submitted_works;
    if (!status_.work_queue.insert(id).second) panic("assertion failed: self.work_queue.insert(id)");
    status_.submitted_works += 1;
    item.push_back({id, input_order_[id % input_order_.size()]});
  }
  return item;
}

void Loadgen::apply(const CompletionReport& report) {
  for (const auto& [id, succeeded] : report) {
    if (status_.work_queue.erase(id) == 0) panic("assertion failed: self.work_queue.remove(&id)");
    status_.completed_works += 1;
    if (!succeeded) status_.failed_works += 1;
  }
}

void Loadgen::close_active_period(Instant now) {
  if (!status_.active_since) return;
  status_.active_duration += since(*status_.active_since, now);
  status_.active_since.reset();
}

SendStatus Loadgen::spin_send(WorkItem& item) {
  std::uint64_t taken = handoff_.taken.load(std::memory_order_acquire);
  SendStatus status = work_.try_send(std::move(item));
  if (status != SendStatus::Full) return status;
  if (spin_budget_ < MIN_SEND_SPIN) return status;
  unsigned looks = 0;
  const bool sent = spin_until(
      [&] {
        const std::uint64_t now_taken = handoff_.taken.load(std::memory_order_acquire);
        if (now_taken == taken && ++looks % LOOK_EVERY != 0) return false;
        taken = now_taken;
        status = work_.try_send(std::move(item));
        return status != SendStatus::Full;
      },
      spin_budget_, handoff_.generator_cpu, handoff_.consumer_cpu);
  spin_budget_ = sent ? std::min(spin_budget_ * 2, MAX_SEND_SPIN) : std::max(spin_budget_ / 2, MIN_SEND_SPIN);
  return status;
}

void Loadgen::parked_send(Instant began) {
  const auto waited = since(began, Clock::now());
  if (waited > MAX_SEND_SPIN) {
    spin_budget_ = std::chrono::nanoseconds::zero();
  } else if (spin_budget_ < MIN_SEND_SPIN) {
    spin_budget_ = std::clamp(waited * 2, MIN_SEND_SPIN, MAX_SEND_SPIN);
  }
}

void Loadgen::offered() { handoff_.offered.fetch_add(1, std::memory_order_release); }

void Loadgen::close_channels() {
  work_.reset();
  if (completions_) completions_.close();
  offered();  // spinning consumers look again and find the closure
}

Task<std::string> Loadgen::run() {
  check_eq(status_.begin.has_value(), false);
  status_.begin = Clock::now();
  bool loop = true;
  const bool unpaced = std::holds_alternative<NoLimit>(workload_);
  while (loop && !should_stop()) {
    const LoadgenAction action = unpaced ? LoadgenAction{} : next_action(workload_, status_, Clock::now());
    switch (action.kind) {
      case LoadgenAction::Kind::Submit: {
        WorkItem item = make_work_item();
        if (!status_.active_since) status_.active_since = Clock::now();
        SendStatus sent = spin_send(item);
        if (sent == SendStatus::Full) {
          const Instant parked = Clock::now();
          sent = co_await work_.send(std::move(item)) ? SendStatus::Sent : SendStatus::Closed;
          parked_send(parked);
        }
        if (sent == SendStatus::Closed) {
          close_channels();
          throw BenchError("sending into a closed channel");
        }
        offered();
        break;
      }
      case LoadgenAction::Kind::WaitForCompletion: {
        std::optional<CompletionReport> report = co_await completions_.recv();
        if (!report) {
          close_channels();
          throw BenchError("receiving from an empty and closed channel");
        }
        apply(*report);
        break;
      }
      case LoadgenAction::Kind::Sleep:
        close_active_period(Clock::now());
        co_await sleep(action.sleep);
        break;
    }
    Received<CompletionReport> look = completions_.try_recv();
    if (look.status == RecvStatus::Ready) {
      apply(*look.value);
    } else if (look.status == RecvStatus::Closed) {
      loop = false;
    }
  }
  while (status_.submitted_works != status_.completed_works) {
    std::optional<CompletionReport> report = co_await completions_.recv();
    if (!report) throw BenchError("receiving from an empty and closed channel");
    apply(*report);
  }
  const Instant end = Clock::now();
  close_active_period(end);
  check_eq(status_.end.has_value(), false);
  status_.end = end;
  close_channels();
  co_return summary();
}

std::string Loadgen::summary() const {
  std::string out = fmt::format(
      "Summary of workload generator:\n* Experiment config:\n  {}\n* Workload config:\n  {}\n* Loadgen status:",
      experiment_.debug(), workload_config_debug(workload_));
  if (!status_.begin) return out + "Loadgen did not begin yet";
  if (!status_.end) return out + "Loadgen did not end yet";
  const auto duration = since(*status_.begin, *status_.end);
  const double secs = seconds(duration);
  const bool normal_end = !status_.active_since && status_.submitted_works == status_.completed_works;
  return out + fmt::format(
                   "\n  - experiment duration: {}\n  - submitted works: {}\n  - completed works: {}\n  - failed works: "
                   "{}\n  - qps: {}\n  - active duration: {}\n  - active ratio: {}\n  - normal end: {}",
                   duration_debug(duration), status_.submitted_works, status_.completed_works, status_.failed_works,
                   display_f64(static_cast<double>(status_.completed_works) / secs),
                   duration_debug(status_.active_duration), display_f64(seconds(status_.active_duration) / secs),
                   normal_end ? "true" : "false");
}

LoadgenHandle LoadgenHandle::create(ExperimentConfig experiment, WorkloadConfig workload,
                                    std::optional<std::size_t> num_inputs, std::optional<std::uint64_t> batch_size) {
  auto [work_sender, work_receiver] = channel<WorkItem>(1);
  auto [completion_sender, completion_receiver] = unbounded_channel<CompletionReport>();
  auto shared = std::shared_ptr<SharedLoadgen>(
      new SharedLoadgen{{},
                        Loadgen(experiment, std::move(workload), num_inputs.value_or(1), batch_size.value_or(1),
                                std::move(completion_receiver), std::move(work_sender))});
  return LoadgenHandle(std::move(shared), std::move(work_receiver), std::move(completion_sender));
}

Task<std::optional<WorkItem>> LoadgenHandle::next_work() const {
  // The generator refills the channel within a microsecond of a take when it
  // keeps up; spinning that long saves parking this thread and a wake-up.
  LoadgenHandoff* handoff = generator_ ? &generator_->generator.handoff() : nullptr;
  std::uint64_t offered = handoff ? handoff->offered.load(std::memory_order_acquire) : 0;
  Received<WorkItem> got = work_.try_recv();
  if (got.status == RecvStatus::Empty && handoff) {
    unsigned looks = 0;
    spin_until(
        [&] {
          const std::uint64_t now_offered = handoff->offered.load(std::memory_order_acquire);
          if (now_offered == offered && ++looks % LOOK_EVERY != 0) return false;
          offered = now_offered;
          got = work_.try_recv();
          return got.status != RecvStatus::Empty;
        },
        RECV_SPIN, handoff->consumer_cpu, handoff->generator_cpu);
  }
  std::optional<WorkItem> work;
  if (got.status == RecvStatus::Ready) {
    work = std::move(got.value);
  } else if (got.status == RecvStatus::Empty) {
    work = co_await work_.recv();
  }
  if (work) took_work();
  co_return work;
}

Received<WorkItem> LoadgenHandle::try_next_work() const {
  Received<WorkItem> got = work_.try_recv();
  if (got.status == RecvStatus::Ready) took_work();
  return got;
}

void LoadgenHandle::took_work() const {
  // A generator waiting for room looks again at once.
  if (generator_) generator_->generator.handoff().taken.fetch_add(1, std::memory_order_release);
}

Task<void> LoadgenHandle::complete_work(const RequestKey& ids, bool succeeded) const {
  CompletionReport report;
  report.reserve(ids.size());
  for (const std::uint64_t id : ids) report.emplace_back(id, succeeded);
  if (!co_await completions_.send(std::move(report))) throw BenchError("sending into a closed channel");
}

void LoadgenHandle::reset() {
  work_.reset();
  completions_.reset();
  generator_.reset();
}

LoadgenHandle build_load_generator(const BenchConfig& config) {
  const ExperimentConfig experiment = ExperimentConfig::from_bench_config(config);
  WorkloadConfig workload = workload_config_from_bench_config(config);
  return LoadgenHandle::create(experiment, std::move(workload), std::nullopt, config.batch_size());
}

std::string loadgen_thread_main(const std::shared_ptr<SharedLoadgen>& generator) {
  Executor executor = Executor::single_thread({.thread_name = "halcyte-loadgen"});
  std::lock_guard lock(generator->lock);
  return executor.block_on(generator->generator.run());
}

Thread spawn_loadgen_thread(const LoadgenHandle& handle) {
  try {
    return spawn_thread(ThreadOptions{.name = "", .cpu = std::nullopt}, [generator = handle.generator()] {
      // Nobody joins this thread: its outcome goes to the log.
      try {
        tracing::log(tracing::Level::Debug, LOADGEN_OWNER, "{}", loadgen_thread_main(generator));
      } catch (const Error& e) {
        tracing::log(tracing::Level::Debug, LOADGEN_OWNER, "{}", error_chain(e));
      }
    });
  } catch (const Error&) {
    panic("failed to spawn thread");
  }
}

}  // namespace halcyte
