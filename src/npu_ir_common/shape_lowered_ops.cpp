// Construction, checks, accessors and conversions of the lowered kinds.

#include <algorithm>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/shape_error.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_utils/align.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;

// The default argument is evaluated at the call site, so the panic names the accessor that asked
// for the axis and not this helper. The size comes back as stored, without rounding for the last
// axis.
std::uint64_t stored(const AxisSizeMap& map, AxisLabel label,
                     std::source_location where = std::source_location::current()) {
  const std::uint64_t* size = map.find(label);
  if (size == nullptr) [[unlikely]]
    panic(fmt::format("internal error: axis {} is missing from {}", label.short_name(), display(map)), where);
  return *size;
}

// Looks up by position instead of label. The bound test also catches a position that wrapped
// around from 0 - 1, as last_partition_size() can pass.
std::uint64_t stored_at(const AxisSizeMap& map, std::uint64_t position,
                        std::source_location where = std::source_location::current()) {
  if (position >= map.len()) [[unlikely]]
    panic(fmt::format("internal error: {} does not exist in {}.", position, display(map)), where);
  return map.entries()[position].size;
}

// The reference points into the map, so it must not be used after the map is changed.
const AxisSizeEntry& last_entry(const AxisSizeMap& map) {
  if (map.empty()) [[unlikely]]
    panic(std::string(UNWRAP_NONE));
  return map.entries().back();
}

// 1 below 2, else the smallest power of two not below n.
std::uint64_t pow2_partitions(std::uint64_t n) {
  // Returning early for 0 and 1 also keeps a zero argument away from __builtin_clzll, whose result
  // is undefined for 0.
  if (n < 2) return 1;
  // Above 2^63 the next power of two does not fit in 64 bits, and the shift below would be by 64.
  check(n <= (std::uint64_t{1} << 63), "n <= 2^63");
  // Subtracting 1 first keeps exact powers unchanged: for n = 8, n - 1 = 7 has 61 leading zeros,
  // giving 1 << 3 = 8. For n = 5, 4 also has 61 leading zeros and the result is again 8.
  return std::uint64_t{1} << (64 - __builtin_clzll(n - 1));
}

std::uint64_t mac_width() { return global_config().mac_width; }

// Builds the `LabelStride` tag that the buffer conversions below put on every axis.
AxisTag label_stride_tag(std::string_view name, std::uint64_t stride) {
  return AxisTag::make_label_stride(AxisTagLabel::from_static(name), stride);
}

// The inner letter of an outer label (Ho gives H); none for an inner label.
std::optional<AxisLabel> inner_of(AxisLabel label) {
  // Labels without an outer role, such as N or H, fall to the default, which to_buffer_shape()
  // takes as the sign to keep the label itself with stride 1.
  switch (label.value()) {
    case L::Wo: return L::W;
    case L::Ho: return L::H;
    case L::Co: return L::C;
    case L::No: return L::N;
    case L::Go: return L::G;
    default: return std::nullopt;
  }
}

}  // namespace

// ---- LoweredActivationShape ----

LoweredActivationShape LoweredActivationShape::create(AxisSizeMap axis_size_map, std::uint64_t partition_ndim) {
  // Tested before the shape is built, so this error carries no shape text, unlike those from
  // check_partitions().
  if (partition_ndim < 3) throw TensorShapeError("lowered activation shape should have three or more partitions");
  // The alignment is taken from the configuration at this moment and stored in the shape; later
  // accessors use the stored value.
  LoweredActivationShape shape{std::move(axis_size_map), partition_ndim, mac_width()};
  try {
    shape.check_partitions();
  } catch (const TensorShapeError&) {
    // Has to run inside the handler, since it works on the exception being handled; it adds the
    // shape's text form as context.
    rethrow_with_context(display(shape));
  }
  return shape;
}

LoweredActivationShape LoweredActivationShape::new_hcw(std::uint64_t n, std::uint64_t ho, std::uint64_t co,
                                                       std::uint64_t h, std::uint64_t c, std::uint64_t w) {
  // The count 3 matches the three leading entries N, Ho and Co. It has to change together with the
  // list, because the inner axes are taken to start at that position.
  return create({{L::N, n}, {L::Ho, ho}, {L::Co, co}, {L::H, h}, {L::C, c}, {L::W, w}}, 3);
}

LoweredActivationShape LoweredActivationShape::new_hwc(std::uint64_t n, std::uint64_t ho, std::uint64_t co,
                                                       std::uint64_t h, std::uint64_t w, std::uint64_t c) {
  return create({{L::N, n}, {L::Ho, ho}, {L::Co, co}, {L::H, h}, {L::W, w}, {L::C, c}}, 3);
}

// Finds the partitions by label, not by position, so an order such as N, Co, Ho passes too. A
// missing label is reported first, then a size that is no power of two, then a wrong product.
void LoweredActivationShape::check_partitions() const {
  std::uint64_t sizes[3] = {};
  const AxisLabel required[3] = {L::N, L::Ho, L::Co};
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t* size = axis_size_map.find(required[i]);
    if (size == nullptr) throw TensorShapeError(fmt::format("{} axis is not found", required[i].short_name()));
    sizes[i] = *size;
  }
  const auto [n, ho, co] = sizes;
  // Go is optional and counts as 1, so shapes without groups go through the same product test. It
  // has no power-of-two test of its own; the product has to equal the slice count.
  const std::uint64_t go = group_partitions();
  const char* names[3] = {"batch", "outer_partitions", "inner_partitions"};
  for (int i = 0; i < 3; ++i)
    if (!is_power_of_two(sizes[i]))
      throw TensorShapeError(
          fmt::format("The expected {} axis should be a power of 2, but {}, {}", names[i], sizes[i], display(*this)));
  const std::uint64_t slices = global_config().num_slices;
  // Each step runs only while the product still fits. With 8 slices, 1 x 2 x 4 x 1 passes, while 1
  // x 2 x 2 x 1 gives 4 and is rejected.
  std::optional<std::uint64_t> product = checked_mul(n, ho);
  if (product) product = checked_mul(*product, co);
  if (product) product = checked_mul(*product, go);
  // An empty optional compares unequal to any number, so an overflowed product is reported as a
  // mismatch too.
  if (product != slices)
    throw TensorShapeError(fmt::format("partitions size({}x{}x{}x{}) of lowered activation({}) should be same as {}", n,
                                       ho, go, co, display(*this), slices));
}

std::uint64_t LoweredActivationShape::batch() const { return stored(axis_size_map, L::N); }
std::uint64_t LoweredActivationShape::second_axis_size() const { return stored_at(axis_size_map, 1); }

std::uint64_t LoweredActivationShape::last_partition_size() const {
  // A partition_ndim of 0 wraps to the largest 64-bit value, which stored_at() then rejects with a
  // panic instead of reading a wrong entry.
  return stored_at(axis_size_map, wrapping_sub<std::uint64_t>(partition_ndim, 1));
}

// Gives the labels after the partitions in storage order; the result is empty when partition_ndim
// reaches the end of the map.
AxisMap LoweredActivationShape::inner_labels() const {
  AxisMap labels;
  for (std::uint64_t p = partition_ndim; p < axis_size_map.len(); ++p) labels.insert(axis_size_map.entries()[p].label);
  return labels;
}

std::vector<std::uint64_t> LoweredActivationShape::inner_sizes() const {
  std::vector<std::uint64_t> sizes;
  // Going through axis_size() rounds the last axis and leaves the others as stored: inner sizes 7,
  // 64, 7 with alignment 32 come out as 7, 64, 32. The dereference holds because each label is
  // taken from the map itself.
  for (std::uint64_t p = partition_ndim; p < axis_size_map.len(); ++p)
    sizes.push_back(*axis_size(axis_size_map.entries()[p].label));
  return sizes;
}

std::uint64_t LoweredActivationShape::last_axis_size() const { return last_entry(axis_size_map).size; }

// Counts the elements added by rounding: a last size of 7 with alignment 32 gives 32 - 7 = 25, and
// a size of 64 gives 0.
std::uint64_t LoweredActivationShape::last_axis_padding() const {
  const std::uint64_t size = last_axis_size();
  return align_up(size, last_dim_alignment) - size;
}

std::uint64_t LoweredActivationShape::last_axis_pow2_size() const {
  // A last size of 40 becomes 64 before the comparison; small sizes are lifted to the SRAM access
  // width.
  return std::max<std::uint64_t>(pow2_partitions(last_axis_size()), global_config().sram_access_width);
}

std::uint64_t LoweredActivationShape::channel() const {
  // Called only for its panic: it proves that C is present, so the dereference below never meets
  // an empty optional. The value returned is rounded up if C is the last axis, which is where
  // channel() and plain_channel() differ.
  stored(axis_size_map, L::C);
  return *axis_size(L::C);
}
std::uint64_t LoweredActivationShape::plain_channel() const { return stored(axis_size_map, L::C); }
std::uint64_t LoweredActivationShape::aligned_width() const {
  // Same presence test as in channel(), here for W.
  stored(axis_size_map, L::W);
  return *axis_size(L::W);
}
std::uint64_t LoweredActivationShape::width() const { return stored(axis_size_map, L::W); }
std::uint64_t LoweredActivationShape::height() const { return stored(axis_size_map, L::H); }

std::uint64_t LoweredActivationShape::channels() const {
  // Uses the stored C, so padding is not counted even when C is the last axis. A product past 64
  // bits panics.
  return mul_or_panic(stored(axis_size_map, L::Co), stored(axis_size_map, L::C));
}
std::uint64_t LoweredActivationShape::heights() const {
  return mul_or_panic(stored(axis_size_map, L::Ho), stored(axis_size_map, L::H));
}

std::uint64_t LoweredActivationShape::group_partitions() const {
  const std::uint64_t* go = axis_size_map.find(L::Go);
  return go ? *go : 1;
}
bool LoweredActivationShape::has_group_partitions() const { return axis_size_map.contains(L::Go); }

std::optional<std::uint64_t> LoweredActivationShape::axis_size(AxisLabel label) const {
  // Read before the label is compared, so an empty map panics here even for a label that would
  // simply be absent.
  const AxisSizeEntry& last = last_entry(axis_size_map);
  // Only the last axis is padded in storage, so the same label can give different sizes in
  // different orders: W of 7 with alignment 32 gives 32 in H, C, W order and 7 in H, W, C order.
  if (last.label == label) return align_up(last.size, last_dim_alignment);
  const std::uint64_t* size = axis_size_map.find(label);
  return size ? std::optional(*size) : std::nullopt;
}

bool LoweredActivationShape::is_last_label(AxisLabel label) const { return last_entry(axis_size_map).label == label; }
AxisLabel LoweredActivationShape::last_label() const { return last_entry(axis_size_map).label; }

void LoweredActivationShape::merge_group_partitions() {
  const std::uint64_t* go = axis_size_map.find(L::Go);
  // Without Go there is nothing to fold, so calling this a second time changes nothing.
  if (go == nullptr) return;
  // Copied out because the pointer refers to an entry that is removed below.
  const std::uint64_t g = *go;
  // Looked up before anything is modified, so a missing Co panics with the shape still intact.
  std::uint64_t* co = axis_size_map.find_mut(L::Co);
  if (co == nullptr) [[unlikely]]
    panic(std::string(UNWRAP_NONE));
  *co = mul_or_panic(*co, g);
  // Comes after the multiplication, as removing an entry may leave the pointer to Co stale. The
  // partition product stays the same: Go 2 and Co 2 become Co 4.
  axis_size_map.remove(L::Go);
  // Keeps the boundary between partitions and inner axes in step with the map, which now has one
  // leading axis less.
  partition_ndim = wrapping_sub<std::uint64_t>(partition_ndim, 1);
}

// Undoes the partitioning with stored sizes, so the alignment is lost. N 1, Ho 2, Co 4, H 7, C 64,
// W 7 becomes N 1, H 14, W 7, C 256, whatever the order in the map.
LabeledShape LoweredActivationShape::to_labeled() const {
  const std::uint64_t n = stored(axis_size_map, L::N);
  const std::uint64_t ho = stored(axis_size_map, L::Ho);
  const std::uint64_t co = stored(axis_size_map, L::Co);
  const std::uint64_t h = stored(axis_size_map, L::H);
  const std::uint64_t w = stored(axis_size_map, L::W);
  const std::uint64_t c = stored(axis_size_map, L::C);
  std::vector<AxisSizeEntry> pairs{{L::N, n}, {L::H, mul_or_panic(ho, h)}, {L::W, w}};
  // Go turns into a separate G axis instead of being multiplied into C, so the group count stays
  // visible.
  if (const std::uint64_t* g = axis_size_map.find(L::Go)) pairs.push_back({L::G, *g});
  pairs.push_back({L::C, mul_or_panic(co, c)});
  return LabeledShape::from_pairs(pairs);
}

TaggedAxes LoweredActivationShape::tagged_axes(std::uint64_t start, std::uint64_t end, std::uint64_t count) const {
  TaggedAxes axes;
  // p starts at start, so the subtraction cannot wrap. A start at or past end gives an empty list.
  for (std::uint64_t p = start; p < end && p - start < count; ++p) {
    // Checked per step, so an end beyond the map only matters if count does not stop the loop
    // first.
    check_index(p, axis_size_map.len());
    const AxisSizeEntry& e = axis_size_map.entries()[p];
    axes.push_back({label_stride_tag(e.label.short_name(), 1), e.size});
  }
  return axes;
}

// Splits the axes into three groups. For [1x2x4x7x64x7] in N, Ho, Co, H, C, W order with alignment
// 32, the partitions are N 1 with stride 1, H 2 with stride 7 and C 4 with stride 64; H 7 and C 64
// lie in the slice, and W 7 is the tail.
BufferShape LoweredActivationShape::to_buffer_shape() const {
  const std::uint64_t n = axis_size_map.len();
  if (n == 0) [[unlikely]]
    panic(std::string(UNWRAP_NONE));
  BufferShape out;
  // Bounds the loop below when partition_ndim is larger than the map.
  const std::uint64_t p = std::min<std::uint64_t>(partition_ndim, n);
  for (std::uint64_t k = 0; k < p; ++k) {
    const AxisSizeEntry& e = axis_size_map.entries()[k];
    if (const auto inner = inner_of(e.label)) {
      // The stride is how far one step of the outer axis moves along the inner one, so it is the
      // inner size as stored, without padding. An absent inner axis counts as size 1.
      const std::uint64_t* inner_size = axis_size_map.find(*inner);
      out.partitioning_shape.axes_mut().push_back(
          {label_stride_tag(inner->short_name(), inner_size ? *inner_size : 1), e.size});
    } else {
      out.partitioning_shape.axes_mut().push_back({label_stride_tag(e.label.short_name(), 1), e.size});
    }
  }
  // Stops one short of the end, because the last axis goes to the tail.
  for (std::uint64_t k = partition_ndim; k + 1 < n; ++k) {
    const AxisSizeEntry& e = axis_size_map.entries()[k];
    out.in_slice_shape.axes_mut().push_back({label_stride_tag(e.label.short_name(), 1), e.size});
  }
  const AxisSizeEntry& last = axis_size_map.entries()[n - 1];
  // The tail keeps the unrounded size; the padding is expressed only by the alignment stored next
  // to it.
  out.tail_shape.axes_mut().push_back({label_stride_tag(last.label.short_name(), 1), last.size});
  out.tail_shape_alignment = last_dim_alignment;
  return out;
}

std::pair<std::uint64_t, std::uint64_t> align_tagged_axis(StridedAxes& axes, AxisLabel label, std::uint64_t alignment) {
  for (std::uint64_t p = 0; p < axes.size(); ++p) {
    AxisTagSizeStride& axis = axes[p];
    // Untagged axes are skipped before their label text is read.
    if (axis.tag.is_none() || axis.tag.label_str() != label.short_name()) continue;
    const std::uint64_t rem = checked_rem(axis.size, alignment);
    // The inner test avoids adding a full alignment to a size that already fits: 7 with alignment
    // 32 adds 25, 64 adds 0.
    const std::uint64_t added = rem == 0 ? 0 : alignment - rem;
    axis.size = add_or_panic(axis.size, added);
    return {p, added};
  }
  panic(std::string(UNWRAP_NONE));
}

// ---- LoweredFilterShape ----

std::uint64_t LoweredFilterShape::group_partitions() const { return pow2_partitions(original_groups); }
std::uint64_t LoweredFilterShape::group_join_partitions() const { return pow2_partitions(original_groups_join); }
std::uint64_t LoweredFilterShape::group_fork_partitions() const { return pow2_partitions(original_groups_fork); }

std::uint64_t LoweredFilterShape::batch_partitions() const {
  // Without batch_last the batch is not split, and batch_partition_size() then returns it
  // unrounded.
  if (!batch_last) return 1;
  const std::uint64_t mw = mac_width();
  // The division is exact after rounding: a batch of 40 with a MAC width of 32 becomes 64 and
  // gives 2 partitions.
  return align_up(reg_slice_out_slice_batch, mw) / mw;
}

std::uint64_t LoweredFilterShape::batch_partition_size() const {
  if (!batch_last) return reg_slice_out_slice_batch;
  // Uses the same rounding as batch_partitions(), so partitions times size equals the rounded
  // batch: 64 / 2 = 32 for a batch of 40. The two have to change together.
  return checked_div(align_up(reg_slice_out_slice_batch, mac_width()), batch_partitions());
}

// Insertion order is the storage order, innermost axis last, so reordering any list below changes
// the layout. Each branch adds seven distinct labels after Go, which makes eight axes.
AxisSizeMap LoweredFilterShape::storage_axis_size_map() const {
  const bool channel_partitioned = filter_layout == FilterLayout::ChannelPartitioned;
  if (channel_partitioned && batch_last && !dp_channel_last) not_implemented("not supported yet");
  AxisSizeMap map;
  map.insert(L::Go, group_partitions());
  // The map's Co count becomes the Co axis in channel-partitioned layouts and the No axis in
  // batch-partitioned ones; the map's No count goes to Wo in both.
  const std::uint64_t lco = stored(axis_size_map, L::Co);
  const std::uint64_t lno = stored(axis_size_map, L::No);
  const std::uint64_t b = reg_slice_out_slice_batch;
  const std::uint64_t dco = dpe_slice_channel_outer;
  const std::uint64_t dci = dpe_slice_channel_inner;
  if (dp_channel_last) {
    const std::uint64_t mw = mac_width();
    // With the channel innermost the batch stays a single N axis, so batch_last only rounds its
    // size here.
    const std::uint64_t batch = batch_last ? align_up(b, mw) : b;
    // Small channels round to a power of two, large ones to a multiple of the MAC width. With a
    // width of 32, 5 rounds to 8, while 40 rounds to 64.
    const std::uint64_t aligned_inner = align_up(dci, std::min(pow2_partitions(dci), mw));
    if (channel_partitioned) {
      // No is taken by reg_slice_out_slices and Co by the partition count, so the outer channel is
      // multiplied into C.
      for (const AxisSizeEntry& e : {AxisSizeEntry{L::Co, lco},
                                     {L::Wo, lno},
                                     {L::No, reg_slice_out_slices},
                                     {L::N, batch},
                                     {L::H, dpe_slice_height},
                                     {L::W, dpe_slice_width},
                                     {L::C, mul_or_panic(aligned_inner, dco)}})
        map.insert(e.label, e.size);
    } else {
      for (const AxisSizeEntry& e : {AxisSizeEntry{L::No, lco},
                                     {L::Wo, lno},
                                     {L::N, batch},
                                     {L::Co, dco},
                                     {L::H, dpe_slice_height},
                                     {L::W, dpe_slice_width},
                                     {L::C, aligned_inner}})
        map.insert(e.label, e.size);
    }
    return map;
  }
  // From here on the channel is not innermost, and the test at the top has already ruled out
  // batch_last for the channel-partitioned case, so the batch is stored unrounded.
  if (channel_partitioned) {
    for (const AxisSizeEntry& e : {AxisSizeEntry{L::Co, lco},
                                   {L::Wo, lno},
                                   {L::No, reg_slice_out_slices},
                                   {L::N, b},
                                   {L::C, mul_or_panic(dco, dci)},
                                   {L::H, dpe_slice_height},
                                   {L::W, dpe_slice_width}})
      map.insert(e.label, e.size);
  } else if (batch_last) {
    // The batch is split between Co and the innermost N: 40 with a MAC width of 32 gives Co 2 and
    // N 32. As Co is in use, both channel parts are merged into C.
    for (const AxisSizeEntry& e : {AxisSizeEntry{L::No, lco},
                                   {L::Wo, lno},
                                   {L::Co, batch_partitions()},
                                   {L::C, mul_or_panic(dco, dci)},
                                   {L::H, dpe_slice_height},
                                   {L::W, dpe_slice_width},
                                   {L::N, batch_partition_size()}})
      map.insert(e.label, e.size);
  } else {
    // The only non-channel-last layout that keeps the outer and inner channel apart, as Co and C.
    for (const AxisSizeEntry& e : {AxisSizeEntry{L::No, lco},
                                   {L::Wo, lno},
                                   {L::N, b},
                                   {L::Co, dco},
                                   {L::C, dci},
                                   {L::H, dpe_slice_height},
                                   {L::W, dpe_slice_width}})
      map.insert(e.label, e.size);
  }
  return map;
}

AxisMap LoweredFilterShape::storage_labels() const { return storage_axis_size_map().labels(); }

LabeledShape LoweredFilterShape::to_labeled() const {
  // A diagonal broadcast count of 0 or 1 means no such broadcast, matching the lower bound of 1 in
  // broadcast_factor().
  return LabeledShape{storage_axis_size_map(), hw_broadcasted, reg_slice_out_slice_diag_broadcasted > 1};
}

std::uint64_t LoweredFilterShape::broadcast_factor() const {
  std::uint64_t factor = 1;
  if (hw_broadcasted) {
    // Computed only when needed, as building the storage map can panic.
    const AxisSizeMap map = storage_axis_size_map();
    factor = mul_or_panic(stored(map, L::H), stored(map, L::W));
  }
  // The bound of 1 keeps a count of 0 from wiping out the factor. H 3, W 3 with hw_broadcasted and
  // a diagonal count of 2 gives 18.
  return mul_or_panic(factor, std::max<std::uint64_t>(reg_slice_out_slice_diag_broadcasted, 1));
}

std::uint64_t LoweredFilterShape::dpe_slice_volume() const {
  // Repeats the inner-channel rounding of storage_axis_size_map(), so the volume agrees with the
  // stored C; a change to one needs the same change in the other.
  const std::uint64_t inner =
      dp_channel_last
          ? align_up(dpe_slice_channel_inner, std::min(pow2_partitions(dpe_slice_channel_inner), mac_width()))
          : dpe_slice_channel_inner;
  const std::uint64_t volume =
      mul_or_panic(mul_or_panic(mul_or_panic(dpe_slice_channel_outer, inner), dpe_slice_height), dpe_slice_width);
  // Outer channel 2, inner 5 rounded to 8, height 3 and width 3 give 144; with hw_broadcasted
  // alone the factor is 9 and the result 16.
  return checked_div(volume, broadcast_factor());
}

AxisPieces lower_filter_axis(AxisLabel label, std::uint64_t size, std::uint64_t w, std::uint64_t h, std::uint64_t c,
                             const LoweredFilterShape& filter) {
  switch (label.value()) {
    case L::W: return {{L::W, w}};
    case L::H: return {{L::H, h}};
    case L::C: return {{L::C, c}};
    // Both pieces come from the filter and `size` is ignored. With batch_last their product is the
    // rounded batch, so a batch of 40 asks for an extent of 64 when the MAC width is 32.
    case L::N: return {{L::Co, filter.batch_partitions()}, {L::N, filter.batch_partition_size()}};
    default: return {{label, size}};
  }
}

// ---- LoweredBiasShape and LoweredTableShape ----

std::uint64_t LoweredBiasShape::width() const { return stored(axis_size_map, L::W); }
std::uint64_t LoweredBiasShape::channel() const { return stored(axis_size_map, L::C); }
std::uint64_t LoweredBiasShape::height_outer() const { return stored(axis_size_map, L::Ho); }
std::uint64_t LoweredBiasShape::width_outer() const { return stored(axis_size_map, L::Wo); }
std::uint64_t LoweredBiasShape::group_partitions() const { return pow2_partitions(original_group); }

AxisPieces lower_bias_axis(AxisLabel label, std::uint64_t size, const LoweredBiasShape& target) {
  // One axis becomes two, so the extent that regroup_by_rule() reports for W is target width times
  // target channel.
  if (label == L::W) return {{L::W, target.width()}, {L::C, target.channel()}};
  return {{label, size}};
}

AxisPieces regroup_axis(AxisLabel label, std::uint64_t size, std::uint64_t g, std::uint64_t go) {
  if (label == L::G) return {{L::G, g}};
  if (label == L::Go) return {{L::Go, go}};
  return {{label, size}};
}

LoweredTableShape LoweredTableShape::create(std::uint64_t no, std::uint64_t wo, std::uint64_t h, std::uint64_t w) {
  LoweredTableShape shape{{{L::No, no}, {L::Wo, wo}, {L::H, h}, {L::W, w}}};
  // Checked before it is returned, so a caller gets either a valid table shape or an exception.
  shape.check();
  return shape;
}

// A missing No or Wo panics, while a bad size throws TensorShapeError.
void LoweredTableShape::check() const {
  const std::uint64_t no = stored(axis_size_map, L::No);
  if (!is_power_of_two(no)) throw TensorShapeError(display(*this));
  const std::uint64_t wo = stored(axis_size_map, L::Wo);
  if (!is_power_of_two(wo)) throw TensorShapeError(display(*this));
  const std::uint64_t slices = global_config().num_slices;
  // An overflowed product is an empty optional and so fails this comparison as well.
  if (checked_mul(no, wo) != slices)
    throw TensorShapeError(
        fmt::format("invalid partition layout ({} x {}) for table, should be same as {}", no, wo, slices));
}

// Works outward from the ports: p, g and m are the slice counts that go to Ho, Co and Wo, and
// later values divide what is left. With 8 slices, 4 ports, fetch width 32, 1024 bytes and element
// width 2: p = 4, g = 2, m = 1, h = 8, hp = 1, cg = 1, n = 4 and No = 1.
AxisSizeMap lowered_table_axis_size_map(std::uint64_t bytes, std::uint64_t width) {
  const Config& config = global_config();
  const std::uint64_t s = config.num_slices;
  const std::uint64_t t = config.num_table_ports;
  const std::uint64_t f = config.fetch_network_width;
  const std::uint64_t p = std::min(t, s);
  const std::uint64_t g = std::min(width, checked_div(s, p));
  // The slices that the bytes can fill, capped at the slice count, are shared out over g x p. If
  // they are fewer than g x p, m is 0, h becomes 0, and the division for n panics.
  const std::uint64_t m = checked_div(std::min(s, checked_div(bytes, f)), mul_or_panic(g, p));
  const std::uint64_t h = mul_or_panic(mul_or_panic(m, g), p);
  const std::uint64_t hp = checked_div(t, p);
  const std::uint64_t cg = checked_div(width, g);
  const std::uint64_t n = checked_div(bytes, mul_or_panic(mul_or_panic(mul_or_panic(f, hp), cg), h));
  // No takes the slices not covered by h: with 8 slices and h = 4 it is 2.
  return {{L::W, f}, {L::Ho, p}, {L::H, hp}, {L::Co, g}, {L::C, cg}, {L::Wo, m}, {L::N, n}, {L::No, checked_div(s, h)}};
}

// ---- text form of the filter ----

std::string display(const LoweredFilterShape& shape) {
  return fmt::format("F_{}\n{}\nreg_slices: {}", display(shape.axis_size_map), display(shape.storage_axis_size_map()),
                     shape.reg_slices);
}

// The extents stay parallel to the input entries, while the pieces are gathered in one flat list.
// A rule that returns no pieces drops the axis and leaves an extent of 1.
AxisRegrouping regroup_by_rule(const AxisSizeMap& map, const AxisRule& rule) {
  AxisRegrouping out;
  std::vector<AxisSizeEntry> pieces;
  for (const AxisSizeEntry& entry : map) {
    std::uint64_t extent = 1;
    for (const AxisSizeEntry& piece : rule(entry)) {
      extent = mul_or_panic(extent, piece.size);
      pieces.push_back(piece);
    }
    out.extents.push_back(extent);
  }
  // Built once at the end, so repeated labels are merged only after every extent has been computed
  // from its own pieces.
  out.map = AxisSizeMap::from_pairs(pieces);
  return out;
}

}  // namespace halcyte
