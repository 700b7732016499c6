// Typed views, owned copies and assignment, for every element representation.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"
#include "npu_ir_common/tests/tensor_fixtures.hpp"

namespace halcyte {
namespace {

using namespace tensor_fixtures;
using shape_fixtures::error_of;

// The fixture holds nothing; it only carries the type parameter, so each typed test below runs
// once per representation and builds its own tensors.
template <typename T>
class TensorElementTest : public testing::Test {};

using Representations = testing::Types<float, double, f16, bf16, f8_e4, f8_e5, bool, std::uint8_t, std::int8_t,
                                       std::int16_t, std::int32_t, std::int64_t, i4, di4>;
// Adding a representation to this list runs all the typed tests for it, so the helpers
// accepted_type, counting, value_of and element_type_name must handle it too.
TYPED_TEST_SUITE(TensorElementTest, Representations);

// The tensor starts as 4 by 4 and takes a 2 by 3 source, so the sizes must come from the source
// and not from the shape it was built with. Three ways of reading back must then agree.
TYPED_TEST(TensorElementTest, AssignThenReadBack) {
  using T = TypeParam;
  Tensor t(unlabeled({4, 4}), accepted_type<T>());
  const nd::Array<T> source = counting<T>(nd::Shape{2, 3});
  t.assign_array(source);
  EXPECT_TRUE(t.shape.is_unlabeled());
  EXPECT_EQ(t.shape.sizes(), (nd::Shape{2, 3}));
  // One T per element. For i4 this means accepted_type must name an unpacked kind, because packing
  // two values to a byte would leave 3 bytes for the six elements.
  EXPECT_EQ(t.buffer.size(), 6 * sizeof(T));
  EXPECT_EQ(t.to_array<T>().to_vec(), source.to_vec());
  EXPECT_EQ(elements(t.array_view<T>()), source.to_vec());
  EXPECT_EQ(elements(t.aligned_array_view<T>()), source.to_vec());
}

// Both sources have strides that differ from their dense row-major layout, so copying their memory
// as one block would give wrong results; the assignment has to follow the strides.
TYPED_TEST(TensorElementTest, TransposedAndBroadcastSources) {
  using T = TypeParam;
  Tensor t(unlabeled({1, 1}), accepted_type<T>());
  // A column-major source reads as its row-major equivalent.
  const nd::Array<T> wide = counting<T>(nd::Shape{3, 2});
  // Reversing the axes makes a 2 by 3 view in which element (i, j) is wide(j, i). With rows (a b),
  // (c d), (e f) the tensor must hold a c e b d f.
  t.assign_array(wide.view().reversed_axes());
  const std::vector<T> got = t.to_array<T>().to_vec();
  const std::vector<T> want = {wide.at({0, 0}), wide.at({1, 0}), wide.at({2, 0}),
                               wide.at({0, 1}), wide.at({1, 1}), wide.at({2, 1})};
  EXPECT_EQ(got, want);
  // Stride 0 along the first axis: every row repeats the source row.
  const nd::Array<T> row = counting<T>(nd::Shape{3}, 5);
  // The source stores only three elements but reads as six, so the buffer must grow to the
  // expanded size.
  t.assign_array(*row.view().broadcast(nd::Shape{2, 3}));
  EXPECT_EQ(t.buffer.size(), 6 * sizeof(T));
  const std::vector<T> repeated = t.to_array<T>().to_vec();
  EXPECT_EQ(std::vector<T>(repeated.begin(), repeated.begin() + 3), row.to_vec());
  EXPECT_EQ(std::vector<T>(repeated.begin() + 3, repeated.end()), row.to_vec());
}

// Walks the element kinds by index, so a kind added below ELEMENT_KIND_COUNT is covered without
// touching the test.
TYPED_TEST(TensorElementTest, RefusesEveryOtherKindAndKeepsTheTensor) {
  using T = TypeParam;
  for (std::size_t k = 0; k < ELEMENT_KIND_COUNT; ++k) {
    const auto kind = static_cast<ElementKind>(k);
    // Skips the kinds T may legally use. Int4 with i4 is a case of its own: assignment packs the
    // values there, as AssignPacksAndKeepsTheType shows.
    if (accepts<T>(kind) || (std::is_same_v<T, i4> && kind == ElementKind::Int4)) continue;
    SCOPED_TRACE(traits(kind).variant_name);
    const ElementType type = type_of_kind(kind);
    Tensor t(unlabeled({2}), type);
    t.buffer = BufferMemory::allocate(t.size_in_bytes());
    // The clone shares the buffer, so comparing addresses later shows whether a refused call
    // replaced or detached the memory.
    const Tensor twin = t.clone();
    // Assigning to a packed Int4 tensor compares T with i4 and words its refusal differently from
    // the other kinds.
    const std::string refusal =
        kind == ElementKind::Int4
            ? fmt::format("TypeId::of::<A>() ({}) != TypeId::of::<i4>() ({})", element_type_name<T>(),
                          element_type_name<i4>())
            : fmt::format("Invalid type reference of `{}` to tensor of type `{}`", element_type_name<T>(), debug(type));
    // The source has three elements against the tensor's two, so a shape updated before the type
    // check would show up in the next expectation.
    EXPECT_EQ(error_of([&] { t.assign_array(counting<T>(nd::Shape{3})); }), refusal);
    // Refused before anything changed: same shape, same (still shared) memory.
    EXPECT_EQ(t.shape.sizes(), (nd::Shape{2}));
    EXPECT_EQ(&t.buffer.memory(), &twin.buffer.memory());
    // The expected text for Int4 belongs to assignment alone, so the views are not compared with
    // it; PackedReads covers views of packed kinds.
    if (kind == ElementKind::Int4) continue;
    EXPECT_EQ(error_of([&] { (void)t.array_view<T>(); }), refusal);
    EXPECT_EQ(error_of([&] { (void)t.array_view_mut<T>(); }), refusal);
    EXPECT_EQ(error_of([&] { (void)t.aligned_array_view_mut<T>(); }), refusal);
    // A mutable view normally detaches shared memory before handing it out. The type check has to
    // come before that step, or the address would differ here.
    EXPECT_EQ(&t.buffer.memory(), &twin.buffer.memory());
  }
}

// Covers the two ways of changing a tensor, a mutable view and a new assignment. Neither may show
// through in a tensor that shares the buffer.
TYPED_TEST(TensorElementTest, WritesNeverReachASharedBuffer) {
  using T = TypeParam;
  Tensor a(unlabeled({3}), accepted_type<T>());
  a.assign_array(counting<T>(nd::Shape{3}));
  Tensor b = a.clone();
  // An assigned tensor's copies share its memory until one writes.
  EXPECT_EQ(&b.buffer.memory(), &a.buffer.memory());
  const std::vector<T> before = a.to_array<T>().to_vec();
  // Taking the mutable view must give b memory of its own before the write; otherwise element 1 of
  // a would change as well.
  b.array_view_mut<T>().at({1}) = value_of<T>(11);
  EXPECT_EQ(a.to_array<T>().to_vec(), before);
  Tensor c = a.clone();
  // Same shape and byte size as before, so reusing the buffer in place would be tempting; since a
  // still shares it, the new values have to go elsewhere.
  c.assign_array(counting<T>(nd::Shape{3}, 4));
  EXPECT_EQ(a.to_array<T>().to_vec(), before);
}

TEST(TensorView, TypeMessagesNameBothSides) {
  const Tensor boolean(unlabeled({1}), ElementKind::Bool);
  // bool and u8 are both one byte wide, so a check by width would let this through. The refusal
  // goes by type.
  EXPECT_EQ(error_of([&] { (void)boolean.array_view<std::uint8_t>(); }),
            "Invalid type reference of `u8` to tensor of type `Bool`");
  const Tensor u8(unlabeled({1}), type_of_kind(ElementKind::Uint8));
  EXPECT_EQ(error_of([&] { (void)u8.array_view<bool>(); }),
            fmt::format("Invalid type reference of `bool` to tensor of type `{}`", debug(u8.element_type)));
  // Signedness counts too: an unsigned 8-bit tensor does not open as int8_t.
  EXPECT_THROW((void)u8.array_view<std::int8_t>(), TensorError);
}

// Int4Decoded keeps one value per byte, so the same memory reads either as int8_t or as i4. The
// equal addresses prove that neither view makes a copy. array_view_i4 is for the packed layout and
// refuses this kind.
TEST(TensorView, Int4DecodedHasTwoViewsOverOneBuffer) {
  const Tensor t =
      Tensor::with_buffer(unlabeled({3}), type_of_kind(ElementKind::Int4Decoded), bytes<std::int8_t>({-8, 0, 7}));
  EXPECT_EQ(t.array_view<std::int8_t>().to_vec(), (std::vector<std::int8_t>{-8, 0, 7}));
  EXPECT_EQ(t.array_view<i4>().data(), reinterpret_cast<const i4*>(t.array_view<std::int8_t>().data()));
  EXPECT_THROW((void)t.array_view_i4(), TensorError);
}

TEST(TensorView, PerChannelQuantizationIsAcceptedLikePerTensor) {
  QuantizationInfo info = one_parameter();
  info.quantization_parameters.assign(4, info.quantization_parameters[0]);
  // Axis 1 has size 4, which gives one parameter for each index along it.
  info.axes = {AxisIndex{1}};
  Tensor t(unlabeled({2, 4}), ElementType(ElementKind::Int8, info));
  t.assign_array(counting<std::int8_t>(nd::Shape{2, 4}));
  EXPECT_EQ(t.array_view<std::int8_t>().shape(), (nd::Shape{2, 4}));
  // Only the data is replaced; the quantization stays part of the element type.
  EXPECT_EQ(t.element_type, ElementType(ElementKind::Int8, info));
}

TEST(TensorView, EmptyBufferGivesTheRangeError) {
  // No buffer is given, so the type matches but the four floats need 16 bytes that are not there.
  // That is a BufferError, not a TensorError.
  const Tensor t(unlabeled({2, 2}), ElementKind::Float32);
  EXPECT_THROW((void)t.array_view<float>(), BufferError);
  // A scalar has no axes yet still holds one element, so an empty buffer is too small for it as
  // well.
  const Tensor scalar(WrappedScalarShape{}, ElementKind::Float32);
  EXPECT_THROW((void)scalar.array_view<float>(), BufferError);
  const Tensor one = Tensor::with_buffer(WrappedScalarShape{}, ElementKind::Float32, bytes<float>({2.5f}));
  EXPECT_EQ(one.array_view<float>().ndim(), 0u);
  EXPECT_EQ(one.array_view<float>().to_vec(), std::vector<float>{2.5f});
}

// Element (a, b) lies at 1 + 3a + b, which gives 1, 2, 4, 5. Elements 0 and 3 are never read, and
// the last index, 5, is just inside the six stored values.
TEST(TensorView, StridedShapeWithOffset) {
  const StridedShape strided{shape_fixtures::strided_axes({{"A", 2, 3}, {"B", 2, 1}}), 1};
  const Tensor t = Tensor::with_buffer(strided, ElementKind::RawInt32, bytes<std::int32_t>({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(t.array_view<std::int32_t>().to_vec(), (std::vector<std::int32_t>{1, 2, 4, 5}));
  EXPECT_EQ(t.to_array<std::int32_t>().to_vec(), (std::vector<std::int32_t>{1, 2, 4, 5}));
}

class TensorLoweredView : public shape_fixtures::DefaultConfigTest {};

TEST_F(TensorLoweredView, PlainViewSkipsThePaddingAlignedViewShowsIt) {
  // Last axis W = 5, stored 32 wide.
  const LoweredActivationShape lowered = LoweredActivationShape::new_hcw(1, 8, 8, 1, 1, 5);
  Tensor t(lowered, ElementKind::Float32);
  t.assign_array(counting<float>(nd::Shape{1, 8, 8, 1, 1, 5}));
  // 8 * 8 = 64 rows of 32 floats at 4 bytes each, though only 5 floats per row carry data.
  ASSERT_EQ(t.buffer.size(), 64u * 32 * 4);
  EXPECT_EQ(t.array_view<float>().shape(), (nd::Shape{1, 8, 8, 1, 1, 5}));
  const nd::ArrayView<float> aligned = t.aligned_array_view<float>();
  EXPECT_EQ(aligned.shape(), (nd::Shape{1, 8, 8, 1, 1, 32}));
  // The source has five values per row, so row 1 starts with value 5, found at position 32 of the
  // buffer.
  EXPECT_EQ(aligned.at({0, 0, 1, 0, 0, 0}), value_of<float>(5));  // rows lie 32 apart
  // Index 7 lies in the padding, past the five data columns, so only the aligned view can reach
  // it.
  t.aligned_array_view_mut<float>().at({0, 0, 0, 0, 0, 7}) = 9.0f;
  EXPECT_EQ(t.to_aligned_array<float>().at({0, 0, 0, 0, 0, 7}), 9.0f);
  EXPECT_EQ(t.to_array<float>().shape(), (nd::Shape{1, 8, 8, 1, 1, 5}));
}

TEST_F(TensorLoweredView, BufferShapeAlignedViewIsDense) {
  const BufferShape shape{shape_fixtures::tagged({{"P", 64}}), shape_fixtures::tagged({{"H", 3}}),
                          shape_fixtures::tagged({{"C", 5}}), 8};
  Tensor t(shape, ElementKind::RawInt8);
  t.buffer = BufferMemory::allocate(t.size_in_bytes());
  // The tail of 5 is rounded up to 8, so the buffer takes 64 * 3 * 8 = 1536 bytes.
  ASSERT_EQ(t.buffer.size(), 64u * 3 * 8);
  const nd::ArrayView<std::int8_t> aligned = t.aligned_array_view<std::int8_t>();
  EXPECT_EQ(aligned.shape(), (nd::Shape{64, 3, 5}));
  // These strides are computed from the sizes 64, 3, 5 alone: 3 * 5 = 15, then 5, then 1. Index
  // {0, 1, 0} is therefore byte 5 here but byte 8 in the plain view, so positions must not be
  // carried from one view to the other.
  EXPECT_EQ(aligned.strides(), (nd::Strides{15, 5, 1}));
  // The plain view steps over the tail alignment.
  EXPECT_EQ(t.array_view<std::int8_t>().strides(), (nd::Strides{24, 8, 1}));
}

TEST_F(TensorLoweredView, AlignedViewRefusals) {
  ProjectionShape projection;
  projection.tail_shape = shape_fixtures::projection({{"C", 8, 1}});
  projection.tail_shape_alignment = 8;
  Tensor t(projection, ElementKind::Float32);
  // The element type is checked first.
  EXPECT_EQ(error_of([&] { (void)t.aligned_array_view<std::int8_t>(); }),
            "Invalid type reference of `i8` to tensor of type `Float32`");
  // The tensor has no data either, yet the message is about the shape: support for the shape is
  // decided before the buffer range is looked at.
  EXPECT_EQ(error_of([&] { (void)t.aligned_array_view<float>(); }),
            "ProjectionShape does not support aligned array view.");
  Tensor strided(StridedShape{shape_fixtures::strided_axes({{"C", 2, 1}}), 0}, ElementKind::Float32);
  EXPECT_THROW((void)strided.aligned_array_view<float>(), Error);
}

// The low half of a byte comes first: 0x9F holds 0xF = -1 and then 0x9 = -7, and 0x07 holds 7.
// With three values the high half of the last byte is unused.
TEST(TensorInt4, PackedReads) {
  const Tensor t =
      Tensor::with_buffer(unlabeled({3}), type_of_kind(ElementKind::Int4), bytes<std::uint8_t>({0x9F, 0x07}));
  const std::vector<i4> want = {i4{-1}, i4{-7}, i4{7}};
  EXPECT_EQ(t.array_view_i4().to_vec(), want);
  EXPECT_EQ(t.to_array<i4>().to_vec(), want);
  // Reading as bytes gives the unpacked values with their sign extended, so -7 becomes 0xF9 and
  // not 0x09.
  EXPECT_EQ(t.to_array<std::uint8_t>().to_vec(), (std::vector<std::uint8_t>{0xFF, 0xF9, 0x07}));
  EXPECT_THROW((void)t.to_array<bool>(), TensorError);
  // A 4-byte representation runs past the unpacked values.
  EXPECT_THROW((void)t.to_array<std::int32_t>(), BufferError);
  // Two values share a byte, so no plain view can refer to a single one, not even as i4. These
  // tensors have no data, so getting TensorError also shows that the type is checked before the
  // range.
  for (const ElementKind kind : {ElementKind::Int4, ElementKind::RawInt4}) {
    const Tensor packed(unlabeled({2}), type_of_kind(kind));
    EXPECT_THROW((void)packed.array_view<i4>(), TensorError);
    EXPECT_THROW((void)packed.array_view<std::int8_t>(), TensorError);
  }
  // RawInt4 is packed as well, but array_view_i4 still refuses it.
  const Tensor raw(unlabeled({3}), ElementKind::RawInt4);
  EXPECT_EQ(error_of([&] { (void)raw.array_view_i4(); }), "Invalid type reference of `i4` to tensor of type `RawInt4`");
}

// Five values need three bytes, low half first: 1 and -2 (0xE) give 0xE1, 3 and -8 give 0x83, and
// the lone 7 gives 0x07 with a zero high half.
TEST(TensorInt4, AssignPacksAndKeepsTheType) {
  const ElementType type = ElementType::new_i4(-1, 0.5);
  Tensor t(unlabeled({1}), type);
  const std::vector<i4> values = {i4{1}, i4{-2}, i4{3}, i4{-8}, i4{7}};
  t.assign_array(nd::Array<i4>::from_vec(nd::Shape{5}, values));
  EXPECT_EQ(t.element_type, type);
  EXPECT_EQ(t.buffer.as_slice<std::uint8_t>().size(), 3u);
  EXPECT_EQ(t.buffer.as_slice<std::uint8_t>()[0], 0xE1);
  EXPECT_EQ(t.buffer.as_slice<std::uint8_t>()[1], 0x83);
  EXPECT_EQ(t.buffer.as_slice<std::uint8_t>()[2], 0x07);
  EXPECT_EQ(t.to_array<i4>().to_vec(), values);
}

TEST(TensorAssign, RefusalsLeaveTheTensorAsItWas) {
  Tensor t = Tensor::with_buffer(unlabeled({2, 2}), ElementKind::Float32, bytes<float>({1, 2, 3, 4}));
  // This copy keeps the original memory alive and gives the address to compare with at the end.
  const Buffer before = t.buffer;
  EXPECT_EQ(error_of([&] {
              // Assignment may change the sizes but not the number of axes.
              t.assign_array(counting<float>(nd::Shape{2, 2, 2}));
            }),
            "invalid new sizes: self.ndim() (2) != sizes.len() (3)");
  EXPECT_EQ(error_of([&] {
              t.assign_array(counting<double>(nd::Shape{2, 2}));
            }),
            "Invalid type reference of `f64` to tensor of type `Float32`");
  // Two parameters on a per-tensor type: refused before the data is let go.
  QuantizationInfo two = one_parameter();
  two.quantization_parameters.push_back(two.quantization_parameters[0]);
  Tensor q(unlabeled({2}), ElementType(ElementKind::Int8, two));
  // Three elements against a shape of two, so a resize done before the refusal would be visible in
  // q.
  EXPECT_THROW(q.assign_array(counting<std::int8_t>(nd::Shape{3})), TensorError);
  EXPECT_EQ(q.shape.sizes(), (nd::Shape{2}));
  EXPECT_EQ(t.shape.sizes(), (nd::Shape{2, 2}));
  EXPECT_EQ(&t.buffer.memory(), &before.memory());
}

// 100 and -100 lie outside the -8 to 7 range of a 4-bit value but are stored unchanged. Code that
// reads Int4Decoded as int8_t cannot count on that range.
TEST(TensorAssign, I8FillsInt4DecodedUnchecked) {
  Tensor t(unlabeled({2}), ElementType::new_i4_decoded(0, 0.5));
  t.assign_array(nd::Array<std::int8_t>::from_vec(nd::Shape{2}, {100, -100}));
  EXPECT_EQ(t.array_view<std::int8_t>().to_vec(), (std::vector<std::int8_t>{100, -100}));
}

TEST(TensorAssign, EdgeShapes) {
  Tensor scalar(WrappedScalarShape{}, ElementKind::Float32);
  // A shape without axes still means one element, hence 4 bytes.
  scalar.assign_array(nd::Array<float>::from_elem(nd::Shape{}, 4.0f));
  EXPECT_EQ(scalar.buffer.size(), 4u);
  Tensor empty(LabeledShape::from_dims(std::vector<std::uint64_t>{2, 3}), ElementKind::Float32);
  // A zero size gives no elements and a buffer of 0 bytes. The labels survive the new sizes, and
  // validate accepts the result.
  empty.assign_array(counting<float>(nd::Shape{0, 3}));
  EXPECT_EQ(empty.buffer.size(), 0u);
  EXPECT_TRUE(empty.shape.is_labeled());
  EXPECT_NO_THROW(empty.validate());
}

TEST(TensorBufferView, ByWidthWithoutTypeCheck) {
  Tensor t = Tensor::with_buffer(unlabeled({2, 3}), ElementKind::Float32, BufferMemory::allocate(24));
  EXPECT_EQ(t.buffer_view<std::int32_t>().strides(), (nd::Strides{3, 1}));
  // Writes the bit pattern of 1.0f through an integer view; the typed view reads the same bytes
  // back as a float.
  t.buffer_view_mut<std::int32_t>().at({1, 2}) = 0x3F800000;
  EXPECT_EQ(t.array_view<float>().at({1, 2}), 1.0f);
  const Tensor short_buffer = Tensor::with_buffer(unlabeled({5}), ElementKind::Float32, BufferMemory::allocate(20));
  Tensor cut = short_buffer.clone();
  // The shape is swapped under an existing buffer: six elements of 4 bytes need 24 bytes, but only
  // 20 are there.
  cut.shape = unlabeled({2, 3});
  EXPECT_EQ(error_of([&] { (void)cut.buffer_view<std::int32_t>(); }),
            "shape range exceeds the buffer(20):\nShapeWithStride { shape: [2, 3], stride: [3, 1] }");
  // Eight packed values fill 4 bytes, while a view of one byte per element needs 8. Since this
  // view does not check the type, the range check is what refuses.
  Tensor packed(unlabeled({8}), ElementKind::RawInt4);
  packed.buffer = BufferMemory::allocate(4);
  EXPECT_THROW((void)packed.buffer_view<std::int8_t>(), BufferError);
}

}  // namespace
}  // namespace halcyte
