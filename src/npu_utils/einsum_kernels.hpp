// The contraction kernels for one vector width (see einsum_engine.hpp).
//
// No include guard: einsum_engine.hpp includes this file once per vector
// instruction set, inside a namespace named after the set and under its
// target options, with HALCYTE_EINSUM_VECTOR_BYTES (bytes per vector),
// HALCYTE_EINSUM_MR (rows of a register tile) and HALCYTE_EINSUM_NV (vectors
// per tile row) defined, and undefines them at its end. It includes nothing,
// so that no shared inline code is compiled with the wider options.
//
// Every function here computes, lane by lane, exactly what the step's scalar
// operator() computes. The built-in pair and combining functions have lane
// forms; other steps run the same tiles through their scalar operator(), in
// loops over the lanes that the compiler may vectorise.

constexpr int VECTOR_BYTES = HALCYTE_EINSUM_VECTOR_BYTES;
constexpr int W = VECTOR_BYTES / 4;  // 32-bit lanes per vector
constexpr int MR = HALCYTE_EINSUM_MR;
constexpr int NV = HALCYTE_EINSUM_NV;
constexpr int NR = NV * W;
// Contracted steps per block: the panels of a unit stay in L2, those one
// tile reads in L1.
constexpr std::uint64_t KC = 256;
// Contracted steps per block where the column panels were made ahead.
constexpr std::uint64_t KC_READY = 1024;
// Panels made ahead up to this size stay whole in the L2 of every thread
// that reads them; past it, each thread of the pool keeps to a few column
// blocks.
constexpr std::uint64_t SHARED_PANEL_BYTES = std::uint64_t{256} << 10;
// A packed element takes about a load, a store and some index work; a
// vector step of the kernels handles W element pairs.
constexpr UnitLimits UNIT_LIMITS{MR, NR, 16 * MR, 8 * NR, 3 * W};

typedef float F32s __attribute__((vector_size(VECTOR_BYTES)));
typedef std::uint32_t U32s __attribute__((vector_size(VECTOR_BYTES)));
typedef std::int32_t I32s __attribute__((vector_size(VECTOR_BYTES)));
typedef std::int8_t I8s __attribute__((vector_size(W)));

// Integer lanes are unsigned so that every operation wraps; their bits equal
// the signed wrapping results.
template <typename C>
struct LaneOf;
template <>
struct LaneOf<float> {
  using Scalar = float;
  using V = F32s;
};
template <>
struct LaneOf<std::int32_t> {
  using Scalar = std::uint32_t;
  using V = U32s;
};

// The same bits as another type (a vector reinterpreted).
template <typename To, typename From>
inline To bits_as(From x) {
  static_assert(sizeof(To) == sizeof(From));
  To to;
  std::memcpy(&to, &x, sizeof to);
  return to;
}

// Broadcast without arithmetic, so that every bit pattern passes unchanged.
template <typename V, typename S>
inline V splat(S x) {
  return [x]<std::size_t... I>(std::index_sequence<I...>) { return V{(static_cast<void>(I), x)...}; }
  (std::make_index_sequence<W>{});
}

template <typename C, typename E>
inline typename LaneOf<C>::Scalar to_lane(E x) {
  if constexpr (std::is_same_v<C, float>)
    return static_cast<float>(x);
  else
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(x));
}

template <typename C, typename E>
inline typename LaneOf<C>::V load_lanes(const E* p) {
  using V = typename LaneOf<C>::V;
  if constexpr (sizeof(E) == 4) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    static_assert(std::is_same_v<E, std::int8_t> && std::is_same_v<C, std::int32_t>);
    I8s bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    return bits_as<V>(__builtin_convertvector(bytes, I32s));
  }
}

inline U32s pair_lanes(const ZeroPointProduct& f, U32s a, U32s b) {
  return (a - splat<U32s>(to_lane<std::int32_t>(f.lhs_zero_point))) *
         (b - splat<U32s>(to_lane<std::int32_t>(f.rhs_zero_point)));
}
inline U32s pair_lanes(const MaskedZeroPointDifference& f, U32s a, U32s b) {
  const U32s hit = bits_as<U32s>(b == splat<U32s>(to_lane<std::int32_t>(f.marker)));
  return (splat<U32s>(to_lane<std::int32_t>(f.substitute)) & hit) |
         ((a - splat<U32s>(to_lane<std::int32_t>(f.zero_point))) & ~hit);
}
inline F32s pair_lanes(const Product<float>&, F32s a, F32s b) { return a * b; }
inline F32s pair_lanes(const NonZeroProduct&, F32s a, F32s b) {
  const U32s skip = bits_as<U32s>((a == splat<F32s>(0.0f)) | (b == splat<F32s>(0.0f)));
  return bits_as<F32s>((bits_as<U32s>(a * b) & ~skip) | (splat<U32s>(0x80000000u) & skip));
}
inline U32s pair_lanes(const Product<std::int32_t>&, U32s a, U32s b) { return a * b; }
inline F32s combine_lanes(const Add<float>&, F32s acc, F32s v) { return acc + v; }
inline U32s combine_lanes(const Add<std::int32_t>&, U32s acc, U32s v) { return acc + v; }
inline U32s combine_lanes(const Max<std::int32_t>&, U32s acc, U32s v) {
  const U32s take = bits_as<U32s>(bits_as<I32s>(v) > bits_as<I32s>(acc));
  return (v & take) | (acc & ~take);
}

template <typename Pair, typename Combine, typename V>
inline auto step_lanes(const PairFold<Pair, Combine>& step, V acc, V a, V b)
    -> decltype(combine_lanes(step.combine, acc, pair_lanes(step.pair, a, b))) {
  return combine_lanes(step.combine, acc, pair_lanes(step.pair, a, b));
}

// A zero factor's term is -0.0 by a blend, one instruction where the masks
// of pair_lanes take three. A NaN is not zero. The term is opaque to the
// compiler, which would otherwise merge the blend into the addition with
// its operands exchanged: of two NaNs the sum's must be kept, as the scalar
// step keeps it.
inline F32s step_lanes(const NonZeroProductSum&, F32s acc, F32s a, F32s b) {
  const F32s zero = splat<F32s>(0.0f);
  F32s term = (a != zero) & (b != zero) ? a * b : splat<F32s>(-0.0f);
  __asm__("" : "+v"(term));
  return acc + term;
}

template <typename Step>
concept HasLanes = requires(const Step& step, typename LaneOf<typename Step::result_type>::V v) {
  { step_lanes(step, v, v, v) } -> std::same_as<typename LaneOf<typename Step::result_type>::V>;
};

// ---------------------------------------------------------------------------
// Register tiles. `out[r]` points at the NR accumulators of tile row r; with
// `first` they start at `init`, else at what `out` holds.

// A register tile's accumulators: from `init` on its first block, else
// from what `out` holds; and back into `out`. Unrolled so that they stay in
// registers.
template <int R, typename V, typename C>
[[gnu::always_inline]] inline void load_accumulators(V (&acc)[R][NV], C* const* out, bool first, C init,
                                                     const C* starts) {
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) {
      if (first && starts != nullptr)
        acc[r][v] = load_lanes<C>(starts + v * W);
      else if (first)
        acc[r][v] = splat<V>(to_lane<C>(init));
      else
        std::memcpy(&acc[r][v], out[r] + v * W, sizeof(V));
    }
}
template <int R, typename V, typename C>
[[gnu::always_inline]] inline void store_accumulators(const V (&acc)[R][NV], C* const* out) {
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) std::memcpy(out[r] + v * W, &acc[r][v], sizeof(V));
}

// R rows x NR columns over kc steps: `rows` is the row panel ([step][ASTEP],
// tile row r at +r), `cols` the column panel ([step][NR]). ROW_IS_LHS: the
// row side is the lhs operand of the step.
template <int R, int ASTEP, bool ROW_IS_LHS, typename Step, typename RowE, typename ColE>
void row_tile(const Step& step, const RowE* rows, const ColE* cols, std::uint64_t kc,
              typename Step::result_type* const* out, bool first, typename Step::result_type init,
              const typename Step::result_type* starts) {
  using C = typename Step::result_type;
  if constexpr (HasLanes<Step>) {
    using V = typename LaneOf<C>::V;
    // Unrolled so that the accumulators stay in registers.
    V acc[R][NV];
    load_accumulators<R>(acc, out, first, init, starts);
    for (std::uint64_t k = 0; k < kc; ++k, rows += ASTEP, cols += NR) {
      V b[NV];
#pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) b[v] = load_lanes<C>(cols + v * W);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const V a = splat<V>(to_lane<C>(rows[r]));
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v)
          acc[r][v] = ROW_IS_LHS ? step_lanes(step, acc[r][v], a, b[v]) : step_lanes(step, acc[r][v], b[v], a);
      }
    }
    store_accumulators<R>(acc, out);
  } else {
    // Loops of a fixed length over the lanes, left rolled for the
    // vectoriser, which keeps each lane's own fold.
    C acc[R][NR];
    for (int r = 0; r < R; ++r)
      for (int c = 0; c < NR; ++c) acc[r][c] = !first ? out[r][c] : starts != nullptr ? starts[c] : init;
    for (std::uint64_t k = 0; k < kc; ++k, rows += ASTEP, cols += NR) {
      for (int r = 0; r < R; ++r) {
        const RowE a = rows[r];
        for (int c = 0; c < NR; ++c) acc[r][c] = ROW_IS_LHS ? step(acc[r][c], a, cols[c]) : step(acc[r][c], cols[c], a);
      }
    }
    for (int r = 0; r < R; ++r)
      for (int c = 0; c < NR; ++c) out[r][c] = acc[r][c];
  }
}

// The steps of R rows read where they lie: row r's element of step j at
// rows[r][j * stride] (UNIT: stride 1).
template <int R, bool UNIT, bool ROW_IS_LHS, typename Step, typename RowE, typename ColE, typename V>
[[gnu::always_inline]] inline void direct_steps(const Step& step, V (&acc)[R][NV], const RowE* const (&rows)[R],
                                                std::int64_t stride, std::uint64_t len, const ColE*& cols) {
  using C = typename Step::result_type;
  std::int64_t at = 0;
  // Four steps a turn: the loop's own counting takes dispatch slots from a
  // step that fills them. On AVX2, two steps gained about 3 % of a
  // one-thread convolution over one, and four another 1 % over two.
#pragma GCC unroll 4
  for (std::uint64_t k = 0; k < len; ++k, cols += NR, at += UNIT ? 1 : stride) {
    V b[NV];
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) b[v] = load_lanes<C>(cols + v * W);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const V a = splat<V>(to_lane<C>(rows[r][at]));
#pragma GCC unroll 16
      for (int v = 0; v < NV; ++v)
        acc[r][v] = ROW_IS_LHS ? step_lanes(step, acc[r][v], a, b[v]) : step_lanes(step, acc[r][v], b[v], a);
    }
  }
}

// The steps of R rows whose offsets come in groups of GROUP rows `gap`
// apart: row r's element of step j at groups[r / GROUP][(r % GROUP) * gap +
// j * stride] (UNIT: stride 1). A group is one pointer, so that a full tile
// takes three pointers and two gaps in general registers instead of one
// pointer per row, which left too few registers beside the loop's own.
constexpr int GROUP = 4;

template <int R, bool UNIT, bool ROW_IS_LHS, typename Step, typename RowE, typename ColE, typename V>
[[gnu::always_inline]] inline void grouped_steps(const Step& step, V (&acc)[R][NV],
                                                 const RowE* (&groups)[(R + GROUP - 1) / GROUP], std::int64_t gap,
                                                 std::int64_t stride, std::uint64_t len, const ColE*& cols) {
  using C = typename Step::result_type;
  constexpr int G = (R + GROUP - 1) / GROUP;
  const std::int64_t gap3 = 3 * gap;
  // Two steps a turn: on AVX-512, one-thread 3x3 convolutions gained 1 to
  // 2 % over one; four gained no more and lost about 1 % on longer products.
#pragma GCC unroll 2
  for (std::uint64_t k = 0; k < len; ++k, cols += NR) {
    V b[NV];
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) b[v] = load_lanes<C>(cols + v * W);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const RowE* p = groups[r / GROUP];
      const int i = r % GROUP;
      const RowE x = i == 0 ? p[0] : i == 1 ? p[gap] : i == 2 ? p[2 * gap] : p[gap3];
      const V a = splat<V>(to_lane<C>(x));
#pragma GCC unroll 16
      for (int v = 0; v < NV; ++v)
        acc[r][v] = ROW_IS_LHS ? step_lanes(step, acc[r][v], a, b[v]) : step_lanes(step, acc[r][v], b[v], a);
    }
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) groups[g] += UNIT ? 1 : stride;
  }
}

// The gap between the rows of each group of GROUP when `offsets` (R rows)
// come so, else nothing.
// Inlined and unrolled: called apart, for every tile, its result came back
// through the stack, a byte stored and the word around it loaded, which
// the processor cannot forward.
template <int R>
[[gnu::always_inline]] inline std::optional<std::int64_t> group_gap(const std::int64_t* offsets) {
  const std::int64_t gap = R > 1 ? offsets[1] - offsets[0] : 0;
  bool grouped = true;
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) grouped &= offsets[r] == offsets[r - r % GROUP] + (r % GROUP) * gap;
  return grouped ? std::optional<std::int64_t>(gap) : std::nullopt;
}

// row_tile with the row side read in place rather than from a panel: the
// steps of `segs` (one block), row r of segment s at base + offsets[r] +
// s.offset[side], `stride` apart. The same folds as row_tile.
template <int R, bool ROW_IS_LHS, typename Step, typename RowE, typename ColE>
void direct_tile(const Step& step, const RowE* base, const std::int64_t* offsets, std::int64_t stride,
                 const std::vector<Segment>& segs, int side, const ColE* cols, typename Step::result_type* const* out,
                 bool first, typename Step::result_type init, const typename Step::result_type* starts) {
  using C = typename Step::result_type;
  using V = typename LaneOf<C>::V;
  V acc[R][NV];
  load_accumulators<R>(acc, out, first, init, starts);
  // Up to eight rows their pointers fit beside the loop's own registers.
  if (const std::optional<std::int64_t> gap = R > 8 ? group_gap<R>(offsets) : std::nullopt) {
    constexpr int G = (R + GROUP - 1) / GROUP;
    for (const Segment& seg : segs) {
      const RowE* groups[G];
      for (int g = 0; g < G; ++g) groups[g] = base + offsets[g * GROUP] + seg.offset[side];
      if (stride == 1)
        grouped_steps<R, true, ROW_IS_LHS>(step, acc, groups, *gap, 1, seg.len, cols);
      else
        grouped_steps<R, false, ROW_IS_LHS>(step, acc, groups, *gap, stride, seg.len, cols);
    }
  } else {
    for (const Segment& seg : segs) {
      // Unrolled, so that the pointers go straight into registers: through
      // memory, every segment's first steps waited for them.
      const RowE* rows[R];
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) rows[r] = base + offsets[r] + seg.offset[side];
      if (stride == 1)
        direct_steps<R, true, ROW_IS_LHS>(step, acc, rows, 1, seg.len, cols);
      else
        direct_steps<R, false, ROW_IS_LHS>(step, acc, rows, stride, seg.len, cols);
    }
  }
  store_accumulators<R>(acc, out);
}

// One row of NR columns over kc steps, both operands from column panels.
template <typename Step, typename A, typename B>
void column_tile(const Step& step, const A* lhs, const B* rhs, std::uint64_t kc, typename Step::result_type* out,
                 bool first, typename Step::result_type init, const typename Step::result_type* starts) {
  using C = typename Step::result_type;
  if constexpr (HasLanes<Step>) {
    using V = typename LaneOf<C>::V;
    V acc[NV];
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) {
      if (first && starts != nullptr)
        acc[v] = load_lanes<C>(starts + v * W);
      else if (first)
        acc[v] = splat<V>(to_lane<C>(init));
      else
        std::memcpy(&acc[v], out + v * W, sizeof(V));
    }
    for (std::uint64_t k = 0; k < kc; ++k, lhs += NR, rhs += NR) {
#pragma GCC unroll 16
      for (int v = 0; v < NV; ++v)
        acc[v] = step_lanes(step, acc[v], load_lanes<C>(lhs + v * W), load_lanes<C>(rhs + v * W));
    }
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) std::memcpy(out + v * W, &acc[v], sizeof(V));
  } else {
    C acc[NR];
    for (int c = 0; c < NR; ++c) acc[c] = !first ? out[c] : starts != nullptr ? starts[c] : init;
    for (std::uint64_t k = 0; k < kc; ++k, lhs += NR, rhs += NR) {
      for (int c = 0; c < NR; ++c) acc[c] = step(acc[c], lhs[c], rhs[c]);
    }
    for (int c = 0; c < NR; ++c) out[c] = acc[c];
  }
}

// ---------------------------------------------------------------------------
// Packing: one operand's elements of a block of contracted steps (`segs`),
// in walk order, into a contiguous panel. Column lanes past `n` repeat the
// last column, so that a padding lane folds exactly what a real position
// folds and a caller's step never sees an element pair the data lacks; row
// lanes past `n` are never read.

// [step][NR]: column c from base + c * col_stride.
template <typename E>
void pack_columns(E* dst, const E* base, std::int64_t col_stride, std::uint64_t n, const std::vector<Segment>& segs,
                  int side, std::int64_t step_stride) {
  for (const Segment& seg : segs) {
    const E* p = base + seg.offset[side];
    for (std::uint64_t j = 0; j < seg.len; ++j, p += step_stride, dst += NR) {
      if (col_stride == 1 && n == NR) {
        std::memcpy(dst, p, NR * sizeof(E));
      } else if (col_stride == 1) {
        std::memcpy(dst, p, n * sizeof(E));
      } else {
        for (std::uint64_t c = 0; c < n; ++c) dst[c] = p[static_cast<std::int64_t>(c) * col_stride];
      }
      for (std::uint64_t c = n; c < NR; ++c) dst[c] = dst[n - 1];
    }
  }
}

// [step][MR]: row r from base + row_offsets[r].
template <typename E>
void pack_rows(E* dst, const E* base, const std::int64_t* row_offsets, std::uint64_t n,
               const std::vector<Segment>& segs, int side, std::int64_t step_stride) {
  for (const Segment& seg : segs) {
    const E* p = base + seg.offset[side];
    for (std::uint64_t j = 0; j < seg.len; ++j, p += step_stride, dst += MR) {
      for (std::uint64_t r = 0; r < n; ++r) dst[r] = p[row_offsets[r]];
    }
  }
}

// Blocks of at most `most` of the `steps`, as even as whole steps allow: a
// short last block would store and reload the accumulators for a few
// steps (576 steps run as 3 x 192, not 256 + 256 + 64).
inline std::uint64_t even_block(std::uint64_t steps, std::uint64_t most) {
  const std::uint64_t blocks = (steps + most - 1) / most;
  return blocks == 0 ? most : (steps + blocks - 1) / blocks;
}

// Reusable panel storage of one pool thread.
template <typename E>
E* panel_buffer(LineAlignedVector<E>& buffer, std::uint64_t elements) {
  if (buffer.size() < elements) buffer.resize(elements);
  return buffer.data();
}

// Output tile rows: straight into the result for a full tile, else through a
// scratch tile whose padding lanes repeat the last real lane and are dropped.
template <typename C>
struct OutTile {
  C* rows[MR];
  C scratch[MR][NR];
  C* target[MR];
  std::uint64_t n_rows = 0;
  std::uint64_t n_cols = 0;

  // With `starts` the tile's columns start from starts[0, nc) instead of
  // what the result holds: they are written here, and the tile runs as one
  // that resumes.
  void open(C* const* targets, std::uint64_t nr, std::uint64_t nc, bool first, const C* starts = nullptr) {
    n_rows = nr;
    n_cols = nc;
    for (std::uint64_t r = 0; r < nr; ++r) {
      target[r] = targets[r];
      rows[r] = nc == NR ? targets[r] : scratch[r];
      const C* from = starts != nullptr ? starts : first || nc == NR ? nullptr : targets[r];
      if (from == nullptr) continue;
      std::memcpy(rows[r], from, nc * sizeof(C));
      for (std::uint64_t c = nc; c < NR; ++c) rows[r][c] = rows[r][nc - 1];
    }
  }
  // Asks for the result's lines the tile will store, so that they arrive
  // while it computes: a tile's stores at its end would otherwise wait for
  // every line at once. In assembly: the compiler drops a loop of
  // __builtin_prefetch as one without effects.
  void prefetch() const {
    for (std::uint64_t r = 0; r < n_rows; ++r)
      for (std::uint64_t b = 0; b < n_cols * sizeof(C); b += 64)
        __asm__ volatile("prefetcht0 %0" : : "m"(*(reinterpret_cast<const char*>(target[r]) + b)));
  }
  // With `added` (f32) each sum s of column c becomes s * scale + added[c],
  // each rounded, as it is stored.
  void close(const C* added = nullptr, C scale = C{}) {
    if constexpr (std::is_same_v<C, float>) {
      if (added != nullptr) {
        for (std::uint64_t r = 0; r < n_rows; ++r) {
          C* row = rows[r];
          if (n_cols == NR) {
            const F32s by = splat<F32s>(scale);
#pragma GCC unroll 16
            for (int v = 0; v < NV; ++v) {
              F32s x, a;
              std::memcpy(&x, row + v * W, sizeof x);
              std::memcpy(&a, added + v * W, sizeof a);
              x = x * by + a;
              std::memcpy(row + v * W, &x, sizeof x);
            }
          } else {
            for (std::uint64_t c = 0; c < n_cols; ++c) row[c] = row[c] * scale + added[c];
          }
        }
      }
    }
    if (n_cols == NR) return;
    for (std::uint64_t r = 0; r < n_rows; ++r) std::memcpy(target[r], scratch[r], n_cols * sizeof(C));
  }
};

// Rows [0, n) of a tile short of MR rows, in tiles of 8, 4, 2 and 1 rows:
// one row at a time would leave the adds waiting on each other.
template <typename F>
[[gnu::always_inline]] inline void partial_rows(std::uint64_t n, F&& run) {
  static_assert(MR > 4 && MR <= 16);
  std::uint64_t r = 0;
  if constexpr (MR > 8)
    if (n - r >= 8) {
      run.template operator()<8>(r);
      r += 8;
    }
  if (n - r >= 4) {
    run.template operator()<4>(r);
    r += 4;
  }
  if (n - r >= 2) {
    run.template operator()<2>(r);
    r += 2;
  }
  if (n - r >= 1) run.template operator()<1>(r);
}

// A unit whose row side is lhs (ROW_IS_LHS) or rhs.
template <bool ROW_IS_LHS, typename Step, typename A, typename B>
void run_rows(const Job<Step, A, B>& job, const UnitRange& unit, const RowOffsets& offsets,
              std::vector<Segment>& segs) {
  using C = typename Step::result_type;
  using RowE = std::conditional_t<ROW_IS_LHS, A, B>;
  using ColE = std::conditional_t<ROW_IS_LHS, B, A>;
  constexpr int ROW_SIDE = ROW_IS_LHS ? 0 : 1;
  constexpr int COL_SIDE = 1 - ROW_SIDE;
  // Steps with lane forms read the row side in place: a panel would copy
  // each element once for the few column tiles that read it.
  constexpr bool DIRECT = HasLanes<Step>;
  const Plan& plan = *job.plan;
  const RowE* row_base;
  const ColE* col_base;
  const std::int64_t* row_offs;
  std::int64_t col_stride;
  if constexpr (ROW_IS_LHS) {
    row_base = job.lhs;
    row_offs = offsets.lhs.data();
    col_stride = plan.col.rhs;
    col_base = job.rhs + offsets.rhs[0] + static_cast<std::int64_t>(unit.col0) * col_stride;
  } else {
    row_base = job.rhs;
    row_offs = offsets.rhs.data();
    col_stride = plan.col.lhs;
    col_base = job.lhs + offsets.lhs[0] + static_cast<std::int64_t>(unit.col0) * col_stride;
  }
  const std::int64_t row_step = plan.con.empty() ? 0 : plan.con_strides[ROW_SIDE].back();
  const std::int64_t col_step = plan.con.empty() ? 0 : plan.con_strides[COL_SIDE].back();
  const std::uint64_t row_tiles = (unit.rows + MR - 1) / MR;
  const std::uint64_t col_tiles = (unit.cols + NR - 1) / NR;
  static thread_local LineAlignedVector<RowE> row_buffer;
  static thread_local LineAlignedVector<ColE> col_buffer;
  OutTile<C> tile;
  const auto* ready = static_cast<const ColE*>(job.ready.panels);
  // Panels made ahead are read where they lie, so the row side read in
  // place needs no block of them to stay in L1: longer blocks store and
  // reload the accumulators less often.
  const std::uint64_t block = even_block(plan.combinations, DIRECT && ready != nullptr ? KC_READY : KC);
  for (std::uint64_t k0 = 0; k0 < plan.combinations; k0 += block) {
    const std::uint64_t kc = std::min(block, plan.combinations - k0);
    const bool first = k0 == 0 && !job.resume;
    const bool last = k0 + kc == plan.combinations;
    const bool started = first && job.ends.starts != nullptr;
    build_segments(plan, k0, k0 + kc, segs);
    ColE* col_panels = nullptr;
    if (ready == nullptr) {
      col_panels = panel_buffer(col_buffer, col_tiles * kc * NR);
      for (std::uint64_t t = 0; t < col_tiles; ++t)
        pack_columns(col_panels + t * kc * NR, col_base + static_cast<std::int64_t>(t * NR) * col_stride, col_stride,
                     std::min<std::uint64_t>(NR, unit.cols - t * NR), segs, COL_SIDE, col_step);
    }
    RowE* row_panels = nullptr;
    if constexpr (!DIRECT) {
      row_panels = panel_buffer(row_buffer, row_tiles * kc * MR);
      for (std::uint64_t t = 0; t < row_tiles; ++t)
        pack_rows(row_panels + t * kc * MR, row_base, row_offs + t * MR,
                  std::min<std::uint64_t>(MR, unit.rows - t * MR), segs, ROW_SIDE, row_step);
    }
    for (std::uint64_t ct = 0; ct < col_tiles; ++ct) {
      const ColE* cols =
          ready == nullptr ? col_panels + ct * kc * NR : ready + ((unit.col0 / NR + ct) * plan.combinations + k0) * NR;
      const std::uint64_t n_cols = std::min<std::uint64_t>(NR, unit.cols - ct * NR);
      for (std::uint64_t rt = 0; rt < row_tiles; ++rt) {
        const RowE* rows = DIRECT ? nullptr : row_panels + rt * kc * MR;
        const std::uint64_t n_rows = std::min<std::uint64_t>(MR, unit.rows - rt * MR);
        C* targets[MR];
        for (std::uint64_t r = 0; r < n_rows; ++r)
          targets[r] = job.out + offsets.out[rt * MR + r] + static_cast<std::int64_t>(unit.col0 + ct * NR);
        const std::uint64_t col = unit.col0 + ct * NR;
        // A full tile's start values go straight into its registers; a
        // partial one's through its scratch rows, lanes past the columns
        // repeating the last.
        const C* starts = started ? job.ends.starts + col : nullptr;
        const bool scratch_starts = starts != nullptr && n_cols < NR;
        tile.open(targets, n_rows, n_cols, first, scratch_starts ? starts : nullptr);
        const bool fresh = first && !scratch_starts;
        if (scratch_starts) starts = nullptr;
        if (last) tile.prefetch();
        if constexpr (DIRECT) {
          const std::int64_t* offs = row_offs + rt * MR;
          if (n_rows == MR) {
            direct_tile<MR, ROW_IS_LHS>(*job.step, row_base, offs, row_step, segs, ROW_SIDE, cols, tile.rows, fresh,
                                        job.init, starts);
          } else {
            partial_rows(n_rows, [&]<int R>(std::uint64_t r) {
              direct_tile<R, ROW_IS_LHS>(*job.step, row_base, offs + r, row_step, segs, ROW_SIDE, cols, tile.rows + r,
                                         fresh, job.init, starts);
            });
          }
        } else if (n_rows == MR) {
          row_tile<MR, MR, ROW_IS_LHS>(*job.step, rows, cols, kc, tile.rows, fresh, job.init, starts);
        } else {
          partial_rows(n_rows, [&]<int R>(std::uint64_t r) {
            row_tile<R, MR, ROW_IS_LHS>(*job.step, rows + r, cols, kc, tile.rows + r, fresh, job.init, starts);
          });
        }
        tile.close(last && job.ends.added != nullptr ? job.ends.added + col : nullptr, job.ends.scale);
      }
    }
  }
}

// A unit whose operands both step along the columns (or neither does): one
// row at a time, both packed as columns.
template <typename Step, typename A, typename B>
void run_columns(const Job<Step, A, B>& job, const UnitRange& unit, const RowOffsets& offsets,
                 std::vector<Segment>& segs) {
  using C = typename Step::result_type;
  const Plan& plan = *job.plan;
  const std::int64_t lhs_step = plan.con.empty() ? 0 : plan.con_strides[0].back();
  const std::int64_t rhs_step = plan.con.empty() ? 0 : plan.con_strides[1].back();
  const std::uint64_t col_tiles = (unit.cols + NR - 1) / NR;
  static thread_local LineAlignedVector<A> lhs_buffer;
  static thread_local LineAlignedVector<B> rhs_buffer;
  OutTile<C> tile;
  for (std::uint64_t i = 0; i < unit.rows; ++i) {
    const auto col0 = static_cast<std::int64_t>(unit.col0);
    const A* lhs_base = job.lhs + offsets.lhs[i] + col0 * plan.col.lhs;
    const B* rhs_base = job.rhs + offsets.rhs[i] + col0 * plan.col.rhs;
    const std::uint64_t block = even_block(plan.combinations, KC);
    for (std::uint64_t k0 = 0; k0 < plan.combinations; k0 += block) {
      const std::uint64_t kc = std::min(block, plan.combinations - k0);
      const bool first = k0 == 0 && !job.resume;
      const bool last = k0 + kc == plan.combinations;
      const bool started = first && job.ends.starts != nullptr;
      build_segments(plan, k0, k0 + kc, segs);
      A* lhs_panels = panel_buffer(lhs_buffer, col_tiles * kc * NR);
      B* rhs_panels = panel_buffer(rhs_buffer, col_tiles * kc * NR);
      for (std::uint64_t t = 0; t < col_tiles; ++t) {
        const std::uint64_t n = std::min<std::uint64_t>(NR, unit.cols - t * NR);
        const auto skip = static_cast<std::int64_t>(t * NR);
        pack_columns(lhs_panels + t * kc * NR, lhs_base + skip * plan.col.lhs, plan.col.lhs, n, segs, 0, lhs_step);
        pack_columns(rhs_panels + t * kc * NR, rhs_base + skip * plan.col.rhs, plan.col.rhs, n, segs, 1, rhs_step);
      }
      for (std::uint64_t t = 0; t < col_tiles; ++t) {
        C* target = job.out + offsets.out[i] + col0 + static_cast<std::int64_t>(t * NR);
        const std::uint64_t col = unit.col0 + t * NR, n_cols = std::min<std::uint64_t>(NR, unit.cols - t * NR);
        const C* starts = started ? job.ends.starts + col : nullptr;
        const bool scratch_starts = starts != nullptr && n_cols < NR;
        tile.open(&target, 1, n_cols, first, scratch_starts ? starts : nullptr);
        column_tile(*job.step, lhs_panels + t * kc * NR, rhs_panels + t * kc * NR, kc, tile.rows[0],
                    first && !scratch_starts, job.init, scratch_starts ? nullptr : starts);
        tile.close(last && job.ends.added != nullptr ? job.ends.added + col : nullptr, job.ends.scale);
      }
    }
  }
}

template <typename Step, typename A, typename B>
void run_units(const void* opaque, std::uint64_t first, std::uint64_t last) {
  const auto& job = *static_cast<const Job<Step, A, B>*>(opaque);
  RowOffsets offsets;
  std::vector<Segment> segs;
  for (std::uint64_t u = first; u < last; ++u) {
    const UnitRange unit = unit_range(*job.plan, job.units, u);
    row_offsets(*job.plan, unit.row0, unit.rows, offsets);
    switch (job.plan->sides) {
      case Sides::RowLhs: run_rows<true>(job, unit, offsets, segs); break;
      case Sides::RowRhs: run_rows<false>(job, unit, offsets, segs); break;
      case Sides::Columns: run_columns(job, unit, offsets, segs); break;
    }
    if (job.done.run == nullptr) continue;
    // acq_rel: the unit that ends a block's count sees the others' stores.
    if (job.columns_left == nullptr || job.columns_left[unit.row_unit].fetch_sub(1, std::memory_order_acq_rel) == 1)
      job.done.run(job.done.context, unit.row0, unit.rows);
  }
}

// Every position of `plan` (more than one) into `out`; with `resume` each
// fold starts from what `out` holds instead of from `init`.
// `ready`: the column panels made ahead; used where they are this set's and
// this plan's.
// `ends`: the columns' own start values and finish, see ColumnEnds.
template <typename Step, typename A, typename B>
void contract(const Plan& plan, const Step& step, typename Step::result_type init, const A* lhs, const B* rhs,
              typename Step::result_type* out, bool resume = false, const ReadyColumns& ready = {},
              const ColumnEnds<typename Step::result_type>& ends = {}, const RowsDone& done = {}) {
  const bool fits = ready.panels != nullptr && ready.nr == NR && plan.sides == Sides::RowLhs &&
                    plan.group_rows == plan.row_count && plan.col.size == ready.cols &&
                    plan.combinations == ready.steps;
  // Steps without lane forms pack their row side even then.
  Job<Step, A, B> job{&plan,  &step, init, lhs, rhs, out, choose_units(plan, UNIT_LIMITS, fits && HasLanes<Step>),
                      resume, {},    ends, done};
  if (fits && job.units.col_block % NR == 0) {
    job.ready = ready;
    const std::uint64_t panel_bytes = (ready.cols + NR - 1) / NR * NR * ready.steps * sizeof(B);
    job.units.columns_outer = job.units.parallel && panel_bytes > SHARED_PANEL_BYTES;
  }
  std::unique_ptr<std::atomic<std::uint64_t>[]> columns_left;
  if (done.run != nullptr && job.units.col_blocks > 1) {
    const std::uint64_t row_units = job.units.count / job.units.col_blocks;
    columns_left = std::make_unique<std::atomic<std::uint64_t>[]>(row_units);
    for (std::uint64_t b = 0; b < row_units; ++b)
      columns_left[b].store(job.units.col_blocks, std::memory_order_relaxed);
    job.columns_left = columns_left.get();
  }
  for_each_unit(job.units, &run_units<Step, A, B>, &job);
}

#undef HALCYTE_EINSUM_VECTOR_BYTES
#undef HALCYTE_EINSUM_MR
#undef HALCYTE_EINSUM_NV
