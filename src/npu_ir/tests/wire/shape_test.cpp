// The thirteen shape kinds on the wire. Bytes are written out by hand: the
// projected kinds carry their axes as size, stride, tag and the strided kind
// as tag, size, stride, which a reader and writer sharing one slip would hide.

#include <gtest/gtest.h>

#include "npu_ir/tests/records/bytes.hpp"
#include "npu_ir/wire_common.hpp"

namespace halcyte {
namespace {

using namespace halcyte::testing;

const Bytes NONE_TAG = u32le(0);
Bytes label_tag(std::string_view text) {
  Bytes out = cat({u32le(1), u64le(text.size())});
  out.insert(out.end(), text.begin(), text.end());
  return out;
}
Bytes i64le(std::int64_t v) { return u64le(static_cast<std::uint64_t>(v)); }

AxisTag tag(std::string_view text) { return AxisTag::make_label(AxisTagLabel(std::string(text))); }

// A two-entry N, C map: 8 + 2 * 12 bytes.
const Bytes NC_MAP = cat({u64le(2), u32le(3), u64le(1), u32le(2), u64le(16)});
const AxisSizeMap NC{{AxisLabel::N, 1}, {AxisLabel::C, 16}};

Projection one_axis_projection(std::uint64_t size, std::int64_t stride, std::int64_t offset) {
  Projection p;
  p.axes.push_back({AxisTag(), size, stride});
  p.offset = offset;
  return p;
}

TEST(WireShapes, EveryKindFromHandWrittenBytes) {
  LoweredFilterShape filter;
  filter.axis_size_map = NC;
  filter.filter_layout = FilterLayout::ChannelPartitioned;
  filter.reg_slices = 1;
  filter.reg_slice_out_slices = 2;
  filter.reg_slice_out_slice_batch = 3;
  filter.dpe_slice_original_batch = 4;
  filter.dpe_slice_channel_outer = 5;
  filter.dpe_slice_channel_inner = 6;
  filter.dpe_slice_height = 7;
  filter.dpe_slice_width = 8;
  filter.width_dilation = 9;
  filter.original_groups = 10;
  filter.original_groups_join = 11;
  filter.original_groups_fork = 12;
  filter.hw_broadcasted = true;
  filter.batch_last = true;
  filter.last_dim_packer_inner_size = 13;
  filter.reg_slice_out_slice_diag_broadcasted = 14;
  Bytes filter_bytes = cat({u32le(2), NC_MAP, u32le(1)});
  for (std::uint64_t v = 1; v <= 12; ++v) filter_bytes = cat({filter_bytes, u64le(v)});
  filter_bytes = cat({filter_bytes, {1, 0, 1, 0}, u64le(13), u64le(14)});

  ProjectionShape projection{one_axis_projection(2, 8, 0), one_axis_projection(3, -1, 5), Projection{}, 64};
  const Bytes projection_parts = cat({u64le(1), u64le(2), i64le(8), NONE_TAG, i64le(0),   //
                                      u64le(1), u64le(3), i64le(-1), NONE_TAG, i64le(5),  //
                                      u64le(0), i64le(0), u64le(64)});
  BufferStridedShape buffer_strided{projection.partitioning_shape, projection.in_slice_shape, projection.tail_shape,
                                    64};

  StridedShape strided;
  strided.axes.push_back({tag("H"), 2, 8});
  strided.offset = 7;

  BufferShape buffer;
  buffer.in_slice_shape = TaggedShape{AxisTagSize{tag("C"), 4}};
  buffer.tail_shape_alignment = 32;

  struct Case {
    const char* label;
    TensorShape shape;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"labeled", LabeledShape{NC, false, true}, cat({u32le(0), NC_MAP, {0, 1}})},
      {"lowered activation", LoweredActivationShape{NC, 1, 32}, cat({u32le(1), NC_MAP, u64le(1), u64le(32)})},
      {"lowered filter: 20 fields, the last a u64", filter, filter_bytes},
      {"lowered bias", LoweredBiasShape{NC, 7, 2, 8, true}, cat({u32le(3), NC_MAP, u64le(7), u64le(2), u64le(8), {1}})},
      {"lowered table", LoweredTableShape{NC}, cat({u32le(4), NC_MAP})},
      {"unlabeled", UnlabeledShape{{2, 3}}, cat({u32le(5), u64le(2), u64le(2), u64le(3)})},
      {"undetermined: the axis count", DynamicShape(DynamicShape::Undetermined{3}),
       cat({u32le(6), u32le(0), u64le(3)})},
      {"determined: the sizes", DynamicShape(DynamicShape::Determined{{4, 5}}),
       cat({u32le(6), u32le(1), u64le(2), u64le(4), u64le(5)})},
      {"projection: size, stride, tag", projection, cat({u32le(7), projection_parts})},
      {"buffer", buffer, cat({u32le(8), u64le(0), u64le(1), label_tag("C"), u64le(4), u64le(0), u64le(32)})},
      {"tagged", TaggedShape{AxisTagSize{tag("W"), 9}}, cat({u32le(9), u64le(1), label_tag("W"), u64le(9)})},
      {"strided: tag, size, stride", strided, cat({u32le(10), u64le(1), label_tag("H"), u64le(2), i64le(8), u64le(7)})},
      {"wrapped scalar: the index alone", WrappedScalarShape{}, u32le(11)},
      {"buffer strided", buffer_strided, cat({u32le(12), projection_parts})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(encode_payload(c.shape), c.bytes);
    EXPECT_EQ(decode_exact<TensorShape>(c.bytes), c.shape);
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      try {
        (void)decode_payload<TensorShape>(Bytes(c.bytes.begin(), c.bytes.begin() + n));
        ADD_FAILURE() << "cut at " << n << " decoded";
      } catch (const DecodeError& e) {
        EXPECT_EQ(e.kind(), DecodeError::Kind::Io) << "cut at " << n << ": " << e.message();
      }
    }
  }
}

TEST(WireShapes, RepeatedLabelKeepsItsFirstPlace) {
  const Bytes bytes = cat({u32le(0), u64le(3), u32le(0), u64le(4), u32le(1), u64le(5), u32le(0), u64le(6), {0, 0}});
  const auto shape = decode_payload<TensorShape>(bytes);
  const AxisSizeMap expected{{AxisLabel::W, 6}, {AxisLabel::H, 5}};
  EXPECT_EQ(shape.as_labeled().axis_size_map, expected);
}

TEST(WireShapes, AllOnesStrideIsMinusOne) {
  const Bytes bytes = cat({u64le(1), NONE_TAG, u64le(2), Bytes(8, 0xFF), u64le(0)});
  const auto shape = decode_exact<StridedShape>(bytes);
  ASSERT_EQ(shape.axes.size(), 1u);
  EXPECT_EQ(shape.axes[0].stride, -1);
}

TEST(WireShapes, Failures) {
  auto variant = [](int index, int count) {
    return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count);
  };
  expect_failures({
      {"kind 13", decode_error<TensorShape>, u32le(13), variant(13, 13)},
      {"dynamic 2", decode_error<TensorShape>, cat({u32le(6), u32le(2)}), variant(2, 2)},
      {"filter layout 2", decode_error<TensorShape>, cat({u32le(2), u64le(0), u32le(2)}), variant(2, 2)},
      {"axis label 10", decode_error<TensorShape>, cat({u32le(4), u64le(1), u32le(10), u64le(1)}), variant(10, 10)},
      {"axis tag 3", decode_error<TensorShape>, cat({u32le(10), u64le(1), u32le(3)}), variant(3, 3)},
      {"labeled flag 2", decode_error<TensorShape>, cat({u32le(0), u64le(0), {2, 0}}),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"size list longer than the input", decode_error<TensorShape>, cat({u32le(5), u64le(~0ull), u64le(1)}),
       "io error: unexpected end of file"},
      {"size map longer than the input", decode_error<TensorShape>, cat({u32le(4), u64le(~0ull), u32le(0), u64le(1)}),
       "io error: unexpected end of file"},
  });
}

TEST(WireShapes, ProjectionShapeTravelsBareInTheVoidCommand) {
  ProjectionShape shape{one_axis_projection(4, 1, 0), Projection{}, Projection{}, 16};
  const Bytes bytes = encode_payload(shape);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), u64le(1));  // no kind index in front
  EXPECT_EQ(decode_exact<ProjectionShape>(bytes), shape);
}

}  // namespace
}  // namespace halcyte
