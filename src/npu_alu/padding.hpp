#pragma once
// Padding and dilation of arrays for the convolutions of the arithmetic
// model. Pure; results are new row-major arrays owned by the caller (the one
// exception is noted at dilate_height_width). Inputs may have any strides.
//
// Errors: PaddingError for a padded or dilated height or width that is not
// positive ("expected positive padded height but got -1") and for a fill
// list that is neither one value nor one per batch index ("per-channel or
// per-layer quantization"); nd::ShapeError for a result past the array
// limit.
// Stops: an axis past the rank in pad_along_axis ("index out of bounds: the
// len is 2 but the index is 2"); an input of another rank than 4 in the
// height-width routines; a dilation factor of 0 or an empty height or width
// to dilate ("dilation factors must be positive: 0, 1", "cannot dilate an
// empty height or width: [1, 0, 2, 1]").

#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "nd/array.hpp"

namespace halcyte {

class PaddingError : public Error {
 public:
  using Error::Error;
};

// `before` cells of `fill` in front of the input's cells along `axis` and
// `after` behind them; the fill is copied bit for bit. Instances: u8, i8,
// i32, bf16, f32.
template <typename T>
nd::Array<T> pad_along_axis(const nd::ArrayView<T>& array, std::uint64_t axis, std::uint64_t before,
                            std::uint64_t after, const T& fill);

// (N, H, W, C) -> (N, H + top + bottom, W + left + right, C); a negative
// amount crops that side. Height is checked before width. Instances: u8, i8.
template <typename T>
nd::Array<T> pad_height_width(const nd::ArrayView<T>& input, std::int64_t top, std::int64_t bottom, std::int64_t left,
                              std::int64_t right, const T& fill);

// (N, H, W, C) -> (N, (H - 1) * fh + 1, (W - 1) * fw + 1, C) with fh - 1
// fill rows between neighbouring rows (fw - 1 columns likewise). `fill`
// holds one value or one per batch index. Factors 1 and 1 return a copy at
// once, keeping the input's strides when its elements form one block.
// Instances: u8, i8.
template <typename T>
nd::Array<T> dilate_height_width(const nd::ArrayView<T>& input, std::uint64_t factor_height, std::uint64_t factor_width,
                                 std::span<const T> fill);

}  // namespace halcyte
