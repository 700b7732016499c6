#include "nd/array.hpp"

#include <fmt/format.h>

namespace halcyte::nd {

namespace detail {

void panic_zip_shapes(const Shape& a, const Shape& b) {
  panic(fmt::format("zipped views differ in shape: {} and {}", a, b));
}

}  // namespace detail

// Every member of the templates compiled once per storage type, so a
// mistake that only one element type shows fails the build here.
#define HALCYTE_ND_INSTANTIATE(T) HALCYTE_ND_ARRAY_INSTANCES(, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_ND_INSTANTIATE)
#undef HALCYTE_ND_INSTANTIATE

}  // namespace halcyte::nd
