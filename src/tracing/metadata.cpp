/*
 * Renders a typed field value as text by dispatching on what its variant holds, with a digit loop
 * for 128-bit numbers.
 */
#include "tracing/metadata.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace halcyte::tracing {
namespace {

std::string u128_text(U128 v) {
  unsigned __int128 n = (static_cast<unsigned __int128>(v.high) << 64) | v.low;
  // The loop below yields no digits for zero.
  if (n == 0) return "0";
  std::string digits;
  while (n != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  // Digits come out lowest first: high 1 and low 0 give 6, 1, 6 and so on, reversed to
  // 18446744073709551616.
  return {digits.rbegin(), digits.rend()};
}

}  // namespace

std::string Value::text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>)
          return debug_bool(v);
        else if constexpr (std::is_same_v<T, U128>)
          return u128_text(v);
        else if constexpr (std::is_same_v<T, double>)
          return display_f64(v);
        else if constexpr (std::is_same_v<T, std::string_view>)
          return std::string(v);
        else
          return fmt::format("{}", v);
      },
      v_);
}

}  // namespace halcyte::tracing
