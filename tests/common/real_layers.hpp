#pragma once
// Layers of well-known networks at their real sizes, each one CPU operator
// over its tensors, 8-bit and float: the constants (weights, bias) hold
// data, the activations none. Every distinct convolution of a 224x224
// ResNet-50 and VGG-16, of a YOLO-style backbone at 640x640 and of a
// diffusion U-Net at 64x64 and 128x128 latents (320, 640 and 1280 channels,
// with 8-bit stride-2 transposed convolutions), MobileNetV2's depthwise
// layers and the products of a 512-token, 1024-wide encoder (its 4096-wide
// feed-forward and, in float, its attention's per-head products among
// them). Every dense 3x3 and 1x1, depthwise and transposed convolution
// also comes as an ONNX import gives it: its activations and filter in
// ONNX's own axis order under the labels that say so (NCHW activations), and
// 8-bit as unsigned codes about 128.
//
// A row is described first and made on demand, since together the rows'
// constants are larger than a test should hold at once.

#include <cstdint>
#include <string>
#include <vector>

#include "npu_ir/operator.hpp"
#include "npu_ir_common/tensor_map.hpp"

namespace halcyte::testing {

struct RealLayerSpec {
  enum class Kind { Conv, Depthwise, Transposed, MatMul };
  std::string network;
  Kind kind = Kind::Conv;
  bool eight_bit = true;
  // The layout and codes an ONNX import gives: NCHW activations, the filter
  // [O, I, KH, KW] ([C, 1, KH, KW] depthwise, [I, O, KH, KW] transposed),
  // 8-bit tensors as Uint8 with zero point 128; else NHWC activations, the
  // filter [O, KH, KW, I] ([KH, KW, C] depthwise) and Int8 codes.
  bool nchw = false;
  // Convolutions: the input [1, h, w, c], o output channels, a k x k kernel,
  // its stride and its padding on every side.
  std::uint64_t h = 0, w = 0, c = 0, o = 0, k = 1, stride = 1, pad = 0;
  // Products: [batch, m, depth] by [batch, depth, n] (a batch of 1 drops the
  // axis); the right operand a constant or the request's.
  std::uint64_t batch = 1, m = 0, depth = 0, n = 0;
  bool constant_rhs = true;

  // "ResNet-50: 3x3/2 Conv 128 -> 128 at 56x56, 8-bit", and ", NCHW" after
  // the ONNX form's.
  std::string name() const;
  // The multiply-adds of the layer's useful work.
  std::uint64_t macs() const;
};

struct RealLayer {
  std::string name;
  TensorMap tensors;  // tensors 1.. in operator order; constants hold data
  OperatorOption op;
  std::uint64_t macs = 0;
};

std::vector<RealLayerSpec> real_layer_specs();

// The row's tensors and operator; constants from a generator seeded by the
// row, 8-bit weights over their whole range, or, without `data`, declared
// only (for what reads sizes alone).
RealLayer make_real_layer(const RealLayerSpec& spec, bool data = true);

}  // namespace halcyte::testing
