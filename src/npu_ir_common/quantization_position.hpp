#pragma once
// Quantization parameters by tensor position.
//
// The parameter list of a QuantizationInfo is laid out row-major over its
// quantization axes in the order `axes` lists them: the last listed axis
// varies fastest. Over a shape s, an axis that is not listed has parameter
// stride 0; walking `axes` from its last entry to its first with a running
// product that starts at 1, a listed axis gets the running product as its
// stride and the product is then multiplied by that axis's size. The final
// product is the volume (1 for per-tensor quantization). Worked example:
// shape [2, 3, 4], axes [2, 0] give strides [1, 0, 2] and volume 8, so
// position (1, 2, 3) uses parameter 1*1 + 3*2 = 7.
//
// Defined in quantization_position.cpp: ElementType::quantization_parameter_at
// and ::quantization_parameter_view, QuantizationInfo::parameter_view.
// Errors: QuantizationPositionError with the texts given per function; checks
// run in the order listed there. Broken invariants and unsupported kinds panic.
// Everything here only reads its arguments and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <utility>

#include "nd/dims.hpp"
#include "nd/layout.hpp"
#include "npu_ir_common/element_type.hpp"
#include "npu_ir_common/quantization.hpp"

namespace halcyte {

class QuantizationPositionError : public QuantizationError {
 public:
  using QuantizationError::QuantizationError;
};

// The fixed parameters that ElementType::quantization_parameter_at answers
// with for the unquantized kinds; callers share these two objects.
inline constexpr QuantizationParameter FLOAT_QUANTIZATION_PARAMETER{-std::numeric_limits<double>::infinity(),
                                                                    std::numeric_limits<double>::infinity()};
inline constexpr QuantizationParameter BOOL_QUANTIZATION_PARAMETER{0.0, 1.0};

// A read-only n-dimensional view of a parameter list laid over a tensor shape:
// the element at index p is parameter Σ p[j] * strides[j]. It borrows the
// list of the QuantizationInfo it came from and must not outlive it, nor be
// used after that list changes. Every index inside the shape reads inside the
// list (checked when the view is built). An empty view (an axis of size 0) may
// carry strides clamped to the int64 range; it reads nothing.
//
// (Parameters are 16 bytes, wider than the nd views allow, hence this type.)
class QuantizationParameterView {
 public:
  const nd::Shape& shape() const noexcept { return shape_; }
  const nd::Strides& strides() const noexcept { return strides_; }
  std::size_t ndim() const noexcept { return shape_.size(); }
  // The parameter at index (0, ..., 0); not to be read when the view is empty.
  const QuantizationParameter* data() const noexcept { return data_; }

  // The parameter at `index`, or nullptr when the index has another rank or a
  // component past its axis.
  const QuantizationParameter* get(std::span<const std::uint64_t> index) const noexcept {
    if (index.size() != shape_.size()) return nullptr;
    // Bounds first: an empty view's strides are not meant to be multiplied.
    for (std::size_t k = 0; k < index.size(); ++k)
      if (index[k] >= shape_.data()[k]) return nullptr;
    std::int64_t offset = 0;
    for (std::size_t k = 0; k < index.size(); ++k) offset += static_cast<std::int64_t>(index[k]) * strides_.data()[k];
    return data_ + offset;
  }
  // The parameter at `index`; panics as the nd views do where get() gives nullptr.
  const QuantizationParameter& at(std::span<const std::uint64_t> index) const {
    const QuantizationParameter* p = get(index);
    if (p == nullptr) [[unlikely]]
      nd::detail::panic_bad_index(index, shape_);
    return *p;
  }
  const QuantizationParameter& at(std::initializer_list<std::uint64_t> index) const {
    return at(std::span<const std::uint64_t>(index.begin(), index.size()));
  }

  // Calls f(const QuantizationParameter&) for every index in row-major order
  // (the last axis fastest), the order in which nd::for_each visits a tensor
  // of the same shape; a rank-0 view is one call.
  template <typename F>
  void for_each(F&& f) const {
    const std::size_t rank = shape_.size();
    for (std::size_t k = 0; k < rank; ++k)
      if (shape_.data()[k] == 0) return;
    nd::Shape index(rank, 0);
    std::int64_t offset = 0;
    for (;;) {
      f(data_[offset]);
      std::size_t k = rank;
      for (; k > 0; --k) {
        const std::size_t axis = k - 1;
        if (++index[axis] < shape_.data()[axis]) {
          offset += strides_.data()[axis];
          break;
        }
        // Back to index 0 on this axis, carry into the next one out.
        offset -= static_cast<std::int64_t>(shape_.data()[axis] - 1) * strides_.data()[axis];
        index[axis] = 0;
      }
      if (k == 0) return;
    }
  }

 private:
  friend struct QuantizationInfo;
  QuantizationParameterView(const QuantizationParameter* data, nd::Shape shape, nd::Strides strides)
      : data_(data), shape_(std::move(shape)), strides_(std::move(strides)) {}

  const QuantizationParameter* data_;
  nd::Shape shape_;
  nd::Strides strides_;
};

// The members declared in element_type.hpp and quantization.hpp, in short:
//
// ElementType::quantization_parameter_at(shape, pos): the parameter that
// applies at `pos`. Throws, in this order: "the length of shape and pos should
// be equal."; "invalid pos([..]) in shape([..])"; then by kind: the four plain
// float kinds give FLOAT_QUANTIZATION_PARAMETER, Bool gives
// BOOL_QUANTIZATION_PARAMETER, the 8-bit floats panic "not yet implemented",
// the raw kinds panic "internal error: entered unreachable code: <display> is
// not quantized type"; a quantized kind throws "invalid quantization
// axes([..]) for shape([..])" and "quantization parameter should exist." (the
// index reaches past the list; repeated axes count once per listing).
//
// QuantizationInfo::parameter_view(shape, keep_dims): sizes = shape, or with
// `keep_dims` the shape with every unlisted axis set to 1; strides as above.
// Throws "invalid quantization axes(..) for shape(..)" and, when the volume
// exceeds the number of parameters, the three-line volume message. A smaller
// volume passes; the parameters beyond it are unreachable through the view.
//
// ElementType::quantization_parameter_view(shape, keep_dims): throws
// "quantization info does not exist" for an unquantized kind, else the view of
// its QuantizationInfo.

}  // namespace halcyte
