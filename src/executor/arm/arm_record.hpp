#pragma once
// What an arm's checks make of its tensors' sizes and its fields before it
// allocates anything: the record it allocates and loops from, or the error
// those checks give. The kind's plan (plan.hpp) states the record's amounts
// and never throws; the arm throws the error, as it was made, when it asks
// for the record. One builder serves both, so the plan cannot count what
// the arm does not do.
//
// Thread-safety: a value; its const members may be called from any thread.

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

namespace halcyte {

template <typename Record>
class ArmRecord {
 public:
  ArmRecord(Record record) : record_(std::move(record)) {}  // NOLINT(google-explicit-constructor)

  // The arm's error for these sizes and fields.
  template <typename E>
  static ArmRecord refused(E error) {
    ArmRecord r;
    r.error_ = std::make_exception_ptr(std::move(error));
    return r;
  }
  // The error in flight, from inside a catch block.
  static ArmRecord refused_in_flight() {
    ArmRecord r;
    r.error_ = std::current_exception();
    return r;
  }

  // The record, or null where the arm refuses.
  const Record* get_if() const { return record_ ? &*record_ : nullptr; }
  // The record; where the arm refuses, its error is thrown.
  const Record& get() const& {
    if (!record_) std::rethrow_exception(error_);
    return *record_;
  }
  const Record& get() const&& = delete;

 private:
  ArmRecord() = default;
  std::optional<Record> record_;
  std::exception_ptr error_;
};

// The scratch of a call that holds `peak` bytes at most at once, its result
// of `result` bytes counted among them: all but the part of the result its
// output declares (`declared`), which the budget holds as its result.
inline std::uint64_t scratch_besides_result(std::uint64_t peak, std::uint64_t result, std::uint64_t declared) {
  const std::uint64_t counted = result < declared ? result : declared;
  return peak > counted ? peak - counted : 0;
}

}  // namespace halcyte
