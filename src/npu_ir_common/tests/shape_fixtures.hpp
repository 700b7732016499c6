#pragma once
// Small builders for the shape tests: tags from their display text, strided
// and tagged axis lists written as tables, the text of a thrown error, and a
// fixture that pins the default configuration the expectations assume.

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/halcops.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/shape_tagged.hpp"

namespace halcyte::shape_fixtures {

// The lowered layout of a plain filter N 4, C 3, H 2, W 2 on the default
// configuration (MAC width 32): two output-channel partitions of two, each
// partition's 24 entries in a block of 32 dealt over two Ho rows of 16.
inline LoweredFilterShape lowered_filter_4x3x2x2() {
  LoweredFilterShape t;
  t.axis_size_map = {{AxisLabel::Ho, 2}, {AxisLabel::Go, 1}, {AxisLabel::Co, 2},
                     {AxisLabel::No, 1}, {AxisLabel::Wo, 1}, {AxisLabel::W, 16}};
  t.filter_layout = FilterLayout::BatchPartitioned;
  t.reg_slices = 1;
  t.reg_slice_out_slices = 1;
  t.reg_slice_out_slice_batch = 2;
  t.dpe_slice_original_batch = 2;
  t.dpe_slice_channel_outer = 1;
  t.dpe_slice_channel_inner = 3;
  t.dpe_slice_height = 2;
  t.dpe_slice_width = 2;
  t.width_dilation = 1;
  t.original_groups = t.original_groups_join = t.original_groups_fork = 1;
  return t;
}

// The panic of an alignment or split size of zero.
inline constexpr const char* ALIGNMENT_ZERO = "assertion failed: `(left != right)`\n  left: `0`,\n right: `0`";

// "None" is untagged, "C_4" a label with stride 4, anything else a label.
inline AxisTag tag(std::string_view text) {
  if (text == "None") return AxisTag();
  const auto underscore = text.rfind('_');
  if (underscore != std::string_view::npos && underscore + 1 < text.size() &&
      std::isdigit(static_cast<unsigned char>(text[underscore + 1])))
    return AxisTag::make_label_stride(AxisTagLabel(std::string(text.substr(0, underscore))),
                                      std::stoull(std::string(text.substr(underscore + 1))));
  return AxisTag::make_label(AxisTagLabel(std::string(text)));
}

struct Axis {
  const char* tag;
  std::uint64_t size;
  std::int64_t stride;
};

inline StridedAxes strided_axes(std::initializer_list<Axis> axes) {
  StridedAxes out;
  for (const auto& a : axes) out.push_back({tag(a.tag), a.size, a.stride});
  return out;
}

inline halcops::StridedShape projection(std::initializer_list<Axis> axes, std::int64_t offset = 0) {
  return halcops::StridedShape{strided_axes(axes), offset};
}

inline TaggedShape tagged(std::initializer_list<std::pair<const char*, std::uint64_t>> axes) {
  TaggedShape s;
  for (const auto& [t, size] : axes) s.axes_mut().push_back({tag(t), size});
  return s;
}

// The whole chain of the error `f` throws, or "no error".
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return error_chain(e);
  }
  return "no error";
}

// The default configuration: 64 slices, MAC width 32, SRAM access width 8.
class DefaultConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Config& config = global_config();
    ASSERT_EQ(config.num_slices, 64u);
    ASSERT_EQ(config.mac_width, 32u);
    ASSERT_EQ(config.sram_access_width, 8u);
  }
};

}  // namespace halcyte::shape_fixtures
