#pragma once
// The element work an embedded ONNX model declares, counted from its graph
// before it runs, and the bytes of the tensors it makes on the way: the
// `OnnxRuntime` operator's plan states them, so the budget
// (dispatch/budget.hpp) holds the model as it holds the executor's own kinds.
//
// Each node counts from its shapes, the model's own or those ONNX's shape
// inference gives (npu_ir/onnx/shape_inference.hpp), with the operator's
// input sizes in place of the graph inputs' declared ones: a product its
// output times its reduced length (M x N x K), a convolution its output times
// the taps of each (input channels of a group times the kernel's), a pooling
// its output times its window, a `NonMaxSuppression` for each batch and
// class its boxes times the boxes it may keep (its output cap where it has a
// constant one, every box where it has one the run gives) and its boxes'
// ordering (n x log2 n), every other node the elements of its distinct
// inputs and outputs. A `Loop` with a constant trip count counts its body
// that many times, a `Scan` once for each step along its scanned axis, each
// iteration at least a thousand element operations beside its body (the
// library's own steps); an `If` its larger branch; nested bodies multiply.
//
// The useful work counts as the executor's kinds do: a product's M x N x K,
// a window's taps that land on its input (padding does not count), a
// NonMaxSuppression's pairs and ordering, every other node's elements. A
// Loop of a constant trip count is written to do that many iterations: its
// body's useful work and the iteration's counts that many times, never for
// more iterations than `stored_bytes` can hold where it keeps each
// iteration's scan outputs; a Scan's as many times as its scanned inputs
// have steps. A node (other than a Loop, Scan or If) with a tensor larger
// than `stored_bytes` counts nothing: the run fails where it would make it,
// so its shapes cannot make useful work of what the run does before.
//
// What cannot be counted is stated as what can be measured: a node whose
// shapes stay unknown counts the elements of the tensors it knows; a Loop
// whose trip count is no constant, or a Scan whose length is unknown, counts
// its body once; bytes that are no model count nothing (the run refuses
// them). Amounts saturate at 2^64 - 1.
//
// Never throws for the model's content. The work is bounded by the model's
// size: each graph is walked once, and shape inference runs in its helper
// process (with its time limit) on a copy whose larger initializers are
// replaced by their declarations. Nothing is allocated by a declared size.
// Thread-safe.
//
// It sits beside the operator rather than the importer: the shapes it reads
// are those the importer's shape inference gives, over the sizes the
// operator feeds, and what it makes of them is the executor's plan
// (arm/plan.hpp), which the IR below the executor does not know.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "nd/dims.hpp"

namespace halcyte {

struct EmbeddedModelWork {
  std::uint64_t work = 0;
  std::uint64_t useful = 0;

  friend bool operator==(const EmbeddedModelWork&, const EmbeddedModelWork&) = default;
};

struct ModelProto;

// A model decoded once and its shapes inferred over the operator's input
// sizes (`input_sizes`: those it feeds the graph's inputs that are no
// initializers, in their order; none: as the model declares them).
class EmbeddedModelCount {
 public:
  EmbeddedModelCount(std::span<const std::byte> model, std::span<const std::optional<nd::Shape>> input_sizes);
  ~EmbeddedModelCount();
  EmbeddedModelCount(const EmbeddedModelCount&) = delete;
  EmbeddedModelCount& operator=(const EmbeddedModelCount&) = delete;

  // The bytes the tensors its nodes make store, a body's once, of known
  // sizes (declared or inferred), its graph's outputs left out (they are the
  // operator's): what its session holds beside the operator's own tensors.
  std::uint64_t intermediate_bytes() const;
  EmbeddedModelWork work(std::uint64_t stored_bytes) const;

 private:
  std::unique_ptr<ModelProto> model_;  // none: bytes that are no model
};

// The same in one call.
EmbeddedModelWork embedded_model_work(std::span<const std::byte> model,
                                      std::span<const std::optional<nd::Shape>> input_sizes,
                                      std::uint64_t stored_bytes);

}  // namespace halcyte
