/*
 * Checks fetch sequencers from building to fetched bytes. A record comes either from
 * new_fetch_sequencer, which verifies it, or from the unverified builder, after which a test edits
 * fields, clears the flag and calls verify. The record and one or two random input images then go
 * to calculate, and the output is compared with index arithmetic written out in the test. Other
 * tests match the error texts of verification, table lookup, gather and conversion, some of them
 * only on one chip generation. The last tests drive fetch_byte_walk directly.
 */
#include "tu_model/ostraval/fetch_sequencer.hpp"

#include <cstring>
#include <functional>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "npu_ir_common/quantization.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

std::uint64_t slices() { return global_config().num_slices; }

// Tensors of the 8- and 16-bit integer kinds carry one quantization parameter.
ElementType i8() { return ElementType::new_i8(0, 1.0); }
ElementType i16() {
  return ElementType(ElementKind::Int16,
                     QuantizationInfo{{QuantizationParameter::from_zero_point_and_scale<std::int16_t>(0, 1.0)}, {}});
}

// [P = slices], [A = a], [B = b], alignment `align`.
BufferShape source(std::uint64_t a, std::uint64_t b, std::uint64_t align) {
  // There is one partition per slice, each holding a rows of b elements. With rows that are
  // already a multiple of the alignment, element (A, B) lies at a * b_size + b, the formula the
  // tests below use.
  return BufferShape{all_slices(), TaggedShape{{label("A"), a}}, TaggedShape{{label("B"), b}}, align};
}

// The seed fixes the contents, so a failure can be repeated. Tests with two inputs use different
// seeds, which lets them notice swapped buffers.
Buffer random_image(std::uint64_t bytes, unsigned seed) {
  std::mt19937 gen(seed);
  Buffer buffer = BufferMemory::allocate(bytes);
  for (auto& b : buffer.as_bytes_mut()) b = static_cast<std::byte>(gen() & 0xFF);
  return buffer;
}

std::uint8_t at(const Buffer& b, std::uint64_t i) { return static_cast<std::uint8_t>(b.as_bytes()[i]); }

// Wraps a single image in the array that calculate expects. Interleaving fetches need two inputs
// and call calculate themselves.
Tensor run_fetch(const FetchSequencer& f, const Buffer& input) {
  const Buffer inputs[] = {input};
  return calculate(f, inputs);
}

TEST(FetchSequencer, DenseFetchCopiesTheImage) {
  // Leaving out both the fetch size and the projection gives a walk over the source in its own
  // order, so 4 x 16 = 64 bytes per slice come out unchanged.
  const FetchSequencer f = new_fetch_sequencer(source(4, 16, 8), i8(), std::nullopt, std::nullopt);
  EXPECT_EQ(fetched_shape(f), source(4, 16, 8));
  const Buffer input = random_image(slices() * 64, 1);
  const Tensor out = run_fetch(f, input);
  EXPECT_EQ(out.element_type, i8());
  EXPECT_EQ(bytes_of(out.buffer), bytes_of(input));
}

// The projection puts B outside and A inside while keeping their source strides, so the output is
// the transposed matrix. For b = 1 and a = 2, output byte 1 * 4 + 2 = 6 comes from input byte 2 *
// 16 + 1 = 33.
TEST(FetchSequencer, TransposingWalkMatchesIndexReference) {
  TU_SKIP_UNLESS_OSTRAVAL();
  // One-byte fetches: the whole projection is in-slice, the tail empty.
  const FetchSequencer f = new_fetch_sequencer(source(4, 16, 8), i8(), std::uint64_t{1},
                                               projection({axis(label("B"), 16, 1), axis(label("A"), 4, 16)}));
  const Buffer input = random_image(slices() * 64, 2);
  const Tensor out = run_fetch(f, input);
  ASSERT_EQ(out.buffer.size(), slices() * 64);
  for (std::uint64_t s = 0; s < slices(); ++s)
    for (std::uint64_t b = 0; b < 16; ++b)
      for (std::uint64_t a = 0; a < 4; ++a)
        ASSERT_EQ(at(out.buffer, s * 64 + b * 4 + a), at(input, s * 64 + a * 16 + b)) << s << " " << b << " " << a;
}

// The walk starts at byte 56 of a 64-byte slice, so 8 bytes are real and the other 56 lie past its
// end. They must read 0xFF and not the bytes of the next slice, which is why the first slice is
// checked as well as the last.
TEST(FetchSequencer, OutsideTheSliceReadsFF) {
  const FetchSequencer f = new_fetch_sequencer(source(4, 16, 8), i8(), std::nullopt,
                                               projection({axis(label("A"), 4, 16), axis(label("B"), 16, 1)}, 56));
  const Buffer input = random_image(slices() * 64, 3);
  const Tensor out = run_fetch(f, input);
  for (std::uint64_t s : {std::uint64_t{0}, slices() - 1}) {
    for (std::uint64_t i = 0; i < 8; ++i) EXPECT_EQ(at(out.buffer, s * 64 + i), at(input, s * 64 + 56 + i));
    for (std::uint64_t i = 8; i < 64; ++i) ASSERT_EQ(at(out.buffer, s * 64 + i), 0xFF) << i;
  }
}

TEST(FetchSequencer, InterleavedInputsLandOneStrideApart) {
  // Starts from the unverified builder so that interleave is set before verify looks at the
  // record; calculate refuses a record whose unverified flag is still set.
  FetchSequencer f = new_unverified_fetch_sequencer(source(4, 16, 8), i8(), std::nullopt, std::nullopt);
  f.interleave = true;
  f.unverified = false;
  verify(f);
  // The inputs become an extra axis of size 2 inside A, so rows of the two images alternate.
  EXPECT_EQ(fetched_shape(f).in_slice_shape, (TaggedShape{{label("A"), 4}, {label("interleave"), 2}}));
  const Buffer first = random_image(slices() * 64, 4);
  const Buffer second = random_image(slices() * 64, 5);
  const Buffer both[] = {first, second};
  const Tensor out = calculate(f, both);
  ASSERT_EQ(out.buffer.size(), slices() * 128);
  // Samples every 21st slice. Each row A takes 32 output bytes, 16 from the first image and then
  // 16 from the second: for a = 1, bytes 32 to 47 and 48 to 63.
  for (std::uint64_t s = 0; s < slices(); s += 21)
    for (std::uint64_t a = 0; a < 4; ++a)
      for (std::uint64_t b = 0; b < 16; ++b) {
        ASSERT_EQ(at(out.buffer, s * 128 + a * 32 + b), at(first, s * 64 + a * 16 + b));
        ASSERT_EQ(at(out.buffer, s * 128 + a * 32 + 16 + b), at(second, s * 64 + a * 16 + b));
      }
  const Buffer one[] = {first};
  EXPECT_EQ(error_text([&] { calculate(f, one); }), "input_buffers.len() (1) != 2 (2)");
  // The second image is 8 bytes longer, so the error must name both lengths.
  const Buffer uneven[] = {first, random_image(slices() * 64 + 8, 6)};
  EXPECT_EQ(
      error_text([&] { calculate(f, uneven); }),
      fmt::format("input_buffers[0].len() ({}) != input_buffers[1].len() ({})", slices() * 64, slices() * 64 + 8));
}

TEST(FetchSequencer, CustomBasesMoveTheWalkByWholeElements) {
  struct Case {
    const char* name;
    ElementType type;
    std::uint64_t align;
    // 4 x 16 elements times the element size. The alignments 8 and 4 are counted in elements, so
    // both come to 8 bytes.
    std::uint64_t slice_bytes;
  };
  // Base 1 of an outermost axis of 4: a quarter of the slice.
  for (const Case& c : {Case{"i8", i8(), 8, 64}, Case{"i16", i16(), 4, 128}}) {
    SCOPED_TRACE(c.name);
    FetchSequencer f = new_unverified_fetch_sequencer(source(4, 16, c.align), c.type, std::nullopt, std::nullopt);
    f.custom_bases = std::vector<std::uint64_t>(slices(), 1);
    f.unverified = false;
    verify(f);
    const Buffer input = random_image(slices() * c.slice_bytes, 7);
    const Tensor out = run_fetch(f, input);
    // One step of the outermost axis in bytes: 16 for i8 and 32 for i16. Two element widths show
    // that a base counts positions on that axis, not bytes.
    const std::uint64_t shift = c.slice_bytes / 4;
    for (std::uint64_t i = 0; i < c.slice_bytes; ++i) {
      // Checked on slice 1. For i8, output byte 0 is the slice's byte 16, and from i = 48 on the
      // walk has left the slice and reads 0xFF.
      const std::uint8_t expected = i + shift < c.slice_bytes ? at(input, c.slice_bytes + i + shift) : 0xFF;
      ASSERT_EQ(at(out.buffer, c.slice_bytes + i), expected) << i;
    }
  }
}

TEST(FetchSequencer, UnverifiedCustomBasesMustCoverTheSlices) {
  // As read from a program: not verified again, so calculate checks the list.
  FetchSequencer f = new_fetch_sequencer(source(4, 16, 8), i8(), std::nullopt, std::nullopt);
  // The builder has already verified the record, so this short list is first met in calculate.
  f.custom_bases = std::vector<std::uint64_t>(slices() - 1, 0);
  const Buffer input = random_image(slices() * 64, 14);
  EXPECT_EQ(error_text([&] { run_fetch(f, input); }),
            fmt::format("{} custom bases for {} slices", slices() - 1, slices()));
}

// As read from a program, the loop sizes are not verified again: a stream
// that reads its 64-byte input slice 2^15 times over (2 MiB a slice) is
// refused before it is sized; a few rereads are fetched.
TEST(FetchSequencer, AStreamPastWhatItsInputAllowsIsRefused) {
  const Buffer input = random_image(slices() * 64, 15);
  // Puts an axis of stride 0 in front of the verified walk, which makes it start over from the
  // same bytes the given number of times.
  const auto repeated = [](std::uint64_t times) {
    FetchSequencer f = new_fetch_sequencer(source(4, 16, 8), i8(), std::nullopt, std::nullopt);
    StridedAxes axes;
    axes.push_back(axis(times, 0));
    for (const AxisTagSizeStride& a : f.sequencer.projection.axes) axes.push_back(a);
    f.sequencer.projection.axes = axes;
    return f;
  };
  const std::uint64_t span = global_config().size_sram_slice_address_space;
  // The stream must exceed both limits to be refused. The second operand keeps many * 64 above the
  // slice's address space in a larger configuration, and 2^15 rereads are far past 256.
  const std::uint64_t many = std::max<std::uint64_t>(std::uint64_t{1} << 15, span / 64 + 1);
  EXPECT_EQ(error_text([&] { run_fetch(repeated(many), input); }),
            fmt::format("FetchSequencer would make {} bytes a slice from 64 input bytes a slice: more than 256 times "
                        "them and than a slice's SRAM address space of {} bytes",
                        many * 64, span));
  // Two rereads give 128 bytes from 64, well within the factor of 256.
  const Tensor twice = run_fetch(repeated(2), input);
  ASSERT_EQ(twice.buffer.size(), slices() * 128);
  for (std::uint64_t s = 0; s < slices(); ++s)
    for (std::uint64_t i = 0; i < 128; ++i) ASSERT_EQ(at(twice.buffer, s * 128 + i), at(input, s * 64 + i % 64));
}

TEST(FetchSequencer, LastAxisPadding) {
  // L = 24 in chunks of 8, counts [6, 1]: e = 14, 15 and 17..23 padded; left
  // padding 2 pads e = 0, 1. Row A = 1 of the per-axis form keeps 5.
  struct Case {
    const char* name;
    // Counts on the right say how many elements are kept, whereas left says how many are replaced.
    RightPadding right;
    std::uint64_t left;
    std::vector<std::vector<std::uint64_t>> padded;  // per row A
  };
  // Two counts meet three chunks and apply to the last two: elements 8 to 15 keep 6, so 14 and 15
  // are padded, and 16 to 23 keep only 16. In the second case the count is picked by the index on
  // A, so row 0 keeps all 24 and row 1 pads from 5 on.
  const Case cases[] = {
      {"fixed counts",
       RightPadding::FixedValidCount{{6, 1}},
       2,
       {{0, 1, 14, 15, 17, 18, 19, 20, 21, 22, 23}, {0, 1, 14, 15, 17, 18, 19, 20, 21, 22, 23}}},
      {"count per axis",
       RightPadding::ValidCountPerAxis{{24, 5}, label("A")},
       0,
       {{}, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchSequencer f = new_unverified_fetch_sequencer(source(2, 24, 8), i8(), std::nullopt, std::nullopt);
    PadCount left;
    // With a left count of 0 the default PadCount stays in place, which covers a record without
    // left padding.
    if (c.left != 0) left = PadCount(PadCountValue{c.left});
    f.padding = FetchPadding::LastAxisPad{0xAB, label("B"), left, c.right};
    f.unverified = false;
    verify(f);
    const Buffer input = random_image(slices() * 48, 8);
    const Tensor out = run_fetch(f, input);
    for (std::uint64_t s : {std::uint64_t{0}, slices() - 1})
      for (std::uint64_t a = 0; a < 2; ++a)
        for (std::uint64_t e = 0; e < 24; ++e) {
          // Each slice holds two rows of 24, so row A = 1 starts at byte 24 of its slice.
          const std::uint64_t i = s * 48 + a * 24 + e;
          const bool pad = std::count(c.padded[a].begin(), c.padded[a].end(), e) != 0;
          ASSERT_EQ(at(out.buffer, i), pad ? 0xAB : at(input, i)) << a << " " << e;
        }
  }
}

TEST(FetchSequencer, TableLookupReplacesKeys) {
  TU_SKIP_UNLESS_OSTRAVAL();
  FetchSequencer f = new_fetch_sequencer(source(4, 16, 8), i8(), std::nullopt, std::nullopt);
  std::vector<std::uint8_t> table;
  // One entry for each possible 8-bit key, two bytes wide as the value type is i16. The bytes
  // differ for most keys, so a wrong byte order or entry width would show.
  for (unsigned k = 0; k < 256; ++k) {
    table.push_back(static_cast<std::uint8_t>(k * 3 + 1));
    table.push_back(static_cast<std::uint8_t>(k));
  }
  // The last argument, table_dup_count, is the largest accepted; 16 is refused, as a later test
  // shows.
  table_lookup(f, table, i16(), 15);
  EXPECT_EQ(output_element_type(f), i16());
  const Buffer input = random_image(slices() * 64, 9);
  const Tensor out = run_fetch(f, input);
  ASSERT_EQ(out.buffer.size(), slices() * 128);
  for (std::uint64_t i = 0; i < slices() * 64; i += 7) {
    // The key is the unsigned value of the stored byte, even though the element type is signed:
    // byte 0xFF selects entry 255, not -1. Each key byte becomes two output bytes, hence the index
    // 2 * i.
    const unsigned k = at(input, i);
    ASSERT_EQ(at(out.buffer, 2 * i), static_cast<std::uint8_t>(k * 3 + 1));
    ASSERT_EQ(at(out.buffer, 2 * i + 1), k);
  }
  EXPECT_EQ(error_text([&] { table_lookup(f, table, ElementKind::Int16, 0); }),
            "FetchSequencer::gather or FetchSequencer::table_lookup should be called once");
}

TEST(FetchSequencer, DequantizeToInt32) {
  TU_SKIP_UNLESS_OSTRAVAL();
  // This local hides the i8() helper, since the test needs a zero point other than 0 to see it
  // subtracted.
  const ElementType i8 = ElementType::new_i8(3, 0.5);
  FetchSequencer f = new_fetch_sequencer(source(4, 16, 8), i8, std::nullopt, std::nullopt);
  set_conversion(f, FetchConversion::DequantizePerTensor{ElementType::new_i32(1.0)});
  const Buffer input = random_image(slices() * 64, 10);
  const Tensor out = run_fetch(f, input);
  ASSERT_EQ(out.buffer.size(), slices() * 256);
  const auto values = out.buffer.as_slice<std::int32_t>();
  // Only the zero point is removed; the scale of 0.5 is not applied to the integers. A stored 0xFF
  // is -1 as a signed byte and gives -4. Each element grows from one byte to four, so a slice
  // yields 256 bytes.
  for (std::uint64_t i = 0; i < slices() * 64; ++i)
    ASSERT_EQ(values[i], static_cast<std::int8_t>(at(input, i)) - 3) << i;

  FetchSequencer g = new_fetch_sequencer(source(4, 16, 2), ElementKind::Float32, std::nullopt, std::nullopt);
  EXPECT_EQ(error_text([&] { set_conversion(g, FetchConversion::DequantizePerTensor{ElementKind::Int32}); }),
            "unsupported fetch type conversion");
  // A refused conversion must leave the record as it was.
  EXPECT_TRUE(g.conversion.is<FetchConversion::None>());
}

TEST(FetchSequencer, RefusesUnverifiedRecords) {
  const FetchSequencer f = new_unverified_fetch_sequencer(source(4, 16, 8), i8(), std::nullopt, std::nullopt);
  const Buffer input = random_image(slices() * 64, 11);
  EXPECT_EQ(error_text([&] { run_fetch(f, input); }), "FetchSequencer is not verifed");
}

TEST(FetchSequencer, VerificationMessagesSecondGeneration) {
  TU_SKIP_UNLESS_OSTRAVAL();
  struct Case {
    const char* name;
    std::function<void()> build;
    std::string message;
  };
  // Returns a function that does the building later, inside error_text, where its error can be
  // caught. The edit runs before verify, so the changed fields are what gets checked, and it is
  // captured by value because the case outlives this call.
  const auto with = [](auto&& edit) {
    return [edit] {
      FetchSequencer f = new_unverified_fetch_sequencer(source(4, 16, 8), i8(), std::nullopt, std::nullopt);
      edit(f);
      f.unverified = false;
      verify(f);
    };
  };
  // Each case breaks one rule. For the bubble, a tail of 10 fetched in units of 4 rounds up to 12,
  // leaving 2 places without data. For the last case, the outermost axis has size 4, so bases 0 to
  // 3 are valid and 4 is the first one refused.
  const Case cases[] = {
      {"64-bit elements",
       [] { new_fetch_sequencer(source(4, 16, 1), ElementKind::Float64, std::nullopt, std::nullopt); },
       "invalid element type"},
      {"fetch size 3", [] { new_fetch_sequencer(source(4, 16, 8), i8(), std::uint64_t{3}, std::nullopt); },
       "invalid fetch size"},
      {"bubble at the tail with small fetches",
       [] { new_fetch_sequencer(source(4, 10, 8), i8(), std::uint64_t{4}, std::nullopt); },
       "When fetch size is [1,2,4], aligned_tail_shape_volume and tail_volume should be equal. It means no bubble at "
       "tail(aligned_tail_shape_volume: 12, tail_volume: 10)"},
      {"misaligned offset",
       [] {
         new_fetch_sequencer(source(4, 16, 8), i8(), std::nullopt,
                             projection({axis(label("A"), 4, 16), axis(label("B"), 8, 1)}, 3));
       },
       "invalid projection:\n" + display(projection({axis(label("A"), 4, 16), axis(label("B"), 8, 1)}, 3))},
      {"preserved axis not aligned", with([](FetchSequencer& f) {
         // The padded axis B has 10 elements, no multiple of the alignment 8. The projection is
         // replaced together with the source shape, so that the walk still covers the shape it
         // reads from.
         f.sequencer.source_shape = source(4, 10, 8);
         f.sequencer.projection = source(4, 10, 8).slice_strided_shape();
         f.padding = FetchPadding::LastAxisPad{0, label("B"), PadCount(), RightPadding::None{}};
       }),
       "preserved axes should be aligned to target_tail_shape_alignment"},
      {"slice volume not a whole word",
       [] { new_fetch_sequencer(source(1, 4, 4), i8(), std::uint64_t{4}, std::nullopt); },
       "slice volume of output shape should be multiple of word size"},
      {"custom bases without an in-slice axis",
       [] {
         // A custom base moves along the outermost in-slice axis, and this shape has only
         // partitions and a tail.
         const BufferShape flat{all_slices(), TaggedShape{}, TaggedShape{{label("B"), 16}}, 8};
         FetchSequencer f = new_unverified_fetch_sequencer(flat, i8(), std::nullopt, std::nullopt);
         f.custom_bases = std::vector<std::uint64_t>(slices(), 0);
         f.unverified = false;
         verify(f);
       },
       "there should be at least one axis in in-slice shape"},
      {"one custom base too few",
       with([](FetchSequencer& f) { f.custom_bases = std::vector<std::uint64_t>(slices() - 1, 0); }),
       "all slices should have custom base("},
      {"custom base at the outermost size",
       with([](FetchSequencer& f) { f.custom_bases = std::vector<std::uint64_t>(slices(), 4); }),
       "all custom base offsets should be less than outermost axis("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = error_text(c.build);
    // Only the start is compared, as some expected texts stop at an opening bracket before details
    // that are not checked here.
    EXPECT_EQ(text.substr(0, c.message.size()), c.message);
  }
  // With an explicit fetch size the projection check is left out.
  EXPECT_NO_THROW(new_fetch_sequencer(source(4, 16, 8), i8(), std::uint64_t{8},
                                      projection({axis(label("A"), 4, 16), axis(label("B"), 8, 1)}, 3)));
  // The tail of 32 is a multiple of each size, so even the small fetches leave no bubble.
  for (std::uint64_t size : {1, 2, 4, 8, 16, 32})
    EXPECT_NO_THROW(new_fetch_sequencer(source(4, 32, 32), i8(), size, std::nullopt)) << size;
}

TEST(FetchSequencer, TableLookupAndConversionRules) {
  TU_SKIP_UNLESS_OSTRAVAL();
  const auto fresh = [](ElementType type) {
    return new_fetch_sequencer(source(4, 16, 8), type, std::nullopt, std::nullopt);
  };
  FetchSequencer f = fresh(ElementKind::Int8);
  // The table is empty in these calls, yet the errors concern the value size and the duplicate
  // count, so those checks come before any complaint about the table's contents.
  EXPECT_EQ(error_text([&] { table_lookup(f, {}, ElementKind::Float64, 0); }), "value_size should be 1, 2 or 4 byte");
  EXPECT_EQ(error_text([&] { table_lookup(f, {}, ElementKind::Int8, 16); }), "table_dup_count must be smaller than 16");
  // Float32 elements would be 4-byte keys, wider than the 2 bytes a key may have.
  FetchSequencer wide = new_fetch_sequencer(source(4, 16, 2), ElementKind::Float32, std::nullopt, std::nullopt);
  EXPECT_EQ(error_text([&] { table_lookup(wide, {}, ElementKind::Int8, 0); }), "key_size should be 1 or 2 byte");
  // Order matters: a lookup works on the fetched elements as keys, so it is refused once a
  // conversion has been set.
  FetchSequencer converted = fresh(ElementType::new_i8(0, 1.0));
  set_conversion(converted, FetchConversion::DequantizePerTensor{ElementKind::Int32});
  EXPECT_EQ(error_text([&] { table_lookup(converted, {}, ElementKind::Int8, 0); }),
            "FetchSequencer::table_lookup should be called before FetchSequencer::set_conversion");
  FetchSequencer gathered = fresh(ElementKind::Int8);
  // A gather uses up the single place for a table, so a second one fails even on the same axis.
  gather(gathered, label("A"), {3, 2, 1, 0});
  EXPECT_EQ(error_text([&] { gather(gathered, label("A"), {0}); }),
            "FetchSequencer::gather or FetchSequencer::table_lookup should be called once");
}

TEST(FetchSequencer, GatherTakesPositionsFromTheTable) {
  TU_SKIP_UNLESS_OSTRAVAL();
  FetchSequencer f = new_fetch_sequencer(source(4, 16, 8), i8(), std::nullopt, std::nullopt);
  // Output row a is input row table[a]. Positions may repeat or be left out: row 2 is read twice
  // here and row 1 not at all.
  gather(f, label("A"), {2, 2, 0, 3});
  const Buffer input = random_image(slices() * 64, 12);
  const Tensor out = run_fetch(f, input);
  const std::uint64_t rows[] = {2, 2, 0, 3};
  for (std::uint64_t s = 0; s < slices(); s += 9)
    for (std::uint64_t a = 0; a < 4; ++a)
      for (std::uint64_t b = 0; b < 16; ++b)
        ASSERT_EQ(at(out.buffer, s * 64 + a * 16 + b), at(input, s * 64 + rows[a] * 16 + b));
}

TEST(FetchSequencer, VerificationMessagesFirstGeneration) {
  TU_SKIP_UNLESS_TAVRIN();
  // A fetch size of 4, or below it a tail alignment of 4, is refused on this generation, while the
  // alignment of 8 with the default fetch size is accepted.
  EXPECT_EQ(error_text([] { new_fetch_sequencer(source(4, 16, 8), i8(), std::uint64_t{4}, std::nullopt); }),
            "invalid fetch size");
  EXPECT_EQ(error_text([] { new_fetch_sequencer(source(4, 16, 4), i8(), std::nullopt, std::nullopt); }),
            "invalid tail shape alignment for tavrin");
  FetchSequencer f = new_fetch_sequencer(source(4, 16, 8), i8(), std::nullopt, std::nullopt);
  EXPECT_EQ(error_text([&] { gather(f, label("A"), {0, 1, 2, 3}); }), "the tavrin only support FetchMode::TensorLoop.");
  FetchSequencer g = new_fetch_sequencer(source(4, 16, 8), ElementType::new_i8(0, 1.0), std::nullopt, std::nullopt);
  // Sets the field directly instead of going through set_conversion, so the refusal has to come
  // from calculate.
  g.conversion = FetchConversion::DequantizePerTensor{ElementKind::Int32};
  const Buffer input = random_image(slices() * 64, 13);
  EXPECT_EQ(error_text([&] { run_fetch(g, input); }), "fetch conversion not supported in tavrin");
}

TEST(FetchSequencer, AccessPatternNeedsOneBasePerInput) {
  const FetchSequencer f = new_fetch_sequencer(source(4, 16, 8), i8(), std::nullopt, std::nullopt);
  // Two bases would fit an interleaving record, but this one reads a single input.
  const std::uint32_t two[] = {0, 4};
  EXPECT_EQ(error_text([&] { sram_access_pattern(f, two); }),
            "only one sram input should be given to a non-interleaving FetchSequencer");
  const std::uint32_t one[] = {0};
  EXPECT_NO_THROW(sram_access_pattern(f, one));
}

// Runs the same random walk with the last argument true and then false, and expects equal bytes.
// The fixed seed makes the 200 rounds repeatable, and the trace gives the round that failed.
TEST(FetchByteWalk, RunsMatchThePairwiseWalk) {
  std::mt19937 gen(42);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // A random dense destination and a source over a permutation of the
    // same sizes with random padding, offset and direction.
    const std::uint64_t n = 1 + gen() % 4;
    std::vector<std::uint64_t> sizes(n);
    for (auto& s : sizes) s = 1 + gen() % 6;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), gen);
    std::vector<AxisTagSizeStride> src_list(n);
    // Source strides grow along the shuffled order, and each step may add one unused position:
    // with stride 1 and size 3 the next stride is 3 or 4. Entries are stored under their logical
    // index, so they still pair with the destination axes by position and size.
    std::int64_t stride = 1 + static_cast<std::int64_t>(gen() % 2);
    for (std::size_t k = n; k-- > 0;) {
      src_list[order[k]] = axis(sizes[order[k]], stride);
      stride *= static_cast<std::int64_t>(sizes[order[k]] + gen() % 2);
    }
    StridedAxes src_axes;
    for (const auto& a : src_list) src_axes.push_back(a);
    Projection src = Projection::from_axes(src_axes);
    // Offsets run from -3 to 5, so some walks begin before the input or run past its end, and both
    // modes must treat those reads alike.
    src.offset = static_cast<std::int64_t>(gen() % 9) - 3;
    StridedAxes dst_axes;
    std::int64_t d = 1;
    for (std::size_t k = n; k-- > 0;) {
      // Built from the innermost axis outwards, each new axis going in front. The strides are
      // dense, and d ends as the total number of output bytes.
      dst_axes.insert(0, axis(sizes[k], d));
      d *= static_cast<std::int64_t>(sizes[k]);
    }
    const Projection dst = Projection::from_axes(dst_axes);
    // After the loop, stride is the full extent of the source layout. Up to 2 bytes are cut off to
    // provoke reads past the end, but at least 1 byte is kept.
    std::vector<std::byte> input(static_cast<std::size_t>(std::max<std::int64_t>(stride - gen() % 3, 1)));
    for (auto& b : input) b = static_cast<std::byte>(gen());
    std::vector<std::byte> fast(static_cast<std::size_t>(d));
    std::vector<std::byte> slow(fast.size());
    fetch_byte_walk(src, input, dst, fast, std::nullopt, true);
    fetch_byte_walk(src, input, dst, slow, std::nullopt, false);
    ASSERT_EQ(fast, slow);
  }
}

// Reads outside the input are tolerated, but writes outside the output are not. An offset of -1 is
// reported as an error, while an offset of 1 makes the eighth byte land at index 8 of an 8-byte
// output and must panic; there any non-empty text will do.
TEST(FetchByteWalk, NegativeDestinationIsAnError) {
  std::vector<std::byte> input(8);
  std::vector<std::byte> output(8);
  EXPECT_EQ(error_text([&] {
              fetch_byte_walk(projection({axis(8, 1)}), input, projection({axis(8, 1)}, -1), output, std::nullopt,
                              true);
            }),
            "out of range integral type conversion attempted");
  EXPECT_NE(panic_text([&] {
              fetch_byte_walk(projection({axis(8, 1)}), input, projection({axis(8, 1)}, 1), output, std::nullopt, true);
            }),
            "");
}

}  // namespace
}  // namespace halcyte
