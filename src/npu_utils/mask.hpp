#pragma once
// Masking of n-dimensional arrays: a new array of the source's shape in which
// each cell holds a source element or a fill value, decided per axis by a pair
// of signed margins (before, after) (`AxisPair`, pad.hpp).
//
// The cell rule (`mask_cell_value`): for a cell at index i, the source index is
// s_k = i_k - before_k and the limit l_k = len_k - after_k (two's-complement
// 64-bit arithmetic). The cell is inside when 0 <= s_k < l_k on every axis and
// then holds the source element at s, read through the source's strides;
// otherwise it holds the fill value. Source index j on an axis thus lands on
// cell j + before, as in padding; along one axis of length L with margins
// (b, a) >= 0 the cells b .. b + L - max(a, b) - 1 hold source elements
// 0, 1, ... and every other cell the fill value. Elements and the fill value
// are copied bit for bit.
//
// Failures:
// - a number of pairs that differs from the rank, or before + after > len on
//   some axis (exact comparison: negative margins and sums pass), throws
//   `MaskError` before anything is allocated;
// - an axis with both margins negative can put an inside cell past the end of
//   the source; the checked element lookup then panics with the
//   index-out-of-bounds text ("index out of bounds: the len is L but the index
//   is I") for the first such cell in row-major order. Nothing is read out of
//   bounds.
//
// Thread-safety: no state; concurrent calls, also on one shared source, are
// fine.

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "nd/array.hpp"
#include "npu_utils/pad.hpp"

namespace halcyte {

// A malformed masking request; message() is one of:
// "the length of masking should be equal to the number of dimensions 2, but was 3";
// "the masking [(0, 0), (3, 3)] should not exceed shape [2, 5]".
class MaskError : public Error {
 public:
  explicit MaskError(std::string message, std::source_location where = std::source_location::current())
      : Error(std::move(message), where) {}
};

// The masked copy of `source` (row-major, owning its storage), one pair of
// `masking` per axis. A source with an axis of length 0 gives an empty array
// of its shape; a rank-0 source with no pairs, a copy of its element.
template <nd::StorageType T>
nd::Array<T> mask_array(const nd::ArrayView<T>& source, std::span<const AxisPair> masking,
                        std::type_identity_t<T> fill);

template <nd::StorageType T>
nd::Array<T> mask_array(const nd::Array<T>& source, std::span<const AxisPair> masking, std::type_identity_t<T> fill) {
  return mask_array(source.view(), masking, fill);
}

// The value of the cell at `index` under the cell rule. Expects what
// mask_array checks first (one pair per axis, no sum of margins above its
// axis length); an index with fewer components than `masking` has pairs
// panics (index out of bounds), as does an inside cell past the source's end.
template <nd::StorageType T>
T mask_cell_value(const nd::ArrayView<T>& source, std::span<const AxisPair> masking, const T& fill,
                  std::span<const std::uint64_t> index);

// s_k = index_k - before_k per pair, wrapping; panics (index out of bounds)
// when `index` has fewer components than `masking` has pairs.
std::vector<std::int64_t> mask_source_index(std::span<const std::uint64_t> index, std::span<const AxisPair> masking);

// l_k = shape_k - after_k per pair, wrapping; panics (index out of bounds) when
// `shape` has fewer axes than `masking` has pairs.
std::vector<std::int64_t> mask_index_limits(const nd::Shape& shape, std::span<const AxisPair> masking);

// The instances built in mask.cpp, per storage type; PREFIX is `extern` for
// the declarations here and empty for the definitions.
#define HALCYTE_MASK_INSTANCES(PREFIX, T)                                                            \
  PREFIX template nd::Array<T> mask_array<T>(const nd::ArrayView<T>&, std::span<const AxisPair>,     \
                                             std::type_identity_t<T>);                               \
  PREFIX template T mask_cell_value<T>(const nd::ArrayView<T>&, std::span<const AxisPair>, const T&, \
                                       std::span<const std::uint64_t>);
#define HALCYTE_MASK_EXTERN(T) HALCYTE_MASK_INSTANCES(extern, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_MASK_EXTERN)
#undef HALCYTE_MASK_EXTERN

}  // namespace halcyte
