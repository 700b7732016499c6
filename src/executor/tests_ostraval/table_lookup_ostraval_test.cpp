// LowLevelTableLookup on the second generation: the fetch sequencer's
// table-lookup mode does the lookup.
#include <gtest/gtest.h>

#include <vector>

#include "executor/tests/fixtures.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/shape_projection.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;
using tu_test::all_slices;
using tu_test::label;

// Four rows of sixteen codes per slice, aligned to eight.
BufferShape code_layout() {
  // Sixteen is a multiple of the alignment of eight, so a row needs no padding and a slice holds 4
  // * 16 = 64 bytes, the factor the constructor below relies on.
  return BufferShape{all_slices(), TaggedShape{{label("A"), 4}}, TaggedShape{{label("B"), 16}}, 8};
}

// Index 1 holds the codes, 2 the table, 3 the output declared without data, and 4 a plain shape
// that the error cases put in each of those places.
struct LookupTensors {
  TensorMap map;
  std::vector<std::uint8_t> codes;
  LookupTensors() {
    const std::uint64_t n = global_config().num_slices * 64;
    // Seven is odd, so i * 7 modulo 256 takes all 256 values before it repeats: i = 37 gives 259,
    // stored as 3.
    for (std::uint64_t i = 0; i < n; ++i) codes.push_back(static_cast<std::uint8_t>(i * 7));
    map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(ProjectionShape::from_buffer_shape(code_layout())),
                                                 ElementType::new_u8(0, 1.0), Buffer::from_vec(codes)));
    std::vector<std::uint8_t> entries(256);
    // A reversed entry differs from its index for every k, since k = 255 - k has no integer
    // solution; a lookup that merely copied the codes would fail at the first element.
    for (std::size_t k = 0; k < 256; ++k) entries[k] = static_cast<std::uint8_t>(255 - k);
    map.inner.emplace(
        ti(2), Tensor::with_buffer(TensorShape(BufferShape{TaggedShape{{label("D"), 1}}, TaggedShape{{label("K"), 256}},
                                                           TaggedShape{{label("V"), 1}}, 1}),
                                   ElementType::new_u8(0, 1.0), Buffer::from_vec(entries)));
    map.inner.emplace(ti(3), Tensor(TensorShape(code_layout()), ElementType::new_u8(0, 1.0)));
    map.inner.emplace(ti(4), declared({256}, ElementType::new_u8(0, 1.0)));
  }
};

TEST(LowLevelTableLookupOstraval, FetchSequencerLooksUpEveryCode) {
  ASSERT_TRUE(global_config().architecture_kind().is_ostraval());
  const LookupTensors t;
  const Buffer out = calculate_operator_option(OO::LowLevelTableLookup{ti(1), ti(2), ti(3), 0}, TensorMapLookup(t.map));
  const std::vector<std::uint8_t> got = elements<std::uint8_t>(out);
  ASSERT_EQ(got.size(), t.codes.size());
  // The subtraction is done in int, so nothing wraps: the second code, 7, must come back as 248.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], 255 - t.codes[i]) << i;
}

TEST(LowLevelTableLookupOstraval, ErrorsOfTheFetchPath) {
  const LookupTensors t;
  // The duplication count comes from the model: absent, it is an error.
  EXPECT_EQ(outcome(OO::LowLevelTableLookup{ti(1), ti(2), ti(3), std::nullopt}, t.map),
            "error: LowLevelTableLookup: table_duplications is absent");
  // The bound is exclusive: 16 is the smallest refused count, while the 0 used in the other cases
  // is accepted.
  EXPECT_EQ(outcome(OO::LowLevelTableLookup{ti(1), ti(2), ti(3), 16}, t.map),
            "error: table_dup_count must be smaller than 16");
  // Tensor 4 stands in for the table, then the codes, then the output, so each operand's shape
  // check is reached separately.
  EXPECT_TRUE(outcome(OO::LowLevelTableLookup{ti(1), ti(4), ti(3), 0}, t.map).ends_with(") should be a buffer shape."));
  EXPECT_TRUE(outcome(OO::LowLevelTableLookup{ti(4), ti(2), ti(3), 0}, t.map).ends_with(") should be a projection."));
  EXPECT_TRUE(outcome(OO::LowLevelTableLookup{ti(1), ti(2), ti(4), 0}, t.map)
                  .starts_with("error: LowLevelTableLookup: the output shape "));
  EXPECT_EQ(outcome(OO::LowLevelTableLookup{ti(1), ti(2), ti(9), 0}, t.map), "error: no tensor exists for 9");
}

}  // namespace
}  // namespace halcyte
