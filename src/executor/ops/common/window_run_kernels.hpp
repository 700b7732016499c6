// The dense window-maximum run for one vector width (see window_runs.cpp).
//
// No include guard: window_runs.cpp includes this file once per instruction
// set, inside a namespace that defines BYTES (the vector width) under that
// set's target options.

// Lanes of `Lane` that a vector of BYTES holds.
template <typename Lane>
using Vector __attribute__((vector_size(BYTES))) = Lane;

// `count` elements of T from `at` widened to the lanes the maximum runs on,
// and back: bf16 as the floats its bits stand for (no flush, the bits kept),
// every other type as itself.
template <typename T>
struct Lanes {
  using Lane = T;
  static constexpr std::uint64_t COUNT = BYTES / sizeof(T);
  static Vector<T> load(const T* at) {
    Vector<T> v;
    std::memcpy(&v, at, sizeof v);
    return v;
  }
  static void store(T* at, Vector<T> v) { std::memcpy(static_cast<void*>(at), &v, sizeof v); }
};

template <>
struct Lanes<bf16> {
  using Lane = float;
  static constexpr std::uint64_t COUNT = BYTES / sizeof(float);
  typedef std::uint16_t Codes __attribute__((vector_size(BYTES / 2)));
  static Vector<float> load(const bf16* at) {
    Codes codes;
    std::memcpy(&codes, at, sizeof codes);
    const Vector<std::uint32_t> wide = __builtin_convertvector(codes, Vector<std::uint32_t>) << 16;
    return (Vector<float>)wide;
  }
  static void store(bf16* at, Vector<float> v) {
    const Codes codes = __builtin_convertvector((Vector<std::uint32_t>)v >> 16, Codes);
    std::memcpy(static_cast<void*>(at), &codes, sizeof codes);
  }
};

// window_maximum_run with the target and every source at step 1. The
// comparison keeps the running maximum only where it is strictly greater,
// so an equal value or a NaN takes over, lane by lane as in the scalar scan.
template <typename T>
void dense_maximum_run(T* target, const WindowSource<T>* sources, std::size_t count_sources, std::uint64_t count) {
  using W = Lanes<T>;
  constexpr std::uint64_t L = W::COUNT;
  std::uint64_t k = 0;
  // Four vectors per step over the sources, held in registers: enough
  // independent maxima to hide a comparison's latency.
  for (; k + 4 * L <= count; k += 4 * L) {
    auto m0 = W::load(sources[0].data + k), m1 = W::load(sources[0].data + k + L);
    auto m2 = W::load(sources[0].data + k + 2 * L), m3 = W::load(sources[0].data + k + 3 * L);
    for (std::size_t s = 1; s < count_sources; ++s) {
      const T* x = sources[s].data + k;
      const auto x0 = W::load(x), x1 = W::load(x + L), x2 = W::load(x + 2 * L), x3 = W::load(x + 3 * L);
      m0 = m0 > x0 ? m0 : x0;
      m1 = m1 > x1 ? m1 : x1;
      m2 = m2 > x2 ? m2 : x2;
      m3 = m3 > x3 ? m3 : x3;
    }
    W::store(target + k, m0);
    W::store(target + k + L, m1);
    W::store(target + k + 2 * L, m2);
    W::store(target + k + 3 * L, m3);
  }
  for (; k + L <= count; k += L) {
    auto m = W::load(sources[0].data + k);
    for (std::size_t s = 1; s < count_sources; ++s) {
      const auto x = W::load(sources[s].data + k);
      m = m > x ? m : x;
    }
    W::store(target + k, m);
  }
  for (; k < count; ++k) {
    T m = sources[0].data[k];
    for (std::size_t s = 1; s < count_sources; ++s)
      if (!window_keeps(m, sources[s].data[k])) m = sources[s].data[k];
    target[k] = m;
  }
}

// quiet_nans for this vector width.
inline void quiet_nans_run(float* data, std::uint64_t count) {
  typedef std::uint32_t Bits __attribute__((vector_size(BYTES)));
  constexpr std::uint64_t L = BYTES / sizeof(float);
  std::uint64_t k = 0;
  for (; k + L <= count; k += L) {
    Bits b;
    std::memcpy(&b, data + k, sizeof b);
    const Bits nan = (b & 0x7fffffffU) > 0x7f800000U;
    b |= nan & 0x00400000U;
    std::memcpy(static_cast<void*>(data + k), &b, sizeof b);
  }
  for (; k < count; ++k) {
    std::uint32_t b;
    std::memcpy(&b, data + k, sizeof b);
    if ((b & 0x7fffffffU) > 0x7f800000U) b |= 0x00400000U;
    std::memcpy(static_cast<void*>(data + k), &b, sizeof b);
  }
}
