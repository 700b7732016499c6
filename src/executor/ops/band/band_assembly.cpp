/*
 * Glues the bands computed by the window machinery back into whole images and returns them as one
 * tensor in the output's lowered layout. apply_band_operation runs the machinery and passes its
 * slots, indexed by batch element and then by band, to assemble_band_results. That joins the bands
 * of a batch element along the rows, stacks the batch elements, lowers the dense result and
 * repartitions it if the layouts still differ. Both joins go through one helper that works along
 * axis 0, and source arrays are dropped once copied, so fewer copies of the data are alive
 * together.
 */
#include "executor/ops/band/band_assembly.hpp"

#include <fmt/format.h>

#include "base/checked.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "executor/ops/layout/slicing.hpp"

namespace halcyte {

namespace {

// Joins arrays along axis 0 into one allocation; every other axis must agree.
template <typename T>
nd::Array<T> join_along_first(const std::vector<nd::Array<T>>& parts, const char* what) {
  // An empty list has no first part to take the reference sizes from.
  if (parts.empty()) throw ExecutorError(fmt::format("{}: nothing to join", what));
  const nd::Shape& first = parts.front().shape();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const nd::Shape& s = parts[i].shape();
    bool agrees = s.size() == first.size();
    // Axis 0 is the one being summed, so the comparison starts at 1; equal rank is settled first,
    // which keeps both indexes in range.
    for (std::size_t k = 1; agrees && k < s.size(); ++k) agrees = s[k] == first[k];
    if (!agrees)
      throw ExecutorError(fmt::format("{}: part {} of sizes {} does not join parts of sizes {}", what, i, sizes_text(s),
                                      sizes_text(first)));
    const std::optional<std::uint64_t> sum = checked_add(total, s[0]);
    if (!sum) throw ExecutorError(fmt::format("{}: the joined length overflows", what));
    total = *sum;
  }
  nd::Shape shape = first;
  shape[0] = total;
  nd::Array<T> joined = nd::Array<T>::zeros(shape);
  // Parts land back to back: lengths 2, 2 and 1 fill indexes 0-1, 2-3 and 4 of a joined length of
  // 5, so nothing of the initial zeros remains.
  std::int64_t at = 0;
  for (const nd::Array<T>& part : parts) {
    const auto n = static_cast<std::int64_t>(part.shape()[0]);
    joined.view_mut().slice_axis(0, nd::Slice(at, at + n)).assign(part.view());
    at += n;
  }
  return joined;
}

}  // namespace

template <typename T>
nd::Array<T> concatenate_row_bands(std::vector<nd::Array<T>> bands) {
  for (std::size_t i = 0; i < bands.size(); ++i)
    if (bands[i].ndim() != 3)
      throw ExecutorError(fmt::format("band join: band {} of sizes {} is not (rows, width, channels)", i,
                                      sizes_text(bands[i].shape())));
  const nd::Array<T> joined = join_along_first(bands, "band join");
  const nd::Shape& s = joined.shape();
  // Batch stacking later joins along this leading axis of one: bands of 2, 2 and 1 rows, 7 wide
  // with 16 channels, become (1, 5, 7, 16).
  return joined.reshape(nd::Shape{1, s[0], s[1], s[2]});
}

template <typename T>
Tensor assemble_band_results(WindowSlots<T> results, ElementType type, const LoweredActivationShape& output) {
  std::vector<nd::Array<T>> joined;
  joined.reserve(results.size());
  // The move gives the band arrays to the call, so those of one batch element are freed before the
  // next is joined.
  for (std::vector<nd::Array<T>>& bands : results) joined.push_back(concatenate_row_bands(std::move(bands)));
  results.clear();
  nd::Array<T> assembled = join_along_first(joined, "batch stacking");
  joined.clear();
  // A copy, not a reference, because the array it describes is moved into the tensor's buffer in
  // the next statement.
  const nd::Shape s = assembled.shape();
  Tensor tensor = Tensor::with_buffer(TensorShape(labeled_shape_4d(s[0], s[1], s[2], s[3])), std::move(type),
                                      Buffer::from_array(std::move(assembled)));
  tensor.lower_activation(output);
  const LoweredActivationShape& lowered = tensor.shape.as_lowered_activation();
  // The band geometry comes from the model: a mismatch is its fault.
  if (lowered.heights() != output.heights())
    throw ExecutorError(fmt::format("the band results lower to a height of {}, the output has {}", lowered.heights(),
                                    output.heights()));
  if (lowered.channels() != output.channels())
    throw ExecutorError(
        fmt::format("the band results lower to {} channels, the output has {}", lowered.channels(), output.channels()));
  // With equal height and channel count the two layouts can still split or order the data
  // differently; only then is it rearranged once more.
  if (!(lowered == output)) tensor.repartition(TensorShape(output));
  return tensor;
}

// The output's width serves the machinery only as a bound in its padding checks; the bands come
// back with all the columns the operation computes.
template <typename T, typename Operation>
Tensor apply_band_operation(const T& pad_value, const Tensor& input, std::uint64_t left, std::uint64_t right,
                            ElementType type, const LoweredActivationShape& output, const Operation& operation) {
  // Result columns past the output's width are not kept.
  return assemble_band_results(compute_window_slots(input, left, right, pad_value, operation, output.width()),
                               std::move(type), output);
}

#define HALCYTE_BAND_ASSEMBLY(T)                                          \
  template nd::Array<T> concatenate_row_bands(std::vector<nd::Array<T>>); \
  template Tensor assemble_band_results(WindowSlots<T>, ElementType, const LoweredActivationShape&);
HALCYTE_BAND_ASSEMBLY(std::uint8_t)
HALCYTE_BAND_ASSEMBLY(std::int8_t)
HALCYTE_BAND_ASSEMBLY(float)
HALCYTE_BAND_ASSEMBLY(bf16)
#undef HALCYTE_BAND_ASSEMBLY

#define HALCYTE_BAND_OPERATION(T, OP)                                                                      \
  template Tensor apply_band_operation(const T&, const Tensor&, std::uint64_t, std::uint64_t, ElementType, \
                                       const LoweredActivationShape&, const OP&);
HALCYTE_FOR_EACH_WINDOW_OPERATION(HALCYTE_BAND_OPERATION)
#undef HALCYTE_BAND_OPERATION

}  // namespace halcyte
