// The ceiling's register tile for one vector width (see mul_add_ceiling.cpp).
//
// No include guard: mul_add_ceiling.cpp includes this file once per vector
// instruction set, inside a namespace of its own and under that set's target
// options, after defining MR (tile rows), NV (vectors per tile row), W (lanes
// per vector), the vector type V and, where the set has one, the fused step
// `Fused`. It includes nothing, so that no shared inline code is compiled
// with the wider options.

// A multiply, then an add, each rounded: the contraction kernels' step.
struct Unfused {
  V operator()(V acc, V a, V b) const { return acc + a * b; }
};

// MR x NV vectors of accumulators from +0 over `passes` walks of the row
// panel ([kc][MR]) and the column panel ([kc][NV * W]), read as the
// contraction kernels read theirs, each accumulator in its own register from
// the first step to the last.
template <typename Step>
void tile(const TileRun& run) {
  const Step step;
  V acc[MR][NV];
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) acc[r][v] = V{};
  for (std::uint64_t p = 0; p < run.passes; ++p) {
    const float* a = run.rows;
    const float* b = run.cols;
    for (std::uint64_t k = 0; k < run.kc; ++k, a += MR, b += NV * W) {
      V bv[NV];
#pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) std::memcpy(&bv[v], b + v * W, sizeof(V));
#pragma GCC unroll 16
      for (int r = 0; r < MR; ++r) {
        // A broadcast without arithmetic.
        const V av = [x = a[r]]<std::size_t... I>(std::index_sequence<I...>) { return V{(static_cast<void>(I), x)...}; }
        (std::make_index_sequence<W>{});
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) acc[r][v] = step(acc[r][v], av, bv[v]);
      }
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) std::memcpy(run.out + (r * NV + v) * W, &acc[r][v], sizeof(V));
}
