// A 1x1 convolution of 256 to 256 channels over 4096 positions through the
// second generation's tensor-unit stages (built-in "ostraval"), laid out as a
// tensor-unit program lays it, against the contraction alone on the plain
// operands, both on the same pool in the same run.
//
// Layout: the positions over the 64 slices (64 in each), the input channels
// as 4 in-slice rows of one MAC row (summed by the head and the tail
// contraction), the output channels as the MAC rows of every slice's tensor
// register file. Stages: fetch sequencer and fetch network for both operands,
// feed buffer for the input, tensor register-file load and sequencer for the
// filter, dot-product engine (ColMajor: the output channels innermost),
// adder tree, cast compaction, commit.
//
// - TuPipelineInt8: against einsum_contract with ZeroPointProductSum on
//   X [4096, 256] and W [256, 256].
// - TuPipelineBf16: as many output channels as fit the register file (128),
//   against einsum_contract_grouped folding the same MAC-tree lanes (32
//   elements, left to right, summed as the engine sums them).
//
// Counter "vs_einsum": the contraction's time over the pipeline's (1 = as
// fast). Each benchmark first checks that the committed bytes equal the
// contraction's results narrowed as the cast narrows them.
//
// - TuOpsTwoPrograms: the int8 convolution as a `LowLevelTuOps` of two
//   programs (the first writes the filter into the register file, the second
//   reads it and commits) through the dispatch, against the same stage calls
//   made directly. Counter "stages_vs_ops": the direct calls' time over the
//   operator's; the committed bytes are checked equal first.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "executor/dispatch/dispatch.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_config/global.hpp"
#include "npu_utils/einsum.hpp"
#include "tu_model/dpe_operands.hpp"
#include "tu_model/ostraval/cast_compaction.hpp"
#include "tu_model/ostraval/commit_unit.hpp"
#include "tu_model/ostraval/dot_product_engine.hpp"
#include "tu_model/ostraval/feed_buffer.hpp"
#include "tu_model/ostraval/fetch_network.hpp"
#include "tu_model/ostraval/fetch_sequencer.hpp"
#include "tu_model/ostraval/global_adder_tree.hpp"
#include "tu_model/ostraval/register_file.hpp"
#include "tu_model/ostraval/trf_sequencer.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t POSITIONS = 4096, CHANNELS = 256;

void use_second_generation() {
  // Before the first configuration read of the process; an explicit choice
  // in the environment wins.
  setenv("NPU_GLOBAL_CONFIG_PATH", "ostraval", 0);
}

AxisTag tag(const char* text) { return AxisTag::make_label(AxisTagLabel::from_static(text)); }

// The records of one convolution, with the shapes each stage hands on.
struct Pipeline {
  std::uint64_t mac = 0, co = 0, rows = 0, per_slice = 0;
  FetchSequencer x_fetch, w_fetch;
  FetchNetwork x_network;
  FeedBuffer feed;
  LoadTensorRegisterFile load;
  TensorRegisterFileSequencer trf;
  DotProductEngine dpe;
  GlobalAdderTree gat;
  CastCompaction cast;
  CommitUnit commit;
};

FetchNetwork direct_network(const BufferShape& shape, const ElementType& type) {
  FetchNetwork n;
  n.input_shape = shape;
  n.element_type = type;
  n.broadcast_kind = BroadcastKind::Direct{};
  n.flit_size = global_config().aligned_fetch_network_width().first;
  n.feed_to_dpe = true;
  return n;
}

Pipeline make_pipeline(ElementType in_type, ElementType filter_type, ElementType acc_type, ElementType narrow_type,
                       std::uint64_t compaction) {
  const Config& config = global_config();
  Pipeline p;
  const std::uint64_t width = in_type.size_in_bytes();
  p.mac = mac_width_in_elements(in_type);
  p.co = CHANNELS / p.mac;
  p.per_slice = POSITIONS / config.num_slices;
  p.rows = std::min(CHANNELS, config.register_file_size / (CHANNELS * width));
  const TaggedShape slices{{tag("P"), config.num_slices}};

  const BufferShape x_shape{slices, TaggedShape{{tag("H"), p.per_slice}, {tag("Co"), p.co}},
                            TaggedShape{{tag("Ci"), p.mac}}, p.mac};
  p.x_fetch = new_fetch_sequencer(x_shape, in_type, std::nullopt, std::nullopt);
  p.x_network = direct_network(output_shape(p.x_fetch), in_type);
  p.feed.input_shape = output_shape(p.x_network);
  p.feed.element_type = in_type;
  p.feed.operations = {InitialOperation::Slice{0}};
  p.feed.sliding = Sliding{p.mac, {}, 1};
  p.feed.num_channels = 1;

  const BufferShape w_shape{slices, TaggedShape{{tag("M"), p.rows}, {tag("Co"), p.co}}, TaggedShape{{tag("Ci"), p.mac}},
                            p.mac};
  p.w_fetch = new_fetch_sequencer(w_shape, filter_type, std::nullopt, std::nullopt);
  p.load.load_register_file.fetch_network = direct_network(output_shape(p.w_fetch), filter_type);
  WriteToRegisterFile& write = p.load.load_register_file.write_to_rf;
  write.input_shape = output_shape(p.w_fetch);
  write.element_type = filter_type;
  write.rf_size = p.rows * CHANNELS * width;
  write.write_flits_per_period = 1;
  write.write_valid_flits_per_period = 1;
  write.flit_size = config.aligned_fetch_network_width().first;
  p.load.mac_rows = p.rows;
  p.trf.sequencer.source_shape =
      BufferShape{slices, TaggedShape{}, TaggedShape{{tag("T"), config.register_file_size / width}}, 8};
  p.trf.sequencer.element_type = filter_type;
  StridedAxes axes;
  axes.push_back({tag("H"), p.per_slice, 0});
  axes.push_back({tag("Co"), p.co, static_cast<std::int64_t>(p.mac)});
  axes.push_back({tag("F"), 1, 0});
  axes.push_back({tag("Ci"), p.mac, 1});
  p.trf.sequencer.projection = Projection::from_axes(std::move(axes));
  p.trf.mac_rows = p.rows;

  p.dpe.input_shape = output_shape(p.feed);
  p.dpe.input_element_type = in_type;
  p.dpe.filter_element_type = filter_type;
  p.dpe.head_contraction_mode = HeadContractionMode::ContractionByAdd{{1, 2}};
  p.dpe.tail_contraction_mode = TailContractionMode::ContractionByAdd{1};
  p.dpe.mac_rows = p.rows;
  p.dpe.acc_major_mode = AccMajorMode::ColMajor;

  p.gat.input_shape = output_shape(p.dpe);
  p.gat.element_type = acc_type;
  p.gat.contraction_mode = GatContractionMode::GatAdd;
  p.gat.num_contraction_axes = 0;
  p.cast.input_shape = output_buffer_shape(p.gat);
  p.cast.output_element_type = narrow_type;
  p.cast.compaction_count = compaction;

  p.commit.input_shape = output_shape(p.cast);
  p.commit.input_element_type = narrow_type;
  p.commit.axis_order = {0, 1};
  p.commit.num_in_slice_axes = 1;
  p.commit.padding_info_map = {{}, {}};
  p.commit.axis_info_map = {AxisInfo::Leaf{{tag("H"), p.per_slice}, 0}, AxisInfo::Leaf{{tag("M"), p.rows}, 1}};
  p.commit.output_tail_shape_alignment = p.rows;
  return p;
}

// Every stage in order; the committed image.
Buffer run_pipeline(const Pipeline& p, const Buffer& x_image, const Buffer& w_image) {
  const Config& config = global_config();
  const Buffer x_images[] = {x_image};
  const Tensor x_stream = calculate(p.x_fetch, x_images);
  const Tensor x_rows = calculate(p.x_network, x_stream.buffer);
  const Tensor fed = calculate(p.feed, x_rows.buffer);
  const Buffer w_images[] = {w_image};
  const Tensor w_stream = calculate(p.w_fetch, w_images);
  Buffer file = BufferMemory::allocate(config.register_file_size * config.num_slices);
  calculate(p.load, w_stream, file);
  const Tensor filter = calculate(p.trf, file);
  const Tensor products = calculate(p.dpe, fed.buffer, filter);
  const Tensor summed = calculate(p.gat, products.buffer);
  const Tensor narrowed = calculate(p.cast, summed.buffer);
  return calculate_to_tensor(p.commit, narrowed.buffer).buffer;
}

template <typename T>
std::vector<T> random_elements(std::uint64_t n, unsigned seed, T (*make)(std::mt19937&)) {
  std::mt19937 rng(seed);
  std::vector<T> v(n);
  for (T& x : v) x = make(rng);
  return v;
}

std::int8_t random_i8(std::mt19937& rng) { return static_cast<std::int8_t>(rng() & 0xFF); }
bf16 random_bf16(std::mt19937& rng) { return f32_to_bf16(std::uniform_real_distribution<float>(-1.0F, 1.0F)(rng)); }

// The SRAM images of the plain operands: X [positions, channels] as [P] [H,
// Co] [Ci]; W [outputs, channels] repeated in every slice as [P] [M, Co]
// [Ci].
template <typename T>
Buffer w_image_of(const std::vector<T>& w, std::uint64_t slices) {
  std::vector<T> image;
  image.reserve(w.size() * slices);
  for (std::uint64_t s = 0; s < slices; ++s) image.insert(image.end(), w.begin(), w.end());
  return Buffer::from_vec(std::move(image));
}

// Times `ours` and `theirs` alternately; counters <ours_name>_ms,
// <theirs_name>_ms and `ratio` (their time over ours).
struct PairNames {
  std::string ours = "pipeline";
  std::string theirs = "einsum";
  std::string ratio = "vs_einsum";
};

template <typename F, typename G>
void against_contraction(benchmark::State& state, F&& ours_run, G&& theirs_run, const PairNames& names = {}) {
  Clock::duration ours{};
  Clock::duration theirs{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(ours_run());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(theirs_run());
    const auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters[names.ours + "_ms"] = std::chrono::duration<double, std::milli>(ours).count() / n;
  state.counters[names.theirs + "_ms"] = std::chrono::duration<double, std::milli>(theirs).count() / n;
  state.counters[names.ratio] =
      std::chrono::duration<double>(theirs).count() / std::chrono::duration<double>(ours).count();
}

void TuPipelineInt8(benchmark::State& state) {
  use_second_generation();
  const std::int32_t zx = 3, zw = -5;
  const Pipeline p = make_pipeline(ElementType::new_i8(zx, 1.0), ElementType::new_i8(zw, 1.0),
                                   ElementType::new_i32(1.0), ElementType::new_i8(0, 1.0), 4);
  const std::vector<std::int8_t> x = random_elements<std::int8_t>(POSITIONS * CHANNELS, 1, random_i8);
  const std::vector<std::int8_t> w = random_elements<std::int8_t>(p.rows * CHANNELS, 2, random_i8);
  const Buffer x_image = Buffer::from_slice(std::span<const std::int8_t>(x));
  const Buffer w_image = w_image_of(w, global_config().num_slices);
  const auto xv =
      nd::ArrayView<std::int8_t>::from_data(std::span<const std::int8_t>(x), nd::Shape{POSITIONS, CHANNELS});
  const auto wv = nd::ArrayView<std::int8_t>::from_data(std::span<const std::int8_t>(w), nd::Shape{p.rows, CHANNELS});
  const auto contract = [&] {
    Einsum<std::int8_t> e(EinsumOperand<std::int8_t>(xv, {0, 2}), EinsumOperand<std::int8_t>(wv, {1, 2}), {0, 1});
    return einsum_contract(std::move(e), ZeroPointProductSum{{zx, zw}, {}}, 0);
  };
  // Committed [P] [H] [M] int8: the low byte of each sum.
  const Buffer committed = run_pipeline(p, x_image, w_image);
  const nd::Array<std::int32_t> sums = contract();
  const auto bytes = committed.as_bytes();
  if (bytes.size() != sums.len()) {
    state.SkipWithError(fmt::format("{} committed bytes for {} sums", bytes.size(), sums.len()).c_str());
    return;
  }
  for (std::uint64_t k = 0; k < sums.len(); ++k)
    if (static_cast<std::uint8_t>(bytes[k]) != static_cast<std::uint8_t>(sums.data()[k])) {
      state.SkipWithError(fmt::format("committed byte {} differs from the contraction", k).c_str());
      return;
    }
  against_contraction(
      state, [&] { return run_pipeline(p, x_image, w_image); }, contract);
}

void TuPipelineBf16(benchmark::State& state) {
  use_second_generation();
  const ElementType type = ElementKind::Bfloat16;
  const Pipeline p = make_pipeline(type, type, ElementKind::Float32, ElementKind::Bfloat16, 2);
  const std::vector<bf16> x = random_elements<bf16>(POSITIONS * CHANNELS, 3, random_bf16);
  const std::vector<bf16> w = random_elements<bf16>(p.rows * CHANNELS, 4, random_bf16);
  const Buffer x_image = Buffer::from_slice(std::span<const bf16>(x));
  const Buffer w_image = w_image_of(w, global_config().num_slices);
  const auto xv = nd::ArrayView<bf16>::from_data(std::span<const bf16>(x), nd::Shape{POSITIONS, CHANNELS});
  const auto wv = nd::ArrayView<bf16>::from_data(std::span<const bf16>(w), nd::Shape{p.rows, CHANNELS});
  const std::uint64_t lane = p.mac;
  // The engine's order: one MAC-tree call per MAC row of the channels, the
  // rows left to right, each added to the sum.
  const EinsumBlockFn<bf16> block = [lane](const nd::ArrayView<bf16>& lhs, const nd::ArrayView<bf16>& rhs) {
    const nd::Array<bf16> a = lhs.as_standard_layout();
    const nd::Array<bf16> b = rhs.as_standard_layout();
    std::vector<float> acc(1, 0.0F);
    for (std::uint64_t at = 0; at < a.len(); at += lane)
      dot_product_lane_fold<bf16>(std::span<const bf16>(a.data() + at, lane),
                                  std::span<const bf16>(b.data() + at, lane), 1, false, acc,
                                  static_cast<LaneCombine>(npu_f32_sum));
    return acc;
  };
  const auto contract = [&] {
    Einsum<bf16> e(EinsumOperand<bf16>(xv, {0, 2}), EinsumOperand<bf16>(wv, {1, 2}), {0, 1});
    return einsum_contract_grouped<bf16>(std::move(e), block, 1);
  };
  const Buffer committed = run_pipeline(p, x_image, w_image);
  const nd::Array<float> sums = contract();
  const auto values = committed.as_slice<bf16>();
  if (values.size() != sums.len()) {
    state.SkipWithError(fmt::format("{} committed values for {} sums", values.size(), sums.len()).c_str());
    return;
  }
  for (std::uint64_t k = 0; k < sums.len(); ++k)
    if (values[k].bits != f32_to_bf16(sums.data()[k]).bits) {
      state.SkipWithError(fmt::format("committed value {} differs from the contraction", k).c_str());
      return;
    }
  against_contraction(
      state, [&] { return run_pipeline(p, x_image, w_image); }, contract);
}

// The pipeline's records as two programs: the filter into the register file,
// then the input through the stages that read it.
std::vector<TensorUnit> two_programs(const Pipeline& p) {
  TensorUnit writer;
  writer.fetch_sequencer = p.w_fetch;
  writer.fetch_network = p.load.load_register_file.fetch_network;
  writer.write_to_tensor_register_file =
      WriteToTensorRegisterFile{p.load.load_register_file.write_to_rf, p.load.mac_rows};
  TensorUnit reader;
  reader.fetch_sequencer = p.x_fetch;
  reader.fetch_network = p.x_network;
  reader.operation_unit = OperationUnit{p.feed, p.trf, p.dpe};
  reader.global_adder_tree = p.gat;
  reader.cast_compaction = p.cast;
  reader.commit_unit = p.commit;
  return {writer, reader};
}

Tensor flat_bytes(const Buffer& b) {
  return Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{b.size()}}), ElementType::new_i8(0, 1.0), b);
}

void TuOpsTwoPrograms(benchmark::State& state) {
  use_second_generation();
  const Pipeline p = make_pipeline(ElementType::new_i8(3, 1.0), ElementType::new_i8(-5, 1.0), ElementType::new_i32(1.0),
                                   ElementType::new_i8(0, 1.0), 4);
  const std::vector<std::int8_t> x = random_elements<std::int8_t>(POSITIONS * CHANNELS, 5, random_i8);
  const std::vector<std::int8_t> w = random_elements<std::int8_t>(p.rows * CHANNELS, 6, random_i8);
  const Buffer x_image = Buffer::from_slice(std::span<const std::int8_t>(x));
  const Buffer w_image = w_image_of(w, global_config().num_slices);
  const Buffer want = run_pipeline(p, x_image, w_image);
  TensorMap map;
  map.inner.emplace(TensorIndex{0}, flat_bytes(w_image));
  map.inner.emplace(TensorIndex{1}, flat_bytes(x_image));
  map.inner.emplace(TensorIndex{2},
                    Tensor(TensorShape(UnlabeledShape{nd::Shape{want.size()}}), ElementType::new_i8(0, 1.0)));
  const OperatorOption op =
      OperatorOption::LowLevelTuOps{{TensorIndex{0}, TensorIndex{1}}, TensorIndex{2}, two_programs(p)};
  const TensorMapLookup lookup(map);
  const Buffer first = calculate_operator_option(op, lookup);
  if (!std::ranges::equal(first.as_bytes(), want.as_bytes())) {
    state.SkipWithError("the programs commit other bytes than the stages called directly");
    return;
  }
  against_contraction(
      state, [&] { return calculate_operator_option(op, lookup); }, [&] { return run_pipeline(p, x_image, w_image); },
      PairNames{"ops", "stages", "stages_vs_ops"});
}

BENCHMARK(TuPipelineInt8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TuPipelineBf16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TuOpsTwoPrograms)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halcyte
