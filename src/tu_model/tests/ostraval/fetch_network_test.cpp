/*
 * Checks how a fetch network rewrites its input shape and then moves bytes to match. The first
 * test pins output_projection against a table of broadcast kinds, then the errors for records it
 * cannot take. The second runs calculate on random input and compares it with gather_reference,
 * which walks that same projection one element at a time, so its verdict rests on the first test's
 * table. The remaining tests cover packed 4-bit elements, input that is too short, output that is
 * too large, and calculate_rows, which returns a window of each partition.
 */
#include "tu_model/ostraval/fetch_network.hpp"

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "npu_ir_common/quantization.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

// "A=2" per axis, "-" for an untagged axis; broadcast axes carry stride 0.
std::string axes_text(const StridedAxes& axes) {
  // An empty axis list gives an empty string. A tagged axis A of size 2 followed by an untagged
  // one of size 3 with stride 0 gives "A=2 -=3'", so other strides do not show in the text.
  std::string out;
  for (const auto& a : axes) {
    if (!out.empty()) out += ' ';
    out += a.tag.is_none() ? std::string("-") : std::string(a.tag.label_str());
    out += fmt::format("={}", a.size);
    if (a.stride == 0) out += "'";
  }
  return out;
}

// The tail and element type are fixed, so cases differ in their outer axes and kind. The tail
// holds 8 one-byte elements and the flit 16 bytes, so a dense output tail is padded to twice its
// length unless the caller lowers flit_size.
FetchNetwork network(TaggedShape partition, TaggedShape in_slice, BroadcastKind kind) {
  FetchNetwork n;
  n.input_shape = BufferShape{std::move(partition), std::move(in_slice), TaggedShape{{label("T"), 8}}, 8};
  n.element_type = ElementType::new_i8(0, 1.0);
  n.broadcast_kind = std::move(kind);
  n.flit_size = 16;
  return n;
}

// A broadcast axis appears twice in the expected text: its place among the partitions becomes an
// untagged axis of stride 0, and the tagged axis itself moves into the slice, where each partition
// then holds the data of the whole axis.
TEST(FetchNetwork, OutputProjectionByBroadcastKind) {
  const TaggedShape abcd{{label("A"), 2}, {label("B"), 3}, {label("C"), 4}, {label("D"), 5}};
  const TaggedShape abc{{label("A"), 2}, {label("B"), 3}, {label("C"), 4}};
  const TaggedShape xyz{{label("X"), 6}, {label("Y"), 3}, {label("Z"), 7}};
  const TaggedShape b_unit{{label("A"), 2}, {label("B"), 1}, {label("C"), 4}};
  struct Case {
    const char* name;
    FetchNetwork record;
    std::string partition;
    std::string in_slice;
  };
  using BK = BroadcastKind;
  // The counts select axes by position. OuterBroadcast{1} takes A from the front, and a count of 5
  // on four axes takes them all, whereas InnerBroadcast{5} changes nothing. Transpose{1, 2} moves
  // the last axis, D, ahead of the two before it, and a first count of 0 moves nothing. The custom
  // form turns B=3 into 4 partition places but still puts B=3 in the slice. InterTranspose swaps
  // B=3 with the in-slice axis of equal size, Y=3; a B of size 1 just leaves the partitions.
  const Case cases[] = {
      {"direct", network(abcd, xyz, BK::Direct{}), "A=2 B=3 C=4 D=5", "X=6 Y=3 Z=7"},
      {"inner, all", network(abcd, xyz, BK::InnerBroadcast{4}), "-=2' -=3' -=4' -=5'", "X=6 Y=3 Z=7 A=2 B=3 C=4 D=5"},
      {"inner, too many", network(abcd, xyz, BK::InnerBroadcast{5}), "A=2 B=3 C=4 D=5", "X=6 Y=3 Z=7"},
      {"outer, too many", network(abcd, xyz, BK::OuterBroadcast{5}), "-=2' -=3' -=4' -=5'",
       "X=6 Y=3 Z=7 A=2 B=3 C=4 D=5"},
      {"outer, one", network(abcd, xyz, BK::OuterBroadcast{1}), "-=2' B=3 C=4 D=5", "X=6 Y=3 Z=7 A=2"},
      {"transpose 1, 2", network(abcd, xyz, BK::Transpose{1, 2}), "A=2 D=5 B=3 C=4", "X=6 Y=3 Z=7"},
      {"transpose 0, 2", network(abcd, xyz, BK::Transpose{0, 2}), "A=2 B=3 C=4 D=5", "X=6 Y=3 Z=7"},
      {"dim0", network(abc, xyz, BK::Dim0Broadcast{1, 1, 1}), "A=2 -=3' -=4'", "X=6 Y=3 B=3 Z=7 C=4"},
      {"dim1", network(abc, xyz, BK::Dim1Broadcast{1, 1}), "A=2 -=3' C=4", "X=6 Y=3 Z=7 B=3"},
      {"custom dim1 rounds up", network(abc, xyz, BK::CustomDim1Broadcast{1, 1}), "A=2 -=4' C=4", "X=6 Y=3 Z=7 B=3"},
      {"inter transpose", network(abc, xyz, BK::InterTranspose{1, 1, 1}), "A=2 Y=3 C=4", "X=6 Z=7 B=3"},
      {"inter transpose, unit dim1", network(b_unit, xyz, BK::InterTranspose{1, 1, 1}), "A=2 C=4", "X=6 Y=3 Z=7 B=1"},
      {"transposed dim1", network(abcd, xyz, BK::TransposedDim1Broadcast{1}), "-=5' A=2 B=3 C=4", "X=6 Y=3 Z=7 D=5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProjectionShape p = output_projection(c.record);
    EXPECT_EQ(axes_text(p.partitioning_shape.axes), c.partition);
    EXPECT_EQ(axes_text(p.in_slice_shape.axes), c.in_slice);
    EXPECT_EQ(axes_text(p.tail_shape.axes), "T=8");
    // The flit of 16 bytes holds 16 one-byte elements, so the alignment rises from the input's 8
    // to 16 while the tail axes stay as they were.
    EXPECT_EQ(p.tail_shape_alignment, 16u);
  }
  // Copies keep the input strides: A's stride in the dense input layout.
  const ProjectionShape inner = output_projection(network(abcd, xyz, BK::InnerBroadcast{4}));
  // The direct projection leaves each axis in place, so its first partition axis gives A's input
  // stride. In the broadcast result A sits at in-slice index 3, after X, Y and Z. The text
  // comparison above cannot see a wrong non-zero stride, hence this check.
  const ProjectionShape direct = output_projection(network(abcd, xyz, BK::Direct{}));
  EXPECT_EQ(inner.in_slice_shape.axes[3].stride, direct.partitioning_shape.axes[0].stride);

  // Axis counts and sizes the record gives that the rewrite cannot take are
  // errors, not stops.
  const TaggedShape b5{{label("A"), 2}, {label("B"), 5}, {label("C"), 4}};
  FetchNetwork no_flit = network(abcd, xyz, BK::Direct{});
  no_flit.flit_size = 0;
  // An f32 element takes 4 bytes, so 6 bytes would end in the middle of the second one.
  FetchNetwork odd_flit = network(abcd, xyz, BK::Direct{});
  odd_flit.element_type = ElementKind::Float32;
  odd_flit.flit_size = 6;
  FetchNetwork unaligned = network(abcd, xyz, BK::Direct{});
  unaligned.input_shape = BufferShape{abcd, xyz, TaggedShape{{label("T"), 8}}, 0};
  struct Refusal {
    const char* name;
    FetchNetwork record;
    std::string text;
  };
  // The texts are compared in full, including the indexes: Transpose{3, 2} on four axes reports 3
  // + 2 = 5. The InterTranspose record has B=5, and none of the in-slice sizes 6, 3 and 7 gives it
  // a partner to swap with.
  const Refusal refusals[] = {
      {"transposed dim1 past the axes", network(abcd, xyz, BK::TransposedDim1Broadcast{5}),
       "assertion failed: k <= self.len()"},
      {"transpose past the axes", network(abcd, xyz, BK::Transpose{3, 2}),
       "range start index 5 out of range for slice of length 4"},
      {"dim0 chunk past the in-slice axes", network(abc, xyz, BK::Dim0Broadcast{1, 1, 4}),
       "range end index 4 out of range for slice of length 3"},
      {"inter transpose without a matching run", network(b5, xyz, BK::InterTranspose{1, 1, 1}),
       std::string(UNWRAP_NONE)},
      {"a flit of 0 bytes", no_flit,
       "a flit of 0 bytes is no whole number of " + display(no_flit.element_type) + " elements"},
      {"a flit of 6 bytes of f32", odd_flit, "a flit of 6 bytes is no whole number of f32 elements"},
      {"an input tail alignment of 0", unaligned, "the fetch network's input shape has a tail alignment of 0"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(error_text([&] { output_projection(r.record); }), r.text);
  }
}

// Output element at each logical index = input element at the projection's
// strides; the output laid out densely with power-of-two partitions and the
// tail padded to the projection's alignment.
std::vector<std::uint8_t> gather_reference(const FetchNetwork& n, std::span<const std::uint8_t> in, std::uint64_t w) {
  // The three groups are joined outermost first: partitions, slice, tail. Each axis keeps its
  // input stride for reading and gets an output stride of its own below.
  const ProjectionShape p = output_projection(n);
  std::vector<AxisTagSizeStride> axes;
  std::vector<std::uint64_t> out_strides;
  for (const auto& a : p.partitioning_shape.axes) axes.push_back(a);
  for (const auto& a : p.in_slice_shape.axes) axes.push_back(a);
  for (const auto& a : p.tail_shape.axes) axes.push_back(a);
  std::uint64_t tail = 1;
  for (const auto& a : p.tail_shape.axes) tail *= a.size;
  // Rounds the tail up to a whole number of alignment units: 5 elements at alignment 8 take 8
  // places.
  const std::uint64_t aligned = (tail + p.tail_shape_alignment - 1) / p.tail_shape_alignment * p.tail_shape_alignment;
  out_strides.assign(axes.size(), 0);
  std::uint64_t s = 1;
  const std::uint64_t n_part = p.partitioning_shape.axes.size();
  const std::uint64_t n_tail = p.tail_shape.axes.size();
  // Strides are built from the innermost axis outwards, so s is the size in elements of all that
  // lies inside axis k.
  for (std::size_t k = axes.size(); k-- > 0;) {
    out_strides[k] = s;
    std::uint64_t size = axes[k].size;
    // Partition counts occupy a power of two in the output, so an axis of 3 takes the room of 4.
    // Only the layout grows; the walk below still visits 3 indexes.
    if (k < n_part) size = next_power_of_two(size);
    s *= size;
    // On reaching the outermost tail axis, s equals the bare tail volume and is replaced by the
    // padded one, for example 5 by 8. This needs at least one tail axis, since k never equals
    // axes.size().
    if (k == axes.size() - n_tail) s = s / tail * aligned;
  }
  // Places that no index reaches stay zero, so the comparison also demands zero padding from
  // calculate.
  std::vector<std::uint8_t> out(s * w, 0);
  std::vector<std::uint64_t> idx(axes.size(), 0);
  while (true) {
    std::uint64_t src = 0;
    std::uint64_t dst = 0;
    for (std::size_t k = 0; k < axes.size(); ++k) {
      // A broadcast axis has stride 0 and adds nothing to src, so its copies read the same input
      // element while dst moves on.
      src += idx[k] * static_cast<std::uint64_t>(axes[k].stride);
      dst += idx[k] * out_strides[k];
    }
    for (std::uint64_t b = 0; b < w; ++b) out[dst * w + b] = in[src * w + b];
    // Steps the indexes like an odometer, last axis fastest. When the outermost axis rolls over
    // too, k wraps below zero to the largest size_t, which ends the walk. Axis sizes must be at
    // least 1.
    std::size_t k = axes.size();
    while (k-- > 0 && ++idx[k] == axes[k].size) idx[k] = 0;
    if (k == static_cast<std::size_t>(-1)) break;
  }
  return out;
}

TEST(FetchNetwork, CalculateMatchesIndexGather) {
  // The partition axes below multiply to 4 x 4 x 4 = 64, one partition for each slice.
  if (global_config().num_slices != 64) GTEST_SKIP() << "partitions laid out for 64 slices";
  using BK = BroadcastKind;
  const TaggedShape part{{label("A"), 4}, {label("B"), 4}, {label("C"), 4}};
  const TaggedShape in_slice{{label("X"), 3}};
  const ElementType i16(ElementKind::Int16,
                        QuantizationInfo{{QuantizationParameter::from_zero_point_and_scale<std::int16_t>(0, 1.0)}, {}});
  struct Case {
    const char* name;
    BroadcastKind kind;
    ElementType type;
    std::uint64_t flit;
  };
  const Case cases[] = {
      {"direct i8", BK::Direct{}, ElementType::new_i8(0, 1.0), 8},
      {"direct i16, wide flit", BK::Direct{}, i16, 32},
      {"inner broadcast", BK::InnerBroadcast{1}, ElementType::new_i8(0, 1.0), 8},
      {"transpose", BK::Transpose{1, 1}, i16, 16},
      {"custom dim1", BK::CustomDim1Broadcast{1, 1}, ElementType::new_i8(0, 1.0), 8},
  };
  std::mt19937 gen(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchNetwork n;
    // A tail of 5 at alignment 8 leaves gaps in the input. They are filled with random bytes as
    // well, so copying them into the output's padding would show up as a difference.
    n.input_shape = BufferShape{part, in_slice, TaggedShape{{label("T"), 5}}, 8};
    n.element_type = c.type;
    n.broadcast_kind = c.kind;
    n.flit_size = c.flit;
    const std::uint64_t w = c.type.size_in_bytes();
    // The pointer cannot be null here, because a BufferShape was assigned just above.
    const BufferShape& in_shape = *n.input_shape.get_if<BufferShape>();
    std::vector<std::uint8_t> bytes(in_shape.storage_volume() * w);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
    const Tensor out = calculate(n, Buffer::from_vec(bytes));
    EXPECT_EQ(out.shape, TensorShape(output_shape(n)));
    const auto got = out.buffer.as_bytes();
    const std::vector<std::uint8_t> expected = gather_reference(n, bytes, w);
    // Sizes are asserted first, as memcmp reads expected.size() bytes from both buffers.
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), expected.size()), 0);
  }
}

TEST(FetchNetwork, Int4TravelsDecoded) {
  FetchNetwork n;
  // Each slice has 2 x 16 = 32 elements of half a byte, which is 16 bytes. A flit of 8 bytes holds
  // 16 such elements, exactly the tail, so no padding arises and the output must equal the input
  // byte for byte.
  n.input_shape = BufferShape{all_slices(), TaggedShape{{label("X"), 2}}, TaggedShape{{label("T"), 16}}, 16};
  n.element_type = ElementType::new_i4(0, 1.0);
  n.broadcast_kind = BroadcastKind::Direct{};
  n.flit_size = 8;
  std::vector<std::uint8_t> bytes(global_config().num_slices * 16);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const Tensor out = calculate(n, Buffer::from_vec(bytes));
  EXPECT_EQ(out.element_type.kind(), ElementKind::Int4);
  ASSERT_EQ(out.buffer.size(), bytes.size());
  EXPECT_EQ(std::memcmp(out.buffer.as_bytes().data(), bytes.data(), bytes.size()), 0);
}

TEST(FetchNetwork, InputShorterThanTheProjectionIsAnError) {
  // Two rows of 8 one-byte elements need 16 bytes for one slice alone, so 10 bytes fall short
  // whatever the number of slices.
  const FetchNetwork n = network(all_slices(), TaggedShape{{label("X"), 2}}, BroadcastKind::Direct{});
  EXPECT_THROW(calculate(n, Buffer::from_vec(std::vector<std::uint8_t>(10))), TuModelError);
}

// The record's flit and partitions size the output: a flit of 1 MiB pads
// every two-row slice of 16 input bytes to 2 MiB, and twice as many
// partitions as slices has no slice to go to. Refused before the output is
// allocated.
TEST(FetchNetwork, CalculateRefusesAnOutputPastWhatItsInputAllows) {
  const std::uint64_t slices = global_config().num_slices;
  const std::uint64_t span = global_config().size_sram_slice_address_space;
  const Buffer input = Buffer::from_vec(std::vector<std::uint8_t>(slices * 16, 1));
  FetchNetwork wide = network(all_slices(), TaggedShape{{label("X"), 2}}, BroadcastKind::Direct{});
  // Taking the larger of the two keeps 2 * flit above the slice's address space in any
  // configuration. It also exceeds the other limit, 256 x 16 = 4096 bytes.
  const std::uint64_t flit = std::max<std::uint64_t>(std::uint64_t{1} << 20, span);
  wide.flit_size = flit;
  const FetchNetwork doubled =
      network(TaggedShape{{label("P"), 2 * slices}}, TaggedShape{{label("X"), 2}}, BroadcastKind::Direct{});
  struct Case {
    const char* name;
    const FetchNetwork* record;
    std::string text;
  };
  const Case cases[] = {
      {"a flit past the input", &wide,
       fmt::format("the fetch network would make {} bytes a slice from 16 input bytes a slice: more than 256 times "
                   "them and than a slice's SRAM address space of {} bytes",
                   2 * flit, span)},
      {"more partitions than slices", &doubled,
       fmt::format("the fetch network's output {} has {} partitions for {} slices", display(output_shape(doubled)),
                   2 * slices, slices)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text([&] { calculate(*c.record, input); }), c.text);
  }
}

TEST(FetchNetwork, CalculateRowsTakesAWindowOfEachPartition) {
  // D = 2 x 8 = 16 elements per partition.
  FetchNetwork n = network(all_slices(), TaggedShape{{label("X"), 2}}, BroadcastKind::Direct{});
  // With the flit equal to the tail of 8 there is no padding, so a chunk is 16 elements and
  // matches the input layout.
  n.flit_size = 8;
  const std::uint64_t slices = global_config().num_slices;
  std::vector<std::uint8_t> bytes(slices * 16);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const Buffer input = Buffer::from_vec(bytes);
  // Takes elements 4 to 11 of each partition and packs them: output byte 8, the first of partition
  // 1, is input byte 16 + 4 = 20.
  const Tensor rows = calculate_rows(n, input, 4, 8);
  ASSERT_EQ(rows.buffer.size(), slices * 8);
  const auto got = rows.buffer.as_slice<std::uint8_t>();
  for (std::uint64_t r = 0; r < slices; ++r)
    for (std::uint64_t j = 0; j < 8; ++j) ASSERT_EQ(got[r * 8 + j], bytes[r * 16 + 4 + j]) << r << " " << j;
  // Rows past a chunk come from the record: refused before they are allocated.
  EXPECT_EQ(error_text([&] { calculate_rows(n, input, 12, 8); }),
            "rows of 8 elements from element 12 do not fit chunks of 16 elements");
  EXPECT_EQ(error_text([&] { calculate_rows(n, input, 4, std::uint64_t{1} << 40); }),
            "rows of 1099511627776 elements from element 4 do not fit chunks of 16 elements");

  // Half as many partitions as slices is refused as well. Only the part of the message that names
  // the shape is checked.
  FetchNetwork half =
      network(TaggedShape{{label("P"), slices / 2}}, TaggedShape{{label("X"), 2}}, BroadcastKind::Direct{});
  const std::string text = error_text([&] { calculate_rows(half, input, 0, 8); });
  EXPECT_NE(text.find("partitioning_shape"), std::string::npos) << text;
}

}  // namespace
}  // namespace halcyte
