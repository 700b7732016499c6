/*
 * Runs a pooling or convolution over a lowered activation band by band, a band being one height
 * partition of one batch element. compute_window_slots makes the checks a model file can fail,
 * sizes the slots and starts nested parallel loops over batch elements and bands. For a band,
 * compute_window_partition rebuilds a dense (rows, columns, channels) image from the partitioned
 * storage, with pad values in the added columns, and hands it to the run_operation overload of the
 * operation's type. Tasks share a read-only context and write to slots of their own, so they need
 * no lock.
 */
#include "executor/ops/band/window_batch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "executor/ops/conv/conv_common.hpp"
#include "executor/ops/conv/conv_fast.hpp"
#include "nd/layout.hpp"
#include "npu_alu/float_conv.hpp"
#include "npu_alu/quantized_conv.hpp"
#include "npu_alu/shape.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {

namespace {

using L = AxisLabel;

// The window of an operation as the checks before the loops see it.
struct WindowExtent {
  Window2d window;
  // Output channels (none: one per image channel) and the channels one
  // output reads at each kernel position.
  std::optional<std::uint64_t> output_channels;
  // One for pooling and depthwise filters, C / groups for dense ones. Times the kernel's area it
  // gives the reads behind one output element: a 3x3 kernel over 16 channels reads 144.
  std::uint64_t channels_read = 1;
};

// The kernel's height and width at `axis` and `axis + 1` of a filter that
// must have `rank` axes.
template <typename T>
WindowExtent filter_extent(const nd::ArrayView<T>& filter, std::size_t rank, std::size_t axis, const ConvWindow& w) {
  // The rank is checked before the sizes at axis and axis + 1 are read, and dense_extent relies on
  // it too for axes 0 and 3.
  if (filter.ndim() != rank)
    throw ExecutorError(fmt::format("window filter {} should have {} axes", filter.shape(), rank));
  // Strides and dilations come from the operation, the kernel's size from the filter itself, so
  // the two cannot disagree later.
  return {Window2d{w, filter.shape()[axis], filter.shape()[axis + 1]}, std::nullopt, 1};
}

// A dense filter [O, KH, KW, C / groups] gives O channels, each reading
// C / groups.
template <typename T>
WindowExtent dense_extent(const nd::ArrayView<T>& filter, const ConvWindow& w) {
  WindowExtent e = filter_extent(filter, 4, 1, w);
  e.output_channels = filter.shape()[0];
  e.channels_read = filter.shape()[3];
  return e;
}

// Depthwise filters are [KH, KW, C], the others [O, KH, KW, C / groups].
template <typename Operation>
constexpr bool DEPTHWISE = false;
template <typename T>
constexpr bool DEPTHWISE<FloatDepthwiseWindow<T>> = true;
template <typename T>
constexpr bool DEPTHWISE<QuantizedDepthwiseWindow<T>> = true;

template <typename Operation>
WindowExtent extent_of(const Operation& op) {
  // Pooling has no filter member, so its case must be split off at compile time; a plain condition
  // would not compile.
  if constexpr (std::is_same_v<Operation, MaxPoolWindow>) {
    return {op.window, std::nullopt, 1};
  } else {
    return DEPTHWISE<Operation> ? filter_extent(op.filter, 3, 0, op.window) : dense_extent(op.filter, op.window);
  }
}

// The routines below stop on these; a model file must not reach them.
void check_window_fits(const Window2d& w, std::uint64_t height, std::uint64_t padded_width) {
  // A window spans dilation * (kernel - 1) + 1 elements, so it fits when the product is below the
  // size: kernel 3 with dilation 2 gives 4 and needs at least 5 elements. Zeros are refused first,
  // since kernel - 1 would wrap around; an overflowing product counts as not fitting.
  const auto fits = [](std::uint64_t kernel, std::uint64_t stride, std::uint64_t dilation, std::uint64_t size) {
    if (kernel == 0 || stride == 0 || dilation == 0) return false;
    const std::optional<std::uint64_t> span = checked_mul(dilation, kernel - 1);
    return span && *span < size;
  };
  // Bands are padded along the width only, hence the bare height beside the padded width.
  if (!fits(w.kernel_h, w.stride_h, w.dilation_h, height) || !fits(w.kernel_w, w.stride_w, w.dilation_w, padded_width))
    throw ExecutorError(
        fmt::format("window of kernel {}x{}, stride {}x{}, dilation {}x{} does not fit the padded input of {}x{}",
                    w.kernel_h, w.kernel_w, w.stride_h, w.stride_w, w.dilation_h, w.dilation_w, height, padded_width));
}

// Batches and partitions are read by position, so another arrangement of
// equal sizes would be computed wrongly instead of failing.
void check_partition_axes(const LoweredActivationShape& shape) {
  const AxisMap labels = shape.axis_size_map.labels();
  const AxisMap with_groups{L::N, L::Ho, L::Go, L::Co};
  const AxisMap plain{L::N, L::Ho, L::Co};
  // Four partition axes select the form with groups; any other count is held against the plain
  // form and fails below unless it is three.
  const AxisMap& expected = shape.partition_ndim == with_groups.len() ? with_groups : plain;
  bool ok = shape.partition_ndim == expected.len() && labels.len() >= expected.len();
  for (std::size_t i = 0; ok && i < expected.len(); ++i) ok = labels[i] == expected[i];
  if (!ok)
    throw ExecutorError(fmt::format("lowered activation({}) should be partitioned as N, Ho, (Go), Co", display(shape)));
}

// Co, then the inner labels: the order of a partition's four axes.
AxisMap partition_labels(const LoweredActivationShape& shape) {
  // Group partitions get no axis of their own here: the partition block folds Go and Co into its
  // first axis, and that merged axis goes by the label Co.
  AxisMap from{L::Co};
  for (AxisLabel label : shape.inner_labels()) from.insert(label);
  return from;
}

std::uint64_t padded_width(const LoweredActivationShape& shape, std::uint64_t before, std::uint64_t after) {
  // Both sums are checked, as a wrapped width would look small and pass the later comparisons.
  std::optional<std::uint64_t> columns = checked_add(shape.width(), before);
  if (columns) columns = checked_add(*columns, after);
  if (!columns)
    throw ExecutorError(fmt::format("padding ({}, {}) of {} columns overflows", before, after, shape.width()));
  return *columns;
}

// Co directly before C lets the last two axes merge into one channel axis by a mere reshape, with
// no further copy.
constexpr AxisMap IMAGE_ORDER{L::H, L::W, L::Co, L::C};

std::optional<std::uint64_t> product(std::initializer_list<std::uint64_t> factors) {
  // Once a product has overflowed it stays none, even if a later factor is zero. An empty list
  // gives 1.
  std::optional<std::uint64_t> p = 1;
  for (const std::uint64_t f : factors) p = p ? checked_mul(*p, f) : std::nullopt;
  return p;
}

// After check_window_fits: every band's padded image against what its
// windows read, the output columns past `kept` not counted.
void check_padding(const WindowExtent& extent, const LoweredActivationShape& shape, std::uint64_t before,
                   std::uint64_t after, std::uint64_t padded_columns, std::optional<std::uint64_t> kept) {
  const Window2d& w = extent.window;
  // Groups, channel partitions and the used length of the last axis are multiplied: the depth of
  // the dense image a band is turned into.
  const std::optional<std::uint64_t> channels =
      product({shape.group_partitions(), shape.last_partition_size(), shape.last_axis_size()});
  const std::optional<std::uint64_t> window = product({w.kernel_h, w.kernel_w, extent.channels_read});
  // Counted on the padded width, then cut below to the columns the caller keeps: 10 computed
  // columns with 8 kept count the reads of 8.
  const std::uint64_t columns = conv_output_size(padded_columns, w.kernel_w, w.stride_w, w.dilation_w).first;
  // An overflowing count refuses with the padded image's.
  const BandReads band{shape.height(),
                       shape.width(),
                       before,
                       after,
                       channels.value_or(UINT64_MAX),
                       conv_output_size(shape.height(), w.kernel_h, w.stride_h, w.dilation_h).first,
                       std::min(columns, kept.value_or(columns)),
                       extent.output_channels.value_or(channels.value_or(UINT64_MAX)),
                       window.value_or(UINT64_MAX)};
  if (const std::optional<std::string> refusal = padding_refusal(band)) throw ExecutorError(*refusal);
  // Small images pass the above whatever their padding: columns past those
  // the kept outputs' windows span are never read.
  check_padding_reach(PaddedAxis{"width", shape.width(), before, after, w.kernel_w, w.stride_w, w.dilation_w, kept});
}

// The kernels take and give one batch entry more than a partition has.
template <typename T>
nd::Array<T> single_entry(nd::Array<T> out) {
  // The callers add exactly one batch entry, so another count means a broken kernel and not a bad
  // model; hence a panic where the checks above throw.
  if (out.ndim() != 4 || out.shape()[0] != 1) panic("a convolution result without its one batch entry");
  return out.reshape(nd::Shape{out.shape()[1], out.shape()[2], out.shape()[3]});
}

// The float kernels expect a batch axis, so one of length 1 is put in front and taken off the
// result again. The band's index is unused, as only requantization depends on it.
template <typename T>
nd::Array<T> run_operation(const FloatConvWindow<T>& op, const nd::ArrayView<T>& image, std::uint64_t, ConvPath path) {
  const nd::ArrayView<T> batch = image.insert_axis(0);
  // The float form runs with a single group, unlike the quantized one, which passes on the
  // operation's group count.
  const Conv2dGeometry geometry{op.window, 1};
  return single_entry(path == ConvPath::Fast ? conv2d_float_fast<T>(batch, op.filter, op.bias, geometry)
                                             : conv2d_float<T>(batch, op.filter, op.bias, geometry));
}

template <typename T>
nd::Array<T> run_operation(const FloatDepthwiseWindow<T>& op, const nd::ArrayView<T>& image, std::uint64_t,
                           ConvPath path) {
  const nd::ArrayView<T> batch = image.insert_axis(0);
  // The fast kernel takes a padding of its own; it is left at its default because the image
  // already contains the padded columns.
  return single_entry(path == ConvPath::Fast
                          ? depthwise_conv2d_float_fast<T>(batch, Padding{}, op.filter, op.bias, op.window)
                          : depthwise_conv2d_float<T>(batch, op.filter, op.bias, op.window));
}

template <typename T>
nd::Array<T> run_operation(const QuantizedConvWindow<T>& op, const nd::ArrayView<T>& image, std::uint64_t slice,
                           ConvPath path) {
  // The parameters are narrowed to this band's setting before the kernel runs, so the index passed
  // in must follow the order in which the settings are laid out.
  const ConvRequantParams params = op.requant.with_setting(slice);
  const Conv2dGeometry geometry{op.window, op.groups};
  // The plain kernel takes the three-axis image and its result is returned as it is; the fast one
  // works on a batch, so only its result goes through single_entry.
  if (path == ConvPath::Plain) return quantized_conv2d(params, image, op.filter, op.bias, geometry);
  return single_entry(quantized_conv2d_fast(params, image.insert_axis(0), op.filter, op.bias, geometry));
}

// No fast path exists for the quantized depthwise kernel.
template <typename T>
nd::Array<T> run_operation(const QuantizedDepthwiseWindow<T>& op, const nd::ArrayView<T>& image, std::uint64_t slice,
                           ConvPath) {
  return quantized_depthwise_conv2d(op.requant.with_setting(slice), image, op.filter, op.bias, op.window, 1);
}

// The pad value is already in the image, so the pooling reads padded columns like any others and
// needs neither the band's index nor the path.
template <typename T>
nd::Array<T> run_operation(const MaxPoolWindow& op, const nd::ArrayView<T>& image, std::uint64_t, ConvPath) {
  return low_level_max_pool(image, op.window);
}

// Adds what was being reshaped, and to which sizes, to a shape error, which by itself would not
// say which batch or block failed. Other exceptions pass through.
template <typename V>
V reshaped(const V& view, const nd::Shape& shape, std::string_view what) {
  try {
    return view.reshape(shape);
  } catch (const nd::ShapeError&) {
    rethrow_with_context(fmt::format("{} cannot be reshaped to {}", what, shape));
  }
}

}  // namespace

// Returns the reason as text instead of throwing, so that the one-pass pooling can fall back to
// the band frame on it while check_padding turns it into an error. None means the padding is
// accepted.
std::optional<std::string> padding_refusal(const BandReads& b) {
  // This overflow is reported on its own, before the products, because without a column count
  // there is no padded size to compare.
  const std::optional<std::uint64_t> with_before = checked_add(b.width, b.pad_before);
  const std::optional<std::uint64_t> columns = with_before ? checked_add(*with_before, b.pad_after) : std::nullopt;
  if (!columns) return fmt::format("padded width {} + {} + {} overflows", b.width, b.pad_before, b.pad_after);
  const std::optional<std::uint64_t> padded = product({b.height, *columns, b.channels});
  // A padded column no window reads costs memory for nothing.
  const std::optional<std::uint64_t> reads = product({b.rows, b.columns, b.output_channels, b.window});
  // The unpadded image serves as a second measure beside the reads. Overflowed products are handed
  // on as none and not as a wrapped number.
  const std::optional<std::uint64_t> input = product({b.height, b.width, b.channels});
  if (!padded_past_reads(padded, input, reads)) return std::nullopt;
  const auto count = [](const std::optional<std::uint64_t>& n) {
    return n ? fmt::format("{}", *n) : std::string("more than 2^64");
  };
  return fmt::format(
      "padded width {} ({} + {} + {}) is larger than the windows read: {} elements a band for an input of {} and at "
      "most {} read",
      *columns, b.width, b.pad_before, b.pad_after, count(padded), count(input), count(reads));
}

// Computes one band: n is the batch element, g the height partition, and the result replaces
// whatever the slot held. Apart from the slot everything is read only, so calls for different
// slots can run at the same time.
template <typename T, typename Operation>
void compute_window_partition(std::uint64_t n, std::uint64_t g, nd::Array<T>& slot, const nd::ArrayView<T>& sub_block,
                              const WindowContext<T, Operation>& context) {
  const std::vector<std::uint64_t>& inner = context.inner_sizes;
  // Three inner sizes are indexed below. compute_window_slots has already refused other counts
  // with an error, so this stops only callers that go round it.
  if (inner.size() < 3) panic_index_out_of_bounds(inner.size(), inner.size());
  const LoweredActivationShape& shape = context.shape;
  // The number of channel partitions over all groups; 2 groups of 3 partitions give a first axis
  // of 6, ordered by group and then by partition.
  const std::uint64_t depth = mul_or_panic(shape.group_partitions(), shape.last_partition_size());
  const nd::Shape block_shape{depth, inner[0], inner[1], inner[2]};
  // A strided sub-block is copied once so that it can take the shape.
  const nd::Array<T> copy = sub_block.is_standard_layout() ? nd::Array<T>() : sub_block.as_standard_layout();
  const nd::ArrayView<T> block =
      reshaped(sub_block.is_standard_layout() ? sub_block : copy.view(), block_shape, "partition block");

  // The stored last axis can be longer than its used part because of alignment: with 30 used of 32
  // stored, the last two entries are cut off. The cut comes before the permutation, since the
  // alignment belongs to the axis stored last, whichever label that has.
  const std::uint64_t used = context.last_axis_size;
  if (used > inner[2]) panic(fmt::format("range end index {} out of range for slice of length {}", used, inner[2]));
  // For inner axes stored as C, H, W the block is (Co, C, H, W), and the permutation 2, 3, 0, 1
  // brings it to (H, W, Co, C).
  const std::vector<std::uint64_t> order = axes_permutation(partition_labels(shape), IMAGE_ORDER);
  const std::vector<std::size_t> axes(order.begin(), order.end());
  // (H, W, Co, C): the image's channel is then a * K + c.
  const nd::ArrayView<T> ordered =
      block.slice_axis(3, nd::Slice(0, static_cast<std::int64_t>(used))).permuted_axes(axes);
  // The last size is taken from the view itself, so the comparison below tests the rows, the
  // columns and the partition count.
  const nd::Shape image_shape{shape.height(), shape.width(), depth, ordered.shape()[3]};
  if (ordered.shape() != image_shape)
    throw ExecutorError(fmt::format("partition image {} cannot be reshaped to [{}, {}, {}]", ordered.shape(),
                                    shape.height(), shape.width(),
                                    mul_or_panic(shape.group_partitions(), shape.channels())));
  // Padded in place: the image is copied once, straight between its padding
  // columns.
  const std::uint64_t columns = padded_width(shape, context.pad_before, context.pad_after);
  nd::Array<T> padded =
      nd::Array<T>::from_elem(nd::Shape{shape.height(), columns, depth, image_shape[3]}, context.pad_value);
  // With a width of 5 and padding of 1 and 2 there are 8 columns: the image goes to columns 1 to
  // 5, while 0, 6 and 7 keep the pad value.
  const auto before = static_cast<std::int64_t>(context.pad_before);
  padded.view_mut().slice_axis(1, nd::Slice(before, before + static_cast<std::int64_t>(shape.width()))).assign(ordered);
  // Merges the two channel axes: with 8 channels a partition, channel 3 of partition 2 becomes
  // channel 19.
  padded = padded.reshape(nd::Shape{shape.height(), columns, depth * image_shape[3]});
  // Bands are numbered through all batch elements: with 4 bands each, band 2 of batch element 1 is
  // number 6. The quantized operations choose their requantization setting by this number.
  const std::uint64_t slice = mul_or_panic(n, context.second_axis_size) + g;
  slot = run_operation<T>(context.operation, padded.view(), slice, context.path);
}

// Computes the bands of one batch element in parallel, writing band g to slots[g]. The input is
// that element's part of the storage, without the batch axis.
template <typename T, typename Operation>
void compute_window_batch(std::uint64_t n, std::span<nd::Array<T>> slots, const nd::ArrayView<T>& batch_input,
                          const WindowContext<T, Operation>& context) {
  const LoweredActivationShape& shape = context.shape;
  const std::uint64_t partitions = shape.second_axis_size();
  const std::uint64_t depth = mul_or_panic(shape.group_partitions(), shape.last_partition_size());
  const std::vector<std::uint64_t>& inner = context.inner_sizes;
  if (inner.size() < 3) panic_index_out_of_bounds(inner.size(), inner.size());
  // Made contiguous once, unless it is already: every partition then reads
  // one block.
  nd::Array<T> copy;
  if (!batch_input.is_standard_layout()) copy = batch_input.as_standard_layout();
  const nd::ArrayView<T> block =
      reshaped(batch_input.is_standard_layout() ? batch_input : copy.view(),
               nd::Shape{partitions, depth, inner[0], inner[1], inner[2]}, fmt::format("batch {}", n));
  // The smaller count bounds the loop, so neither the slots nor the block is indexed past its end.
  const std::uint64_t count = std::min<std::uint64_t>(slots.size(), partitions);
  // The tasks refer to the block and to the copy it may point into; both are locals that stay
  // alive until the loop returns.
  try_parallel_for(count,
                   [&](std::uint64_t g) { compute_window_partition(n, g, slots[g], block.index_axis(0, g), context); });
}

template <typename T, typename Operation>
void compute_window_batches(WindowSlots<T>& slots, const nd::ArrayView<T>& input,
                            const WindowContext<T, Operation>& context) {
  // A view without axes has no batch count to read, and shape()[0] would be out of range.
  if (input.ndim() == 0) panic_index_out_of_bounds(0, 0);
  const std::uint64_t count = std::min<std::uint64_t>(slots.size(), input.shape()[0]);
  // Both this loop and the one over bands are parallel, so a single batch element with many bands
  // is still spread over the workers.
  try_parallel_for(count, [&](std::uint64_t n) {
    compute_window_batch(n, std::span<nd::Array<T>>(slots[n]), input.index_axis(0, n), context);
  });
}

// Entry point of the machinery. The result holds one vector per batch element, with one array of
// (rows, columns, channels) per height partition, in order. kept_columns only limits what the
// padding checks count; the arrays are not cut to it.
template <typename T, typename Operation>
WindowSlots<T> compute_window_slots(const Tensor& input, std::uint64_t pad_before, std::uint64_t pad_after,
                                    const T& pad_value, const Operation& operation,
                                    std::optional<std::uint64_t> kept_columns) {
  if (!input.shape.is_lowered_activation())
    throw ExecutorError(fmt::format("tensor({}) should be a lowered activation.", display(input.shape)));
  const LoweredActivationShape& shape = input.shape.as_lowered_activation();
  check_partition_axes(shape);
  // Copied because the list is moved into the context further down, after its length has been
  // checked.
  std::vector<std::uint64_t> inner = shape.inner_sizes();
  // A model file can carry any number of inner axes: refuse, do not stop.
  if (inner.size() != 3)
    throw ExecutorError(
        fmt::format("lowered activation({}) should have three inner axes H, W, C", display(input.shape)));
  // The partitions' own check, made once before any work.
  axes_permutation(partition_labels(shape), IMAGE_ORDER);
  const WindowExtent extent = extent_of(operation);
  const std::uint64_t columns = padded_width(shape, pad_before, pad_after);
  // Must come before the padding checks, which compute output sizes that make sense only for a
  // window that fits.
  check_window_fits(extent.window, shape.height(), columns);
  check_padding(extent, shape, pad_before, pad_after, columns, kept_columns);
  // The shape's sizes are backed by storage before the slots are sized by them.
  const nd::ArrayView<T> stored = input.aligned_array_view<T>();

  // The path is chosen once here and stored, so all bands of a call go through the same kind of
  // kernel.
  const WindowContext<T, Operation> context{
      shape,     std::move(inner), shape.last_axis_size(), operation, shape.second_axis_size(), pad_before, pad_after,
      pad_value, conv_path()};
  // The slots start as empty placeholders that the bands replace; with their number fixed up
  // front, no task has to grow a vector another one is using.
  WindowSlots<T> slots(shape.batch(),
                       std::vector<nd::Array<T>>(context.second_axis_size, nd::Array<T>::zeros(nd::Shape{0, 0, 0})));
  compute_window_batches(slots, stored, context);
  return slots;
}

// The templates are defined in this source file, so an operation missing from the list would
// compile for its callers but fail to link.
#define HALCYTE_WINDOW_INSTANCE(T, OP)                                                                           \
  template void compute_window_partition(std::uint64_t, std::uint64_t, nd::Array<T>&, const nd::ArrayView<T>&,   \
                                         const WindowContext<T, OP>&);                                           \
  template void compute_window_batch(std::uint64_t, std::span<nd::Array<T>>, const nd::ArrayView<T>&,            \
                                     const WindowContext<T, OP>&);                                               \
  template void compute_window_batches(WindowSlots<T>&, const nd::ArrayView<T>&, const WindowContext<T, OP>&);   \
  template WindowSlots<T> compute_window_slots(const Tensor&, std::uint64_t, std::uint64_t, const T&, const OP&, \
                                               std::optional<std::uint64_t>);

HALCYTE_FOR_EACH_WINDOW_OPERATION(HALCYTE_WINDOW_INSTANCE)
#undef HALCYTE_WINDOW_INSTANCE

}  // namespace halcyte
