/*
 * Names become letters in two steps: one table is built over all three equations, then each
 * equation is spelled from that same table, so an axis shared by two operands carries the same
 * letter.
 */
#include "executor/ops/common/einsum_subscripts.hpp"

#include <fmt/format.h>

#include "executor/arm/error.hpp"

namespace halcyte {

namespace {
constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
}  // namespace

EinsumAxisLetters einsum_axis_letters(const std::vector<std::string>& input_equation,
                                      const std::vector<std::string>& filter_equation,
                                      const std::vector<std::string>& output_equation) {
  EinsumAxisLetters letters;
  for (const auto* list : {&input_equation, &filter_equation, &output_equation}) {
    for (const std::string& name : *list) {
      // Checked before ALPHABET is indexed; running out surfaces later, when einsum_subscripts
      // meets a name without a letter.
      if (letters.size() == ALPHABET.size()) return letters;
      // A repeated name inserts nothing and uses up no letter: [n, x], [x, y], [n, y] give n=a,
      // x=b, y=c.
      letters.try_emplace(name, ALPHABET[letters.size()]);
    }
  }
  return letters;
}

std::string einsum_subscripts(const std::vector<std::string>& equation, const EinsumAxisLetters& letters) {
  std::string out;
  out.reserve(equation.size());
  for (const std::string& name : equation) {
    const auto it = letters.find(name);
    if (it == letters.end())
      throw ExecutorError(
          fmt::format("einsum axis \"{}\" has no subscript letter: more than {} distinct axes", name, ALPHABET.size()));
    out.push_back(it->second);
  }
  return out;
}

}  // namespace halcyte
