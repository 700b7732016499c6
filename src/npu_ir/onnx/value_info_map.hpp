#pragma once
// The declared tensors of an imported ONNX graph: tensor name ->
// ValueInfoProto, iterating in insertion order. Lookups hash the name.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "npu_ir/onnx/messages.hpp"

namespace halcyte {

class ValueInfoMap {
 public:
  void reserve(std::size_t n);
  std::size_t size() const noexcept { return entries_.size(); }
  const ValueInfoProto* find(std::string_view name) const;
  // Stores `info` under `name` unless the name is a key already; returns the
  // record stored under the name, and whether it was inserted now.
  std::pair<const ValueInfoProto*, bool> try_insert(std::string name, ValueInfoProto info);

  struct Entry {
    std::string name;
    ValueInfoProto info;
  };
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace halcyte
