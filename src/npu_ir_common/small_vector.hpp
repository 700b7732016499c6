#pragma once
// A vector that keeps up to N elements inside the object and moves to the heap
// only past that, for element types that own resources (tags with label
// texts). Shapes are copied on nearly every tensor operation; with ordinary
// ranks their axis lists never touch the heap. (nd::AxisList serves the
// trivially copyable lists.)
//
// Indexing with [] is bounds-checked and panics with the index-out-of-bounds
// text; insert and erase panic on a position past the end. Elements must be
// nothrow movable, so growing and erasing never leave a half-moved list. A
// failed copy of an element leaves the target list unchanged.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/panic.hpp"

namespace halcyte {

template <typename T, std::size_t N>
class SmallVector {
  static_assert(N > 0);
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVector() noexcept = default;
  SmallVector(std::initializer_list<T> values) : SmallVector(std::span<const T>(values.begin(), values.size())) {}
  explicit SmallVector(std::span<const T> values) { append_copies(values); }
  SmallVector(const SmallVector& other) { append_copies(other.span()); }
  SmallVector(SmallVector&& other) noexcept { take(other); }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) {
      SmallVector copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~SmallVector() { release(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool on_heap() const noexcept { return data_ != inline_data(); }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  std::span<T> span() noexcept { return {data_, size_}; }
  std::span<const T> span() const noexcept { return {data_, size_}; }
  operator std::span<const T>() const noexcept { return span(); }

  T& operator[](std::size_t i) {
    check_index(i, size_);
    return data_[i];
  }
  const T& operator[](std::size_t i) const {
    check_index(i, size_);
    return data_[i];
  }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void reserve(std::size_t wanted) {
    if (wanted <= capacity_) return;
    const std::size_t capacity = std::max(wanted, capacity_ * 2);
    T* fresh = static_cast<T*>(::operator new (capacity * sizeof(T), std::align_val_t{alignof(T)}));
    std::uninitialized_move(data_, data_ + size_, fresh);
    std::destroy(data_, data_ + size_);
    free_heap();
    data_ = fresh;
    capacity_ = capacity;
  }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    // Built before growing: an argument may refer to an element of this list.
    T value(std::forward<Args>(args)...);
    reserve(size_ + 1);
    std::construct_at(data_ + size_, std::move(value));
    ++size_;
    return data_[size_ - 1];
  }
  void push_back(T value) { emplace_back(std::move(value)); }

  // Panics "insertion index (is P) should be <= len (is N)" past the end.
  void insert(std::size_t pos, T value) {
    if (pos > size_) [[unlikely]]
      panic(fmt::format("insertion index (is {}) should be <= len (is {})", pos, size_));
    reserve(size_ + 1);
    if (pos == size_) {
      std::construct_at(data_ + size_, std::move(value));
    } else {
      std::construct_at(data_ + size_, std::move(data_[size_ - 1]));
      std::move_backward(data_ + pos, data_ + size_ - 1, data_ + size_);
      data_[pos] = std::move(value);
    }
    ++size_;
  }

  // Panics "removal index (is P) should be < len (is N)" at or past the end.
  void erase(std::size_t pos) {
    if (pos >= size_) [[unlikely]]
      panic(fmt::format("removal index (is {}) should be < len (is {})", pos, size_));
    erase(pos, pos + 1);
  }
  // Removes [first, last); panics unless first <= last <= size.
  void erase(std::size_t first, std::size_t last) {
    if (first > last) [[unlikely]]
      panic(fmt::format("slice index starts at {} but ends at {}", first, last));
    if (last > size_) [[unlikely]]
      panic(fmt::format("range end index {} out of range for slice of length {}", last, size_));
    // An empty range would move every later element onto itself.
    if (first == last) return;
    std::move(data_ + last, data_ + size_, data_ + first);
    std::destroy(data_ + size_ - (last - first), data_ + size_);
    size_ -= last - first;
  }
  void clear() noexcept {
    std::destroy(data_, data_ + size_);
    size_ = 0;
  }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  T* inline_data() noexcept { return reinterpret_cast<T*>(inline_); }
  const T* inline_data() const noexcept { return reinterpret_cast<const T*>(inline_); }

  void append_copies(std::span<const T> values) {
    reserve(values.size());
    // On a throwing copy the constructed copies are destroyed again.
    std::uninitialized_copy(values.begin(), values.end(), data_ + size_);
    size_ += values.size();
  }
  void free_heap() noexcept {
    if (on_heap()) ::operator delete (data_, std::align_val_t{alignof(T)});
  }
  void release() noexcept {
    clear();
    free_heap();
    data_ = inline_data();
    capacity_ = N;
  }
  void take(SmallVector& other) noexcept {
    if (other.on_heap()) {
      data_ = other.data_;
      capacity_ = other.capacity_;
      size_ = other.size_;
      other.data_ = other.inline_data();
      other.capacity_ = N;
      other.size_ = 0;
    } else {
      std::uninitialized_move(other.data_, other.data_ + other.size_, data_);
      size_ = other.size_;
      other.clear();
    }
  }

  alignas(T) unsigned char inline_[N * sizeof(T)];
  T* data_ = inline_data();
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
};

}  // namespace halcyte
