#pragma once
// `HostBuffer`: a block of host memory handed around by value between the
// front ends, the runs and the device threads. One owner at a time: moved,
// never shared, cloned only by copying. Dropping an owning buffer releases
// it; a borrowed buffer (made from bytes the caller keeps) is never released.
//
// Kinds: empty (nothing to release), borrowed (no routine table), kept
// (bytes whose owner the buffer holds and lets go when it is released;
// `allocate` and `copy_from` make 4096-byte-aligned blocks of this kind).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace halcyte {

class HostBuffer {
 public:
  static constexpr std::size_t ALIGNMENT = 4096;
  // The largest size an allocation aligned to 4096 can have: 2^63 - 4096.
  static constexpr std::uint64_t MAX_SIZE = (std::uint64_t{1} << 63) - ALIGNMENT;

  // The routines of an owning kind.
  struct Routines {
    HostBuffer (*clone)(const std::byte* data, std::uint64_t len);
    void (*release)(std::byte* data, std::uint64_t len);
  };

  // The empty kind.
  HostBuffer();
  // `len` zero-filled bytes aligned to 4096; panics "called `Result::unwrap()`
  // on an `Err` value" above MAX_SIZE.
  static HostBuffer allocate(std::uint64_t len);
  // The same without the zeros, for a caller that writes every byte.
  static HostBuffer allocate_for_overwrite(std::uint64_t len);
  // An aligned copy of `bytes`.
  static HostBuffer copy_from(std::span<const std::byte> bytes);
  // A view of bytes the caller owns and keeps alive; never released.
  static HostBuffer borrowed(std::byte* data, std::uint64_t len);
  // `bytes`, alive while `owner` is, taken over without a copy: the buffer
  // holds `owner` until it is released. The owner must hand the bytes to
  // nobody else.
  static HostBuffer kept(std::span<std::byte> bytes, std::shared_ptr<void> owner);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  // A copy through the kind's clone routine (a borrowed buffer clones into an
  // aligned copy).
  HostBuffer clone() const;

  std::byte* data() const { return data_; }
  std::uint64_t size() const { return len_; }
  std::span<std::byte> bytes() const { return {data_, static_cast<std::size_t>(len_)}; }
  bool is_borrowed() const { return routines_ == nullptr; }

 private:
  HostBuffer(const Routines* routines, std::byte* data, std::uint64_t len)
      : routines_(routines), data_(data), len_(len) {}
  static HostBuffer stored(std::uint64_t len, bool zeroed);
  void release() noexcept;

  const Routines* routines_;
  std::byte* data_;
  std::uint64_t len_;
  std::shared_ptr<void> owner_;  // the kept kind's
};

}  // namespace halcyte
