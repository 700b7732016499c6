#pragma once
// The stand-in compiler bridge for tests: its path, its misbehaviour modes
// and the compile API's IR services over its executables.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "compiler/api.hpp"
#include "rt_common/tests/fake_ir.hpp"
#include "sim/compiler_bridge/enf_graph.hpp"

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

// The BridgeError that `call` throws (a test failure when it throws none).
inline BridgeError bridge_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const BridgeError& error) {
    return error;
  }
  ADD_FAILURE() << "expected a BridgeError";
  return BridgeError::bad_response();
}

// The compile API's view of an executable the stand-in wrote.
class StandInCompiled : public CompiledExecutable {
 public:
  explicit StandInCompiled(sim::EnfGraph graph) : graph_(std::move(graph)) {}
  std::vector<TensorId> graph_inputs() const override { return graph_.inputs; }
  std::vector<TensorId> graph_outputs() const override { return graph_.outputs; }
  std::vector<ExecutableTensor> graph_tensors() const override {
    std::vector<ExecutableTensor> out;
    for (const sim::EnfGraphTensor& t : graph_.tensors) out.push_back({t.index, t.element_type, t.shape});
    return out;
  }
  const sim::EnfGraph& graph() const { return graph_; }

 private:
  sim::EnfGraph graph_;
};

inline IrServices stand_in_ir() {
  return IrServices{[](std::span<const std::uint8_t> bytes) -> std::unique_ptr<CompiledExecutable> {
                      return std::make_unique<StandInCompiled>(sim::decode_enf_graph(bytes));
                    },
                    std::make_shared<FakeMeasures>()};
}

}  // namespace halcyte::testing
