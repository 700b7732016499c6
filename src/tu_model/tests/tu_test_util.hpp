#pragma once
// Small builders shared by the tensor-unit model's tests.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "npu_ir/tu_records.hpp"
#include "npu_ir_common/shape_buffer.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte::tu_test {

inline AxisTag label(std::string_view text) { return AxisTag::make_label(AxisTagLabel(std::string(text))); }
inline AxisTag label_stride(std::string_view text, std::uint64_t stride) {
  return AxisTag::make_label_stride(AxisTagLabel(std::string(text)), stride);
}
inline AxisTagSizeStride axis(AxisTag tag, std::uint64_t size, std::int64_t stride) {
  return {std::move(tag), size, stride};
}
inline AxisTagSizeStride axis(std::uint64_t size, std::int64_t stride) { return {AxisTag(), size, stride}; }

inline Projection projection(std::initializer_list<AxisTagSizeStride> axes, std::int64_t offset = 0) {
  StridedAxes list;
  for (const auto& a : axes) list.push_back(a);
  Projection p = Projection::from_axes(std::move(list));
  p.offset = offset;
  return p;
}

// The vector engine's access width, the row unit of the adder trees and
// cast compaction.
inline std::uint64_t access_width() { return global_config().ve_max_access_width; }

// The buffer's bytes, for comparing with a table.
inline std::vector<std::uint8_t> bytes_of(const Buffer& b) {
  const auto s = b.as_bytes();
  return {reinterpret_cast<const std::uint8_t*>(s.data()), reinterpret_cast<const std::uint8_t*>(s.data()) + s.size()};
}
inline std::vector<std::uint8_t> bytes_of(const Tensor& t) { return bytes_of(t.buffer); }

// The bytes a strided walk (sizes, strides and offset in bytes) reads from
// `b`, in row-major order of the sizes. Keeps the offset as it goes and reads
// the buffer in place: the filter tests walk thousands of times at -O0.
inline std::vector<std::uint8_t> walked_bytes(const Buffer& b, const nd::Shape& sizes, const nd::Strides& strides,
                                              std::uint64_t offset) {
  const auto all = b.as_bytes();
  std::uint64_t n = 1;
  for (const std::uint64_t s : sizes) n *= s;
  std::vector<std::uint8_t> out(n);
  if (n == 0) return out;
  const std::size_t rank = sizes.size();
  std::vector<std::uint64_t> index(rank, 0);
  auto at = static_cast<std::int64_t>(offset);
  for (std::uint64_t k = 0; k < n; ++k) {
    if (at < 0 || static_cast<std::uint64_t>(at) >= all.size())
      throw std::out_of_range("walked_bytes: outside the buffer");
    out[k] = static_cast<std::uint8_t>(all[static_cast<std::size_t>(at)]);
    for (std::size_t d = rank; d-- > 0;) {
      if (++index[d] < sizes[d]) {
        at += strides[d];
        break;
      }
      at -= static_cast<std::int64_t>(sizes[d] - 1) * strides[d];
      index[d] = 0;
    }
  }
  return out;
}

// A write of `rf_size` bytes of an Int8 stream over `slices` slices: the
// first v of every p flits of `flit` bytes.
inline WriteToRegisterFile flits(std::uint64_t slices, std::uint64_t rf_size, std::uint64_t p, std::uint64_t v,
                                 std::uint64_t flit) {
  WriteToRegisterFile w;
  w.input_shape = BufferShape{TaggedShape{{label("P"), slices}}, TaggedShape{}, TaggedShape{{label("T"), 8}}, 8};
  w.element_type = ElementType::new_i8(0, 1.0);
  w.rf_size = rf_size;
  w.write_flits_per_period = p;
  w.write_valid_flits_per_period = v;
  w.flit_size = flit;
  return w;
}

// One partitioning axis over every configured slice.
inline TaggedShape all_slices() { return TaggedShape{{label("P"), global_config().num_slices}}; }

inline bool is_ostraval() { return global_config().architecture_kind().is_ostraval(); }

// A fetch network that passes `stream` straight to the dot-product engine.
inline FetchNetwork direct_fetch_network(const Tensor& stream) {
  FetchNetwork n;
  n.input_shape = stream.shape;
  n.element_type = stream.element_type;
  n.broadcast_kind = BroadcastKind::Direct{};
  n.flit_size = global_config().aligned_fetch_network_width().first;
  n.feed_to_dpe = true;
  return n;
}

// The panic text of `f`, or "" when it returns.
template <typename F>
std::string panic_text(F&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message();
  }
  return {};
}

template <typename F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return {};
}

}  // namespace halcyte::tu_test

#define TU_SKIP_UNLESS_OSTRAVAL() \
  if (!::halcyte::tu_test::is_ostraval()) GTEST_SKIP() << "second generation only"
#define TU_SKIP_UNLESS_TAVRIN() \
  if (::halcyte::tu_test::is_ostraval()) GTEST_SKIP() << "first generation only"
