// Branch selection, operand values and the element-wise nodes of pass-op
// programs.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

#include <fmt/ranges.h>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_config/global.hpp"
#include "npu_isa/isa.hpp"
#include "npu_kernels/error.hpp"
#include "npu_kernels/pass_op.hpp"
#include "npu_kernels/pass_op_detail.hpp"
#include "tu_model/lane_alu.hpp"
#include "tu_model/ostraval/vector_engine.hpp"

namespace halcyte {

using I = PoValue::PoI32;
using F = PoValue::PoF32;

// A linear scan by key equality; null means nothing is stored under the key. The pointer refers
// into `values`, which store_value may overwrite or extend, so use it before the next store.
const PassValue* PassOpsState::find_value(const RhsId& key) const {
  for (const auto& [k, v] : values)
    if (k == key) return &v;
  return nullptr;
}

// Adds no second entry for a key: a repeated store replaces the value in place and keeps its
// position, and a new key goes to the end. The order matters, since accumulator_input takes the
// first two matching rows it meets.
void PassOpsState::store_value(const RhsId& key, PassValue value) {
  for (auto& [k, v] : values) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values.emplace_back(key, std::move(value));
}

std::string debug(const PassEnd& end) {
  switch (end.kind) {
    case PassEnd::Kind::Sram: return "Sram";
    case PassEnd::Kind::Vrf: return "Vrf";
    case PassEnd::Kind::VAcc: break;
  }
  return fmt::format("VAcc {{ num_rows: {} }}", end.num_rows);
}

namespace pass_op_detail {

AccessWidths access_widths() {
  const auto& config = global_config();
  return {config.ve_max_access_width, config.ve_half_access_width()};
}

// Throws when the index maps to no stage, so callers can use the result without testing for
// VE_ALU_NO_STAGE.
VeAlu checked_alu(std::uint64_t alu_id) {
  const VeAlu alu = alu_op_from_index(alu_id);
  if (alu == VE_ALU_NO_STAGE) throw NpuKernelError(fmt::format("AluId({}) is not alu id", alu_id));
  return alu;
}

PoEval kind_zero(bool is_float) {
  if (is_float) return F{0.0F};
  return I{0};
}

// Takes the kind of the whole vector from its front lane. An empty vector has no kind, hence the
// error, which names the node.
bool first_lane_is_float(const PassOpsState& state, std::string_view node) {
  if (state.env.empty()) throw NpuKernelError(fmt::format("{} on an empty lane vector", node));
  return is_float_kind(state.env.front().value);
}

// Returns its argument so that the check can sit inside an expression. Callers guard divisors and
// loop steps with it, where zero would trap or keep the loop from advancing.
std::uint64_t nonzero(std::uint64_t v, std::string_view what) {
  if (v == 0) throw NpuKernelError(fmt::format("{} is 0", what));
  return v;
}

// The builtin reports wraparound, so an oversized product cannot wrap to a small number and pass a
// later length check.
std::uint64_t mul_or_error(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw NpuKernelError(fmt::format("{} * {} overflows", a, b));
  return r;
}

std::uint32_t id32(std::uint64_t id, std::string_view what) {
  if (id > UINT32_MAX) throw NpuKernelError(fmt::format("{} {} does not fit in 32 bits", what, id));
  return static_cast<std::uint32_t>(id);
}

}  // namespace pass_op_detail

using namespace pass_op_detail;

// An explicit valid_ids list wins; valid_branch_ids counts only when that list is empty.
// branch_group_id follows the same precedence.
ValidIds branch_validity(const Branch& branch) {
  if (!branch.valid_ids.empty()) return ValidIds{ValidIds::ValidBranch{branch.valid_ids}};
  return branch.valid_branch_ids;
}

// Any other kind of validity, a bitmap among them, selects no lane here, which is why filter_node
// tests bitmaps itself, by position.
bool lane_selected(const ValidIds& validity, const PassLane& lane) {
  if (const auto* b = validity.get_if<ValidIds::ValidBranch>())
    return std::find(b->ids.begin(), b->ids.end(), BranchId{lane.branch_id}) != b->ids.end();
  if (const auto* g = validity.get_if<ValidIds::ValidGroup>()) return g->id.inner == lane.branch_id;
  return false;
}

// Yields an id only when the validity in force is a single group. global_reduce_node takes that as
// the sign to hold its result back for a later node.
std::optional<std::uint64_t> branch_group_id(const Branch& branch) {
  if (!branch.valid_ids.empty()) return std::nullopt;
  if (const auto* g = branch.valid_branch_ids.get_if<ValidIds::ValidGroup>()) return g->id.inner;
  return std::nullopt;
}

// Concat qualifies without an ALU. Another node qualifies when its ALU is half width, and one
// without alu_id does not.
bool needs_half_lanes(const PassNode& node) {
  if (node.pass_op.is<PassOp::Concat>()) return true;
  if (!node.alu_id) return false;
  return is_half_width(checked_alu(node.alu_id->inner));
}

// Keeps the first h lanes of each complete group of w and drops the rest. With w = 8 and h = 4, 16
// lanes become lanes 0 to 3 and 8 to 11. The shape is not touched; calculate_pass replaces it
// after the node.
void compact_half_lanes(PassOpsState& state) {
  const auto [w, h] = access_widths();
  if (w == 0) throw NpuKernelError("ve_max_access_width is 0");
  std::vector<PassLane> kept;
  kept.reserve(state.env.size() / w * h);
  for (std::size_t start = 0; start + w <= state.env.size(); start += w)
    kept.insert(kept.end(), state.env.begin() + static_cast<std::ptrdiff_t>(start),
                state.env.begin() + static_cast<std::ptrdiff_t>(start + h));
  state.env = std::move(kept);
}

namespace {

// The strided gather of a load: the stored values tiled and strided as the
// tiles say, innermost tile first.
std::vector<PoEval> gather_load(const PassOpsState& state, const RhsValue::Load& load) {
  const PassValue* stored = state.find_value(load.id);
  if (stored == nullptr) throw NpuKernelError(fmt::format("rhs({}) not found", display(load.id)));
  std::vector<PassTile> tiles{load.tile};
  tiles.insert(tiles.end(), load.rest_tiles.begin(), load.rest_tiles.end());
  const std::uint64_t length = stored->po_evals.size();
  std::uint64_t multiplier = 1;
  std::uint64_t stride = 1;
  // Only the products enter the length check: 8 stored values with one tile of tiles 2 and stride
  // 1 need 8 * 2 / 1 = 16 lanes.
  for (const auto& t : tiles) {
    multiplier = mul_or_error(multiplier, t.tiles);
    stride = mul_or_error(stride, t.stride);
  }
  nonzero(stride, "tile stride product");
  if (state.env.size() != mul_or_error(length, multiplier) / stride)
    throw NpuKernelError(fmt::format("self.env.len({}) == pass_v.po_evals().len({}) * multiplier({}) / stride({})",
                                     state.env.size(), length, multiplier, stride));
  struct Axis {
    std::uint64_t size;
    std::uint64_t stride;
  };
  // Outermost first: [L / c(n-1), c(n-1) / c(n-2), ..., c(0)], row-major.
  const std::size_t n = tiles.size();
  // One axis per chunk level, plus one for the elements of the innermost chunk. For 8 values and
  // one tile of chunk_size 4 the sizes are 8 / 4 = 2 and 4, and the strides come out as 4 and 1.
  std::vector<Axis> axes(n + 1);
  std::uint64_t outer = length;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t c = nonzero(tiles[n - 1 - i].chunk_size, "tile chunk_size");
    axes[i].size = outer / c;
    outer = c;
  }
  axes[n].size = outer;
  std::uint64_t step = 1;
  for (std::size_t i = n + 1; i-- > 0;) {
    axes[i].stride = step;
    // An empty axis counts as 1, so it does not zero the strides of the axes outside it.
    step = mul_or_error(step, std::max<std::uint64_t>(axes[i].size, 1));
  }
  // Goes from the innermost tile outwards, so k falls and each insert shifts only axes already
  // handled. The inserted axis has stride 0 and rereads the same chunk: chunk_size 4 and tiles 2
  // over 8 values read 0-3, 0-3, 4-7, 4-7.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = n - 1 - i;
    axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(k + 1), Axis{tiles[i].tiles, 0});
    const std::uint64_t s = nonzero(tiles[i].stride, "tile stride");
    // Rounds up, while the length check above rounds down. Three values with chunk_size 1, tiles 1
    // and stride 2 pass that check with one lane, but values 0 and 2 make a view of two, which the
    // volume check rejects.
    axes[k].size = (axes[k].size + s - 1) / s;
    axes[k].stride = mul_or_error(axes[k].stride, s);
  }
  std::uint64_t volume = 1;
  for (const auto& a : axes) volume = mul_or_error(volume, a.size);
  // Ceilings of strides can make the view longer than the lanes.
  if (volume != state.env.size())
    throw NpuKernelError(fmt::format("a load view of {} values for {} lanes", volume, state.env.size()));
  std::vector<PoEval> out;
  if (volume == 0) return out;
  out.reserve(volume);
  std::vector<std::uint64_t> index(axes.size(), 0);
  std::uint64_t offset = 0;
  for (std::uint64_t count = 0; count < volume; ++count) {
    if (offset >= length)
      throw NpuKernelError(fmt::format("load offset {} is out of range for {} values", offset, length));
    out.push_back(stored->po_evals[offset]);
    // Odometer step: advance the innermost axis; when it wraps, take back the whole distance it
    // covered and carry to the next axis out.
    for (std::size_t d = axes.size(); d-- > 0;) {
      offset += axes[d].stride;
      if (++index[d] < axes[d].size) break;
      offset -= axes[d].stride * axes[d].size;
      index[d] = 0;
    }
  }
  return out;
}

}  // namespace

// Builds one value per lane, then keeps those of the selected lanes in lane order, ready for
// walk_selected to pair off. Nodes that compact must do so first, because lengths are compared
// with the current lanes.
std::vector<PoEval> operand_values(const PassOpsState& state, const RhsValue& operand, const ValidIds& validity) {
  const ValidIds* select = &validity;
  std::vector<PoEval> full;
  if (const auto* c = operand.get_if<RhsValue::Const>()) {
    full.assign(state.env.size(), po_eval(c->v));
  } else if (const auto* cached = operand.get_if<RhsValue::Cached>()) {
    // A cached operand may bring its own selection. Its values are then dealt in order to the
    // lanes of the calling branch, so both selections must cover equally many lanes or
    // walk_selected throws.
    if (cached->branch) select = &*cached->branch;
    if (!state.cache) {
      if (state.env.empty()) throw NpuKernelError("lhs must not be empty");
      // No WriteCache has run in this pass yet. Placeholders let the pass go on to the node that
      // fills the cache, and calculate_passes runs it again if any placeholder is left at the end.
      PoEval unknown = is_float_kind(state.env.front().value) ? PoEval{UncalculatedF32{}} : PoEval{UncalculatedI32{}};
      full.assign(state.env.size(), unknown);
    } else {
      if (state.cache->first.size() != state.env.size())
        throw NpuKernelError(
            fmt::format("cached values ({}) do not match the lanes ({})", state.cache->first.size(), state.env.size()));
      full = state.cache->first;
    }
  } else {
    full = gather_load(state, *operand.get_if<RhsValue::Load>());
  }
  std::vector<PoEval> kept;
  // `full` is as long as env here: constants and placeholders are sized from it, and the cache and
  // the load have compared their sizes with it.
  for (std::size_t i = 0; i < full.size(); ++i)
    if (lane_selected(*select, state.env[i])) kept.push_back(std::move(full[i]));
  return kept;
}

// A placeholder on either side gives a placeholder whose kind follows the operation, not the
// operands. Otherwise the kind of `a` picks the f32 or i32 path and `b` must match; nothing is
// converted.
PoEval alu_value(VectorBinaryOp op, const PoEval& a, const PoEval& b) {
  if (!is_calculated(a) || !is_calculated(b)) {
    if (is_float_alu_op(op)) return UncalculatedF32{};
    return UncalculatedI32{};
  }
  if (const auto* fa = std::get_if<F>(&a)) {
    const auto* fb = std::get_if<F>(&b);
    if (fb == nullptr) throw NpuKernelError("cannot convert PoI32 to f32");
    return F{vector_alu_f32(op, fa->v, fb->v)};
  }
  const auto* ib = std::get_if<I>(&b);
  if (ib == nullptr) throw NpuKernelError("cannot convert PoF32 to i32");
  return I{vector_alu_i32(op, std::get<I>(a).v, ib->v)};
}

// Computes a * b + c with a single rounding by std::fma, normalizing the three inputs before it
// and the result after it.
PoEval fma_value(const PoEval& a, const PoEval& b, const PoEval& c) {
  if (!is_calculated(a) || !is_calculated(b) || !is_calculated(c)) return UncalculatedF32{};
  const auto* fa = std::get_if<F>(&a);
  const auto* fb = std::get_if<F>(&b);
  const auto* fc = std::get_if<F>(&c);
  if (fa == nullptr || fb == nullptr || fc == nullptr) throw NpuKernelError("cannot convert PoI32 to f32");
  return F{normalize_npu_f32(std::fma(normalize_npu_f32(fa->v), normalize_npu_f32(fb->v), normalize_npu_f32(fc->v)))};
}

namespace pass_op_detail {

namespace {

std::string position_text(std::span<const std::uint64_t> position) {
  return fmt::format("[{}]", fmt::join(position, ", "));
}

// Runs once per node, ahead of the branches. Compacting again for a second branch would lose
// lanes: 16 would become 8 and then 4.
void compact_for_node(PassOpsState& state, const PassNode& node) {
  if (state.shape.tail_shape_alignment == access_widths().w && needs_half_lanes(node)) compact_half_lanes(state);
}

const RhsValue& required_operand(const Branch& branch, std::string_view node) {
  if (!branch.operand) throw NpuKernelError(fmt::format("a {} branch without operand", node));
  return *branch.operand;
}

// Calls f(lane, value) for every lane the validity selects, with the values
// taken in order.
template <typename Fn>
void walk_selected(PassOpsState& state, const ValidIds& validity, std::span<const PoEval> values, Fn&& f) {
  // Lanes and values must pair one to one. A shortfall shows up inside the loop and a surplus only
  // after it, so lanes may already be overwritten when either error is thrown.
  std::size_t next = 0;
  for (auto& lane : state.env) {
    if (!lane_selected(validity, lane)) continue;
    if (next >= values.size())
      throw NpuKernelError(fmt::format("operand values ({}) are fewer than the selected lanes", values.size()));
    f(lane, values[next++]);
  }
  if (next != values.size())
    throw NpuKernelError(fmt::format("operand values ({}) outnumber the selected lanes ({})", values.size(), next));
}

}  // namespace

// Positions index {lane value, operand, operand2}, and the result is first * second + third. With
// {0, 2, 1}, a lane of 2, an operand of 1 and an operand2 of 3 give 2 * 3 + 1 = 7.
void ternary_node(PassOpsState& state, const PassNode& node, const PassOp::Ternary& op) {
  if (op.position.size() != 3) throw NpuKernelError(fmt::format("position.len({}) == 3", op.position.size()));
  compact_for_node(state, node);
  const std::array<std::uint64_t, 3> p{op.position[0], op.position[1], op.position[2]};
  static constexpr std::array<std::array<std::uint64_t, 3>, 7> ACCEPTED{
      {{0, 0, 2}, {0, 1, 2}, {0, 2, 0}, {0, 2, 1}, {1, 0, 2}, {1, 1, 2}, {1, 2, 0}}};
  const bool accepted = std::find(ACCEPTED.begin(), ACCEPTED.end(), p) != ACCEPTED.end();
  for (const auto& branch : node.branches) {
    const ValidIds validity = branch_validity(branch);
    const RhsValue& operand = required_operand(branch, "Ternary");
    const F* c = branch.operand2 ? branch.operand2->get_if<F>() : nullptr;
    if (c == nullptr) throw NpuKernelError("a Ternary branch operand2 is not f32");
    const std::vector<PoEval> first = operand_values(state, operand, validity);
    walk_selected(state, validity, first, [&](PassLane& lane, const PoEval& v) {
      // Tested per lane, so a rejected position is an error only once a lane is selected. Accepted
      // triples hold no index above 2, which keeps the lookups below in range.
      if (!accepted) throw NpuKernelError("invalid position " + position_text(op.position));
      const std::array<PoEval, 3> candidates{lane.value, v, PoEval{*c}};
      lane.value = fma_value(candidates[p[0]], candidates[p[1]], candidates[p[2]]);
    });
  }
}

// Branches run in order on the same lanes, so a lane selected by two of them is computed twice,
// the second time from the first result.
void binary_node(PassOpsState& state, const PassNode& node, const PassOp::Binary& op) {
  if (op.position.size() != 2) throw NpuKernelError(fmt::format("position.len({}) == 2", op.position.size()));
  compact_for_node(state, node);
  const std::uint64_t p0 = op.position[0];
  const std::uint64_t p1 = op.position[1];
  for (const auto& branch : node.branches) {
    const ValidIds validity = branch_validity(branch);
    const std::vector<PoEval> values = operand_values(state, required_operand(branch, "Binary"), validity);
    walk_selected(state, validity, values, [&](PassLane& lane, const PoEval& v) {
      if (p0 > 1 || p1 > 1) throw NpuKernelError("invalid position " + position_text(op.position));
      // Both values are copied before the lane is overwritten. Position {1, 0} puts the operand on
      // the left, and {0, 0} feeds the lane to both sides, though the branch must still have an
      // operand.
      const std::array<PoEval, 2> candidates{lane.value, v};
      lane.value = alu_value(op.op, candidates[p0], candidates[p1]);
    });
  }
}

void unary_node(PassOpsState& state, const PassNode& node, const PassOp::Unary& op) {
  compact_for_node(state, node);
  const auto f = [&](const PoEval& x) -> PoEval {
    if (!is_calculated(x)) return UncalculatedF32{};
    if (const auto* fx = std::get_if<F>(&x)) return F{vector_unary_f32(op.op, fx->v)};
    throw NpuKernelError("cannot convert PoI32 to f32");
  };
  for (const auto& branch : node.branches) {
    const ValidIds validity = branch_validity(branch);
    // With an operand the function is applied to the operand's values and the old lane value is
    // discarded; without one it is applied to the lane itself.
    if (branch.operand) {
      const std::vector<PoEval> values = operand_values(state, *branch.operand, validity);
      walk_selected(state, validity, values, [&](PassLane& lane, const PoEval& v) { lane.value = f(v); });
    } else {
      for (auto& lane : state.env)
        if (lane_selected(validity, lane)) lane.value = f(lane.value);
    }
  }
}

namespace {

// The conversions take 0 to 31 integer bits.
void check_int_width(std::uint32_t int_width) {
  if (int_width >= 32) throw NpuKernelError(fmt::format("int_width {} is not below 32", int_width));
}

}  // namespace

// Placeholders match neither test and stay as they are. The width is checked only when an i32 lane
// is met.
void fxp_to_fp_node(PassOpsState& state, std::uint32_t int_width) {
  for (auto& lane : state.env) {
    if (const auto* i = std::get_if<I>(&lane.value)) {
      check_int_width(int_width);
      lane.value = F{fxp_to_fp(i->v, int_width)};
    } else if (std::holds_alternative<F>(lane.value)) {
      throw NpuKernelError("not a fxp");
    }
  }
}

void fp_to_fxp_node(PassOpsState& state, std::uint32_t int_width) {
  for (auto& lane : state.env) {
    if (const auto* f = std::get_if<F>(&lane.value)) {
      check_int_width(int_width);
      lane.value = I{fp_to_fxp(int_width, f->v)};
    } else if (std::holds_alternative<I>(lane.value)) {
      throw NpuKernelError("not a fp");
    }
  }
}

// Copies the lane values with the shape as it stands before this node, and leaves the lanes alone.
// A second WriteCache replaces the first.
void write_cache_node(PassOpsState& state) {
  std::vector<PoEval> values;
  values.reserve(state.env.size());
  for (const auto& lane : state.env) values.push_back(lane.value);
  state.cache.emplace(std::move(values), state.shape);
}

}  // namespace pass_op_detail

}  // namespace halcyte
