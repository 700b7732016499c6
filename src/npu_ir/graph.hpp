#pragma once
// The graph records of the IR: `Graph` (the data-flow graph, kinds "dfg" and
// "ldf"), `GraphIr` ("gir") and `ClusteredGraph` ("cdf"), and the derived
// indices and queries of the data-flow graph that the graph calculator walks.
//
// A `Graph` stores tensors, inputs, outputs and operators (the wire fields);
// `derived` (the producers and consumers of each tensor) is built by
// build_producers and build_consumers and never travels.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "npu_ir/operator.hpp"

namespace halcyte {

// The seedless multiplicative hash the IR's index-keyed maps use.
struct IrIndexHash {
  static constexpr std::uint64_t K = 0x517CC1B727220A95ULL;
  std::size_t operator()(std::uint64_t v) const noexcept { return static_cast<std::size_t>(v * K); }
  std::size_t operator()(TensorIndex v) const noexcept { return (*this)(v.inner); }
};

template <typename V>
using TensorIndexMap = std::unordered_map<TensorIndex, V, IrIndexHash>;

template <typename K, typename V, typename H>
requires(!std::is_same_v<H, std::hash<K>>) struct Wire<std::unordered_map<K, V, H>>
    : wire_detail::MapWire<std::unordered_map<K, V, H>, K, V> {
};

// Gives each tensor index a dense slot, once. Indices below a limit chosen
// at reset (files usually number their tensors from 0) go through an array;
// the rest through an open-addressing table. Either way a lookup touches a
// cache line or two instead of walking hash-node chains.
class TensorSlots {
 public:
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

  // Forgets every slot.
  void reset(std::uint64_t direct_limit);
  // NONE for an index without a slot.
  std::uint32_t find(TensorIndex tensor) const noexcept;
  // The index's slot, given the next free one if it has none.
  std::uint32_t insert(TensorIndex tensor);
  std::size_t size() const noexcept { return tensors_.size(); }
  TensorIndex tensor(std::uint32_t slot) const { return tensors_.at(slot); }

  friend bool operator==(const TensorSlots&, const TensorSlots&) = default;

 private:
  struct Bucket {
    std::uint64_t tensor = 0;
    std::uint32_t slot = NONE;
    friend bool operator==(const Bucket&, const Bucket&) = default;
  };
  std::size_t bucket_of(std::uint64_t tensor) const noexcept;
  void grow_table();

  std::uint64_t direct_limit_ = 0;
  std::vector<TensorIndex> tensors_;
  std::vector<std::uint32_t> direct_;
  std::vector<Bucket> table_;
  std::size_t table_count_ = 0;
};

// The derived indices of a data-flow graph: per tensor slot, the (last)
// operator that lists the tensor among its outputs, and the operators
// reached backwards from the outputs that read it (all lists in one array,
// slot s's at [consumer_start[s], consumer_start[s + 1])).
struct DataFlowIndices {
  static constexpr std::uint64_t NO_OPERATOR = ~std::uint64_t{0};

  TensorSlots slots;
  std::vector<std::uint64_t> producer;
  std::vector<std::uint64_t> consumer_start;
  std::vector<std::uint64_t> consumer_list;

  // The slot's producer; NO_OPERATOR for none, TensorSlots::NONE included.
  std::uint64_t producer_at(std::uint32_t slot) const noexcept {
    return slot < producer.size() ? producer[slot] : NO_OPERATOR;
  }

  friend bool operator==(const DataFlowIndices&, const DataFlowIndices&) = default;
};

struct Graph {
  TensorMap tensors{};
  std::vector<TensorIndex> inputs{};
  std::vector<TensorIndex> outputs{};
  std::vector<Operator> operators{};
  HALCYTE_WIRE_RECORD(Graph, tensors, inputs, outputs, operators)

  DataFlowIndices derived{};
};

HALCYTE_WIRE_DECLARE(Graph)

struct GraphIr {
  TensorMap tensors{};
  std::vector<TensorIndex> inputs{};
  std::vector<TensorIndex> outputs{};
  std::vector<std::vector<Operator>> streams{};
  std::vector<Operator> external_operators{};
  std::vector<std::uint64_t> cluster_map{};
  HALCYTE_WIRE_RECORD(GraphIr, tensors, inputs, outputs, streams, external_operators, cluster_map)
};

HALCYTE_WIRE_DECLARE(GraphIr)

struct ClusteredGraph {
  TensorMap tensors{};
  std::vector<TensorIndex> inputs{};
  std::vector<TensorIndex> outputs{};
  std::vector<std::vector<Operator>> internal_subgraphs{};
  std::vector<Operator> external_operators{};
  HALCYTE_WIRE_RECORD(ClusteredGraph, tensors, inputs, outputs, internal_subgraphs, external_operators)
};

HALCYTE_WIRE_DECLARE(ClusteredGraph)

// ---- The data-flow graph ----

// Derives the producers afresh (the highest-numbered operator listing a
// tensor as an output wins) and drops the consumers until build_consumers.
void build_producers(Graph& graph);
// Walks back from the outputs (last output first), never through a graph
// input, and records every reached operator once per input occurrence.
void build_consumers(Graph& graph);
std::optional<std::uint64_t> producer_of(const Graph& graph, TensorIndex tensor);
// Reached readers in first-reached order; empty for a tensor none reads.
std::span<const std::uint64_t> consumers_of(const Graph& graph, TensorIndex tensor);
// Moves the sub-graph into a Graph with both indices built.
Graph build_subgraph_dfg(SubGraph subgraph);
// Panics for an index past the operator list.
const Operator& operator_at(const Graph& graph, std::uint64_t index);
const std::vector<TensorIndex>& subgraph_outputs(const Graph& graph);
// The graph's tensor; panics "no tensor exists for 7" when it lacks it.
const Tensor& tensor_of(const Graph& graph, TensorIndex index);
Tensor& tensor_of_mut(Graph& graph, TensorIndex index);
// The indices as the task graph's 32-bit numbers; throws index_to_u32's
// error at the first index above 4294967295.
template <typename Range>
std::vector<std::uint32_t> collect_u32_indices(const Range& indices) {
  std::vector<std::uint32_t> out;
  for (const auto& index : indices) out.push_back(index_to_u32(TensorIndex{index}));
  return out;
}

// A directed multigraph over operators: node n is operator n. Each node's
// edge lists take new edges at the front, so successors run newest first.
class DependencyGraph {
 public:
  static constexpr std::uint32_t END = 0xFFFFFFFFu;

  struct Edge {
    std::uint32_t source = 0;
    std::uint32_t target = 0;
    TensorIndex tensor{};
    std::uint64_t position = 0;
    std::uint32_t next_outgoing = END;
    std::uint32_t next_incoming = END;
  };

  // Room for `count` nodes and as many edges.
  void reserve_nodes(std::size_t count);
  std::uint32_t add_node(std::uint64_t weight);
  std::uint32_t add_edge(std::uint32_t source, std::uint32_t target, TensorIndex tensor, std::uint64_t position);

  std::size_t node_count() const noexcept { return weights_.size(); }
  std::size_t edge_count() const noexcept { return edges_.size(); }
  std::uint64_t weight(std::uint32_t node) const { return weights_.at(node); }
  const Edge& edge(std::uint32_t e) const { return edges_.at(e); }
  // Successor nodes (one per edge, newest edge first); predecessors alike.
  std::vector<std::uint32_t> successors(std::uint32_t node) const;
  std::vector<std::uint32_t> predecessors(std::uint32_t node) const;
  // The newest outgoing edge (END for none); Edge::next_outgoing walks on
  // without building a list.
  std::uint32_t first_outgoing(std::uint32_t node) const { return first_out_.at(node); }
  // Outgoing / incoming edge indices, newest first.
  std::vector<std::uint32_t> outgoing(std::uint32_t node) const;
  std::vector<std::uint32_t> incoming(std::uint32_t node) const;

 private:
  std::vector<std::uint64_t> weights_;
  std::vector<std::uint32_t> first_out_;
  std::vector<std::uint32_t> first_in_;
  std::vector<Edge> edges_;
};

struct DependencyGraphResult {
  // The node of each operator (by operator index).
  std::vector<std::uint32_t> node_of;
  DependencyGraph graph;
};

DependencyGraphResult dependency_graph(const Graph& graph);
// Each tensor with consumers once, with their number; in no promised order.
std::vector<std::pair<TensorIndex, std::uint64_t>> consumer_counts(const Graph& graph);

// The stack-based topological walk: sources in ascending order, then each
// popped node's successors (newest edge first) once all their predecessors
// are visited. Nodes on or behind a cycle are never yielded; `unvisited`
// counts them so that callers can refuse a cyclic graph.
struct TopologicalOrder {
  std::vector<std::uint32_t> nodes;
  std::size_t unvisited = 0;
};
TopologicalOrder topological_order(const DependencyGraph& graph);

}  // namespace halcyte
