// The layout moves' blocks for one vector width (see conv_layout.cpp).
//
// No include guard: conv_layout.cpp includes this file once per instruction
// set, inside a namespace that defines, under that set's target options,
// VECTOR (the bytes of its vectors) and whether four-byte elements move in
// SQUARES by load_columns (a square of as many floats as a vector holds,
// transposed: row_lanes.hpp) with its vectors Column. The blocks and their
// partial moves are nd's (nd/block_transpose_set.hpp). The source is the
// same on every set, so what runs here holds there.

#include "nd/block_transpose_set.hpp"

using nd::spread_row;

template <typename V>
[[gnu::always_inline]] inline V load_vector(const std::uint8_t* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Two vectors side by side in one twice as long.
template <typename Long, typename Short, std::size_t... I>
[[gnu::always_inline]] inline Long joined(Short a, Short b, std::index_sequence<I...>) {
  return __builtin_shufflevector(a, b, I...);
}

// A vector of the 16 bytes at each of at(0), .., at(LANES - 1), lane by
// lane, built in registers: bytes copied into a vector in memory would be
// read back whole before the copies reach it.
template <typename At, std::size_t N = LANES>
[[gnu::always_inline]] inline auto lanes_from(const At& at) {
  const auto lane = [&](std::size_t l) { return load_vector<Lane>(at(l)); };
  if constexpr (N == 1) {
    return lane(0);
  } else {
    typedef std::uint8_t Pair __attribute__((vector_size(32)));
    const Pair low = joined<Pair>(lane(0), lane(1), std::make_index_sequence<32>());
    if constexpr (N == 2) {
      return low;
    } else {
      const Pair high = joined<Pair>(lane(2), lane(3), std::make_index_sequence<32>());
      return joined<Vec>(low, high, std::make_index_sequence<64>());
    }
  }
}

// The pixels of one block: LANES * R (R = 16 / W), whole, or fewer.
template <std::size_t W>
constexpr std::size_t BLOCK = LANES * 16 / W;

// Pixels [0, pixels) of the block from `from` on in R planes `plane_bytes`
// apart (R = 16 / W), each pixel's R elements to to + p * step: 16 bytes a
// pixel, in order, so that with `rows` planes alone (the others read as
// zeros) and pixels closer than 16 bytes each pixel's store is mended by
// the next one's; the caller keeps them inside what is theirs to write.
template <std::size_t W, bool WHOLE, std::size_t... E>
[[gnu::always_inline]] inline void planes_block(const std::uint8_t* from, std::uint64_t plane_bytes, std::uint8_t* to,
                                                std::uint64_t step, std::size_t pixels, std::index_sequence<E...>,
                                                std::size_t rows = 16 / W) {
  constexpr std::size_t R = 16 / W;
  Vec r[R] = {(E >= rows ? Vec{}
               : WHOLE   ? load_vector<Vec>(from + E * plane_bytes)
                         : load_part(from + E * plane_bytes, pixels * W))...};
  transpose_lanes<W>(r);
  // Pixel by pixel, lane LANE of row e holding pixel LANE * R + e: one
  // pointer steps over them.
  const auto store_lane = [&]<std::size_t LANE>() {
    const auto store_pixel = [&]<std::size_t ROW>() {
      if (WHOLE || LANE * R + ROW < pixels)
        std::memcpy(to, reinterpret_cast<const std::uint8_t*>(&r[spread_row<R>(ROW)]) + 16 * LANE, 16);
      to += step;
    };
    (store_pixel.template operator()<E>(), ...);
  };
  [&]<std::size_t... L>(std::index_sequence<L...>) { (store_lane.template operator()<L>(), ...); }
  (std::make_index_sequence<LANES>());
}

// The R elements of each of pixels [0, pixels) of the block at from + p *
// step (R = 16 / W; 16 bytes read at each) into R planes `plane_bytes`
// apart from `to` on, or into the first `rows` of them.
template <std::size_t W, bool WHOLE, std::size_t... E>
[[gnu::always_inline]] inline void pixels_block(const std::uint8_t* from, std::uint64_t step, std::uint8_t* to,
                                                std::uint64_t plane_bytes, std::size_t pixels,
                                                std::index_sequence<E...>, std::size_t rows = 16 / W) {
  constexpr std::size_t R = 16 / W;
  const auto load_row = [&]<std::size_t ROW>() {
    return lanes_from([&](std::size_t l) {
      const std::size_t p = l * R + ROW;
      // A lane past the pixels repeats the first, which is not stored.
      return from + (WHOLE || p < pixels ? p : 0) * step;
    });
  };
  Vec r[R] = {load_row.template operator()<E>()...};
  transpose_lanes<W>(r);
  const auto store_row = [&]<std::size_t ROW>() {
    if (ROW >= rows) return;
    if (WHOLE)
      std::memcpy(to + ROW * plane_bytes, &r[spread_row<R>(ROW)], sizeof(Vec));
    else
      store_part(to + ROW * plane_bytes, r[spread_row<R>(ROW)], pixels * W);
  };
  (store_row.template operator()<E>(), ...);
}

// Fewer channels than a lane's R: pixel p of the block, of `rows` planes
// from `from` on, to at[p]; the planes past them read as zeros.
template <std::size_t W>
void few_planes_block(const std::uint8_t* from, std::uint64_t plane_bytes, std::uint8_t* const* at, std::size_t pixels,
                      std::size_t rows) {
  constexpr std::size_t R = 16 / W;
  Vec r[R];
  for (std::size_t k = 0; k < R; ++k) r[k] = k < rows ? load_part(from + k * plane_bytes, pixels * W) : Vec{};
  transpose_lanes<W>(r);
  alignas(VECTOR) std::uint8_t rows_out[R][VECTOR];
  for (std::size_t e = 0; e < R; ++e) std::memcpy(rows_out[e], &r[spread_row<R>(e)], VECTOR);
  for (std::size_t p = 0; p < pixels; ++p) {
    Lane lane;
    std::memcpy(&lane, &rows_out[p % R][16 * (p / R)], sizeof lane);
    store_lane_part(at[p], lane, rows * W);
  }
}

// The same the other way: the `rows` elements of pixel p at from + p * step
// (`end` the end of what may be read) into `rows` planes.
template <std::size_t W>
void few_planes_pixels_block(const std::uint8_t* from, std::uint64_t step, const std::uint8_t* end, std::uint8_t* to,
                             std::uint64_t plane_bytes, std::size_t pixels, std::size_t rows) {
  constexpr std::size_t R = 16 / W;
  const std::size_t bytes = rows * W;
  alignas(VECTOR) std::uint8_t rows_in[R][VECTOR] = {};
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::uint8_t* pixel = from + p * step;
    std::memcpy(&rows_in[p % R][16 * (p / R)], pixel, end - pixel >= 16 ? 16 : bytes);
  }
  Vec r[R];
  for (std::size_t k = 0; k < R; ++k) std::memcpy(&r[k], rows_in[k], VECTOR);
  transpose_lanes<W>(r);
  for (std::size_t e = 0; e < rows; ++e) store_part(to + e * plane_bytes, r[spread_row<R>(e)], pixels * W);
}

// Blocks of one plane's pixels that a group of planes takes in turn before
// the next group: each plane row then gets consecutive lines.
constexpr std::uint64_t PANEL_BLOCKS = 4;

// The first channel of each group of R: from 0 on, the last group taking
// the R before the end where it would pass it (it writes some channels
// again, as they are).
template <std::size_t R>
[[gnu::always_inline]] inline std::uint64_t group_start(std::uint64_t c0, std::uint64_t channels) {
  return std::min<std::uint64_t>(c0, channels - R);
}

// The pixels and channels of a square of four-byte elements: a vector's.
constexpr std::size_t SQUARE = VECTOR / 4;

// A square of SQUARE rows from `from` on, `row_bytes` apart, transposed:
// row k's element i to to[i * step + 4 k].
[[gnu::always_inline]] inline void square_block(const std::uint8_t* from, std::uint64_t row_bytes, std::uint8_t* to,
                                                std::uint64_t step) {
  const float* rows[SQUARE];
  for (std::size_t k = 0; k < SQUARE; ++k) rows[k] = reinterpret_cast<const float*>(from + k * row_bytes);
  Column t[SQUARE];
  load_columns(rows, 0, t);
#pragma GCC unroll 16
  for (std::size_t i = 0; i < SQUARE; ++i) std::memcpy(to + i * step, &t[i], sizeof(Column));
}

// Which way a run moves: from planes into pixels, or back.
enum class Toward { Pixels, Planes };

// Where a run's channel c of pixel p lies: in its planes, `plane` elements
// apart, and in its pixels, `step` bytes apart. A run reads the one and
// writes the other.
struct RunPlaces {
  std::uint64_t plane, step;
  template <std::size_t W>
  [[gnu::always_inline]] std::uint64_t in_planes(std::uint64_t c, std::uint64_t p) const {
    return (c * plane + p) * W;
  }
  template <std::size_t W>
  [[gnu::always_inline]] std::uint64_t in_pixels(std::uint64_t c, std::uint64_t p) const {
    return p * step + c * W;
  }
};

// The block of `n` pixels from p on of the R channels from c on (or the
// first `rows` of them), from `from` to `to` `Toward` one or the other.
template <std::size_t W, Toward TO, bool WHOLE>
[[gnu::always_inline]] inline void run_block(const std::uint8_t* from, std::uint8_t* to, const RunPlaces& at,
                                             std::uint64_t c, std::uint64_t p, std::size_t n,
                                             std::size_t rows = 16 / W) {
  if constexpr (TO == Toward::Pixels)
    planes_block<W, WHOLE>(from + at.in_planes<W>(c, p), at.plane * W, to + at.in_pixels<W>(c, p), at.step, n,
                           std::make_index_sequence<16 / W>(), rows);
  else
    pixels_block<W, WHOLE>(from + at.in_pixels<W>(c, p), at.step, to + at.in_planes<W>(c, p), at.plane * W, n,
                           std::make_index_sequence<16 / W>(), rows);
}

// Pixels [first, last) of a run between `channels` planes `plane` elements
// apart and pixels `step` bytes apart (pixel p's channels from p * step
// on), from `from` to `to` `Toward` one or the other: every block through
// all the groups of R planes before the next panel. Into planes, fewer
// channels than R read each pixel's 16 bytes where they lie before `end`,
// the end of what may be read, past the pixel into those after it; into
// pixels, there are R channels at least.
template <std::size_t W, Toward TO>
void run(const std::uint8_t* from, std::uint8_t* to, std::uint64_t plane, std::uint64_t channels, std::uint64_t step,
         std::uint64_t first, std::uint64_t last, const std::uint8_t* end = nullptr) {
  constexpr std::size_t R = 16 / W;
  constexpr bool PIXELS = TO == Toward::Pixels;
  const RunPlaces at{plane, step};
  if constexpr (W == 4 && SQUARES) {
    if (channels >= SQUARE) {
      for (std::uint64_t panel = first; panel < last; panel += PANEL_BLOCKS * SQUARE) {
        const std::uint64_t panel_end = std::min(last, panel + PANEL_BLOCKS * SQUARE);
        for (std::uint64_t c0 = 0; c0 < channels; c0 += SQUARE) {
          const std::uint64_t c = group_start<SQUARE>(c0, channels);
          for (std::uint64_t p0 = panel; p0 < panel_end; p0 += SQUARE) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(SQUARE, panel_end - p0));
            if (n == SQUARE) {
              if constexpr (PIXELS)
                square_block(from + at.in_planes<W>(c, p0), plane * W, to + at.in_pixels<W>(c, p0), step);
              else
                square_block(from + at.in_pixels<W>(c, p0), step, to + at.in_planes<W>(c, p0), plane * W);
              continue;
            }
            for (std::uint64_t k = c; k < c + SQUARE; k += R) run_block<W, TO, false>(from, to, at, k, p0, n);
          }
        }
      }
      return;
    }
  }
  for (std::uint64_t panel = first; panel < last; panel += PANEL_BLOCKS * BLOCK<W>) {
    const std::uint64_t panel_end = std::min(last, panel + PANEL_BLOCKS * BLOCK<W>);
    for (std::uint64_t c0 = 0; c0 < channels; c0 += R) {
      const std::uint64_t c = PIXELS || channels >= R ? group_start<R>(c0, channels) : 0;
      for (std::uint64_t p0 = panel; p0 < panel_end; p0 += BLOCK<W>) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK<W>, panel_end - p0));
        // The last block of a run of a block or more ends at its end and
        // moves some pixels again, as they are: whole, where the short
        // one's copies read back what was just stored, and into planes
        // where masks move it (AVX-512). Not into pixels there: a 1x1
        // convolution of stride 2 over 1024 channels at 14 x 14 took 278
        // us against 252 with it; nor for four-byte elements, measured on
        // AVX-512 alone.
        if (W < 4 && (VECTOR < 64 || !PIXELS) && n < BLOCK<W> && p0 + n - first >= BLOCK<W> &&
            (PIXELS || channels >= R)) {
          p0 = p0 + n - BLOCK<W>;
          n = BLOCK<W>;
        }
        if (!PIXELS && channels < R) {
          const auto rows = static_cast<std::size_t>(channels);
          const std::uint8_t* pixels = from + at.in_pixels<W>(c, p0);
          if (end - (pixels + (n - 1) * step) < 16)
            few_planes_pixels_block<W>(pixels, step, end, to + at.in_planes<W>(c, p0), plane * W, n, rows);
          else if (n == BLOCK<W>)
            run_block<W, TO, true>(from, to, at, c, p0, n, rows);
          else
            run_block<W, TO, false>(from, to, at, c, p0, n, rows);
        } else if (n == BLOCK<W>) {
          run_block<W, TO, true>(from, to, at, c, p0, n);
        } else {
          run_block<W, TO, false>(from, to, at, c, p0, n);
        }
      }
    }
  }
}

// Pixels [first, last) of fewer planes than a lane's R into packed pixels
// at to + p * channels (elements): whole blocks while a pixel's 16 bytes
// end before `last`'s, then pixel by pixel.
template <std::size_t W>
void few_planes_run(const std::uint8_t* planes, std::uint64_t plane, std::uint64_t channels, std::uint8_t* to,
                    std::uint64_t first, std::uint64_t last) {
  constexpr std::size_t R = 16 / W;
  const std::uint64_t step = channels * W;
  const auto rows = static_cast<std::size_t>(channels);
  // The pixels whose 16 bytes stay within the run.
  const std::uint64_t fits = (last - first) * step >= 16 ? last - (16 + step - 1) / step + 1 : first;
  std::uint64_t p0 = first;
  for (; p0 + BLOCK<W> <= fits; p0 += BLOCK<W>)
    planes_block<W, true>(planes + p0 * W, plane * W, to + p0 * step, step, BLOCK<W>, std::make_index_sequence<R>(),
                          rows);
  if (p0 < fits) {
    const auto n = static_cast<std::size_t>(fits - p0);
    planes_block<W, false>(planes + p0 * W, plane * W, to + p0 * step, step, n, std::make_index_sequence<R>(), rows);
    p0 = fits;
  }
  std::uint8_t* at[BLOCK<W>];
  for (; p0 < last; p0 += BLOCK<W>) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK<W>, last - p0));
    for (std::size_t i = 0; i < n; ++i) at[i] = to + (p0 + i) * step;
    few_planes_block<W>(planes + p0 * W, plane * W, at, n, rows);
  }
}

template <std::size_t W>
void planes_into_pixels(const std::uint8_t* planes, std::uint64_t plane, std::uint64_t channels, std::uint64_t width,
                        std::uint64_t row_pitch, std::uint64_t step, std::uint8_t* to, std::uint64_t first,
                        std::uint64_t count) {
  constexpr std::size_t R = 16 / W;
  const std::uint64_t last = first + count;
  if (channels >= R && row_pitch == width * step)
    return run<W, Toward::Pixels>(planes, to, plane, channels, step * W, first, last);
  if (channels >= R && width >= BLOCK<W>) {
    // Row by row: a block never spans two.
    for (std::uint64_t p = first; p < last;) {
      const std::uint64_t y = p / width, end = std::min(last, (y + 1) * width);
      run<W, Toward::Pixels>(planes, to + (y * row_pitch - y * width * step) * W, plane, channels, step * W, p, end);
      p = end;
    }
    return;
  }
  if (channels < R && step == channels) {
    // Few channels, pixels packed: 16 bytes a pixel while they stay inside
    // the row, the last ones of each row as long as they are.
    const bool joined = row_pitch == width * step;
    for (std::uint64_t p = first; p < last;) {
      const std::uint64_t y = p / width, end = joined ? last : std::min(last, (y + 1) * width);
      std::uint8_t* row = to + (y * row_pitch - y * width * step) * W;
      few_planes_run<W>(planes, plane, channels, row, p, end);
      p = end;
    }
    return;
  }
  // Narrow rows of a padded image, or fewer channels than a lane holds:
  // each pixel's place on its own.
  std::uint8_t* at[BLOCK<W>];
  std::uint64_t y = first / width, x = first % width;
  for (std::uint64_t p0 = first; p0 < last; p0 += BLOCK<W>) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK<W>, last - p0));
    for (std::size_t i = 0; i < n; ++i) {
      at[i] = to + (y * row_pitch + x * step) * W;
      if (++x == width) {
        x = 0;
        ++y;
      }
    }
    for (std::uint64_t c0 = 0; c0 < channels; c0 += R) {
      const std::uint64_t c = channels >= R ? group_start<R>(c0, channels) : 0;
      std::uint8_t* shifted[BLOCK<W>];
      for (std::size_t i = 0; i < n; ++i) shifted[i] = at[i] + c * W;
      few_planes_block<W>(planes + (c * plane + p0) * W, plane * W, shifted, n,
                          static_cast<std::size_t>(std::min<std::uint64_t>(R, channels)));
    }
  }
}

// `count` pixels `step` bytes apart from `pixels` on, `channels` elements
// each, into `channels` planes `plane` elements apart from `planes` on,
// `count` consecutive elements of each.
template <std::size_t W>
void pixel_run_into_planes(const std::uint8_t* pixels, std::uint64_t step, std::uint64_t channels, std::uint64_t count,
                           std::uint8_t* planes, std::uint64_t plane) {
  run<W, Toward::Planes>(pixels, planes, plane, channels, step, 0, count, pixels + (count - 1) * step + channels * W);
}

// Pixels [first, first + count) of [N, P, C], which `pixels` holds from
// pixel `first` on, into `planes` [N, C, P].
template <std::size_t W>
void pixel_range_into_planes(const std::uint8_t* pixels, std::uint8_t* planes, std::uint64_t plane,
                             std::uint64_t channels, std::uint64_t first, std::uint64_t count) {
  // A plane holds one image's pixels: runs end at the images' ends.
  for (std::uint64_t p = first, last = first + count; p < last;) {
    const std::uint64_t image = p / plane, from = p % plane, run = std::min(last - p, plane - from);
    pixel_run_into_planes<W>(pixels + (p - first) * channels * W, channels * W, channels, run,
                             planes + (image * channels * plane + from) * W, plane);
    p += run;
  }
}
