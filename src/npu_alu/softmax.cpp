/*
 * Rewrites 8-bit rows in place, either as softmax shares or as differences from a zero point
 * divided by the row's norm. rows_of validates the layout and exposes the array as one run, which
 * softmax_rows and lp_rows cut into rows. A softmax row is summed through the exponential table,
 * the sum becomes a multiplier and shift in quantized_softmax_row_scale, and only then are
 * elements overwritten. Public overloads without an ArchitectureKind pass nullopt down, so the
 * kind is looked up while rows are processed.
 */
#include "npu_alu/softmax.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/reciprocal.hpp"
#include "npu_config/global.hpp"

namespace halcyte {

namespace {

// Held in 64 bits so that std::min can compare it with the 64-bit sum before narrowing.
constexpr std::int64_t SUM_CAP = std::numeric_limits<std::int32_t>::max();

// The kind for one row: the given one, or the configuration's at this call.
ArchitectureKind row_kind(std::optional<ArchitectureKind> kind) {
  // With a kind given, the global configuration is not touched.
  return kind ? *kind : global_config().architecture_kind();
}

// The array's elements as one run, and the row length; nullopt when there
// is nothing to rewrite.
template <typename T>
std::optional<std::pair<std::span<T>, std::uint64_t>> rows_of(nd::Array<T>& array) {
  if (array.ndim() == 0) [[unlikely]]
    panic("array has no last axis");
  // Rows are cut from one contiguous run below, which is only right when memory order equals
  // row-major order.
  if (!array.is_standard_layout()) [[unlikely]]
    panic(fmt::format("array of shape {} and strides {} is not in standard layout", array.shape(), array.strides()));
  const std::uint64_t row_len = array.shape()[array.ndim() - 1];
  if (row_len == 0 || array.is_empty()) return std::nullopt;
  return std::pair{std::span<T>(array.data_mut(), array.len()), row_len};
}

// The span in `rows` points into the storage of `input`, so the row function's writes are what
// gets returned. An empty input returns before the table's rank is looked at.
template <typename T>
nd::Array<T> softmax_rows(nd::Array<T> input, const nd::ArrayView<std::int32_t>& table,
                          std::uint64_t output_fraction_bits, std::int32_t num_dummy,
                          std::optional<ArchitectureKind> kind) {
  const auto rows = rows_of(input);
  if (!rows) return input;
  if (table.ndim() != 1) [[unlikely]]
    panic(fmt::format("softmax table of rank {} where rank 1 is taken", table.ndim()));
  const auto [data, row_len] = *rows;
  for (std::uint64_t start = 0; start < data.size(); start += row_len)
    quantized_softmax_row(data.subspan(start, row_len), table, output_fraction_bits, num_dummy, row_kind(kind));
  return input;
}

// Needs one reading pass per row for the norm and one writing pass for the results; the norm has
// to be complete before the first element changes.
template <typename T>
nd::Array<T> lp_rows(nd::Array<T> array, std::int32_t input_zero_point, std::int32_t output_zero_point, std::uint64_t p,
                     std::optional<ArchitectureKind> kind) {
  if (p != 1 && p != 2) [[unlikely]]
    panic(fmt::format("l1/l2 normalization implemented only, but given p: {}", p));
  const auto rows = rows_of(array);
  if (!rows) return array;
  const auto [data, row_len] = *rows;
  for (std::uint64_t start = 0; start < data.size(); start += row_len) {
    const std::span<T> row = data.subspan(start, row_len);
    const std::span<const T> lane(row.data(), row.size());
    std::pair<std::int32_t, std::int32_t> pair;
    if (p == 1) {
      const std::int32_t sum = lane_abs_sum(input_zero_point, lane);
      // A row at its zero point needs no configuration.
      pair = sum == 0 ? std::pair{std::numeric_limits<std::int32_t>::max(), 0}
                      : reciprocal_by_architecture(sum, row_kind(kind));
    } else {
      // Unlike the L1 branch, this one looks up the kind for every row, including one whose
      // squares sum to 0.
      pair = inv_sqrt_by_architecture(lane_square_sum(input_zero_point, lane), row_kind(kind));
    }
    // The added 7 is the factor 128 = 2^7. Differences 3 and -4 with p = 2 have norm 5 and become
    // about 128 * 3 / 5 = 77 and 128 * -4 / 5 = -102, before the output zero point.
    const auto exponent = static_cast<std::int8_t>(pair.second + 7);
    for (T& x : row) {
      const std::int32_t d = wrapping_sub(static_cast<std::int32_t>(x), input_zero_point);
      const std::int32_t scaled = multiply_by_quantized_multiplier(d, pair.first, exponent);
      // The zero point is added in wrapping 32-bit arithmetic; saturation applies only to the
      // narrowing to T afterwards.
      x = saturating_cast<T>(wrapping_add(scaled, output_zero_point));
    }
  }
  return array;
}

}  // namespace

// For a one-element row the term is 524288. One dummy brings the sum to 0, which is accepted; two
// bring it to -524288, which stops.
SoftmaxRowScale quantized_softmax_row_scale(std::int64_t terms, std::int32_t last_term, std::int32_t num_dummy,
                                            std::uint64_t output_fraction_bits, ArchitectureKind kind) {
  // Terms past the 32-bit range (rows of thousands of maxima) saturate; the
  // dummies then come off in 32-bit two's complement, as on the NPU.
  const std::int32_t sum_of_exps =
      wrapping_sub(static_cast<std::int32_t>(std::min(terms, SUM_CAP)), wrapping_mul(num_dummy, last_term));
  if (sum_of_exps < 0) [[unlikely]]
    panic(fmt::format("sum_of_exps({}) should be non-negative", sum_of_exps));
  // A sum of 0 has no reciprocal, so the multiplier stays 0 and every share comes out as 0 plus
  // the type's offset.
  std::pair<std::int32_t, std::int32_t> reciprocal{0, 0};
  // The 12 is the number of integer bits softmax_term gives each term; the two must change
  // together.
  if (sum_of_exps != 0)
    reciprocal = kind == ArchitectureKind::TavrinB0 ? reciprocal_quantized_hw(sum_of_exps, 12, kind)
                                                    : reciprocal_quantized(sum_of_exps, 12);
  // The subtraction is unsigned on purpose of the test below: too many fraction bits wrap to a
  // huge value. With a reciprocal exponent of 0, 8 fraction bits give 23, while 32 give 2^64 - 1
  // and stop.
  const std::uint64_t exponent =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(reciprocal.second) + 31) - output_fraction_bits;
  if (exponent >= 32) [[unlikely]]
    panic(fmt::format("exponent({}) should be less than bit_len(32)", exponent));
  return {reciprocal.first, exponent};
}

// Reads the row twice before writing, for the maximum and for the sum. The row must not be empty,
// since both the maximum and row.back() are dereferenced.
template <typename T>
void quantized_softmax_row(std::span<T> row, const nd::ArrayView<std::int32_t>& table,
                           std::uint64_t output_fraction_bits, std::int32_t num_dummy, ArchitectureKind kind) {
  const std::uint64_t table_len = table.shape()[0];
  const std::int64_t table_stride = table.strides()[0];
  // Taken by value: the last loop overwrites the maximum's own element, yet later lookups still
  // need it.
  const T m = *std::max_element(row.begin(), row.end());
  const auto entry = [&](T x) {
    // The 8-bit wrap yields the table's index for both element types. For x = -3 and m = 2 it is
    // 253 - 2 = 251, the entry for a distance of 5; the maximum itself reads entry 0.
    const auto d = static_cast<std::uint8_t>(static_cast<std::uint8_t>(x) - static_cast<std::uint8_t>(m));
    check_index(d, table_len);
    // data() is a raw pointer, hence the index check before it. The signed stride lets the view
    // step through memory in either direction.
    return table.data()[static_cast<std::int64_t>(d) * table_stride];
  };
  std::int64_t terms = 0;
  for (const T x : row) terms += softmax_term(entry(x));
  // The last element's term has to be read here, before the loop below replaces that element.
  const SoftmaxRowScale scale =
      quantized_softmax_row_scale(terms, softmax_term(entry(row.back())), num_dummy, output_fraction_bits, kind);
  // entry(x) uses the old value of x, because the assignment happens after the call.
  for (T& x : row) x = softmax_share<T>(entry(x), scale);
}

// k is the distance below the row's maximum. With input_scale 0.5 and beta 2, k = 1 gives exp(-1)
// * 2^31, about 790015084, stored in entry 255.
nd::Array<std::int32_t> softmax_exp_table(double input_scale, float beta) {
  const std::uint64_t count = global_config().num_table_entries();
  nd::Array<std::int32_t> table = nd::Array<std::int32_t>::zeros({count});
  std::int32_t* entries = table.data_mut();
  for (std::uint64_t k = 0; k < count; ++k) {
    const double e = std::exp((-static_cast<double>(k) * input_scale) * static_cast<double>(beta));
    double v = e * 2147483648.0;
    // Entry 0 is exp(0) * 2^31 = 2^31 for finite arguments, one more than 32 signed bits hold, so
    // the cap applies in ordinary use.
    if (!std::isnan(v)) v = std::min(v, 2147483647.0);
    // Rounded half away from zero; NaN gives 0, and the cap keeps v in range.
    const double rounded = std::round(v);
    const std::int32_t value = std::isnan(rounded)       ? 0
                               : rounded < -2147483648.0 ? std::numeric_limits<std::int32_t>::min()
                                                         : static_cast<std::int32_t>(rounded);
    // Stores distance k at (-k) mod 256, the index quantized_softmax_row derives from x - m, so
    // lookups need no negation.
    entries[static_cast<std::uint8_t>(0u - static_cast<std::uint8_t>(k)) % count] = value;
  }
  return table;
}

template <typename T>
nd::Array<T> quantized_softmax(nd::Array<T> input, const nd::ArrayView<std::int32_t>& table,
                               std::uint64_t output_fraction_bits, std::int32_t num_dummy, ArchitectureKind kind) {
  return softmax_rows(std::move(input), table, output_fraction_bits, num_dummy, kind);
}
// nullopt defers the choice of kind to each row instead of fixing it once per call.
template <typename T>
nd::Array<T> quantized_softmax(nd::Array<T> input, const nd::ArrayView<std::int32_t>& table,
                               std::uint64_t output_fraction_bits, std::int32_t num_dummy) {
  return softmax_rows(std::move(input), table, output_fraction_bits, num_dummy, std::nullopt);
}

template <typename T>
nd::Array<T> quantized_lp_normalization(nd::Array<T> array, std::int32_t input_zero_point,
                                        std::int32_t output_zero_point, std::uint64_t p, ArchitectureKind kind) {
  return lp_rows(std::move(array), input_zero_point, output_zero_point, p, kind);
}
template <typename T>
nd::Array<T> quantized_lp_normalization(nd::Array<T> array, std::int32_t input_zero_point,
                                        std::int32_t output_zero_point, std::uint64_t p) {
  return lp_rows(std::move(array), input_zero_point, output_zero_point, p, std::nullopt);
}

// The template bodies live in this source file, so other sources can link only against the
// instances listed here. A new element type needs its own line below.
#define HALCYTE_SOFTMAX(T)                                                                                     \
  template nd::Array<T> quantized_softmax<T>(nd::Array<T>, const nd::ArrayView<std::int32_t>&, std::uint64_t,  \
                                             std::int32_t, ArchitectureKind);                                  \
  template nd::Array<T> quantized_softmax<T>(nd::Array<T>, const nd::ArrayView<std::int32_t>&, std::uint64_t,  \
                                             std::int32_t);                                                    \
  template void quantized_softmax_row<T>(std::span<T>, const nd::ArrayView<std::int32_t>&, std::uint64_t,      \
                                         std::int32_t, ArchitectureKind);                                      \
  template nd::Array<T> quantized_lp_normalization<T>(nd::Array<T>, std::int32_t, std::int32_t, std::uint64_t, \
                                                      ArchitectureKind);                                       \
  template nd::Array<T> quantized_lp_normalization<T>(nd::Array<T>, std::int32_t, std::int32_t, std::uint64_t);
HALCYTE_SOFTMAX(std::uint8_t)
HALCYTE_SOFTMAX(std::int8_t)

}  // namespace halcyte
