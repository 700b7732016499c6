/*
 * Feeds a reader many slightly damaged copies of one valid input and checks how each read ends,
 * how much heap it takes and how long the run lasts. The valid input is read first to measure a
 * pace for the time limit; each case then mutates the original afresh, so changes do not pile up.
 * Under the address sanitizer, allocator hooks keep shared live and peak byte counts, and the peak
 * is reset to the live count before each read. One seeded generator drives all mutations, so a
 * case depends on the draws before it.
 */
#include "mutation.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/panic.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (its header is not packaged
// with the compiler here).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace halcyte::test {
namespace {

// The valid input is read this many times before the cases, and the run may
// take TIME_MULTIPLE times its cases at the least of those reads' times.
constexpr int VALID_READS = 3;
constexpr std::int64_t TIME_MULTIPLE = 4;

// Live heap bytes and their peak, kept by the allocator's hooks.
constinit std::atomic<std::int64_t> live_bytes{0};
constinit std::atomic<std::int64_t> peak_bytes{0};

#if defined(__SANITIZE_ADDRESS__)
void on_malloc(const volatile void*, std::size_t size) {
  const auto n = static_cast<std::int64_t>(size);
  const std::int64_t now = live_bytes.fetch_add(n) + n;
  std::int64_t peak = peak_bytes.load();
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}
void on_free(const volatile void* p) {
  // The hook is given only the address, so the size is asked of the allocator. Blocks allocated
  // before the hooks were installed are subtracted without having been added, so the count may
  // fall below zero and only differences of it have meaning.
  live_bytes.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
}
#endif

// Whether the heap is watched: only the sanitizer's allocator reports it.
bool watch_heap() {
#if defined(__SANITIZE_ADDRESS__)
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
  return installed;
#else
  return false;
#endif
}

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> bytes, std::mt19937_64& rng) {
  // Gives 0 to n - 1, and 0 for n = 0, where n - 1 would wrap around to the largest value.
  auto pick = [&](std::uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  constexpr std::uint8_t INTERESTING[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x0a, 0x12};
  constexpr std::uint32_t INTERESTING32[] = {0, 0xffffffffu, 0x7fffffffu, 0x80000000u, 0x10u};
  const int steps = 1 + static_cast<int>(pick(3));
  for (int s = 0; s < steps; ++s) {
    // Drawn again in each step, since an earlier step may have changed the length. On empty input
    // it is 0, which the insertions below accept as the end.
    const std::uint64_t at = pick(bytes.size());
    switch (pick(8)) {
      case 0:
        if (!bytes.empty()) bytes[at] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:
        if (!bytes.empty()) bytes[at] = INTERESTING[pick(std::size(INTERESTING))];
        break;
      case 2: {
        const std::uint64_t n = 1 + pick(8);
        for (std::uint64_t i = 0; i < n; ++i)
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(pick(256)));
        break;
      }
      case 3: {
        const std::uint64_t n = std::min<std::uint64_t>(1 + pick(16), bytes.size() - at);
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 4: bytes.resize(at); break;
      case 5: {
        const std::uint64_t n = std::min<std::uint64_t>(1 + pick(64), bytes.size() - at);
        const std::vector<std::uint8_t> chunk(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                              bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        // The chunk is copied out first because the insertion may move the buffer's contents; the
        // + 1 lets it land at the very end.
        const std::uint64_t to = pick(bytes.size() + 1);
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(to), chunk.begin(), chunk.end());
        break;
      }
      case 6:
        // A 16-bit word at an even offset, as offset tables hold them: 0
        // marks a field absent.
        if (bytes.size() >= 2) {
          const std::uint64_t p = pick(bytes.size() / 2) * 2;
          bytes[p] = 0;
          bytes[p + 1] = 0;
        }
        break;
      default:
        if (bytes.size() >= 4) {
          // The last start is size - 4, so four bytes fit. The value is written low byte first:
          // 0x10 becomes 10 00 00 00.
          const std::uint64_t p = pick(bytes.size() - 3);
          const std::uint32_t v = INTERESTING32[pick(std::size(INTERESTING32))];
          for (int i = 0; i < 4; ++i)
            bytes[p + static_cast<std::uint64_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
  }
  return bytes;
}

}  // namespace

MutationTally run_mutations(std::span<const std::uint8_t> valid, const MutationRun& run,
                            const std::function<void(std::span<const std::uint8_t>)>& read) {
  MutationTally tally;
  const bool watched = watch_heap();
  std::mt19937_64 rng(run.seed);
  const std::vector<std::uint8_t> original(valid.begin(), valid.end());
  // The valid input's pace, the least of a few reads, sets the run's time.
  using Clock = std::chrono::steady_clock;
  Clock::duration pace = Clock::duration::max();
  for (int k = 0; k < VALID_READS; ++k) {
    const auto began = Clock::now();
    try {
      read(original);
    } catch (const Error&) {
      // Refused as a case may be; its time counts all the same.
    }
    pace = std::min(pace, Clock::now() - began);
  }
  // The larger limit wins: 10000 cases at a pace of 5 ms give 5 ms * 4 * 10000 = 200 s, which
  // replaces a given 120 s; at 1 ms the product is 40 s and the 120 s stand.
  const Clock::duration time_limit =
      std::max<Clock::duration>(run.time_limit, pace * TIME_MULTIPLE * static_cast<std::int64_t>(run.cases));
  const auto start = Clock::now();
  for (std::uint64_t c = 0; c < run.cases; ++c) {
    const std::vector<std::uint8_t> input = mutate(original, rng);
    // Taken after the mutated copy is made, so the input itself is not charged to the reader.
    const std::int64_t base = live_bytes.load();
    peak_bytes.store(base);
    try {
      read(input);
      ++tally.accepted;
    } catch (const Error&) {
      ++tally.refused;
    } catch (const std::exception& e) {
      // This failure does not end the run: later cases still execute, and this one enters neither
      // tally.
      ADD_FAILURE() << "case " << c << ": not an Error: " << e.what();
    } catch (const Panic& p) {
      ADD_FAILURE() << "case " << c << ": panicked: " << p.message();
    }
    if (watched) {
      // With the default 256 bytes per input byte and 4 MiB of slack, a 1000-byte input may hold
      // 256000 + 4194304 = 4450304 bytes at its peak.
      const auto limit = static_cast<std::int64_t>(run.heap_per_input_byte * input.size() + run.heap_slack);
      const std::int64_t peak = peak_bytes.load() - base;
      EXPECT_LE(peak, limit) << "case " << c << " held " << peak << " bytes for " << input.size() << " input bytes";
    }
    if (Clock::now() - start > time_limit) {
      ADD_FAILURE() << "mutation run over its time limit of "
                    << std::chrono::duration_cast<std::chrono::seconds>(time_limit).count() << " s after " << c + 1
                    << " cases";
      break;
    }
  }
  return tally;
}

}  // namespace halcyte::test
