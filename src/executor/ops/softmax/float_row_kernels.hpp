// The softmax's fast kernels for one vector width (see float_rows.cpp).
//
// No include guard: float_rows.cpp includes this file once per instruction
// set, inside that set's namespace of ops/common/row_lanes.hpp (the vector types V and
// IV, LANES, vmax, fused, any and any_below, the loads and stores,
// lane_sums), under that set's target options. Every operation
// is one IEEE single-precision operation per lane, so a lane's result does
// not depend on the width.

// The softmax's blocks: sixteen rows, in one vector where it holds them, and
// otherwise in two vectors of lanes, so that two chains of additions
// overlap. Fewer rows at once leave more of the first-level cache to each
// chunk, which pays more than a second chain of additions.
constexpr std::uint64_t SOFTMAX_GROUPS = LANES >= 16 ? 1 : 2;
constexpr std::uint64_t SOFTMAX_BLOCK = SOFTMAX_GROUPS * LANES;

// v with the lanes from k on set to `fill`.
inline V first_lanes(V v, std::uint64_t k, float fill) {
  float lanes[LANES];
  store(lanes, v);
  for (std::uint64_t i = k; i < LANES; ++i) lanes[i] = fill;
  return load(lanes);
}

// x = n ln2 + r with |r| <= ln2 / 2 (n ln2 in two parts, the first exact
// for every n here) and e^r by a polynomial: p = e^r, and n. The sum
// x log2(e) + 1.5 * 2^23 that rounds n (`rounded`) holds it in its low bits:
// shifted left by 23 they are n's, the bits of 2^n's exponent field. The
// steps are fused multiply-adds where they can be, each rounded once on
// every path (`fused` of each instruction set), so the bits agree everywhere.
struct Reduced {
  V p;
  V n;
  V rounded;
};
inline Reduced exp_reduce(V x) {
  const V rounded = fused(x, splat(EXP_LOG2E), splat(EXP_ROUNDER));
  const V n = rounded - splat(EXP_ROUNDER);
  const V r = fused(n, splat(-EXP_LN2_LOW), fused(n, splat(-EXP_LN2_HIGH), x));
  V q = fused(splat(EXP_C6), r, splat(EXP_C5));
  q = fused(q, r, splat(EXP_C4));
  q = fused(q, r, splat(EXP_C3));
  q = fused(q, r, splat(EXP_C2));
  return {fused(r * r, q, r) + splat(1.0F), n, rounded};
}

// exp of x in [-104, 89]: 2^n as two factors, so that a subnormal result is
// rounded once.
inline V exp_in_range(V x) {
  const Reduced e = exp_reduce(x);
  const IV k = __builtin_convertvector(e.n, IV);
  const IV k1 = k >> 1;
  const IV k2 = k - k1;
  const V f1 = (V)((k1 + 127) << 23);
  const V f2 = (V)((k2 + 127) << 23);
  return (e.p * f1) * f2;
}

// From here up to 0 every e^x is a normal number, p * 2^k = p's bits with
// k added to the exponent: the bits of exp_in_range.
constexpr float EXP_NORMAL = -87.0F;

// exp of x <= 0 (-infinity included, no NaN): below -104 every result rounds
// to +0. Where no lane lies below EXP_NORMAL, x needs no clamping.
inline V exp_nonpositive(V x) {
  if (any_below(x, EXP_NORMAL)) return exp_in_range(vmax(x, splat(EXP_LOWEST)));
  const Reduced e = exp_reduce(x);
  return (V)((IV)e.p + ((IV)e.rounded << 23));
}

// exp of any x: +infinity above 89, a NaN quieted with its payload.
inline V exp_any(V x) {
  const V low = splat(EXP_LOWEST);
  const V high = splat(EXP_HIGHEST);
  V c = x < low ? low : x;
  c = c > high ? high : c;
  c = x == x ? c : splat(0.0F);
  const V e = exp_in_range(c);
  return x == x ? e : x + x;
}

// The exponential of one value: lane 0 of exp_any.
inline float exp_one(float x) { return exp_any(splat(x))[0]; }

// The row maximum of x * beta by softmax_max_step (n >= 1), the one routine
// of both paths: the fast kernels inline it where they take a row's maximum,
// the plain softmax calls it through softmax_row_max (float_rows.cpp, on
// SSE2). Interleaved running maxima (four vectors of them, so that their
// steps overlap) give the largest value when no element is NaN. The maxima
// drop NaNs; a sum of the values (`probe`) keeps them, and a NaN there or
// among the last elements, which go one at a time, sends the row to the
// sequential walk, so that a row with a NaN gives its first NaN on every
// path and set: that of x[i] * beta (quieted, its sign and payload kept),
// or x[i] as it is where beta is 1 (UNIT). Infinities of both signs in the
// sum only cost that walk. Of equal values any may come out: they differ at
// most in the sign of a zero, which no difference x - m sees (a zero minus
// either zero is a zero, whose exponential is 1, and any other x minus
// either zero is x), so that the zero a maximum of zero comes out as
// depends on the row's length and the vector width, and no output bit does.
constexpr std::uint64_t MAX_VECTORS = 4;
// v * b, or v where b is known to be 1: v * 1 is v for every v that is not
// a NaN, and the passes that skip it either meet no NaN or go back to the
// sequential walk for one.
template <bool UNIT>
inline V scaled(V v, V b) {
  if constexpr (UNIT) return v;
  return v * b;
}
// The same of one value, for the walks: where b is 1, a NaN comes out as it
// came in, and not as the compiler's folding of v * 1 would leave it.
template <bool UNIT>
inline float scaled_one(float v, float b) {
  if constexpr (UNIT) return v;
  return v * b;
}

// The largest lane of running maxima of values of a row that held no NaN:
// the lanes combine in any order, up to the sign of a zero.
__attribute__((always_inline)) inline float lanes_max(V running) {
  float lanes[LANES];
  store(lanes, running);
  float m = lanes[0];
  for (std::uint64_t k = 1; k < LANES; ++k) m = std::max(m, lanes[k]);
  return m;
}

template <bool UNIT>
__attribute__((always_inline)) inline float row_max(const float* x, std::uint64_t n, float beta) {
  constexpr std::uint64_t STEP = MAX_VECTORS * LANES;
  if (n >= 2 * STEP) {
    const V b = splat(beta);
    V running[MAX_VECTORS];
    V probe[MAX_VECTORS];
    for (std::uint64_t v = 0; v < MAX_VECTORS; ++v) probe[v] = running[v] = scaled<UNIT>(load(x + v * LANES), b);
    std::uint64_t i = STEP;
    for (; i + STEP <= n; i += STEP) {
      // Unrolled, so that the running maxima stay in registers.
#pragma GCC unroll 4
      for (std::uint64_t v = 0; v < MAX_VECTORS; ++v) {
        const V e = scaled<UNIT>(load(x + i + v * LANES), b);
        running[v] = vmax(e, running[v]);
        probe[v] = probe[v] + e;
      }
    }
    V nan = probe[0] != probe[0] ? splat(1.0F) : splat(0.0F);
    for (std::uint64_t v = 1; v < MAX_VECTORS; ++v) nan = probe[v] != probe[v] ? splat(1.0F) : nan;
    if (!any(nan != splat(0.0F))) {
      float m = lanes_max(vmax(vmax(running[0], running[1]), vmax(running[2], running[3])));
      for (; i < n; ++i) m = softmax_max_step(m, scaled_one<UNIT>(x[i], beta));
      if (!std::isnan(m)) return m;
    }
  }
  float m = scaled_one<UNIT>(x[0], beta);
  for (std::uint64_t i = 1; i < n; ++i) m = softmax_max_step(m, scaled_one<UNIT>(x[i], beta));
  return m;
}

// Columns of one chunk of the exponential pass. The chunk's exponentials
// go to a small block whose rows are not a power of two bytes apart, where
// the sums read them in columns: rows of y may be, and their columns would
// then all meet in a few sets of the first-level cache. Eight and sixteen
// lanes take 1024 columns, the whole of rows of 4 KiB: their block of
// sixteen rows then lies in the second-level cache, but each row's
// exponentials, scan and division run in one stretch (at [512, 1024] a
// tenth faster with eight lanes, an eighth with sixteen).
constexpr std::uint64_t SOFTMAX_CHUNK = LANES == 4 ? 512 : 1024;
constexpr std::uint64_t SOFTMAX_CHUNK_STRIDE = SOFTMAX_CHUNK + 16;

// The exponentials of a block's finite rows: row f of the block at row f.
// A row of one chunk keeps them here until its division, which then writes
// its row of y once.
struct Chunk {
  alignas(64) float values[SOFTMAX_BLOCK * SOFTMAX_CHUNK_STRIDE];
  float* row(std::uint64_t f) { return values + f * SOFTMAX_CHUNK_STRIDE; }
};

// yr[begin, end) = from[begin, end) divided by `sum` (from may be yr).
inline void divide_range(const float* from, float* yr, float sum, std::uint64_t begin, std::uint64_t end) {
  const V d = splat(sum);
  std::uint64_t i = begin;
  for (; i + LANES <= end; i += LANES) store(yr + i, load(from + i) / d);
  if (i < end) store_part(yr + i, load_part(from + i, end - i, 1.0F) / d, end - i);
}

// Rows of the block before that still wait for their division by their sums.
// The next block divides them along with its exponentials, row f of one with
// row f of the other: the divider is a unit of its own, and its long
// divisions then overlap that arithmetic instead of following it. Their
// exponentials are in the rows themselves, or in the chunk's rows where a
// row is one chunk (in_chunk below).
struct PendingRows {
  float* rows[SOFTMAX_BLOCK];
  float sums[SOFTMAX_BLOCK];
  std::uint64_t count = 0;
};

// Whether rows of n elements keep their exponentials in the chunk.
inline bool in_chunk(std::uint64_t n) { return n <= SOFTMAX_CHUNK; }

// The exponentials of pending row f.
inline const float* pending_exponentials(const PendingRows& pending, Chunk& chunk, std::uint64_t f, std::uint64_t n) {
  return in_chunk(n) ? chunk.row(f) : pending.rows[f];
}

// Running maxima of the first `count` rows of the next block, scanned along
// with this block's exponentials (row f with row f), so that their reads
// overlap that arithmetic instead of a pass of their own. `probe` sums the
// scanned values: a NaN among them leaves it NaN (and so may infinities of
// both signs), and such a row is walked again by row_max.
struct RowScan {
  V running[SOFTMAX_BLOCK];
  V probe[SOFTMAX_BLOCK];
  std::uint64_t count = 0;
};

// Whether the maximum of row r of a block is its scan's: the scan covered it
// (r < scan.count) and met no NaN. Any other row's is row_max's.
inline bool scan_found_max(const RowScan& scan, std::uint64_t r) {
  return r < scan.count && !any(scan.probe[r] != scan.probe[r]);
}

// One row's piece of a chunk: e = exp(scaled(x) - m) to kept, and to yr
// unless yr is null; with DIVIDE, the row of the block before (`before`)
// becomes its exponentials at `from` (which may be kept or before) divided
// by `d`; with SCAN, the next block's row (`ahead`) folded into `running`
// and `probe`. A step's loads come before its stores: rows of 4 KiB put
// `before`, `ahead` and yr at the same low address bits, and a load behind
// a store with those bits waited for the store's exponential.
template <bool UNIT, bool DIVIDE, bool SCAN>
inline void chunk_row(const float* xr, float* yr, float* kept, std::uint64_t width, V m, V b, const float* from,
                      float* before, V d, const float* ahead, V& running, V& probe) {
  V run = running;
  V pro = probe;
  std::uint64_t i = 0;
  for (; i + LANES <= width; i += LANES) {
    const V x = load(xr + i);
    V a{};
    if constexpr (SCAN) a = scaled<UNIT>(load(ahead + i), b);
    if constexpr (DIVIDE) store(before + i, load(from + i) / d);
    const V e = exp_nonpositive(scaled<UNIT>(x, b) - m);
    if (yr != nullptr) store(yr + i, e);
    store(kept + i, e);
    if constexpr (SCAN) {
      run = vmax(a, run);
      pro = pro + a;
    }
  }
  if (i < width) {
    const std::uint64_t k = width - i;
    const V z = first_lanes(scaled<UNIT>(load_part(xr + i, k, 0.0F), b) - m, k, 0.0F);
    if constexpr (DIVIDE) store_part(before + i, load_part(from + i, k, 1.0F) / d, k);
    const V e = exp_nonpositive(z);
    if (yr != nullptr) store_part(yr + i, e, k);
    store_part(kept + i, e, k);
    if constexpr (SCAN) {
      // The missing lanes repeat a value of the row, which moves no maximum.
      const V a = scaled<UNIT>(load_part(ahead + i, k, ahead[i]), b);
      run = vmax(a, run);
      pro = pro + a;
    }
  }
  running = run;
  probe = pro;
}

// Softmax of `count` <= SOFTMAX_BLOCK rows of n >= 1 floats, x to y (y may be x),
// but for the divisions of its finite rows, which it leaves in `pending`
// after dividing those of the block before; `chunk` holds the exponentials
// of the block before's rows where they are one chunk, and then this
// block's. The maxima of the rows that `scan` covers were found with the
// block before; this block scans the first `next` rows after it in turn. A
// row whose maximum is not finite (a NaN or an infinity in it) takes the
// general exponential one element at a time; the others the exponential of
// non-positive arguments, their sums side by side.
template <bool UNIT>
inline void softmax_block(const float* x, float* y, std::uint64_t count, std::uint64_t n, float beta, Chunk& chunk,
                          PendingRows& pending, RowScan& scan, std::uint64_t next) {
  float maxima[SOFTMAX_BLOCK];
  std::uint64_t finite[SOFTMAX_BLOCK];
  std::uint64_t regular = 0;
  for (std::uint64_t r = 0; r < count; ++r) {
    const float* xr = x + r * n;
    float* yr = y + r * n;
    const float m = scan_found_max(scan, r) ? lanes_max(scan.running[r]) : row_max<UNIT>(xr, n, beta);
    maxima[r] = m;
    if (std::isfinite(m)) {
      finite[regular++] = r;
      continue;
    }
    float s = 0.0F;
    for (std::uint64_t i = 0; i < n; ++i) {
      yr[i] = exp_any(splat(xr[i] * beta - m))[0];
      s += yr[i];
    }
    for (std::uint64_t i = 0; i < n; ++i) yr[i] /= s;
  }
  // Row f of the next block is scanned with this block's f-th finite row.
  scan.count = std::min(next, regular);
  for (std::uint64_t f = 0; f < scan.count; ++f) {
    scan.running[f] = splat(-std::numeric_limits<float>::infinity());
    scan.probe[f] = splat(0.0F);
  }
  const bool kept_only = in_chunk(n);
  const float* lanes[SOFTMAX_BLOCK];
  for (std::uint64_t k = 0; k < SOFTMAX_BLOCK; ++k) lanes[k] = chunk.row(k < regular ? k : 0);
  V s[SOFTMAX_GROUPS] = {};
  const V b = splat(beta);
  const float* after = x + count * n;
  for (std::uint64_t c0 = 0; regular > 0 && c0 < n; c0 += SOFTMAX_CHUNK) {
    const std::uint64_t width = std::min(n - c0, SOFTMAX_CHUNK);
    for (std::uint64_t f = 0; f < regular; ++f) {
      const std::uint64_t r = finite[f];
      const float* xr = x + r * n + c0;
      float* yr = kept_only ? nullptr : y + r * n + c0;
      float* kept = chunk.row(f);
      const V m = splat(maxima[r]);
      float* before = f < pending.count ? pending.rows[f] + c0 : nullptr;
      const float* from = kept_only ? kept : before;
      const V d = splat(f < pending.count ? pending.sums[f] : 1.0F);
      const float* ahead = f < scan.count ? after + f * n + c0 : nullptr;
      V unused = {};
      V& running = f < scan.count ? scan.running[f] : unused;
      V& probe = f < scan.count ? scan.probe[f] : unused;
      if (before && ahead)
        chunk_row<UNIT, true, true>(xr, yr, kept, width, m, b, from, before, d, ahead, running, probe);
      else if (before)
        chunk_row<UNIT, true, false>(xr, yr, kept, width, m, b, from, before, d, ahead, running, probe);
      else if (ahead)
        chunk_row<UNIT, false, true>(xr, yr, kept, width, m, b, from, before, d, ahead, running, probe);
      else
        chunk_row<UNIT, false, false>(xr, yr, kept, width, m, b, from, before, d, ahead, running, probe);
    }
    lane_sums(lanes, 0, width, s, Values{});
  }
  for (std::uint64_t f = regular; f < pending.count; ++f)
    divide_range(pending_exponentials(pending, chunk, f, n), pending.rows[f], pending.sums[f], 0, n);
  pending.count = regular;
  for (std::uint64_t f = 0; f < regular; ++f) {
    pending.rows[f] = y + finite[f] * n;
    pending.sums[f] = s[f / LANES][f % LANES];
  }
}

// Softmax of `rows` rows of n >= 1 floats, x to y (y may be x), a block at
// a time; a beta of 1 (every softmax from ONNX) multiplies nothing.
inline void softmax_rows(const float* x, float* y, std::uint64_t rows, std::uint64_t n, float beta) {
  Chunk chunk;
  PendingRows pending;
  RowScan scan;
  for (std::uint64_t r = 0; r < rows; r += SOFTMAX_BLOCK) {
    const std::uint64_t count = std::min(SOFTMAX_BLOCK, rows - r);
    const std::uint64_t next = std::min(SOFTMAX_BLOCK, rows - r - count);
    if (beta == 1.0F)
      softmax_block<true>(x + r * n, y + r * n, count, n, beta, chunk, pending, scan, next);
    else
      softmax_block<false>(x + r * n, y + r * n, count, n, beta, chunk, pending, scan, next);
  }
  for (std::uint64_t f = 0; f < pending.count; ++f)
    divide_range(pending_exponentials(pending, chunk, f, n), pending.rows[f], pending.sums[f], 0, n);
}

// Neighbouring lanes of the strided softmax that one call takes: whole
// cache lines of every row they cross.
constexpr std::uint64_t SOFTMAX_COLUMNS = 64;

// Vector v of a run of `vectors` vectors whose last one holds `last` lanes.
struct Columns {
  std::uint64_t vectors;
  std::uint64_t last;
  bool whole(std::uint64_t v) const { return v + 1 < vectors || last == LANES; }
  V get(const float* p, std::uint64_t v) const {
    return whole(v) ? load(p + v * LANES) : load_part(p + v * LANES, last, 0.0F);
  }
  void put(float* p, std::uint64_t v, V value) const {
    if (whole(v))
      store(p + v * LANES, value);
    else
      store_part(p + v * LANES, value, last);
  }
};

// Softmax of `width` <= SOFTMAX_COLUMNS neighbouring lanes of n >= 1
// elements `stride` apart, one lane per vector lane: each with its own
// maximum and sequential sum, the general exponential.
inline void softmax_columns(const float* x, float* y, std::uint64_t n, std::uint64_t stride, std::uint64_t width,
                            float beta) {
  constexpr std::uint64_t MOST = SOFTMAX_COLUMNS / LANES;
  const std::uint64_t vectors = (width + LANES - 1) / LANES;
  const std::uint64_t last = width - (vectors - 1) * LANES;
  const Columns cols{vectors, last};
  const V b = splat(beta);
  V m[MOST];
  V s[MOST];
  for (std::uint64_t v = 0; v < vectors; ++v) {
    m[v] = cols.get(x, v) * b;
    s[v] = splat(0.0F);
  }
  for (std::uint64_t j = 1; j < n; ++j)
    for (std::uint64_t v = 0; v < vectors; ++v) {
      const V e = cols.get(x + j * stride, v) * b;
      m[v] = ((m[v] != m[v]) | (e < m[v])) ? m[v] : e;
    }
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t v = 0; v < vectors; ++v) {
      const V e = exp_any(cols.get(x + j * stride, v) * b - m[v]);
      cols.put(y + j * stride, v, e);
      s[v] = s[v] + e;
    }
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t v = 0; v < vectors; ++v) cols.put(y + j * stride, v, cols.get(y + j * stride, v) / s[v]);
}
