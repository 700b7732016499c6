#pragma once
// halcyte-bench's tracing set-up beside the bare one, in one process, so that
// a benchmark can time the same call under both round after round: once the
// set-up is the process default it cannot be taken down again. Every thread,
// while it works in a BenchSetupArena, takes the subscriber halcyte-bench
// installs (bench_subscriber()) as its default; threads elsewhere keep the
// process's own. The executor's parallel loops run on the arena they are
// called in, so a call executed here sees the set-up on every thread it uses.
//
// One BenchSetupArena at a time per process; create and use it on one thread.

#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <memory>
#include <optional>
#include <utility>

#include "bench/model_bench.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte::perf {

class BenchSetupArena {
 public:
  explicit BenchSetupArena(int threads) : arena_(threads), subscriber_(bench_subscriber()), observer_(*this) {}
  BenchSetupArena(const BenchSetupArena&) = delete;
  BenchSetupArena& operator=(const BenchSetupArena&) = delete;

  // `f()` on the arena, its threads under the set-up.
  template <typename F>
  auto execute(F&& f) {
    // The thread that enters is under it too, whether or not the arena
    // tells its observers of an outside thread.
    const tracing::ScopedDefault caller(subscriber_);
    return arena_.execute(std::forward<F>(f));
  }

 private:
  class Observer final : public tbb::task_scheduler_observer {
   public:
    explicit Observer(BenchSetupArena& owner) : tbb::task_scheduler_observer(owner.arena_), owner_(owner) {
      observe(true);
    }
    ~Observer() override { observe(false); }
    void on_scheduler_entry(bool) override { scope().emplace(owner_.subscriber_); }
    void on_scheduler_exit(bool) override { scope().reset(); }

   private:
    static std::optional<tracing::ScopedDefault>& scope() {
      thread_local std::optional<tracing::ScopedDefault> guard;
      return guard;
    }
    BenchSetupArena& owner_;
  };

  tbb::task_arena arena_;
  std::shared_ptr<tracing::Subscriber> subscriber_;
  Observer observer_;
};

}  // namespace halcyte::perf
