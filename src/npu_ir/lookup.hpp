#pragma once
// Lookups that report a missing key or an index past the end as a
// LookupError instead of stopping: the key or index is outside input.
//
// try_get: "no element exists for TensorIndex(7)" (the key's debug form).
// try_index: "index out of bounds: the len is 2 but the index is PeIndex(2)".

#include <concepts>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "base/error.hpp"
#include "npu_ir/wire.hpp"

namespace halcyte {

class LookupError : public Error {
 public:
  using Error::Error;
};

namespace lookup_detail {
template <typename K>
std::string key_debug(const K& key) {
  if constexpr (requires {
                  { debug(key) } -> std::convertible_to<std::string>;
                })
    return debug(key);
  else
    return Wire<K>::debug(key);
}
}  // namespace lookup_detail

template <typename K, typename V, typename H, typename E, typename A>
const V& try_get(const std::unordered_map<K, V, H, E, A>& map, const K& key) {
  const auto it = map.find(key);
  if (it == map.end()) throw LookupError("no element exists for " + lookup_detail::key_debug(key));
  return it->second;
}

// `Index` is a typed index with the position in `inner`.
template <typename T, typename A, typename Index>
requires requires(const Index& i) {
  { i.inner } -> std::convertible_to<std::uint64_t>;
}
const T& try_index(const std::vector<T, A>& list, const Index& index) {
  if (index.inner >= list.size())
    throw LookupError(fmt::format("index out of bounds: the len is {} but the index is {}", list.size(),
                                  lookup_detail::key_debug(index)));
  return list[static_cast<std::size_t>(index.inner)];
}

}  // namespace halcyte
