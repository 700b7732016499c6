/*
 * Supplies a RuntimeProvider whose calls both throw BenchError, so a caller gets a readable
 * message on first use.
 */
#include "bench/runtime.hpp"

namespace halcyte {

namespace {

class UnavailableProvider final : public RuntimeProvider {
 public:
  std::shared_ptr<BenchRuntime> create_runtime(const BenchRuntimeConfig&) override {
    throw BenchError("no NPU runtime is available in this build of halcyte-bench");
  }
  CompilerVersion compiler_version() override {
    throw BenchError(
        "no compiler bridge client is available in this build of "
        "halcyte-bench");
  }
};

}  // namespace

// Obtaining the provider succeeds; the error comes only when one of its methods is called.
std::shared_ptr<RuntimeProvider> unavailable_runtime_provider() { return std::make_shared<UnavailableProvider>(); }

}  // namespace halcyte
