#include "rt_ir/cpu_executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.hpp"
#include "base/host_memory.hpp"
#include "base/panic.hpp"
#include "executor/dispatch/executor_options.hpp"
#include "executor/dispatch/prepared.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir_common/tensor_map.hpp"

namespace halcyte {

namespace {

class IrTensorMap final : public CpuTensorMap {
 public:
  explicit IrTensorMap(TensorMap tensors) : tensors_(std::move(tensors)) {}

  std::unique_ptr<CpuTensorMap> clone() const override {
    auto copy = std::make_unique<IrTensorMap>(tensors_);
    // Lent memory belongs to one task: a clone never carries it.
    for (std::uint32_t t : lent_) copy->tensors_.index_mut(TensorIndex{t}).buffer = Buffer();
    return copy;
  }

  void set_tensor_buffer(std::uint32_t tensor, std::span<std::byte> bytes) override {
    auto found = tensors_.inner.find(TensorIndex{tensor});
    if (found == tensors_.inner.end()) throw Error(fmt::format("Failed to get tensor({})", tensor));
    // Adopted without a release: the bytes stay the task's and are never copied.
    Buffer lent(nd::Memory::adopt(bytes.data(), bytes.size(), [] {}), bytes.size());
    try {
      found->second.set_buffer(std::move(lent));
    } catch (const Error& error) {
      found->second.buffer = Buffer();
      throw Error(fmt::format("Failed to set buffer({}), {}", tensor, error_chain(error)));
    }
    lent_.push_back(tensor);
    lent_bytes_.push_back(bytes);
  }

  const TensorMap& tensors() const { return tensors_; }
  std::span<const std::span<std::byte>> lent_bytes() const { return lent_bytes_; }

  // Drops every lent buffer, so the map holds no task memory when it goes
  // back to the pool.
  void return_lent() {
    for (std::uint32_t t : lent_) tensors_.index_mut(TensorIndex{t}).buffer = Buffer();
    lent_.clear();
    lent_bytes_.clear();
  }

 private:
  TensorMap tensors_;
  std::vector<std::uint32_t> lent_;
  std::vector<std::span<std::byte>> lent_bytes_;
};

// A result in memory the operator made for it alone becomes the run's buffer
// as it is. One that shares its memory (a pass-through of lent bytes, which
// must not outlive the task, or of the executable's constants, which no run
// may hand away or write) is copied, and so is one the device could not
// take as it lies.
HostBuffer run_buffer(Buffer buffer, std::span<const std::span<std::byte>> lent) {
  const std::uint64_t size = buffer.size();
  std::shared_ptr<nd::Memory> memory = std::move(buffer).into_memory();
  const std::byte* first = memory->data();
  const std::byte* last = first + memory->capacity();
  bool shares_lent = false;
  for (const std::span<std::byte> bytes : lent)
    shares_lent = shares_lent || (bytes.data() < last && first < bytes.data() + bytes.size());
  const bool aligned = reinterpret_cast<std::uintptr_t>(first) % HostBuffer::ALIGNMENT == 0;
  if (size == 0 || shares_lent || !aligned || !nd::Memory::held_alone(memory))
    return HostBuffer::copy_from({first, static_cast<std::size_t>(size)});
  std::byte* data = memory->data_mut();
  return HostBuffer::kept({data, static_cast<std::size_t>(size)}, std::move(memory));
}

// A result becomes its tensor's buffer, is written to the NPU or handed to
// the user as the tensor's bytes: it must have the tensor's size. A tensor
// of a dynamic shape takes the size of the shape its record reports; one
// without a reported and without a determined shape takes any size.
void check_result_size(std::size_t operator_index, const OperatorOutput& record, const TensorMap& tensors) {
  auto found = tensors.inner.find(record.index);
  if (found == tensors.inner.end())
    throw Error(fmt::format("operator#{} gave a result for tensor {}, which the executable does not hold",
                            operator_index, record.index.inner));
  const Tensor& tensor = found->second;
  std::optional<std::uint64_t> expected;
  if (!tensor.shape.is_dynamic()) {
    expected = tensor.size_in_bytes();
  } else if (record.shape) {
    const TensorShape reported(DynamicShape(DynamicShape::Determined{record.shape->logical_sizes()}));
    expected = reported.size_in_bytes(tensor.element_type);
  } else if (tensor.shape.get_if<DynamicShape>()->sizes() != nullptr) {
    expected = tensor.size_in_bytes();
  }
  if (expected && record.buffer.size() != *expected)
    throw Error(fmt::format("operator#{} gave {} B for its output tensor {}, which holds {} B", operator_index,
                            record.buffer.size(), record.index.inner, *expected));
}

class IrCpuExecutor final : public CpuExecutor {
 public:
  IrCpuExecutor(std::vector<Operator> operators, TensorMap tensors, OperatorEntry entry)
      : operators_(std::move(operators)), tensors_(std::move(tensors)), entry_(entry) {}
  using Preparer = std::function<std::unique_ptr<const PreparedOperator>(const OperatorOption&, const TensorMap&)>;

  // Each operator prepared here, once; the prepared ones refer to
  // operators_, which never changes after.
  IrCpuExecutor(std::vector<Operator> operators, TensorMap tensors, const Preparer& preparer)
      : operators_(std::move(operators)), tensors_(std::move(tensors)) {
    prepared_.reserve(operators_.size());
    for (std::size_t i = 0; i < operators_.size(); ++i) {
      const auto context = [&] { return fmt::format("registering operator#{} ({})", i, operators_[i].option.name()); };
      try {
        prepared_.push_back(preparer(operators_[i].option, tensors_));
      } catch (const Error&) {
        rethrow_with_context(context());
      } catch (const Panic& stop) {
        // The operators come from the file: a stop in one's preparation
        // refuses the executable, where it would end the runtime's event loop.
        throw Error(fmt::format("{}: panicked: {}", context(), stop.message()), stop.where());
      }
    }
    if (!operators_.empty()) start_parallel_pool();
  }

  std::unique_ptr<CpuTensorMap> tensor_map(std::span<const std::uint32_t> wanted) const override {
    TensorMap map;
    for (std::uint32_t t : wanted) {
      // One the executable does not hold is left out: lending it memory
      // later fails with "Failed to get tensor", and the operator that reads
      // it reports its missing input.
      auto found = tensors_.inner.find(TensorIndex{t});
      if (found != tensors_.inner.end()) map.inner.emplace(found->first, found->second.clone());
    }
    return std::make_unique<IrTensorMap>(std::move(map));
  }

  std::uint64_t held_bytes(std::size_t operator_index, const CpuTensorMap& map,
                           std::span<const std::uint32_t> counted) const override {
    if (operator_index >= prepared_.size()) return 0;
    std::vector<TensorIndex> indices;
    indices.reserve(counted.size());
    for (const std::uint32_t t : counted) indices.push_back(TensorIndex{t});
    return prepared_[operator_index]->held_bytes(dynamic_cast<const IrTensorMap&>(map).tensors(), indices);
  }

  // An operator computed without preparation is measured per call too.
  bool held_per_request(std::size_t operator_index) const override {
    return operator_index >= prepared_.size() || prepared_[operator_index]->held_per_request();
  }

  std::vector<CpuOutput> calculate(std::size_t operator_index, CpuTensorMap& map) const override {
    if (operator_index >= operators_.size())
      throw Error(fmt::format("no external operator#{} among {}", operator_index, operators_.size()));
    auto& ir_map = dynamic_cast<IrTensorMap&>(map);
    struct ReturnLent {
      IrTensorMap& map;
      ~ReturnLent() { map.return_lent(); }
    } guard{ir_map};
    const OperatorOption& op = operators_[operator_index].option;
    std::vector<OperatorOutput> records =
        entry_ != nullptr ? entry_(op, ir_map.tensors()) : prepared_[operator_index]->compute(ir_map.tensors());
    std::vector<CpuOutput> outputs;
    for (const TensorIndex index : op.outputs()) {
      auto record =
          std::find_if(records.begin(), records.end(), [index](const OperatorOutput& r) { return r.index == index; });
      if (record == records.end())
        throw Error(fmt::format("operator#{} gave no result for its output tensor {}", operator_index, index.inner));
      check_result_size(operator_index, *record, ir_map.tensors());
      outputs.push_back(CpuOutput{static_cast<std::uint32_t>(index.inner),
                                  run_buffer(std::move(record->buffer), ir_map.lent_bytes())});
    }
    return outputs;
  }

 private:
  std::vector<Operator> operators_;
  TensorMap tensors_;
  OperatorEntry entry_ = nullptr;
  std::vector<std::unique_ptr<const PreparedOperator>> prepared_;
};

TensorMap shared_copy(const TensorMap& tensors) {
  TensorMap copy;
  for (const auto& [index, tensor] : tensors) copy.inner.emplace(index, tensor.clone());
  return copy;
}

}  // namespace

std::shared_ptr<const CpuExecutor> make_cpu_executor(std::vector<Operator> operators, const TensorMap& tensors) {
  return make_cpu_executor(std::move(operators), tensors, CpuExecutorOptions{});
}

std::shared_ptr<const CpuExecutor> make_cpu_executor(std::vector<Operator> operators, const TensorMap& tensors,
                                                     const CpuExecutorOptions& options) {
  return std::make_shared<IrCpuExecutor>(std::move(operators), shared_copy(tensors),
                                         [&options](const OperatorOption& op, const TensorMap& declared) {
                                           return prepare_operator(op, declared, host_memory_bound(), options);
                                         });
}

std::shared_ptr<const CpuExecutor> make_cpu_executor(std::vector<Operator> operators, const TensorMap& tensors,
                                                     OperatorEntry entry) {
  if (entry == nullptr) panic("make_cpu_executor without an operator entry");
  return std::make_shared<IrCpuExecutor>(std::move(operators), shared_copy(tensors), entry);
}

std::shared_ptr<const CpuExecutor> make_cpu_executor(std::vector<Operator> operators, const TensorMap& tensors,
                                                     OperatorPreparer preparer) {
  if (preparer == nullptr) panic("make_cpu_executor without an operator preparer");
  return std::make_shared<IrCpuExecutor>(std::move(operators), shared_copy(tensors), IrCpuExecutor::Preparer(preparer));
}

}  // namespace halcyte
