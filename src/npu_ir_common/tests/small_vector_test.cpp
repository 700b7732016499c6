/*
 * Checks SmallVector, a list that keeps its first elements inside the object and moves to the heap
 * when it outgrows that space. The tests use strings with three inline places and cover growth,
 * editing in the middle, index panics, copies and moves in both storage states.
 */
#include "npu_ir_common/small_vector.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace halcyte {
namespace {

using Strings = SmallVector<std::string, 3>;

// Long enough to leave the string's own inline buffer.
std::string text(int i) { return std::string(40, static_cast<char>('a' + i)); }

std::string joined(const Strings& v) {
  std::string out;
  // One letter per element is enough, since text(i) repeats a single letter.
  for (const auto& s : v) out += s.substr(0, 1);
  return out;
}

TEST(SmallVector, StaysInlineUpToItsCapacityThenMovesToTheHeap) {
  Strings v;
  for (int i = 0; i < 3; ++i) v.push_back(text(i));
  EXPECT_FALSE(v.on_heap());
  v.push_back(text(3));
  EXPECT_TRUE(v.on_heap());
  EXPECT_EQ(joined(v), "abcd");
  EXPECT_EQ(v[3], text(3));
}

TEST(SmallVector, PushBackOfItsOwnElementWhileGrowing) {
  Strings v{text(0), text(1), text(2)};
  // The list is full, so this call moves to the heap while its argument still refers to an element
  // in the old storage; the value must be taken before that element goes away.
  v.push_back(v[0]);
  v.emplace_back(v[1]);
  EXPECT_EQ(joined(v), "abcab");
}

TEST(SmallVector, InsertAndErase) {
  Strings v{text(0), text(2)};
  v.insert(1, text(1));
  v.insert(0, text(25));
  v.insert(v.size(), text(3));
  EXPECT_EQ(joined(v), "zabcd");
  v.erase(0);
  // The range is half open: from "abcd" it removes b and c.
  v.erase(1, 3);
  EXPECT_EQ(joined(v), "ad");
  v.erase(1, 1);
  EXPECT_EQ(joined(v), "ad");
  EXPECT_PANIC(v.insert(3, text(0)), "insertion index (is 3) should be <= len (is 2)");
  EXPECT_PANIC(v.erase(2), "removal index (is 2) should be < len (is 2)");
  EXPECT_PANIC(v.erase(2, 1), "slice index starts at 2 but ends at 1");
  EXPECT_PANIC(v.erase(1, 3), "range end index 3 out of range for slice of length 2");
  EXPECT_PANIC(v[2], "index out of bounds: the len is 2 but the index is 2");
  EXPECT_EQ(joined(v), "ad");
}

TEST(SmallVector, CopiesAndMovesInlineAndOnTheHeap) {
  // Two elements stay inline, five are on the heap.
  for (int n : {2, 5}) {
    SCOPED_TRACE(n);
    Strings source;
    for (int i = 0; i < n; ++i) source.push_back(text(i));
    Strings copy = source;
    copy[0] = text(25);
    EXPECT_EQ(source[0], text(0));
    Strings assigned{text(9)};
    assigned = source;
    EXPECT_EQ(assigned, source);
    Strings moved = std::move(copy);
    EXPECT_EQ(moved[0], text(25));
    EXPECT_EQ(moved.size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
    // The target starts on the heap with four elements; taking over two must bring it back inline.
    Strings move_assigned{text(7), text(8), text(9), text(10)};
    move_assigned = std::move(moved);
    EXPECT_EQ(move_assigned[0], text(25));
    EXPECT_EQ(move_assigned.on_heap(), n > 3);
  }
}

}  // namespace
}  // namespace halcyte
