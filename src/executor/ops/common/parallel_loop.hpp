#pragma once
// The fallible parallel loop of the operator helpers, on the process-wide
// data-parallel pool (or the arena the caller runs in).
//
// Rules: every item runs at most once; with no error every item runs; the
// first Error an item throws is kept and later ones are dropped; once an
// error is kept no new item starts, and items already running finish. The
// caller's thread takes part and returns only when every started item has
// ended; then the kept error is rethrown as it was. Loops nest: an item may
// run a loop of its own, and a thread waiting on a loop only takes items of
// that loop, never re-entering one it waits on. A Panic is not collected: it
// ends the loop and reaches the caller.
//
// Results must not depend on the pool: items write only what is theirs.

#include <cstdint>
#include <functional>

namespace halcyte {

// item(i) for i in [0, count).
void try_parallel_for(std::uint64_t count, const std::function<void(std::uint64_t)>& item);

// row(r) for r in [0, count), `per_item` rows per item, each item's rows in
// order. A row's Error or Panic ends its item, and no row starts past the
// lowest failing row met so far; every row before it runs. Once every item
// has ended, the failure of the lowest failing row is rethrown as it was,
// whatever its kind: the one a walk row by row would have met.
void parallel_rows_first_stop(std::uint64_t count, std::uint64_t per_item,
                              const std::function<void(std::uint64_t)>& row);

// The threads a loop started here may use: the current arena's.
int parallel_workers();
// Makes the arena's threads now, for work whose loops come later (the load
// of an executable), and returns once each has taken part, or after 2 ms:
// it never waits on threads the machine cannot give. Made by a request's
// first loop instead, in a burst beside the threads handing the request
// over, they can start stacked on fewer CPUs, and the first requests
// computed up to twice as long; made here, they have parked by the first
// request, which wakes them onto idle CPUs.
void start_parallel_pool();

// Element-wise loops (one operation per element, each element its own)
// split over the arena's threads from ELEMENTWISE_SPLIT_ELEMENTS elements
// on, in bands of about ELEMENTWISE_BAND_ELEMENTS; below it forking and
// joining cost more than the other threads win, and the caller's thread
// walks them alone. binary_ops_bench's ElementwiseSplit sweep sets it: the
// size from which a float addition split over 4 threads beats one thread
// (the fork and join alone take about 9 us there).
inline constexpr std::uint64_t ELEMENTWISE_SPLIT_ELEMENTS = std::uint64_t{128} << 10;
inline constexpr std::uint64_t ELEMENTWISE_BAND_ELEMENTS = std::uint64_t{8} << 10;

// Whether an element-wise loop over `count` elements splits here.
bool splits_elements(std::uint64_t count);

// body(begin, end) over consecutive chunks of at most `chunk` indices
// (chunk 0 counts as 1), for element loops whose items are too small alone.
void try_parallel_for_chunks(std::uint64_t count, std::uint64_t chunk,
                             const std::function<void(std::uint64_t, std::uint64_t)>& body);

// As try_parallel_for_chunks, the chunks dealt in equal shares to the
// arena's threads by their slot: each takes its own share first, from the
// front, then helps with the others' from their backs. A loop of the same
// count gives a thread the same chunks on every call while all take part,
// so a copy finds the bytes it moved last time in that thread's caches,
// and no thread waits for one that is late.
void try_parallel_for_shares(std::uint64_t count, std::uint64_t chunk,
                             const std::function<void(std::uint64_t, std::uint64_t)>& body);

}  // namespace halcyte
