// The row sums of the float reduction for one vector width (see
// reduce_sum.cpp).
//
// No include guard: reduce_sum.cpp includes this file once per instruction
// set, inside a namespace that defines the vector type V of LANES floats
// (LANES dividing 8) under that set's target options. Each of a row's eight
// partial sums is one lane, added in the plain loop's order.

constexpr std::uint64_t LANES = sizeof(V) / sizeof(float);
constexpr std::uint64_t PER_ROW = 8 / LANES;
// Rows summed side by side, so that their chains of additions overlap.
constexpr std::uint64_t ROWS = 2;

// out[r] = the eight-lane sum of row r of `rows` <= ROWS rows of n floats
// at x.
inline void eight_lane_rows(const float* x, std::uint64_t rows, std::uint64_t n, float* out) {
  V p[ROWS][PER_ROW] = {};
  const std::uint64_t whole = n / 8 * 8;
  for (std::uint64_t i = 0; i < whole; i += 8)
    for (std::uint64_t r = 0; r < ROWS; ++r)
      for (std::uint64_t v = 0; v < PER_ROW; ++v) {
        V e;
        std::memcpy(&e, x + (r < rows ? r : 0) * n + i + v * LANES, sizeof e);
        p[r][v] = p[r][v] + e;
      }
  for (std::uint64_t r = 0; r < rows; ++r) {
    float lanes[8];
    std::memcpy(lanes, p[r], sizeof lanes);
    float acc = 0.0F;
    acc = acc + (lanes[0] + lanes[4]);
    acc = acc + (lanes[1] + lanes[5]);
    acc = acc + (lanes[2] + lanes[6]);
    acc = acc + (lanes[3] + lanes[7]);
    for (std::uint64_t i = whole; i < n; ++i) acc += x[r * n + i];
    out[r] = acc;
  }
}
