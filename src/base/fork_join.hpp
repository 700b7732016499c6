#pragma once
// For a loop that hands items to the data-parallel pool. The pool hands them
// over inside a library ThreadSanitizer does not see into, so the loop
// states the order it keeps itself: what its caller did before the loop
// happens before every item, and every item before the caller goes on.
// Nothing outside the ThreadSanitizer build (HALCYTE_THREAD_SANITIZER).
//
// A source that instantiates the pool's templates compiles uninstrumented
// there (cmake/halcyte.cmake): their inline code meets the library's
// hand-offs unseen and would race in the sanitizer's eyes.
//
// Usage: a ForkJoin made by the caller before the loop, ended after it; a
// Part held by each thread over its share of the loop's items.

#if defined(HALCYTE_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace halcyte {

class ForkJoin {
 public:
  ForkJoin() { release(&forked_); }
  ~ForkJoin() { acquire(&joined_); }
  ForkJoin(const ForkJoin&) = delete;
  ForkJoin& operator=(const ForkJoin&) = delete;

  // Held by a thread over its items of the loop, whichever way they end.
  class Part {
   public:
    explicit Part(ForkJoin& loop) : loop_(loop) { acquire(&loop_.forked_); }
    ~Part() { release(&loop_.joined_); }
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;

   private:
    ForkJoin& loop_;
  };

 private:
#if defined(HALCYTE_THREAD_SANITIZER)
  static void release(void* at) { __tsan_release(at); }
  static void acquire(void* at) { __tsan_acquire(at); }
#else
  static void release(void*) {}
  static void acquire(void*) {}
#endif
  char forked_ = 0;
  char joined_ = 0;
};

}  // namespace halcyte
