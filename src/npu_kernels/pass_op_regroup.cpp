// The pass-op nodes that change the number or grouping of lanes: filter,
// split, concat and the two reductions.
#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "npu_kernels/error.hpp"
#include "npu_kernels/pass_op.hpp"
#include "npu_kernels/pass_op_detail.hpp"
#include "npu_kernels/po_values.hpp"
#include "tu_model/lane_alu.hpp"

namespace halcyte {

using namespace pass_op_detail;

namespace {

using I = PoValue::PoI32;
using F = PoValue::PoF32;

// Zero is refused because callers step their loops by this value.
std::uint64_t slice_volume_of(const PassOpsState& state) { return nonzero(state.shape.slice_volume(), "slice volume"); }

// A filler carries a branch id like any other lane, so later nodes can select it.
PassLane filler(std::uint32_t branch_id, bool is_float) { return {branch_id, kind_zero(is_float)}; }

void append_fillers(std::vector<PassLane>& out, std::uint64_t count, const PassLane& fill) {
  out.insert(out.end(), count, fill);
}

// A reduction step meets a lane of the other kind only in a malformed
// program; the step itself would stop on it.
void check_same_kind(const PoEval& acc, const PoEval& x) {
  // A placeholder on either side passes; only two calculated values of different kinds are
  // reported.
  if (!is_calculated(acc) || !is_calculated(x) || is_float_kind(acc) == is_float_kind(x)) return;
  throw NpuKernelError(is_float_kind(acc) ? "reduced lane value is not f32" : "reduced lane value is not i32");
}

// The identity arrives as raw bits, so an f32 is rebuilt with bit_cast; a numeric conversion would
// give a different value.
PoEval global_identity(VectorGlobalReduceOp op) {
  const std::uint32_t bits = global_reduce_identity(op);
  if (is_integer_global(op)) return I{std::bit_cast<std::int32_t>(bits)};
  return F{std::bit_cast<float>(bits)};
}

// The position counts from the start of the slice, and the mask repeats every w lanes. With w = 8,
// bitmap 0b00001111 keeps positions 0 to 3 and 8 to 11. The mask has 8 bits, so under a larger w
// position 8 throws.
bool bitmap_keeps(std::uint8_t bitmap, std::uint64_t position, std::uint64_t w) {
  const std::uint64_t bit = position % w;
  if (bit > 7) throw NpuKernelError("invalid bit index");
  return ((bitmap >> bit) & 1U) != 0;
}

}  // namespace

// Each branch filters what the previous one left, so their order matters. Kept lanes move to the
// front of their slice, and unless `reduce` is set zeros fill it up to n again. With n = 4 and
// branch ids 1, 0, 1, 0, selecting id 1 turns a, b, c, d into a, c, 0, 0.
PassEnd filter_node(PassOpsState& state, const PassNode& node) {
  const auto& filter = *node.pass_op.get_if<PassOp::Filter>();
  const std::uint64_t w = nonzero(access_widths().w, "ve_max_access_width");
  for (const auto& branch : node.branches) {
    // Read again for each branch: a reducing branch may leave no lanes, and that is an error for
    // the next one.
    const bool is_float = first_lane_is_float(state, "Filter");
    const std::uint64_t n = slice_volume_of(state);
    const ValidIds validity = branch_validity(branch);
    const auto* bitmap = validity.get_if<ValidIds::ValidBitmap>();
    std::vector<PassLane> out;
    out.reserve(state.env.size());
    for (std::size_t start = 0; start < state.env.size(); start += n) {
      const std::size_t end = std::min<std::size_t>(start + n, state.env.size());
      const std::size_t before = out.size();
      for (std::size_t k = start; k < end; ++k) {
        const bool keep =
            bitmap != nullptr ? bitmap_keeps(bitmap->bitmap, k - start, w) : lane_selected(validity, state.env[k]);
        if (keep) out.push_back(state.env[k]);
      }
      // Fillers have branch id 0, so a following branch that selects id 0 keeps them.
      if (!filter.reduce) append_fillers(out, n - (out.size() - before), filler(0, is_float));
    }
    state.env = std::move(out);
  }
  return PassEnd::sram();
}

// Puts h zeros after each group of h lanes. With h = 4, eight lanes become a0 to a3, four zeros,
// a4 to a7, four zeros. Bypass leaves the lanes unchanged.
PassEnd split_node(PassOpsState& state, const PassNode& node) {
  if (node.pass_op.get_if<PassOp::Split>()->mode == SplitConcatMode::Bypass) return PassEnd::sram();
  const std::uint64_t h = nonzero(access_widths().h, "ve_half_access_width");
  const PassLane fill = filler(0, first_lane_is_float(state, "Split"));
  const std::uint64_t n = slice_volume_of(state);
  std::vector<PassLane> out;
  for (std::size_t start = 0; start < state.env.size(); start += n) {
    const std::size_t end = std::min<std::size_t>(start + n, state.env.size());
    // Groups restart at each slice, so a slice that is not a multiple of h ends in a short group
    // instead of borrowing lanes from the next slice. The short group still gets h fillers.
    for (std::size_t g = start; g < end; g += h) {
      out.insert(out.end(), state.env.begin() + static_cast<std::ptrdiff_t>(g),
                 state.env.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(g + h, end)));
      append_fillers(out, h, fill);
    }
  }
  state.env = std::move(out);
  return PassEnd::sram();
}

// Bypass pads half-width rows; otherwise a single row per slice is cut and padded to w, and
// several rows are packed next to each other, h lanes from each. `env` refers to the live lanes,
// so `out` replaces them only at the end.
PassEnd concat_node(PassOpsState& state, const PassNode& node) {
  const auto [w, h] = access_widths();
  const std::uint64_t t = state.shape.tail_shape_alignment;
  const auto& env = state.env;
  std::vector<PassLane> out;
  // Each complete group of `size` lanes: its first `keep` lanes, then
  // `fill` fillers of the group's first lane.
  const auto regroup = [&](std::size_t begin, std::size_t end, std::uint64_t size, std::uint64_t keep,
                           std::uint64_t fill) {
    // An incomplete last group is dropped.
    for (std::size_t g = begin; g + size <= end; g += size) {
      out.insert(out.end(), env.begin() + static_cast<std::ptrdiff_t>(g),
                 env.begin() + static_cast<std::ptrdiff_t>(g + keep));
      append_fillers(out, fill, filler(env[g].branch_id, is_float_kind(env[g].value)));
    }
  };
  if (node.pass_op.get_if<PassOp::Concat>()->mode == SplitConcatMode::Bypass) {
    if (t == h) {
      regroup(0, env.size(), nonzero(h, "ve_half_access_width"), h, h);
    } else if (t == w) {
      // Returns before the end of the function, where the still empty `out` would replace the
      // lanes.
      return PassEnd::sram();
    } else {
      throw NpuKernelError(
          fmt::format("concat on tail alignment {}: buffering concat on an input with reduced tail "
                      "shape is not allowed",
                      t));
    }
  } else if (state.shape.in_slice_shape.volume() == 1) {
    // Each row comes out w lanes wide. With w = 8 and h = 4, t = 2 keeps 2 lanes and adds 6
    // fillers, while t = 8 keeps 4 and adds 4.
    const std::uint64_t keep = std::min(nonzero(t, "tail alignment"), h);
    regroup(0, env.size(), t, keep, w - keep);
  } else {
    const std::uint64_t tail = state.shape.tail_shape.volume();
    if (tail != h && tail != w)
      throw NpuKernelError(
          fmt::format("concat on tail volume {}: buffering concat on an input with reduced tail "
                      "shape is not allowed",
                      tail));
    const bool is_float = first_lane_is_float(state, "Concat");
    const PassLane fill = filler(env.front().branch_id, is_float);
    // Packed half rows go in pairs, so an odd count gets h fillers as the missing partner. With h
    // = 4, t = 8 and 3 rows in a slice of 24 lanes, 12 kept lanes and 4 fillers make 16.
    const std::uint64_t extra = state.shape.in_slice_shape.volume() % 2 == 1 ? h : 0;
    const std::uint64_t n = slice_volume_of(state);
    nonzero(t, "tail alignment");
    // The loop below copies h lanes from each group of t; a shorter group would make it read into
    // the next one.
    if (h > t) throw NpuKernelError(fmt::format("range end index {} out of range for slice of length {}", h, t));
    for (std::size_t start = 0; start + n <= env.size(); start += n) {
      for (std::size_t g = start; g + t <= start + n; g += t)
        out.insert(out.end(), env.begin() + static_cast<std::ptrdiff_t>(g),
                   env.begin() + static_cast<std::ptrdiff_t>(g + h));
      append_fillers(out, extra, fill);
    }
  }
  state.env = std::move(out);
  return PassEnd::sram();
}

// Cuts the lanes into pieces and reduces each piece once per operation, turning every `outer`
// lanes into `inner` lanes. With h = 4, an inner stride of 4 and an outer stride of 8, lanes 0 to
// 7 give four results, lane i combined with lane i + 4.
PassEnd local_reduce_node(PassOpsState& state, const PassNode& node) {
  const auto& reduce = *node.pass_op.get_if<PassOp::LocalReduce>();
  const auto [w, h] = access_widths();
  if (state.branch_decls.empty()) throw NpuKernelError("local reduce without a branch declaration");
  // Each result lane gets the first declared branch id, whatever ids were reduced into it.
  const std::uint32_t d = id32(state.branch_decls.front().id.inner, "branch id");
  const std::uint64_t outer = std::max(h, reduce.reduction_outer_stride);
  const std::uint64_t inner = std::max(h, reduce.reduction_inner_stride);
  // piece_size below counts h lanes per row, so full-width rows have to be compacted first.
  if (state.shape.tail_shape_alignment == w) compact_half_lanes(state);

  const std::uint64_t piece_size = mul_or_error(h, state.shape.in_slice_shape.volume());
  if (!reduce.ops.empty()) nonzero(piece_size, "local reduce piece size");
  // Without operations there are no pieces, and piece_size, then unchecked and possibly 0, is not
  // divided by.
  const std::size_t pieces = reduce.ops.empty() ? 0 : state.env.size() / piece_size;
  // An inner stride of 1 also reduces within a row: each row of h lanes is folded in groups of
  // group_size before it is accumulated.
  const bool grouped_rows = reduce.reduction_inner_stride == 1;
  const std::uint64_t row_size = grouped_rows ? std::max<std::uint64_t>(h, 1) : reduce.reduction_inner_stride;
  const std::uint64_t group_size = std::min(reduce.reduction_outer_stride, h);
  if (!reduce.ops.empty()) {
    nonzero(row_size, "local reduce inner stride");
    // Each chunk of `outer` lanes gives `inner` lanes: more would grow the
    // lanes without bound.
    if (inner > outer)
      throw NpuKernelError(fmt::format("local reduce inner stride {} exceeds the outer stride {}", inner, outer));
    if (grouped_rows && (group_size == 0 || h % group_size != 0))
      throw NpuKernelError(fmt::format("local reduce group size {} does not divide {} lanes", group_size, h));
  }

  // results[p * ops + k]: piece p reduced by operation k.
  std::vector<std::vector<PassLane>> results(pieces * reduce.ops.size());
  std::vector<PoEval> row;
  for (std::size_t k = 0; k < reduce.ops.size(); ++k) {
    const VectorLocalReduceOp op = reduce.ops[k];
    if (grouped_rows && op == VectorLocalReduceOp::LocalReduceAddF && (h != 4 || group_size > 4))
      throw NpuKernelError(
          fmt::format("grouped float sums need rows of 4 lanes and groups of at most 4, not {} and {}", h, group_size));
    const PoEval identity = po_eval(local_reduce_identity_value(op));
    const PoEval zero = kind_zero(is_float_kind(identity));
    for (std::size_t p = 0; p < pieces; ++p) {
      const auto piece = std::span<const PassLane>(state.env).subspan(p * piece_size, piece_size);
      auto& result = results[p * reduce.ops.size() + k];
      for (std::size_t c = 0; c + outer <= piece.size(); c += outer) {
        std::vector<PoEval> acc(inner, identity);
        for (std::size_t r = c; r + row_size <= c + outer; r += row_size) {
          row.clear();
          for (std::size_t i = r; i < r + row_size; ++i) row.push_back(piece[i].value);
          if (grouped_rows) {
            const std::vector<PoValue> reduced = local_reduce_values(op, row, group_size);
            row.clear();
            for (const auto& v : reduced) row.push_back(po_eval(v));
          }
          // A row narrower than `inner` is padded with zeros, and these go through the operation
          // too. With h = 4 and an inner stride of 2, positions 2 and 3 combine the identity with
          // zero.
          row.resize(inner, zero);
          for (std::size_t i = 0; i < inner; ++i) {
            check_same_kind(acc[i], row[i]);
            acc[i] = local_reduce_value(op, acc[i], row[i]);
          }
        }
        for (auto& v : acc) result.push_back({d, std::move(v)});
      }
    }
  }

  if (reduce.store) {
    BufferShape shape = local_reduce_shape(state.shape, reduce.ops.size(), reduce.reduction_outer_stride,
                                           reduce.reduction_inner_stride);
    remove_acc_row(shape, "local reduce rows");
    // Stored rows collect by operation, while the lanes further down run piece by piece. With 2
    // pieces and 2 operations the lanes are p0k0, p0k1, p1k0, p1k1, but row 0 holds p0k0 and p1k0.
    for (std::size_t k = 0; k < reduce.ops.size(); ++k) {
      PassValue value{{}, shape};
      for (std::size_t p = 0; p < pieces; ++p)
        for (const auto& lane : results[p * reduce.ops.size() + k]) value.po_evals.push_back(lane.value);
      state.store_value(RhsId{RhsId::VAcc{PassId{state.pass_index}, RowId{k}}}, std::move(value));
    }
  }
  // Snoop stores the rows and lets the incoming lanes flow on, compacted if they were full width.
  if (!(reduce.store && reduce.store_mode == StoreMode::Snoop)) {
    std::vector<PassLane> out;
    for (auto& r : results) out.insert(out.end(), r.begin(), r.end());
    state.env = std::move(out);
  }
  // A VAcc end is accepted by calculate_pass only from the last node of a pass.
  if (reduce.store && reduce.store_mode == StoreMode::Blocking) return PassEnd::vacc(reduce.ops.size());
  return PassEnd::sram();
}

// Folds reduction_ratio consecutive slices into one, lane by lane. With n = 4 and a ratio of 2, 16
// lanes form two chunks of 8 and give 8 lanes; broadcast repeats each result and gives 16 again.
// An incomplete last chunk is dropped.
PassEnd global_reduce_node(PassOpsState& state, const PassNode& node) {
  const auto& global = *node.pass_op.get_if<PassOp::GlobalReduce>();
  const std::uint64_t n = state.shape.slice_volume();
  // One check covers a slice volume of 0 and a ratio of 0; either would keep the loop from
  // advancing.
  const std::uint64_t chunk = nonzero(mul_or_error(n, global.reduction_ratio), "global reduce chunk");
  const PoEval identity = global_identity(global.op);
  std::vector<PassLane> reduced;
  for (std::size_t start = 0; start + chunk <= state.env.size(); start += chunk) {
    std::vector<PassLane> acc;
    acc.reserve(n);
    for (std::size_t i = 0; i < n; ++i) acc.push_back({state.env[start + i].branch_id, identity});
    for (std::size_t s = start; s < start + chunk; s += n) {
      for (std::size_t i = 0; i < n; ++i) {
        const PassLane& lane = state.env[s + i];
        // A result lane carries the id from the first slice of its chunk, so the other slices must
        // agree with it at that position.
        if (acc[i].branch_id != lane.branch_id)
          throw NpuKernelError(fmt::format("id0 ({}) != id1 ({})", acc[i].branch_id, lane.branch_id));
        check_same_kind(acc[i].value, lane.value);
        acc[i].value = global_reduce_value(global.op, acc[i].value, lane.value);
      }
    }
    const std::uint64_t copies = global.broadcast ? global.reduction_ratio : 1;
    for (std::uint64_t c = 0; c < copies; ++c) reduced.insert(reduced.end(), acc.begin(), acc.end());
  }
  // A reduction selected by group takes two nodes. The first holds its result and leaves the lanes
  // alone, so a node right after it reduces the same input. That node then takes the held value
  // where the held lane's id is the group, and its own elsewhere, over the shorter of the two
  // lengths.
  if (state.group_reduce_lanes) {
    const std::uint32_t group = id32(state.group_reduce_id, "group id");
    const auto& stored = *state.group_reduce_lanes;
    std::vector<PassLane> out;
    const std::size_t count = std::min(stored.size(), reduced.size());
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      out.push_back({stored[i].branch_id, stored[i].branch_id == group ? stored[i].value : reduced[i].value});
    state.env = std::move(out);
  } else if (const auto group = node.branches.empty() ? std::nullopt : branch_group_id(node.branches.front())) {
    state.group_reduce_lanes = std::move(reduced);
    state.group_reduce_id = *group;
  } else {
    state.env = std::move(reduced);
  }
  return PassEnd::sram();
}

}  // namespace halcyte
