/*
 * Stores records in a vector in insertion order and finds them through a hash index from name to
 * vector position, so both containers have to grow together.
 */
#include "npu_ir/onnx/value_info_map.hpp"

namespace halcyte {

void ValueInfoMap::reserve(std::size_t n) {
  entries_.reserve(n);
  index_.reserve(n);
}

const ValueInfoProto* ValueInfoMap::find(std::string_view name) const {
  const auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &entries_[it->second].info;
}

std::pair<const ValueInfoProto*, bool> ValueInfoMap::try_insert(std::string name, ValueInfoProto info) {
  if (const auto it = index_.find(name); it != index_.end()) return {&entries_[it->second].info, false};
  // The push may reallocate the vector, which invalidates record pointers returned earlier unless
  // reserve made enough room.
  entries_.push_back({std::move(name), std::move(info)});
  // The key is taken from the stored entry because the parameter has been moved from.
  index_.emplace(entries_.back().name, entries_.size() - 1);
  return {&entries_.back().info, true};
}

}  // namespace halcyte
