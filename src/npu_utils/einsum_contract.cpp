// The contraction engine behind einsum_contract and einsum_contract_grouped.
//
// Every output position is one fold in a fixed order: its element pairs are
// visited in row-major order of the contracted axes and combined one at a
// time, from the initial value. Speed comes only from doing many positions
// at once, never from reordering one position's terms:
// - Vectors run ACROSS output positions: a register tile holds R rows x T
//   columns of output positions (columns along the last output axis), and
//   lane t of a vector accumulates position t's own sequential fold.
// - The contracted walk is cut into blocks of KC steps; between blocks a
//   position's accumulator rests in the result array, exactly as it is in a
//   register, so blocking only pauses a fold. Within a work unit the rows of
//   a block stay in L1 while the columns stream from L2.
// - Work units (row groups x column tiles) go to oneTBB's parallel_for.
//   Each position belongs to exactly one unit, so the result does not depend
//   on how the pool splits the work.
// Contracted axes that are contiguous for both operands are merged and unit
// axes dropped first; neither changes the order of the walk.

#include "npu_utils/einsum.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/blocked_range2d.h>
#include <tbb/parallel_for.h>

#include "base/text.hpp"

namespace halcyte {
namespace {

// ---------------------------------------------------------------------------
// Preparation: everything that does not depend on the element types.

// The aligned operands reduced to offsets: output axes (all but the last form
// the rows, the last the columns) and the merged contracted axes.
struct Layout {
  std::vector<std::uint64_t> out;  // output sizes
  std::vector<std::int64_t> lhs_out;
  std::vector<std::int64_t> rhs_out;
  std::vector<std::uint64_t> con;  // contracted sizes, merged, without unit axes
  std::vector<std::int64_t> lhs_con;
  std::vector<std::int64_t> rhs_con;
  std::uint64_t positions = 1;     // product of `out`
  std::uint64_t combinations = 1;  // product of `con`
  std::uint64_t cols = 1;          // last output size (1 without output labels)
  std::uint64_t rows = 1;          // positions / cols
};

std::uint64_t checked_product(std::span<const std::uint64_t> sizes, const char* what) {
  std::uint64_t product = 1;
  for (std::uint64_t size : sizes) {
    auto next = checked_mul(product, size);
    if (!next || *next > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) [[unlikely]]
      panic(fmt::format("einsum {} sizes {} exceed 2^63 - 1 elements", what, debug_list(sizes)));
    product = *next;
  }
  return product;
}

// Checks what the contraction relies on and describes the aligned operands.
Layout make_layout(const EinsumAxes& axes, std::size_t n, const nd::Shape& lhs_shape, const nd::Strides& lhs_strides,
                   const nd::Shape& rhs_shape, const nd::Strides& rhs_strides) {
  check(n <= axes.size(), "mid <= self.len()");
  const std::size_t m = axes.size();
  // A label both operands carry must have one extent: the walk reads both
  // operands with the same indices.
  for (std::size_t k = 0; k < m; ++k) {
    if (lhs_shape.data()[k] != rhs_shape.data()[k]) [[unlikely]]
      panic(fmt::format("einsum label {} has extent {} in lhs but {} in rhs", axes[k].label, lhs_shape.data()[k],
                        rhs_shape.data()[k]));
  }
  // The fold of an empty sequence is not defined for the callers.
  for (std::size_t k = n; k < m; ++k) {
    if (axes[k].size == 0) [[unlikely]]
      panic(fmt::format("einsum contracted label {} has extent 0", axes[k].label));
  }
  Layout layout;
  for (std::size_t k = 0; k < n; ++k) {
    layout.out.push_back(lhs_shape.data()[k]);
    layout.lhs_out.push_back(lhs_strides.data()[k]);
    layout.rhs_out.push_back(rhs_strides.data()[k]);
  }
  std::vector<std::uint64_t> con_sizes;
  for (std::size_t k = n; k < m; ++k) con_sizes.push_back(lhs_shape.data()[k]);
  layout.positions = checked_product(layout.out, "output");
  layout.combinations = checked_product(con_sizes, "contracted");
  for (std::size_t k = n; k < m; ++k) {
    const std::uint64_t size = lhs_shape.data()[k];
    if (size == 1) continue;
    const std::int64_t ls = lhs_strides.data()[k];
    const std::int64_t rs = rhs_strides.data()[k];
    if (!layout.con.empty()) {
      // The previous axis steps over exactly this one in both operands: one
      // longer axis, walked in the same order.
      const auto inner = static_cast<std::int64_t>(size);
      if (layout.lhs_con.back() == ls * inner && layout.rhs_con.back() == rs * inner) {
        layout.con.back() *= size;
        layout.lhs_con.back() = ls;
        layout.rhs_con.back() = rs;
        continue;
      }
    }
    layout.con.push_back(size);
    layout.lhs_con.push_back(ls);
    layout.rhs_con.push_back(rs);
  }
  layout.cols = n == 0 ? 1 : layout.out.back();
  layout.rows = layout.cols == 0 ? 0 : layout.positions / layout.cols;
  return layout;
}

template <typename A, typename B>
struct Prepared {
  nd::ArrayView<A> lhs;
  nd::ArrayView<B> rhs;
  EinsumAxes axes;
  std::size_t n = 0;
  Layout layout;
};

template <typename A, typename B>
Prepared<A, B> prepare(Einsum<A, B>&& einsum) {
  Prepared<A, B> p;
  p.axes = einsum.axis_sizes();
  // The aligned operands span every label; their element count must fit
  // (as for any array, axes of extent 0 aside).
  std::vector<std::uint64_t> extents;
  for (const EinsumAxis& axis : p.axes)
    if (axis.size != 0) extents.push_back(axis.size);
  checked_product(extents, "label");
  EinsumOperand<A> lhs = std::move(einsum.lhs);
  EinsumOperand<B> rhs = std::move(einsum.rhs);
  align_axes(lhs, p.axes);
  align_axes(rhs, p.axes);
  p.n = einsum.output_equation.size();
  p.layout = make_layout(p.axes, p.n, lhs.array.shape(), lhs.array.strides(), rhs.array.shape(), rhs.array.strides());
  p.lhs = lhs.array;
  p.rhs = rhs.array;
  return p;
}

// Offsets of the first element of each output row (the output axes but the
// last), rows [first, first + count).
void row_offsets(const Layout& layout, std::uint64_t first, std::uint64_t count, std::vector<std::int64_t>& lhs,
                 std::vector<std::int64_t>& rhs) {
  lhs.resize(count);
  rhs.resize(count);
  if (count == 0) return;
  const std::size_t row_axes = layout.out.empty() ? 0 : layout.out.size() - 1;
  std::vector<std::uint64_t> index(row_axes, 0);
  std::int64_t lo = 0;
  std::int64_t ro = 0;
  std::uint64_t rest = first;
  for (std::size_t k = row_axes; k-- > 0;) {
    index[k] = rest % layout.out[k];
    rest /= layout.out[k];
    lo += static_cast<std::int64_t>(index[k]) * layout.lhs_out[k];
    ro += static_cast<std::int64_t>(index[k]) * layout.rhs_out[k];
  }
  for (std::uint64_t r = 0;;) {
    lhs[r] = lo;
    rhs[r] = ro;
    if (++r == count) break;
    for (std::size_t k = row_axes; k-- > 0;) {
      lo += layout.lhs_out[k];
      ro += layout.rhs_out[k];
      if (++index[k] < layout.out[k]) break;
      const auto back = static_cast<std::int64_t>(layout.out[k]);
      lo -= layout.lhs_out[k] * back;
      ro -= layout.rhs_out[k] * back;
      index[k] = 0;
    }
  }
}

// A run of the innermost contracted axis: `len` steps from these offsets.
struct Segment {
  std::int64_t lhs;
  std::int64_t rhs;
  std::uint64_t len;
};

// The segments of contracted steps [first, last) in walk order.
void build_segments(const Layout& layout, std::uint64_t first, std::uint64_t last, std::vector<Segment>& out) {
  out.clear();
  if (layout.con.empty()) {
    out.push_back({0, 0, last - first});
    return;
  }
  const std::size_t a = layout.con.size();
  const std::uint64_t inner = layout.con.back();
  std::uint64_t step = first;
  while (step < last) {
    const std::uint64_t j = step % inner;
    std::uint64_t outer = step / inner;
    std::int64_t lo = static_cast<std::int64_t>(j) * layout.lhs_con.back();
    std::int64_t ro = static_cast<std::int64_t>(j) * layout.rhs_con.back();
    for (std::size_t k = a - 1; k-- > 0;) {
      const std::uint64_t i = outer % layout.con[k];
      outer /= layout.con[k];
      lo += static_cast<std::int64_t>(i) * layout.lhs_con[k];
      ro += static_cast<std::int64_t>(i) * layout.rhs_con[k];
    }
    const std::uint64_t len = std::min(inner - j, last - step);
    out.push_back({lo, ro, len});
    step += len;
  }
}

// ---------------------------------------------------------------------------
// Lanes: four 32-bit accumulators per vector. Integer lanes are unsigned so
// that every operation wraps; their bits equal the signed wrapping results.

typedef float F32x4 __attribute__((vector_size(16)));
typedef std::uint32_t U32x4 __attribute__((vector_size(16)));
typedef std::int32_t I32x4 __attribute__((vector_size(16)));
typedef std::int8_t I8x4 __attribute__((vector_size(4)));

constexpr int W = 4;

template <typename C>
struct LaneOf;
template <>
struct LaneOf<float> {
  using Scalar = float;
  using V = F32x4;
};
template <>
struct LaneOf<std::int32_t> {
  using Scalar = std::uint32_t;
  using V = U32x4;
};

inline F32x4 splat4(float x) { return F32x4{x, x, x, x}; }
inline U32x4 splat4(std::uint32_t x) { return U32x4{x, x, x, x}; }
inline U32x4 splat4(std::int32_t x) { return splat4(static_cast<std::uint32_t>(x)); }

template <typename C, typename E>
typename LaneOf<C>::Scalar to_lane(E x) {
  if constexpr (std::is_same_v<C, float>)
    return static_cast<float>(x);
  else
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(x));
}

template <typename C, typename E>
typename LaneOf<C>::V load_contiguous(const E* p) {
  using V = typename LaneOf<C>::V;
  if constexpr (sizeof(E) == 4) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    static_assert(std::is_same_v<E, std::int8_t> && std::is_same_v<C, std::int32_t>);
    I8x4 bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    return std::bit_cast<V>(__builtin_convertvector(bytes, I32x4));
  }
}

// Vector forms of the pair and combining functions. Each computes, lane by
// lane, exactly what its scalar operator() computes.
inline U32x4 pair_lanes(const ZeroPointProduct& f, U32x4 a, U32x4 b) {
  return (a - splat4(f.lhs_zero_point)) * (b - splat4(f.rhs_zero_point));
}
inline U32x4 pair_lanes(const MaskedZeroPointDifference& f, U32x4 a, U32x4 b) {
  const auto hit = std::bit_cast<U32x4>(b == splat4(f.marker));
  return (splat4(f.substitute) & hit) | ((a - splat4(f.zero_point)) & ~hit);
}
inline F32x4 pair_lanes(const Product<float>&, F32x4 a, F32x4 b) { return a * b; }
inline U32x4 pair_lanes(const Product<std::int32_t>&, U32x4 a, U32x4 b) { return a * b; }
inline F32x4 combine_lanes(const Add<float>&, F32x4 acc, F32x4 v) { return acc + v; }
inline U32x4 combine_lanes(const Add<std::int32_t>&, U32x4 acc, U32x4 v) { return acc + v; }
inline U32x4 combine_lanes(const Max<std::int32_t>&, U32x4 acc, U32x4 v) {
  const auto take = std::bit_cast<U32x4>(std::bit_cast<I32x4>(v) > std::bit_cast<I32x4>(acc));
  return (v & take) | (acc & ~take);
}

template <typename Pair, typename Combine, typename V>
auto step_lanes(const PairFold<Pair, Combine>& step, V acc, V a, V b)
    -> decltype(combine_lanes(step.combine, acc, pair_lanes(step.pair, a, b))) {
  return combine_lanes(step.combine, acc, pair_lanes(step.pair, a, b));
}

// Steps without a vector form (a caller's function) fold one position at a
// time.
template <typename Step>
concept HasLanes = requires(const Step& step, typename LaneOf<typename Step::result_type>::V v) {
  { step_lanes(step, v, v, v) } -> std::same_as<typename LaneOf<typename Step::result_type>::V>;
};

// How a tile reads one operand along its columns: the same element for every
// column, consecutive elements, or any stride (including those two).
enum class Access { Broadcast, Contiguous, Any };

template <Access M, typename C, typename E>
typename LaneOf<C>::V load_lanes(const E* p, std::int64_t stride) {
  using V = typename LaneOf<C>::V;
  if constexpr (M == Access::Broadcast) {
    return splat4(to_lane<C>(*p));
  } else if constexpr (M == Access::Contiguous) {
    return load_contiguous<C>(p);
  } else {
    return V{to_lane<C>(p[0]), to_lane<C>(p[stride]), to_lane<C>(p[2 * stride]), to_lane<C>(p[3 * stride])};
  }
}

template <Access M>
std::int64_t vector_offset(int v, std::int64_t stride) {
  if constexpr (M == Access::Broadcast)
    return 0;
  else if constexpr (M == Access::Contiguous)
    return v * W;
  else
    return v * W * stride;
}

// 6 x 2 vectors of accumulators, 2 operand vectors and a broadcast value
// fill the 16 vector registers of the x86-64 baseline.
constexpr int R_MAX = 6;           // rows of a register tile
constexpr int NV = 2;              // vectors per row of a tile
constexpr int T = NV * W;          // columns of a tile
constexpr std::uint64_t KC = 256;  // contracted steps per block

// What a tile (or one position) needs: pointers at its first column per row.
template <typename A, typename B, typename C>
struct TileArgs {
  const A* lhs[R_MAX];
  const B* rhs[R_MAX];
  C* out[R_MAX];
  std::int64_t lhs_col;  // column strides
  std::int64_t rhs_col;
  std::int64_t lhs_in;   // innermost contracted strides
  std::int64_t rhs_in;
  const Segment* segs;
  std::size_t seg_count;
  bool first;  // the block starts the fold: accumulators start at init
  C init;
};

// R x T positions, one fold per lane. LSHARED/RSHARED: every row reads the
// same operand elements (row 0's), so they are loaded once per step.
template <int R, Access LA, Access RA, bool LSHARED, bool RSHARED, typename Step, typename A, typename B, typename C>
void vector_tile(const Step& step, const TileArgs<A, B, C>& t) {
  using V = typename LaneOf<C>::V;
  // The loops over rows and vectors are unrolled so that the accumulators
  // stay in registers.
  V acc[R][NV];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) {
      if (t.first)
        acc[r][v] = splat4(to_lane<C>(t.init));
      else
        std::memcpy(&acc[r][v], t.out[r] + v * W, sizeof(V));
    }
  const std::int64_t lc = t.lhs_col;
  const std::int64_t rc = t.rhs_col;
  for (std::size_t s = 0; s < t.seg_count; ++s) {
    const Segment seg = t.segs[s];
    const A* lp[R];
    const B* rp[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      lp[r] = t.lhs[LSHARED ? 0 : r] + seg.lhs;
      rp[r] = t.rhs[RSHARED ? 0 : r] + seg.rhs;
    }
    std::int64_t li = 0;
    std::int64_t ri = 0;
    for (std::uint64_t j = 0; j < seg.len; ++j, li += t.lhs_in, ri += t.rhs_in) {
      V ls[NV];
      V rs[NV];
      if constexpr (LSHARED) {
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) ls[v] = load_lanes<LA, C>(lp[0] + li + vector_offset<LA>(v, lc), lc);
      }
      if constexpr (RSHARED) {
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) rs[v] = load_lanes<RA, C>(rp[0] + ri + vector_offset<RA>(v, rc), rc);
      }
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) {
          const V a = LSHARED ? ls[v] : load_lanes<LA, C>(lp[r] + li + vector_offset<LA>(v, lc), lc);
          const V b = RSHARED ? rs[v] : load_lanes<RA, C>(rp[r] + ri + vector_offset<RA>(v, rc), rc);
          acc[r][v] = step_lanes(step, acc[r][v], a, b);
        }
      }
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) std::memcpy(t.out[r] + v * W, &acc[r][v], sizeof(V));
}

// The reference walk: one position, row 0 of `t`.
template <typename Step, typename A, typename B, typename C>
void scalar_position(const Step& step, const TileArgs<A, B, C>& t) {
  C acc = t.first ? t.init : *t.out[0];
  for (std::size_t s = 0; s < t.seg_count; ++s) {
    const Segment seg = t.segs[s];
    const A* lp = t.lhs[0] + seg.lhs;
    const B* rp = t.rhs[0] + seg.rhs;
    for (std::uint64_t j = 0; j < seg.len; ++j) {
      acc = step(acc, *lp, *rp);
      lp += t.lhs_in;
      rp += t.rhs_in;
    }
  }
  *t.out[0] = acc;
}

// Picks the tile variant for the access pattern of R rows.
template <int R, typename Step, typename A, typename B, typename C>
void run_tile(const Step& step, const TileArgs<A, B, C>& t) {
  bool lshared = true;
  bool rshared = true;
  for (int r = 1; r < R; ++r) {
    lshared = lshared && t.lhs[r] == t.lhs[0];
    rshared = rshared && t.rhs[r] == t.rhs[0];
  }
  if (t.lhs_col == 0 && t.rhs_col == 1 && rshared)
    vector_tile<R, Access::Broadcast, Access::Contiguous, false, true>(step, t);
  else if (t.lhs_col == 1 && t.rhs_col == 0 && lshared)
    vector_tile<R, Access::Contiguous, Access::Broadcast, true, false>(step, t);
  else if (t.lhs_col == 1 && t.rhs_col == 1)
    vector_tile<R, Access::Contiguous, Access::Contiguous, false, false>(step, t);
  else
    vector_tile<R, Access::Any, Access::Any, false, false>(step, t);
}

template <typename Step, typename A, typename B>
class Contraction {
  using C = typename Step::result_type;

 public:
  Contraction(const Step& step, C init, const Layout& layout, const A* lhs, const B* rhs, C* out)
      : step_(step), init_(init), layout_(layout), lhs_(lhs), rhs_(rhs), out_(out) {}

  std::uint64_t row_groups() const { return (layout_.rows + R_MAX - 1) / R_MAX; }
  std::uint64_t col_tiles() const { return (layout_.cols + T - 1) / T; }

  // Positions of row groups [g0, g1) x column tiles [c0, c1), every fold
  // from start to end.
  void run(std::uint64_t g0, std::uint64_t g1, std::uint64_t c0, std::uint64_t c1) const {
    const std::uint64_t row0 = g0 * R_MAX;
    const std::uint64_t row1 = std::min(g1 * R_MAX, layout_.rows);
    const std::uint64_t col0 = c0 * T;
    const std::uint64_t col1 = std::min(c1 * T, layout_.cols);
    if (row0 >= row1 || col0 >= col1) return;
    std::vector<std::int64_t> lrow;
    std::vector<std::int64_t> rrow;
    row_offsets(layout_, row0, row1 - row0, lrow, rrow);
    std::vector<Segment> segs;
    const std::int64_t lcol = layout_.out.empty() ? 0 : layout_.lhs_out.back();
    const std::int64_t rcol = layout_.out.empty() ? 0 : layout_.rhs_out.back();
    TileArgs<A, B, C> t{};
    t.lhs_col = lcol;
    t.rhs_col = rcol;
    t.lhs_in = layout_.con.empty() ? 0 : layout_.lhs_con.back();
    t.rhs_in = layout_.con.empty() ? 0 : layout_.rhs_con.back();
    t.init = init_;
    // Columns [col0, vector_end) go in whole tiles; the rest, and every
    // column of a step without a vector form, one position at a time.
    const std::uint64_t vector_end = HasLanes<Step> ? col0 + (col1 - col0) / T * T : col0;
    // Row `r` of the tile reads output row `row` at column `col`.
    auto place = [&](int r, std::uint64_t row, std::uint64_t col) {
      const std::uint64_t i = row - row0;
      const auto c = static_cast<std::int64_t>(col);
      t.lhs[r] = lhs_ + lrow[i] + c * lcol;
      t.rhs[r] = rhs_ + rrow[i] + c * rcol;
      t.out[r] = out_ + row * layout_.cols + col;
    };
    for (std::uint64_t f0 = 0; f0 < layout_.combinations; f0 += KC) {
      build_segments(layout_, f0, std::min(layout_.combinations, f0 + KC), segs);
      t.segs = segs.data();
      t.seg_count = segs.size();
      t.first = f0 == 0;
      for (std::uint64_t row = row0; row < row1; row += R_MAX) {
        const std::uint64_t rows = std::min<std::uint64_t>(R_MAX, row1 - row);
        if constexpr (HasLanes<Step>) {
          for (std::uint64_t col = col0; col < vector_end; col += T) {
            if (rows == R_MAX) {
              for (int r = 0; r < R_MAX; ++r) place(r, row + static_cast<std::uint64_t>(r), col);
              run_tile<R_MAX>(step_, t);
            } else {
              for (std::uint64_t r = 0; r < rows; ++r) {
                place(0, row + r, col);
                run_tile<1>(step_, t);
              }
            }
          }
        }
        for (std::uint64_t r = 0; r < rows; ++r) {
          for (std::uint64_t col = vector_end; col < col1; ++col) {
            place(0, row + r, col);
            scalar_position(step_, t);
          }
        }
      }
    }
  }

 private:
  const Step& step_;
  C init_;
  const Layout& layout_;
  const A* lhs_;
  const B* rhs_;
  C* out_;
};

// Below this many element pairs the pool costs more than it saves.
constexpr std::uint64_t SERIAL_PAIRS = std::uint64_t{1} << 15;

nd::Shape shape_of(std::span<const std::uint64_t> sizes) { return nd::Shape(sizes); }

}  // namespace

template <typename A, typename B, typename Step>
nd::Array<typename Step::result_type> einsum_contract(Einsum<A, B> einsum, const Step& step,
                                                      typename Step::result_type init) {
  using C = typename Step::result_type;
  static_assert(std::is_same_v<A, typename Step::lhs_type> && std::is_same_v<B, typename Step::rhs_type>);
  const Prepared<A, B> p = prepare(std::move(einsum));
  const Layout& layout = p.layout;
  nd::Array<C> result = nd::Array<C>::zeros(shape_of(layout.out));
  if (layout.positions == 0) return result;
  const Contraction<Step, A, B> contraction(step, init, layout, p.lhs.data(), p.rhs.data(), result.data_mut());
  const std::uint64_t groups = contraction.row_groups();
  const std::uint64_t tiles = contraction.col_tiles();
  const std::optional<std::uint64_t> pairs = checked_mul(layout.positions, layout.combinations);
  if (layout.positions == 1 || (pairs && *pairs < SERIAL_PAIRS)) {
    contraction.run(0, groups, 0, tiles);
    return result;
  }
  tbb::parallel_for(tbb::blocked_range2d<std::uint64_t>(0, groups, 1, 0, tiles, 1),
                    [&](const tbb::blocked_range2d<std::uint64_t>& r) {
                      contraction.run(r.rows().begin(), r.rows().end(), r.cols().begin(), r.cols().end());
                    });
  return result;
}

template <nd::StorageType T>
nd::Array<float> einsum_contract_grouped(Einsum<T, T> einsum, const EinsumBlockFn<T>& block_fn,
                                         std::uint64_t group_count) {
  if (group_count == 0) [[unlikely]]
    panic("einsum group count must be at least 1");
  Prepared<T, T> p = prepare(std::move(einsum));
  const std::size_t n = p.n;
  const std::size_t m = p.axes.size();
  // Blocks carry a trailing unit axis after the contracted ones.
  const nd::ArrayView<T> lhs = p.lhs.insert_axis(m, 1);
  const nd::ArrayView<T> rhs = p.rhs.insert_axis(m, 1);
  std::vector<std::uint64_t> result_sizes = p.layout.out;
  result_sizes.push_back(group_count);
  checked_product(result_sizes, "output");
  nd::Array<float> result = nd::Array<float>::zeros(shape_of(result_sizes));
  const std::uint64_t positions = p.layout.positions;
  if (positions == 0) return result;
  float* out = result.data_mut();
  const std::vector<std::uint64_t>& sizes = p.layout.out;

  auto run = [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t pos = first; pos < last; ++pos) {
      nd::ArrayView<T> lblock = lhs;
      nd::ArrayView<T> rblock = rhs;
      std::uint64_t rest = pos;
      for (std::size_t k = n; k-- > 0;) {
        lblock = lblock.collapse_axis(k, rest % sizes[k]);
        rblock = rblock.collapse_axis(k, rest % sizes[k]);
        rest /= sizes[k];
      }
      const std::vector<float> values = block_fn(lblock, rblock);
      if (values.size() != group_count) [[unlikely]]
        panic(fmt::format("source slice length ({}) does not match destination slice length ({})", values.size(),
                          group_count));
      std::copy(values.begin(), values.end(), out + pos * group_count);
    }
  };
  if (positions == 1) {
    run(0, 1);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, positions, 1),
                      [&](const tbb::blocked_range<std::uint64_t>& r) { run(r.begin(), r.end()); });
  }
  return result;
}

template nd::Array<std::int32_t> einsum_contract(Einsum<std::int8_t, std::int8_t>, const ZeroPointProductSum&,
                                                 std::int32_t);
template nd::Array<std::int32_t> einsum_contract(Einsum<std::int8_t, std::int8_t>, const MaskedZeroPointMax&,
                                                 std::int32_t);
template nd::Array<std::int32_t> einsum_contract(Einsum<std::int32_t, std::int32_t>,
                                                 const ProductFold<std::int32_t>&, std::int32_t);
template nd::Array<std::int32_t> einsum_contract(Einsum<std::int32_t, std::int32_t>,
                                                 const ProductSum<std::int32_t>&, std::int32_t);
template nd::Array<float> einsum_contract(Einsum<float, float>, const ProductFold<float>&, float);
template nd::Array<float> einsum_contract(Einsum<float, float>, const ProductSum<float>&, float);

template nd::Array<float> einsum_contract_grouped(Einsum<bf16, bf16>, const EinsumBlockFn<bf16>&, std::uint64_t);
template nd::Array<float> einsum_contract_grouped(Einsum<f8_e4, f8_e4>, const EinsumBlockFn<f8_e4>&,
                                                  std::uint64_t);
template nd::Array<float> einsum_contract_grouped(Einsum<f8_e5, f8_e5>, const EinsumBlockFn<f8_e5>&,
                                                  std::uint64_t);

}  // namespace halcyte
