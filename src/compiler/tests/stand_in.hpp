#pragma once
// The stand-in compiler bridge for tests: its path, its misbehaviour modes
// and the compile API's IR services over its executables.

#include <cstdlib>
#include <memory>
#include <string>

#include "compiler/api.hpp"
#include "rt_common/tests/fake_ir.hpp"
#include "sim/compiler_bridge/stand_in_executable.hpp"

namespace halcyte::testing {

inline BridgeCommand stand_in_bridge() { return BridgeCommand{HALCYTE_SIM_BRIDGE, {}}; }

// Sets an environment variable for the life of the object (tests run one per
// process, so nothing else reads it meanwhile).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (previous_)
      ::setenv(name_, previous_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

inline ScopedEnv bridge_mode(const std::string& mode) { return ScopedEnv("HALCYTE_SIM_BRIDGE_MODE", mode); }

class StandInCompiled : public CompiledExecutable {
 public:
  explicit StandInCompiled(sim::StandInExecutable executable) : executable_(std::move(executable)) {}
  std::vector<TensorIndex> graph_inputs() const override { return executable_.inputs; }
  std::vector<TensorIndex> graph_outputs() const override { return executable_.outputs; }
  std::vector<ExecutableTensor> graph_tensors() const override {
    std::vector<ExecutableTensor> out;
    for (const sim::StandInTensor& t : executable_.tensors)
      out.push_back({t.index, static_cast<ElementKind>(t.element_kind), unlabeled(t.sizes)});
    return out;
  }
  const sim::StandInExecutable& executable() const { return executable_; }

 private:
  sim::StandInExecutable executable_;
};

inline IrServices stand_in_ir() {
  return IrServices{[](std::span<const std::uint8_t> bytes) -> std::unique_ptr<CompiledExecutable> {
                      return std::make_unique<StandInCompiled>(sim::decode_stand_in_executable(bytes));
                    },
                    std::make_shared<FakeMeasures>()};
}

}  // namespace halcyte::testing
