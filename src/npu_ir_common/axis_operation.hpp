#pragma once
// Axis operations: the steps that lay one shape out like another (pads,
// splits, a permutation, ...), recorded so they can be applied to strided and
// tagged forms alike. Plain values.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/text.hpp"

namespace halcyte {

class AxisOperation {
 public:
  struct Pad {
    std::uint64_t axis = 0;
    std::uint64_t padding = 0;
    friend bool operator==(const Pad&, const Pad&) = default;
  };
  struct Split {
    std::uint64_t axis = 0;
    std::uint64_t inner_size = 0;
    friend bool operator==(const Split&, const Split&) = default;
  };
  struct Permute {
    std::vector<std::uint64_t> permutation;
    friend bool operator==(const Permute&, const Permute&) = default;
  };
  struct Slice {
    std::uint64_t axis = 0;
    std::uint64_t slicing = 0;
    friend bool operator==(const Slice&, const Slice&) = default;
  };
  struct Merge {
    std::uint64_t outer_axis = 0;
    std::uint64_t inner_size = 0;
    friend bool operator==(const Merge&, const Merge&) = default;
  };
  struct Tile {
    std::uint64_t axis = 0;
    std::uint64_t amount = 0;
    friend bool operator==(const Tile&, const Tile&) = default;
  };
  struct Untile {
    std::uint64_t axis = 0;
    std::uint64_t amount = 0;
    friend bool operator==(const Untile&, const Untile&) = default;
  };
  using Variant = std::variant<Pad, Split, Permute, Slice, Merge, Tile, Untile>;

  template <typename V>
  requires std::is_constructible_v<Variant, V&&> AxisOperation(V&& v)
      : value_(std::forward<V>(v)) {}  // NOLINT: implicit, like the variants

  const Variant& variant() const noexcept { return value_; }
  friend bool operator==(const AxisOperation&, const AxisOperation&) = default;

 private:
  Variant value_;
};

struct AxisOperations {
  std::vector<AxisOperation> inner;
  friend bool operator==(const AxisOperations&, const AxisOperations&) = default;
};

// Display: "Pad A1 2", "Split A0 4", "Permute [1, 0]", "Slice A2 3", "Merge
// A2 A3 8" (the two axes it joins), "Tile A1 2", "Untile A1 2"; a list is
// every operation followed by " \n". Debug: the variant record, "Pad {
// axis: 1, padding: 2 }", and "AxisOperations { inner: [...] }".
std::string display(const AxisOperation& operation);
std::string debug(const AxisOperation& operation, DebugForm form = DebugForm::Plain);
std::string display(const AxisOperations& operations);
std::string debug(const AxisOperations& operations, DebugForm form = DebugForm::Plain);

}  // namespace halcyte
