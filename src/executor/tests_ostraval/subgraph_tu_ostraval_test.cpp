// An executable written with the project's encoder whose host operator is a
// graph of a tensor-unit contraction feeding tensor-unit programs: decoded and
// run through the execution entry, it gives the bytes of the two operators
// run one by one.

#include <gtest/gtest.h>

#include <random>

#include "executor/dispatch/calculate.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests_ostraval/conv_program.hpp"
#include "npu_config/global.hpp"
#include "npu_ir/container.hpp"
#include "npu_ir/decoder.hpp"
#include "npu_ir/executable.hpp"
#include "npu_ir/wire.hpp"

namespace halcyte::subgraph_tu_testing {
namespace {

using executor_testing::ti;
using OO = OperatorOption;
using tu_test::bytes_of;

// Enclosing tensors: 1 the graph's input, 20 its output. Inner tensors: 10
// the bound input, 11 the contraction's filter, 12 the contraction's result
// (the programs' input image), 2 the programs' filter stream, 4 their output.
constexpr std::uint64_t OUTER_INPUT = 1, OUTER_OUTPUT = 20;
constexpr std::uint64_t INNER_INPUT = 10, CONTRACTION_FILTER = 11, CONTRACTION_OUTPUT = 12, FILTER_STREAM = 2,
                        PROGRAMS_OUTPUT = 4;

AxisTag tag_of(const char* text) { return AxisTag::make_label(AxisTagLabel(text)); }

TensorShape tail_shape(std::vector<AxisTagSize> in_slice, std::vector<AxisTagSize> tail) {
  return TensorShape(ProjectionShape{Projection::from_tagged(std::span<const AxisTagSize>(std::vector<AxisTagSize>{})),
                                     Projection::from_tagged(std::span<const AxisTagSize>(in_slice)),
                                     Projection::from_tagged(std::span<const AxisTagSize>(tail)), 1});
}

// The pieces of the graph and the bytes its operators give one by one.
struct TuGraph {
  conv_program::ConvProgram conv;
  std::uint64_t n = 0;  // bytes of the programs' input image
  Tensor input, filter, contracted, stream, committed;
  OO::LowLevelTuContraction contraction;
  OO::LowLevelTuOps programs;

  TuGraph() : n(conv.x_image.size()) {
    // out[o] = (x[o][0] - 2) * 3 + (x[o][1] - 2) * -1, saturated: a reduction
    // with zero points whose int8 result is the programs' input image.
    std::mt19937 rng(47);
    std::vector<std::int8_t> x(2 * n);
    for (auto& v : x) v = static_cast<std::int8_t>(rng() & 0xFF);
    input = Tensor::with_buffer(tail_shape({{tag_of("o"), n}}, {{tag_of("l"), 2}}), ElementType::new_i8(2, 1.0),
                                Buffer::from_vec(x));
    filter = Tensor::with_buffer(tail_shape({}, {{tag_of("l"), 2}}), ElementType::new_i8(0, 1.0),
                                 Buffer::from_vec(std::vector<std::int8_t>{3, -1}));
    contracted = Tensor(tail_shape({}, {{tag_of("o"), n}}), ElementType::new_i8(0, 1.0));
    contraction.input = ti(INNER_INPUT);
    contraction.filter = ti(CONTRACTION_FILTER);
    contraction.output = ti(CONTRACTION_OUTPUT);
    contraction.inner.dpe_elementwise = {TuContractionAxis{tag_of("o"), n, false, true, false}};
    contraction.inner.lat = {TuContractionAxis{tag_of("l"), 2, false, false, true}};
    stream = conv_program::flat_bytes(conv.w_stream);
    committed = conv_program::flat_output(conv.want.size());
    programs = OO::LowLevelTuOps{{ti(CONTRACTION_OUTPUT), ti(FILTER_STREAM)}, ti(PROGRAMS_OUTPUT), {conv.program}};
  }

  SubGraph graph() const {
    SubGraph g;
    g.tensors.inner.emplace(ti(INNER_INPUT), input.empty_like());
    g.tensors.inner.emplace(ti(CONTRACTION_FILTER), filter);
    g.tensors.inner.emplace(ti(CONTRACTION_OUTPUT), contracted);
    g.tensors.inner.emplace(ti(FILTER_STREAM), stream);
    g.tensors.inner.emplace(ti(PROGRAMS_OUTPUT), committed);
    g.inputs = {ti(INNER_INPUT)};
    g.outputs = {ti(PROGRAMS_OUTPUT)};
    // Listed consumer first: the walk follows the data, not the list.
    g.operators = {Operator{"host/programs", programs}, Operator{"host/contraction", contraction}};
    return g;
  }

  Executable executable() const {
    Executable exe;
    LowLevelIr& lir = exe.low_level_ir;
    lir.tensors.inner.emplace(ti(OUTER_INPUT), input);
    lir.tensors.inner.emplace(ti(OUTER_OUTPUT), committed);
    lir.inputs = {ti(OUTER_INPUT)};
    lir.outputs = {ti(OUTER_OUTPUT)};
    lir.external_operators.push_back(
        Operator{"host/graph", OO::SubGraph{{ti(OUTER_INPUT)}, {ti(OUTER_OUTPUT)}, graph()}});
    return exe;
  }
};

TEST(TuSubGraphExecutable, DecodedGraphEqualsTheOperatorsOneByOne) {
  ASSERT_TRUE(global_config().architecture_kind().is_ostraval());
  const TuGraph k;

  // One by one, through both lookups.
  std::vector<std::vector<std::uint8_t>> one_by_one;
  for (const bool hashed : {false, true}) {
    SCOPED_TRACE(hashed ? "hash map" : "TensorMap");
    TensorMap map;
    map.inner.emplace(ti(INNER_INPUT), k.input);
    map.inner.emplace(ti(CONTRACTION_FILTER), k.filter);
    map.inner.emplace(ti(CONTRACTION_OUTPUT), k.contracted);
    map.inner.emplace(ti(FILTER_STREAM), k.stream);
    map.inner.emplace(ti(PROGRAMS_OUTPUT), k.committed);
    const auto run = [&](const OperatorOption& op) {
      if (!hashed) return calculate_operator_option(op, TensorMapLookup(map));
      TensorHashMap table;
      for (const auto& [index, tensor] : map) table.emplace(index, tensor);
      return calculate_operator_option(op, TensorHashMapLookup(table));
    };
    map.inner.at(ti(CONTRACTION_OUTPUT)).set_buffer(run(k.contraction));
    one_by_one.push_back(bytes_of(run(k.programs)));
  }
  ASSERT_EQ(one_by_one[0], one_by_one[1]);
  // The programs commit something: a graph that dropped them would give zeros.
  ASSERT_NE(one_by_one[0], std::vector<std::uint8_t>(one_by_one[0].size(), 0));

  const std::vector<std::uint8_t> bytes = make_container("enf", encode_payload(k.executable()));
  const Executable decoded = expect_executable(decode_ir(bytes));
  ASSERT_EQ(decoded.low_level_ir.external_operators.size(), 1u);
  const TensorMap& tensors = decoded.low_level_ir.tensors;
  const Buffer input_before = tensors.try_get(ti(OUTER_INPUT)).buffer;
  const std::vector<OperatorOutput> outputs = calculate(decoded.low_level_ir.external_operators[0].option, tensors);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].index, ti(OUTER_OUTPUT));
  EXPECT_EQ(bytes_of(outputs[0].buffer), one_by_one[0]);
  // The enclosing input keeps its data after the graph released its binding.
  EXPECT_EQ(bytes_of(tensors.try_get(ti(OUTER_INPUT)).buffer), bytes_of(k.input.buffer));
  EXPECT_EQ(bytes_of(input_before), bytes_of(k.input.buffer));
}

}  // namespace
}  // namespace halcyte::subgraph_tu_testing
