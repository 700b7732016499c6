#include "device_api/host_buffer.hpp"

#include <cstring>
#include <utility>

#include "base/panic.hpp"
#include "nd/memory.hpp"

namespace halcyte {
namespace {

// A non-null address that is never read: the data of an empty buffer.
alignas(HostBuffer::ALIGNMENT) std::byte empty_placeholder[1];

HostBuffer clone_empty(const std::byte*, std::uint64_t) { return HostBuffer(); }
void release_nothing(std::byte*, std::uint64_t) {}
constexpr HostBuffer::Routines EMPTY_ROUTINES{clone_empty, release_nothing};

// The owner goes with the buffer's own release.
HostBuffer clone_kept(const std::byte* data, std::uint64_t len) {
  return HostBuffer::copy_from({data, static_cast<std::size_t>(len)});
}
constexpr HostBuffer::Routines KEPT_ROUTINES{clone_kept, release_nothing};

}  // namespace

HostBuffer::HostBuffer() : HostBuffer(&EMPTY_ROUTINES, empty_placeholder, 0) {}

// `len` (1 to MAX_SIZE) bytes in the array library's storage, whose large
// blocks stay mapped for the next buffer of about their size: a request's
// buffers of a few MiB would otherwise fault in fresh pages when made and
// unmap them when released, on the run's own thread.
HostBuffer HostBuffer::stored(std::uint64_t len, bool zeroed) {
  if (len > MAX_SIZE) panic(std::string(UNWRAP_ERR));
  std::shared_ptr<nd::Memory> memory = zeroed ? nd::Memory::allocate(len) : nd::Memory::allocate_for_overwrite(len);
  std::byte* data = memory->data_mut();
  HostBuffer buffer(&KEPT_ROUTINES, data, len);
  buffer.owner_ = std::move(memory);
  return buffer;
}

HostBuffer HostBuffer::allocate(std::uint64_t len) {
  if (len == 0) return HostBuffer();
  return stored(len, true);
}

HostBuffer HostBuffer::allocate_for_overwrite(std::uint64_t len) {
  if (len == 0) return HostBuffer();
  return stored(len, false);
}

HostBuffer HostBuffer::copy_from(std::span<const std::byte> bytes) {
  if (bytes.empty()) return HostBuffer();
  // Every byte is written below.
  HostBuffer copy = stored(bytes.size(), false);
  std::memcpy(copy.data_, bytes.data(), bytes.size());
  return copy;
}

HostBuffer HostBuffer::borrowed(std::byte* data, std::uint64_t len) { return HostBuffer(nullptr, data, len); }

HostBuffer HostBuffer::kept(std::span<std::byte> bytes, std::shared_ptr<void> owner) {
  if (bytes.empty()) return HostBuffer();
  HostBuffer buffer(&KEPT_ROUTINES, bytes.data(), bytes.size());
  buffer.owner_ = std::move(owner);
  return buffer;
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : routines_(std::exchange(other.routines_, &EMPTY_ROUTINES)),
      data_(std::exchange(other.data_, empty_placeholder)),
      len_(std::exchange(other.len_, 0)),
      owner_(std::move(other.owner_)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    release();
    routines_ = std::exchange(other.routines_, &EMPTY_ROUTINES);
    data_ = std::exchange(other.data_, empty_placeholder);
    len_ = std::exchange(other.len_, 0);
    owner_ = std::move(other.owner_);
  }
  return *this;
}

HostBuffer::~HostBuffer() { release(); }

void HostBuffer::release() noexcept {
  if (routines_ != nullptr) routines_->release(data_, len_);
  owner_.reset();
}

HostBuffer HostBuffer::clone() const {
  if (routines_ == nullptr) return copy_from(bytes());
  return routines_->clone(data_, len_);
}

}  // namespace halcyte
