#pragma once
// The statistics of one benchmark run: the inference phase, the time inside it
// spent on other work, the completed requests and every request's latency.
//
// Threads: under the throughput workload the record is shared between the run
// and its submit task; the phase, the wasted time and the completion count
// each have their own mutex. `record_elapsed_times` and the reads of
// `elapsed_times` need the record exclusively.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/config.hpp"

namespace halcyte {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using u128 = unsigned __int128;

// The query identifiers of one request, in order.
using RequestKey = std::vector<std::uint64_t>;

struct RequestKeyHash {
  std::size_t operator()(const RequestKey& key) const noexcept;
};

// "[3, 7]"
std::string request_key_debug(const RequestKey& key);

// Decimal text of a 128-bit number.
std::string u128_text(u128 value);

// A stopwatch: running from its start, or ended with the elapsed time.
class ElapsedTime {
 public:
  ElapsedTime() : ElapsedTime(Clock::now()) {}
  explicit ElapsedTime(Instant start) : start_(start) {}

  // Panics "ElapsedTime::end() is called twice" when already ended.
  void end() { end_at(Clock::now()); }
  // An instant before the start gives zero.
  void end_at(Instant instant);
  bool ended() const { return elapsed_.has_value(); }
  // Panics "ElapsedTime::as_micros() is called before end()" while running.
  u128 as_micros() const;
  // Panics like as_micros while running.
  std::chrono::nanoseconds elapsed() const;
  // "Start(...)" or "End(...)".
  std::string debug() const;

 private:
  Instant start_;
  std::optional<std::chrono::nanoseconds> elapsed_;
};

class BenchStats {
 public:
  BenchStats(BenchWorkload workload, std::optional<std::uint64_t> batch);
  // Moving needs the record exclusively, like record_elapsed_times.
  BenchStats(BenchStats&& other) noexcept;
  BenchStats& operator=(BenchStats&& other) noexcept;

  BenchWorkload workload() const { return workload_; }
  std::uint64_t batch_size() const { return batch_size_; }

  void start_inference_phase(Instant at = Clock::now());
  // Panics "ElapsedTime::end() is called twice" on a second call.
  void end_inference_phase(Instant at = Clock::now());
  // Panics "total_inference_time() is called before end_inference_phase()".
  std::chrono::nanoseconds total_inference_time() const;

  // Panics when the sum overflows.
  void add_wasted_time(std::chrono::nanoseconds duration);
  std::chrono::nanoseconds wasted_time() const;

  void increase_completed_request_count();
  std::uint64_t completed_request_count() const;
  // Completed requests whose result was a failure; counted beside the
  // completions so that a run of failures is not reported as a success.
  void increase_failed_request_count();
  std::uint64_t failed_request_count() const;

  using Marks = std::vector<std::pair<RequestKey, Instant>>;
  // Fills the latencies from the submission and arrival instants; panics when
  // the lists differ in length, an end has no start ("elapsed time must
  // exist") or a request ends twice.
  void record_elapsed_times(Marks starts, Marks ends);

  const std::unordered_map<RequestKey, ElapsedTime, RequestKeyHash>& elapsed_times() const { return elapsed_times_; }
  std::vector<u128> latencies_in_micros() const;

  std::string debug() const;

 private:
  BenchWorkload workload_;
  std::uint64_t batch_size_;
  mutable std::mutex phase_mutex_;
  ElapsedTime total_inference_time_;
  std::unordered_map<RequestKey, ElapsedTime, RequestKeyHash> elapsed_times_;
  mutable std::mutex wasted_mutex_;
  std::chrono::nanoseconds wasted_time_{0};
  mutable std::mutex count_mutex_;
  std::uint64_t completed_request_count_ = 0;
  std::uint64_t failed_request_count_ = 0;  // under count_mutex_
};

}  // namespace halcyte
