#pragma once
// The per-alternative operations of OperatorOption and the one table that
// reaches them by variant index (see "How operator alternatives are compiled"
// in operator.hpp). Private to the IR's sources.

#include <array>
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
// Where each run starts. The alternatives differ widely in compile cost: the
// command records (TavrinCommand, OstravalCommand and its spec) and the
// lowered pass and TU records near the end bring whole instruction records
// whose copies, comparisons and destructors are generated with them. The
// runs are cut so that the files take about the same compile time, which is
// what two cores wait for; re-cut them when an alternative grows or joins.
inline constexpr std::array<std::size_t, OPERATOR_OPS_CHUNKS + 1> OPERATOR_OPS_CHUNK_BEGIN = {0, 42, 98, 124,
                                                                                              OPERATOR_OPTION_COUNT};
constexpr std::size_t operator_ops_chunk_begin(std::size_t chunk) { return OPERATOR_OPS_CHUNK_BEGIN[chunk]; }
// The operations of alternatives [begin(Chunk), begin(Chunk + 1)) in index
// order; specialised in operator_ops_<Chunk>.cpp.
template <std::size_t Chunk>
std::span<const OperatorOps> operator_ops_chunk() noexcept;

}  // namespace halcyte
