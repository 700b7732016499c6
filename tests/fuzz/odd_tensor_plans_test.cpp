// Every kind's plan and preparation over tensors that decode whatever they
// hold: the operators of the CPU-task seeds (sound instances of the common
// kinds, and every kind from its defaults), each of their tensors replaced
// in turn by an odd one: a labelled or lowered shape without one of its
// axes, another rank, a shape without sizes, or another element type (raw,
// packed, unquantized, or quantized without a parameter or along an axis
// the tensor lacks). A case counts when its executable passes the checks
// registration makes before it prepares the operators. The plan states what
// it can measure and never throws; the preparation gives an Error at most;
// neither may stop (panic), which would end the runtime's registration.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/panic.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/dispatch/prepared.hpp"
#include "npu_config/builtin.hpp"
#include "npu_config/global.hpp"
#include "npu_ir/wire_common.hpp"
#include "npu_ir_common/shape.hpp"
#include "rt_ir/executable_check.hpp"
#include "tests/common/compiler_like.hpp"
#include "tests/fuzz/cpu_task_seeds.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;

const AxisSizeMap* size_map_of(const TensorShape& shape) {
  if (const auto* s = shape.get_if<LabeledShape>()) return &s->axis_size_map;
  if (const auto* s = shape.get_if<LoweredActivationShape>()) return &s->axis_size_map;
  if (const auto* s = shape.get_if<LoweredFilterShape>()) return &s->axis_size_map;
  if (const auto* s = shape.get_if<LoweredBiasShape>()) return &s->axis_size_map;
  return nullptr;
}

// `shape` with the axis at `k` of its size map dropped, its other fields kept.
TensorShape without_axis(TensorShape shape, std::size_t k) {
  std::visit(
      [k](auto& record) {
        if constexpr (requires { record.axis_size_map; }) {
          AxisSizeMap kept;
          for (std::size_t i = 0; i < record.axis_size_map.len(); ++i)
            if (i != k) kept.insert(record.axis_size_map.entries()[i].label, record.axis_size_map.entries()[i].size);
          record.axis_size_map = kept;
        }
      },
      shape.inner_mut());
  return shape;
}

std::vector<std::pair<std::string, TensorShape>> odd_shapes(const TensorShape& shape) {
  std::vector<std::pair<std::string, TensorShape>> out;
  if (const AxisSizeMap* map = size_map_of(shape))
    for (std::size_t k = 0; k < map->len(); ++k)
      out.emplace_back(fmt::format("{} without {}", kind_name(shape.kind()), map->entries()[k].label.short_name()),
                       without_axis(shape, k));
  LoweredActivationShape no_batch = LoweredActivationShape::new_hcw(1, global_config().num_slices, 1, 2, 8, 4);
  no_batch.axis_size_map.remove(L::N);
  out.emplace_back("a lowered activation without N", no_batch);
  out.emplace_back("a labelled C alone", LabeledShape{{{L::C, 8}}});
  out.emplace_back("rank 0", UnlabeledShape{nd::Shape{}});
  out.emplace_back("rank 1", UnlabeledShape{nd::Shape{8}});
  out.emplace_back("rank 7", UnlabeledShape{nd::Shape{1, 2, 1, 2, 1, 2, 2}});
  out.emplace_back("a wrapped scalar", WrappedScalarShape{});
  out.emplace_back("dynamic of rank 4, undetermined", DynamicShape(DynamicShape::Undetermined{4}));
  return out;
}

// Every element kind, the quantized ones with one parameter; then quantized
// kinds without a parameter and along an axis past the shapes here.
std::vector<ElementType> odd_types() {
  std::vector<ElementType> out;
  for (std::size_t k = 0; k < ELEMENT_KIND_COUNT; ++k) {
    const auto kind = static_cast<ElementKind>(k);
    out.push_back(ElementType(kind).is_quantized() ? ElementType(kind, QuantizationInfo{{{-1.0, 1.0}}, {}})
                                                   : ElementType(kind));
  }
  out.push_back(ElementType(ElementKind::Int8, QuantizationInfo{}));
  out.push_back(ElementType(ElementKind::Int32, QuantizationInfo{}));
  out.push_back(ElementType(ElementKind::Int8, QuantizationInfo{{{-1.0, 1.0}, {-2.0, 2.0}}, {AxisIndex{9}}}));
  return out;
}

// One tensor of `original`'s role, as `shape` and `type`, as it decodes: a
// constant keeps being one, its bytes zero; none where its size cannot be
// measured or is past a test's size, or where it does not decode.
std::optional<Tensor> odd_tensor(const Tensor& original, TensorShape shape, ElementType type) {
  Tensor t(std::move(shape), std::move(type));
  t.name = original.name;
  try {
    if (original.has_buffer()) {
      const std::uint64_t size = checked_size_in_bytes(t.shape, t.element_type, "the odd tensor");
      if (size > (std::uint64_t{1} << 20)) return std::nullopt;
      t.buffer = Buffer::from_vec(std::vector<std::uint8_t>(size, 0));
    }
    // As the executable's decoder gives it back.
    return decode_payload<Tensor>(encode_payload(t));
  } catch (const Error&) {
    return std::nullopt;
  }
}

struct Tally {
  int cases = 0;
  int admitted = 0;
  std::vector<std::string> stops;
};

// The plan and the preparation of `op` over `tensors`, when an executable of
// them passes registration's checks.
void plan_and_prepare(const OperatorOption& op, const TensorMap& tensors, const std::string& label, Tally& tally) {
  ++tally.cases;
  try {
    check_executable(testing::cpu_operators_executable(tavrin_config(), tensors, {op}));
  } catch (const Error&) {
    return;
  } catch (const Panic&) {
    return;  // no executable to write: the builder measures each tensor
  }
  ++tally.admitted;
  try {
    (void)operator_plan(op, TensorMapLookup(tensors));
  } catch (const Panic& stop) {
    tally.stops.push_back(label + ": the plan panicked: " + stop.message());
  } catch (const std::exception& thrown) {
    tally.stops.push_back(label + ": the plan threw: " + thrown.what());
  }
  try {
    (void)prepare_operator(op, tensors);
  } catch (const Error&) {
  } catch (const Panic& stop) {
    tally.stops.push_back(label + ": the preparation panicked: " + stop.message());
  } catch (const std::exception& thrown) {
    tally.stops.push_back(label + ": the preparation threw: " + thrown.what());
  }
}

// The seed's tensors as they are, and each of the operator's tensors
// retyped to one of the kinds the arms quantize with, so that a tensor odd
// beside them meets the quantized paths.
std::vector<std::pair<std::string, TensorMap>> base_maps(const TensorMap& tensors,
                                                         const std::vector<TensorIndex>& named) {
  std::vector<std::pair<std::string, TensorMap>> out{{"", tensors}};
  const std::pair<const char*, ElementType> quantized[] = {{"i8", ElementType::new_i8(0, 0.5)},
                                                           {"u8", ElementType::new_u8(128, 0.25)}};
  for (const auto& [name, type] : quantized) {
    TensorMap retyped = tensors;
    for (const TensorIndex t : named)
      if (std::optional<Tensor> odd = odd_tensor(tensors.try_get(t), tensors.try_get(t).shape, type))
        retyped.inner.at(t) = std::move(*odd);
    out.emplace_back(fmt::format(", its tensors {}", name), std::move(retyped));
  }
  return out;
}

TEST(OddTensorPlans, NoKindsPlanOrPreparationStopsOnAnOddTensor) {
  std::vector<testing::CpuTaskSeed> seeds = testing::rich_cpu_task_seeds(tavrin_config());
  for (testing::CpuTaskSeed& seed : testing::default_cpu_task_seeds(tavrin_config())) seeds.push_back(std::move(seed));
  const std::vector<ElementType> types = odd_types();
  Tally tally;
  for (const testing::CpuTaskSeed& seed : seeds) {
    const LowLevelIr& lir = seed.executable.low_level_ir;
    for (const Operator& op : lir.external_operators) {
      std::vector<TensorIndex> named;
      for (const std::vector<TensorIndex>& list : {op.option.inputs(), op.option.outputs()})
        for (const TensorIndex t : list)
          if (lir.tensors.inner.contains(t) && std::find(named.begin(), named.end(), t) == named.end())
            named.push_back(t);
      for (const auto& [base, base_map] : base_maps(lir.tensors, named)) {
        for (const TensorIndex t : named) {
          const Tensor& original = base_map.try_get(t);
          auto try_one = [&](const std::string& what, TensorShape shape, ElementType type) {
            std::optional<Tensor> odd = odd_tensor(original, std::move(shape), std::move(type));
            if (!odd) return;
            TensorMap tensors = base_map;
            tensors.inner.at(t) = std::move(*odd);
            plan_and_prepare(op.option, tensors,
                             fmt::format("{}{}: {} tensor {} as {}", seed.label, base, op.option.name(), t.inner, what),
                             tally);
          };
          for (auto& [what, shape] : odd_shapes(original.shape)) try_one(what, shape, original.element_type);
          for (const ElementType& type : types) try_one(debug(type), original.shape, type);
        }
      }
    }
  }
  std::cout << fmt::format("[odd tensor plans] {} cases, {} past registration's checks, {} stops\n", tally.cases,
                           tally.admitted, tally.stops.size());
  // Most odd tensors pass the checks, or the cases would not reach the plans.
  EXPECT_GT(tally.admitted, tally.cases / 2);
  for (std::size_t i = 0; i < tally.stops.size() && i < 80; ++i) ADD_FAILURE() << tally.stops[i];
}

}  // namespace
}  // namespace halcyte
