#include "bench/data_gen.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/panic.hpp"
#include "tracing/log.hpp"

namespace halcyte {

namespace {

class Xoshiro256PlusPlus {
 public:
  explicit Xoshiro256PlusPlus(const std::array<std::uint64_t, 4>& seed) : s_(seed) {
    if (s_ == std::array<std::uint64_t, 4>{}) s_ = from_u64(0);
  }

  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  // The seed state derived from one number, by SplitMix64.
  static std::array<std::uint64_t, 4> from_u64(std::uint64_t state) {
    std::array<std::uint64_t, 4> out{};
    for (auto& word : out) {
      state += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
    return out;
  }

  std::array<std::uint64_t, 4> s_;
};

std::array<std::uint64_t, 4> os_seed() {
  std::array<std::uint64_t, 4> seed{};
  auto* bytes = reinterpret_cast<unsigned char*>(seed.data());
  std::size_t got = 0;
  while (got < sizeof(seed)) {
    const ssize_t n = ::getrandom(bytes + got, sizeof(seed) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      panic(fmt::format("failed to read operating-system entropy: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  return seed;
}

void store_le(std::byte* out, std::uint64_t value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::byte>(value >> (8 * i));
}

}  // namespace

HostBuffer random_host_buffer(std::uint64_t size) {
  HostBuffer buffer = HostBuffer::allocate(size);
  Xoshiro256PlusPlus rng(os_seed());
  std::byte* data = buffer.data();
  std::uint64_t i = 0;
  for (; i + 8 <= size; i += 8) store_le(data + i, rng.next(), 8);
  const std::uint64_t rest = size - i;
  if (rest > 0) {
    const std::uint64_t last = rng.next();
    store_le(data + i, rest <= 4 ? last >> 32 : last, rest);
  }
  return buffer;
}

std::vector<HostBuffer> InputSet::take_tensors() {
  if (!tensors_) panic("called `Option::unwrap()` on a `None` value");
  std::vector<HostBuffer> out = std::move(*tensors_);
  tensors_.reset();
  return out;
}

InputSet generate_inputs(const WorkItem& work, const std::vector<TensorMeta>& inputs, const std::vector<TensorMeta>&) {
  RequestKey ids;
  ids.reserve(work.size());
  for (const Work& w : work) ids.push_back(w.query_id);
  std::vector<HostBuffer> tensors;
  tensors.reserve(inputs.size());
  for (const TensorMeta& meta : inputs) tensors.push_back(random_host_buffer(meta.size));
  return InputSet(std::move(ids), std::move(tensors));
}

bool verify_outputs(const BenchConfig&, InputSet inputs, RunResult result) {
  if (const auto* failure = std::get_if<RuntimeFailure>(&result)) {
    tracing::log(tracing::Level::Error, "halcyte_bench::verifier", "Failed to execute bench IDs (#{}): {}",
                 request_key_debug(inputs.ids()), failure->debug);
    return false;
  }
  return true;
}

}  // namespace halcyte
