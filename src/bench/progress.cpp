/*
 * Keeps a one-line spinner on the terminal: tick stores the newest message under the mutex and
 * calls draw_locked once REDRAW_INTERVAL has passed since the last drawing. A tick inside the
 * interval still updates the count and message but draws nothing.
 */
#include "bench/progress.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace halcyte {

namespace {

constexpr std::array<std::string_view, 9> GLYPHS = {"\u2801", "\u2802", "\u2804", "\u2840", "\u2880",
                                                    "\u2820", "\u2810", "\u2808", " "};
// Back to the line's start and erase it.
constexpr std::string_view CLEAR_LINE = "\r\x1b[2K";

Spinner::Draw stderr_draw() {
  // An empty Draw tests false, and that is how tick and the destructor know to stay silent.
  if (::isatty(STDERR_FILENO) != 1) return {};
  return [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
}

}  // namespace

std::string spinner_message(const RequestKey& key) { return fmt::format("{}", fmt::join(key, ", ")); }

Spinner::Spinner() : Spinner(stderr_draw()) {}

Spinner::Spinner(Draw draw) : draw_(std::move(draw)) {}

Spinner::~Spinner() {
  if (draw_ && drawn_at_) draw_(CLEAR_LINE);
}

void Spinner::tick(std::string message) {
  std::lock_guard lock(mutex_);
  ++ticks_;
  message_ = std::move(message);
  const auto now = Clock::now();
  if (draw_ && (!drawn_at_ || now - *drawn_at_ >= REDRAW_INTERVAL)) draw_locked(now);
}

void Spinner::draw_locked(Clock::time_point now) {
  drawn_at_ = now;
  // The modulus leaves out the last glyph, a blank: with nine entries the index runs from 0 to 7,
  // so tick 8 shows glyph 0.
  draw_(fmt::format("{}{} {}", CLEAR_LINE, GLYPHS[ticks_ % (GLYPHS.size() - 1)], message_));
}

std::uint64_t Spinner::ticks() const {
  std::lock_guard lock(mutex_);
  return ticks_;
}

std::string Spinner::message() const {
  std::lock_guard lock(mutex_);
  return message_;
}

}  // namespace halcyte
