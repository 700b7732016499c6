// The layers of well-known networks at their real sizes pass registration's
// budget, 8-bit and float, each alone in a run's share of 8 GiB: a real
// layer is large work, never an amplifier. The rows run through
// halcyte-bench in a release build (scripts/real-layers.sh); here their
// tensors are declared only, for the budget reads sizes alone.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "executor/dispatch/prepared.hpp"
#include "tests/common/real_layers.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t HOST_SHARE = std::uint64_t{8} << 30;

TEST(RealLayers, EveryRowIsAdmittedAtRegistration) {
  const std::vector<testing::RealLayerSpec> specs = testing::real_layer_specs();
  EXPECT_GE(specs.size(), 150u);
  for (const testing::RealLayerSpec& spec : specs) {
    SCOPED_TRACE(spec.name());
    const testing::RealLayer layer = testing::make_real_layer(spec, false);
    try {
      (void)prepare_operator(layer.op, layer.tensors, HOST_SHARE);
    } catch (const Error& error) {
      ADD_FAILURE() << error_chain(error);
    }
  }
}

}  // namespace
}  // namespace halcyte
