#pragma once
// An owning pointer with value semantics: copying copies the pointee, two
// pointers compare equal when both are null or both point at equal values.
// The records of recursive messages hold their inner records through it, so a
// record stays a plain value without shared parts. Constness propagates: a
// const pointer gives only const access to its pointee.

#include <cstddef>
#include <memory>
#include <utility>

namespace halcyte {

template <typename T>
class DeepPtr {
 public:
  DeepPtr() noexcept = default;
  DeepPtr(std::nullptr_t) noexcept {}
  explicit DeepPtr(T value) : p_(std::make_unique<T>(std::move(value))) {}
  DeepPtr(const DeepPtr& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  DeepPtr(DeepPtr&&) noexcept = default;
  DeepPtr& operator=(const DeepPtr& other) {
    if (this != &other) {
      DeepPtr copy(other);
      p_ = std::move(copy.p_);
    }
    return *this;
  }
  DeepPtr& operator=(DeepPtr&&) noexcept = default;
  ~DeepPtr() = default;

  explicit operator bool() const noexcept { return p_ != nullptr; }
  const T* get() const noexcept { return p_.get(); }
  T* get() noexcept { return p_.get(); }
  const T& operator*() const noexcept { return *p_; }
  T& operator*() noexcept { return *p_; }
  const T* operator->() const noexcept { return p_.get(); }
  T* operator->() noexcept { return p_.get(); }

  // Replaces the pointee by a default value and returns it.
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() noexcept { p_.reset(); }

  friend bool operator==(const DeepPtr& a, const DeepPtr& b) {
    if (a.p_ == nullptr || b.p_ == nullptr) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace halcyte
