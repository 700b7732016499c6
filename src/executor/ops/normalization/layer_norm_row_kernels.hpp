// The layer normalization's fast kernel for one vector width (see
// layer_norm_rows.cpp).
//
// No include guard: layer_norm_rows.cpp includes this file once per
// instruction set, inside that set's namespace of
// ops/common/row_lanes.hpp (the vector types, LANES, the loads and stores,
// lane_sums) under that set's target options.

// Rows whose sequential sums run side by side, one per lane: two vectors of
// lanes, so that two chains of additions overlap.
constexpr std::uint64_t LAYER_NORM_GROUPS = 2;
constexpr std::uint64_t LAYER_NORM_BLOCK = LAYER_NORM_GROUPS * LANES;

// The terms of the second sum, the squares of each row's differences from
// its group's mean (a named type: a lambda would not take the target
// options).
struct CentredSquares {
  const V* mean;
  V operator()(std::uint64_t g, V v) const {
    const V d = v - mean[g];
    return d * d;
  }
};

// Layer normalization of `count` <= LAYER_NORM_BLOCK rows of n >= 1 floats,
// x to y (y may be x): both sums side by side, then the affine step along
// each row.
inline void layer_norm_block(const float* x, float* y, std::uint64_t count, std::uint64_t n, const float* scale,
                             const float* bias, float epsilon) {
  const float* lanes[LAYER_NORM_BLOCK];
  for (std::uint64_t k = 0; k < LAYER_NORM_BLOCK; ++k) lanes[k] = x + (k < count ? k : 0) * n;
  const V nf = splat(static_cast<float>(n));
  V sums[LAYER_NORM_GROUPS] = {};
  lane_sums(lanes, 0, n, sums, Values{});
  V mean[LAYER_NORM_GROUPS];
  for (std::uint64_t g = 0; g < LAYER_NORM_GROUPS; ++g) mean[g] = sums[g] / nf;
  V squares[LAYER_NORM_GROUPS] = {};
  lane_sums(lanes, 0, n, squares, CentredSquares{mean});
  for (std::uint64_t r = 0; r < count; ++r) {
    const float* xr = x + r * n;
    float* yr = y + r * n;
    const float variance = squares[r / LANES][r % LANES] / static_cast<float>(n);
    const V sd = splat(std::sqrt(variance + epsilon));
    const V mu = splat(mean[r / LANES][r % LANES]);
    std::uint64_t i = 0;
    for (; i + LANES <= n; i += LANES) store(yr + i, (load(xr + i) - mu) / sd * load(scale + i) + load(bias + i));
    if (i < n) {
      const std::uint64_t k = n - i;
      store_part(yr + i,
                 (load_part(xr + i, k, 0.0F) - mu) / sd * load_part(scale + i, k, 0.0F) + load_part(bias + i, k, 0.0F),
                 k);
    }
  }
}
