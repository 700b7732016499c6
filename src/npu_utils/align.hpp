#pragma once
// Alignment, SRAM address and index utilities.
//
// All functions are pure (the SRAM conversions read the process-wide NPU
// configuration, built on first use) and may run on any thread. A
// `MultiProduct` belongs to one thread at a time.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "npu_alu/alignment.hpp"

namespace halcyte {

// The smallest multiple of `alignment` not below `value`. Panics for an
// alignment of 0 (inequality assertion, both sides 0) and with "attempt to add
// with overflow" exactly when value + alignment - 1 exceeds 2^64 - 1: so also
// for some values whose result would fit (value 2^64 - 1, alignment 3).
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment);

// An SRAM address in units of `sram_access_width` bytes: an unsigned 32-bit
// value of at most 2^30 - 1.
class SramAddress {
 public:
  static constexpr std::uint64_t MAX = (std::uint64_t{1} << 30) - 1;

  // The count as an address when it is at most MAX.
  static constexpr std::optional<SramAddress> try_from(std::uint64_t count) noexcept {
    const std::optional<std::uint32_t> narrowed = try_narrow_to_u30(count);
    if (!narrowed) return std::nullopt;
    return SramAddress(*narrowed);
  }
  constexpr std::uint32_t value() const noexcept { return value_; }
  // Widening never fails.
  constexpr std::uint64_t to_u64() const noexcept { return value_; }

  friend constexpr bool operator==(SramAddress, SramAddress) = default;
  friend constexpr auto operator<=>(SramAddress, SramAddress) = default;

 private:
  constexpr explicit SramAddress(std::uint32_t value) noexcept : value_(value) {}
  std::uint32_t value_;
};

// Failures of the alignment conversions. `message()` is the display form;
// `debug()` the structural form. The error records the caller's position.
class AlignError : public Error {
 public:
  enum class Kind { OutOfRange, ApplyError, AlignmentError, TryFromError };

  // "<value> is out of range."
  static AlignError out_of_range(std::string value, std::source_location where = std::source_location::current());
  // "interal application failed."
  static AlignError apply_error(std::source_location where = std::source_location::current());
  // "<required> alignment is required."
  static AlignError alignment_error(std::uint64_t required,
                                    std::source_location where = std::source_location::current());
  // "TryFromError"
  static AlignError try_from_error(std::source_location where = std::source_location::current());

  Kind kind() const noexcept { return kind_; }
  // Payload of `OutOfRange`; empty otherwise.
  const std::string& value() const noexcept { return value_; }
  // Payload of `AlignmentError`; 0 otherwise.
  std::uint64_t required() const noexcept { return required_; }
  // `OutOfRange { value: "..." }`, `ApplyError`, `AlignmentError { required: 8 }`, `TryFromError`.
  std::string debug() const;

 private:
  AlignError(Kind kind, std::string value, std::uint64_t required, std::source_location where);

  Kind kind_;
  std::string value_;
  std::uint64_t required_;
};

// bytes / sram_access_width as an address (the width of the configuration
// in use, at least 1). Throws AlignError `AlignmentError` (required = the
// width) when bytes is no multiple of the width, `TryFromError` when the
// address would exceed SramAddress::MAX; the error carries `where`.
SramAddress byte_offset_to_sram_address(std::uint64_t bytes, std::uint64_t sram_access_width,
                                        std::source_location where = std::source_location::current());

// address * sram_access_width.
std::uint64_t sram_address_to_byte_offset(SramAddress address, std::uint64_t sram_access_width);

// Every index tuple of a cartesian product of half-open ranges, in row-major
// order (last axis fastest). With no ranges it yields one empty tuple; with
// an empty range, nothing. After the end it keeps returning nothing.
class MultiProduct {
 public:
  struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };

  explicit MultiProduct(std::vector<Range> ranges);

  // The next tuple, a fresh list owned by the caller.
  std::optional<std::vector<std::uint64_t>> next();

 private:
  enum class Phase { NotStarted, Running, Ended };
  struct Axis {
    Range full;
    std::uint64_t cursor;
  };

  std::vector<Axis> axes_;
  std::vector<std::uint64_t> current_;
  Phase phase_ = Phase::NotStarted;
};

}  // namespace halcyte
