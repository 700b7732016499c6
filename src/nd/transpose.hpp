#pragma once
// The transposing kernel of the element copies (kernels.cpp): a copy that
// exchanges the dense axes of its two operands.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "nd/kernels.hpp"

namespace halcyte::nd::detail {

// Below this length on either axis, a transposing copy goes lane by lane.
inline constexpr std::uint64_t TRANSPOSE_MIN_LEN = 8;

// From this many bytes on, a transposing copy writes around the cache: its
// destination would only evict the source it still has to read.
inline constexpr std::uint64_t TRANSPOSE_STREAM_BYTES = std::uint64_t{8} << 20;

// An axis of the destination's dense run: its length and source stride.
struct RunAxis {
  std::uint64_t len;
  std::int64_t src;
};

// Fill elements a transposing copy writes after each destination row: `len`
// elements holding the low W bytes of `bits`.
struct RowTail {
  std::uint64_t len = 0;
  std::uint64_t bits = 0;
};

// Copies `bytes` from `from` to `to`, the whole cache lines around the cache
// where the processor streams a line per store (else plain); a series of
// such copies ends with store_fence(). For the rows of large copies, whose
// destination would only evict the source they still have to read.
void copy_around_cache(std::byte* to, const std::byte* from, std::size_t bytes);
void store_fence();

// The register transposes a transposing copy may use. `Best` is the fastest
// the processor runs, streaming a cache line per store where it can; the
// others exist so that tests can compare them.
enum class TransposeIsa { Portable, Sse2, Avx2, Avx512, Best };

bool transpose_isa_available(TransposeIsa isa);

// The set `Best` stands for on this thread: the widest the processor has,
// or no wider than the hold of a live TransposeIsaScope.
TransposeIsa transpose_best_isa();

// Holds what `Best` picks on this thread to `widest` or, where the processor
// lacks it, its own widest set, until destroyed (`Best` lifts the hold);
// scopes nest. A held transpose runs as on a processor whose widest set
// that is, its stores included.
class TransposeIsaScope {
 public:
  explicit TransposeIsaScope(TransposeIsa widest);
  ~TransposeIsaScope();
  TransposeIsaScope(const TransposeIsaScope&) = delete;
  TransposeIsaScope& operator=(const TransposeIsaScope&) = delete;

 private:
  std::optional<TransposeIsa> previous_;
};

// d[i * da + j] = s[i + src(j)] for i < na and j below the product of the
// `run` lengths, where src(j) sums index x source stride over the run's axes
// with j read in mixed radix (the last axis fastest). Elements have W bytes;
// the two regions do not overlap. With `stream`, whole aligned pieces of the
// destination rows bypass the cache. An unavailable `isa` panics. A `tail`
// fills d[i * da + b + t] for t below its length, b the run's length, so a
// padded row goes out whole (da leaves room for it).
//
// A caller making a series of such copies of one shape names the source of
// the one it makes next as `next_source`: its first tile is then read while
// this copy's last is written, so that data must not change in between. A
// call for any other source or shape reads its own afresh.
template <std::size_t W>
void transpose_tiles(std::uint64_t na, std::int64_t da, std::span<const RunAxis> run, typename Carrier<W>::type* d,
                     const typename Carrier<W>::type* s, bool stream, TransposeIsa isa = TransposeIsa::Best,
                     const typename Carrier<W>::type* next_source = nullptr, RowTail tail = {});

#define HALCYTE_TRANSPOSE_EXTERN(W)                                                                           \
  extern template void transpose_tiles<W>(std::uint64_t, std::int64_t, std::span<const RunAxis>,              \
                                          typename Carrier<W>::type*, const typename Carrier<W>::type*, bool, \
                                          TransposeIsa, const typename Carrier<W>::type*, RowTail);
HALCYTE_TRANSPOSE_EXTERN(1)
HALCYTE_TRANSPOSE_EXTERN(2)
HALCYTE_TRANSPOSE_EXTERN(4)
HALCYTE_TRANSPOSE_EXTERN(8)
#undef HALCYTE_TRANSPOSE_EXTERN

}  // namespace halcyte::nd::detail
