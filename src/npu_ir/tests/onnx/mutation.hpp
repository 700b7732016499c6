#pragma once
// Bounded, seeded mutation runs for the readers of outside bytes: each case
// mutates a valid input a little and hands it to the reader, which may
// succeed or throw a halcyte::Error; anything else fails the test. Guards:
// the heap a single case holds at its peak (in sanitizer builds, where the
// allocator reports it) and the wall time of the whole run, so that a reader
// that allocates without bound or hangs fails instead of taking the machine.
// The run's time follows this machine: at least `time_limit`, and up to
// TIME_MULTIPLE times what its cases would take at the pace the reader read
// the valid input with, measured first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace halcyte::test {

struct MutationRun {
  std::uint64_t seed = 1;
  std::uint64_t cases = 1000;
  // Peak heap of one case: at most this many bytes per input byte, plus slack.
  std::uint64_t heap_per_input_byte = 256;
  std::uint64_t heap_slack = 4u << 20;
  // The least time the whole run may take.
  std::chrono::seconds time_limit{300};
};

struct MutationTally {
  std::uint64_t accepted = 0;
  std::uint64_t refused = 0;
};

MutationTally run_mutations(std::span<const std::uint8_t> valid, const MutationRun& run,
                            const std::function<void(std::span<const std::uint8_t>)>& read);

}  // namespace halcyte::test
