/*
 * Tells which axis order a lowered activation is stored in, and turns the lowered shape records
 * into text. The order tests compare the label sequence of the axis map with a fixed constant, so
 * sizes, partition_ndim and alignment play no part in them. The display functions give the compact
 * form, which the partition checks also put in their errors. The debug functions write a record's
 * fields in declaration order through DebugRecord and hand the caller's form on to the nested axis
 * map.
 */
#include "npu_ir_common/shape_lowered.hpp"

#include <string>

#include <fmt/format.h>

namespace halcyte {

// The whole sequence has to match, so an extra Go or two swapped axes give false. The eight orders
// differ from each other, so at most one of these tests holds for a shape.
bool LoweredActivationShape::is_n_ho_co_w_c_h() const noexcept {
  return axis_size_map.labels() == LOWERED_ORDER_N_HO_CO_W_C_H;
}
bool LoweredActivationShape::is_n_ho_co_w_h_c() const noexcept {
  return axis_size_map.labels() == LOWERED_ORDER_N_HO_CO_W_H_C;
}
bool LoweredActivationShape::is_n_ho_co_h_c_w() const noexcept {
  return axis_size_map.labels() == LOWERED_ORDER_N_HO_CO_H_C_W;
}
bool LoweredActivationShape::is_n_ho_co_h_w_c() const noexcept {
  return axis_size_map.labels() == LOWERED_ORDER_N_HO_CO_H_W_C;
}
bool LoweredActivationShape::is_n_ho_co_c_w_h() const noexcept {
  return axis_size_map.labels() == LOWERED_ORDER_N_HO_CO_C_W_H;
}
bool LoweredActivationShape::is_n_ho_co_c_h_w() const noexcept {
  return axis_size_map.labels() == LOWERED_ORDER_N_HO_CO_C_H_W;
}
bool LoweredActivationShape::is_n_co_ho_c_h_w() const noexcept {
  return axis_size_map.labels() == LOWERED_ORDER_N_CO_HO_C_H_W;
}
// Go adds a fourth partition label here, ahead of Co, which the other orders do not have.
bool LoweredActivationShape::is_n_ho_go_co_h_w_c() const noexcept {
  return axis_size_map.labels() == LOWERED_ORDER_N_HO_GO_CO_H_W_C;
}

// The brackets show stored sizes and the parentheses the alignment: a last axis of 7 with
// alignment 32 prints as 7 and (32), not as 32.
std::string display(const LoweredActivationShape& shape) {
  return fmt::format("A_{}({})", display(shape.axis_size_map), shape.last_dim_alignment);
}

std::string display(const LoweredBiasShape& shape) { return "B_" + display(shape.axis_size_map); }
std::string display(const LoweredTableShape& shape) { return "B_" + display(shape.axis_size_map); }

// Any value other than BatchPartitioned prints as ChannelPartitioned, so a new enumerator needs
// its own case here.
std::string debug(FilterLayout layout) {
  return layout == FilterLayout::BatchPartitioned ? "BatchPartitioned" : "ChannelPartitioned";
}

std::string debug(const LoweredActivationShape& shape, DebugForm form) {
  return DebugRecord("LoweredActivationShape")
      .field("axis_size_map", debug(shape.axis_size_map, form))
      .field("partition_ndim", std::to_string(shape.partition_ndim))
      .field("last_dim_alignment", std::to_string(shape.last_dim_alignment))
      .finish(form);
}

// Counts are printed raw, not as the accessors derive them: original_groups of 3 prints as 3,
// while group_partitions() returns 4.
std::string debug(const LoweredFilterShape& shape, DebugForm form) {
  return DebugRecord("LoweredFilterShape")
      .field("axis_size_map", debug(shape.axis_size_map, form))
      .field("filter_layout", debug(shape.filter_layout))
      .field("reg_slices", std::to_string(shape.reg_slices))
      .field("reg_slice_out_slices", std::to_string(shape.reg_slice_out_slices))
      .field("reg_slice_out_slice_batch", std::to_string(shape.reg_slice_out_slice_batch))
      .field("dpe_slice_original_batch", std::to_string(shape.dpe_slice_original_batch))
      .field("dpe_slice_channel_outer", std::to_string(shape.dpe_slice_channel_outer))
      .field("dpe_slice_channel_inner", std::to_string(shape.dpe_slice_channel_inner))
      .field("dpe_slice_height", std::to_string(shape.dpe_slice_height))
      .field("dpe_slice_width", std::to_string(shape.dpe_slice_width))
      .field("width_dilation", std::to_string(shape.width_dilation))
      .field("original_groups", std::to_string(shape.original_groups))
      .field("original_groups_join", std::to_string(shape.original_groups_join))
      .field("original_groups_fork", std::to_string(shape.original_groups_fork))
      .field("hw_broadcasted", debug_bool(shape.hw_broadcasted))
      .field("dp_channel_last", debug_bool(shape.dp_channel_last))
      .field("batch_last", debug_bool(shape.batch_last))
      .field("height_reuse", debug_bool(shape.height_reuse))
      .field("last_dim_packer_inner_size", std::to_string(shape.last_dim_packer_inner_size))
      .field("reg_slice_out_slice_diag_broadcasted", std::to_string(shape.reg_slice_out_slice_diag_broadcasted))
      .finish(form);
}

std::string debug(const LoweredBiasShape& shape, DebugForm form) {
  return DebugRecord("LoweredBiasShape")
      .field("axis_size_map", debug(shape.axis_size_map, form))
      .field("original_width", std::to_string(shape.original_width))
      .field("original_group", std::to_string(shape.original_group))
      .field("original_group_channels", std::to_string(shape.original_group_channels))
      .field("broadcasted", debug_bool(shape.broadcasted))
      .finish(form);
}

std::string debug(const LoweredTableShape& shape, DebugForm form) {
  return DebugRecord("LoweredTableShape").field("axis_size_map", debug(shape.axis_size_map, form)).finish(form);
}

}  // namespace halcyte
