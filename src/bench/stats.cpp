/*
 * Collects the timings and counters of one benchmark run and hands them out as plain values. The
 * phase is timed by one ElapsedTime, while record_elapsed_times builds one per request from the
 * start and end marks, and latencies_in_micros reads those back. Misuse, such as ending a
 * stopwatch twice or reading one that still runs, panics instead of giving a wrong figure.
 */
#include "bench/stats.hpp"

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/text.hpp"

namespace halcyte {

std::size_t RequestKeyHash::operator()(const RequestKey& key) const noexcept {
  // Seeding with the length and mixing in the running hash makes the order of the identifiers
  // matter, so [3, 7] and [7, 3] normally hash differently. The map still compares whole keys, so
  // a collision costs only time.
  std::size_t h = key.size();
  for (const std::uint64_t id : key) h ^= std::hash<std::uint64_t>{}(id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::string request_key_debug(const RequestKey& key) { return debug_list(key); }

std::string u128_text(u128 value) {
  // The loop below produces no digit for zero, so zero needs its own case.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    // Digits come out lowest first and go in at the front: 305 yields 5, then 0, then 3.
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

void ElapsedTime::end_at(Instant instant) {
  if (elapsed_) panic("ElapsedTime::end() is called twice");
  elapsed_ = instant < start_ ? std::chrono::nanoseconds{0}
                              : std::chrono::duration_cast<std::chrono::nanoseconds>(instant - start_);
}

std::chrono::nanoseconds ElapsedTime::elapsed() const {
  if (!elapsed_) panic("ElapsedTime::as_micros() is called before end()");
  return *elapsed_;
}

// Truncates: 1999 ns counts as 1 microsecond, and anything under 1000 ns as 0.
u128 ElapsedTime::as_micros() const { return static_cast<u128>(elapsed().count() / 1000); }

std::string ElapsedTime::debug() const {
  if (elapsed_) return fmt::format("End({})", duration_debug(*elapsed_));
  return fmt::format("Start(Instant {{ ns: {} }})", start_.time_since_epoch().count());
}

BenchStats::BenchStats(BenchWorkload workload, std::optional<std::uint64_t> batch)
    : workload_(workload), batch_size_(batch.value_or(1)) {}

// A mutex cannot be moved, so the new object has fresh ones and only the data is carried over, by
// the assignment below. Neither operation takes a lock. A new data member must be added to the
// assignment, or moves will lose it.
BenchStats::BenchStats(BenchStats&& other) noexcept : workload_(other.workload_), batch_size_(other.batch_size_) {
  *this = std::move(other);
}

BenchStats& BenchStats::operator=(BenchStats&& other) noexcept {
  workload_ = other.workload_;
  batch_size_ = other.batch_size_;
  total_inference_time_ = other.total_inference_time_;
  elapsed_times_ = std::move(other.elapsed_times_);
  wasted_time_ = other.wasted_time_;
  completed_request_count_ = other.completed_request_count_;
  failed_request_count_ = other.failed_request_count_;
  return *this;
}

void BenchStats::start_inference_phase(Instant at) {
  std::lock_guard lock(phase_mutex_);
  // Replaces the stopwatch that began running when the object was constructed, so time spent on
  // setup is not counted.
  total_inference_time_ = ElapsedTime(at);
}

void BenchStats::end_inference_phase(Instant at) {
  std::lock_guard lock(phase_mutex_);
  total_inference_time_.end_at(at);
}

std::chrono::nanoseconds BenchStats::total_inference_time() const {
  std::lock_guard lock(phase_mutex_);
  // Checked here first so that the panic names this call; elapsed() would panic with its own
  // message.
  if (!total_inference_time_.ended()) panic("total_inference_time() is called before end_inference_phase()");
  return total_inference_time_.elapsed();
}

void BenchStats::add_wasted_time(std::chrono::nanoseconds duration) {
  std::lock_guard lock(wasted_mutex_);
  std::int64_t sum = 0;
  // Signed overflow is undefined behaviour in C++, so the builtin detects it before the sum is
  // stored.
  if (__builtin_add_overflow(wasted_time_.count(), duration.count(), &sum)) panic("overflow when adding durations");
  wasted_time_ = std::chrono::nanoseconds(sum);
}

std::chrono::nanoseconds BenchStats::wasted_time() const {
  std::lock_guard lock(wasted_mutex_);
  return wasted_time_;
}

void BenchStats::increase_completed_request_count() {
  std::lock_guard lock(count_mutex_);
  ++completed_request_count_;
}

std::uint64_t BenchStats::completed_request_count() const {
  std::lock_guard lock(count_mutex_);
  return completed_request_count_;
}

void BenchStats::increase_failed_request_count() {
  std::lock_guard lock(count_mutex_);
  ++failed_request_count_;
}

std::uint64_t BenchStats::failed_request_count() const {
  std::lock_guard lock(count_mutex_);
  return failed_request_count_;
}

void BenchStats::record_elapsed_times(Marks starts, Marks ends) {
  check_eq(starts.size(), ends.size());
  // A repeated start key replaces the earlier entry, leaving one entry for both; a second end mark
  // for that key then panics in end_at.
  for (auto& [key, instant] : starts) elapsed_times_.insert_or_assign(std::move(key), ElapsedTime(instant));
  for (const auto& [key, instant] : ends) {
    const auto it = elapsed_times_.find(key);
    if (it == elapsed_times_.end()) panic("elapsed time must exist");
    it->second.end_at(instant);
  }
}

std::vector<u128> BenchStats::latencies_in_micros() const {
  std::vector<u128> out;
  out.reserve(elapsed_times_.size());
  // A request with a start but no end is still running, so as_micros panics on it. The values
  // follow the map's unspecified order, and LatencyStats::from sorts them.
  for (const auto& [key, time] : elapsed_times_) out.push_back(time.as_micros());
  return out;
}

std::string BenchStats::debug() const {
  std::string total;
  {
    // The block releases the phase mutex before wasted_time() and completed_request_count() take
    // their own, so no two of these locks are held together.
    std::lock_guard lock(phase_mutex_);
    total = total_inference_time_.debug();
  }
  return DebugRecord("BenchStats")
      .field("workload", std::string(workload_name(workload_)))
      .field("batch_size", std::to_string(batch_size_))
      .field("total_inference_time", "Mutex { data: " + total + " }")
      .field("elapsed_times", debug_map(
                                  elapsed_times_, [](const auto& e) { return request_key_debug(e.first); },
                                  [](const auto& e) { return e.second.debug(); }))
      .field("wasted_time", "Mutex { data: " + duration_debug(wasted_time()) + " }")
      .field("completed_request_count", "Mutex { data: " + std::to_string(completed_request_count()) + " }")
      .finish();
}

}  // namespace halcyte
