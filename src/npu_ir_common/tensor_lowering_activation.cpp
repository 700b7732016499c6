// Activations between their plain form and the lowered layouts: the simple
// N, Ho, Co, H, C, W layout by row copies (activation_blocks.hpp), every
// other layout through the element grid.

#include <cstring>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_ir_common/activation_blocks.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tensor_lowering_grid.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;
using lowering::required;

constexpr std::array<AxisLabel, 4> NCHW{L::N, L::C, L::H, L::W};

// The plain activation `shape` describes over a view with these strides and
// offset; negative strides are refused.
template <typename Strides>
PlainActivation plain_of(const TensorShape& shape, const Strides& strides, std::uint64_t offset) {
  PlainActivation plain;
  plain.offset = offset;
  for (std::size_t k = 0; k < 4; ++k) {
    plain.sizes[k] = shape.index_by_label(NCHW[k]);
    const auto stride = static_cast<std::int64_t>(strides[shape.axis_index(NCHW[k]).to_usize()]);
    if (stride < 0) throw TensorError(fmt::format("negative stride {} in {}", stride, shape));
    plain.strides[k] = static_cast<std::uint64_t>(stride);
  }
  return plain;
}

// A fresh block for a buffer of `bytes` that the caller writes in full.
std::shared_ptr<nd::Memory> block_for(std::uint64_t bytes) { return nd::Memory::allocate_for_overwrite(bytes); }

void lower_complex_grid(ElementGrid& g, const LoweredActivationShape& t) {
  const AxisSizeMap& tm = t.axis_size_map;
  auto sub_axes = [&](const AxisSizeEntry& e) -> AxisPieces {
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
  // No cut: a source larger than its sub-axes fails at the reshape.
  g.split(sub_axes, false);
  g.permute_to(tm.labels());
  lowering::check_map(g.map(), tm);
  // The stored last axis runs to the alignment.
  std::vector<std::uint64_t> extents(tm.len(), 1);
  extents.back() = t.last_dim_alignment;
  g.fit(extents, false);
}

}  // namespace

bool is_simple_activation_layout(const TensorShape& plain, const LoweredActivationShape& lowered) {
  const bool four_axes = (plain.is_labeled() || plain.is_strided()) && plain.ndim() == 4;
  return four_axes && lowered.axis_size_map.labels() == SIMPLE_ACTIVATION_LABELS;
}

void Tensor::lower_activation(const LoweredActivationShape& target) {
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
    const PlainActivation plain = plain_of(shape, view.strides(), static_cast<std::uint64_t>(view.data() - base));
    const ActivationBlocks blocks = ActivationBlocks::of(target);
    const std::uint64_t cells = TensorShape(target).storage_volume();
    if (const std::optional<std::string> refusal = lower_refusal(plain, blocks, cells)) throw TensorError(*refusal);
    const std::uint64_t bytes = mul_or_panic<std::uint64_t>(cells, sizeof(T));
    std::shared_ptr<nd::Memory> block = block_for(bytes);
    lower_activation_blocks(buffer.as_bytes(), plain, {block->data_mut(), static_cast<std::size_t>(bytes)}, blocks,
                            sizeof(T));
    shape = TensorShape(target);
    buffer = Buffer(std::move(block), bytes);
  });
  validate();
}

void Tensor::lower_activation_complex(const LoweredActivationShape& target) {
  std::optional<AxisSizeMap> map;
  if (shape.ndim() < 4) {
    const nd::Shape stored = shape.sizes();
    std::vector<std::uint64_t> sizes(stored.begin(), stored.end());
    sizes.resize(4, 1);
    map = LabeledShape::from_nhwc(sizes).axis_size_map;
  }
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
    const nd::ArrayView<T> view = aligned_array_view<T>();
    const LoweredActivationShape* lowered = shape.get_if<LoweredActivationShape>();
    if (lowered == nullptr) throw TensorError(fmt::format("tensor shape({}) should be a lowered activation.", shape));
    const ActivationBlocks blocks = ActivationBlocks::of(*lowered);
    const ArrayLayout layout = target.array_layout();
    const PlainActivation plain = plain_of(target, layout.strides, layout.offset);
    if (const std::optional<std::string> refusal = unlower_refusal(blocks, view.len(), plain))
      throw TensorError(*refusal);
    const std::uint64_t bytes = mul_or_panic<std::uint64_t>(target.storage_volume(), sizeof(T));
    std::shared_ptr<nd::Memory> block = block_for(bytes);
    unlower_activation_blocks(buffer.as_bytes(), blocks, {block->data_mut(), static_cast<std::size_t>(bytes)}, plain,
                              sizeof(T));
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
    intermediate.insert(L::H, size(L::N));
    std::uint64_t w = 1;
    for (AxisLabel label : {L::Ho, L::H, L::Co, L::C, L::W}) w = mul_or_panic(w, size(label));
    intermediate.insert(L::W, w);
  } else {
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
  grid.reshape(intermediate);
  grid.permute_to(plain->axis_size_map.labels());
  grid.keep_front(plain->axis_size_map.entries());
  lowering::check_map(grid.map(), plain->axis_size_map);
  lowering::store(*this, std::move(grid), target);
}

void Tensor::copy_data_from(std::span<const std::uint64_t> starts, const Tensor& source) {
  visit_storage(source.element_type, [&]<typename T>() {
    const nd::ArrayView<T> from = source.array_view<T>();
    nd::ArrayViewMut<T> to = array_view_mut<T>();
    check(starts.size() == to.ndim() && from.ndim() == to.ndim(), "ranks of the copy are equal");
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const std::optional<std::uint64_t> end = checked_add(starts[k], from.shape()[k]);
      if (!end || *end > to.shape()[k])
        throw TensorError(fmt::format("copy of {} elements from {} exceeds axis {} of {}", from.shape()[k], starts[k],
                                      k, to.shape()[k]));
      to = to.slice_axis(k, nd::Slice(static_cast<std::int64_t>(starts[k]), static_cast<std::int64_t>(*end)));
    }
    to.assign(from);
  });
}

}  // namespace halcyte
