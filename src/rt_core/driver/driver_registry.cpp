/*
 * Tracks which opened devices are free and what each registered session holds. A device is
 * reserved by clearing a flag while the manager keeps its own handle, so a release needs just the
 * ids. A session's entry shares its signal and scheduler channel with the record handed back at
 * registration, and removing the entry passes its device ids and channel ends to the caller.
 */
#include "rt_core/driver/driver_registry.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "base/panic.hpp"

namespace halcyte {

DeviceManager::DeviceManager(std::vector<std::pair<DeviceId, std::shared_ptr<NpuApi>>> devices) {
  for (auto& [id, handle] : devices) entries_.push_back({id, std::move(handle), true});
}

// Takes all free devices at once, so a second call before a release returns an empty list.
std::vector<ReservedDevice> DeviceManager::schedule_devices() {
  std::vector<ReservedDevice> reserved;
  reserved.reserve(entries_.size());
  for (Entry& entry : entries_) {
    if (!entry.available) continue;
    entry.available = false;
    reserved.push_back({entry.id, entry.handle, false});
  }
  return reserved;
}

// Looks up without reserving: the flag returned is the device's current one, and an id given twice
// yields two records.
std::vector<ReservedDevice> DeviceManager::get_devices(const std::vector<DeviceId>& ids) const {
  std::vector<ReservedDevice> found;
  found.reserve(ids.size());
  for (const DeviceId& id : ids) {
    auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
    if (entry == entries_.end()) throw DriverError::fatal(fmt::format("{} doesn't exist in DeviceManager", id.text()));
    found.push_back({entry->id, entry->handle, entry->available});
  }
  return found;
}

// Ids the manager does not hold are skipped, and releasing a free device changes nothing.
void DeviceManager::release_devices(const std::vector<DeviceId>& ids) {
  for (Entry& entry : entries_)
    if (std::find(ids.begin(), ids.end(), entry.id) != ids.end()) entry.available = true;
}

std::vector<std::pair<DeviceId, std::shared_ptr<NpuApi>>> DeviceManager::drain() {
  std::vector<std::pair<DeviceId, std::shared_ptr<NpuApi>>> devices;
  for (Entry& entry : entries_) devices.emplace_back(entry.id, std::move(entry.handle));
  entries_.clear();
  return devices;
}

RegisteredSession SessionManager::register_session(const SessionId& id, std::shared_ptr<const TaskGraph> graph,
                                                   Sender<OutputEvent> output_tx, std::vector<DeviceId> devices,
                                                   const Sender<ShutdownNotice>& sched_shutdown_tx) {
  auto signal = std::make_shared<const ShutdownSignal>();
  // The graph is copied here, not moved, because the returned record still reads it below.
  SessionEntry entry{graph, std::move(devices), std::move(output_tx), signal, sched_shutdown_tx};
  auto [it, fresh] = entries_.try_emplace(id, std::move(entry));
  if (!fresh) panic(fmt::format("internal error: entered unreachable code: {} was already registered", id.text()));
  return RegisteredSession{graph, graph->model_inputs, sched_shutdown_tx, signal, id};
}

std::optional<SessionEntry> SessionManager::remove(const SessionId& id) {
  auto found = entries_.find(id);
  if (found == entries_.end()) return std::nullopt;
  // Moved out first, since erasing destroys the stored entry.
  SessionEntry entry = std::move(found->second);
  entries_.erase(found);
  return entry;
}

std::string human_bytes(std::uint64_t size) {
  if (size < 1024) return fmt::format("{} B", size);
  // Picks the unit: 2000000 gives 14.5 / 6.9 = 2.1, cut to 2, so the result is 2000000 / 1024^2 =
  // "1.9 MiB". Zero has already returned above, before the logarithm.
  auto exponent = static_cast<int>(std::log(static_cast<double>(size)) / 6.907755279);
  exponent = std::clamp(exponent, 1, 6);
  static constexpr char units[] = {'k', 'M', 'G', 'T', 'P', 'E'};
  double scaled = static_cast<double>(size) / std::pow(1024.0, exponent);
  return fmt::format("{:.1f} {}iB", scaled, units[exponent - 1]);
}

}  // namespace halcyte
