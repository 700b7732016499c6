#pragma once
// Waiting on several receivers at once, looking at them in a fixed order.
//
//   switch (co_await select({when(batches, idle), when(requests, idle), when(events)})) { ... }
//
// resumes once one of the enabled sources is ready (holds an item or is
// closed) and yields the index of the first ready source, looking from `start`
// in circular order; `start` 0 gives the front of the list priority over the
// rest. The caller then takes the item with that receiver's `try_recv`, which
// succeeds unless another receiver of the same channel took it first (with one
// receiver per channel it always succeeds). A disabled source is not looked
// at. With no source enabled, select panics with
// "all branches are disabled and there is no else branch".
//
// Awaited inside a task; the receivers must outlive the wait.

#include <cstddef>
#include <memory>
#include <vector>

#include "async/channel.hpp"
#include "async/task.hpp"

namespace halcyte {

struct SelectBranch {
  std::shared_ptr<detail::ChannelBase> source;
  bool enabled = true;
};

template <typename T>
SelectBranch when(const Receiver<T>& receiver, bool enabled = true) {
  return {select_source(receiver), enabled};
}

Task<std::size_t> select(std::vector<SelectBranch> branches, std::size_t start = 0);

}  // namespace halcyte
