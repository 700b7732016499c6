#pragma once
// The two-level window machinery of the low-level convolutions and max
// pooling on lowered activations: every batch element is cut into its
// partitions (the axis at position 1), each partition is laid out as a plain
// (rows, columns, channels) image with Co-major channels and the alignment
// padding of the last axis dropped, padded left and right, and handed to the
// window operation. Batches and partitions run on the data-parallel pool
// under the rules of try_parallel_for; each partition writes only its own
// slot, so results never depend on the pool.
//
// Errors (Error subclasses, from model data): the input not a lowered
// activation, partition axes other than N, Ho, (Go), Co, inner labels other
// than H, W, C, a kernel, stride or dilation of 0, a window past the padded
// input, a padding past what the windows read (padding_refusal) or past the
// columns the kept outputs' windows span (check_padding_reach), an input
// without the storage its shape claims (all before any allocation), reshapes
// whose element counts do not match, and the errors of padding and of the
// window operation. The first error of a loop wins; no batch or partition
// starts after it.
// Stops: fewer than three inner sizes; a last-axis size past its storage.
//
// Instances: float convolution and float depthwise convolution over f32 and
// bf16; quantized convolution and quantized depthwise convolution over u8 and
// i8; max pooling over f32, bf16, i8 and u8.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/small_types.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/common/window.hpp"
#include "nd/array.hpp"
#include "npu_alu/conv_geometry.hpp"
#include "npu_alu/requant_params.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {

class Tensor;

// filter [O, KH, KW, C], bias [>= O]; groups 1.
template <typename T>
struct FloatConvWindow {
  nd::ArrayView<T> filter;
  nd::ArrayView<T> bias;
  ConvWindow window;
};

// filter [KH, KW, C], bias [>= C].
template <typename T>
struct FloatDepthwiseWindow {
  nd::ArrayView<T> filter;
  nd::ArrayView<T> bias;
  ConvWindow window;
};

// filter [O, KH, KW, C / groups]. Each partition computes with the
// parameters' setting replaced by its global index n * S + g.
template <typename T>
struct QuantizedConvWindow {
  ConvRequantParams requant;
  nd::ArrayView<T> filter;
  nd::ArrayView<std::int32_t> bias;
  ConvWindow window;
  std::uint64_t groups = 1;
};

// filter [KH, KW, C]; depth multiplier 1; the setting as above.
template <typename T>
struct QuantizedDepthwiseWindow {
  ConvRequantParams requant;
  nd::ArrayView<T> filter;
  nd::ArrayView<std::int32_t> bias;
  ConvWindow window;
};

// Output size from the dilated kernel; windows of adjacent rows and columns
// (low_level_max_pool_output_element).
struct MaxPoolWindow {
  Window2d window;
};

// Every window operation with its element type, as X(T, OP): the instances
// of the machinery below and of the band frame over it.
#define HALCYTE_FOR_EACH_WINDOW_OPERATION(X)              \
  X(float, FloatConvWindow<float>)                        \
  X(bf16, FloatConvWindow<bf16>)                          \
  X(float, FloatDepthwiseWindow<float>)                   \
  X(bf16, FloatDepthwiseWindow<bf16>)                     \
  X(std::int8_t, QuantizedConvWindow<std::int8_t>)        \
  X(std::uint8_t, QuantizedConvWindow<std::uint8_t>)      \
  X(std::int8_t, QuantizedDepthwiseWindow<std::int8_t>)   \
  X(std::uint8_t, QuantizedDepthwiseWindow<std::uint8_t>) \
  X(float, MaxPoolWindow) X(bf16, MaxPoolWindow) X(std::int8_t, MaxPoolWindow) X(std::uint8_t, MaxPoolWindow)

// One band's image around its horizontal padding and the outputs its windows
// compute: sizes from the model, checked before the padded image is made.
struct BandReads {
  std::uint64_t height = 0, width = 0, pad_before = 0, pad_after = 0, channels = 0;
  // Output rows, columns and channels; the input elements one output reads.
  std::uint64_t rows = 0, columns = 0, output_channels = 0, window = 0;
};

// None when the padded image of `band` is no larger than its input plus
// every window's reads (padded_past_reads); otherwise the error text,
// naming the padded width.
std::optional<std::string> padding_refusal(const BandReads& band);

// Shared read-only by every batch and partition of one operator call.
template <typename T, typename Operation>
struct WindowContext {
  LoweredActivationShape shape;
  // The three inner axes' sizes as stored (the last one aligned).
  std::vector<std::uint64_t> inner_sizes;
  // The last axis without its alignment.
  std::uint64_t last_axis_size = 0;
  Operation operation;
  // Partitions per batch element (the axis at position 1).
  std::uint64_t second_axis_size = 0;
  std::uint64_t pad_before = 0, pad_after = 0;
  T pad_value{};
  // The convolution kernels' path, chosen on the calling thread: the
  // partitions run on the pool's.
  ConvPath path = ConvPath::Fast;
};

// Slot (n, g): the three-axis result of partition g of batch element n;
// empty until that partition succeeds.
template <typename T>
using WindowSlots = std::vector<std::vector<nd::Array<T>>>;

// Partition g of batch n: `sub_block` is [G * P, i0, i1, i2]; on success its
// result replaces `slot`, on failure `slot` is left as it was.
template <typename T, typename Operation>
void compute_window_partition(std::uint64_t n, std::uint64_t g, nd::Array<T>& slot, const nd::ArrayView<T>& sub_block,
                              const WindowContext<T, Operation>& context);

// Batch n: made contiguous once as [S, G * P, i0, i1, i2], then its partitions
// in parallel into `slots` (one per partition; the shorter of the two lists
// ends the walk).
template <typename T, typename Operation>
void compute_window_batch(std::uint64_t n, std::span<nd::Array<T>> slots, const nd::ArrayView<T>& batch_input,
                          const WindowContext<T, Operation>& context);

// The outer loop: batch n of `input` (the aligned layout, batch on axis 0)
// into slots[n], in parallel. The caller's thread waits for every started
// batch.
template <typename T, typename Operation>
void compute_window_batches(WindowSlots<T>& slots, const nd::ArrayView<T>& input,
                            const WindowContext<T, Operation>& context);

// The whole driver: checks the input's lowered layout, the window against
// the padded input and the padding against padding_refusal (counting only
// the first `kept_columns` output columns of a band, those the caller keeps;
// none: all) and, with `kept_columns`, against the columns their windows
// span (check_padding_reach), takes the calling thread's convolution path (conv_path),
// makes N lists of S empty slots, runs the outer loop over
// the input's aligned storage and returns the filled slots in batch, then
// partition order (assembling them is the caller's).
template <typename T, typename Operation>
WindowSlots<T> compute_window_slots(const Tensor& input, std::uint64_t pad_before, std::uint64_t pad_after,
                                    const T& pad_value, const Operation& operation,
                                    std::optional<std::uint64_t> kept_columns = std::nullopt);

}  // namespace halcyte
