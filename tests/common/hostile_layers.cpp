/*
 * Builds operator graphs for tests, many of which declare little data but call for gigabytes of
 * memory or very wide kernels, while others have tensors that do not fit their operator or are
 * overwritten in place. A case pairs numbered tensors with the operators that refer to them
 * through ti(); a tensor given a buffer is a constant, one without has only a shape and a type.
 * The last two functions scale by number instead, with independent operators that share their
 * inputs.
 */
#include "tests/common/hostile_layers.hpp"

#include <fmt/format.h>

#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "tests/common/onnx_bytes.hpp"
#include "tests/common/shapes.hpp"

namespace halcyte::testing {
namespace {

using OO = OperatorOption;

// The element count comes from the byte size divided by sizeof(T), so T has to be as wide as the
// element type: int8_t for i8, int32_t for i32. The first tensor is built only to learn that size.
template <typename T>
Tensor filled(TensorShape shape, ElementType type, T value) {
  Tensor t(std::move(shape), std::move(type));
  return Tensor::with_buffer(t.shape, t.element_type,
                             Buffer::from_vec(std::vector<T>(t.size_in_bytes() / sizeof(T), value)));
}

const ElementType F32 = ElementKind::Float32;

}  // namespace

std::vector<HostileLayer> hostile_layers() {
  std::vector<HostileLayer> cases;
  const ElementType i8 = ElementType::new_i8(0, 0.5), i32 = ElementType::new_i32(0.25);
  {
    // A kernel 65536 wide over an input of six columns.
    OO::Conv2dTranspose op{ti(1), ti(2), ti(3), ti(4), {}, {1, 1}, {1, 1}, Clipping::unbounded(), 1};
    cases.push_back({"Conv2dTranspose, a kernel 65536 wide",
                     {{1, Tensor(nhwc(1, 2, 6, 4), i8)},
                      {2, filled<std::int8_t>(nhwc(4, 2, 65536, 4), i8, 1)},
                      {3, filled<std::int32_t>(plain({4}), i32, 0)},
                      {4, Tensor(nhwc(1, 3, 5, 4), i8)}},
                     {op}});
  }
  {
    // Filters of one 8-bit type's whole range or of its least value, whose
    // sums may leave 32 bits, over inputs of a few pixels: the checked form.
    std::vector<std::int8_t> full_range(std::size_t{4} * 2 * 65536 * 4);
    // 37 is odd, so any 256 neighbouring elements take each byte value once: 0, 37, 74 and so on,
    // with 7 giving 259 - 256 = 3. Values from 128 up become -128 to -1 in the cast.
    for (std::size_t i = 0; i < full_range.size(); ++i) full_range[i] = static_cast<std::int8_t>(i * 37 % 256);
    OO::Conv2dTranspose op{ti(1), ti(2), ti(3), ti(4), {0, 32768, 0, 0}, {1, 1}, {1, 1}, Clipping::unbounded(), 2};
    cases.push_back({"Conv2dTranspose, a kernel 65536 wide of full-range bytes",
                     {{1, Tensor(nhwc(1, 2, 3, 8), i8)},
                      {2, Tensor::with_buffer(nhwc(4, 2, 65536, 4), i8, Buffer::from_vec(std::move(full_range)))},
                      {3, filled<std::int32_t>(plain({4}), i32, 0)},
                      {4, Tensor(nhwc(1, 3, 5, 4), i8)}},
                     {op}});
    // The case above holds its own copy of op, so changing the padding here leaves it alone. In
    // this one, 2 x 16384 x 4 weights of -128, each times an input of -128, would add up to 2^17 x
    // 2^14 = 2^31, one more than a signed 32-bit sum can hold.
    op.padding = {0, 8190, 0, 0};
    cases.push_back({"Conv2dTranspose, a kernel 16384 wide of bytes -128",
                     {{1, Tensor(nhwc(1, 2, 3, 8), i8)},
                      {2, filled<std::int8_t>(nhwc(4, 2, 16384, 4), i8, -128)},
                      {3, filled<std::int32_t>(plain({4}), i32, 0)},
                      {4, Tensor(nhwc(1, 3, 5, 4), i8)}},
                     {op}});
    // With the zero point at 128, the filter's bytes of 255 stand for 127 steps, the largest
    // positive weight this type has.
    const ElementType u8 = ElementType::new_u8(128, 0.5);
    OO::Conv2dTranspose u8_op{ti(1), ti(2), ti(3), ti(4), {0, 100, 0, 0}, {2, 2}, {1, 1}, Clipping::unbounded(), 1};
    cases.push_back({"Conv2dTranspose, stride 2 over four bytes, a kernel 65536 wide",
                     {{1, Tensor(nhwc(1, 2, 2, 1), u8)},
                      {2, filled<std::uint8_t>(nhwc(1, 3, 65536, 1), u8, 255)},
                      {3, filled<std::int32_t>(plain({1}), i32, 0)},
                      {4, Tensor(nhwc(1, 5, 8, 1), u8)}},
                     {u8_op}});
  }
  {
    // 4 KiB of int8 scores unlowered into a model shape of 5.9 GB.
    OO::TopOne op;
    op.input = ti(1);
    op.output = ti(2);
    // 92160000 x 64 is 5,898,240,000 elements of one byte, more than 32 bits can count, while the
    // input tensor below has 8 x 8 x 64 = 4096.
    op.original_shape = LabeledShape::nchw(92160000, 1, 1, 64);
    op.axis = 1;
    cases.push_back({"TopOne, a model shape of 5.9 GB",
                     {{1, Tensor(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 1, 1, 64)), i8)},
                      {2, Tensor(plain({1}), ElementKind::RawInt64)}},
                     {op}});
  }
  {
    OO::Resize op;
    op.input = ti(1);
    op.output = ti(2);
    // 2 x 8192 by 2 x 16384 is 16384 x 32768, or 2^29 floats, from an input of four. The ReduceSum
    // after it brings them down to one, so the big tensor lies between two operators and the final
    // result stays tiny.
    op.scales = {1, 1, 8192, 16384};
    op.mode = ResizeMode::Linear;
    op.coordinate_transformation_mode = CoordinateTransformationMode::HalfPixel;
    cases.push_back({"Resize into 2 GiB",
                     {{1, Tensor(nchw(1, 1, 2, 2), F32)},
                      {2, Tensor(nchw(1, 1, 16384, 32768), F32)},
                      {3, Tensor(nchw(1, 1, 1, 1), F32)}},
                     {op, OO::ReduceSum{ti(2), ti(3), {AxisIndex{2}, AxisIndex{3}}}},
                     true});
    // From a 1 MiB int8 constant: a quantized interpolation per element.
    op.scales = {1, 1, 2, 2};
    cases.push_back({"Resize of a 1 MiB constant",
                     {{1, filled<std::int8_t>(nchw(1, 1, 1024, 1024), i8, 3)}, {2, Tensor(nchw(1, 1, 1024, 1024), i8)}},
                     {op}});
    // In place on it: the constant would be overwritten while it is read.
    op.output = ti(1);
    cases.push_back({"Resize in place on a 1 MiB constant",
                     {{1, filled<std::int8_t>(nchw(1, 1, 1024, 1024), i8, 3)}},
                     {op},
                     false,
                     "tensor 1 holds constant data, but task 0 (operator#0 Resize) overwrites it while reading it"});
  }
  // Broadcasting a row of 32768 against a column of 16384 makes 2^29 floats out of 192 KiB of
  // inputs; the ReduceSum again leaves a single element.
  cases.push_back({"Sum into 2 GiB",
                   {{1, Tensor(plain({1, 32768}), F32)},
                    {2, Tensor(plain({16384, 1}), F32)},
                    {3, Tensor(plain({16384, 32768}), F32)},
                    {4, Tensor(plain({1, 1}), F32)}},
                   {OO::Sum{{ti(1), ti(2)}, ti(3)}, OO::ReduceSum{ti(3), ti(4), {AxisIndex{0}, AxisIndex{1}}}},
                   true});
  // Broadcast together, the two shapes span [32768, 8192], which is 2^28 elements, against 40 KiB
  // of inputs.
  cases.push_back({"Div of [32768, 1] by [8192]",
                   {{1, filled<std::int8_t>(plain({32768, 1}), i8, 4)},
                    {2, filled<std::int8_t>(plain({8192}), i8, 2)},
                    {3, Tensor(plain({8192}), i8)}},
                   {OO::Div{ti(1), ti(2), ti(3)}}});
  {
    // A begin of 2^64 - 1 crops one row: the output's sizes do not match.
    OO::Conv op{ti(1), ti(2), ti(3), ti(4), {{UINT64_MAX, 0}, {0, 0}}, {1, 1}, {1, 1}, Clipping::unbounded(), 1};
    // In 64-bit arithmetic 1024 + (2^64 - 1) wraps to 1023, and a kernel of 3 then leaves 1021
    // rows where the output declares 1022.
    cases.push_back({"Conv, a padding begin of 2^64 - 1",
                     {{1, Tensor(plain({1, 16, 1024, 1024}), F32)},
                      {2, filled<float>(plain({16, 16, 3, 3}), F32, 0.5F)},
                      {3, filled<float>(plain({16}), F32, 0.0F)},
                      {4, Tensor(plain({1, 16, 1022, 1022}), F32)}},
                     {op}});
    // A filter of one axis too few: the padded input came first.
    op.general_padding = {{0, 16000}, {0, 16000}};
    // Padding 4 x 4 by 16000 on each axis gives 16004 x 16004 floats, about 1 GB, which is wasted
    // work if the filter's rank is looked at only afterwards.
    cases.push_back({"Conv, a filter of the wrong rank",
                     {{1, Tensor(plain({1, 1, 4, 4}), F32)},
                      {2, filled<float>(plain({1, 1, 3}), F32, 0.5F)},
                      {3, filled<float>(plain({1}), F32, 0.0F)},
                      {4, Tensor(plain({1, 1, 2, 2}), F32)}},
                     {op}});
  }
  {
    OO::LowLevelTuContraction op;
    op.input = ti(1);
    op.filter = ti(2);
    op.output = ti(3);
    // At 2 bytes an element, a tail of 2^30 comes to 2 GiB beside an input of 128 bytes.
    op.tail_padding = {0, std::uint64_t{1} << 30};
    cases.push_back({"LowLevelTuContraction, a tail padding of 2^30",
                     {{1, Tensor(plain({1, 64}), ElementKind::Bfloat16)},
                      {2, filled<std::uint16_t>(plain({64, 1}), ElementKind::Bfloat16, 0)},
                      {3, Tensor(plain({1, 1}), ElementKind::Bfloat16)}},
                     {op}});
  }
  {
    // An embedded model of a few hundred bytes that expands [1, 1] to
    // [32768, 32768] (4 GiB) and sums it.
    const std::vector<std::uint8_t> model = onnx_text_model_bytes(R"(
      <ir_version: 8, opset_import: ["" : 13]>
      agraph (float[1, 1] X, int64[2] S) => (float Y) { E = Expand(X, S)
        Y = ReduceSum<keepdims = 0>(E) })");
    // The target size sits in the data of tensor 3, not in a declared shape: the graph's own
    // shapes show only [1, 1] going in and a scalar coming out. The model's bytes are themselves a
    // constant, tensor 1.
    cases.push_back({"OnnxRuntime, [1, 1] expanded to [32768, 32768]",
                     {{1, Tensor::with_buffer(plain({model.size()}), ElementKind::RawUint8, Buffer::from_vec(model))},
                      {2, Tensor(plain({1, 1}), F32)},
                      {3, Tensor::with_buffer(plain({2}), ElementKind::RawInt64,
                                              Buffer::from_vec(std::vector<std::int64_t>{32768, 32768}))},
                      {4, Tensor(plain({}), F32)}},
                     {OO::OnnxRuntime{{ti(2), ti(3)}, {ti(4)}, ti(1), "expand", {}}},
                     false,
                     "the embedded model's run failed within its "});
  }
  // A model input computed over in place: the run took it as ready (it
  // ended in a segmentation fault).
  cases.push_back({"Exp in place on a model input",
                   {{1, Tensor(plain({1 << 22}), F32)}},
                   {OO::Exp{ti(1), ti(1)}},
                   false,
                   "external_operators[0] outputs: tensor 1 is a model input"});
  // 2^28 floats are 1 GiB, so input and output together need 2 GiB. Neither has a buffer here,
  // which keeps the case itself small.
  cases.push_back(
      {"Exp over a 1 GiB input",
       {{1, Tensor(plain({std::uint64_t{1} << 28}), F32)}, {2, Tensor(plain({std::uint64_t{1} << 28}), F32)}},
       {OO::Exp{ti(1), ti(2)}},
       true});
  return cases;
}

HostileLayer many_convolutions(std::uint64_t count) {
  // 32 channels at 56 x 56 under 9 x 9 kernels: 2^28 multiply-adds over
  // 392 KiB in and 392 KiB out, the filter shared.
  HostileLayer layer;
  layer.name = fmt::format("{} Convs of 2^28 multiply-adds at once", count);
  layer.tensors.push_back({1, Tensor(plain({1, 32, 56, 56}), F32)});
  layer.tensors.push_back({2, filled<float>(plain({32, 32, 9, 9}), F32, 0.01F)});
  layer.tensors.push_back({3, filled<float>(plain({32}), F32, 0.0F)});
  // Each Conv writes a tensor of its own, from index 4 on, and reads only 1, 2 and 3, so none
  // waits for another and all may run at once. Padding by 4 on both sides keeps the size: 56 + 8 -
  // 9 + 1 = 56.
  for (std::uint64_t i = 0; i < count; ++i) {
    layer.tensors.push_back({4 + i, Tensor(plain({1, 32, 56, 56}), F32)});
    layer.ops.push_back(
        OO::Conv{ti(1), ti(2), ti(3), ti(4 + i), {{4, 4}, {4, 4}}, {1, 1}, {1, 1}, Clipping::unbounded(), 1});
  }
  return layer;
}

// The load here is the number of operators, not their size. Both operands are constants, so there
// is no graph input to wait for, and each Add has its own output: a count of 2 gives tensors 3 and
// 4.
HostileLayer many_tiny_adds(std::uint64_t count) {
  HostileLayer layer;
  layer.name = fmt::format("{} Adds of one element at once", count);
  layer.tensors.push_back({1, filled<float>(plain({1}), F32, 1.0F)});
  layer.tensors.push_back({2, filled<float>(plain({1}), F32, 2.0F)});
  for (std::uint64_t i = 0; i < count; ++i) {
    layer.tensors.push_back({3 + i, Tensor(plain({1}), F32)});
    layer.ops.push_back(OO::Add{ti(1), ti(2), ti(3 + i)});
  }
  return layer;
}

}  // namespace halcyte::testing
