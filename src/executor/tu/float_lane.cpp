// One output lane of a float contraction in the NPU's order of arithmetic.
//
// Worked example (n = 1, G = 2, step results 16777216, 1, 1, 1): group 0 is
// nz(1 + nz(16777216 + 0)) = 16777216 (the 1 is lost to rounding), group 1 is
// nz(1 + nz(1 + 0)) = 2, the lane is nz(2 + 16777216) = 16777218; a running
// sum of the four steps would give 16777216.

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "executor/tu/tu_contraction.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_alu/mac_tree.hpp"

namespace halcyte {

namespace {

using Sums = std::array<float, FP_ACC_WIDTH>;

// A chunk's elements in row-major order of the W tail axes: in place when
// they lie that way in memory, else gathered into `scratch`.
template <typename T>
class ChunkReader {
 public:
  ChunkReader(const nd::Shape& shape, const nd::Strides& strides, std::size_t first, std::size_t count)
      : extents_(shape.begin() + first, shape.begin() + first + count),
        strides_(strides.begin() + first, strides.begin() + first + count) {
    len_ = 1;
    for (const std::uint64_t e : extents_) len_ *= e;
    // Contiguous when, from the last axis on and skipping unit axes, every
    // stride is the product of the extents after it.
    std::int64_t expected = 1;
    contiguous_ = true;
    for (std::size_t k = extents_.size(); k-- > 0;) {
      if (extents_[k] == 1) continue;
      if (strides_[k] != expected) contiguous_ = false;
      expected *= static_cast<std::int64_t>(extents_[k]);
    }
    if (!contiguous_) scratch_.resize(len_);
  }

  std::uint64_t len() const { return len_; }

  std::span<const T> read(const T* base) {
    if (contiguous_) return {base, len_};
    std::vector<std::uint64_t> index(extents_.size(), 0);
    for (std::uint64_t i = 0; i < len_; ++i) {
      std::int64_t offset = 0;
      for (std::size_t k = 0; k < extents_.size(); ++k) offset += static_cast<std::int64_t>(index[k]) * strides_[k];
      scratch_[i] = base[offset];
      for (std::size_t k = extents_.size(); k-- > 0;) {
        if (++index[k] < extents_[k]) break;
        index[k] = 0;
      }
    }
    return {scratch_.data(), len_};
  }

 private:
  std::vector<std::uint64_t> extents_;
  std::vector<std::int64_t> strides_;
  std::uint64_t len_ = 0;
  bool contiguous_ = true;
  std::vector<T> scratch_;
};

}  // namespace

void add_normalized_f32(std::span<float> acc, std::span<const float> x, ArchitectureKind kind) {
  const std::size_t n = std::min(acc.size(), x.size());
  for (std::size_t i = 0; i < n; ++i) acc[i] = npu_f32_sum(x[i], acc[i], kind);
}

template <typename T>
std::array<float, 32> mac_chunk_pair(std::span<const T> lhs, std::span<const T> rhs, std::uint64_t output_len) {
  const mac_tree_output_t words = fp_mac_tree<T>(lhs, rhs, output_len, false);
  std::array<float, 32> sums{};
  for (std::uint64_t i = 0; i < output_len && i < sums.size(); ++i) sums[i] = std::bit_cast<float>(words[i]);
  return sums;
}

template <typename T>
std::vector<float> tu_contract_position(const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs,
                                        const LaneParams& params) {
  const std::size_t rank = lhs.ndim();
  check_eq(rank, rhs.ndim());
  check(lhs.shape() == rhs.shape(), "lhs.shape() == rhs.shape()");
  check(params.tail_axes + 1 <= rank, "tail_axes + 1 <= rank");
  if (params.group_size == 0) panic("assertion failed: size != 0");
  const std::size_t head = rank - 1 - params.tail_axes;

  ChunkReader<T> lhs_chunk(lhs.shape(), lhs.strides(), head, params.tail_axes);
  ChunkReader<T> rhs_chunk(rhs.shape(), rhs.strides(), head, params.tail_axes);

  // Steps: row-major over the head axes (the unit output axes and the head
  // contraction axes), walked as an odometer.
  std::uint64_t steps = 1;
  for (std::size_t k = 0; k < head; ++k) steps *= lhs.shape()[k];
  if (steps == 0 || lhs_chunk.len() == 0) panic("called `Option::unwrap()` on a `None` value");
  std::vector<std::uint64_t> index(head, 0);
  std::int64_t lhs_offset = 0;
  std::int64_t rhs_offset = 0;
  const auto next_step = [&] {
    for (std::size_t k = head; k-- > 0;) {
      lhs_offset += lhs.strides()[k];
      rhs_offset += rhs.strides()[k];
      if (++index[k] < lhs.shape()[k]) return;
      lhs_offset -= static_cast<std::int64_t>(index[k]) * lhs.strides()[k];
      rhs_offset -= static_cast<std::int64_t>(index[k]) * rhs.strides()[k];
      index[k] = 0;
    }
  };
  const std::uint64_t n = params.output_len;
  const auto step = [&] {
    const Sums v =
        mac_chunk_pair<T>(lhs_chunk.read(lhs.data() + lhs_offset), rhs_chunk.read(rhs.data() + rhs_offset), n);
    next_step();
    return v;
  };
  // fold_partial_sums: the steps [first, last) added to +0.0 one at a time.
  const auto sum_group = [&](std::uint64_t first, std::uint64_t last) {
    Sums group{};
    for (std::uint64_t s = first; s < last; ++s) {
      const Sums v = step();
      add_normalized_f32(std::span(group).first(n), std::span(v).first(n), params.kind);
    }
    return group;
  };

  const std::uint64_t g = params.group_size;
  Sums total = sum_group(0, std::min(g, steps));
  // add_group_sums: every later group into the total, in group order.
  for (std::uint64_t first = g; first < steps; first += g) {
    const Sums group = sum_group(first, std::min(first + g, steps));
    add_normalized_f32(std::span(total).first(n), std::span(group).first(n), params.kind);
  }
  return std::vector<float>(total.begin(), total.begin() + static_cast<std::ptrdiff_t>(n));
}

#define HALCYTE_TU_LANE_INSTANCES(T)                                                                            \
  template std::array<float, 32> mac_chunk_pair<T>(std::span<const T>, std::span<const T>, std::uint64_t);      \
  template std::vector<float> tu_contract_position<T>(const nd::ArrayView<T>&, const nd::ArrayView<T>&, \
                                                      const LaneParams&);
HALCYTE_TU_LANE_INSTANCES(bf16)
HALCYTE_TU_LANE_INSTANCES(f8_e4)
HALCYTE_TU_LANE_INSTANCES(f8_e5)
#undef HALCYTE_TU_LANE_INSTANCES

}  // namespace halcyte
