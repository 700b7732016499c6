/*
 * Applies one scalar operation to every lane of a view and returns a new array of the same shape,
 * leaving the view's own memory untouched. The public functions differ in lane types, scalar
 * routine and the side the constant stands on; each wraps its routine in a lambda for one shared
 * loop. That loop either fills a fresh row-major array or rewrites an owned copy in place. Where
 * the scalar routine depends on the architecture, the kind is read from the global configuration
 * once per call, before the loop.
 */
#include "npu_kernels/vector_ops_loops.hpp"

#include <cstring>
#include <memory>

#include "npu_alu/float_operations.hpp"
#include "npu_config/global.hpp"
#include "tu_model/lane_alu.hpp"
#include "tu_model/ostraval/vector_engine.hpp"

namespace halcyte {

namespace {

// The one map behind every loop. The owned copy keeps a contiguous view's
// memory order (row-major otherwise), so the elements are one flat run that
// is rewritten in place and then read as Out.
template <typename In, typename Out, typename F>
nd::Array<Out> map_lanes(const nd::ArrayView<In>& view, F&& f) {
  // Results overwrite their inputs in the same storage below, so both types must have the same
  // size.
  static_assert(sizeof(In) == sizeof(Out));
  // Has to come first: with an axis of length 0, the `shape - 1` further down would wrap around.
  if (view.is_empty()) return nd::Array<Out>::zeros(view.shape());
  if (view.is_standard_layout()) {
    // The common case: straight from the input into a fresh row-major array.
    nd::Array<Out> out = nd::Array<Out>::zeros(view.shape());
    const In* x = view.data();
    Out* y = out.data_mut();
    const std::uint64_t n = view.len();
    for (std::uint64_t i = 0; i < n; ++i) y[i] = f(x[i]);
    return out;
  }
  nd::Array<In> owned = view.to_owned();
  In* first = owned.data_mut();
  // A negative stride puts later elements below the first one, so the block's lowest address has
  // to be found. Shape [3] with stride -1 gives low = 2 * -1 = -2, and the walk starts two
  // elements before `first`.
  std::int64_t low = 0;
  for (std::size_t k = 0; k < owned.ndim(); ++k)
    if (owned.strides()[k] < 0) low += static_cast<std::int64_t>(owned.shape()[k] - 1) * owned.strides()[k];
  auto* bytes = reinterpret_cast<std::byte*>(first + low);
  const std::uint64_t n = owned.len();
  for (std::uint64_t i = 0; i < n; ++i) {
    In x;
    // The bytes change from In to Out as the loop advances; memcpy reads and writes them without
    // breaking the aliasing rules.
    std::memcpy(&x, bytes + i * sizeof(In), sizeof(In));
    const Out y = f(x);
    std::memcpy(bytes + i * sizeof(Out), &y, sizeof(Out));
  }
  // Taken before the storage is moved out of `owned`. With the same offset and strides, each
  // result sits at the index its input had.
  const std::uint64_t offset = owned.offset();
  const nd::Shape shape = owned.shape();
  const nd::Strides strides = owned.strides();
  return nd::Array<Out>::from_storage(std::move(owned).into_storage(), offset, shape, strides);
}

}  // namespace

nd::Array<float> map_alu_f32_const_rhs(const nd::ArrayView<float>& view, VectorBinaryOp op, float c) {
  const ArchitectureKind kind = global_config().architecture_kind();
  return map_lanes<float, float>(view,
                                 [&](float x) { return alu_or_stop([&] { return vector_alu_f32(op, x, c, kind); }); });
}

nd::Array<std::int32_t> map_alu_i32_const_rhs(const nd::ArrayView<std::int32_t>& view, VectorBinaryOp op,
                                              std::int32_t c) {
  return map_lanes<std::int32_t, std::int32_t>(
      view, [&](std::int32_t x) { return alu_or_stop([&] { return vector_alu_i32(op, x, c); }); });
}

nd::Array<float> map_alu_f32_const_lhs(const nd::ArrayView<float>& view, VectorBinaryOp op, float c) {
  const ArchitectureKind kind = global_config().architecture_kind();
  return map_lanes<float, float>(view,
                                 [&](float x) { return alu_or_stop([&] { return vector_alu_f32(op, c, x, kind); }); });
}

nd::Array<std::int32_t> map_alu_i32_const_lhs(const nd::ArrayView<std::int32_t>& view, VectorBinaryOp op,
                                              std::int32_t c) {
  return map_lanes<std::int32_t, std::int32_t>(
      view, [&](std::int32_t x) { return alu_or_stop([&] { return vector_alu_i32(op, c, x); }); });
}

nd::Array<float> map_unary_f32(const nd::ArrayView<float>& view, VectorUnaryOp op) {
  const ArchitectureKind kind = global_config().architecture_kind();
  return map_lanes<float, float>(view, [&](float x) { return vector_unary_f32(op, x, kind); });
}

nd::Array<float> map_fxp_to_fp(const nd::ArrayView<std::int32_t>& view, std::uint32_t int_width) {
  const ArchitectureKind kind = global_config().architecture_kind();
  return map_lanes<std::int32_t, float>(view, [&](std::int32_t x) { return fxp_to_fp(x, int_width, kind); });
}

nd::Array<std::int32_t> map_fp_to_fxp(const nd::ArrayView<float>& view, std::uint32_t int_width) {
  return map_lanes<float, std::int32_t>(view, [&](float x) { return fp_to_fxp(int_width, x); });
}

}  // namespace halcyte
