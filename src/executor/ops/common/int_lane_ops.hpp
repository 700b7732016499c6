// What the integer lanes share for one vector width: the vectors of 16-bit
// and of as many 32-bit lanes, a load, a wrapping lane-wise addition, a pair
// in every lane and the multiply-add of 16-bit lanes.
//
// No include guard: int_lanes.hpp includes this file once per instruction
// set, inside the namespace that defines the vector type V and madd on it
// under that set's target options.

typedef std::int16_t Words __attribute__((vector_size(sizeof(V))));
typedef std::int32_t Sums __attribute__((vector_size(sizeof(V))));
typedef std::uint32_t Lanes __attribute__((vector_size(sizeof(V))));
constexpr std::uint64_t LANES = sizeof(V) / 4;

// The vector W at p, wherever p lies.
template <typename W = V, typename E>
[[gnu::always_inline]] inline W load(const E* p) {
  W v;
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
// madd on the typed vectors.
inline Sums madd(Words a, Words b) { return (Sums)madd((V)a, (V)b); }
