// Decoding IR payloads.
//
// - Crc32: the baseline, zlib's crc32 over the 64 MiB payload; the checksum
//   pass every decode makes anyway.
// - CopyBlocks: one plain copy of each tensor's bytes, for reference.
// - DecodeTensors: a container whose payload is a tensor map of sixteen
//   4 MiB tensors, decoded and checked (the CRC pass plus one copy per
//   tensor). Goal: at least half the baseline's bytes per second.
// - DecodeSmallRecords/N: N small primitive operators in one list; reports
//   records per second at 10k and 100k to show that the cost stays linear.

#include <benchmark/benchmark.h>

#include <vector>

#include "npu_ir/container.hpp"
#include "npu_ir/primitive_operator.hpp"
#include "npu_ir/wire_common.hpp"

namespace halcyte {
namespace {

constexpr std::size_t BULK_BYTES = std::size_t{64} << 20;
constexpr std::size_t TENSORS = 16;
constexpr std::size_t TENSOR_BYTES = BULK_BYTES / TENSORS;

struct BulkContainer {
  std::vector<std::uint8_t> container;
  // Where each tensor's bytes start in the payload.
  std::vector<std::size_t> data_offsets;
};

const BulkContainer& bulk_container() {
  static const BulkContainer bulk = [] {
    BulkContainer out;
    TensorMap map;
    const TensorShape shape = UnlabeledShape{{TENSOR_BYTES / 4}};
    const std::size_t head =
        8 + encode_payload(shape).size() + encode_payload(ElementType(ElementKind::Float32)).size();
    std::size_t offset = 8;  // the entry count
    for (std::size_t t = 0; t < TENSORS; ++t) {
      std::vector<std::uint8_t> bytes(TENSOR_BYTES);
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + t);
      Tensor tensor(shape, ElementKind::Float32);
      tensor.buffer = Buffer::from_vec(std::move(bytes));
      tensor.name = "weights";
      tensor.source = TensorSource{TensorSource::None{}};
      map.inner.emplace(TensorIndex{t}, std::move(tensor));
      out.data_offsets.push_back(offset + head + 8);
      offset += encode_payload(map.inner.at(TensorIndex{t})).size() + 8;
    }
    out.container = make_container("enf", encode_payload(map));
    return out;
  }();
  return bulk;
}

void Crc32(benchmark::State& state) {
  const auto header = parse_binary_header(bulk_container().container);
  for (auto _ : state) benchmark::DoNotOptimize(payload_crc32(header.payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * header.payload.size()));
}
BENCHMARK(Crc32)->Unit(benchmark::kMillisecond);

// One fresh copy of every tensor: the least a decode that owns its data does.
void CopyBlocks(benchmark::State& state) {
  const auto& bulk = bulk_container();
  const auto header = parse_binary_header(bulk.container);
  for (std::size_t t = 0; t < TENSORS; ++t)
    if (header.payload[bulk.data_offsets[t]] != t) state.SkipWithError("tensor bytes not where expected");
  for (auto _ : state) {
    std::vector<std::vector<std::uint8_t>> copies;
    for (std::size_t offset : bulk.data_offsets) {
      const auto* from = header.payload.data() + offset;
      copies.emplace_back(from, from + TENSOR_BYTES);
    }
    benchmark::DoNotOptimize(copies.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * header.payload.size()));
}
BENCHMARK(CopyBlocks)->Unit(benchmark::kMillisecond);

void DecodeTensors(benchmark::State& state) {
  const auto header = parse_binary_header(bulk_container().container);
  for (auto _ : state) {
    auto tensors = decode_checked_payload<TensorMap>(header);
    benchmark::DoNotOptimize(tensors.inner.size());
    if (tensors.size() != TENSORS) state.SkipWithError("wrong tensor count");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * header.payload.size()));
}
BENCHMARK(DecodeTensors)->Unit(benchmark::kMillisecond);

void DecodeSmallRecords(benchmark::State& state) {
  std::vector<PrimitiveOperator> ops;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    switch (i % 4) {
      case 0: ops.emplace_back(PrimitiveOperator::Slice{1, -i, std::nullopt}); break;
      case 1: ops.emplace_back(PrimitiveOperator::Tile{2, static_cast<std::uint64_t>(i)}); break;
      case 2: ops.emplace_back(PrimitiveOperator::Permute{{1, 0, 2}}); break;
      default: ops.emplace_back(PrimitiveOperator::Exp{}); break;
    }
  }
  const auto container = make_container("gir", encode_payload(ops));
  const auto header = parse_binary_header(container);
  for (auto _ : state) {
    auto decoded = decode_checked_payload<std::vector<PrimitiveOperator>>(header);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(DecodeSmallRecords)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halcyte
