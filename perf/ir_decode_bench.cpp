// Decoding IR payloads.
//
// - Crc32: the baseline, zlib's crc32 over the 64 MiB payload; the checksum
//   pass every decode makes anyway.
// - CopyBlocks: one plain copy of each block, for reference.
// - DecodeBulkBytes: a container whose payload holds 64 MiB in sixteen byte
//   blocks, decoded and checked (the CRC pass plus one copy per block).
//   Goal: at least half the baseline's bytes per second.
// - DecodeSmallRecords/N: N small primitive operators in one list; reports
//   records per second at 10k and 100k to show that the cost stays linear.

#include <benchmark/benchmark.h>

#include <vector>

#include "npu_ir/container.hpp"
#include "npu_ir/primitive_operator.hpp"

namespace halcyte {
namespace {

constexpr std::size_t BULK_BYTES = std::size_t{64} << 20;
constexpr std::size_t BLOCKS = 16;

const std::vector<std::uint8_t>& bulk_container() {
  static const std::vector<std::uint8_t> container = [] {
    std::vector<SharedBytes> blocks;
    for (std::size_t b = 0; b < BLOCKS; ++b) {
      std::vector<std::uint8_t> bytes(BULK_BYTES / BLOCKS);
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + b);
      blocks.emplace_back(std::move(bytes));
    }
    return make_container("enf", encode_payload(blocks));
  }();
  return container;
}

void Crc32(benchmark::State& state) {
  const auto header = parse_binary_header(bulk_container());
  for (auto _ : state) benchmark::DoNotOptimize(payload_crc32(header.payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * header.payload.size()));
}
BENCHMARK(Crc32)->Unit(benchmark::kMillisecond);

// One fresh copy of every block: the least a decode that owns its data does.
void CopyBlocks(benchmark::State& state) {
  const auto header = parse_binary_header(bulk_container());
  const std::size_t block = BULK_BYTES / BLOCKS;
  for (auto _ : state) {
    std::vector<std::vector<std::uint8_t>> copies;
    for (std::size_t b = 0; b < BLOCKS; ++b) {
      const auto* from = header.payload.data() + 8 + b * (block + 8) + 8;
      copies.emplace_back(from, from + block);
    }
    benchmark::DoNotOptimize(copies.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * header.payload.size()));
}
BENCHMARK(CopyBlocks)->Unit(benchmark::kMillisecond);

void DecodeBulkBytes(benchmark::State& state) {
  const auto header = parse_binary_header(bulk_container());
  for (auto _ : state) {
    auto blocks = decode_checked_payload<std::vector<SharedBytes>>(header);
    benchmark::DoNotOptimize(blocks.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * header.payload.size()));
}
BENCHMARK(DecodeBulkBytes)->Unit(benchmark::kMillisecond);

void DecodeSmallRecords(benchmark::State& state) {
  std::vector<PrimitiveOperator> ops;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    switch (i % 4) {
      case 0:
        ops.emplace_back(PrimitiveOperator::Slice{1, -i, std::nullopt});
        break;
      case 1:
        ops.emplace_back(PrimitiveOperator::Tile{2, static_cast<std::uint64_t>(i)});
        break;
      case 2:
        ops.emplace_back(PrimitiveOperator::Permute{{1, 0, 2}});
        break;
      default:
        ops.emplace_back(PrimitiveOperator::Exp{});
        break;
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
