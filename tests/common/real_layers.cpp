#include "tests/common/real_layers.hpp"

#include <array>
#include <functional>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "npu_ir_common/shape_labeled.hpp"
#include "tests/common/shapes.hpp"

namespace halcyte::testing {

namespace {

using Kind = RealLayerSpec::Kind;

std::uint64_t conv_out(std::uint64_t size, std::uint64_t k, std::uint64_t stride, std::uint64_t pad) {
  return (size + 2 * pad - k) / stride + 1;
}

std::uint64_t transposed_out(std::uint64_t size, std::uint64_t k, std::uint64_t stride, std::uint64_t pad) {
  return stride * (size - 1) + k - 2 * pad;
}

// The rows of one network: each shape once in 8-bit and once in float
// (transposed convolutions only in 8-bit: the float form is not built), and
// each dense 3x3 and 1x1, depthwise and transposed one again as an ONNX
// import gives it.
class Rows {
 public:
  explicit Rows(std::vector<RealLayerSpec>& out) : out_(out) {}

  void conv(const std::string& network, std::uint64_t size, std::uint64_t c, std::uint64_t o, std::uint64_t k,
            std::uint64_t stride = 1, std::optional<std::uint64_t> pad = std::nullopt) {
    both(windowed(network, Kind::Conv, size, c, o, k, stride, pad.value_or(k / 2)), k == 1 || k == 3);
  }
  void depthwise(const std::string& network, std::uint64_t size, std::uint64_t c, std::uint64_t stride) {
    both(windowed(network, Kind::Depthwise, size, c, c, 3, stride, 1), true);
  }
  // 4x4, stride 2, padding 1: the input's size doubles.
  void transposed(const std::string& network, std::uint64_t size, std::uint64_t c, std::uint64_t o) {
    RealLayerSpec s = windowed(network, Kind::Transposed, size, c, o, 4, 2, 1);
    out_.push_back(s);
    s.nchw = true;
    out_.push_back(s);
  }
  void product(const std::string& network, std::uint64_t batch, std::uint64_t m, std::uint64_t depth, std::uint64_t n,
               bool constant_rhs) {
    RealLayerSpec s;
    s.network = network;
    s.kind = Kind::MatMul;
    s.batch = batch;
    s.m = m;
    s.depth = depth;
    s.n = n;
    s.constant_rhs = constant_rhs;
    // 8-bit products of a batch of matrices stop unimplemented.
    if (batch == 1) {
      both(s);
    } else {
      s.eight_bit = false;
      out_.push_back(s);
    }
  }

 private:
  static RealLayerSpec windowed(const std::string& network, Kind kind, std::uint64_t size, std::uint64_t c,
                                std::uint64_t o, std::uint64_t k, std::uint64_t stride, std::uint64_t pad) {
    RealLayerSpec s;
    s.network = network;
    s.kind = kind;
    s.h = s.w = size;
    s.c = c;
    s.o = o;
    s.k = k;
    s.stride = stride;
    s.pad = pad;
    return s;
  }
  // With `imported`, the two again in the ONNX form.
  void both(RealLayerSpec s, bool imported = false) {
    for (const bool nchw : {false, true}) {
      if (nchw && !imported) break;
      s.nchw = nchw;
      s.eight_bit = true;
      out_.push_back(s);
      s.eight_bit = false;
      out_.push_back(s);
    }
  }
  std::vector<RealLayerSpec>& out_;
};

void resnet50(Rows& r) {
  const std::string net = "ResNet-50";
  r.conv(net, 224, 3, 64, 7, 2);
  r.conv(net, 56, 64, 64, 1);
  r.conv(net, 56, 64, 64, 3);
  r.conv(net, 56, 64, 256, 1);
  r.conv(net, 56, 256, 64, 1);
  // Each stage: its first 1x1, the 3x3 that halves the size, the 1x1 out,
  // the shortcut that halves the size, then the later blocks' 1x1 in and 3x3.
  const struct { std::uint64_t size, in, mid; } stages[] = {{56, 256, 128}, {28, 512, 256}, {14, 1024, 512}};
  for (const auto& s : stages) {
    const std::uint64_t half = s.size / 2, out = 4 * s.mid;
    r.conv(net, s.size, s.in, s.mid, 1);
    r.conv(net, s.size, s.mid, s.mid, 3, 2);
    r.conv(net, half, s.mid, out, 1);
    r.conv(net, s.size, s.in, out, 1, 2, 0);
    r.conv(net, half, out, s.mid, 1);
    r.conv(net, half, s.mid, s.mid, 3);
  }
  r.product(net, 1, 1, 2048, 1000, true);
}

void vgg16(Rows& r) {
  const std::string net = "VGG-16";
  const struct {
    std::uint64_t size, c, o;
  } convs[] = {{224, 3, 64},   {224, 64, 64},  {112, 64, 128}, {112, 128, 128}, {56, 128, 256},
               {56, 256, 256}, {28, 256, 512}, {28, 512, 512}, {14, 512, 512}};
  for (const auto& c : convs) r.conv(net, c.size, c.c, c.o, 3);
}

void yolo_backbone(Rows& r) {
  const std::string net = "YOLO-style backbone";
  r.conv(net, 640, 3, 32, 6, 2, 2);
  r.conv(net, 320, 32, 64, 3, 2);
  // Each stage: the CSP block's halving 1x1, its 3x3, its merging 1x1,
  // then the 3x3 that halves the size into the next stage.
  const struct { std::uint64_t size, c; } stages[] = {{160, 64}, {80, 128}, {40, 256}, {20, 512}};
  for (const auto& s : stages) {
    r.conv(net, s.size, s.c, s.c / 2, 1);
    r.conv(net, s.size, s.c / 2, s.c / 2, 3);
    r.conv(net, s.size, s.c, s.c, 1);
    if (s.size > 20) r.conv(net, s.size, s.c, 2 * s.c, 3, 2);
  }
  r.conv(net, 20, 1024, 512, 1);  // the pooling pyramid's output
}

void unet(Rows& r, std::uint64_t latent) {
  const std::string net = fmt::format("Diffusion U-Net at {}x{}", latent, latent);
  const std::uint64_t l = latent;
  r.conv(net, l, 4, 320, 3);
  r.conv(net, l, 320, 320, 3);
  r.conv(net, l, 320, 320, 3, 2);
  r.conv(net, l / 2, 320, 640, 3);
  r.conv(net, l / 2, 640, 640, 3);
  r.conv(net, l / 2, 320, 640, 1);
  r.conv(net, l / 2, 640, 640, 3, 2);
  r.conv(net, l / 4, 640, 1280, 3);
  r.conv(net, l / 4, 1280, 1280, 3);
  r.conv(net, l / 4, 640, 1280, 1);
  r.conv(net, l / 4, 1280, 1280, 3, 2);
  r.conv(net, l / 8, 1280, 1280, 3);
  r.conv(net, l / 8, 2560, 1280, 3);
  r.conv(net, l / 4, 2560, 1280, 3);
  r.conv(net, l / 2, 1920, 640, 3);
  r.conv(net, l, 960, 320, 3);
  r.conv(net, l, 640, 320, 3);
  r.conv(net, l, 320, 4, 3);
  r.transposed(net, l / 8, 1280, 1280);
  r.transposed(net, l / 4, 1280, 640);
  r.transposed(net, l / 2, 640, 320);
}

void large_layers(Rows& r) {
  const std::string net = "Large layers";
  r.conv(net, 64, 1024, 1024, 3);
  r.conv(net, 128, 640, 640, 3);
  r.conv(net, 256, 512, 512, 3);
  r.conv(net, 128, 256, 256, 5);
  r.conv(net, 56, 256, 256, 7);
  r.transposed(net, 64, 256, 128);
  r.transposed(net, 32, 512, 256);
}

void mobilenet_v2(Rows& r) {
  const std::string net = "MobileNetV2";
  const struct {
    std::uint64_t size, c, stride;
  } layers[] = {{112, 32, 1}, {112, 96, 2}, {56, 144, 1}, {56, 144, 2}, {28, 192, 1},
                {28, 192, 2}, {14, 384, 1}, {14, 576, 1}, {14, 576, 2}, {7, 960, 1}};
  for (const auto& l : layers) r.depthwise(net, l.size, l.c, l.stride);
}

void encoder(Rows& r) {
  const std::string net = "Encoder, 512 tokens, 1024 wide";
  r.product(net, 1, 512, 1024, 1024, true);
  r.product(net, 1, 512, 1024, 4096, true);
  r.product(net, 1, 512, 4096, 1024, true);
  r.product(net, 16, 512, 64, 512, false);
  r.product(net, 16, 512, 512, 64, false);
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Conv: return "Conv";
    case Kind::Depthwise: return "depthwise Conv";
    case Kind::Transposed: return "transposed Conv";
    case Kind::MatMul: return "MatMul";
  }
  return "";
}

// The zero point of every 8-bit tensor of an ONNX form.
constexpr std::int32_t ONNX_ZERO_POINT = 128;

// An 8-bit tensor's type: Int8 codes about `zero_point`, or in the ONNX form
// Uint8 codes about ONNX_ZERO_POINT.
ElementType codes_type(bool onnx, std::int32_t zero_point, double scale) {
  return onnx ? ElementType::new_u8(ONNX_ZERO_POINT, scale) : ElementType::new_i8(zero_point, scale);
}

ElementType activation_type(bool eight_bit, bool onnx, std::int32_t zero_point) {
  return eight_bit ? codes_type(onnx, zero_point, 0.05) : ElementType(ElementKind::Float32);
}

// `count` codes within 127 of `zero_point`.
template <typename T>
Buffer codes(std::uint64_t count, int zero_point, std::mt19937& rng) {
  std::uniform_int_distribution<int> code(-127, 127);
  std::vector<T> v(count);
  for (T& x : v) x = static_cast<T>(code(rng) + zero_point);
  return Buffer::from_vec(std::move(v));
}

// A constant of `count` elements: 8-bit codes over their whole range about
// their zero point, or floats in [-0.1, 0.1).
Tensor constant(TensorShape shape, bool eight_bit, bool onnx, std::uint64_t count, std::mt19937* rng) {
  const ElementType type = eight_bit ? codes_type(onnx, 0, 0.02) : ElementType(ElementKind::Float32);
  if (rng == nullptr) return Tensor(std::move(shape), type);
  if (eight_bit)
    return Tensor::with_buffer(
        std::move(shape), type,
        onnx ? codes<std::uint8_t>(count, ONNX_ZERO_POINT, *rng) : codes<std::int8_t>(count, 0, *rng));
  std::uniform_real_distribution<float> value(-0.1f, 0.1f);
  std::vector<float> v(count);
  for (float& x : v) x = value(*rng);
  return Tensor::with_buffer(std::move(shape), ElementKind::Float32, Buffer::from_vec(std::move(v)));
}

Tensor bias(std::uint64_t channels, bool eight_bit, std::mt19937* rng) {
  if (rng == nullptr)
    return Tensor(plain({channels}), eight_bit ? ElementType::unit_scale_i32() : ElementType(ElementKind::Float32));
  if (eight_bit) {
    std::uniform_int_distribution<std::int32_t> value(-2000, 2000);
    std::vector<std::int32_t> v(channels);
    for (std::int32_t& x : v) x = value(*rng);
    return Tensor::with_buffer(plain({channels}), ElementType::unit_scale_i32(), Buffer::from_vec(std::move(v)));
  }
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  std::vector<float> v(channels);
  for (float& x : v) x = value(*rng);
  return Tensor::with_buffer(plain({channels}), ElementKind::Float32, Buffer::from_vec(std::move(v)));
}

TensorShape labelled(const std::array<AxisSizeEntry, 4>& pairs) { return TensorShape(LabeledShape::from_pairs(pairs)); }

// [KH, KW, C] under the labels C, H, W, N of sizes 1, KH, KW, C; in the ONNX
// form [C, 1, KH, KW] as N, C, H, W.
TensorShape depthwise_filter(std::uint64_t k, std::uint64_t channels, bool onnx) {
  if (onnx) return nchw(channels, 1, k, k);
  return labelled({AxisSizeEntry{AxisLabel::C, 1}, AxisSizeEntry{AxisLabel::H, k}, AxisSizeEntry{AxisLabel::W, k},
                   AxisSizeEntry{AxisLabel::N, channels}});
}

// The filter of a dense or transposed convolution of `c` inputs and `o`
// outputs: [O, KH, KW, I] as N, H, W, C; in the ONNX form [O, I, KH, KW] as
// N, C, H, W, or transposed [I, O, KH, KW] as C, N, H, W.
TensorShape dense_filter(std::uint64_t k, std::uint64_t c, std::uint64_t o, bool onnx, bool transposed) {
  if (!onnx) return nhwc(o, k, k, c);
  if (!transposed) return nchw(o, c, k, k);
  return labelled({AxisSizeEntry{AxisLabel::C, c}, AxisSizeEntry{AxisLabel::N, o}, AxisSizeEntry{AxisLabel::H, k},
                   AxisSizeEntry{AxisLabel::W, k}});
}

// An activation [1, size, size, c]: NHWC, or NCHW in the ONNX form.
TensorShape activation(std::uint64_t h, std::uint64_t w, std::uint64_t c, bool onnx) {
  return onnx ? nchw(1, c, h, w) : nhwc(1, h, w, c);
}

TensorShape product_shape(std::uint64_t batch, std::uint64_t rows, std::uint64_t columns) {
  return batch == 1 ? plain({rows, columns}) : plain({batch, rows, columns});
}

}  // namespace

std::string RealLayerSpec::name() const {
  const char* bits = eight_bit ? "8-bit" : "float";
  if (kind == Kind::MatMul) {
    const std::string b = batch == 1 ? "" : fmt::format("{}x", batch);
    return fmt::format("{}: MatMul {}[{}, {}] by {}[{}, {}]{}, {}", network, b, m, depth, b, depth, n,
                       constant_rhs ? "" : " of the request", bits);
  }
  return fmt::format("{}: {}x{}/{} {} {} -> {} at {}x{}, {}{}", network, k, k, stride, kind_name(kind), c, o, h, w,
                     bits, nchw ? ", NCHW" : "");
}

std::uint64_t RealLayerSpec::macs() const {
  switch (kind) {
    case Kind::Conv: return conv_out(h, k, stride, pad) * conv_out(w, k, stride, pad) * o * k * k * c;
    case Kind::Depthwise: return conv_out(h, k, stride, pad) * conv_out(w, k, stride, pad) * c * k * k;
    // Every input pixel's taps, less those that fall in the cropped border.
    case Kind::Transposed:
      return transposed_out(h, k, stride, pad) * transposed_out(w, k, stride, pad) * o * c * (k / stride) *
             (k / stride);
    case Kind::MatMul: return batch * m * depth * n;
  }
  return 0;
}

std::vector<RealLayerSpec> real_layer_specs() {
  std::vector<RealLayerSpec> specs;
  Rows rows(specs);
  resnet50(rows);
  vgg16(rows);
  yolo_backbone(rows);
  unet(rows, 64);
  unet(rows, 128);
  large_layers(rows);
  mobilenet_v2(rows);
  encoder(rows);
  return specs;
}

RealLayer make_real_layer(const RealLayerSpec& s, bool data) {
  RealLayer layer;
  layer.name = s.name();
  layer.macs = s.macs();
  std::mt19937 generator(static_cast<std::uint32_t>(std::hash<std::string>{}(layer.name)));
  std::mt19937* rng = data ? &generator : nullptr;
  const bool q = s.eight_bit;
  const auto put = [&](std::uint64_t index, Tensor t) { layer.tensors.inner.emplace(ti(index), std::move(t)); };
  if (s.kind == Kind::MatMul) {
    put(1, Tensor(product_shape(s.batch, s.m, s.depth), activation_type(q, false, -3)));
    const TensorShape rhs = product_shape(s.batch, s.depth, s.n);
    if (s.constant_rhs)
      put(2, constant(rhs, q, false, s.batch * s.depth * s.n, rng));
    else
      put(2, Tensor(rhs, q ? ElementType::new_i8(1, 0.02) : ElementType(ElementKind::Float32)));
    put(3, Tensor(product_shape(s.batch, s.m, s.n), activation_type(q, false, 5)));
    layer.op = OperatorOption::MatMul{ti(1), ti(2), ti(3)};
    return layer;
  }
  const bool transposed = s.kind == Kind::Transposed;
  const std::uint64_t oh = transposed ? transposed_out(s.h, s.k, s.stride, s.pad) : conv_out(s.h, s.k, s.stride, s.pad);
  const std::uint64_t ow = transposed ? transposed_out(s.w, s.k, s.stride, s.pad) : conv_out(s.w, s.k, s.stride, s.pad);
  const bool onnx = s.nchw;
  put(1, Tensor(activation(s.h, s.w, s.c, onnx), activation_type(q, onnx, -3)));
  if (s.kind == Kind::Depthwise)
    put(2, constant(depthwise_filter(s.k, s.c, onnx), q, onnx, s.k * s.k * s.c, rng));
  else
    put(2, constant(dense_filter(s.k, s.c, s.o, onnx, transposed), q, onnx, s.o * s.k * s.k * s.c, rng));
  put(3, bias(s.o, q, rng));
  put(4, Tensor(activation(oh, ow, s.o, onnx), q ? codes_type(onnx, 5, 2.0) : ElementType(ElementKind::Float32)));
  const Padding padding = Padding::uniform(s.pad);
  const HeightWidth stride{s.stride, s.stride};
  switch (s.kind) {
    case Kind::Conv:
      layer.op = OperatorOption::Conv2d{
          ti(1), ti(2), ti(3), ti(4), padding, stride, HeightWidth::ones(), Clipping::unbounded(), 1};
      break;
    case Kind::Depthwise:
      layer.op = OperatorOption::DepthwiseConv2d{
          ti(1), ti(2), ti(3), ti(4), padding, stride, HeightWidth::ones(), Clipping::unbounded()};
      break;
    case Kind::Transposed:
      layer.op = OperatorOption::Conv2dTranspose{
          ti(1), ti(2), ti(3), ti(4), padding, stride, HeightWidth::ones(), Clipping::unbounded(), 1};
      break;
    case Kind::MatMul: break;
  }
  return layer;
}

}  // namespace halcyte::testing
