/*
 * Checks the operators that join tensors along an axis, and the alias operator that gathers a band
 * of rows across inputs into a lowered layout. Expected bytes are mostly built by simple index
 * loops or written out by hand, then compared with what the dispatcher returns for a tensor map.
 * Joins run under several thread counts, because large copies are split into pieces. The remaining
 * tests fix the refusal texts, the work budget that an operator must fit, and the requantization
 * of inputs whose scale differs from the output's.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstring>
#include <random>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Unlabeled tensor of random bytes (booleans kept to 0 and 1).
Tensor join_random(const std::vector<std::uint64_t>& sizes, const ElementType& type, std::uint32_t seed) {
  Tensor t{TensorShape(UnlabeledShape{nd::Shape(sizes)}), type};
  // The size comes from the finished tensor, so the same code serves element types of any width. A
  // fixed seed gives the same bytes on every run.
  std::vector<std::uint8_t> bytes(t.size_in_bytes());
  std::mt19937 gen(seed);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(gen() & (type.kind() == ElementKind::Bool ? 1 : 0xFF));
  t.set_buffer(Buffer::from_vec(std::move(bytes)));
  return t;
}

// The joined bytes by the index rule: per outer index (the axes before the
// joining one), each input's run of axis x inner elements in turn.
std::vector<std::uint8_t> join_reference(const std::vector<Tensor>& inputs, std::size_t axis) {
  // The first input settles the sizes before the axis for the whole list, so the inputs must agree
  // on them. Joining Float16 {2, 3} and {2, 1} on axis 1 gives outer 2 and runs of 6 and 2 bytes,
  // laid down as a, b, a, b.
  const nd::Shape first = inputs.front().shape.sizes();
  std::uint64_t outer = 1;
  for (std::size_t k = 0; k < axis; ++k) outer *= first.data()[k];
  std::vector<std::uint8_t> out;
  for (std::uint64_t o = 0; o < outer; ++o)
    for (const Tensor& t : inputs) {
      const std::vector<std::uint8_t> src = elements<std::uint8_t>(t.buffer);
      // Dividing the byte size by outer gives the run without knowing the element width. It needs
      // whole bytes per run, so packed types are tested apart from this reference.
      const std::uint64_t run = t.size_in_bytes() / outer;
      out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(o * run),
                 src.begin() + static_cast<std::ptrdiff_t>((o + 1) * run));
    }
  return out;
}

// Two input shapes, the shape they join to, and the axis. On that axis out is the sum of a and b.
struct JoinCase {
  ElementKind kind;
  std::vector<std::uint64_t> a, b, out;
  std::uint8_t axis;
};

TEST(LayoutJoin, BytePathAndTypedPathPlaceEveryElementByTheIndexRule) {
  // What decides between the two paths is the product of the sizes before the axis: {1, 2, 4} on
  // axis 1 has 1 and is a plain append, while {2, 1, 3} on axis 1 has 2 and must alternate between
  // the inputs.
  const std::vector<JoinCase> cases = {
      // Unit axes before the joining one: bytes appended.
      {ElementKind::Float32, {1, 2, 4}, {1, 3, 4}, {1, 5, 4}, 1},
      {ElementKind::Int32, {2, 3}, {1, 3}, {3, 3}, 0},
      {ElementKind::RawInt64, {1, 1, 2}, {1, 1, 5}, {1, 1, 7}, 2},
      {ElementKind::Bool, {3, 2}, {2, 2}, {5, 2}, 0},
      {ElementKind::Float16, {1, 4}, {1, 3}, {1, 7}, 1},
      // An axis of more than one before the joining one: typed, interleaved.
      {ElementKind::Float32, {2, 1, 3}, {2, 2, 3}, {2, 3, 3}, 1},
      {ElementKind::Float64, {3, 2, 2}, {3, 2, 1}, {3, 2, 3}, 2},
      {ElementKind::Float16, {2, 3}, {2, 1}, {2, 4}, 1},
      {ElementKind::Bool, {2, 2, 1}, {2, 1, 1}, {2, 3, 1}, 1},
      {ElementKind::Bfloat16, {4, 2}, {4, 3}, {4, 5}, 1},
      // Large enough to be copied in parallel: chunks that end inside an
      // input, bands of rows that do not divide the rows, bands of one row.
      {ElementKind::Float32, {1, 300, 257}, {1, 211, 257}, {1, 511, 257}, 1},
      {ElementKind::Float32, {333, 97}, {333, 160}, {333, 257}, 1},
      {ElementKind::Float16, {3, 400, 150}, {3, 57, 150}, {3, 457, 150}, 1},
  };
  std::uint32_t seed = 1;
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} + {} on {}", ElementType(c.kind), nd::Shape(c.a), nd::Shape(c.b), c.axis));
    // Int32 is given a unit scale, where the other kinds are built from the kind alone.
    const ElementType type = c.kind == ElementKind::Int32 ? ElementType::unit_scale_i32() : ElementType(c.kind);
    TensorMap map;
    map.inner.emplace(ti(1), join_random(c.a, type, seed++));
    map.inner.emplace(ti(2), join_random(c.b, type, seed++));
    map.inner.emplace(ti(3), Tensor(TensorShape(UnlabeledShape{nd::Shape(c.out)}), type));
    const std::vector<std::uint8_t> before = elements<std::uint8_t>(map.inner.at(ti(1)).buffer);
    // Worked out once per case, because neither the operator nor the thread count may change the
    // bytes.
    const std::vector<std::uint8_t> want = join_reference({map.inner.at(ti(1)), map.inner.at(ti(2))}, c.axis);
    for (const OperatorOption& op :
         {OperatorOption(OO::Concatenation{{ti(1), ti(2)}, ti(3), AxisIndex{c.axis}}),
          OperatorOption(OO::LowLevelConcatenation{{ti(1), ti(2)}, ti(3), AxisIndex{c.axis}})}) {
      // One thread copies whole inputs, more copy in pieces.
      for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        Buffer got;
        // The arena caps the threads that parallel work inside the call can use. execute returns
        // after the lambda has finished, so got may be filled by reference and read on the next
        // line.
        tbb::task_arena(threads).execute([&] { got = calculate_operator_option(op, TensorMapLookup(map)); });
        EXPECT_EQ(elements<std::uint8_t>(got), want);
      }
    }
    EXPECT_EQ(elements<std::uint8_t>(map.inner.at(ti(1)).buffer), before);
  }
}

TEST(LayoutJoin, BytePathZeroesWhatTheInputsLeaveAndServesPackedTypes) {
  // first counts 4-bit elements, two to a byte, and must be even for the second input to start on
  // a byte boundary. With first 4 the inputs fill 3 bytes and the declared output of 10 elements
  // takes 5, so two zero bytes follow.
  const ElementType i4 = ElementType::new_i4(1, 0.5);
  // The second size is copied in parallel chunks, the zeros in the last one.
  for (const std::uint64_t first : {4, 600000}) {
    SCOPED_TRACE(first);
    TensorMap map;
    std::vector<std::uint8_t> bytes(first / 2);
    // Gives 0x12, 0x34 and so on; the cast wraps the sum to one byte for the long input.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x12 + 0x22 * i);
    map.inner.emplace(ti(1), plain<std::uint8_t>({1, first}, i4, bytes));
    map.inner.emplace(ti(2), plain<std::uint8_t>({1, 2}, i4, {0x56}));
    map.inner.emplace(ti(3), declared({1, first + 6}, i4));
    Buffer got;
    tbb::task_arena(4).execute([&] {
      got = calculate_operator_option(OO::Concatenation{{ti(1), ti(2)}, ti(3), AxisIndex{1}}, TensorMapLookup(map));
    });
    std::vector<std::uint8_t> want = bytes;
    want.insert(want.end(), {0x56, 0, 0});
    EXPECT_EQ(elements<std::uint8_t>(got), want);
  }
}

// Each value is turned into a real number and then into the output's scale 1 and zero point 3.
// From the second input, (2 + 1) * 2 = 6 becomes 9 and (3 + 1) * 2 = 8 becomes 11; the float -4
// becomes -1.
TEST(LayoutJoin, TypedPathBringsEveryInputToTheOutputQuantization) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int8_t>({1, 2}, ElementType::new_i8(0, 1.0), {1, 2}));
  map.inner.emplace(ti(2), plain<std::int8_t>({1, 2}, ElementType::new_i8(-1, 2.0), {2, 3}));
  map.inner.emplace(ti(3), plain<float>({1, 1}, ElementType(ElementKind::Float32), {-4.0f}));
  // Sizes of the declared output on the joining axis give way to the joined ones.
  map.inner.emplace(ti(4), declared({1, 9}, ElementType::new_i8(3, 1.0)));
  // The result has 2 + 2 + 1 = 5 elements although the output was declared with 9. Here the axis
  // before the join has size 1, so it is the differing types that rule out a byte copy.
  const Buffer got =
      calculate_operator_option(OO::Concatenation{{ti(1), ti(2), ti(3)}, ti(4), AxisIndex{1}}, TensorMapLookup(map));
  EXPECT_EQ(elements<std::int8_t>(got), (std::vector<std::int8_t>{4, 5, 9, 11, -1}));
}

TEST(LayoutJoin, RefusalsKeepTheirTexts) {
  TensorMap map;
  const ElementType f32(ElementKind::Float32);
  map.inner.emplace(ti(1), plain<float>({2, 2}, f32, {1, 2, 3, 4}));
  map.inner.emplace(ti(2), plain<std::uint16_t>({2, 1}, ElementType(ElementKind::Float16), {0, 0}));
  map.inner.emplace(ti(3), plain<float>({3, 2}, f32, {1, 2, 3, 4, 5, 6}));
  map.inner.emplace(ti(4), declared({2, 3}, f32));
  map.inner.emplace(ti(5), declared({1, 3}, f32));
  map.inner.emplace(ti(6), plain<std::uint8_t>({2, 2}, ElementType::new_i4(0, 1.0), {0, 0}));
  map.inner.emplace(ti(7), plain<std::uint8_t>({2, 2}, ElementType::new_double_i4(0, 1.0), {0, 0, 0, 0}));
  map.inner.emplace(ti(8), plain<std::uint8_t>({2, 2}, ElementKind::RawUint8, {0, 0, 0, 0}));
  // Turns one join into the text of its ending, so a refusal can be written as a single row.
  const auto run = [&map](std::vector<TensorIndex> in, std::uint64_t out, std::uint8_t axis) {
    return outcome(OO::Concatenation{std::move(in), ti(out), AxisIndex{axis}}, map);
  };
  // The first row joins 10 floats on axis 0 into an output declared for 3 and runs out of buffer.
  // The i4 row panics with two rows before the joining axis, while the packed join tested above
  // has one and works.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {run({ti(1), ti(3)}, 5, 0), "error: failed to write whole buffer"},
      {run({ti(1), ti(2)}, 4, 1), "error: Invalid type reference of `f32` to tensor of type `Float16`"},
      {run({ti(1), ti(3)}, 4, 1), "error: cannot join shape [3, 2] to shape [2, 2] along axis 1"},
      {run({ti(1), ti(1)}, 4, 3), "error: cannot join along axis 3 of shape [2, 2]"},
      {run({}, 4, 1), "error: no inputs to concatenate into [2, 3]"},
      {run({ti(6), ti(6)}, 4, 1), "panic: not implemented: concatenate for i4"},
      {run({ti(7), ti(7)}, 4, 1), "panic: not implemented: concatenate for double i4"},
      {run({ti(8), ti(8)}, 4, 1), "panic: not yet implemented"},
      {run({ti(1), ti(9)}, 4, 1), "error: no tensor exists for 9"},
      {run({ti(1), ti(1)}, 9, 1), "error: no tensor exists for 9"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Two labeled Int8 activations; the alias band of rows 2..4 of the first and
// 0..3 of the second, in the lowered layout of the output.
struct AliasFixture {
  // labels is computed from lowered, and members are initialized in the order they are declared,
  // so lowered has to stay first.
  LoweredActivationShape lowered = LoweredActivationShape::new_hcw(1, 8, 8, 1, 2, 5);
  LabeledShape labels = lowered.to_labeled();
  ElementType type = ElementType::new_i8(3, 0.25);
  TensorMap map;

  LabeledShape with_height(std::uint64_t h) const {
    // Works on a copy: the order of the labels and the other sizes stay those of the output, and
    // only the height changes.
    LabeledShape s = labels;
    s.axis_size_map.get_mut(AxisLabel::H) = h;
    return s;
  }
  Tensor input(std::uint64_t h, std::uint32_t seed) const {
    // The byte-wise filling matches the Int8 type of the fixture, where one byte is one element.
    Tensor t{TensorShape(with_height(h)), type};
    std::vector<std::uint8_t> bytes(t.size_in_bytes());
    std::mt19937 gen(seed);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(gen() & 0xFF);
    t.set_buffer(Buffer::from_vec(std::move(bytes)));
    return t;
  }
  AliasFixture() {
    // The heights 6 and 5 are repeated as row strides in expected(), so a change here must be made
    // there too.
    map.inner.emplace(ti(1), input(6, 11));
    map.inner.emplace(ti(2), input(5, 12));
    map.inner.emplace(ti(3), Tensor(TensorShape(lowered), type));
  }
  // Rows [offset, offset + heights[0]) of input 1, then [0, heights[1]) of input 2.
  std::vector<std::uint8_t> expected(std::uint64_t offset, std::uint64_t h1, std::uint64_t h2) const {
    const AxisSizeMap& m = labels.axis_size_map;
    // The height may stand anywhere in the label order. The axes before it multiply into outer and
    // those after it into inner, which makes a row inner consecutive bytes.
    const std::size_t hp = m.axis_index(AxisLabel::H).to_usize();
    std::uint64_t outer = 1, inner = 1;
    for (std::size_t k = 0; k < m.len(); ++k)
      if (k < hp)
        outer *= m.entries()[k].size;
      else if (k > hp)
        inner *= m.entries()[k].size;
    const std::vector<std::uint8_t> a = elements<std::uint8_t>(map.inner.at(ti(1)).buffer);
    const std::vector<std::uint8_t> b = elements<std::uint8_t>(map.inner.at(ti(2)).buffer);
    std::vector<std::uint8_t> rows;
    // With offset 2 and heights 3 and 4, r 0..2 reads rows 2..4 of the first input and r 3..6
    // reads rows 0..3 of the second, giving a band of 7 rows for each outer index.
    for (std::uint64_t o = 0; o < outer; ++o)
      for (std::uint64_t r = 0; r < h1 + h2; ++r)
        for (std::uint64_t i = 0; i < inner; ++i)
          rows.push_back(r < h1 ? a[(o * 6 + offset + r) * inner + i] : b[(o * 5 + r - h1) * inner + i]);
    Tensor want = Tensor::with_buffer(TensorShape(with_height(h1 + h2)), type, Buffer::from_vec(std::move(rows)));
    // The band is assembled in labeled order and lowered only at the end, so the layout itself is
    // taken from lower_activation and not checked independently here.
    want.lower_activation(lowered);
    return elements<std::uint8_t>(want.buffer);
  }
};

TEST(LayoutAlias, BandRunsAcrossInputsInEveryInputForm) {
  AliasFixture f;
  const std::vector<std::uint8_t> want = f.expected(2, 3, 4);
  const std::vector<std::uint8_t> first = elements<std::uint8_t>(f.map.inner.at(ti(1)).buffer);
  // The offset applies to the first input alone; the second is read from its row 0.
  const OperatorOption op = OO::Alias{{ti(1), ti(2)}, ti(3), 2, {3, 4}};
  EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(op, TensorMapLookup(f.map))), want);

  // The second input in another label order is reordered first.
  Tensor reordered = f.map.inner.at(ti(2)).clone();
  AxisMap reversed;
  const AxisMap labels = f.labels.axis_size_map.labels();
  // Inserting from the back gives the labels in reverse. permute_to then reorders the data along
  // with the shape, so the tensor means the same and the expected bytes do not change.
  for (std::size_t k = labels.len(); k-- > 0;) reversed.insert(labels[k]);
  reordered.permute_to(reversed);
  TensorMap other;
  other.inner.emplace(ti(1), f.map.inner.at(ti(1)).clone());
  other.inner.emplace(ti(2), std::move(reordered));
  other.inner.emplace(ti(3), f.map.inner.at(ti(3)).clone());
  EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(op, TensorMapLookup(other))), want);

  // A lowered input is unlowered in its own order; the rows it gains are
  // past the band.
  Tensor lowered_in = f.map.inner.at(ti(1)).clone();
  lowered_in.lower_activation(f.lowered);
  TensorMap low;
  low.inner.emplace(ti(1), std::move(lowered_in));
  low.inner.emplace(ti(2), f.map.inner.at(ti(2)).clone());
  low.inner.emplace(ti(3), f.map.inner.at(ti(3)).clone());
  EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(op, TensorMapLookup(low))), want);
  // Covers the first run too, as the fixture's own tensor was used there and only clones were
  // changed since.
  EXPECT_EQ(elements<std::uint8_t>(f.map.inner.at(ti(1)).buffer), first);
}

TEST(LayoutAlias, RefusalsKeepTheirTexts) {
  AliasFixture f;
  // Tensor 4 is labeled but not lowered, so it serves as a wrong output, and tensor 5 has no
  // labels, so it serves as a wrong input.
  f.map.inner.emplace(ti(4), Tensor(TensorShape(f.labels), f.type));
  f.map.inner.emplace(ti(5), declared({6, 2}, f.type));
  const auto run = [&f](std::vector<TensorIndex> in, std::uint64_t out, std::uint64_t offset,
                        std::vector<std::uint64_t> heights) {
    return outcome(OO::Alias{std::move(in), ti(out), offset, std::move(heights)}, f.map);
  };
  const std::string band = "error: sliced size must be smaller or equal to original size";
  // The first three rows pass the end of an input: 4 + 3 is more than 6 rows, 6 is more than 5,
  // and a start at 7 is refused even with a height of 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {run({ti(1), ti(2)}, 3, 4, {3, 4}), band},
      {run({ti(1), ti(2)}, 3, 0, {3, 6}), band},
      {run({ti(1), ti(2)}, 3, 7, {0, 1}), band},
      {run({ti(1), ti(2)}, 3, 0, {3}), "error: alias of 2 inputs with 1 heights"},
      {run({ti(1), ti(5)}, 3, 0, {1, 1}), "panic: assertion failed: tensor.shape.is_labeled()"},
      {run({ti(1)}, 4, 0, {1}),
       "error: tensor shape(" + display(TensorShape(f.labels)) + ") should be a lowered activation."},
      {run({ti(1), ti(9)}, 3, 0, {1, 1}), "error: no tensor exists for 9"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace halcyte

#include "executor/dispatch/prepared.hpp"
#include "executor/tests/budget_rows.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

TEST(LayoutJoin, TheBudgetCountsEveryEntryOfTheListAndAdmitsRealLayers) {
  const ElementType i8 = ElementType::new_i8(0, 0.5), other = ElementType::new_i8(0, 0.25);
  // Both helpers take channels before height and use the height as width too, so the rows below
  // can give the same sizes for either layout.
  const auto nchw = [](std::uint64_t c, std::uint64_t h, const ElementType& type) {
    return Tensor(TensorShape(LabeledShape::nchw(1, c, h, h)), type);
  };
  const auto nhwc = [](std::uint64_t c, std::uint64_t h, const ElementType& type) {
    return Tensor(TensorShape(LabeledShape::nhwc(1, h, h, c)), type);
  };
  const Tensor band_input(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 16, 64, 64)), i8);
  // The first two rows name one small set of tensors but list an input many times. 65536 entries
  // of 2048 elements are 134217728, and the expected count is twice that plus 2048, so repeats are
  // counted although the tensor is one. The rows with an empty text are layers of ordinary size
  // that carry no refusal.
  const std::vector<BudgetRow> rows = {
      {"an input listed 2^16 times for an output of its own size",
       OO::Concatenation{std::vector<TensorIndex>(1 << 16, ti(1)), ti(2), AxisIndex{1}},
       {{1, declared({2, 1024}, i8)}, {2, declared({2, 1024}, i8)}},
       "would do 268437504 element operations where its tensors call for"},
      {"a band of one row from each of 128 entries of one input",
       OO::Alias{std::vector<TensorIndex>(128, ti(1)), ti(2), 0, std::vector<std::uint64_t>(128, 1)},
       {{1, band_input}, {2, band_input}},
       "would do 553648128 element operations where its tensors call for"},
      {"a YOLO route of 256 and 512 channels at 26 x 26",
       OO::Concatenation{{ti(1), ti(2)}, ti(3), AxisIndex{1}},
       {{1, nchw(256, 26, i8)}, {2, nchw(512, 26, i8)}, {3, nchw(768, 26, i8)}},
       ""},
      {"the same route in NHWC, the inputs of two scales",
       OO::LowLevelConcatenation{{ti(1), ti(2)}, ti(3), AxisIndex{3}},
       {{1, nhwc(256, 26, i8)}, {2, nhwc(512, 26, other)}, {3, nhwc(768, 26, i8)}},
       ""},
      {"a band of 56 rows across two lowered 56 x 56 maps",
       OO::Alias{{ti(1), ti(2)}, ti(3), 28, {28, 28}},
       {{1, Tensor(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 7, 8, 56)), i8)},
        {2, Tensor(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 7, 8, 56)), i8)},
        {3, Tensor(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 7, 8, 56)), i8)}},
       ""},
  };
  expect_budget_rows(rows);
}

// A join of more elements than the output holds ends before any input is
// dequantized.
TEST(LayoutJoin, AListThatJoinsPastTheOutputIsRefusedFirst) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int8_t>({2, 1024}, ElementType::new_i8(0, 0.5), std::vector<std::int8_t>(2048)));
  map.inner.emplace(ti(2), declared({2, 1024}, ElementType::new_i8(0, 0.5)));
  // 4096 entries of 2 * 1024 elements make 8388608, far beyond the 2048 of the output. The text
  // names both numbers, which shows that the refusal rests on the element counts.
  const OperatorOption op = OO::Concatenation{std::vector<TensorIndex>(4096, ti(1)), ti(2), AxisIndex{1}};
  const std::string ending = outcome(op, TensorMapLookup(map));
  // Compared inside EXPECT_TRUE so that a failure prints at most 200 characters of an unexpected
  // ending.
  EXPECT_TRUE(ending == "error: 4096 inputs join to 8388608 elements, more than the 2048 of [2, 1024]")
      << ending.substr(0, 200);
}

// Every pixel's channels: the first input's as they are, the second's
// brought from its scale to the output's.
TEST(LayoutJoin, ARealRouteOfTwoScalesRequantizesTheSecond) {
  const std::uint64_t pixels = 26 * 26;
  std::vector<std::int8_t> a(pixels * 256), b(pixels * 512);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::int8_t>(i * 7);
  // Clearing the lowest bit keeps the values even, also after the cast wraps them. Going from
  // scale 0.25 to 0.5 halves them, so the result is exact and no rounding rule enters: i = 3 gives
  // 15, stored as 14, expected as 7.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::int8_t>((i * 5) & ~std::size_t{1});
  TensorMap map;
  // The values are taken by copy, since a and b are needed again for the comparison at the end.
  const auto put = [&map](std::uint64_t index, std::uint64_t c, const ElementType& type, std::vector<std::int8_t> v) {
    map.inner.emplace(ti(index),
                      Tensor::with_buffer(TensorShape(LabeledShape::nhwc(1, 26, 26, c)), type, Buffer::from_vec(v)));
  };
  put(1, 256, ElementType::new_i8(0, 0.5), a);
  put(2, 512, ElementType::new_i8(0, 0.25), b);
  map.inner.emplace(ti(3), Tensor(TensorShape(LabeledShape::nhwc(1, 26, 26, 768)), ElementType::new_i8(0, 0.5)));
  const OperatorOption op = OO::LowLevelConcatenation{{ti(1), ti(2)}, ti(3), AxisIndex{3}};
  const std::vector<std::int8_t> got =
      elements<std::int8_t>(prepare_operator(op, map, BUDGET_HOST_SHARE)->compute(map).front().buffer);
  // Has to stop the test on a mismatch, because the loops below index got by the full size.
  ASSERT_EQ(got.size(), pixels * 768);
  // Mismatches are counted and checked once, so a failure gives one number instead of up to 519168
  // messages.
  std::uint64_t wrong = 0;
  // Channels are the last axis, so each pixel holds 768 neighbouring values. Channel 300 of pixel
  // p comes from channel 300 - 256 = 44 of the second input.
  for (std::uint64_t p = 0; p < pixels; ++p)
    for (std::uint64_t c = 0; c < 768; ++c)
      wrong += got[p * 768 + c] != (c < 256 ? a[p * 256 + c] : static_cast<std::int8_t>(b[p * 512 + c - 256] / 2));
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace halcyte
