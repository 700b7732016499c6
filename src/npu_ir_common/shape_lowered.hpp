#pragma once
// The records of the four lowered shape kinds: an activation, a filter, a
// bias and a table laid out for the NPU. Their fields are in the order of the
// IR's serialized form. Constructors with their checks, accessors, measures
// and conversions come with the lowered-kind operations; this header fixes
// the records and their debug forms.

#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "npu_ir_common/axis_label.hpp"

namespace halcyte {

// An activation cut into one block per NPU slice: the leading
// `partition_ndim` axes select the slice, the last axis is stored rounded up
// to `last_dim_alignment` (the map holds the unrounded size).
struct LoweredActivationShape {
  AxisSizeMap axis_size_map;
  std::uint64_t partition_ndim = 0;
  std::uint64_t last_dim_alignment = 0;

  // Exactly this label order (the LOWERED_ORDER_* maps below).
  bool is_n_ho_co_w_c_h() const noexcept;
  bool is_n_ho_co_w_h_c() const noexcept;
  bool is_n_ho_co_h_c_w() const noexcept;
  bool is_n_ho_co_h_w_c() const noexcept;
  bool is_n_ho_co_c_w_h() const noexcept;
  bool is_n_ho_co_c_h_w() const noexcept;
  bool is_n_co_ho_c_h_w() const noexcept;
  bool is_n_ho_go_co_h_w_c() const noexcept;

  friend bool operator==(const LoweredActivationShape &,
                         const LoweredActivationShape &) = default;
};

// The label orders of the lowered activation layouts the planner knows.
inline constexpr AxisMap LOWERED_ORDER_N_HO_CO_W_C_H{
    AxisLabel::N, AxisLabel::Ho, AxisLabel::Co,
    AxisLabel::W, AxisLabel::C,  AxisLabel::H};
inline constexpr AxisMap LOWERED_ORDER_N_HO_CO_W_H_C{
    AxisLabel::N, AxisLabel::Ho, AxisLabel::Co,
    AxisLabel::W, AxisLabel::H,  AxisLabel::C};
inline constexpr AxisMap LOWERED_ORDER_N_HO_CO_H_C_W{
    AxisLabel::N, AxisLabel::Ho, AxisLabel::Co,
    AxisLabel::H, AxisLabel::C,  AxisLabel::W};
inline constexpr AxisMap LOWERED_ORDER_N_HO_CO_H_W_C{
    AxisLabel::N, AxisLabel::Ho, AxisLabel::Co,
    AxisLabel::H, AxisLabel::W,  AxisLabel::C};
inline constexpr AxisMap LOWERED_ORDER_N_HO_CO_C_W_H{
    AxisLabel::N, AxisLabel::Ho, AxisLabel::Co,
    AxisLabel::C, AxisLabel::W,  AxisLabel::H};
inline constexpr AxisMap LOWERED_ORDER_N_HO_CO_C_H_W{
    AxisLabel::N, AxisLabel::Ho, AxisLabel::Co,
    AxisLabel::C, AxisLabel::H,  AxisLabel::W};
inline constexpr AxisMap LOWERED_ORDER_N_CO_HO_C_H_W{
    AxisLabel::N, AxisLabel::Co, AxisLabel::Ho,
    AxisLabel::C, AxisLabel::H,  AxisLabel::W};
inline constexpr AxisMap LOWERED_ORDER_N_HO_GO_CO_H_W_C{
    AxisLabel::N, AxisLabel::Ho, AxisLabel::Go, AxisLabel::Co,
    AxisLabel::H, AxisLabel::W,  AxisLabel::C};

// Which partition count goes to which storage axis of a lowered filter.
enum class FilterLayout : std::uint8_t { BatchPartitioned, ChannelPartitioned };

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
  friend bool operator==(const LoweredFilterShape &,
                         const LoweredFilterShape &) = default;
};

// A convolution bias in the order Ho, Go, Wo, W, H, C (LOWERED_BIAS_AXES).
struct LoweredBiasShape {
  AxisSizeMap axis_size_map;
  std::uint64_t original_width = 0;
  std::uint64_t original_group = 0;
  std::uint64_t original_group_channels = 0;
  bool broadcasted = false;
  friend bool operator==(const LoweredBiasShape &,
                         const LoweredBiasShape &) = default;
};

// A lookup table with the axes No, Wo, H, W.
struct LoweredTableShape {
  AxisSizeMap axis_size_map;
  friend bool operator==(const LoweredTableShape &,
                         const LoweredTableShape &) = default;
};

// Display: "A_[1x2x4x7x64x7] NxHoxCoxHxCxW(32)"; "B_[2x4x256x1] NoxWoxHxW"
// for biases and tables alike; a filter's form shows its storage layout.
// Debug: the records field by field.
std::string display(const LoweredActivationShape &shape);
std::string display(const LoweredFilterShape &shape);
std::string display(const LoweredBiasShape &shape);
std::string display(const LoweredTableShape &shape);
std::string debug(FilterLayout layout);
std::string debug(const LoweredActivationShape &shape,
                  DebugForm form = DebugForm::Plain);
std::string debug(const LoweredFilterShape &shape,
                  DebugForm form = DebugForm::Plain);
std::string debug(const LoweredBiasShape &shape,
                  DebugForm form = DebugForm::Plain);
std::string debug(const LoweredTableShape &shape,
                  DebugForm form = DebugForm::Plain);

} // namespace halcyte
