#pragma once
// Array layouts from plain lists of sizes and strides, for building views of
// strided buffers. Pure; any thread.

#include <cstdint>
#include <vector>

#include "nd/dims.hpp"

namespace halcyte {

// Lengths and strides (in elements) from which ArrayView::from_data makes a
// view.
struct ArrayLayout {
  nd::Shape shape;
  nd::Strides strides;
};

// `shape` with row-major strides when `strides` is empty, otherwise with the
// given strides. Panics when a non-empty `strides` differs in length from
// `shape` (equality assertion, the length of `shape` on the left), and when
// a stride exceeds INT64_MAX (failed conversion, "called `Result::unwrap()`
// on an `Err` value: TryFromIntError(())").
ArrayLayout into_stride_shape(std::vector<std::uint64_t> shape, std::vector<std::uint64_t> strides);

}  // namespace halcyte
