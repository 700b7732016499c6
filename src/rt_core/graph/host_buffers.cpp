/*
 * Makes, splits and exchanges the host buffers of runs. A random buffer is allocated unfilled,
 * then written in full by a xoshiro256++ generator seeded by the OS. Splitting copies, so the
 * parts do not depend on the source; taking outputs swaps a fresh buffer into the slot's map, so
 * the slot is ready for its next run. Bad arguments to these two panic.
 */
#include "rt_core/graph/host_buffers.hpp"

#include <sys/random.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/panic.hpp"

namespace halcyte {
namespace {

// The fill copies whole words with memcpy but writes its tail low byte first through put_le; both
// give one byte order only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "whole words are stored as they lie");

// k must lie from 1 to 63: at 0 the right shift would be by 64, which is undefined.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// The state must not be four zeros: the update would keep it at zero and next() would return 0 for
// ever.
struct Xoshiro256pp {
  std::array<std::uint64_t, 4> s;
  std::uint64_t next() {
    std::uint64_t result = rotl(s[0] + s[3], 23) + s[0];
    std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

// The generator's standard seeding from a 64-bit value (SplitMix64).
std::array<std::uint64_t, 4> seed_from_u64(std::uint64_t state) {
  std::array<std::uint64_t, 4> seed{};
  for (auto& word : seed) {
    // Stepping before mixing makes even a start value of 0 give four non-zero words.
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    word = z ^ (z >> 31);
  }
  return seed;
}

// count may be at most 8, the bytes of a word. With value 0x0A0B0C and count 2 it writes 0C, then
// 0B.
void put_le(std::byte* out, std::uint64_t value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::byte>(value >> (8 * i));
}

}  // namespace

HostBuffer host_buffer_from_vec(std::vector<std::byte> bytes) {
  if (bytes.empty()) return HostBuffer();
  return HostBuffer::copy_from(bytes);
}

void fill_xoshiro256pp(std::span<std::byte> out, const std::array<std::uint64_t, 4>& seed) {
  Xoshiro256pp rng{seed};
  if (seed == std::array<std::uint64_t, 4>{}) rng.s = seed_from_u64(0);
  std::size_t full = out.size() / 8 * 8;
  // Whole words as they lie: stored a byte at a time, a MiB took 350 to
  // 367 us instead of 85 to 87.
  for (std::size_t i = 0; i < full; i += 8) {
    const std::uint64_t word = rng.next();
    std::memcpy(out.data() + i, &word, 8);
  }
  std::size_t rest = out.size() - full;
  // A tail of 5 to 7 bytes takes the low end of one more word, a tail of 1 to 4 its upper half.
  // For 19 bytes, full is 16 and rest is 3, so bytes 4 to 6 of the third word land at 16 to 18.
  // Changing this changes what a fixed seed gives.
  if (rest >= 5) {
    put_le(out.data() + full, rng.next(), rest);
  } else if (rest > 0) {
    put_le(out.data() + full, rng.next() >> 32, rest);
  }
}

HostBuffer random_host_buffer(std::uint64_t n) {
  // One system call: a std::random_device per buffer costs several times
  // more (its set-up and eight draws), once per request in the benchmark.
  std::array<std::uint64_t, 4> seed{};
  auto* bytes = reinterpret_cast<unsigned char*>(seed.data());
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what it has.
  for (std::size_t got = 0; got < sizeof(seed);) {
    const ssize_t n_read = getrandom(bytes + got, sizeof(seed) - got, 0);
    if (n_read < 0 && errno == EINTR) continue;
    if (n_read <= 0) panic(fmt::format("getrandom: {}", std::strerror(errno)));
    got += static_cast<std::size_t>(n_read);
  }
  // Every byte is written: zeros first took 94 us a MiB instead of 88.
  HostBuffer buffer = HostBuffer::allocate_for_overwrite(n);
  fill_xoshiro256pp(buffer.bytes(), seed);
  return buffer;
}

std::deque<HostBuffer> host_buffer_chunks(const HostBuffer& buffer, std::uint64_t cnt) {
  if (cnt == 0) panic(std::string(REMAINDER_BY_ZERO));
  if (buffer.size() % cnt != 0)
    panic(assert_eq_message(std::to_string(buffer.size() % cnt), "0",
                            fmt::format("length of buffer: {} must be divisible by cnt: {}", buffer.size(), cnt)));
  // Only an empty buffer gets this far: 0 divides by any cnt, while a shorter non-empty one has
  // already failed the remainder test.
  if (buffer.size() < cnt) panic("chunk size must be non-zero");
  std::uint64_t part = buffer.size() / cnt;
  std::deque<HostBuffer> parts;
  for (std::uint64_t i = 0; i < cnt; ++i)
    parts.push_back(HostBuffer::copy_from(buffer.bytes().subspan(i * part, part)));
  return parts;
}

std::map<std::uint32_t, HostBuffer> allocate_input_buffers(
    std::span<const std::pair<std::uint64_t, std::uint32_t>> pairs) {
  std::map<std::uint32_t, HostBuffer> buffers;
  // An index given twice keeps the buffer of its last pair.
  for (const auto& [size, index] : pairs) buffers.insert_or_assign(index, HostBuffer::allocate(size));
  return buffers;
}

std::vector<std::pair<std::uint32_t, HostBuffer>> take_output_buffers(std::span<const std::uint32_t> indices,
                                                                      HostBufferMap& map) {
  std::vector<std::pair<std::uint32_t, HostBuffer>> taken;
  taken.reserve(indices.size());
  for (std::uint32_t index : indices) {
    auto found = map.find(index);
    if (found == map.end()) panic("Buffer {index} is missing");
    // Allocated before the exchange, so a throw here leaves the slot's buffer in place. An index
    // listed twice gives the filled buffer first and this fresh one second.
    HostBuffer fresh = HostBuffer::allocate(found->second.size());
    taken.emplace_back(index, std::exchange(found->second, std::move(fresh)));
  }
  return taken;
}

std::vector<HostBuffer> random_input_buffers(std::span<const TensorMeta> tensors) {
  std::vector<HostBuffer> buffers;
  buffers.reserve(tensors.size());
  for (const TensorMeta& meta : tensors) buffers.push_back(random_host_buffer(meta.size));
  return buffers;
}

}  // namespace halcyte
