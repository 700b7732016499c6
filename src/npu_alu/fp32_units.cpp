/*
 * Computes single-precision quotients and square roots on raw bit patterns with integer arithmetic
 * only. Both routines settle zero and exponent-255 operands first, then work on 24-bit
 * significands with the hidden bit set and reassemble sign, exponent and fraction. The port
 * classes and the one-shot functions are thin wrappers around them.
 */
#include "npu_alu/fp32_units.hpp"

#include "npu_alu/f32_bits.hpp"

namespace halcyte {
namespace {

using f32_bits::HIDDEN;
using f32_bits::INFINITY_BITS;
using f32_bits::SIGN;

constexpr std::uint64_t low_bits(std::uint64_t v, unsigned width) { return v & ((std::uint64_t{1} << width) - 1); }

// The mantissa datapath: a nine-bit reciprocal estimate of the divisor,
// refined twice, each value cut to its hardware width.
std::uint32_t divide_mantissas(std::uint32_t mb, std::uint32_t ma) {
  // The index ma >> 14 lies in 512..1023, and adding one rounds the divisor up, so the estimate
  // (256..511) never exceeds the true reciprocal and ma * recip stays below 2^32.
  const std::uint64_t recip = low_bits((std::uint64_t{1} << 18) / ((ma >> 14) + 1), 9);
  const std::uint64_t p = low_bits(std::uint64_t{mb} * recip, 33);
  const std::uint64_t q = low_bits(std::uint64_t{ma} * recip, 33);
  // With q just under 2^32, its complement is the relative error e of the estimate, scaled by
  // 2^32. The steps below multiply p by (1 + e) and then by (1 + e^2).
  const std::uint64_t e0 = low_bits(~q, 25);
  const std::uint64_t r = low_bits((p >> 10) * (e0 >> 2), 46);
  const std::uint64_t q1 = low_bits((p >> 3) + (r >> 23), 30);
  const std::uint64_t e1 = low_bits((e0 >> 12) * (e0 >> 12), 26);
  const std::uint64_t e2 = low_bits(e1 >> 13, 13);
  const std::uint64_t w = low_bits((q1 >> 17) * e2, 26);
  const std::uint64_t q2 = low_bits((q1 >> 3) + (w >> 13), 27);
  // A ratio below one leaves bit 26 clear and is doubled; `divide` lowers the exponent to match
  // when mb < ma.
  const std::uint64_t qn = (q2 >> 26) & 1 ? q2 : low_bits(2 * q2, 27);
  const std::uint64_t m = (qn >> 2) & 1 ? low_bits(qn + 8, 27) >> 3 : qn >> 3;
  return static_cast<std::uint32_t>(low_bits(m, 24));
}

std::uint32_t divide(std::uint32_t b, std::uint32_t a) {
  const std::uint32_t eb = (b >> 23) & 0xff;
  const std::uint32_t ea = (a >> 23) & 0xff;
  const std::uint32_t s = (a ^ b) & SIGN;
  // Both pairs must precede the single-operand cases, which would attach the sign: -0 / +0 gives
  // positive infinity here.
  if (ea == 255 && eb == 255) return INFINITY_BITS;
  if (ea == 0 && eb == 0) return INFINITY_BITS;
  if (eb == 255) return s | INFINITY_BITS;
  if (ea == 0) return s | INFINITY_BITS;
  if (ea == 255) return s;
  if (eb == 0) return s;
  const std::uint32_t fa = a & 0x7fffff;
  const std::uint32_t mb = (b & 0x7fffff) | HIDDEN;
  const std::uint32_t ma = fa | HIDDEN;
  // Equal mantissas bypass the datapath, whose truncated result would fall just short of one and
  // be doubled without an exponent change.
  const std::uint32_t mantissa = fa == 0 ? mb : (mb == ma ? HIDDEN : divide_mantissas(mb, ma));
  // For 1.0 / 3.0 this is 127 - 128 + 127 - 1 = 125, the exponent field of 1/3.
  const int x = static_cast<int>(eb) - static_cast<int>(ea) + 127 - (mb < ma ? 1 : 0);
  if (x > 254) return s | INFINITY_BITS;
  if (x < 0) return s;
  // Only an all-ones mantissa rounds up to the smallest normal; other results in this range flush
  // to signed zero.
  if (x == 0) return mantissa == 0xFFFFFF ? (s | HIDDEN) : s;
  return s | (static_cast<std::uint32_t>(x) << 23) | (mantissa & 0x7fffff);
}

std::uint32_t square_root_bits(std::uint32_t x) {
  const std::uint32_t e = (x >> 23) & 0xff;
  if ((x & SIGN) != 0 && e != 0) return INFINITY_BITS;
  if (e == 255) return INFINITY_BITS;
  if (e == 0) return x & SIGN;
  const std::uint64_t m = (x & 0x7fffff) | HIDDEN;
  const int u = static_cast<int>(e) - 127;
  // Floor division by two of a signed value.
  const int half = u >= 0 ? u / 2 : -((-u + 1) / 2);
  const auto r = static_cast<std::uint32_t>(half + 127);
  // An odd exponent moves one factor of two into the radicand, so d lies in [2^48, 2^50) and its
  // root has exactly 25 bits: 24 to keep and one for rounding.
  const std::uint64_t d = (u % 2 == 0) ? m << 25 : m << 26;
  std::uint64_t t = 0;
  for (int bit = 24; bit >= 0; --bit) {
    const std::uint64_t candidate = t | (std::uint64_t{1} << bit);
    if (candidate * candidate <= d) t = candidate;
  }
  const bool sticky = d != t * t;
  const bool round = (t & 1) != 0;
  std::uint64_t mantissa = t >> 1;
  // No carry out of 24 bits is possible: the largest d, 2^50 - 2^26, gives t = 2^25 - 2, which is
  // even. The exponent therefore needs no correction.
  if (round && (sticky || (mantissa & 1) != 0)) ++mantissa;
  return (r << 23) | static_cast<std::uint32_t>(mantissa & 0x7fffff);
}

}  // namespace

void VDwFp32DivideBlackBox::eval() { quotient = divide(dividend, divisor); }

void VDwFp32SqrtBlackBox::eval() { square_root = square_root_bits(radicand); }

std::uint32_t fp32_divide_unit(std::uint32_t dividend, std::uint32_t divisor) {
  VDwFp32DivideBlackBox dut;
  dut.dividend = dividend;
  dut.divisor = divisor;
  dut.eval();
  return dut.quotient;
}

std::uint32_t fp32_sqrt_unit(std::uint32_t radicand) {
  VDwFp32SqrtBlackBox dut;
  dut.radicand = radicand;
  dut.eval();
  return dut.square_root;
}

}  // namespace halcyte
