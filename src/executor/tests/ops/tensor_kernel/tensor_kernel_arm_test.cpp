#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir/kernel_records.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

AxisTag kernel_arm_tag(std::string_view label) { return AxisTag::make_label(AxisTagLabel::from_static(label)); }

// out[n] = sum_k (lhs[n, k] - 1) * rhs[n, k], both Int8, the sum an Int32 of
// scale 0.5 x 0.25.
TensorKernel int8_dot_kernel() {
  const TaggedShape nk{AxisTagSize{kernel_arm_tag("N"), 2}, AxisTagSize{kernel_arm_tag("K"), 3}};
  const TaggedShape n{AxisTagSize{kernel_arm_tag("N"), 2}};
  TensorKernel k;
  k.reads = {Read{TensorDescriptor{nk, ElementType::new_i8(1, 0.5)}, {}, {}, {}, {}},
             Read{TensorDescriptor{nk, ElementType::new_i8(0, 0.25)}, {}, {}, {}, {}}};
  k.ein_ops = EinOps{Reduce{TensorDescriptor{nk, ElementType::new_i32(0.125)}, {kernel_arm_tag("K")}, ReduceMode::Add}};
  k.write = Write{TensorDescriptor{n, ElementType::new_i32(0.125)}, TensorDescriptor{n, ElementType::new_i32(0.125)}};
  return k;
}

TEST(TensorKernelArm, BothKernelKindsComputeTheInnerKernel) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int8_t>({2, 3}, ElementType::new_i8(1, 0.5), {1, 2, 3, -1, 0, 11}));
  map.inner.emplace(ti(2), plain<std::int8_t>({2, 3}, ElementType::new_i8(0, 0.25), {5, 6, 7, 1, 2, 3}));
  map.inner.emplace(ti(3), declared({2}, ElementType::new_i32(0.125)));
  // (0*5 + 1*6 + 2*7), (-2*1 + -1*2 + 10*3)
  EXPECT_EQ(outcome(OO::TensorKernel{{ti(1), ti(2)}, ti(3), Box<TensorKernel>(int8_dot_kernel())}, map), "20 26 ");
  for (const TacticKind kind : {TacticKind::EinsumByDpe, TacticKind::Binary}) {
    EXPECT_EQ(
        outcome(OO::TacticKernel{{ti(1), ti(2)}, ti(3), Box<TacticKernel>(TacticKernel{int8_dot_kernel(), kind})}, map),
        "20 26 ");
  }
  EXPECT_EQ(outcome(OO::TensorKernel{{ti(1), ti(9)}, ti(3), Box<TensorKernel>(int8_dot_kernel())}, map),
            "error: no tensor exists for 9");
  EXPECT_EQ(outcome(OO::TensorKernel{{ti(1)}, ti(3), Box<TensorKernel>(int8_dot_kernel())}, map),
            "error: a tensor kernel of 2 reads was given 1 input tensors");
}

TaggedShape kernel_arm_grid(std::vector<std::pair<std::string_view, std::uint64_t>> axes) {
  TaggedAxes out;
  for (const auto& [label, size] : axes) out.push_back(AxisTagSize{kernel_arm_tag(label), size});
  return TaggedShape(std::move(out));
}

// out[m, n] = sum_k lhs[m, k] * rhs[k, n], each read tiled over the other's
// free axis.
TensorKernel int8_product_kernel(std::uint64_t m, std::uint64_t k, std::uint64_t n) {
  const ElementType i8 = ElementType::new_i8(0, 0.5), i32 = ElementType::new_i32(0.25);
  TensorKernel kernel;
  kernel.reads = {
      Read{TensorDescriptor{kernel_arm_grid({{"M", m}, {"K", k}}), i8}, {}, {}, {}, {{kernel_arm_tag("N"), n}}},
      Read{TensorDescriptor{kernel_arm_grid({{"K", k}, {"N", n}}), i8}, {}, {}, {}, {{kernel_arm_tag("M"), m}}}};
  kernel.ein_ops = EinOps{Reduce{
      TensorDescriptor{kernel_arm_grid({{"M", m}, {"N", n}, {"K", k}}), i32}, {kernel_arm_tag("K")}, ReduceMode::Add}};
  const TensorDescriptor out{kernel_arm_grid({{"M", m}, {"N", n}}), i32};
  kernel.write = Write{out, out};
  return kernel;
}

// One read of `n` elements tiled `times` over an axis of its own, written as
// it comes.
TensorKernel tiled_read_kernel(std::uint64_t n, std::uint64_t times) {
  const ElementType i32 = ElementType::new_i32(1.0);
  TensorKernel kernel;
  kernel.reads = {Read{TensorDescriptor{kernel_arm_grid({{"N", n}}), i32}, {}, {}, {}, {{kernel_arm_tag("T"), times}}}};
  const TensorDescriptor out{kernel_arm_grid({{"N", n}, {"T", times}}), i32};
  kernel.write = Write{out, out};
  return kernel;
}

// What a kernel's reads view and its ein-op folds are held to what its
// tensors call for: a product of real size passes and computes; a read tiled
// far past its input and its output is refused at registration, naming the
// kind.
TEST(TensorKernelArm, ItsPlanHoldsTheReadsToTheTensors) {
  const ElementType i8 = ElementType::new_i8(0, 0.5), i32 = ElementType::new_i32(0.25);
  const auto tensor = [](TensorKernel kernel) {
    return OO::TensorKernel{{ti(1), ti(2)}, ti(3), Box<TensorKernel>(kernel)};
  };
  const std::vector<BudgetRow> rows = {
      {"a 256 x 64 x 256 product",
       tensor(int8_product_kernel(256, 64, 256)),
       {{1, declared({256, 64}, i8)}, {2, declared({64, 256}, i8)}, {3, declared({256, 256}, i32)}},
       "",
       8 * GIB},
      {"an input of 16 elements read 2^24 times",
       OO::TensorKernel{{ti(1)}, ti(3), Box<TensorKernel>(tiled_read_kernel(16, 1 << 24))},
       {{1, declared({16}, ElementType::new_i32(1.0))}, {3, declared({16}, ElementType::new_i32(1.0))}},
       "TensorKernel would do ",
       8 * GIB},
      {"the same read as a tactic",
       OO::TacticKernel{
           {ti(1)}, ti(3), Box<TacticKernel>(TacticKernel{tiled_read_kernel(16, 1 << 24), TacticKind::EinsumByDpe})},
       {{1, declared({16}, ElementType::new_i32(1.0))}, {3, declared({16}, ElementType::new_i32(1.0))}},
       "TacticKernel would do ",
       8 * GIB},
  };
  expect_budget_rows(rows, Fragment::Leading);
  // A small product of the same kernel computes: out = lhs x rhs.
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int8_t>({2, 3}, i8, {1, 2, 3, 4, 5, 6}));
  map.inner.emplace(ti(2), plain<std::int8_t>({3, 2}, i8, {1, 0, 0, 1, 2, -1}));
  map.inner.emplace(ti(3), declared({2, 2}, i32));
  const OperatorOption small = tensor(int8_product_kernel(2, 3, 2));
  EXPECT_NO_THROW(check_operator_budget(small, TensorMapLookup(map), 8 * GIB));
  EXPECT_EQ(outcome(small, map), "7 -1 16 -1 ");
}

}  // namespace
}  // namespace halcyte
