/*
 * Checks finished index lists for the header's templates: those match elements and collect
 * positions, then pass the list to a finish function here, which returns it or throws.
 */
#include "npu_utils/permutation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace halcyte {

bool is_permutation(std::span<const std::uint64_t> indices) {
  std::vector<std::uint64_t> sorted(indices.begin(), indices.end());
  std::sort(sorted.begin(), sorted.end());
  // Once sorted, entry i must equal i; a duplicate or gap breaks this, as [0, 2, 2] does at index
  // 1.
  for (std::uint64_t i = 0; i < sorted.size(); ++i)
    if (sorted[i] != i) return false;
  return true;
}

namespace permutation_detail {

void throw_incompatible_sequences() { throw PermutationError("incompatible sequences"); }

Permutation finish_permutation_between(Permutation result, std::uint64_t from_len) {
  // A shorter `to` fails one of these two checks; their order decides which.
  if (!is_permutation(result)) throw PermutationError(fmt::format("invalid permutation({})", debug_list(result)));
  // The result is a valid permutation here, so a mismatch means `from` kept unmatched elements.
  if (from_len != result.size())
    throw PermutationError(
        fmt::format("different length of sequences: from_len ({}) != permutation.len() ({})", from_len, result.size()));
  return result;
}

Permutation finish_relative_permutation(Permutation result) {
  if (!result.empty() && !is_permutation(result)) throw PermutationError("invalid permutation");
  return result;
}

}  // namespace permutation_detail
}  // namespace halcyte
