// Loading TFLite models written in code through the schema's object API,
// and the shape adjustment driven by a fake interpreter.

#include "npu_ir/tflite/loader.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "fixtures.hpp"
#include "npu_ir/onnx/messages.hpp"
#include "npu_ir/tflite/schema.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

using Dims = std::optional<std::vector<std::int64_t>>;
using test::pack;
using test::rich_tflite_model;
using test::subgraph;
using test::tflite_model_of;

class FakeInterpreter final : public TfliteInterpreter {
 public:
  explicit FakeInterpreter(std::vector<Dims> dims) : dims_(std::move(dims)) {}
  Dims tensor_dims(std::int32_t index) const override {
    return static_cast<std::size_t>(index) < dims_.size() ? dims_[static_cast<std::size_t>(index)] : std::nullopt;
  }

 private:
  std::vector<Dims> dims_;
};

// Answers with fixed dimensions, or builds nothing; remembers what it saw.
class FakeBuilder final : public TfliteInterpreterBuilder {
 public:
  explicit FakeBuilder(std::optional<std::vector<Dims>> dims) : dims_(std::move(dims)) {}
  std::unique_ptr<TfliteInterpreter> build(std::span<const std::uint8_t> model) const override {
    ++builds;
    seen.assign(model.begin(), model.end());
    return dims_ ? std::make_unique<FakeInterpreter>(*dims_) : nullptr;
  }
  mutable int builds = 0;
  mutable std::vector<std::uint8_t> seen;

 private:
  std::optional<std::vector<Dims>> dims_;
};

// The INFO lines logged while it lives.
class CapturedLog {
 public:
  CapturedLog()
      : previous_(tracing::set_sink([this](tracing::Level, std::string_view line) { lines.emplace_back(line); })) {
    tracing::set_default_level(tracing::Level::Info);
  }
  ~CapturedLog() {
    tracing::set_default_level(tracing::Level::Error);
    tracing::set_sink(std::move(previous_));
  }
  std::vector<std::string> lines;

 private:
  tracing::Sink previous_;
};

std::vector<std::vector<std::int32_t>> shapes_of(const TfliteModel& model) {
  std::vector<std::vector<std::int32_t>> out;
  for (const auto& t : model->subgraphs[0]->tensors) out.push_back(t->shape);
  return out;
}

TEST(TfliteLoad, KeepsEveryField) {
  const tflite::ModelT original = rich_tflite_model();
  const FakeBuilder builder(std::vector<Dims>{});
  const TfliteModel loaded = load_tflite_model(pack(original), builder);
  EXPECT_TRUE(*loaded == original);
  // The interpreter is handed a faithful repack.
  ASSERT_EQ(builder.builds, 1);
  flatbuffers::Verifier verifier(builder.seen.data(), builder.seen.size());
  ASSERT_TRUE(tflite::VerifyModelBuffer(verifier));
  EXPECT_TRUE(*std::unique_ptr<tflite::ModelT>(tflite::GetModel(builder.seen.data())->UnPack()) == original);
}

TEST(TfliteLoad, RefusesOtherBytes) {
  const std::vector<std::uint8_t> valid = pack(tflite_model_of({{1}}));
  ModelProto onnx;
  onnx.ir_version = 8;
  onnx.producer_name = "not tflite";
  const EncodedBytes onnx_bytes = onnx.encode();
  const struct {
    std::string label;
    std::vector<std::uint8_t> bytes;
  } rows[] = {
      {"empty", {}},
      {"ten zero bytes", std::vector<std::uint8_t>(10, 0)},
      {"an ONNX model", {onnx_bytes.begin(), onnx_bytes.end()}},
      {"another file identifier", pack(tflite_model_of({{1}}), "TFL2")},
      {"truncated", std::vector<std::uint8_t>(valid.begin(), valid.end() - 8)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_ERROR_CHAIN(load_tflite_model(row.bytes), "failed to load tflite model from buffer");
  }
}

TEST(TfliteLoad, RefusesPartsSharedManyTimes) {
  // One tensor with a 64 Ki-entry shape, listed 64 times: a 260 KiB file
  // that would unpack into 16 MiB of shapes.
  flatbuffers::FlatBufferBuilder fbb;
  const auto shape = fbb.CreateVector(std::vector<std::int32_t>(1 << 16, 1));
  const auto t = tflite::CreateTensor(fbb, shape);
  const auto tensors = fbb.CreateVector(std::vector<flatbuffers::Offset<tflite::Tensor>>(64, t));
  const auto sg = tflite::CreateSubGraph(fbb, tensors);
  tflite::FinishModelBuffer(fbb, tflite::CreateModel(fbb, 3, 0, fbb.CreateVector(&sg, 1)));
  flatbuffers::Verifier verifier(fbb.GetBufferPointer(), fbb.GetSize());
  ASSERT_TRUE(tflite::VerifyModelBuffer(verifier));
  EXPECT_ERROR_CHAIN(load_tflite_model({fbb.GetBufferPointer(), fbb.GetSize()}),
                     "failed to load tflite model from buffer");
}

// A model of one tensor whose quantization and sparsity `parts` writes, built
// with the FlatBuffers builder: the object API cannot write a union tag
// without its value.
using TensorParts =
    std::function<std::pair<flatbuffers::Offset<tflite::QuantizationParameters>,
                            flatbuffers::Offset<tflite::SparsityParameters>>(flatbuffers::FlatBufferBuilder&)>;

std::vector<std::uint8_t> one_tensor_model(const TensorParts& parts) {
  flatbuffers::FlatBufferBuilder fbb;
  const auto [quantization, sparsity] = parts(fbb);
  const auto shape = fbb.CreateVector(std::vector<std::int32_t>{2});
  const auto t = tflite::CreateTensor(fbb, shape, tflite::TensorType::INT8, 0, 0, quantization, false, sparsity);
  const auto sg = tflite::CreateSubGraph(fbb, fbb.CreateVector(&t, 1));
  tflite::FinishModelBuffer(fbb, tflite::CreateModel(fbb, 3, 0, fbb.CreateVector(&sg, 1)));
  std::vector<std::uint8_t> bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  EXPECT_TRUE(tflite::VerifyModelBuffer(verifier));
  return bytes;
}

// Quantization details with the given tag and, when `with_value`, a value.
TensorParts details(tflite::QuantizationDetails tag, bool with_value) {
  return [=](flatbuffers::FlatBufferBuilder& fbb) {
    flatbuffers::Offset<void> value = 0;
    if (with_value)
      value = tflite::CreateCustomQuantization(fbb, fbb.CreateVector(std::vector<std::uint8_t>{7})).Union();
    tflite::QuantizationParametersBuilder q(fbb);
    q.add_details_type(tag);
    q.add_details(value);
    return std::pair(q.Finish(), flatbuffers::Offset<tflite::SparsityParameters>());
  };
}

// A sparsity of two dimensions, the second with segments and indices of the
// given tags; each has its value only when `with_values`.
TensorParts sparsity(tflite::SparseIndexVector segments, tflite::SparseIndexVector indices, bool with_values) {
  return [=](flatbuffers::FlatBufferBuilder& fbb) {
    const auto values = [&](tflite::SparseIndexVector tag) -> flatbuffers::Offset<void> {
      if (!with_values || tag == tflite::SparseIndexVector::NONE) return 0;
      return tflite::CreateInt32Vector(fbb, fbb.CreateVector(std::vector<std::int32_t>{0, 1})).Union();
    };
    const auto dense = tflite::CreateDimensionMetadata(fbb, tflite::DimensionType::DENSE, 2);
    const auto sparse = tflite::CreateDimensionMetadata(fbb, tflite::DimensionType::SPARSE_CSR, 2, segments,
                                                        values(segments), indices, values(indices));
    const std::vector dims{dense, sparse};
    return std::pair(flatbuffers::Offset<tflite::QuantizationParameters>(),
                     tflite::CreateSparsityParameters(fbb, 0, 0, fbb.CreateVector(dims)));
  };
}

TEST(TfliteLoad, RefusesAUnionTagWithoutValue) {
  using tflite::SparseIndexVector;
  const std::string refused = "failed to load tflite model from buffer: ";
  const struct {
    std::string label;
    TensorParts parts;
    std::string error;
  } rows[] = {
      {"sparsity indices", sparsity(SparseIndexVector::NONE, SparseIndexVector::Int32Vector, false),
       "the array_indices of dimension 1 of the sparsity of tensor 0 of subgraph 0 name Int32Vector but hold no "
       "value"},
      {"sparsity segments", sparsity(SparseIndexVector::Uint16Vector, SparseIndexVector::NONE, false),
       "the array_segments of dimension 1 of the sparsity of tensor 0 of subgraph 0 name Uint16Vector but hold no "
       "value"},
      {"a sparsity tag this schema does not know", sparsity(SparseIndexVector{9}, SparseIndexVector::NONE, false),
       "the array_segments of dimension 1 of the sparsity of tensor 0 of subgraph 0 name tag 9 but hold no value"},
      {"quantization details", details(tflite::QuantizationDetails::CustomQuantization, false),
       "the quantization details of tensor 0 of subgraph 0 name CustomQuantization but hold no value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_ERROR_CHAIN(load_tflite_model(one_tensor_model(row.parts)), refused + row.error);
  }
}

TEST(TfliteLoad, UnionsWithTheirValuesLoad) {
  using tflite::SparseIndexVector;
  const TfliteModel sparse = load_tflite_model(
      one_tensor_model(sparsity(SparseIndexVector::Int32Vector, SparseIndexVector::Int32Vector, true)));
  const auto& dim = *sparse->subgraphs[0]->tensors[0]->sparsity->dim_metadata[1];
  ASSERT_NE(dim.array_indices.AsInt32Vector(), nullptr);
  EXPECT_EQ(dim.array_indices.AsInt32Vector()->values, (std::vector<std::int32_t>{0, 1}));

  // A tag this schema does not know, with a value: the union holds nothing,
  // and the model copies and packs.
  const TfliteModel unknown = load_tflite_model(one_tensor_model(details(tflite::QuantizationDetails{5}, true)));
  EXPECT_EQ(unknown->subgraphs[0]->tensors[0]->quantization->details.type, tflite::QuantizationDetails::NONE);
  const TfliteModel copy = unknown;
  EXPECT_FALSE(test::pack(*copy).empty());
}

// A tensor quantized with `zero_points`, written as the builder writes an
// 8-byte vector, or placed where only its 4-byte length is aligned: the
// verifier checks a vector's length, not its elements.
std::vector<std::uint8_t> zero_point_model(const std::vector<std::int64_t>& zero_points, bool misaligned) {
  for (const std::size_t pad : {0, 4}) {
    const std::vector<std::uint8_t> bytes = one_tensor_model([&](flatbuffers::FlatBufferBuilder& fbb) {
      flatbuffers::Offset<flatbuffers::Vector<std::int64_t>> values;
      if (misaligned) {
        // The finished buffer's size then is a multiple of 8, so a place is
        // aligned counted from its start as it is from its end.
        fbb.TrackMinAlign(sizeof(std::int64_t));
        fbb.Pad(pad);
        fbb.StartVector(zero_points.size(), sizeof(std::int32_t));
        fbb.PushBytes(reinterpret_cast<const std::uint8_t*>(zero_points.data()), zero_points.size() * 8);
        values = flatbuffers::Offset<flatbuffers::Vector<std::int64_t>>(fbb.EndVector(zero_points.size()));
      } else {
        values = fbb.CreateVector(zero_points);
      }
      const auto scales = fbb.CreateVector(std::vector<float>(zero_points.size(), 0.5f));
      return std::pair(tflite::CreateQuantizationParameters(fbb, 0, 0, scales, values),
                       flatbuffers::Offset<tflite::SparsityParameters>());
    });
    const auto* stored = tflite::GetModel(bytes.data())->subgraphs()->Get(0)->tensors()->Get(0)->quantization();
    const auto at = static_cast<std::size_t>(stored->zero_point()->Data() - bytes.data());
    if ((at % 8 != 0) == misaligned) return bytes;
  }
  ADD_FAILURE() << "the builder placed no vector as asked";
  return {};
}

TEST(TfliteLoad, RefusesAVectorNotAlignedToItsElements) {
  // Read in place, a misaligned 8-byte element is a load the hardware or the
  // sanitizer may refuse.
  const std::vector<std::uint8_t> misaligned = zero_point_model({1, -3}, true);
  const auto* stored = tflite::GetModel(misaligned.data())->subgraphs()->Get(0)->tensors()->Get(0)->quantization();
  const auto at = static_cast<std::size_t>(stored->zero_point()->Data() - misaligned.data());
  EXPECT_ERROR_CHAIN(load_tflite_model(misaligned),
                     fmt::format("failed to load tflite model from buffer: the vector at byte {} holds 8-byte "
                                 "elements but is not aligned to 8 bytes",
                                 at));

  // The builder's own placement loads, also from a buffer that starts at an
  // odd address.
  const std::vector<std::uint8_t> aligned = zero_point_model({1, -3}, false);
  EXPECT_EQ(load_tflite_model(aligned)->subgraphs[0]->tensors[0]->quantization->zero_point,
            (std::vector<std::int64_t>{1, -3}));
  std::vector<std::uint8_t> shifted(aligned.size() + 1);
  std::copy(aligned.begin(), aligned.end(), shifted.begin() + 1);
  EXPECT_EQ(load_tflite_model(std::span(shifted).subspan(1))->subgraphs[0]->tensors[0]->quantization->zero_point,
            (std::vector<std::int64_t>{1, -3}));
}

TEST(TfliteAdjust, ShapesFromTheInterpreter) {
  const std::vector<std::int64_t> image = {1, 224, 224, 3};
  const std::string adjusted0 = " INFO [tflite] shape([]) of tensor#0 is adjusted to [1, 224, 224, 3]";
  const struct {
    std::string label;
    int subgraphs;
    std::optional<std::vector<Dims>> interpreter;  // none: it cannot be built
    std::vector<std::vector<std::int32_t>> shapes;
    std::vector<std::string> log;
  } rows[] = {
      {"an empty shape gets the interpreter's",
       1,
       std::vector<Dims>{image, std::vector<std::int64_t>{4}},
       {{1, 224, 224, 3}, {4}},
       {adjusted0}},
      {"an empty shape the interpreter agrees with stays, a declared one changes",
       1,
       std::vector<Dims>{std::vector<std::int64_t>{}, std::vector<std::int64_t>{5}},
       {{}, {5}},
       {" INFO [tflite] shape([4]) of tensor#1 is adjusted to [5]"}},
      {"no information on tensor 1 stops there",
       1,
       std::vector<Dims>{image, std::nullopt, std::vector<std::int64_t>{}},
       {{1, 224, 224, 3}, {4}},
       {adjusted0}},
      {"a dimension beyond 32 bits stops there",
       1,
       std::vector<Dims>{image, std::vector<std::int64_t>{1LL << 31}, std::vector<std::int64_t>{}},
       {{1, 224, 224, 3}, {4}},
       {adjusted0}},
      {"no interpreter", 1, std::nullopt, {{}, {4}}, {}},
      {"two subgraphs", 2, std::vector<Dims>{image, image}, {{}, {4}}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    tflite::ModelT m = tflite_model_of({{}, {4}});
    if (row.subgraphs == 2) m.subgraphs.push_back(subgraph("second", {{7}}));
    const FakeBuilder builder(row.interpreter);
    CapturedLog log;
    const TfliteModel loaded = load_tflite_model(pack(m), builder);
    EXPECT_EQ(shapes_of(loaded), row.shapes);
    EXPECT_EQ(log.lines, row.log);
    EXPECT_EQ(builder.builds, row.subgraphs == 1 ? 1 : 0);
  }
}

TEST(TfliteAdjust, OnlyShapesChange) {
  tflite::ModelT m = rich_tflite_model();
  const FakeBuilder builder(std::vector<Dims>{std::vector<std::int64_t>{1, 2}});
  const TfliteModel adjusted = adjust_tflite_tensor_shapes(TfliteModel(std::make_unique<tflite::ModelT>(m)), builder);
  m.subgraphs[0]->tensors[0]->shape = {1, 2};
  EXPECT_TRUE(*adjusted == m);
}

TEST(TfliteAdjust, WithoutAnInterpreterShapesStayAsDeclared) {
  CapturedLog log;
  const TfliteModel loaded = load_tflite_model(pack(tflite_model_of({{}, {4}})));
  EXPECT_EQ(shapes_of(loaded), (std::vector<std::vector<std::int32_t>>{{}, {4}}));
  EXPECT_TRUE(log.lines.empty());
}

TEST(TfliteModel, CopiesAreDeepAndSubgraphsIndexed) {
  const TfliteModel loaded = load_tflite_model(pack(tflite_model_of({{3}})));
  TfliteModel copy = loaded;
  copy->subgraphs[0]->tensors[0]->shape = {9};
  EXPECT_EQ(shapes_of(loaded), (std::vector<std::vector<std::int32_t>>{{3}}));

  EXPECT_EQ(TfliteSubgraph(loaded, 0).subgraph().name, "main");
  EXPECT_EQ(TfliteSubgraph(loaded, 0).subgraph().inputs, std::vector<std::int32_t>{0});
  EXPECT_PANIC(TfliteSubgraph(loaded, 1).subgraph(), "index out of bounds: the len is 1 but the index is 1");
}

}  // namespace
}  // namespace halcyte
