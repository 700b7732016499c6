/*
 * Checks how a quantized tensor position maps to an entry of the parameter list, by direct lookup
 * and through a strided view. The helpers build lists of distinct parameters, and the tests turn
 * each returned reference back into a list index by pointer arithmetic, so they check which entry
 * was chosen and not just its value. Tables of rows drive most tests, covering index arithmetic,
 * errors and their precedence, and lengths whose products exceed 64 bits. A parameter reference or
 * view points into the list of the type or info it came from, so that owner has to stay alive
 * while it is used.
 */
#include "npu_ir_common/quantization_position.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "base/text.hpp"
#include "npu_ir_common/tests/tensor_fixtures.hpp"

namespace halcyte {
namespace {

using Sizes = std::vector<std::uint64_t>;

using tensor_fixtures::INF;
// These lengths push products past 64 bits: 2^32 * 2^32 is 2^64, which wraps to 0 in a uint64. The
// code under test has to notice the overflow, because a wrapped volume or index would look small
// and valid.
constexpr std::uint64_t TWO_POW_32 = std::uint64_t{1} << 32;
constexpr std::uint64_t TWO_POW_40 = std::uint64_t{1} << 40;
constexpr std::uint64_t TWO_POW_62 = std::uint64_t{1} << 62;
constexpr std::uint64_t TWO_POW_63 = std::uint64_t{1} << 63;

// `count` distinct parameters; parameter i is (-(i + 1), i + 1).
std::vector<QuantizationParameter> numbered_parameters(std::size_t count) {
  std::vector<QuantizationParameter> parameters;
  // Writing 1.0 makes the sum a double before the negation, so the unsigned i is not negated and
  // cannot wrap. i = 0 gives (-1, 1) and i = 7 gives (-8, 8).
  for (std::size_t i = 0; i < count; ++i) parameters.push_back({-(i + 1.0), i + 1.0});
  return parameters;
}

// Keeps the order as given, since the order of the axes decides their strides: {2, 0} and {0, 2}
// lay the same list out differently.
std::vector<AxisIndex> axes_of(std::initializer_list<std::uint8_t> axes) {
  std::vector<AxisIndex> out;
  for (std::uint8_t a : axes) out.push_back(AxisIndex{a});
  return out;
}

// The count is independent of the axes, so a row can ask for a list that is shorter or longer than
// the axes need.
ElementType quantized_at(ElementKind kind, std::size_t count, std::initializer_list<std::uint8_t> axes) {
  return ElementType(kind, QuantizationInfo{numbered_parameters(count), axes_of(axes)});
}

// The list index of a parameter handed out by reference; fails the test when
// it does not point into the list.
std::ptrdiff_t index_in(const QuantizationInfo& info, const QuantizationParameter& parameter) {
  // The subtraction yields an index because the accessors return references into the vector's own
  // storage. `info` must therefore be the very object the parameter came from; an equal copy has
  // other addresses.
  const std::ptrdiff_t index = &parameter - info.quantization_parameters.data();
  // The sign is tested first, because a negative index cast to size_t would become a huge value.
  // The expectation is not fatal, so the index is still returned and the caller's own comparison
  // runs as well.
  EXPECT_TRUE(index >= 0 && static_cast<std::size_t>(index) < info.quantization_parameters.size())
      << "the parameter does not lie in the list";
  return index;
}

// The list indices a view visits, in row-major order.
std::vector<std::ptrdiff_t> visited(const QuantizationParameterView& view, const QuantizationInfo& info) {
  std::vector<std::ptrdiff_t> out;
  // The callback takes its argument by reference; a by-value parameter would have the address of a
  // local copy, and index_in could not place it in the list.
  view.for_each([&](const QuantizationParameter& p) { out.push_back(index_in(info, p)); });
  return out;
}

// Every index of `shape` in row-major order.
std::vector<Sizes> positions(const Sizes& shape) {
  // Counts like an odometer whose last axis turns fastest. Shape {2, 3} gives (0,0), (0,1), (0,2),
  // (1,0), (1,1), (1,2).
  std::vector<Sizes> out;
  for (std::uint64_t len : shape)
    if (len == 0) return out;
  // An axis of length 0 has already returned an empty result above, so the all-zero start is a
  // valid index here. For rank 0 it is the empty index, which is emitted once.
  Sizes index(shape.size(), 0);
  for (;;) {
    out.push_back(index);
    std::size_t k = shape.size();
    for (; k > 0; --k) {
      // If the incremented coordinate still fits, the next index is ready. Otherwise it goes back
      // to 0 and the carry moves one axis to the left, as from (0,2) to (1,0) in shape {2, 3}.
      if (++index[k - 1] < shape[k - 1]) break;
      index[k - 1] = 0;
    }
    // Reaching k == 0 means that the carry ran off the first axis, so the last index was already
    // emitted.
    if (k == 0) return out;
  }
}

// The list index is a mixed-radix number over the listed axes, the last listed one having stride
// 1. With axes {2, 0} and shape {2, 3, 4}, axis 0 has stride 1 and axis 2 has stride 2, the length
// of axis 0. Position (1, 2, 3) thus gives 3 * 2 + 1 = 7, and its coordinate on axis 1 plays no
// part.
TEST(QuantizationParameterAt, PicksTheParameterOfThePosition) {
  struct Row {
    std::string label;
    ElementType type;
    Sizes shape;
    Sizes pos;
    std::ptrdiff_t expected;
  };
  const std::vector<Row> rows = {
      {"per-tensor: the only parameter", quantized_at(ElementKind::Uint8, 1, {}), {2, 3}, {1, 2}, 0},
      {"per-tensor at the origin", quantized_at(ElementKind::Uint8, 1, {}), {2, 3}, {0, 0}, 0},
      {"rank 0, per-tensor", quantized_at(ElementKind::Uint8, 1, {}), {}, {}, 0},
      {"per-channel along axis 1", quantized_at(ElementKind::Int8, 3, {1}), {2, 3}, {1, 2}, 2},
      {"per-channel along axis 0, other axis ignored", quantized_at(ElementKind::Int32, 2, {0}), {2, 3}, {1, 2}, 1},
      {"two axes, the last listed fastest", quantized_at(ElementKind::Int8, 8, {2, 0}), {2, 3, 4}, {1, 2, 3}, 7},
      {"two axes: axis 2 has stride 2", quantized_at(ElementKind::Int8, 8, {2, 0}), {2, 3, 4}, {0, 0, 1}, 2},
      {"two axes: axis 0 has stride 1", quantized_at(ElementKind::Int16, 8, {2, 0}), {2, 3, 4}, {1, 1, 0}, 1},
      {"a longer list than the volume", quantized_at(ElementKind::Int4, 9, {2, 0}), {2, 3, 4}, {1, 2, 3}, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Bound by reference so that index_in measures against the same list that the lookup on
    // row.type reads.
    const QuantizationInfo& info = *row.type.quantization_info();
    EXPECT_EQ(index_in(info, row.type.quantization_parameter_at(row.shape, row.pos)), row.expected);
  }
}

// Two separate paths to a parameter must agree. Addresses are compared, so both have to reach the
// same list entry and not merely an equal one. The axis orders [2, 0], [0, 2] and [1, 2, 0] would
// expose a difference in how the two paths derive strides.
TEST(QuantizationParameterAt, AgreesWithTheViewAtEveryPosition) {
  struct Row {
    std::string label;
    ElementType type;
    Sizes shape;
  };
  const std::vector<Row> rows = {
      {"per-tensor", quantized_at(ElementKind::Uint8, 1, {}), {2, 3}},
      {"axes [2, 0]", quantized_at(ElementKind::Int8, 8, {2, 0}), {2, 3, 4}},
      {"axes [0, 2]", quantized_at(ElementKind::Int8, 8, {0, 2}), {2, 3, 4}},
      {"axes [1, 2, 0]", quantized_at(ElementKind::DoubleInt4, 24, {1, 2, 0}), {2, 3, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Passing false keeps the tensor's full shape, so the same position is valid for both the view
    // and the direct lookup.
    const QuantizationParameterView view = row.type.quantization_parameter_view(row.shape, false);
    for (const Sizes& pos : positions(row.shape)) {
      SCOPED_TRACE(fmt::format("pos {}", debug_list(pos)));
      EXPECT_EQ(&row.type.quantization_parameter_at(row.shape, pos), &view.at(pos));
    }
  }
}

// Kinds without a parameter list answer with a reference to a shared constant. The pointer
// comparison requires the constant itself, so returning an equal temporary or copy would fail.
TEST(QuantizationParameterAt, UnquantizedKindsShareTheFixedParameters) {
  EXPECT_EQ(FLOAT_QUANTIZATION_PARAMETER, (QuantizationParameter{-INF, INF}));
  EXPECT_EQ(BOOL_QUANTIZATION_PARAMETER, (QuantizationParameter{0.0, 1.0}));
  struct Row {
    ElementKind kind;
    const QuantizationParameter* expected;
  };
  const std::vector<Row> rows = {
      {ElementKind::Float32, &FLOAT_QUANTIZATION_PARAMETER}, {ElementKind::Bfloat16, &FLOAT_QUANTIZATION_PARAMETER},
      {ElementKind::Float16, &FLOAT_QUANTIZATION_PARAMETER}, {ElementKind::Float64, &FLOAT_QUANTIZATION_PARAMETER},
      {ElementKind::Bool, &BOOL_QUANTIZATION_PARAMETER},
  };
  for (const Row& row : rows) {
    const ElementType type(row.kind);
    SCOPED_TRACE(display(type));
    EXPECT_EQ(&type.quantization_parameter_at(Sizes{2, 3}, Sizes{1, 2}), row.expected);
    // Rank 0 has one valid position, the empty one, and it must give the same constant.
    EXPECT_EQ(&type.quantization_parameter_at(Sizes{}, Sizes{}), row.expected);
  }
}

// These kinds panic at a valid position instead of returning an error. The two 8-bit float kinds
// report missing support, while the raw kinds are treated as unreachable and name themselves in
// the text.
TEST(QuantizationParameterAt, UnsupportedKindsStop) {
  struct Row {
    ElementKind kind;
    std::string text;
  };
  const std::string unreachable = "internal error: entered unreachable code: ";
  const std::vector<Row> rows = {
      {ElementKind::Float8e4m3, "not yet implemented"},
      {ElementKind::Float8e5m2, "not yet implemented"},
      {ElementKind::RawInt4, unreachable + "raw_i4 is not quantized type"},
      {ElementKind::RawInt8, unreachable + "raw_i8 is not quantized type"},
      {ElementKind::RawUint8, unreachable + "raw_u8 is not quantized type"},
      {ElementKind::RawInt16, unreachable + "raw_i16 is not quantized type"},
      {ElementKind::RawInt32, unreachable + "raw_i32 is not quantized type"},
      {ElementKind::RawInt64, unreachable + "raw_i64 is not quantized type"},
  };
  for (const Row& row : rows) {
    const ElementType type(row.kind);
    SCOPED_TRACE(display(type));
    EXPECT_PANIC(type.quantization_parameter_at(Sizes{2, 3}, Sizes{1, 2}), row.text);
    // The position is checked before the kind.
    EXPECT_ERROR_CHAIN(type.quantization_parameter_at(Sizes{2, 3}, Sizes{2, 0}),
                       "invalid pos([2, 0]) in shape([2, 3])");
  }
}

// Fixes the precedence of the checks: equal lengths, then position bounds, then axes, then the
// list lookup. Several rows break two rules at once, and the message shows which check ran first.
// For example, {9, 9, 9} against {2, 3} is also out of bounds but must report the length.
TEST(QuantizationParameterAt, ReportsErrorsInStepOrder) {
  struct Row {
    std::string label;
    ElementType type;
    Sizes shape;
    Sizes pos;
    std::string message;
  };
  // In the row that is one parameter short, position (1, 2, 3) needs index 3 * 2 + 1 = 7 while the
  // list ends at 6. In the last row the index is 2^62 * 4 + 1, because axis 1 has length 4 and is
  // listed last.
  const std::vector<Row> rows = {
      {"pos shorter than shape",
       quantized_at(ElementKind::Uint8, 1, {}),
       {2, 3},
       {1},
       "the length of shape and pos should be equal."},
      {"pos longer than shape, before any bounds",
       quantized_at(ElementKind::Uint8, 1, {}),
       {2, 3},
       {9, 9, 9},
       "the length of shape and pos should be equal."},
      {"pos past the first axis",
       quantized_at(ElementKind::Uint8, 1, {}),
       {2, 3},
       {2, 0},
       "invalid pos([2, 0]) in shape([2, 3])"},
      {"pos past the last axis",
       quantized_at(ElementKind::Uint8, 1, {}),
       {2, 3},
       {0, 3},
       "invalid pos([0, 3]) in shape([2, 3])"},
      {"pos on an empty axis",
       quantized_at(ElementKind::Uint8, 1, {}),
       {2, 0},
       {0, 0},
       "invalid pos([0, 0]) in shape([2, 0])"},
      {"a Float32 checks the position too",
       ElementType(ElementKind::Float32),
       {2, 3},
       {2, 0},
       "invalid pos([2, 0]) in shape([2, 3])"},
      {"axis past the shape",
       quantized_at(ElementKind::Int8, 4, {3}),
       {2, 3, 4},
       {0, 0, 0},
       "invalid quantization axes([AxisIndex(3)]) for shape([2, 3, 4])"},
      {"one bad axis names the whole list",
       quantized_at(ElementKind::Int8, 4, {2, 3}),
       {2, 3, 4},
       {0, 0, 0},
       "invalid quantization axes([AxisIndex(2), AxisIndex(3)]) for shape([2, 3, 4])"},
      {"bad position before bad axis",
       quantized_at(ElementKind::Int8, 4, {3}),
       {2, 3, 4},
       {2, 0, 0},
       "invalid pos([2, 0, 0]) in shape([2, 3, 4])"},
      {"one parameter short",
       quantized_at(ElementKind::Int8, 7, {2, 0}),
       {2, 3, 4},
       {1, 2, 3},
       "quantization parameter should exist."},
      {"bad axis before missing parameter",
       quantized_at(ElementKind::Int8, 0, {3}),
       {2, 3, 4},
       {0, 0, 0},
       "invalid quantization axes([AxisIndex(3)]) for shape([2, 3, 4])"},
      {"empty parameter list", quantized_at(ElementKind::Uint8, 0, {}), {}, {}, "quantization parameter should exist."},
      // The true index is 2^64 + 1; wrapping would answer with parameter 1.
      {"an index past 2^64 does not wrap",
       quantized_at(ElementKind::Int8, 2, {0, 1}),
       {TWO_POW_63, 4},
       {TWO_POW_62, 1},
       "quantization parameter should exist."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_ERROR_CHAIN(row.type.quantization_parameter_at(row.shape, row.pos), row.message);
    // The message check above does not pin the exception class, so the call is made again to
    // require QuantizationPositionError.
    EXPECT_THROW(row.type.quantization_parameter_at(row.shape, row.pos), QuantizationPositionError);
  }
}

// A listed axis gets a stride counted in list entries and an unlisted one gets stride 0, which
// repeats the same parameters along it. With keep_dims, unlisted axes shrink to length 1 and the
// repetition disappears. For axes [2, 0] over {2, 3, 4} the strides are {1, 0, 2}, so view index
// (1, 0, 3) reads entry 1 + 3 * 2 = 7.
TEST(ParameterView, LaysTheParametersOverTheShape) {
  struct Row {
    std::string label;
    QuantizationInfo info;
    Sizes shape;
    bool keep_dims;
    Sizes sizes;
    std::vector<std::int64_t> strides;
    std::vector<std::ptrdiff_t> visits;  // list indices in row-major order
  };
  // The two rows with empty axes differ in what they need. An empty listed axis makes the volume
  // 0, so an empty list is enough. An empty unlisted axis becomes length 1 under keep_dims, so {0,
  // 3} turns into {1, 3} and three parameters are visited although the tensor has no elements.
  const std::vector<Row> rows = {
      {"per-tensor", {numbered_parameters(1), {}}, {2, 3}, false, {2, 3}, {0, 0}, {0, 0, 0, 0, 0, 0}},
      {"per-tensor, keep_dims", {numbered_parameters(1), {}}, {2, 3}, true, {1, 1}, {0, 0}, {0}},
      {"per-channel along axis 1",
       {numbered_parameters(3), axes_of({1})},
       {2, 3},
       false,
       {2, 3},
       {0, 1},
       {0, 1, 2, 0, 1, 2}},
      {"per-channel along axis 1, keep_dims",
       {numbered_parameters(3), axes_of({1})},
       {2, 3},
       true,
       {1, 3},
       {0, 1},
       {0, 1, 2}},
      {"axes [2, 0]", {numbered_parameters(8), axes_of({2, 0})}, {2, 3, 4}, false, {2, 3, 4}, {1, 0, 2}, {0, 2, 4, 6, 0,
                                                                                                          2, 4, 6, 0, 2,
                                                                                                          4, 6, 1, 3, 5,
                                                                                                          7, 1, 3, 5, 7,
                                                                                                          1, 3, 5, 7}},
      {"axes [2, 0], keep_dims",
       {numbered_parameters(8), axes_of({2, 0})},
       {2, 3, 4},
       true,
       {2, 1, 4},
       {1, 0, 2},
       {0, 2, 4, 6, 1, 3, 5, 7}},
      {"axes [0, 2], keep_dims",
       {numbered_parameters(8), axes_of({0, 2})},
       {2, 3, 4},
       true,
       {2, 1, 4},
       {4, 0, 1},
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"a longer list: parameter 8 unreachable",
       {numbered_parameters(9), axes_of({2, 0})},
       {2, 3, 4},
       true,
       {2, 1, 4},
       {1, 0, 2},
       {0, 2, 4, 6, 1, 3, 5, 7}},
      {"rank 0", {numbered_parameters(1), {}}, {}, false, {}, {}, {0}},
      {"rank 0, keep_dims", {numbered_parameters(1), {}}, {}, true, {}, {}, {0}},
      {"an empty quantized axis needs no parameter",
       {numbered_parameters(0), axes_of({1})},
       {2, 0},
       false,
       {2, 0},
       {0, 1},
       {}},
      {"an empty unlisted axis", {numbered_parameters(3), axes_of({1})}, {0, 3}, true, {1, 3}, {0, 1}, {0, 1, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const QuantizationParameterView view = row.info.parameter_view(row.shape, row.keep_dims);
    EXPECT_EQ(view.shape(), nd::Shape(row.sizes));
    EXPECT_EQ(view.strides(), nd::Strides(row.strides));
    // The rank stays that of the tensor in both modes; keep_dims shortens axes but does not drop
    // them.
    EXPECT_EQ(view.ndim(), row.shape.size());
    EXPECT_EQ(visited(view, row.info), row.visits);
    // Element access by index visits the same parameters in the same order.
    std::vector<std::ptrdiff_t> by_index;
    // Walks the view's own sizes, not the tensor's, because keep_dims may have shrunk axes to 1
    // and larger indices would be out of range.
    for (const Sizes& index : positions(row.sizes)) by_index.push_back(index_in(row.info, view.at(index)));
    EXPECT_EQ(by_index, row.visits);
  }
}

// Leaving out the second argument acts like keep_dims = false: the shape stays {2, 3} and the
// three parameters repeat for each of the two rows.
TEST(ParameterView, DefaultsToOneEntryPerTensorElement) {
  const QuantizationInfo info{numbered_parameters(3), axes_of({1})};
  EXPECT_EQ(info.num_parameters(), 3u);
  const QuantizationParameterView view = info.parameter_view(Sizes{2, 3});
  EXPECT_EQ(view.shape(), (nd::Shape{2, 3}));
  EXPECT_EQ(visited(view, info), (std::vector<std::ptrdiff_t>{0, 1, 2, 0, 1, 2}));
}

// An index outside the view gives null from get and a panic from at, so callers that cannot
// guarantee the range need get.
TEST(ParameterView, IndexOutsideTheShape) {
  const QuantizationInfo info{numbered_parameters(3), axes_of({1})};
  const QuantizationParameterView view = info.parameter_view(Sizes{2, 3}, true);
  // (1, 0) is a valid tensor position, but keep_dims shrank axis 0 to length 1, so it lies outside
  // this view.
  EXPECT_EQ(view.get(Sizes{1, 0}), nullptr);
  // One coordinate for a rank-2 view: a wrong index length also yields null.
  EXPECT_EQ(view.get(Sizes{0}), nullptr);
  EXPECT_EQ(&view.at({0, 2}), &info.quantization_parameters[2]);
  EXPECT_PANIC(view.at({1, 0}), "index out of bounds: the len is 1 but the index is 1");
}

// Axes are checked before the list length, and the length is compared with the volume, the product
// of the listed axis lengths. Axes {2, 0} over {2, 3, 4} need 4 * 2 = 8 entries. Without axes the
// empty product is 1, so a per-tensor info still needs one parameter.
TEST(ParameterView, ReportsErrors) {
  struct Row {
    std::string label;
    QuantizationInfo info;
    Sizes shape;
    std::string message;
  };
  // The message is split over lines with a fixed indent, and it also ends with a line break and
  // that indent. The expected text has to reproduce both.
  const std::string indent = "\n            ";
  const std::vector<Row> rows = {
      {"axis past the shape",
       {numbered_parameters(4), axes_of({3})},
       {2, 3, 4},
       "invalid quantization axes([AxisIndex(3)]) for shape([2, 3, 4])"},
      {"axis past a rank-0 shape",
       {numbered_parameters(1), axes_of({0})},
       {},
       "invalid quantization axes([AxisIndex(0)]) for shape([])"},
      {"bad axis before short list",
       {numbered_parameters(0), axes_of({0, 3})},
       {2, 3, 4},
       "invalid quantization axes([AxisIndex(0), AxisIndex(3)]) for shape([2, 3, 4])"},
      {"one parameter short",
       {numbered_parameters(7), axes_of({2, 0})},
       {2, 3, 4},
       "volume of quantization axes (8) should be less than number of quantization parameters (7)," + indent +
           "quantization axes: [AxisIndex(2), AxisIndex(0)]," + indent + "shape : [2, 3, 4]," + indent},
      {"per-tensor without parameters",
       {numbered_parameters(0), {}},
       {2},
       "volume of quantization axes (1) should be less than number of quantization parameters (0)," + indent +
           "quantization axes: []," + indent + "shape : [2]," + indent},
      // The true volume is 2^65; a wrapped one (0) would pass.
      {"a volume past 2^64",
       {numbered_parameters(1), axes_of({0, 1, 2})},
       {TWO_POW_32, TWO_POW_32, 2},
       "volume of quantization axes (at least 18446744073709551616) should be less than number of quantization "
       "parameters (1)," +
           indent + "quantization axes: [AxisIndex(0), AxisIndex(1), AxisIndex(2)]," + indent +
           "shape : [4294967296, 4294967296, 2]," + indent},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Validation does not depend on keep_dims: the same message and exception class are expected
    // in both modes.
    for (bool keep_dims : {false, true}) {
      EXPECT_ERROR_CHAIN(row.info.parameter_view(row.shape, keep_dims), row.message);
      EXPECT_THROW(row.info.parameter_view(row.shape, keep_dims), QuantizationPositionError);
    }
  }
}

TEST(ParameterView, AnEmptyAxisAfterAnOverflowReadsNothing) {
  // Axes 2 and 1 multiply past 2^64 before the empty axis 0 makes the
  // volume 0: the view is built, and it reads nothing.
  const QuantizationInfo info{numbered_parameters(0), axes_of({0, 1, 2})};
  // 2^40 * 2^40 is 2^80, so the running product overflows and only a later factor of 0 settles the
  // volume. Rejecting at the first overflow would refuse this valid empty shape.
  const QuantizationParameterView view = info.parameter_view(Sizes{0, TWO_POW_40, TWO_POW_40});
  EXPECT_EQ(view.shape(), (nd::Shape{0, TWO_POW_40, TWO_POW_40}));
  int calls = 0;
  view.for_each([&](const QuantizationParameter&) { ++calls; });
  EXPECT_EQ(calls, 0);
  // The last two coordinates are in range, but no coordinate is valid on an axis of length 0, so
  // the result is null and not an address computed from the huge strides.
  EXPECT_EQ(view.get(Sizes{0, TWO_POW_40 - 1, TWO_POW_40 - 1}), nullptr);
}

TEST(QuantizationParameterView, ElementTypeForm) {
  const ElementType type = quantized_at(ElementKind::Int8, 8, {2, 0});
  const QuantizationParameterView view = type.quantization_parameter_view(Sizes{2, 3, 4}, true);
  // The view starts at the type's own list and copies nothing, so the type has to outlive it.
  EXPECT_EQ(view.data(), type.quantization_info()->quantization_parameters.data());
  EXPECT_EQ(view.shape(), (nd::Shape{2, 1, 4}));
  EXPECT_EQ(view.strides(), (nd::Strides{1, 0, 2}));
  const ElementType short_list = quantized_at(ElementKind::Int8, 7, {2, 0});
  EXPECT_ERROR_CHAIN(short_list.quantization_parameter_view(Sizes{2, 3, 4}, false),
                     "volume of quantization axes (8) should be less than number of quantization parameters (7),\n"
                     "            quantization axes: [AxisIndex(2), AxisIndex(0)],\n"
                     "            shape : [2, 3, 4],\n"
                     "            ");

  // A view needs a real parameter list, so these kinds give an ordinary error. That differs from
  // quantization_parameter_at, which returns a shared constant for Float32 and Bool and panics for
  // Float8e5m2 and RawInt8.
  for (ElementKind kind : {ElementKind::Float32, ElementKind::Bool, ElementKind::Float8e5m2, ElementKind::RawInt8}) {
    const ElementType unquantized(kind);
    SCOPED_TRACE(display(unquantized));
    for (bool keep_dims : {false, true})
      EXPECT_ERROR_CHAIN(unquantized.quantization_parameter_view(Sizes{2, 3}, keep_dims),
                         "quantization info does not exist");
  }
}

}  // namespace
}  // namespace halcyte
