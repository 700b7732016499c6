#pragma once
// Bit-exact models of the NPU's single-precision divide and square-root
// units, at their ports: set the inputs, `eval`, read the output. Purely
// combinational; no allocation, no state beyond the ports, every input
// pattern gives an output. An exponent field of 0 counts as zero and one of
// 255 as infinity whatever the fraction; neither unit ever produces a NaN or
// a subnormal.

#include <cstdint>

namespace halcyte {

// quotient = dividend / divisor. Never larger in magnitude than the
// correctly rounded quotient and at most one unit in the last place below;
// exact for a power-of-two divisor and for equal mantissas.
class VDwFp32DivideBlackBox {
 public:
  std::uint32_t dividend = 0;
  std::uint32_t divisor = 0;
  std::uint32_t quotient = 0;

  void eval();
};

// square_root = the correctly rounded square root of a positive normal
// radicand; negative non-zero operands and infinities give 0x7f800000.
class VDwFp32SqrtBlackBox {
 public:
  std::uint32_t radicand = 0;
  std::uint32_t square_root = 0;

  void eval();
};

// One operation on a fresh unit model each.
std::uint32_t fp32_divide_unit(std::uint32_t dividend, std::uint32_t divisor);
std::uint32_t fp32_sqrt_unit(std::uint32_t radicand);

}  // namespace halcyte
