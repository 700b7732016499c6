/*
 * Checks three independent helpers with small inputs worked out by hand: the contraction of two
 * arrays over their trailing axes, the permutation that brings one buffer layout into the in-slice
 * order of another, and the debug text of tensors and input types. The contraction tests pass in
 * the combining function and its start value, and read the resulting buffer back as typed values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "npu_ir_common/contract.hpp"
#include "npu_ir_common/in_slice_order.hpp"
#include "npu_ir_common/tensor_debug.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using shape_fixtures::tagged;

std::int32_t add(std::int32_t a, std::int32_t b) { return a + b; }
// The first argument wins when the comparison is false, so a NaN in `b` is ignored.
float max_of(float a, float b) { return b > a ? b : a; }

template <typename T>
std::vector<T> contract_values(const Buffer& b) {
  return {b.as_slice<T>().begin(), b.as_slice<T>().end()};
}

TEST(ContractTrailingAxes, FoldsTheProductsOfTheTrailingAxes) {
  const auto a = nd::Array<std::int32_t>::from_vec({2, 3}, {1, 2, 3, 4, 5, 6});
  const auto b = nd::Array<std::int32_t>::from_vec({2, 3}, {1, 1, 1, 2, 2, 2});
  // The products of each row are folded separately: 1 + 2 + 3 = 6 and 8 + 10 + 12 = 30.
  EXPECT_EQ(contract_values<std::int32_t>(contract_trailing_axes<std::int32_t>(a.view(), b.view(), 0, add, 1)),
            (std::vector<std::int32_t>{6, 30}));
  // Contracting both axes leaves one element, and the start value enters it once: 100 + 6 + 30.
  EXPECT_EQ(contract_values<std::int32_t>(contract_trailing_axes<std::int32_t>(a.view(), b.view(), 100, add, 2)),
            std::vector<std::int32_t>{136});
  // Nothing contracted: combine(init, product) per element.
  EXPECT_EQ(contract_values<std::int32_t>(contract_trailing_axes<std::int32_t>(a.view(), b.view(), 1, add, 0)),
            (std::vector<std::int32_t>{2, 3, 4, 9, 11, 13}));

  // Negative infinity is the neutral start for a maximum; starting from 0 would turn the first
  // row's -1 into 0.
  const float lowest = -std::numeric_limits<float>::infinity();
  const auto f = nd::Array<float>::from_vec({2, 2}, {-1, -3, 2, 0.5f});
  const auto g = nd::Array<float>::from_vec({2, 2}, {1, 1, 1, 1});
  EXPECT_EQ(contract_values<float>(contract_trailing_axes<float>(f.view(), g.view(), lowest, max_of, 1)),
            (std::vector<float>{-1, 2}));

  const auto empty = nd::Array<std::int32_t>::zeros({0, 3});
  EXPECT_EQ(contract_trailing_axes<std::int32_t>(empty.view(), empty.view(), 0, add, 1).size(), 0u);
  // Three trailing axes can't be taken from arrays that have two.
  EXPECT_THROW(contract_trailing_axes<std::int32_t>(a.view(), b.view(), 0, add, 3), BufferError);
}

TEST(InSliceOrder, FollowsTheOtherLayoutsNonUnitInSliceAxes) {
  // Over all three groups the axes are numbered N 0, H 1, C 2, W 3, X 4. Only C and W trade places
  // to follow `b`; the outer axes and the unit axis H keep their positions, and the unit axis H2
  // needs no partner.
  const BufferShape a{tagged({{"N", 2}}), tagged({{"H", 1}, {"C", 8}, {"W", 4}}), tagged({{"X", 3}}), 1};
  const BufferShape b{TaggedShape{}, tagged({{"W", 4}, {"C", 8}, {"H2", 1}}), TaggedShape{}, 1};
  EXPECT_EQ(permutation_to_in_slice_order(a, b), (std::vector<std::uint64_t>{0, 1, 3, 2, 4}));
  const BufferShape same{TaggedShape{}, tagged({{"C", 8}, {"W", 4}}), TaggedShape{}, 1};
  EXPECT_EQ(permutation_to_in_slice_order(a, same), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  const BufferShape other{TaggedShape{}, tagged({{"C", 8}, {"Z", 4}}), TaggedShape{}, 1};
  EXPECT_THROW(permutation_to_in_slice_order(a, other), Error);
  // Tags must match exactly: C_2 does not stand for C, even with the same size 8.
  const BufferShape strided{TaggedShape{}, tagged({{"C_2", 8}, {"W", 4}}), TaggedShape{}, 1};
  EXPECT_THROW(permutation_to_in_slice_order(a, strided), Error);
}

TEST(TensorDebug, DefaultTensorNamesAndInputTypes) {
  EXPECT_EQ(debug(Tensor()),
            "Tensor { shape: " + debug(TensorShape()) +
                ", element_type: Float32, buffer: empty, name: \"\", source: Unknown, buffer_type: None }");
  Tensor named;
  // A quote, a backslash and a newline in the name must all come out escaped.
  named.name = "a\"b\\c\n";
  named.buffer_type = BufferType::Sram;
  const std::string text = debug(named);
  EXPECT_NE(text.find("name: \"a\\\"b\\\\c\\n\""), std::string::npos) << text;
  EXPECT_NE(text.find("buffer_type: Some(Sram) }"), std::string::npos) << text;

  // Code 0 prints as Int32 and 1 as Float32, with the separator only between entries.
  const std::uint8_t types[] = {0, 1, 1};
  EXPECT_EQ(input_types_text(types, ", "), "Int32, Float32, Float32");
  EXPECT_EQ(input_types_text(std::span(types, 2), ""), "Int32Float32");
  EXPECT_EQ(input_types_text({}, ", "), "");
}

}  // namespace
}  // namespace halcyte
