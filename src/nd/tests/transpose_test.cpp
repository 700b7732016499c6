#include "nd/transpose.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "nd/array.hpp"
#include "nd/padded_copy.hpp"

namespace halcyte::nd {
namespace {

using detail::RunAxis;
using detail::TransposeIsa;

// One transposing copy: na source-dense positions, a destination run over
// `run` (lengths; source strides are dense in the order given by `nest`,
// innermost first, starting after the na axis) and `pad` spare destination
// elements after each row, the first `tail` of them filled.
struct TransposeCase {
  const char* name;
  std::uint64_t na;
  std::vector<std::uint64_t> run;
  std::vector<std::size_t> nest;
  std::int64_t pad;
  std::uint64_t tail = 0;
};

// The index of the first element where `got` differs from `want`, or
// want.size(). memcmp first: element loops are most of these tests' time in
// the sanitizer builds.
template <typename T>
std::size_t first_difference(const T* got, const std::vector<T>& want) {
  if (std::memcmp(got, want.data(), want.size() * sizeof(T)) == 0) return want.size();
  return static_cast<std::size_t>(std::mismatch(want.begin(), want.end(), got).first - want.begin());
}

inline constexpr std::uint64_t NO_DIFFERENCE = ~std::uint64_t{0};

// The first flat index where `got`, the standard layout of the row-major
// `source` of `shape` with its axes in `order`, holds another element, or
// NO_DIFFERENCE. Walks the destination keeping the source offset, through
// raw pointers: at -O0 under the sanitizers each container access is a call,
// and these walks are most of the tests' time there.
template <typename T>
std::uint64_t first_permuted_difference(const std::vector<T>& got, const std::vector<T>& source, const Shape& shape,
                                        const std::vector<std::size_t>& order) {
  const std::size_t rank = shape.size();
  std::vector<std::uint64_t> stride(rank, 1), len(rank), step(rank), rewind(rank), index(rank, 0);
  for (std::size_t k = rank - 1; k-- > 0;) stride[k] = stride[k + 1] * shape[k + 1];
  for (std::size_t x = 0; x < rank; ++x) {
    len[x] = shape[order[x]];
    step[x] = stride[order[x]];
    rewind[x] = (len[x] - 1) * step[x];
  }
  const T* out = got.data();
  const T* in = source.data();
  const std::uint64_t* lens = len.data();
  const std::uint64_t* steps = step.data();
  const std::uint64_t* rewinds = rewind.data();
  std::uint64_t* at = index.data();
  std::uint64_t offset = 0;
  for (std::uint64_t k = 0, n = got.size(); k < n; ++k) {
    if (out[k] != in[offset]) return k;
    for (std::size_t x = rank; x-- > 0;) {
      if (++at[x] < lens[x]) {
        offset += steps[x];
        break;
      }
      offset -= rewinds[x];
      at[x] = 0;
    }
  }
  return NO_DIFFERENCE;
}

// With `source_shift`, the source starts that many elements past a line
// boundary; without, where the allocator puts it.
template <typename T>
void check_every_isa(const TransposeCase& c, std::optional<std::size_t> source_shift = std::nullopt) {
  constexpr std::size_t W = sizeof(T);
  using C = typename Carrier<W>::type;
  std::vector<RunAxis> run(c.run.size());
  std::int64_t stride = static_cast<std::int64_t>(c.na);
  for (std::size_t k : c.nest) {
    run[k] = RunAxis{c.run[k], stride};
    stride *= static_cast<std::int64_t>(c.run[k]);
  }
  const std::int64_t source_len = stride;
  std::int64_t b_len = 1;
  for (std::uint64_t len : c.run) b_len *= static_cast<std::int64_t>(len);
  const std::int64_t da = b_len + c.pad;
  const auto a_len = static_cast<std::int64_t>(c.na);

  std::vector<T> source_storage(static_cast<std::size_t>(source_len) +
                                (source_shift ? 64 / sizeof(T) + *source_shift : 0));
  T* source_at = source_storage.data();
  if (source_shift)
    source_at += (64 - reinterpret_cast<std::uintptr_t>(source_at) % 64) % 64 / sizeof(T) + *source_shift;
  const std::span<T> s(source_at, static_cast<std::size_t>(source_len));
  for (std::size_t k = 0; k < s.size(); ++k) s[k] = static_cast<T>(k * 2654435761u + (k >> 9) + 1);
  // The destination position of run index j, read in mixed radix.
  std::vector<T> want(static_cast<std::size_t>(a_len * da), T{0xAB});
  for (std::int64_t j = 0; j < b_len; ++j) {
    std::int64_t rest = j;
    std::int64_t src = 0;
    for (std::size_t k = run.size(); k-- > 0;) {
      const auto len = static_cast<std::int64_t>(run[k].len);
      src += rest % len * run[k].src;
      rest /= len;
    }
    for (std::int64_t i = 0; i < a_len; ++i)
      want[static_cast<std::size_t>(i * da + j)] = s[static_cast<std::size_t>(i + src)];
  }
  const T fill = static_cast<T>(0x5C3A7E91u);
  for (std::int64_t i = 0; i < a_len; ++i)
    for (std::uint64_t t = 0; t < c.tail; ++t) want[static_cast<std::size_t>(i * da + b_len) + t] = fill;
  std::uint64_t fill_bits = 0;
  std::memcpy(&fill_bits, &fill, sizeof(T));
  for (TransposeIsa isa :
       {TransposeIsa::Portable, TransposeIsa::Sse2, TransposeIsa::Avx2, TransposeIsa::Avx512, TransposeIsa::Best}) {
    if (!detail::transpose_isa_available(isa)) continue;
    // A line-aligned destination, where gapless blocks take whole-line
    // stores, and one an element past it, where no row starts on a line.
    for (std::size_t shift : {0, 1})
      for (bool stream : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << "isa " << static_cast<int>(isa) << " stream " << stream << " shift " << shift);
        std::vector<T> storage(want.size() + 64 / sizeof(T) + shift, T{0xAB});
        T* got = storage.data() + (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64) % 64 / sizeof(T) + shift;
        detail::transpose_tiles<W>(c.na, da, run, reinterpret_cast<C*>(got), reinterpret_cast<const C*>(s.data()),
                                   stream, isa, nullptr, detail::RowTail{c.tail, fill_bits});
        if (const std::size_t k = first_difference(got, want); k < want.size())
          FAIL() << "first wrong element at " << k << " (row " << k / da << ")";
      }
  }
}

template <typename T>
class TransposeWidths : public ::testing::Test {};
using Widths = ::testing::Types<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;
TYPED_TEST_SUITE(TransposeWidths, Widths);

TYPED_TEST(TransposeWidths, EveryKernelMatchesTheElementwiseCopy) {
  // Lengths around the register blocks (8, 16, 32 elements), the staged
  // panels and strips (several hundred), odd ones leaving edges on both
  // axes, and runs whose strides hop back and forth through the source.
  const std::vector<TransposeCase> cases = {
      {"exact blocks", 64, {32}, {0}, 0},
      {"odd both", 37, {23}, {0}, 0},
      {"shortest tiled", 8, {8}, {0}, 0},
      {"one row short of a block", 15, {31}, {0}, 0},
      {"wider than a panel", 1100, {19}, {0}, 0},
      {"longer run than a panel", 21, {1030}, {0}, 0},
      {"both beyond a panel", 515, {300}, {0}, 0},
      {"one panel across the run, source in pieces", 1100, {20, 25}, {1, 0}, 0},
      {"one panel across padded rows", 1100, {20, 25}, {1, 0}, 3},
      {"padded destination rows", 40, {33}, {0}, 5},
      {"gapless destination, whole lines and edges", 200, {96}, {0}, 0},
      {"gapless destination of two axes", 130, {8, 16}, {1, 0}, 0},
      {"line-aligned rows longer than a panel", 300, {1088}, {0}, 0},
      {"line-aligned rows, edges on both axes", 300, {1100}, {0}, 52},
      {"line-aligned rows of a run of two axes", 100, {34, 32}, {1, 0}, 0},
      {"run of three axes, reversed nesting", 70, {5, 3, 7}, {0, 1, 2}, 0},
      {"run of three axes, mixed nesting", 33, {4, 9, 6}, {1, 2, 0}, 3},
      {"unit axes inside the run", 50, {1, 17, 1}, {2, 1, 0}, 0},
      {"many axes", 9, {2, 3, 2, 2, 3, 2}, {5, 0, 3, 1, 4, 2}, 0},
      {"padded rows written whole", 200, {32}, {0}, 16, 16},
      {"tail short of the padding", 37, {23}, {0}, 9, 4},
      {"tail after a run longer than a panel", 21, {1030}, {0}, 7, 7},
      {"tail after a run of two axes", 1100, {20, 25}, {1, 0}, 3, 3},
  };
  for (const TransposeCase& c : cases) {
    SCOPED_TRACE(c.name);
    check_every_isa<TypeParam>(c);
    if (this->HasFatalFailure()) return;
  }
}

// Short destination runs from rows a whole number of lines apart, read
// straight from the source a line per row and block: sources on a line and
// partway into one (the columns before the next 16-byte boundary and after
// the last whole block go apart), runs of one to sixteen lines, gaps
// between destination rows, and sources too short for a line past their
// start.
TYPED_TEST(TransposeWidths, LinesReadFromTheSourceMatchTheElementwiseCopy) {
  const std::vector<TransposeCase> cases = {
      {"a run of one line", 64, {16}, {0}, 0},
      {"a run of four lines", 256, {64}, {0}, 0},
      {"a run of three lines, rows far apart", 1024, {48}, {0}, 0},
      {"the longest run read so", 48, {256}, {0}, 0},
      {"one past it", 48, {272}, {0}, 0},
      {"gaps between destination rows", 160, {32}, {0}, 7},
      {"a short source", 16, {32}, {0}, 0},
      {"a run that is no whole number of lines", 64, {40}, {0}, 0},
      {"sixteen lines of bytes", 192, {1024}, {0}, 0},
      {"two lines of bytes from rows far apart", 1024, {128}, {0}, 0},
      {"a line of bytes from rows of one line", 64, {64}, {0}, 0},
      {"a line of bytes from rows of two lines", 128, {64}, {0}, 0},
      {"lines of bytes into rows with gaps", 640, {192}, {0}, 5},
  };
  for (const TransposeCase& c : cases)
    // 16 bytes in: where the allocator puts a vector's elements.
    for (const std::size_t shift : {std::size_t{0}, std::size_t{3}, std::size_t{15}, 16 / sizeof(TypeParam)}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", source " << shift << " elements into a line");
      check_every_isa<TypeParam>(c, shift);
      if (this->HasFatalFailure()) return;
    }
}

// A series of copies, each announcing the source of the next: the first
// panel read ahead serves only the copy announced, with its shape.
TEST(TransposeKernels, ReadingAheadServesOnlyTheAnnouncedCopy) {
  constexpr std::uint64_t len = 40;
  constexpr std::size_t slice_len = 320 * len;
  std::vector<std::uint8_t> s(4 * slice_len);
  for (std::size_t k = 0; k < s.size(); ++k) s[k] = static_cast<std::uint8_t>(k * 2654435761u >> 11);
  const auto slice = [&](std::int64_t n) {
    return n < 0 ? nullptr : s.data() + static_cast<std::size_t>(n) * slice_len;
  };
  struct Step {
    const char* name;
    std::int64_t slice;
    std::uint64_t na;     // the copy's source-dense length
    std::int64_t stride;  // between its source rows
    std::int64_t next;    // the slice announced next, or -1
  };
  // Slices 1 and 2 follow their announcements. Slice 3 is announced, then
  // copied with other row strides, then with shorter rows; slice 0 comes
  // where 3 was announced.
  const std::vector<Step> steps = {
      {"first of a series", 0, 300, 300, 1},
      {"announced", 1, 300, 300, 2},
      {"announced, last", 2, 300, 300, -1},
      {"announced again", 1, 300, 300, 3},
      {"same source, other strides", 3, 300, 310, 3},
      {"same source, shorter rows", 3, 236, 310, 3},
      {"other source", 0, 236, 310, -1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::vector<RunAxis> run = {{len, step.stride}};
    std::vector<std::uint8_t> got(step.na * len, 0xAB);
    const std::uint8_t* from = slice(step.slice);
    detail::transpose_tiles<1>(step.na, static_cast<std::int64_t>(len), run, got.data(), from, true, TransposeIsa::Best,
                               slice(step.next));
    for (std::uint64_t i = 0; i < step.na; ++i)
      for (std::uint64_t j = 0; j < len; ++j)
        if (got[i * len + j] != from[i + j * static_cast<std::uint64_t>(step.stride)])
          FAIL() << "first wrong element at row " << i << ", column " << j;
  }
}

// A hold caps what Best stands for at the processor's widest set, nested
// holds give way to the outer one when they end, and Best lifts a hold.
TEST(TransposeKernels, HoldsNarrowWhatBestStandsFor) {
  const TransposeIsa widest = detail::transpose_best_isa();
  ASSERT_TRUE(detail::transpose_isa_available(widest));
  {
    const detail::TransposeIsaScope sse2(TransposeIsa::Sse2);
    EXPECT_EQ(detail::transpose_best_isa(), TransposeIsa::Sse2);
    {
      const detail::TransposeIsaScope avx512(TransposeIsa::Avx512);
      EXPECT_EQ(detail::transpose_best_isa(), widest);
      const detail::TransposeIsaScope avx2(TransposeIsa::Avx2);
      EXPECT_EQ(detail::transpose_best_isa(), std::min(TransposeIsa::Avx2, widest));
      const detail::TransposeIsaScope lifted(TransposeIsa::Best);
      EXPECT_EQ(detail::transpose_best_isa(), widest);
    }
    EXPECT_EQ(detail::transpose_best_isa(), TransposeIsa::Sse2);
  }
  EXPECT_EQ(detail::transpose_best_isa(), widest);
}

TEST(TransposeKernels, BestAndPortableAreAlwaysAvailable) {
  EXPECT_TRUE(detail::transpose_isa_available(TransposeIsa::Portable));
  EXPECT_TRUE(detail::transpose_isa_available(TransposeIsa::Best));
}

// Permuted copies through the array: axes of length one, axes that stay in
// order (merged before tiling), and arrays large enough to stream.
TEST(PermutedCopies, ManyAxesAndUnitAxesMatchIndexing) {
  struct Case {
    const char* name;
    Shape shape;
    std::vector<std::size_t> order;
  };
  const std::vector<Case> cases = {
      {"unit axes", {1, 37, 1, 45, 1}, {3, 2, 1, 4, 0}},
      {"six axes", {3, 2, 5, 4, 3, 7}, {5, 2, 0, 4, 1, 3}},
      {"neighbours kept in order", {6, 5, 9, 11}, {2, 3, 0, 1}},
      {"large, streamed", {257, 129, 259}, {2, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each element a hash of its index, written in row-major order.
    std::vector<std::uint8_t> values(detail::len_of(c.shape));
    std::vector<std::uint64_t> index(c.shape.size(), 0);
    std::uint64_t* at = index.data();
    const std::uint64_t* lens = c.shape.data();
    for (std::uint8_t& value : values) {
      std::uint64_t h = 0;
      for (std::size_t x = 0; x < c.shape.size(); ++x) h = h * 131 + at[x];
      value = static_cast<std::uint8_t>(h ^ (h >> 8));
      for (std::size_t x = c.shape.size(); x-- > 0;) {
        if (++at[x] < lens[x]) break;
        at[x] = 0;
      }
    }
    const Array<std::uint8_t> a = Array<std::uint8_t>::from_vec(c.shape, values);
    const ArrayView<std::uint8_t> v = a.view().permuted_axes(std::span<const std::size_t>(c.order));
    const Array<std::uint8_t> got = v.as_standard_layout();
    ASSERT_EQ(got.shape(), v.shape());
    if (const std::uint64_t k = first_permuted_difference(got.to_vec(), values, c.shape, c.order); k != NO_DIFFERENCE)
      FAIL() << "first wrong element at flat index " << k;
  }
}

// Random shapes and axis orders of every width, against the source offset
// each destination element must come from: transposing runs of every
// length, walked axes before them, and panels cut anywhere.
TYPED_TEST(TransposeWidths, RandomPermutedCopiesMatchTheirSource) {
  using T = TypeParam;
  std::mt19937 rng(20261217);
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t rank = 2 + rng() % 4;
    Shape shape;
    std::uint64_t len = 1;
    for (std::size_t k = 0; k < rank; ++k) {
      const std::uint64_t n = 1 + rng() % (len < 2000 ? 70 : 9);
      shape.push_back(n);
      len *= n;
    }
    std::vector<std::size_t> order(rank);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::shuffle(order.begin(), order.end(), rng);
    SCOPED_TRACE(::testing::Message() << "trial " << trial << ", " << len << " elements");
    std::vector<T> values(len);
    for (std::size_t k = 0; k < len; ++k) values[k] = static_cast<T>(k * 2654435761u + (k >> 7));
    const Array<T> a = Array<T>::from_vec(shape, values);
    const Array<T> got = a.view().permuted_axes(std::span<const std::size_t>(order)).as_standard_layout();
    if (const std::uint64_t k = first_permuted_difference(got.to_vec(), values, shape, order); k != NO_DIFFERENCE)
      FAIL() << "first wrong element at flat index " << k;
  }
}

// Copies that fill each row's tail: every way the copy can run (whole rows,
// through the cache or around it, transposed tiles, strided lanes) and the
// shapes where the fill comes after the copy instead, against every element
// copied by its index and then every tail filled.
TYPED_TEST(TransposeWidths, PaddedCopiesEqualTheCopyThenTheFill) {
  using T = TypeParam;
  constexpr std::size_t W = sizeof(T);
  struct Case {
    const char* name;
    Shape shape;  // of the copy
    Strides dst_strides;
    std::vector<std::size_t> src_axes;  // source axes, outermost first
    std::int64_t src_step;              // between source elements
    std::size_t row_axis;
    std::uint64_t tail;
  };
  const std::vector<Case> cases = {
      {"rows dense in both", {5, 3, 40}, {144, 48, 1}, {0, 1, 2}, 1, 2, 8},
      {"rows dense in both, streamed", {2100, 1000}, {1024, 1}, {0, 1}, 1, 1, 24},
      {"rows transposed", {6, 300, 32}, {14400, 48, 1}, {0, 2, 1}, 1, 2, 16},
      {"rows transposed, streamed", {4, 1000, 500}, {512000, 512, 1}, {0, 2, 1}, 1, 2, 12},
      {"strided lanes", {4, 9, 11}, {153, 17, 1}, {0, 1, 2}, 3, 2, 5},
      {"rows not innermost in the destination", {7, 9}, {9, 1}, {0, 1}, 1, 0, 3},
      {"rows of one element", {6, 1}, {5, 1}, {0, 1}, 1, 1, 4},
      {"rows too close for their tails", {6, 5}, {5, 1}, {0, 1}, 1, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t rank = c.shape.size();
    Strides src_strides(rank, 0);
    std::int64_t stride = c.src_step;
    for (std::size_t k = rank; k-- > 0;) {
      src_strides[c.src_axes[k]] = stride;
      stride *= static_cast<std::int64_t>(c.shape[c.src_axes[k]]);
    }
    const auto source_len = static_cast<std::size_t>(stride);
    const Strides& dst_strides = c.dst_strides;
    std::int64_t span = 1;
    for (std::size_t k = 0; k < rank; ++k)
      span += static_cast<std::int64_t>(c.shape[k] + (k == c.row_axis ? c.tail : 0) - 1) * dst_strides[k];
    std::vector<T> src(source_len);
    for (std::size_t k = 0; k < src.size(); ++k) src[k] = static_cast<T>(k * 2654435761u + 7);
    const T fill = static_cast<T>(0xC6A4A793u);
    std::vector<T> want(static_cast<std::size_t>(span), T{0x11});
    std::vector<T> got = want;
    auto bytes = [](std::vector<T>& v) { return reinterpret_cast<std::byte*>(v.data()); };
    // Every index of the padded shape, rows before tails, keeping both
    // offsets as it goes (raw pointers: see first_permuted_difference).
    std::vector<std::int64_t> padded(rank), dst(rank), from_step(rank);
    for (std::size_t k = 0; k < rank; ++k) {
      padded[k] = static_cast<std::int64_t>(c.shape[k] + (k == c.row_axis ? c.tail : 0));
      dst[k] = dst_strides[k];
      from_step[k] = src_strides[k];
    }
    const std::int64_t row_len = static_cast<std::int64_t>(c.shape[c.row_axis]);
    const std::int64_t count = std::accumulate(padded.begin(), padded.end(), std::int64_t{1}, std::multiplies<>());
    T* out = want.data();
    const T* in = src.data();
    for (bool tails : {false, true}) {
      std::vector<std::int64_t> index(rank, 0);
      std::int64_t* at = index.data();
      const std::int64_t* lens = padded.data();
      const std::int64_t* to_steps = dst.data();
      const std::int64_t* from_steps = from_step.data();
      std::int64_t to = 0, from = 0;
      for (std::int64_t n = 0; n < count; ++n) {
        const bool in_tail = at[c.row_axis] >= row_len;
        if (in_tail == tails) out[to] = in_tail ? fill : in[from];
        for (std::size_t k = rank; k-- > 0;) {
          if (++at[k] < lens[k]) {
            to += to_steps[k];
            from += from_steps[k];
            break;
          }
          to -= (lens[k] - 1) * to_steps[k];
          from -= (lens[k] - 1) * from_steps[k];
          at[k] = 0;
        }
      }
    }
    detail::copy_elements_padded(W, bytes(got), dst_strides, reinterpret_cast<const std::byte*>(src.data()),
                                 src_strides, c.shape, c.row_axis, c.tail, &fill);
    if (const std::size_t k = first_difference(got.data(), want); k < want.size())
      FAIL() << "first wrong element at " << k;
  }
}

}  // namespace
}  // namespace halcyte::nd
