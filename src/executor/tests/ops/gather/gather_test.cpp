#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <numeric>
#include <random>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/gather/gather.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

Tensor scalar_index(ElementType type, std::vector<std::uint8_t> bytes) {
  Tensor t(TensorShape(UnlabeledShape{}), std::move(type));
  if (!bytes.empty()) t.buffer = Buffer::from_vec(std::move(bytes));
  return t;
}

std::vector<std::uint8_t> le32(std::int32_t v) {
  std::vector<std::uint8_t> out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

TEST(GatherArm, ASingleIndexCutsOneSlab) {
  std::vector<std::int32_t> twelve(12);
  std::iota(twelve.begin(), twelve.end(), 0);
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int32_t>({4, 3}, ElementType::unit_scale_i32(), twelve));
  map.inner.emplace(ti(2), declared({1, 3}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(3), declared({3}, ElementType::unit_scale_i32()));
  map.inner.emplace(ti(4), declared({4, 1}, ElementType::unit_scale_i32()));
  const auto with_index = [&](std::int32_t v) {
    map.inner.insert_or_assign(ti(5), scalar_index(ElementType::unit_scale_i32(), le32(v)));
  };
  struct Case {
    const char* label;
    std::int32_t index;
    OperatorOption op;
    std::string expected;
  };
  const Case cases[] = {
      {"last row from the end", -1, OO::Gather{ti(1), ti(5), ti(2), 0}, "9 10 11 "},
      {"dropped axis keeps one position", 1, OO::Gather{ti(1), ti(5), ti(3), 0}, "3 4 5 "},
      {"a column", 2, OO::Gather{ti(1), ti(5), ti(4), 1}, "2 5 8 11 "},
      {"still negative", -5, OO::Gather{ti(1), ti(5), ti(2), 0},
       "error: out of range integral type conversion attempted"},
      {"past the axis", 4, OO::Gather{ti(1), ti(5), ti(2), 0}, "error: Gather index is out of bounds"},
      {"axis past the rank", 0, OO::Gather{ti(1), ti(5), ti(2), 2}, "error: Gather axis 2 is out of range for rank 2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    with_index(k.index);
    EXPECT_EQ(outcome(k.op, map), k.expected);
  }
  map.inner.insert_or_assign(ti(5), scalar_index(ElementKind::Float32, le32(0)));
  EXPECT_EQ(outcome(OO::Gather{ti(1), ti(5), ti(2), 0}, map),
            "error: Gather.indices has invalid element type (" + display(ElementType(ElementKind::Float32)) + ")");
  map.inner.insert_or_assign(ti(5), scalar_index(ElementType::unit_scale_i32(), {}));
  EXPECT_EQ(outcome(OO::Gather{ti(1), ti(5), ti(2), 0}, map), "error: Gather.indices holds no index (0 B)");
}

// Gather by hand: output position o reads data at (o[..axis], index at
// o[axis..axis+q], o[axis+q..]).
template <typename T>
std::vector<T> gather_reference(const std::vector<T>& data, const std::vector<std::uint64_t>& data_sizes,
                                const std::vector<std::int64_t>& index, const std::vector<std::uint64_t>& index_sizes,
                                std::uint64_t axis) {
  std::vector<std::uint64_t> out_sizes(data_sizes.begin(), data_sizes.begin() + static_cast<std::ptrdiff_t>(axis));
  out_sizes.insert(out_sizes.end(), index_sizes.begin(), index_sizes.end());
  out_sizes.insert(out_sizes.end(), data_sizes.begin() + static_cast<std::ptrdiff_t>(axis) + 1, data_sizes.end());
  std::uint64_t volume = 1;
  for (const std::uint64_t s : out_sizes) volume *= s;
  std::vector<T> out;
  for (std::uint64_t flat = 0; flat < volume; ++flat) {
    std::vector<std::uint64_t> o(out_sizes.size());
    std::uint64_t rest = flat;
    for (std::size_t a = out_sizes.size(); a-- > 0;) {
      o[a] = rest % out_sizes[a];
      rest /= out_sizes[a];
    }
    std::uint64_t at = 0;
    for (std::size_t t = 0; t < index_sizes.size(); ++t) at = at * index_sizes[t] + o[axis + t];
    std::int64_t k = index[at];
    if (k < 0) k += static_cast<std::int64_t>(data_sizes[axis]);
    std::uint64_t d = 0;
    for (std::size_t j = 0; j < data_sizes.size(); ++j) {
      const std::uint64_t c = j < axis    ? o[j]
                              : j == axis ? static_cast<std::uint64_t>(k)
                                          : o[j + index_sizes.size() - 1];
      d = d * data_sizes[j] + c;
    }
    out.push_back(data[d]);
  }
  return out;
}

nd::Shape gather_shape(const std::vector<std::uint64_t>& sizes) {
  return nd::Shape(std::span<const std::uint64_t>(sizes));
}

// Every accepted pair of data and index types, on random data, random
// in-range indices (negative ones included) and every axis.
template <typename T, typename I>
void check_gather_pair(ElementType data_type, ElementType index_type) {
  SCOPED_TRACE(display(data_type) + " by " + display(index_type));
  std::mt19937 random(42);
  const std::vector<std::uint64_t> data_sizes{3, 4, 5};
  std::vector<T> data(60);
  for (T& v : data) {
    const auto bits = static_cast<std::uint64_t>(random()) * 0x9e3779b97f4a7c15ULL;
    std::memcpy(static_cast<void*>(&v), &bits, sizeof(T));
  }
  for (const std::vector<std::uint64_t>& index_sizes : {std::vector<std::uint64_t>{2}, {2, 3}, {4}}) {
    for (std::uint64_t axis = 0; axis < 3; ++axis) {
      SCOPED_TRACE(axis);
      const auto d = static_cast<std::int64_t>(data_sizes[axis]);
      std::uint64_t count = 1;
      for (const std::uint64_t s : index_sizes) count *= s;
      std::vector<std::int64_t> index(count);
      std::vector<I> stored(count);
      for (std::uint64_t i = 0; i < count; ++i) {
        index[i] = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(2 * d)) - d;
        stored[i] = static_cast<I>(index[i]);
      }
      const std::vector<T> expected = gather_reference(data, data_sizes, index, index_sizes, axis);
      std::vector<std::uint64_t> out_sizes(data_sizes.begin(), data_sizes.begin() + static_cast<std::ptrdiff_t>(axis));
      out_sizes.insert(out_sizes.end(), index_sizes.begin(), index_sizes.end());
      out_sizes.insert(out_sizes.end(), data_sizes.begin() + static_cast<std::ptrdiff_t>(axis) + 1, data_sizes.end());
      TensorMap map;
      map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(UnlabeledShape{gather_shape(data_sizes)}), data_type,
                                                   Buffer::from_vec(data)));
      map.inner.emplace(ti(2), Tensor::with_buffer(TensorShape(UnlabeledShape{gather_shape(index_sizes)}), index_type,
                                                   Buffer::from_vec(stored)));
      map.inner.emplace(ti(3), Tensor(TensorShape(UnlabeledShape{gather_shape(out_sizes)}), data_type));
      const Buffer out = calculate_operator_option(OO::Gather{ti(1), ti(2), ti(3), axis}, TensorMapLookup(map));
      ASSERT_EQ(out.size(), expected.size() * sizeof(T));
      EXPECT_EQ(std::memcmp(out.as_slice<std::uint8_t>().data(), expected.data(), out.size()), 0);
    }
  }
}

TEST(GatherArm, IndexTensorsSelectAlongTheAxisForEveryTypePair) {
  const ElementType i32 = ElementType::unit_scale_i32();
  const ElementType i64 = ElementKind::RawInt64;
  // The element loop and the row copies alike.
  for_each_kernel_run([&] {
    check_gather_pair<float, std::int32_t>(ElementKind::Float32, i32);
    check_gather_pair<float, std::int64_t>(ElementKind::Float32, i64);
    check_gather_pair<std::int32_t, std::int32_t>(i32, i32);
    check_gather_pair<std::int32_t, std::int64_t>(i32, i64);
    check_gather_pair<bf16, std::int32_t>(ElementKind::Bfloat16, i32);
    check_gather_pair<bf16, std::int64_t>(ElementKind::Bfloat16, i64);
    check_gather_pair<double, std::int32_t>(ElementKind::Float64, i32);
    check_gather_pair<double, std::int64_t>(ElementKind::Float64, i64);
    check_gather_pair<std::int64_t, std::int32_t>(i64, i32);
    check_gather_pair<std::int64_t, std::int64_t>(i64, i64);
  });
}

// Rows copied by many tasks, behind an outer axis, against the element loop;
// an index out of bounds anywhere is the loop's error on every path, also
// one far outside the data that a row before it looks ahead to, or one
// among the last rows, which nothing looks ahead to.
TEST(GatherArm, RowCopiesMatchTheElementLoop) {
  const ElementType i32 = ElementType::unit_scale_i32();
  std::vector<float> data(2 * 600 * 40);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i) * 0.5f;
  std::vector<std::int32_t> index(700);
  for (std::size_t i = 0; i < index.size(); ++i) index[i] = static_cast<std::int32_t>((i * 37) % 1200) - 600;
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2, 600, 40}, ElementKind::Float32, data));
  map.inner.emplace(ti(2), plain<std::int32_t>({700}, i32, index));
  map.inner.emplace(ti(3), declared({2, 700, 40}, ElementKind::Float32));
  const struct {
    const char* label;
    std::size_t at;
    std::int32_t value;
  } bad_indices[] = {{"the axis length", 650, 600},
                     {"far below", 3, std::numeric_limits<std::int32_t>::min()},
                     {"far above, the last row", 699, std::numeric_limits<std::int32_t>::max()}};
  const OperatorOption gather = OO::Gather{ti(1), ti(2), ti(3), 1}, bad = OO::Gather{ti(1), ti(4), ti(3), 1};
  std::vector<float> plain_rows;
  {
    const KernelPathScope path(KernelPath::Plain);
    plain_rows = elements<float>(calculate_operator_option(gather, TensorMapLookup(map)));
  }
  ASSERT_EQ(plain_rows.size(), 2u * 700 * 40);
  EXPECT_EQ(plain_rows[40 * 3], data[40 * (600 - 489)]);
  for (const auto& wrong : bad_indices) {
    SCOPED_TRACE(wrong.label);
    std::vector<std::int32_t> bad_index = index;
    bad_index[wrong.at] = wrong.value;
    map.inner.insert_or_assign(ti(4), plain<std::int32_t>({700}, i32, bad_index));
    for_each_kernel_run([&] {
      EXPECT_EQ(elements<float>(calculate_operator_option(gather, TensorMapLookup(map))), plain_rows);
      EXPECT_EQ(outcome(bad, map), "error: Gather index is out of bounds");
    });
  }
}

// Indices of two axes pick rows in shares over 1, 3 and 8 threads, each
// row's index checked as its copy comes: the element loop's rows, and its
// error for an index past the axis in any share, first or last.
TEST(GatherArm, RowsOfTwoAxisIndicesMatchTheElementLoopOnEveryThreadCount) {
  const ElementType i32 = ElementType::unit_scale_i32();
  std::vector<float> data(2 * 600 * 40);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i) * 0.25f;
  std::vector<std::int32_t> index(35 * 20);
  for (std::size_t i = 0; i < index.size(); ++i) index[i] = static_cast<std::int32_t>((i * 53) % 1200) - 600;
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2, 600, 40}, ElementKind::Float32, data));
  map.inner.emplace(ti(2), plain<std::int32_t>({35, 20}, i32, index));
  map.inner.emplace(ti(3), declared({2, 35, 20, 40}, ElementKind::Float32));
  const OperatorOption gather = OO::Gather{ti(1), ti(2), ti(3), 1};
  std::vector<float> plain_rows;
  {
    const KernelPathScope path(KernelPath::Plain);
    plain_rows = elements<float>(calculate_operator_option(gather, TensorMapLookup(map)));
  }
  ASSERT_EQ(plain_rows.size(), 2u * 700 * 40);
  // Output row (1, 2, 3) reads index [2][3] = (43 * 53) % 1200 - 600 = 479.
  EXPECT_EQ(plain_rows[((1 * 35 + 2) * 20 + 3) * 40], data[(600 + 479) * 40]);
  const struct {
    const char* label;
    std::size_t at;
    std::int32_t value;
  } bad_indices[] = {{"first", 0, 600}, {"last", index.size() - 1, -601}, {"middle", 351, 1000}};
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    tbb::task_arena(threads).execute([&] {
      EXPECT_EQ(elements<float>(calculate_operator_option(gather, TensorMapLookup(map))), plain_rows);
      for (const auto& bad : bad_indices) {
        SCOPED_TRACE(bad.label);
        std::vector<std::int32_t> wrong = index;
        wrong[bad.at] = bad.value;
        TensorMap bad_map;
        bad_map.inner.emplace(ti(1), map.inner.at(ti(1)));
        bad_map.inner.emplace(ti(2), plain<std::int32_t>({35, 20}, i32, wrong));
        bad_map.inner.emplace(ti(3), map.inner.at(ti(3)));
        EXPECT_EQ(outcome(gather, bad_map), "error: Gather index is out of bounds");
      }
    });
  }
}

TEST(GatherArm, RowsColumnsBoundsAndRefusals) {
  const ElementType i32 = ElementType::unit_scale_i32();
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int32_t>({3, 4}, i32, {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}));
  map.inner.emplace(ti(2), plain<std::int32_t>({2}, i32, {2, 0}));
  map.inner.emplace(ti(3), declared({2, 4}, i32));
  map.inner.emplace(ti(4), declared({3, 2}, i32));
  map.inner.emplace(ti(5), plain<std::int32_t>({5}, i32, {0, 1, 2, 3, 4}));
  map.inner.emplace(ti(6), plain<std::int32_t>({2, 2}, i32, {4, -1, -5, 0}));
  map.inner.emplace(ti(7), declared({2, 2}, i32));
  map.inner.emplace(ti(8), declared({2}, i32));
  map.inner.emplace(ti(9), plain<std::int32_t>({2, 2}, i32, {0, 5, -6, 0}));
  map.inner.emplace(ti(10), plain<std::int32_t>({0}, i32, {}));
  map.inner.emplace(ti(11), declared({0}, i32));
  map.inner.emplace(ti(12), plain<std::int32_t>({1}, ElementKind::RawInt32, {0}));
  map.inner.emplace(ti(13), plain<float>({2}, ElementKind::Float32, {1, 2}));
  map.inner.emplace(ti(14), Tensor(TensorShape(UnlabeledShape{nd::Shape{2}}), ElementKind::Float16));
  map.inner.emplace(ti(15), plain<std::int64_t>({1}, ElementKind::RawInt64, {0}));
  map.inner.emplace(ti(16), plain<std::int32_t>({1}, i32, {-1}));
  map.inner.emplace(ti(17), declared({1}, i32));
  map.inner.emplace(ti(18), declared({3, 4}, i32));
  struct Case {
    const char* what;
    OperatorOption op;
    std::string expected;
  };
  const Case cases[] = {
      {"rows 2 and 0", OO::Gather{ti(1), ti(2), ti(3), 0}, "20 21 22 23 0 1 2 3 "},
      {"columns 2 and 0", OO::Gather{ti(1), ti(2), ti(4), 1}, "2 0 12 10 22 20 "},
      {"a 2x2 index, -d and -1", OO::Gather{ti(5), ti(6), ti(7), 0}, "4 4 0 0 "},
      {"an all-ones Int32 is -1", OO::Gather{ti(5), ti(16), ti(17), 0}, "4 "},
      // The first position in row-major order with a bad index is reported.
      {"d and -d - 1", OO::Gather{ti(5), ti(9), ti(7), 0}, "error: Gather index is out of bounds"},
      {"fewer output axes than axis + q", OO::Gather{ti(5), ti(6), ti(8), 0},
       "error: Gather output sizes [2] do not fit data [5] with indices [2, 2] along axis 0"},
      {"output extent past the index", OO::Gather{ti(1), ti(2), ti(18), 0},
       "error: Gather output sizes [3, 4] do not fit data [3, 4] with indices [2] along axis 0"},
      {"an empty index fills nothing", OO::Gather{ti(5), ti(10), ti(11), 0}, ""},
      {"an empty index still checks the axis", OO::Gather{ti(5), ti(10), ti(11), 1},
       "error: Gather axis 1 is out of range for rank 1"},
      {"raw i32 indices", OO::Gather{ti(13), ti(12), ti(17), 0},
       "panic: not implemented: Gather: input/output type f32, indices type raw_i32"},
      {"f16 data", OO::Gather{ti(14), ti(15), ti(17), 0},
       "panic: not implemented: Gather: input/output type f16, indices type raw_i64"},
      {"missing output", OO::Gather{ti(5), ti(2), ti(99), 0}, "error: no tensor exists for 99"},
  };
  for_each_kernel_run([&] {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      EXPECT_EQ(outcome(k.op, map), k.expected);
    }
  });
  // The output in the map is neither read nor changed.
  EXPECT_FALSE(map.inner.at(ti(3)).has_buffer());
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Equal recorded shapes keep the first rows of every slice, up to the
// output's slice height.
TEST(LowLevelBroadcastArm, EqualRecordedShapesShortenTheSlices) {
  const auto lowered = [](std::uint64_t h) { return TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, h, 1, 1)); };
  Tensor input(lowered(3), ElementKind::RawInt8);
  std::vector<std::int8_t> bytes(input.size_in_bytes());
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::int8_t>(i % 97);
  input.set_buffer(Buffer::from_vec(bytes));
  TensorMap map;
  map.inner.emplace(ti(1), std::move(input));
  map.inner.emplace(ti(2), Tensor(lowered(2), ElementKind::RawInt8));
  map.inner.emplace(ti(3), Tensor(lowered(4), ElementKind::RawInt8));
  const Buffer out = calculate_operator_option(OO::LowLevelBroadcast{ti(1), ti(2), {}, {}}, TensorMapLookup(map));
  ASSERT_EQ(out.size(), map.inner.at(ti(2)).size_in_bytes());
  const std::uint64_t in_slice = bytes.size() / 64;
  const std::uint64_t out_slice = out.size() / 64;
  const auto got = out.as_slice<std::int8_t>();
  for (const std::uint64_t slice : {0, 1, 63}) {
    SCOPED_TRACE(slice);
    // One element per row; the rest of a row is alignment room.
    const std::uint64_t row = out_slice / 2;
    ASSERT_EQ(row, in_slice / 3);
    for (std::uint64_t r = 0; r < 2; ++r)
      EXPECT_EQ(got[slice * out_slice + r * row], bytes[slice * in_slice + r * row]);
  }
  EXPECT_EQ(outcome(OO::LowLevelBroadcast{ti(1), ti(3), {}, {}}, map),
            "panic: assertion failed: input.shape.as_lowered_activation()?.slice_height() >=\\n    "
            "output.shape.as_lowered_activation()?.slice_height()");
  LabeledShape other;
  other.axis_size_map = AxisSizeMap{{AxisLabel::C, 2}};
  // Recorded shapes that differ take the broadcast road, which needs H and C.
  EXPECT_EQ(outcome(OO::LowLevelBroadcast{ti(1), ti(2), other, {}}, map), "error: axis H does not exist.");
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Rows of `rows` in the slice and `cols` in the tail, aligned to `cols`:
// exactly the dense rows x cols tensor (the tags' order puts W outside H).
TensorShape dma_rows(std::uint64_t rows, std::uint64_t cols) {
  return TensorShape(ProjectionShape::from_buffer_shape(
      BufferShape{TaggedShape{}, shape_fixtures::tagged({{"W", rows}}), shape_fixtures::tagged({{"H", cols}}), cols}));
}

TEST(TensorDmaGatherArm, SlicesJoinInIndexOrderThroughTheProjection) {
  const ElementType i32 = ElementType::unit_scale_i32();
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({3, 2}, ElementKind::Float32, {0, 1, 10, 11, 20, 21}));
  map.inner.emplace(ti(2), plain<std::int32_t>({3}, i32, {2, 0, 2}));
  // The output's own element type is not consulted.
  map.inner.emplace(ti(3), Tensor(dma_rows(3, 2), ElementKind::Int8));
  std::vector<float> cube(12);
  for (std::size_t i = 0; i < cube.size(); ++i) cube[i] = static_cast<float>(i);
  map.inner.emplace(ti(4), plain<float>({2, 3, 2}, ElementKind::Float32, cube));
  map.inner.emplace(ti(5), plain<std::int32_t>({2}, ElementKind::RawInt32, {2, 0}));
  map.inner.emplace(ti(6), Tensor(dma_rows(4, 2), ElementKind::Float32));
  map.inner.emplace(ti(7), plain<std::int32_t>({2, 2}, i32, {1, 1, 0, 2}));
  map.inner.emplace(ti(8), Tensor(dma_rows(4, 2), ElementKind::Float32));
  const TensorMapLookup lookup(map);
  EXPECT_EQ(elements<float>(calculate_operator_option(OO::TensorDmaGather{ti(1), ti(2), ti(3), 0}, lookup)),
            (std::vector<float>{20, 21, 0, 1, 20, 21}));
  EXPECT_EQ(elements<float>(calculate_operator_option(OO::TensorDmaGather{ti(4), ti(5), ti(6), 1}, lookup)),
            (std::vector<float>{4, 5, 0, 1, 10, 11, 6, 7}));
  EXPECT_EQ(elements<float>(calculate_operator_option(OO::TensorDmaGather{ti(1), ti(7), ti(8), 0}, lookup)),
            (std::vector<float>{10, 11, 10, 11, 0, 1, 20, 21}));
  // One byte per value for every 8-bit kind, Int4Decoded included.
  map.inner.emplace(ti(9), plain<std::int8_t>({3, 2}, ElementType::new_i4_decoded(0, 1.0), {-8, 7, 1, 2, 3, 4}));
  map.inner.emplace(ti(10), Tensor(dma_rows(3, 2), ElementKind::Float32));
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(OO::TensorDmaGather{ti(9), ti(2), ti(10), 0}, lookup)),
            (std::vector<std::int8_t>{3, 4, -8, 7, 3, 4}));
  // The primitive path's container reaches the same arm.
  TensorHashMap hashed;
  hashed.emplace(ti(1), map.inner.at(ti(1)).clone());
  hashed.emplace(ti(2), map.inner.at(ti(2)).clone());
  hashed.emplace(ti(3), map.inner.at(ti(3)).clone());
  EXPECT_EQ(elements<float>(
                calculate_operator_option(OO::TensorDmaGather{ti(1), ti(2), ti(3), 0}, TensorHashMapLookup(hashed))),
            (std::vector<float>{20, 21, 0, 1, 20, 21}));
}

TEST(TensorDmaGatherArm, ErrorsInTheirOrder) {
  const ElementType i32 = ElementType::unit_scale_i32();
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({3, 2}, ElementKind::Float32, {0, 1, 10, 11, 20, 21}));
  map.inner.emplace(ti(2), Tensor(dma_rows(3, 2), ElementKind::Float32));
  const auto index = [&](std::vector<std::int32_t> values) {
    const std::uint64_t n = values.size();
    map.inner.insert_or_assign(ti(3), Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{n}}), i32,
                                                          Buffer::from_vec(std::move(values))));
  };
  map.inner.emplace(ti(4), declared({3, 2}, ElementKind::Float32));
  map.inner.emplace(ti(5), plain<std::int64_t>({1}, ElementKind::RawInt64, {0}));
  map.inner.emplace(
      ti(6), Tensor::with_buffer(TensorShape(UnlabeledShape{}), i32, Buffer::from_vec(std::vector<std::int32_t>{0})));
  map.inner.emplace(ti(7),
                    Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{3, 2}}), ElementType::new_i4(0, 1.0),
                                        Buffer::from_vec(std::vector<std::uint8_t>{0, 0, 0})));
  // No elements, but four of its slices along axis 0 would count 2^64.
  map.inner.emplace(ti(8), declared({1, 0, std::uint64_t{1} << 62}, ElementKind::Float32));
  struct Case {
    const char* what;
    std::vector<std::int32_t> indices;
    OperatorOption op;
    std::string expected;
  };
  const std::string not_projection =
      "error: tensor shape(" + display(map.inner.at(ti(4)).shape) + ") should be a projection.";
  const Case cases[] = {
      {"-1 read unsigned",
       {-1},
       OO::TensorDmaGather{ti(1), ti(3), ti(2), 0},
       "error: index (18446744073709551615) out of bound (3)"},
      {"the first bad index",
       {0, 7, -2},
       OO::TensorDmaGather{ti(1), ti(3), ti(2), 0},
       "error: index (7) out of bound (3)"},
      {"no index", {}, OO::TensorDmaGather{ti(1), ti(3), ti(2), 0}, "error: unsupported operation"},
      {"the last axis", {0}, OO::TensorDmaGather{ti(1), ti(3), ti(2), 1}, "error: out of bounds indexing"},
      {"a bad index before the last axis",
       {3},
       OO::TensorDmaGather{ti(1), ti(3), ti(2), 1},
       "error: index (3) out of bound (2)"},
      {"a joined count past the range",
       {0, 0, 0, 0},
       OO::TensorDmaGather{ti(8), ti(3), ti(2), 0},
       "error: arithmetic overflow"},
      {"axis past the rank",
       {0},
       OO::TensorDmaGather{ti(1), ti(3), ti(2), 2},
       "error: TensorDmaGather axis 2 is out of range for rank 2"},
      {"the axis keeps its low byte", {2}, OO::TensorDmaGather{ti(1), ti(3), ti(2), 256}, ""},
      {"output not a projection, bad index too", {9}, OO::TensorDmaGather{ti(1), ti(3), ti(4), 0}, not_projection},
      {"rank-0 index", {}, OO::TensorDmaGather{ti(1), ti(6), ti(2), 0}, "error: TensorDmaGather.indices has no axes"},
      {"missing input", {0}, OO::TensorDmaGather{ti(9), ti(3), ti(2), 0}, "error: no tensor exists for 9"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    index(k.indices);
    const std::string got = outcome(k.op, map);
    if (k.expected.empty())
      EXPECT_EQ(got.rfind("error", 0), std::string::npos) << got;
    else
      EXPECT_EQ(got, k.expected);
  }
  // Type refusals of the typed views: RawInt64 indices, packed Int4 data.
  index({0});
  EXPECT_NE(outcome(OO::TensorDmaGather{ti(1), ti(5), ti(2), 0}, map).find("error: Invalid type reference of"),
            std::string::npos);
  EXPECT_NE(outcome(OO::TensorDmaGather{ti(7), ti(3), ti(2), 0}, map).find("error: Invalid type reference of"),
            std::string::npos);
}

// The arm reads a dense input's slices straight through the output's
// projection; the reference joins them first and then projects the joined
// buffer, as the arm does for inputs with gaps. A destination the projection
// fills exactly starts unwritten, so positions past the gathered data and
// gaps in the layout must both come out as zeros.
TEST(TensorDmaGatherArm, DirectReadsEqualJoiningFirst) {
  const ElementType i32 = ElementType::unit_scale_i32();
  std::vector<float> counting(48);
  std::iota(counting.begin(), counting.end(), 1.0F);
  // The first elements of `counting` that the shape's storage holds.
  const auto tensor_of = [&](TensorShape shape) {
    const std::uint64_t n = Tensor(shape, ElementKind::Float32).size_in_bytes() / sizeof(float);
    return Tensor::with_buffer(
        std::move(shape), ElementKind::Float32,
        Buffer::from_vec(std::vector<float>(counting.begin(), counting.begin() + static_cast<std::ptrdiff_t>(n))));
  };
  // Rows of 3 in a tail aligned to 4: one unused element after each row.
  ProjectionShape padded = ProjectionShape::from_buffer_shape(
      BufferShape{TaggedShape{}, shape_fixtures::tagged({{"W", 4}}), shape_fixtures::tagged({{"H", 3}}), 4});
  struct Case {
    const char* what;
    Tensor input;
    std::vector<std::int32_t> indices;
    std::uint64_t axis;
    TensorShape output;
    std::vector<float> expected;  // empty: only the reference
  };
  const Case cases[] = {
      {"rows through a dense projection",
       plain<float>({4, 3}, ElementKind::Float32, {counting.begin(), counting.begin() + 12}),
       {3, 1},
       0,
       dma_rows(2, 3),
       {10, 11, 12, 4, 5, 6}},
      {"positions past the gathered rows read zeros",
       plain<float>({4, 3}, ElementKind::Float32, {counting.begin(), counting.begin() + 12}),
       {3, 1},
       0,
       dma_rows(4, 3),
       {10, 11, 12, 4, 5, 6, 0, 0, 0, 0, 0, 0}},
      {"a padded tail keeps its gaps zero",
       plain<float>({4, 3}, ElementKind::Float32, {counting.begin(), counting.begin() + 12}),
       {2, 0, 3},
       0,
       TensorShape(padded),
       {}},
      {"slices of the middle axis, several outer runs",
       tensor_of(TensorShape(UnlabeledShape{nd::Shape{2, 4, 6}})),
       {3, 0, 3},
       1,
       dma_rows(6, 6),
       {}},
      {"a dense input at an offset in its buffer",
       tensor_of(TensorShape(StridedShape{shape_fixtures::strided_axes({{"A", 4, 2}, {"B", 2, 1}}), 5})),
       {1, 3},
       0,
       dma_rows(2, 2),
       {8, 9, 12, 13}},
      {"an input with gaps is joined first",
       tensor_of(TensorShape(StridedShape{shape_fixtures::strided_axes({{"A", 4, 5}, {"B", 2, 1}}), 1})),
       {2, 0},
       0,
       dma_rows(3, 2),
       {12, 13, 2, 3, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TensorMap map;
    map.inner.emplace(ti(1), k.input.clone());
    const auto n = static_cast<std::uint64_t>(k.indices.size());
    map.inner.emplace(ti(2),
                      Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{n}}), i32, Buffer::from_vec(k.indices)));
    map.inner.emplace(ti(3), Tensor(k.output, ElementKind::Float32));
    const Buffer got =
        calculate_operator_option(OO::TensorDmaGather{ti(1), ti(2), ti(3), k.axis}, TensorMapLookup(map));
    const Tensor& indices = map.inner.at(ti(2));
    const nd::Shape sizes = k.input.shape.sizes();
    Tensor joined(k.output, ElementKind::Float32);
    joined.gather_projection(tensor_dma_gather(indices.array_view<std::int32_t>(), sizes[k.axis], k.axis,
                                               k.input.buffer_view<std::int32_t>()));
    EXPECT_EQ(got.size(), joined.buffer.size());
    EXPECT_EQ(elements<float>(got), elements<float>(joined.buffer));
    if (!k.expected.empty()) {
      EXPECT_EQ(elements<float>(got), k.expected);
    }
  }
}

// Recorded shapes that differ in C: the input keeps one channel group and
// its channels are repeated to the output's.
TEST(LowLevelBroadcastArm, DifferingRecordedShapesRepeatTheCutInput) {
  const LabeledShape one_channel = LabeledShape::from_nhwc(std::vector<std::uint64_t>{1, 2, 1, 1});
  const LabeledShape eight = LabeledShape::from_nhwc(std::vector<std::uint64_t>{1, 2, 1, 8});
  const ElementType type = ElementType::new_i8(0, 1.0);
  Tensor input = Tensor::with_buffer(TensorShape(one_channel), type, Buffer::from_vec(std::vector<std::int8_t>{5, -3}));
  input.lower_activation(LoweredActivationShape::new_hwc(1, 1, 64, 2, 1, 1));
  TensorMap map;
  map.inner.emplace(ti(1), std::move(input));
  map.inner.emplace(ti(2), Tensor(TensorShape(LoweredActivationShape::new_hwc(1, 1, 64, 2, 1, 1)), type));
  const Buffer out =
      calculate_operator_option(OO::LowLevelBroadcast{ti(1), ti(2), one_channel, eight}, TensorMapLookup(map));
  Tensor result = map.inner.at(ti(2)).clone();
  result.set_buffer(out);
  result.unlower_activation(TensorShape(eight));
  EXPECT_EQ(elements<std::int8_t>(result.buffer),
            (std::vector<std::int8_t>{5, 5, 5, 5, 5, 5, 5, 5, -3, -3, -3, -3, -3, -3, -3, -3}));
  // Sizes that do not repeat into the output's are an error.
  map.inner.emplace(ti(3), Tensor(TensorShape(LoweredActivationShape::new_hwc(1, 1, 64, 3, 1, 1)), type));
  EXPECT_EQ(outcome(OO::LowLevelBroadcast{ti(1), ti(3), one_channel, eight}, map),
            "error: LowLevelBroadcast cannot broadcast [1, 1, 1, 2, 1, 1] to [1, 1, 64, 3, 1, 1]");
}

// Gathers of real layers are admitted; indices that select far more of the
// input than the output holds are refused, since every selected slice is
// joined first.
TEST(TensorDmaGatherArm, TheBudgetHoldsGathersToTheirTensors) {
  const ElementType i32 = ElementType::unit_scale_i32();
  const std::vector<BudgetRow> rows = {
      {"512 tokens' rows of a 30522 x 768 embedding",
       OO::TensorDmaGather{ti(1), ti(2), ti(3), 0},
       {{1, declared({30522, 768}, ElementKind::Float32)},
        {2, declared({512}, i32)},
        {3, Tensor(dma_rows(512, 768), ElementKind::Float32)}},
       ""},
      {"the same by Gather",
       OO::Gather{ti(1), ti(2), ti(3), 0},
       {{1, declared({30522, 768}, ElementKind::Float32)},
        {2, declared({512}, i32)},
        {3, declared({512, 768}, ElementKind::Float32)}},
       ""},
      {"256 of 1024 positions in 16 runs of 64",
       OO::TensorDmaGather{ti(1), ti(2), ti(3), 1},
       {{1, declared({16, 1024, 64}, ElementKind::Bfloat16)},
        {2, declared({256}, i32)},
        {3, Tensor(dma_rows(16 * 256, 64), ElementKind::Bfloat16)}},
       ""},
      {"2^20 indices into 1024 runs, for an output of two",
       OO::TensorDmaGather{ti(1), ti(2), ti(3), 1},
       {{1, declared({1024, 1, 1}, ElementType::new_u8(0, 1.0))},
        {2, declared({std::uint64_t{1} << 20}, i32)},
        {3, Tensor(dma_rows(2, 1), ElementType::new_u8(0, 1.0))}},
       "TensorDmaGather would do 1074790402 element operations where its tensors call for"},
  };
  expect_budget_rows(rows);
}

}  // namespace
}  // namespace halcyte
