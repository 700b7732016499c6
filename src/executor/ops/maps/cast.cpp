// Cast: stored values converted by a rule fixed per pair of element types,
// never through real values, so quantization parameters are neither applied
// nor compared (an Int8 -128 stays -128 as Int32). Pairs outside the table
// stop the process.

#include <fmt/format.h>

#include <cstdint>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "executor/ops/common/tensor_checks.hpp"
#include "npu_alu/float_conversion.hpp"

namespace halcyte::arms {

namespace {

// The converted elements, in the view's row-major order and sizes, assigned
// to the clone as Out; a clone of another rank is refused first.
template <typename Out, typename In, typename F>
void convert_into(Tensor& result, const nd::ArrayView<In>& view, const F& f) {
  require_rank("Cast", "output", result.shape, view.shape(), "its input's sizes");
  nd::Array<Out> converted = nd::Array<Out>::zeros(view.shape());
  nd::zip_for_each(converted.view_mut(), view, [&f](Out& out, const In& x) { out = f(x); });
  result.assign_array(converted);
}

// Read as a byte: a stored 2 is true, and reading it as bool would not be defined.
bool stored_true(const bool& b) { return *reinterpret_cast<const unsigned char*>(&b) != 0; }

class CastStops {
 public:
  CastStops(const ElementType& input, const ElementType& output) : input_(input), output_(output) {}
  [[noreturn]] void output() const { panic("not yet implemented: Cast: " + display(output_)); }
  [[noreturn]] void pair() const {
    panic(fmt::format("not yet implemented: Cast: {} -> {}", display(input_), display(output_)));
  }

 private:
  const ElementType& input_;
  const ElementType& output_;
};

}  // namespace

Buffer Arm<OO::Cast>::calculate(const OO::Cast& op, const TensorLookup& tensors) {
  const Tensor& input = tensors.try_get(op.input);
  Tensor result = tensors.try_get(op.output).clone();
  const ElementType& from = input.element_type;
  const ElementKind to = result.element_type.kind();
  const CastStops stop(from, result.element_type);
  using K = ElementKind;
  switch (from.kind()) {
    case K::Float32: {
      const nd::ArrayView<float> v = input.array_view<float>();
      if (to == K::Bfloat16)
        convert_into<bf16>(result, v, [](float x) { return f32_to_bf16_saturating(x); });
      else if (to == K::Bool)
        convert_into<bool>(result, v, [](float x) { return x != 0.0f; });
      else if (to == K::Float64)
        convert_into<double>(result, v, [](float x) { return static_cast<double>(x); });
      else
        stop.output();
      break;
    }
    case K::Float64: {
      const nd::ArrayView<double> v = input.array_view<double>();
      if (to == K::Float32)
        convert_into<float>(result, v, [](double x) { return static_cast<float>(x); });
      else if (to == K::Bfloat16)
        convert_into<bf16>(result, v, [](double x) { return f32_to_bf16_saturating(static_cast<float>(x)); });
      else if (to == K::Bool)
        convert_into<bool>(result, v, [](double x) { return x != 0.0; });
      else
        stop.output();
      break;
    }
    case K::Bfloat16: {
      const nd::ArrayView<bf16> v = input.array_view<bf16>();
      if (to == K::Float32)
        convert_into<float>(result, v, [](bf16 x) { return bf16_to_f32(x); });
      else if (to == K::Bool)
        convert_into<bool>(result, v, [](bf16 x) { return (x.bits & 0x7FFFu) != 0; });
      else if (to == K::Float64)
        convert_into<double>(result, v, [](bf16 x) { return static_cast<double>(bf16_to_f32(x)); });
      else
        stop.output();
      break;
    }
    case K::Bool: {
      const nd::ArrayView<bool> v = input.array_view<bool>();
      if (to == K::Float32)
        convert_into<float>(result, v, [](const bool& x) { return stored_true(x) ? 1.0f : 0.0f; });
      else if (to == K::Bfloat16)
        convert_into<bf16>(result, v,
                           [](const bool& x) { return f32_to_bf16_saturating(stored_true(x) ? 1.0f : 0.0f); });
      else
        stop.pair();
      break;
    }
    case K::Int8: {
      const nd::ArrayView<std::int8_t> v = input.array_view<std::int8_t>();
      if (to == K::Int32)
        convert_into<std::int32_t>(result, v, [](std::int8_t x) { return std::int32_t{x}; });
      else
        stop.output();
      break;
    }
    case K::Int4: {
      const nd::Array<i4> values = input.array_view_i4();
      if (to == K::Int32)
        convert_into<std::int32_t>(result, values.view(), [](i4 x) { return x.to_i32(); });
      else
        stop.output();
      break;
    }
    case K::Float8e5m2: {
      const nd::ArrayView<f8_e5> v = input.array_view<f8_e5>();
      if (to == K::Float32)
        convert_into<float>(result, v, [](f8_e5 x) { return f8_e5_to_f32(x); });
      else if (to == K::Bool)
        convert_into<bool>(result, v, [](f8_e5 x) { return !(x == f8_e5{0}); });
      else
        stop.output();
      break;
    }
    case K::Float8e4m3: {
      const nd::ArrayView<f8_e4> v = input.array_view<f8_e4>();
      if (to == K::Float32)
        convert_into<float>(result, v, [](f8_e4 x) { return f8_e4_to_f32(x); });
      else if (to == K::Bool)
        convert_into<bool>(result, v, [](f8_e4 x) { return !(x == f8_e4{0}); });
      else
        stop.output();
      break;
    }
    case K::Int32: {
      // Only the unit-scale type, decided before any view is made.
      if (!(from == ElementType::unit_scale_i32())) stop.pair();
      const nd::ArrayView<std::int32_t> v = input.array_view<std::int32_t>();
      if (to == K::Float32)
        convert_into<float>(result, v, [](std::int32_t x) { return static_cast<float>(x); });
      else if (to == K::Bool)
        convert_into<bool>(result, v, [](std::int32_t x) { return x != 0; });
      else if (to == K::RawInt64)
        convert_into<std::int64_t>(result, v, [](std::int32_t x) { return std::int64_t{x}; });
      else
        stop.pair();
      break;
    }
    case K::RawInt64: {
      const nd::ArrayView<std::int64_t> v = input.array_view<std::int64_t>();
      // The whole output type is compared here, quantization included.
      const ElementType& out = result.element_type;
      if (out == ElementType::unit_scale_i32())
        convert_into<std::int32_t>(result, v, [](std::int64_t x) { return static_cast<std::int32_t>(x); });
      else if (out == ElementType(K::Float32))
        convert_into<float>(result, v, [](std::int64_t x) { return static_cast<float>(x); });
      else if (out == ElementType(K::Bfloat16))
        convert_into<bf16>(result, v, [](std::int64_t x) { return f32_to_bf16_saturating(static_cast<float>(x)); });
      else
        stop.output();
      break;
    }
    default: stop.pair();
  }
  return std::move(result.buffer);
}

}  // namespace halcyte::arms

namespace halcyte::arms {

// The converted elements are an array of the input's sizes in the output's
// type, copied into the result, which takes those sizes whatever the
// output declares; Int4 codes are unpacked a byte each first.
OperatorPlan Arm<OO::Cast>::plan(const OO::Cast& op, const TensorLookup& tensors) {
  const Tensor* input = find_tensor(tensors, op.input);
  const Tensor* output = find_tensor(tensors, op.output);
  if (input == nullptr || output == nullptr) return {};
  const std::uint64_t elements = tensor_elements(*input);
  const std::uint64_t converted = multiply_amounts({elements, bytes_per_element(*output)});
  const std::uint64_t declared = stored_size(*output);
  const std::uint64_t unpacked = input->element_type.kind() == ElementKind::Int4 ? elements : 0;
  return {multiply_amounts({2, elements}),
          add_amounts({converted, unpacked, converted > declared ? converted - declared : 0})};
}

}  // namespace halcyte::arms
