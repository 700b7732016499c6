// The dot-product engine's filter re-view: the register file's memory read in
// place, split to the engine's layout, and the copy it falls back to.

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "npu_alu/float_conversion.hpp"
#include "tu_model/ostraval/dot_product_engine.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

constexpr std::uint64_t REVIEW_H = 2, REVIEW_ROWS = 4, REVIEW_C = 8;
// The register-file rows hold more than one MAC row's elements; the view
// starts a few elements into each slice's file.
constexpr std::uint64_t REVIEW_ROW_STRIDE = REVIEW_C + 3, REVIEW_OFFSET = 5;
constexpr std::int32_t REVIEW_ZX = 3, REVIEW_ZW = -2;

std::uint64_t review_slice_elements() { return REVIEW_OFFSET + REVIEW_H * REVIEW_ROWS * REVIEW_ROW_STRIDE + 7; }

// Input in-slice [H 2], tail `tail`, four MAC rows, `num_axes` tail axes
// summed.
DotProductEngine review_record(ElementType type, TaggedShape partition, TaggedShape tail, std::uint64_t num_axes) {
  DotProductEngine e;
  const std::uint64_t volume = tail.volume();
  e.input_shape = BufferShape{std::move(partition), TaggedShape{{label("H"), REVIEW_H}}, std::move(tail), volume};
  e.input_element_type = type;
  e.filter_element_type = type.kind() == ElementKind::Int8 ? ElementType::new_i8(REVIEW_ZW, 1.0) : type;
  e.tail_contraction_mode = TailContractionMode::ContractionByAdd{num_axes};
  e.mac_rows = REVIEW_ROWS;
  return e;
}

// The filter as the register-file sequencer leaves it: [P] [H, mac_rows]
// [`tail_sizes`, innermost stride 1] over a whole file of `slices` x
// review_slice_elements() elements.
Tensor review_filter_view(const ElementType& type, const Buffer& file, std::vector<std::uint64_t> partition_sizes,
                          std::vector<std::uint64_t> tail_sizes, std::int64_t tail_step = 1) {
  BufferStridedShape layout;
  std::int64_t stride = static_cast<std::int64_t>(review_slice_elements());
  for (auto it = partition_sizes.rbegin(); it != partition_sizes.rend(); ++it) {
    layout.partitioning_shape.axes.insert(0, AxisTagSizeStride{AxisTag(), *it, stride});
    stride *= static_cast<std::int64_t>(*it);
  }
  layout.in_slice_shape = projection({axis(label("H"), REVIEW_H, REVIEW_ROWS * REVIEW_ROW_STRIDE),
                                      axis(label("mac_rows"), REVIEW_ROWS, REVIEW_ROW_STRIDE)},
                                     REVIEW_OFFSET);
  std::int64_t inner = tail_step;
  for (auto it = tail_sizes.rbegin(); it != tail_sizes.rend(); ++it) {
    layout.tail_shape.axes.insert(0, AxisTagSizeStride{AxisTag(), *it, inner});
    inner *= static_cast<std::int64_t>(*it);
  }
  Buffer used = file;
  used.set_size(type.bytes_for_elements(layout.storage_volume()));
  return Tensor::with_buffer(std::move(layout), type, std::move(used));
}

template <typename T>
Buffer random_file(std::uint64_t elements, unsigned seed, int lo, int hi, T (*make)(int)) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<T> v(elements);
  for (T& x : v) x = make(dist(rng));
  return Buffer::from_vec(std::move(v));
}

std::int8_t review_i8(int v) { return static_cast<std::int8_t>(v); }
bf16 review_bf16(int v) { return f32_to_bf16(static_cast<float>(v)); }

// out[s][h][r] = sum over c of (x - zx)(w - zw), wrapping, read from the
// file through the view's strides.
template <typename T>
std::vector<std::int64_t> review_reference(const std::vector<T>& x, const std::vector<T>& file, std::int64_t zx,
                                           std::int64_t zw, double (*value)(T)) {
  const std::uint64_t slices = global_config().num_slices;
  std::vector<std::int64_t> out;
  for (std::uint64_t s = 0; s < slices; ++s)
    for (std::uint64_t h = 0; h < REVIEW_H; ++h)
      for (std::uint64_t r = 0; r < REVIEW_ROWS; ++r) {
        std::uint32_t sum = 0;
        for (std::uint64_t c = 0; c < REVIEW_C; ++c) {
          const auto a = static_cast<std::int64_t>(value(x[(s * REVIEW_H + h) * REVIEW_C + c]));
          const auto b = static_cast<std::int64_t>(
              value(file[s * review_slice_elements() + REVIEW_OFFSET + (h * REVIEW_ROWS + r) * REVIEW_ROW_STRIDE + c]));
          sum += static_cast<std::uint32_t>((a - zx) * (b - zw));
        }
        out.push_back(static_cast<std::int32_t>(sum));
      }
  return out;
}

double review_i8_value(std::int8_t v) { return v; }

// The output's values in logical order, as whole numbers.
std::vector<std::int64_t> review_values(const Tensor& out) {
  std::vector<std::int64_t> v;
  if (out.element_type.kind() == ElementKind::Float32) {
    const nd::Array<float> a = out.to_array<float>();
    for (std::uint64_t k = 0; k < a.len(); ++k) v.push_back(static_cast<std::int64_t>(a.data()[k]));
  } else {
    const nd::Array<std::int32_t> a = out.to_array<std::int32_t>();
    for (std::uint64_t k = 0; k < a.len(); ++k) v.push_back(a.data()[k]);
  }
  return v;
}
double review_bf16_value(bf16 v) { return bf16_to_f32(v); }

// The re-view reads the register file where it lies, and the contraction
// equals the fallback's and a plain loop's. On the first generation the
// re-view refuses and the copied filter gives the same numbers.
TEST(DotProductEngineReview, FilterStaysInTheRegisterFile) {
  const std::uint64_t slices = global_config().num_slices;
  const std::uint64_t file_elements = slices * review_slice_elements();
  for (const bool is_float : {false, true}) {
    SCOPED_TRACE(is_float ? "bf16" : "int8");
    const ElementType type = is_float ? ElementType(ElementKind::Bfloat16) : ElementType::new_i8(REVIEW_ZX, 1.0);
    const DotProductEngine e = review_record(type, all_slices(), TaggedShape{{label("C"), REVIEW_C}}, 1);
    const Buffer file = is_float ? random_file<bf16>(file_elements, 7, -5, 5, review_bf16)
                                 : random_file<std::int8_t>(file_elements, 7, -128, 127, review_i8);
    const Buffer input = is_float ? random_file<bf16>(slices * REVIEW_H * REVIEW_C, 8, -5, 5, review_bf16)
                                  : random_file<std::int8_t>(slices * REVIEW_H * REVIEW_C, 8, -128, 127, review_i8);
    const Tensor filter = review_filter_view(e.filter_element_type, file, {slices}, {REVIEW_C});

    auto reviewed = review_filter(e, input, filter);
    if (is_ostraval()) {
      ASSERT_TRUE(std::holds_alternative<DpeOperands>(reviewed)) << std::get<std::string>(reviewed);
      const DpeOperands& ops = std::get<DpeOperands>(reviewed);
      EXPECT_EQ(ops.filter.buffer.memory().data(), file.memory().data());
      EXPECT_EQ(ops.input.buffer.memory().data(), input.memory().data());
      EXPECT_EQ(ops.contracted_axes, 1u);
      EXPECT_EQ(review_values(calculate_operands(e, ops)),
                review_values(calculate_operands(e, fallback_operands(e, input, filter))));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(reviewed));
      EXPECT_EQ(std::get<std::string>(reviewed), "Supported only in Ostraval");
    }

    if (is_float && !is_ostraval()) {
      // The first generation's model reads float inputs as integers and
      // ends in the typed-view error.
      EXPECT_THROW(calculate(e, input, filter), Error);
      continue;
    }
    std::vector<std::int64_t> want;
    if (is_float)
      want = review_reference<bf16>(Buffer(input).into_vec<bf16>(), Buffer(file).into_vec<bf16>(), 0, 0,
                                    review_bf16_value);
    else
      want = review_reference<std::int8_t>(Buffer(input).into_vec<std::int8_t>(), Buffer(file).into_vec<std::int8_t>(),
                                           REVIEW_ZX, REVIEW_ZW, review_i8_value);
    EXPECT_EQ(review_values(calculate(e, input, filter)), want);
  }
}

// A tail contraction inside one filter axis splits it; input partitioning
// axes split the filter's slice axis. The engine reads the same numbers as
// from the copy.
TEST(DotProductEngineReview, SplitsTailAndPartitioningInPlace) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const std::uint64_t slices = global_config().num_slices;
  const TaggedShape halves{{label_stride("G", 1), slices / 2}, {label_stride("K", 1), 2}};
  const DotProductEngine e = review_record(ElementType::new_i8(REVIEW_ZX, 1.0), halves,
                                           TaggedShape{{label("A"), 2}, {label("C"), REVIEW_C / 2}}, 1);
  const Buffer file = random_file<std::int8_t>(slices * review_slice_elements(), 9, -128, 127, review_i8);
  const Buffer input = random_file<std::int8_t>(slices * REVIEW_H * REVIEW_C, 10, -128, 127, review_i8);
  const Tensor filter = review_filter_view(e.filter_element_type, file, {slices}, {REVIEW_C});
  auto reviewed = review_filter(e, input, filter);
  ASSERT_TRUE(std::holds_alternative<DpeOperands>(reviewed)) << std::get<std::string>(reviewed);
  const DpeOperands& ops = std::get<DpeOperands>(reviewed);
  const BufferStridedShape& layout = ops.filter.shape.as_buffer_strided();
  ASSERT_EQ(layout.partitioning_shape.ndim(), 2u);
  EXPECT_EQ(layout.partitioning_shape.axes[0].size, slices / 2);
  EXPECT_EQ(layout.partitioning_shape.axes[1].size, 2u);
  EXPECT_EQ(layout.partitioning_shape.axes[1].stride, static_cast<std::int64_t>(review_slice_elements()));
  ASSERT_EQ(layout.tail_shape.ndim(), 2u);
  EXPECT_EQ(layout.tail_shape.axes[0].size, 2u);
  EXPECT_EQ(layout.tail_shape.axes[0].stride, static_cast<std::int64_t>(REVIEW_C / 2));
  EXPECT_EQ(layout.tail_shape.axes[1].size, REVIEW_C / 2);
  EXPECT_EQ(ops.contracted_axes, 1u);
  EXPECT_EQ(ops.filter.buffer.memory().data(), file.memory().data());
  EXPECT_EQ(review_values(calculate_operands(e, ops)),
            review_values(calculate_operands(e, fallback_operands(e, input, filter))));
}

// A register file whose MAC row is not one run (every other element) is read
// through a copy of each block: the same numbers as the dense fallback.
TEST(DotProductEngineReview, FloatEngineReadsGappedRowsLikeDenseOnes) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const std::uint64_t slices = global_config().num_slices;
  const DotProductEngine e =
      review_record(ElementKind::Bfloat16, all_slices(), TaggedShape{{label("C"), REVIEW_C / 2}}, 1);
  const Buffer file = random_file<bf16>(slices * review_slice_elements(), 13, -5, 5, review_bf16);
  const Buffer input = random_file<bf16>(slices * REVIEW_H * REVIEW_C / 2, 14, -5, 5, review_bf16);
  const Tensor filter = review_filter_view(e.filter_element_type, file, {slices}, {REVIEW_C / 2}, 2);
  auto reviewed = review_filter(e, input, filter);
  ASSERT_TRUE(std::holds_alternative<DpeOperands>(reviewed)) << std::get<std::string>(reviewed);
  const std::vector<std::int64_t> gapped = review_values(calculate_operands(e, std::get<DpeOperands>(reviewed)));
  EXPECT_EQ(gapped, review_values(calculate_operands(e, fallback_operands(e, input, filter))));
  // Not all zero: the comparison sees the products.
  EXPECT_NE(std::count(gapped.begin(), gapped.end(), 0), static_cast<std::ptrdiff_t>(gapped.size()));
}

TEST(DotProductEngineReview, GivesUpSilentlyForLayoutsItCannotDescribe) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const std::uint64_t slices = global_config().num_slices;
  ASSERT_GT(slices, 2u);
  const Buffer file = random_file<std::int8_t>(slices * review_slice_elements(), 11, -8, 7, review_i8);
  const Buffer input = random_file<std::int8_t>(slices * REVIEW_H * REVIEW_C, 12, -8, 7, review_i8);
  const TaggedShape tail{{label("C"), REVIEW_C}};
  const struct {
    const char* reason;
    ElementType filter_type;
    std::vector<std::uint64_t> partition, tail;
  } cases[] = {
      {"DI4 is not supported", ElementType::new_double_i4(REVIEW_ZW, 1.0), {slices}, {REVIEW_C / 2}},
      // 3 neither divides nor covers the 8 tail elements.
      {"invalid filter shape", ElementType::new_i8(REVIEW_ZW, 1.0), {slices}, {3}},
      // The input's one slice axis cannot be split out of an inner axis of 2.
      {"invalid filter partitioning shape", ElementType::new_i8(REVIEW_ZW, 1.0), {slices / 2, 2}, {REVIEW_C}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    DotProductEngine e = review_record(ElementType::new_i8(REVIEW_ZX, 1.0), all_slices(), tail, 1);
    e.filter_element_type = c.filter_type;
    const Tensor filter = review_filter_view(c.filter_type, file, c.partition, c.tail);
    auto reviewed = review_filter(e, input, filter);
    ASSERT_TRUE(std::holds_alternative<std::string>(reviewed));
    EXPECT_EQ(std::get<std::string>(reviewed), c.reason);
  }
}

}  // namespace
}  // namespace halcyte
