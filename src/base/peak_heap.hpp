#pragma once
// The heap a call holds at most, for tests that hold a routine to the memory
// its plan states. Counted by AddressSanitizer's allocator hooks, so only in
// the sanitizer build; elsewhere nothing is measured. Test-only: no library
// source includes this header.
//
// Thread-safety: calls on several threads at once count each other's heap.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#if defined(__SANITIZE_ADDRESS__)
// The allocator's hooks (GCC ships the runtime but not this header).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
}
#define HALCYTE_COUNTS_HEAP 1
#endif

namespace halcyte {

#ifdef HALCYTE_COUNTS_HEAP
namespace heap_detail {
// Live heap bytes and their high-water mark, counted by the allocator's hooks.
inline std::atomic<std::int64_t> live_bytes{0};
inline std::atomic<std::int64_t> peak_bytes{0};

inline void on_malloc(const volatile void*, std::size_t size) {
  std::int64_t now = live_bytes.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}
inline void on_free(const volatile void* pointer) {
  if (pointer == nullptr) return;
  live_bytes.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer)));
}
}  // namespace heap_detail
#endif

// The heap a call held at most beyond what was live when it started; 0 where
// the allocator cannot be watched.
inline std::uint64_t peak_heap_of(const std::function<void()>& call) {
#ifdef HALCYTE_COUNTS_HEAP
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(heap_detail::on_malloc, heap_detail::on_free) != 0;
  if (!installed) {
    call();
    return 0;
  }
  const std::int64_t start = heap_detail::live_bytes.load();
  heap_detail::peak_bytes.store(start);
  call();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, heap_detail::peak_bytes.load() - start));
#else
  call();
  return 0;
#endif
}

}  // namespace halcyte
