#pragma once
// A recorder of a directed graph in the Graphviz DOT language, for debugging
// (the driver writes its task graph through it when ENABLE_DOT_GRAPH is set).
//
// The owner appends node and edge statements to `body`; when the recorder is
// on, every end of a handle rewrites the file at `path` from the current body
// and the end of the last handle writes it once more, so the graph is left on
// disk without an explicit call. Failures of those end-of-life writes are
// discarded: a failed dump never disturbs the owner.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

namespace halcyte {

struct DotGraph {
  // The file to write; taken as given, never passed to a shell.
  std::string path;
  // Statements written verbatim; the owner supplies its own line ends.
  std::string body;
  // 0 is off, anything else on.
  std::uint64_t enabled = 0;
};

// Writes "digraph DAG {\nrankdir=TB;\n", the body and "}\n" to `path`,
// creating missing parent directories (their failures ignored) and replacing
// an existing file. Does nothing while off. Returns the first file creation,
// write or close error; after a write error the file holds what was written
// before it.
[[nodiscard]] std::error_code dump_dot_graph(const DotGraph& graph);

// A shared handle to a recorder guarded by a mutex. Copies share the recorder;
// each copy's end dumps under the mutex, and the end of the last one dumps
// again. A moved-from handle holds nothing and its end does nothing.
// Thread-safety: handles may live on different threads; reach the recorder
// only through `lock()`.
class DotGraphHandle {
 public:
  // A new recorder, off, with empty path and body.
  DotGraphHandle();
  DotGraphHandle(const DotGraphHandle&) = default;
  DotGraphHandle(DotGraphHandle&&) noexcept = default;
  // The replaced handle ends (and dumps) as if destroyed.
  DotGraphHandle& operator=(DotGraphHandle other) noexcept;
  ~DotGraphHandle();

  // Exclusive access to the recorder while the returned object lives.
  class Locked {
   public:
    DotGraph& operator*() const noexcept { return *graph_; }
    DotGraph* operator->() const noexcept { return graph_; }

   private:
    friend class DotGraphHandle;
    Locked(std::mutex& mutex, DotGraph& graph) : lock_(mutex), graph_(&graph) {}
    std::unique_lock<std::mutex> lock_;
    DotGraph* graph_;
  };
  // Panics when the handle was moved from.
  Locked lock() const;

 private:
  struct Holder;
  std::shared_ptr<Holder> holder_;
};

}  // namespace halcyte
