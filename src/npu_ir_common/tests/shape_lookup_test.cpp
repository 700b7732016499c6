/*
 * Covers reading and writing axis sizes of a TensorShape by position, by label and by tag, for
 * every shape kind. One list of sample shapes feeds the per-kind tests, which match it by position
 * against a table of expected results. Values and failures are both reduced to text, so a table
 * row can state either, and the prefix keeps panics apart from errors. Further tests look at cases
 * special to a kind, at the source location a panic reports, and at finding the axis where a slice
 * begins.
 */
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/shape.hpp"
#include "shape_fixtures.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;
using shape_fixtures::error_of;
using shape_fixtures::projection;
using shape_fixtures::strided_axes;
using shape_fixtures::tag;
using shape_fixtures::tagged;

AxisIndex lookup_at(std::uint64_t i) { return AxisIndex::from_usize(i); }

// The text of the panic or error `f` raises, or "ok".
template <typename F>
std::string failure_of(F&& f) {
  // The prefix records which of the two was thrown. Several lookups raise the same message as an
  // error through one method and as a panic through another, so the message alone would not tell
  // them apart.
  try {
    f();
  } catch (const Panic& p) {
    return "panic: " + p.message();
  } catch (const Error& e) {
    return "error: " + e.message();
  }
  return "ok";
}

// Sizes 2, 3 and 5 differ from each other, so a lookup that lands on the wrong axis shows up as a
// wrong number.
const AxisSizeMap NCW{{L::N, 2}, {L::C, 3}, {L::W, 5}};

LoweredFilterShape lookup_filter() {
  // Just the axis map is filled in; the other fields keep their defaults, as the lookups here go
  // through the map.
  LoweredFilterShape f;
  f.axis_size_map = NCW;
  return f;
}

// One shape of every kind; three axes (N, then H or C, then C or W) where the
// kind has axes.
struct KindFixture {
  const char* name;
  TensorShape shape;
};
// The order is a contract: the expectation tables of the per-kind tests are matched to this list
// by index, so a kind inserted or moved here needs the same change in each table. The list is
// built anew on each call, so a test's writes do not reach another.
std::vector<KindFixture> kinds() {
  return {
      {"labeled", LabeledShape{NCW}},
      {"lowered activation", LoweredActivationShape{NCW, 1, 8}},
      {"lowered filter", lookup_filter()},
      {"lowered bias", LoweredBiasShape{NCW}},
      {"lowered table", LoweredTableShape{NCW}},
      {"unlabeled", UnlabeledShape{{2, 3, 5}}},
      {"dynamic", DynamicShape(DynamicShape::Determined{{2, 3, 5}})},
      {"projection",
       ProjectionShape{projection({{"N", 2, 15}}), projection({{"H", 3, 5}}), projection({{"C_2", 5, 1}}), 8}},
      {"buffer", BufferShape{tagged({{"N", 2}}), tagged({{"H", 3}}), tagged({{"C_2", 5}}), 8}},
      {"tagged", tagged({{"N", 2}, {"H", 3}, {"C_2", 5}})},
      {"strided", StridedShape{strided_axes({{"N", 2, 15}, {"C/i", 3, 5}, {"W", 5, 1}}), 4}},
      {"wrapped scalar", WrappedScalarShape{}},
      {"buffer strided",
       BufferStridedShape{projection({{"N", 2, 15}}), projection({{"H", 3, 5}}), projection({{"C_2", 5, 1}}), 8}},
  };
}

TEST(ShapeLookup, PositionalAccessPerKind) {
  struct Expect {
    std::uint64_t ndim;
    std::string index1;     // index(1), or its failure
    std::string size_mut3;  // size_mut(3), one past the last axis
  };
  // Rows follow the order of kinds(). Past the end, size_mut raises an error whose text depends on
  // the kind: shapes with an axis map name the index and the shape, the others give the bare
  // number. The dynamic shape refuses index, yet size_mut works on it and merely finds 3 out of
  // range.
  const std::vector<Expect> expected = {
      {3, "3", "error: Index#3 does not exist in [2x3x5] NxCxW."},
      {3, "3", "error: Index#3 does not exist in [2x3x5] NxCxW."},
      {3, "3", "error: Index#3 does not exist in [2x3x5] NxCxW."},
      {3, "3", "error: Index#3 does not exist in [2x3x5] NxCxW."},
      {3, "3", "error: Index#3 does not exist in [2x3x5] NxCxW."},
      {3, "3", "error: 3 out of range"},
      {3, "panic: DynamicShape does not support index", "error: 3 out of range"},
      {3, "3", "error: 3 out of range"},
      {3, "3", "error: 3 out of range"},
      {3, "3", "error: 3 out of range"},
      {3, "3", "error: 3 out of range"},
      {0, "panic: WrappedScalarShape does not support index", "error: cannot access wrapped scalar shape by index"},
      {3, "3", "error: 3 out of range"},
  };
  const auto fixtures = kinds();
  // Stops before the loop, which would otherwise read past the shorter list.
  ASSERT_EQ(fixtures.size(), expected.size());
  for (std::size_t k = 0; k < fixtures.size(); ++k) {
    SCOPED_TRACE(fixtures[k].name);
    // A copy, because the loop writes to it.
    TensorShape shape = fixtures[k].shape;
    EXPECT_EQ(shape.ndim(), expected[k].ndim);
    std::string index1;
    const std::string failure = failure_of([&] { index1 = std::to_string(shape.index(lookup_at(1))); });
    // The failure text takes the value's place, so a single comparison covers both outcomes.
    if (failure != "ok") index1 = failure;
    EXPECT_EQ(index1, expected[k].index1);
    EXPECT_EQ(failure_of([&] { shape.size_mut(lookup_at(3)); }), expected[k].size_mut3);
    // Kinds that refuse index cannot be read back through it, so the write checks are skipped for
    // them.
    if (expected[k].index1 != "3") continue;
    // Writes land on the axis they name and nowhere else.
    shape.index_mut(lookup_at(1)) = 7;
    shape.size_mut(lookup_at(2)) = 9;
    EXPECT_EQ(shape.index(lookup_at(0)), 2u);
    EXPECT_EQ(shape.index(lookup_at(1)), 7u);
    EXPECT_EQ(shape.index(lookup_at(2)), 9u);
    // The same position 3 that gave an error from size_mut is a panic from index and index_mut.
    EXPECT_PANIC(shape.index(lookup_at(3)), "index out of bounds: the len is 3 but the index is 3");
    EXPECT_PANIC(shape.index_mut(lookup_at(3)), "index out of bounds: the len is 3 but the index is 3");
  }
}

// Broken invariants of the caller: the stop names the caller's line.
TEST(ShapeLookup, IndexStopsAreReportedAtTheCaller) {
  TensorShape shape = UnlabeledShape{nd::Shape{2, 3}};
  const BufferShape buffer_shape{TaggedShape{}, TaggedShape{}, TaggedShape{}, 0};
  // The lambda and the __LINE__ passed with it have to stand on one source line, since the line
  // reported by the panic is compared with that number. This is why formatting is switched off
  // around the calls: wrapping one of them could separate the two.
  const auto expect_here = [](const std::function<void()>& f, std::uint_least32_t line) {
    try {
      f();
      // Without this, a call that returned normally would pass unnoticed.
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_EQ(p.where().line(), line);
      EXPECT_TRUE(std::string_view(p.where().file_name()).ends_with("shape_lookup_test.cpp")) << p.where().file_name();
    }
  };
  // clang-format off
  expect_here([&] { (void)shape.index(lookup_at(2)); }, __LINE__);
  expect_here([&] { (void)shape.index_mut(lookup_at(2)); }, __LINE__);
  expect_here([&] { (void)buffer_shape.axis(lookup_at(0)); }, __LINE__);
  // clang-format on
}

TEST(ShapeLookup, DynamicAndScalarMutableAccess) {
  TensorShape determined = DynamicShape(DynamicShape::Determined{{2, 3}});
  // A determined dynamic shape can be changed through size_mut, although index_mut panics on it.
  determined.size_mut(lookup_at(1)) = 4;
  EXPECT_EQ(determined, TensorShape(DynamicShape(DynamicShape::Determined{{2, 4}})));
  EXPECT_PANIC(determined.index_mut(lookup_at(0)), "DynamicShape does not support index_mut");
  // An undetermined shape knows its number of axes, 2, but no sizes: size_mut gives an error,
  // while sizes panics.
  TensorShape undetermined = DynamicShape(DynamicShape::Undetermined{2});
  EXPECT_EQ(undetermined.ndim(), 2u);
  EXPECT_ERROR_CHAIN(undetermined.size_mut(lookup_at(0)), "cannot access undetermined dynamic shape by index");
  EXPECT_PANIC(undetermined.sizes(), "Undetermined DynamicShape does not have sizes.");
  TensorShape scalar = WrappedScalarShape{};
  EXPECT_PANIC(scalar.index_mut(lookup_at(0)), "WrappedScalarShape does not support index_mut");
}

TEST(ShapeLookup, SizesRoundOnlyTheLoweredLastAxis) {
  // The lowered activation stores W = 5 and rounds it to 8 in `sizes`, while
  // the lookups give the stored 5.
  const TensorShape lowered = LoweredActivationShape{NCW, 1, 8};
  EXPECT_EQ(lowered.sizes(), nd::Shape({2, 3, 8}));
  EXPECT_EQ(lowered.index(lookup_at(2)), 5u);
  EXPECT_EQ(lowered.size_at(lookup_at(2)), 5u);
  EXPECT_EQ(lowered.axis_size(L::W), 5u);
  // Past the end, size_at panics and lists the labels of the map by their full names.
  EXPECT_PANIC(lowered.size_at(lookup_at(3)), "{Batch, Channel, Width} cannot access index 3.");
  // The tail alignment of a buffer shape does not enter its sizes: C stays 5 and is not rounded to
  // 8. The empty in-slice part adds no axis.
  const TensorShape buffer = BufferShape{tagged({{"N", 2}}), {}, tagged({{"C", 5}}), 8};
  EXPECT_EQ(buffer.sizes(), nd::Shape({2, 5}));
  EXPECT_EQ(TensorShape(WrappedScalarShape{}).sizes(), nd::Shape());
  EXPECT_PANIC(TensorShape(BufferStridedShape{}).sizes(), "not implemented");
}

TEST(ShapeLookup, LabelLookupsPerKind) {
  // axis_map, axis_index(C) and axis_size(C) of each kind.
  struct Expect {
    std::string axis_map;
    std::string axis_index_c;
    std::string axis_size_c;
  };
  // One message, two forms: axis_map and axis_index raise it as an error, axis_size and
  // index_by_label as a panic.
  const std::string refused = "error: AxisSizeMap cannot be retreived";
  const std::string refused_panic = "panic: AxisSizeMap cannot be retreived";
  const Expect map_kind{"[N,C,W]", "1", "3"};
  const Expect no_labels{refused, refused, refused_panic};
  // Rows follow the order of kinds(). The five kinds built on an axis map behave alike; of the
  // rest, the strided shape alone answers, by reading labels out of its tags.
  const std::vector<Expect> expected = {
      map_kind,
      map_kind,
      map_kind,
      map_kind,
      map_kind,
      no_labels,
      no_labels,
      no_labels,
      no_labels,
      no_labels,
      // "C/i" reads as C for the lookups through labels, but axis_size only
      // matches a plain "C" tag.
      {"[N,C,W]", "1",
       "error: Channel does not exist in [N=(size: 2, stride: 15), C/i=(size: 3, stride: 5), W=(size: 5, stride: "
       "1)]\noffset: 4."},
      no_labels,
      no_labels};
  const auto fixtures = kinds();
  ASSERT_EQ(fixtures.size(), expected.size());
  for (std::size_t k = 0; k < fixtures.size(); ++k) {
    SCOPED_TRACE(fixtures[k].name);
    const TensorShape& shape = fixtures[k].shape;
    std::string text;
    std::string failure = failure_of([&] { text = display(shape.axis_map()); });
    EXPECT_EQ(failure == "ok" ? text : failure, expected[k].axis_map);
    failure = failure_of([&] { text = std::to_string(shape.axis_index(L::C).to_usize()); });
    EXPECT_EQ(failure == "ok" ? text : failure, expected[k].axis_index_c);
    failure = failure_of([&] { text = std::to_string(shape.axis_size(L::C)); });
    EXPECT_EQ(failure == "ok" ? text : failure, expected[k].axis_size_c);
    // True for the strided shape as well, so index_by_label gives 3 there even though axis_size
    // fails on its "C/i" tag.
    const bool has_map = expected[k].axis_map == "[N,C,W]";
    failure = failure_of([&] { text = std::to_string(shape.index_by_label(L::C)); });
    EXPECT_EQ(failure == "ok" ? text : failure, has_map ? "3" : refused_panic);
    // What index_by_label finds, without its stop.
    const std::uint64_t* found = shape.find_by_label(L::C);
    EXPECT_EQ(found ? std::to_string(*found) : "none", has_map ? "3" : "none");
  }
}

TEST(ShapeLookup, AbsentLabels) {
  TensorShape labeled = LabeledShape{NCW};
  // The reading lookups quote the whole shape in their message, the mutable one names just the
  // label.
  EXPECT_ERROR_CHAIN(labeled.axis_size(L::H), "Height does not exist in [2x3x5] NxCxW.");
  EXPECT_ERROR_CHAIN(labeled.axis_size_mut(L::H), "Height does not exist.");
  EXPECT_ERROR_CHAIN(labeled.axis_index(L::H), "Height does not exist in [2x3x5] NxCxW.");
  // The same absence is a panic from index_by_label and a null pointer from find_by_label, which
  // suits callers that expect a label may be missing.
  EXPECT_PANIC(labeled.index_by_label(L::H), "there is no `H` in [2x3x5] NxCxW");
  EXPECT_EQ(labeled.find_by_label(L::H), nullptr);
  labeled.axis_size_mut(L::C) = 6;
  EXPECT_EQ(labeled.axis_size_map(), AxisSizeMap({{L::N, 2}, {L::C, 6}, {L::W, 5}}));
  EXPECT_PANIC(TensorShape(UnlabeledShape{{2}}).axis_size_map(), "AxisSizeMap cannot be retreived");
}

TEST(ShapeLookup, StridedLabelsFromTags) {
  // "H/i" reads as H through the tag text, a plain label lookup misses it.
  TensorShape shape = StridedShape{strided_axes({{"H/i", 3, 2}, {"W", 2, 1}}), 0};
  EXPECT_EQ(shape.index_by_label(L::H), 3u);
  EXPECT_EQ(shape.axis_index(L::H), lookup_at(0));
  EXPECT_EQ(shape.axis_index_by_tag(tag("W")), lookup_at(1));
  // Writing by label needs a plain "H" tag, so "H/i" is not found here although the reads above
  // accept it. W is plain and can be written.
  EXPECT_ERROR_CHAIN(shape.axis_size_mut(L::H), "Height does not exist.");
  shape.axis_size_mut(L::W) = 4;
  EXPECT_EQ(shape.index(lookup_at(1)), 4u);

  // A repeated label keeps its first position; an untagged axis is no label,
  // which is fatal wherever the whole label map is read.
  const TensorShape repeated = StridedShape{strided_axes({{"H", 2, 3}, {"H/i", 3, 1}}), 0};
  EXPECT_EQ(repeated.axis_map(), AxisMap({L::H}));
  const TensorShape untagged = StridedShape{strided_axes({{"H", 2, 3}, {"None", 3, 1}}), 0};
  EXPECT_PANIC(untagged.axis_map(), "Invalid axis string: ");
  // Looking for H succeeds with its size 2 in spite of the untagged axis, but size_of_tag, even
  // for the same H, panics on it.
  EXPECT_EQ(untagged.index_by_label(L::H), 2u);
  EXPECT_PANIC(untagged.size_of_tag(tag("H")), "Invalid axis string: ");
  // "W/o" does not read as a label: axis_index_by_tag turns that into an error and size_of_tag
  // into an empty result.
  EXPECT_ERROR_CHAIN(shape.axis_index_by_tag(tag("W/o")), "Invalid axis string: W/o");
  EXPECT_EQ(shape.size_of_tag(tag("W/o")), std::nullopt);
}

TEST(ShapeLookup, TagLookupsPerKind) {
  // axis_index_by_tag of "C_2" (a stride tag), then of "C". Kinds with labels
  // read the tag's text, so the stride does not matter to them.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"1", "1"},
      {"1", "1"},
      {"1", "1"},
      {"1", "1"},
      {"1", "1"},
      {"error: indexing by tag not allowed for [2, 3, 5]", "error: indexing by tag not allowed for [2, 3, 5]"},
      {"error: indexing by tag not allowed for [2, 3, 5]", "error: indexing by tag not allowed for [2, 3, 5]"},
      {"2", "error: C does not exist in "},
      {"2", "error: C does not exist in "},
      {"2", "error: C does not exist in "},
      {"1", "1"},
      {"error: indexing by tag not allowed for WrappedScalarShape",
       "error: indexing by tag not allowed for WrappedScalarShape"},
      {"2", "error: C does not exist in "},
  };
  const auto fixtures = kinds();
  ASSERT_EQ(fixtures.size(), expected.size());
  for (std::size_t k = 0; k < fixtures.size(); ++k) {
    SCOPED_TRACE(fixtures[k].name);
    const TensorShape& shape = fixtures[k].shape;
    for (const auto& [text, want] : {std::pair{"C_2", expected[k].first}, std::pair{"C", expected[k].second}}) {
      SCOPED_TRACE(text);
      std::string got;
      const std::string failure =
          failure_of([&] { got = std::to_string(shape.axis_index_by_tag(tag(text)).to_usize()); });
      if (failure == "ok") {
        EXPECT_EQ(got, want);
        // Both lookups by tag have to agree: the size found directly equals the size at the
        // position found.
        EXPECT_EQ(shape.size_of_tag(tag(text)), shape.size_at(lookup_at(std::stoull(got))));
      } else {
        // The shape's text ends the message; only its start is fixed here.
        EXPECT_EQ(failure.substr(0, want.size()), want);
        // Where axis_index_by_tag raises an error, size_of_tag answers with an empty optional
        // instead of throwing.
        if (failure.starts_with("error")) {
          EXPECT_EQ(shape.size_of_tag(tag(text)), std::nullopt);
        }
      }
    }
  }
  // The full message names the tag and the shape.
  EXPECT_ERROR_CHAIN(TensorShape(tagged({{"N", 2}})).axis_index_by_tag(tag("N_1")), "N_1 does not exist in [N=2]");
}

TEST(ShapeLookup, AxisTags) {
  // Tags are listed across the partitioning, in-slice and tail parts in that order. The pointers
  // from axis_tags_mut refer to the shape's own tags, so replacing entry 1 turns H into W for
  // later lookups.
  TensorShape buffer = BufferShape{tagged({{"N", 2}}), tagged({{"H", 3}}), tagged({{"C", 5}}), 8};
  std::vector<std::string> texts;
  for (const AxisTag* t : buffer.axis_tags()) texts.push_back(display(*t));
  EXPECT_EQ(texts, (std::vector<std::string>{"N", "H", "C"}));
  *buffer.axis_tags_mut()[1] = tag("W");
  EXPECT_EQ(buffer.axis_index_by_tag(tag("W")), lookup_at(1));
  for (const TensorShape& refused : {TensorShape(LabeledShape{NCW}), TensorShape(BufferStridedShape{})})
    EXPECT_EQ(failure_of([&] { refused.axis_tags(); }).substr(0, 6), "panic:");
}

// The fixture's set-up asserts 64 slices first, so a different configuration fails there and not
// as a puzzling mismatch in the table.
class SliceOutermostAxis : public shape_fixtures::DefaultConfigTest {};

TEST_F(SliceOutermostAxis, FirstPrefixWithTheSliceCount) {
  // The default configuration has 64 slices.
  const std::vector<std::pair<nd::Shape, std::string>> cases = {
      {{8, 8, 7}, "2"},
      {{64, 9}, "1"},
      {{4, 16, 1, 3}, "2"},
      {{64}, "error"},
      {{}, "error"},
      {{1, 64}, "error"},  // the product of all axes is never compared

      {{1ull << 32, 1ull << 32, 1, 64}, "error"},  // the product leaves 64 bits
  };
  for (const auto& [sizes, want] : cases) {
    SCOPED_TRACE(fmt::format("{}", sizes));
    const TensorShape shape = UnlabeledShape{sizes};
    const std::string failure = failure_of([&] { shape.slice_outermost_axis(); });
    if (want == "error")
      EXPECT_EQ(failure, fmt::format("error: cannot find slice_outermost_axis in {}", display(shape)));
    else
      EXPECT_EQ(std::to_string(shape.slice_outermost_axis().to_usize()), want);
  }
  // The lowered activation returns the position it stores, 2, without looking for a product: its
  // leading sizes 2 and 3 never reach 64.
  EXPECT_EQ(TensorShape(LoweredActivationShape{NCW, 2, 8}).slice_outermost_axis(), lookup_at(2));
  // The dynamic shape fails with a panic from index, not with the error used when no prefix fits.
  EXPECT_PANIC(TensorShape(DynamicShape(DynamicShape::Determined{{64}})).slice_outermost_axis(),
               "DynamicShape does not support index");
  // N alone supplies the 64 slices, so the slice begins at H, position 1.
  const TensorShape projection_shape = ProjectionShape{projection({{"N", 64, 3}}), projection({{"H", 3, 1}}), {}, 8};
  EXPECT_EQ(projection_shape.slice_outermost_axis(), lookup_at(1));
}

}  // namespace
}  // namespace halcyte
