#include "fixtures.hpp"

namespace halcyte::test {

std::vector<std::uint8_t> pack(const tflite::ModelT& model, const char* identifier) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(tflite::Model::Pack(fbb, &model), identifier == nullptr ? tflite::ModelIdentifier() : identifier);
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

namespace {

std::unique_ptr<tflite::TensorT> tensor(std::string name, std::vector<std::int32_t> shape) {
  auto t = std::make_unique<tflite::TensorT>();
  t->name = std::move(name);
  t->shape = std::move(shape);
  t->type = tflite::TensorType::INT8;
  return t;
}

}  // namespace

std::unique_ptr<tflite::SubGraphT> subgraph(std::string name, std::vector<std::vector<std::int32_t>> shapes) {
  auto sg = std::make_unique<tflite::SubGraphT>();
  sg->name = std::move(name);
  for (std::size_t i = 0; i < shapes.size(); ++i) sg->tensors.push_back(tensor("t" + std::to_string(i), shapes[i]));
  sg->inputs = {0};
  sg->outputs = {static_cast<std::int32_t>(shapes.size()) - 1};
  return sg;
}

tflite::ModelT tflite_model_of(std::vector<std::vector<std::int32_t>> shapes) {
  tflite::ModelT m;
  m.version = 3;
  m.buffers.push_back(std::make_unique<tflite::BufferT>());
  m.subgraphs.push_back(subgraph("main", std::move(shapes)));
  return m;
}

tflite::ModelT rich_tflite_model() {
  tflite::ModelT m = tflite_model_of({{1, 224, 224, 3}, {}, {1, 1000}});
  m.description = "every field";
  auto code = std::make_unique<tflite::OperatorCodeT>();
  code->deprecated_builtin_code = 3;
  code->custom_code = "Custom";
  code->version = 2;
  code->builtin_code = 150;
  m.operator_codes.push_back(std::move(code));

  auto data = std::make_unique<tflite::BufferT>();
  data->data = {1, 2, 3, 4};
  m.buffers.push_back(std::move(data));
  auto external = std::make_unique<tflite::BufferT>();
  external->offset = 4096;
  external->size = 16;
  m.buffers.push_back(std::move(external));
  m.metadata_buffer = {1};
  auto meta = std::make_unique<tflite::MetadataT>();
  meta->name = "min_runtime_version";
  meta->buffer = 1;
  m.metadata.push_back(std::move(meta));

  auto& sg = *m.subgraphs[0];
  auto& t = *sg.tensors[0];
  t.buffer = 1;
  t.is_variable = true;
  t.has_rank = true;
  t.shape_signature = {-1, 224, 224, 3};
  t.quantization = std::make_unique<tflite::QuantizationParametersT>();
  t.quantization->min = {-1};
  t.quantization->max = {1};
  t.quantization->scale = {0.5f, 0.25f};
  t.quantization->zero_point = {0, -3};
  t.quantization->quantized_dimension = 3;
  tflite::CustomQuantizationT custom;
  custom.custom = {9, 8};
  t.quantization->details.Set(std::move(custom));
  t.sparsity = std::make_unique<tflite::SparsityParametersT>();
  t.sparsity->traversal_order = {0, 1};
  t.sparsity->block_map = {1};
  auto dim = std::make_unique<tflite::DimensionMetadataT>();
  dim->format = tflite::DimensionType::SPARSE_CSR;
  dim->dense_size = 4;
  tflite::Uint8VectorT segments;
  segments.values = {0, 2};
  dim->array_segments.Set(std::move(segments));
  tflite::Int32VectorT indices;
  indices.values = {1, 3};
  dim->array_indices.Set(std::move(indices));
  t.sparsity->dim_metadata.push_back(std::move(dim));
  auto variant = std::make_unique<tflite::VariantSubTypeT>();
  variant->shape = {2};
  variant->type = tflite::TensorType::FLOAT32;
  variant->has_rank = true;
  t.variant_tensors.push_back(std::move(variant));

  auto op = std::make_unique<tflite::OperatorT>();
  op->opcode_index = 0;
  op->inputs = {0, -1};
  op->outputs = {1};
  op->builtin_options_type = 1;
  op->custom_options = {0xaa, 0xbb};
  op->mutating_variable_inputs = {true, false};
  op->intermediates = {2};
  op->large_custom_options_offset = 8;
  op->large_custom_options_size = 2;
  sg.operators.push_back(std::move(op));

  auto signature = std::make_unique<tflite::SignatureDefT>();
  signature->signature_key = "serving_default";
  auto input = std::make_unique<tflite::TensorMapT>();
  input->name = "image";
  input->tensor_index = 0;
  signature->inputs.push_back(std::move(input));
  auto output = std::make_unique<tflite::TensorMapT>();
  output->name = "logits";
  output->tensor_index = 2;
  signature->outputs.push_back(std::move(output));
  m.signature_defs.push_back(std::move(signature));
  return m;
}

}  // namespace halcyte::test
