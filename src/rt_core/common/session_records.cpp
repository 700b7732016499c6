/*
 * Makes, prints and hashes session ids, and turns one queued request into a batch of one.
 */
#include "rt_core/common/session_records.hpp"

#include <fmt/core.h>

#include <random>

namespace halcyte {

SessionId SessionId::random() {
  // One generator per thread, seeded on first use, so no lock is needed.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; i += 8) {
    std::uint64_t word = generator();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return SessionId(bytes);
}

std::string SessionId::uuid_text() const {
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes give digit groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes_[i]);
  }
  return out;
}

std::string SessionId::text() const { return "Sess-" + uuid_text().substr(0, 8); }

std::size_t SessionIdHash::operator()(const SessionId& id) const noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Xor before multiply makes the byte order count; the unsigned product wraps by definition.
  for (std::uint8_t b : id.bytes()) h = (h ^ b) * 0x100000001b3ULL;
  return static_cast<std::size_t>(h);
}

BatchedRequest BatchedRequest::single(InferenceRequest request) {
  BatchedRequest batch;
  // The per-request vectors each get one entry, so index 0 means the same request in all three;
  // inputs moves over whole.
  batch.tags.push_back(std::move(request.tag));
  batch.inputs = std::move(request.inputs);
  batch.output_txs.push_back(std::move(request.output_tx));
  batch.output_filters.push_back(std::move(request.output_filter));
  batch.model_index = request.model_index;
  return batch;
}

}  // namespace halcyte
