#include "executor/ops/layout/slicing.hpp"

#include <fmt/format.h>

#include "executor/arm/error.hpp"

namespace halcyte {

std::string sizes_text(const nd::Shape& sizes) {
  std::string out = "[";
  for (std::size_t i = 0; i < sizes.size(); ++i) out += (i ? ", " : "") + std::to_string(sizes[i]);
  return out + "]";
}

void check_slice_width(const Tensor& input, const Tensor& output, std::string_view kind) {
  const std::uint64_t from = input.element_type.size_in_bits(), to = output.element_type.size_in_bits();
  if (from == to || output.shape.is_dynamic() || output.shape.volume() == 0) return;
  throw ExecutorError(
      fmt::format("{}: its input's {} elements of {} bits cannot make its output of {} elements of {} bits", kind,
                  input.element_type.traits().display_name, from, output.element_type.traits().display_name, to));
}

// The slicing routine clamps a start to the axis's last element but stops
// when a kept element would leave the axis; here that is the operator's
// error, found before anything is cut.
void checked_slice(Tensor& copy, std::string_view kind, std::span<const SliceSpec> specs) {
  if (copy.shape.is_strided()) {
    // A strided shape slices where it is told, neither clamping the start
    // nor taking an empty slice.
    const nd::Shape sizes = copy.shape.logical_sizes();
    for (const SliceSpec& s : specs) {
      if (s.axis.value >= sizes.size())
        throw ExecutorError(
            fmt::format("{}: axis {} is past the {} axes of {}", kind, s.axis.value, sizes.size(), sizes_text(sizes)));
      if (s.step != 1) continue;  // the shape's own error
      const std::uint64_t length = sizes[s.axis.value];
      if (s.len == 0 || s.start >= length || s.len > length - s.start)
        throw ExecutorError(fmt::format("{}: {} elements from {} leave axis {} of the strided {}", kind, s.len, s.start,
                                        s.axis.value, sizes_text(sizes)));
    }
  } else {
    const nd::Shape sizes = copy.shape.logical_sizes();
    for (const SliceSpec& s : specs) {
      if (s.axis.value >= sizes.size())
        throw ExecutorError(
            fmt::format("{}: axis {} is past the {} axes of {}", kind, s.axis.value, sizes.size(), sizes_text(sizes)));
      if (s.len == 0) continue;
      const std::uint64_t length = sizes[s.axis.value];
      if (s.len > length) continue;  // the routine's own "sliced size" error
      const std::int64_t first = static_cast<std::int64_t>(std::min(s.start, length == 0 ? 0 : length - 1));
      const __int128 last = static_cast<__int128>(first) + static_cast<__int128>(s.len - 1) * s.step;
      if (last < 0 || last >= static_cast<__int128>(length))
        throw ExecutorError(fmt::format("{}: {} elements from {} by step {} leave axis {} of {}", kind, s.len, s.start,
                                        s.step, s.axis.value, sizes_text(sizes)));
    }
  }
  copy.slice(specs);
}

}  // namespace halcyte
