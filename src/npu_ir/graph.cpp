#include "npu_ir/graph.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "base/panic.hpp"

namespace halcyte {

HALCYTE_WIRE_DEFINE(Graph)
HALCYTE_WIRE_DEFINE(GraphIr)
HALCYTE_WIRE_DEFINE(ClusteredGraph)

// ---- Tensor slots ----

void TensorSlots::reset(std::uint64_t direct_limit) {
  direct_limit_ = direct_limit;
  tensors_.clear();
  direct_.clear();
  table_.clear();
  table_count_ = 0;
}

std::size_t TensorSlots::bucket_of(std::uint64_t tensor) const noexcept {
  // The high bits of the product: strided indices (a tag in the high bits,
  // a multiple of a power of two) would share their low bits.
  const int shift = 64 - std::countr_zero(table_.size());
  return static_cast<std::size_t>((tensor * IrIndexHash::K) >> shift);
}

std::uint32_t TensorSlots::find(TensorIndex tensor) const noexcept {
  const std::uint64_t t = tensor.inner;
  if (t < direct_limit_) return t < direct_.size() ? direct_[t] : NONE;
  if (table_.empty()) return NONE;
  const std::size_t mask = table_.size() - 1;
  for (std::size_t b = bucket_of(t);; b = (b + 1) & mask) {
    if (table_[b].slot == NONE) return NONE;
    if (table_[b].tensor == t) return table_[b].slot;
  }
}

void TensorSlots::grow_table() {
  std::vector<Bucket> old = std::move(table_);
  table_.assign(old.empty() ? 16 : old.size() * 2, Bucket{});
  const std::size_t mask = table_.size() - 1;
  for (const Bucket& bucket : old) {
    if (bucket.slot == NONE) continue;
    std::size_t b = bucket_of(bucket.tensor);
    while (table_[b].slot != NONE) b = (b + 1) & mask;
    table_[b] = bucket;
  }
}

std::uint32_t TensorSlots::insert(TensorIndex tensor) {
  const std::uint64_t t = tensor.inner;
  std::uint32_t* place = nullptr;
  if (t < direct_limit_) {
    if (t >= direct_.size()) direct_.resize(std::min(direct_limit_, std::max(t + 1, 2 * direct_.size())), NONE);
    place = &direct_[t];
  } else {
    // At most half full, so that probes stay short.
    if (2 * (table_count_ + 1) > table_.size()) grow_table();
    const std::size_t mask = table_.size() - 1;
    std::size_t b = bucket_of(t);
    for (; table_[b].slot != NONE; b = (b + 1) & mask)
      if (table_[b].tensor == t) return table_[b].slot;
    table_[b].tensor = t;
    ++table_count_;
    place = &table_[b].slot;
  }
  if (*place == NONE) {
    if (tensors_.size() >= NONE) panic(fmt::format("a graph names more than {} tensors", NONE - 1));
    tensors_.push_back(tensor);
    *place = static_cast<std::uint32_t>(tensors_.size() - 1);
  }
  return *place;
}

// ---- The data-flow graph ----

void build_producers(Graph& graph) {
  DataFlowIndices& derived = graph.derived;
  // Room for a densely numbered graph's every tensor, with slack for gaps.
  const std::uint64_t named = graph.tensors.size() + graph.inputs.size() + graph.outputs.size();
  derived.slots.reset(2 * (named + 2 * graph.operators.size()) + 1024);
  derived.producer.clear();
  derived.producer.reserve(graph.operators.size());
  derived.consumer_start.clear();
  derived.consumer_list.clear();
  for (std::uint64_t i = 0; i < graph.operators.size(); ++i)
    for (TensorIndex t : graph.operators[i].option.outputs()) {
      const std::uint32_t slot = derived.slots.insert(t);
      if (slot == derived.producer.size())
        derived.producer.push_back(i);
      else
        derived.producer[slot] = i;
    }
}

void build_consumers(Graph& graph) {
  DataFlowIndices& derived = graph.derived;
  TensorSlots& slots = derived.slots;
  // Slots below `is_input.size()` may be graph inputs; later ones are not.
  for (TensorIndex t : graph.inputs) slots.insert(t);
  std::vector<bool> is_input(slots.size(), false);
  for (TensorIndex t : graph.inputs) is_input[slots.find(t)] = true;

  // (slot, reader) in the order reached, then grouped by slot keeping that order.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> reads;
  // Operators are numbered densely: a flag each beats a hashed set.
  std::vector<bool> visited(graph.operators.size(), false);
  std::vector<std::uint64_t> stack;
  stack.reserve(graph.outputs.size());
  for (TensorIndex t : graph.outputs) stack.push_back(derived.producer_at(slots.find(t)));
  while (!stack.empty()) {
    const std::uint64_t p = stack.back();
    stack.pop_back();
    if (p == DataFlowIndices::NO_OPERATOR || visited[p]) continue;
    visited[p] = true;
    for (TensorIndex in : graph.operators[p].option.inputs()) {
      const std::uint32_t slot = slots.insert(in);
      if (slot >= is_input.size() || !is_input[slot]) stack.push_back(derived.producer_at(slot));
      reads.emplace_back(slot, p);
    }
  }

  std::vector<std::uint64_t>& start = derived.consumer_start;
  start.assign(slots.size() + 1, 0);
  for (const auto& read : reads) ++start[read.first + 1];
  for (std::size_t s = 0; s < slots.size(); ++s) start[s + 1] += start[s];
  derived.consumer_list.assign(reads.size(), 0);
  std::vector<std::uint64_t> fill(start.begin(), start.end() - 1);
  for (const auto& [slot, reader] : reads) derived.consumer_list[fill[slot]++] = reader;
}

std::optional<std::uint64_t> producer_of(const Graph& graph, TensorIndex tensor) {
  const std::uint64_t p = graph.derived.producer_at(graph.derived.slots.find(tensor));
  if (p == DataFlowIndices::NO_OPERATOR) return std::nullopt;
  return p;
}

std::span<const std::uint64_t> consumers_of(const Graph& graph, TensorIndex tensor) {
  const DataFlowIndices& derived = graph.derived;
  const std::uint32_t slot = derived.slots.find(tensor);
  if (slot == TensorSlots::NONE || slot + 1 >= derived.consumer_start.size()) return {};
  const std::span<const std::uint64_t> all(derived.consumer_list);
  return all.subspan(derived.consumer_start[slot], derived.consumer_start[slot + 1] - derived.consumer_start[slot]);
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
  const DataFlowIndices& derived = graph.derived;
  DependencyGraphResult result;
  result.node_of.reserve(graph.operators.size());
  result.graph.reserve_nodes(graph.operators.size());
  // Node n is operator n, so edges name operators directly.
  for (std::uint64_t i = 0; i < graph.operators.size(); ++i) result.node_of.push_back(result.graph.add_node(i));
  // Visited in place: a list of every operator's inputs would cost an
  // allocation per operator on each walk of the graph.
  for (std::uint64_t c = 0; c < graph.operators.size(); ++c) {
    std::uint64_t k = 0;
    graph.operators[c].option.each_input([&](TensorIndex input) {
      const std::uint64_t p = derived.producer_at(derived.slots.find(input));
      if (p != DataFlowIndices::NO_OPERATOR)
        result.graph.add_edge(static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(c), input, k);
      ++k;
      return true;
    });
  }
  return result;
}

std::vector<std::pair<TensorIndex, std::uint64_t>> consumer_counts(const Graph& graph) {
  const DataFlowIndices& derived = graph.derived;
  std::vector<std::pair<TensorIndex, std::uint64_t>> counts;
  for (std::uint32_t s = 0; s + 1 < derived.consumer_start.size(); ++s) {
    const std::uint64_t count = derived.consumer_start[s + 1] - derived.consumer_start[s];
    if (count != 0) counts.emplace_back(derived.slots.tensor(s), count);
  }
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
