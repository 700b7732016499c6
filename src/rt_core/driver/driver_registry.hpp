#pragma once
// The coordinator's bookkeeping: which opened device belongs to which
// session (whole devices, one session each) and the registered sessions with
// the channel ends that tie them to the driver. Both are touched by the event
// loop alone and hold no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/channel.hpp"
#include "device_api/npu_api.hpp"
#include "rt_core/driver/driver_records.hpp"
#include "rt_core/graph/task_graph.hpp"

namespace halcyte {

struct ReservedDevice {
  DeviceId id;
  std::shared_ptr<NpuApi> handle;
  bool available = false;
};

class DeviceManager {
 public:
  DeviceManager() = default;
  explicit DeviceManager(std::vector<std::pair<DeviceId, std::shared_ptr<NpuApi>>> devices);

  // Reserves every available device.
  std::vector<ReservedDevice> schedule_devices();
  // Throws DriverError FatalError "<id> doesn't exist in DeviceManager" for
  // the first id the manager does not hold.
  std::vector<ReservedDevice> get_devices(const std::vector<DeviceId>& ids) const;
  void release_devices(const std::vector<DeviceId>& ids);
  // Every device, in order; the manager is empty afterwards.
  std::vector<std::pair<DeviceId, std::shared_ptr<NpuApi>>> drain();
  bool is_empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    DeviceId id;
    std::shared_ptr<NpuApi> handle;
    bool available = true;
  };
  std::vector<Entry> entries_;
};

struct SessionEntry {
  std::shared_ptr<const TaskGraph> task_graph;
  std::vector<DeviceId> devices;
  std::optional<Sender<OutputEvent>> output_tx;
  std::shared_ptr<const ShutdownSignal> shutdown_signal;
  std::optional<Sender<ShutdownNotice>> sched_shutdown_tx;
};

class SessionManager {
 public:
  // Panics "internal error: entered unreachable code: <id> was already registered".
  RegisteredSession register_session(const SessionId& id, std::shared_ptr<const TaskGraph> graph,
                                     Sender<OutputEvent> output_tx, std::vector<DeviceId> devices,
                                     const Sender<ShutdownNotice>& sched_shutdown_tx);
  std::optional<SessionEntry> remove(const SessionId& id);
  bool is_empty() const { return entries_.empty(); }
  const std::unordered_map<SessionId, SessionEntry, SessionIdHash>& entries() const { return entries_; }

 private:
  std::unordered_map<SessionId, SessionEntry, SessionIdHash> entries_;
};

// "512 B", "2.0 kiB", "1.9 MiB".
std::string human_bytes(std::uint64_t size);

}  // namespace halcyte
