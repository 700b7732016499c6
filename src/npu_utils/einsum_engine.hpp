#pragma once
// The engine behind einsum_contract. The steps listed in einsum.hpp are built
// into the library; a caller that evaluates a step functor of its own type
// includes this header in the source file that calls einsum_contract with it.
//
// Every output position is one fold in a fixed order: its element pairs are
// visited in row-major order of the contracted axes and combined one at a
// time from the initial value. Speed comes from doing many positions at once,
// never from reordering one position's terms:
// - The output is seen as rows x columns: the column axis is the last output
//   axis longer than 1, the rows are the other output axes. Usually one
//   operand steps along the columns (the column side, B of A·B) and the other
//   does not (the row side). Per block of KC contracted steps both are copied
//   into contiguous panels, the row side as [step][MR rows] and the column
//   side as [step][NR columns], so that a register tile of MR x NR positions
//   reads both front to back whatever the operands' layouts (A·B, A·Bᵀ, Aᵀ·B,
//   a transposed output). When both or neither operand steps along the
//   columns, both are packed as column panels, one row at a time.
// - Vector lanes run across positions: lane c holds position c's own
//   sequential fold. Between blocks a position's accumulator rests in the
//   result array exactly as it was in the register, so blocking only pauses
//   a fold, and padding lanes of partial tiles are never stored.
// - Work units (a block of rows inside one group of rows that read the same
//   column-side elements, times a block of columns) go to the pool. Each
//   position belongs to one unit, so the result does not depend on the split.
// - The kernels are compiled once per vector instruction set, AVX-512's
//   once per register tile (einsum_kernels.hpp), and picked at run time
//   (einsum_isa(), avx512_tile() by the columns). Multiplies and adds stay
//   separate instructions (-ffp-contract=off, and no fused instruction set
//   is enabled), so every set gives the same bits, but for a NaN's sign and
//   payload.

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/isa_sections.hpp"
#include "npu_utils/einsum.hpp"
#include "npu_utils/line_aligned.hpp"

namespace halcyte {
namespace einsum_detail {

// One output axis as the engine walks it: its size and the strides of lhs,
// rhs and the result along it.
struct WalkAxis {
  std::uint64_t size = 1;
  std::int64_t lhs = 0;
  std::int64_t rhs = 0;
  std::int64_t out = 0;
};

// Which operand is packed as rows; `Columns`: both are packed as columns.
enum class Sides { RowLhs, RowRhs, Columns };

// The aligned operands reduced to what the engine walks.
struct Plan {
  nd::Shape out_shape;
  WalkAxis col;                // size 1 when every output axis has size 1
  std::vector<WalkAxis> rows;  // outermost first
  Sides sides = Sides::Columns;
  std::uint64_t row_count = 1;
  // Consecutive rows that read the same column-side elements (the inner row
  // axes the column side does not step along); divides row_count.
  std::uint64_t group_rows = 1;
  // Contracted axes: merged where contiguous in both operands, without unit
  // axes; walk order, innermost last.
  std::vector<std::uint64_t> con;
  std::vector<std::int64_t> con_strides[2];  // lhs, rhs
  std::uint64_t positions = 1;               // product of the output sizes
  std::uint64_t combinations = 1;            // product of the contracted sizes
};

// Checks what the contraction relies on (see einsum_contract) and plans the
// walk of the operands aligned to `axes`, the first n of which are outputs.
Plan plan_contraction(const EinsumAxes& axes, std::size_t n, const nd::Shape& lhs_shape, const nd::Strides& lhs_strides,
                      const nd::Shape& rhs_shape, const nd::Strides& rhs_strides);

// Panics when the non-zero sizes of all labels multiply beyond 2^63 - 1.
void check_label_sizes(const EinsumAxes& axes);

// A run of the innermost contracted axis: `len` steps from these offsets
// (lhs, rhs).
struct Segment {
  std::int64_t offset[2];
  std::uint64_t len;
};

// The segments of contracted steps [first, last) in walk order.
void build_segments(const Plan& plan, std::uint64_t first, std::uint64_t last, std::vector<Segment>& out);

// Offsets of the first element of rows [first, first + count), in lhs, rhs
// and the result.
struct RowOffsets {
  std::vector<std::int64_t> lhs;
  std::vector<std::int64_t> rhs;
  std::vector<std::int64_t> out;
};
void row_offsets(const Plan& plan, std::uint64_t first, std::uint64_t count, RowOffsets& offsets);

// The division into work units of `row_block` rows (never across a group)
// and `col_block` columns, the last ones of a group or row shorter; on the
// pool when `parallel`, else on the calling thread. On the pool each thread
// starts on an equal run of the units by its slot, the same on every call.
// Units are numbered column block innermost, or outermost with
// `columns_outer`: over panels made ahead a thread then reads one or two
// column blocks' panels, from its own L2, instead of every block's in turn.
struct Units {
  std::uint64_t row_block = 1;
  std::uint64_t col_block = 1;
  std::uint64_t blocks_per_group = 0;
  std::uint64_t col_blocks = 0;
  std::uint64_t count = 0;
  bool parallel = false;
  bool columns_outer = false;
};

// Unit geometry of a kernel set: blocks are multiples of the register tile
// (row_tile x col_tile) and at most max_rows x max_cols, which keeps a unit's
// panels in L2; packing an element costs about `pack_weight` element pairs of
// the kernels.
struct UnitLimits {
  std::uint64_t row_tile;
  std::uint64_t col_tile;
  std::uint64_t max_rows;
  std::uint64_t max_cols;
  std::uint64_t pack_weight;
};

// The division with the least estimated time on the pool of the calling
// thread's arena (or on the calling thread alone when the contraction is too
// small to gain from the pool): the rounds of units the threads run one after
// the other, times the work of a unit (its element pairs plus its packing).
// Larger units pack each element for more positions; more units keep every
// thread busy. With `columns_ready` the column side comes packed ahead and
// the row side is read in place, so a unit packs nothing and only its own
// fixed work weighs against a finer split.
Units choose_units(const Plan& plan, const UnitLimits& limits, bool columns_ready);

struct UnitRange {
  std::uint64_t row0;
  std::uint64_t rows;
  std::uint64_t col0;
  std::uint64_t cols;
  std::uint64_t row_unit;  // which block of rows, of units.count / units.col_blocks
};
UnitRange unit_range(const Plan& plan, const Units& units, std::uint64_t unit);

// Runs run(job, first, last) over all units.
using UnitFn = void (*)(const void* job, std::uint64_t first, std::uint64_t last);
void for_each_unit(const Units& units, UnitFn run, const void* job);

// The descriptor's operands aligned to its axis list, and the plan of their
// walk; panics as einsum_contract documents.
template <typename A, typename B>
struct Prepared {
  EinsumAxes axes;
  nd::ArrayView<A> lhs;
  nd::ArrayView<B> rhs;
  Plan plan;
};

template <typename A, typename B>
Prepared<A, B> prepare(Einsum<A, B>&& einsum) {
  Prepared<A, B> p;
  p.axes = einsum.axis_sizes();
  // The aligned operands span every label; their element count must fit.
  check_label_sizes(p.axes);
  EinsumOperand<A> lhs = std::move(einsum.lhs);
  EinsumOperand<B> rhs = std::move(einsum.rhs);
  align_axes(lhs, p.axes);
  align_axes(rhs, p.axes);
  p.plan = plan_contraction(p.axes, einsum.output_equation.size(), lhs.array.shape(), lhs.array.strides(),
                            rhs.array.shape(), rhs.array.strides());
  p.lhs = std::move(lhs.array);
  p.rhs = std::move(rhs.array);
  return p;
}

// The column side (rhs) of a contraction with one group of rows, packed
// ahead by pack_ready_columns: `cols` columns over all `steps` contracted
// steps in walk order, in tiles of `nr` columns.
struct ReadyColumns {
  const void* panels = nullptr;
  std::uint64_t nr = 0;
  std::uint64_t cols = 0;
  std::uint64_t steps = 0;
};

// Column c of step k at base[c * col_stride + k * step_stride], as
// [tile][step][nr], lanes past the last column repeating it as the
// kernels' own packing does.
// `steps` runs of NR elements `stride` apart into one run: copies of a
// size known here, which take no call.
template <std::uint64_t NR, typename E>
void copy_runs(E* dst, const E* src, std::int64_t stride, std::uint64_t steps) {
  for (std::uint64_t k = 0; k < steps; ++k, dst += NR, src += stride) std::memcpy(dst, src, NR * sizeof(E));
}

// Tile t of them at out + t * steps * nr, for tiles [first, last).
template <typename E>
void pack_ready_tiles(E* out, const E* base, std::uint64_t cols, std::uint64_t steps, std::int64_t col_stride,
                      std::int64_t step_stride, std::uint64_t nr, std::uint64_t first, std::uint64_t last) {
  for (std::uint64_t t = first; t < last; ++t) {
    E* dst = out + t * steps * nr;
    if (col_stride == 1 && (t + 1) * nr <= cols && (nr == 8 || nr == 16 || nr == 32 || nr == 48 || nr == 64)) {
      const E* src = base + t * nr;
      if (nr == 8) copy_runs<8>(dst, src, step_stride, steps);
      if (nr == 16) copy_runs<16>(dst, src, step_stride, steps);
      if (nr == 32) copy_runs<32>(dst, src, step_stride, steps);
      if (nr == 48) copy_runs<48>(dst, src, step_stride, steps);
      if (nr == 64) copy_runs<64>(dst, src, step_stride, steps);
      continue;
    }
    for (std::uint64_t k = 0; k < steps; ++k, dst += nr) {
      const E* step = base + static_cast<std::int64_t>(k) * step_stride;
      for (std::uint64_t lane = 0; lane < nr; ++lane)
        dst[lane] = step[static_cast<std::int64_t>(std::min(t * nr + lane, cols - 1)) * col_stride];
    }
  }
}

template <typename E>
LineAlignedVector<E> pack_ready_columns(const E* base, std::uint64_t cols, std::uint64_t steps, std::int64_t col_stride,
                                        std::int64_t step_stride, std::uint64_t nr) {
  const std::uint64_t tiles = (cols + nr - 1) / nr;
  LineAlignedVector<E> out(tiles * steps * nr);
  pack_ready_tiles(out.data(), base, cols, steps, col_stride, step_stride, nr, 0, tiles);
  return out;
}

// Beyond one start value for every fold: each position of column c (of the
// plan's column axis) starts from starts[c], and, f32 only, its sum s ends
// as s * scale + added[c], each rounded. Either may be absent; folds that
// resume take no start values.
template <typename C>
struct ColumnEnds {
  const C* starts = nullptr;
  const C* added = nullptr;
  C scale{};
};

// Work on finished rows of the result, on the thread that finished them:
// run(context, first, count) covers every row of the plan (in walk order)
// once, each time after all of those rows' columns are stored (where units
// share a block of rows, by the one that stores its last columns), so that
// the rows are still in that thread's caches.
struct RowsDone {
  void (*run)(const void* context, std::uint64_t first, std::uint64_t count) = nullptr;
  const void* context = nullptr;
};

// What a work unit needs.
template <typename Step, typename A, typename B>
struct Job {
  using C = typename Step::result_type;
  const Plan* plan;
  const Step* step;
  C init;
  const A* lhs;  // index 0 of the aligned operands
  const B* rhs;
  C* out;
  Units units;
  bool resume = false;  // folds start from the values in `out`
  ReadyColumns ready;   // panels made ahead, or none
  ColumnEnds<C> ends;
  RowsDone done;
  // With `done` and several column blocks: per block of rows, its units
  // still running; the one that ends the count passes the rows on.
  std::atomic<std::uint64_t>* columns_left = nullptr;
};

// The single position of a contraction without output axes longer than 1:
// one sequential fold, nothing to spread over lanes or threads.
template <typename Step, typename A, typename B>
typename Step::result_type fold_one(const Plan& plan, const Step& step, typename Step::result_type init, const A* lhs,
                                    const B* rhs) {
  constexpr std::uint64_t CHUNK = 4096;
  const std::int64_t lk = plan.con.empty() ? 0 : plan.con_strides[0].back();
  const std::int64_t rk = plan.con.empty() ? 0 : plan.con_strides[1].back();
  typename Step::result_type acc = init;
  std::vector<Segment> segs;
  for (std::uint64_t k0 = 0; k0 < plan.combinations; k0 += CHUNK) {
    build_segments(plan, k0, std::min(plan.combinations, k0 + CHUNK), segs);
    for (const Segment& seg : segs) {
      const A* lp = lhs + seg.offset[0];
      const B* rp = rhs + seg.offset[1];
      for (std::uint64_t j = 0; j < seg.len; ++j, lp += lk, rp += rk) acc = step(acc, *lp, *rp);
    }
  }
  return acc;
}

}  // namespace einsum_detail
}  // namespace halcyte

// The kernels, once per instruction set. Only the kernel file itself is
// compiled with the wider sets; it includes nothing.
HALCYTE_ISA_AVX512_BEGIN
namespace halcyte::einsum_detail::avx512 {
#define HALCYTE_EINSUM_VECTOR_BYTES 64
#define HALCYTE_EINSUM_MR 12
#define HALCYTE_EINSUM_NV 2
#include "npu_utils/einsum_kernels.hpp"
}  // namespace halcyte::einsum_detail::avx512
// Where a tile of more columns fills the plan's column axis, AVX-512 takes
// it (avx512_tile): 8 rows x 48 columns take 11 loads a step for 24 vector
// pairs, 6 x 64 take 10, where 12 x 32 take 14. One-thread products and
// convolutions ran 1 to 2 % faster on them (Gemm [64, 768] x [768, 768],
// MatMul of 512, a 3x3 convolution of 64 channels at 56 x 56) and up to 8 %
// on [196, 576] x [576, 384]; 8 x 48 on 512 columns ran 2 % slower.
namespace halcyte::einsum_detail::avx512_48 {
#define HALCYTE_EINSUM_VECTOR_BYTES 64
#define HALCYTE_EINSUM_MR 8
#define HALCYTE_EINSUM_NV 3
#include "npu_utils/einsum_kernels.hpp"
}  // namespace halcyte::einsum_detail::avx512_48
namespace halcyte::einsum_detail::avx512_64 {
#define HALCYTE_EINSUM_VECTOR_BYTES 64
#define HALCYTE_EINSUM_MR 6
#define HALCYTE_EINSUM_NV 4
#include "npu_utils/einsum_kernels.hpp"
}  // namespace halcyte::einsum_detail::avx512_64
HALCYTE_ISA_AVX512_END

HALCYTE_ISA_AVX2_BEGIN
namespace halcyte::einsum_detail::avx2 {
#define HALCYTE_EINSUM_VECTOR_BYTES 32
#define HALCYTE_EINSUM_MR 6
#define HALCYTE_EINSUM_NV 2
#include "npu_utils/einsum_kernels.hpp"
}  // namespace halcyte::einsum_detail::avx2
HALCYTE_ISA_AVX2_END

namespace halcyte::einsum_detail::sse2 {
#define HALCYTE_EINSUM_VECTOR_BYTES 16
#define HALCYTE_EINSUM_MR 6
#define HALCYTE_EINSUM_NV 2
#include "npu_utils/einsum_kernels.hpp"
}  // namespace halcyte::einsum_detail::sse2

namespace halcyte {

namespace einsum_detail {

// The AVX-512 tile of a contraction of `cols` columns (the plan's column
// axis): the first whose columns divide them, else 12 x 32.
enum class Avx512Tile { Columns32, Columns48, Columns64 };
inline Avx512Tile avx512_tile(std::uint64_t cols) {
  if (cols % avx512_48::NR == 0) return Avx512Tile::Columns48;
  if (cols % avx512_64::NR == 0) return Avx512Tile::Columns64;
  return Avx512Tile::Columns32;
}

// The columns of a tile of the set the calling thread's contractions of
// `cols` columns run on.
inline std::uint64_t column_tile(std::uint64_t cols) {
  switch (einsum_isa()) {
    case EinsumIsa::Avx512:
      switch (avx512_tile(cols)) {
        case Avx512Tile::Columns48: return avx512_48::NR;
        case Avx512Tile::Columns64: return avx512_64::NR;
        case Avx512Tile::Columns32: break;
      }
      return avx512::NR;
    case EinsumIsa::Avx2: return avx2::NR;
    case EinsumIsa::Sse2: break;
  }
  return sse2::NR;
}

// Every position of `p` into `out`: from `init`, or with `resume` from the
// value `out` holds there.
// `ready`, when given, serves where it was made for this set and plan;
// `ends` as ColumnEnds says (a finish only for f32 results).
template <typename Step, typename A, typename B>
void contract_into(const Prepared<A, B>& p, const Step& step, typename Step::result_type init, bool resume,
                   typename Step::result_type* out, const ReadyColumns& ready = {},
                   const ColumnEnds<typename Step::result_type>& ends = {}, const RowsDone& done = {}) {
  using C = typename Step::result_type;
  const Plan& plan = p.plan;
  if constexpr (!std::is_same_v<C, float>)
    if (ends.added != nullptr) panic("a contraction's finish takes f32 sums");
  if (plan.positions == 0) return;
  if (plan.positions == 1) {
    const C start = resume ? *out : ends.starts != nullptr ? ends.starts[0] : init;
    *out = fold_one(plan, step, start, p.lhs.data(), p.rhs.data());
    if constexpr (std::is_same_v<C, float>)
      if (ends.added != nullptr) *out = *out * ends.scale + ends.added[0];
    if (done.run != nullptr) done.run(done.context, 0, 1);
    return;
  }
  switch (einsum_isa()) {
    case EinsumIsa::Avx512:
      switch (avx512_tile(plan.col.size)) {
        case Avx512Tile::Columns48:
          avx512_48::contract(plan, step, init, p.lhs.data(), p.rhs.data(), out, resume, ready, ends, done);
          break;
        case Avx512Tile::Columns64:
          avx512_64::contract(plan, step, init, p.lhs.data(), p.rhs.data(), out, resume, ready, ends, done);
          break;
        case Avx512Tile::Columns32:
          avx512::contract(plan, step, init, p.lhs.data(), p.rhs.data(), out, resume, ready, ends, done);
          break;
      }
      break;
    case EinsumIsa::Avx2:
      avx2::contract(plan, step, init, p.lhs.data(), p.rhs.data(), out, resume, ready, ends, done);
      break;
    case EinsumIsa::Sse2:
      sse2::contract(plan, step, init, p.lhs.data(), p.rhs.data(), out, resume, ready, ends, done);
      break;
  }
}

}  // namespace einsum_detail

template <typename A, typename B, typename Step>
nd::Array<typename Step::result_type> einsum_contract(Einsum<A, B> einsum, const Step& step,
                                                      typename Step::result_type init) {
  using C = typename Step::result_type;
  static_assert(std::is_same_v<A, typename Step::lhs_type> && std::is_same_v<B, typename Step::rhs_type>);
  const einsum_detail::Prepared<A, B> p = einsum_detail::prepare(std::move(einsum));
  // Every element is written before the caller sees the result, so its
  // storage is not zeroed first.
  nd::Array<C> result = nd::Array<C>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(p.plan.out_shape, sizeof(C))), p.plan.out_shape);
  if (p.plan.positions != 0) einsum_detail::contract_into(p, step, init, false, result.data_mut());
  return result;
}

template <typename A, typename B, typename Step>
nd::Array<typename Step::result_type> einsum_contract_from(Einsum<A, B> einsum, const Step& step,
                                                           const nd::ArrayView<typename Step::result_type>& init) {
  using C = typename Step::result_type;
  static_assert(std::is_same_v<A, typename Step::lhs_type> && std::is_same_v<B, typename Step::rhs_type>);
  const einsum_detail::Prepared<A, B> p = einsum_detail::prepare(std::move(einsum));
  nd::Array<C> result = nd::Array<C>::from_storage(
      nd::Memory::allocate_for_overwrite(nd::checked_byte_len(p.plan.out_shape, sizeof(C))), p.plan.out_shape);
  if (p.plan.positions == 0) return result;
  result.assign(init);
  einsum_detail::contract_into(p, step, C{}, true, result.data_mut());
  return result;
}

}  // namespace halcyte
