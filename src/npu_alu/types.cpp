/*
 * Forwards to the f8 conversion functions, with f64 input narrowed to f32 on the way, and builds
 * display text from decoded values.
 */
#include "npu_alu/types.hpp"

#include "base/panic.hpp"
#include "base/text.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_alu/quantization.hpp"

namespace halcyte {

double to_f64(f8_e4 x) { return f8_e4_to_f32(x); }
double to_f64(f8_e5 x) { return f8_e5_to_f32(x); }

f8_e4 f8_e4_from_f64(const double& x) { return f8_e4_from_f32(f64_to_f32(x)); }
f8_e5 f8_e5_from_f64(const double& x) { return f8_e5_from_f32(f64_to_f32(x)); }

bool nibble_bit(std::uint8_t code, unsigned i) {
  // Shifts of 4 to 7 would silently read the byte's upper half. Code 0b1010 has bits 1 and 3 set.
  if (i >= 4) [[unlikely]]
    panic("invalid bit index");
  return ((code >> i) & 1) != 0;
}

std::string display(i4 x) { return fmt::format("{}", x.to_i32()); }
std::string display(di4 x) { return fmt::format("{}/{}", x.low().to_i32(), x.high().to_i32()); }
std::string display(f8_e4 x) { return display_f32(f8_e4_to_f32(x)); }
std::string display(f8_e5 x) { return display_f32(f8_e5_to_f32(x)); }

}  // namespace halcyte
