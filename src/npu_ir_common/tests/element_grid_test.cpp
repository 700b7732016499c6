/*
 * Checks the axis operations of ElementGrid, first on small grids with expected bytes written out,
 * then against a slow model that recomputes every cell. In the second part each step is a function
 * that applies one operation to both the grid and the model, so a chain of steps keeps the two in
 * parallel. After each step a copy of the grid is materialized and compared, while the original
 * carries its pending work into the next step. Chains come from a fixed table and from a seeded
 * random generator.
 */
#include "npu_ir_common/element_grid.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;

// Elements 1, 2, ... under `map`, fill 0xEE.
ElementGrid grid_counting(AxisSizeMap map) {
  std::vector<std::uint8_t> values(map.volume());
  std::iota(values.begin(), values.end(), std::uint8_t{1});
  // The sizes are taken before the map is moved into the grid, since a moved-from map can't be
  // relied on.
  const nd::Shape sizes = map.sizes();
  return ElementGrid(std::move(map), nd::Array<std::uint8_t>::from_vec(sizes, values), 0xEE);
}

// Taking the grid by value means that bytes_mut works on a copy, so the caller's grid can go on to
// further steps. The bytes are copied out before that copy dies.
std::vector<std::uint8_t> grid_values(ElementGrid grid) {
  const std::span<std::byte> b = grid.bytes_mut();
  return {reinterpret_cast<const std::uint8_t*>(b.data()), reinterpret_cast<const std::uint8_t*>(b.data()) + b.size()};
}

TEST(ElementGrid, SplitPadsOrCutsEachAxisToItsPieces) {
  // N 3 -> (Co 2, N 2) pads one batch; C 3 -> (C 2) cuts one channel.
  auto rule = [](const AxisSizeEntry& e) -> AxisPieces {
    if (e.label == L::N) return {{L::Co, 2}, {L::N, 2}};
    if (e.label == L::C) return {{L::C, 2}};
    return {e};
  };
  ElementGrid grid = grid_counting({{L::N, 3}, {L::C, 3}});
  // Cutting C drops 3, 6 and 9, which leaves the rows 1 2, 4 5 and 7 8. N then grows from 3 to 2 *
  // 2 = 4, and the added row is all fill.
  grid.split(rule, true);
  EXPECT_EQ(grid.map(), (AxisSizeMap{{L::Co, 2}, {L::N, 2}, {L::C, 2}}));
  EXPECT_EQ(grid_values(grid), (std::vector<std::uint8_t>{1, 2, 4, 5, 7, 8, 0xEE, 0xEE}));

  // Without cutting, the longer C pads to 4 and the pieces no longer fit.
  ElementGrid uncut = grid_counting({{L::N, 3}, {L::C, 3}});
  // Here C grows to 4, the next multiple of 2, so 4 * 4 = 16 elements face a target of 2 * 2 * 2 =
  // 8. The failed split must leave the grid's map as it was.
  EXPECT_ERROR_CHAIN(uncut.split(rule, false), "invalid new shape([2x2x2] CoxNxC) for [4x4] NxC");
  EXPECT_EQ(uncut.map(), (AxisSizeMap{{L::N, 3}, {L::C, 3}}));
}

TEST(ElementGrid, PermuteKeepFrontRepeatAndDilate) {
  ElementGrid grid = grid_counting({{L::H, 2}, {L::W, 3}});
  // The rows 1 2 3 and 4 5 6 are read column by column.
  grid.permute_to(AxisMap{L::W, L::H});
  EXPECT_EQ(grid_values(grid), (std::vector<std::uint8_t>{1, 4, 2, 5, 3, 6}));
  EXPECT_ERROR_CHAIN(grid.permute_to(AxisMap{L::W, L::C}), "target axis_map([W,H]) is not compatible with [W,C].");

  // Axes that are not listed keep their full size; here W loses its last index and H stays at 2.
  grid.keep_front(std::vector<AxisSizeEntry>{{L::W, 2}});
  EXPECT_EQ(grid_values(grid), (std::vector<std::uint8_t>{1, 4, 2, 5}));
  EXPECT_ERROR_CHAIN(grid.keep_front(std::vector<AxisSizeEntry>{{L::H, 3}}),
                     "sliced size must be smaller or equal to original size");

  grid.repeat(L::H, 2);  // whole rows again, not each element twice
  EXPECT_EQ(grid.map(), (AxisSizeMap{{L::W, 2}, {L::H, 4}}));
  EXPECT_EQ(grid_values(grid), (std::vector<std::uint8_t>{1, 4, 1, 4, 2, 5, 2, 5}));

  ElementGrid row = grid_counting({{L::H, 2}, {L::W, 2}});
  // Each element is followed by two fills, the last one of a row too, so W grows from 2 to 2 * 3 =
  // 6.
  row.dilate(L::W, 3);
  EXPECT_EQ(grid_values(row), (std::vector<std::uint8_t>{1, 0xEE, 0xEE, 2, 0xEE, 0xEE, 3, 0xEE, 0xEE, 4, 0xEE, 0xEE}));
}

TEST(ElementGrid, BlockDiagonalExpansion) {
  ElementGrid grid = grid_counting({{L::N, 1}, {L::Ho, 1}, {L::C, 2}});
  // Both axes grow by the factor, and the source block is copied where the two block numbers
  // agree. The blocks (0, 1) and (1, 0) are fill.
  grid.expand_block_diagonal(L::Ho, L::C, 2);
  EXPECT_EQ(grid.map(), (AxisSizeMap{{L::N, 1}, {L::Ho, 2}, {L::C, 4}}));
  EXPECT_EQ(grid_values(grid), (std::vector<std::uint8_t>{1, 2, 0xEE, 0xEE, 0xEE, 0xEE, 1, 2}));
}

TEST(ElementGrid, WiderElementsMoveWhole) {
  const std::vector<std::int32_t> data = {0x01020304, 0x05060708};
  // The fill is given as one whole 4-byte element, and padding must place it as such.
  ElementGrid grid({{L::W, 2}}, nd::Array<std::int32_t>::from_vec({2}, data), 0x7F7F7F7F);
  grid.fit(std::vector<std::uint64_t>{3}, false);
  EXPECT_EQ(grid.width(), 4u);
  // Turning the grid into a buffer consumes it, hence the move.
  const Buffer b = std::move(grid).into_buffer();
  const std::span<const std::int32_t> out = b.as_slice<std::int32_t>();
  EXPECT_EQ(std::vector<std::int32_t>(out.begin(), out.end()),
            (std::vector<std::int32_t>{0x01020304, 0x05060708, 0x7F7F7F7F}));
}

// A plain model of the grid for the reference tests: every cell holds the
// index of the source element it came from, or -1 for the fill, and every
// step rebuilds the cells one by one from their definition.
struct ReferenceGrid {
  // Listed from the outermost axis to the innermost; `cells` is row-major over these sizes, and
  // its length must stay their product.
  std::vector<AxisSizeEntry> axes;
  std::vector<std::int64_t> cells;

  std::vector<std::uint64_t> sizes() const {
    std::vector<std::uint64_t> out;
    for (const AxisSizeEntry& e : axes) out.push_back(e.size);
    return out;
  }
  std::size_t position(AxisLabel label) const {
    for (std::size_t k = 0; k < axes.size(); ++k)
      if (axes[k].label == label) return k;
    // This failure doesn't end the test, so a valid index is still returned for the caller to go
    // on with.
    ADD_FAILURE() << "no axis " << fmt::format("{}", label);
    return 0;
  }
  // The new cells from `from(index)`: the old index a cell copies, or
  // nothing for the fill.
  template <typename F>
  void rebuild(std::vector<AxisSizeEntry> next, F&& from) {
    // The old sizes must be saved before `axes` is replaced, because the flat source index below
    // is computed with them.
    const std::vector<std::uint64_t> old = sizes();
    axes = std::move(next);
    const std::vector<std::uint64_t> now = sizes();
    std::uint64_t volume = 1;
    for (std::uint64_t s : now) volume *= s;
    // Cells that `from` leaves out keep -1 and so count as fill.
    std::vector<std::int64_t> out(volume, -1);
    std::vector<std::uint64_t> index(now.size(), 0);
    for (std::uint64_t cell = 0; cell < volume; ++cell) {
      std::uint64_t rest = cell;
      // Splits the flat cell number into one index per axis, innermost first: cell 5 of a 2 by 3
      // grid becomes (1, 2). With an empty axis the volume is 0 and the outer loop never runs, so
      // there is no division by zero.
      for (std::size_t k = now.size(); k-- > 0;) {
        index[k] = rest % now[k];
        rest /= now[k];
      }
      const std::optional<std::vector<std::uint64_t>> at = from(index);
      if (!at) continue;
      std::uint64_t flat = 0;
      // The reverse of the split above, over the old sizes: (1, 2) in 2 by 3 gives 1 * 3 + 2 = 5.
      // The index from `from` must therefore have the old axis count and lie within the old sizes.
      for (std::size_t k = 0; k < old.size(); ++k) flat = flat * old[k] + (*at)[k];
      out[cell] = cells[flat];
    }
    cells = std::move(out);
  }
};

using Both = std::function<void(ElementGrid&, ReferenceGrid&)>;

// A reshape keeps the row-major order, so the model only renames its axes and leaves the cells
// alone. The new sizes must have the same product. The list is captured by value because the step
// runs after this function has returned.
Both reshape_step(std::vector<AxisSizeEntry> next) {
  return [next](ElementGrid& g, ReferenceGrid& r) {
    g.reshape(AxisSizeMap::from_pairs(std::span<const AxisSizeEntry>(next)));
    r.axes = next;
  };
}

Both fit_step(std::vector<std::uint64_t> extents, bool cut) {
  return [extents, cut](ElementGrid& g, ReferenceGrid& r) {
    g.fit(extents, cut);
    std::vector<AxisSizeEntry> next = r.axes;
    std::vector<std::uint64_t> kept;
    for (std::size_t k = 0; k < next.size(); ++k) {
      kept.push_back(cut ? std::min(next[k].size, extents[k]) : next[k].size);
      // Rounds up to a multiple of the extent: size 3 with extent 2 becomes 4, or 2 if it is cut
      // first. An empty axis stays empty. Extents must not be 0.
      next[k].size = (kept[k] + extents[k] - 1) / extents[k] * extents[k];
    }
    r.rebuild(next, [&](const std::vector<std::uint64_t>& i) -> std::optional<std::vector<std::uint64_t>> {
      // An index at or past the kept size on even one axis lies in the padding.
      for (std::size_t k = 0; k < i.size(); ++k)
        if (i[k] >= kept[k]) return std::nullopt;
      return i;
    });
  };
}

Both permute_step(std::vector<AxisLabel> order) {
  return [order](ElementGrid& g, ReferenceGrid& r) {
    g.permute_to(AxisMap::from_labels(order));
    std::vector<std::size_t> from;
    std::vector<AxisSizeEntry> next;
    for (AxisLabel l : order) {
      from.push_back(r.position(l));
      next.push_back(r.axes[from.back()]);
    }
    r.rebuild(next, [&](const std::vector<std::uint64_t>& i) -> std::optional<std::vector<std::uint64_t>> {
      std::vector<std::uint64_t> at(i.size());
      // `from[k]` is the old place of new axis k. Going from (H, W) to (W, H), `from` is {1, 0}
      // and the new index (2, 1) reads the old (1, 2).
      for (std::size_t k = 0; k < i.size(); ++k) at[from[k]] = i[k];
      return at;
    });
  };
}

Both keep_step(std::vector<AxisSizeEntry> counts) {
  return [counts](ElementGrid& g, ReferenceGrid& r) {
    g.keep_front(counts);
    std::vector<AxisSizeEntry> next = r.axes;
    for (const AxisSizeEntry& c : counts) next[r.position(c.label)].size = c.size;
    // Kept cells retain their coordinates; only the flat position changes, because the old sizes
    // are still used to find the source.
    r.rebuild(next, [](const std::vector<std::uint64_t>& i) { return std::optional(i); });
  };
}

// Repeat, dilate and block-diagonal expansion of one axis (two for the
// last): where the new index of the axis comes from.
Both repeat_step(AxisLabel label, std::uint64_t times) {
  return [=](ElementGrid& g, ReferenceGrid& r) {
    g.repeat(label, times);
    const std::size_t p = r.position(label);
    const std::uint64_t size = r.axes[p].size;
    std::vector<AxisSizeEntry> next = r.axes;
    next[p].size *= times;
    r.rebuild(next, [&](std::vector<std::uint64_t> i) -> std::optional<std::vector<std::uint64_t>> {
      // The copies lie one after another: with size 2 repeated twice, index 3 reads old index 1.
      // The index is taken by value so that it can be changed here.
      i[p] %= size;
      return i;
    });
  };
}

Both dilate_step(AxisLabel label, std::uint64_t factor) {
  return [=](ElementGrid& g, ReferenceGrid& r) {
    g.dilate(label, factor);
    const std::size_t p = r.position(label);
    std::vector<AxisSizeEntry> next = r.axes;
    next[p].size *= factor;
    r.rebuild(next, [&](std::vector<std::uint64_t> i) -> std::optional<std::vector<std::uint64_t>> {
      // Only multiples of the factor hold an element: with factor 3, index 3 reads old index 1,
      // while 4 and 5 are fill.
      if (i[p] % factor != 0) return std::nullopt;
      i[p] /= factor;
      return i;
    });
  };
}

Both diagonal_step(AxisLabel a, AxisLabel b, std::uint64_t factor) {
  return [=](ElementGrid& g, ReferenceGrid& r) {
    g.expand_block_diagonal(a, b, factor);
    const std::size_t pa = r.position(a), pb = r.position(b);
    // The sizes before the expansion, which are the block sizes the lambda divides by.
    const std::uint64_t sa = r.axes[pa].size, sb = r.axes[pb].size;
    std::vector<AxisSizeEntry> next = r.axes;
    next[pa].size *= factor;
    next[pb].size *= factor;
    r.rebuild(next, [&](std::vector<std::uint64_t> i) -> std::optional<std::vector<std::uint64_t>> {
      // The quotients are block numbers, and only equal ones lie on the diagonal. With sizes 1 and
      // 2, index (1, 2) is in blocks 1 and 1 and reads the old (0, 0), while (0, 2) is in blocks 0
      // and 1 and is fill.
      if (i[pa] / sa != i[pb] / sb) return std::nullopt;
      i[pa] %= sa;
      i[pb] %= sb;
      return i;
    });
  };
}

// Runs the steps on a grid of element indices and on the model; the grid's
// cells must name the same source elements (fill -1).
void check_against_reference(std::vector<AxisSizeEntry> axes, const std::vector<Both>& steps) {
  ReferenceGrid ref{axes, {}};
  const AxisSizeMap map = AxisSizeMap::from_pairs(std::span<const AxisSizeEntry>(axes));
  ref.cells.resize(map.volume());
  // Every cell starts out as its own index, so a misplaced element shows where it came from.
  std::iota(ref.cells.begin(), ref.cells.end(), std::int64_t{0});
  // All bits set reads as -1 in a signed 64-bit cell, the model's mark for fill, so the two can be
  // compared directly.
  ElementGrid grid(map, nd::Array<std::int64_t>::from_vec(map.sizes(), ref.cells), ~std::uint64_t{0});
  for (std::size_t k = 0; k < steps.size(); ++k) {
    steps[k](grid, ref);
    SCOPED_TRACE(::testing::Message() << "after step " << k);
    ASSERT_EQ(grid.map(), AxisSizeMap::from_pairs(std::span<const AxisSizeEntry>(ref.axes)));
    // A copy materializes; the grid itself stays lazy for the next step.
    ElementGrid copy = grid;
    const std::span<std::byte> bytes = copy.bytes_mut();
    std::vector<std::int64_t> got(bytes.size() / sizeof(std::int64_t));
    // Copying through memcpy avoids reading the bytes through a pointer of another type. An empty
    // grid is skipped, as its pointer might be null.
    if (!bytes.empty()) std::memcpy(got.data(), bytes.data(), bytes.size());
    ASSERT_EQ(got, ref.cells);
  }
}

TEST(ElementGrid, StepChainsMatchTheCellByCellDefinition) {
  struct Case {
    const char* label;
    std::vector<AxisSizeEntry> axes;
    std::vector<Both> steps;
  };
  // Each chain aims at one difficulty. In the first, padding makes the merged axis 8 * 4 * 2 * 4 =
  // 256, a further pad to a multiple of 48 makes it 288, and that splits again as 4 * 2 * 36. In
  // the third, a 4 by 6 grid becomes 3 by 8 after a permutation, so the new axes cut across the
  // old ones. The last two cover an axis of size 0 and axes of size 1.
  const std::vector<Case> cases = {
      {"split, pad, permute and merge as a filter is packed",
       {{L::N, 6}, {L::C, 5}, {L::H, 2}, {L::W, 3}},
       {reshape_step({{L::No, 2}, {L::N, 3}, {L::C, 5}, {L::H, 2}, {L::W, 3}}), fit_step({1, 4, 8, 1, 4}, false),
        permute_step({L::No, L::C, L::N, L::H, L::W}), reshape_step({{L::No, 2}, {L::W, 8 * 4 * 2 * 4}}),
        fit_step({1, 48}, false), reshape_step({{L::No, 2}, {L::Wo, 4}, {L::Ho, 2}, {L::W, 36}}),
        permute_step({L::Ho, L::No, L::Wo, L::W})}},
      {"pad across split digits, cut inside a digit",
       {{L::H, 7}, {L::W, 5}},
       {fit_step({4, 1}, false), reshape_step({{L::Ho, 2}, {L::H, 4}, {L::W, 5}}), permute_step({L::W, L::Ho, L::H}),
        reshape_step({{L::W, 5}, {L::H, 8}}), keep_step({{L::H, 6}}), fit_step({2, 4}, true), keep_step({{L::W, 1}})}},
      {"sizes that do not nest",
       {{L::H, 4}, {L::W, 6}},
       {permute_step({L::W, L::H}), reshape_step({{L::H, 4}, {L::W, 6}}), reshape_step({{L::H, 3}, {L::W, 8}}),
        reshape_step({{L::N, 2}, {L::H, 12}}), permute_step({L::H, L::N})}},
      {"repeat, dilate and diagonal blocks, then split",
       {{L::N, 2}, {L::C, 3}, {L::W, 2}},
       {repeat_step(L::C, 2), dilate_step(L::W, 3), diagonal_step(L::N, L::W, 2),
        reshape_step({{L::N, 4}, {L::C, 2}, {L::Co, 3}, {L::W, 12}}), permute_step({L::W, L::Co, L::N, L::C}),
        reshape_step({{L::W, 6}, {L::Wo, 2}, {L::C, 24}}), keep_step({{L::C, 20}, {L::W, 5}})}},
      {"an empty axis",
       {{L::N, 3}, {L::C, 4}},
       {keep_step({{L::N, 0}}), fit_step({2, 3}, false), permute_step({L::C, L::N}), reshape_step({{L::C, 0}})}},
      {"unit axes come and go",
       {{L::N, 1}, {L::C, 6}, {L::H, 1}},
       {reshape_step({{L::N, 2}, {L::C, 1}, {L::H, 3}}), permute_step({L::H, L::C, L::N}), fit_step({2, 3, 1}, false),
        reshape_step({{L::W, 24}}), fit_step({40}, false), reshape_step({{L::H, 5}, {L::W, 8}})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    check_against_reference(c.axes, c.steps);
    // A fatal assertion only leaves the helper it is in, so the loop has to be ended here.
    if (HasFatalFailure()) return;
  }
}

// Seeded random chains: splits and merges of neighbouring axes, pads, cuts,
// permutations and dilations in any order.
TEST(ElementGrid, RandomStepChainsMatchTheCellByCellDefinition) {
  // The fixed seed makes the generator yield the same numbers in each run.
  std::mt19937 rng(20261218);
  // Ten labels for at most six axes, so a split can always find a free one.
  const AxisLabel names[] = {L::N, L::C, L::H, L::W, L::Ho, L::Co, L::No, L::Wo, L::Go, L::G};
  for (int trial = 0; trial < 150; ++trial) {
    SCOPED_TRACE(::testing::Message() << "trial " << trial);
    std::vector<AxisSizeEntry> axes{{L::N, 1 + rng() % 5}, {L::C, 1 + rng() % 6}, {L::H, 1 + rng() % 4}};
    // `now` predicts the axes after each chosen step, so the next step can be picked to be valid.
    // `axes` keeps the starting state for the check.
    std::vector<AxisSizeEntry> now = axes;
    std::vector<Both> steps;
    auto volume = [&] {
      std::uint64_t v = 1;
      for (const AxisSizeEntry& e : now) v *= e.size;
      return v;
    };
    auto unused = [&] {
      for (AxisLabel l : names)
        if (std::none_of(now.begin(), now.end(), [&](const AxisSizeEntry& e) { return e.label == l; })) return l;
      return AxisLabel(L::N);
    };
    for (int s = 0; s < 6; ++s) {
      // There is always an axis to pick, because a merge needs two and leaves one. A choice that
      // doesn't apply breaks out without adding a step, so chains can be shorter than six.
      const std::size_t k = rng() % now.size();
      switch (rng() % 6) {
        case 0: {  // split an axis at a divisor
          std::vector<std::uint64_t> divisors;
          // Leaves out 1 and the size itself, so both parts are larger than 1: size 12 offers 2,
          // 3, 4 and 6. Sizes 0 and 1 and primes offer none.
          for (std::uint64_t d = 2; d < now[k].size; ++d)
            if (now[k].size % d == 0) divisors.push_back(d);
          if (divisors.empty() || now.size() >= 6) break;
          const std::uint64_t d = divisors[rng() % divisors.size()];
          // The outer part goes in front with a fresh label, and the inner part keeps the old one:
          // 12 split at 4 becomes 3 then 4.
          now.insert(now.begin() + static_cast<std::ptrdiff_t>(k), AxisSizeEntry{unused(), now[k].size / d});
          now[k + 1].size = d;
          steps.push_back(reshape_step(now));
          break;
        }
        case 1:  // merge with the next axis
          if (k + 1 >= now.size()) break;
          // Neighbours in row-major order join without moving a cell; the joined axis keeps the
          // first label.
          now[k].size *= now[k + 1].size;
          now.erase(now.begin() + static_cast<std::ptrdiff_t>(k + 1));
          steps.push_back(reshape_step(now));
          break;
        case 2: {  // pad or cut every axis
          std::vector<std::uint64_t> extents;
          for (std::size_t i = 0; i < now.size(); ++i) extents.push_back(1 + rng() % 4);
          const bool cut = rng() % 2 == 0;
          for (std::size_t i = 0; i < now.size(); ++i) {
            // This has to follow the same rounding as fit_step, or later steps would be built for
            // the wrong sizes.
            const std::uint64_t kept = cut ? std::min(now[i].size, extents[i]) : now[i].size;
            now[i].size = (kept + extents[i] - 1) / extents[i] * extents[i];
          }
          steps.push_back(fit_step(extents, cut));
          break;
        }
        case 3: {
          std::vector<AxisLabel> order;
          std::vector<AxisSizeEntry> next = now;
          // Whole entries are shuffled, so each size stays with its label.
          std::shuffle(next.begin(), next.end(), rng);
          for (const AxisSizeEntry& e : next) order.push_back(e.label);
          now = next;
          steps.push_back(permute_step(order));
          break;
        }
        case 4:
          if (now[k].size == 0) break;
          // The range includes both 0 and the full size, so a chain may continue on an empty grid
          // or keep everything.
          now[k].size = rng() % (now[k].size + 1);
          steps.push_back(keep_step({now[k]}));
          break;
        default:
          now[k].size *= 2;
          steps.push_back(dilate_step(now[k].label, 2));
          break;
      }
      // Placed after the switch, this ends the chain and not just the choice, which bounds the
      // work of the cell-by-cell model. The step that went over the limit is still checked.
      if (volume() > 4096) break;
    }
    check_against_reference(axes, steps);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace halcyte
