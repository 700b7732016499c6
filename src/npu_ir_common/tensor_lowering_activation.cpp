// Activations between their plain form and the lowered layouts: the simple
// N, Ho, Co, H, C, W layout by row copies (activation_blocks.hpp), every
// other layout as one pass of block copies over the split axes
// (tensor_lowering_split.hpp). The element grid remains for packed 4-bit
// data, sources it cannot view in place and the unlowerings to 2 or 3 axes.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_ir_common/activation_blocks.hpp"
#include "npu_ir_common/shape_error.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tensor_lowering_grid.hpp"
#include "npu_ir_common/tensor_lowering_split.hpp"
#include "npu_utils/align.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;
using lowering::required;

// The order in which PlainActivation's sizes and strides are filled, whatever order the tensor's
// own axes have.
constexpr std::array<AxisLabel, 4> NCHW{L::N, L::C, L::H, L::W};

// The plain activation `shape` describes over a view with these strides and
// offset; negative strides are refused.
template <typename Strides>
PlainActivation plain_of(const TensorShape& shape, const Strides& strides, std::uint64_t offset) {
  PlainActivation plain;
  plain.offset = offset;
  for (std::size_t k = 0; k < 4; ++k) {
    plain.sizes[k] = shape.index_by_label(NCHW[k]);
    // The stride is looked up at the label's position in the shape, because the tensor may hold
    // its axes in another order than NCHW. The sign is tested before the cast to unsigned, where a
    // negative stride would turn into a huge step.
    const auto stride = static_cast<std::int64_t>(strides[shape.axis_index(NCHW[k]).to_usize()]);
    if (stride < 0) throw TensorError(fmt::format("negative stride {} in {}", stride, shape));
    plain.strides[k] = static_cast<std::uint64_t>(stride);
  }
  return plain;
}

// A fresh block for a buffer of `bytes` that the caller writes in full.
std::shared_ptr<nd::Memory> block_for(std::uint64_t bytes) { return nd::Memory::allocate_for_overwrite(bytes); }

// The sub-axes every plain axis becomes in `t`.
AxisRule sub_axes_of(const LoweredActivationShape& t) {
  // The returned rule keeps a reference to `t`, so the target shape must outlive it. The piece
  // sizes come from the target and not from the entry's own size. Pieces are listed outer first:
  // with Ho = 2 and H = 4, plain index 5 of H lies at Ho 1, H 1.
  return [&t](const AxisSizeEntry& e) -> AxisPieces {
    const AxisSizeMap& tm = t.axis_size_map;
    switch (e.label.value()) {
      case L::W: return {{L::W, required(tm, L::W)}};
      case L::H: return {{L::Ho, t.second_axis_size()}, {L::H, required(tm, L::H)}};
      case L::C: return {{L::Co, t.last_partition_size()}, {L::C, required(tm, L::C)}};
      case L::N: return {{L::N, required(tm, L::N)}};
      case L::G: {
        const std::uint64_t* go = tm.find(L::Go);
        return {{L::Go, go ? *go : 1}};
      }
      default: panic("internal error: entered unreachable code");
    }
  };
}

// The road for data that cannot be copied in blocks: split the plain axes, bring the pieces into
// the stored order, compare them with the target and only then pad. The comparison has to precede
// the padding, because the target's map holds the last axis without it.
void lower_complex_grid(ElementGrid& g, const LoweredActivationShape& t) {
  const AxisSizeMap& tm = t.axis_size_map;
  // No cut: a source larger than its sub-axes fails at the reshape.
  g.split(sub_axes_of(t), false);
  g.permute_to(tm.labels());
  lowering::check_map(g.map(), tm);
  // The stored last axis runs to the alignment.
  std::vector<std::uint64_t> extents(tm.len(), 1);
  // An extent of 1 leaves an axis as it is, so the fit below changes just the last one.
  extents.back() = t.last_dim_alignment;
  g.fit(extents, false);
}

// The plain axes of `map` with the element strides of a view over them, or
// nullopt when the view cannot be read as that map in place.
std::optional<std::vector<std::int64_t>> strides_as(const nd::Shape& sizes, const nd::Strides& strides,
                                                    const AxisSizeMap& map) {
  const nd::Shape wanted = map.sizes();
  if (sizes == wanted) return std::vector<std::int64_t>(strides.begin(), strides.end());
  // With other sizes only a dense row-major view can be reinterpreted, and `map` must describe the
  // same number of elements. A [6, 4] view with strides [4, 1] read as [6, 4, 1, 1] gets [4, 1, 1,
  // 1]. With strides [8, 1] it has gaps and yields nullopt.
  if (strides != nd::standard_strides(sizes)) return std::nullopt;
  const nd::Strides dense = nd::standard_strides(wanted);
  return std::vector<std::int64_t>(dense.begin(), dense.end());
}

// The general lowering in one pass: the chain's shape steps run first on the
// maps alone (same errors, nothing moved yet), then every lowered cell is
// written once. False (nothing done) where only the grid can move the data.
bool lower_complex_in_one_pass(Tensor& tensor, const AxisSizeMap& map, const LoweredActivationShape& t) {
  // Block copies move whole elements of sizeof(T) bytes, which packed data do not have.
  if (lowering::is_packed(tensor.element_type)) return false;
  return visit_storage(tensor.element_type, [&]<typename T>() {
    const nd::ArrayView<T> view = tensor.array_view<T>();
    const AxisSizeMap& tm = t.axis_size_map;
    const AxisRule rule = sub_axes_of(t);
    const AxisRegrouping plan = regroup_by_rule(map, rule);
    // Each axis is rounded up to what its pieces hold together. H = 7 over Ho = 2 and H = 4
    // becomes 8 and fits, whereas H = 10 becomes 16 and differs from the plan's volume.
    AxisSizeMap fitted = map;
    for (std::size_t k = 0; k < map.len(); ++k) {
      check(plan.extents[k] != 0, "alignment != 0");
      fitted.entries_mut()[k].size = align_up(map.entries()[k].size, plan.extents[k]);
    }
    // A source axis longer than its sub-axes, or empty, fails here as the
    // grid's reshape would.
    if (fitted.volume() != plan.map.volume()) lowering::labeled(fitted).reshape(lowering::labeled(plan.map));
    // Run for its error when the labels do not match. The copy below finds its axes by label and
    // needs no permutation.
    if (plan.map.labels() != tm.labels()) axes_permutation(plan.map.labels(), tm.labels());
    AxisSizeMap permuted;
    for (const AxisSizeEntry& e : tm) permuted.insert(e.label, plan.map.get(e.label));
    lowering::check_map(permuted, tm);
    check(t.last_dim_alignment != 0, "alignment != 0");

    const std::optional<std::vector<std::int64_t>> plain_strides = strides_as(view.shape(), view.strides(), map);
    // Returning false is allowed here because the tensor has not been changed and nothing has been
    // allocated. The caller then takes the grid.
    if (!plain_strides) return false;
    nd::Shape stored = tm.sizes();
    // The strides are computed from the padded last axis, as the rows lie in memory. With
    // alignment 32, a last axis of 30 cells takes 32, and the next row starts at 32.
    stored[stored.size() - 1] = align_up(stored[stored.size() - 1], t.last_dim_alignment);
    const nd::Strides lowered_strides = nd::standard_strides(stored);
    std::vector<lowering::SplitAxis> axes;
    std::size_t pieces = 0;
    // Describes each plain axis by its source stride and by the lowered axes its index is spread
    // over. A piece carries both its own size and the stored size, which can differ on the last
    // axis, where the copy has to fill the rest.
    for (std::size_t k = 0; k < map.len(); ++k) {
      lowering::SplitAxis& axis = axes.emplace_back();
      axis.size = map.entries()[k].size;
      axis.stride = (*plain_strides)[k];
      for (const AxisSizeEntry& piece : rule(map.entries()[k])) {
        const std::size_t at = *tm.position(piece.label);
        axis.pieces.push_back({piece.size, stored[at], lowered_strides[at]});
        ++pieces;
      }
    }
    if (pieces != tm.len()) return false;  // a label repeated among the pieces
    std::uint64_t cells = 1;
    // The product is checked step by step, so an overflowing size panics instead of leading to a
    // block that is too small.
    for (std::uint64_t size : stored) cells = mul_or_panic(cells, size);
    const std::uint64_t bytes = mul_or_panic<std::uint64_t>(cells, sizeof(T));
    std::shared_ptr<nd::Memory> block = block_for(bytes);
    // The block comes without initial contents, so this call has to write the cells that have no
    // source element too. It gets the fill pattern for them.
    lowering::lower_split(sizeof(T), reinterpret_cast<const std::byte*>(view.data()), block->data_mut(), axes,
                          lowering::fill_bits(tensor.element_type));
    // Shape and buffer change only once the copy is done, because the view reads the old buffer
    // until then.
    tensor.shape = TensorShape(t);
    tensor.buffer = Buffer(std::move(block), bytes);
    tensor.validate();
    return true;
  });
}

// The unlowering to a labeled N, H, (G,) C, W target in one pass; the
// grid's shape steps first, as in lower_complex_in_one_pass.
bool unlower_complex_in_one_pass(Tensor& tensor, const LoweredActivationShape& lowered, const TensorShape& target,
                                 const AxisSizeMap& plain) {
  if (lowering::is_packed(tensor.element_type)) return false;
  return visit_storage(tensor.element_type, [&]<typename T>() {
    const nd::ArrayView<T> view = tensor.array_view<T>();
    const AxisSizeMap& m = lowered.axis_size_map;
    const bool grouped = m.contains(L::Go);
    const AxisMap order =
        grouped ? AxisMap{L::N, L::Ho, L::H, L::Go, L::Co, L::C, L::W} : AxisMap{L::N, L::Ho, L::H, L::Co, L::C, L::W};
    // As in the lowering, the permutation is computed for its error alone. The data are later
    // addressed through each axis's own stride.
    if (m.labels() != order) axes_permutation(m.labels(), order);
    // Each plain axis and the lowered axes it is read from, outer first.
    std::vector<std::pair<AxisLabel, std::vector<AxisLabel>>> sources{{L::N, {L::N}}, {L::H, {L::Ho, L::H}}};
    if (grouped) sources.push_back({L::G, {L::Go}});
    sources.push_back({L::C, {L::Co, L::C}});
    sources.push_back({L::W, {L::W}});
    AxisSizeMap intermediate;
    for (const auto& [label, from] : sources) {
      // The merged size is the product of the lowered axes, so Ho = 2 and H = 4 give 8. The target
      // may ask for less, say 7, and the surplus at the end is then not read. Asking for more is
      // refused below.
      std::uint64_t size = 1;
      for (AxisLabel l : from) size = mul_or_panic(size, m.get(l));
      intermediate.insert(label, size);
    }
    if (intermediate.labels() != plain.labels()) axes_permutation(intermediate.labels(), plain.labels());
    for (const AxisSizeEntry& e : plain)
      if (e.size > intermediate.get(e.label))
        throw TensorShapeError("sliced size must be smaller or equal to original size");

    const nd::Strides plain_strides = nd::standard_strides(plain.sizes());
    std::vector<lowering::SplitAxis> axes;
    for (std::size_t k = 0; k < plain.len(); ++k) {
      // The roles are reversed against the lowering: the axis stride belongs to the dense result
      // and the piece strides to the lowered source.
      lowering::SplitAxis& axis = axes.emplace_back();
      axis.size = plain.entries()[k].size;
      axis.stride = plain_strides[k];
      // The lookup relies on the label comparison above, which has already turned away targets
      // with labels that `sources` lacks.
      const auto& from = std::find_if(sources.begin(), sources.end(), [&](const auto& s) {
                           return s.first == plain.entries()[k].label;
                         })->second;
      // The piece sizes are those of the map, and the view's strides step over any alignment
      // padding, so the padding is not copied.
      for (AxisLabel l : from) axis.pieces.push_back({m.get(l), m.get(l), view.strides()[*m.position(l)]});
    }
    const std::uint64_t bytes = mul_or_panic<std::uint64_t>(target.storage_volume(), sizeof(T));
    std::shared_ptr<nd::Memory> block = block_for(bytes);
    lowering::unlower_split(sizeof(T), reinterpret_cast<const std::byte*>(view.data()), block->data_mut(), axes);
    tensor.shape = target;
    tensor.buffer = Buffer(std::move(block), bytes);
    tensor.validate();
    return true;
  });
}

}  // namespace

// Both directions choose their road with this test, so the same pair of shapes is lowered and
// unlowered by the same kind of copy. The order of the lowered labels counts, not just their
// presence.
bool is_simple_activation_layout(const TensorShape& plain, const LoweredActivationShape& lowered) {
  const bool four_axes = (plain.is_labeled() || plain.is_strided()) && plain.ndim() == 4;
  return four_axes && lowered.axis_size_map.labels() == SIMPLE_ACTIVATION_LABELS;
}

void Tensor::lower_activation(const LoweredActivationShape& target) {
  // The target is checked before the road is chosen, so both lowerings start from an accepted pair
  // of shapes.
  shape.check_lowering_target(TensorShape(target));
  if (is_simple_activation_layout(shape, target))
    lower_activation_simple(target);
  else
    lower_activation_complex(target);
}

void Tensor::lower_activation_simple(const LoweredActivationShape& target) {
  visit_storage(element_type, [&]<typename T>() {
    const nd::ArrayView<T> view = array_view<T>();
    const auto* base = reinterpret_cast<const T*>(buffer.memory().data());
    // The copy routine receives the whole buffer and not the view's pointer. The view's start is
    // therefore passed as an offset, counted in elements.
    const PlainActivation plain = plain_of(shape, view.strides(), static_cast<std::uint64_t>(view.data() - base));
    const ActivationBlocks blocks = ActivationBlocks::of(target);
    const std::uint64_t cells = TensorShape(target).storage_volume();
    // The sizes are judged before anything is allocated or copied, so a refused lowering leaves
    // the tensor unchanged.
    if (const std::optional<std::string> refusal = lower_refusal(plain, blocks, cells)) throw TensorError(*refusal);
    const std::uint64_t bytes = mul_or_panic<std::uint64_t>(cells, sizeof(T));
    std::shared_ptr<nd::Memory> block = block_for(bytes);
    lower_activation_blocks(buffer.as_bytes(), plain, {block->data_mut(), static_cast<std::size_t>(bytes)}, blocks,
                            sizeof(T));
    // `plain` and `blocks` were taken from the old shape and the target beforehand, so the tensor
    // can change now that the copy has ended.
    shape = TensorShape(target);
    buffer = Buffer(std::move(block), bytes);
  });
  validate();
}

void Tensor::lower_activation_complex(const LoweredActivationShape& target) {
  std::optional<AxisSizeMap> map;
  // With fewer than four axes the sizes are read as N, H, W, C and the missing ones become 1. A
  // [5, 7] tensor is lowered as N = 5, H = 7, W = 1, C = 1.
  if (shape.ndim() < 4) {
    const nd::Shape stored = shape.sizes();
    std::vector<std::uint64_t> sizes(stored.begin(), stored.end());
    sizes.resize(4, 1);
    map = LabeledShape::from_nhwc(sizes).axis_size_map;
  }
  if (lower_complex_in_one_pass(*this, map ? *map : shape.axis_size_map(), target)) return;
  // Reached only when the single pass returned false, which leaves the tensor as it was. An empty
  // `map` means that the tensor's own axes are used.
  ElementGrid grid = lowering::grid_of(*this, map);
  lower_complex_grid(grid, target);
  lowering::store(*this, std::move(grid), TensorShape(target));
}

void Tensor::unlower_activation(const TensorShape& target) {
  const LoweredActivationShape* lowered = shape.get_if<LoweredActivationShape>();
  if (lowered == nullptr) throw TensorError(fmt::format("tensor({}) should be a lowered activation", shape));
  if (is_simple_activation_layout(target, *lowered))
    unlower_activation_simple(target);
  else
    unlower_activation_complex(target);
}

void Tensor::unlower_activation_simple(const TensorShape& target) {
  visit_storage(element_type, [&]<typename T>() {
    // The aligned view's length is what the refusal test below compares with the blocks, so it has
    // to be taken while the tensor still has its lowered shape.
    const nd::ArrayView<T> view = aligned_array_view<T>();
    const LoweredActivationShape* lowered = shape.get_if<LoweredActivationShape>();
    if (lowered == nullptr) throw TensorError(fmt::format("tensor shape({}) should be a lowered activation.", shape));
    const ActivationBlocks blocks = ActivationBlocks::of(*lowered);
    // The target's own layout decides where each element goes, so its strides and offset are used
    // instead of dense ones. The block is sized by the storage volume for the same reason.
    const ArrayLayout layout = target.array_layout();
    const PlainActivation plain = plain_of(target, layout.strides, layout.offset);
    if (const std::optional<std::string> refusal = unlower_refusal(blocks, view.len(), plain))
      throw TensorError(*refusal);
    const std::uint64_t bytes = mul_or_panic<std::uint64_t>(target.storage_volume(), sizeof(T));
    std::shared_ptr<nd::Memory> block = block_for(bytes);
    unlower_activation_blocks(buffer.as_bytes(), blocks, {block->data_mut(), static_cast<std::size_t>(bytes)}, plain,
                              sizeof(T));
    // `lowered` points into the shape and must not be used after this assignment. The copy worked
    // from `blocks`, which was filled before.
    shape = target;
    buffer = Buffer(std::move(block), bytes);
  });
  validate();
}

void Tensor::unlower_activation_complex(const TensorShape& target) {
  const LabeledShape* plain = target.get_if<LabeledShape>();
  if (plain == nullptr) panic("Unlower activation complex only supports LabeledShape.");
  const std::size_t d = plain->axis_size_map.len();
  if (d < 2 || d > 5) throw TensorError("Error: unsupported target shape for unlower complex");
  const LoweredActivationShape* lowered = shape.get_if<LoweredActivationShape>();
  if (lowered == nullptr) throw TensorError(fmt::format("tensor shape({}) should be a lowered activation.", shape));
  const AxisSizeMap& m = lowered->axis_size_map;
  auto size = [&](AxisLabel label) { return required(m, label); };

  // On success the tensor already has its new shape, so `lowered` and `m`, which refer into the
  // old one, are stale and the method must return at once. On false they are still valid for the
  // grid road.
  if (d >= 4 && unlower_complex_in_one_pass(*this, *lowered, target, plain->axis_size_map)) return;
  ElementGrid grid = lowering::grid_of(*this);
  AxisSizeMap intermediate;
  if (d >= 4) {
    const bool grouped = m.contains(L::Go);
    if (grouped)
      grid.permute_to(AxisMap{L::N, L::Ho, L::H, L::Go, L::Co, L::C, L::W});
    else
      grid.permute_to(AxisMap{L::N, L::Ho, L::H, L::Co, L::C, L::W});
    intermediate.insert(L::N, size(L::N));
    intermediate.insert(L::H, mul_or_panic(size(L::Ho), size(L::H)));
    if (grouped) intermediate.insert(L::G, size(L::Go));
    intermediate.insert(L::C, mul_or_panic(size(L::Co), size(L::C)));
    intermediate.insert(L::W, size(L::W));
  } else if (d == 2) {
    // For two axes, N becomes H and the product of all the other axes becomes W. N = 5 and H = 7
    // with the rest 1 give [5, 7].
    intermediate.insert(L::H, size(L::N));
    std::uint64_t w = 1;
    for (AxisLabel label : {L::Ho, L::H, L::Co, L::C, L::W}) w = mul_or_panic(w, size(label));
    intermediate.insert(L::W, w);
  } else {
    // Three axes leave no room for the channels, so their product has to be 1. The target's C then
    // takes the size of N.
    if (mul_or_panic(size(L::Co), size(L::C)) != 1) throw TensorError("unlowered channel should be one");
    intermediate.insert(L::C, size(L::N));
    intermediate.insert(L::H, mul_or_panic(size(L::Ho), size(L::H)));
    intermediate.insert(L::W, size(L::W));
  }
  if (intermediate.volume() != grid.map().volume()) {
    // The re-stored data do not fill the intermediate shape: the tensor
    // keeps both and the validation names the mismatch.
    shape = lowering::labeled(intermediate);
    buffer = std::move(grid).into_buffer();
    validate();
  }
  // The steps depend on their order: merge the split axes first, then bring them into the target's
  // label order, then cut each to the target's size. The entries passed to keep_front are in the
  // target's order, so the cut has to follow the permutation.
  grid.reshape(intermediate);
  grid.permute_to(plain->axis_size_map.labels());
  grid.keep_front(plain->axis_size_map.entries());
  lowering::check_map(grid.map(), plain->axis_size_map);
  lowering::store(*this, std::move(grid), target);
}

// Writes `source` into a window of this tensor that begins at `starts`. The element type is taken
// from the source, and this tensor is viewed as the same storage type.
void Tensor::copy_data_from(std::span<const std::uint64_t> starts, const Tensor& source) {
  visit_storage(source.element_type, [&]<typename T>() {
    const nd::ArrayView<T> from = source.array_view<T>();
    nd::ArrayViewMut<T> to = array_view_mut<T>();
    check(starts.size() == to.ndim() && from.ndim() == to.ndim(), "ranks of the copy are equal");
    for (std::size_t k = 0; k < starts.size(); ++k) {
      // The checked sum also catches a start so large that the end would wrap around and look
      // small. Four elements from 3 fit an axis of 8 and take the indices 3 to 6.
      const std::optional<std::uint64_t> end = checked_add(starts[k], from.shape()[k]);
      if (!end || *end > to.shape()[k])
        throw TensorError(fmt::format("copy of {} elements from {} exceeds axis {} of {}", from.shape()[k], starts[k],
                                      k, to.shape()[k]));
      // The target view is narrowed one axis at a time and the copy follows after the loop. A
      // window that fails on a later axis therefore leaves the data unwritten.
      to = to.slice_axis(k, nd::Slice(static_cast<std::int64_t>(starts[k]), static_cast<std::int64_t>(*end)));
    }
    to.assign(from);
  });
}

}  // namespace halcyte
