/*
 * Rounds values up to an alignment, converts between byte offsets and SRAM addresses, and steps
 * through the index tuples of a product of ranges. Failed conversions throw an error whose text is
 * built once at construction, while arithmetic overflow panics instead. The tuple iterator is the
 * only part with changing state: a phase and one cursor per axis carry it from call to call.
 */
#include "npu_utils/align.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"

namespace halcyte {
namespace {

std::string align_error_text(AlignError::Kind kind, const std::string& value, std::uint64_t required) {
  switch (kind) {
    case AlignError::Kind::OutOfRange: return fmt::format("{} is out of range.", value);
    // The system's own text, misspelling included.
    case AlignError::Kind::ApplyError: return "interal application failed.";
    case AlignError::Kind::AlignmentError: return fmt::format("{} alignment is required.", required);
    case AlignError::Kind::TryFromError: return "TryFromError";
  }
  return {};
}

}  // namespace

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  // Checked first, because `alignment - 1` would wrap for 0 and the remainder would divide by
  // zero.
  check_ne(alignment, 0u);
  // A wrapped sum would round a huge value down to a small one.
  const std::uint64_t t = add_or_panic(value, alignment - 1);
  // For value 13 and alignment 8, t is 20 and 20 - 4 gives 16; a value of 16 gives 23 - 7 = 16 and
  // stays put.
  return t - t % alignment;
}

// The base class is initialised before the members, so the text is formatted while `value` still
// holds its content; the move comes after.
AlignError::AlignError(Kind kind, std::string value, std::uint64_t required, std::source_location where)
    : Error(align_error_text(kind, value, required), where),
      kind_(kind),
      value_(std::move(value)),
      required_(required) {}

// The factories pass `where` on explicitly; a default taken inside them would record this file
// instead of the caller.
AlignError AlignError::out_of_range(std::string value, std::source_location where) {
  return AlignError(Kind::OutOfRange, std::move(value), 0, where);
}
AlignError AlignError::apply_error(std::source_location where) { return AlignError(Kind::ApplyError, {}, 0, where); }
AlignError AlignError::alignment_error(std::uint64_t required, std::source_location where) {
  return AlignError(Kind::AlignmentError, {}, required, where);
}
AlignError AlignError::try_from_error(std::source_location where) {
  return AlignError(Kind::TryFromError, {}, 0, where);
}

std::string AlignError::debug() const {
  switch (kind_) {
    case Kind::OutOfRange: return fmt::format("OutOfRange {{ value: {} }}", debug_str(value_));
    case Kind::ApplyError: return "ApplyError";
    case Kind::AlignmentError: return fmt::format("AlignmentError {{ required: {} }}", required_);
    case Kind::TryFromError: return "TryFromError";
  }
  return {};
}

SramAddress byte_offset_to_sram_address(std::uint64_t bytes, std::uint64_t sram_access_width,
                                        std::source_location where) {
  // With a width of 8, 20 bytes fail here with required 8, 24 bytes give address 3, and 2^33 bytes
  // pass but give 2^30, one above the largest address, and fail below.
  if (checked_rem(bytes, sram_access_width) != 0) throw AlignError::alignment_error(sram_access_width, where);
  const auto address = SramAddress::try_from(bytes / sram_access_width);
  if (!address) throw AlignError::try_from_error(where);
  return *address;
}

std::uint64_t sram_address_to_byte_offset(SramAddress address, std::uint64_t sram_access_width) {
  // An address is below 2^30, so the product fits in 64 bits for every width up to 2^34.
  return mul_or_panic(address.to_u64(), sram_access_width);
}

MultiProduct::MultiProduct(std::vector<Range> ranges) {
  axes_.reserve(ranges.size());
  for (const Range& r : ranges) axes_.push_back({r, r.start});
}

std::optional<std::vector<std::uint64_t>> MultiProduct::next() {
  switch (phase_) {
    case Phase::Ended: return std::nullopt;
    case Phase::NotStarted: {
      std::vector<std::uint64_t> first;
      first.reserve(axes_.size());
      for (Axis& axis : axes_) {
        // An empty range ends the call with the phase still NotStarted; later calls meet the same
        // empty range and again return nothing.
        if (axis.cursor >= axis.full.end) return std::nullopt;
        first.push_back(axis.cursor++);
      }
      current_ = std::move(first);
      phase_ = Phase::Running;
      return current_;
    }
    case Phase::Running: break;
  }
  // Odometer: advance the last axis, carrying towards the first.
  for (std::size_t i = axes_.size(); i-- > 0;) {
    // A cursor is always one past the value shown in `current_`. For [0,2) and [5,7) the tuples
    // are (0,5), (0,6), (1,5), (1,6): after (0,6) the second cursor is 7, so it restarts at 5 and
    // the first axis advances.
    Axis& axis = axes_[i];
    if (axis.cursor < axis.full.end) {
      current_[i] = axis.cursor++;
      return current_;
    }
    axis.cursor = axis.full.start;
    if (axis.cursor >= axis.full.end) {
      current_.clear();
      phase_ = Phase::NotStarted;
      return std::nullopt;
    }
    current_[i] = axis.cursor++;
  }
  // Every axis has carried, or there are none. The cursors have restarted by now, so only this
  // phase keeps the sequence from repeating.
  phase_ = Phase::Ended;
  return std::nullopt;
}

}  // namespace halcyte
