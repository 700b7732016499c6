#include "npu_ir_common/shape_labeled.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_alu/shape.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/shape_error.hpp"

namespace halcyte {
namespace {

constexpr std::size_t MAX_DIMS = 4;

constexpr AxisMap NHGCW{AxisLabel::N, AxisLabel::H, AxisLabel::G, AxisLabel::C, AxisLabel::W};
constexpr AxisMap NHWGC{AxisLabel::N, AxisLabel::H, AxisLabel::W, AxisLabel::G, AxisLabel::C};
constexpr AxisMap NGCHW{AxisLabel::N, AxisLabel::G, AxisLabel::C, AxisLabel::H, AxisLabel::W};
constexpr AxisMap NHCW{AxisLabel::N, AxisLabel::H, AxisLabel::C, AxisLabel::W};

LabeledShape bare_labeled(AxisSizeMap map) { return LabeledShape{std::move(map), false, false}; }

bool has_labels(const LabeledShape& shape, const AxisMap& order) { return shape.axis_size_map.labels() == order; }

AxisSizeMap sorted_by_label(const AxisSizeMap& map) {
  std::array<AxisSizeEntry, AxisLabel::COUNT> entries{};
  std::copy(map.begin(), map.end(), entries.begin());
  // Labels are unique in a map, so the label alone orders the entries.
  std::sort(entries.begin(), entries.begin() + map.len(),
            [](const AxisSizeEntry& a, const AxisSizeEntry& b) { return a.label < b.label; });
  return AxisSizeMap::from_pairs(std::span<const AxisSizeEntry>(entries.data(), map.len()));
}

// conv_output_size of the padded size along one axis.
std::uint64_t window_count(std::uint64_t size, std::uint64_t pad_before, std::uint64_t pad_after, std::uint64_t kernel,
                           std::uint64_t stride, std::uint64_t dilation) {
  const std::uint64_t padded = add_or_panic(add_or_panic(pad_before, size), pad_after);
  return conv_output_size(padded, kernel, stride, dilation).first;
}

}  // namespace

// Also known as labeled_shape_from_sizes.
LabeledShape LabeledShape::from_dims(std::span<const std::uint64_t> dims) {
  if (dims.size() > MAX_DIMS) [[unlikely]]
    panic("the length of `dims` should be at most 4.");
  AxisSizeMap map;
  for (std::size_t i = 0; i < dims.size(); ++i) map.insert(ALL_AXIS_LABELS[i], dims[i]);
  return bare_labeled(map);
}

LabeledShape LabeledShape::from_nhwc(std::span<const std::uint64_t> sizes) {
  if (sizes.size() != NHWC_LABELS) throw TensorShapeError("sizes should be 4.");
  return bare_labeled(AxisSizeMap::from_labels_and_sizes(NHWC, sizes));
}

TensorShape LabeledShape::tensor_from_nhwc(std::span<const std::uint64_t> sizes) { return from_nhwc(sizes); }

LabeledShape LabeledShape::nhwc(std::uint64_t n, std::uint64_t h, std::uint64_t w, std::uint64_t c) {
  return bare_labeled({{AxisLabel::N, n}, {AxisLabel::H, h}, {AxisLabel::W, w}, {AxisLabel::C, c}});
}

LabeledShape LabeledShape::nchw(std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w) {
  return bare_labeled({{AxisLabel::N, n}, {AxisLabel::C, c}, {AxisLabel::H, h}, {AxisLabel::W, w}});
}

LabeledShape LabeledShape::nhcw(std::uint64_t n, std::uint64_t h, std::uint64_t c, std::uint64_t w) {
  return bare_labeled({{AxisLabel::N, n}, {AxisLabel::H, h}, {AxisLabel::C, c}, {AxisLabel::W, w}});
}

LabeledShape LabeledShape::nhgcw(std::uint64_t n, std::uint64_t h, std::uint64_t g, std::uint64_t c, std::uint64_t w) {
  return bare_labeled({{AxisLabel::N, n}, {AxisLabel::H, h}, {AxisLabel::G, g}, {AxisLabel::C, c}, {AxisLabel::W, w}});
}

LabeledShape LabeledShape::from_pairs(std::span<const AxisSizeEntry> pairs) {
  return bare_labeled(AxisSizeMap::from_pairs(pairs));
}

LabeledShape LabeledShape::min_shape(const LabeledShape& a, const LabeledShape& b) {
  return bare_labeled(AxisSizeMap::minimum(sorted_by_label(a.axis_size_map), sorted_by_label(b.axis_size_map)));
}

LabeledShape LabeledShape::window_output_shape(const HeightWidth& kernel, std::uint64_t channels,
                                               const HeightWidth& stride, const Padding& padding,
                                               const HeightWidth& dilation) const {
  LabeledShape out = *this;
  AxisSizeMap& map = out.axis_size_map;
  std::uint64_t& h = map.get_mut(AxisLabel::H);
  h = window_count(h, padding.top, padding.bottom, kernel.height, stride.height, dilation.height);
  std::uint64_t& w = map.get_mut(AxisLabel::W);
  w = window_count(w, padding.left, padding.right, kernel.width, stride.width, dilation.width);
  map.remove(AxisLabel::G);
  std::uint64_t* c = map.find_mut(AxisLabel::C);
  if (c == nullptr) [[unlikely]]
    panic(std::string(UNWRAP_NONE));
  *c = channels;
  return out;
}

LabeledShape LabeledShape::into_implicit_groups_shape() const {
  LabeledShape out = *this;
  AxisSizeMap& map = out.axis_size_map;
  const std::uint64_t* g = map.find(AxisLabel::G);
  const bool grouped = g != nullptr;
  const std::uint64_t groups = grouped ? *g : 1;
  std::uint64_t& c = map.get_mut(AxisLabel::C);
  c = mul_or_panic(groups, c);
  map.remove(AxisLabel::G);
  if (is_nhgcw()) {
    map.transpose_to(NHCW);
  } else if (is_nhwgc()) {
    map.transpose_to(NHWC);
  } else if (is_ngchw()) {
    map.transpose_to(NCHW);
  } else if (grouped) {
    throw TensorShapeError(fmt::format("{} is not supported into_implicit_groups_shape", debug(*this)));
  }
  return out;
}

bool LabeledShape::is_nhgcw() const noexcept { return has_labels(*this, NHGCW); }
bool LabeledShape::is_nhwgc() const noexcept { return has_labels(*this, NHWGC); }
bool LabeledShape::is_ngchw() const noexcept { return has_labels(*this, NGCHW); }

std::string display(const LabeledShape& shape) { return display(shape.axis_size_map); }

std::string debug(const LabeledShape& shape, DebugForm form) {
  return DebugRecord("LabeledShape")
      .field("axis_size_map", debug(shape.axis_size_map, form))
      .field("filter_hw_broadcasted", debug_bool(shape.filter_hw_broadcasted))
      .field("filter_diag_broadcasted", debug_bool(shape.filter_diag_broadcasted))
      .finish(form);
}

}  // namespace halcyte
