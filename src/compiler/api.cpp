#include "compiler/api.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/panic.hpp"
#include "base/utf8.hpp"
#include "tracing/log.hpp"

namespace halcyte {

namespace {

constexpr std::string_view LOG_OWNER = "compiler";

std::string required_identity() { return fmt::format("{}#{}", REQUIRED_COMPILER_VERSION, REQUIRED_COMPILER_REVISION); }

std::string found_identity(const GetVersionResponse& response) {
  return fmt::format("{}#{}", response.version, response.git_revision);
}

}  // namespace

void CompileSettings::set_target_ir(IrKind kind) { options.target_ir = std::string(ir_kind_name(kind)); }
void CompileSettings::set_batch_size(std::uint64_t size) { options.batch_size = size; }
void CompileSettings::set_target_npu(std::string npu) { options.target_npu = std::move(npu); }
void CompileSettings::set_compiler_config(YAML::Node config) { compiler_config = std::move(config); }
void CompileSettings::set_options(CompileOptions new_options) { options = std::move(new_options); }

void CompileSettings::set_dot_graph_path(const std::filesystem::path& path) {
  std::string text = path.native();
  if (utf8_lossy(text) != text) panic("path is not encoded in UTF-8");
  options.dot_graph_path = std::move(text);
}

void CompileSettings::set_extra_path(const std::filesystem::path& path) { extra_path = path.native(); }

GetVersionResponse compiler_version(const BridgeCommand& command) {
  return bridge_get_version(GetVersionRequest{}, command);
}

CompileSettings default_compile_config() {
  CompileSettings settings;
  settings.options.target_ir = "enf";
  settings.options.flag_15 = true;
  settings.request_flag = false;
  return settings;
}

void check_compiler_version(const GetVersionResponse& response, const RequiredVersions& required, bool check_revision) {
  std::optional<Version> version;
  try {
    version = Version::parse(response.version);
  } catch (const SemverError&) {
    // What the bridge reports is outside input: refuse it like any other
    // version that does not fit.
  }
  if (!version || !required.toolchain.matches(*version))
    throw BridgeError::incompatible_compiler(required_identity(), found_identity(response));
  if (check_revision && response.git_revision != REQUIRED_COMPILER_REVISION)
    HALCYTE_WARN(LOG_OWNER, "halcyte-compiler and the dependent IR may be not compatible: ({} != {})",
                 found_identity(response), required_identity());
}

CompiledModels compile_model(const CompileSettings& settings, std::span<const ModelSource> models,
                             const IrServices& ir) {
  check(static_cast<bool>(ir.decode) && ir.measures != nullptr, "the IR services are given");
  GetVersionResponse version = compiler_version(settings.bridge);
  check_compiler_version(version, required_versions(), false);
  CompileResult result = bridge_compile(settings.options, settings.request_flag, settings.compiler_config,
                                        settings.extra_path, models, settings.bridge);
  if (result.target_ir != IrKind::ENF)
    panic(fmt::format("not yet implemented: Not supported target ir: {}", ir_kind_name(result.target_ir)));
  std::unique_ptr<CompiledExecutable> executable;
  try {
    executable = ir.decode(result.output);
  } catch (const Error& error) {
    HALCYTE_ERROR(LOG_OWNER, "failed to deserialize HalcyteIR: {}", error_chain(error));
    // The version already passed: the reply itself is at fault, with the
    // decoder's reason as its cause.
    try {
      std::throw_with_nested(
          Error(fmt::format("the compiled output ({} B) does not decode as an executable", result.output.size())));
    } catch (const Error&) {
      std::throw_with_nested(BridgeError::bad_response());
    }
  }
  check(executable != nullptr, "the IR decoder returns an executable or throws");
  return frontend_compile_step(std::move(executable), models, models.size(), std::move(result.inputs),
                               std::move(result.outputs), ir.measures);
}

}  // namespace halcyte
