/*
 * Holds clip_in_element_type to a reference, requantize from a tensor to its own type with the
 * same bounds. Both outcomes are turned into strings by ending, so equal means the same bytes, or
 * the same error or panic. The float tests cross the bounds in RANGES with values at the edges of
 * each type, and the 8-bit tests cross them with all 256 codes. Other tests check when the input's
 * memory is handed back, when it is written in place and when it must be left alone. The helpers
 * clone their tensor for each call, so one tensor can serve every range.
 */
#include "executor/dispatch/clip.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/panic.hpp"
#include "executor/ops/quantize/requantize.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;

// The trailing underscores keep these names apart from the DBL_MAX and FLT_MAX macros of the
// standard float header, which would otherwise replace them.
constexpr double DBL_MAX_ = std::numeric_limits<double>::max();
constexpr float FLT_MAX_ = std::numeric_limits<float>::max();

// How one clipping ends: the bytes in hex, or the error or stop.
template <typename F>
std::string ending(F&& f) {
  try {
    const Buffer b = f();
    std::string out;
    // Comparing bytes is stricter than comparing values, and also possible for NaNs: 0.0 and -0.0
    // count as different, and two NaNs match exactly when their bits do.
    for (const std::byte v : b.as_bytes()) out += fmt::format("{:02x}", std::to_integer<unsigned>(v));
    return out;
  } catch (const Panic& p) {
    // The prefixes keep a panic and an error with the same message from passing as the same
    // ending.
    return "panic: " + p.message();
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

// The tensor is given as both the source and the description of the result, so type and shape stay
// put and the clipping is the only change asked for.
std::string reference(const Tensor& t, double min, double max) {
  return ending([&] { return requantize(t, t, min, max); });
}
// The clone shares its memory with t, so the clipping has to write elsewhere and t keeps its
// values for the next range.
std::string in_element_type(const Tensor& t, double min, double max) {
  return ending([&] { return clip_in_element_type(t.clone(), min, max); });
}

struct Range {
  double min, max;
  // Stated by hand for each range, as the expected answer to whether an f32 buffer comes back
  // untouched. It turns on the bounds after rounding to f32: 3.4e38 stays finite and lies below
  // the largest f32, so that value is clipped, while 3.5e38 becomes infinity and nothing lies
  // outside it.
  bool clips_nothing_for_f32;
};

// Unbounded, ordinary, degenerate, one-sided, around the ends of f32 and
// f64, and between two subnormals.
const std::vector<Range> RANGES{
    {-INF, INF, true},
    {0.0, 6.0, false},
    {-1.0, 1.0, false},
    {0.1, 0.1, false},
    {-INF, 0.0, false},
    {0.0, INF, false},
    {-0.0, 0.0, false},
    {-3.4e38, 3.4e38, false},
    // Beyond f32's largest: only the infinities lie outside, and the bounds
    // round to them; f64's infinities are limited by the last two.
    {-3.5e38, 3.5e38, true},
    {-1e300, 1e300, true},
    {-DBL_MAX_, DBL_MAX_, true},
    {1e-45, 1e-44, false},
};

template <typename T>
Tensor plain_tensor(ElementType type, const std::vector<T>& values) {
  return Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{values.size()}}), std::move(type),
                             Buffer::from_vec(values));
}

std::vector<float> f32_edges(bool with_signalling_nan) {
  std::vector<float> v{0.0f,
                       -0.0f,
                       1.0f,
                       -1.0f,
                       0.1f,
                       6.0f,
                       std::nextafter(6.0f, 7.0f),
                       std::nextafter(6.0f, 5.0f),
                       FLT_MAX_,
                       -FLT_MAX_,
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN(),
                       -std::numeric_limits<float>::quiet_NaN(),
                       std::bit_cast<float>(0x7fc01234u),
                       std::numeric_limits<float>::min(),
                       std::numeric_limits<float>::denorm_min(),
                       -std::numeric_limits<float>::denorm_min(),
                       1e-44f,
                       1e30f,
                       -1e30f,
                       -7.5f};
  // Signalling NaNs are optional because an operation on one may return it quietened, with other
  // bits. A pass that skips the work keeps the bits, so the two ways can differ here without
  // either clipping a value.
  if (with_signalling_nan) {
    v.push_back(std::bit_cast<float>(0x7f800001u));
    v.push_back(std::bit_cast<float>(0xff812345u));
  }
  return v;
}

// 16-bit patterns of bf16 and f16: zeros, ones, 0.1, 6, the largest, the
// infinities, quiet NaNs, subnormals; the signalling NaNs last.
const std::vector<std::uint16_t> BF16_EDGES{0x0000, 0x8000, 0x3f80, 0xbf80, 0x3dcd, 0x40c0, 0x40c1, 0x7f7f, 0xff7f,
                                            0x7f80, 0xff80, 0x7fc0, 0xffc1, 0x0001, 0x8001, 0x0080, 0xc0f0};
const std::vector<std::uint16_t> BF16_SIGNALLING{0x7f81, 0xff90};
const std::vector<std::uint16_t> F16_EDGES{0x0000, 0x8000, 0x3c00, 0xbc00, 0x2e66, 0x4600, 0x4601, 0x7bff, 0xfbff,
                                           0x7c00, 0xfc00, 0x7e00, 0xfe01, 0x0001, 0x8001, 0x0400, 0xc780};
const std::vector<std::uint16_t> F16_SIGNALLING{0x7c01, 0xfd00};

// The patterns become the stored bits of T; they are not converted as numbers. bits is taken by
// value, so appending the extra ones leaves the shared constants as they are.
template <typename T>
std::vector<T> from_bits(std::vector<std::uint16_t> bits, const std::vector<std::uint16_t>& extra, bool with_extra) {
  if (with_extra) bits.insert(bits.end(), extra.begin(), extra.end());
  std::vector<T> out;
  for (const std::uint16_t b : bits) out.push_back(T{b});
  return out;
}

std::vector<double> f64_edges(bool with_signalling_nan) {
  std::vector<double> v;
  // The quiet list is widened here, since converting a signalling NaN to double would quieten it;
  // the f64 one is made from its own bits below.
  for (const float f : f32_edges(false)) v.push_back(f);
  // Values that f32 cannot hold: magnitudes past its largest, one far below its smallest, 0.1 at
  // full double precision, and a quiet NaN with its own payload.
  v.insert(v.end(), {DBL_MAX_, -DBL_MAX_, 1e300, -1e300, 0.1, 5e-324, std::bit_cast<double>(0x7ff8000000000abcull)});
  if (with_signalling_nan) v.push_back(std::bit_cast<double>(0x7ff0000000000001ull));
  return v;
}

// Goes through the unsigned byte, so both signednesses get the same 256 bytes: for int8_t the
// index 127 gives 127 and 128 gives -128.
template <typename T>
std::vector<T> every_code() {
  std::vector<T> v(256);
  for (std::size_t i = 0; i < 256; ++i) v[i] = static_cast<T>(static_cast<std::uint8_t>(i));
  return v;
}

// Every range over one tensor's values: the clipping in the element type
// gives the reference's bytes (or its error or stop). A range that clips
// nothing returns the buffer itself, which is right where the reference
// leaves the values as they are, as it does once no signalling NaN is among
// them; with one, only the reference quietens that NaN.
void expect_same_for_every_range(const std::string& label, const Tensor& with_signalling, const Tensor& quiet_only) {
  for (const Range& r : RANGES) {
    SCOPED_TRACE(fmt::format("{} in [{}, {}]", label, r.min, r.max));
    // Without signalling NaNs there is no room for a difference, so the two must agree in every
    // range.
    EXPECT_EQ(in_element_type(quiet_only, r.min, r.max), reference(quiet_only, r.min, r.max));
    const Buffer fast = clip_in_element_type(with_signalling.clone(), r.min, r.max);
    // The clone and the original hold the same memory, so a shared result means the input was
    // handed back, not that a new one was computed.
    if (shares_memory(fast, with_signalling.buffer)) {
      // Handing the input back is right only if the reference would not have changed a value
      // either. This is asked of the quiet tensor, where a changed byte can only come from
      // clipping.
      EXPECT_EQ(reference(quiet_only, r.min, r.max), ending([&] { return quiet_only.buffer; }));
    } else {
      // A newly computed result must match the reference on the signalling NaNs as well, quietened
      // or not.
      EXPECT_EQ(ending([&] { return fast; }), reference(with_signalling, r.min, r.max));
    }
  }
}

TEST(Clipping, FloatTypesGiveTheReferencesBitsAtTheirEdges) {
  const Tensor f32_all = plain_tensor(ElementKind::Float32, f32_edges(true));
  const Tensor f32_quiet = plain_tensor(ElementKind::Float32, f32_edges(false));
  expect_same_for_every_range("f32", f32_all, f32_quiet);
  expect_same_for_every_range("bf16",
                              plain_tensor(ElementKind::Bfloat16, from_bits<bf16>(BF16_EDGES, BF16_SIGNALLING, true)),
                              plain_tensor(ElementKind::Bfloat16, from_bits<bf16>(BF16_EDGES, BF16_SIGNALLING, false)));
  expect_same_for_every_range("f16",
                              plain_tensor(ElementKind::Float16, from_bits<f16>(F16_EDGES, F16_SIGNALLING, true)),
                              plain_tensor(ElementKind::Float16, from_bits<f16>(F16_EDGES, F16_SIGNALLING, false)));
  expect_same_for_every_range("f64", plain_tensor(ElementKind::Float64, f64_edges(true)),
                              plain_tensor(ElementKind::Float64, f64_edges(false)));

  // Long enough for the lanes and the pool, with the edges at every offset.
  std::vector<float> many;
  for (int i = 0; i < 5000; ++i) {
    // The 24 edges come round 208 times in 5000 elements, with 8 left over. Halving some of them
    // adds values between the edges: the 6 at index 5 becomes 3.
    const std::vector<float> edges = f32_edges(true);
    many.push_back(edges[static_cast<std::size_t>(i) % edges.size()] * (i % 3 == 0 ? 1.0f : 0.5f));
  }
  const Tensor long_f32 = plain_tensor(ElementKind::Float32, many);
  for (const Range& r : RANGES) {
    SCOPED_TRACE(fmt::format("5000 f32 in [{}, {}]", r.min, r.max));
    // The list is built from edges with signalling NaNs. In a range that clips nothing the buffer
    // comes back as it is, and the reference need not agree on those bits, so such ranges are left
    // out.
    if (!r.clips_nothing_for_f32) {
      EXPECT_EQ(in_element_type(long_f32, r.min, r.max), reference(long_f32, r.min, r.max));
    }
  }
}

TEST(Clipping, ARangeThatClipsNothingLeavesTheBufferAsItIs) {
  // The signalling NaNs are included on purpose: a range that clips nothing must keep even their
  // bits.
  const Tensor t = plain_tensor(ElementKind::Float32, f32_edges(true));
  for (const Range& r : RANGES) {
    SCOPED_TRACE(fmt::format("[{}, {}]", r.min, r.max));
    const Buffer clipped = clip_in_element_type(t.clone(), r.min, r.max);
    // Checked in both directions: a range that clips nothing must return the input's memory, and
    // every other range must not, because t still holds it.
    EXPECT_EQ(shares_memory(clipped, t.buffer), r.clips_nothing_for_f32);
    if (r.clips_nothing_for_f32) {
      EXPECT_EQ(std::memcmp(clipped.as_bytes().data(), t.buffer.as_bytes().data(), t.buffer.size()), 0);
    }
  }
}

TEST(Clipping, AResultSharedWithAnotherHolderIsNotWrittenThrough) {
  const Tensor t = plain_tensor(ElementKind::Float32, std::vector<float>{-3.0f, 2.0f, 9.0f});
  // A second holder besides t, read after the clipping to show that the shared memory kept -3 and
  // 9.
  const Buffer before = t.buffer;
  const Buffer clipped = clip_in_element_type(t.clone(), 0.0, 6.0);
  EXPECT_EQ(elements<float>(clipped), (std::vector<float>{0.0f, 2.0f, 6.0f}));
  EXPECT_EQ(elements<float>(before), (std::vector<float>{-3.0f, 2.0f, 9.0f}));
  // Held alone, the result is clipped where it lies.
  Tensor alone = plain_tensor(ElementKind::Float32, std::vector<float>{-3.0f, 2.0f, 9.0f});
  // The address is noted first because the tensor is moved away on the next line. Moving leaves no
  // second holder, which is what allows writing in place; passing a clone would force a new
  // buffer.
  const std::byte* where = alone.buffer.memory().data();
  const Buffer in_place = clip_in_element_type(std::move(alone), 0.0, 6.0);
  EXPECT_EQ(in_place.memory().data(), where);
  EXPECT_EQ(elements<float>(in_place), (std::vector<float>{0.0f, 2.0f, 6.0f}));
}

TEST(Clipping, EightBitCodesGiveTheReferencesCodes) {
  // Zero points inside and outside the codes, scales large and small.
  const std::vector<ElementType> types{
      ElementType::new_u8(128, 0.25), ElementType::new_u8(0, 0.05),  ElementType::new_u8(255, 1e-3),
      ElementType::new_u8(-5, 3.0),   ElementType::new_u8(300, 0.5), ElementType::new_i8(-3, 0.05),
      ElementType::new_i8(0, 1.0),    ElementType::new_i8(127, 0.5), ElementType::new_i8(-128, 7.0),
      ElementType::new_i8(40, 1e-30),
  };
  // A zero point outside the codes puts a whole tensor on one side of a range. With zero point -5
  // and scale 3 the u8 code c stands for (c + 5) * 3, so the smallest value is 15 and all 256 lie
  // above [0, 6]; with 300 and 0.5 the largest is -22.5 and all lie below it. With a scale of
  // 1e-30 a bound of 6 is 6e30 steps away, far past any code.
  for (const ElementType& type : types) {
    const Tensor t = type.kind() == ElementKind::Uint8 ? plain_tensor(type, every_code<std::uint8_t>())
                                                       : plain_tensor(type, every_code<std::int8_t>());
    for (const Range& r : RANGES) {
      SCOPED_TRACE(fmt::format("{} in [{}, {}]", debug(type), r.min, r.max));
      EXPECT_EQ(in_element_type(t, r.min, r.max), reference(t, r.min, r.max));
    }
  }
}

// Calls in a row that each differ from the one before in one thing, or in
// nothing: each gives its own type's and bounds' codes, whatever table the
// call before it made.
TEST(Clipping, EightBitCodesFollowEachCallsTypeAndBounds) {
  struct Call {
    ElementType type;
    double min, max;
  };
  // The order matters. From the second call on, the zero point goes from 128 to 100, the scale
  // from 0.25 to 0.5, the lower bound from 0 to 1 and the upper from 6 to 3, then u8 becomes i8
  // and goes back. A table kept from the call before and matched on fewer of these would give that
  // call's codes.
  const std::vector<Call> calls{
      {ElementType::new_u8(128, 0.25), 0.0, 6.0},  {ElementType::new_u8(128, 0.25), 0.0, 6.0},
      {ElementType::new_u8(100, 0.25), 0.0, 6.0},  {ElementType::new_u8(100, 0.5), 0.0, 6.0},
      {ElementType::new_u8(100, 0.5), 1.0, 6.0},   {ElementType::new_u8(100, 0.5), 1.0, 3.0},
      {ElementType::new_i8(100, 0.5), 1.0, 3.0},   {ElementType::new_u8(100, 0.5), 1.0, 3.0},
      {ElementType::new_u8(128, 0.25), -INF, INF}, {ElementType::new_u8(128, 0.25), 0.0, 6.0},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    // The signedness matters even with equal numbers. At zero point 100 and scale 0.5, [1, 3] is
    // the codes 102 to 106 in both types, but the byte 0x80 is 128 in u8 and comes down to 106,
    // while in i8 it is -128 and goes up to 102.
    const Tensor t = c.type.kind() == ElementKind::Uint8 ? plain_tensor(c.type, every_code<std::uint8_t>())
                                                         : plain_tensor(c.type, every_code<std::int8_t>());
    SCOPED_TRACE(fmt::format("call {}: {} in [{}, {}]", i, debug(c.type), c.min, c.max));
    EXPECT_EQ(in_element_type(t, c.min, c.max), reference(t, c.min, c.max));
  }
}

// The types the table and the float pass leave to the reference: several
// parameters, wider integers, 8-bit floats, a lowered layout with padding.
TEST(Clipping, OtherTypesAndLayoutsTakeTheReference) {
  std::vector<Tensor> tensors;
  tensors.push_back(plain_tensor(ElementType::new_i32(0.5), std::vector<std::int32_t>{-7, 0, 3, 100, 1 << 30}));
  tensors.push_back(plain_tensor(
      ElementType(ElementKind::Int16,
                  QuantizationInfo{{QuantizationParameter::from_zero_point_and_scale<std::int16_t>(2, 0.25)}, {}}),
      std::vector<std::int16_t>{-300, 2, 40, 32767}));
  tensors.push_back(plain_tensor(ElementKind::Float8e4m3, std::vector<f8_e4>{{0x00}, {0x7e}, {0xfe}, {0x7f}, {0x38}}));
  // Each column has its own parameters, so no single table fits. In [0, 6] the first column allows
  // the codes 0 to 12 and the second 3 to 6, which turns {-100, 100, 5, -5} into {0, 6, 5, 3}.
  Tensor per_channel = Tensor::with_buffer(
      TensorShape(UnlabeledShape{nd::Shape{2, 2}}),
      ElementType(ElementKind::Int8,
                  QuantizationInfo{{QuantizationParameter::from_zero_point_and_scale<std::int8_t>(0, 0.5),
                                    QuantizationParameter::from_zero_point_and_scale<std::int8_t>(3, 2.0)},
                                   {AxisIndex{1}}}),
      Buffer::from_vec(std::vector<std::int8_t>{-100, 100, 5, -5}));
  tensors.push_back(std::move(per_channel));
  using L = AxisLabel;
  const LoweredActivationShape layout{AxisSizeMap{{L::N, 1}, {L::Ho, 2}, {L::Co, 1}, {L::H, 2}, {L::W, 3}, {L::C, 5}},
                                      3, 32};
  for (const ElementType& type : {ElementType(ElementKind::Float32), ElementType::new_i8(-2, 0.5)}) {
    // The tensor is made without data first, because its size in bytes depends on the layout and
    // is needed to build the buffer.
    Tensor lowered(TensorShape(layout), type);
    const std::uint64_t bytes = lowered.size_in_bytes();
    std::vector<std::uint8_t> raw(bytes);
    // 37 is odd, so any 256 bytes in a row take every value once. The padding is filled along with
    // the elements, and whatever becomes of it is part of the compared bytes.
    for (std::uint64_t i = 0; i < bytes; ++i) raw[i] = static_cast<std::uint8_t>(i * 37 + 11);
    lowered.set_buffer(Buffer::from_vec(std::move(raw)));
    tensors.push_back(std::move(lowered));
  }
  for (const Tensor& t : tensors) {
    for (const Range& r : RANGES) {
      SCOPED_TRACE(fmt::format("{} {} in [{}, {}]", t.shape, debug(t.element_type), r.min, r.max));
      EXPECT_EQ(in_element_type(t, r.min, r.max), reference(t, r.min, r.max));
    }
  }
}

}  // namespace
}  // namespace halcyte
