#include "executor/ops/conv/contract_conv.hpp"

#include "npu_alu/shape.hpp"

namespace halcyte {
namespace conv_fast_detail {

std::optional<ConvShape> conv_shape(const nd::Shape& is, const nd::Shape& fs, std::uint64_t bias_len,
                                    const Conv2dGeometry& geometry) {
  const auto [sh, sw, dh, dw] = static_cast<const ConvWindow&>(geometry);
  const std::uint64_t groups = geometry.groups;
  if (is.size() != 4 || fs.size() != 4 || groups == 0) return std::nullopt;
  const std::uint64_t out_channels = fs[0];
  if (fs[3] == 0 || static_cast<unsigned __int128>(fs[3]) * groups != is[3] || out_channels % groups != 0 ||
      out_channels == 0 || bias_len < out_channels)
    return std::nullopt;
  const std::uint64_t out_h = conv_output_size(is[1], fs[1], sh, dh).first;
  const std::uint64_t out_w = conv_output_size(is[2], fs[2], sw, dw).first;
  if (is[0] == 0 || out_h == 0 || out_w == 0) return std::nullopt;
  // A step that is never taken (one output row, one kernel row) may be any
  // value the model gives; the window view multiplies the steps it is given
  // by the input's strides, so those become 1. The steps taken stay below
  // the padded input.
  const auto taken = [](std::uint64_t step, std::uint64_t count) { return count > 1 ? step : 1; };
  return ConvShape{is[0],
                   out_h,
                   out_w,
                   groups,
                   out_channels / groups,
                   fs[1],
                   fs[2],
                   fs[3],
                   taken(sh, out_h),
                   taken(sw, out_w),
                   taken(dh, fs[1]),
                   taken(dw, fs[2])};
}

std::optional<KernelGeometry> weights_geometry(const nd::Shape& fs, std::uint64_t bias_len, std::uint64_t groups) {
  if (fs.size() != 4 || groups == 0 || fs[0] == 0 || fs[0] % groups != 0 || fs[3] == 0 || bias_len < fs[0])
    return std::nullopt;
  return KernelGeometry{groups, fs[0] / groups, fs[1], fs[2], fs[3]};
}

}  // namespace conv_fast_detail
}  // namespace halcyte
