#pragma once
// The records of the four lowered shape kinds: an activation, a filter, a
// bias and a table laid out for the NPU. Their fields are in the order of the
// IR's serialized form. Constructors with their checks, accessors, measures
// and conversions come with the lowered-kind operations; this header fixes
// the records and their debug forms.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "npu_ir_common/axis_label.hpp"
#include "npu_ir_common/axis_list.hpp"

namespace halcyte {

struct LabeledShape;
struct BufferShape;

// An activation cut into one block per NPU slice: the leading
// `partition_ndim` axes select the slice, the last axis is stored rounded up
// to `last_dim_alignment` (the map holds the unrounded size).
struct LoweredActivationShape {
  AxisSizeMap axis_size_map;
  std::uint64_t partition_ndim = 0;
  std::uint64_t last_dim_alignment = 0;

  // ---- Construction. The partitions N, Ho, Co must be present and powers
  // of two, and N x Ho x Co x Go (Go counts 1 when absent) the configured
  // number of slices; the alignment is the configured MAC width.
  // Throws TensorShapeError "lowered activation shape should have three or
  // more partitions", or the check's error with the shape's text form as
  // context.
  static LoweredActivationShape create(AxisSizeMap axis_size_map, std::uint64_t partition_ndim);
  // N, Ho, Co, H, C, W and N, Ho, Co, H, W, C with three partitions.
  static LoweredActivationShape new_hcw(std::uint64_t n, std::uint64_t ho, std::uint64_t co, std::uint64_t h,
                                        std::uint64_t c, std::uint64_t w);
  static LoweredActivationShape new_hwc(std::uint64_t n, std::uint64_t ho, std::uint64_t co, std::uint64_t h,
                                        std::uint64_t w, std::uint64_t c);
  // Throws "N axis is not found", "The expected batch axis should be a power
  // of 2, but 3, A_[...](32)", "partitions size(1x2x1x2) of lowered
  // activation(A_[...](32)) should be same as 8" and the like.
  void check_partitions() const;

  // ---- Accessors. Stored sizes are the map's; aligned sizes round the last
  // axis up to `last_dim_alignment`. A missing axis or position panics
  // "internal error: ...".
  std::uint64_t batch() const;
  std::uint64_t batch_axis() const noexcept { return 0; }
  std::uint64_t second_axis_size() const;
  std::uint64_t last_partition_size() const;
  AxisMap inner_labels() const;
  std::vector<std::uint64_t> inner_sizes() const;
  std::uint64_t last_axis_size() const;
  // Alignment 0 panics.
  std::uint64_t last_axis_padding() const;
  // max(next power of two of the last size, the configured SRAM access
  // width).
  std::uint64_t last_axis_pow2_size() const;
  std::uint64_t channel() const;
  std::uint64_t plain_channel() const;
  std::uint64_t aligned_width() const;
  std::uint64_t width() const;
  std::uint64_t height() const;
  // Co x C and Ho x H: the sizes before partitioning.
  std::uint64_t channels() const;
  std::uint64_t heights() const;
  std::uint64_t group_partitions() const;
  bool has_group_partitions() const;
  // The aligned size of `label`, none when absent; an empty map panics.
  std::optional<std::uint64_t> axis_size(AxisLabel label) const;
  bool is_last_label(AxisLabel label) const;
  AxisLabel last_label() const;

  // ---- Conversions.
  // Go folded into Co; partition_ndim drops by one. No check runs.
  void merge_group_partitions();
  // N, H (Ho x H), W, [G,] C (Co x C).
  LabeledShape to_labeled() const;
  // Axes [start, end), at most `count`, as `LabelStride` {name, 1}.
  TaggedAxes tagged_axes(std::uint64_t start, std::uint64_t end, std::uint64_t count) const;
  // The buffer layout the activation occupies: partitioning axes (an outer
  // label tagged with its inner letter and the inner size as stride),
  // in-slice axes, and the last axis as the tail.
  BufferShape to_buffer_shape() const;

  // Exactly this label order (the LOWERED_ORDER_* maps below).
  bool is_n_ho_co_w_c_h() const noexcept;
  bool is_n_ho_co_w_h_c() const noexcept;
  bool is_n_ho_co_h_c_w() const noexcept;
  bool is_n_ho_co_h_w_c() const noexcept;
  bool is_n_ho_co_c_w_h() const noexcept;
  bool is_n_ho_co_c_h_w() const noexcept;
  bool is_n_co_ho_c_h_w() const noexcept;
  bool is_n_ho_go_co_h_w_c() const noexcept;

  friend bool operator==(const LoweredActivationShape&, const LoweredActivationShape&) = default;
};

// The label orders of the lowered activation layouts the planner knows.
inline constexpr AxisMap LOWERED_ORDER_N_HO_CO_W_C_H{AxisLabel::N, AxisLabel::Ho, AxisLabel::Co,
                                                     AxisLabel::W, AxisLabel::C,  AxisLabel::H};
inline constexpr AxisMap LOWERED_ORDER_N_HO_CO_W_H_C{AxisLabel::N, AxisLabel::Ho, AxisLabel::Co,
                                                     AxisLabel::W, AxisLabel::H,  AxisLabel::C};
inline constexpr AxisMap LOWERED_ORDER_N_HO_CO_H_C_W{AxisLabel::N, AxisLabel::Ho, AxisLabel::Co,
                                                     AxisLabel::H, AxisLabel::C,  AxisLabel::W};
inline constexpr AxisMap LOWERED_ORDER_N_HO_CO_H_W_C{AxisLabel::N, AxisLabel::Ho, AxisLabel::Co,
                                                     AxisLabel::H, AxisLabel::W,  AxisLabel::C};
inline constexpr AxisMap LOWERED_ORDER_N_HO_CO_C_W_H{AxisLabel::N, AxisLabel::Ho, AxisLabel::Co,
                                                     AxisLabel::C, AxisLabel::W,  AxisLabel::H};
inline constexpr AxisMap LOWERED_ORDER_N_HO_CO_C_H_W{AxisLabel::N, AxisLabel::Ho, AxisLabel::Co,
                                                     AxisLabel::C, AxisLabel::H,  AxisLabel::W};
inline constexpr AxisMap LOWERED_ORDER_N_CO_HO_C_H_W{AxisLabel::N, AxisLabel::Co, AxisLabel::Ho,
                                                     AxisLabel::C, AxisLabel::H,  AxisLabel::W};
inline constexpr AxisMap LOWERED_ORDER_N_HO_GO_CO_H_W_C{AxisLabel::N, AxisLabel::Ho, AxisLabel::Go, AxisLabel::Co,
                                                        AxisLabel::H, AxisLabel::W,  AxisLabel::C};

// Which partition count goes to which storage axis of a lowered filter.
enum class FilterLayout : std::uint8_t { BatchPartitioned, ChannelPartitioned };

// The (label, size) pieces that replace one axis.
using AxisPieces = std::vector<AxisSizeEntry>;
// Gives the pieces of one (label, size) entry.
using AxisRule = std::function<AxisPieces(const AxisSizeEntry&)>;

// Every entry of `map` replaced by its pieces under `rule`: `extents` holds
// each entry's product of piece sizes (the multiple its axis must reach),
// `map` all pieces in order (a repeated label keeps its first position and
// takes the later size). A product past 64 bits panics.
struct AxisRegrouping {
  std::vector<std::uint64_t> extents;
  AxisSizeMap map;
};
AxisRegrouping regroup_by_rule(const AxisSizeMap& map, const AxisRule& rule);

struct LoweredFilterShape {
  AxisSizeMap axis_size_map;
  FilterLayout filter_layout = FilterLayout::BatchPartitioned;
  std::uint64_t reg_slices = 0;
  std::uint64_t reg_slice_out_slices = 0;
  std::uint64_t reg_slice_out_slice_batch = 0;
  std::uint64_t dpe_slice_original_batch = 0;
  std::uint64_t dpe_slice_channel_outer = 0;
  std::uint64_t dpe_slice_channel_inner = 0;
  std::uint64_t dpe_slice_height = 0;
  std::uint64_t dpe_slice_width = 0;
  std::uint64_t width_dilation = 0;
  std::uint64_t original_groups = 0;
  std::uint64_t original_groups_join = 0;
  std::uint64_t original_groups_fork = 0;
  bool hw_broadcasted = false;
  bool dp_channel_last = false;
  bool batch_last = false;
  bool height_reuse = false;
  std::uint64_t last_dim_packer_inner_size = 0;
  std::uint64_t reg_slice_out_slice_diag_broadcasted = 0;

  // The eight-axis storage layout. A channel-partitioned layout with
  // `batch_last` and without `dp_channel_last` panics "not implemented: not
  // supported yet"; a map without Co or No panics.
  AxisSizeMap storage_axis_size_map() const;
  AxisMap storage_labels() const;
  LabeledShape to_labeled() const;
  // MAC-width partitions of the filter batch, and the batch per partition.
  std::uint64_t batch_partitions() const;
  std::uint64_t batch_partition_size() const;
  std::uint64_t broadcast_factor() const;
  // Panics "attempt to divide by zero" for a broadcast factor of 0.
  std::uint64_t dpe_slice_volume() const;
  // The group counts rounded up to powers of two (0 and 1 give 1).
  std::uint64_t group_partitions() const;
  std::uint64_t group_join_partitions() const;
  std::uint64_t group_fork_partitions() const;

  friend bool operator==(const LoweredFilterShape&, const LoweredFilterShape&) = default;
};

// A convolution bias in the order Ho, Go, Wo, W, H, C (LOWERED_BIAS_AXES).
struct LoweredBiasShape {
  AxisSizeMap axis_size_map;
  std::uint64_t original_width = 0;
  std::uint64_t original_group = 0;
  std::uint64_t original_group_channels = 0;
  bool broadcasted = false;

  // A missing axis panics.
  std::uint64_t width() const;
  std::uint64_t channel() const;
  std::uint64_t height_outer() const;
  std::uint64_t width_outer() const;
  std::uint64_t group_partitions() const;

  friend bool operator==(const LoweredBiasShape&, const LoweredBiasShape&) = default;
};

// A lookup table with the axes No, Wo, H, W.
struct LoweredTableShape {
  AxisSizeMap axis_size_map;

  // No, Wo, H, W, checked.
  static LoweredTableShape create(std::uint64_t no, std::uint64_t wo, std::uint64_t h, std::uint64_t w);
  // No and Wo must be powers of two (else the error's message is the
  // shape's text form) whose product is the configured number of slices:
  // "invalid partition layout (2 x 2) for table, should be same as 8".
  void check() const;

  friend bool operator==(const LoweredTableShape&, const LoweredTableShape&) = default;
};

// Rounds the first axis labelled `label` up to a multiple of `alignment`;
// returns its position and the elements added. No such axis, or alignment 0,
// panics.
std::pair<std::uint64_t, std::uint64_t> align_tagged_axis(StridedAxes& axes, AxisLabel label, std::uint64_t alignment);

// The pieces of filter lowering: W, H and C take the target sizes, N becomes
// (Co, batch partitions), (N, batch partition size).
AxisPieces lower_filter_axis(AxisLabel label, std::uint64_t size, std::uint64_t w, std::uint64_t h, std::uint64_t c,
                             const LoweredFilterShape& filter);
// Bias lowering: W becomes (W, target width), (C, target channel).
AxisPieces lower_bias_axis(AxisLabel label, std::uint64_t size, const LoweredBiasShape& target);
// Group regrouping: G becomes (G, g), Go becomes (Go, go).
AxisPieces regroup_axis(AxisLabel label, std::uint64_t size, std::uint64_t g, std::uint64_t go);

// The eight-axis layout W, Ho, H, Co, C, Wo, N, No of a lookup table of
// `bytes` bytes with `width`-byte elements. A zero divisor panics.
AxisSizeMap lowered_table_axis_size_map(std::uint64_t bytes, std::uint64_t width);

// Display: "A_[1x2x4x7x64x7] NxHoxCoxHxCxW(32)"; "B_[2x4x256x1] NoxWoxHxW"
// for biases and tables alike; a filter's form shows its storage layout.
// Debug: the records field by field.
std::string display(const LoweredActivationShape& shape);
std::string display(const LoweredFilterShape& shape);
std::string display(const LoweredBiasShape& shape);
std::string display(const LoweredTableShape& shape);
std::string debug(FilterLayout layout);
std::string debug(const LoweredActivationShape& shape, DebugForm form = DebugForm::Plain);
std::string debug(const LoweredFilterShape& shape, DebugForm form = DebugForm::Plain);
std::string debug(const LoweredBiasShape& shape, DebugForm form = DebugForm::Plain);
std::string debug(const LoweredTableShape& shape, DebugForm form = DebugForm::Plain);

}  // namespace halcyte
