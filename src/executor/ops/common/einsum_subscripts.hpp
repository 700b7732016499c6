#pragma once
// The single-letter subscripts of an einsum whose axes are named by strings.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halcyte {

// Axis name -> letter. Views into the operator's names: it must not outlive them.
using EinsumAxisLetters = std::map<std::string_view, char>;

// The k-th distinct name over input, filter and output (first occurrence
// order) gets the k-th of a..zA..Z; names past the 52nd get none.
EinsumAxisLetters einsum_axis_letters(const std::vector<std::string>& input_equation,
                                      const std::vector<std::string>& filter_equation,
                                      const std::vector<std::string>& output_equation);

// One letter per name, in order. Throws ExecutorError naming the axis when a
// name has no letter (an operator with more than 52 distinct axes).
std::string einsum_subscripts(const std::vector<std::string>& equation, const EinsumAxisLetters& letters);

}  // namespace halcyte
