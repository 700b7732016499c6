/*
 * Checks how a vector register file indexer turns a projection into a read: extended_projection
 * adds tile and broadcast axes, output_shape and vrf_address derive the result shape and the start
 * address, and calculate gathers the values. The indexer helper supplies a source of 64 floats a
 * slice, so a test states just the projection, tiles, mode and unit it needs.
 */
#include "tu_model/ostraval/vrf_sequencer.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

VectorRegisterFileIndexer indexer(Projection p, std::vector<TileAxisSize> tiles = {},
                                  ReadMode mode = ReadMode::ContiguousRead, OstravalAlu unit = OstravalAlu::FxpAdd) {
  VectorRegisterFileIndexer v;
  v.sequencer.source_shape = BufferShape{all_slices(), TaggedShape{}, TaggedShape{{label("T"), 64}}, 8};
  v.sequencer.element_type = ElementKind::Float32;
  v.sequencer.projection = std::move(p);
  v.read_mode = mode;
  v.indexer_module = unit;
  v.tile_axis_size = std::move(tiles);
  return v;
}

TEST(VrfIndexer, ExtendedProjection) {
  const std::uint64_t w = global_config().ve_max_access_width;
  // A tile pair names an axis of the original projection and a repeat count, and the new axis goes
  // directly outside the named one. The result is tile 3, A, tile 5, B; earlier insertions do not
  // shift the index 1 of the second pair.
  const Projection p =
      extended_projection(indexer(projection({axis(label("A"), 2, 8), axis(label("B"), 8, 1)}), {{0, 3}, {1, 5}}));
  ASSERT_EQ(p.axes.size(), 4u);
  EXPECT_EQ(p.axes[0].tag, label("tile_axis"));
  EXPECT_EQ(p.axes[0].size, 3u);
  EXPECT_EQ(p.axes[2].tag, label("tile_axis"));
  EXPECT_EQ(p.axes[2].size, 5u);
  // Stride 0 makes the tile axis read the same elements again at each step.
  EXPECT_EQ(p.axes[2].stride, 0);
  struct Case {
    OstravalAlu unit;
    std::uint64_t size;
  };
  // A broadcast read adds an innermost axis whose size depends on the unit: half the access width
  // for FpMul0, the full width for FxpAdd.
  for (const Case c : {Case{OstravalAlu::FpMul0, w / 2}, Case{OstravalAlu::FxpAdd, w}}) {
    const Projection b =
        extended_projection(indexer(projection({axis(label("B"), 8, 1)}), {}, ReadMode::BroadcastRead, c.unit));
    EXPECT_EQ(b.axes.back().tag, label("broadcast_read"));
    EXPECT_EQ(b.axes.back().size, c.size);
  }
}

TEST(VrfIndexer, OutputShapeAndAddress) {
  TU_SKIP_UNLESS_OSTRAVAL();
  EXPECT_EQ(error_text([] {
              output_shape(indexer(projection({axis(3, 5), axis(5, 1)})));
            }),
            "invalid output tail shape");
  const BufferShape shape = output_shape(indexer(projection({axis(label("A"), 2, 16), axis(label("B"), 16, 1)})));
  EXPECT_EQ(shape.in_slice_shape, (TaggedShape{{label("A"), 2}}));
  EXPECT_EQ(shape.tail_shape, (TaggedShape{{label("B"), 16}}));
  // The offset counts elements and the address counts bytes: 100 floats of 4 bytes give 400. The
  // limit applies to the element offset, so 65536 is the first value refused.
  EXPECT_EQ(vrf_address(indexer(projection({axis(8, 1)}, 100))), 400u);
  EXPECT_EQ(panic_text([] { vrf_address(indexer(projection({axis(8, 1)}, 65536))); }),
            "assertion failed: projection offset fits in 16 bits");
}

TEST(VrfIndexer, CalculateRepeatsTiles) {
  TU_SKIP_UNLESS_OSTRAVAL();
  // Per slice 64 floats; the operand reads rows 0 and 1 of 8, each twice.
  const VectorRegisterFileIndexer v =
      indexer(projection({axis(label("A"), 2, 8), axis(label("B"), 8, 1)}, 5), {{0, 2}});
  const std::uint64_t slices = global_config().num_slices;
  std::vector<float> region(slices * 64);
  for (std::size_t i = 0; i < region.size(); ++i) region[i] = static_cast<float>(i);
  // The projection's offset 5 leaves the values alone: they are read from the start of the slice's
  // region, as the expected index below shows.
  const Tensor out = calculate(v, Buffer::from_vec(region));
  const auto values = out.buffer.as_slice<float>();
  // A slice yields 2 tiles * 2 rows * 8 floats = 32 values.
  ASSERT_EQ(values.size(), slices * 32);
  for (std::uint64_t s = 0; s < slices; s += 7)
    for (std::uint64_t t = 0; t < 2; ++t)
      for (std::uint64_t a = 0; a < 2; ++a)
        for (std::uint64_t b = 0; b < 8; ++b)
          ASSERT_EQ(values[s * 32 + t * 16 + a * 8 + b], region[s * 64 + a * 8 + b]);
}

}  // namespace
}  // namespace halcyte
