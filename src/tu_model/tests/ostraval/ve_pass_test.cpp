/*
 * Runs small tensors through the vector-engine pass and compares the results with values worked
 * out by hand or by the scalar lane functions. Node-level tests build a VePassCalculator, plant
 * one execution code per stored element with set_codes, run calculate_nodes and read the changed
 * state.input back. Other tests let calculate generate the codes first, or hand a whole VePass to
 * the free calculate function to see which outputs come out. Codes must be in place before nodes
 * whose branches select by them. Sizes come from the global configuration, so expectations are
 * written in terms of slices and access width rather than fixed lengths.
 */
#include "tu_model/ostraval/ve_pass.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "npu_alu/float_operations.hpp"
#include "npu_alu/ostraval_float.hpp"
#include "tu_model/lane_alu.hpp"
#include "tu_model/ostraval/ve_pass_rules.hpp"
#include "tu_model/ostraval/vector_engine.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

// Read from the configuration on each call, so shapes and expected values follow whatever
// architecture the test run has set up.
std::uint64_t pass_slices() { return global_config().num_slices; }
std::uint64_t pass_w() { return global_config().ve_max_access_width; }

// Every slice holds one tail axis X and no in-slice axes. The tail is padded up to the alignment,
// so a tail of 9 aligned to 8 stores 16 elements per slice, and value vectors must be sized by
// storage_volume(), not by the tail.
BufferShape pass_shape(std::uint64_t tail, std::uint64_t alignment) {
  return BufferShape{all_slices(), {}, TaggedShape{{label("X"), tail}}, alignment};
}

// The vector is laid out in storage order, padding slots included, so it needs s.storage_volume()
// entries.
Tensor pass_f32(const BufferShape& s, std::vector<float> v) {
  return Tensor::with_buffer(s, ElementType(ElementKind::Float32), Buffer::from_vec(std::move(v)));
}
Tensor pass_i32(const BufferShape& s, std::vector<std::int32_t> v) {
  return Tensor::with_buffer(s, ElementType::new_i32(1.0), Buffer::from_vec(std::move(v)));
}

// Views the raw buffer as T without any conversion, so padding slots appear in the result and a
// float tensor can be read as its bit patterns. The byte size must be a multiple of sizeof(T),
// because the copy moves the full byte count.
template <typename T>
std::vector<T> pass_values(const Tensor& t) {
  std::vector<T> v(t.buffer.as_bytes().size() / sizeof(T));
  // An empty vector or buffer may hand out a null pointer, which memcpy must not receive even for
  // zero bytes.
  if (!v.empty()) std::memcpy(v.data(), t.buffer.as_bytes().data(), t.buffer.as_bytes().size());
  return v;
}

// Leaves both flags false and all three optional arguments empty, so a test that needs a cache
// shape or a branch log calls create itself.
VePassCalculator calculator(Tensor input, VeRhsTensors operands = {}) {
  return VePassCalculator::create(VePassState{}.with_input(std::move(input)), std::move(operands), false, false,
                                  std::nullopt, std::nullopt, std::nullopt);
}

// Without an alu argument the node keeps its default alu_id; the cache, filter, conversion, reduce
// and split nodes below are built that way.
VePassNode pass_node(VePassOp op, std::vector<VePassBranch> branches = {}, std::optional<std::uint64_t> alu = {}) {
  VePassNode n;
  if (alu) n.alu_id = AluId{*alu};
  n.pass_op = std::move(op);
  n.branches = std::move(branches);
  return n;
}

// A ValidAlways branch applies to every element whatever its code, so tests using it can plant
// all-zero codes. operand2 feeds the third input of ternary operations.
VePassBranch always(std::optional<VeRhs> operand, std::optional<PoValue> operand2 = {}) {
  return VePassBranch{std::move(operand), std::move(operand2), VeValidIds::ValidAlways{}};
}

// Takes the raw four bits instead of the number they encode, so that a code with its top bit set,
// such as 8, compares as 8 and not as a negative value.
std::vector<std::uint8_t> unpacked_codes(const Tensor& packed) {
  std::vector<std::uint8_t> out;
  for (const i4 v : packed.buffer.unpack_int4()) out.push_back(static_cast<std::uint8_t>(v.nibble()));
  return out;
}

TEST(VePassCalculator, SetUpErrors) {
  const BufferShape s = pass_shape(pass_w(), pass_w());
  const Tensor in = pass_f32(s, std::vector<float>(s.storage_volume()));
  // Only the cache shape is given, without its element type; the two are accepted only as a pair.
  EXPECT_EQ(error_text([&] {
              VePassCalculator::create(VePassState{}.with_input(in), {}, false, false, s, std::nullopt, std::nullopt);
            }),
            "both cache shape and cache element type should be set");
  // With a width of 1, half the width would be 0 and there would be no narrower shape to try.
  if (pass_w() > 1) {
    const BufferShape narrow = pass_shape(pass_w() / 2, pass_w() / 2);
    const std::string e =
        error_text([&] { calculator(pass_f32(narrow, std::vector<float>(narrow.storage_volume()))); });
    EXPECT_NE(e.find("not aligned to vector engine data width(" + std::to_string(pass_w()) + ")"), std::string::npos);
  }
  // A multiple of the access width is accepted as well as the width itself: the rule is alignment,
  // not equality.
  const BufferShape wide = pass_shape(2 * pass_w(), 2 * pass_w());
  EXPECT_NO_THROW(calculator(pass_f32(wide, std::vector<float>(wide.storage_volume()))));
}

// Each block builds its own calculator and checks the codes that one generation mode leaves in
// state.exec_ids. With an empty node list calculate stops at the codes, so nothing else can
// influence them.
TEST(VePassCalculator, BranchGenerationModes) {
  const BufferShape s = pass_shape(pass_w(), pass_w());
  const std::uint64_t n = s.storage_volume();
  {  // WithCount 2: codes 0, 0, 8, 8 repeated over every slice
    // The pattern is four elements long, so it starts afresh in each slice only if the slice width
    // is a multiple of 4.
    if (pass_w() % 4 == 0) {
      VePassCalculator c = calculator(pass_i32(s, std::vector<std::int32_t>(n)));
      c.calculate(GenBranch::WithNone{}, AugBranch::WithCount{2}, std::nullopt, {});
      const std::vector<std::uint8_t> codes = unpacked_codes(c.state.exec_ids);
      // Codes are packed two to a byte, so unpacking may yield more entries than there are
      // elements; only the first n are compared.
      ASSERT_GE(codes.size(), n);
      for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(codes[i], (i / 2) % 2 == 0 ? 0 : 8) << i;
    }
  }
  {  // declarations on the values
    std::vector<std::int32_t> v(n);
    for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<std::int32_t>(i % 3) - 1;
    VePassCalculator c = calculator(pass_i32(s, v));
    // The value -1 satisfies all three declarations, yet it must end up in branch 2, the first one
    // listed. The value 1 fails the first and takes branch 1, and 0 falls through to the catch-all
    // branch 0.
    const std::vector<BranchDecl> decls = {BranchDecl{2, InputCmp::LessOrEqual{PoValue::PoI32{-1}}},
                                           BranchDecl{1, InputCmp::NotEqual{PoValue::PoI32{0}}},
                                           BranchDecl{0, InputCmp::True{}}};
    c.calculate(GenBranch::WithBranchDecls{decls}, AugBranch::WithNone{}, std::nullopt, {});
    const std::vector<std::uint8_t> codes = unpacked_codes(c.state.exec_ids);
    // Branches 0, 1 and 2 appear as codes 0, 1 and 3, so the code is not the branch number itself.
    // The inputs -1, 0, 1 therefore give 3, 0, 1.
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(codes[i], v[i] == -1 ? 3 : (v[i] == 1 ? 1 : 0)) << i;
    EXPECT_EQ(pass_values<std::int32_t>(c.state.input), v);  // no nodes: input unchanged
  }
  {  // WithLog: missing, then of another volume
    VePassCalculator c = calculator(pass_i32(s, std::vector<std::int32_t>(n)));
    EXPECT_EQ(error_text([&] { c.calculate(GenBranch::WithLog{}, AugBranch::WithNone{}, std::nullopt, {}); }),
              "branch log should exist in `GenBranch::WithLog` mode");
    // The log's tail is twice as long as the input's, so its volume is twice n. The mismatch must
    // be reported with both volumes, the generated codes first.
    Tensor log(pass_shape(2 * pass_w(), 2 * pass_w()), branch_log_int4());
    log.buffer = Buffer::from_vec(std::vector<std::uint8_t>(log.size_in_bytes()));
    const std::uint64_t lv = log.shape.storage_volume();
    VePassCalculator d = VePassCalculator::create(
        VePassState{}.with_branch_log(log).with_input(pass_i32(s, std::vector<std::int32_t>(n))), {}, false, false,
        std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(error_text([&] { d.calculate(GenBranch::WithLog{}, AugBranch::WithNone{}, std::nullopt, {}); }),
              fmt::format("exec_ids.shape.volume() ({}) != branch_log.shape.volume() ({})", n, lv));
  }
  {  // WithValid without a mask: every code 0
    // The declaration puts every element in branch 4, so a code of 0 shows that this mode sets the
    // codes without regard to the declared branch.
    VePassCalculator c = calculator(pass_i32(s, std::vector<std::int32_t>(n, 5)));
    c.calculate(GenBranch::WithBranchDecls{{BranchDecl{4, InputCmp::True{}}}}, AugBranch::WithValid{}, std::nullopt,
                {});
    for (const std::uint8_t code : unpacked_codes(c.state.exec_ids)) ASSERT_EQ(code, 0);
  }
}

// Decoded codes set by hand, for node-level tests.
void set_codes(VePassCalculator& c, const std::vector<std::uint8_t>& codes) {
  // Uses the decoded type, which stores one code per byte, unlike the packed form that
  // unpacked_codes reads. The shape is taken from the current input, so codes needs one entry per
  // stored element, padding included, and must be set again if a node changes the shape.
  c.state.exec_ids = Tensor::with_buffer(c.state.input.shape, ElementType::new_i4_decoded(0, 1.0),
                                         Buffer::from_vec(std::vector<std::uint8_t>(codes)));
}

TEST(VePassCalculator, TernaryPositionsAndBinaryLaneTypes) {
  const BufferShape s = pass_shape(pass_w(), pass_w());
  const std::uint64_t n = s.storage_volume();
  std::vector<float> x(n), v(n);
  // x rises while v falls and changes sign, so mixing up two arguments changes the result.
  for (std::uint64_t i = 0; i < n; ++i) x[i] = static_cast<float>(i) * 0.25F, v[i] = 3.0F - static_cast<float>(i);
  const VeRhs load = VeRhs::Load{VeLoadId::Vrf{VrfId{0}}, std::nullopt, {}, {}, std::nullopt};
  // position[k] names the source of the k-th fma argument: 0 is the input, 1 the operand, 2 the
  // second operand. At i = 1 the sources are 0.25, 2 and 0.5, so {0, 1, 2} gives 0.25 * 2 + 0.5 =
  // 1.0 and {1, 2, 0} gives 2 * 0.5 + 0.25 = 1.25.
  struct Row {
    std::vector<std::uint64_t> position;
    float (*want)(float x, float v, float c);
  };
  const Row rows[] = {
      {{0, 1, 2}, [](float a, float b, float c) { return std::fma(a, b, c); }},
      {{1, 2, 0}, [](float a, float b, float c) { return std::fma(b, c, a); }},
  };
  for (const Row& r : rows) {
    VePassCalculator c = calculator(pass_f32(s, x), {{VeLoadId::Vrf{VrfId{0}}, pass_f32(s, v)}});
    set_codes(c, std::vector<std::uint8_t>(n, 0));
    c.calculate_nodes(
        pass_node(VePassOp::Ternary{VectorTernaryOp::FmaF, r.position}, {always(load, PoValue::PoF32{0.5F})}, 10));
    const auto out = pass_values<float>(c.state.input);
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], r.want(x[i], v[i], 0.5F)) << i;
  }
  // One calculator serves all three failing calls, so each must still report its own problem after
  // the earlier ones have failed.
  VePassCalculator c = calculator(pass_f32(s, x), {{VeLoadId::Vrf{VrfId{0}}, pass_f32(s, v)}});
  set_codes(c, std::vector<std::uint8_t>(n, 0));
  EXPECT_EQ(error_text([&] {
              c.calculate_nodes(pass_node(VePassOp::Ternary{VectorTernaryOp::FmaF, {2, 0, 1}},
                                          {always(load, PoValue::PoF32{0.5F})}, 10));
            }),
            "invalid position [2, 0, 1]");
  // A second operand of the wrong type is a panic, not an ordinary error, hence panic_text here
  // and error_text around it.
  EXPECT_EQ(panic_text([&] {
              c.calculate_nodes(pass_node(VePassOp::Ternary{VectorTernaryOp::FmaF, {0, 1, 2}},
                                          {always(load, PoValue::PoI32{1})}, 10));
            }),
            "internal error: entered unreachable code: not f32");
  EXPECT_EQ(error_text([&] {
              c.calculate_nodes(pass_node(VePassOp::Binary{VectorBinaryOp::AddF, {0}, false}, {always(load)}, 6));
            }),
            "position.len(1) == 2");
  // An integer input goes to the integer ALU whatever the operation: AddF
  // there is "not supported for i32".
  VePassCalculator ci = calculator(pass_i32(s, std::vector<std::int32_t>(n, 1)));
  set_codes(ci, std::vector<std::uint8_t>(n, 0));
  EXPECT_EQ(error_text([&] {
              ci.calculate_nodes(pass_node(VePassOp::Binary{VectorBinaryOp::AddF, {0, 1}, false},
                                           {always(VeRhs::Const{PoValue::PoI32{2}})}, 6));
            }),
            "not supported for i32");
  // Position {1, 0} puts the constant first: 5 - 1 = 4. The result also shows that the AddF call
  // that failed just before left the input at 1.
  ci.calculate_nodes(
      pass_node(VePassOp::Binary{VectorBinaryOp::SubFxp, {1, 0}, false}, {always(VeRhs::Const{PoValue::PoI32{5}})}, 6));
  EXPECT_EQ(pass_values<std::int32_t>(ci.state.input), std::vector<std::int32_t>(n, 4));
}

// Binary and unary nodes run their rows as the lane functions run each
// selected element: full and partial rows, the operand on either side, a
// constant as the argument, and a padded tail (elements listed one by one).
TEST(VePassCalculator, RowsMatchTheLaneFunctionsElementByElement) {
  const ArchitectureKind kind = global_config().architecture_kind();
  // Values that careless arithmetic would alter: the smallest subnormal, negative zero and a NaN
  // with a payload bit set.
  const float specials[] = {std::bit_cast<float>(0x00000001U), -0.0F, std::bit_cast<float>(0x7fc00001U), 1.5F, -3.25F};
  struct Layout {
    const char* name;
    BufferShape shape;
  };
  // The first layout has no padding and many rows per slice. The second has one element more than
  // a full row: at a width of 8, tail 9 is stored as 16, leaving 7 padding slots.
  const Layout layouts[] = {{"row-major", pass_shape(40 * pass_w(), pass_w())},
                            {"padded tail", pass_shape(pass_w() + 1, pass_w())}};
  struct Node {
    const char* name;
    VePassOp op;
    std::optional<VeRhs> operand;
    std::uint64_t alu;
    // Receives the stored element and the constant 0.5 separately, so each row of the table
    // decides which side the constant is on, or ignores the element altogether as the NegF row
    // does.
    float (*want)(float element, float constant, ArchitectureKind kind);
  };
  const VeRhs half = VeRhs::Const{PoValue::PoF32{0.5F}};
  const Node nodes[] = {
      {"AddF", VePassOp::Binary{VectorBinaryOp::AddF, {0, 1}, false}, half, 6,
       [](float e, float c, ArchitectureKind k) { return vector_alu_f32(VectorAluOp::AddF, e, c, k); }},
      {"SubF swapped", VePassOp::Binary{VectorBinaryOp::SubF, {1, 0}, false}, half, 6,
       [](float e, float c, ArchitectureKind k) { return vector_alu_f32(VectorAluOp::SubF, c, e, k); }},
      {"Exp", VePassOp::Unary{VectorUnaryOp::Exp}, std::nullopt, 12,
       [](float e, float, ArchitectureKind k) { return vector_unary_f32(VectorUnaryOp::Exp, e, k); }},
      {"NegF of the constant", VePassOp::Unary{VectorUnaryOp::NegF}, half, 12,
       [](float, float c, ArchitectureKind k) { return vector_unary_f32(VectorUnaryOp::NegF, c, k); }},
  };
  for (const Layout& l : layouts)
    for (const Node& node : nodes)
      for (const std::uint64_t every : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{0}}) {
        SCOPED_TRACE(fmt::format("{}, {}, every {}", l.name, node.name, every));
        const std::uint64_t n = l.shape.storage_volume();
        // Five of every seven slots take a special value; the others range from -4 up to about
        // 11.6. Because 7 and the selection step 3 share no factor, each special value turns up
        // both selected and unselected.
        std::vector<float> x(n);
        for (std::uint64_t i = 0; i < n; ++i)
          x[i] = i % 7 < 5 ? specials[i % 7] : static_cast<float>(i % 1000) / 64.0F - 4.0F;
        VePassCalculator c = calculator(pass_f32(l.shape, x));
        // Every `every`-th element takes branch 1 (none for 0), the rest 2.
        std::vector<std::uint8_t> codes(n, 3);
        // The test for zero also keeps the loop from running forever, since a step of 0 would
        // never advance i.
        for (std::uint64_t i = 0; every != 0 && i < n; i += every) codes[i] = 1;
        set_codes(c, codes);
        c.calculate_nodes(pass_node(
            node.op, {VePassBranch{node.operand, std::nullopt, VeValidIds::ValidBranch{{BranchId{1}}}}}, node.alu));
        const auto out = pass_values<std::uint32_t>(c.state.input);
        // stored is the length of a slice row with padding, tail the part that holds real
        // elements. Padding slots can carry code 1 too, but must keep their old contents.
        const std::uint64_t tail = l.shape.tail_volume(), stored = l.shape.aligned_tail_volume();
        for (std::uint64_t i = 0; i < n; ++i) {
          const bool element = i % stored < tail;
          const float want = element && codes[i] == 1 ? node.want(x[i], 0.5F, kind) : x[i];
          // Compares bit patterns, because a NaN never equals itself as a float and -0.0 would
          // pass for 0.0.
          ASSERT_EQ(out[i], std::bit_cast<std::uint32_t>(want)) << i;
        }
      }
}

TEST(VePassCalculator, BranchesSelectTheirElementsAndShortLoadsStop) {
  const BufferShape s = pass_shape(pass_w(), pass_w());
  const std::uint64_t n = s.storage_volume();
  // The operand's buffer is filled with 7 even in its padding, so reading beyond its real elements
  // would show up as 17 where 10 is expected.
  VePassCalculator c =
      calculator(pass_i32(s, std::vector<std::int32_t>(n, 10)),
                 {{VeLoadId::Vrf{VrfId{0}},
                   pass_i32(pass_shape(1, pass_w()), std::vector<std::int32_t>(pass_slices() * pass_w(), 7))}});
  std::vector<std::uint8_t> codes(n);
  // Even positions get code 1 (branch 1, adds the constant), odd positions code 3 (branch 2, adds
  // the load).
  for (std::uint64_t i = 0; i < n; ++i) codes[i] = i % 2 == 0 ? 1 : 3;
  set_codes(c, codes);
  const VeRhs short_load = VeRhs::Load{VeLoadId::Vrf{VrfId{0}}, std::nullopt, {}, {}, std::nullopt};
  c.calculate_nodes(
      pass_node(VePassOp::Binary{VectorBinaryOp::AddFxp, {0, 1}, false},
                {VePassBranch{VeRhs::Const{PoValue::PoI32{1}}, std::nullopt, VeValidIds::ValidBranch{{BranchId{1}}}},
                 VePassBranch{short_load, std::nullopt, VeValidIds::ValidBranch{{BranchId{2}}}}},
                6));
  const auto out = pass_values<std::int32_t>(c.state.input);
  // The load holds one word per slice: elements past that stay.
  const std::uint64_t load_len = pass_slices();
  for (std::uint64_t i = 0; i < n; ++i) {
    // The limit counts positions over the whole buffer, not within a slice. With 4 slices,
    // positions 0 to 5 give 11, 17, 11, 17, 11, 10: position 5 is selected for the load but lies
    // past its end.
    const std::int32_t want = i % 2 == 0 ? 11 : (i < load_len ? 17 : 10);
    ASSERT_EQ(out[i], want) << i;
  }
  // Only Vrf 0 was supplied at creation, so a load of id 3 fails when the node runs.
  EXPECT_EQ(error_text([&] {
              c.calculate_nodes(
                  pass_node(VePassOp::Binary{VectorBinaryOp::AddFxp, {0, 1}, false},
                            {always(VeRhs::Load{VeLoadId::Vrf{VrfId{3}}, std::nullopt, {}, {}, std::nullopt})}, 6));
            }),
            "no element exists for Vrf { id: VrfId(3) }");
}

TEST(VePassCalculator, CompactedCachedOperandAndRestartOrder) {
  const BufferShape s = pass_shape(pass_w(), pass_w());
  const std::uint64_t n = s.storage_volume();
  {
    VePassCalculator c = calculator(pass_i32(s, std::vector<std::int32_t>(n, 0)));
    std::vector<std::int32_t> cache(n);
    for (std::uint64_t i = 0; i < n; ++i) cache[i] = static_cast<std::int32_t>(100 + i);
    // Sets the cache directly, standing in for a WriteCache node. The values start at 100 so that
    // each sum shows which cache entry was used.
    c.state.cache = pass_i32(s, cache);
    std::vector<std::uint8_t> codes(n, 8);
    // Code 8 marks group 1 and code 0 group 0, so position 1 is the only one left out.
    codes[1] = 0;
    set_codes(c, codes);
    c.calculate_nodes(
        pass_node(VePassOp::Binary{VectorBinaryOp::AddFxp, {0, 1}, false},
                  {VePassBranch{VeRhs::Cached{GroupId{1}}, std::nullopt, VeValidIds::ValidGroup{GroupId{1}}}}, 6));
    const auto out = pass_values<std::int32_t>(c.state.input);
    // The cached operand holds entries for selected elements only, taken in order. Skipping
    // position 1 consumes nothing, so position 2 gets 101 and not 102.
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 101);
    EXPECT_EQ(out[3], 102);
  }
  {  // node 1 reads the cache before node 2 writes it: 1..2 run twice
    std::vector<std::int32_t> x(n);
    for (std::uint64_t i = 0; i < n; ++i) x[i] = static_cast<std::int32_t>(i);
    VePassCalculator c = calculator(pass_i32(s, x));
    const std::vector<VePassNode> nodes = {
        pass_node(VePassOp::Binary{VectorBinaryOp::AddFxp, {0, 1}, false}, {always(VeRhs::Const{PoValue::PoI32{1}})},
                  6),
        pass_node(VePassOp::Binary{VectorBinaryOp::AddFxp, {0, 1}, false}, {always(VeRhs::Cached{std::nullopt})}, 6),
        pass_node(VePassOp::WriteCache{RhsAllocType::Auto{}}),
    };
    // Starting from 3, node 0 gives 4; node 1 then adds the cached 4, giving 8 = 2 * 3 + 2. Node 0
    // must not be repeated in the second run, or its constant would be added twice.
    c.calculate(GenBranch::WithNone{}, AugBranch::WithNone{}, std::nullopt, nodes);
    const auto out = pass_values<std::int32_t>(c.state.input);
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], 2 * x[i] + 2) << i;
    // The state kept for the second run must be gone once the pass ends.
    EXPECT_FALSE(c.saved_state.has_value());
  }
}

TEST(VePassCalculator, ConversionsAndReinterpretation) {
  const BufferShape s = pass_shape(pass_w(), pass_w());
  const std::uint64_t n = s.storage_volume();
  std::vector<std::int32_t> x(n);
  // The unsigned product wraps at i = 0 and becomes -7, whose bits read as a float are a NaN. The
  // round trip below therefore holds only if reinterpretation copies bits without any arithmetic.
  for (std::uint64_t i = 0; i < n; ++i) x[i] = static_cast<std::int32_t>(i * 12345 - 7);
  VePassCalculator c = calculator(pass_i32(s, x));
  set_codes(c, std::vector<std::uint8_t>(n, 0));
  c.calculate_nodes(pass_node(VePassOp::FxpAsFp{}));
  EXPECT_EQ(c.state.input.element_type.kind(), ElementKind::Float32);
  c.calculate_nodes(pass_node(VePassOp::FpAsFxp{}));
  EXPECT_EQ(c.state.input.element_type, ElementType::new_i32(1.0));
  EXPECT_EQ(pass_values<std::int32_t>(c.state.input), x);
  // Converts the value this time, unlike the two bit-preserving nodes above, and has to run after
  // the type is back to i32.
  c.calculate_nodes(pass_node(VePassOp::FxpToFp{31}));
  const auto f = pass_values<float>(c.state.input);
  EXPECT_EQ(f[1], fxp_to_fp(x[1], 31));
}

TEST(VePassCalculator, FilterKeepsSelectedWordsPerRow) {
  const std::uint64_t w = pass_w();
  // Two rows of w words per slice, along axis R, the axis the filter works on.
  const BufferShape s{all_slices(), TaggedShape{{label("R"), 2}}, TaggedShape{{label("X"), w}}, w};
  const std::uint64_t n = s.storage_volume();
  std::vector<std::int32_t> x(n);
  // Starts at 1 so that no input word is zero and a zero in the output can only come from the
  // filter.
  for (std::uint64_t i = 0; i < n; ++i) x[i] = static_cast<std::int32_t>(i + 1);
  std::vector<std::uint8_t> codes(n);
  // In every slice the first R row gets group 1 and is kept, the second gets group 0 and is
  // dropped.
  for (std::uint64_t i = 0; i < n; ++i) codes[i] = (i % (2 * w)) < w ? 8 : 0;
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce);
    VePassCalculator c = calculator(pass_i32(s, x));
    set_codes(c, codes);
    c.calculate_nodes(pass_node(VePassOp::Filter{reduce, label("R")},
                                {VePassBranch{std::nullopt, std::nullopt, VeValidIds::ValidGroup{GroupId{1}}}}));
    const auto out = pass_values<std::int32_t>(c.state.input);
    ASSERT_EQ(out.size(), reduce ? n / 2 : n);
    for (std::uint64_t row = 0; row < pass_slices(); ++row)
      for (std::uint64_t k = 0; k < w; ++k) {
        // Here row counts slices. With reduce the R axis collapses and the kept rows lie next to
        // each other, halving the buffer; without it they stay in place and the dropped rows
        // become zeros. For w = 8, slice 1 starts at 8 or at 16.
        const std::uint64_t at = reduce ? row * w + k : row * 2 * w + k;
        ASSERT_EQ(out[at], x[row * 2 * w + k]);
        if (!reduce) {
          ASSERT_EQ(out[row * 2 * w + w + k], 0);
        }
      }
  }
  VePassCalculator c = calculator(pass_i32(s, x));
  set_codes(c, codes);
  // The filter takes its selection from exactly one branch, so a node with none panics.
  EXPECT_EQ(panic_text([&] {
              c.calculate_nodes(pass_node(VePassOp::Filter{false, std::nullopt}));
            }),
            "filter layer should have single branch");
}

TEST(VePassCalculator, GlobalReduceSumsGroupsOfSlices) {
  const std::uint64_t w = pass_w();
  const BufferShape s = pass_shape(w, w);
  const std::uint64_t n = s.storage_volume();
  std::vector<float> x(n);
  for (std::uint64_t i = 0; i < n; ++i) x[i] = static_cast<float>(i % 7) + 0.5F;
  VePassCalculator c = calculator(pass_f32(s, x));
  set_codes(c, std::vector<std::uint8_t>(n, 0));
  c.calculate_nodes(pass_node(VePassOp::GlobalReduce{VectorGlobalReduceOp::GlobalReduceAddF, 2, true}));
  const auto out = pass_values<float>(c.state.input);
  for (std::uint64_t slice = 0; slice < pass_slices(); ++slice)
    for (std::uint64_t k = 0; k < w; ++k) {
      // Slices are summed in pairs and both members receive the sum: slices 2 and 3 each get the
      // total of 2 and 3. This needs an even number of slices, as first + 1 must exist.
      const std::uint64_t first = (slice / 2) * 2;
      const float want = global_reduce_f32(
          VectorGlobalReduceOp::GlobalReduceAddF,
          global_reduce_f32(VectorGlobalReduceOp::GlobalReduceAddF, 0.0F, x[first * w + k]), x[(first + 1) * w + k]);
      ASSERT_EQ(out[slice * w + k], want) << slice << " " << k;
    }
}

TEST(VePassCalculator, SplitAndConcatResizeTheMask) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const std::uint64_t W = pass_w();
  // The tail fills half of each aligned row, so the second half is padding that Split can drop.
  const BufferShape s = pass_shape(W / 2, W);
  const std::uint64_t n = s.storage_volume();
  VePassCalculator c = calculator(pass_f32(s, std::vector<float>(n, 1.0F)));
  set_codes(c, std::vector<std::uint8_t>(n, 0));
  std::vector<std::uint8_t> mask(n);
  // Valid flags appear only in the data half; the padding half is all zero, which lets Concat
  // restore the mask exactly.
  for (std::uint64_t i = 0; i < n; ++i) mask[i] = static_cast<std::uint8_t>(i % W < W / 2 ? (i % 3 != 0) : 0);
  c.state.valid_count_mask =
      Tensor::with_buffer(s, ElementType(ElementKind::Bool), Buffer::from_vec(std::vector<std::uint8_t>(mask)));
  c.calculate_nodes(pass_node(VePassOp::Split{SplitConcatMode::Bypass}));
  const auto m = pass_values<std::uint8_t>(*c.state.valid_count_mask);
  ASSERT_EQ(m.size(), n / 2);
  // Each new row of W/2 comes from the first half of an old row of W. For W = 8, entry 5 is row 1,
  // offset 1, and so old entry 9.
  for (std::uint64_t i = 0; i < m.size(); ++i) ASSERT_EQ(m[i], mask[(i / (W / 2)) * W + i % (W / 2)]);
  EXPECT_EQ(c.state.input.shape.as_buffer_shape().tail_shape_alignment, W / 2);
  c.calculate_nodes(pass_node(VePassOp::Concat{SplitConcatMode::Bypass}));
  EXPECT_EQ(pass_values<std::uint8_t>(*c.state.valid_count_mask), mask);
  // The data's padding slots come back as zeros.
  const auto back = pass_values<float>(c.state.input);
  ASSERT_EQ(back.size(), n);
  // The input held 1.0 in its padding as well, so the zeros show that padding is filled anew and
  // not carried through.
  for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(back[i], i % W < W / 2 ? 1.0F : 0.0F) << i;
}

// Exp, then the row sum, then a division, against the same steps written out.
TEST(VePassCalculator, RowSoftmaxStepsMatchAHandWrittenLoop) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const std::uint64_t W = pass_w(), w = W / 2;
  const BufferShape s = pass_shape(W, W);
  const std::uint64_t n = s.storage_volume();
  std::mt19937 rng(5);
  std::vector<float> x(n);
  // Keeps inputs between about -3.9 and 3.9, where Exp stays finite; the fixed seed repeats the
  // same data on every run.
  for (float& v : x) v = static_cast<float>(static_cast<int>(rng() % 2000) - 1000) / 256.0F;
  VePass pass;
  pass.input_shape = VeInputShape::SramLhs{s};
  pass.input_element_type = ElementType(ElementKind::Float32);
  pass.gen_branch = GenBranch::WithNone{};
  pass.aug_branch = AugBranch::WithNone{};
  // Order matters: the reduce needs the exponentials, and the division with position {1, 0}
  // computes 1.0 / sum. The final result is the reciprocal of each row's sum, one value per slice.
  pass.nodes = {
      pass_node(VePassOp::Unary{VectorUnaryOp::Exp}, {always(std::nullopt)}, 12),
      pass_node(
          VePassOp::LocalReduce{{VectorLocalReduceOp::LocalReduceAddF}, {label("X")}, false, StoreMode::Blocking}),
      pass_node(VePassOp::Binary{VectorBinaryOp::DivF, {1, 0}, false}, {always(VeRhs::Const{PoValue::PoF32{1.0F}})},
                15),
  };
  const PassOutputs out = calculate(pass, TensorMap{}, {}, std::nullopt, std::nullopt, pass_f32(s, x));
  ASSERT_TRUE(out.main_output.has_value());
  EXPECT_EQ(out.main_output->buffer_type, BufferType::Sram);
  const auto got = pass_values<float>(*out.main_output);
  const ArchitectureKind kind = global_config().architecture_kind();
  std::vector<float> want;
  for (std::uint64_t slice = 0; slice < pass_slices(); ++slice) {
    float acc = 0.0F;
    // Float addition depends on grouping, so a plain running sum could differ in the last bits.
    // Each half row is first added as a group, then folded into acc.
    for (std::uint64_t run = 0; run < W; run += w) {
      std::vector<float> e(w);
      for (std::uint64_t k = 0; k < w; ++k) e[k] = vector_unary_f32(VectorUnaryOp::Exp, x[slice * W + run + k], kind);
      acc = vector_reduce_f32(VectorLocalReduceOp::LocalReduceAddF, acc, grouped_fp32_add(e, w)[0], kind);
    }
    want.push_back(vector_alu_f32(VectorAluOp::DivF, 1.0F, acc, kind));
  }
  // One sum per slice, at the start of its aligned row.
  ASSERT_EQ(got.size() % want.size(), 0U);
  // Stored words per slice, padding included: with 4 slices and 32 values, the sums are at 0, 8,
  // 16 and 24.
  const std::size_t row = got.size() / want.size();
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i * row]), std::bit_cast<std::uint32_t>(want[i])) << i;
}

TEST(VePassCalculator, LocalReduceFoldsTheListedAxesOnly) {
  TU_SKIP_UNLESS_OSTRAVAL();
  // In-slice [A=3, B=2], tail [X=2W] without padding; integer maximum and
  // minimum against a plain loop over the listed axes.
  const std::uint64_t W = pass_w(), S = pass_slices(), X = 2 * W;
  // The tail spans two access widths, so reducing X has to combine values across accesses, not
  // just within one.
  const BufferShape s{all_slices(), TaggedShape{{label("A"), 3}, {label("B"), 2}}, TaggedShape{{label("X"), X}}, W};
  std::mt19937 rng(9);
  std::vector<std::int32_t> x(s.storage_volume());
  for (auto& v : x) v = static_cast<std::int32_t>(rng());
  // Plants both extremes in the first row to exercise comparisons at the limits of the type.
  x[5] = std::numeric_limits<std::int32_t>::min();
  x[6] = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* name;
    std::vector<const char*> axes;
  };
  // Covers single axes, neighbouring axes and a pair with a kept axis between them, where the
  // folded elements are not contiguous.
  const std::vector<Case> cases = {{"the outer in-slice axis", {"A"}},
                                   {"both in-slice axes", {"A", "B"}},
                                   {"the inner in-slice axis and the tail", {"B", "X"}},
                                   {"axes apart", {"A", "X"}},
                                   {"the tail", {"X"}}};
  for (const Case& c : cases)
    for (const auto op : {VectorLocalReduceOp::LocalReduceMaxI, VectorLocalReduceOp::LocalReduceMinI}) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, static_cast<int>(op)));
      std::vector<AxisTag> tags;
      bool reduced[3] = {false, false, false};
      for (const char* a : c.axes) {
        tags.push_back(label(a));
        // Maps the label to its place in storage order: A is 0, B is 1, X is 2.
        reduced[a[0] == 'A' ? 0 : a[0] == 'B' ? 1 : 2] = true;
      }
      VePass pass;
      pass.input_shape = VeInputShape::SramLhs{s};
      pass.input_element_type = ElementType::new_i32(1.0);
      pass.gen_branch = GenBranch::WithNone{};
      pass.aug_branch = AugBranch::WithNone{};
      pass.nodes = {pass_node(VePassOp::LocalReduce{{op}, tags, false, StoreMode::Blocking})};
      const PassOutputs out = calculate(pass, TensorMap{}, {}, std::nullopt, std::nullopt, pass_i32(s, x));
      ASSERT_TRUE(out.main_output.has_value());
      // Reads the logical elements, not the raw buffer, so padding left after a tail reduction
      // does not enter the comparison.
      const nd::Array<std::int32_t> got = out.main_output->to_array<std::int32_t>();
      // Kept positions in row-major order, each folded over the listed axes.
      const std::uint64_t sizes[3] = {3, 2, X};
      std::vector<std::int32_t> want;
      for (std::uint64_t sl = 0; sl < S; ++sl)
        for (std::uint64_t i = 0; i < 3 * 2 * X; ++i) {
          // Splits a flat index into A, B and X coordinates. With X = 16, index 37 becomes {1, 0,
          // 5}.
          const std::uint64_t at[3] = {i / (2 * X), i / X % 2, i % X};
          // Handles each group once, at the position where all its reduced coordinates are 0; the
          // other positions are already covered by the fold below.
          if ((reduced[0] && at[0] != 0) || (reduced[1] && at[1] != 0) || (reduced[2] && at[2] != 0)) continue;
          // Starts from the value that cannot win, so the first element always replaces or equals
          // it.
          std::int32_t acc = op == VectorLocalReduceOp::LocalReduceMaxI ? std::numeric_limits<std::int32_t>::min()
                                                                        : std::numeric_limits<std::int32_t>::max();
          for (std::uint64_t a = 0; a < (reduced[0] ? sizes[0] : 1); ++a)
            for (std::uint64_t b = 0; b < (reduced[1] ? sizes[1] : 1); ++b)
              for (std::uint64_t t = 0; t < (reduced[2] ? sizes[2] : 1); ++t) {
                const std::int32_t v = x[sl * 6 * X + ((at[0] + a) * 2 + at[1] + b) * X + at[2] + t];
                acc = op == VectorLocalReduceOp::LocalReduceMaxI ? std::max(acc, v) : std::min(acc, v);
              }
          want.push_back(acc);
        }
      ASSERT_EQ(got.len(), want.size());
      const std::vector<std::int32_t> values = got.to_vec();
      EXPECT_EQ(values, want);
    }
}

// One VePass is reused with different last nodes, as the last node decides where the main output
// goes and whether there is one.
TEST(VePassEntry, OutputsByTheLastNodeAndASharedBranchLog) {
  const BufferShape s = pass_shape(pass_w(), pass_w());
  const std::uint64_t n = s.storage_volume();
  VePass pass;
  pass.input_shape = VeInputShape::SramLhs{s};
  pass.input_element_type = ElementType::new_i32(1.0);
  pass.gen_branch = GenBranch::WithNone{};
  pass.aug_branch = AugBranch::WithNone{};
  pass.write_log = true;
  pass.nodes = {pass_node(VePassOp::WriteVrf{})};
  const PassOutputs out =
      calculate(pass, TensorMap{}, {}, std::nullopt, std::nullopt, pass_i32(s, std::vector<std::int32_t>(n, 3)));
  ASSERT_TRUE(out.main_output && out.branch_log_output);
  EXPECT_EQ(out.main_output->buffer_type, BufferType::Vrf);
  EXPECT_EQ(out.branch_log_output->buffer_type, BufferType::Vrf);
  EXPECT_EQ(out.branch_log_output->element_type, branch_log_int4());
  EXPECT_TRUE(out.vacc_outputs.empty());
  // Compared with the earlier reductions, the flag after the axis list is now true, and the pass
  // yields no main output.
  pass.nodes = {
      pass_node(VePassOp::LocalReduce{{VectorLocalReduceOp::LocalReduceAddFxpSat}, {}, true, StoreMode::Blocking})};
  pass.write_log = false;
  EXPECT_FALSE(
      calculate(pass, TensorMap{}, {}, std::nullopt, std::nullopt, pass_i32(s, std::vector<std::int32_t>(n, 3)))
          .main_output.has_value());
  TensorMap map;
  EXPECT_NE(error_text([&] {
              // The map is empty, so index 7 cannot be found. Only the presence of an error is
              // checked, not its wording.
              const TensorIndex missing{7};
              calculate(pass, map, std::span<const TensorIndex>(&missing, 1), std::nullopt, std::nullopt,
                        pass_i32(s, std::vector<std::int32_t>(n, 3)));
            }),
            "");
}

}  // namespace
}  // namespace halcyte
