#pragma once
// How a run's CPU tasks fit the process's one share of host memory. A run
// keeps every result its CPU tasks give until it answers, so each task runs
// beside the results of the tasks that ran before it, and the order they run
// in decides the most the run holds at once. Each byte is counted once: a
// task's hold leaves out the inputs that the run's other CPU tasks gave
// (they are among the results it keeps).
//
// Thread-safety: pure functions of a built graph.

#include <cstdint>
#include <vector>

#include "rt_core/graph/cpu_executor.hpp"

namespace halcyte {

struct TaskGraph;

struct CpuRunPlan {
  // What a run reserves of the share before its first CPU task starts.
  std::uint64_t reservation = 0;
  // Where every result and the largest hold together would pass the share:
  // the CPU tasks (ids) in the order whose peak is the least of every order
  // the graph allows, which the run keeps to on its reservation; the
  // reservation is that peak. Empty where any order fits, or where a
  // request's sizes set a hold (the run then asks for more as it goes).
  std::vector<std::uint32_t> order;
};

// The least peak over the orders the task graph allows, found by placing,
// from the last task back, the one of those that may come last that holds
// least beyond its own results (the order of least largest cost for one
// machine with precedence; a result counts as the time a task takes).
// That order is the least only because every result lives to the run's end,
// so a task's peak depends on which tasks ran before it alone; were a result
// freed after its last reader, an order by holds would no longer be.
// Throws Error "registering operator#3 (Add): holds 2516582404 B in host
// memory beside the 629145604 B of results its run keeps, past the
// 3158791680 B a run may hold", naming the task at the peak, when even that
// order passes `share`.
CpuRunPlan plan_cpu_run(const TaskGraph& graph, const CpuExecutor& cpu, std::uint64_t share);

// By task id, a CPU task's inputs that another CPU task gives (ascending);
// empty for other tasks.
std::vector<std::vector<std::uint32_t>> cpu_kept_inputs(const TaskGraph& graph);

}  // namespace halcyte
