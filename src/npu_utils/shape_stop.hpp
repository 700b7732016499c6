#pragma once
// Internal to npu_utils: a result that no array can hold (more elements or
// bytes than the array library allows) stops the process in every routine
// here alike, with the library's own text. Outside data never reaches these
// stops unchecked: readers of files and models validate shapes at load.

#include <utility>

#include "base/panic.hpp"
#include "nd/layout.hpp"

namespace halcyte::utils_detail {

// f(), with a ShapeError it throws turned into a panic with its message.
template <typename F>
decltype(auto) stop_on_shape_error(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const nd::ShapeError& e) {
    panic(e.message());
  }
}

}  // namespace halcyte::utils_detail
