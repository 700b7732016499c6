// The MatMul and Gemm arms: a MatMul whose right operand is one plain matrix
// runs as a 1x1 convolution, any other float product batched (once its size
// is known to fill the output); Gemm picks the route by its output's first
// size alone. Prepared over a constant right operand, the convolution route
// keeps its fast-path weights (the 8-bit Gemm, its operand dequantized and
// their f32 weights), which requests use while they bring that same
// operand.

#include <bit>
#include <optional>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/small_types.hpp"
#include "executor/arm/arms.hpp"
#include "executor/arm/error.hpp"
#include "executor/arm/prepared_arm.hpp"
#include "executor/ops/matmul/matmul.hpp"

namespace halcyte::arms {

namespace {

// The shape pass runs first because it throws on operands that do not fit together and yields the
// sizes without reading or allocating. For f32, [4, 8] x [8, 5] makes 20 elements, 80 bytes, so an
// output of 16 elements (64 bytes) is refused before batch_matmul reserves memory.
template <typename T>
Buffer batched_product(const Tensor& lhs, const Tensor& rhs, const Tensor& output) {
  check_product_fills(batch_matmul_shape<T>(lhs, rhs), output);
  return batch_matmul<T>(lhs, rhs);
}

// A constant right operand and the convolution weights made from it.
struct ConstantRhs {
  // `weights` and `quantized_gemm` are derived from this operand's values and may be used only
  // after `rhs.matches` accepts the tensor a request brings. MatMul and the float Gemm fill
  // `weights`; the 8-bit Gemm fills `quantized_gemm` instead.
  DeclaredConstant rhs;
  TypedConvWeights weights;
  std::optional<QuantizedGemmRhs> quantized_gemm;

  // The match is made again on each request: a different right operand gets null, and the product
  // is then computed from the operands alone.
  template <typename T>
  const ConvWeights<T>* serving(const Tensor& now) const {
    return rhs.matches(now) ? weights.get<T>() : nullptr;
  }
};

// Lets the prepared and the unprepared path share one call: `prepared` is null when the arm runs
// through `calculate`.
template <typename T>
const ConvWeights<T>* serving(const ConstantRhs* prepared, const Tensor& rhs) {
  return prepared != nullptr ? prepared->serving<T>(rhs) : nullptr;
}

template <typename Op>
class PreparedProduct final : public PreparedArm {
 public:
  PreparedProduct(const Op& op, ConstantRhs rhs) : op_(op), rhs_(std::move(rhs)) {}
  Buffer compute(const TensorLookup& tensors) const override;

 private:
  // Held by value, so the prepared arm does not depend on the lifetime of the operator it was made
  // from.
  const Op op_;
  ConstantRhs rhs_;
};

// Runs for both entry points: `calculate` passes null for `prepared`, PreparedProduct its stored
// operand. The result is the same product either way; `prepared` only supplies weights.
Buffer matmul(const OO::MatMul& op, const TensorLookup& tensors, const ConstantRhs* prepared) {
  const Tensor& lhs = tensors.try_get(op.lhs);
  const Tensor& rhs = tensors.try_get(op.rhs);
  const Tensor& output = tensors.try_get(op.output);
  const ElementKind kind = lhs.element_type.kind();
  // All three kinds must agree, since the kind of lhs alone selects the template instance that
  // reads every tensor.
  const bool uniform = rhs.element_type.kind() == kind && output.element_type.kind() == kind;
  const bool supported = kind == ElementKind::Float32 || kind == ElementKind::Bfloat16 || kind == ElementKind::Uint8 ||
                         kind == ElementKind::Int8;
  if (!uniform || !supported)
    throw ExecutorError(fmt::format("incompatible element types: ({}, {}, {})", debug(lhs.element_type),
                                    debug(rhs.element_type), debug(output.element_type)));
  // Four axes at most, and the first size of lhs decides: [4, 7, 8] x [1, 8, 5] is convertible,
  // [3, 7, 8] x [1, 8, 5] is not, because 3 is no power of two.
  const bool convertible = is_conv_convertible(lhs, rhs);
  const auto as_conv = [&]<typename T>(T) {
    const ConvWeights<T>* weights = serving<T>(prepared, rhs);
    // Only the float kinds have a direct product. When it declines, by returning nothing,
    // matmul_as_conv2d below repeats the work by its own route and raises the errors for sizes
    // that do not fit.
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, bf16>)
      if (std::optional<Buffer> product = direct_conv_product<T>(lhs, rhs, false, output, weights))
        return std::move(*product);
    return matmul_as_conv2d<T>(lhs, rhs, output, weights);
  };
  switch (kind) {
    case ElementKind::Float32: return convertible ? as_conv(float{}) : batched_product<float>(lhs, rhs, output);
    case ElementKind::Bfloat16: return convertible ? as_conv(bf16{}) : batched_product<bf16>(lhs, rhs, output);
    default: break;
  }
  if (!convertible) panic("not yet implemented: TODO: implement calculation of non conv convertible MatMul");
  return kind == ElementKind::Uint8 ? as_conv(std::uint8_t{}) : as_conv(std::int8_t{});
}

Buffer gemm(const OO::Gemm& op, const TensorLookup& tensors, const ConstantRhs* prepared) {
  const Tensor& lhs = tensors.try_get(op.lhs);
  const Tensor& rhs = tensors.try_get(op.rhs);
  const Tensor& bias = tensors.try_get(op.bias);
  const Tensor& output = tensors.try_get(op.output);
  const nd::Shape out_sizes = output.shape.sizes();
  // Must precede the route choice, which reads `out_sizes[0]`.
  if (out_sizes.size() == 0) throw ExecutorError(fmt::format("Gemm output {} has no axes", output.shape));
  // A first size of 1 or 8 takes the convolution; 6 goes batched, and so does 0, which has no bit
  // set. `prepare` applies the same test, so the two must change together.
  const GemmRoute route = std::has_single_bit(out_sizes[0]) ? GemmRoute::Convolution : GemmRoute::Batched;
  const ElementKind kind = lhs.element_type.kind();
  const bool uniform =
      rhs.element_type.kind() == kind && bias.element_type.kind() == kind && output.element_type.kind() == kind;
  // T is deduced from alpha and beta, so their type also selects the weights that are looked up.
  const auto run = [&]<typename T>(T alpha, T beta) {
    return calculate_gemm<T>(lhs, rhs, bias, output, alpha, beta, op.trans_a, op.trans_b, route,
                             serving<T>(prepared, rhs));
  };
  if (uniform && kind == ElementKind::Float32) return run(op.alpha, op.beta);
  // Alpha and beta are rounded to bf16 before the product, so that scaling works on bf16 factors
  // like every other step.
  if (uniform && kind == ElementKind::Bfloat16)
    return run(bf16_keeping_subnormals(op.alpha), bf16_keeping_subnormals(op.beta));
  if (uniform && (kind == ElementKind::Uint8 || kind == ElementKind::Int8)) {
    // The dequantized operand is tied to the values it was made from just as weights are, hence
    // the same match before it is handed on.
    const bool serves = prepared != nullptr && prepared->quantized_gemm && prepared->rhs.matches(rhs);
    return calculate_quantized_gemm(lhs, rhs, bias, output, op.alpha, op.beta, op.trans_a, op.trans_b, route,
                                    serves ? &*prepared->quantized_gemm : nullptr);
  }
  throw ExecutorError(fmt::format("incompatible element types: ({}, {}, {}, {})", debug(lhs.element_type),
                                  debug(rhs.element_type), debug(bias.element_type), debug(output.element_type)));
}

template <>
Buffer PreparedProduct<OO::MatMul>::compute(const TensorLookup& tensors) const {
  return matmul(op_, tensors, &rhs_);
}
template <>
Buffer PreparedProduct<OO::Gemm>::compute(const TensorLookup& tensors) const {
  return gemm(op_, tensors, &rhs_);
}

// The declared tensors a product reads, its right operand a constant; or
// nothing.
struct DeclaredProduct {
  // `lhs` and `output` are references, so this struct must not outlive the declared tensors. Only
  // `rhs` is moved on into the PreparedProduct.
  const Tensor& lhs;
  ConstantRhs rhs;
  const Tensor& output;
};

std::optional<DeclaredProduct> declared_product(const TensorMap& declared, TensorIndex lhs, TensorIndex rhs,
                                                TensorIndex output) {
  const TensorMapLookup lookup(declared);
  std::optional<DeclaredConstant> constant = DeclaredConstant::find(declared, rhs);
  const Tensor* l = lookup.try_get_optional(lhs);
  const Tensor* o = lookup.try_get_optional(output);
  // Without a constant right operand there is nothing to keep; without the other two, the sizes
  // the weights depend on are unknown.
  if (!constant || l == nullptr || o == nullptr) return std::nullopt;
  return DeclaredProduct{*l, ConstantRhs{*std::move(constant), {}, {}}, *o};
}

}  // namespace

Buffer Arm<OO::MatMul>::calculate(const OO::MatMul& op, const TensorLookup& tensors) {
  return matmul(op, tensors, nullptr);
}

Buffer Arm<OO::Gemm>::calculate(const OO::Gemm& op, const TensorLookup& tensors) { return gemm(op, tensors, nullptr); }

// Null means that nothing is worth keeping for this operator. Errors from making the weights are
// not caught here and reach the caller.
std::unique_ptr<const PreparedArm> Arm<OO::MatMul>::prepare(const OO::MatMul& op, const TensorMap& declared) {
  std::optional<DeclaredProduct> d = declared_product(declared, op.lhs, op.rhs, op.output);
  if (!d) return nullptr;
  const Tensor& rhs = d->rhs.rhs.tensor();
  const ElementKind kind = d->lhs.element_type.kind();
  if (rhs.element_type.kind() != kind || d->output.element_type.kind() != kind || !is_conv_convertible(d->lhs, rhs))
    return nullptr;
  const auto make = [&]<typename T>(T) { d->rhs.weights.set<T>(prepare_matmul_as_conv2d<T>(d->lhs, rhs, d->output)); };
  if (kind == ElementKind::Float32) make(float{});
  if (kind == ElementKind::Bfloat16) make(bf16{});
  if (kind == ElementKind::Uint8) make(std::uint8_t{});
  if (kind == ElementKind::Int8) make(std::int8_t{});
  // prepare_matmul_as_conv2d gives null where the fast path would not use weights; a prepared arm
  // without them would gain nothing over `calculate`.
  if (d->rhs.weights.empty()) return nullptr;
  return std::make_unique<PreparedProduct<OO::MatMul>>(op, std::move(d->rhs));
}

std::unique_ptr<const PreparedArm> Arm<OO::Gemm>::prepare(const OO::Gemm& op, const TensorMap& declared) {
  std::optional<DeclaredProduct> d = declared_product(declared, op.lhs, op.rhs, op.output);
  if (!d) return nullptr;
  const Tensor& rhs = d->rhs.rhs.tensor();
  const nd::Shape out_sizes = d->output.shape.sizes();
  const ElementKind kind = d->lhs.element_type.kind();
  // Repeats the route test of `gemm`: an output that goes batched never reads these weights. The
  // bias is not looked at here; its kind is checked on each request.
  if (out_sizes.size() == 0 || !std::has_single_bit(out_sizes[0]) || rhs.element_type.kind() != kind ||
      d->output.element_type.kind() != kind)
    return nullptr;
  // The quantized form multiplies dequantized copies: the rhs's is made once.
  if (kind == ElementKind::Uint8 || kind == ElementKind::Int8) {
    // Kept even when its weights are null, because the dequantized copy alone spares each request
    // that work. For this reason there is no test for emptiness as in the float case below.
    d->rhs.quantized_gemm = prepare_quantized_gemm(d->lhs, rhs, d->output, op.trans_a, op.trans_b);
    return std::make_unique<PreparedProduct<OO::Gemm>>(op, std::move(d->rhs));
  }
  const auto make = [&]<typename T>(T) {
    d->rhs.weights.set<T>(prepare_gemm_product<T>(d->lhs, rhs, d->output, op.trans_a, op.trans_b));
  };
  if (kind == ElementKind::Float32) make(float{});
  if (kind == ElementKind::Bfloat16) make(bf16{});
  if (d->rhs.weights.empty()) return nullptr;
  return std::make_unique<PreparedProduct<OO::Gemm>>(op, std::move(d->rhs));
}

}  // namespace halcyte::arms

namespace halcyte::arms {

namespace {

// A product of [.., M, K] by [.., K, N]: M x K x N per batch, whichever
// operand carries the batch. Scratch: the operands in 32 bits each, which a
// widened or packed copy of either may take.
OperatorPlan product_plan(const Tensor* lhs, const Tensor* rhs, bool trans_a, bool trans_b) {
  // An empty plan stands for sizes that cannot be told: an absent tensor, undetermined sizes, or
  // fewer than two axes.
  if (lhs == nullptr || rhs == nullptr) return {};
  const std::optional<nd::Shape> a = tensor_sizes(*lhs), b = tensor_sizes(*rhs);
  if (!a || !b || a->size() < 2 || b->size() < 2) return {};
  // A transposed lhs is [K, M], so M is its last axis; a transposed rhs is [N, K], so N is its
  // last but one.
  const std::uint64_t m = (*a)[a->size() - (trans_a ? 1 : 2)];
  const std::uint64_t n = (*b)[b->size() - (trans_b ? 2 : 1)];
  // Taking the larger covers a batch on either side. For [2, 4, 8] x [8, 5], lhs gives 64 * 5 =
  // 320 and rhs 40 * 4 = 160; the product takes 2 * 4 * 8 * 5 = 320. Scratch is 4 * (64 + 40) =
  // 416 bytes.
  const std::uint64_t products =
      std::max(multiply_amounts({tensor_elements(*lhs), n}), multiply_amounts({tensor_elements(*rhs), m}));
  return {products, multiply_amounts({4, add_amounts({tensor_elements(*lhs), tensor_elements(*rhs)})})};
}

}  // namespace

OperatorPlan Arm<OO::MatMul>::plan(const OO::MatMul& op, const TensorLookup& tensors) {
  return product_plan(find_tensor(tensors, op.lhs), find_tensor(tensors, op.rhs), false, false);
}

OperatorPlan Arm<OO::Gemm>::plan(const OO::Gemm& op, const TensorLookup& tensors) {
  return product_plan(find_tensor(tensors, op.lhs), find_tensor(tensors, op.rhs), op.trans_a, op.trans_b);
}

CalledFor Arm<OO::MatMul>::calls_for(const OO::MatMul& op, const TensorLookup& tensors) {
  return ProductGeometry{{find_tensor(tensors, op.lhs), find_tensor(tensors, op.rhs), find_tensor(tensors, op.output)}};
}

CalledFor Arm<OO::Gemm>::calls_for(const OO::Gemm& op, const TensorLookup& tensors) {
  return ProductGeometry{{find_tensor(tensors, op.lhs), find_tensor(tensors, op.rhs), find_tensor(tensors, op.output)}};
}

}  // namespace halcyte::arms
