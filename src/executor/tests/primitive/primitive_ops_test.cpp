/*
 * Runs single primitive operators through calculate_primitive_op on small tensors and compares the
 * stored elements or the exact error text. Tensors gathers the inputs and declared outputs of a
 * case, and its each method repeats the checks over both lookup containers, whose messages for a
 * missing tensor differ. The run helper turns plain numbers into tensor indices, and error_text
 * reduces a call to its message. Tiling is also called directly, without a dispatch, and the last
 * test holds primitives to the planned amount of work before it runs some of them. Results are
 * often compared as integers or bits, since signed zeros, NaN payloads and untouched quantized
 * codes would not show in a float comparison.
 */
#include "executor/primitive/primitive_ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/testing.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"
#include "tracing/span.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using PO = PrimitiveOperator;
using K = ElementKind;

// The tensors of one case, run over both containers the dispatch is built
// for; each check runs once per container.
struct Tensors {
  TensorHashMap hash;

  // A second tensor under the same index replaces the first. Returning the object lets a case
  // chain its tensors.
  Tensors& with(std::uint64_t index, Tensor t) {
    hash.insert_or_assign(ti(index), std::move(t));
    return *this;
  }
  // The ordered map is rebuilt from the hash map on each call, so both passes see the same
  // tensors. The flag tells a check which container it has, for texts that depend on it.
  void each(const std::function<void(const TensorLookup&, bool is_map)>& check) const {
    TensorMap map;
    for (const auto& [index, tensor] : hash) map.inner.emplace(index, tensor);
    {
      SCOPED_TRACE("TensorMap");
      check(TensorMapLookup(map), true);
    }
    {
      SCOPED_TRACE("hash map");
      check(TensorHashMapLookup(hash), false);
    }
  }
};

// The output index only names a tensor that must be declared in the lookup; its shape and type are
// read from there by the operators that need them.
Buffer run(const TensorLookup& t, std::initializer_list<std::uint64_t> inputs, std::uint64_t output,
           const PrimitiveOperator& op) {
  std::vector<TensorIndex> in;
  for (const std::uint64_t i : inputs) in.push_back(ti(i));
  return calculate_primitive_op(t, in, ti(output), op);
}

// The error's text, "panic: <text>" or "no error".
std::string error_text(const std::function<void()>& f) {
  // The 7 characters dropped are those of "error: ". A panic keeps its prefix, so an Error and a
  // panic with the same text still compare unequal.
  const std::string text = call_outcome(f);
  if (text == "ok") return "no error";
  return text.starts_with("error: ") ? text.substr(7) : text;
}

std::vector<float> f32s(std::initializer_list<float> v) { return v; }

// ---- The event, arity and lookups.

class PrimitiveEvents : public tracing::Layer {
 public:
  void on_event(const tracing::Event& event, const tracing::Context&) override {
    // Other targets and levels are ignored, so events from elsewhere in the executor cannot shift
    // the indices the test reads.
    if (event.metadata.target == PRIMITIVE_TRACE_TARGET && event.metadata.level == tracing::Level::Debug)
      seen.emplace_back(event.message());
  }
  std::vector<std::string> seen;
};

TEST(PrimitiveOp, EmitsItsDebugEventBeforeAnything) {
  // The test keeps its own shared pointer, since it reads the messages after handing the layer to
  // the subscriber.
  auto events = std::make_shared<PrimitiveEvents>();
  // The subscriber is the default only while this named object lives; as an unnamed temporary it
  // would be gone before the first call.
  const tracing::ScopedDefault scope(tracing::Subscriber::make({events}));
  const TensorHashMap empty;
  // Even a call that fails at its first lookup is announced.
  EXPECT_THROW(run(TensorHashMapLookup(empty), {3, 4}, 5, PO::Add{}), Error);
  EXPECT_THROW(run(TensorHashMapLookup(empty), {4}, 9, PO::Neg{}), Error);
  EXPECT_THROW(run(TensorHashMapLookup(empty), {1}, 2, PO::Stride{1, -2}), Error);
  EXPECT_THROW(run(TensorHashMapLookup(empty), {1}, 2, PO::Reduce{{0, 2}, PrimitiveReduceKind::Add}), Error);
  // Asserted and not just expected, because the checks below index the vector up to 3.
  ASSERT_EQ(events->seen.size(), 4u);
  EXPECT_EQ(events->seen[0],
            "calculate PrimitiveOp(inputs:[TensorIndex(3), TensorIndex(4)], output:TensorIndex(5), Add)");
  EXPECT_EQ(events->seen[1], "calculate PrimitiveOp(inputs:[TensorIndex(4)], output:TensorIndex(9), Neg)");
  EXPECT_EQ(events->seen[2],
            "calculate PrimitiveOp(inputs:[TensorIndex(1)], output:TensorIndex(2), Stride { axis: 1, step: -2 })");
  EXPECT_EQ(events->seen[3],
            "calculate PrimitiveOp(inputs:[TensorIndex(1)], output:TensorIndex(2), Reduce { axes: [0, "
            "2], op_kind: Add })");
}

// The container is empty, so a lookup made first would give "no element exists". Getting the count
// message instead proves the order.
TEST(PrimitiveOp, ChecksTheNumberOfInputsBeforeAnyLookup) {
  const struct {
    const char* label;
    PrimitiveOperator op;
    // The numbers live as long as the cases array only because they are written in its own
    // initializer; lists copied out of a shorter-lived object would dangle.
    std::initializer_list<std::uint64_t> inputs;
    std::string text;
  } cases[] = {
      {"Add of three", PO::Add{}, {1, 2, 3}, "could not convert slice to array"},
      {"Add of one", PO::Add{}, {1}, "could not convert slice to array"},
      {"Sqrt of none", PO::Sqrt{}, {}, "could not convert slice to array"},
      {"Noop of none", PO::Noop{}, {}, "could not convert slice to array"},
      {"Max of one", PO::Max{}, {1}, "could not convert slice to array"},
      {"Stride of two", PO::Stride{0, 1}, {1, 2}, "inputs.len() (2) != 1 (1)"},
      {"Slide of none", PO::Slide{0, 1}, {}, "inputs.len() (0) != 1 (1)"},
  };
  const TensorHashMap empty;
  // Two wordings exist: Stride and Slide report the count they got, the other operators here share
  // one fixed text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_text([&] { (void)run(TensorHashMapLookup(empty), c.inputs, 9, c.op); }), c.text);
  }
}

TEST(PrimitiveOp, MissingTensorsGiveTheContainersOwnError) {
  Tensors t;
  t.with(1, plain<float>({2}, K::Float32, {1, 2}));
  t.each([](const TensorLookup& lookup, bool is_map) {
    // The ordered map prints the bare number, the hash map the whole index type.
    const std::string missing = is_map ? "no tensor exists for 7" : "no element exists for TensorIndex(7)";
    EXPECT_EQ(error_text([&] { (void)run(lookup, {7}, 1, PO::Noop{}); }), missing);
    // Here the input exists and the output does not: BitCast needs the output for its element
    // type, and the Stride below needs it too.
    EXPECT_EQ(error_text([&] { (void)run(lookup, {1}, 7, PO::BitCast{}); }), missing);
    EXPECT_EQ(error_text([&] { (void)run(lookup, {1}, 7, PO::Stride{0, 1}); }), missing);
    // Lowered operators look their tensors up in the same container.
    EXPECT_EQ(error_text([&] { (void)run(lookup, {1, 7}, 1, PO::Add{}); }), missing);
  });
}

// ---- Shared buffers.

TEST(PrimitiveOp, NoopAndBitCastShareTheInputsBuffer) {
  Tensors t;
  t.with(4, plain<float>({2}, K::Float32, {1.5f, -2}))
      .with(5, plain<float>({1}, K::Float32, {9}))
      .with(6, declared({2}, ElementType::new_i32(1.0)))
      .with(7, declared({2}, K::RawInt16))
      .with(8, plain<std::int8_t>({2}, ElementType::new_i8(3, 0.5), {-1, 7}))
      .with(9, declared({2}, ElementType::new_u8(0, 1.0)));
  t.each([&](const TensorLookup& lookup, bool) {
    // Noop returns the first input's buffer and ignores the second, as well as the output's
    // different element type.
    EXPECT_TRUE(shares_memory(run(lookup, {4, 5}, 9, PO::Noop{}), lookup.try_get(ti(4)).buffer));
    EXPECT_TRUE(shares_memory(run(lookup, {4}, 6, PO::BitCast{}), lookup.try_get(ti(4)).buffer));
    // The byte of -1 is read as 0xFF. Neither the input's zero point 3 nor its scale 0.5 enters,
    // since only the type on the same bits changes.
    EXPECT_EQ(elements<std::uint8_t>(run(lookup, {8}, 9, PO::BitCast{})), (std::vector<std::uint8_t>{0xFF, 7}));
    // The widths must match per element; a 32-bit input is not split into 16-bit elements.
    EXPECT_EQ(error_text([&] { (void)run(lookup, {4}, 7, PO::BitCast{}); }),
              "input.element_type.size_in_bits() (32) != tensors.try_get(output)?.element_type.size_in_bits() (16)");
    EXPECT_EQ(error_text([&] { (void)run(lookup, {8}, 6, PO::BitCast{}); }),
              "input.element_type.size_in_bits() (8) != tensors.try_get(output)?.element_type.size_in_bits() (32)");
  });
}

// ---- Lowered variants.

TEST(PrimitiveOp, SliceOffsetsFollowTheResolvedStart) {
  // A negative start counts from the end: -2 + 5 = 3, element 13. Then it is clamped to 0..5, so
  // -9 becomes 0 and 7 becomes 5. A start that is not below the end falls back to offset 0.
  const struct {
    const char* label;
    std::optional<std::int64_t> start, end;
    float first;
  } cases[] = {
      {"absent, absent", std::nullopt, std::nullopt, 10},
      {"2, absent", 2, std::nullopt, 12},
      {"-2, absent", -2, std::nullopt, 13},
      {"-9, absent", -9, std::nullopt, 10},
      {"7, absent: start 5 not below end 5", 7, std::nullopt, 10},
      {"4, 2: start not below end", 4, 2, 10},
  };
  Tensors t;
  // The output has one element on the sliced axis, so the single value read back shows the offset
  // directly.
  t.with(1, plain<float>({1, 5}, K::Float32, {10, 11, 12, 13, 14})).with(2, declared({1, 1}, K::Float32));
  t.each([&](const TensorLookup& lookup, bool) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(elements<float>(run(lookup, {1}, 2, PO::Slice{1, c.start, c.end})), f32s({c.first}));
    }
    // With two axes the last valid one is 1; the axis is refused with an Error before any offset
    // is resolved.
    EXPECT_EQ(error_text([&] {
                (void)run(lookup, {1}, 2, PO::Slice{2, 0, std::nullopt});
              }),
              "Slice axis 2 out of range for an input of 2 axes");
  });
}

TEST(PrimitiveOp, PadPutsItsAmountsOnOneAxisWithZeros) {
  Tensors t;
  t.with(1, plain<float>({1, 2, 1}, K::Float32, {1, 2})).with(2, declared({1, 5, 1}, K::Float32));
  t.each([&](const TensorLookup& lookup, bool) {
    // The amounts are 2 before and 1 after the data, and 2 + 2 + 1 gives the 5 elements of the
    // output's middle axis.
    EXPECT_EQ(elements<float>(run(lookup, {1}, 2, PO::Pad{1, 2, 1})), f32s({0, 0, 1, 2, 0}));
    EXPECT_EQ(error_text([&] {
                (void)run(lookup, {1}, 2, PO::Pad{3, 2, 1});
              }),
              "Pad axis 3 out of range for an input of 3 axes");
  });
}

TEST(PrimitiveOp, ConcatAndReshapeRunThroughTheDispatch) {
  Tensors t;
  t.with(1, plain<float>({2}, K::Float32, {1, 2}))
      .with(2, plain<float>({2}, K::Float32, {3, 4}))
      .with(3, declared({4}, K::Float32))
      .with(4, declared({2, 2}, K::Float32))
      .with(5, declared({1, 2}, K::Float32));
  t.each([&](const TensorLookup& lookup, bool) {
    // The primitive's axis keeps its low byte: 256 is axis 0.
    EXPECT_EQ(elements<float>(run(lookup, {1, 2}, 3, PO::Concat{256})), f32s({1, 2, 3, 4}));
    // The sizes are not read: the output's shape counts.
    EXPECT_EQ(elements<float>(run(lookup, {1}, 5, PO::Reshape{{7, 7}})), f32s({1, 2}));
  });
}

// ---- Neg and NegExp.

TEST(PrimitiveOp, NegSubtractsFromTheRealZero) {
  Tensors t;
  // Subtracting from +0 gives +0 for both zeros, where flipping the sign bit would turn 0.0 into
  // -0.0. The comparison is made on bits because the two zeros are equal as floats.
  t.with(1, plain<float>({4}, K::Float32, {1.5f, -2, 0.0f, -0.0f}))
      .with(2, declared({4}, K::Int32))
      // Codes -1 and -7 under zero point -3, scale 0.5: the values 1 and -2.
      .with(3, plain<std::int8_t>({2}, ElementType::new_i8(-3, 0.5), {-1, -7}));
  t.each([&](const TensorLookup& lookup, bool) {
    // Shape and element type are the input's, whatever the output says.
    EXPECT_EQ(float_bits(elements<float>(run(lookup, {1}, 2, PO::Neg{}))), float_bits({-1.5f, 2, 0.0f, 0.0f}));
    // -1 and 2: codes -5 and 1. Stored zeros (the value 1.5) would give -2 and 4.
    EXPECT_EQ(elements<std::int8_t>(run(lookup, {3}, 2, PO::Neg{})), (std::vector<std::int8_t>{-5, 1}));
  });
}

TEST(PrimitiveOp, NegExpTakesTheDifferenceOnToExp) {
  Tensors t;
  t.with(1, plain<float>({2}, K::Float32, {0, 1})).with(2, declared({2}, K::Float32));
  t.each([&](const TensorLookup& lookup, bool) {
    // Two outcomes are accepted: a finished result, or the panic that names Exp. The latter still
    // shows that the subtraction went through and the call got as far as Exp.
    const std::string outcome = error_text([&] { (void)run(lookup, {1}, 2, PO::NegExp{}); });
    // Exp runs over the private map once its element maps are in the dispatch.
    if (outcome == "no error") {
      const std::vector<float> out = elements<float>(run(lookup, {1}, 2, PO::NegExp{}));
      EXPECT_EQ(out[0], 1.0f);
      // The first value is exp(0) and exact, the second exp(-1), for which a small tolerance is
      // left.
      EXPECT_NEAR(out[1], std::exp(-1.0f), 1e-6);
    } else {
      EXPECT_EQ(outcome, "panic: not implemented: Exp");
    }
  });
}

// ---- Element-wise pairs and Reduce.

TEST(PrimitiveOp, MaxMinAndBitAndKeepStoredValues) {
  Tensors t;
  t.with(1, plain<float>({2}, K::Float32, {0.0f, NAN}))
      .with(2, plain<float>({2}, K::Float32, {-0.0f, 1}))
      .with(3, declared({2}, K::Float32))
      .with(4, declared({2}, K::Float64))
      .with(5, plain<std::int8_t>({1}, ElementType::new_i8(0, 1.0), {0x0F}))
      .with(6, plain<std::int8_t>({1}, ElementType::new_i8(4, 2.0), {0x3C}))
      .with(7, declared({1}, ElementType::new_i8(1, 1.0)))
      .with(8, plain<std::int32_t>({1}, ElementType::new_i32(1.0), {12}))
      .with(9, plain<std::int32_t>({1}, ElementType::new_i32(1.0), {10}))
      .with(10, plain<bf16>({2}, K::Bfloat16, {bf16{0x7FC1}, bf16{0x8000}}))
      .with(11, plain<bf16>({2}, K::Bfloat16, {bf16{0x3F80}, bf16{0x0000}}))
      .with(12, declared({2}, K::Bfloat16));
  t.each([&](const TensorLookup& lookup, bool) {
    // Read as bits because -0.0 and 0.0 compare equal. A NaN on the left is kept, although the
    // right side holds the number 1.
    const std::vector<std::uint32_t> max = float_bits(elements<float>(run(lookup, {1, 2}, 3, PO::Max{})));
    EXPECT_EQ(max[0], 0x80000000u);  // equal values: the rhs
    EXPECT_EQ(max[1], std::bit_cast<std::uint32_t>(NAN));
    // Min follows the same rules: the NaN keeps its payload 0x7FC1, and of the equal zeros the
    // right one, 0x0000, is taken.
    EXPECT_EQ(elements<std::uint16_t>(run(lookup, {10, 11}, 12, PO::Min{})),
              (std::vector<std::uint16_t>{0x7FC1, 0x0000}));
    // The stored codes are combined, 0x0F & 0x3C = 0x0C, although the three tensors have different
    // zero points and scales.
    EXPECT_EQ(elements<std::int8_t>(run(lookup, {5, 6}, 7, PO::BitAnd{})), (std::vector<std::int8_t>{0x0C}));
    EXPECT_EQ(elements<std::int32_t>(run(lookup, {8, 9}, 8, PO::BitAnd{})), (std::vector<std::int32_t>{8}));
    // The output's type counts in the choice of the kernel: two Float32 inputs with a Float64
    // output have none, and the panic lists all three types.
    EXPECT_PANIC((void)run(lookup, {1, 2}, 4, PO::Max{}), "not implemented: Max - (Float32, Float32) -> Float64");
  });
}

TEST(PrimitiveOp, ReduceFoldsInTheInputsType) {
  constexpr float NEG_INF = -std::numeric_limits<float>::infinity();
  Tensors t;
  t.with(1, plain<float>({2, 2}, K::Float32, {1, 5, 7, 2}))
      .with(2, plain<float>({3}, K::Float32, {NEG_INF, NEG_INF, NEG_INF}))
      .with(3, plain<f16>({3}, K::Float16, {f16{0x6800}, f16{0x3C00}, f16{0x3C00}}))  // 2048, 1, 1
      .with(4, plain<float>({2, 2}, K::Float32, {NAN, 1, 2, NAN}))
      .with(5, plain<std::uint8_t>({2}, K::Bool, {1, 0}))
      .with(6, plain<std::int8_t>({2}, K::RawInt8, {1, 0}))
      .with(7, plain<std::int64_t>({2}, K::RawInt64, {1, 1ll << 40}))
      .with(9, declared({1}, K::Float32));
  t.each([&](const TensorLookup& lookup, bool) {
    using R = PrimitiveReduceKind;
    // Reducing axis 1 leaves two values although the output declares one element of Float32: the
    // result takes its shape and type from the input.
    EXPECT_EQ(elements<float>(run(lookup, {1}, 9, PO::Reduce{{1}, R::Max})), f32s({5, 7}));
    // The fold starts at the lowest finite float and not at -infinity, so a lane of nothing but
    // -infinity ends at that start value.
    EXPECT_EQ(elements<float>(run(lookup, {2}, 9, PO::Reduce{{0}, R::Max})), f32s({-3.4028234663852886e38f}));
    // Above 2048 a 16-bit float steps by 2, so 2048 + 1 is a tie that rounds back to 2048, twice
    // over. Summing in a wider type would reach 2050, which is 0x6801.
    EXPECT_EQ(elements<std::uint16_t>(run(lookup, {3}, 9, PO::Reduce{{0}, R::Add})),
              (std::vector<std::uint16_t>{0x6800}));
    // The last element of the lane decides: NaN only where it comes last.
    const std::vector<float> lanes = elements<float>(run(lookup, {4}, 9, PO::Reduce{{1}, R::Min}));
    EXPECT_EQ(lanes[0], 1.0f);
    EXPECT_TRUE(std::isnan(lanes[1]));
    // 2^40 + 1 needs more than 32 bits and more precision than an f32 has, so the sum must run in
    // 64-bit integers.
    EXPECT_EQ(elements<std::int64_t>(run(lookup, {7}, 9, PO::Reduce{{0}, R::Add})),
              (std::vector<std::int64_t>{(1ll << 40) + 1}));
    // A fold needs a start value and Sub has none. The next two refusals come from the element
    // type instead, with Add.
    EXPECT_PANIC((void)run(lookup, {1}, 9, PO::Reduce{{0}, R::Sub}), "No identity value for operator Sub");
    EXPECT_PANIC((void)run(lookup, {5}, 9, PO::Reduce{{0}, R::Add}), "not implemented: Performed reduce on type Bool");
    EXPECT_PANIC((void)run(lookup, {6}, 9, PO::Reduce{{0}, R::Add}), "not yet implemented");
  });
}

// ---- Slide, Stride and Tile.

TEST(PrimitiveOp, SlideCopiesEveryWindow) {
  Tensors t;
  t.with(1, plain<float>({5}, K::Float32, {1, 2, 3, 4, 5}))
      .with(2, declared({3, 3}, K::Float32))
      .with(3, declared({3, 3}, K::RawInt16));
  t.each([&](const TensorLookup& lookup, bool) {
    // A window of 3 over 5 elements has 5 - 3 + 1 = 3 positions, one element apart, which are the
    // rows of the output.
    EXPECT_EQ(elements<float>(run(lookup, {1}, 2, PO::Slide{0, 3})), f32s({1, 2, 3, 2, 3, 4, 3, 4, 5}));
    EXPECT_EQ(error_text([&] {
                (void)run(lookup, {1}, 2, PO::Slide{1, 3});
              }),
              "Slide axis 1 out of range for an input of 1 axes");
    // Windows are copied without conversion, so an output of the right shape but half the width is
    // refused.
    EXPECT_EQ(error_text([&] {
                (void)run(lookup, {1}, 3, PO::Slide{0, 3});
              }),
              "Slide output element width (16 bits) differs from the input's (32 bits)");
  });
}

TEST(PrimitiveOp, StrideKeepsEveryStepthSubArray) {
  // A negative step starts at the last element and walks back: -2 gives 14, 12, 10. The number
  // kept is 5 divided by the step's size, rounded up, so a step of 9 still keeps one element.
  const struct {
    std::int64_t step;
    std::vector<float> out;
  } cases[] = {
      {1, {10, 11, 12, 13, 14}},
      {-1, {14, 13, 12, 11, 10}},
      {2, {10, 12, 14}},
      {-2, {14, 12, 10}},
      {3, {10, 13}},
      {-3, {14, 11}},
      {5, {10}},
      {-5, {14}},
      {9, {10}},
      {-9, {14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Tensors t;
    t.with(1, plain<float>({5}, K::Float32, {10, 11, 12, 13, 14}))
        .with(2, declared({static_cast<std::uint64_t>(c.out.size())}, K::Float32));
    t.each([&](const TensorLookup& lookup, bool) {
      EXPECT_EQ(elements<float>(run(lookup, {1}, 2, PO::Stride{0, c.step})), c.out);
    });
  }
}

TEST(PrimitiveOp, StrideBroadcastsSubArraysAndRefusesWhatDoesNotFit) {
  Tensors t;
  t.with(1, plain<std::int8_t>({4, 1}, ElementType::new_i8(5, 0.1), {1, 2, 3, 4}))
      .with(2, declared({2, 3}, ElementType::new_u8(0, 1.0)))
      .with(3, plain<std::int16_t>({3, 4}, K::RawInt16, {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}))
      .with(4, declared({3, 2}, K::Float16))
      .with(5, plain<float>({0, 2}, K::Float32, {}))
      .with(6, declared({0, 2}, K::Float32))
      .with(7, declared({3, 2}, K::Float32))
      .with(8, declared({3, 4}, K::RawInt16))
      .with(9, Tensor::with_buffer(TensorShape(UnlabeledShape{{4}}), ElementType::new_i4(0, 1.0),
                                   Buffer::from_vec(std::vector<std::uint8_t>{0x21, 0x43})))
      .with(10, declared({2}, ElementType::new_i4(0, 1.0)))
      .with(11, declared({2, 3}, K::RawInt16));
  t.each([&](const TensorLookup& lookup, bool) {
    // Rows 0 and 2, each element three times; the bytes whatever the types.
    EXPECT_EQ(elements<std::uint8_t>(run(lookup, {1}, 2, PO::Stride{0, 2})),
              (std::vector<std::uint8_t>{1, 1, 1, 3, 3, 3}));
    // Columns 0 and 2 of each row are kept. RawInt16 into Float16 is allowed because both are 16
    // bits wide.
    EXPECT_EQ(elements<std::int16_t>(run(lookup, {3}, 4, PO::Stride{1, 2})),
              (std::vector<std::int16_t>{0, 2, 10, 12, 20, 22}));
    // An axis of length 0 keeps nothing, so a negative step has no last element to start from and
    // the result is empty.
    EXPECT_TRUE(run(lookup, {5}, 6, PO::Stride{0, -3}).size() == 0);
    EXPECT_EQ(error_text([&] {
                (void)run(lookup, {3}, 7, PO::Stride{1, 2});
              }),
              "Stride output element width (32 bits) differs from the input's (16 bits)");
    EXPECT_EQ(error_text([&] {
                (void)run(lookup, {3}, 4, PO::Stride{2, 2});
              }),
              "axis 2 out of range for the input of 2 axes");
    // Step 0 is refused even on an empty axis, where no element would be visited.
    EXPECT_EQ(error_text([&] { (void)run(lookup, {5}, 6, PO::Stride{0, 0}); }), "Stride step 0 along axis 0");
    // Of 3 rows a step of 2 keeps rows 0 and 2, and the output's axis must have exactly that size.
    EXPECT_EQ(error_text([&] {
                (void)run(lookup, {3}, 8, PO::Stride{0, 2});
              }),
              "Stride keeps 2 sub-arrays along axis 0, the output has 3");
    // Here the kept count of 2 fits and the rows do not: 4 elements cannot spread over 3, while
    // the single element in the first check could.
    EXPECT_EQ(error_text([&] {
                (void)run(lookup, {3}, 11, PO::Stride{0, 2});
              }),
              "Stride sub-arrays of shape [4] do not broadcast to the output's [3]");
    // Packed 4-bit data: one byte per element spans more than the buffer.
    EXPECT_TRUE(error_text([&] {
                  (void)run(lookup, {9}, 10, PO::Stride{0, 2});
                }).starts_with("shape range exceeds the buffer("));
  });
}

// The movers write their outputs into blocks that are not zeroed first
// when the layout covers them; what a layout leaves out must still read 0
// (the sanitizer build's heap fills fresh blocks with other bytes).
TEST(PrimitiveOp, StrideAndTileOutputsHoldOnlyWhatTheyWrote) {
  // Two output elements, each written twice through a stride-0 axis; the
  // block's other two elements are never reached.
  const TensorShape reaching_half(StridedShape{shape_fixtures::strided_axes({{"A", 2, 1}, {"B", 2, 0}}), 0});
  Tensors t;
  t.with(1, plain<std::int16_t>({4, 2}, K::RawInt16, {1, 2, 3, 4, 5, 6, 7, 8}))
      .with(2, Tensor(reaching_half, K::RawInt16))
      .with(3, declared({2, 2}, K::RawInt16));
  t.each([&](const TensorLookup& lookup, bool) {
    // Rows 0 and 2 are {1, 2} and {5, 6}. Both values of a row land on the same element and the
    // later one stays, which leaves 2 and 6 followed by the two unreached zeros.
    EXPECT_EQ(elements<std::int16_t>(run(lookup, {1}, 2, PO::Stride{0, 2})), (std::vector<std::int16_t>{2, 6, 0, 0}));
    // A copy of a result shares its block: nothing marked it exclusive.
    const Buffer strided = run(lookup, {1}, 3, PO::Stride{0, 2});
    EXPECT_EQ(elements<std::int16_t>(strided), (std::vector<std::int16_t>{1, 2, 5, 6}));
    EXPECT_EQ(Buffer(strided).memory().data(), strided.memory().data());
  });
  const Tensor input = plain<std::int32_t>({1}, K::RawInt32, {7});
  // The direct call is held to the same sharing rule as the dispatch: the copy below must see the
  // same block.
  const Buffer tiled = tile_along_axis(input, 0, 3);
  EXPECT_EQ(Buffer(tiled).memory().data(), tiled.memory().data());
  // 2^62 copies of 4 bytes are 2^64 bytes: refused, not a wrapped block.
  EXPECT_EQ(error_text([&] { (void)tile_along_axis(input, 0, 1ull << 62); }),
            "tiled shape overflows: 1 elements times 4611686018427387904");
  // No elements: an empty result at once, not 2^62 empty copies.
  EXPECT_EQ(tile_along_axis(plain<std::int8_t>({2, 0}, K::RawInt8, {}), 1, 1ull << 62).size(), 0u);
}

TEST(PrimitiveOp, TileRepeatsTheBlocksAfterItsAxis) {
  // Tile inserts a new axis at the given place and repeats what lies behind it: at 0 the whole
  // tensor, at 1 each row, at 2, the number of axes, each single element.
  const struct {
    std::uint64_t axis;
    std::vector<std::int32_t> out;
  } cases[] = {
      {0, {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}},
      {1, {1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}},
      {2, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6}},
  };
  const Tensor input = plain<std::int32_t>({2, 3}, ElementType::new_i32(1.0), {1, 2, 3, 4, 5, 6});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis);
    EXPECT_EQ(elements<std::int32_t>(tile_along_axis(input, c.axis, 2)), c.out);
  }
  EXPECT_EQ(elements<std::int32_t>(tile_along_axis(input, 1, 1)), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
  // Zero copies are refused as an Error, while an axis past the insertion point is a panic.
  EXPECT_EQ(error_text([&] { (void)tile_along_axis(input, 0, 0); }),
            "cannot tile 0 times: no copy to join along axis 0");
  EXPECT_PANIC((void)tile_along_axis(input, 3, 2),
               "assertion failed: index <= self.ndim() (an axis inserted at 3 of 2 axes)");
  // A scalar has no axes, so 0 is its one valid insertion place. The bits of -0.0 are the sign bit
  // alone, 2^63, which shows that the sign survives the copies.
  const Tensor scalar =
      Tensor::with_buffer(TensorShape(UnlabeledShape{{}}), K::Float64, Buffer::from_vec(std::vector<double>{-0.0}));
  EXPECT_EQ(elements<std::uint64_t>(tile_along_axis(scalar, 0, 3)), (std::vector<std::uint64_t>(3, 1ull << 63)));
  EXPECT_EQ(tile_along_axis(plain<std::int8_t>({0, 3}, K::RawInt8, {}), 1, 4).size(), 0u);

  // 16-bit words whatever the type, through either container.
  Tensors t;
  t.with(1, plain<std::int16_t>({2, 2}, K::Float16, {1, 2, 3, 4})).with(2, declared({2, 2, 2}, K::Float16));
  // The elements were written as integers 1 to 4 under Float16 and must come back as the same
  // words.
  t.each([&](const TensorLookup& lookup, bool) {
    EXPECT_EQ(elements<std::int16_t>(run(lookup, {1}, 2, PO::Tile{0, 2})),
              (std::vector<std::int16_t>{1, 2, 3, 4, 1, 2, 3, 4}));
  });
}

// A variant run as another operator is held to that operator's plan; a
// Tile to its copies, which the call refuses past the output before it
// makes them.
TEST(PrimitiveOp, ItsPlanIsTheOperatorItStandsFor) {
  using OO = OperatorOption;
  const ElementType i8 = ElementType::new_i8(0, 0.5);
  const auto primitive = [](std::vector<std::uint64_t> inputs, std::uint64_t output, PrimitiveOperator op) {
    std::vector<TensorIndex> in;
    for (const std::uint64_t i : inputs) in.push_back(ti(i));
    return OO::Primitive{std::move(in), ti(output), std::move(op)};
  };
  // 2^32 copies of 4 elements are 2^34 = 17179869184 elements, a number that would be lost in
  // 32-bit arithmetic.
  const std::uint64_t copies = std::uint64_t{1} << 32;
  struct Row : BudgetRow {
    std::string call;  // the call's ending; "" for one not run
  };
  // The Div row broadcasts {32768, 1} with {8192}: 2^15 * 2^13 = 2^28 element operations, while
  // its output has only 8192 elements. The last Tile row is caught twice, by the plan and by the
  // call itself, each with its own text.
  const std::vector<Row> rows = {
      {"an Add of two 1024 x 1024 grids",
       primitive({1, 2}, 3, PO::Add{}),
       {{1, declared({1024, 1024}, K::Float32)},
        {2, declared({1024, 1024}, K::Float32)},
        {3, declared({1024, 1024}, K::Float32)}},
       "",
       8 * GIB,
       ""},
      {"a Div broadcast to 2^28 elements the output does not hold",
       primitive({1, 2}, 3, PO::Div{}),
       {{1, declared({32768, 1}, i8)}, {2, declared({8192}, i8)}, {3, declared({8192}, i8)}},
       "Primitive would do 268435456 element operations where its tensors call for",
       8 * GIB,
       ""},
      {"a Tile of 2 copies",
       primitive({1}, 2, PO::Tile{0, 2}),
       {{1, plain<std::int32_t>({2}, K::RawInt32, {5, -6})}, {2, declared({2, 2}, K::RawInt32)}},
       "",
       8 * GIB,
       "5 -6 5 -6 "},
      {"a Tile of 2^32 copies into an output of 8 elements",
       primitive({1}, 2, PO::Tile{0, copies}),
       {{1, plain<std::int32_t>({4}, K::RawInt32, {1, 2, 3, 4})}, {2, declared({2, 4}, K::RawInt32)}},
       "Primitive would do 17179869184 element operations where its tensors call for",
       8 * GIB,
       "error: Tile makes 4294967296 copies of 4 elements: 17179869184 elements, more than the output's 8"},
  };
  expect_budget_rows(rows, Fragment::Leading, [](const Row& row, const TensorMap& map) {
    // Rows without an ending are only planned: running the large Add or the Div would do the very
    // work the plan is there to weigh.
    if (!row.call.empty()) {
      EXPECT_EQ(outcome(row.op, map), row.call);
    }
  });
}

}  // namespace
}  // namespace halcyte
