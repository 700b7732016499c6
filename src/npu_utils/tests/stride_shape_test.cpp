/*
 * Checks how into_stride_shape turns a shape and a list of unsigned strides into a layout. An
 * empty list yields row-major strides, while a given list comes back as signed strides. One layout
 * is also used to build a view, so the order of the elements is tested as well as the numbers. The
 * last test fixes the panic texts.
 */
#include "npu_utils/stride_shape.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "nd/array.hpp"
#include "nd/testing.hpp"

namespace halcyte {
namespace {

using nd::Shape;
using nd::Strides;

TEST(IntoStrideShape, DefaultOrExplicitStrides) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> shape;
    std::vector<std::uint64_t> strides;
    Strides want;
  };
  // Row-major strides are products of the later lengths: {2, 3, 4} gives 3*4 = 12, then 4, then 1.
  const Case cases[] = {
      {"row-major", {2, 3}, {}, {3, 1}},         {"column-major", {2, 3}, {1, 2}, {1, 2}},
      {"broadcast", {4, 3}, {0, 1}, {0, 1}},     {"rank 0", {}, {}, {}},
      {"three axes", {2, 3, 4}, {}, {12, 4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ArrayLayout layout = into_stride_shape(c.shape, c.strides);
    EXPECT_EQ(layout.shape, Shape(c.shape));
    EXPECT_EQ(layout.strides, c.want);
  }
}

TEST(IntoStrideShape, ColumnMajorLayoutReadsAView) {
  const std::vector<float> data{0, 1, 2, 3, 4, 5};
  const ArrayLayout layout = into_stride_shape({2, 3}, {1, 2});
  const auto v = nd::ArrayView<float>::from_data(data, layout.shape, layout.strides);
  // Element (i, j) sits at offset i + 2*j, so row 0 reads offsets 0, 2, 4 and row 1 reads 1, 3, 5.
  EXPECT_EQ(v.to_vec(), (std::vector<float>{0, 2, 4, 1, 3, 5}));
}

TEST(IntoStrideShape, Stops) {
  EXPECT_PANIC(into_stride_shape({2, 3}, {1}), "assertion failed: `(left == right)`\n  left: `2`,\n right: `1`");
  EXPECT_PANIC(into_stride_shape({2}, {1, 1, 1}), "assertion failed: `(left == right)`\n  left: `1`,\n right: `3`");
  // 2^63 is one more than the largest signed 64-bit value, so the conversion to a signed stride
  // fails although both lists have two entries.
  const std::uint64_t too_far = std::uint64_t{1} << 63;
  EXPECT_PANIC(into_stride_shape({2, 3}, {too_far, 1}),
               "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
}

}  // namespace
}  // namespace halcyte
