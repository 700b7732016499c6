#include "nd/transpose.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "base/isa_sections.hpp"
#include "base/panic.hpp"
#include "nd/block_transpose.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif
// Wider kernels are compiled for their own target and chosen at run time, so
// the build keeps the baseline instruction set.
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#define HALCYTE_TRANSPOSE_AVX2 1
#endif

namespace halcyte::nd::detail {

namespace {

template <std::size_t W>
using Elem = typename Carrier<W>::type;

// b[i * ldb + j] = a[j * lda + i] for j < nj and i < ni, both multiples of
// the kernel's block.
template <std::size_t W>
using BlockFn = void (*)(const Elem<W>* a, std::int64_t lda, Elem<W>* b, std::int64_t ldb, std::int64_t nj,
                         std::int64_t ni);

// A cache line's worth of elements.
template <std::size_t W>
constexpr std::int64_t LINE = 64 / W;

template <std::size_t W>
struct Kernel {
  BlockFn<W> run;
  std::int64_t rows;  // of a, the j extent of a block
  std::int64_t cols;  // of a, the i extent of a block
  bool line_stores;   // streamed rows go out a cache line per store
  // Where the processor has them: blocks of LINE x LINE, written through
  // the cache or around it. The narrower kernel above takes what is left.
  BlockFn<W> lines = nullptr;
  BlockFn<W> stream_lines = nullptr;
  // Blocks of lines read straight from the source (lines_go_direct).
  BlockFn<W> direct = nullptr;
};

// Destination lines the direct blocks of lines claim for writing this many
// strips ahead: the stores otherwise wait on each line's fetch in turn.
constexpr std::int64_t CLAIM_AHEAD = 2;

template <std::size_t W>
void blocks_portable(const Elem<W>* a, std::int64_t lda, Elem<W>* b, std::int64_t ldb, std::int64_t nj,
                     std::int64_t ni) {
  for (std::int64_t j0 = 0; j0 < nj; j0 += 8)
    for (std::int64_t i = 0; i < ni; ++i)
#pragma GCC unroll 8
      for (std::int64_t j = j0; j < j0 + 8; ++j) b[i * ldb + j] = a[j * lda + i];
}

#if defined(__SSE2__)

namespace sse2 {
constexpr std::size_t VECTOR = 16;
#include "nd/block_transpose_set.hpp"

// Blocks of R x R elements, one register per row.
template <std::size_t W>
void blocks(const Elem<W>* a, std::int64_t lda, Elem<W>* b, std::int64_t ldb, std::int64_t nj, std::int64_t ni) {
  constexpr std::size_t R = 16 / W;
  for (std::int64_t j0 = 0; j0 < nj; j0 += R)
    for (std::int64_t i0 = 0; i0 < ni; i0 += R) {
      Vec r[R];
#pragma GCC unroll 16
      for (std::size_t k = 0; k < R; ++k)
        r[k] =
            (Vec)_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + (j0 + static_cast<std::int64_t>(k)) * lda + i0));
      transpose_lanes<W>(r);
#pragma GCC unroll 16
      for (std::size_t c = 0; c < R; ++c)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b + (i0 + static_cast<std::int64_t>(c)) * ldb + j0),
                         (__m128i)r[spread_rows<R>[c]]);
    }
}

}  // namespace sse2

#endif

#if defined(HALCYTE_TRANSPOSE_AVX2)

HALCYTE_ISA_AVX2_BEGIN

namespace avx2 {
constexpr std::size_t VECTOR = 32;
#include "nd/block_transpose_set.hpp"

// Blocks of R rows x 2R columns: the unpacks work within 16-byte lanes, so
// one pass transposes two R x R blocks side by side.
template <std::size_t W>
void blocks(const Elem<W>* a, std::int64_t lda, Elem<W>* b, std::int64_t ldb, std::int64_t nj, std::int64_t ni) {
  constexpr std::size_t R = 16 / W;
  for (std::int64_t j0 = 0; j0 < nj; j0 += R)
    for (std::int64_t i0 = 0; i0 < ni; i0 += 2 * R) {
      Vec r[R];
#pragma GCC unroll 16
      for (std::size_t k = 0; k < R; ++k)
        r[k] = (Vec)_mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(a + (j0 + static_cast<std::int64_t>(k)) * lda + i0));
      transpose_lanes<W>(r);
#pragma GCC unroll 16
      for (std::size_t c = 0; c < R; ++c) {
        const __m256i v = (__m256i)r[spread_rows<R>[c]];
        Elem<W>* low = b + (i0 + static_cast<std::int64_t>(c)) * ldb + j0;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(low), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(low + static_cast<std::int64_t>(R) * ldb),
                         _mm256_extracti128_si256(v, 1));
      }
    }
}

// Blocks of 2R rows x R columns, lane L of register k holding the 16 bytes
// of row L * R + k, so that transposing within the lanes leaves in register
// c 32 bytes of destination row c, one store each; a strip of R columns
// takes its blocks in turn along the rows, so a line of each destination
// row is whole before the next strip starts.
template <std::size_t W>
void tall_blocks(const Elem<W>* a, std::int64_t lda, Elem<W>* b, std::int64_t ldb, std::int64_t nj, std::int64_t ni) {
  // As in avx512::blocks: else the rows' addresses are kept on the stack.
  const auto keep_in_register = [](auto& pointer) { __asm__("" : "+r"(pointer)); };
  constexpr std::size_t R = 16 / W;
  constexpr auto lane = static_cast<std::int64_t>(R);
  const std::int64_t group = lane * lda;
  for (std::int64_t i0 = 0; i0 < ni; i0 += lane)
#pragma GCC unroll 1
    for (std::int64_t j0 = 0; j0 < nj; j0 += 2 * lane) {
      const Elem<W>* from = a + j0 * lda + i0;
      Vec r[R];
#pragma GCC unroll 16
      for (std::size_t k = 0; k < R; ++k) {
        const __m256i low = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
        r[k] = (Vec)_mm256_inserti128_si256(low, _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + group)), 1);
        from += lda;
        keep_in_register(from);
      }
      transpose_lanes<W>(r);
      Elem<W>* to = b + i0 * ldb + j0;
#pragma GCC unroll 16
      for (std::size_t c = 0; c < R; ++c) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), (__m256i)r[spread_rows<R>[c]]);
        to += ldb;
        keep_in_register(to);
      }
    }
}

// As avx512::direct_lines, by the blocks above.
template <std::size_t W>
void direct_lines(const Elem<W>* a, std::int64_t lda, Elem<W>* b, std::int64_t ldb, std::int64_t nj, std::int64_t ni) {
  for (std::int64_t i0 = 0; i0 < ni; i0 += LINE<W>) {
    const std::int64_t claimed = i0 + CLAIM_AHEAD * LINE<W>;
    for (std::int64_t j0 = 0; j0 < nj; j0 += LINE<W>) {
      if (claimed < ni)
        for (std::int64_t c = 0; c < LINE<W>; ++c) __builtin_prefetch(b + (claimed + c) * ldb + j0, 1, 3);
      tall_blocks<W>(a + j0 * lda + i0, lda, b + i0 * ldb + j0, ldb, LINE<W>, LINE<W>);
    }
  }
}

}  // namespace avx2

HALCYTE_ISA_AVX2_END

#endif

#if defined(HALCYTE_TRANSPOSE_AVX2)
HALCYTE_ISA_AVX512_BEGIN
namespace avx512 {
constexpr std::size_t VECTOR = 64;
#include "nd/block_transpose_set.hpp"

// Blocks of one cache line from each of 64 / W rows, so every line read is
// used up within the block and every line written is whole (with Stream,
// around the cache, to line-aligned rows). Lane L of register k gathers the
// 16 bytes at L of rows k, R + k, 2R + k and 3R + k (broadcast loads, which
// take no shuffle unit, merged by blends); transposing the R registers
// within their lanes then leaves in register c the destination row L * R + c
// whole. Each lane of the sources is read once, and the block needs no more
// than R registers at a time, so nothing goes through the stack.
template <std::size_t W, bool Stream>
void blocks(const Elem<W>* a, std::int64_t lda, Elem<W>* b, std::int64_t ldb, std::int64_t nj, std::int64_t ni) {
  // A row pointer the compiler sees advance one row at a time: else it works
  // out every row's address up front and keeps them on the stack.
  const auto keep_in_register = [](auto& pointer) { __asm__("" : "+r"(pointer)); };
  constexpr std::size_t R = 16 / W;
  constexpr auto line = static_cast<std::int64_t>(4 * R);
  constexpr auto lane = static_cast<std::int64_t>(R);
  const std::int64_t group = lane * lda;
  for (std::int64_t j0 = 0; j0 < nj; j0 += line)
    for (std::int64_t i0 = 0; i0 < ni; i0 += line)
#pragma GCC unroll 1
      for (std::int64_t l = 0; l < 4; ++l) {
        const Elem<W>* from = a + j0 * lda + i0 + l * lane;
        Vec r[R];
#pragma GCC unroll 16
        for (std::size_t k = 0; k < R; ++k) {
          const auto piece = [&](std::int64_t g) {
            return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + g * group)));
          };
          const __m512i low = _mm512_mask_blend_epi64(0x0C, piece(0), piece(1));
          const __m512i high = _mm512_mask_blend_epi64(0xC0, piece(2), piece(3));
          r[k] = (Vec)_mm512_mask_blend_epi64(0xF0, low, high);
          from += lda;
          keep_in_register(from);
        }
        transpose_lanes<W>(r);
        Elem<W>* to = b + (i0 + l * lane) * ldb + j0;
#pragma GCC unroll 16
        for (std::size_t c = 0; c < R; ++c) {
          if constexpr (Stream)
            _mm512_stream_si512(reinterpret_cast<__m512i*>(to), (__m512i)r[spread_rows<R>[c]]);
          else
            _mm512_storeu_si512(to, (__m512i)r[spread_rows<R>[c]]);
          to += ldb;
          keep_in_register(to);
        }
      }
}

// Whole cache lines around the cache, the partial ones at either end through
// it: a store of a whole line leaves nothing to combine, where four of 16
// bytes at distant rows stall on the write-combining buffers.
void stream_row(char* to, const char* from, std::size_t bytes) {
  std::size_t head = (64 - reinterpret_cast<std::uintptr_t>(to) % 64) % 64;
  if (head > bytes) head = bytes;
  std::memcpy(to, from, head);
  std::size_t k = head;
  for (; k + 64 <= bytes; k += 64)
    _mm512_stream_si512(reinterpret_cast<__m512i*>(to + k), _mm512_loadu_si512(from + k));
  std::memcpy(to + k, from + k, bytes - k);
}

// b[i * ldb + j] = a[j * lda + i] for j < nj and i < ni, both multiples of
// a line, a line of each row of a at once (on a line, or on 16 bytes, where
// each load still falls within one), strip by strip of a line of i;
// meanwhile the lines of the strip CLAIM_AHEAD on are claimed.
template <std::size_t W>
void direct_lines(const Elem<W>* a, std::int64_t lda, Elem<W>* b, std::int64_t ldb, std::int64_t nj, std::int64_t ni) {
  constexpr std::int64_t line = 64 / static_cast<std::int64_t>(W);
  for (std::int64_t i0 = 0; i0 < ni; i0 += line) {
    const std::int64_t claimed = i0 + CLAIM_AHEAD * line;
    for (std::int64_t j0 = 0; j0 < nj; j0 += line) {
      if (claimed < ni)
        for (std::int64_t c = 0; c < line; ++c) __builtin_prefetch(b + (claimed + c) * ldb + j0, 1, 3);
      blocks<W, false>(a + j0 * lda + i0, lda, b + i0 * ldb + j0, ldb, line, line);
    }
  }
}
}  // namespace avx512
HALCYTE_ISA_AVX512_END
#endif

// What the processor runs beyond the build's baseline.
struct CpuFeatures {
  bool avx2 = false;
  bool avx512 = false;  // the four parts base/isa_sections.hpp compiles for
};

const CpuFeatures& cpu() {
  static const CpuFeatures features = [] {
    CpuFeatures out;
#if defined(HALCYTE_TRANSPOSE_AVX2)
    out.avx2 = __builtin_cpu_supports("avx2");
    out.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                 __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
#endif
    return out;
  }();
  return features;
}

// The set of this thread's innermost TransposeIsaScope.
thread_local std::optional<TransposeIsa> held_isa;

template <std::size_t W>
Kernel<W> kernel_for(TransposeIsa isa) {
  const TransposeIsa best = transpose_best_isa();
  const bool line_stores = isa == TransposeIsa::Best && best == TransposeIsa::Avx512;
  if (isa == TransposeIsa::Best) isa = best;
  check(transpose_isa_available(isa), "transpose_isa_available(isa)");
  constexpr auto r = static_cast<std::int64_t>(16 / W);
  switch (isa) {
#if defined(HALCYTE_TRANSPOSE_AVX2)
    case TransposeIsa::Avx512: {
      Kernel<W> out{&avx2::blocks<W>, r, 2 * r, line_stores, &avx512::blocks<W, false>, &avx512::blocks<W, true>};
      out.direct = &avx512::direct_lines<W>;
      return out;
    }
    case TransposeIsa::Avx2: {
      Kernel<W> out{&avx2::blocks<W>, r, 2 * r, line_stores};
      // Bytes only: the width it was measured on (lines_go_direct).
      if constexpr (W == 1) out.direct = &avx2::direct_lines<W>;
      return out;
    }
#endif
#if defined(__SSE2__)
    case TransposeIsa::Sse2: return {&sse2::blocks<W>, r, r, line_stores};
#endif
    default: return {&blocks_portable<W>, 8, 1, line_stores};
  }
}

// The transposing part of a strip: whole blocks by the kernel, the edges
// element by element.
template <std::size_t W>
void transpose_narrow(const Kernel<W>& k, const Elem<W>* a, std::int64_t lda, Elem<W>* b, std::int64_t ldb,
                      std::int64_t nj, std::int64_t ni) {
  // An edge without columns would still walk its rows, which took a sixth
  // of a direct transpose of bytes whose rows start on 16 bytes.
  if (ni == 0) return;
  const std::int64_t full_j = nj / k.rows * k.rows;
  std::int64_t full_i = ni / k.cols * k.cols;
  if (full_j > 0 && full_i > 0) k.run(a, lda, b, ldb, full_j, full_i);
#if defined(__SSE2__)
  // What is left of a kernel wider than 16 bytes goes by 16-byte blocks,
  // such as the columns after a row's last whole line: element by element
  // they took most of a byte transpose's time.
  constexpr std::int64_t R = 16 / static_cast<std::int64_t>(W);
  if (k.cols > R && k.rows % R == 0 && full_j > 0) {
    const std::int64_t more = (ni - full_i) / R * R;
    if (more > 0) sse2::blocks<W>(a + full_i, lda, b + full_i * ldb, ldb, full_j, more);
    full_i += more;
  }
#endif
  for (std::int64_t j = 0; j < full_j; ++j)
    for (std::int64_t i = full_i; i < ni; ++i) b[i * ldb + j] = a[j * lda + i];
  for (std::int64_t j = full_j; j < nj; ++j)
    for (std::int64_t i = 0; i < ni; ++i) b[i * ldb + j] = a[j * lda + i];
}

// As transpose_narrow, by blocks of a line where the kernel has them, with
// `between(k)` called after the k-th row of those blocks. With `stream` the
// blocks go around the cache, so b and ldb must keep every row line-aligned.
template <std::size_t W, typename Between>
void transpose_strip(const Kernel<W>& k, const Elem<W>* a, std::int64_t lda, Elem<W>* b, std::int64_t ldb,
                     std::int64_t nj, std::int64_t ni, bool stream, Between&& between) {
  std::int64_t j = 0;
  if (k.lines != nullptr && ni == LINE<W>) {
    const BlockFn<W> lines = stream ? k.stream_lines : k.lines;
    for (std::int64_t n = 0; j + LINE<W> <= nj; j += LINE<W>, ++n) {
      lines(a + j * lda, lda, b + j, ldb, LINE<W>, LINE<W>);
      between(n);
    }
  }
  transpose_narrow<W>(k, a + j * lda, lda, b + j, ldb, nj - j, ni);
}

// `rows` rows of `len` elements from b (row stride ldb) to d (row stride da).
template <std::size_t W>
void store_rows(Elem<W>* d, std::int64_t da, const Elem<W>* b, std::int64_t ldb, std::int64_t rows, std::int64_t len,
                bool stream, bool line_stores) {
  if (da == len && ldb == len) {
    // One run: short rows would cost more in loop overhead than in stores.
    len *= rows;
    rows = 1;
  }
  const auto bytes = static_cast<std::size_t>(len) * W;
#if defined(HALCYTE_TRANSPOSE_AVX2)
  if (stream && line_stores) {
    for (std::int64_t i = 0; i < rows; ++i)
      avx512::stream_row(reinterpret_cast<char*>(d + i * da), reinterpret_cast<const char*>(b + i * ldb), bytes);
    return;
  }
#endif
#if defined(__SSE2__)
  if (stream && bytes % 16 == 0) {
    for (std::int64_t i = 0; i < rows; ++i) {
      Elem<W>* row = d + i * da;
      const Elem<W>* from = b + i * ldb;
      if (reinterpret_cast<std::uintptr_t>(row) % 16 != 0) {
        std::memcpy(row, from, bytes);
        continue;
      }
      for (std::size_t k = 0; k < bytes / 16; ++k)
        _mm_stream_si128(reinterpret_cast<__m128i*>(row) + k,
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from) + k));
    }
    return;
  }
#else
  static_cast<void>(stream);
#endif
  for (std::int64_t i = 0; i < rows; ++i) std::memcpy(d + i * da, b + i * ldb, bytes);
}

// Rows fetched ahead of the one being staged: enough to cover the latency,
// few enough that rows sharing cache sets do not evict each other.
constexpr std::int64_t STAGE_AHEAD = 4;
// Rows of at most FAR_ROW_BYTES each on a page of its own (FAR_ROW_GAP or
// more apart) hold too few lines for four rows to cover the latency: the
// FAR_AHEAD rows past those are fetched into L2 as well. A 64 MiB
// permutation of bytes whose panels read 512 bytes from rows 128 KiB apart
// went from about 0.40 of memcpy to 0.47 so; fetched so too, rows side by
// side, which the hardware fetches itself, lost up to a fifth.
constexpr std::int64_t FAR_AHEAD = 4;
constexpr std::size_t FAR_ROW_BYTES = 512;
constexpr std::int64_t FAR_ROW_GAP = 4096;

// Copies the source rows of a panel into a staging buffer, as many at a
// time as asked, so that staging one panel can be spread over the work on
// another. Each row is too short for the hardware to see a stream in it, so
// the rows ahead are fetched early.
template <std::size_t W>
class Stager {
 public:
  void begin(Elem<W>* to, std::int64_t pitch, const Elem<W>* from, const std::int64_t* offsets, std::int64_t rows,
             std::int64_t cols) {
    to_ = to;
    pitch_ = pitch;
    from_ = from;
    offsets_ = offsets;
    rows_ = rows;
    bytes_ = static_cast<std::size_t>(cols) * W;
    staged_ = 0;
    fetched_ = 0;
    far_fetched_ = 0;
    far_ = 0;
    if (rows > 1 && bytes_ <= FAR_ROW_BYTES &&
        std::abs(offsets[1] - offsets[0]) * static_cast<std::int64_t>(W) >= FAR_ROW_GAP)
      far_ = FAR_AHEAD;
    fetch_to(STAGE_AHEAD);
  }

  std::int64_t rows() const { return rows_; }

  // Stages rows until `count` of them are in the buffer.
  void stage_to(std::int64_t count) {
    count = std::min(count, rows_);
    for (; staged_ < count; ++staged_) {
      fetch_to(staged_ + 1 + STAGE_AHEAD);
      const auto* from = reinterpret_cast<const char*>(from_ + offsets_[staged_]);
      auto* to = reinterpret_cast<char*>(to_ + staged_ * pitch_);
#if defined(__SSE2__)
      std::size_t k = 0;
      for (; k + 64 <= bytes_; k += 64) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k + 16));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k + 32));
        const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), v0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k + 16), v1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k + 32), v2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k + 48), v3);
      }
      if (k < bytes_) std::memcpy(to + k, from + k, bytes_ - k);
#else
      std::memcpy(to, from, bytes_);
#endif
    }
  }

 private:
  void fetch_to(std::int64_t count) {
#if defined(__SSE2__)
    if (far_ != 0) [[unlikely]]
      fetch_far(count + far_);
#endif
    count = std::min(count, rows_);
#if defined(__SSE2__)
    for (; fetched_ < count; ++fetched_) {
      const auto* row = reinterpret_cast<const char*>(from_ + offsets_[fetched_]);
      for (std::size_t k = 0; k < bytes_; k += 64) _mm_prefetch(row + k, _MM_HINT_T0);
    }
#else
    fetched_ = count;
#endif
  }

#if defined(__SSE2__)
  // Apart from fetch_to, which the staging loops take in with them.
  [[gnu::noinline]] void fetch_far(std::int64_t count) {
    for (count = std::min(count, rows_); far_fetched_ < count; ++far_fetched_) {
      const auto* row = reinterpret_cast<const char*>(from_ + offsets_[far_fetched_]);
      for (std::size_t k = 0; k < bytes_; k += 64) _mm_prefetch(row + k, _MM_HINT_T2);
    }
  }
#endif

  Elem<W>* to_ = nullptr;
  std::int64_t pitch_ = 0;
  const Elem<W>* from_ = nullptr;
  const std::int64_t* offsets_ = nullptr;
  std::int64_t rows_ = 0;
  std::size_t bytes_ = 0;
  std::int64_t staged_ = 0;
  std::int64_t fetched_ = 0;
  std::int64_t far_fetched_ = 0;
  std::int64_t far_ = 0;  // rows fetched into L2 past those fetched into L1
};

// Staging storage kept per thread between calls: a large copy makes many.
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { release(); }

  template <typename T>
  T* get(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    if (bytes > size_) {
      release();
      data_ = static_cast<std::byte*>(::operator new (bytes, std::align_val_t{64}));
      size_ = bytes;
    }
    return reinterpret_cast<T*>(data_);
  }

 private:
  void release() {
    if (data_ != nullptr) ::operator delete (data_, std::align_val_t{64});
    data_ = nullptr;
    size_ = 0;
  }
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// Panels of PANEL_J destination-run positions x PANEL_I source-run positions:
// every source row of a panel is read as one run of PANEL_I elements, every
// destination row written as one of PANEL_J. Strips of LINE use one cache
// line of each staged row, so the staging buffer may map many rows to the
// same cache sets without a line being evicted before it is used up.
template <std::size_t W>
constexpr std::int64_t PANEL_J = 256 / W;
template <std::size_t W>
constexpr std::int64_t PANEL_I = 1024 / W;
constexpr std::int64_t PANEL_BYTES = 256 << 10;
// Destination runs up to this long are covered by one panel.
constexpr std::int64_t WHOLE_RUN_BYTES = 1024;

}  // namespace

void copy_around_cache(std::byte* to, const std::byte* from, std::size_t bytes) {
#if defined(HALCYTE_TRANSPOSE_AVX2)
  if (transpose_best_isa() == TransposeIsa::Avx512) {
    avx512::stream_row(reinterpret_cast<char*>(to), reinterpret_cast<const char*>(from), bytes);
    return;
  }
#endif
  std::memcpy(to, from, bytes);
}

void store_fence() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

bool transpose_isa_available(TransposeIsa isa) {
  switch (isa) {
    case TransposeIsa::Portable:
    case TransposeIsa::Best: return true;
    case TransposeIsa::Sse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case TransposeIsa::Avx2: return cpu().avx2;
    case TransposeIsa::Avx512: return cpu().avx512;
  }
  return false;
}

TransposeIsa transpose_best_isa() {
  const TransposeIsa widest = cpu().avx512 ? TransposeIsa::Avx512
                              : cpu().avx2 ? TransposeIsa::Avx2
                                           : TransposeIsa::Sse2;
  return held_isa ? std::min(*held_isa, widest) : widest;
}

TransposeIsaScope::TransposeIsaScope(TransposeIsa widest) : previous_(held_isa) {
  held_isa = widest == TransposeIsa::Best ? std::nullopt : std::optional(widest);
}

TransposeIsaScope::~TransposeIsaScope() { held_isa = previous_; }

namespace {

// The source offsets of run positions j0 .. j0 + count - 1, kept by a
// mixed-radix counter.
void run_offsets(std::span<const RunAxis> run, std::int64_t j0, std::int64_t count, std::int64_t* out) {
  AxisList<std::uint64_t> index(run.size(), 0);
  std::int64_t offset = 0;
  auto rest = static_cast<std::uint64_t>(j0);
  for (std::size_t r = run.size(); r-- > 0;) {
    index.data()[r] = rest % run[r].len;
    rest /= run[r].len;
    offset += static_cast<std::int64_t>(index.data()[r]) * run[r].src;
  }
  for (std::int64_t j = 0; j < count; ++j) {
    out[j] = offset;
    for (std::size_t r = run.size(); r-- > 0;) {
      if (++index.data()[r] < run[r].len) {
        offset += run[r].src;
        break;
      }
      index.data()[r] = 0;
      offset -= static_cast<std::int64_t>(run[r].len - 1) * run[r].src;
    }
  }
}

bool same_run(const AxisList<RunAxis>& a, std::span<const RunAxis> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < b.size(); ++k)
    if (a.data()[k].len != b[k].len || a.data()[k].src != b[k].src) return false;
  return true;
}

// What a thread keeps between calls: the two panel buffers (one staged while
// the other is transposed), and the first panel of the call announced to
// follow, staged during the last panel of the one before.
template <std::size_t W>
struct Pipeline {
  Scratch panels[2];
  Scratch strip;
  Scratch offsets;
  int current = 0;
  Stager<W> next;
  const Elem<W>* ahead = nullptr;
  std::uint64_t ahead_na = 0;
  AxisList<RunAxis> ahead_run;
};

// Whether a copy reads its lines straight from the source: where all source
// rows start equally far into a line, the blocks from the first 16-byte
// boundary on read a line's worth of each row at once (two lines' parts
// where the rows are not on a line, the second used by the next block), so
// the rows' sharing of cache sets costs little and the staging copies would
// only add moves. Taken for short destination
// runs without a tail, whose blocks of a strip fill consecutive destination
// lines. Elements of one and of four bytes: the widths this was measured on
// (a 4 MiB transpose of bytes in 8 KiB slices went from 0.27 of memcpy to
// 0.59, with the blocks of broadcast lanes above); on AVX2, of one byte
// (the same transpose held to AVX2 went from 0.26 to 0.55, by blocks of
// half a line of 32-byte stores).
template <std::size_t W>
bool lines_go_direct(const Kernel<W>& k, std::int64_t a_len, std::int64_t b_len, std::int64_t da,
                     std::span<const RunAxis> run, const Elem<W>* s, bool stream, RowTail tail) {
  if ((W != 1 && W != 4) || k.direct == nullptr || stream || tail.len != 0 || run.size() != 1 || a_len < LINE<W>)
    return false;
  const std::int64_t row_bytes = run[0].src * static_cast<std::int64_t>(W);
  return b_len % LINE<W> == 0 && b_len * static_cast<std::int64_t>(W) <= WHOLE_RUN_BYTES && da >= b_len &&
         row_bytes % 64 == 0 && reinterpret_cast<std::uintptr_t>(s) % W == 0;
}

}  // namespace

// The source rows of a panel are copied whole into a staging buffer, since
// rows a power of two apart share cache sets: reading a block's worth of
// each in turn would evict every line before it is used up. Strips of the
// staged panel are transposed into a second buffer whose rows go out as
// whole runs of the destination, or, for a destination block with no gaps,
// straight to it a whole line at a time. The next panel, possibly the first
// of the call that follows, is staged a few rows per block meanwhile, so
// that its reads overlap the transposes and the stores.
template <std::size_t W>
void transpose_tiles(std::uint64_t na, std::int64_t da, std::span<const RunAxis> run, Elem<W>* d, const Elem<W>* s,
                     bool stream, TransposeIsa isa, const Elem<W>* next_source, RowTail tail) {
  const Kernel<W> k = kernel_for<W>(isa);
  const auto a_len = static_cast<std::int64_t>(na);
  std::int64_t b_len = 1;
  for (const RunAxis& r : run) b_len *= static_cast<std::int64_t>(r.len);
  std::int64_t pj = std::min(PANEL_J<W>, b_len);
  std::int64_t pi = std::min(PANEL_I<W>, a_len);
  if (b_len * static_cast<std::int64_t>(W) <= WHOLE_RUN_BYTES) {
    // One panel across the whole destination run writes a contiguous block
    // rather than pieces of every row; its source rows shorten to keep the
    // panel's size.
    pj = b_len;
    const std::int64_t strips = PANEL_BYTES / (b_len * static_cast<std::int64_t>(W)) / LINE<W>;
    pi = std::min(std::max(strips, std::int64_t{1}) * LINE<W>, pi);
  }
  thread_local Pipeline<W> pipe;
#if defined(HALCYTE_TRANSPOSE_AVX2)
  if (lines_go_direct<W>(k, a_len, b_len, da, run, s, stream, tail)) {
    // The lines read ahead for this call, if any, go unused.
    pipe.ahead = nullptr;
    // Every row starts as far into a line as the first. The blocks read 16
    // bytes a load, so only the columns before the next 16-byte boundary go
    // through the narrow kernels, as do those after the last whole line.
    const std::int64_t head =
        std::min(a_len, static_cast<std::int64_t>((16 - reinterpret_cast<std::uintptr_t>(s) % 16) % 16 / W));
    const std::int64_t full = (a_len - head) / LINE<W> * LINE<W>;
    const std::int64_t lda = run[0].src;
    transpose_narrow<W>(k, s, lda, d, da, b_len, head);
    k.direct(s + head, lda, d + head * da, da, b_len, full);
    transpose_narrow<W>(k, s + head + full, lda, d + (head + full) * da, da, b_len, a_len - head - full);
    return;
  }
#endif
  Elem<W>* panels[2] = {pipe.panels[0].template get<Elem<W>>(static_cast<std::size_t>(pj * pi)),
                        pipe.panels[1].template get<Elem<W>>(static_cast<std::size_t>(pj * pi))};
  // Strip rows leave room for the tail, so that a padded row is stored whole.
  const auto tail_len = static_cast<std::int64_t>(tail.len);
  const std::int64_t bp = pj + tail_len;
  Elem<W>* b = pipe.strip.template get<Elem<W>>(static_cast<std::size_t>(LINE<W> * bp));
  Elem<W> fill;
  std::memcpy(&fill, &tail.bits, W);
  std::int64_t tail_at = -1;  // the column the strip buffer's tail fill starts at
  auto* offsets = pipe.offsets.template get<std::int64_t>(static_cast<std::size_t>(pj));
  // A panel across a gapless destination block takes whole-line stores, and
  // so do panels of wider elements into line-aligned rows: their blocks span
  // few enough rows (32 or fewer) that each row's lines still reach memory
  // close together. A block of bytes spans 64 rows, and streaming it
  // straight out was measured slower than whole rows from the strip buffer.
  const bool lined_rows = (pj == b_len && da == b_len) || (W >= 2 && pj % LINE<W> == 0);
  const bool direct = stream && k.stream_lines != nullptr && lined_rows && tail_len == 0 &&
                      (reinterpret_cast<std::uintptr_t>(d) | static_cast<std::uintptr_t>(da * W)) % 64 == 0;
  if (pipe.ahead != s || pipe.ahead_na != na || !same_run(pipe.ahead_run, run)) {
    run_offsets(run, 0, pj, offsets);
    pipe.next.begin(panels[pipe.current], pi, s, offsets, pj, std::min(pi, a_len));
  }
  pipe.ahead = nullptr;
  for (std::int64_t jp = 0; jp < b_len; jp += pj) {
    const std::int64_t nj = std::min(pj, b_len - jp);
    for (std::int64_t ip = 0; ip < a_len; ip += pi) {
      const std::int64_t ni = std::min(pi, a_len - ip);
      pipe.next.stage_to(nj);
      const Elem<W>* a = panels[pipe.current];
      pipe.current ^= 1;
      // The panel that follows this one, if any.
      if (ip + pi < a_len) {
        pipe.next.begin(panels[pipe.current], pi, s + ip + pi, offsets, nj, std::min(pi, a_len - ip - pi));
      } else if (jp + pj < b_len) {
        const std::int64_t next_nj = std::min(pj, b_len - jp - pj);
        run_offsets(run, jp + pj, next_nj, offsets);
        pipe.next.begin(panels[pipe.current], pi, s, offsets, next_nj, std::min(pi, a_len));
      } else if (next_source != nullptr) {
        run_offsets(run, 0, pj, offsets);
        pipe.next.begin(panels[pipe.current], pi, next_source, offsets, pj, std::min(pi, a_len));
      } else {
        pipe.next.begin(nullptr, 0, nullptr, nullptr, 0, 0);
      }
      const std::int64_t strips = (ni + LINE<W> - 1) / LINE<W>;
      const std::int64_t blocks = std::max(nj / LINE<W>, std::int64_t{1});
      const std::int64_t next_rows = pipe.next.rows();
      for (std::int64_t strip = 0; strip < strips; ++strip) {
        const std::int64_t is = strip * LINE<W>;
        const std::int64_t ns = std::min(LINE<W>, ni - is);
        // Rows of the next panel staged by the end of this strip's n-th block row.
        const auto quota = [&](std::int64_t n) {
          return (next_rows * (strip * blocks + n + 1) + strips * blocks - 1) / (strips * blocks);
        };
        Elem<W>* to = direct ? d + (ip + is) * da + jp : b;
        transpose_strip<W>(k, a + is, pi, to, direct ? da : bp, nj, ns, direct,
                           [&](std::int64_t n) { pipe.next.stage_to(quota(n)); });
        pipe.next.stage_to(quota(blocks - 1));
        if (direct) continue;
        std::int64_t len = nj;
        if (tail_len != 0 && jp + nj == b_len) {
          // The transposes leave the columns past nj alone: one fill serves
          // every strip.
          if (tail_at != nj)
            for (std::int64_t r = 0; r < LINE<W>; ++r) std::fill_n(b + r * bp + nj, tail_len, fill);
          tail_at = nj;
          len += tail_len;
        }
        store_rows<W>(d + (ip + is) * da + jp, da, b, bp, ns, len, stream, k.line_stores);
      }
    }
  }
  if (next_source != nullptr) {
    pipe.ahead = next_source;
    pipe.ahead_na = na;
    pipe.ahead_run.clear();
    for (const RunAxis& r : run) pipe.ahead_run.push_back(r);
  }
#if defined(__SSE2__)
  if (stream) _mm_sfence();
#endif
}

#define HALCYTE_TRANSPOSE_INSTANCE(W)                                                                                 \
  template void transpose_tiles<W>(std::uint64_t, std::int64_t, std::span<const RunAxis>, typename Carrier<W>::type*, \
                                   const typename Carrier<W>::type*, bool, TransposeIsa,                              \
                                   const typename Carrier<W>::type*, RowTail);
HALCYTE_TRANSPOSE_INSTANCE(1)
HALCYTE_TRANSPOSE_INSTANCE(2)
HALCYTE_TRANSPOSE_INSTANCE(4)
HALCYTE_TRANSPOSE_INSTANCE(8)
#undef HALCYTE_TRANSPOSE_INSTANCE

}  // namespace halcyte::nd::detail
