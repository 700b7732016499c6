#pragma once
// The compact binary encoding of IR payloads: little-endian fixed widths,
// 8-byte counts, u8 option tags, u32 variant indices, records as their fields
// in order with nothing between them.
//
// `PayloadReader` is a forward-only cursor over bytes owned by the caller;
// `PayloadWriter` builds the same form (the system only reads IR, the writer
// exists so that tests and benchmarks build their bytes in code). Every type
// that travels has a `Wire<T>` with `read`, `write` and `debug`; records,
// enumerations and options get theirs from wire_record.hpp.
//
// Failures throw `DecodeError`. Nothing partial survives a failed read: the
// value under construction is a local that unwinds with the exception.
//
// Outside bytes are never trusted: every read checks the bytes left first,
// a container reserves at most 1 MiB (and never more items than the bytes
// left could hold) before its items arrive, and nesting is bounded by
// `MAX_NESTING_DEPTH`.

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/error.hpp"

namespace halcyte {

static_assert(std::endian::native == std::endian::little, "the payload codec assumes a little-endian host");

// ---- Errors ----

// The UTF-8 fault of a string: an invalid sequence of `length` bytes at
// `index`, or (length absent) a sequence cut off by the end at `index`.
struct Utf8Fault {
  std::size_t index = 0;
  std::optional<std::size_t> length;
  friend bool operator==(const Utf8Fault&, const Utf8Fault&) = default;
};

// The first fault of `bytes` as UTF-8, or nothing when they are valid.
std::optional<Utf8Fault> find_utf8_fault(std::span<const std::uint8_t> bytes);

class DecodeError : public Error {
 public:
  enum class Kind { Io, InvalidUtf8, InvalidBool, InvalidTag, Custom };

  Kind kind() const noexcept { return kind_; }

  // "io error: unexpected end of file": a fixed-width read ran out of bytes.
  static DecodeError unexpected_end();
  // "io error: a text of 10 bytes where 4 are left": a string's byte count
  // exceeds the bytes left.
  static DecodeError string_past_end(std::uint64_t count, std::size_t left);
  // "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1".
  static DecodeError invalid_utf8(Utf8Fault fault);
  // "invalid u8 while decoding bool, expected 0 or 1, found 2".
  static DecodeError invalid_bool(std::uint8_t found);
  // "tag for enum is not valid, found 2".
  static DecodeError invalid_tag(std::uint8_t found);
  // "invalid value: integer `3`, expected variant index 0 <= i < 3".
  static DecodeError invalid_variant(std::uint32_t index, std::uint32_t count);
  static DecodeError custom(std::string message);
  // An error of the same kind and text raised by a decoder defined elsewhere.
  static DecodeError of_kind(Kind kind, std::string message) { return {kind, std::move(message)}; }

  // Where the decoding failed, for the layer that names the whole input (the
  // message says what was wrong, not where): "at byte 1226 of 5319"; empty
  // where the entry point did not say.
  std::string whereabouts() const;
  // The same error, failed at byte `offset` of `size`.
  DecodeError located(std::size_t offset, std::size_t size) const;

 private:
  DecodeError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
  std::optional<std::pair<std::size_t, std::size_t>> at_;
};

// Records nested deeper than this (a recursive expression, a hostile chain of
// boxes) fail with a Custom error instead of exhausting the stack.
inline constexpr std::size_t MAX_NESTING_DEPTH = 128;

// A container reserves room for at most this many bytes of items in advance.
inline constexpr std::size_t MAX_ADVANCE_RESERVATION = std::size_t{1} << 20;

// ---- Reader and writer ----

class PayloadReader {
 public:
  explicit PayloadReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // The reader borrows its bytes: a temporary would die under it.
  explicit PayloadReader(std::vector<std::uint8_t>&&) = delete;

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
  // The unread bytes, for a decoder of a value defined elsewhere; `skip` then
  // moves past what it consumed.
  std::span<const std::uint8_t> rest() const noexcept { return bytes_.subspan(pos_); }
  void skip(std::size_t n) { (void)take(n); }

  // The next n bytes; throws DecodeError::unexpected_end when fewer are left.
  std::span<const std::uint8_t> take(std::size_t n) {
    if (n > remaining()) throw DecodeError::unexpected_end();
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  template <typename T>
  requires std::is_arithmetic_v<T> T read_fixed() {
    T value;
    std::memcpy(&value, take(sizeof(T)).data(), sizeof(T));
    return value;
  }

  std::uint8_t read_u8() { return read_fixed<std::uint8_t>(); }
  std::int8_t read_i8() { return read_fixed<std::int8_t>(); }
  std::uint16_t read_u16() { return read_fixed<std::uint16_t>(); }
  std::int16_t read_i16() { return read_fixed<std::int16_t>(); }
  std::uint32_t read_u32() { return read_fixed<std::uint32_t>(); }
  std::int32_t read_i32() { return read_fixed<std::int32_t>(); }
  std::uint64_t read_u64() { return read_fixed<std::uint64_t>(); }
  std::int64_t read_i64() { return read_fixed<std::int64_t>(); }
  float read_f32() { return read_fixed<float>(); }
  double read_f64() { return read_fixed<double>(); }
  bool read_bool();
  std::string read_string();
  // A u32 index below `count`, else the Custom "invalid value" error.
  std::uint32_t read_variant_index(std::uint32_t count);
  // A u8 option tag: false for 0, true for 1, InvalidTag otherwise.
  bool read_option_tag();

  // Scope of one nested record; throws past MAX_NESTING_DEPTH.
  class Nesting {
   public:
    explicit Nesting(PayloadReader& reader);
    ~Nesting() { --reader_.depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    PayloadReader& reader_;
  };

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

class PayloadWriter {
 public:
  template <typename T>
  requires std::is_arithmetic_v<T>
  void write_fixed(T value) {
    // Grown by resize: GCC 12 -O2 misreads a range insert into an empty
    // vector as an overflow (-Wstringop-overflow).
    const std::size_t at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    std::memcpy(bytes_.data() + at, &value, sizeof(T));
  }
  void write_bytes(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void write_count(std::size_t n) { write_fixed<std::uint64_t>(n); }

  const std::vector<std::uint8_t>& bytes() const& noexcept { return bytes_; }
  std::vector<std::uint8_t> bytes() && noexcept { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// ---- The codec of each type ----

// Wire<T>: static T read(PayloadReader&), static void write(PayloadWriter&,
// const T&) and static std::string debug(const T&), the structural debug form.
template <typename T>
struct Wire;

template <typename T>
concept WireType = requires(PayloadReader& r, PayloadWriter& w, const T& v) {
  { Wire<T>::read(r) } -> std::same_as<T>;
  Wire<T>::write(w, v);
  { Wire<T>::debug(v) } -> std::same_as<std::string>;
};

std::string debug_wire_f32(float v);
std::string debug_wire_f64(double v);
std::string debug_wire_string(std::string_view v);

template <typename T>
requires(std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>) struct Wire<T> {
  static T read(PayloadReader& r) { return r.read_fixed<T>(); }
  static void write(PayloadWriter& w, T v) { w.write_fixed(v); }
  static std::string debug(T v) {
    if constexpr (std::same_as<T, float>) {
      return debug_wire_f32(v);
    } else if constexpr (std::same_as<T, double>) {
      return debug_wire_f64(v);
    } else if constexpr (sizeof(T) == 1) {
      return fmt::format("{}", static_cast<int>(v));
    } else {
      return fmt::format("{}", v);
    }
  }
};

template <>
struct Wire<bool> {
  static bool read(PayloadReader& r) { return r.read_bool(); }
  static void write(PayloadWriter& w, bool v) { w.write_fixed<std::uint8_t>(v ? 1 : 0); }
  static std::string debug(bool v) { return v ? "true" : "false"; }
};

template <>
struct Wire<std::string> {
  static std::string read(PayloadReader& r) { return r.read_string(); }
  static void write(PayloadWriter& w, const std::string& v) {
    w.write_count(v.size());
    w.write_bytes({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
  }
  static std::string debug(const std::string& v) { return debug_wire_string(v); }
};

namespace wire_detail {

// Items to reserve for a count: capped at 1 MiB of items and at the bytes
// left, since every item that is not empty takes at least one.
template <typename T>
std::size_t advance_reservation(std::uint64_t count, std::size_t remaining) {
  const std::uint64_t cap = std::min<std::uint64_t>(MAX_ADVANCE_RESERVATION / sizeof(T), remaining);
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

// Items that take no bytes on the wire would let a count alone spin the
// reader; such a list may not claim more than this many.
inline constexpr std::uint64_t MAX_EMPTY_ITEMS = std::uint64_t{1} << 20;

[[noreturn]] void fail_empty_items(std::uint64_t count);

// Reads `count` items with `read`, handing each to `add`.
template <typename Read, typename Add>
void read_items(PayloadReader& r, std::uint64_t count, Read&& read, Add&& add) {
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t before = r.position();
    add(read());
    if (i == 0 && r.position() == before && count > MAX_EMPTY_ITEMS) fail_empty_items(count);
  }
}

std::string debug_items(std::string_view open, std::string_view close, const std::vector<std::string>& items);

}  // namespace wire_detail

template <typename T>
struct Wire<std::vector<T>> {
  static std::vector<T> read(PayloadReader& r) {
    const std::uint64_t count = r.read_u64();
    std::vector<T> out;
    if constexpr (sizeof(T) == 1 && std::is_arithmetic_v<T> && !std::same_as<T, bool>) {
      // Byte lists are copied in one step: the count is checked against the
      // bytes left first, so this allocates no more than the input holds.
      if (count > r.remaining()) throw DecodeError::unexpected_end();
      auto bytes = r.take(static_cast<std::size_t>(count));
      out.assign(bytes.begin(), bytes.end());
    } else {
      out.reserve(wire_detail::advance_reservation<T>(count, r.remaining()));
      wire_detail::read_items(
          r, count, [&] { return Wire<T>::read(r); }, [&](T&& x) { out.push_back(std::move(x)); });
    }
    return out;
  }
  static void write(PayloadWriter& w, const std::vector<T>& v) {
    w.write_count(v.size());
    for (const auto& x : v) Wire<T>::write(w, x);
  }
  static std::string debug(const std::vector<T>& v) {
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& x : v) items.push_back(Wire<T>::debug(x));
    return wire_detail::debug_items("[", "]", items);
  }
};

template <typename T>
struct Wire<std::optional<T>> {
  static std::optional<T> read(PayloadReader& r) {
    if (!r.read_option_tag()) return std::nullopt;
    return Wire<T>::read(r);
  }
  static void write(PayloadWriter& w, const std::optional<T>& v) {
    w.write_fixed<std::uint8_t>(v ? 1 : 0);
    if (v) Wire<T>::write(w, *v);
  }
  static std::string debug(const std::optional<T>& v) { return v ? "Some(" + Wire<T>::debug(*v) + ")" : "None"; }
};

template <typename T, std::size_t N>
struct Wire<std::array<T, N>> {
  static std::array<T, N> read(PayloadReader& r) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      // Braced initialisation reads the items in order.
      return std::array<T, N>{((void)I, Wire<T>::read(r))...};
    }
    (std::make_index_sequence<N>());
  }
  static void write(PayloadWriter& w, const std::array<T, N>& v) {
    for (const auto& x : v) Wire<T>::write(w, x);
  }
  static std::string debug(const std::array<T, N>& v) {
    std::vector<std::string> items;
    for (const auto& x : v) items.push_back(Wire<T>::debug(x));
    return wire_detail::debug_items("[", "]", items);
  }
};

template <typename... Ts>
struct Wire<std::tuple<Ts...>> {
  static std::tuple<Ts...> read(PayloadReader& r) { return std::tuple<Ts...>{Wire<Ts>::read(r)...}; }
  static void write(PayloadWriter& w, const std::tuple<Ts...>& v) {
    std::apply([&](const auto&... x) { (Wire<std::remove_cvref_t<decltype(x)>>::write(w, x), ...); }, v);
  }
  static std::string debug(const std::tuple<Ts...>& v) {
    std::vector<std::string> items;
    std::apply([&](const auto&... x) { (items.push_back(Wire<std::remove_cvref_t<decltype(x)>>::debug(x)), ...); }, v);
    return wire_detail::debug_items("(", ")", items);
  }
};

template <typename A, typename B>
struct Wire<std::pair<A, B>> {
  static std::pair<A, B> read(PayloadReader& r) {
    A a = Wire<A>::read(r);
    B b = Wire<B>::read(r);
    return {std::move(a), std::move(b)};
  }
  static void write(PayloadWriter& w, const std::pair<A, B>& v) {
    Wire<A>::write(w, v.first);
    Wire<B>::write(w, v.second);
  }
  static std::string debug(const std::pair<A, B>& v) {
    return wire_detail::debug_items("(", ")", {Wire<A>::debug(v.first), Wire<B>::debug(v.second)});
  }
};

namespace wire_detail {

// Maps of every kind: a repeated key replaces the earlier value.
template <typename M, typename K, typename V>
struct MapWire {
  static M read(PayloadReader& r) {
    const std::uint64_t count = r.read_u64();
    M out;
    if constexpr (requires { out.reserve(std::size_t{}); })
      out.reserve(advance_reservation<std::pair<K, V>>(count, r.remaining()));
    read_items(
        r, count, [&] { return Wire<std::pair<K, V>>::read(r); },
        [&](std::pair<K, V>&& e) { out.insert_or_assign(std::move(e.first), std::move(e.second)); });
    return out;
  }
  static void write(PayloadWriter& w, const M& v) {
    w.write_count(v.size());
    for (const auto& [key, value] : v) {
      Wire<K>::write(w, key);
      Wire<V>::write(w, value);
    }
  }
  static std::string debug(const M& v) {
    std::vector<std::string> items;
    for (const auto& [key, value] : v) items.push_back(Wire<K>::debug(key) + ": " + Wire<V>::debug(value));
    return debug_items("{", "}", items);
  }
};

}  // namespace wire_detail

template <typename K, typename V>
struct Wire<std::map<K, V>> : wire_detail::MapWire<std::map<K, V>, K, V> {};
template <typename K, typename V>
struct Wire<std::unordered_map<K, V>> : wire_detail::MapWire<std::unordered_map<K, V>, K, V> {};

// A hash set keeps the first of two equal elements.
template <typename T>
struct Wire<std::unordered_set<T>> {
  static std::unordered_set<T> read(PayloadReader& r) {
    const std::uint64_t count = r.read_u64();
    std::unordered_set<T> out;
    out.reserve(wire_detail::advance_reservation<T>(count, r.remaining()));
    wire_detail::read_items(
        r, count, [&] { return Wire<T>::read(r); }, [&](T&& x) { out.insert(std::move(x)); });
    return out;
  }
  static void write(PayloadWriter& w, const std::unordered_set<T>& v) {
    w.write_count(v.size());
    for (const auto& x : v) Wire<T>::write(w, x);
  }
  static std::string debug(const std::unordered_set<T>& v) {
    std::vector<std::string> items;
    for (const auto& x : v) items.push_back(Wire<T>::debug(x));
    return wire_detail::debug_items("{", "}", items);
  }
};

// A value held through a box: the inner value on the wire. Copies are deep so
// that decoded records stay plain values. A default-constructed box is empty
// (readers fill it at once); every other box holds a value.
template <typename T>
class Box {
 public:
  Box() = default;
  Box(T value) : inner_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit like the value
  Box(const Box& other) : inner_(other.inner_ ? std::make_unique<T>(*other.inner_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) inner_ = other.inner_ ? std::make_unique<T>(*other.inner_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  bool has_value() const noexcept { return inner_ != nullptr; }
  const T& operator*() const noexcept { return *inner_; }
  T& operator*() noexcept { return *inner_; }
  const T* operator->() const noexcept { return inner_.get(); }
  T* operator->() noexcept { return inner_.get(); }

 private:
  std::unique_ptr<T> inner_;
};

template <typename T>
bool operator==(const Box<T>& a, const Box<T>& b) {
  if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
  return *a == *b;
}

template <typename T>
struct Wire<Box<T>> {
  static Box<T> read(PayloadReader& r) { return Box<T>(Wire<T>::read(r)); }
  static void write(PayloadWriter& w, const Box<T>& v) { Wire<T>::write(w, *v); }
  static std::string debug(const Box<T>& v) { return Wire<T>::debug(*v); }
};

// A shared, immutable block of bytes (seq<u8> on the wire). Decoded blocks are
// a fresh allocation, never a view into the payload; copies share the block.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}

  std::span<const std::uint8_t> bytes() const noexcept {
    return bytes_ ? std::span<const std::uint8_t>(*bytes_) : std::span<const std::uint8_t>();
  }
  std::size_t size() const noexcept { return bytes_ ? bytes_->size() : 0; }
  // True when both share one block.
  bool shares_with(const SharedBytes& other) const noexcept { return bytes_ == other.bytes_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    auto x = a.bytes(), y = b.bytes();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

template <>
struct Wire<SharedBytes> {
  static SharedBytes read(PayloadReader& r) { return SharedBytes(Wire<std::vector<std::uint8_t>>::read(r)); }
  static void write(PayloadWriter& w, const SharedBytes& v) {
    w.write_count(v.size());
    w.write_bytes(v.bytes());
  }
  static std::string debug(const SharedBytes& v);
};

// ---- Entry points ----

// Reads one T from the front of the payload; bytes after it are ignored. A
// DecodeError says where it failed (`DecodeError::whereabouts`).
template <typename T>
T decode_payload(std::span<const std::uint8_t> payload) {
  PayloadReader reader(payload);
  try {
    return Wire<T>::read(reader);
  } catch (const DecodeError& error) {
    throw error.located(reader.position(), payload.size());
  }
}

template <typename T>
std::vector<std::uint8_t> encode_payload(const T& value) {
  PayloadWriter writer;
  Wire<T>::write(writer, value);
  return std::move(writer).bytes();
}

template <typename T>
std::string wire_debug(const T& value) {
  return Wire<T>::debug(value);
}

}  // namespace halcyte
