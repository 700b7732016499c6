/*
 * Hands out a snapshot of the driver's state, copied under the mutex that is kept beside it in the
 * shared block.
 */
#include "base/panic.hpp"
#include "rt_core/driver.hpp"

namespace halcyte {

DriveState Driver::state() const {
  // Held until the return value is copied, so a caller gets a whole value, though it may be out of
  // date once the lock is gone.
  std::lock_guard lock(state_->mutex);
  return state_->state;
}

Driver bootstrap_coordinator(std::shared_ptr<const RuntimeConfig>, Receiver<DriverCommand>, DriverServices,
                             DriverFlavor) {
  not_implemented("bootstrap_coordinator");
}

Task<void> shutdown_driver(Sender<DriverCommand>, Driver) {
  not_implemented("shutdown_driver");
  co_return;
}

TaskGraph build_task_graph(std::uint32_t, const Config&, CompiledModels, ExecutableProgram, ModelConfig) {
  not_implemented("build_task_graph");
}

}  // namespace halcyte
