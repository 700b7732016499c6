#pragma once
// Einsum: the contraction of two operands whose axes carry numeric labels.
//
// An `EinsumOperand` pairs a read-only view with one unsigned 64-bit label per
// axis; an `Einsum` holds two operands, the labels of the result in result
// order (`output_equation`) and, optionally, the order in which the
// contracted labels are walked (`contraction_order`). Axes with the same
// label are the same index of the contraction; every operand label that is
// not an output label is contracted.
//
// Evaluation (`einsum_contract`, `einsum_contract_grouped`) consumes the
// descriptor, lines both operands up on the label list of `axis_sizes` with
// `align_axes` (broadcast axes of stride 0 for labels an operand lacks, no
// element copied) and computes every output position independently on the
// data-parallel pool (oneTBB):
// - `einsum_contract` folds the position's element pairs with a step
//   functor: acc = step(acc, lhs element, rhs element), from an initial
//   value, in row-major order of the contracted axes (the last label of the
//   list fastest). This order is fixed; a result does not depend on how the
//   pool splits the work, on the number of threads or on the vector
//   instruction set the kernels run on (`EinsumIsa`), in any bit but a NaN's
//   sign and payload: where a NaN comes out, the sets may give it another.
// - `einsum_contract_grouped` hands each position's two blocks (the operands'
//   sub-views over all contracted axes) to a caller's block function that
//   returns `group_count` floats, or writes them in place
//   (`EinsumBlockWriter`), stored along a last result axis.
//
// Steps are functors (see `PairFold`); the engine is a template over them.
// The steps listed at `einsum_contract` are built into this library; a
// caller with a step of its own includes "npu_utils/einsum_engine.hpp",
// which holds the engine, in the source file that calls it.
//
// Failures: malformed descriptors are broken caller invariants and panic,
// with the texts given per routine. Operands that give a label carried by
// both of them different extents, a contracted label of extent 0 and a group
// count of 0 panic as well, before any element is read.
//
// Thread-safety: descriptors are values for one thread. The step and block
// functions are called from several pool threads at once and must only read
// what they capture. The operands' elements must stay valid and unchanged
// until an evaluation returns.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/panic.hpp"
#include "nd/array.hpp"

namespace halcyte {

using EinsumLabels = std::vector<std::uint64_t>;

// One entry of the axis list: a label and its extent.
struct EinsumAxis {
  std::uint64_t label = 0;
  std::uint64_t size = 0;
  friend bool operator==(const EinsumAxis&, const EinsumAxis&) = default;
};
using EinsumAxes = std::vector<EinsumAxis>;

// An operand: a view over the caller's elements and one label per axis.
template <nd::StorageType A>
struct EinsumOperand {
  // Panics with an equality-assertion failure (the rank left, the label count
  // right) when the view's rank differs from the number of labels.
  EinsumOperand(nd::ArrayView<A> array, EinsumLabels labels) : array(std::move(array)), labels(std::move(labels)) {
    check_eq(this->array.ndim(), this->labels.size());
  }

  nd::ArrayView<A> array;
  EinsumLabels labels;
};

namespace einsum_detail {

std::string debug_form(std::span<const std::uint64_t> lhs, std::span<const std::uint64_t> rhs,
                       std::span<const std::uint64_t> output, const std::optional<EinsumLabels>& order);
void check_output_labels(std::span<const std::uint64_t> lhs, std::span<const std::uint64_t> rhs,
                         std::span<const std::uint64_t> output);
void check_contraction_order(std::span<const std::uint64_t> lhs, std::span<const std::uint64_t> rhs,
                             std::span<const std::uint64_t> output, const std::optional<EinsumLabels>& previous,
                             std::span<const std::uint64_t> order);
EinsumAxes axis_sizes(std::span<const std::uint64_t> lhs, const nd::Shape& lhs_shape,
                      std::span<const std::uint64_t> rhs, const nd::Shape& rhs_shape,
                      std::span<const std::uint64_t> output, const std::optional<EinsumLabels>& order);
// The gather permutation from `labels` to the labels of `axes`; panics with
// the invalid-permutation text and its cause when there is none.
std::vector<std::size_t> alignment_permutation(std::span<const std::uint64_t> labels, const EinsumAxes& axes);

}  // namespace einsum_detail

// The descriptor. Every use in the system takes A and B equal.
template <nd::StorageType A, nd::StorageType B = A>
struct Einsum {
  // Panics "invalid output axis: L" for the first output label that neither
  // operand carries. Nothing else is checked here.
  Einsum(EinsumOperand<A> lhs, EinsumOperand<B> rhs, EinsumLabels output_equation)
      : lhs(std::move(lhs)), rhs(std::move(rhs)), output_equation(std::move(output_equation)) {
    einsum_detail::check_output_labels(this->lhs.labels, this->rhs.labels, this->output_equation);
  }

  // This descriptor with `order` as its contraction order (replacing an
  // earlier one). The labels of both operands and those of the output and
  // the order must form the same set; otherwise panics with an
  // equality-assertion failure showing both sets and "invalid Einsum: " with
  // the debug form of the descriptor as passed in. Repeats pass this check.
  Einsum with_contraction_order(EinsumLabels order) && {
    einsum_detail::check_contraction_order(lhs.labels, rhs.labels, output_equation, contraction_order, order);
    contraction_order = std::move(order);
    return std::move(*this);
  }

  // The evaluation order of all labels with their extents: the output labels
  // (repeats kept), then the contraction order as given, or else the labels
  // of lhs then rhs at their first occurrence that are not output labels. An
  // extent comes from the first lhs axis with the label, else from rhs.
  // Panics "invalid axis: L" for a label neither operand carries.
  EinsumAxes axis_sizes() const {
    return einsum_detail::axis_sizes(lhs.labels, lhs.array.shape(), rhs.labels, rhs.array.shape(), output_equation,
                                     contraction_order);
  }

  // "Einsum { lhs: [0, 1], rhs: [1, 2], output_equation: [0, 2], contraction_order: None }";
  // an order prints as "Some([2, 1])".
  std::string debug() const {
    return einsum_detail::debug_form(lhs.labels, rhs.labels, output_equation, contraction_order);
  }

  EinsumOperand<A> lhs;
  EinsumOperand<B> rhs;
  EinsumLabels output_equation;
  std::optional<EinsumLabels> contraction_order;
};

// Brings `operand` to the labels of `axes`, in place: labels it lacks are
// appended as broadcast axes (the listed extent, stride 0) in list order, then
// the axes are permuted into list order. Extents of labels it carries are
// kept and not compared with the list. Panics "invalid permutation from:
// [labels after insertion], to [list labels]: <cause>" when the labels do not
// match the list with the same repetitions, the cause being the text of the
// permutation error. No element is read. Unlike
// insert_broadcast_axis, a view with a negative stride (a reversed axis) is
// accepted here and in einsum_contract_grouped's trailing axis: the walk reads
// it in place, so stopping on it would only refuse a sound input.
template <nd::StorageType A>
void align_axes(EinsumOperand<A>& operand, const EinsumAxes& axes) {
  for (const EinsumAxis& axis : axes) {
    bool found = false;
    for (std::uint64_t label : operand.labels) found = found || label == axis.label;
    if (!found) {
      operand.array = operand.array.insert_axis(operand.labels.size(), axis.size);
      operand.labels.push_back(axis.label);
    }
  }
  const std::vector<std::size_t> permutation = einsum_detail::alignment_permutation(operand.labels, axes);
  operand.array = operand.array.permuted_axes(permutation);
  EinsumLabels labels;
  labels.reserve(axes.size());
  for (const EinsumAxis& axis : axes) labels.push_back(axis.label);
  operand.labels = std::move(labels);
}

// The three shapes of the chunked evaluation, for output sizes o, contracted
// sizes c and a wanted number of work items `limit`: with p the smallest k
// (0 <= k < n) whose product of the first k output sizes (wrapping) is at
// least `limit`, else n,
// - accumulator: o followed by one 1 per contracted size;
// - accumulator chunk: the accumulator with its first p entries set to 1;
// - operand chunk: o followed by c, with its first p entries set to 1.
struct ContractionChunkShapes {
  nd::Shape accumulator;
  nd::Shape accumulator_chunk;
  nd::Shape operand_chunk;
};
ContractionChunkShapes contraction_chunk_shapes(std::span<const std::uint64_t> output_sizes,
                                                std::span<const std::uint64_t> contracted_sizes, std::uint64_t limit);

// ---------------------------------------------------------------------------
// Step functors of `einsum_contract`. A step has the member types lhs_type,
// rhs_type and result_type and is called as step(acc, a, b) -> acc. Most are
// a pair function and a combining function, acc = combine(acc, pair(a, b))
// (`PairFold`). Integer arithmetic wraps modulo 2^32.

// (a - lhs_zero_point) * (b - rhs_zero_point), elements sign-extended.
struct ZeroPointProduct {
  using lhs_type = std::int8_t;
  using rhs_type = std::int8_t;
  using result_type = std::int32_t;
  std::int32_t lhs_zero_point = 0;
  std::int32_t rhs_zero_point = 0;
  std::int32_t operator()(std::int8_t a, std::int8_t b) const {
    return wrapping_mul(wrapping_sub(std::int32_t{a}, lhs_zero_point), wrapping_sub(std::int32_t{b}, rhs_zero_point));
  }
};

// `substitute` where the rhs element equals `marker`, else a - zero_point.
struct MaskedZeroPointDifference {
  using lhs_type = std::int8_t;
  using rhs_type = std::int8_t;
  using result_type = std::int32_t;
  std::int32_t marker = 0;
  std::int32_t substitute = 0;
  std::int32_t zero_point = 0;
  std::int32_t operator()(std::int8_t a, std::int8_t b) const {
    return std::int32_t{b} == marker ? substitute : wrapping_sub(std::int32_t{a}, zero_point);
  }
};

// a * b (float, or wrapping 32-bit integer).
template <typename T>
struct Product {
  using lhs_type = T;
  using rhs_type = T;
  using result_type = T;
  T operator()(T a, T b) const {
    if constexpr (std::is_integral_v<T>)
      return wrapping_mul(a, b);
    else
      return a * b;
  }
};

// a * b, or -0.0 where either factor is zero (of either sign): a term that
// leaves every sum as it was, which skips a zero factor's term even against
// an infinity or NaN. Its sum is `NonZeroProductSum`.
struct NonZeroProduct {
  using lhs_type = float;
  using rhs_type = float;
  using result_type = float;
  float operator()(float a, float b) const { return a == 0.0f || b == 0.0f ? -0.0f : a * b; }
};

// acc + v (wrapping for integers).
template <typename T>
struct Add {
  T operator()(T acc, T v) const {
    if constexpr (std::is_integral_v<T>)
      return wrapping_add(acc, v);
    else
      return acc + v;
  }
};

// The larger of acc and v.
template <typename T>
struct Max {
  T operator()(T acc, T v) const { return v > acc ? v : acc; }
};

// A caller's plain combining function, for callers that hold one: every
// step is an indirect call. A functor of the caller's type inlines instead.
template <typename T>
struct CombineFn {
  T (*combine)(T, T) = nullptr;
  T operator()(T acc, T v) const { return combine(acc, v); }
};

// The step acc = combine(acc, pair(a, b)): the pair-function-and-reduction
// form of a contraction, as one fold.
template <typename Pair, typename Combine>
struct PairFold {
  using lhs_type = typename Pair::lhs_type;
  using rhs_type = typename Pair::rhs_type;
  using result_type = typename Pair::result_type;
  Pair pair;
  Combine combine;
  result_type operator()(result_type acc, lhs_type a, rhs_type b) const { return combine(acc, pair(a, b)); }
};

// The steps in use:
// - int8 x int8 -> int32: sum of zero-point-corrected products (from 0 for
//   the tensor-unit contraction, from a caller's value for the dot-product
//   engine), and the maximum of masked zero-point-corrected lhs elements;
// - int32 and float: combine(acc, a * b) with a caller's combining functor
//   (`ProductFold<T, G>`; without G, a plain function), and the same with
//   addition.
using ZeroPointProductSum = PairFold<ZeroPointProduct, Add<std::int32_t>>;
using MaskedZeroPointMax = PairFold<MaskedZeroPointDifference, Max<std::int32_t>>;
template <typename T, typename Combine = CombineFn<T>>
using ProductFold = PairFold<Product<T>, Combine>;
template <typename T>
using ProductSum = PairFold<Product<T>, Add<T>>;
using NonZeroProductSum = PairFold<NonZeroProduct, Add<float>>;

// Evaluates `einsum` with `step` from `init`: a row-major array of the output
// label sizes (rank 0 without output labels) whose element at an output
// position is init folded with step over the position's element pairs, the
// contracted labels walked in axis-list order, last fastest. An output size of
// 0 gives an empty result without calling `step`.
//
// Panics: the texts of `axis_sizes` and `align_axes`; "einsum label L has
// extent X in lhs but Y in rhs"; "einsum contracted label L has extent 0";
// "einsum label sizes [..] exceed 2^63 - 1 elements" when the non-zero
// extents of all labels multiply beyond that.
//
// Built into the library for (A, B, Step): (int8, int8, ZeroPointProductSum),
// (int8, int8, MaskedZeroPointMax), (int32, int32, ProductFold<int32>),
// (int32, int32, ProductSum<int32>), (float, float, ProductFold<float>),
// (float, float, ProductSum<float>). Other steps: einsum_engine.hpp.
template <typename A, typename B, typename Step>
nd::Array<typename Step::result_type> einsum_contract(Einsum<A, B> einsum, const Step& step,
                                                      typename Step::result_type init);

extern template nd::Array<std::int32_t> einsum_contract(Einsum<std::int8_t, std::int8_t>, const ZeroPointProductSum&,
                                                        std::int32_t);
extern template nd::Array<std::int32_t> einsum_contract(Einsum<std::int8_t, std::int8_t>, const MaskedZeroPointMax&,
                                                        std::int32_t);
extern template nd::Array<std::int32_t> einsum_contract(Einsum<std::int32_t, std::int32_t>,
                                                        const ProductFold<std::int32_t>&, std::int32_t);
extern template nd::Array<std::int32_t> einsum_contract(Einsum<std::int32_t, std::int32_t>,
                                                        const ProductSum<std::int32_t>&, std::int32_t);
extern template nd::Array<float> einsum_contract(Einsum<float, float>, const ProductFold<float>&, float);
extern template nd::Array<float> einsum_contract(Einsum<float, float>, const ProductSum<float>&, float);

// einsum_contract whose position p starts from init[p] instead of one value:
// `init` broadcasts to the output shape (a bias per channel is a view of one
// axis), and each fold goes on from there in the same order. Panics as
// einsum_contract, and "cannot broadcast shape .. to shape .." when `init`
// does not broadcast. Defined in einsum_engine.hpp for every step.
template <typename A, typename B, typename Step>
nd::Array<typename Step::result_type> einsum_contract_from(Einsum<A, B> einsum, const Step& step,
                                                           const nd::ArrayView<typename Step::result_type>& init);

// A fold in the shape of a reduction over slabs: called with a position's
// lhs and rhs slabs (views of one shape), it folds `step` from `init` over
// their element pairs in row-major order, the walk einsum_contract makes.
// Panics with the array library's zip text when the shapes differ.
template <typename Step>
struct FoldReduction {
  using lhs_type = typename Step::lhs_type;
  using rhs_type = typename Step::rhs_type;
  using result_type = typename Step::result_type;
  Step step;
  result_type init;
  result_type operator()(const nd::ArrayView<lhs_type>& lhs, const nd::ArrayView<rhs_type>& rhs) const {
    result_type acc = init;
    nd::zip_for_each(lhs, rhs, [&](lhs_type a, rhs_type b) { acc = step(acc, a, b); });
    return acc;
  }
};

// einsum_contract with the reduction given as a slab function: runs the fold
// engine on the fold inside, with the same result.
template <typename A, typename B, typename Step>
nd::Array<typename Step::result_type> einsum_contract(Einsum<A, B> einsum, const FoldReduction<Step>& reduction) {
  return einsum_contract(std::move(einsum), reduction.step, reduction.init);
}

// The vector instruction sets the contraction kernels are built for,
// narrowest first: the x86-64 baseline, AVX2 and AVX-512. Multiplies and
// adds stay separate operations on each (never fused), so all give the same
// bits.
enum class EinsumIsa { Sse2, Avx2, Avx512 };

// The widest the CPU (and the operating system) supports.
EinsumIsa einsum_best_isa();

// The set evaluations started on this thread run on: the widest supported
// one, or the one a live `EinsumIsaScope` of this thread chose.
EinsumIsa einsum_isa();

// Makes evaluations started on this thread run on `isa`, capped at
// einsum_best_isa(), until destroyed; scopes nest. For comparing the paths
// in tests and benchmarks.
class EinsumIsaScope {
 public:
  explicit EinsumIsaScope(EinsumIsa isa);
  ~EinsumIsaScope();
  EinsumIsaScope(const EinsumIsaScope&) = delete;
  EinsumIsaScope& operator=(const EinsumIsaScope&) = delete;

 private:
  std::optional<EinsumIsa> previous_;
};

// The block function of `einsum_contract_grouped`: the lhs block, then the rhs
// block (each of rank n + a + 1: unit output axes, the contracted axes in
// axis-list order, a trailing unit axis; the operands' strides) to
// `group_count` floats.
template <nd::StorageType T>
using EinsumBlockFn = std::function<std::vector<float>(const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs)>;

// A block function that writes a position's `group_count` values into the
// position's block of the result (the span it is handed) instead of
// returning them: a position then costs no list and no call through
// std::function. Refers to the caller's callable, which must outlive it.
template <nd::StorageType T>
class EinsumBlockWriter {
 public:
  template <typename F>
  requires std::invocable < const F&, const nd::ArrayView<T>
  &, const nd::ArrayView<T>&,
      std::span < float >>
          EinsumBlockWriter(const F& f)  // NOLINT(google-explicit-constructor): a lambda passes as it stands
      : callable_(&f),
  call_([](const void* callable, const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs, std::span<float> out) {
    (*static_cast<const F*>(callable))(lhs, rhs, out);
  }) {}

  void operator()(const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs, std::span<float> out) const {
    call_(callable_, lhs, rhs, out);
  }

 private:
  const void* callable_;
  void (*call_)(const void*, const nd::ArrayView<T>&, const nd::ArrayView<T>&, std::span<float>);
};

// Evaluates `einsum` through `block_fn`, called once per output position
// (never for an empty output): a row-major float array of the output sizes
// followed by `group_count`, value g of a position's answer at index g of
// the last axis.
//
// Panics: as einsum_contract; "einsum group count must be at least 1";
// "source slice length (N) does not match destination slice length (G)" when
// block_fn returns N != G values. Errors thrown by block_fn propagate.
//
// Instantiated for T = bf16, f8_e4, f8_e5.
template <nd::StorageType T>
nd::Array<float> einsum_contract_grouped(Einsum<T, T> einsum, const EinsumBlockFn<T>& block_fn,
                                         std::uint64_t group_count);
extern template nd::Array<float> einsum_contract_grouped(Einsum<bf16, bf16>, const EinsumBlockFn<bf16>&, std::uint64_t);
extern template nd::Array<float> einsum_contract_grouped(Einsum<f8_e4, f8_e4>, const EinsumBlockFn<f8_e4>&,
                                                         std::uint64_t);
extern template nd::Array<float> einsum_contract_grouped(Einsum<f8_e5, f8_e5>, const EinsumBlockFn<f8_e5>&,
                                                         std::uint64_t);

// The same evaluation through a writing block function: `write` gets each
// position's blocks and the position's `group_count` cells of the result
// (zero before the call). Panics as einsum_contract and for a group count of
// 0; errors thrown by `write` propagate. Instantiated for bf16, f8_e4, f8_e5.
template <nd::StorageType T>
nd::Array<float> einsum_contract_grouped(Einsum<T, T> einsum, std::type_identity_t<EinsumBlockWriter<T>> write,
                                         std::uint64_t group_count);
extern template nd::Array<float> einsum_contract_grouped(Einsum<bf16, bf16>, EinsumBlockWriter<bf16>, std::uint64_t);
extern template nd::Array<float> einsum_contract_grouped(Einsum<f8_e4, f8_e4>, EinsumBlockWriter<f8_e4>, std::uint64_t);
extern template nd::Array<float> einsum_contract_grouped(Einsum<f8_e5, f8_e5>, EinsumBlockWriter<f8_e5>, std::uint64_t);

// The error of the bitwise-type value conversions of the utilities, which
// travels inside error reports. Nothing in the einsum code raises it.
class ConvertError : public Error {
 public:
  explicit ConvertError(std::source_location where = std::source_location::current())
      : Error("bitwise_type::ConvertError", where) {}
  // "ConvertError"
  std::string debug() const { return "ConvertError"; }
};

}  // namespace halcyte
