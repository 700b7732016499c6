#include "executor/arm/prepared_arm.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/error.hpp"
#include "base/fork_join.hpp"
#include "base/spread_loop.hpp"

namespace halcyte {

std::optional<DeclaredConstant> DeclaredConstant::find(const TensorMap& declared, TensorIndex index) {
  const auto it = declared.inner.find(index);
  if (it == declared.inner.end()) return std::nullopt;
  const Tensor& t = it->second;
  if (t.buffer.size() == 0 || t.shape.is_dynamic()) return std::nullopt;
  try {
    if (t.buffer.size() != t.size_in_bytes()) return std::nullopt;
  } catch (const Error&) {
    return std::nullopt;
  }
  return DeclaredConstant(t.clone());
}

bool DeclaredConstant::matches(const Tensor& t) const {
  if (t.shape != tensor_.shape || t.element_type != tensor_.element_type) return false;
  const std::span<const std::byte> mine = tensor_.buffer.as_bytes(), theirs = t.buffer.as_bytes();
  if (mine.size() != theirs.size()) return false;
  // A clone of the declared map shares its memory; lent bytes are compared.
  if (mine.data() == theirs.data()) return true;
  // A large weight in parts on the caller's arena: one thread alone takes
  // as long as the product it guards on the others.
  constexpr std::size_t PART = std::size_t{256} << 10;
  const std::size_t parts = (mine.size() + PART - 1) / PART;
  if (parts < 2 || tbb::this_task_arena::max_concurrency() < 2)
    return std::memcmp(mine.data(), theirs.data(), mine.size()) == 0;
  std::atomic<bool> differ = false;
  const SpreadLoop spread(true);
  ForkJoin loop;
  // Isolated: a thread waiting for the parts takes none of the caller's
  // other work, which could re-enter this arm.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, parts, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      const ForkJoin::Part part(loop);
      for (std::size_t p = r.begin(); p < r.end() && !differ.load(std::memory_order_relaxed); ++p) {
        const std::size_t at = p * PART, len = std::min(PART, mine.size() - at);
        if (std::memcmp(mine.data() + at, theirs.data() + at, len) != 0) differ.store(true, std::memory_order_relaxed);
      }
    });
  });
  return !differ.load();
}

}  // namespace halcyte
