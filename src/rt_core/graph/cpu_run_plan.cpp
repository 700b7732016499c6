#include "rt_core/graph/cpu_run_plan.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <queue>
#include <set>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "rt_core/graph/task_graph.hpp"

namespace halcyte {
namespace {

// One CPU task's part in the run's memory: what it holds while it runs and
// the results it leaves for the run to keep.
struct TaskMemory {
  std::uint64_t held = 0;
  std::uint64_t results = 0;
};

// Distinct task ids, in the order first met.
void add_once(std::vector<std::uint32_t>& list, std::uint32_t task) {
  if (std::find(list.begin(), list.end(), task) == list.end()) list.push_back(task);
}

}  // namespace

std::vector<std::vector<std::uint32_t>> cpu_kept_inputs(const TaskGraph& graph) {
  std::vector<std::vector<std::uint32_t>> kept(graph.tasks.size());
  for (const GraphTask& task : graph.tasks) {
    if (!task.kind.is_cpu()) continue;
    std::set<std::uint32_t> inputs;
    for (const std::uint32_t tensor : task.inputs) {
      const auto producer = graph.producers.find(tensor);
      if (producer != graph.producers.end() && producer->second < graph.tasks.size() &&
          graph.tasks[producer->second].kind.is_cpu())
        inputs.insert(tensor);
    }
    kept[task.id].assign(inputs.begin(), inputs.end());
  }
  return kept;
}

CpuRunPlan plan_cpu_run(const TaskGraph& graph, const CpuExecutor& cpu, std::uint64_t share) {
  const std::size_t n = graph.tasks.size();
  std::vector<TaskMemory> memory(n);
  std::vector<bool> is_cpu(n, false);
  std::uint64_t results = 0, largest = 0;
  bool per_request = false;
  std::size_t counted_tasks = 0;
  std::set<std::uint32_t> counted;
  for (const GraphTask& task : graph.tasks) {
    if (!task.kind.is_cpu() || task.id >= graph.cpu_task_maps.size() || !graph.cpu_task_maps[task.id]) continue;
    const std::uint64_t op = std::get<TaskKind::Cpu>(task.kind.kind).op;
    is_cpu[task.id] = true;
    ++counted_tasks;
    per_request = per_request || cpu.held_per_request(op);
    TaskMemory& m = memory[task.id];
    m.held = cpu.held_bytes(op, *graph.cpu_task_maps[task.id], graph.cpu_kept_inputs.at(task.id));
    for (const std::uint32_t tensor : task.outputs)
      if (graph.tensor_metadata.contains(tensor) && counted.insert(tensor).second)
        m.results = saturating_add<std::uint64_t>(m.results, graph.size_in_bytes(tensor));
    results = saturating_add<std::uint64_t>(results, m.results);
    largest = std::max(largest, m.held);
  }
  // Any order fits, or the holds are known only as requests come.
  if (saturating_add<std::uint64_t>(results, largest) <= share || per_request)
    return CpuRunPlan{std::min(share, saturating_add<std::uint64_t>(results, largest)), {}};

  // Backwards: a task may come last once every task that reads what it
  // writes has been placed after it. Of those, tasks that hold nothing go
  // first; then the CPU task whose hold beyond its results is least (placed
  // last, it runs beside every other result left).
  std::vector<std::vector<std::uint32_t>> before(n);
  std::vector<std::size_t> after_count(n, 0);
  for (const GraphTask& task : graph.tasks) {
    std::vector<std::uint32_t> readers;
    for (const std::uint32_t tensor : task.outputs)
      if (const auto found = graph.consumers.find(tensor); found != graph.consumers.end())
        for (const std::uint32_t reader : found->second)
          if (reader < n && reader != task.id) add_once(readers, reader);
    after_count[task.id] = readers.size();
    for (const std::uint32_t reader : readers) before[reader].push_back(task.id);
  }
  const auto later = [&](std::uint32_t a, std::uint32_t b) {
    // a's hold beyond its results above b's: b comes last first.
    const __int128 ka = static_cast<__int128>(memory[a].held) - memory[a].results;
    const __int128 kb = static_cast<__int128>(memory[b].held) - memory[b].results;
    return ka != kb ? ka > kb : a < b;
  };
  std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, decltype(later)> cpu_ready(later);
  std::vector<std::uint32_t> free_ready;
  const auto ready = [&](std::uint32_t task) { (is_cpu[task] ? cpu_ready.push(task) : free_ready.push_back(task)); };
  for (const GraphTask& task : graph.tasks)
    if (after_count[task.id] == 0) ready(task.id);
  std::vector<std::uint32_t> reversed;
  std::uint64_t left = results, peak = 0, peak_beside = 0;
  std::uint32_t peak_task = 0;
  while (!free_ready.empty() || !cpu_ready.empty()) {
    std::uint32_t task = 0;
    if (!free_ready.empty()) {
      task = free_ready.back();
      free_ready.pop_back();
    } else {
      task = cpu_ready.top();
      cpu_ready.pop();
      const TaskMemory& m = memory[task];
      left -= m.results;
      const std::uint64_t at = saturating_add<std::uint64_t>(left, m.held);
      if (at > peak || reversed.empty()) {
        peak = at;
        peak_beside = left;
        peak_task = task;
      }
      reversed.push_back(task);
    }
    for (const std::uint32_t writer : before[task])
      if (--after_count[writer] == 0) ready(writer);
  }
  // A task left out (none is, in a graph without cycles) would never start.
  if (reversed.size() != counted_tasks)
    return CpuRunPlan{std::min(share, saturating_add<std::uint64_t>(results, largest)), {}};
  if (peak > share) {
    const std::uint64_t op = std::get<TaskKind::Cpu>(graph.tasks[peak_task].kind.kind).op;
    const std::string beside =
        peak_beside == 0 ? std::string() : fmt::format(" beside the {} B of results its run keeps", peak_beside);
    throw Error(fmt::format("registering operator#{} ({}): holds {} B in host memory{}, past the {} B a run may hold",
                            op, op < graph.cpu_operators.size() ? graph.cpu_operators[op].name : std::string("?"),
                            memory[peak_task].held, beside, share));
  }
  return CpuRunPlan{peak, {reversed.rbegin(), reversed.rend()}};
}

}  // namespace halcyte
