#pragma once
// Records and enumerations declare their fields once; the reader, the writer,
// equality and the structural debug form all follow from that list.
//
//   struct Tile {
//     std::uint64_t axis = 0;
//     std::uint64_t size = 0;
//     HALCYTE_WIRE_RECORD(Tile, axis, size)
//   };
//   -> wire: the fields in order; debug: "Tile { axis: 1, size: 2 }"
//
//   namespace scalar_variants {
//   struct Int { std::int64_t inner = 0; HALCYTE_WIRE_TUPLE(Int, inner) };
//   struct Bool { bool inner = false; HALCYTE_WIRE_RECORD(Bool, inner) };
//   }
//   struct Scalar {
//     using Int = scalar_variants::Int;
//     using Bool = scalar_variants::Bool;
//     HALCYTE_WIRE_ENUM(Scalar, Int, Bool)
//   };
//   -> wire: u32 variant index, then the variant's fields; debug: "Int(3)".
// The variants are complete before the enumeration (a nested class with
// default member initialisers is not default-constructible inside its
// enclosing class), and they may hold a `Box` of the enumeration.
//
//   HALCYTE_WIRE_UNIT_ENUM(RegisterFileType, TensorRegisterFile,
//   VectorRegisterFile)
//   -> an `enum class` over u32 variant indices; debug: the variant name.
//
// `IndexedOption<T, "Name">` is the optional value that travels as a
// two-variant enumeration (u32 index 0 `None`, 1 `Name` with T's fields), apart
// from std::optional<T> with its u8 tag.
//
// Records defined elsewhere (without the macro) specialise `WireRecordTraits`
// through HALCYTE_WIRE_FOREIGN_RECORD / _TUPLE.
// A type whose debug form differs from the structural one declares
// `std::string wire_debug_text(const T&)` beside it (found by argument lookup).

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/text.hpp"
#include "npu_ir/wire.hpp"

// ---- Preprocessor iteration (up to 256 arguments) ----
#define HALCYTE_WIRE_PARENS ()
#define HALCYTE_WIRE_EXPAND(...) HALCYTE_WIRE_EXPAND4(HALCYTE_WIRE_EXPAND4(HALCYTE_WIRE_EXPAND4(__VA_ARGS__)))
#define HALCYTE_WIRE_EXPAND4(...) HALCYTE_WIRE_EXPAND3(HALCYTE_WIRE_EXPAND3(HALCYTE_WIRE_EXPAND3(__VA_ARGS__)))
#define HALCYTE_WIRE_EXPAND3(...) HALCYTE_WIRE_EXPAND2(HALCYTE_WIRE_EXPAND2(HALCYTE_WIRE_EXPAND2(__VA_ARGS__)))
#define HALCYTE_WIRE_EXPAND2(...) HALCYTE_WIRE_EXPAND1(HALCYTE_WIRE_EXPAND1(HALCYTE_WIRE_EXPAND1(__VA_ARGS__)))
#define HALCYTE_WIRE_EXPAND1(...) __VA_ARGS__
#define HALCYTE_WIRE_FOR_EACH(macro, ...) \
  __VA_OPT__(HALCYTE_WIRE_EXPAND(HALCYTE_WIRE_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define HALCYTE_WIRE_FOR_EACH_STEP(macro, first, ...) \
  macro(first) __VA_OPT__(HALCYTE_WIRE_FOR_EACH_AGAIN HALCYTE_WIRE_PARENS(macro, __VA_ARGS__))
#define HALCYTE_WIRE_FOR_EACH_AGAIN() HALCYTE_WIRE_FOR_EACH_STEP

// A field named after a C++ keyword takes a trailing underscore, which its
// printed name drops.
#define HALCYTE_WIRE_VISIT_FIELD(field) visitor(::halcyte::wire_detail::field_name(#field), self.field);
#define HALCYTE_WIRE_NAME_ITEM(name) #name,

#define HALCYTE_WIRE_FIELDS_IMPL(Name, wire_name, tuple, ...)                                 \
  static constexpr std::string_view WIRE_NAME = wire_name;                                    \
  static constexpr bool WIRE_TUPLE = tuple;                                                   \
  template <typename Self, typename Visitor>                                                  \
  static void visit_fields([[maybe_unused]] Self& self, [[maybe_unused]] Visitor&& visitor) { \
    HALCYTE_WIRE_FOR_EACH(HALCYTE_WIRE_VISIT_FIELD, __VA_ARGS__)                              \
  }                                                                                           \
  friend bool operator==(const Name&, const Name&) = default;

// A record (or a variant with named fields): debug "Name { a: 1, b: 2 }".
#define HALCYTE_WIRE_RECORD(Name, ...) HALCYTE_WIRE_FIELDS_IMPL(Name, #Name, false __VA_OPT__(, ) __VA_ARGS__)
// A newtype or a variant with unnamed fields: debug "Name(1, 2)".
#define HALCYTE_WIRE_TUPLE(Name, ...) HALCYTE_WIRE_FIELDS_IMPL(Name, #Name, true __VA_OPT__(, ) __VA_ARGS__)
// The same for a record whose IR name (printed) differs from its C++ name,
// where the IR gives one name to several records.
#define HALCYTE_WIRE_RECORD_AS(Name, wire_name, ...) \
  HALCYTE_WIRE_FIELDS_IMPL(Name, wire_name, false __VA_OPT__(, ) __VA_ARGS__)
#define HALCYTE_WIRE_TUPLE_AS(Name, wire_name, ...) \
  HALCYTE_WIRE_FIELDS_IMPL(Name, wire_name, true __VA_OPT__(, ) __VA_ARGS__)

// The fields of a record defined elsewhere, in wire order; used inside
// namespace halcyte. HALCYTE_WIRE_FOREIGN_RECORD(HeightWidth, height, width)
#define HALCYTE_WIRE_FOREIGN_IMPL(T, tuple, ...)                                         \
  template <>                                                                            \
  struct WireRecordTraits<T> {                                                           \
    static constexpr std::string_view NAME = #T;                                         \
    static constexpr bool TUPLE = tuple;                                                 \
    template <typename Self, typename Visitor>                                           \
    static void visit([[maybe_unused]] Self& self, [[maybe_unused]] Visitor&& visitor) { \
      HALCYTE_WIRE_FOR_EACH(HALCYTE_WIRE_VISIT_FIELD, __VA_ARGS__)                       \
    }                                                                                    \
  };
#define HALCYTE_WIRE_FOREIGN_RECORD(T, ...) HALCYTE_WIRE_FOREIGN_IMPL(T, false, __VA_ARGS__)
#define HALCYTE_WIRE_FOREIGN_TUPLE(T, ...) HALCYTE_WIRE_FOREIGN_IMPL(T, true, __VA_ARGS__)

// An enumeration whose variants are the nested records listed, in wire order.
#define HALCYTE_WIRE_ENUM(Name, ...)                 \
  using Variant = ::halcyte::WireUnion<__VA_ARGS__>; \
  HALCYTE_WIRE_ENUM_BODY(Name)
// The same with the variants above WIRE_BOXED_INLINE_LIMIT bytes on the heap.
#define HALCYTE_WIRE_BOXED_ENUM(Name, ...)                                                    \
  using Variant = ::halcyte::BasicWireUnion<::halcyte::WIRE_BOXED_INLINE_LIMIT, __VA_ARGS__>; \
  HALCYTE_WIRE_ENUM_BODY(Name)
#define HALCYTE_WIRE_ENUM_BODY(Name)                                                        \
  static constexpr std::string_view WIRE_NAME = #Name;                                      \
  Variant value;                                                                            \
  Name() = default;                                                                         \
  explicit Name(Variant v) : value(std::move(v)) {}                                         \
  template <typename A>                                                                     \
  requires(Variant::template INDEX_OF<std::remove_cvref_t<A>> < Variant::COUNT) Name(A&& a) \
      : value(std::forward<A>(a)) {}                                                        \
  template <typename A>                                                                     \
  bool is() const noexcept {                                                                \
    return value.index() == Variant::template INDEX_OF<A>;                                  \
  }                                                                                         \
  template <typename A>                                                                     \
  const A* get_if() const noexcept {                                                        \
    return value.template get_if<A>();                                                      \
  }                                                                                         \
  std::string_view variant_name() const noexcept { return value.wire_name(); }              \
  friend bool operator==(const Name&, const Name&) = default;

// An enumeration without fields, over u32 variant indices.
#define HALCYTE_WIRE_UNIT_ENUM(Name, ...)                                                                 \
  enum class Name : std::uint32_t { __VA_ARGS__ };                                                        \
  constexpr auto wire_names(Name) {                                                                       \
    return std::to_array<std::string_view>({HALCYTE_WIRE_FOR_EACH(HALCYTE_WIRE_NAME_ITEM, __VA_ARGS__)}); \
  }

namespace halcyte {

namespace wire_detail {
constexpr std::string_view field_name(std::string_view name) {
  return name.ends_with('_') ? name.substr(0, name.size() - 1) : name;
}
}  // namespace wire_detail

// ---- The storage of an enumeration's variants ----

// A tagged union over the variant records, in wire order. Every operation is
// one table lookup over the alternatives, built by a single pack expansion:
// std::variant's recursive unions make compile time and memory grow with the
// square of the variant count, which enumerations of ~200 variants cannot
// afford.
//
// Alternatives larger than `InlineLimit` bytes live on the heap, owned by the
// union, so that a few large variants do not set the size of every value
// (vectors of operators are copied and walked whole). The box is invisible:
// get_if and visit hand out the alternative itself, copies are deep and
// equality compares values. A moved-from union holding a boxed alternative
// is empty and may only be assigned to or destroyed.
//
// A value points at the operations of its alternative instead of indexing a
// table of all of them: copying, moving, destroying or comparing a union (and
// so every record holding one) then instantiates nothing per alternative, and
// only the alternatives a file constructs are compiled there.
template <std::size_t InlineLimit, typename... Alts>
class BasicWireUnion {
 public:
  static constexpr std::size_t COUNT = sizeof...(Alts);
  static_assert(COUNT > 0);

  // The position of A among the alternatives (COUNT when absent).
  template <typename A>
  static constexpr std::size_t INDEX_OF = [] {
    constexpr bool same[] = {std::is_same_v<A, Alts>...};
    for (std::size_t i = 0; i < COUNT; ++i)
      if (same[i]) return i;
    return COUNT;
  }();

  template <typename A>
  static constexpr bool BOXED = sizeof(A) > InlineLimit;

  BasicWireUnion() : BasicWireUnion(First()) {}
  template <typename A>
  requires(INDEX_OF<std::remove_cvref_t<A>> < COUNT) BasicWireUnion(A&& a)
      : ops_(&OPS_OF<std::remove_cvref_t<A>>) {  // NOLINT: like variant
    using T = std::remove_cvref_t<A>;
    if constexpr (BOXED<T>)
      ::new (static_cast<void*>(storage_)) T*(new T(std::forward<A>(a)));
    else
      ::new (static_cast<void*>(storage_)) T(std::forward<A>(a));
  }
  BasicWireUnion(const BasicWireUnion& other) : ops_(other.ops_) { ops_->copy(storage_, other.storage_); }
  BasicWireUnion(BasicWireUnion&& other) noexcept : ops_(other.ops_) { ops_->move(storage_, other.storage_); }
  BasicWireUnion& operator=(const BasicWireUnion& other) {
    if (this != &other) {
      BasicWireUnion copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  BasicWireUnion& operator=(BasicWireUnion&& other) noexcept {
    if (this != &other) {
      ops_->destroy(storage_);
      ops_ = other.ops_;
      ops_->move(storage_, other.storage_);
    }
    return *this;
  }
  ~BasicWireUnion() { ops_->destroy(storage_); }

  std::size_t index() const noexcept { return ops_->index; }

  // The held alternative's WIRE_NAME.
  std::string_view wire_name() const noexcept {
    static constexpr std::string_view NAMES[] = {Alts::WIRE_NAME...};
    return NAMES[index()];
  }

  template <typename A>
  const A* get_if() const noexcept {
    return index() == INDEX_OF<A> ? held<A>(storage_) : nullptr;
  }
  template <typename A>
  A* get_if() noexcept {
    return index() == INDEX_OF<A> ? held<A>(storage_) : nullptr;
  }

  // Calls f with the held alternative; every call must return the same type.
  template <typename F>
  decltype(auto) visit(F&& f) const {
    using R = std::invoke_result_t<F&, const First&>;
    using Thunk = R (*)(F&, const void*);
    static constexpr Thunk THUNKS[] = {+[](F& g, const void* p) -> R { return g(*held<Alts>(p)); }...};
    return THUNKS[index()](f, storage_);
  }

  // Reads alternative `index` (below COUNT) with its codec.
  static BasicWireUnion read_alternative(std::size_t index, PayloadReader& r) {
    using Reader = BasicWireUnion (*)(PayloadReader&);
    static constexpr Reader READERS[] = {+[](PayloadReader& rd) { return BasicWireUnion(Wire<Alts>::read(rd)); }...};
    return READERS[index](r);
  }

  friend bool operator==(const BasicWireUnion& a, const BasicWireUnion& b) {
    return a.index() == b.index() && a.ops_->equal(a.storage_, b.storage_);
  }

 private:
  using First = std::tuple_element_t<0, std::tuple<Alts...>>;

  // The alternative in `storage`, or null for an emptied box.
  template <typename A>
  static A* held(void* storage) noexcept {
    if constexpr (BOXED<A>)
      return *std::launder(reinterpret_cast<A**>(storage));
    else
      return std::launder(reinterpret_cast<A*>(storage));
  }
  template <typename A>
  static const A* held(const void* storage) noexcept {
    return held<A>(const_cast<void*>(storage));  // NOLINT: one accessor for both
  }

  // Indices, not addresses, identify alternatives: a table may exist once
  // per shared library.
  struct Ops {
    std::uint32_t index;
    void (*copy)(void*, const void*);
    void (*move)(void*, void*);
    void (*destroy)(void*);
    bool (*equal)(const void*, const void*);
  };
  template <typename A>
  static constexpr Ops ops_of() {
    if constexpr (BOXED<A>) {
      return {static_cast<std::uint32_t>(INDEX_OF<A>),
              [](void* d, const void* s) {
                const A* from = held<A>(s);
                ::new (d) A*(from ? new A(*from) : nullptr);
              },
              [](void* d, void* s) {
                ::new (d) A*(held<A>(s));
                *std::launder(reinterpret_cast<A**>(s)) = nullptr;
              },
              [](void* p) { delete held<A>(p); },
              [](const void* a, const void* b) {
                const A* x = held<A>(a);
                const A* y = held<A>(b);
                return x && y ? *x == *y : x == y;
              }};
    } else {
      return {static_cast<std::uint32_t>(INDEX_OF<A>),
              [](void* d, const void* s) { ::new (d) A(*static_cast<const A*>(s)); },
              [](void* d, void* s) { ::new (d) A(std::move(*static_cast<A*>(s))); },
              [](void* p) { static_cast<A*>(p)->~A(); },
              [](const void* a, const void* b) { return *static_cast<const A*>(a) == *static_cast<const A*>(b); }};
    }
  }
  template <typename A>
  static constexpr Ops OPS_OF = ops_of<A>();

  template <typename A>
  static constexpr std::size_t STORED_SIZE = BOXED<A> ? sizeof(A*) : sizeof(A);
  template <typename A>
  static constexpr std::size_t STORED_ALIGN = BOXED<A> ? alignof(A*) : alignof(A);

  alignas(STORED_ALIGN<Alts>...) unsigned char storage_[std::max({STORED_SIZE<Alts>...})];
  const Ops* ops_;
};

// Every alternative inline: the union is as large as its largest variant.
template <typename... Alts>
using WireUnion = BasicWireUnion<static_cast<std::size_t>(-1), Alts...>;

// The inline limit of enumerations declared with HALCYTE_WIRE_BOXED_ENUM.
inline constexpr std::size_t WIRE_BOXED_INLINE_LIMIT = 64;

// ---- Records ----

template <typename T>
struct WireRecordTraits {};

template <typename T>
requires requires {
  T::WIRE_NAME;
  T::WIRE_TUPLE;
}
struct WireRecordTraits<T> {
  static constexpr std::string_view NAME = T::WIRE_NAME;
  static constexpr bool TUPLE = T::WIRE_TUPLE;
  template <typename Self, typename V>
  static void visit(Self& self, V&& visitor) {
    T::visit_fields(self, std::forward<V>(visitor));
  }
};

template <typename T>
concept WireRecord = requires {
  { WireRecordTraits<T>::NAME } -> std::convertible_to<std::string_view>;
  { WireRecordTraits<T>::TUPLE } -> std::convertible_to<bool>;
};

namespace wire_detail {

template <typename T>
std::string debug_record(std::string_view name, const T& v) {
  if constexpr (WireRecordTraits<T>::TUPLE) {
    std::vector<std::string> items;
    WireRecordTraits<T>::visit(
        v, [&](std::string_view, const auto& f) { items.push_back(Wire<std::remove_cvref_t<decltype(f)>>::debug(f)); });
    return debug_tuple(name, items);
  } else {
    DebugRecord record(name);
    WireRecordTraits<T>::visit(v, [&](std::string_view field, const auto& f) {
      record.field(field, Wire<std::remove_cvref_t<decltype(f)>>::debug(f));
    });
    return record.finish();
  }
}

template <typename T>
void read_fields(PayloadReader& r, T& value) {
  WireRecordTraits<T>::visit(value,
                             [&](std::string_view, auto& f) { f = Wire<std::remove_cvref_t<decltype(f)>>::read(r); });
}

template <typename T>
void write_fields(PayloadWriter& w, const T& value) {
  WireRecordTraits<T>::visit(
      value, [&](std::string_view, const auto& f) { Wire<std::remove_cvref_t<decltype(f)>>::write(w, f); });
}

}  // namespace wire_detail

namespace wire_detail {

template <typename T>
struct RecordCodec {
  static T read(PayloadReader& r) {
    PayloadReader::Nesting nesting(r);
    T value{};
    read_fields(r, value);
    return value;
  }
  static void write(PayloadWriter& w, const T& v) { write_fields(w, v); }
  static std::string debug(const T& v) {
    if constexpr (requires { wire_debug_text(v); }) {
      return wire_debug_text(v);
    } else {
      return debug_record(WireRecordTraits<T>::NAME, v);
    }
  }
};

}  // namespace wire_detail

template <WireRecord T>
struct Wire<T> : wire_detail::RecordCodec<T> {};

// ---- Enumerations with fields ----

template <typename T>
concept WireEnum = requires(const T& v) {
  typename T::Variant;
  T::Variant::COUNT;
  { T::WIRE_NAME } -> std::convertible_to<std::string_view>;
};

namespace wire_detail {

template <typename T>
struct EnumCodec {
  using Variant = typename T::Variant;
  static T read(PayloadReader& r) {
    const std::uint32_t index = r.read_variant_index(Variant::COUNT);
    PayloadReader::Nesting nesting(r);
    return T(Variant::read_alternative(index, r));
  }
  static void write(PayloadWriter& w, const T& v) {
    w.write_fixed<std::uint32_t>(static_cast<std::uint32_t>(v.value.index()));
    v.value.visit([&](const auto& alt) { Wire<std::remove_cvref_t<decltype(alt)>>::write(w, alt); });
  }
  static std::string debug(const T& v) {
    if constexpr (requires { wire_debug_text(v); }) {
      return wire_debug_text(v);
    } else {
      return v.value.visit([](const auto& alt) { return Wire<std::remove_cvref_t<decltype(alt)>>::debug(alt); });
    }
  }
};

}  // namespace wire_detail

template <WireEnum T>
struct Wire<T> : wire_detail::EnumCodec<T> {};

// A codec compiled once, in one source file: the header declares it with
// HALCYTE_WIRE_DECLARE(T) right after T, the source defines it with
// HALCYTE_WIRE_DEFINE(T). Used for the large top-level records so that their
// readers are not compiled again in every file that includes them.
#define HALCYTE_WIRE_DECLARE(T)                      \
  template <>                                        \
  struct Wire<T> {                                   \
    static T read(PayloadReader& r);                 \
    static void write(PayloadWriter& w, const T& v); \
    static std::string debug(const T& v);            \
  };
#define HALCYTE_WIRE_DEFINE(T)                                                                           \
  T Wire<T>::read(PayloadReader& r) { return ::halcyte::wire_detail::CodecOf<T>::read(r); }              \
  void Wire<T>::write(PayloadWriter& w, const T& v) { ::halcyte::wire_detail::CodecOf<T>::write(w, v); } \
  std::string Wire<T>::debug(const T& v) { return ::halcyte::wire_detail::CodecOf<T>::debug(v); }

namespace wire_detail {
template <typename T>
using CodecOf = std::conditional_t<WireEnum<T>, EnumCodec<T>, RecordCodec<T>>;
}  // namespace wire_detail

// ---- Enumerations without fields ----

template <typename T>
concept WireUnitEnum = std::is_enum_v<T> && requires(T v) {
  { wire_names(v).size() } -> std::convertible_to<std::size_t>;
};

template <WireUnitEnum T>
constexpr std::uint32_t wire_variant_count() {
  return static_cast<std::uint32_t>(wire_names(T{}).size());
}

// The variant name; "?" for a value outside the enumeration.
template <WireUnitEnum T>
constexpr std::string_view wire_name(T v) {
  constexpr auto names = wire_names(T{});
  const auto i = static_cast<std::size_t>(v);
  return i < names.size() ? names[i] : std::string_view("?");
}

template <WireUnitEnum T>
struct Wire<T> {
  static T read(PayloadReader& r) { return static_cast<T>(r.read_variant_index(wire_variant_count<T>())); }
  static void write(PayloadWriter& w, T v) { w.write_fixed<std::uint32_t>(static_cast<std::uint32_t>(v)); }
  static std::string debug(T v) {
    if constexpr (requires { wire_debug_text(v); }) {
      return wire_debug_text(v);
    } else {
      return std::string(wire_name(v));
    }
  }
};

// ---- Optional values as a two-variant enumeration ----

template <std::size_t N>
struct WireName {
  char text[N]{};
  constexpr WireName(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: literal conversion
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// An identifier that travels as its u64 and prints "Name(3)".
template <WireName Name>
struct IdNumber {
  static constexpr std::string_view WIRE_NAME = Name.view();
  static constexpr bool WIRE_TUPLE = true;
  std::uint64_t inner = 0;
  template <typename Self, typename Visitor>
  static void visit_fields(Self& self, Visitor&& visitor) {
    visitor("inner", self.inner);
  }
  friend bool operator==(const IdNumber&, const IdNumber&) = default;
};

template <typename T, WireName SomeName = "Some">
struct IndexedOption {
  static constexpr std::string_view SOME_NAME = SomeName.view();
  std::optional<T> value;

  IndexedOption() = default;
  IndexedOption(std::nullopt_t) {}                     // NOLINT: like std::optional
  IndexedOption(T inner) : value(std::move(inner)) {}  // NOLINT: like std::optional
  explicit operator bool() const noexcept { return value.has_value(); }
  const T& operator*() const { return *value; }
  const T* operator->() const { return &*value; }
  friend bool operator==(const IndexedOption&, const IndexedOption&) = default;
};

template <typename T, WireName SomeName>
struct Wire<IndexedOption<T, SomeName>> {
  using Option = IndexedOption<T, SomeName>;
  static Option read(PayloadReader& r) {
    if (r.read_variant_index(2) == 0) return Option();
    return Option(Wire<T>::read(r));
  }
  static void write(PayloadWriter& w, const Option& v) {
    w.write_fixed<std::uint32_t>(v.value ? 1 : 0);
    if (v.value) Wire<T>::write(w, *v.value);
  }
  static std::string debug(const Option& v) {
    if (!v.value) return "None";
    if constexpr (WireRecord<T>) {
      return wire_detail::debug_record(Option::SOME_NAME, *v.value);
    } else {
      return std::string(Option::SOME_NAME) + "(" + Wire<T>::debug(*v.value) + ")";
    }
  }
};

}  // namespace halcyte
