#include <algorithm>

#include <gtest/gtest.h>

#include "tu_model/error.hpp"
#include "tu_model/tavrin/stages.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

// Fetch network over `parts` partitions of `rows` rows of `tail` elements,
// passed through directly, flits of `flit` bytes.
tavrin::FetchNetwork trf_load_network(std::uint64_t parts, std::uint64_t rows, std::uint64_t tail, std::uint64_t flit,
                                      ElementType type = ElementType::new_i8(0, 1.0)) {
  tavrin::FetchNetwork f;
  f.input_shape = BufferShape{TaggedShape{{label("P"), parts}}, TaggedShape{{label("R"), rows}},
                              TaggedShape{{label("X"), tail}}, tail};
  f.element_type = std::move(type);
  f.broadcast_kind = tavrin::BroadcastKind::Direct{};
  f.flit_size = flit;
  return f;
}

// Element k of the source is k + 1 (wrapping at the element's width).
Buffer trf_load_counting(std::uint64_t n, std::uint64_t width) {
  std::vector<std::uint8_t> v(n * width, 0);
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t value = k + 1;
    for (std::uint64_t b = 0; b < width; ++b) v[k * width + b] = static_cast<std::uint8_t>(value >> (8 * b));
  }
  return Buffer::from_vec(std::move(v));
}

WriteToRegisterFile trf_write(const TensorShape& input, ElementType type, std::uint64_t rf_size, std::uint64_t p,
                              std::uint64_t v) {
  WriteToRegisterFile w;
  w.input_shape = input;
  w.element_type = std::move(type);
  w.rf_size = rf_size;
  w.write_flits_per_period = p;
  w.write_valid_flits_per_period = v;
  w.flit_size = global_config().aligned_fetch_network_width().first;
  return w;
}

TEST(TavrinRegisterFileLoad, PackedOutputShape) {
  const std::uint64_t w = global_config().aligned_fetch_network_width().first;
  const BufferShape input{all_slices(), TaggedShape{}, TaggedShape{{label("X"), 64}}, 64};
  struct Case {
    ElementType type;
    std::uint64_t rf_size, p, v, tail, alignment;
  };
  const Case cases[] = {
      // Ten flits, three of every four kept: flits 0-2, 4-6, 8, 9.
      {ElementType::new_i32(1.0), 10 * w, 4, 3, 8 * w / 4, w / 4},
      {ElementType::new_i8(0, 1.0), 10 * w, 4, 3, 8 * w, w},
      // Every whole flit; the partial one does not count.
      {ElementType::new_i8(0, 1.0), 3 * w + 5, 2, 2, 3 * w, w},
      {ElementType{ElementKind::Bfloat16}, 3 * w, 1, 1, 3 * w / 2, w / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rf_size);
    const BufferShape shape = output_shape_tavrin(trf_write(input, c.type, c.rf_size, c.p, c.v));
    EXPECT_EQ(shape.partitioning_shape, input.partitioning_shape);
    EXPECT_EQ(shape.in_slice_shape, TaggedShape{});
    EXPECT_EQ(shape.tail_shape, (TaggedShape{{AxisTag(), c.tail}}));
    EXPECT_EQ(shape.tail_shape_alignment, c.alignment);
  }
  // The second generation's rule would keep this input layout.
  EXPECT_EQ(output_shape_tavrin(trf_write(input, ElementType::new_i8(0, 1.0), 64 * 4, 1, 1)).tail_shape,
            (TaggedShape{{AxisTag(), 64 * 4 / w * w}}));
  EXPECT_NE(panic_text([&] {
              output_shape_tavrin(trf_write(input, ElementKind::Int4, 4 * w, 1, 1));
            }).find("size_in_bytes of i4 should not be used"),
            std::string::npos);
  EXPECT_EQ(panic_text([&] { output_shape_tavrin(trf_write(input, ElementType::new_i8(0, 1.0), 4 * w, 0, 0)); }),
            "attempt to divide by zero");
  const BufferShape wide{TaggedShape{{label("P"), global_config().num_slices * 2}}, TaggedShape{},
                         TaggedShape{{label("X"), 64}}, 64};
  EXPECT_NE(panic_text([&] { output_shape_tavrin(trf_write(wide, ElementType::new_i8(0, 1.0), 4 * w, 1, 1)); }), "");
}

TEST(TavrinRegisterFileLoad, RegisterFileTensorTakesTheRangeOfEverySlice) {
  const std::uint64_t n = global_config().num_slices;
  // Rows of 12 elements, aligned to 16 by the flits: positions 12-15 of
  // every row arrive as zeros.
  for (const std::uint64_t width : {1, 2}) {
    SCOPED_TRACE(width);
    const ElementType type = width == 1 ? ElementType::new_i8(0, 1.0) : ElementType{ElementKind::Bfloat16};
    const tavrin::FetchNetwork f = trf_load_network(n, 3, 12, 16 * width, type);
    const Buffer source = trf_load_counting(n * 36, width);
    const Tensor t = register_file_tensor_tavrin(f, source, 10, 20);
    EXPECT_EQ(TensorShape(t.shape),
              TensorShape(BufferShape{TaggedShape{{AxisTag(), n}}, TaggedShape{}, TaggedShape{{AxisTag(), 20}}, 1}));
    const auto bytes = bytes_of(t);
    ASSERT_EQ(bytes.size(), n * 20 * width);
    for (std::uint64_t s = 0; s < n; ++s)
      for (std::uint64_t j = 0; j < 20; ++j) {
        const std::uint64_t e = 10 + j, row = e / 16, lane = e % 16;
        const std::uint64_t want = lane >= 12 ? 0 : s * 36 + row * 12 + lane + 1;
        ASSERT_EQ(bytes[(s * 20 + j) * width], static_cast<std::uint8_t>(want)) << s << " " << j;
        if (width == 2) {
          ASSERT_EQ(bytes[(s * 20 + j) * 2 + 1], static_cast<std::uint8_t>(want >> 8));
        }
      }
  }
  // Partition products are rounded up to a power of two before they are
  // compared with the slices.
  for (const auto& [parts, ok] : {std::pair{n, true}, std::pair{n * 3 / 4, true}, std::pair{n * 3 / 2, false}}) {
    SCOPED_TRACE(parts);
    const tavrin::FetchNetwork f = trf_load_network(parts, 1, 1024, 16);
    const Buffer source = trf_load_counting(parts * 1024, 1);
    if (ok) {
      // Storage for every slice; the partitions' rows come first.
      const auto bytes = bytes_of(register_file_tensor_tavrin(f, source, 0, 1024));
      ASSERT_EQ(bytes.size(), n * 1024);
      EXPECT_EQ(bytes[parts * 1024 - 1], static_cast<std::uint8_t>(parts * 1024));
      EXPECT_EQ(std::count(bytes.begin() + static_cast<std::ptrdiff_t>(parts * 1024), bytes.end(), 0),
                static_cast<std::ptrdiff_t>((n - parts) * 1024));
    } else {
      try {
        register_file_tensor_tavrin(f, source, 0, 1024);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        // The shape is the context of the partitioning error.
        EXPECT_NE(e.message().find(std::to_string(parts)), std::string::npos) << error_chain(e);
        EXPECT_NE(error_chain(e).find("invalid partitioning shape volume"), std::string::npos) << error_chain(e);
      }
    }
  }
  const tavrin::FetchNetwork f = trf_load_network(n, 2, 16, 16);
  EXPECT_THROW(register_file_tensor_tavrin(f, trf_load_counting(n * 32 - 1, 1), 0, 32), TuModelError);
  EXPECT_THROW(register_file_tensor_tavrin(f, trf_load_counting(n * 32, 1), 16, 17), Panic);
}

TEST(TavrinRegisterFileLoad, RunsAndSingleReadsFollowTheWalk) {
  // Rows of 12 elements aligned to 16, range [3, 23) of every slice: along
  // the walk's innermost axis with stride 1 (runs) and 2 (single reads), and
  // over a source that ends early: the elements before the first read past
  // it are written, then the error.
  const std::uint64_t n = global_config().num_slices, rows = 2, tail = 12, start = 3, count = 20;
  for (const std::int64_t stride : {1, 2})
    for (const std::uint64_t missing : {std::uint64_t{0}, std::uint64_t{5}}) {
      SCOPED_TRACE(::testing::Message() << stride << " " << missing);
      ProjectionShape p = output_shape_tavrin(trf_load_network(n, rows, tail, 16));
      p.tail_shape.axes[p.tail_shape.axes.size() - 1].stride = stride;
      const std::uint64_t len = n * rows * tail + tail * static_cast<std::uint64_t>(stride - 1) - missing;
      const Buffer source = trf_load_counting(len, 1);
      std::vector<std::uint8_t> got(n * count, 0xEE), want(n * count, 0xEE);
      bool past = false;
      for (std::uint64_t s = 0; s < n && !past; ++s)
        for (std::uint64_t j = 0; j < count && !past; ++j) {
          const std::uint64_t e = start + j, lane = e % 16;
          const std::uint64_t at = (s * rows + e / 16) * tail + lane * static_cast<std::uint64_t>(stride);
          if (lane >= tail)
            want[s * count + j] = 0;
          else if (at >= len)
            past = true;
          else
            want[s * count + j] = static_cast<std::uint8_t>(at + 1);
        }
      const auto run = [&] { write_register_file_elements<std::uint8_t>(got, source.as_bytes(), p, start, count); };
      if (past)
        EXPECT_THROW(run(), TuModelError);
      else
        run();
      EXPECT_EQ(got, want);
    }
}

TEST(TavrinRegisterFileLoad, LoadKeepsTheFlitsOfEachPeriod) {
  const std::uint64_t n = global_config().num_slices;
  const std::uint64_t w = global_config().aligned_fetch_network_width().first;
  // Twelve flits per slice; the load starts at flit 1 and considers ten.
  tavrin::LoadRegisterFile load;
  load.fetch_network = trf_load_network(n, 12, w, w);
  load.write_to_rf = trf_write(load.fetch_network.input_shape, ElementType::new_i8(0, 1.0), 10 * w, 4, 3);
  load.write_to_rf.data_offset = w;
  const Buffer source = trf_load_counting(n * 12 * w, 1);
  const Tensor t = calculate_tavrin(
      load, Tensor::with_buffer(load.fetch_network.input_shape, load.fetch_network.element_type, source));
  EXPECT_EQ(TensorShape(t.shape), TensorShape(output_shape_tavrin(load.write_to_rf)));
  const auto got = bytes_of(t);
  const auto src = bytes_of(source);
  const std::uint64_t kept[] = {1, 2, 3, 5, 6, 7, 9, 10};
  ASSERT_EQ(got.size(), n * 8 * w);
  for (std::uint64_t s = 0; s < n; ++s)
    for (std::uint64_t k = 0; k < 8; ++k)
      for (std::uint64_t b = 0; b < w; ++b)
        ASSERT_EQ(got[(s * 8 + k) * w + b], src[(s * 12 + kept[k]) * w + b]) << s << " " << k << " " << b;
  // The target register file and its offset are not the load's business.
  tavrin::LoadRegisterFile vector = load;
  vector.write_to_rf.register_file_type = RegisterFileType::VectorRegisterFile;
  vector.write_to_rf.rf_offset = 3 * w;
  EXPECT_EQ(bytes_of(calculate_tavrin(
                vector, Tensor::with_buffer(load.fetch_network.input_shape, load.fetch_network.element_type, source))),
            got);
  // The fetch network's error comes back as it is.
  const Tensor short_source =
      Tensor::with_buffer(BufferShape{TaggedShape{{label("P"), 1}}, TaggedShape{}, TaggedShape{{label("X"), w}}, w},
                          ElementType::new_i8(0, 1.0), trf_load_counting(w, 1));
  EXPECT_NE(error_text([&] { calculate_tavrin(load, short_source); }).find("fetch network reads past its input"),
            std::string::npos);
  // Byte counts that are no whole number of elements are broken records.
  tavrin::LoadRegisterFile odd = load;
  odd.fetch_network.element_type = ElementType::new_i32(1.0);
  odd.write_to_rf.element_type = ElementType::new_i32(1.0);
  odd.write_to_rf.data_offset = 2;
  const Tensor wide_source =
      Tensor::with_buffer(odd.fetch_network.input_shape, ElementType::new_i32(1.0), trf_load_counting(n * 12 * w, 4));
  EXPECT_NE(panic_text([&] { calculate_tavrin(odd, wide_source); }).find("data_offset"), std::string::npos);
}

}  // namespace
}  // namespace halcyte
