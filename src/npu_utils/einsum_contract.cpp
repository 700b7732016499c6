// The parts of the contraction engine that do not depend on the element
// types or the step (einsum_engine.hpp has the rest), the grouped form and the
// built-in steps.

#include "npu_utils/einsum_engine.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "base/fork_join.hpp"
#include "base/spread_loop.hpp"
#include "base/text.hpp"

namespace halcyte {
namespace einsum_detail {
namespace {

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

// Below this many element pairs the pool costs more than it saves.
constexpr std::uint64_t SERIAL_PAIRS = std::uint64_t{1} << 15;

Units units_of(const Plan& plan, std::uint64_t row_block, std::uint64_t col_block) {
  Units units;
  units.row_block = row_block;
  units.col_block = col_block;
  if (plan.positions == 0) return units;
  units.blocks_per_group = (plan.group_rows + row_block - 1) / row_block;
  units.col_blocks = (plan.col.size + col_block - 1) / col_block;
  units.count = plan.row_count / plan.group_rows * units.blocks_per_group * units.col_blocks;
  return units;
}

}  // namespace

void check_label_sizes(const EinsumAxes& axes) {
  std::vector<std::uint64_t> extents;
  for (const EinsumAxis& axis : axes)
    if (axis.size != 0) extents.push_back(axis.size);
  checked_product(extents, "label");
}

Plan plan_contraction(const EinsumAxes& axes, std::size_t n, const nd::Shape& lhs_shape, const nd::Strides& lhs_strides,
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
  Plan plan;
  const std::span<const std::uint64_t> sizes(lhs_shape.data(), m);
  plan.out_shape = nd::Shape(sizes.first(n));
  plan.positions = checked_product(sizes.first(n), "output");
  plan.combinations = checked_product(sizes.subspan(n), "contracted");
  if (plan.positions == 0) return plan;

  // Output axes longer than 1, outermost first, with the result's row-major
  // strides; the innermost becomes the column axis.
  std::vector<WalkAxis> kept;
  std::int64_t out_stride = 1;
  for (std::size_t k = n; k-- > 0;) {
    if (sizes[k] != 1) kept.push_back({sizes[k], lhs_strides.data()[k], rhs_strides.data()[k], out_stride});
    out_stride *= static_cast<std::int64_t>(sizes[k]);
  }
  std::reverse(kept.begin(), kept.end());
  if (!kept.empty()) {
    plan.col = kept.back();
    kept.pop_back();
  }
  if (plan.col.lhs == 0 && plan.col.rhs != 0)
    plan.sides = Sides::RowLhs;
  else if (plan.col.lhs != 0 && plan.col.rhs == 0)
    plan.sides = Sides::RowRhs;
  // Row axes the column side steps along go outside, so that the rows of a
  // group share one column panel; rows are independent, their order free.
  auto col_side_steps = [&](const WalkAxis& axis) {
    return plan.sides == Sides::RowLhs ? axis.rhs != 0 : plan.sides == Sides::RowRhs ? axis.lhs != 0 : true;
  };
  std::stable_partition(kept.begin(), kept.end(), col_side_steps);
  plan.rows = std::move(kept);
  for (const WalkAxis& axis : plan.rows) {
    plan.row_count *= axis.size;
    if (!col_side_steps(axis) || plan.sides == Sides::Columns) plan.group_rows *= axis.size;
  }

  for (std::size_t k = n; k < m; ++k) {
    const std::uint64_t size = sizes[k];
    if (size == 1) continue;
    const std::int64_t ls = lhs_strides.data()[k];
    const std::int64_t rs = rhs_strides.data()[k];
    if (!plan.con.empty()) {
      // The previous axis steps over exactly this one in both operands: one
      // longer axis, walked in the same order.
      const auto inner = static_cast<std::int64_t>(size);
      if (plan.con_strides[0].back() == ls * inner && plan.con_strides[1].back() == rs * inner) {
        plan.con.back() *= size;
        plan.con_strides[0].back() = ls;
        plan.con_strides[1].back() = rs;
        continue;
      }
    }
    plan.con.push_back(size);
    plan.con_strides[0].push_back(ls);
    plan.con_strides[1].push_back(rs);
  }
  return plan;
}

void build_segments(const Plan& plan, std::uint64_t first, std::uint64_t last, std::vector<Segment>& out) {
  out.clear();
  if (plan.con.empty()) {
    out.push_back({{0, 0}, last - first});
    return;
  }
  const std::size_t a = plan.con.size();
  const std::uint64_t inner = plan.con.back();
  std::uint64_t step = first;
  while (step < last) {
    const std::uint64_t j = step % inner;
    std::uint64_t outer = step / inner;
    Segment seg{{static_cast<std::int64_t>(j) * plan.con_strides[0].back(),
                 static_cast<std::int64_t>(j) * plan.con_strides[1].back()},
                std::min(inner - j, last - step)};
    for (std::size_t k = a - 1; k-- > 0;) {
      const auto i = static_cast<std::int64_t>(outer % plan.con[k]);
      outer /= plan.con[k];
      seg.offset[0] += i * plan.con_strides[0][k];
      seg.offset[1] += i * plan.con_strides[1][k];
    }
    out.push_back(seg);
    step += seg.len;
  }
}

void row_offsets(const Plan& plan, std::uint64_t first, std::uint64_t count, RowOffsets& offsets) {
  offsets.lhs.resize(count);
  offsets.rhs.resize(count);
  offsets.out.resize(count);
  if (count == 0) return;
  const std::vector<WalkAxis>& rows = plan.rows;
  std::vector<std::uint64_t> index(rows.size(), 0);
  std::int64_t lo = 0;
  std::int64_t ro = 0;
  std::int64_t oo = 0;
  std::uint64_t rest = first;
  for (std::size_t k = rows.size(); k-- > 0;) {
    index[k] = rest % rows[k].size;
    rest /= rows[k].size;
    const auto i = static_cast<std::int64_t>(index[k]);
    lo += i * rows[k].lhs;
    ro += i * rows[k].rhs;
    oo += i * rows[k].out;
  }
  for (std::uint64_t r = 0;;) {
    offsets.lhs[r] = lo;
    offsets.rhs[r] = ro;
    offsets.out[r] = oo;
    if (++r == count) break;
    for (std::size_t k = rows.size(); k-- > 0;) {
      lo += rows[k].lhs;
      ro += rows[k].rhs;
      oo += rows[k].out;
      if (++index[k] < rows[k].size) break;
      const auto back = static_cast<std::int64_t>(rows[k].size);
      lo -= rows[k].lhs * back;
      ro -= rows[k].rhs * back;
      oo -= rows[k].out * back;
      index[k] = 0;
    }
  }
}

Units choose_units(const Plan& plan, const UnitLimits& limits, bool columns_ready) {
  const std::uint64_t pairs = checked_mul(plan.positions, plan.combinations).value_or(~std::uint64_t{0});
  const auto threads = pairs < SERIAL_PAIRS
                           ? std::uint64_t{1}
                           : static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  // Candidate blocks in whole tiles: the largest, then halved, or with
  // `every` each whole number of tiles.
  auto candidates = [](std::uint64_t tile, std::uint64_t max, std::uint64_t needed, bool every) {
    std::vector<std::uint64_t> sizes;
    for (std::uint64_t tiles = max / tile; tiles >= 1; tiles = every ? tiles - 1 : tiles / 2) {
      const std::uint64_t size = tiles * tile;
      // Blocks past what is there are all alike.
      if (size >= needed) sizes.clear();
      sizes.push_back(size);
    }
    return sizes;
  };
  // A unit's segments and offsets: about one register tile of pairs per
  // step. Four made the units of a 56 x 56 convolution so coarse that four
  // threads met 17 of them, a fifth round for one.
  const double fixed = columns_ready ? static_cast<double>(limits.row_tile * limits.col_tile) : 0.0;
  const auto cheapest = [&](bool every) {
    std::pair<Units, double> best{Units{}, 0.0};
    const std::vector<std::uint64_t> col_sizes = candidates(limits.col_tile, limits.max_cols, plan.col.size, every);
    for (std::uint64_t rows : candidates(limits.row_tile, limits.max_rows, plan.group_rows, every)) {
      for (std::uint64_t cols : col_sizes) {
        const Units units = units_of(plan, rows, cols);
        const auto r = static_cast<double>(std::min(rows, plan.group_rows));
        const auto c = static_cast<double>(std::min(cols, plan.col.size));
        // Both operands are packed per row when neither is the row side.
        const double packed = columns_ready ? 0.0 : plan.sides == Sides::Columns ? 2.0 * r * c : r + c;
        const auto rounds = static_cast<double>((units.count + threads - 1) / threads);
        const double cost = rounds * (r * c + static_cast<double>(limits.pack_weight) * packed + fixed);
        if (best.first.count == 0 || cost < best.second) best = {units, cost};
      }
    }
    return best;
  };
  auto [best, best_cost] = cheapest(false);
  // On several threads the sizes between the halves can fill the rounds
  // that halves leave part empty: a 56 x 56 convolution of 64 channels took
  // 66 units on four threads, 17 rounds for 16.5 of work, where 44 units
  // take 11 for 10.9. They are taken only where they save a fiftieth of the
  // estimate: at about the same work more units leave the others something
  // to take over from a late thread, and on one thread, with no rounds to
  // fill, the finer sizes chose blocks that ran slower (90 rows of that
  // convolution instead of 96). Rounds the halves fill are left as they are.
  if (threads > 1 && best.count % threads != 0) {
    const auto [finer, finer_cost] = cheapest(true);
    if (finer_cost < 0.98 * best_cost) best = finer;
  }
  best.parallel = threads > 1 && best.count > 1;
  return best;
}

UnitRange unit_range(const Plan& plan, const Units& units, std::uint64_t unit) {
  const std::uint64_t row_units = units.count / units.col_blocks;
  const std::uint64_t col_block = units.columns_outer ? unit / row_units : unit % units.col_blocks;
  const std::uint64_t rest = units.columns_outer ? unit % row_units : unit / units.col_blocks;
  const std::uint64_t block = rest % units.blocks_per_group;
  const std::uint64_t group = rest / units.blocks_per_group;
  UnitRange range;
  range.row0 = group * plan.group_rows + block * units.row_block;
  range.rows = std::min(units.row_block, plan.group_rows - block * units.row_block);
  range.col0 = col_block * units.col_block;
  range.cols = std::min(units.col_block, plan.col.size - range.col0);
  range.row_unit = rest;
  return range;
}

void for_each_unit(const Units& units, UnitFn run, const void* job) {
  if (!units.parallel) {
    run(job, 0, units.count);
    return;
  }
  ForkJoin loop;
  // Equal runs of units by the threads' slots, the same on every call of a
  // division, and so the panels and results each thread touches, and the
  // rows a padding copy dealt the same way wrote to its caches; a thread
  // done with its own run takes what is left of the others'.
  struct alignas(64) Share {
    std::atomic<std::uint64_t> next;
    std::uint64_t end;
  };
  const auto slots = static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::uint64_t owners = std::min(slots, units.count);
  const SpreadLoop spread(owners > 1);
  std::vector<Share> shares(owners);
  for (std::uint64_t s = 0; s < owners; ++s) {
    shares[s].next.store(units.count * s / owners, std::memory_order_relaxed);
    shares[s].end = units.count * (s + 1) / owners;
  }
  // A thread whose slot has no run starts on its item's.
  const auto take_all = [&](std::uint64_t item) {
    const auto slot = static_cast<std::uint64_t>(tbb::this_task_arena::current_thread_index());
    const std::uint64_t own = slot < owners ? slot : item;
    for (std::uint64_t k = 0; k < owners; ++k) {
      Share& share = shares[(own + k) % owners];
      for (std::uint64_t u; (u = share.next.fetch_add(1, std::memory_order_relaxed)) < share.end;) run(job, u, u + 1);
    }
  };
  tbb::parallel_for(
      std::uint64_t{0}, owners,
      [&](std::uint64_t item) {
        const ForkJoin::Part part(loop);
        take_all(item);
      },
      tbb::static_partitioner());
}

}  // namespace einsum_detail

namespace {
thread_local std::optional<EinsumIsa> chosen_isa;
}  // namespace

EinsumIsa einsum_best_isa() {
  static const EinsumIsa best = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq"))
      return EinsumIsa::Avx512;
    if (__builtin_cpu_supports("avx2")) return EinsumIsa::Avx2;
    return EinsumIsa::Sse2;
  }();
  return best;
}

EinsumIsa einsum_isa() { return chosen_isa.value_or(einsum_best_isa()); }

EinsumIsaScope::EinsumIsaScope(EinsumIsa isa) : previous_(chosen_isa) { chosen_isa = std::min(isa, einsum_best_isa()); }

EinsumIsaScope::~EinsumIsaScope() { chosen_isa = previous_; }

template <nd::StorageType T>
nd::Array<float> einsum_contract_grouped(Einsum<T, T> einsum, std::type_identity_t<EinsumBlockWriter<T>> write,
                                         std::uint64_t group_count) {
  if (group_count == 0) [[unlikely]]
    panic("einsum group count must be at least 1");
  const std::size_t n = einsum.output_equation.size();
  const einsum_detail::Prepared<T, T> p = einsum_detail::prepare(std::move(einsum));
  const einsum_detail::Plan& plan = p.plan;
  // Blocks carry a trailing unit axis after the contracted ones.
  const nd::ArrayView<T> lhs = p.lhs.insert_axis(p.axes.size(), 1);
  const nd::ArrayView<T> rhs = p.rhs.insert_axis(p.axes.size(), 1);
  nd::Shape result_shape = plan.out_shape;
  result_shape.push_back(group_count);
  std::vector<std::uint64_t> result_sizes(result_shape.begin(), result_shape.end());
  einsum_detail::checked_product(result_sizes, "output");
  nd::Array<float> result = nd::Array<float>::zeros(result_shape);
  const std::uint64_t positions = plan.positions;
  if (positions == 0) return result;
  float* out = result.data_mut();
  const nd::Shape& sizes = plan.out_shape;

  // Positions along the last output axis share their row's views: only that
  // axis is collapsed per position.
  const std::uint64_t inner = n == 0 ? 1 : sizes[n - 1];
  auto run = [&](std::uint64_t first, std::uint64_t last) {
    nd::ArrayView<T> lrow;
    nd::ArrayView<T> rrow;
    std::uint64_t row = first / inner;
    for (std::uint64_t pos = first; pos < last; ++pos) {
      if (pos == first || pos / inner != row) {
        row = pos / inner;
        lrow = lhs;
        rrow = rhs;
        std::uint64_t rest = row;
        for (std::size_t k = n == 0 ? 0 : n - 1; k-- > 0;) {
          lrow = lrow.collapse_axis(k, rest % sizes[k]);
          rrow = rrow.collapse_axis(k, rest % sizes[k]);
          rest /= sizes[k];
        }
      }
      const std::span<float> cells(out + pos * group_count, group_count);
      if (n == 0)
        write(lrow, rrow, cells);
      else
        write(lrow.collapse_axis(n - 1, pos % inner), rrow.collapse_axis(n - 1, pos % inner), cells);
    }
  };
  if (positions == 1) {
    run(0, 1);
  } else {
    const SpreadLoop spread(tbb::this_task_arena::max_concurrency() > 1);
    ForkJoin loop;
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, positions, 1),
                      [&](const tbb::blocked_range<std::uint64_t>& r) {
                        const ForkJoin::Part part(loop);
                        run(r.begin(), r.end());
                      });
  }
  return result;
}

template <nd::StorageType T>
nd::Array<float> einsum_contract_grouped(Einsum<T, T> einsum, const EinsumBlockFn<T>& block_fn,
                                         std::uint64_t group_count) {
  const auto copy_values = [&](const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs, std::span<float> out) {
    const std::vector<float> values = block_fn(lhs, rhs);
    if (values.size() != out.size()) [[unlikely]]
      panic(fmt::format("source slice length ({}) does not match destination slice length ({})", values.size(),
                        out.size()));
    std::copy(values.begin(), values.end(), out.begin());
  };
  return einsum_contract_grouped<T>(std::move(einsum), copy_values, group_count);
}

template nd::Array<std::int32_t> einsum_contract(Einsum<std::int8_t, std::int8_t>, const ZeroPointProductSum&,
                                                 std::int32_t);
template nd::Array<std::int32_t> einsum_contract(Einsum<std::int8_t, std::int8_t>, const MaskedZeroPointMax&,
                                                 std::int32_t);
template nd::Array<std::int32_t> einsum_contract(Einsum<std::int32_t, std::int32_t>, const ProductFold<std::int32_t>&,
                                                 std::int32_t);
template nd::Array<std::int32_t> einsum_contract(Einsum<std::int32_t, std::int32_t>, const ProductSum<std::int32_t>&,
                                                 std::int32_t);
template nd::Array<float> einsum_contract(Einsum<float, float>, const ProductFold<float>&, float);
template nd::Array<float> einsum_contract(Einsum<float, float>, const ProductSum<float>&, float);

template nd::Array<float> einsum_contract_grouped(Einsum<bf16, bf16>, EinsumBlockWriter<bf16>, std::uint64_t);
template nd::Array<float> einsum_contract_grouped(Einsum<f8_e4, f8_e4>, EinsumBlockWriter<f8_e4>, std::uint64_t);
template nd::Array<float> einsum_contract_grouped(Einsum<f8_e5, f8_e5>, EinsumBlockWriter<f8_e5>, std::uint64_t);
template nd::Array<float> einsum_contract_grouped(Einsum<bf16, bf16>, const EinsumBlockFn<bf16>&, std::uint64_t);
template nd::Array<float> einsum_contract_grouped(Einsum<f8_e4, f8_e4>, const EinsumBlockFn<f8_e4>&, std::uint64_t);
template nd::Array<float> einsum_contract_grouped(Einsum<f8_e5, f8_e5>, const EinsumBlockFn<f8_e5>&, std::uint64_t);

}  // namespace halcyte
