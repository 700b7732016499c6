#pragma once
// The progress display: one spinner on standard error, its glyph followed by
// a message, redrawn at most 15 times per second. Silent when standard error
// is not a terminal. Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bench/stats.hpp"

namespace halcyte {

// "3, 7"
std::string spinner_message(const RequestKey& key);

class Spinner {
 public:
  using Draw = std::function<void(std::string_view)>;
  static constexpr std::chrono::milliseconds REDRAW_INTERVAL{66};

  // Draws on standard error when it is a terminal.
  Spinner();
  // Draws through `draw`; an empty one draws nothing.
  explicit Spinner(Draw draw);
  ~Spinner();  // clears its line
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Advances one tick and replaces the message.
  void tick(std::string message);

  std::uint64_t ticks() const;
  std::string message() const;

 private:
  void draw_locked(Clock::time_point now);

  Draw draw_;
  mutable std::mutex mutex_;
  std::uint64_t ticks_ = 0;
  std::string message_;
  std::optional<Clock::time_point> drawn_at_;
};

}  // namespace halcyte
