/*
 * Computes what a vector-engine operation yields for a tensor, in plain host arithmetic. calculate
 * dispatches on the operation; the pair operations split one input stream into a left and a right
 * sequence, combine them lane by lane and drop the last in-slice axis from the shape. Integer
 * paths multiply in fixed point or through float parameters, add a zero point and clip, taking
 * their constants from the quantization parameters or from register buffers. Lane widths and the
 * architecture kind come from the global configuration, so that must be set before a call. The
 * unary float functions stand apart from calculate and work on single values or on rows of raw
 * 32-bit words.
 */
#include "tu_model/ostraval/vector_engine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_alu/ostraval_float.hpp"
#include "npu_alu/requant_params.hpp"
#include "npu_alu/vector_op.hpp"
#include "npu_config/global.hpp"
#include "npu_ir/wire.hpp"
#include "npu_utils/math.hpp"
#include "tu_model/error.hpp"
#include "tu_model/lane_alu.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {

namespace {

constexpr const char* NO_QUANTIZATION = "quantization parameters are not specified for quantized value calculation";
// The single-precision value nearest to 2 pi: the second generation's sine
// and cosine give NaN from here on.
constexpr float TWO_PI_F32 = std::bit_cast<float>(0x40C90FDBU);
// A fixed bit pattern matters because vector_unary_f32_lanes returns raw words, where two NaNs
// with different payloads would differ.
constexpr std::uint32_t CANONICAL_NAN = 0x7FC00000U;

const BufferShape& input_shape_of(const VectorEngine& e) {
  return stage_buffer_shape(e.input_shape, "vector engine input shape");
}

// Every logical element once, partitioning then in-slice then tail axes,
// without alignment or rounding slots.
template <typename T>
std::vector<T> read_stream(const Buffer& buffer, const TensorShape& shape) {
  // The layout's strides and offset place each element, so index i of the returned vector is the
  // i-th logical element wherever it is stored. The register lookups below rely on this when they
  // match x[i] with a register value at i.
  const ArrayLayout layout = shape.array_layout();
  return buffer.view<T>(ShapeWithStride{layout.sizes, layout.strides}, layout.offset).to_vec();
}

// Packs freshly computed values, in logical order, under the engine's output shape. Because
// output_shape drops an axis for pair operations, callers pass one value per pair there and one
// per input element otherwise.
template <typename T>
Tensor result(const VectorEngine& e, std::vector<T> values) {
  return Tensor::with_buffer(output_shape(e), e.element_type, Buffer::from_vec(std::move(values)));
}

// Groups of G elements alternate between the left and the right sequence;
// both are cut to the shorter one.
template <typename T>
std::pair<std::vector<T>, std::vector<T>> split_pairs(const std::vector<T>& stream, std::uint64_t group_size) {
  // The group length in elements is the SRAM access width times group_size. With g = 2, the stream
  // 0 1 2 3 4 5 6 gives left 0 1 4 5 and right 2 3 6, and the final cut leaves 0 1 4 and 2 3 6.
  const std::uint64_t g = mul_or_panic<std::uint64_t>(global_config().sram_access_width, group_size);
  // A zero length would leave the loop below at position 0 forever.
  if (g == 0) panic("vector engine pair group length is 0");
  std::pair<std::vector<T>, std::vector<T>> out;
  for (std::uint64_t at = 0, k = 0; at < stream.size(); at += g, ++k) {
    std::vector<T>& side = k % 2 == 0 ? out.first : out.second;
    side.insert(side.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                stream.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(at + g, stream.size())));
  }
  // An incomplete last group leaves one side longer. Cutting here lets callers index both sides by
  // the length of the left one.
  const std::size_t n = std::min(out.first.size(), out.second.size());
  out.first.resize(n);
  out.second.resize(n);
  return out;
}

// The clip in the form that the multiplication and division lane functions take; the loops written
// out in this file use apply_clip instead.
std::optional<LaneClip> lane_clip(const VectorEngine& e) {
  if (!e.clip) return std::nullopt;
  return LaneClip{e.clip->clip_min, e.clip->clip_max};
}

// Callers pass the value after the output zero point is added, so the bounds are in stored output
// units and not relative to the zero point.
std::int32_t apply_clip(const VectorEngine& e, std::int32_t v) {
  if (!e.clip) return v;
  const std::int32_t lo = e.clip->clip_min, hi = e.clip->clip_max;
  // std::clamp has undefined behaviour when the lower bound exceeds the upper, so this check must
  // come first.
  if (lo > hi) panic("assertion failed: min <= max");
  return std::clamp(v, lo, hi);
}

// A missing record is reported as a TuModelError, whereas missing registers or a missing register
// file stop the program with a panic.
const OptionQuantizationParametersValue& quantization_of(const VectorEngine& e) {
  if (!e.quantization_parameters) throw TuModelError(NO_QUANTIZATION);
  return *e.quantization_parameters;
}

// Called before the optional is dereferenced, since dereferencing an empty one is undefined
// behaviour.
const std::vector<Buffer>& need_registers(const std::optional<std::vector<Buffer>>& registers) {
  if (!registers) panic("vector engine operation needs register buffers");
  return *registers;
}

const OptionRegisterFileValue& need_register_file(const VectorEngine& e) {
  if (!e.register_file) panic("vector engine operation needs a register file");
  return *e.register_file;
}

// Shifts arrive as 32-bit register words. A plain cast would wrap silently, turning 200 into -56,
// so values outside -128 to 127 stop here.
std::int8_t shift_value(std::int32_t v) {
  if (v < std::numeric_limits<std::int8_t>::min() || v > std::numeric_limits<std::int8_t>::max())
    panic(fmt::format("vector engine shift {} does not fit a signed byte", v));
  return static_cast<std::int8_t>(v);
}

// Bounds-checked lookup: a register table too short for the input ends in a panic that names the
// index, not in a read past the end.
std::int32_t table_at(std::span<const std::int32_t> table, std::uint64_t index) {
  if (index >= table.size())
    panic(fmt::format("vector engine parameter table of {} values has no value {}", table.size(), index));
  return table[index];
}

// The pair's three types' zero points and scales, the output's from the
// quantization parameters.
struct PairQuantization {
  std::int32_t lhs_zero_point, rhs_zero_point, output_zero_point;
  double lhs_scale, rhs_scale, output_scale;
};

// The input element type must carry exactly two quantization parameters, the first for the left
// side and the second for the right; split_pair_element_type panics otherwise.
PairQuantization pair_quantization(const OptionQuantizationParametersValue& q) {
  const auto [lhs, rhs] = split_pair_element_type(q.input_element_type);
  const auto [lz, ls] = lhs.zero_point_and_scale();
  const auto [rz, rs] = rhs.zero_point_and_scale();
  const auto [oz, os] = q.output_element_type.zero_point_and_scale();
  return {lz, rz, oz, ls, rs, os};
}

// Picks one of three ways to multiply. A Tavrin-like kind works on integers with fixed-point
// requantization and throws if the quantization parameters are absent. Other kinds use integers
// with float parameters when quantization is given, and plain float products when it is not.
Tensor contraction_by_mul(const VectorEngine& e, const Buffer& input) {
  const ArchitectureKind kind = global_config().architecture_kind();
  if (kind.is_tavrin_like() || e.quantization_parameters) {
    const PairQuantization p = pair_quantization(quantization_of(e));
    const auto [lhs, rhs] = split_pairs(read_stream<std::int32_t>(input, e.input_shape), e.group_size);
    if (kind.is_tavrin_like()) {
      const MulRequantParams m = MulRequantParams::create(p.lhs_zero_point, p.rhs_zero_point, p.output_zero_point,
                                                          p.lhs_scale, p.rhs_scale, p.output_scale);
      return result(e, quantized_mul_lanes(lhs, rhs, m, lane_clip(e)));
    }
    const MulFloatParams f = MulFloatParams::create(p.lhs_zero_point, p.rhs_zero_point, p.output_zero_point,
                                                    p.lhs_scale, p.rhs_scale, p.output_scale);
    return result(e, quantized_mul_lanes_float(lhs, rhs, f, lane_clip(e)));
  }
  // Without quantization parameters the same buffer is read as floats, and the products are
  // returned without a clip.
  const auto [lhs, rhs] = split_pairs(read_stream<float>(input, e.input_shape), e.group_size);
  std::vector<float> out(lhs.size());
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = lhs[j] * rhs[j];
  return result(e, std::move(out));
}

// Division has no float form here: absent quantization parameters throw, whatever the architecture
// kind.
Tensor contraction_by_div(const VectorEngine& e, const Buffer& input) {
  const PairQuantization p = pair_quantization(quantization_of(e));
  const DivRequantParams d = DivRequantParams::create(p.lhs_zero_point, p.rhs_zero_point, p.output_zero_point,
                                                      p.lhs_scale, p.rhs_scale, p.output_scale);
  const auto [lhs, rhs] = split_pairs(read_stream<std::int32_t>(input, e.input_shape), e.group_size);
  return result(e, quantized_div_lanes(lhs, rhs, d, lane_clip(e)));
}

// Works on the buffer's words in storage order and not through read_stream, so alignment slots are
// converted too and the output keeps the input's layout. It is not a pair operation, so the output
// shape equals the input shape.
Tensor tu_requantize(const VectorEngine& e, const Buffer& input) {
  const std::span<const std::byte> bytes = input.as_bytes();
  // Checked before the bytes are viewed as 32-bit values, so that no partial word remains at the
  // end.
  if (bytes.size() % 4 != 0) panic("vector engine input buffer size is not a multiple of 4 bytes");
  const OptionQuantizationParametersValue& q = quantization_of(e);
  const auto [iz, is] = q.input_element_type.zero_point_and_scale();
  const auto [oz, os] = q.output_element_type.zero_point_and_scale();
  const UnaryRequantParams r = UnaryRequantParams::create(iz, oz, is, os);
  const std::span<const std::int32_t> values = input.as_slice<std::int32_t>();
  std::vector<std::int32_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    out[i] = apply_clip(
        e, wrapping_add(multiply_by_quantized_multiplier(values[i], r.multiplier, r.shift), r.output_zero_point));
  return result(e, std::move(out));
}

// Computes (x + bias) * multiplier with a shift, then adds the output zero point and clips. The
// kinds differ in where the three constants come from: one packed table shared by groups of lanes,
// or separate buffers with a value for each element.
Tensor bias_add_quantized(const VectorEngine& e, const Buffer& input, const std::vector<Buffer>& registers) {
  if (e.element_type.kind() != ElementKind::Int32)
    panic("assertion failed: !self.is_binary_op() && self.input_element_type() == ElementType::Int32");
  const std::vector<std::int32_t> x = read_stream<std::int32_t>(input, e.input_shape);
  const std::int32_t zi = e.element_type.zero_point();
  const Config& config = global_config();
  const ArchitectureKind kind = config.architecture_kind();
  std::vector<std::int32_t> out(x.size());
  if (kind.is_tavrin_like()) {
    check_eq(registers.size(), std::size_t{1}, "register_buffer.len() == 1");
    // The table has a shape of its own, taken from the register file; the input shape would not
    // describe its rows.
    const std::vector<std::int32_t> table =
        read_stream<std::int32_t>(registers[0], need_register_file(e).register_shape);
    const std::uint64_t w = config.ve_max_access_width;
    if (w == 0) panic("attempt to divide by zero");
    for (std::size_t n = 0; n < x.size(); ++n) {
      // Each run of w elements shares one block of four rows of w slots, and only the first slot
      // of a row is read. With w = 8 and n = 19, g is 2, so the bias is at 64, the multiplier at
      // 72 and the shift at 80.
      const std::uint64_t g = n / w;
      const std::int32_t bias = table_at(table, 4 * w * g);
      const std::int32_t multiplier = table_at(table, 4 * w * g + w);
      const std::int8_t shift = shift_value(table_at(table, (4 * g + 2) * w));
      out[n] = apply_clip(
          e, wrapping_add(multiply_by_quantized_multiplier(wrapping_add(x[n], bias), multiplier, shift), zi));
    }
    return result(e, std::move(out));
  }
  // Past the Tavrin-like branch only Ostraval is accepted; another kind throws before the
  // registers are looked at.
  if (kind != ArchitectureKind::Ostraval) throw TuModelError("unsupported architecture kind");
  check_eq(registers.size(), std::size_t{4}, "register_buffer.len() == 4");
  // The registers are read through the input's shape, so element i has its own bias, multiplier
  // and shift at index i. A register that yields fewer values than the input panics in table_at.
  const std::vector<std::int32_t> b = read_stream<std::int32_t>(registers[0], e.input_shape);
  const std::vector<std::int32_t> m = read_stream<std::int32_t>(registers[1], e.input_shape);
  const std::vector<std::int32_t> s = read_stream<std::int32_t>(registers[2], e.input_shape);
  for (std::size_t i = 0; i < x.size(); ++i)
    out[i] = apply_clip(e, wrapping_add(multiply_by_quantized_multiplier(wrapping_add(x[i], table_at(b, i)),
                                                                         table_at(m, i), shift_value(table_at(s, i))),
                                        zi));
  return result(e, std::move(out));
}

// Computes (x + r0) * r1 + r2 with 32-bit wraparound at every step: x = 3, r0 = 1, r1 = 5, r2 = -2
// gives 18. No zero point or clip is applied.
Tensor cache_test(const VectorEngine& e, const Buffer& input, const std::vector<Buffer>& registers) {
  check_eq(registers.size(), std::size_t{3}, "register_buffer.len() == 3");
  const std::vector<std::int32_t> x = read_stream<std::int32_t>(input, e.input_shape);
  const std::vector<std::int32_t> r0 = read_stream<std::int32_t>(registers[0], e.input_shape);
  const std::vector<std::int32_t> r1 = read_stream<std::int32_t>(registers[1], e.input_shape);
  const std::vector<std::int32_t> r2 = read_stream<std::int32_t>(registers[2], e.input_shape);
  // The output is cut to the shortest of the four streams, where bias_add_quantized would panic on
  // a short register.
  const std::size_t n = std::min({x.size(), r0.size(), r1.size(), r2.size()});
  std::vector<std::int32_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = wrapping_add(wrapping_mul(wrapping_add(x[i], r0[i]), r1[i]), r2[i]);
  return result(e, std::move(out));
}

// Applies the bare function. Normalising the input and the result is left to the callers,
// vector_unary_f32 and unary_row.
float unary_value(PassUnaryOp op, float x, ArchitectureKind kind) {
  const auto periodic = [&](float (*f)(float)) {
    // The comparison is negated so that a NaN input, for which every ordering is false, also takes
    // this branch, as do infinities and the bound itself.
    if (kind.is_ostraval() && !(std::fabs(x) < TWO_PI_F32)) return std::bit_cast<float>(CANONICAL_NAN);
    return f(x);
  };
  switch (op) {
    case PassUnaryOp::Exp: return exp_f32_model(x);
    case PassUnaryOp::NegExp: return exp_f32_model(-x);
    case PassUnaryOp::Sqrt: return std::sqrt(x);
    case PassUnaryOp::Tanh: return ::tanhf(x);
    case PassUnaryOp::Sigmoid: return 1.0F / (::expf(-x) + 1.0F);
    case PassUnaryOp::Erf: return math::erf_f32(x);
    case PassUnaryOp::Log: return ::logf(x);
    case PassUnaryOp::Sin: return periodic(::sinf);
    case PassUnaryOp::Cos: return periodic(::cosf);
    case PassUnaryOp::NegF: return -x;
  }
  // Reached only by a value that is none of the enumerators; the switch has no default, so a
  // compiler can warn when a new one is not handled.
  panic("internal error: entered unreachable code");
}

}  // namespace

// Decides both whether output_shape drops an axis and whether calculate_quantized_contraction
// accepts the engine, so a new pair operation must be listed here.
bool is_binary_op(const VectorEngine& engine) {
  switch (engine.operation) {
    case VectorEngineOperation::ContractionByAdd:
    case VectorEngineOperation::ContractionBySub:
    case VectorEngineOperation::ContractionByMul:
    case VectorEngineOperation::ContractionByDiv: return true;
    default: return false;
  }
}

const ElementType& input_element_type(const VectorEngine& engine) { return engine.element_type; }

BufferShape output_shape(const VectorEngine& engine) {
  BufferShape shape = input_shape_of(engine);
  if (is_binary_op(engine)) {
    auto& axes = shape.in_slice_shape.axes_mut();
    // The index in the message is 0 - 1 wrapped around in an unsigned 64-bit integer.
    if (axes.empty()) panic("removal index (is 18446744073709551615) should be < len (is 0)");
    axes.erase(axes.size() - 1);
  }
  return shape;
}

// Splits a type that describes both sides of a pair into two types of the same kind with one
// parameter each, in left, right order. A type without quantization, or with another number of
// parameters, panics.
std::pair<ElementType, ElementType> split_pair_element_type(const ElementType& type) {
  const QuantizationInfo* info = type.quantization_info();
  if (info == nullptr || info->num_parameters() != 2)
    panic(fmt::format("pair element type {} should hold two quantization parameters", display(type)));
  const auto one = [&](std::size_t k) {
    return ElementType(type.kind(), QuantizationInfo{{info->quantization_parameters[k]}, {}});
  };
  return {one(0), one(1)};
}

// Rescales one pair to a common scale, adds, then rescales the sum to the output. The block holds
// five rows of w values: left shift, right multiplier, right shift, output multiplier, output
// shift. Pair j reads column j % w in each row, so with w = 8 pair 19 uses column 3, at block
// indices 3, 11, 19, 27 and 35.
std::int32_t requantize_pair(const VectorEngine& /*engine*/, std::uint64_t j, std::int32_t lhs, std::int32_t rhs,
                             std::span<const std::int32_t> block, std::int32_t output_zero_point) {
  const std::uint64_t w = global_config().ve_max_access_width;
  if (w == 0) panic("attempt to calculate the remainder with a divisor of zero");
  const std::uint64_t l = j % w;
  const auto row = [&](std::uint64_t r) { return table_at(block, r * w + l); };
  const auto left_shift = static_cast<std::uint32_t>(row(0));
  const std::int32_t rhs_multiplier = row(1);
  const std::int8_t rhs_shift = shift_value(row(2));
  const std::int32_t output_multiplier = row(3);
  const std::int8_t output_shift = shift_value(row(4));
  // Shifting as unsigned lets high bits drop out without signed overflow, and the count is reduced
  // modulo 32 because shifting a 32-bit value by 32 or more is undefined.
  const auto shl = [](std::int32_t v, std::uint32_t s) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << (s % 32));
  };
  const std::int32_t t = multiply_by_quantized_multiplier(shl(rhs, left_shift), rhs_multiplier, rhs_shift);
  // The left value is shifted one bit less than the right and gets no multiplier of its own, which
  // amounts to a factor of one half. With a left shift of 20, lhs = 3 becomes 3 << 19 = 1572864.
  const std::int32_t u = wrapping_add(shl(lhs, left_shift - 1), t);
  return wrapping_add(multiply_by_quantized_multiplier(u, output_multiplier, output_shift), output_zero_point);
}

// Quantized addition and subtraction of pairs. Multiplication and division also pass the
// is_binary_op check but are refused further down, so only the two additive operations get
// results.
Tensor calculate_quantized_contraction(const VectorEngine& engine, const Buffer& input, std::vector<Buffer> registers) {
  if (!is_binary_op(engine) || registers.size() != 1)
    panic("assertion failed: self.is_binary_op() && register_buffer.len() == 1");
  const OptionQuantizationParametersValue& q = quantization_of(engine);
  const auto [lhs_type, rhs_type] = split_pair_element_type(q.input_element_type);
  const double lhs_scale = lhs_type.scale(), rhs_scale = rhs_type.scale();
  // Written as a negated >= so that a NaN scale is refused as well. The order matters because
  // requantize_pair gives only the right side a multiplier.
  if (!(lhs_scale >= rhs_scale))
    panic(fmt::format("`lhs_scale({})` should be greater than or equal to `rhs_scale({})`.", display_f64(lhs_scale),
                      display_f64(rhs_scale)));
  const std::int32_t zo = q.output_element_type.zero_point();
  const auto [lhs, rhs] = split_pairs(read_stream<std::int32_t>(input, engine.input_shape), engine.group_size);
  const std::vector<std::int32_t> table =
      read_stream<std::int32_t>(registers[0], need_register_file(engine).register_shape);
  const std::uint64_t w = global_config().ve_max_access_width;
  if (w == 0) panic("attempt to divide by zero");
  const bool negate = engine.operation == VectorEngineOperation::ContractionBySub;
  if (!negate && engine.operation != VectorEngineOperation::ContractionByAdd)
    panic("internal error: entered unreachable code");
  std::vector<std::int32_t> out(lhs.size());
  for (std::size_t j = 0; j < out.size(); ++j) {
    // Every w pairs move on to the next block of five rows. With w = 8, pair 19 lies in block 2,
    // which starts at 80 and ends before 120.
    const std::uint64_t base = 5 * w * (j / w);
    // The whole block must fit, even when the last pairs use only some of its columns; the check
    // comes before the span is formed over the table's memory.
    if (base + 5 * w > table.size())
      panic(fmt::format("vector engine parameter table of {} values has no block at {}", table.size(), base));
    const std::span<const std::int32_t> block(table.data() + base, 5 * w);
    // Subtraction is addition of the negated right value. The negation wraps, so the smallest
    // 32-bit integer stays itself instead of overflowing.
    const std::int32_t r = negate ? wrapping_neg(rhs[j]) : rhs[j];
    out[j] = apply_clip(engine, requantize_pair(engine, j, lhs[j], r, block, zo));
  }
  return result(engine, std::move(out));
}

// Adds the register to the input as floats. The register is read through the input's shape, and
// the output stops at the shorter of the two.
Tensor add_register_f32(const VectorEngine& engine, const Buffer& input, std::vector<Buffer> registers) {
  check_eq(registers.size(), std::size_t{1}, "register_buffer.len() == 1");
  const std::vector<float> x = read_stream<float>(input, engine.input_shape);
  const std::vector<float> r = read_stream<float>(registers[0], engine.input_shape);
  std::vector<float> out(std::min(x.size(), r.size()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = x[i] + r[i];
  return result(engine, std::move(out));
}

// Chooses the calculation by operation and, for ContractionByAdd and BiasAdd, by whether
// quantization parameters are present. Registers are demanded only where a branch uses them, so
// Identity, the float addition, multiplication, division and TuRequantize accept an empty
// optional.
Tensor calculate(const VectorEngine& engine, const Buffer& input, std::optional<std::vector<Buffer>> registers) {
  switch (engine.operation) {
    // Hands on the input buffer under its own shape without passing through read_stream, so the
    // layout with its alignment slots is kept.
    case VectorEngineOperation::Identity: return Tensor::with_buffer(engine.input_shape, engine.element_type, input);
    case VectorEngineOperation::ContractionByAdd:
      if (engine.quantization_parameters) {
        need_registers(registers);
        return calculate_quantized_contraction(engine, input, std::move(*registers));
      }
      {
        const auto [lhs, rhs] = split_pairs(read_stream<float>(input, engine.input_shape), engine.group_size);
        std::vector<float> out(lhs.size());
        for (std::size_t j = 0; j < out.size(); ++j) out[j] = lhs[j] + rhs[j];
        return result(engine, std::move(out));
      }
    // Subtraction has only the quantized form; without quantization parameters the callee throws.
    case VectorEngineOperation::ContractionBySub:
      need_registers(registers);
      return calculate_quantized_contraction(engine, input, std::move(*registers));
    case VectorEngineOperation::ContractionByMul: return contraction_by_mul(engine, input);
    case VectorEngineOperation::ContractionByDiv: return contraction_by_div(engine, input);
    case VectorEngineOperation::TuRequantize: return tu_requantize(engine, input);
    case VectorEngineOperation::BiasAdd:
      need_registers(registers);
      if (!engine.quantization_parameters) return add_register_f32(engine, input, std::move(*registers));
      return bias_add_quantized(engine, input, *registers);
    // Float addition regardless of quantization parameters, unlike BiasAdd, which turns to
    // integers when they are given.
    case VectorEngineOperation::TuAdd:
      need_registers(registers);
      return add_register_f32(engine, input, std::move(*registers));
    case VectorEngineOperation::CacheTest: return cache_test(engine, input, need_registers(registers));
  }
  panic("internal error: entered unreachable code");
}

// Normalises before and after the function, since a normal input can still give a result that
// needs it. unary_row must keep the same order for both entry points to agree.
float vector_unary_f32(PassUnaryOp op, float x, ArchitectureKind kind) {
  return normalize_npu_f32(unary_value(op, normalize_npu_f32(x, kind), kind), kind);
}
namespace {

// Takes the function as a template parameter and tests the architecture once per row. Only the
// Ostraval loop normalises. Element i is read before it is written, so in and out may be the same
// row.
template <typename F>
void unary_row(std::span<const std::uint32_t> in, std::span<std::uint32_t> out, bool ostraval, F f) {
  const std::size_t n = out.size();
  if (ostraval) {
    for (std::size_t i = 0; i < n; ++i)
      out[i] = std::bit_cast<std::uint32_t>(ostraval_normalized(f(ostraval_normalized(std::bit_cast<float>(in[i])))));
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::bit_cast<std::uint32_t>(f(std::bit_cast<float>(in[i])));
  }
}

}  // namespace

// Row form of vector_unary_f32 on raw float bits. Exp, NegExp and NegF repeat their formulas from
// unary_value so that the operation is chosen once per row; the others go through its switch for
// each element. A change to one of those three formulas must be made in both places.
void vector_unary_f32_lanes(PassUnaryOp op, std::span<const std::uint32_t> in, std::span<std::uint32_t> out,
                            ArchitectureKind kind) {
  check(in.size() == out.size(), "lane rows of one length");
  const bool o = kind.is_ostraval();
  switch (op) {
    case PassUnaryOp::Exp: return unary_row(in, out, o, exp_f32_model);
    case PassUnaryOp::NegExp: return unary_row(in, out, o, [](float x) { return exp_f32_model(-x); });
    case PassUnaryOp::NegF: return unary_row(in, out, o, [](float x) { return -x; });
    default: return unary_row(in, out, o, [op, kind](float x) { return unary_value(op, x, kind); });
  }
}

// Looks up the global configuration on each call; a loop can fetch the kind once and use the
// three-argument form.
float vector_unary_f32(PassUnaryOp op, float x) { return vector_unary_f32(op, x, global_config().architecture_kind()); }

// The output shape is computed, not stored, so printing a pair operation whose input has no
// in-slice axes panics in output_shape.
std::string debug_text(const VectorEngine& engine) {
  return DebugRecord("VectorEngine")
      .field("input_shape", wire_debug(engine.input_shape))
      .field("output_shape", debug(output_shape(engine)))
      .field("element_type", wire_debug(engine.element_type))
      .field("register_file", wire_debug(engine.register_file))
      .field("operation", wire_debug(engine.operation))
      .field("clip", wire_debug(engine.clip))
      .field("quantization_parameters", wire_debug(engine.quantization_parameters))
      .field("ostraval_alu", wire_debug(engine.ostraval_alu))
      .field("group_size", wire_debug(engine.group_size))
      .field("context", wire_debug(engine.context))
      .field("context_id", wire_debug(engine.context_id))
      .finish();
}

}  // namespace halcyte
