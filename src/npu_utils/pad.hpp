#pragma once
// Padding and cropping of n-dimensional arrays by signed per-axis amounts.
//
// `pad_array` moves both ends of every axis outwards (a positive amount adds
// cells holding the fill value) or inwards (a negative amount removes cells),
// and returns a new row-major array that owns its storage. Elements and the
// fill value are stored bit for bit (a NaN fill keeps its payload, -0 its
// sign). The source may have any rank (0 included) and any strides: row-major,
// transposed, reversed (negative strides) or broadcast (zero strides); it is
// only read.
//
// Failures:
// - a number of pairs that differs from the rank, or an output length below 1,
//   throws `PadError` before anything is allocated;
// - an output whose element count or byte size the array library cannot hold
//   panics (the library's own text); exhausted memory throws std::bad_alloc.
// An axis cropped by more than its length while the other end pads it back to
// a positive length (length 2 with (-3, 5)) is no failure: nothing of that
// axis is kept, and the result holds only the fill value.
//
// Thread-safety: no state; concurrent calls, also on one shared source, are
// fine.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "nd/array.hpp"

namespace halcyte {

// The signed amounts of one axis: `before` acts at index 0, `after` at the
// end. Used by padding (positive pads, negative crops) and by masking (the
// margins of mask.hpp).
struct AxisPair {
  std::int64_t before = 0;
  std::int64_t after = 0;

  friend bool operator==(const AxisPair&, const AxisPair&) = default;
};

// The unsigned halves of a signed padding (see split_signed_padding).
struct UnsignedAxisPair {
  std::uint64_t before = 0;
  std::uint64_t after = 0;

  friend bool operator==(const UnsignedAxisPair&, const UnsignedAxisPair&) = default;
};

// A malformed padding request; message() is one of:
// "the length of padding should be equal to the number of dimensions, N, but was P " (note the final space);
// "output shape ([2, 0, 7]) should be positive".
class PadError : public Error {
 public:
  explicit PadError(std::string message, std::source_location where = std::source_location::current())
      : Error(std::move(message), where) {}
};

// Per axis, the pad part (max(before, 0), max(after, 0)) and the crop part
// (max(-before, 0), max(-after, 0)), in axis order. The negation wraps, so the
// most negative amount gives 0 in both lists.
struct SplitPadding {
  std::vector<UnsignedAxisPair> pad;
  std::vector<UnsignedAxisPair> crop;
};
SplitPadding split_signed_padding(std::span<const AxisPair> padding);

// General form: one pair per axis of `source`, in axis order. Output length of
// axis k: before + len + after (computed exactly); source index i lands on
// output index i + before.
template <nd::StorageType T>
nd::Array<T> pad_array(const nd::ArrayView<T>& source, std::span<const AxisPair> padding, std::type_identity_t<T> fill);

// Four-axis form: exactly four pairs; a source of another rank fails with the
// first PadError message, reporting 4 as the number of pairs.
template <nd::StorageType T>
nd::Array<T> pad_array(const nd::ArrayView<T>& source, const std::array<AxisPair, 4>& padding,
                       std::type_identity_t<T> fill);

template <nd::StorageType T>
nd::Array<T> pad_array(const nd::Array<T>& source, std::span<const AxisPair> padding, std::type_identity_t<T> fill) {
  return pad_array(source.view(), padding, fill);
}
template <nd::StorageType T>
nd::Array<T> pad_array(const nd::Array<T>& source, const std::array<AxisPair, 4>& padding,
                       std::type_identity_t<T> fill) {
  return pad_array(source.view(), padding, fill);
}

namespace detail {

// One axis of a placement: the output has `out_len` cells; `len` source
// elements from `src_start` on go to the output cells from `out_start` on.
// Both ranges lie inside their axes.
struct PlacedAxis {
  std::uint64_t out_len = 0;
  std::uint64_t out_start = 0;
  std::uint64_t src_start = 0;
  std::uint64_t len = 0;
};

// The kernel shared by padding and masking: new row-major storage for an
// output of the `axes` out_len lengths in which the window of every axis holds
// the source elements (`src` is the source's element at index 0, read through
// `src_shape` and `src_strides`) and every other cell the `width` bytes at
// `fill`. Every byte is written. Panics when the output cannot be allocated
// by the array library's limits. The source is not read when a window is empty.
std::shared_ptr<nd::Memory> place_with_fill(std::size_t width, const std::byte* src, const nd::Shape& src_shape,
                                            const nd::Strides& src_strides, std::span<const PlacedAxis> axes,
                                            const void* fill);

}  // namespace detail

// The instances built in pad.cpp, per storage type; PREFIX is `extern` for
// the declarations here and empty for the definitions.
#define HALCYTE_PAD_INSTANCES(PREFIX, T)                                                             \
  PREFIX template nd::Array<T> pad_array<T>(const nd::ArrayView<T>&, std::span<const AxisPair>,      \
                                            std::type_identity_t<T>);                                \
  PREFIX template nd::Array<T> pad_array<T>(const nd::ArrayView<T>&, const std::array<AxisPair, 4>&, \
                                            std::type_identity_t<T>);
#define HALCYTE_PAD_EXTERN(T) HALCYTE_PAD_INSTANCES(extern, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_PAD_EXTERN)
#undef HALCYTE_PAD_EXTERN

}  // namespace halcyte

template <>
struct fmt::formatter<halcyte::AxisPair> : fmt::formatter<std::string_view> {
  // "(before, after)".
  template <typename Context>
  auto format(const halcyte::AxisPair& p, Context& ctx) const {
    return fmt::format_to(ctx.out(), "({}, {})", p.before, p.after);
  }
};
