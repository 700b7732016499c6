#include "executor/arm/prepared_arm.hpp"

#include <cstring>

#include "base/error.hpp"

namespace halcyte {

std::optional<DeclaredConstant> DeclaredConstant::find(const TensorMap& declared, TensorIndex index) {
  const auto it = declared.inner.find(index);
  if (it == declared.inner.end()) return std::nullopt;
  const Tensor& t = it->second;
  if (t.buffer.size() == 0 || t.shape.is_dynamic()) return std::nullopt;
  try {
    if (t.buffer.size() != t.size_in_bytes()) return std::nullopt;
  } catch (const Error&) {
    return std::nullopt;
  }
  return DeclaredConstant(t.clone());
}

bool DeclaredConstant::matches(const Tensor& t) const {
  if (t.shape != tensor_.shape || t.element_type != tensor_.element_type) return false;
  const std::span<const std::byte> mine = tensor_.buffer.as_bytes(), theirs = t.buffer.as_bytes();
  if (mine.size() != theirs.size()) return false;
  // A clone of the declared map shares its memory; lent bytes are compared.
  return mine.data() == theirs.data() || std::memcmp(mine.data(), theirs.data(), mine.size()) == 0;
}

}  // namespace halcyte
