/*
 * Works out which elements a branch condition selects, which element type a node leaves and which
 * buffer shape it leaves. tail_shape picks a shape rule by the node's operation; the rules edit a
 * copy, so the caller's shape stays as it was. Local reduction goes through local_reduce_plan,
 * which also returns the rewritten input shape and the run lengths to loop over. Nothing here
 * keeps state between calls, and the shorter overloads take the architecture or word width from
 * global_config. Unsupported layouts throw TuModelError, while broken preconditions and
 * unimplemented forms panic.
 */
#include "tu_model/ostraval/ve_pass_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_config/global.hpp"
#include "tu_model/error.hpp"
#include "tu_model/ostraval/fetch_detail.hpp"

namespace halcyte {

namespace {

constexpr std::string_view PADDING_LABEL = "PADDING";

// What an ALU node does to the element type: keep it, make it Int32 with
// scale 1.0, or make it Float32. Indexed by the ALU number.
enum class AluType : std::uint8_t { Keep, Int, Float };
// The order must follow the ALU numbers, since output_element_type indexes by the raw id. A row
// left out at the end would still compile and read as Keep, the zero value.
constexpr AluType ALU_TYPES[VECTOR_ENGINE_ALU_COUNT] = {
    AluType::Keep,   // Branch
    AluType::Int,    // LogicAnd
    AluType::Int,    // LogicOr
    AluType::Keep,   // LogicXor
    AluType::Int,    // LogicLshift
    AluType::Int,    // LogicRshift
    AluType::Int,    // FxpAdd
    AluType::Int,    // FxpLshift
    AluType::Int,    // FxpMul
    AluType::Int,    // FxpRshift
    AluType::Float,  // FpFma
    AluType::Float,  // FpFpu
    AluType::Float,  // FpExp
    AluType::Float,  // FpMul0
    AluType::Float,  // FpMul1
    AluType::Float,  // ReduceFpDiv
    AluType::Keep,   // ClipAdd
    AluType::Keep,   // ClipMax
    AluType::Keep,   // ClipMin
    AluType::Keep,   // SplitLayer
    AluType::Keep,   // GReduceMul
    AluType::Keep,   // GReduceAdd
    AluType::Keep,   // GReduceMax
    AluType::Keep,   // GReduceMin
    AluType::Keep,   // ReduceAccTree
    AluType::Keep,   // WriteCache
    AluType::Float,  // FxpToFp
    AluType::Int,    // FpToFxp
    AluType::Keep,   // Filter
    AluType::Keep,   // WriteVrf
    AluType::Keep,   // ConcatLayer
};

// Bit 3 is the group bit and the low bits are a run of ones as long as the id, so 3 and 11 both
// give id 2. Code 15 is taken by id 4, which leaves id 3 with the single code 7.
std::uint64_t branch_id_of_code(std::uint8_t code) {
  switch (code) {
    case 0:
    case 8: return 0;
    case 1:
    case 9: return 1;
    case 3:
    case 11: return 2;
    case 7: return 3;
    case 15: return 4;
    default: panic(std::string(UNREACHABLE));
  }
}

// Sets as many low bits as the id: 0, 1, 2, 3, 4 become 0, 1, 3, 7, 15. For ids 0 to 3 the group
// bit stays clear; id 4 fills it.
std::uint8_t code_of_branch_id(std::uint64_t id) {
  if (id > 4) panic("invalid branch id");
  return static_cast<std::uint8_t>((1U << id) - 1);
}

enum class Order { Le, Ge, AbsLe, AbsGe };

template <typename T>
bool ordered(Order order, T x, T c) {
  switch (order) {
    case Order::Le: return x <= c;
    case Order::Ge: return x >= c;
    case Order::AbsLe: return std::abs(x) <= std::abs(c);
    case Order::AbsGe: return std::abs(x) >= std::abs(c);
  }
  panic(std::string(UNREACHABLE));
}

// The value's kind decides the comparison, and a boundary of the other kind panics. Floats pass
// through normalize_npu_f32 first, so the result depends on the architecture.
bool compare_ordered(Order order, const PoValue& x, const PoValue& c, ArchitectureKind kind) {
  if (const auto* xf = x.get_if<PoValue::PoF32>()) {
    const auto* cf = c.get_if<PoValue::PoF32>();
    if (cf == nullptr) panic("internal error: entered unreachable code: not f32");
    return ordered(order, normalize_npu_f32(xf->v, kind), normalize_npu_f32(cf->v, kind));
  }
  const auto* ci = c.get_if<PoValue::PoI32>();
  if (ci == nullptr) panic("internal error: entered unreachable code: not i32");
  // Widened to 64 bits so that the absolute value of -2147483648 is representable in the unsigned
  // orders.
  return ordered<std::int64_t>(order, x.get_if<PoValue::PoI32>()->v, ci->v);
}

// Values of different kinds count as unequal instead of panicking, unlike compare_ordered. Floats
// are compared as they are, without normalisation.
bool not_equal(const PoValue& x, const PoValue& c) {
  const auto* xf = x.get_if<PoValue::PoF32>();
  const auto* cf = c.get_if<PoValue::PoF32>();
  if ((xf == nullptr) != (cf == nullptr)) return true;
  if (xf != nullptr) return xf->v != cf->v;
  return x.get_if<PoValue::PoI32>()->v != c.get_if<PoValue::PoI32>()->v;
}

bool holds(const InputCmp& cmp, const PoValue& x, ArchitectureKind kind) {
  if (const auto* ne = cmp.get_if<InputCmp::NotEqual>()) return not_equal(x, ne->boundary);
  if (const auto* le = cmp.get_if<InputCmp::LessOrEqual>()) return compare_ordered(Order::Le, x, le->boundary, kind);
  if (const auto* ge = cmp.get_if<InputCmp::GreaterOrEqual>()) return compare_ordered(Order::Ge, x, ge->boundary, kind);
  if (const auto* ule = cmp.get_if<InputCmp::LessOrEqualUnsigned>())
    return compare_ordered(Order::AbsLe, x, ule->boundary, kind);
  if (const auto* uge = cmp.get_if<InputCmp::GreaterOrEqualUnsigned>())
    return compare_ordered(Order::AbsGe, x, uge->boundary, kind);
  return true;  // True
}

bool is_reduce_axis(const AxisTag& tag, std::span<const AxisTag> reduce_axes) {
  return std::find(reduce_axes.begin(), reduce_axes.end(), tag) != reduce_axes.end();
}

// (reduce, mixed) of a tail: reduce when not empty and every axis reduces.
std::pair<bool, bool> tail_kind(const TaggedShape& tail, std::span<const AxisTag> reduce_axes) {
  std::size_t n = 0;
  for (const AxisTagSize& a : tail) n += is_reduce_axis(a.tag, reduce_axes) ? 1 : 0;
  return {n != 0 && n == tail.ndim(), n != 0 && n != tail.ndim()};
}

// Smallest multiple of a that is not below v: with a = 4, 5 gives 8 and 8 stays 8.
std::uint64_t round_up(std::uint64_t v, std::uint64_t a) { return checked_rem(v, a) == 0 ? v : v + (a - v % a); }

// local_reduce_plan both inserts this tag and later searches for it by equality, so an input axis
// that already carries the same label and stride is treated as padding too.
AxisTag padding_tag() { return AxisTag::make_label_stride(AxisTagLabel(std::string(PADDING_LABEL)), 1); }

// Tries to give the tail the alignment a; if that is refused, an existing alignment that is a
// multiple of a is accepted unchanged.
void set_alignment_or_multiple(BufferShape& s, std::uint64_t a, std::string_view layer) {
  if (!s.try_set_tail_shape_alignment(a) && checked_rem(s.tail_shape_alignment, a) != 0)
    throw TuModelError(fmt::format("invalid tail shape(shape: {}) for {}", display(s), layer));
}

// A reducing filter halves the tagged axis, looked up in the in-slice shape first and then in the
// tail. Without reduce the shape is unchanged.
BufferShape filter_shape(const VePassOp::Filter& f, BufferShape s) {
  if (!f.reduce) return s;
  if (!f.in_slice_reduce_axis_tag) panic("filter layer with reduce needs an in-slice reduce axis tag");
  const AxisTag& tag = *f.in_slice_reduce_axis_tag;
  // Tracks which shape the iterator belongs to, so that the end checks and remove_axis act on the
  // right one.
  TaggedShape* part = &s.in_slice_shape;
  auto it = std::find_if(part->axes_mut().begin(), part->axes_mut().end(),
                         [&](const AxisTagSize& a) { return a.tag == tag; });
  if (it == part->axes_mut().end()) {
    part = &s.tail_shape;
    it = std::find_if(part->axes_mut().begin(), part->axes_mut().end(),
                      [&](const AxisTagSize& a) { return a.tag == tag; });
    if (it == part->axes_mut().end()) panic("filter layer with reduce needs an in-slice reduce axis tag");
  }
  if (it->size % 2 != 0) throw TuModelError("WithCount group size matching axis should have even number size");
  it->size /= 2;
  // An axis of 2 shrinks to 1 and is dropped, while 6 becomes 3 and stays.
  if (it->size == 1) part->remove_axis(tag);
  return s;
}

BufferShape split_shape(SplitConcatMode mode, BufferShape s, std::uint64_t W) {
  const std::uint64_t w = W / 2;
  set_alignment_or_multiple(s, W, "split layer");
  if (mode == SplitConcatMode::Buffering) return s;
  if (s.tail_volume() > w)
    throw TuModelError(
        fmt::format("tail volume should be less than {} to use bypass mode in split layer(shape: {})", w, display(s)));
  // The tail fits in half a word here, so the alignment can drop to w: with W = 8, a tail volume
  // of 3 or 4 ends up aligned to 4.
  s.tail_shape_alignment = w;
  return s;
}

BufferShape concat_shape(SplitConcatMode mode, BufferShape s, std::uint64_t W, bool buffering_without_local_reduce) {
  const std::uint64_t w = W / 2;
  set_alignment_or_multiple(s, w, "concat layer");
  if (mode == SplitConcatMode::Bypass) {
    if (s.tail_volume() > w)
      throw TuModelError(fmt::format("tail volume should be less than {} to use bypass mode in concat layer(shape: {})",
                                     w, display(s)));
    // The inverse of the bypass split: an alignment of w = 4 grows back to W = 8 while the tail
    // volume stays at most 4.
    s.tail_shape_alignment *= 2;
    return s;
  }
  // A tail shorter than half a word is accepted only if the caller declares that the pass buffers
  // without a local reduce. The shape is cut by word only while its alignment is below W.
  if (s.tail_volume() >= w || buffering_without_local_reduce) {
    if (s.tail_shape_alignment < W) split_tail_by_word(s, W);
    return s;
  }
  throw TuModelError(
      fmt::format("tail volume should be greater or equal to {} to use buffering mode in concat layer(shape: {}).\n\n{}"
                  "if the VePass has buffering Split/Concat without LocalReduce, "
                  "'is_buffering_split_concat_without_local_reduce' should be set true",
                  w, display(s), std::string(24, ' ')));
}

BufferShape global_reduce_shape(const VePassOp::GlobalReduce& g, BufferShape s, std::uint64_t W) {
  if (!g.broadcast) panic("not yet implemented");
  set_alignment_or_multiple(s, W, "global reduce layer");
  // Splits the partitioning axes at the reduction ratio and merges those from the split index to
  // the end under a default tag, so the reduced part loses its own tags.
  const std::uint64_t i = s.partitioning_shape.split_by_alignment(g.reduction_ratio);
  s.partitioning_shape.merge(i, s.partitioning_shape.ndim(), AxisTag());
  return s;
}

}  // namespace

// A branch condition ignores the group bit for ids 0 to 2, so codes 1 and 9 both match id 1. It
// panics on codes that branch_id_of_code does not know.
bool branch_condition_matches(const VeValidIds& condition, std::uint8_t code) {
  if (const auto* b = condition.get_if<VeValidIds::ValidBranch>()) {
    const std::uint64_t id = branch_id_of_code(code);
    return std::find(b->ids.begin(), b->ids.end(), BranchId{id}) != b->ids.end();
  }
  // Looks at bit 3 alone, so code 15 belongs to group 1 and code 7 to group 0.
  if (const auto* g = condition.get_if<VeValidIds::ValidGroup>()) return std::uint64_t{(code >> 3) & 1U} == g->id.inner;
  return condition.is<VeValidIds::ValidAlways>();
}

// The first matching declaration wins, so their order matters. A value that matches none panics; a
// final True declaration prevents that.
std::uint8_t branch_code(std::span<const BranchDecl> decls, const PoValue& x, ArchitectureKind kind) {
  // NaN must be caught before the loop, because a NotEqual or True declaration would otherwise
  // claim it.
  if (const auto* f = x.get_if<PoValue::PoF32>(); f != nullptr && std::isnan(f->v)) return BRANCH_CODE_NONE;
  for (const BranchDecl& d : decls)
    if (holds(d.cmp, x, kind)) return code_of_branch_id(d.id.inner);
  panic("no branch declaration matches the input value");
}
std::uint8_t branch_code(std::span<const BranchDecl> decls, const PoValue& x) {
  return branch_code(decls, x, global_config().architecture_kind());
}

// For ALU operations the result type depends on the ALU id, not on the operation; conversions have
// fixed results, and the remaining nodes pass the input type on.
ElementType output_element_type(const VePassNode& node, const ElementType& input) {
  ElementType int32 = ElementType::new_i32(1.0);
  const VePassOp& op = node.pass_op;
  if (op.is<VePassOp::Ternary>() || op.is<VePassOp::Binary>() || op.is<VePassOp::Unary>()) {
    if (!node.alu_id) panic("called `Option::unwrap()` on a `None` value");
    const std::uint64_t id = node.alu_id->inner;
    // Guards the table index below.
    if (id >= VECTOR_ENGINE_ALU_COUNT) throw TuModelError(fmt::format("AluId({}) is not alu id", id));
    switch (ALU_TYPES[id]) {
      case AluType::Keep: return input;
      case AluType::Int: return int32;
      case AluType::Float: return ElementType(ElementKind::Float32);
    }
  }
  if (op.is<VePassOp::FxpToFp>() || op.is<VePassOp::FxpAsFp>()) return ElementType(ElementKind::Float32);
  if (op.is<VePassOp::FpToFxp>() || op.is<VePassOp::FpAsFxp>()) return int32;
  return input;
}

// Rewrites the input so that its tail is either wholly reduced or wholly kept, then derives the
// output shape and the runs from it. Padding that can be separated from the data becomes an
// in-slice PADDING axis, which is not reduced unless reduce_axes names it. has_original decides
// which padded tails may be separated.
LocalReducePlan local_reduce_plan(const BufferShape& input, std::span<const AxisTag> reduce_axes, bool has_original,
                                  std::uint64_t w) {
  if (w == 0) panic("attempt to calculate the remainder with a divisor of zero");
  if (input.tail_shape_alignment % w != 0)
    throw TuModelError(fmt::format("alignment of input shape({}) should be divisible by {}", display(input), w));
  BufferShape x = input.without_unit_axes();
  const auto mixed_error = [&] {
    return TuModelError(fmt::format("tail shape({}) with both reduce axes and non-reduce axes is not yet supported",
                                    display(x.tail_shape)));
  };
  if (!x.tail_needs_padding()) {
    if (!x.try_set_tail_shape_alignment(w))
      panic("assertion failed: shape.try_set_tail_shape_alignment(ve_fp_reduce_width)");
    // The mix of axes is judged after this step, on the normalised tail.
    x.normalize_tail();
    if (tail_kind(x.tail_shape, reduce_axes).second) throw mixed_error();
  } else {
    const auto [reduce, mixed] = tail_kind(x.tail_shape, reduce_axes);
    if (mixed) throw mixed_error();
    const std::uint64_t v = x.tail_volume(), p = x.aligned_tail_volume();
    if (!reduce && has_original) {
      // For a kept tail, surplus padding beyond the next multiple of w moves in-slice. With w = 4,
      // v = 5 and p = 16, a is 8, the PADDING axis gets size 2 and the alignment becomes 8.
      const std::uint64_t a = round_up(v, w);
      if (p % a == 0 && p / a > 1) {
        x.in_slice_shape.axes_mut().push_back({padding_tag(), p / a});
        x.tail_shape_alignment = a;
      }
    } else if (reduce && !has_original) {
      // Without an original shape, padding must not enter the reduction, so the data has to fill
      // whole units of w. With w = 4, v = 8 and p = 16, a PADDING axis of 2 is split off and the
      // alignment becomes 4.
      if (v % w != 0)
        throw TuModelError(
            fmt::format("valid count generator should be used to reduce tail padding(shape: {})", display(input)));
      if (v == 0 || p % v != 0) throw TuModelError(fmt::format("not supported(shape: {})", display(input)));
      if (p / v > 1) x.in_slice_shape.axes_mut().push_back({padding_tag(), p / v});
      x.tail_shape_alignment = w;
    }
  }
  const auto [tail_reduce, tail_mixed] = tail_kind(x.tail_shape, reduce_axes);
  if (tail_mixed) panic("assertion failed: is_tail_reduce != is_tail_non_reduce");

  BufferShape o = x;
  // The reduced axes are erased below, leaving an empty tail that occupies one unit of w.
  if (tail_reduce) o.tail_shape_alignment = w;
  for (TaggedShape* part : {&o.partitioning_shape, &o.in_slice_shape, &o.tail_shape}) {
    auto& axes = part->axes_mut();
    // Runs backwards so that an erase does not shift the indices still to be visited.
    for (std::size_t k = axes.size(); k-- > 0;)
      if (is_reduce_axis(axes[k].tag, reduce_axes)) axes.erase(k);
  }
  std::vector<AxisTagSize> slice_axes(o.in_slice_shape.begin(), o.in_slice_shape.end());
  slice_axes.insert(slice_axes.end(), o.tail_shape.begin(), o.tail_shape.end());
  const AxisTag pad = padding_tag();
  // Folds the last PADDING axis back into the tail alignment: axes before it stay in-slice, those
  // after it form the tail. In the kept-tail example, alignment 8 times padding 2 restores 16. The
  // axes were copied first because both shapes are cleared here.
  for (std::size_t p = slice_axes.size(); p-- > 0;) {
    if (slice_axes[p].tag != pad) continue;
    o.in_slice_shape = TaggedShape();
    o.tail_shape = TaggedShape();
    for (std::size_t k = 0; k < p; ++k) o.in_slice_shape.axes_mut().push_back(slice_axes[k]);
    for (std::size_t k = p + 1; k < slice_axes.size(); ++k) o.tail_shape.axes_mut().push_back(slice_axes[k]);
    o.tail_shape_alignment = mul_or_panic(o.tail_shape_alignment, slice_axes[p].size);
    break;
  }

  LocalReducePlan plan;
  // Neighbouring axes with the same reduced flag are merged into one run. In-slice sizes 4 kept, 2
  // reduced and 3 reduced, with an aligned tail of 8 reduced, give (4, false) and (48, true).
  const auto add = [&](std::uint64_t size, bool reduced) {
    if (!plan.entries.empty() && plan.entries.back().second == reduced)
      plan.entries.back().first = mul_or_panic(plan.entries.back().first, size);
    else
      plan.entries.emplace_back(size, reduced);
  };
  // Runs come from the rewritten input, PADDING axis included, and must be built before x is moved
  // into the plan. Partitioning axes are not part of them.
  for (const AxisTagSize& a : x.in_slice_shape) add(a.size, is_reduce_axis(a.tag, reduce_axes));
  add(x.aligned_tail_volume(), tail_reduce);
  plan.output_shape = std::move(o);
  plan.input_shape = std::move(x);
  return plan;
}

LocalReducePlan local_reduce_plan(const BufferShape& input, std::span<const AxisTag> reduce_axes, bool has_original) {
  return local_reduce_plan(input, reduce_axes, has_original, global_config().ve_half_access_width());
}

// W must be at least 2, since the rules divide by or align to W / 2. Split and Concat leave the
// shape alone when the pass treats them as no-ops, and operations not listed keep it as well.
BufferShape tail_shape(const VePassNode& node, const BufferShape& input, bool is_split_concat_noop,
                       bool is_buffering_split_concat_without_local_reduce, bool has_original, std::uint64_t W) {
  if (W < 2) panic("attempt to calculate the remainder with a divisor of zero");
  const VePassOp& op = node.pass_op;
  if (const auto* f = op.get_if<VePassOp::Filter>()) return filter_shape(*f, input);
  if (const auto* s = op.get_if<VePassOp::Split>())
    return is_split_concat_noop ? input : split_shape(s->mode, input, W);
  if (const auto* c = op.get_if<VePassOp::Concat>())
    return is_split_concat_noop ? input
                                : concat_shape(c->mode, input, W, is_buffering_split_concat_without_local_reduce);
  if (const auto* l = op.get_if<VePassOp::LocalReduce>()) {
    // A Snoop reduce leaves the layout as it is, so it returns before the limit of one operation
    // is checked.
    if (l->store_mode == StoreMode::Snoop) return input;
    if (l->ops.size() > 1) panic("not yet implemented");
    return local_reduce_plan(input, l->reduce_axes, has_original, W / 2).output_shape;
  }
  if (const auto* g = op.get_if<VePassOp::GlobalReduce>()) return global_reduce_shape(*g, input, W);
  return input;
}

BufferShape tail_shape(const VePassNode& node, const BufferShape& input, bool is_split_concat_noop,
                       bool is_buffering_split_concat_without_local_reduce, bool has_original) {
  return tail_shape(node, input, is_split_concat_noop, is_buffering_split_concat_without_local_reduce, has_original,
                    global_config().ve_max_access_width);
}

}  // namespace halcyte
