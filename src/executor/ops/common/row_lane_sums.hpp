// The loads, stores and sums of float rows in vector lanes for one vector
// width (see row_lanes.hpp).
//
// No include guard: row_lanes.hpp includes this file once per instruction
// set, inside the namespace that defines the vector types V (LANES floats)
// and IV (LANES 32-bit integers) and load_columns (LANES columns of LANES
// rows, transposed) under that set's target options. Every operation is one
// IEEE single-precision operation per lane, so a lane's result does not
// depend on the width.

constexpr std::uint64_t LANES = sizeof(V) / sizeof(float);

inline V splat(float v) { return V{} + v; }
inline V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(float* p, V v) { std::memcpy(p, &v, sizeof v); }
// The first k < LANES values at p, the other lanes `fill`.
inline V load_part(const float* p, std::uint64_t k, float fill) {
  float lanes[LANES];
  for (std::uint64_t i = 0; i < LANES; ++i) lanes[i] = i < k ? p[i] : fill;
  return load(lanes);
}
inline void store_part(float* p, V v, std::uint64_t k) {
  float lanes[LANES];
  store(lanes, v);
  std::memcpy(p, lanes, k * sizeof(float));
}

// The terms of lane_sums: the values themselves (a named type: a lambda
// would not take the target options).
struct Values {
  V operator()(std::uint64_t, V v) const { return v; }
};

// For each of the G * LANES rows (lane k of group g is row
// rows[g * LANES + k]), s[g] += term(g, value) over the columns [begin, end)
// in order: each row's own sequential sum, LANES rows per vector. Unrolled,
// so that the sums and the transposed columns stay in registers.
template <std::uint64_t G, typename Term>
inline void lane_sums(const float* const* rows, std::uint64_t begin, std::uint64_t end, V (&s)[G], Term term) {
  V acc[G];
#pragma GCC unroll 2
  for (std::uint64_t g = 0; g < G; ++g) acc[g] = s[g];
  std::uint64_t j = begin;
  for (; j + LANES <= end; j += LANES) {
#pragma GCC unroll 2
    for (std::uint64_t g = 0; g < G; ++g) {
      V t[LANES];
      load_columns(rows + g * LANES, j, t);
#pragma GCC unroll 8
      for (std::uint64_t k = 0; k < LANES; ++k) acc[g] = acc[g] + term(g, t[k]);
    }
  }
#pragma GCC unroll 2
  for (std::uint64_t g = 0; g < G; ++g) s[g] = acc[g];
  if (j == end) return;
  // The last columns one at a time, lane by lane.
  for (std::uint64_t g = 0; g < G; ++g) {
    float lanes[LANES];
    store(lanes, s[g]);
    for (std::uint64_t k = 0; k < LANES; ++k)
      for (std::uint64_t c = j; c < end; ++c) lanes[k] = lanes[k] + term(g, splat(rows[g * LANES + k][c]))[k];
    s[g] = load(lanes);
  }
}
