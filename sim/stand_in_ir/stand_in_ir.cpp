#include "sim/stand_in_ir/stand_in_ir.hpp"

#include <fmt/format.h>

#include "npu_config/config.hpp"
#include "sim/compiler_bridge/stand_in_executable.hpp"

namespace halcyte::sim {

namespace {

// The bridge places every tensor at the next multiple of this.
constexpr std::uint64_t SLOT_ALIGNMENT = 4096;

// Measures shapes as dense row-major data. Padding enters only in aligned_buffer_size; the other
// sizes and the strides have none.
class TensorShapeMeasures final : public ShapeMeasures {
 public:
  std::uint64_t ndim(const TensorShape& shape) const override { return shape.ndim(); }
  std::vector<std::uint64_t> logical_sizes(const TensorShape& shape) const override {
    const nd::Shape sizes = shape.sizes();
    return {sizes.begin(), sizes.end()};
  }
  std::vector<std::uint64_t> strides(const TensorShape& shape) const override {
    std::vector<std::uint64_t> sizes = logical_sizes(shape);
    std::vector<std::uint64_t> out(sizes.size(), 1);
    // Runs from the last axis to the first, each stride being the product of all later sizes, in
    // elements: sizes {2, 3, 4} give {12, 4, 1}. With no axes the body does not run and the result
    // is empty.
    for (std::size_t i = sizes.size(); i-- > 1;) out[i - 1] = out[i] * sizes[i];
    return out;
  }
  std::uint64_t size_in_bytes(const TensorShape& shape, const ElementType& type) const override {
    return shape.size_in_bytes(type);
  }
  std::uint64_t aligned_buffer_size(const TensorShape& shape, const ElementType& type) const override {
    // Rounds up to a whole number of alignment units: 1 byte gives 4096, 4096 stays 4096 and 0
    // stays 0.
    return (size_in_bytes(shape, type) + SLOT_ALIGNMENT - 1) / SLOT_ALIGNMENT * SLOT_ALIGNMENT;
  }
  std::optional<std::string> axis_label_text(const TensorShape& shape, std::uint64_t axis) const override {
    // Only a tagged shape has labels; another kind of shape, or an axis past the end, yields no
    // text.
    if (const auto* tagged = shape.get_if<TaggedShape>()) {
      if (axis >= tagged->ndim()) return std::nullopt;
      return std::string(tagged->axes()[axis].tag.label_str());
    }
    return std::nullopt;
  }
};

ElementType element_type_of(std::uint8_t kind) {
  // The kind is a raw byte from the container, so it is checked before it becomes an enum value.
  if (kind >= ELEMENT_KIND_COUNT) throw Error(fmt::format("the stand-in executable names element kind {}", kind));
  return ElementType(static_cast<ElementKind>(kind));
}

class StandInCompiled final : public CompiledExecutable {
 public:
  explicit StandInCompiled(StandInExecutable executable) : executable_(std::move(executable)) {}
  std::vector<TensorIndex> graph_inputs() const override { return executable_.inputs; }
  std::vector<TensorIndex> graph_outputs() const override { return executable_.outputs; }
  std::vector<ExecutableTensor> graph_tensors() const override {
    std::vector<ExecutableTensor> tensors;
    for (const StandInTensor& tensor : executable_.tensors) {
      TaggedAxes axes;
      // Every axis gets the same default tag, since the tensor record is read only for its sizes
      // here.
      for (std::uint64_t size : tensor.sizes) axes.push_back(AxisTagSize{AxisTag(), size});
      tensors.push_back({tensor.index, element_type_of(tensor.element_kind), TaggedShape(std::move(axes))});
    }
    return tensors;
  }
  // Gives stand_in_program the fields that the base interface does not offer. The reference is
  // valid only while this object lives.
  const StandInExecutable& executable() const { return executable_; }

 private:
  StandInExecutable executable_;
};

// Returns the tensor indices of model m, list[offsets[m]] up to but not including list[offsets[m +
// 1]]. The offsets therefore need one entry more than there are models: with {0, 2, 3}, model 0
// gets the first two indices and model 1 the third. Equal neighbours give an empty list.
std::vector<std::uint64_t> slice(const std::vector<std::uint32_t>& list, const std::vector<std::uint64_t>& offsets,
                                 std::uint64_t m) {
  if (m + 1 >= offsets.size() || offsets[m] > offsets[m + 1] || offsets[m + 1] > list.size())
    throw Error("the compiled models' offsets do not cover their tensors");
  return {list.begin() + static_cast<std::ptrdiff_t>(offsets[m]),
          list.begin() + static_cast<std::ptrdiff_t>(offsets[m + 1])};
}

}  // namespace

std::shared_ptr<const ShapeMeasures> tensor_shape_measures() { return std::make_shared<TensorShapeMeasures>(); }

IrServices stand_in_ir_services() {
  return {[](std::span<const std::uint8_t> bytes) -> std::unique_ptr<CompiledExecutable> {
            return std::make_unique<StandInCompiled>(decode_stand_in_executable(bytes));
          },
          tensor_shape_measures()};
}

ExecutableProgram stand_in_program(CompiledModels& compiled) {
  const auto* stand_in = dynamic_cast<const StandInCompiled*>(compiled.executable.get());
  // The cast also yields null when there is no executable at all, so both cases end here.
  if (stand_in == nullptr) throw Error("the compiled executable is no stand-in executable");
  const StandInExecutable& executable = stand_in->executable();
  const Config* config = config_by_name(executable.target_npu);
  if (config == nullptr) throw Error(fmt::format("unknown target NPU '{}'", executable.target_npu));

  ExecutableProgram program;
  program.program_binary = executable.program;
  program.num_slices = config->num_slices;
  std::uint64_t offset = 0;
  for (const StandInTensor& tensor : executable.tensors) {
    // Starting at 1 makes a tensor without axes count as one element.
    std::uint64_t elements = 1;
    for (std::uint64_t size : tensor.sizes) elements *= size;
    const std::uint64_t bytes = element_type_of(tensor.element_kind).bytes_for_elements(elements);
    program.tensors.push_back({tensor.index, {}});
    // Offsets start at 0 and follow the order of the executable's tensors. Tensors of 64 and 5000
    // bytes land at 0 and 4096, and dram_size becomes 12288. The order and rounding must agree
    // with the bridge, whose program bytes already contain offsets into this layout.
    program.address_map[tensor.index] = offset;
    offset += (bytes + SLOT_ALIGNMENT - 1) / SLOT_ALIGNMENT * SLOT_ALIGNMENT;
  }
  program.dram_size = offset;
  program.pe_executions.emplace_back();
  for (std::uint64_t m = 0; m < compiled.num_models; ++m) {
    program.pe_executions[0].push_back({{"Load", "Store"},
                                        slice(compiled.input_indices, compiled.input_offsets, m),
                                        slice(compiled.output_indices, compiled.output_offsets, m)});
    // The model index m is both the position in pe_executions[0] and the second part of the task
    // key, so the two are filled in the same pass.
    program.npu_tasks[{0, m}] = NpuTaskBody{0, static_cast<std::uint8_t>(m), std::nullopt};
  }
  return program;
}

void use_stand_in_compiler(DriverServices& services) {
  // The services are built once and held by the callback itself, so it does not depend on anything
  // local to this function.
  services.compile = [ir = stand_in_ir_services()](const CompileSettings& settings,
                                                   std::span<const ModelSource> models) {
    return compile_model(settings, models, ir);
  };
  services.program_of = [](CompiledModels& compiled) { return stand_in_program(compiled); };
}

}  // namespace halcyte::sim
