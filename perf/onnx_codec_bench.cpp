// Decoding and re-encoding an ONNX model of about 100 MiB, nearly all of it
// initializer bytes (100 tensors of 1 MiB raw data, 400 nodes), against
// memcpy of the model's bytes. Every rate counts the encoded model's bytes.
//
// - Memcpy: into a destination written before (its pages mapped).
// - MemcpyFresh: malloc + memcpy + free: the floor of a routine that copies
//   the bytes into new memory once.
// - Decode: bytes -> ModelProto (the raw data copied once into the record).
// - Encode: ModelProto -> bytes (sized first, written once).
// - DecodeEncode: both, the round trip of shape inference's system side;
//   the goal is at least 0.25 x Memcpy.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baselines.hpp"
#include "npu_ir/onnx/messages.hpp"

namespace halcyte {
namespace {

constexpr int TENSORS = 100;
constexpr std::size_t TENSOR_BYTES = 1u << 20;

ValueInfoProto declared(const std::string& name) {
  ValueInfoProto info;
  info.name = name;
  auto& tensor = info.type.emplace().value.emplace(std::in_place_index<TypeProto::TENSOR_TYPE>);
  std::get<TypeProto::TENSOR_TYPE>(tensor).elem_type = 1;
  auto& shape = std::get<TypeProto::TENSOR_TYPE>(tensor).shape.emplace();
  shape.dim = {TensorShapeProto::Dimension::dim_param("N"), TensorShapeProto::Dimension::dim_value(512)};
  return info;
}

const EncodedBytes& model_bytes() {
  static const EncodedBytes bytes = [] {
    ModelProto model;
    model.ir_version = 8;
    model.opset_import.emplace_back().version = 17;
    GraphProto& g = model.graph.emplace();
    g.name = "bench";
    g.input.push_back(declared("x0"));
    for (int i = 0; i < TENSORS; ++i) {
      const std::string n = std::to_string(i);
      TensorProto& t = g.initializer.emplace_back();
      t.name = "w" + n;
      t.data_type = 1;
      t.dims = {512, static_cast<std::int64_t>(TENSOR_BYTES / 4 / 512)};
      auto& raw = t.raw_data.mutable_value();
      raw.resize(TENSOR_BYTES);
      for (std::size_t b = 0; b < TENSOR_BYTES; ++b) raw[b] = static_cast<std::uint8_t>(b * 31 + i);
      for (const char* op : {"MatMul", "Add", "Relu", "Identity"}) {
        NodeProto& node = g.node.emplace_back();
        node.op_type = op;
        node.name = std::string(op) + n;
        node.input = {"x" + n, "w" + n};
        node.output = {"x" + std::to_string(i + 1)};
      }
      g.value_info.push_back(declared("x" + std::to_string(i + 1)));
    }
    g.output.push_back(declared("x" + std::to_string(TENSORS)));
    return model.encode();
  }();
  return bytes;
}

void Memcpy(benchmark::State& state) {
  const auto& src = model_bytes();
  std::vector<std::uint8_t> dst(src.size(), 1);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  perf::set_bytes(state, src.size());
}

void MemcpyFresh(benchmark::State& state) {
  const auto& src = model_bytes();
  for (auto _ : state) {
    void* d = std::malloc(src.size());
    std::memcpy(d, src.data(), src.size());
    benchmark::DoNotOptimize(d);
    benchmark::ClobberMemory();
    std::free(d);
  }
  perf::set_bytes(state, src.size());
}

void Decode(benchmark::State& state) {
  const auto& src = model_bytes();
  for (auto _ : state) {
    const ModelProto model = ModelProto::decode(src);
    benchmark::DoNotOptimize(&model);
  }
  perf::set_bytes(state, src.size());
}

void Encode(benchmark::State& state) {
  const auto& src = model_bytes();
  const ModelProto model = ModelProto::decode(src);
  for (auto _ : state) {
    const auto bytes = model.encode();
    benchmark::DoNotOptimize(bytes.data());
  }
  perf::set_bytes(state, src.size());
}

void DecodeEncode(benchmark::State& state) {
  const auto& src = model_bytes();
  for (auto _ : state) {
    const auto bytes = ModelProto::decode(src).encode();
    benchmark::DoNotOptimize(bytes.data());
  }
  perf::set_bytes(state, src.size());
}

BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeEncode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halcyte
