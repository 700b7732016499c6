/*
 * Pins down how two sequences are matched into a permutation and how that permutation is applied.
 * The convention is gathering: entry i names the position in `from` that supplies element i of
 * `to`, so permute_in_place turns a copy of `from` into `to`. permutation_between demands a full
 * match, while relative_permutation passes over elements of `to` that find no partner;
 * partial_permutation_between is held to the same answers on axis tags. Matching failures are told
 * apart by message, and bad indices during permuting must panic.
 */
#include "npu_utils/permutation.hpp"

#include <ranges>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "base/text.hpp"

namespace halcyte {
namespace {

using Seq = std::vector<std::string>;

TEST(PermutationBetween, MatchesElementsInOrderOfTo) {
  struct Case {
    Seq from;
    Seq to;
    Permutation want;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"a", "b", "c"}, {"c", "a", "b"}, {2, 0, 1}},
      {{"a", "b", "c"}, {"a", "b", "c"}, {0, 1, 2}},
      // The k-th occurrence in `to` takes the k-th in `from`.
      {{"x", "y", "x"}, {"x", "x", "y"}, {0, 2, 1}},
      {{"x", "y", "x"}, {"y", "x", "x"}, {1, 0, 2}},
      {{"x", "x", "x"}, {"x", "x", "x"}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_list(c.from) + " -> " + debug_list(c.to));
    const Permutation p = permutation_between(c.from, c.to);
    EXPECT_EQ(p, c.want);
    // The contract: permuting `from` by p gives `to`.
    Seq permuted = c.from;
    permute_in_place(p, permuted);
    EXPECT_EQ(permuted, c.to);
  }
}

TEST(PermutationBetween, ErrorsInTheirOrder) {
  struct Case {
    Seq from;
    Seq to;
    const char* message;
  };
  // The text shows which check fires first. {c, a} against three elements matches as [2, 0], and 2
  // is out of range for a list of two, so the permutation is rejected before the lengths are
  // compared. {b, a} gives the valid [1, 0], and only then is 3 against 2 reported.
  const Case cases[] = {
      {{"a", "b"}, {"a", "z"}, "incompatible sequences"},
      {{"x"}, {"x", "x"}, "incompatible sequences"},
      {{}, {"x"}, "incompatible sequences"},
      {{"a", "b", "c"}, {"c", "a"}, "invalid permutation([2, 0])"},
      {{"a", "b", "c"}, {"b", "a"}, "different length of sequences: from_len (3) != permutation.len() (2)"},
      {{"a", "b"}, {}, "different length of sequences: from_len (2) != permutation.len() (0)"},
      {{"a", "b", "c"}, {"c"}, "invalid permutation([2])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_ERROR_CHAIN(permutation_between(c.from, c.to), c.message);
  }
}

TEST(PermutationBetween, StopsReadingToAtTheFirstMismatch) {
  const std::vector<int> from = {1, 2};
  const std::vector<int> to = {2, 7, 1, 1};
  int produced = 0;
  auto counted = to | std::views::transform([&](int x) {
                   ++produced;
                   return x;
                 });
  EXPECT_THROW(permutation_between(from, counted), PermutationError);
  // 2 is matched and 7 ends the search; each was dereferenced once, and the two trailing 1s were
  // never produced.
  EXPECT_EQ(produced, 2);
}

TEST(PermutationBetween, AcceptsReferencesViewsAndTakenOverLists) {
  // `from` produced while read and compared by reference with a list.
  const std::vector<std::string> storage = {"H", "W", "C"};
  // The explicit return type keeps the elements references into `storage`; a plain lambda would
  // return copies.
  auto refs = storage | std::views::transform([](const std::string& s) -> const std::string& { return s; });
  EXPECT_EQ(permutation_between(refs, Seq{"C", "H", "W"}), (Permutation{2, 0, 1}));
  // `to` filtered by the caller.
  auto filtered = storage | std::views::filter([](const std::string& s) { return s != "W"; });
  EXPECT_EQ(permutation_between(Seq{"C", "H"}, filtered), (Permutation{1, 0}));
  // Pairs compare both members.
  using P = std::pair<std::string, int>;
  EXPECT_EQ(permutation_between(std::vector<P>{{"C", 4}, {"C", 8}}, std::vector<P>{{"C", 8}, {"C", 4}}),
            (Permutation{1, 0}));
  EXPECT_THROW(permutation_between(std::vector<P>{{"C", 4}}, std::vector<P>{{"C", 8}}), PermutationError);
}

TEST(PermutationBetween, ElementsThatDoNotStayPutAreCopied) {
  // Each string of `from` lives in an inner list the join builds and drops
  // as it advances: holding it by address would read freed memory.
  const Seq names = {"height", "width", "channel"};
  // A lambda rather than a stored view, because the range can be walked just once and the test
  // needs it twice.
  const auto produced = [&names] {
    return names | std::views::transform([](const std::string& s) { return Seq{s + "-axis"}; }) | std::views::join;
  };
  // Joining lists that are returned by value yields a single-pass range. The assertion keeps the
  // setup from silently becoming a multi-pass one, which would no longer exercise the copying.
  static_assert(!std::ranges::forward_range<decltype(produced())>);
  const Seq to = {"channel-axis", "height-axis", "width-axis"};
  EXPECT_EQ(permutation_between(produced(), to), (Permutation{2, 0, 1}));
  EXPECT_EQ(relative_permutation(produced(), Seq{"width-axis", "x", "height-axis", "channel-axis"}),
            (Permutation{1, 0, 2}));
}

TEST(RelativePermutation, SkipsWhatFromLacks) {
  struct Case {
    Seq from;
    Seq to;
    Permutation want;
  };
  // In the last case x, y and x take 0, 1 and 2 while q is skipped; the third x finds both
  // occurrences in `from` used up and is skipped too. A shorter result such as {0, 1} for three
  // elements is accepted as long as it is itself a permutation.
  const Case cases[] = {
      {{"a", "b"}, {"b", "z", "a"}, {1, 0}},
      {{"a", "b", "c"}, {"a", "b"}, {0, 1}},
      {{"a", "b"}, {"z"}, {}},
      {{}, {"z"}, {}},
      {{"x", "y", "x"}, {"x", "q", "y", "x", "x"}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_list(c.from) + " -> " + debug_list(c.to));
    EXPECT_EQ(relative_permutation(c.from, c.to), c.want);
  }
  EXPECT_ERROR_CHAIN(relative_permutation(Seq{"a", "b", "c"}, Seq{"c", "a"}), "invalid permutation");
}

// The bias alignment of the einsum operator: from the bias's axis tags to
// the output's.
TEST(PartialPermutationBetween, AlignsABiasWithTheOutputAxes) {
  struct Case {
    std::string bias;
    std::string output;
    Permutation want;
  };
  const Case cases[] = {
      {"k", "bik", {0}},
      {"kb", "bik", {1, 0}},
      {"bik", "bik", {0, 1, 2}},
      {"", "bik", {}},
      // A bias tag the output lacks after the matched ones is not seen here.
      {"kx", "bik", {0}},
      // Repeated tags pair in order.
      {"kk", "kk", {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bias + " -> " + c.output);
    EXPECT_EQ(partial_permutation_between(c.bias, c.output), c.want);
    EXPECT_EQ(partial_permutation_between(c.bias, c.output), relative_permutation(c.bias, c.output));
  }
  // x is never matched and k sits at position 1, so the result would be [1], which is no
  // permutation of one entry.
  EXPECT_ERROR_CHAIN(partial_permutation_between(std::string("xk"), std::string("bik")), "invalid permutation");
}

TEST(PermuteInPlace, GathersAlongCycles) {
  struct Case {
    Permutation p;
    Seq data;
    Seq want;
  };
  // Result i is data[p[i]]: {1, 2, 0} on a, b, c picks b, c, a. Entries of p past the number of
  // elements have no effect, so an empty list accepts {99, 7} and two elements ignore the trailing
  // 99.
  const Case cases[] = {
      {{1, 2, 0}, {"a", "b", "c"}, {"b", "c", "a"}},
      {{2, 0, 1}, {"a", "b", "c"}, {"c", "a", "b"}},
      {{0, 1, 2}, {"a", "b", "c"}, {"a", "b", "c"}},
      {{1, 0, 3, 2}, {"a", "b", "c", "d"}, {"b", "a", "d", "c"}},
      {{3, 0, 1, 2, 4}, {"a", "b", "c", "d", "e"}, {"d", "a", "b", "c", "e"}},
      {{99, 7}, {}, {}},
      {{1, 0, 99}, {"a", "b"}, {"b", "a"}},
      // Not a permutation: still ends after at most n swaps.
      {{1, 1}, {"a", "b"}, {"b", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_list(c.p));
    Seq data = c.data;
    permute_in_place(c.p, data);
    EXPECT_EQ(data, c.want);
  }
}

TEST(PermuteInPlace, IndexOutOfRangeStops) {
  Seq data = {"a", "b"};
  EXPECT_PANIC(permute_in_place(Permutation{5, 0}, data), "index out of bounds: the len is 2 but the index is 5");
  Seq three = {"a", "b", "c"};
  // Here p is the shorter list and the length in the message is its own: entry 0 leads to position
  // 1, for which p has no entry.
  EXPECT_PANIC(permute_in_place(Permutation{1}, three), "index out of bounds: the len is 1 but the index is 1");
}

TEST(IsPermutation, Cases) {
  struct Case {
    Permutation p;
    bool want;
  };
  const Case cases[] = {
      {{}, true}, {{0}, true}, {{2, 0, 1}, true}, {{0, 0}, false}, {{1, 2}, false}, {{1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_list(c.p));
    EXPECT_EQ(is_permutation(c.p), c.want);
  }
}

}  // namespace
}  // namespace halcyte
