// One output lane of a float contraction in the NPU's order of arithmetic.
//
// Worked example (n = 1, G = 2, step results 16777216, 1, 1, 1): group 0 is
// nz(1 + nz(16777216 + 0)) = 16777216 (the 1 is lost to rounding), group 1 is
// nz(1 + nz(1 + 0)) = 2, the lane is nz(2 + 16777216) = 16777218; a running
// sum of the four steps would give 16777216.

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "executor/tu/contraction.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_alu/mac_tree.hpp"

namespace halcyte {

namespace {

using Sums = std::array<float, FP_ACC_WIDTH>;

// What a lane needs besides its operands, kept per pool thread so that a
// lane allocates nothing once the thread has seen its largest lane.
template <typename T>
struct LaneScratch {
  std::vector<std::uint64_t> step_index;
  std::vector<std::uint64_t> chunk_index;
  std::vector<T> lhs_chunk;
  std::vector<T> rhs_chunk;
};

template <typename T>
LaneScratch<T>& lane_scratch() {
  static thread_local LaneScratch<T> scratch;
  return scratch;
}

// A chunk's elements in row-major order of the W tail axes: in place when
// they lie that way in memory, else gathered into `scratch`. Borrows the
// block's shape and strides.
template <typename T>
class ChunkReader {
 public:
  ChunkReader(std::span<const std::uint64_t> extents, std::span<const std::int64_t> strides,
              std::vector<std::uint64_t>& index, std::vector<T>& scratch)
      : extents_(extents), strides_(strides), index_(index), scratch_(scratch) {
    len_ = 1;
    for (const std::uint64_t e : extents_) len_ *= e;
    // Contiguous when, from the last axis on and skipping unit axes, every
    // stride is the product of the extents after it.
    std::int64_t expected = 1;
    for (std::size_t k = extents_.size(); k-- > 0;) {
      if (extents_[k] == 1) continue;
      if (strides_[k] != expected) contiguous_ = false;
      expected *= static_cast<std::int64_t>(extents_[k]);
    }
    if (!contiguous_ && scratch_.size() < len_) scratch_.resize(len_);
  }

  std::uint64_t len() const { return len_; }

  std::span<const T> read(const T* base) {
    if (contiguous_) return {base, len_};
    index_.assign(extents_.size(), 0);
    for (std::uint64_t i = 0; i < len_; ++i) {
      std::int64_t offset = 0;
      for (std::size_t k = 0; k < extents_.size(); ++k) offset += static_cast<std::int64_t>(index_[k]) * strides_[k];
      scratch_[i] = base[offset];
      for (std::size_t k = extents_.size(); k-- > 0;) {
        if (++index_[k] < extents_[k]) break;
        index_[k] = 0;
      }
    }
    return {scratch_.data(), len_};
  }

 private:
  std::span<const std::uint64_t> extents_;
  std::span<const std::int64_t> strides_;
  std::vector<std::uint64_t>& index_;
  std::vector<T>& scratch_;
  std::uint64_t len_ = 0;
  bool contiguous_ = true;
};

}  // namespace

void add_normalized_f32(std::span<float> acc, std::span<const float> x, ArchitectureKind kind) {
  const std::size_t n = std::min(acc.size(), x.size());
  for (std::size_t i = 0; i < n; ++i) acc[i] = npu_f32_sum(x[i], acc[i], kind);
}

template <typename T>
std::array<float, 32> mac_chunk_pair(std::span<const T> lhs, std::span<const T> rhs, std::uint64_t output_len) {
  const mac_tree_output_t words = fp_mac_tree<T>(lhs, rhs, output_len, false);
  // Past output_len the tree leaves zeros, but for an odd 8-bit chunk's
  // padding lane right after the sums.
  static_assert(sizeof(std::array<float, 32>) == sizeof(mac_tree_output_t));
  std::array<float, 32> sums;
  std::memcpy(sums.data(), words.data(), sizeof sums);
  if (output_len < sums.size()) sums[output_len] = 0.0F;
  return sums;
}

template <typename T>
void tu_contract_position(const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs, const LaneParams& params,
                          std::span<float> out) {
  const std::size_t rank = lhs.ndim();
  check_eq(rank, rhs.ndim());
  check(lhs.shape() == rhs.shape(), "lhs.shape() == rhs.shape()");
  check(params.tail_axes + 1 <= rank, "tail_axes + 1 <= rank");
  check_eq(out.size(), params.output_len);
  if (params.group_size == 0) panic("assertion failed: size != 0");
  const std::size_t head = rank - 1 - params.tail_axes;
  const std::span<const std::uint64_t> shape(lhs.shape().data(), rank);
  const std::span<const std::int64_t> lhs_strides(lhs.strides().data(), rank);
  const std::span<const std::int64_t> rhs_strides(rhs.strides().data(), rank);

  LaneScratch<T>& scratch = lane_scratch<T>();
  ChunkReader<T> lhs_chunk(shape.subspan(head, params.tail_axes), lhs_strides.subspan(head, params.tail_axes),
                           scratch.chunk_index, scratch.lhs_chunk);
  ChunkReader<T> rhs_chunk(shape.subspan(head, params.tail_axes), rhs_strides.subspan(head, params.tail_axes),
                           scratch.chunk_index, scratch.rhs_chunk);

  // Steps: row-major over the head axes (the unit output axes and the head
  // contraction axes), walked as an odometer.
  std::uint64_t steps = 1;
  for (std::size_t k = 0; k < head; ++k) steps *= shape[k];
  if (steps == 0 || lhs_chunk.len() == 0) panic("called `Option::unwrap()` on a `None` value");
  std::vector<std::uint64_t>& index = scratch.step_index;
  index.assign(head, 0);
  std::int64_t lhs_offset = 0;
  std::int64_t rhs_offset = 0;
  const std::uint64_t n = params.output_len;
  const std::uint64_t g = params.group_size;
  Sums total;
  for (std::uint64_t first = 0; first < steps; first += g) {
    // sum_group (fold_partial_sums): the group's steps added to +0.0 one at
    // a time.
    Sums group{};
    for (std::uint64_t s = first; s < std::min(first + g, steps); ++s) {
      const Sums v =
          mac_chunk_pair<T>(lhs_chunk.read(lhs.data() + lhs_offset), rhs_chunk.read(rhs.data() + rhs_offset), n);
      add_normalized_f32(std::span(group).first(n), std::span(v).first(n), params.kind);
      for (std::size_t k = head; k-- > 0;) {
        lhs_offset += lhs_strides[k];
        rhs_offset += rhs_strides[k];
        if (++index[k] < shape[k]) break;
        lhs_offset -= static_cast<std::int64_t>(index[k]) * lhs_strides[k];
        rhs_offset -= static_cast<std::int64_t>(index[k]) * rhs_strides[k];
        index[k] = 0;
      }
    }
    // add_group_sums: group 0 is the running total, every later one is added
    // into it in group order.
    if (first == 0) {
      std::copy_n(group.begin(), n, total.begin());
    } else {
      add_normalized_f32(std::span(total).first(n), std::span(group).first(n), params.kind);
    }
  }
  std::copy_n(total.begin(), n, out.begin());
}

#define HALCYTE_TU_LANE_INSTANCES(T)                                                                         \
  template std::array<float, 32> mac_chunk_pair<T>(std::span<const T>, std::span<const T>, std::uint64_t);   \
  template void tu_contract_position<T>(const nd::ArrayView<T>&, const nd::ArrayView<T>&, const LaneParams&, \
                                        std::span<float>);
HALCYTE_TU_LANE_INSTANCES(bf16)
HALCYTE_TU_LANE_INSTANCES(f8_e4)
HALCYTE_TU_LANE_INSTANCES(f8_e5)
#undef HALCYTE_TU_LANE_INSTANCES

}  // namespace halcyte
