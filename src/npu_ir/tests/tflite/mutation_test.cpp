// Mutated TFLite files: the loader refuses them or loads them, within its
// memory and time bounds.

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "npu_ir/tests/onnx/mutation.hpp"
#include "npu_ir/tflite/loader.hpp"

namespace halcyte {
namespace {

// An interpreter that knows every tensor as [1, 2], so loaded models go
// through the whole adjustment.
class AnyShape final : public TfliteInterpreter {
 public:
  std::optional<std::vector<std::int64_t>> tensor_dims(std::int32_t) const override {
    return std::vector<std::int64_t>{1, 2};
  }
};
class AnyShapeBuilder final : public TfliteInterpreterBuilder {
 public:
  std::unique_ptr<TfliteInterpreter> build(std::span<const std::uint8_t>) const override {
    return std::make_unique<AnyShape>();
  }
};

TEST(TfliteMutation, LoadRefusesOrLoads) {
  const auto valid = test::pack(test::rich_tflite_model());
  test::MutationRun run;
  run.seed = 123;
  run.cases = 10000;
  run.time_limit = std::chrono::seconds(120);
  const AnyShapeBuilder builder;
  const auto tally = test::run_mutations(valid, run, [&](std::span<const std::uint8_t> bytes) {
    const TfliteModel model = load_tflite_model(bytes, builder);
    // What loaded packs again.
    EXPECT_FALSE(test::pack(*model).empty());
  });
  EXPECT_GT(tally.accepted, 0u);
  EXPECT_GT(tally.refused, 0u);
}

}  // namespace
}  // namespace halcyte
