#include "executor/ops/softmax/quantized_rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "executor/ops/common/kernel_choice.hpp"
#include "npu_alu/softmax.hpp"
#include "npu_utils/einsum.hpp"

namespace halcyte {
namespace {

constexpr KernelIsa ROW_ISAS[] = {KernelIsa::Sse2, KernelIsa::Avx2, KernelIsa::Avx512};

// How one row ends: its bytes, or the stop's text.
template <typename T, typename F>
std::string row_outcome(std::vector<T> row, F&& softmax) {
  const std::string how = call_outcome([&] { softmax(std::span<T>(row)); });
  if (how != "ok") return how;
  return std::string(row.begin(), row.end());
}

// Every instruction set gives each row what the plain row loop gives.
template <typename T>
void expect_rows_as_plain(const std::vector<T>& row, const nd::ArrayView<std::int32_t>& table, std::uint64_t bits,
                          std::int32_t dummies, ArchitectureKind kind) {
  const std::string plain =
      row_outcome(row, [&](std::span<T> r) { quantized_softmax_row<T>(r, table, bits, dummies, kind); });
  for (const KernelIsa isa : ROW_ISAS) {
    SCOPED_TRACE(static_cast<int>(isa));
    const KernelIsaScope scope(isa);
    const QuantizedSoftmaxRows<T> rows(table, bits, kind);
    EXPECT_EQ(row_outcome(row, [&](std::span<T> r) { rows(r, dummies); }), plain);
  }
}

template <typename T>
std::vector<T> random_row(std::uint64_t n, std::uint32_t seed, int spread) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> d(0, spread);
  std::vector<T> row(n);
  const int top = std::numeric_limits<T>::max();
  for (T& x : row) x = static_cast<T>(top - d(gen));
  return row;
}

// A table whose entries reach both ends of 32 bits, negative ones
// included: the doubling high product's and the shift's roundings of
// either sign, and terms of either sign.
nd::Array<std::int32_t> extreme_table() {
  std::vector<std::int32_t> e(256);
  std::mt19937 gen(7);
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::int32_t>(gen());
  e[0] = I32_MAX;
  e[1] = I32_MIN;
  e[2] = -1;
  e[3] = 2047;
  e[4] = -2048;
  e[5] = 0;
  return nd::Array<std::int32_t>::from_vec(nd::Shape{256}, e);
}

template <typename T>
void check_rows() {
  const nd::Array<std::int32_t> exp_table = softmax_exp_table(0.05, 1.0F);
  const nd::Array<std::int32_t> steep = softmax_exp_table(0.7, 1.0F);
  const nd::Array<std::int32_t> extremes = extreme_table();
  const struct {
    const char* what;
    const nd::Array<std::int32_t>* table;
    int spread;
  } tables[] = {{"exponentials", &exp_table, 40}, {"steep", &steep, 255}, {"extremes", &extremes, 255}};
  // Lengths around the vector widths and their tails.
  const std::uint64_t lengths[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 257};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.what);
    for (const std::uint64_t n : lengths) {
      SCOPED_TRACE(n);
      const std::vector<T> row = random_row<T>(n, static_cast<std::uint32_t>(n), t.spread);
      for (const std::uint64_t bits : {std::uint64_t{5}, std::uint64_t{12}, std::uint64_t{20}})
        for (const std::int32_t dummies : {0, 2, -3})
          for (const ArchitectureKind kind : {ArchitectureKind::Tavrin, ArchitectureKind::TavrinB0})
            expect_rows_as_plain(row, t.table->view(), bits, dummies, kind);
    }
  }
}

TEST(QuantizedSoftmaxRows, EveryInstructionSetGivesThePlainRowsBytesAndStops) {
  {
    SCOPED_TRACE("u8");
    check_rows<std::uint8_t>();
  }
  {
    SCOPED_TRACE("i8");
    check_rows<std::int8_t>();
  }
}

// Rows of one value: every term is the largest, so tens of thousands of
// them pass 32 bits, in the total and in each vector lane, and the sum
// saturates; a longer table is read through its first 256 entries, a
// strided one by its stride, and a shorter one stops at its index check.
TEST(QuantizedSoftmaxRows, LongRowsSaturateAndTablesOfOtherLayouts) {
  const nd::Array<std::int32_t> table = softmax_exp_table(0.1, 1.0F);
  for (const std::uint64_t n : {std::uint64_t{4095}, std::uint64_t{70001}}) {
    SCOPED_TRACE(n);
    expect_rows_as_plain(std::vector<std::int8_t>(n, 5), table.view(), 8, 0, ArchitectureKind::Tavrin);
    expect_rows_as_plain(std::vector<std::uint8_t>(n, 200), table.view(), 8, 0, ArchitectureKind::Tavrin);
  }
  std::vector<std::int32_t> doubled;
  for (const std::int32_t e : table.to_vec()) doubled.insert(doubled.end(), {e, -e});
  const nd::Array<std::int32_t> wide = nd::Array<std::int32_t>::from_vec(nd::Shape{256, 2}, doubled);
  const nd::Array<std::int32_t> longer = nd::Array<std::int32_t>::from_vec(nd::Shape{512}, doubled);
  const nd::Array<std::int32_t> shorter = nd::Array<std::int32_t>::from_vec(
      nd::Shape{100}, std::vector<std::int32_t>(doubled.begin(), doubled.begin() + 100));
  const std::vector<std::uint8_t> row = random_row<std::uint8_t>(40, 3, 255);
  expect_rows_as_plain(row, wide.view().index_axis(1, 1), 10, 1, ArchitectureKind::Tavrin);
  expect_rows_as_plain(row, longer.view(), 10, 1, ArchitectureKind::Tavrin);
  expect_rows_as_plain(row, shorter.view(), 10, 1, ArchitectureKind::Tavrin);
}

// The two stops after the table's, with the plain loop's texts: a sum that
// the dummies take below zero, and a shift of 32 or more.
TEST(QuantizedSoftmaxRows, StopsOfTheSumAndTheShift) {
  const nd::Array<std::int32_t> table = softmax_exp_table(0.1, 1.0F);
  std::vector<std::int8_t> row = random_row<std::int8_t>(24, 9, 100);
  row.back() = 127;
  const std::string sum_stop = row_outcome(row, [&](std::span<std::int8_t> r) {
    quantized_softmax_row<std::int8_t>(r, table.view(), 8, 1000, ArchitectureKind::Tavrin);
  });
  ASSERT_EQ(sum_stop.rfind("panic: sum_of_exps(-", 0), 0u) << sum_stop;
  expect_rows_as_plain(row, table.view(), 8, 1000, ArchitectureKind::Tavrin);
  const std::string shift_stop = row_outcome(row, [&](std::span<std::int8_t> r) {
    quantized_softmax_row<std::int8_t>(r, table.view(), 0, 0, ArchitectureKind::Tavrin);
  });
  ASSERT_EQ(shift_stop.rfind("panic: exponent(", 0), 0u) << shift_stop;
  expect_rows_as_plain(row, table.view(), 0, 0, ArchitectureKind::Tavrin);
}

}  // namespace
}  // namespace halcyte
