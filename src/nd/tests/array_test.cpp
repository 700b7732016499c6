/*
 * Exercises arrays and their views, from construction to bulk copies, by building arrays with
 * known values and checking shape, strides, storage pointer and row-major contents. The
 * copy-on-write tests read equal storage pointers as sharing, and expect a write, or a request for
 * mutable access, to give the array storage of its own first. The storage tests then put strides
 * and offsets over memory held elsewhere, and the assignment tests cover broadcasting and overlap.
 * The last tests send large, permuted and strided layouts through the copy code, then repeat the
 * basic operations for the whole list of storage types, comparing bits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/testing.hpp"
#include "nd/array.hpp"
#include "nd/testing.hpp"

namespace halcyte::nd {
namespace {

std::vector<int> values_of(const Array<int>& a) { return a.to_vec(); }

TEST(ArrayConstruction, ShapesAndValues) {
  const auto z = Array<int>::zeros({2, 3});
  EXPECT_EQ(z.shape(), (Shape{2, 3}));
  EXPECT_EQ(z.strides(), (Strides{3, 1}));
  EXPECT_TRUE(z.is_standard_layout());
  EXPECT_EQ(values_of(z), std::vector<int>(6, 0));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(z.data()) % Memory::ALIGNMENT, 0u);

  EXPECT_EQ(values_of(Array<int>::from_elem({2, 2}, 7)), std::vector<int>(4, 7));
  // A shape without axes holds one element, the empty product, while a single zero length in {3,
  // 0} leaves none.
  EXPECT_EQ(Array<int>::from_elem({}, 9).to_vec(), std::vector<int>{9});
  EXPECT_EQ(Array<int>::from_elem({3, 0}, 9).len(), 0u);

  const auto f = Array<int>::from_shape_fn(
      {2, 3}, [](std::span<const std::uint64_t> i) { return static_cast<int>(10 * i[0] + i[1]); });
  EXPECT_EQ(values_of(f), (std::vector<int>{0, 1, 2, 10, 11, 12}));
  // Counts the calls of the element function. Rank 0 calls it once with an empty index, hence 0 +
  // 4 = 4, and the shape {2, 0} must not call it at all, so the count stays at 1.
  int calls = 0;
  const auto scalar = Array<int>::from_shape_fn({}, [&calls](std::span<const std::uint64_t> i) {
    ++calls;
    return static_cast<int>(i.size()) + 4;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(scalar.to_vec(), std::vector<int>{4});
  Array<int>::from_shape_fn({2, 0}, [&calls](std::span<const std::uint64_t>) { return ++calls; });
  EXPECT_EQ(calls, 1);

  // A default array has the shape {0}, not rank 0, which would hold one element.
  const Array<int> empty;
  EXPECT_EQ(empty.shape(), Shape{0});
  EXPECT_TRUE(empty.to_vec().empty());
}

TEST(ArrayConstruction, SizeErrorsAreReported) {
  EXPECT_ERROR_CHAIN(Array<int>::from_vec({2, 3}, {1, 2, 3, 4, 5}), "shape [2, 3] holds 6 elements but the data has 5");
  // 2^62 elements pass the limit on the count, but at 4 bytes each they need 2^64 bytes, which
  // wraps to 0 in 64 bits. The byte size therefore has a check of its own.
  EXPECT_ERROR_CHAIN(Array<float>::zeros({std::uint64_t{1} << 62}),
                     "shape [4611686018427387904] of 4-byte elements exceeds the largest allocation of "
                     "9223372036854771712 bytes");
  // The product 2^32 * 2^32 also wraps to 0, so an unchecked count would take this shape for an
  // empty one.
  EXPECT_ERROR_CHAIN(Array<std::uint8_t>::zeros({std::uint64_t{1} << 32, std::uint64_t{1} << 32}),
                     "shape [4294967296, 4294967296] has more than 9223372036854775807 elements");
}

TEST(ArrayCopyOnWrite, CopiesShareUntilOneIsWritten) {
  Array<int> a = Array<int>::from_vec({2, 2}, {1, 2, 3, 4});
  const int* original = a.data();
  Array<int> b = a;
  EXPECT_EQ(b.storage(), a.storage());
  EXPECT_EQ(b.data(), original);

  // The storage has two holders here, so the array being written moves to new memory and the other
  // keeps its pointer as well as its values.
  b.fill(7);
  EXPECT_NE(b.storage(), a.storage());
  EXPECT_EQ(a.data(), original);
  EXPECT_EQ(values_of(a), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(values_of(b), (std::vector<int>{7, 7, 7, 7}));

  // Once unique, writes stay in place.
  const int* own = b.data();
  b.view_mut().at({0, 1}) = 5;
  EXPECT_EQ(b.data(), own);
  EXPECT_EQ(values_of(b), (std::vector<int>{7, 5, 7, 7}));
}

TEST(ArrayCopyOnWrite, WritingTheOriginalLeavesTheCopyAndItsViews) {
  Array<int> a = Array<int>::from_vec({3}, {1, 2, 3});
  // A view does not count as a holder in this test: it stays readable after the write below only
  // because `b` keeps the old storage alive.
  const ArrayView<int> before = a.view();
  Array<int> b = a;
  a.view_mut().at({0}) = 10;
  EXPECT_EQ(values_of(a), (std::vector<int>{10, 2, 3}));
  EXPECT_EQ(values_of(b), (std::vector<int>{1, 2, 3}));
  // The old view points at the storage that `b` still holds.
  EXPECT_EQ(before.to_vec(), (std::vector<int>{1, 2, 3}));
}

// A write through mutable access taken before or after a copy, in every
// order of the calls, reaches the written array alone.
TEST(ArrayCopyOnWrite, EarlierMutableAccessNeverReachesALaterCopy) {
  // The cases convert from lambdas without captures to a plain function pointer, so each works on
  // nothing but the two arrays passed in.
  struct Case {
    const char* label;
    // Takes mutable access to `a`, copies it into `b`, writes 9 through the
    // access taken.
    void (*run)(Array<int>& a, Array<int>& b);
  };
  const std::vector<Case> cases = {
      {"view_mut, then copy construction",
       [](Array<int>& a, Array<int>& b) {
         // `a` is the only holder at this point, so the view points straight at its storage. A
         // later copy that shared this storage would change along with `m.fill(9)`, so the copy
         // has to take its own memory.
         const ArrayViewMut<int> m = a.view_mut();
         b = Array<int>(a);
         m.fill(9);
       }},
      {"view_mut, then copy assignment",
       [](Array<int>& a, Array<int>& b) {
         const ArrayViewMut<int> m = a.view_mut();
         b = a;
         m.fill(9);
       }},
      {"data_mut, then copy",
       [](Array<int>& a, Array<int>& b) {
         // A raw pointer gives no sign of when its use ends, so having handed it out must be
         // enough to stop later copies from sharing.
         int* p = a.data_mut();
         b = a;
         for (int i = 0; i < 4; ++i) p[i] = 9;
       }},
      {"view_mut, then a move, then copying the moved-to array",
       [](Array<int>& a, Array<int>& b) {
         const ArrayViewMut<int> m = a.view_mut();
         // The storage travels from `a` to `moved` and back while `m` still points at it. The copy
         // is taken from `moved`, on which nobody called view_mut, so the earlier access must be
         // remembered across the move.
         Array<int> moved = std::move(a);
         b = moved;
         a = std::move(moved);
         m.fill(9);
       }},
      {"view_mut, then a copy by reshape and as_standard_layout",
       [](Array<int>& a, Array<int>& b) {
         const ArrayViewMut<int> m = a.view_mut();
         // Reshape and as_standard_layout normally share the storage of a row-major array. Here
         // that would let `m` write into `b`, so somewhere along the chain the elements must be
         // copied.
         b = a.reshape({4}).reshape({2, 2}).as_standard_layout();
         m.fill(9);
       }},
      {"view_mut, then the storage handed to new arrays",
       [](Array<int>& a, Array<int>& b) {
         const ArrayViewMut<int> m = a.view_mut();
         Array<int> holder = std::move(a);
         // No array object survives this step, only the memory, so the record of mutable access
         // has to come along with it. `b` is built from a second reference and `a` from the last
         // one, yet the 9s written through `m` must show in `a` alone.
         std::shared_ptr<Memory> memory = std::move(Array<int>(std::move(holder))).into_storage();
         b = Array<int>::from_storage(memory, {2, 2});
         a = Array<int>::from_storage(std::move(memory), {2, 2});
         m.fill(9);
       }},
      {"copy, then view_mut",
       [](Array<int>& a, Array<int>& b) {
         // The reverse order: the storage is already shared when access is requested, so `a` has
         // to detach before view_mut returns.
         b = a;
         a.view_mut().fill(9);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Array<int> a = Array<int>::from_vec({2, 2}, {1, 2, 3, 4});
    Array<int> b;
    c.run(a, b);
    // The outcome is the same for each case, whichever of the two arrays had to take new memory.
    EXPECT_EQ(values_of(a), (std::vector<int>(4, 9)));
    EXPECT_EQ(values_of(b), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_NE(a.storage(), b.storage());
  }
}

TEST(ArrayCopyOnWrite, ReadOnlyAccessAndWritesThatEndKeepSharing) {
  Array<int> a = Array<int>::from_vec({2, 2}, {1, 2, 3, 4});
  // fill and assign write but leave no access behind when they return, so the copy made further
  // down may still share. The assigned row {6, 7} is broadcast over both rows.
  a.fill(5);
  const Array<int> row = Array<int>::from_vec({2}, {6, 7});
  a.assign(row.view());
  const ArrayView<int> v = a.view();
  const Array<int> b = a;
  EXPECT_EQ(b.storage(), a.storage());
  EXPECT_EQ(v.to_vec(), (std::vector<int>{6, 7, 6, 7}));
  // Once marked, a copy of a copy is fresh and shareable again.
  a.view_mut();
  const Array<int> c = a;
  const Array<int> d = c;
  // Nothing was written through the mutable view, but asking for it was enough to make `c` a real
  // copy. `c` never gave out such access, so `d` shares with it.
  EXPECT_NE(c.storage(), a.storage());
  EXPECT_EQ(d.storage(), c.storage());
}

TEST(ArrayCopyOnWrite, IntoStorageHandsOverTheMemoryAndEmptiesTheArray) {
  Array<int> a = Array<int>::from_vec({3}, {1, 2, 3});
  const Memory* before = a.storage();
  std::shared_ptr<Memory> memory = std::move(a).into_storage();
  EXPECT_EQ(memory.get(), before);
  EXPECT_EQ(a.storage(),
            nullptr);  // NOLINT(bugprone-use-after-move): the documented state
  EXPECT_EQ(a.shape(), Shape{0});
  // The array let go of its reference, which leaves `memory` as the single holder.
  EXPECT_TRUE(Memory::held_alone(memory));
}

// A view of a temporary would outlive its elements: such calls do not compile.
template <typename A>
concept ViewOfTemporary = requires {
  std::declval<A&&>().view();
};
// A call that does not compile inside a requires expression makes the concept false instead of
// stopping the build, which lets the absence of an overload be asserted.
template <typename A>
concept MutableViewOfTemporary = requires {
  std::declval<A&&>().view_mut();
};
// True as soon as one of the two accessors compiles, so its negation below rules out both.
template <typename A>
concept DataOfTemporary = requires {
  std::declval<A&&>().data();
}
|| requires { std::declval<A&&>().data_mut(); };
// The const case is checked separately because a temporary, const or not, would bind to an
// overload taking a const lvalue.
static_assert(!ViewOfTemporary<Array<int>> && !ViewOfTemporary<const Array<int>>);
static_assert(!MutableViewOfTemporary<Array<int>> && !DataOfTemporary<Array<int>>);
// With `A` an lvalue reference, `A&&` collapses to that reference. These positive checks show that
// the concepts can hold, so the negated ones do not pass merely because the expression is
// malformed.
static_assert(ViewOfTemporary<Array<int>&> && MutableViewOfTemporary<Array<int>&>);

TEST(ArrayCopyOnWrite, TheCopyOfAReversedArrayKeepsItsLayout) {
  const Array<int> base = Array<int>::from_vec({2, 3}, {0, 1, 2, 3, 4, 5});
  // The step of -1 reverses each row, so index {0, 0} lies at element 2 of the block and the
  // stride is -1. A copy must carry over where the first element lies as well as the strides.
  const Array<int> reversed = base.view().slice_axis(1, {0, std::nullopt, -1}).to_owned();
  ASSERT_EQ(reversed.strides(), (Strides{3, -1}));
  Array<int> copy = reversed;
  copy.view_mut().at({1, 0}) = 50;
  EXPECT_EQ(copy.strides(), (Strides{3, -1}));
  EXPECT_EQ(values_of(copy), (std::vector<int>{2, 1, 0, 50, 4, 3}));
  EXPECT_EQ(values_of(reversed), (std::vector<int>{2, 1, 0, 5, 4, 3}));
}

// The local `memory` is a second holder next to the array, so fill must go to new storage. The
// loop then finds the bytes still zero, as allocate delivered them.
TEST(ArrayCopyOnWrite, StorageHeldElsewhereIsNeverWritten) {
  auto memory = Memory::allocate(4 * sizeof(int));
  Array<int> a = Array<int>::from_storage(memory, {2, 2});
  a.fill(3);
  EXPECT_NE(a.storage(), memory.get());
  for (std::uint64_t i = 0; i < memory->capacity(); ++i) EXPECT_EQ(memory->data()[i], std::byte{0});
  // Without another holder the array writes the memory itself.
  Array<int> only = Array<int>::from_storage(Memory::allocate(4 * sizeof(int)), {4});
  const int* p = only.data();
  only.fill(8);
  EXPECT_EQ(only.data(), p);
}

TEST(ArrayStorage, FromStorageChecksBoundsOverlapAndAlignment) {
  std::vector<float> owner = {0.5f, 1.5f, 2.5f, 3.5f};
  // Adopted memory still belongs to the vector and the release function does nothing, so `owner`
  // has to outlive each array built on it. Its 16 bytes hold 4 floats.
  auto memory = Memory::adopt(reinterpret_cast<std::byte*>(owner.data()), 16, [] {});
  // Offset 3 is the last float, and index {1, 1} reaches 3 - 2 - 1 = 0, the first.
  const auto a = Array<float>::from_storage(memory, 3, {2, 2}, {-2, -1});
  EXPECT_EQ(a.to_vec(), (std::vector<float>{3.5f, 2.5f, 1.5f, 0.5f}));
  EXPECT_ERROR_CHAIN(Array<float>::from_storage(memory, 2, {3}, {1}),
                     "view of shape [3] with strides [1] at offset 2 reaches element 4 but the data holds 4 elements");
  // With both strides 1, the indices {0, 1} and {1, 0} land on element 1.
  EXPECT_ERROR_CHAIN(Array<float>::from_storage(memory, 0, {2, 2}, {1, 1}),
                     "elements of shape [2, 2] with strides [1, 1] overlap in memory");
  // Starts one byte past a float boundary, with 8 bytes to hold exactly two floats, so the size
  // fits and only the alignment can fail.
  auto shifted = Memory::adopt(reinterpret_cast<std::byte*>(owner.data()) + 1, 8, [] {});
  EXPECT_ERROR_CHAIN(Array<float>::from_storage(shifted, {2}),
                     fmt::format("storage at {:#x} is not aligned for elements of 4 bytes",
                                 reinterpret_cast<std::uintptr_t>(shifted->data())));
}

TEST(ArrayStorage, ReshapeAndStandardLayoutShareWhenTheyCan) {
  const Array<int> a = Array<int>::from_vec({2, 3}, {0, 1, 2, 3, 4, 5});
  const Array<int> r = a.reshape({3, 2});
  EXPECT_EQ(r.storage(), a.storage());
  EXPECT_EQ(r.strides(), (Strides{2, 1}));
  EXPECT_EQ(a.as_standard_layout().storage(), a.storage());

  // to_owned keeps the column-major order of the transposed view. A reshape reads elements in
  // row-major order, which these strides cannot express as one run, so it must copy, while the
  // reshape of `a` above just recomputed strides.
  const Array<int> t = a.view().reversed_axes().to_owned();
  ASSERT_FALSE(t.is_standard_layout());
  const Array<int> flat = t.reshape({6});
  EXPECT_NE(flat.storage(), t.storage());
  EXPECT_EQ(values_of(flat), (std::vector<int>{0, 3, 1, 4, 2, 5}));
  EXPECT_ERROR_CHAIN(a.reshape({4}), "cannot reshape shape [2, 3] (6 elements) into shape [4] (4 elements)");
}

TEST(ArrayMove, LeavesAnEmptyArray) {
  Array<int> a = Array<int>::from_vec({2}, {1, 2});
  Array<int> b = std::move(a);
  EXPECT_EQ(values_of(b), (std::vector<int>{1, 2}));
  EXPECT_EQ(a.shape(), Shape{0});  // NOLINT(bugprone-use-after-move): the state is specified
  EXPECT_TRUE(a.to_vec().empty());
}

TEST(Assign, BroadcastsFillsAndRejects) {
  Array<int> a = Array<int>::zeros({2, 3});
  const Array<int> row = Array<int>::from_vec({3}, {1, 2, 3});
  a.assign(row.view());
  EXPECT_EQ(values_of(a), (std::vector<int>{1, 2, 3, 1, 2, 3}));
  const Array<int> scalar = Array<int>::from_elem({}, 9);
  a.assign(scalar.view());
  EXPECT_EQ(values_of(a), std::vector<int>(6, 9));
  const Array<int> column = Array<int>::from_vec({2, 1}, {4, 5});
  a.assign(column.view());
  EXPECT_EQ(values_of(a), (std::vector<int>{4, 4, 4, 5, 5, 5}));
  // Shapes are matched from the last axis, so the 2 meets the 3 and is refused even though the
  // first axis has length 2.
  const Array<int> wrong = Array<int>::zeros({2});
  EXPECT_PANIC(a.assign(wrong.view()), "cannot broadcast shape [2] to shape [2, 3]");

  // Fill of a strided view touches only its elements.
  Array<int> b = Array<int>::zeros({2, 4});
  b.view_mut().slice_axis(1, {1, std::nullopt, 2}).fill(1);
  EXPECT_EQ(values_of(b), (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1}));
}

TEST(Assign, OverlappingSourceIsReadBeforeItIsWritten) {
  Array<int> a = Array<int>::from_vec({6}, {0, 1, 2, 3, 4, 5});
  ArrayViewMut<int> m = a.view_mut();
  // Shift right by one within the same storage.
  m.slice_axis(0, {1}).assign(m.slice_axis(0, {0, -1, 1}));
  // An element-by-element copy from the front would have carried the leading 0 through the whole
  // array.
  EXPECT_EQ(values_of(a), (std::vector<int>{0, 0, 1, 2, 3, 4}));
  // Reverse in place.
  m.assign(m.slice_axis(0, {0, std::nullopt, -1}));
  // Here such a copy would read elements it had already replaced and end as 4, 3, 2, 2, 3, 4.
  EXPECT_EQ(values_of(a), (std::vector<int>{4, 3, 2, 1, 0, 0}));
  // Onto itself: nothing changes.
  m.assign(m);
  EXPECT_EQ(values_of(a), (std::vector<int>{4, 3, 2, 1, 0, 0}));
}

TEST(LargeCopies, TransposedAndReversedCopiesOfManyElements) {
  // Large enough for the tiled transpose and kernel-mapped storage; odd
  // lengths leave partial tiles at both edges.
  const std::uint64_t rows = 517, cols = 771;
  // With fewer than 1000 columns, each value spells out its own position: 516770 is row 516,
  // column 770.
  const auto a = Array<std::int32_t>::from_shape_fn(
      {rows, cols}, [](std::span<const std::uint64_t> i) { return static_cast<std::int32_t>(i[0] * 1000 + i[1]); });
  const Array<std::int32_t> t = a.view().reversed_axes().as_standard_layout();
  const Array<std::int32_t> back = t.view().reversed_axes().as_standard_layout();
  EXPECT_EQ(t.at({770, 516}), 516770);
  EXPECT_EQ(t.at({3, 2}), 2003);
  EXPECT_EQ(back.to_vec(), a.to_vec());

  const Array<std::int32_t> flipped = a.view().slice_axis(1, {0, std::nullopt, -1}).as_standard_layout();
  EXPECT_EQ(flipped.at({0, 0}), 770);
  EXPECT_EQ(flipped.at({516, 770}), 516000);

  // Transposes of reversed sources: the source's dense axis runs backwards
  // (element by element in tiles), or the other axis does (8 x 8 blocks).
  const auto check = [&](const ArrayView<std::int32_t>& v) {
    // Compares a sample of the copy with reads through the view's own strides. The steps of 37 and
    // 11 miss the last corner for these shapes, so it is checked separately. A failing ASSERT
    // leaves only this lambda, and the next check still runs.
    const Array<std::int32_t> c = v.as_standard_layout();
    for (std::uint64_t i = 0; i < v.shape()[0]; i += 37)
      for (std::uint64_t j = 0; j < v.shape()[1]; j += 11) ASSERT_EQ(c.at({i, j}), v.at({i, j}));
    ASSERT_EQ(c.at({v.shape()[0] - 1, v.shape()[1] - 1}), v.at({v.shape()[0] - 1, v.shape()[1] - 1}));
  };
  check(a.view().slice_axis(1, {0, std::nullopt, -1}).reversed_axes());
  check(a.view().slice_axis(0, {0, std::nullopt, -1}).reversed_axes());
  // Takes rows 1, 4, ..., 514, so the view is 771 x 172 and neither axis has stride 1 times a full
  // run of neighbouring rows.
  check(a.view().slice_axis(0, {1, std::nullopt, 3}).reversed_axes());
}

// Runs the permutation test for elements of 1, 2, 4 and 8 bytes.
template <typename T>
class EveryWidth : public ::testing::Test {};
using Widths = ::testing::Types<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;
TYPED_TEST_SUITE(EveryWidth, Widths);

TYPED_TEST(EveryWidth, EveryAxisOrderOfFourAxesCopiesEveryElement) {
  using T = TypeParam;
  // Odd lengths leave partial tiles and blocks; the axis of 3 is too short
  // to tile, so orders putting it at a dense end take the other paths.
  const Shape shape{3, 19, 70, 41};
  // The shifted term matters for narrow types: the low byte of the product alone repeats every 256
  // elements, which would hide a misplacement by that distance. With it, positions 0 and 256 give
  // 0 and 2.
  const auto code = [](std::uint64_t linear) { return static_cast<T>(linear * 2654435761u + (linear >> 7)); };
  const auto a = Array<T>::from_shape_fn(
      shape, [&](std::span<const std::uint64_t> i) { return code(((i[0] * 19 + i[1]) * 70 + i[2]) * 41 + i[3]); });
  // next_permutation visits all 24 orders only when it starts from the sorted one.
  std::array<std::size_t, 4> p{0, 1, 2, 3};
  do {
    SCOPED_TRACE(::testing::Message() << "axes " << p[0] << p[1] << p[2] << p[3]);
    const ArrayView<T> v = a.view().permuted_axes(std::span<const std::size_t>(p));
    const Array<T> c = v.as_standard_layout();
    const std::vector<T> got = c.to_vec();
    std::uint64_t k = 0;
    std::array<std::uint64_t, 4> src{};
    for (std::uint64_t i0 = 0; i0 < v.shape()[0]; ++i0)
      for (std::uint64_t i1 = 0; i1 < v.shape()[1]; ++i1)
        for (std::uint64_t i2 = 0; i2 < v.shape()[2]; ++i2)
          for (std::uint64_t i3 = 0; i3 < v.shape()[3]; ++i3, ++k) {
            // Axis n of the view is axis p[n] of the source, so each loop index goes back to its
            // source axis before the expected value is computed. For p = {2, 0, 3, 1} the
            // outermost loop runs over the source axis of length 70.
            src[p[0]] = i0;
            src[p[1]] = i1;
            src[p[2]] = i2;
            src[p[3]] = i3;
            const T want = code(((src[0] * 19 + src[1]) * 70 + src[2]) * 41 + src[3]);
            // Stops at the first mismatch, as each order compares 163590 elements.
            if (got[k] != want) FAIL() << "first wrong element at flat index " << k;
          }
  } while (std::next_permutation(p.begin(), p.end()));
}

TEST(LargeCopies, PermutedCopyIntoAStridedDestination) {
  // The destination is itself every other row of a larger array: its dense
  // run stops at the row, and the rows in between keep their values.
  const auto a = Array<std::uint8_t>::from_shape_fn(
      {40, 50}, [](std::span<const std::uint64_t> i) { return static_cast<std::uint8_t>(i[0] * 7 + i[1]); });
  Array<std::uint8_t> big = Array<std::uint8_t>::from_elem({100, 40}, 0xEE);
  big.view_mut().slice_axis(0, {0, std::nullopt, 2}).assign(a.view().reversed_axes());
  // Even row r takes column r / 2 of the source: big {2, 1} comes from a {1, 1}, which is 7 + 1 =
  // 8. Odd rows must still hold the filler.
  for (std::uint64_t r = 0; r < 100; ++r)
    for (std::uint64_t c = 0; c < 40; ++c)
      ASSERT_EQ(big.at({r, c}), r % 2 == 0 ? static_cast<std::uint8_t>(c * 7 + r / 2) : 0xEE) << r << "," << c;
}

// --- every storage type -----------------------------------------------------

template <typename T>
T value_of(unsigned i) {
  // A bool may hold only 0 or 1, so it is not built from arbitrary bytes like the other types.
  if constexpr (std::is_same_v<T, bool>) {
    return i % 3 == 1;
  } else {
    unsigned char bytes[sizeof(T)];
    // Gives each byte of an element a different value, so swapped bytes show up: i = 1 starts with
    // 38, 49, 60.
    for (std::size_t b = 0; b < sizeof(T); ++b) bytes[b] = static_cast<unsigned char>(i * 37 + b * 11 + 1);
    T v;
    std::memcpy(&v, bytes, sizeof(T));
    return v;
  }
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  // std::vector<bool> is packed and offers no pointer to its elements, so it is compared by value.
  if constexpr (std::is_same_v<T, bool>) {
    return a == b;
  } else {
    // Comparing bytes lets equal NaNs match and tells -0 from 0. The empty case returns early
    // because data() may then be null, which memcmp does not accept even for length 0.
    return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
  }
}

template <typename T>
class EveryStorageType : public ::testing::Test {};

TYPED_TEST_SUITE(EveryStorageType, StorageTypes);

TYPED_TEST(EveryStorageType, ZerosFromVecTransposeFillAndBroadcastMoveBitsExactly) {
  using T = TypeParam;
  const auto zeros = Array<T>::zeros({3, 2});
  const auto* bytes = reinterpret_cast<const unsigned char*>(zeros.data());
  for (std::size_t i = 0; i < 6 * sizeof(T); ++i) EXPECT_EQ(bytes[i], 0u);

  std::vector<T> values;
  for (unsigned i = 0; i < 6; ++i) values.push_back(value_of<T>(i));
  const auto a = Array<T>::from_vec({2, 3}, values);
  EXPECT_TRUE(same_bits(a.to_vec(), values));

  const std::vector<T> transposed = {values[0], values[3], values[1], values[4], values[2], values[5]};
  // as_standard_layout reorders the memory and to_owned keeps the transposed layout, but both must
  // read back in the same logical order.
  EXPECT_TRUE(same_bits(a.view().reversed_axes().as_standard_layout().to_vec(), transposed));
  EXPECT_TRUE(same_bits(a.view().reversed_axes().to_owned().to_vec(), transposed));

  Array<T> filled = Array<T>::zeros({2, 3});
  // Element 4 is true for bool (4 % 3 == 1), so the fill is visible against the zeros for that
  // type too.
  filled.fill(values[4]);
  EXPECT_TRUE(same_bits(filled.to_vec(), std::vector<T>(6, values[4])));

  // index_axis picks row 1 as a shape of {3}, which the assignment repeats over both rows.
  filled.assign(a.view().index_axis(0, 1));
  const std::vector<T> rows = {values[3], values[4], values[5], values[3], values[4], values[5]};
  EXPECT_TRUE(same_bits(filled.to_vec(), rows));
}

}  // namespace
}  // namespace halcyte::nd
