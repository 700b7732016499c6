/*
 * Checks how tensor indices are resolved to tensors, buffers and shapes, and what is reported when
 * one is missing. The lookup tests fix the error text of the keyed and positional helpers; the
 * operator input tests then build on a small fixture map and compare addresses to tell a reference
 * or shared storage from a fresh copy. Ordered and hash maps go through the same helpers but fail
 * with different messages. The last two tests cover the output side: allocating zeroed buffers,
 * and pairing interpreter results with their indices.
 */
#include "npu_ir/operator_inputs.hpp"

#include <gtest/gtest.h>

#include "npu_ir/executable.hpp"
#include "npu_ir/lookup.hpp"
#include "npu_ir/tests/ir/tensor_fixtures.hpp"
#include "npu_ir/wire_common.hpp"
#include "npu_ir_common/tensor_debug.hpp"

namespace halcyte {
namespace {

using testing::ti;
using testing::tis;

// The tensor has one dimension of n elements. With the default Float32 it takes 4 * n bytes, so
// filled(4) holds 16, which the allocation test relies on.
Tensor filled(std::uint64_t n, ElementType type = ElementKind::Float32) {
  return Tensor::zeros(TensorShape(UnlabeledShape{{n}}), type);
}

// Tensors 3 (4 floats), 5 (2 floats), 6 (5 Int4 values), 7 (dynamic, no data).
TensorMap fixture() {
  TensorMap map;
  map.inner.emplace(ti(3), filled(4));
  map.inner.emplace(ti(5), filled(2));
  map.inner.emplace(ti(6), Tensor(TensorShape(UnlabeledShape{{5}}), ElementKind::RawInt4));
  // This entry alone has a dynamic shape, which is what makes the interpreter test get a shape
  // back for index 7.
  map.inner.emplace(ti(7), Tensor(TensorShape(DynamicShape(DynamicShape::Undetermined{3})), ElementKind::Float32));
  return map;
}

TEST(KeyedLookup, TryGetAndTryIndexReportTheKey) {
  TensorIndexMap<int> map{{ti(1), 10}};
  EXPECT_EQ(try_get(map, ti(1)), 10);
  try {
    try_get(map, ti(7));
    // FAIL() leaves the test at once, while the ADD_FAILURE() used further down records the
    // failure and lets the remaining cases run.
    FAIL();
  } catch (const LookupError& e) {
    EXPECT_STREQ(e.what(), "no element exists for TensorIndex(7)");
  }
  EXPECT_THROW(try_get(TensorIndexMap<int>{}, ti(0)), LookupError);

  const std::vector<int> list{4, 5};
  EXPECT_EQ(try_index(list, PeIndex{1}), 5);
  struct Case {
    std::vector<int> list;
    std::uint64_t index;
    const char* message;
  };
  for (const Case& c : {Case{list, 2, "index out of bounds: the len is 2 but the index is PeIndex(2)"},
                        Case{{}, 0, "index out of bounds: the len is 0 but the index is PeIndex(0)"}}) {
    try {
      try_index(c.list, PeIndex{c.index});
      ADD_FAILURE() << c.index;
    } catch (const LookupError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  try {
    // The type name in the message follows the index type: the same two-element list is reported
    // with PeIndex(2) above and ExecutionIndex(9) here.
    try_index(list, ExecutionIndex{9});
    ADD_FAILURE();
  } catch (const LookupError& e) {
    EXPECT_STREQ(e.what(), "index out of bounds: the len is 2 but the index is ExecutionIndex(9)");
  }
}

TEST(KeyedLookup, TensorMapDebugFormNamesTheRecord) {
  EXPECT_EQ(Wire<TensorMap>::debug(TensorMap{}), "TensorMap { inner: {} }");
  TensorMap map;
  map.inner.emplace(ti(12), filled(1));
  // The tensor's own debug text is taken from debug(), so this pins the wrapping around it and not
  // the tensor format.
  EXPECT_EQ(Wire<TensorMap>::debug(map), "TensorMap { inner: {TensorIndex(12): " + debug(map[ti(12)]) + "} }");
}

TEST(OperatorInputs, KeepOrderAndRepeats) {
  const TensorMap map = fixture();
  const auto order = tis({5, 3, 5});
  const auto refs = try_get_many(map, order);
  ASSERT_EQ(refs.size(), 3u);
  // Comparing addresses proves that the results refer to the map's own tensors. The repeated 5
  // yields the same object twice, and the map must outlive these references.
  EXPECT_EQ(&refs[0].get(), &map[ti(5)]);
  EXPECT_EQ(&refs[1].get(), &map[ti(3)]);
  EXPECT_EQ(&refs[2].get(), &map[ti(5)]);

  const auto clones = clone_input_tensors(map, order);
  ASSERT_EQ(clones.size(), 3u);
  // A cloned tensor is a new object but still points at the same bytes as the map's tensor.
  EXPECT_EQ(clones[1].buffer.as_bytes().data(), map[ti(3)].buffer.as_bytes().data());

  const auto buffers = collect_input_buffers(map, order);
  EXPECT_EQ(&buffers[1].get(), &map[ti(3)].buffer);
  const auto both = collect_input_buffers_and_shapes(map, order);
  ASSERT_EQ(both.shapes.size(), 3u);
  EXPECT_EQ(&both.buffers[2].get(), &map[ti(5)].buffer);
  EXPECT_EQ(&both.shapes[2].get(), &map[ti(5)].shape);

  const auto shared = share_input_buffers(map, order);
  EXPECT_EQ(shared[0].as_bytes().data(), shared[2].as_bytes().data());
  EXPECT_EQ(shared[1].as_bytes().data(), map[ti(3)].buffer.as_bytes().data());

  TensorHashMap hashed;
  // The hash map holds its own Tensor objects, so the address check below compares against hashed
  // and not against map.
  for (const auto& [k, v] : map) hashed.emplace(k, v);
  EXPECT_EQ(&try_get_many(hashed, order)[1].get(), &hashed.at(ti(3)));
  EXPECT_EQ(clone_input_tensors(hashed, order).size(), 3u);

  EXPECT_TRUE(try_get_many(TensorMap{}, {}).empty());
  EXPECT_TRUE(share_input_buffers(TensorMap{}, {}).empty());
}

TEST(OperatorInputs, MissingIndexFailsWithTheSourcesMessage) {
  TensorMap map = fixture();
  const auto order = tis({3, 9, 5});
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  // Same tensors, other container: the hash map reports the generic "no element exists" text with
  // the full key, where TensorMap says "no tensor exists for 9".
  TensorHashMap hashed(map.begin(), map.end());
  const Case cases[] = {
      {"try_get_many", [&] { try_get_many(map, order); }, "no tensor exists for 9"},
      {"clone", [&] { clone_input_tensors(map, order); }, "no tensor exists for 9"},
      {"buffers", [&] { collect_input_buffers(map, order); }, "no tensor exists for 9"},
      {"buffers+shapes", [&] { collect_input_buffers_and_shapes(map, order); }, "no tensor exists for 9"},
      {"share", [&] { share_input_buffers(map, order); }, "no tensor exists for 9"},
      {"allocate",
       [&] {
         // The missing index sits in the first output slot here, since this call takes its indices
         // from CommandOutputs and not from order.
         allocate_output_buffers(map, CommandOutputs{ti(9), {}, {}});
       },
       "no tensor exists for 9"},
      {"hash try_get_many", [&] { try_get_many(hashed, order); }, "no element exists for TensorIndex(9)"},
      {"hash clone", [&] { clone_input_tensors(hashed, order); }, "no element exists for TensorIndex(9)"},
  };
  for (const Case& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(OperatorInputs, FailedShareReleasesItsReferences) {
  TensorMap map;
  auto memory = std::move(BufferMemory::allocate(16)).into_memory();
  map.inner.emplace(ti(3),
                    Tensor::with_buffer(TensorShape(UnlabeledShape{{4}}), ElementKind::Float32, Buffer(memory, 16)));
  map.inner.emplace(ti(5), filled(2));
  // Counted once the map's tensor holds its buffer, so the local handle and that buffer are both
  // in the baseline.
  const long before = memory.use_count();
  // Index 3 resolves before 9 fails. A reference taken for 3 along the way must be gone once the
  // exception has left the call.
  EXPECT_THROW(share_input_buffers(map, tis({3, 9, 5})), TensorError);
  EXPECT_EQ(memory.use_count(), before);
  const auto shared = share_input_buffers(map, tis({3, 3}));
  // Asking for 3 twice takes two references, not one. The result must stay alive until this line,
  // or the count would already have dropped.
  EXPECT_EQ(memory.use_count(), before + 2);
}

TEST(OperatorInputs, AllocateOutputBuffersInSlotOrder) {
  TensorMap map = fixture();
  // The empty first slot adds no buffer, so the list is 3, 5, then 6. Sizes follow from the
  // tensors: 4 * 4 = 16 bytes, 2 * 4 = 8, and 5 * 4 bits = 20 bits, rounded up to 3 bytes.
  const auto buffers = allocate_output_buffers(map, CommandOutputs{std::nullopt, tis({3, 5}), ti(6)});
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_EQ(buffers[0].size(), 16u);
  EXPECT_EQ(buffers[1].size(), 8u);
  EXPECT_EQ(buffers[2].size(), 3u);  // five 4-bit values
  for (const auto& b : buffers) {
    // Output buffers must start on a 4096-byte boundary and be zero throughout.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.as_bytes().data()) % 4096, 0u);
    for (std::byte x : b.as_bytes()) EXPECT_EQ(x, std::byte{0});
  }
  EXPECT_NE(buffers[0].as_bytes().data(), map[ti(3)].buffer.as_bytes().data());
  EXPECT_EQ(allocate_output_buffers(map, CommandOutputs{ti(5), {}, std::nullopt}).size(), 1u);
}

TEST(OperatorInputs, InterpreterResultsStopAtTheShortestList) {
  const TensorMap map = fixture();
  std::vector<Buffer> buffers{BufferMemory::allocate(16), BufferMemory::allocate(4)};
  std::vector<TensorShape> shapes{TensorShape(UnlabeledShape{{9}}), TensorShape(UnlabeledShape{{2, 3, 4}}),
                                  TensorShape(UnlabeledShape{{1}})};
  // Three indices, two buffers and three shapes give two results, so index 5 is dropped. Tensor 3
  // is not dynamic and its shape {9} is ignored; tensor 7 is, so {2, 3, 4} comes back as a
  // determined shape. Its 4-byte buffer is accepted, which shows that buffer size is not matched
  // against the shape.
  const auto out = outputs_from_interpreter_results(map, tis({3, 7, 5}), std::move(buffers), std::move(shapes));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].index, ti(3));
  EXPECT_FALSE(out[0].shape.has_value());  // not dynamic: keeps its shape
  EXPECT_EQ(out[0].buffer.size(), 16u);
  ASSERT_TRUE(out[1].shape.has_value());
  EXPECT_EQ(*out[1].shape, TensorShape(DynamicShape(DynamicShape::Determined{{2, 3, 4}})));

  EXPECT_THROW(outputs_from_interpreter_results(map, tis({3, 9}), {Buffer{}, Buffer{}},
                                                {TensorShape(UnlabeledShape{{1}}), TensorShape(UnlabeledShape{{1}})}),
               TensorError);
}

}  // namespace
}  // namespace halcyte
