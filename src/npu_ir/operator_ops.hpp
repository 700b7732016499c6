#pragma once
// The per-alternative operations of OperatorOption and the one table that
// reaches them by variant index (see "How operator alternatives are compiled"
// in operator.hpp). Private to the IR's sources.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "npu_ir/operator.hpp"

namespace halcyte {

// One alternative's operations. `read` makes an option holding the
// alternative from its fields on the wire; the others take such an option.
struct OperatorOps {
  OperatorOption (*read)(PayloadReader&);
  void (*write)(PayloadWriter&, const OperatorOption&);
  std::string (*debug)(const OperatorOption&);
  std::string (*display)(const OperatorOption&);
  bool (*each_input)(const OperatorOption&, TensorIndexVisitor);
  bool (*each_output)(const OperatorOption&, TensorIndexVisitor);
  std::optional<Clipping> (*clipping)(const OperatorOption&);
  bool (*is_identity)(const OperatorOption&, const TensorMap&);
};

// The operations of alternative `index` (below OPERATOR_OPTION_COUNT).
const OperatorOps& operator_ops(std::size_t index);

// The alternatives are compiled in this many files, operator_ops_<chunk>.cpp,
// each holding a contiguous run of indices.
inline constexpr std::size_t OPERATOR_OPS_CHUNKS = 4;
constexpr std::size_t operator_ops_chunk_begin(std::size_t chunk) {
  return OPERATOR_OPTION_COUNT * chunk / OPERATOR_OPS_CHUNKS;
}
// The operations of alternatives [begin(Chunk), begin(Chunk + 1)) in index
// order; specialised in operator_ops_<Chunk>.cpp.
template <std::size_t Chunk>
std::span<const OperatorOps> operator_ops_chunk() noexcept;

}  // namespace halcyte
