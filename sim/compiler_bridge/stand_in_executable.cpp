#include "sim/compiler_bridge/stand_in_executable.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace halcyte::sim {

namespace {

constexpr std::uint16_t VERSION = 1;

class Out {
 public:
  template <typename T>
  void le(T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void blob(std::span<const std::uint8_t> data) {
    le<std::uint64_t>(data.size());
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  std::vector<std::uint8_t> bytes;
};

class In {
 public:
  explicit In(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  template <typename T>
  T le(const char* what) {
    need(sizeof(T), what);
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes_[pos_ + i]) << (8 * i));
    pos_ += sizeof(T);
    return value;
  }
  std::span<const std::uint8_t> blob(const char* what) {
    std::uint64_t n = le<std::uint64_t>(what);
    need(n, what);
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A count of items of at least `item_size` bytes each.
  std::uint32_t count(const char* what, std::size_t item_size) {
    std::uint32_t n = le<std::uint32_t>(what);
    if (n > (bytes_.size() - pos_) / item_size) fail(fmt::format("{} count {} exceeds the bytes left", what, n));
    return n;
  }
  bool done() const { return pos_ == bytes_.size(); }
  [[noreturn]] void fail(const std::string& why) const {
    throw StandInExecutableError(fmt::format("stand-in executable at byte {}: {}", pos_, why));
  }

 private:
  void need(std::uint64_t n, const char* what) {
    if (n > bytes_.size() - pos_) fail(fmt::format("{} is cut short", what));
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

bool is_stand_in_executable(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), STAND_IN_EXECUTABLE_MAGIC, 4) == 0;
}

std::vector<std::uint8_t> encode_stand_in_executable(const StandInExecutable& e) {
  Out out;
  out.bytes.assign(std::begin(STAND_IN_EXECUTABLE_MAGIC), std::end(STAND_IN_EXECUTABLE_MAGIC));
  out.le(VERSION);
  out.le<std::uint16_t>(0);
  out.blob({reinterpret_cast<const std::uint8_t*>(e.target_npu.data()), e.target_npu.size()});
  out.le<std::uint32_t>(static_cast<std::uint32_t>(e.tensors.size()));
  for (const StandInTensor& t : e.tensors) {
    out.le(t.index);
    out.le(t.element_kind);
    out.le<std::uint8_t>(static_cast<std::uint8_t>(t.sizes.size()));
    for (std::uint64_t size : t.sizes) out.le(size);
  }
  for (const auto* list : {&e.inputs, &e.outputs}) {
    out.le<std::uint32_t>(static_cast<std::uint32_t>(list->size()));
    for (std::uint64_t index : *list) out.le(index);
  }
  out.blob(e.program);
  return std::move(out.bytes);
}

StandInExecutable decode_stand_in_executable(std::span<const std::uint8_t> bytes) {
  if (!is_stand_in_executable(bytes)) throw StandInExecutableError("not a stand-in executable");
  In in(bytes.subspan(4));
  if (std::uint16_t version = in.le<std::uint16_t>("version"); version != VERSION)
    in.fail(fmt::format("unknown version {}", version));
  if (in.le<std::uint16_t>("reserved") != 0) in.fail("reserved bytes are not 0");
  StandInExecutable e;
  auto npu = in.blob("target NPU");
  e.target_npu.assign(npu.begin(), npu.end());
  std::uint32_t tensors = in.count("tensor", 10);
  e.tensors.reserve(tensors);
  for (std::uint32_t i = 0; i < tensors; ++i) {
    StandInTensor t;
    t.index = in.le<std::uint64_t>("tensor index");
    t.element_kind = in.le<std::uint8_t>("element kind");
    std::uint8_t ndim = in.le<std::uint8_t>("ndim");
    if (ndim > MAX_STAND_IN_NDIM) in.fail(fmt::format("{} axes", ndim));
    for (std::uint8_t a = 0; a < ndim; ++a) t.sizes.push_back(in.le<std::uint64_t>("size"));
    if (!e.tensors.empty() && e.tensors.back().index >= t.index) in.fail("tensor indices do not ascend");
    e.tensors.push_back(std::move(t));
  }
  for (auto* list : {&e.inputs, &e.outputs}) {
    std::uint32_t n = in.count("index", 8);
    for (std::uint32_t i = 0; i < n; ++i) list->push_back(in.le<std::uint64_t>("index"));
  }
  auto program = in.blob("program");
  e.program.assign(program.begin(), program.end());
  if (!in.done()) in.fail("bytes after the program");
  return e;
}

}  // namespace halcyte::sim
