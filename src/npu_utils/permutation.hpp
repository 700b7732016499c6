#pragma once
// Index permutations between two orders of the same axes.
//
// A permutation is read as a gather: position i of the result takes the
// source element at index p[i]. For p = permutation_between(from, to),
// to[i] == from[p[i]] for every i, so permute_in_place(p, copy of from) gives
// `to`, and an array whose axes follow `from` comes into the order of `to`
// when new axis i is old axis p[i].
//
// Elements need only `==`. `from` and `to` may be any input ranges (lists,
// views computed while read); each is read once, front to back. Elements of
// `from` are held by address when `from` is a forward range reached by
// lvalue reference (they stay put while it lives), and copied otherwise.
//
// Errors: `PermutationError` (an `Error`) with the texts documented per
// routine. `permute_in_place` panics on an index out of range.

#include <cstdint>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/panic.hpp"

namespace halcyte {

using Permutation = std::vector<std::uint64_t>;

class PermutationError : public Error {
 public:
  using Error::Error;
};

// True when `indices` holds each of 0..n-1 exactly once; true for none.
bool is_permutation(std::span<const std::uint64_t> indices);

namespace permutation_detail {

// One pending element of `from` with its position.
template <std::ranges::input_range From>
class PendingList {
  using Ref = std::ranges::range_reference_t<From>;
  // An lvalue reference alone does not keep an element in place: an input
  // range may hand out references into a value it replaces as it advances
  // (a join of ranges computed on the fly). A forward range promises that
  // its elements stay where they are while it lives.
  static constexpr bool BY_ADDRESS = std::ranges::forward_range<From> && std::is_lvalue_reference_v<Ref>;
  using Held = std::conditional_t<BY_ADDRESS, std::remove_reference_t<Ref>*, std::remove_cvref_t<Ref>>;

 public:
  explicit PendingList(From&& from) {
    std::uint64_t index = 0;
    for (auto&& x : from) {
      if constexpr (BY_ADDRESS)
        items_.emplace_back(index, std::addressof(x));
      else
        items_.emplace_back(index, std::forward<decltype(x)>(x));
      ++index;
    }
    from_len_ = index;
  }

  std::uint64_t from_len() const noexcept { return from_len_; }

  // Removes the first pending element equal to `t` and returns its position.
  template <typename T>
  bool take(const T& t, std::uint64_t& index) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (element(*it) == t) {
        index = it->first;
        items_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  static const auto& element(const std::pair<std::uint64_t, Held>& item) {
    if constexpr (BY_ADDRESS)
      return *item.second;
    else
      return item.second;
  }

  std::vector<std::pair<std::uint64_t, Held>> items_;
  std::uint64_t from_len_ = 0;
};

[[noreturn]] void throw_incompatible_sequences();
// The checks that follow a complete match, in their specified order.
Permutation finish_permutation_between(Permutation result, std::uint64_t from_len);
Permutation finish_relative_permutation(Permutation result);

}  // namespace permutation_detail

// The strict form: both sequences hold the same elements with the same
// multiplicities. The k-th occurrence of a value in `to` pairs with the k-th
// in `from`. Throws PermutationError:
// - "incompatible sequences": an element of `to` finds no unmatched equal
//   element of `from` (nothing after it is read);
// - "invalid permutation([2, 0])": the result is no permutation of 0..m-1;
// - "different length of sequences: from_len (3) != permutation.len() (2)".
template <std::ranges::input_range From, std::ranges::input_range To>
Permutation permutation_between(From&& from, To&& to) {
  permutation_detail::PendingList<From> pending(std::forward<From>(from));
  Permutation result;
  for (auto&& t : to) {
    std::uint64_t index = 0;
    if (!pending.take(t, index)) permutation_detail::throw_incompatible_sequences();
    result.push_back(index);
  }
  return permutation_detail::finish_permutation_between(std::move(result), pending.from_len());
}

// The lenient form: the positions of the elements of `from` in the order they
// occur in `to`; elements of `to` without an unmatched equal element in
// `from` are skipped. Throws PermutationError "invalid permutation" when a
// non-empty result is no permutation of 0..m-1.
template <std::ranges::input_range From, std::ranges::input_range To>
Permutation relative_permutation(From&& from, To&& to) {
  permutation_detail::PendingList<From> pending(std::forward<From>(from));
  Permutation result;
  for (auto&& t : to) {
    std::uint64_t index = 0;
    if (pending.take(t, index)) result.push_back(index);
  }
  return permutation_detail::finish_relative_permutation(std::move(result));
}

// The same lenient form under the name the einsum operator's bias alignment
// uses: one routine, so the two callers cannot drift apart.
template <std::ranges::input_range From, std::ranges::input_range To>
Permutation partial_permutation_between(From&& from, To&& to) {
  return relative_permutation(std::forward<From>(from), std::forward<To>(to));
}

// Rearranges `data` so that element i is the one that stood at
// permutation[i]. Reads only the first n = size(data) entries and swaps along
// cycles, at most n swaps whatever the entries hold. Panics "index out of
// bounds: the len is L but the index is I" for an entry not below n or a
// permutation shorter than n where an entry is needed.
template <std::ranges::random_access_range Data>
void permute_in_place(std::span<const std::uint64_t> permutation, Data&& data) {
  const auto n = static_cast<std::uint64_t>(std::ranges::size(data));
  if (n == 0) return;
  auto first = std::ranges::begin(data);
  std::vector<std::uint8_t> visited(n, 0);
  auto entry = [&](std::uint64_t j) {
    check_index(j, permutation.size());
    return permutation[j];
  };
  for (std::uint64_t i = 0; i < n; ++i) {
    if (visited[i]) continue;
    std::uint64_t j = i;
    std::uint64_t k = entry(j);
    for (;;) {
      check_index(k, n);
      if (visited[k]) break;
      visited[j] = 1;
      std::ranges::iter_swap(first + j, first + k);
      j = k;
      k = entry(j);
    }
  }
}

}  // namespace halcyte
