#include "npu_ir/graph.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/panic.hpp"

namespace halcyte {

HALCYTE_WIRE_DEFINE(Graph)
HALCYTE_WIRE_DEFINE(GraphIr)
HALCYTE_WIRE_DEFINE(ClusteredGraph)

void build_producers(Graph& graph) {
  graph.producers.clear();
  graph.producers.reserve(graph.operators.size());
  for (std::uint64_t i = 0; i < graph.operators.size(); ++i)
    for (TensorIndex t : graph.operators[i].option.outputs()) graph.producers.insert_or_assign(t, i);
}

void build_consumers(Graph& graph) {
  TensorIndexMap<std::vector<std::uint64_t>> consumers;
  // Operators are numbered densely: a flag each beats a hashed set.
  std::vector<bool> visited(graph.operators.size(), false);
  std::vector<TensorIndex> stack;
  stack.reserve(graph.outputs.size());
  stack.assign(graph.outputs.begin(), graph.outputs.end());
  const auto is_graph_input = [&](TensorIndex t) {
    return std::find(graph.inputs.begin(), graph.inputs.end(), t) != graph.inputs.end();
  };
  while (!stack.empty()) {
    const TensorIndex t = stack.back();
    stack.pop_back();
    const auto producer = graph.producers.find(t);
    if (producer == graph.producers.end()) continue;
    const std::uint64_t p = producer->second;
    if (visited[p]) continue;
    visited[p] = true;
    const std::vector<TensorIndex> inputs = graph.operators[p].option.inputs();
    for (TensorIndex in : inputs)
      if (!is_graph_input(in)) stack.push_back(in);
    for (TensorIndex in : inputs) consumers[in].push_back(p);
  }
  graph.consumers = std::move(consumers);
}

Graph build_subgraph_dfg(SubGraph subgraph) {
  Graph graph;
  graph.tensors = std::move(subgraph.tensors);
  graph.inputs = std::move(subgraph.inputs);
  graph.outputs = std::move(subgraph.outputs);
  graph.operators = std::move(subgraph.operators);
  build_producers(graph);
  build_consumers(graph);
  return graph;
}

const Operator& operator_at(const Graph& graph, std::uint64_t index) {
  check_index(index, graph.operators.size());
  return graph.operators[index];
}

const std::vector<TensorIndex>& subgraph_outputs(const Graph& graph) { return graph.outputs; }

const Tensor& tensor_of(const Graph& graph, TensorIndex index) { return graph.tensors[index]; }
Tensor& tensor_of_mut(Graph& graph, TensorIndex index) { return graph.tensors.index_mut(index); }

// ---- Dependency graph ----

std::uint32_t DependencyGraph::add_node(std::uint64_t weight) {
  if (weights_.size() >= END) panic(fmt::format("the dependency graph is full: at most {} nodes", END));
  weights_.push_back(weight);
  first_out_.push_back(END);
  first_in_.push_back(END);
  return static_cast<std::uint32_t>(weights_.size() - 1);
}

std::uint32_t DependencyGraph::add_edge(std::uint32_t source, std::uint32_t target, TensorIndex tensor,
                                        std::uint64_t position) {
  if (edges_.size() >= END) panic(fmt::format("the dependency graph is full: at most {} edges", END));
  if (source >= weights_.size() || target >= weights_.size()) panic("an edge names a node the graph lacks");
  const auto e = static_cast<std::uint32_t>(edges_.size());
  edges_.push_back(Edge{source, target, tensor, position, first_out_[source], first_in_[target]});
  first_out_[source] = e;
  first_in_[target] = e;
  return e;
}

void DependencyGraph::reserve_nodes(std::size_t count) {
  weights_.reserve(count);
  first_out_.reserve(count);
  first_in_.reserve(count);
  edges_.reserve(count);
}

std::vector<std::uint32_t> DependencyGraph::outgoing(std::uint32_t node) const {
  std::vector<std::uint32_t> out;
  for (std::uint32_t e = first_out_.at(node); e != END; e = edges_[e].next_outgoing) out.push_back(e);
  return out;
}

std::vector<std::uint32_t> DependencyGraph::incoming(std::uint32_t node) const {
  std::vector<std::uint32_t> out;
  for (std::uint32_t e = first_in_.at(node); e != END; e = edges_[e].next_incoming) out.push_back(e);
  return out;
}

std::vector<std::uint32_t> DependencyGraph::successors(std::uint32_t node) const {
  std::vector<std::uint32_t> out;
  for (std::uint32_t e = first_out_.at(node); e != END; e = edges_[e].next_outgoing) out.push_back(edges_[e].target);
  return out;
}

std::vector<std::uint32_t> DependencyGraph::predecessors(std::uint32_t node) const {
  std::vector<std::uint32_t> out;
  for (std::uint32_t e = first_in_.at(node); e != END; e = edges_[e].next_incoming) out.push_back(edges_[e].source);
  return out;
}

DependencyGraphResult dependency_graph(const Graph& graph) {
  DependencyGraphResult result;
  result.node_of.reserve(graph.operators.size());
  result.graph.reserve_nodes(graph.operators.size());
  // Node n is operator n, so edges name operators directly.
  for (std::uint64_t i = 0; i < graph.operators.size(); ++i) result.node_of.emplace(i, result.graph.add_node(i));
  for (std::uint64_t c = 0; c < graph.operators.size(); ++c) {
    const std::vector<TensorIndex> inputs = graph.operators[c].option.inputs();
    for (std::uint64_t k = 0; k < inputs.size(); ++k) {
      const auto producer = graph.producers.find(inputs[k]);
      if (producer == graph.producers.end()) continue;
      result.graph.add_edge(static_cast<std::uint32_t>(producer->second), static_cast<std::uint32_t>(c), inputs[k], k);
    }
  }
  return result;
}

TensorIndexMap<std::uint64_t> consumer_counts(const Graph& graph) {
  TensorIndexMap<std::uint64_t> counts;
  counts.reserve(graph.consumers.size());
  for (const auto& [tensor, list] : graph.consumers) counts.emplace(tensor, list.size());
  return counts;
}

TopologicalOrder topological_order(const DependencyGraph& graph) {
  const std::size_t n = graph.node_count();
  // Edges from unvisited predecessors, counted down as they are visited: a
  // node becomes ready at its last such edge, where rescanning its
  // predecessors each time would cost the square of its fan-in.
  std::vector<std::uint64_t> pending(n, 0);
  for (std::uint32_t e = 0; e < graph.edge_count(); ++e) ++pending[graph.edge(e).target];
  std::vector<bool> visited(n, false);
  std::vector<std::uint32_t> stack;
  for (std::uint32_t v = 0; v < n; ++v)
    if (pending[v] == 0) stack.push_back(v);
  TopologicalOrder order;
  order.nodes.reserve(n);
  while (!stack.empty()) {
    const std::uint32_t v = stack.back();
    stack.pop_back();
    if (visited[v]) continue;
    visited[v] = true;
    order.nodes.push_back(v);
    for (std::uint32_t e = graph.first_outgoing(v); e != DependencyGraph::END; e = graph.edge(e).next_outgoing) {
      const std::uint32_t s = graph.edge(e).target;
      if (--pending[s] == 0) stack.push_back(s);
    }
  }
  order.unvisited = n - order.nodes.size();
  return order;
}

}  // namespace halcyte
