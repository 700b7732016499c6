#include "npu_ir/tflite/loader.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/text.hpp"
#include "npu_ir/tflite/schema.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

constexpr std::string_view LOAD_FAILED = "failed to load tflite model from buffer";

class NoInterpreter final : public TfliteInterpreterBuilder {
 public:
  std::unique_ptr<TfliteInterpreter> build(std::span<const std::uint8_t>) const override { return nullptr; }
};

// Refuses a model with "failed to load tflite model from buffer", `why`
// nested as the cause.
[[noreturn]] void refuse(std::string why) {
  try {
    throw TfliteLoadError(std::move(why));
  } catch (const TfliteLoadError&) {
    std::throw_with_nested(TfliteLoadError(std::string(LOAD_FAILED)));
  }
}

// A union tag by its member's name, or by number when this schema has none.
template <typename Tag>
std::string tag_text(Tag tag, const char* name) {
  return *name != '\0' ? std::string(name) : fmt::format("tag {}", static_cast<int>(tag));
}

// A walk over the verified model before it is unpacked. It adds up the bytes
// of every vector and string that unpacking copies, counting a part once per
// reference to it: a buffer written without sharing holds each part once, so
// this stays below the buffer's size, while sharing lets a small buffer
// unpack into a huge model. It refuses a vector whose elements are not
// aligned to their size: the verifier checks only the alignment of a
// vector's 4-byte length, and unpacking reads the elements in place. And it
// refuses a union whose tag names a member but whose value is absent: the
// verifier lets it pass, and everything that reads the member (this walk,
// copying and packing the object form) would follow a null value.
class UnpackedBytes {
 public:
  // `base` is the buffer's start, aligned to every element size.
  explicit UnpackedBytes(const std::uint8_t* base) : base_(base) {}

  std::uint64_t total = 0;

  template <typename T>
  void add(const flatbuffers::Vector<T>* v) {
    if (v == nullptr) return;
    const auto at = static_cast<std::uint64_t>(v->Data() - base_);
    if (at % alignof(T) != 0)
      refuse(fmt::format("the vector at byte {} holds {}-byte elements but is not aligned to {} bytes", at, sizeof(T),
                         alignof(T)));
    total += static_cast<std::uint64_t>(v->size()) * sizeof(T);
  }
  void add(const flatbuffers::String* s) {
    if (s != nullptr) total += s->size();
  }

  void model(const tflite::Model& m) {
    if (const auto* codes = m.operator_codes())
      for (const auto* code : *codes) add(code->custom_code());
    if (const auto* subgraphs = m.subgraphs())
      for (flatbuffers::uoffset_t i = 0; i < subgraphs->size(); ++i) subgraph(*subgraphs->Get(i), i);
    add(m.description());
    if (const auto* buffers = m.buffers())
      for (const auto* b : *buffers) add(b->data());
    add(m.metadata_buffer());
    if (const auto* metadata = m.metadata())
      for (const auto* md : *metadata) add(md->name());
    if (const auto* signatures = m.signature_defs())
      for (const auto* sd : *signatures) signature(*sd);
  }

 private:
  void subgraph(const tflite::SubGraph& sg, flatbuffers::uoffset_t index) {
    if (const auto* tensors = sg.tensors())
      for (flatbuffers::uoffset_t i = 0; i < tensors->size(); ++i) tensor(*tensors->Get(i), index, i);
    add(sg.inputs());
    add(sg.outputs());
    if (const auto* operators = sg.operators())
      for (const auto* op : *operators) {
        add(op->inputs());
        add(op->outputs());
        add(op->custom_options());
        add(op->mutating_variable_inputs());
        add(op->intermediates());
      }
    add(sg.name());
  }

  void tensor(const tflite::Tensor& t, flatbuffers::uoffset_t subgraph, flatbuffers::uoffset_t index) {
    const auto where = [&] { return fmt::format("tensor {} of subgraph {}", index, subgraph); };
    add(t.shape());
    add(t.name());
    if (const auto* q = t.quantization()) {
      add(q->min());
      add(q->max());
      add(q->scale());
      add(q->zero_point());
      if (q->details_type() != tflite::QuantizationDetails::NONE && q->details() == nullptr)
        refuse(fmt::format("the quantization details of {} name {} but hold no value", where(),
                           tag_text(q->details_type(), tflite::EnumNameQuantizationDetails(q->details_type()))));
      if (const auto* custom = q->details_as_CustomQuantization()) add(custom->custom());
    }
    if (const auto* s = t.sparsity()) {
      add(s->traversal_order());
      add(s->block_map());
      if (const auto* dims = s->dim_metadata())
        for (flatbuffers::uoffset_t i = 0; i < dims->size(); ++i) {
          const auto* d = dims->Get(i);
          const auto dimension = [&] { return fmt::format("dimension {} of the sparsity of {}", i, where()); };
          index_vector(d->array_segments_type(), d->array_segments(), "array_segments", dimension);
          index_vector(d->array_indices_type(), d->array_indices(), "array_indices", dimension);
        }
    }
    add(t.shape_signature());
    if (const auto* variants = t.variant_tensors())
      for (const auto* v : *variants) add(v->shape());
  }

  template <typename Where>
  void index_vector(tflite::SparseIndexVector type, const void* value, std::string_view field, const Where& where) {
    if (type != tflite::SparseIndexVector::NONE && value == nullptr)
      refuse(fmt::format("the {} of {} name {} but hold no value", field, where(),
                         tag_text(type, tflite::EnumNameSparseIndexVector(type))));
    switch (type) {
      case tflite::SparseIndexVector::Int32Vector: add(static_cast<const tflite::Int32Vector*>(value)->values()); break;
      case tflite::SparseIndexVector::Uint16Vector:
        add(static_cast<const tflite::Uint16Vector*>(value)->values());
        break;
      case tflite::SparseIndexVector::Uint8Vector: add(static_cast<const tflite::Uint8Vector*>(value)->values()); break;
      default: break;
    }
  }

  void signature(const tflite::SignatureDef& sd) {
    for (const auto* maps : {sd.inputs(), sd.outputs()})
      if (maps != nullptr)
        for (const auto* m : *maps) add(m->name());
    add(sd.signature_key());
  }

  const std::uint8_t* base_;
};

// A tag this schema does not know unpacks with a null value; such a union
// holds nothing. (A known tag without a value was refused before unpacking.)
template <typename Union>
void drop_empty(Union& u) {
  if (u.value == nullptr) u.type = decltype(u.type)::NONE;
}

void drop_empty_unions(tflite::ModelT& model) {
  for (auto& sg : model.subgraphs)
    for (auto& t : sg->tensors) {
      if (t->quantization) drop_empty(t->quantization->details);
      if (t->sparsity)
        for (auto& d : t->sparsity->dim_metadata) {
          drop_empty(d->array_segments);
          drop_empty(d->array_indices);
        }
    }
}

// Twice the input, plus room for small models whose few strings are shared.
std::uint64_t unpack_limit(std::uint64_t input_size) { return 2 * input_size + (1u << 20); }

// Refuses to grow a packed model past what a flatbuffer can address, where
// the builder would otherwise only assert.
class PackLimitExceeded : public std::exception {
 public:
  const char* what() const noexcept override { return "a packed TFLite model reached 2 GiB"; }
};

class LimitedAllocator final : public flatbuffers::Allocator {
 public:
  std::uint8_t* allocate(std::size_t size) override {
    if (size >= FLATBUFFERS_MAX_BUFFER_SIZE) throw PackLimitExceeded();
    return new std::uint8_t[size];
  }
  void deallocate(std::uint8_t* p, std::size_t) override { delete[] p; }
};

std::string shape_text(const std::vector<std::int32_t>& shape) { return debug_list(shape); }

}  // namespace

TfliteModel::TfliteModel(std::unique_ptr<tflite::ModelT> model) : model_(std::move(model)) {
  check(model_ != nullptr, "a TfliteModel holds a model");
}
TfliteModel::TfliteModel(const TfliteModel& other) : model_(std::make_unique<tflite::ModelT>(*other.model_)) {}
TfliteModel::TfliteModel(TfliteModel&&) noexcept = default;
TfliteModel& TfliteModel::operator=(const TfliteModel& other) {
  if (this != &other) model_ = std::make_unique<tflite::ModelT>(*other.model_);
  return *this;
}
TfliteModel& TfliteModel::operator=(TfliteModel&&) noexcept = default;
TfliteModel::~TfliteModel() = default;

std::variant<std::unique_ptr<TfliteRunnableInterpreter>, TfliteBuildFailure> TfliteInterpreterBuilder::build_runnable(
    std::vector<std::uint8_t>) const {
  return TfliteBuildFailure{TfliteBuildFailure::Step::Model, std::string(NO_TFLITE_INTERPRETER)};
}

const TfliteInterpreterBuilder& no_tflite_interpreter() {
  static const NoInterpreter builder;
  return builder;
}

TfliteModel load_tflite_model(std::span<const std::uint8_t> bytes, const TfliteInterpreterBuilder& interpreters) {
  // The flatbuffer reads its scalars in place, aligned as counted from its
  // start: a buffer that starts at another address is read from a copy.
  std::vector<std::uint64_t> aligned;
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(std::uint64_t) != 0) {
    aligned.resize(bytes.size() / sizeof(std::uint64_t) + 1);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    bytes = {reinterpret_cast<const std::uint8_t*>(aligned.data()), bytes.size()};
  }
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!tflite::VerifyModelBuffer(verifier)) throw TfliteLoadError(std::string(LOAD_FAILED));
  const tflite::Model* packed = tflite::GetModel(bytes.data());
  UnpackedBytes unpacked(bytes.data());
  unpacked.model(*packed);
  if (unpacked.total > unpack_limit(bytes.size())) throw TfliteLoadError(std::string(LOAD_FAILED));
  auto model = std::unique_ptr<tflite::ModelT>(packed->UnPack());
  drop_empty_unions(*model);
  return adjust_tflite_tensor_shapes(TfliteModel(std::move(model)), interpreters);
}

TfliteModel adjust_tflite_tensor_shapes(TfliteModel model, const TfliteInterpreterBuilder& interpreters) {
  if (model->subgraphs.size() != 1) return model;
  LimitedAllocator allocator;
  flatbuffers::FlatBufferBuilder fbb(1024, &allocator);
  try {
    tflite::FinishModelBuffer(fbb, tflite::Model::Pack(fbb, &*model));
  } catch (const PackLimitExceeded&) {
    return model;
  }
  const auto interpreter = interpreters.build({fbb.GetBufferPointer(), fbb.GetSize()});
  if (interpreter == nullptr) return model;

  auto& tensors = model->subgraphs.front()->tensors;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    if (i > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return model;
    const auto dims = interpreter->tensor_dims(static_cast<std::int32_t>(i));
    if (!dims) return model;
    std::vector<std::int32_t> shape;
    shape.reserve(dims->size());
    for (const std::int64_t d : *dims) {
      if (!std::in_range<std::int32_t>(d)) return model;
      shape.push_back(static_cast<std::int32_t>(d));
    }
    auto& tensor = *tensors[i];
    if (shape != tensor.shape) {
      HALCYTE_INFO("tflite", "shape({}) of tensor#{} is adjusted to {}", shape_text(tensor.shape), i,
                   shape_text(shape));
      tensor.shape = std::move(shape);
    }
  }
  return model;
}

const tflite::SubGraphT& TfliteSubgraph::subgraph() const {
  const auto& subgraphs = (*model_)->subgraphs;
  check_index(index_, subgraphs.size());
  return *subgraphs[index_];
}

}  // namespace halcyte
