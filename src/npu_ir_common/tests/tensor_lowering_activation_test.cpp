// Activation lowering and unlowering through tensors: both paths, the
// worked layouts, round trips over element types and the refusals.
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/activation_blocks.hpp"
#include "npu_ir_common/tensor.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;

// The order of the map's entries is the storage order, outermost first, and the alignment pads the
// last entry alone. Swapping two entries therefore makes a different layout from the same sizes.
LoweredActivationShape activation_lowered(std::initializer_list<AxisSizeEntry> map, std::uint64_t alignment) {
  return LoweredActivationShape{AxisSizeMap(map), 3, alignment};
}

// Elements 0, 1, 2, ... (modulo 113; the low bytes for the non-float types) in row-major order of `shape`.
template <typename T>
Tensor activation_counting(TensorShape shape, ElementType type) {
  // The values land in buffer order, so for a strided shape they follow storage positions, not the
  // order in which its axes are listed. The modulus caps values at 112, which still fits a signed
  // byte.
  const std::uint64_t n = shape.volume();
  std::vector<std::uint8_t> bytes(n * sizeof(T));
  for (std::uint64_t i = 0; i < n; ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      const T v = static_cast<T>(i % 113);
      std::memcpy(bytes.data() + i * sizeof(T), &v, sizeof(T));
    } else {
      const auto v = static_cast<std::uint64_t>(i % 113);
      // The source is a 64-bit integer, so T may be at most 8 bytes wide here.
      std::memcpy(bytes.data() + i * sizeof(T), &v, sizeof(T));  // little-endian low bytes
    }
  }
  return Tensor::with_buffer(std::move(shape), std::move(type), Buffer::from_vec(std::move(bytes)));
}

// Copies the bytes out, so the result stays usable after the tensor is lowered or unlowered again.
// Comparing bytes also makes float checks bit-exact.
std::vector<std::byte> activation_bytes_of(const Tensor& t) {
  const auto b = t.buffer.as_bytes();
  return {b.begin(), b.end()};
}

TEST(ActivationLowering, WorkedExampleThroughTheSimplePath) {
  const LoweredActivationShape target =
      activation_lowered({{L::N, 1}, {L::Ho, 2}, {L::Co, 2}, {L::H, 3}, {L::C, 2}, {L::W, 3}}, 4);
  // Five rows go into 2 blocks of 3 and three channels into 2 blocks of 2, so the last block of
  // each is partly padding.
  const TensorShape plain = LabeledShape::nchw(1, 3, 5, 3);
  ASSERT_TRUE(is_simple_activation_layout(plain, target));
  std::vector<float> values(45);
  std::iota(values.begin(), values.end(), 0.0f);
  Tensor t = Tensor::with_buffer(plain, ElementKind::Float32, Buffer::from_vec(values));
  t.lower_activation(target);
  EXPECT_EQ(t.shape, TensorShape(target));
  const std::span<const float> cells = t.buffer.as_slice<float>();
  // 1 x 2 x 2 x 3 x 2 x 4 = 96, with the width of 3 stored as 4.
  ASSERT_EQ(cells.size(), 96u);
  // Cell 81 splits into ho 1, co 1, h 1, c 0, w 1. That is row 1 x 3 + 1 = 4 and channel 1 x 2 + 0
  // = 2, so the plain element is (2 x 5 + 4) x 3 + 1 = 43.
  EXPECT_EQ(cells[81], 43.0f);
  // Cell 3 is w 3 of the first row, past the width of 3, so it holds padding.
  EXPECT_EQ(cells[3], 0.0f);

  // Cloned while t is still lowered, so the last check would fail if unlowering t wrote into
  // storage that the clone also reads.
  const Tensor shared = t.clone();
  t.unlower_activation(plain);
  EXPECT_EQ(t.shape, plain);
  const std::span<const float> back = t.buffer.as_slice<float>();
  EXPECT_EQ(std::vector<float>(back.begin(), back.end()), values);
  // The clone keeps the lowered data.
  EXPECT_EQ(shared.buffer.as_slice<float>()[81], 43.0f);
}

TEST(ActivationLowering, GeneralPathPadsWithTheZeroPoint) {
  // [N1 H5 W4 C3] into N1 Ho2 Co1 H3 W4 C8: rows 5 and channels 3..7 pad.
  const LoweredActivationShape target =
      activation_lowered({{L::N, 1}, {L::Ho, 2}, {L::Co, 1}, {L::H, 3}, {L::W, 4}, {L::C, 8}}, 16);
  const TensorShape plain = LabeledShape::nhwc(1, 5, 4, 3);
  // Guards the purpose of the test: if this target counted as simple, the zero point checks below
  // would exercise the wrong path.
  ASSERT_FALSE(is_simple_activation_layout(plain, target));
  Tensor t = activation_counting<std::int8_t>(plain, ElementType::new_i8(3, 1.0));
  t.lower_activation(target);
  EXPECT_EQ(t.shape, TensorShape(target));
  // The 8 channels are stored as 16 because of the alignment, so each pixel carries 13 padding
  // cells after its 3 real channels.
  ASSERT_EQ(t.buffer.size(), 1u * 2 * 1 * 3 * 4 * 16);
  const std::span<const std::int8_t> cells = t.buffer.as_slice<std::int8_t>();
  // N and Co are both 1 in this target, so their indices are always 0 and drop out of the offset.
  auto cell = [&](std::uint64_t ho, std::uint64_t h, std::uint64_t w, std::uint64_t c) {
    return cells[((ho * 3 + h) * 4 + w) * 16 + c];
  };
  EXPECT_EQ(cell(1, 1, 2, 1), (4 * 4 + 2) * 3 + 1);  // source row 4
  EXPECT_EQ(cell(0, 2, 3, 5), 3);                    // channel padding
  EXPECT_EQ(cell(1, 2, 0, 0), 3);                    // row 5 is padding

  t.unlower_activation(plain);
  EXPECT_EQ(activation_bytes_of(t),
            activation_bytes_of(activation_counting<std::int8_t>(plain, ElementType::new_i8(3, 1.0))));
}

// Lowers and unlowers a counted tensor for both plain axis orders and both layouts, then compares
// bytes. It does not look at the lowered cells, so a matching error in both directions would pass
// here; the element-by-element test below covers that.
template <typename T>
void check_round_trip(ElementType type) {
  SCOPED_TRACE(debug(type));
  struct Layout {
    const char* label;
    LoweredActivationShape target;
  };
  // The two targets differ only in the order of C and W. Both have slack for the plain shapes: 7
  // rows in 2 x 4, width 5 in 6, and an innermost axis padded to 8.
  const Layout layouts[] = {
      {"simple", activation_lowered({{L::N, 2}, {L::Ho, 2}, {L::Co, 2}, {L::H, 4}, {L::C, 3}, {L::W, 6}}, 8)},
      {"general", activation_lowered({{L::N, 2}, {L::Ho, 2}, {L::Co, 2}, {L::H, 4}, {L::W, 6}, {L::C, 3}}, 8)},
  };
  for (const TensorShape& plain :
       {TensorShape(LabeledShape::nhwc(2, 7, 5, 6)), TensorShape(LabeledShape::nchw(2, 6, 7, 5))})
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(layout.label);
      const Tensor original = activation_counting<T>(plain, type);
      Tensor t = original.clone();
      t.lower_activation(layout.target);
      t.unlower_activation(plain);
      EXPECT_EQ(t.shape, plain);
      EXPECT_EQ(activation_bytes_of(t), activation_bytes_of(original));
    }
}

TEST(ActivationLowering, RoundTripsOverElementTypes) {
  check_round_trip<float>(ElementKind::Float32);
  check_round_trip<std::uint8_t>(ElementType::new_u8(128, 0.1));
  check_round_trip<std::int16_t>(ElementKind::RawInt16);
  check_round_trip<bf16>(ElementKind::Bfloat16);
  check_round_trip<double>(ElementKind::Float64);
  // The decoded type is stored one value per byte. The counted values reach 112, outside the 4-bit
  // range, so the round trip also needs the bytes moved without clamping.
  check_round_trip<std::int8_t>(ElementType::new_i4_decoded(0, 1.0));
}

TEST(ActivationLowering, StridedShapesOnBothSides) {
  const LoweredActivationShape target =
      activation_lowered({{L::N, 1}, {L::Ho, 1}, {L::Co, 1}, {L::H, 2}, {L::C, 2}, {L::W, 3}}, 4);
  auto tag = [](const char* text) { return AxisTag::make_label(AxisTagLabel::from_static(text)); };
  // W, H, C, N over NCHW storage: the strides say where each element is.
  const TensorShape permuted =
      StridedShape::from_axes({{tag("W"), 3, 1}, {tag("H"), 2, 3}, {tag("C"), 2, 6}, {tag("N"), 1, 12}}, 0);
  // These strides (W 1, H 3, C 6, N 12) are those of NCHW 1x2x2x3, so both tensors start with
  // identical bytes. Their lowered forms agree only if lowering follows the strides rather than
  // the listed axis order.
  Tensor via_strides = activation_counting<float>(permuted, ElementKind::Float32);
  Tensor via_labels = activation_counting<float>(LabeledShape::nchw(1, 2, 2, 3), ElementKind::Float32);
  via_strides.lower_activation(target);
  via_labels.lower_activation(target);
  EXPECT_EQ(activation_bytes_of(via_strides), activation_bytes_of(via_labels));

  // Unlowered into a strided target that starts at element 5.
  const TensorShape offset_target =
      StridedShape::from_axes({{tag("N"), 1, 12}, {tag("C"), 2, 6}, {tag("H"), 2, 3}, {tag("W"), 3, 1}}, 5);
  via_labels.unlower_activation(offset_target);
  const std::span<const float> out = via_labels.buffer.as_slice<float>();
  // The last element sits at 5 + 6 + 3 + 2 = 16, so the buffer must span 17 elements, including
  // the five before the offset.
  ASSERT_EQ(out.size(), 17u);
  EXPECT_EQ(out[5], 0.0f);
  // Channel 1, row 1, column 2 was element 6 + 3 + 2 = 11 of the plain tensor.
  EXPECT_EQ(out[5 + 6 + 3 + 2], 11.0f);
}

TEST(ActivationLowering, Refusals) {
  const LoweredActivationShape simple =
      activation_lowered({{L::N, 1}, {L::Ho, 1}, {L::Co, 1}, {L::H, 2}, {L::C, 2}, {L::W, 4}}, 4);
  Tensor two_batches = activation_counting<float>(LabeledShape::nchw(2, 2, 2, 4), ElementKind::Float32);
  EXPECT_ERROR_CHAIN(two_batches.lower_activation(simple), "target batch: 1 ==  orig batch: 2");
  EXPECT_ERROR_CHAIN(two_batches.lower_activation_simple(simple), "cannot lower 2 batches into a layout of 1");
  // Both refusals must leave the tensor in its plain shape.
  EXPECT_EQ(two_batches.shape, TensorShape(LabeledShape::nchw(2, 2, 2, 4)));

  // Sixteen packed 4-bit elements take 8 bytes. Unlike the decoded form used in the round trips,
  // they have no whole-byte element to copy.
  Tensor packed =
      Tensor::with_buffer(LabeledShape::nchw(1, 2, 2, 4), ElementType::new_i4(0, 1.0), BufferMemory::allocate(8));
  EXPECT_ERROR_CHAIN(packed.lower_activation(simple),
                     "Invalid type reference of `npu_alu::types::i4` to tensor of type `Int4 { quantization_info: "
                     "QuantizationInfo { quantization_parameters: [QuantizationParameter { min: -8.0, max: 7.0 }], "
                     "axes: [] } }`");

  Tensor t = activation_counting<float>(LabeledShape::nchw(1, 2, 2, 4), ElementKind::Float32);
  EXPECT_ERROR_CHAIN(t.unlower_activation(LabeledShape::nchw(1, 2, 2, 4)),
                     "tensor([1x2x2x4] NxCxHxW) should be a lowered activation");
  // The remaining checks need a lowered tensor, and they reuse this one, so each refused call has
  // to leave it lowered.
  t.lower_activation(simple);
  EXPECT_ERROR_CHAIN(t.unlower_activation_simple(LabeledShape::nchw(1, 2, 2, 5)),
                     "cannot unlower a width of 5 from rows of 4");
  const AxisSizeMap six{{L::N, 1}, {L::C, 1}, {L::H, 1}, {L::W, 1}, {L::G, 1}, {L::Go, 1}};
  EXPECT_ERROR_CHAIN(t.unlower_activation_complex(LabeledShape{six}),
                     "Error: unsupported target shape for unlower complex");
  EXPECT_ERROR_CHAIN(t.unlower_activation_complex(LabeledShape{AxisSizeMap{{L::C, 1}, {L::H, 2}, {L::W, 4}}}),
                     "unlowered channel should be one");
  // The lowered tensor has room for 1 x 2 rows, and this target asks for 3.
  EXPECT_ERROR_CHAIN(t.unlower_activation_complex(LabeledShape::nchw(1, 2, 3, 4)),
                     "sliced size must be smaller or equal to original size");
}

// The lowered cells by their definition, one element at a time: cell
// (n, ho, co, h, c, w) in the target's order, the last axis to its
// alignment, holds plain element (n, ho x H + h, co x C + c, w) where that
// exists, else the padding bytes `fill`.
std::vector<std::byte> lower_by_element(const Tensor& plain, const LoweredActivationShape& target, std::uint64_t fill) {
  const AxisSizeMap& tm = target.axis_size_map;
  const AxisSizeMap& pm = plain.shape.axis_size_map();
  // Bytes per element, which assumes a plain buffer without gaps, whole-byte elements and a
  // non-zero volume.
  const std::size_t width = plain.buffer.size() / plain.shape.volume();
  const nd::Strides plain_strides = nd::standard_strides(pm.sizes());
  nd::Shape stored = tm.sizes();
  const std::uint64_t last = stored[stored.size() - 1];
  // Rounds the last axis up to the alignment: 13 with alignment 8 gives (13 + 7) / 8 x 8 = 16. The
  // unrounded size stays in `last` for the validity test.
  stored[stored.size() - 1] =
      (last + target.last_dim_alignment - 1) / target.last_dim_alignment * target.last_dim_alignment;
  std::uint64_t cells = 1;
  for (std::uint64_t s : stored) cells *= s;
  std::vector<std::byte> out(cells * width);
  std::vector<std::uint64_t> at(stored.size(), 0);
  for (std::uint64_t cell = 0; cell < cells; ++cell) {
    std::uint64_t rest = cell;
    // Splits the flat cell number into one index per axis, innermost first, since the last axis
    // varies fastest.
    for (std::size_t k = stored.size(); k-- > 0;) {
      at[k] = rest % stored[k];
      rest /= stored[k];
    }
    // Dereferences the position unchecked, so the target must contain every plain label as well as
    // Ho and Co.
    auto index = [&](AxisLabel l) { return at[*tm.position(l)]; };
    // Alignment padding has to be ruled out before the block arithmetic. With C 3 stored as 4, co
    // 0 and c 3 would otherwise compute channel 3, which exists but belongs at co 1, c 0.
    bool valid = at.back() < last;
    std::int64_t offset = 0;
    for (std::size_t k = 0; k < pm.len(); ++k) {
      const AxisLabel l = pm.entries()[k].label;
      std::uint64_t i = index(l);
      if (l == L::H) i += index(L::Ho) * tm.get(L::H);
      if (l == L::C) i += index(L::Co) * tm.get(L::C);
      // Catches the unfilled end of the last block: with 7 rows in 2 x 4, ho 1 and h 3 give row 7,
      // which does not exist. The offset is still summed in that case but is not used.
      valid = valid && i < pm.entries()[k].size;
      offset += static_cast<std::int64_t>(i) * plain_strides[k];
    }
    std::byte* to = out.data() + cell * width;
    // Padding takes the first `width` bytes of `fill`, so elements may be at most 8 bytes wide.
    if (valid)
      std::memcpy(to, plain.buffer.as_bytes().data() + static_cast<std::size_t>(offset) * width, width);
    else
      std::memcpy(to, &fill, width);
  }
  return out;
}

TEST(ActivationLowering, BlockCopiesMatchTheElementByElementDefinition) {
  struct Case {
    const char* label;
    TensorShape plain;
    LoweredActivationShape target;
  };
  // The sizes range from a target filled exactly to ones with partial row blocks, partial channel
  // blocks and a padded last axis. Each target must have room for its plain shape, because the
  // same case is also unlowered and compared in full.
  const Case cases[] = {
      {"simple, exact", LabeledShape::nchw(2, 6, 8, 16),
       activation_lowered({{L::N, 2}, {L::Ho, 2}, {L::Co, 2}, {L::H, 4}, {L::C, 3}, {L::W, 16}}, 16)},
      {"simple, partial rows and blocks", LabeledShape::nchw(1, 5, 7, 13),
       activation_lowered({{L::N, 1}, {L::Ho, 2}, {L::Co, 2}, {L::H, 4}, {L::C, 3}, {L::W, 13}}, 8)},
      {"simple, rows gathered from NHWC", LabeledShape::nhwc(1, 7, 13, 5),
       activation_lowered({{L::N, 1}, {L::Ho, 2}, {L::Co, 2}, {L::H, 4}, {L::C, 3}, {L::W, 13}}, 8)},
      {"simple, tiles from NHWC", LabeledShape::nhwc(1, 16, 24, 64),
       activation_lowered({{L::N, 1}, {L::Ho, 2}, {L::Co, 2}, {L::H, 8}, {L::C, 32}, {L::W, 24}}, 32)},
      {"general, channels last and padded", LabeledShape::nchw(1, 5, 7, 13),
       activation_lowered({{L::N, 1}, {L::Ho, 2}, {L::Co, 2}, {L::H, 4}, {L::W, 13}, {L::C, 3}}, 4)},
      {"general, from NHWC", LabeledShape::nhwc(2, 7, 9, 5),
       activation_lowered({{L::N, 2}, {L::Ho, 2}, {L::Co, 2}, {L::H, 4}, {L::W, 9}, {L::C, 3}}, 8)},
      {"general, W outside H", LabeledShape::nchw(1, 5, 7, 9),
       activation_lowered({{L::N, 1}, {L::Ho, 2}, {L::Co, 2}, {L::W, 9}, {L::H, 4}, {L::C, 3}}, 1)},
      {"general, three channel blocks", LabeledShape::nchw(1, 7, 3, 5),
       activation_lowered({{L::N, 1}, {L::Ho, 1}, {L::Co, 3}, {L::H, 3}, {L::W, 5}, {L::C, 3}}, 2)},
      {"general, tiles", LabeledShape::nchw(1, 64, 16, 32),
       activation_lowered({{L::N, 1}, {L::Ho, 2}, {L::Co, 2}, {L::H, 8}, {L::W, 32}, {L::C, 32}}, 32)},
      {"general, tiles into padded rows", LabeledShape::nchw(1, 60, 10, 24),
       activation_lowered({{L::N, 1}, {L::Ho, 2}, {L::Co, 2}, {L::H, 6}, {L::W, 24}, {L::C, 32}}, 48)},
      {"general, padded rows over several panels", LabeledShape::nchw(1, 20, 3, 300),
       activation_lowered({{L::N, 1}, {L::Ho, 1}, {L::Co, 1}, {L::H, 3}, {L::W, 300}, {L::C, 20}}, 24)},
  };
  // Storage widths of 1, 2, 4 and 8 bytes, with two quantized types whose zero points are not
  // zero, so zero bytes and zero point padding can be told apart.
  const ElementType types[] = {ElementType::new_i8(3, 1.0), ElementType::new_u8(128, 0.1),
                               ElementType(ElementKind::RawInt16), ElementType(ElementKind::Float32),
                               ElementType(ElementKind::Float64)};
  for (const Case& c : cases)
    for (const ElementType& type : types) {
      SCOPED_TRACE(std::string(c.label) + ", " + debug(type));
      visit_storage(type, [&]<typename T>() {
        const Tensor original = activation_counting<T>(c.plain, type);
        // Padding: zero bytes in the simple layout, the zero point elsewhere.
        std::uint64_t fill = 0;
        if (!is_simple_activation_layout(c.plain, c.target) && type.is_quantized()) {
          const T zero_point = zero_point_as<T>(type);
          // Puts the zero point's bytes at the front of `fill`, where lower_by_element reads them
          // back at the same width.
          std::memcpy(&fill, &zero_point, sizeof(T));
        }
        const std::vector<std::byte> expected = lower_by_element(original, c.target, fill);
        Tensor t = original.clone();
        t.lower_activation(c.target);
        EXPECT_EQ(activation_bytes_of(t), expected);
        // The unlowering input is built from the expected cells rather than from t, so an error in
        // lowering cannot hide one in unlowering.
        std::vector<std::uint8_t> cells(expected.size());
        std::memcpy(cells.data(), expected.data(), cells.size());
        Tensor back = Tensor::with_buffer(c.target, type, Buffer::from_vec(std::move(cells)));
        back.unlower_activation(c.plain);
        EXPECT_EQ(back.shape, c.plain);
        EXPECT_EQ(activation_bytes_of(back), activation_bytes_of(original));
      });
    }
}

TEST(ActivationLowering, CopyDataFromWritesTheRegion) {
  Tensor into = Tensor::zeros(LabeledShape::nchw(1, 1, 3, 4), ElementKind::Float32);
  const Tensor from = activation_counting<float>(LabeledShape::nchw(1, 1, 2, 2), ElementKind::Float32);
  // The 2x2 source lands on rows 1 to 2 and columns 2 to 3, which are flat positions 6, 7, 10 and
  // 11.
  const std::vector<std::uint64_t> starts{0, 0, 1, 2};
  into.copy_data_from(starts, from);
  const std::span<const float> v = into.buffer.as_slice<float>();
  EXPECT_EQ(std::vector<float>(v.begin(), v.end()), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 2, 3}));
  // Starting at row 2, two rows would end at 4, past the 3 rows of axis 2.
  const std::vector<std::uint64_t> past{0, 0, 2, 0};
  EXPECT_ERROR_CHAIN(into.copy_data_from(past, from), "copy of 2 elements from 2 exceeds axis 2 of 3");
}

}  // namespace
}  // namespace halcyte
