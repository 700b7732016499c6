#pragma once
// Per-axis lists of an n-dimensional array: `Shape` (unsigned 64-bit lengths,
// also used for multi-indices) and `Strides` (signed 64-bit distances counted
// in elements). Up to INLINE_AXES entries live inside the object, so building
// a view of ordinary rank never touches the heap.
//
// Indexing with [] is bounds-checked and panics with the index-out-of-bounds
// text; insert and erase panic on a position past the end. A list prints as
// "[2, 3]" through fmt.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/panic.hpp"

namespace halcyte::nd {

inline constexpr std::size_t INLINE_AXES = 8;

template <typename V>
class AxisList {
  static_assert(std::is_trivially_copyable_v<V>);

 public:
  using value_type = V;

  AxisList() noexcept = default;
  AxisList(std::size_t count, V value) {
    reserve(count);
    for (std::size_t i = 0; i < count; ++i) data_[i] = value;
    size_ = count;
  }
  AxisList(std::initializer_list<V> values) : AxisList(std::span<const V>(values.begin(), values.size())) {}
  AxisList(std::span<const V> values) { assign(values); }
  AxisList(const std::vector<V>& values) : AxisList(std::span<const V>(values)) {}
  AxisList(const AxisList& other) { assign(other.span()); }
  AxisList(AxisList&& other) noexcept { take(other); }
  AxisList& operator=(const AxisList& other) {
    if (this != &other) {
      size_ = 0;
      assign(other.span());
    }
    return *this;
  }
  AxisList& operator=(AxisList&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~AxisList() { release(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  V* data() noexcept { return data_; }
  const V* data() const noexcept { return data_; }
  V* begin() noexcept { return data_; }
  V* end() noexcept { return data_ + size_; }
  const V* begin() const noexcept { return data_; }
  const V* end() const noexcept { return data_ + size_; }
  std::span<const V> span() const noexcept { return {data_, size_}; }
  operator std::span<const V>() const noexcept { return span(); }

  V& operator[](std::size_t i) {
    check_index(i, size_);
    return data_[i];
  }
  const V& operator[](std::size_t i) const {
    check_index(i, size_);
    return data_[i];
  }

  void push_back(V value) { insert(size_, value); }
  // Panics "insertion index (is P) should be <= len (is N)" past the end.
  void insert(std::size_t pos, V value) {
    if (pos > size_) [[unlikely]]
      panic(fmt::format("insertion index (is {}) should be <= len (is {})", pos, size_));
    reserve(size_ + 1);
    std::memmove(data_ + pos + 1, data_ + pos, (size_ - pos) * sizeof(V));
    data_[pos] = value;
    ++size_;
  }
  // Panics "removal index (is P) should be < len (is N)" at or past the end.
  void erase(std::size_t pos) {
    if (pos >= size_) [[unlikely]]
      panic(fmt::format("removal index (is {}) should be < len (is {})", pos, size_));
    std::memmove(data_ + pos, data_ + pos + 1, (size_ - pos - 1) * sizeof(V));
    --size_;
  }
  void clear() noexcept { size_ = 0; }

  friend bool operator==(const AxisList& a, const AxisList& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_ * sizeof(V)) == 0);
  }

 private:
  bool on_heap() const noexcept { return data_ != inline_; }
  void release() noexcept {
    if (on_heap()) delete[] data_;
    data_ = inline_;
    size_ = 0;
    capacity_ = INLINE_AXES;
  }
  void reserve(std::size_t wanted) {
    if (wanted <= capacity_) return;
    std::size_t capacity = capacity_ * 2 > wanted ? capacity_ * 2 : wanted;
    V* fresh = new V[capacity];
    if (size_ != 0) std::memcpy(fresh, data_, size_ * sizeof(V));
    if (on_heap()) delete[] data_;
    data_ = fresh;
    capacity_ = capacity;
  }
  void assign(std::span<const V> values) {
    reserve(values.size());
    if (!values.empty()) std::memcpy(data_, values.data(), values.size() * sizeof(V));
    size_ = values.size();
  }
  void take(AxisList& other) noexcept {
    if (other.on_heap()) {
      data_ = other.data_;
      capacity_ = other.capacity_;
      other.data_ = other.inline_;
      other.capacity_ = INLINE_AXES;
    } else if (other.size_ != 0) {
      std::memcpy(inline_, other.inline_, other.size_ * sizeof(V));
    }
    size_ = other.size_;
    other.size_ = 0;
  }

  V* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = INLINE_AXES;
  V inline_[INLINE_AXES];
};

// Lengths per axis; also the type of a multi-index.
using Shape = AxisList<std::uint64_t>;
// Distances between neighbouring elements per axis, in elements.
using Strides = AxisList<std::int64_t>;

}  // namespace halcyte::nd

template <typename V>
struct fmt::formatter<halcyte::nd::AxisList<V>> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const halcyte::nd::AxisList<V>& list, Context& ctx) const {
    auto out = ctx.out();
    *out++ = '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out = fmt::format_to(out, ", ");
      out = fmt::format_to(out, "{}", list.data()[i]);
    }
    *out++ = ']';
    return out;
  }
};
