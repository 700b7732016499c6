#pragma once
// The compile API: the compile settings with their defaults and setters, the
// check of the compiler's version against this runtime's tool-chain
// requirement, and compile_model, which asks the bridge for its version,
// checks it, compiles the models and turns the compiled program into the
// runtime's CompiledModels.
//
// The compiled program is decoded by the IR container's decoder, which this
// component does not hold: callers pass it in IrServices (the IR side offers
// an adapter; tests pass fakes).
//
// Errors thrown: BridgeError; CompiledModelError from the record's build.
// compile_model blocks its thread (it runs the bridge twice) and shares no
// state.

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "compiler/bridge.hpp"
#include "compiler/protocol.hpp"
#include "rt_common/compiled_models.hpp"
#include "rt_common/ir_seams.hpp"
#include "rt_common/model.hpp"
#include "rt_common/required_versions.hpp"

namespace halcyte {

inline constexpr std::string_view REQUIRED_COMPILER_VERSION = "0.11.0-dev";
inline constexpr std::string_view REQUIRED_COMPILER_REVISION = "0df0f3971";

struct CompileSettings {
  CompileOptions options;
  std::optional<bool> request_flag;
  std::optional<YAML::Node> compiler_config;
  std::optional<std::string> extra_path;  // raw bytes, checked when the request is built
  BridgeCommand bridge;                   // the bridge executable and its arguments

  void set_target_ir(IrKind kind);
  void set_batch_size(std::uint64_t size);
  void set_target_npu(std::string npu);
  void set_compiler_config(YAML::Node config);
  // Replaces the whole options message; the rest stays.
  void set_options(CompileOptions new_options);
  // Panics "path is not encoded in UTF-8" for a path that is not.
  void set_dot_graph_path(const std::filesystem::path& path);
  void set_extra_path(const std::filesystem::path& path);
};

// The compiler's identity, for the runtime's banner and its compatibility
// check: one get-version exchange with the bridge.
GetVersionResponse compiler_version(const BridgeCommand& command = {});

// `target_ir` "enf", `flag_15` true, `request_flag` false, nothing else.
CompileSettings default_compile_config();

// Success when the reported version satisfies the row's tool-chain
// requirement (with `check_revision`, another revision only warns);
// IncompatibleCompiler otherwise, a version that does not parse included.
void check_compiler_version(const GetVersionResponse& response, const RequiredVersions& required, bool check_revision);

// The IR side's services: `decode` turns the compiler's output into the
// executable it holds, throwing an Error whose text names the failure (bytes
// that are no IR container, an IR that is no executable); `measures` measures
// the executable's tensor shapes.
struct IrServices {
  std::function<std::unique_ptr<CompiledExecutable>(std::span<const std::uint8_t>)> decode;
  std::shared_ptr<const ShapeMeasures> measures;
};

// A compiled output that does not decode is logged at ERROR ("failed to
// deserialize HalcyteIR: <why>") and reported as BadResponse, whose causes
// read "the compiled output (<n> B) does not decode as an executable: <why>".
CompiledModels compile_model(const CompileSettings& settings, std::span<const ModelSource> models,
                             const IrServices& ir);

}  // namespace halcyte
