// What the kernels on 16-bit pairs share for one vector width: 32-bit
// lanes, a load, a wrapping lane-wise addition and a pair in every lane.
//
// No include guard: a kernel header includes this file once per
// instruction set, inside a namespace that defines the vector type V under
// that set's target options.

typedef std::uint32_t Lanes __attribute__((vector_size(sizeof(V))));
constexpr std::uint64_t LANES = sizeof(V) / 4;

template <typename E>
inline V load(const E* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline V add(V a, V b) { return (V)((Lanes)a + (Lanes)b); }
// The two 16-bit values at p in every 32-bit lane.
inline V broadcast_pair(const std::int16_t* p) {
  std::uint32_t pair;
  std::memcpy(&pair, p, sizeof pair);
  return (V)(Lanes{} + pair);
}
