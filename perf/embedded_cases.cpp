/*
 * Builds ONNX models together with their input bytes and wraps each as a single OnnxRuntime
 * operator over a tensor map. A builder fills in the model and the inputs first, because lay_out
 * reads both to number the tensors and create the operator. The public functions each hold their
 * case in a static local, so it is built on the first call and later calls return the same object.
 */
#include "embedded_cases.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <random>
#include <span>

namespace halcyte::perf {

namespace {

TensorIndex ti(std::uint64_t v) { return TensorIndex{v}; }
TensorShape plain(std::vector<std::uint64_t> sizes) { return TensorShape(UnlabeledShape{nd::Shape(sizes)}); }

// The sizes count elements of the given type while the buffer holds raw bytes, so the two agree
// directly only for byte tensors such as the model.
Tensor bytes_tensor(const std::string& bytes, std::vector<std::uint64_t> sizes, const ElementType& type) {
  return Tensor::with_buffer(
      plain(std::move(sizes)), type,
      Buffer::from_slice<std::uint8_t>(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// The operator over tensor 1 (the model), inputs 2.. and outputs after
// them; a dynamic output where `dynamic_rank` is set.
void lay_out(EmbeddedCase& c, const std::vector<std::uint64_t>& output_sizes, std::optional<std::uint64_t> dynamic_rank,
             const ElementType& output_type) {
  c.map.inner.emplace(ti(1), bytes_tensor(c.model, {c.model.size()}, ElementKind::RawUint8));
  std::vector<TensorIndex> inputs;
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    const OrtInput& in = c.inputs[i];
    std::vector<std::uint64_t> sizes(in.dims.begin(), in.dims.end());
    c.map.inner.emplace(ti(2 + i), bytes_tensor(in.bytes, sizes, ElementKind::Float32));
    inputs.push_back(ti(2 + i));
  }
  // The output takes the index after the last input: with two inputs they are 2 and 3, and the
  // output is 4.
  const TensorIndex out = ti(2 + c.inputs.size());
  // With dynamic_rank set only the rank is recorded and output_sizes is ignored.
  c.map.inner.emplace(
      out, dynamic_rank ? Tensor(TensorShape(DynamicShape(DynamicShape::Undetermined{*dynamic_rank})), output_type)
                        : Tensor(plain(output_sizes), output_type));
  c.op = OperatorOption::OnnxRuntime{inputs, {out}, ti(1), "embedded", {}};
}

}  // namespace

const EmbeddedCase& embedded_add() {
  static const EmbeddedCase c = [] {
    EmbeddedCase made;
    made.model =
        onnx_model(model_text("agraph (float[1024] X, float[1024] Y) => (float[1024] Z) { Z = Add(X, Y) }"), {});
    std::vector<float> x(1024), y(1024);
    // Z[i] is 3 - i / 2, exact in float: at i = 1023, 511.5 + -1020 gives -508.5.
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = static_cast<float>(i) * 0.5f;
      y[i] = 3.0f - static_cast<float>(i);
    }
    made.inputs = {f32_input("X", {1024}, x), f32_input("Y", {1024}, y)};
    made.output_names = {"Z"};
    lay_out(made, {1024}, std::nullopt, ElementKind::Float32);
    return made;
  }();
  return c;
}

// The model text in nms_case spells out 25200 and 80 again, so change them together.
constexpr std::int64_t BOXES = 25200;
constexpr std::int64_t CLASSES = 80;

namespace {

EmbeddedCase nms_case(bool counted) {
  EmbeddedCase made;
  // Doubled braces come out as single ones; the two plain {} take the graph output and the
  // optional Shape node.
  made.model = onnx_model(model_text(fmt::format(R"(
      agraph (float[1, 25200, 4] boxes, float[1, 80, 25200] scores) => ({}) {{
        most = Constant<value = int64[1] {{100}}>()
        iou = Constant<value = float[1] {{0.45}}>()
        least = Constant<value = float[1] {{0.25}}>()
        selected = NonMaxSuppression(boxes, scores, most, iou, least)
        {} }})",
                                                 counted ? "int64[2] count" : "int64[N, 3] selected",
                                                 counted ? "count = Shape(selected)" : "")),
                          {});
  // The fixed seed gives both variants the same boxes and scores.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> boxes(static_cast<std::size_t>(BOXES * 4));
  for (std::size_t b = 0; b < static_cast<std::size_t>(BOXES); ++b) {
    const float x = unit(random) * 600, y = unit(random) * 600, w = 4 + unit(random) * 60, h = 4 + unit(random) * 60;
    // Corners go in as y1, x1, y2, x2, the default box layout of NonMaxSuppression.
    boxes[4 * b] = y;
    boxes[4 * b + 1] = x;
    boxes[4 * b + 2] = y + h;
    boxes[4 * b + 3] = x + w;
  }
  // About one score in six past the threshold.
  std::vector<float> scores(static_cast<std::size_t>(BOXES * CLASSES));
  // The eighth power exceeds 0.25 only for draws above about 0.841, some 16 percent of them.
  for (float& s : scores) s = std::pow(unit(random), 8.0f);
  made.inputs = {f32_input("boxes", {1, BOXES, 4}, boxes), f32_input("scores", {1, CLASSES, BOXES}, scores)};
  made.output_names = {counted ? "count" : "selected"};
  // The count is the shape of selected, always two values; the row count of selected itself is
  // known only after the run, at most 80 * 100 = 8000.
  if (counted)
    lay_out(made, {2}, std::nullopt, ElementKind::RawInt64);
  else
    lay_out(made, {}, 2, ElementKind::RawInt64);
  return made;
}

}  // namespace

const EmbeddedCase& embedded_nms() {
  static const EmbeddedCase c = nms_case(false);
  return c;
}

const EmbeddedCase& embedded_nms_counted() {
  static const EmbeddedCase c = nms_case(true);
  return c;
}

}  // namespace halcyte::perf
