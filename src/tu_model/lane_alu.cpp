/*
 * Models the arithmetic on 32-bit lanes: the two-operand vector operations, the reduction of lane
 * groups and the steps of the global reduction. A Lane is a bare bit pattern, read as float or as
 * int32 according to the operation, and std::bit_cast changes the view without changing bits.
 * Float entry points normalise operands and results for the architecture kind, with overloads that
 * take the kind from the global configuration. Local reductions first put fill in place of invalid
 * lanes, then fold each group from the operation's identity. An operation that does not fit the
 * lane type throws TuModelError once a lane is computed with it.
 */
#include "tu_model/lane_alu.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/float_operations.hpp"
#include "npu_alu/ostraval_float.hpp"
#include "npu_config/global.hpp"
#include "tu_model/error.hpp"

namespace halcyte {

namespace {

constexpr float F32_LOWEST = std::numeric_limits<float>::lowest();
constexpr float F32_MAX = std::numeric_limits<float>::max();

// Saturates a result computed in 64 bits; a plain cast would keep the low 32 bits and could flip
// the sign.
std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, I32_MIN, I32_MAX));
}

[[noreturn]] void not_supported(const char* lane) { throw TuModelError(std::string("not supported for ") + lane); }

// Equal operands: -0 wins for the minimum, +0 for the maximum; a NaN gives
// the IEEE sum.
float min_f(float a, float b) {
  // Comparisons with a NaN are false, so without this test min_f(NaN, 1) would fall through and
  // return 1.
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
float max_f(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}
// The magnitude is picked from both operands, but the sign is that of a: for a = -2 and b = 5 the
// larger pick gives -5 and the smaller gives -2. A NaN takes the sign of a too.
float abs_pick(float a, float b, bool larger) {
  const float x = std::fabs(a), y = std::fabs(b);
  if (std::isnan(x) || std::isnan(y)) return std::copysign(x + y, a);
  return std::copysign(larger ? std::max(x, y) : std::min(x, y), a);
}

float alu_f32(VectorAluOp op, float a, float b) {
  switch (op) {
    case VectorAluOp::AddF: return a + b;
    case VectorAluOp::SubF: return a - b;
    case VectorAluOp::MulF: return a * b;
    case VectorAluOp::DivF: return div_f32_model(a, b);
    case VectorAluOp::MinF: return min_f(a, b);
    case VectorAluOp::MaxF: return max_f(a, b);
    case VectorAluOp::AbsMinF: return abs_pick(a, b, false);
    // A zero a is returned as it is, whatever b holds: a = 0 and b = 5 give 0, though a = -1 and b
    // = 5 give -5.
    case VectorAluOp::AbsMaxF: return a == 0.0F ? a : abs_pick(a, b, true);
    default: not_supported("f32");
  }
}

// Rounds to the nearest integer, with halves going away from zero. Shifting 5 by 1 leaves
// remainder 1 over threshold 0, so 2 becomes 3; shifting -5 by 1 gives -3 with remainder 1, which
// does not exceed the threshold of 1, so -3 stays. s must be below 32.
std::int32_t arith_right_shift_round(std::int32_t a, unsigned s) {
  if (s == 0) return a;
  const std::uint32_t mask = (std::uint32_t{1} << s) - 1;
  const std::uint32_t r = static_cast<std::uint32_t>(a) & mask;
  const std::uint32_t threshold = mask / 2 + (a < 0 ? 1U : 0U);
  const std::int32_t q = a >> s;
  return r > threshold ? q + 1 : q;
}

std::int32_t left_shift_sat(std::int32_t a, unsigned s) {
  // Inputs in [-bound, bound) survive the shift. For s = 4 the bound is 2^27: an input of 2^27
  // saturates, and 2^27 - 1 becomes 2147483632. An input of exactly -bound would shift to I32_MIN
  // anyway, so the second test may include it.
  const std::int64_t bound = std::int64_t{1} << (31 - s);
  if (a > bound - 1) return I32_MAX;
  if (a <= -bound) return I32_MIN;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << s);
}

// Takes both operands as fractions of 2^31 and adds half a unit before the shift to round: 2^30
// times 2^30 gives 2^29, that is 0.5 * 0.5 = 0.25. The clamp matters for I32_MIN times I32_MIN,
// whose result 2^31 does not fit.
std::int32_t mul_fxp(std::int32_t a, std::int32_t b) {
  const std::int64_t p = std::int64_t{a} * std::int64_t{b} + (std::int64_t{1} << 30);
  return clamp_i32(p >> 31);
}

float reduce_step(LocalReduceOp op, float acc, float x) {
  switch (op) {
    case LocalReduceOp::LocalReduceAddF: return acc + x;
    case LocalReduceOp::LocalReduceMaxF: return max_f(acc, x);
    case LocalReduceOp::LocalReduceMinF: return min_f(acc, x);
    default: not_supported("f32");
  }
}

float global_step(GlobalReduceOp op, float acc, float x) {
  switch (op) {
    case GlobalReduceOp::GlobalReduceMulF: return acc * x;
    case GlobalReduceOp::GlobalReduceAddF: return acc + x;
    case GlobalReduceOp::GlobalReduceMaxF: return max_f(acc, x);
    case GlobalReduceOp::GlobalReduceMinF: return min_f(acc, x);
    default: not_supported("f32");
  }
}

}  // namespace

// The starting value of a group and also the filler behind the results in local_reduce_lanes. The
// float extremes are finite, so max_f from this start over nothing but -inf yields F32_LOWEST, not
// -inf.
Lane local_reduce_identity(LocalReduceOp op) {
  switch (op) {
    case LocalReduceOp::LocalReduceAddFxpSat: return 0;
    case LocalReduceOp::LocalReduceAddF: return std::bit_cast<Lane>(0.0F);
    case LocalReduceOp::LocalReduceMaxI: return std::bit_cast<Lane>(I32_MIN);
    case LocalReduceOp::LocalReduceMaxF: return std::bit_cast<Lane>(F32_LOWEST);
    case LocalReduceOp::LocalReduceMinI: return std::bit_cast<Lane>(I32_MAX);
    case LocalReduceOp::LocalReduceMinF: return std::bit_cast<Lane>(F32_MAX);
  }
  panic("internal error: entered unreachable code");
}

// Products start from 1, since a start of 0 would wipe out every factor.
Lane global_reduce_identity(GlobalReduceOp op) {
  switch (op) {
    case GlobalReduceOp::GlobalReduceMulF: return std::bit_cast<Lane>(1.0F);
    case GlobalReduceOp::GlobalReduceAddFxp:
    case GlobalReduceOp::GlobalReduceAddFxpSat: return 0;
    case GlobalReduceOp::GlobalReduceAddF: return std::bit_cast<Lane>(0.0F);
    case GlobalReduceOp::GlobalReduceMaxI: return std::bit_cast<Lane>(I32_MIN);
    case GlobalReduceOp::GlobalReduceMaxF: return std::bit_cast<Lane>(F32_LOWEST);
    case GlobalReduceOp::GlobalReduceMinI: return std::bit_cast<Lane>(I32_MAX);
    case GlobalReduceOp::GlobalReduceMinF: return std::bit_cast<Lane>(F32_MAX);
  }
  panic("internal error: entered unreachable code");
}

// The operation is tested before the operands are touched. Both operands and the result are
// normalised, so a value the kind does not keep can neither enter nor leave the operation.
float vector_alu_f32(VectorAluOp op, float a, float b, ArchitectureKind kind) {
  if (!is_float_alu_op(op)) not_supported("f32");
  return normalize_npu_f32(alu_f32(op, normalize_npu_f32(a, kind), normalize_npu_f32(b, kind)), kind);
}
float vector_alu_f32(VectorAluOp op, float a, float b) {
  return vector_alu_f32(op, a, b, global_config().architecture_kind());
}

namespace {

// The kind is tested once per row instead of once per lane. Other kinds skip normalisation here,
// so normalize_npu_f32 has to leave their values unchanged for this to agree with the single-lane
// form. A lane's operands are read before its result is written, so out may be the same row as a
// or b.
template <typename F>
void f32_row(std::span<const Lane> a, std::span<const Lane> b, std::span<Lane> out, bool ostraval, F f) {
  const std::size_t n = out.size();
  if (ostraval) {
    for (std::size_t i = 0; i < n; ++i)
      out[i] = std::bit_cast<Lane>(ostraval_normalized(
          f(ostraval_normalized(std::bit_cast<float>(a[i])), ostraval_normalized(std::bit_cast<float>(b[i])))));
  } else {
    for (std::size_t i = 0; i < n; ++i)
      out[i] = std::bit_cast<Lane>(f(std::bit_cast<float>(a[i]), std::bit_cast<float>(b[i])));
  }
}

}  // namespace

void vector_alu_f32_lanes(VectorAluOp op, std::span<const Lane> a, std::span<const Lane> b, std::span<Lane> out,
                          ArchitectureKind kind) {
  check(a.size() == out.size() && b.size() == out.size(), "lane rows of one length");
  // An empty row returns before the operation is looked at, so an integer operation does not throw
  // here.
  if (out.empty()) return;
  const bool o = kind.is_ostraval();
  // Choosing the operation outside the loop gives each one its own row loop. The cases have to
  // stay in line with alu_f32, including the zero test of AbsMaxF.
  switch (op) {
    case VectorAluOp::AddF: return f32_row(a, b, out, o, [](float x, float y) { return x + y; });
    case VectorAluOp::SubF: return f32_row(a, b, out, o, [](float x, float y) { return x - y; });
    case VectorAluOp::MulF: return f32_row(a, b, out, o, [](float x, float y) { return x * y; });
    case VectorAluOp::DivF: return f32_row(a, b, out, o, div_f32_model);
    case VectorAluOp::MinF: return f32_row(a, b, out, o, min_f);
    case VectorAluOp::MaxF: return f32_row(a, b, out, o, max_f);
    case VectorAluOp::AbsMinF: return f32_row(a, b, out, o, [](float x, float y) { return abs_pick(x, y, false); });
    case VectorAluOp::AbsMaxF:
      return f32_row(a, b, out, o, [](float x, float y) { return x == 0.0F ? x : abs_pick(x, y, true); });
    default: not_supported("f32");
  }
}

void vector_alu_i32_lanes(VectorAluOp op, std::span<const Lane> a, std::span<const Lane> b, std::span<Lane> out) {
  check(a.size() == out.size() && b.size() == out.size(), "lane rows of one length");
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] =
        std::bit_cast<Lane>(vector_alu_i32(op, std::bit_cast<std::int32_t>(a[i]), std::bit_cast<std::int32_t>(b[i])));
}

std::int32_t vector_alu_i32(VectorAluOp op, std::int32_t a, std::int32_t b) {
  // Shift counts use the low five bits of b, so 33 shifts by 1 and -1 shifts by 31. This keeps the
  // C++ shifts below within their defined range.
  const unsigned s = static_cast<std::uint32_t>(b) & 31U;
  switch (op) {
    case VectorAluOp::BitAnd: return a & b;
    case VectorAluOp::BitOr: return a | b;
    case VectorAluOp::BitXor: return a ^ b;
    case VectorAluOp::LeftShift: return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << s);
    case VectorAluOp::LogicRightShift: return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) >> s);
    case VectorAluOp::ArithRightShift: return a >> s;
    case VectorAluOp::AddFxp: return wrapping_add(a, b);
    case VectorAluOp::AddFxpSat: return clamp_i32(std::int64_t{a} + b);
    case VectorAluOp::SubFxp: return wrapping_sub(a, b);
    case VectorAluOp::SubFxpSat: return clamp_i32(std::int64_t{a} - b);
    case VectorAluOp::LeftShiftSat: return left_shift_sat(a, s);
    case VectorAluOp::MulFxp: return mul_fxp(a, b);
    case VectorAluOp::MulInt: return wrapping_mul(a, b);
    case VectorAluOp::ArithRightShiftRound: return arith_right_shift_round(a, s);
    case VectorAluOp::MinI: return std::min(a, b);
    case VectorAluOp::MaxI: return std::max(a, b);
    case VectorAluOp::AbsMinI: {
      // The magnitudes are taken in 64 bits because that of I32_MIN does not fit in 32. The
      // minimum reaches 2^31 only if both operands are I32_MIN, and then a is negative and -m fits
      // again.
      const std::int64_t m = std::min(std::abs(std::int64_t{a}), std::abs(std::int64_t{b}));
      return static_cast<std::int32_t>(a < 0 ? -m : m);
    }
    case VectorAluOp::AbsMaxI: {
      if (a == 0) return 0;
      const std::int64_t m = std::max(std::abs(std::int64_t{a}), std::abs(std::int64_t{b}));
      // A negative a can take the full 2^31, giving I32_MIN. A positive a cannot: a = 3 and b =
      // I32_MIN saturate to I32_MAX.
      return a < 0 ? static_cast<std::int32_t>(-m) : clamp_i32(m);
    }
    default: not_supported("i32");
  }
}

// The accumulator is normalised on entry as well, so a caller's raw starting value gets the same
// treatment as a lane.
float vector_reduce_f32(LocalReduceOp op, float acc, float x, ArchitectureKind kind) {
  return normalize_npu_f32(reduce_step(op, normalize_npu_f32(acc, kind), normalize_npu_f32(x, kind)), kind);
}
float vector_reduce_f32(LocalReduceOp op, float acc, float x) {
  return vector_reduce_f32(op, acc, x, global_config().architecture_kind());
}

float global_reduce_f32(GlobalReduceOp op, float acc, float x, ArchitectureKind kind) {
  return normalize_npu_f32(global_step(op, normalize_npu_f32(acc, kind), normalize_npu_f32(x, kind)), kind);
}
float global_reduce_f32(GlobalReduceOp op, float acc, float x) {
  return global_reduce_f32(op, acc, x, global_config().architecture_kind());
}

// Sums in 64 bits and saturates to 32 bits once, at the end. I32_MAX, 1 and -1 therefore add up to
// I32_MAX, where clamping after every step would give I32_MAX - 1.
std::int32_t reduce_i32_wide(LocalReduceOp op, std::int32_t init, std::span<const std::int32_t> values) {
  if (values.empty()) return init;
  std::int64_t acc = init;
  for (const std::int32_t v : values) {
    switch (op) {
      case LocalReduceOp::LocalReduceAddFxpSat:
        // On overflow the builtin leaves the wrapped sum in acc, so it is replaced by the limit on
        // the side of v's sign.
        if (__builtin_add_overflow(acc, std::int64_t{v}, &acc))
          acc = v > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        break;
      case LocalReduceOp::LocalReduceMaxI: acc = std::max<std::int64_t>(acc, v); break;
      case LocalReduceOp::LocalReduceMinI: acc = std::min<std::int64_t>(acc, v); break;
      default: not_supported("i64");
    }
  }
  return clamp_i32(acc);
}

Lane reduce_lane_group(LocalReduceOp op, Lane init, std::span<const Lane> lanes, bool is_float, ArchitectureKind kind) {
  if (is_float) {
    float acc = std::bit_cast<float>(init);
    // Float results depend on the order of the steps, so the lanes are folded strictly from first
    // to last.
    for (const Lane x : lanes) acc = vector_reduce_f32(op, acc, std::bit_cast<float>(x), kind);
    return std::bit_cast<Lane>(acc);
  }
  // The lanes are viewed as signed integers in place, without a copy.
  const std::span<const std::int32_t> values(reinterpret_cast<const std::int32_t*>(lanes.data()), lanes.size());
  return std::bit_cast<Lane>(reduce_i32_wide(op, std::bit_cast<std::int32_t>(init), values));
}

namespace {

// Rows are a few lanes wide: they are held on the stack, not allocated.
constexpr std::size_t SMALL_ROW = 64;

template <typename T>
std::span<T> row_storage(std::array<T, SMALL_ROW>& small, std::vector<T>& large, std::size_t n) {
  // The span points into one of the caller's two buffers, so both must outlive it. The caller has
  // to write all n elements before reading, as the small array starts uninitialised.
  if (n <= SMALL_ROW) return {small.data(), n};
  large.resize(n);
  return large;
}

}  // namespace

void local_reduce_lanes(LocalReduceOp op, std::span<const Lane> lanes, std::span<const std::uint8_t> valid, Lane fill,
                        std::uint64_t group_size, bool is_float, std::uint64_t row_lanes, ArchitectureKind kind,
                        std::vector<Lane>& out) {
  check_eq(lanes.size(), valid.size(), "lanes.len() == valid.len()");
  // The old results are dropped before the lanes are read, so lanes must not point into out. The
  // vector's capacity stays and serves the next call.
  out.clear();
  // Float sums are grouped by grouped_fp32_add instead of being folded in order, and its results
  // are passed on as they come. The group checks and the identity filler below do not apply to
  // this path.
  if (op == LocalReduceOp::LocalReduceAddF) {
    std::array<float, SMALL_ROW> small;
    std::vector<float> large;
    const std::span<float> values = row_storage(small, large, lanes.size());
    for (std::size_t i = 0; i < lanes.size(); ++i) values[i] = std::bit_cast<float>(valid[i] != 0 ? lanes[i] : fill);
    for (const float sum : grouped_fp32_add(values, group_size)) out.push_back(std::bit_cast<Lane>(sum));
    return;
  }
  std::array<Lane, SMALL_ROW> small;
  std::vector<Lane> large;
  const std::span<Lane> row = row_storage(small, large, lanes.size());
  for (std::size_t i = 0; i < lanes.size(); ++i) row[i] = valid[i] != 0 ? lanes[i] : fill;
  // Zero has to be ruled out before the modulo on the next line divides by it.
  if (group_size == 0) panic("assertion failed: group_size != 0");
  if (row_lanes % group_size != 0) panic("assertion failed: ve_fp_reduce_width % group_size == 0");
  const Lane identity = local_reduce_identity(op);
  out.reserve(row.size() / group_size + row_lanes);
  // Only whole groups are reduced: 10 lanes in groups of 4 give two results, and the last two
  // lanes do not contribute.
  for (std::size_t at = 0; at + group_size <= row.size(); at += group_size)
    out.push_back(reduce_lane_group(op, identity, std::span<const Lane>(row).subspan(at, group_size), is_float, kind));
  // Fills up the places the reduction frees in a row: with 8 row lanes, groups of 4 and 8 input
  // lanes, two results are followed by 8 - 2 = 6 identities.
  out.insert(out.end(), row_lanes - row_lanes / group_size, identity);
}

std::vector<Lane> local_reduce_lanes(LocalReduceOp op, std::span<const Lane> lanes, std::span<const std::uint8_t> valid,
                                     Lane fill, std::uint64_t group_size, bool is_float, std::uint64_t row_lanes,
                                     ArchitectureKind kind) {
  std::vector<Lane> out;
  local_reduce_lanes(op, lanes, valid, fill, group_size, is_float, row_lanes, kind, out);
  return out;
}

// Takes the row width and the architecture kind from the global configuration, which therefore has
// to describe the modelled device before the call.
std::vector<Lane> local_reduce_lanes(LocalReduceOp op, std::span<const Lane> lanes, std::span<const std::uint8_t> valid,
                                     Lane fill, std::uint64_t group_size, bool is_float) {
  const Config& config = global_config();
  return local_reduce_lanes(op, lanes, valid, fill, group_size, is_float, config.ve_half_access_width(),
                            config.architecture_kind());
}

}  // namespace halcyte
