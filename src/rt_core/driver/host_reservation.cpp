/*
 * Builds the process's reservation semaphore on first use and returns that same one afterwards.
 */
#include "rt_core/driver/host_reservation.hpp"

#include "base/host_memory.hpp"

namespace halcyte {

const Semaphore& host_reservation() {
  static const Semaphore reservation = Semaphore::bounded(host_memory_bound());
  return reservation;
}

}  // namespace halcyte
