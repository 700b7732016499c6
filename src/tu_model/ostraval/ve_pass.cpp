/*
 * Runs the nodes of one vector-engine pass over a single input tensor and returns the resulting
 * tensor and, if asked for, the branch log. The free function calculate gathers the operands by
 * load id and hands them with the state to a VePassCalculator, which builds the valid mask if
 * there are original axes, then one branch code per buffer position, then applies the nodes in
 * order. Nodes share state: they rewrite state.input, and state.exec_ids decides which elements a
 * branch touches. An operand that reads the cache before it is written makes the calculator
 * snapshot its state and run on with zeros; the WriteCache node then fills the cache and sends
 * control back to the snapshot.
 */
#include "tu_model/ostraval/ve_pass.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_config/global.hpp"
#include "npu_ir/wire.hpp"
#include "npu_utils/permutation.hpp"
#include "tu_model/error.hpp"
#include "tu_model/lane_alu.hpp"
#include "tu_model/logical_layout.hpp"
#include "tu_model/ostraval/valid_count.hpp"
#include "tu_model/ostraval/ve_pass_rules.hpp"
#include "tu_model/ostraval/vector_engine.hpp"

namespace halcyte {

namespace {

// Bounds of the saturating adds below, which sum in 64 bits and clamp to this range.
constexpr std::int32_t PASS_I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t PASS_I32_MAX = std::numeric_limits<std::int32_t>::max();

// The same offsets, listed only when the layout is not row-major.
struct ElementWalk {
  // A dense walk needs only `first` and `count`: element k lies at first + k and `listed` stays
  // empty. Otherwise `listed` holds one offset per logical element.
  std::uint64_t first = 0, count = 0;
  bool dense = true;
  std::vector<std::uint64_t> listed;

  // No element visited twice: each axis steps past the reach of the axes
  // with smaller strides.
  static bool distinct(const ArrayLayout& layout) {
    // Axes of size 1 never step, so their strides are left out. Sizes {2, 4} with strides {4, 1}
    // sort to (1, 4), (4, 2): the reach goes 1, 4, 8 and the answer is true. With strides {2, 1}
    // the second axis steps 2 inside a reach of 4 and the answer is false.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> axes;  // stride, size
    for (std::size_t d = 0; d < layout.sizes.size(); ++d)
      if (layout.sizes[d] > 1) axes.emplace_back(layout.strides[d], layout.sizes[d]);
    std::sort(axes.begin(), axes.end());
    // Starting at 1 turns away a stride of 0, which would visit one slot repeatedly.
    std::uint64_t reach = 1;
    for (const auto& [stride, size] : axes) {
      // The test is sufficient but not necessary: sizes {2, 2} with strides {3, 2} give the
      // distinct offsets 0, 2, 3, 5 and still return false. Callers then only lose batching, not
      // correctness.
      if (stride < reach) return false;
      reach = stride * size;
    }
    return true;
  }

  // `layout` must already count in elements, not bytes; callers get it from checked_layout with
  // the element size. The dense case multiplies out the sizes and builds no list, and a layout
  // without axes counts as one element.
  explicit ElementWalk(const ArrayLayout& layout) : first(layout.offset), dense(row_major(layout)) {
    if (dense) {
      count = 1;
      for (const std::uint64_t s : layout.sizes) count = mul_or_panic(count, s);
    } else {
      listed = logical_offsets(layout);
      count = listed.size();
    }
  }
  // No bounds check: k must be below count.
  std::uint64_t operator[](std::size_t k) const { return dense ? first + k : listed[k]; }
};

// Whether a code meets the condition, each code value asked once, when it
// first turns up (a code no branch has stops there, as it always did).
class ConditionTable {
 public:
  // In the table -1 means not asked yet, 0 no and 1 yes. It has 256 entries, so each uint8 code
  // has its own slot.
  explicit ConditionTable(const VeValidIds& condition) : condition_(condition) { known_.fill(-1); }
  bool operator()(std::uint8_t code) {
    if (known_[code] < 0) known_[code] = branch_condition_matches(condition_, code) ? 1 : 0;
    return known_[code] != 0;
  }

 private:
  // Held by reference, so the condition must outlive the table.
  const VeValidIds& condition_;
  std::array<std::int8_t, 256> known_;
};

// Rows of stream elements the lane kernels take at a time.
constexpr std::size_t LANE_ROW = 1024;

// Later nodes choose between float and integer lanes by this answer, so a node that changes what
// the words mean must change element_type too.
bool is_float(const Tensor& t) { return t.element_type.kind() == ElementKind::Float32; }

// Writes through this view change the tensor itself. The view must be fetched again once the
// buffer has been replaced.
std::span<std::uint32_t> words_mut(Tensor& t) {
  if (t.buffer.size() % 4 != 0) panic("pass input buffer size is not a multiple of 4 bytes");
  return t.buffer.as_mut_slice<std::uint32_t>();
}
// Returns a copy, for steps that go on to replace the tensor while they still need its old words.
std::vector<std::uint32_t> words_of(const Tensor& t) {
  if (t.buffer.size() % 4 != 0) panic("pass input buffer size is not a multiple of 4 bytes");
  const std::span<const std::uint32_t> w = t.buffer.as_slice<std::uint32_t>();
  return {w.begin(), w.end()};
}

// The constant word of a Const operand.
std::uint32_t constant_word(const VeRhs::Const& c) {
  // Both kinds of constant travel as raw 32-bit words: the float 1.0 becomes 0x3F800000, and the
  // lane kernel turns it back into a float.
  return c.v.get_if<PoValue::PoI32>() != nullptr ? std::bit_cast<std::uint32_t>(c.v.get_if<PoValue::PoI32>()->v)
                                                 : std::bit_cast<std::uint32_t>(c.v.get_if<PoValue::PoF32>()->v);
}

// With a row-major input and row-major codes, an operand that is a constant
// (or none) needs no stream: `row(elements, constants, out)` runs over the
// selected elements row by row, a row whose elements are all selected in
// place. False, with nothing done, for other layouts and operands.
template <typename Row>
bool constant_rows(VePassState& state, const VeRhs* operand, const VeValidIds& condition, Row row) {
  // Without an operand the constants row is filled with 0, and `row` is expected to ignore it.
  std::uint32_t v = 0;
  if (operand != nullptr) {
    const auto* c = operand->get_if<VeRhs::Const>();
    if (c == nullptr) return false;
    v = constant_word(*c);
  }
  const ElementWalk elements(checked_layout(state.input, 4));
  const ElementWalk codes_at(checked_layout(state.exec_ids, 1));
  // The bail-out comes before the first write, so the caller can still take the operand_stream
  // path on an unchanged input.
  if (!elements.dense || !codes_at.dense) return false;
  const std::span<const std::uint8_t> codes = state.exec_ids.buffer.as_slice<std::uint8_t>();
  // Elements beyond the last code, or codes beyond the last element, take no part.
  const std::size_t n = std::min(elements.count, codes_at.count);
  // An empty walk counts as handled: true tells the caller that no stream is needed.
  if (n == 0) return true;
  ConditionTable selected(condition);
  std::span<std::uint32_t> words = words_mut(state.input);
  std::array<Lane, LANE_ROW> constants, lhs, out;
  std::array<std::uint32_t, LANE_ROW> picked;
  constants.fill(v);
  // With 2500 elements the rows are 1024, 1024 and 452 long. The constants are filled once for a
  // full row and each call takes a prefix of them.
  for (std::size_t start = 0; start < n; start += LANE_ROW) {
    const std::size_t len = std::min(LANE_ROW, n - start);
    // `picked` collects the selected positions relative to the row start, and m is how many there
    // are.
    std::size_t m = 0;
    for (std::size_t i = 0; i < len; ++i)
      if (selected(codes[codes_at.first + start + i])) picked[m++] = static_cast<std::uint32_t>(i);
    if (m == 0) continue;
    std::uint32_t* at = words.data() + elements.first + start;
    // Input and output are the same memory here, so `row` must work when its output aliases its
    // first argument.
    if (m == len) {
      const std::span<Lane> in_place(at, len);
      row(std::span<const Lane>(in_place), std::span<const Lane>(constants.data(), len), in_place);
      continue;
    }
    // A partly selected row is gathered, computed and scattered back. If only positions 1 and 3
    // are selected, lhs[0] and lhs[1] take at[1] and at[3], the results return there, and
    // positions 0 and 2 keep their words.
    for (std::size_t i = 0; i < m; ++i) lhs[i] = at[picked[i]];
    row(std::span<const Lane>(lhs.data(), m), std::span<const Lane>(constants.data(), m),
        std::span<Lane>(out.data(), m));
    for (std::size_t i = 0; i < m; ++i) at[picked[i]] = out[i];
  }
  return true;
}

Tensor new_tensor(TensorShape shape, ElementType type, Buffer buffer) {
  return Tensor::with_buffer(std::move(shape), std::move(type), std::move(buffer));
}

// Takes a copy, so the caller's vector stays as it was.
Buffer bytes_buffer(const std::vector<std::uint8_t>& bytes) {
  return Buffer::from_vec(std::vector<std::uint8_t>(bytes));
}

const BufferShape& buffer_shape_of(const Tensor& t) { return t.shape.as_buffer_shape(); }

// Both words are raw lane bits, and `is_float_lane` decides how they are read. `kind` matters only
// to the float path.
std::uint32_t combine_local(LocalReduceOp op, std::uint32_t acc, std::uint32_t x, bool is_float_lane,
                            ArchitectureKind kind) {
  if (is_float_lane)
    return std::bit_cast<std::uint32_t>(
        vector_reduce_f32(op, std::bit_cast<float>(acc), std::bit_cast<float>(x), kind));
  const auto a = std::bit_cast<std::int32_t>(acc), b = std::bit_cast<std::int32_t>(x);
  switch (op) {
    case LocalReduceOp::LocalReduceAddFxpSat:
      // The sum is formed in 64 bits because a 32-bit one could overflow before the clamp:
      // 2147483647 + 1 gives 2147483647.
      return std::bit_cast<std::uint32_t>(
          static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{a} + b, PASS_I32_MIN, PASS_I32_MAX)));
    case LocalReduceOp::LocalReduceMaxI: return std::bit_cast<std::uint32_t>(std::max(a, b));
    case LocalReduceOp::LocalReduceMinI: return std::bit_cast<std::uint32_t>(std::min(a, b));
    // Reached by an op that has no case above while the lanes hold integers.
    default: throw TuModelError("not supported for i32");
  }
}

// Unlike combine_local, the op alone chooses between integer and float; the element type is not
// consulted. Each op outside the four integer cases goes to global_reduce_f32.
std::uint32_t combine_global(GlobalReduceOp op, std::uint32_t acc, std::uint32_t x, ArchitectureKind kind) {
  const auto a = std::bit_cast<std::int32_t>(acc), b = std::bit_cast<std::int32_t>(x);
  switch (op) {
    // Plain fixed-point add wraps where the saturating one clamps: 2147483647 + 1 gives
    // -2147483648 here and 2147483647 in the next case.
    case GlobalReduceOp::GlobalReduceAddFxp: return std::bit_cast<std::uint32_t>(wrapping_add(a, b));
    case GlobalReduceOp::GlobalReduceAddFxpSat:
      return std::bit_cast<std::uint32_t>(
          static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{a} + b, PASS_I32_MIN, PASS_I32_MAX)));
    case GlobalReduceOp::GlobalReduceMaxI: return std::bit_cast<std::uint32_t>(std::max(a, b));
    case GlobalReduceOp::GlobalReduceMinI: return std::bit_cast<std::uint32_t>(std::min(a, b));
    default:
      return std::bit_cast<std::uint32_t>(
          global_reduce_f32(op, std::bit_cast<float>(acc), std::bit_cast<float>(x), kind));
  }
}

// Values laid out with `dims` (row-major) reduced over the axes flagged in
// `reduced`, each output folded from `identity` in index order.
// The number of kept values; throws when `count` values do not fill `dims`.
std::uint64_t reduced_volume(std::uint64_t count, const std::vector<std::uint64_t>& dims,
                             const std::vector<bool>& reduced) {
  // For dims {2, 3, 4} with the middle axis reduced, n is 24 and out_n is 8. Both products panic
  // on overflow rather than wrap.
  std::uint64_t n = 1, out_n = 1;
  for (std::size_t d = 0; d < dims.size(); ++d) {
    n = mul_or_panic(n, dims[d]);
    if (!reduced[d]) out_n = mul_or_panic(out_n, dims[d]);
  }
  // reduce_dims indexes its values by these dims without further checks, so a mismatch has to stop
  // here.
  if (n != count)
    throw TuModelError(fmt::format("ShapeError/IncompatibleShape: incompatible shapes ({} values for {})", count,
                                   fmt::join(dims, ", ")));
  return out_n;
}

// Each value is folded into the output slot given by its kept indices. With dims {2, 3, 4} and the
// middle axis reduced, the output strides are {4, 0, 1}, so the value at (1, 2, 3) goes to slot 4
// + 0 + 3 = 7. The fold keeps index order, which matters for rounding and saturating ops. `dims`
// must have at least one axis.
template <typename Combine>
std::vector<std::uint32_t> reduce_dims(const std::vector<std::uint32_t>& values, const std::vector<std::uint64_t>& dims,
                                       const std::vector<bool>& reduced, std::uint32_t identity, Combine combine) {
  std::vector<std::uint32_t> out(reduced_volume(values.size(), dims, reduced), identity);
  // With no values each kept slot is the identity. Past this line the dims multiply to a non-zero
  // count, so `inner` is at least 1 and the walk advances.
  if (values.empty()) return out;
  // Output strides, 0 along the reduced axes; the innermost axis is walked
  // in one loop, into a register when it is reduced.
  std::vector<std::uint64_t> step(dims.size(), 0);
  // Strides are built from the innermost axis outwards, and a reduced axis does not multiply s.
  for (std::uint64_t d = dims.size(), s = 1; d-- > 0;)
    if (!reduced[d]) {
      step[d] = s;
      s *= dims[d];
    }
  const std::size_t last = dims.size() - 1;
  const std::uint64_t inner = dims[last];
  std::vector<std::uint64_t> index(dims.size(), 0);
  std::uint64_t o = 0;
  for (std::uint64_t k = 0; k < values.size(); k += inner) {
    // A kept innermost axis has step 1, so 0 here can only mean that it is reduced.
    if (step[last] == 0) {
      std::uint32_t acc = out[o];
      for (std::uint64_t j = 0; j < inner; ++j) acc = combine(acc, values[k + j]);
      out[o] = acc;
    } else {
      for (std::uint64_t j = 0; j < inner; ++j) out[o + j] = combine(out[o + j], values[k + j]);
    }
    // Counts the outer axes up like an odometer. When an axis reaches its size, its whole
    // contribution to `o` is taken back, its index returns to 0 and the next outer axis steps.
    // With output strides {4, 0, 1} and a middle size of 3, `o` is 0 for three rows and then 4.
    for (std::size_t d = last; d-- > 0;) {
      o += step[d];
      if (++index[d] < dims[d]) break;
      o -= step[d] * dims[d];
      index[d] = 0;
    }
  }
  return out;
}

// `n` is used only when there is no mask: all n positions then count as valid. With a mask the
// result is as long as its buffer, which is why callers that know a mask exists pass 0.
std::vector<std::uint8_t> mask_bytes(const std::optional<Tensor>& mask, std::uint64_t n) {
  if (!mask) return std::vector<std::uint8_t>(n, 1);
  const std::span<const std::byte> b = mask->buffer.as_bytes();
  std::vector<std::uint8_t> out(b.size());
  if (!out.empty()) std::memcpy(out.data(), b.data(), b.size());
  return out;
}

// Reduced values as a tensor of `shape`: a full buffer as it stands, the
// logical elements placed through the layout (slots zero).
template <typename T>
Tensor reduced_tensor(const BufferShape& shape, const ElementType& type, std::vector<T> values) {
  // When the values fill the buffer exactly, it is adopted without looking at the layout. A shape
  // with padding has more slots than values and takes the path below.
  if (values.size() == shape.storage_volume()) return new_tensor(shape, type, Buffer::from_vec(std::move(values)));
  Tensor t(shape, type);
  t.buffer = Buffer::from_vec(std::vector<T>(shape.storage_volume(), T{}));
  // Offsets are in units of T, not bytes, so they index `out` directly.
  const std::vector<std::uint64_t> at = element_offsets(t, sizeof(T));
  // Checked before the write loop, which has no bounds test of its own.
  if (at.size() != values.size())
    throw TuModelError(
        fmt::format("ShapeError/IncompatibleShape: {} reduced values do not fit {}", values.size(), display(shape)));
  std::span<T> out = t.buffer.as_mut_slice<T>();
  for (std::size_t i = 0; i < at.size(); ++i) out[at[i]] = values[i];
  t.validate();
  return t;
}

// Searches in list order and returns the first match by reference, valid only while the list is
// left alone.
const Tensor& rhs_tensor(const VeRhsTensors& tensors, const VeLoadId& id) {
  for (const auto& [key, t] : tensors)
    if (key == id) return t;
  throw TuModelError("no element exists for " + wire_debug(id));
}

}  // namespace

// Callable only on an rvalue: the state is consumed and handed back, so calls can be chained as
// calculate does with with_branch_log and with_input.
VePassState VePassState::with_input(Tensor tensor) && {
  input = std::move(tensor);
  return std::move(*this);
}

VePassState VePassState::with_branch_log(std::optional<Tensor> tensor) && {
  branch_log = std::move(tensor);
  return std::move(*this);
}

// Checks the configuration before taking over the state. The cache's shape and element type must
// come together or not at all, and the write filter is kept only when they are present.
VePassCalculator VePassCalculator::create(VePassState state, VeRhsTensors rhs_tensors, bool is_split_concat_noop,
                                          bool is_buffering_split_concat_without_local_reduce,
                                          std::optional<BufferShape> cache_shape,
                                          std::optional<ElementType> cache_element_type,
                                          std::optional<std::uint64_t> cache_write_filter) {
  VePassCalculator c;
  if (cache_shape && cache_element_type)
    c.cache_spec = CacheSpec{std::move(*cache_element_type), std::move(*cache_shape), cache_write_filter};
  else if (cache_shape || cache_element_type)
    throw TuModelError("both cache shape and cache element type should be set");
  const std::optional<std::uint64_t> a = state.input.shape.alignment();
  if (!a) panic("called `Option::unwrap()` on a `None` value");
  const std::uint64_t w = global_config().ve_max_access_width;
  if (w == 0) panic("attempt to calculate the remainder with a divisor of zero");
  // With a width of 32, for instance, an alignment of 64 passes and one of 48 throws.
  if (*a % w != 0)
    throw TuModelError(
        fmt::format("it is not yet supported for input shape({}) not aligned to vector engine data width({})",
                    display(state.input.shape), w));
  c.state = std::move(state);
  c.rhs_tensors = std::move(rhs_tensors);
  c.is_split_concat_noop = is_split_concat_noop;
  c.is_buffering_split_concat_without_local_reduce = is_buffering_split_concat_without_local_reduce;
  return c;
}

// Works in two stages. The gen stage yields codes from the log or the declarations, or leaves them
// all 0; the aug stage, if it applies, then replaces the entire code buffer. The branch log is
// still consumed and size-checked when its codes are replaced.
void VePassCalculator::generate_branches(const GenBranch& gen_branch, const AugBranch& aug_branch) {
  const Tensor& input = state.input;
  const std::uint64_t n = input.shape.storage_volume();
  const ElementType decoded = ElementType::new_i4_decoded(0, 1.0);
  // Codes one byte each; a branch log stays packed until decoded below.
  Tensor t = new_tensor(input.shape, decoded, Buffer::from_vec(std::vector<std::uint8_t>(n, 0)));
  if (gen_branch.is<GenBranch::WithLog>()) {
    // The log is moved out of the state, so it can be used only once.
    std::optional<Tensor> log = std::exchange(state.branch_log, std::nullopt);
    if (!log) throw TuModelError("branch log should exist in `GenBranch::WithLog` mode");
    // Compared before decoding, while both volumes are still taken from the shapes.
    const std::uint64_t lv = log->shape.storage_volume();
    if (lv != n)
      throw TuModelError(fmt::format("exec_ids.shape.volume() ({}) != branch_log.shape.volume() ({})", n, lv));
    t = std::move(*log).decode_int4();
  } else if (const auto* decls = gen_branch.get_if<GenBranch::WithBranchDecls>()) {
    // One code per buffer word, padding included, so a code's index is the index of its word.
    const std::vector<std::uint32_t> words = words_of(input);
    const ArchitectureKind kind = global_config().architecture_kind();
    const bool f = is_float(input);
    std::vector<std::uint8_t> codes(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      // The same 32 bits become a float or an integer value for the declarations to compare,
      // depending on the input's element type.
      const PoValue v = f ? PoValue(PoValue::PoF32{std::bit_cast<float>(words[i])})
                          : PoValue(PoValue::PoI32{std::bit_cast<std::int32_t>(words[i])});
      codes[i] = branch_code(decls->branch_decls, v, kind);
    }
    t.buffer = bytes_buffer(codes);
    t.validate();
  }
  if (aug_branch.is<AugBranch::WithValid>()) {
    // Without a mask every position keeps BRANCH_CODE_NONE; with one, a byte of 1 gives
    // BRANCH_CODE_VALID and any other byte gives none.
    std::vector<std::uint8_t> codes(n, BRANCH_CODE_NONE);
    if (state.valid_count_mask) {
      codes = mask_bytes(state.valid_count_mask, 0);
      for (std::uint8_t& c : codes) c = c == 1 ? BRANCH_CODE_VALID : BRANCH_CODE_NONE;
    }
    t.buffer = bytes_buffer(codes);
    t.validate();
  } else if (const auto* count = aug_branch.get_if<AugBranch::WithCount>()) {
    const std::uint64_t g = count->group_size;
    const std::uint64_t v = buffer_shape_of(input).slice_volume();
    if (g == 0) panic("attempt to calculate the remainder with a divisor of zero");
    // A slice must hold whole none/valid pairs, so that the pattern starts afresh at each slice.
    if (v % (2 * g) != 0) panic("invalid group size");
    // k is the number of such pairs over all slices. With g = 2, a slice volume of 8 and, say, 2
    // slices, k is 16 / 4 = 4, giving 16 codes: none, none, valid, valid, four times over.
    const std::uint64_t k = mul_or_panic<std::uint64_t>(v, global_config().num_slices) / (2 * g);
    std::vector<std::uint8_t> codes;
    codes.reserve(k * 2 * g);
    for (std::uint64_t i = 0; i < k; ++i) {
      codes.insert(codes.end(), g, BRANCH_CODE_NONE);
      codes.insert(codes.end(), g, BRANCH_CODE_VALID);
    }
    t.set_buffer(bytes_buffer(codes));
  }
  const std::uint64_t tv = t.shape.storage_volume();
  // Last guard that codes and input positions still match one to one.
  if (n != tv) throw TuModelError(fmt::format("invalid input length({}) != {}", n, tv));
  state.exec_ids = std::move(t).decode_int4();
}

// The order is fixed: the mask must exist before the codes, because AugBranch::WithValid reads it,
// and the codes before the first node.
void VePassCalculator::calculate(const GenBranch& gen_branch, const AugBranch& aug_branch,
                                 const std::optional<TaggedShape>& original_shape, std::span<const VePassNode> nodes) {
  if (original_shape) {
    const std::optional<BufferShape> p = state.input.shape.to_projection_shape();
    if (!p) throw TuModelError("it should be converted into buffer shape");
    const std::vector<bool> bits = valid_count_bitmap(valid_count_axes(generate_valid_counts(*p, *original_shape)));
    // One byte of 0 or 1 per buffer position, in memory order, so the mask can be indexed just
    // like the input.
    std::vector<std::uint8_t> bytes(bits.begin(), bits.end());
    state.valid_count_mask = new_tensor(*p, ElementType(ElementKind::Bool), bytes_buffer(bytes));
  }
  generate_branches(gen_branch, aug_branch);
  // A restart replaces the entire state, pc included. If node 1 reads the cache and node 4 writes
  // it, the nodes run 0, 1, 2, 3, 4, then 1, 2, 3, 4 again, then 5. The restored state has its
  // cache set, so the second round does not snapshot.
  while (state.pc < nodes.size()) {
    NodeOutcome outcome = calculate_nodes(nodes[state.pc]);
    if (outcome.restart)
      state = std::move(*outcome.restart);
    else
      ++state.pc;
  }
  // The nodes need one code per byte; packing waits until the last of them has run.
  state.exec_ids = Tensor(state.exec_ids).encode_int4();
}

// Yields the operand's words in logical order, whatever its memory layout. Constants do not come
// here: operand_stream answers them itself.
std::vector<std::uint32_t> VePassCalculator::operand_source(const VeRhs& operand) {
  if (operand.is<VeRhs::Cached>()) {
    // The cache must be set; operand_stream deals with an empty one before calling.
    const Tensor& cache = *state.cache;
    const std::vector<std::uint64_t> at = element_offsets(cache, 4);
    const std::span<const std::uint32_t> w = cache.buffer.as_slice<std::uint32_t>();
    std::vector<std::uint32_t> out(at.size());
    for (std::size_t i = 0; i < at.size(); ++i) out[i] = w[at[i]];
    return out;
  }
  const auto& load = *operand.get_if<VeRhs::Load>();
  // A copy, because the steps below reshape, slice and permute it, while another node may load the
  // same id with other settings. Their order matters: slices name axes of the reshaped operand,
  // and the permutation applies to what slicing leaves.
  Tensor t = rhs_tensor(rhs_tensors, load.id);
  if (load.reshape_as) {
    const std::optional<std::uint64_t> a = t.shape.aligned_volume();
    if (!a) panic("called `Option::unwrap()` on a `None` value");
    const BufferShape& target = *load.reshape_as;
    // Both the volume per slice and the total must stay the same, so a reshape can regroup axes
    // within a slice but cannot move data between slices.
    if (target.slice_volume() != *a || target.storage_volume() != t.shape.storage_volume())
      throw TuModelError(fmt::format("reshaping a load operand of {} to {} that changes its slice is not supported",
                                     display(t.shape), display(target)));
    t.reshape(target);
  }
  if (!load.slices.empty()) {
    // All tags are turned into positions first, because `b` refers to the shape that t.slice is
    // about to change.
    std::vector<SliceSpec> specs;
    const BufferShape& b = buffer_shape_of(t);
    for (const VeSlice& s : load.slices) {
      const std::optional<std::uint64_t> pos = b.position_of_tag(s.axis);
      if (!pos) panic(fmt::format("load operand has no axis {}", wire_debug(s.axis)));
      specs.push_back(SliceSpec{AxisIndex::from_usize(*pos), s.offset, s.size, 1});
    }
    t.slice(specs);
  }
  if (t.shape.is<BufferShape>() && state.input.shape.is<BufferShape>()) {
    const BufferShape& tb = buffer_shape_of(t);
    const BufferShape& ib = buffer_shape_of(state.input);
    // Lists the tags of both shapes, partitioning axes first and slice axes after them, to bring
    // the operand into the input's axis order. Operand axes {P, A, B} against input axes {P, B, A}
    // would swap the last two.
    std::vector<AxisTag> from, to;
    for (const AxisTagSize& x : tb.partitioning_shape) from.push_back(x.tag);
    for (const AxisTagSize& x : ib.partitioning_shape) to.push_back(x.tag);
    // At least one slice axis must be shared; operands with nothing in common are paired purely by
    // position.
    bool shared = false;
    for (const AxisTagSize* x : tb.slice_axes()) {
      from.push_back(x->tag);
      for (const AxisTagSize* y : ib.slice_axes()) shared = shared || x->tag == y->tag;
    }
    for (const AxisTagSize* y : ib.slice_axes()) to.push_back(y->tag);
    if (shared && from.size() == to.size()) {
      Permutation p;
      try {
        p = permutation_between(from, to);
      } catch (const PermutationError&) {
        p.clear();  // no permutation: the operand keeps its order
      }
      bool identity = true;
      for (std::size_t i = 0; i < p.size(); ++i) identity = identity && p[i] == i;
      // Skipped when the order already agrees or no permutation was found.
      if (!p.empty() && !identity) t.permute(p);
    }
  }
  if (!load.tiles.empty()) throw TuModelError("tiled load operands are not supported by the pass calculator yet");
  // Offsets are taken only now, from the final layout, so they reflect the reshape, slices and
  // permutation.
  const std::vector<std::uint64_t> at = element_offsets(t, 4);
  const std::span<const std::uint32_t> w = t.buffer.as_slice<std::uint32_t>();
  std::vector<std::uint32_t> out(at.size());
  for (std::size_t i = 0; i < at.size(); ++i) out[i] = w[at[i]];
  return out;
}

// Pairs the selected input elements with operand words: elements[i] is a word offset into the
// input and words[i] the operand for it, and both lists have the same length. Everything is
// collected before the caller writes, so the operand words do not change as results are stored.
VePassCalculator::OperandStream VePassCalculator::operand_stream(const VeRhs& operand, const VeValidIds& condition) {
  const ElementWalk elements(checked_layout(state.input, 4));
  const ElementWalk codes_at(checked_layout(state.exec_ids, 1));
  const std::span<const std::uint8_t> codes = state.exec_ids.buffer.as_slice<std::uint8_t>();
  const std::size_t n = std::min(elements.count, codes_at.count);
  ConditionTable selected(condition);
  OperandStream out;
  // Tells the caller whether it may handle many elements at once; false means that two entries
  // might share one slot.
  out.distinct = elements.dense || ElementWalk::distinct(checked_layout(state.input, 4));
  // The selected elements in order.
  const auto select = [&] {
    out.elements.reserve(n);
    for (std::size_t k = 0; k < n; ++k)
      if (selected(codes[codes_at[k]])) out.elements.push_back(elements[k]);
  };
  if (const auto* c = operand.get_if<VeRhs::Const>()) {
    select();
    // Repeats the constant once per selected element, so callers treat it like any other operand.
    out.words.assign(out.elements.size(), constant_word(*c));
    return out;
  }
  const auto* cached = operand.get_if<VeRhs::Cached>();
  // The cache is read before any WriteCache has run. The state is saved as it stands, with pc on
  // the current node, and the operand reads as zeros so that the nodes can run on until
  // WriteCache. The restart discards what they computed from those zeros.
  if (cached != nullptr && !state.cache) {
    // `cache` is left unset in the snapshot; write_cache fills it in before handing the snapshot
    // back.
    VePassState snapshot;
    snapshot.input = state.input;
    snapshot.exec_ids = state.exec_ids;
    snapshot.valid_count_mask = state.valid_count_mask;
    snapshot.branch_log = state.branch_log;
    snapshot.pc = state.pc;
    saved_state = std::move(snapshot);
    select();
    out.words.assign(out.elements.size(), 0);
    return out;
  }
  const std::vector<std::uint32_t> source = operand_source(operand);
  if (cached == nullptr || !cached->write_cache_filter.has_value()) {
    // Element k pairs with word k while the source lasts.
    const std::size_t limit = std::min(n, source.size());
    for (std::size_t k = 0; k < limit; ++k)
      if (selected(codes[codes_at[k]])) {
        out.elements.push_back(elements[k]);
        out.words.push_back(source[k]);
      }
    return out;
  }
  // Compacted: the source's words in order to the selected elements, until
  // it runs out.
  for (std::size_t k = 0; k < n; ++k) {
    // Unselected elements use up no source word: if k = 0, 2 and 3 are selected, they take words
    // 0, 1 and 2. This matches how write_cache packs the cache under a filter.
    if (!selected(codes[codes_at[k]])) continue;
    if (out.words.size() >= source.size()) break;
    out.elements.push_back(elements[k]);
    out.words.push_back(source[out.words.size()]);
  }
  return out;
}

// Returns an empty outcome, meaning go on to the next node, except when write_cache asks for a
// restart. Branches of a node run one after another on the same buffer, so a later branch sees the
// results of an earlier one if both select an element.
NodeOutcome VePassCalculator::calculate_nodes(const VePassNode& node) {
  const VePassOp& op = node.pass_op;
  const ArchitectureKind kind = global_config().architecture_kind();
  if (const auto* t = op.get_if<VePassOp::Ternary>()) {
    if (t->position.size() != 3) throw TuModelError(fmt::format("position.len({}) == 3", t->position.size()));
    // Each entry gives the sources of a0, a1 and a2 in a0 * a1 + a2, where 0 is the element, 1 the
    // operand and 2 the constant operand2. Thus {0, 2, 1} is element * constant + operand, and {1,
    // 2, 0} is operand * constant + element.
    static constexpr std::uint64_t ACCEPTED[][3] = {{0, 0, 2}, {0, 1, 2}, {0, 2, 1}, {0, 2, 0},
                                                    {1, 0, 2}, {1, 1, 2}, {1, 2, 0}};
    const bool ok = std::any_of(std::begin(ACCEPTED), std::end(ACCEPTED), [&](const std::uint64_t(&p)[3]) {
      return p[0] == t->position[0] && p[1] == t->position[1] && p[2] == t->position[2];
    });
    for (const VePassBranch& b : node.branches) {
      if (!b.operand || !b.operand2) panic("called `Option::unwrap()` on a `None` value");
      const auto* c = b.operand2->get_if<PoValue::PoF32>();
      if (c == nullptr) panic("internal error: entered unreachable code: not f32");
      // Must come before src is indexed, since it is what keeps the three positions within 0 to 2.
      if (!ok) throw TuModelError(fmt::format("invalid position [{}]", fmt::join(t->position, ", ")));
      const OperandStream stream = operand_stream(*b.operand, b.valid_branch_ids);
      std::span<std::uint32_t> words = words_mut(state.input);
      // Goes one element at a time, so a slot that occurs twice builds on its first result.
      for (std::size_t k = 0; k < stream.elements.size(); ++k) {
        const std::uint64_t at = stream.elements[k];
        const float src[3] = {std::bit_cast<float>(words[at]), std::bit_cast<float>(stream.words[k]), c->v};
        // The arguments are normalised before the operation and the result after it. std::fma
        // rounds once, so a separate multiply and add could give different bits.
        const float a0 = normalize_npu_f32(src[t->position[0]], kind);
        const float a1 = normalize_npu_f32(src[t->position[1]], kind);
        const float a2 = normalize_npu_f32(src[t->position[2]], kind);
        words[at] = std::bit_cast<std::uint32_t>(normalize_npu_f32(std::fma(a0, a1, a2), kind));
      }
    }
    return {};
  }
  if (const auto* bin = op.get_if<VePassOp::Binary>()) {
    if (bin->position.size() != 2) throw TuModelError(fmt::format("position.len({}) == 2", bin->position.size()));
    for (const VePassBranch& b : node.branches) {
      if (!b.operand) panic("called `Option::unwrap()` on a `None` value");
      // Position 0 is the element and 1 the operand. {1, 0} puts the operand first, which matters
      // for ops that do not commute, and {0, 0} uses the element twice.
      if (bin->position[0] > 1 || bin->position[1] > 1)
        throw TuModelError(fmt::format("invalid position [{}]", fmt::join(bin->position, ", ")));
      const bool f = is_float(state.input);
      const auto apply = [&](std::span<const Lane> element, std::span<const Lane> operand, std::span<Lane> out) {
        const std::span<const Lane> src[2] = {element, operand};
        if (f)
          vector_alu_f32_lanes(bin->op, src[bin->position[0]], src[bin->position[1]], out, kind);
        else
          vector_alu_i32_lanes(bin->op, src[bin->position[0]], src[bin->position[1]], out);
      };
      // Tried first because it needs no element list. On false nothing has been written, and the
      // general path below does the work.
      if (constant_rows(state, &*b.operand, b.valid_branch_ids, apply)) continue;
      const OperandStream stream = operand_stream(*b.operand, b.valid_branch_ids);
      std::span<std::uint32_t> words = words_mut(state.input);
      std::array<Lane, LANE_ROW> lhs, result;
      // If two selected elements may share a slot, rows shrink to one element. In a longer row
      // both would read the old word and the last write would win; one at a time, the second
      // starts from the first's result.
      const std::size_t row = stream.distinct ? LANE_ROW : 1;
      for (std::size_t start = 0; start < stream.elements.size(); start += row) {
        const std::size_t len = std::min(row, stream.elements.size() - start);
        const std::span<const std::uint64_t> at(stream.elements.data() + start, len);
        for (std::size_t i = 0; i < len; ++i) lhs[i] = words[at[i]];
        apply(std::span<const Lane>(lhs.data(), len), std::span<const Lane>(stream.words.data() + start, len),
              std::span<Lane>(result.data(), len));
        for (std::size_t i = 0; i < len; ++i) words[at[i]] = result[i];
      }
    }
    return {};
  }
  if (const auto* u = op.get_if<VePassOp::Unary>()) {
    for (const VePassBranch& b : node.branches) {
      // With an operand the operand's word is the argument, else the element.
      const bool operand = b.operand.has_value();
      const auto apply = [&](std::span<const Lane> element, std::span<const Lane> constant, std::span<Lane> out) {
        vector_unary_f32_lanes(u->op, operand ? constant : element, out, kind);
      };
      // A null operand tells constant_rows that only the elements matter; apply then ignores the
      // constants.
      if (constant_rows(state, operand ? &*b.operand : nullptr, b.valid_branch_ids, apply)) continue;
      // With no operand, the constant 0 stands in merely to obtain the selected elements; its
      // words are not read.
      const OperandStream stream =
          operand_stream(b.operand ? *b.operand : VeRhs(VeRhs::Const{PoValue::PoI32{0}}), b.valid_branch_ids);
      std::span<std::uint32_t> words = words_mut(state.input);
      std::array<Lane, LANE_ROW> row;
      const std::size_t step = stream.distinct ? LANE_ROW : 1;
      for (std::size_t start = 0; start < stream.elements.size(); start += step) {
        const std::size_t len = std::min(step, stream.elements.size() - start);
        const std::span<const std::uint64_t> at(stream.elements.data() + start, len);
        if (b.operand)
          std::copy_n(stream.words.data() + start, len, row.data());
        else
          for (std::size_t i = 0; i < len; ++i) row[i] = words[at[i]];
        const std::span<Lane> lanes(row.data(), len);
        // Runs in place: `row` holds the arguments before the call and the results after it.
        vector_unary_f32_lanes(u->op, lanes, lanes, kind);
        for (std::size_t i = 0; i < len; ++i) words[at[i]] = row[i];
      }
    }
    return {};
  }
  if (op.is<VePassOp::WriteCache>()) return write_cache();
  if (const auto* c = op.get_if<VePassOp::FxpToFp>()) {
    // Conversions apply to each logical element and ignore branch codes, since the element type
    // covers the entire tensor.
    const std::vector<std::uint64_t> at = element_offsets(state.input, 4);
    std::span<std::uint32_t> words = words_mut(state.input);
    for (const std::uint64_t i : at)
      words[i] = std::bit_cast<std::uint32_t>(fxp_to_fp(std::bit_cast<std::int32_t>(words[i]), c->int_width, kind));
    // Later nodes take the float lanes from here on.
    state.input.element_type = ElementType(ElementKind::Float32);
    return {};
  }
  if (const auto* c = op.get_if<VePassOp::FpToFxp>()) {
    const std::vector<std::uint64_t> at = element_offsets(state.input, 4);
    std::span<std::uint32_t> words = words_mut(state.input);
    for (const std::uint64_t i : at)
      words[i] = std::bit_cast<std::uint32_t>(fp_to_fxp(c->int_width, std::bit_cast<float>(words[i])));
    state.input.element_type = ElementType::new_i32(1.0);
    return {};
  }
  if (op.is<VePassOp::FxpAsFp>()) {
    // Only the type changes and the bits stay: the integer 1065353216 now reads as 1.0.
    state.input.element_type = ElementType(ElementKind::Float32);
    return {};
  }
  if (op.is<VePassOp::FpAsFxp>()) {
    state.input.element_type = ElementType::new_i32(1.0);
    return {};
  }
  if (const auto* f = op.get_if<VePassOp::Filter>()) {
    filter(node, *f);
    return {};
  }
  // Nothing to compute; calculate looks at the last node to choose the output's buffer type.
  if (op.is<VePassOp::WriteVrf>()) return {};
  const auto* split = op.get_if<VePassOp::Split>();
  const auto* concat = op.get_if<VePassOp::Concat>();
  if (split != nullptr || concat != nullptr) {
    const SplitConcatMode mode = split != nullptr ? split->mode : concat->mode;
    // Skipped nodes leave the input, its shape and the mask untouched.
    if (is_split_concat_noop || mode != SplitConcatMode::Bypass) return {};
    // The input is laid out anew inside this call. What remains is to bring the mask to the same
    // shape, which is needed only if the shape really changed.
    const std::optional<BufferShape> s = apply_tail_shape(node);
    if (s && state.valid_count_mask) {
      const std::uint64_t W = global_config().ve_max_access_width;
      if (W < 2) panic("attempt to divide by zero");
      const std::vector<std::uint8_t> m = mask_bytes(state.valid_count_mask, 0);
      // Split reads rows of W mask bytes and keeps the first half of each. Concat reads rows of W
      // / 2 and follows each with W / 2 zeros. With W = 8, split turns 16 bytes into bytes 0-3 and
      // 8-11, while concat turns 8 bytes into 0-3, four zeros, 4-7, four zeros.
      const std::uint64_t row = split != nullptr ? W : W / 2;
      if (m.size() % row != 0)
        throw TuModelError(
            fmt::format("ShapeError/IncompatibleShape: incompatible shapes ({} bytes in rows of {})", m.size(), row));
      std::vector<std::uint8_t> out;
      for (std::size_t r = 0; r < m.size(); r += row) {
        if (split != nullptr) {
          out.insert(out.end(), m.begin() + static_cast<std::ptrdiff_t>(r),
                     m.begin() + static_cast<std::ptrdiff_t>(r + W / 2));
        } else {
          out.insert(out.end(), m.begin() + static_cast<std::ptrdiff_t>(r),
                     m.begin() + static_cast<std::ptrdiff_t>(r + row));
          out.insert(out.end(), W / 2, 0);
        }
      }
      // The mask takes the input's new shape, so the two can again be indexed alike.
      state.valid_count_mask->shape = *s;
      state.valid_count_mask->set_buffer(bytes_buffer(out));
    }
    return {};
  }
  if (const auto* l = op.get_if<VePassOp::LocalReduce>()) {
    local_reduce(*l);
    return {};
  }
  if (const auto* g = op.get_if<VePassOp::GlobalReduce>()) {
    global_reduce(node, *g);
    return {};
  }
  panic("internal error: entered unreachable code");
}

// Builds the cache from the current input, then either stores it and goes on or, if a snapshot is
// waiting, restarts from there.
NodeOutcome VePassCalculator::write_cache() {
  Tensor cache;
  if (cache_spec && cache_spec->write_filter) {
    const VeValidIds group = VeValidIds::ValidGroup{GroupId{*cache_spec->write_filter}};
    // The constant operand serves only to obtain the offsets of the group's elements.
    const OperandStream stream = operand_stream(VeRhs::Const{PoValue::PoI32{0}}, group);
    const std::span<const std::uint32_t> words = state.input.buffer.as_slice<std::uint32_t>();
    Tensor c(cache_spec->shape, ElementType::new_i32(1.0));
    c.buffer = Buffer::from_vec(std::vector<std::uint32_t>(cache_spec->shape.storage_volume(), 0));
    const std::vector<std::uint64_t> at = element_offsets(c, 4);
    // The group must fill the cache shape exactly; neither spare slots nor leftover words are
    // accepted.
    if (at.size() != stream.elements.size())
      throw TuModelError(fmt::format("ShapeError/IncompatibleShape: incompatible shapes ({} cached words for {})",
                                     stream.elements.size(), display(cache_spec->shape)));
    std::span<std::uint32_t> out = c.buffer.as_mut_slice<std::uint32_t>();
    // Packs the selected words in order: if the group holds elements 1 and 3, they become cache
    // elements 0 and 1.
    for (std::size_t i = 0; i < at.size(); ++i) out[at[i]] = words[stream.elements[i]];
    c.element_type = cache_spec->element_type;
    cache = std::move(c);
  } else {
    // Without a filter the cache is the input as it stands, with its own shape and type;
    // cache_spec is not applied.
    cache = state.input;
  }
  // Taking the snapshot out also clears it, so when the rerun reaches this node again it stores
  // the cache and moves on instead of looping.
  std::optional<VePassState> saved = std::exchange(saved_state, std::nullopt);
  if (!saved) {
    state.cache = std::move(cache);
    return {};
  }
  saved->cache = std::move(cache);
  return {std::move(saved)};
}

// Moves the kept words of each slice to its front. From {a, b, c, d} with b and d kept, the slice
// becomes {b, d, 0, 0}, or just {b, d} when f.reduce is set.
void VePassCalculator::filter(const VePassNode& node, const VePassOp::Filter& f) {
  if (node.branches.size() != 1) panic("filter layer should have single branch");
  const VeValidIds& cond = node.branches[0].valid_branch_ids;
  // Copied, because state.input is replaced at the end while this shape is still needed for the
  // tail shape.
  const BufferShape b = buffer_shape_of(state.input);
  const std::uint64_t r = b.slice_volume();
  if (r == 0) panic("chunk size must be non-zero");
  const std::uint64_t W = global_config().ve_max_access_width;
  const std::vector<std::uint32_t> words = words_of(state.input);
  const std::span<const std::uint8_t> codes = state.exec_ids.buffer.as_slice<std::uint8_t>();
  const auto* bitmap = cond.get_if<VeValidIds::ValidBitmap>();
  std::vector<std::uint32_t> out;
  for (std::size_t start = 0; start < words.size(); start += r) {
    const std::size_t end = std::min<std::size_t>(start + r, words.size());
    std::size_t kept = 0;
    for (std::size_t i = start; i < end && i < codes.size(); ++i) {
      bool keep;
      if (bitmap != nullptr) {
        if (W == 0) panic("attempt to calculate the remainder with a divisor of zero");
        // A bitmap selects by position within each group of W words, counted from the slice start,
        // and does not look at the codes: 5, binary 101, keeps positions 0 and 2. Position 8 and
        // above has no bit and panics.
        const std::uint64_t bit = (i - start) % W;
        if (bit > 7) panic("filter bitmap index above 7");
        keep = ((bitmap->bitmap >> bit) & 1U) != 0;
      } else {
        keep = branch_condition_matches(cond, codes[i]);
      }
      if (keep) {
        out.push_back(words[i]);
        ++kept;
      }
    }
    // Zeros bring each slice back to r words, so the next slice starts at its usual offset. With
    // reduce, the kept words of all slices follow each other directly.
    if (!f.reduce) out.insert(out.end(), r - kept, 0);
  }
  const BufferShape t = tail_shape(node, b, is_split_concat_noop, is_buffering_split_concat_without_local_reduce,
                                   state.valid_count_mask.has_value());
  state.input = new_tensor(t, state.input.element_type, Buffer::from_vec(std::move(out)));
}

// Reduces axes within each slice in up to two stages. If the innermost axis is reduced, the lane
// kernel first works through runs of half the access width; reduce_dims then folds all axes that
// the plan flags. The valid mask goes through matching steps so that it ends in the same shape.
void VePassCalculator::local_reduce(const VePassOp::LocalReduce& reduce) {
  if (reduce.store && reduce.ops.size() >= 2) panic("not yet implemented");
  if (reduce.ops.empty()) panic("called `Option::unwrap()` on a `None` value");
  const LocalReduceOp op = reduce.ops[0];
  const Config& config = global_config();
  const ArchitectureKind kind = config.architecture_kind();
  const BufferShape b = buffer_shape_of(state.input);
  const bool has_mask = state.valid_count_mask.has_value();
  const LocalReducePlan plan = local_reduce_plan(b, reduce.reduce_axes, has_mask);
  const std::uint64_t n = b.storage_volume();
  std::vector<std::uint32_t> values = words_of(state.input);
  std::vector<std::uint8_t> mask = mask_bytes(state.valid_count_mask, n);
  const std::uint32_t id = local_reduce_identity(op);
  const std::uint64_t w2 = config.ve_half_access_width();
  const bool f = is_float(state.input);
  if (plan.entries.empty()) panic("called `Option::unwrap()` on a `None` value");
  // Entries pair an axis size with whether it is reduced; the last one is the innermost.
  const bool last_reduced = plan.entries.back().second;
  if (last_reduced) {
    if (w2 == 0 || plan.entries.back().first % w2 != 0) panic("assertion failed: last_size % ve_fp_reduce_width == 0");
    // The loop below indexes both vectors up to n without further checks.
    if (values.size() < n || mask.size() < n) throw TuModelError("pass input is shorter than its shape");
    std::vector<Lane> run(w2), r;
    // All lanes are passed as valid because invalid ones have already been replaced by the
    // identity.
    const std::vector<std::uint8_t> valid(w2, 1);
    for (std::uint64_t start = 0; start < n; start += w2) {
      const std::uint64_t len = std::min<std::uint64_t>(w2, n - start);
      for (std::uint64_t i = 0; i < len; ++i) run[i] = mask[start + i] != 0 ? values[start + i] : id;
      alu_or_stop([&] {
        local_reduce_lanes(op, std::span<const Lane>(run).first(len), std::span(valid).first(len), id, w2, f, w2, kind,
                           r);
      });
      // The kernel's output goes back over the run it came from. reduce_dims passes over all these
      // lanes again, so whatever is written here enters the final result.
      for (std::uint64_t i = 0; i < len && i < r.size(); ++i) values[start + i] = r[i];
      if (!has_mask) continue;
      // The run's mask is replaced: its first lane is marked valid and the others are cleared,
      // whatever they held before.
      for (std::uint64_t i = 0; i < len; ++i) mask[start + i] = 0;
      mask[start] = 1;
    }
  }
  // The leading axis is the slices and is never reduced, so results of different slices do not
  // mix.
  std::vector<std::uint64_t> dims = {config.num_slices};
  std::vector<bool> reduced = {false};
  for (std::size_t e = 0; e < plan.entries.size(); ++e) {
    const auto [size, red] = plan.entries[e];
    // A reduced innermost axis is split in two, both parts reduced: with w2 = 4, a size of 16
    // becomes 4 and 4. The product, and so the volume check, is unchanged.
    if (e + 1 == plan.entries.size() && red) {
      dims.push_back(size / w2);
      dims.push_back(w2);
      reduced.push_back(true);
      reduced.push_back(true);
    } else {
      dims.push_back(size);
      reduced.push_back(red);
    }
  }
  const std::vector<std::uint32_t> out_values = reduce_dims(
      values, dims, reduced, id, [&](std::uint32_t a, std::uint32_t x) { return combine_local(op, a, x, f, kind); });
  // Without a mask only the size check is wanted: it throws if the plan's axes do not cover the
  // shape's volume.
  if (!has_mask) (void)reduced_volume(mask.size(), dims, reduced);
  if (has_mask) {
    // An output counts as valid if any input folded into it was; OR with identity 0 expresses
    // that.
    const std::vector<std::uint32_t> mask_words(mask.begin(), mask.end());
    const std::vector<std::uint32_t> out_mask =
        reduce_dims(mask_words, dims, reduced, 0, [](std::uint32_t a, std::uint32_t x) { return a | x; });
    std::vector<std::uint8_t> m(out_mask.begin(), out_mask.end());
    state.valid_count_mask = reduced_tensor(plan.output_shape, ElementType(ElementKind::Bool), std::move(m));
  }
  state.input = reduced_tensor(plan.output_shape, state.input.element_type, std::vector<std::uint32_t>(out_values));
}

// Combines the same position across groups of `reduction_ratio` neighbouring slices, then writes
// each group's result back to every slice of the group, so the buffer keeps its size.
void VePassCalculator::global_reduce(const VePassNode& node, const VePassOp::GlobalReduce& reduce) {
  if (!reduce.broadcast) panic("not yet implemented");
  const Config& config = global_config();
  const ArchitectureKind kind = config.architecture_kind();
  const BufferShape b = buffer_shape_of(state.input);
  const bool has_mask = state.valid_count_mask.has_value();
  const BufferShape t =
      tail_shape(node, b, is_split_concat_noop, is_buffering_split_concat_without_local_reduce, has_mask);
  const std::vector<std::uint32_t> values = words_of(state.input);
  const std::vector<std::uint8_t> mask = mask_bytes(state.valid_count_mask, b.storage_volume());
  const std::uint32_t id = global_reduce_identity(reduce.op);
  const std::uint64_t s = config.num_slices, ratio = reduce.reduction_ratio;
  if (ratio == 0) panic("attempt to divide by zero");
  // Splits the slice axis into groups and members. With 4 slices and a ratio of 2, slices 0 and 1
  // form group 0, and 2 and 3 form group 1. A ratio of 3 would give 1 x 3, and the volume check in
  // reduce_dims would throw for a non-empty slice.
  const std::vector<std::uint64_t> dims = {s / ratio, ratio, b.slice_volume()};
  const std::vector<bool> reduced = {false, true, false};
  const std::vector<std::uint32_t> r = reduce_dims(values, dims, reduced, id, [&](std::uint32_t a, std::uint32_t x) {
    return combine_global(reduce.op, a, x, kind);
  });
  const std::vector<std::uint32_t> mr = reduce_dims(std::vector<std::uint32_t>(mask.begin(), mask.end()), dims, reduced,
                                                    0, [](std::uint32_t a, std::uint32_t x) { return a | x; });
  const std::uint64_t v = b.slice_volume();
  // Sized like the input, since the broadcast refills all slices.
  std::vector<std::uint32_t> out(values.size());
  std::vector<std::uint8_t> out_mask(values.size());
  for (std::uint64_t g = 0; g < s / ratio; ++g)
    for (std::uint64_t k = 0; k < ratio; ++k)
      for (std::uint64_t i = 0; i < v; ++i) {
        // With a ratio of 2 and v = 8, member k = 1 of group g = 1 is slice 3, so its word 3 sits
        // at 3 * 8 + 3 = 27 and comes from r[1 * 8 + 3] = r[11].
        out[(g * ratio + k) * v + i] = r[g * v + i];
        out_mask[(g * ratio + k) * v + i] = static_cast<std::uint8_t>(mr[g * v + i]);
      }
  if (has_mask) state.valid_count_mask = new_tensor(t, ElementType(ElementKind::Bool), bytes_buffer(out_mask));
  state.input = new_tensor(t, state.input.element_type, Buffer::from_vec(std::move(out)));
}

// Returns the new shape, or nullopt if the node leaves the shape alone. Only the input is laid out
// anew; the mask is left to the caller, which needs the returned shape for it.
std::optional<BufferShape> VePassCalculator::apply_tail_shape(const VePassNode& node) {
  const BufferShape b = buffer_shape_of(state.input);
  const BufferShape t = tail_shape(node, b, is_split_concat_noop, is_buffering_split_concat_without_local_reduce,
                                   state.valid_count_mask.has_value());
  if (t == b) return std::nullopt;
  state.input = relayout_logical(state.input, t);
  return t;
}

ElementType branch_log_int4() {
  return ElementType(ElementKind::Int4, QuantizationInfo{{QuantizationParameter{-1.0, 1.0}}, {}});
}

// The input shape must be one of these two alternatives. The reference points into `pass` and
// lives no longer than it.
const BufferShape& input_buffer_shape(const VePass& pass) {
  if (const auto* s = pass.input_shape.get_if<VeInputShape::SramLhs>()) return s->shape;
  return pass.input_shape.get_if<VeInputShape::VaccLhs>()->shape;
}

// A shape stated by the pass wins. Otherwise the input shape is carried through the nodes in
// order, each taking its predecessor's result. original_shape stands for the presence of a mask,
// since the calculator builds one exactly when it is given.
BufferShape output_shape(const VePass& pass) {
  if (pass.output_shape) return *pass.output_shape;
  BufferShape s = input_buffer_shape(pass);
  for (const VePassNode& node : pass.nodes)
    s = tail_shape(node, s, pass.is_split_concat_noop, pass.is_buffering_split_concat_without_local_reduce,
                   pass.original_shape.has_value());
  return s;
}

// Works like output_shape: a stated type wins, otherwise each node maps the type left by the one
// before.
ElementType output_element_type(const VePass& pass) {
  if (pass.output_element_type) return *pass.output_element_type;
  ElementType t = pass.input_element_type;
  for (const VePassNode& node : pass.nodes) t = output_element_type(node, t);
  return t;
}

PassOutputs calculate(const VePass& pass, const TensorMap& tensors, std::span<const TensorIndex> vrf_inputs,
                      std::optional<TensorIndex> vacc_input, std::optional<TensorIndex> branch_log_input,
                      const Tensor& input) {
  // A Vrf operand's id is its position in vrf_inputs, so reordering that list changes which tensor
  // a node loads. The single Vacc input has id 0.
  VeRhsTensors operands;
  for (std::size_t i = 0; i < vrf_inputs.size(); ++i)
    operands.emplace_back(VeLoadId::Vrf{VrfId{i}}, tensors.try_get(vrf_inputs[i]));
  if (vacc_input) operands.emplace_back(VeLoadId::Vacc{VaccId{0}, 0}, tensors.try_get(*vacc_input));
  VePassState state;
  std::optional<Tensor> log;
  if (branch_log_input) log = tensors.try_get(*branch_log_input);
  state = std::move(state).with_branch_log(std::move(log)).with_input(input);
  // The first Cached operand with a write filter decides how WriteCache selects elements, so the
  // nodes are searched before the calculator is created. The inner break leaves only the branch
  // loop, hence the second test.
  std::optional<std::uint64_t> filter;
  for (const VePassNode& node : pass.nodes) {
    for (const VePassBranch& b : node.branches)
      if (b.operand)
        if (const auto* c = b.operand->get_if<VeRhs::Cached>(); c != nullptr && c->write_cache_filter) {
          filter = c->write_cache_filter->inner;
          break;
        }
    if (filter) break;
  }
  // A log's codes belong to input positions, so a pass that changes the number of positions cannot
  // use one.
  if (pass.gen_branch.is<GenBranch::WithLog>() &&
      input_buffer_shape(pass).storage_volume() != output_shape(pass).storage_volume())
    throw TuModelError(
        "TODO : VePass branch log calculation when shape changes (possibly Split/Concat, LocalReduce, Filter, ...)");
  VePassCalculator calc = VePassCalculator::create(std::move(state), std::move(operands), pass.is_split_concat_noop,
                                                   pass.is_buffering_split_concat_without_local_reduce,
                                                   pass.cache_shape, pass.cache_element_type, filter);
  calc.calculate(pass.gen_branch, pass.aug_branch, pass.original_shape, pass.nodes);
  PassOutputs out;
  const VePassNode* last = pass.nodes.empty() ? nullptr : &pass.nodes.back();
  // Non-null only when the last node is a LocalReduce. If that node stores in Blocking mode, no
  // main output is set.
  const auto* reduce = last == nullptr ? nullptr : last->pass_op.get_if<VePassOp::LocalReduce>();
  if (pass.write_log) {
    // Built before the main output, which moves state.input away while its shape is still needed
    // here. The codes were packed at the end of calc.calculate.
    Tensor log_out(calc.state.input.shape, branch_log_int4());
    log_out.buffer = calc.exec_ids_buffer();
    log_out.buffer_type = BufferType::Vrf;
    log_out.validate();
    out.branch_log_output = std::move(log_out);
  }
  // The calculator ends here: its result moves out rather than being copied.
  if (last != nullptr && last->pass_op.is<VePassOp::WriteVrf>())
    out.main_output = std::move(calc.state.input).with_buffer_type(BufferType::Vrf);
  else if (!(reduce != nullptr && reduce->store && reduce->store_mode == StoreMode::Blocking))
    out.main_output = std::move(calc.state.input).with_buffer_type(BufferType::Sram);
  return out;
}

}  // namespace halcyte
