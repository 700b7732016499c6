// The second generation's fetch sequencer: the byte walk, the access pattern,
// last-axis padding, table lookup and conversion.

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_config/global.hpp"
#include "tu_model/axis_ops.hpp"
#include "tu_model/error.hpp"
#include "tu_model/ostraval/fetch_detail.hpp"
#include "tu_model/ostraval/fetch_sequencer.hpp"

namespace halcyte {
namespace {

// Row-major offsets of a strided shape, advanced by whole runs of the
// innermost axis. Offsets wrap in 64 bits, so negative strides work.
class Cursor {
 public:
  // The start is the shape's offset plus each axis's term at index 0. That term is zero except on
  // a table axis, where positions [3, 1] with stride 4 start the walk 12 past the offset.
  Cursor(const Projection& shape, std::optional<ByteWalkTable> table) : table_(table) {
    for (const auto& a : shape.axes) {
      sizes_.push_back(a.size);
      strides_.push_back(a.stride);
    }
    idx_.assign(sizes_.size(), 0);
    offset_ = shape.offset;
    for (std::size_t k = 0; k < sizes_.size(); ++k) offset_ = wrapping_add(offset_, term(k, 0));
  }

  // Gives 1 without axes and 0 when an axis is empty. A table axis contributes its own size, not
  // the length of its table.
  std::uint64_t count() const {
    std::uint64_t n = 1;
    for (auto s : sizes_) n = mul_or_panic(n, s);
    return n;
  }
  std::int64_t offset() const { return offset_; }
  // The innermost axis's size and stride (1 and 0 without axes); a table
  // axis there walks no fixed stride and counts as size 1.
  std::uint64_t inner_size() const {
    if (sizes_.empty() || (table_ && table_->axis == sizes_.size() - 1)) return 1;
    return sizes_.back();
  }
  std::int64_t inner_stride() const { return sizes_.empty() ? 0 : strides_.back(); }
  // Moves c positions on; c divides the innermost size (or is 1).
  void advance(std::uint64_t c) {
    // Works like an odometer: the innermost index takes the whole step, and an axis that runs out
    // resets to 0 and carries 1 outwards. Sizes [2, 6] with strides [10, 1] and c = 3 visit
    // offsets 0, 3, 10, 13. The reset drops any remainder, which is why c has to divide the
    // innermost size. After the last position all indices are back at 0.
    std::size_t k = sizes_.size();
    std::uint64_t step = c;
    while (k-- > 0) {
      const std::uint64_t old = idx_[k];
      const std::uint64_t next = old + step;
      if (next < sizes_[k]) {
        // Applies the difference of two terms instead of a multiple of the stride, because
        // neighbouring table positions may lie any distance apart.
        offset_ = wrapping_add(offset_, wrapping_sub(term(k, next), term(k, old)));
        idx_[k] = next;
        return;
      }
      offset_ = wrapping_add(offset_, wrapping_sub(term(k, 0), term(k, old)));
      idx_[k] = 0;
      step = 1;
    }
  }

 private:
  std::int64_t term(std::size_t k, std::uint64_t i) const {
    // The table replaces the index before the stride is applied: position 5 at stride 8
    // contributes 40. The index is checked here, so a table shorter than its axis shows up when
    // the walk reaches the first uncovered index.
    if (table_ && table_->axis == k) {
      check_index(i, table_->positions.size());
      return wrapping_mul(static_cast<std::int64_t>(table_->positions[i]), strides_[k]);
    }
    return wrapping_mul(static_cast<std::int64_t>(i), strides_[k]);
  }

  std::vector<std::uint64_t> sizes_;
  std::vector<std::int64_t> strides_;
  std::vector<std::uint64_t> idx_;
  std::int64_t offset_ = 0;
  std::optional<ByteWalkTable> table_;
};

// Merges neighbours that walk memory contiguously, so runs grow; the offset
// sequence is unchanged.
Projection coalesced(Projection p) {
  // The result has no tags left, so axes must be looked up by tag before a projection comes
  // through here.
  for (auto& a : p.axes) a.tag = AxisTag();
  p.coalesce_range(0, p.axes.size(), true);
  return p;
}

// Repeats a narrow pad value over all 32 bits, so that a digit can be picked by position alone:
// 0xAB becomes 0xABABABAB for one byte, 0x1234 becomes 0x12341234 for two. Other widths use the
// value as it is.
std::uint32_t pad_word(std::uint32_t value, std::uint64_t element_bytes) {
  if (element_bytes == 1) return (value & 0xFFu) * 0x01010101u;
  if (element_bytes == 2) return (value & 0xFFFFu) * 0x00010001u;
  return value;
}

std::pair<std::uint64_t, std::uint64_t> geometry_or(const FetchSequencer& f, const AxisTag& tag,
                                                    std::string_view what) {
  try {
    return axis_size_and_stride(f, AxisSelector(tag));
  } catch (const Error&) {
    rethrow_with_context(fmt::format("{} {}", what, tag));
  }
}

// Last-axis padding over the fetched slices, in elements of the buffer's
// element type; every 4-bit unit of a padded element takes digit (i mod 8)
// of the pad word, i the unit's index in the buffer.
//
// With e the index along `last_axis` (size L, stride Ls in the slice):
// left padding when e < pad_count. Right padding cuts the axis into chunks of
// a = target_tail_shape_alignment elements. FixedValidCount's k counts belong
// to the last k chunks in order, earlier chunks are whole: L = 20, a = 8,
// counts [6, 1] -> chunks [0, 8) whole, [8, 16) keeps 6, [16, 20) keeps 1, so
// e = 14, 15, 17, 18, 19 are padded. ValidCountPerAxis pads e >= the count at
// the element's position along `valid_count_axis`.
void apply_last_axis_padding(const FetchSequencer& f, const BufferShape& fetched, std::span<std::byte> out,
                             std::uint64_t slices, std::uint64_t slice_bytes) {
  const auto* pad = f.padding.get_if<FetchPadding::LastAxisPad>();
  if (pad == nullptr) return;
  const ElementType memory_type = f.sequencer.element_type;
  // Positions are counted in the buffer's element type, one unit for a 4-bit element and two for
  // an 8-bit one, while the pad word below repeats at the width of the fetched element type.
  const std::uint64_t units = memory_type.size_in_bits() / 4;
  const std::uint32_t word = pad_word(pad->pad_value, fetched_element_type(f).bytes_for_elements(1));
  const auto [length, stride] = geometry_or(f, pad->last_axis, "invalid last axis");
  std::uint64_t vc_size = 1;
  std::uint64_t vc_stride = 1;
  const auto* per_axis = pad->right_padding.get_if<RightPadding::ValidCountPerAxis>();
  if (per_axis) std::tie(vc_size, vc_stride) = geometry_or(f, per_axis->valid_count_axis, "invalid valid count axis");
  const std::uint64_t left = pad->left_padding ? pad->left_padding->pad_count : 0;
  const auto* fixed = pad->right_padding.get_if<RightPadding::FixedValidCount>();
  const std::uint64_t chunk = f.sequencer.target_tail_shape_alignment;
  // An empty axis has no element to pad.
  if (length == 0 || stride == 0 || vc_size == 0 || vc_stride == 0 || chunk == 0) return;
  // Rounds up, so a short last chunk counts: 20 elements in chunks of 8 make 3.
  const std::uint64_t chunks = (length + chunk - 1) / chunk;

  const auto padded = [&](std::uint64_t p) -> bool {
    // Recovers the axis index from the flat position in the slice: with stride 4 and length 6, p =
    // 30 gives 30 / 4 = 7, then 7 % 6 = 1.
    const std::uint64_t e = (p / stride) % length;
    if (e < left) return true;
    if (fixed) {
      const std::uint64_t k = fixed->valid_counts.size();
      const std::uint64_t j = e / chunk;
      // The comparison adds k instead of subtracting it from chunks, which keeps the unsigned
      // arithmetic from wrapping when there are more counts than chunks. With 3 chunks and 2
      // counts, chunk 0 is whole and chunks 1 and 2 use counts 0 and 1. With 4 counts, chunk 0
      // uses count 1 and count 0 goes unused.
      if (j + k < chunks) return false;
      const std::uint64_t i = j + k - chunks;
      return e % chunk >= fixed->valid_counts[i];
    }
    if (per_axis) {
      const std::uint64_t v = (p / vc_stride) % vc_size;
      // The list may be shorter than the axis as long as no element asks for a position beyond it.
      // Elements already claimed by left padding return earlier and do not reach this test.
      if (v >= per_axis->valid_counts.size())
        throw TuModelError(
            fmt::format("no valid count for position {} of the valid count axis {}", v, per_axis->valid_count_axis));
      return e >= per_axis->valid_counts[v];
    }
    return false;
  };
  const std::uint64_t volume = fetched.slice_volume();
  const std::uint64_t aligned_tail = fetched.aligned_tail_volume();
  const std::uint64_t tail = fetched.tail_volume();
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
  for (std::uint64_t s = 0; s < slices; ++s) {
    for (std::uint64_t p = 0; p < volume; ++p) {
      // Skips the alignment gap behind each tail: with a tail of 5 aligned to 8, positions 5, 6
      // and 7 of each row keep what the buffer held.
      if (aligned_tail != 0 && p % aligned_tail >= tail) continue;
      if (!padded(p)) continue;
      for (std::uint64_t q = 0; q < units; ++q) {
        // The unit index runs over the whole buffer, with two units to a byte, so the slice start
        // counts as well. For 8-bit elements in slice 0, p = 3 covers units 6 and 7 and takes the
        // top byte of the pad word.
        const std::uint64_t unit = s * slice_bytes * 2 + p * units + q;
        const auto digit = static_cast<std::uint8_t>((word >> (4 * (unit % 8))) & 0xF);
        std::uint8_t& b = bytes[unit / 2];
        // An even unit is the low half of its byte. The other half is masked back in, since with
        // 4-bit elements it belongs to a neighbour that may not be padded.
        b = unit % 2 == 0 ? static_cast<std::uint8_t>((b & 0xF0) | digit)
                          : static_cast<std::uint8_t>((b & 0x0F) | (digit << 4));
      }
    }
  }
}

template <typename From, typename F>
std::vector<std::uint8_t> widen_each(std::span<const std::uint8_t> bytes, F&& convert) {
  // Trailing bytes that do not fill a whole From are dropped. The converter has to return a 4-byte
  // value, because exactly 4 bytes of it are copied out; memcpy on both sides avoids any alignment
  // demand on the byte buffers.
  const std::size_t n = bytes.size() / sizeof(From);
  std::vector<std::uint8_t> out(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    From v;
    std::memcpy(&v, bytes.data() + i * sizeof(From), sizeof(From));
    const auto r = convert(v);
    std::memcpy(out.data() + i * 4, &r, 4);
  }
  return out;
}

std::vector<std::uint8_t> int32_bytes(const std::vector<std::int32_t>& v) {
  std::vector<std::uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// The conversion of the fetched stream, slice by slice: dequantization
// starts each slice at element 0, groups by the axis stride (per axis) or the
// slice volume (per tensor).
std::vector<std::uint8_t> convert_fetched(const FetchSequencer& f, const BufferShape& out_shape,
                                          std::vector<std::uint8_t> data, std::uint64_t slices) {
  // Leaves before fetch_conversion_kind is called, which throws on a tavrin-like configuration
  // even when both types are equal.
  if (f.conversion.is<FetchConversion::None>()) return data;
  const ElementType fetched = fetched_element_type(f);
  const ElementType target = output_element_type(f);
  const int kind = fetch_conversion_kind(fetched, target);
  if (kind == 0) return data;
  const std::uint64_t out_volume = out_shape.slice_volume();
  // Per tensor, one group spans the slice's whole output. Per axis, the stride counts stored
  // elements and is scaled to unpacked values: stride 8 with a packing factor of 2 gives groups of
  // 16.
  std::uint64_t group = out_volume;
  if (const auto* per_axis = f.conversion.get_if<FetchConversion::DequantizePerAxis>())
    group = mul_or_panic(geometry_or(f, per_axis->axis, "invalid quantization axis").second, fetched.packing_factor());
  // A type without quantization info dequantizes with the single zero point 0.
  std::vector<std::int32_t> zero_points{0};
  if (fetched.quantization_info() != nullptr) zero_points = fetched.zero_points();
  // Relies on data holding the slices back to back at equal size, and on slices being nonzero.
  const std::uint64_t slice_bytes = data.size() / slices;
  std::vector<std::uint8_t> out;
  for (std::uint64_t s = 0; s < slices; ++s) {
    const std::span<const std::uint8_t> in(data.data() + s * slice_bytes, slice_bytes);
    std::vector<std::uint8_t> part;
    switch (kind) {
      case 1: {
        // Each byte unpacks to two values, low half first, the same order in which the padding
        // step numbers its 4-bit units. The vector therefore has twice as many entries as the
        // slice has bytes.
        std::vector<i4> values;
        for (std::uint8_t b : in) {
          values.push_back(di4{b}.low());
          values.push_back(di4{b}.high());
        }
        part = int32_bytes(dequantize_fetched<i4>(values, 0, group, zero_points));
        break;
      }
      case 2:
        part = int32_bytes(dequantize_fetched<std::int8_t>({reinterpret_cast<const std::int8_t*>(in.data()), in.size()},
                                                           0, group, zero_points));
        break;
      case 3: {
        std::vector<std::int16_t> values(in.size() / 2);
        std::memcpy(values.data(), in.data(), values.size() * 2);
        part = int32_bytes(dequantize_fetched<std::int16_t>(values, 0, group, zero_points));
        break;
      }
      case 4: part = widen_each<f8_e4>(in, [](f8_e4 v) { return f8_e4_to_f32(v); }); break;
      case 5: part = widen_each<f8_e5>(in, [](f8_e5 v) { return f8_e5_to_f32(v); }); break;
      case 6: part = widen_each<bf16>(in, [](bf16 v) { return bf16_to_f32(v); }); break;
      case 7: part = widen_each<f16>(in, [](f16 v) { return f16_to_f32(v); }); break;
      // Reached by kind 8 alone, the one conversion that shrinks the stream: 4 bytes in, 2 bytes
      // out.
      default: {
        const std::size_t n = in.size() / 4;
        part.resize(n * 2);
        for (std::size_t i = 0; i < n; ++i) {
          float v;
          std::memcpy(&v, in.data() + i * 4, 4);
          const bf16 r = f32_to_bf16(v);
          std::memcpy(part.data() + i * 2, &r.bits, 2);
        }
      }
    }
    // Slices are appended in order, so the converted stream keeps the slice-by-slice layout
    // whatever the new element width.
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace

// The result selects the branch in convert_fetched, so both have to change together: 0 keeps the
// data, 1 to 3 dequantize to Int32, 4 to 7 widen to Float32 and 8 narrows to Bfloat16.
int fetch_conversion_kind(const ElementType& fetched, const ElementType& target) {
  if (global_config().architecture_kind().is_tavrin_like())
    throw TuModelError("fetch conversion not supported in tavrin");
  using K = ElementKind;
  const K a = fetched.kind();
  const K b = target.kind();
  // Compares kinds only, so types that differ just in their quantization count as equal and the
  // data passes through unconverted.
  if (a == b) return 0;
  if (b == K::Int32) {
    if (a == K::DoubleInt4) return 1;
    if (a == K::Int8 || a == K::Bool) return 2;
    if (a == K::Int16) return 3;
  }
  if (b == K::Float32) {
    if (a == K::Float8e4m3) return 4;
    if (a == K::Float8e5m2) return 5;
    if (a == K::Bfloat16) return 6;
    if (a == K::Float16) return 7;
  }
  if (a == K::Float32 && b == K::Bfloat16) return 8;
  throw TuModelError("unsupported fetch type conversion");
}

// Walks both projections in step and copies source bytes to destination bytes, position by
// position. With runs set, neighbouring positions are moved in blocks sized by the greatest common
// divisor of both innermost sizes: 12 and 8 give blocks of 4. Such a block stays within one
// innermost run on either side.
void fetch_byte_walk(const Projection& source, std::span<const std::byte> input, const Projection& destination,
                     std::span<std::byte> output, std::optional<ByteWalkTable> table, bool runs) {
  // With a table the source keeps its axes as given, because the table names its axis by index and
  // merging axes would shift that index.
  const Projection src_shape = runs && !table ? coalesced(source) : source;
  const Projection dst_shape = runs ? coalesced(destination) : destination;
  Cursor src(src_shape, table);
  Cursor dst(dst_shape, std::nullopt);
  const std::uint64_t total = src.count();
  // Both walks are sized by records read from the model.
  if (total != dst.count())
    throw TuModelError(fmt::format("the fetch walks {} source offsets and {} destination offsets", total, dst.count()));
  // Blocks along which both sides step by their innermost strides: runs of
  // both move at once, contiguous ones by memcpy.
  const std::uint64_t chunk = runs ? std::gcd(src.inner_size(), dst.inner_size()) : 1;
  // A block of one byte has no inner step. Zero strides make its first and last offsets coincide
  // and send it to the plain loop instead of memcpy.
  const std::int64_t ss = chunk > 1 ? src.inner_stride() : 0;
  const std::int64_t ds = chunk > 1 ? dst.inner_stride() : 0;
  const auto in_len = static_cast<std::int64_t>(input.size());
  const auto out_len = static_cast<std::int64_t>(output.size());
  const auto c = static_cast<std::int64_t>(chunk);
  // total is a multiple of chunk, since chunk divides the innermost size, so the last block is a
  // full one. An empty walk skips the loop altogether.
  for (std::uint64_t done = 0; done < total; done += chunk) {
    const std::int64_t d = dst.offset();
    const std::int64_t s = src.offset();
    // Offsets change linearly within a block, so testing its two ends covers the bytes between
    // them. Taking min and max of the ends allows for negative strides: d = 10, ds = -2 and c = 4
    // end at 4.
    const std::int64_t d_last = d + (c - 1) * ds;
    const std::int64_t s_last = s + (c - 1) * ss;
    if (std::min(d, d_last) < 0) throw TuModelError(std::string(OUT_OF_RANGE));
    check(std::max(d, d_last) < out_len, "destination offset < output slice length");
    // Unlike the destination, a source block may leave its slice; this decides between the fast
    // copies and the byte-by-byte path.
    const bool inside = std::min(s, s_last) >= 0 && std::max(s, s_last) < in_len;
    if (inside && ss == 1 && ds == 1) {
      std::memcpy(output.data() + d, input.data() + s, chunk);
    } else if (inside) {
      for (std::int64_t i = 0; i < c; ++i)
        output[static_cast<std::size_t>(d + i * ds)] = input[static_cast<std::size_t>(s + i * ss)];
    } else {
      // A table walk has to stay inside the input. Other walks read 0xFF for each byte outside it:
      // with 10 input bytes, a block of 4 from offset 8 yields bytes 8 and 9, then two bytes of
      // 0xFF.
      check(!table, "source offset < input slice length");
      for (std::int64_t i = 0; i < c; ++i) {
        const std::int64_t at = s + i * ss;
        output[static_cast<std::size_t>(d + i * ds)] =
            at >= 0 && at < in_len ? input[static_cast<std::size_t>(at)] : std::byte{0xFF};
      }
    }
    // Both cursors move by the same count, which keeps the pairing of source and destination even
    // where their axes are divided differently.
    src.advance(chunk);
    dst.advance(chunk);
  }
}

// Builds the address parameters for reading the fetch's input from SRAM. The projection is reduced
// to the axes that must stay visible, then moved to the first base. Two interleaved inputs become
// one extra axis of size 2, whose stride is the distance between their bases.
halcops::AddressParams sram_access_pattern(const FetchSequencer& f, std::span<const std::uint32_t> bases) {
  if (f.interleave && bases.size() != 2)
    throw TuModelError("two sram inputs should be given to an interleaving FetchSequencer");
  if (!f.interleave && bases.size() != 1)
    throw TuModelError("only one sram input should be given to a non-interleaving FetchSequencer");
  const Config& config = global_config();
  // Bytes of one aligned tail, the unit by which the innermost axis is split and coarsened below.
  const std::uint64_t fs = f.sequencer.element_type.bytes_for_elements(f.sequencer.target_tail_shape_alignment);
  std::vector<AxisSelector> preserved = preserved_axes(f);
  Projection p = byte_projection(f.sequencer, preserved);
  if (config.architecture_kind().is_tavrin_like()) p.split_axis(p.axes.size() - 1, fs);
  p.coarsen(AxisSelector::Last{}, fs);
  // Keeps the innermost axis through retain_tags, even if preserved_axes did not list it.
  preserved.emplace_back(AxisSelector::Last{});
  // The first generation's split renames the innermost axis's tag.
  std::erase_if(preserved, [&](const AxisSelector& s) { return !resolve_axis_position(s, p.axes.span()).found; });
  p.retain_tags(preserved);
  merge_untagged_runs(p, true, preserved);
  // Without a named interleave axis the new axis goes in at the innermost position. Positions are
  // taken only now, because dropping and merging axes above changes them.
  std::uint64_t at = p.axes.size() - 1;
  if (f.interleave) {
    if (f.interleave_axis) {
      const auto pos = p.position(*f.interleave_axis);
      if (!pos) panic(std::string(UNWRAP_NONE));
      at = *pos;
    }
    insert_labeled_axis(p, AxisSelector(at), 2, "interleave");
  }
  const auto w = static_cast<std::int64_t>(config.sram_access_width);
  // Bases count SRAM accesses, not bytes. With an access width of 32, bases 4 and 10 give a byte
  // offset of 128 and, below, an interleave stride of 192.
  p.shift_offset(mul_or_panic(static_cast<std::int64_t>(bases[0]), w));
  if (f.interleave) {
    // The subtraction is done in signed 64 bits, so a second base below the first comes out
    // negative and fails the check instead of wrapping.
    const std::int64_t stride = mul_or_panic(static_cast<std::int64_t>(bases[1]) - bases[0], w);
    check(stride >= 0, "interleave stride >= 0");
    // insert_labeled_axis has put the new axis at this position, so its stride is set by index.
    p.axes[at].stride = stride;
  }
  return p.to_address_params();
}

// Sizes a slice from the shape record alone, in 128-bit integers, before anything is allocated. A
// nullopt result means that the byte count does not fit 64 bits; the optional partitions output
// uses the same convention for the partition count.
std::optional<std::uint64_t> slice_bytes(const BufferShape& shape, const ElementType& type,
                                         std::optional<std::uint64_t>* partitions) {
  using Wide = unsigned __int128;
  // Saturated past 64 bits: one more factor cannot wrap.
  const auto times = [](Wide a, std::uint64_t b) { return std::min<Wide>(a * b, Wide{UINT64_MAX} + 1); };
  Wide in_slice = 1, tail = 1, count = 1;
  for (const AxisTagSize& a : shape.in_slice_shape) in_slice = times(in_slice, a.size);
  for (const AxisTagSize& a : shape.tail_shape) tail = times(tail, a.size);
  // Each partitioning axis counts as the next power of two, so a size of 5 counts as 8, and sizes
  // 0 and 1 count as 1. The cap at 2^63 is needed because bit_ceil is undefined when its result
  // does not fit the type.
  for (const AxisTagSize& a : shape.partitioning_shape)
    count = times(count, a.size <= 1 ? 1 : std::bit_ceil(std::min<std::uint64_t>(a.size, std::uint64_t{1} << 63)));
  const std::uint64_t alignment = shape.tail_shape_alignment;
  // Rounds the tail up to the alignment: 20 at alignment 8 leaves 4 over and grows to 24.
  // Alignment 0 means no rounding and must not reach the modulo.
  if (alignment != 0 && tail % alignment != 0) tail += alignment - tail % alignment;
  if (partitions != nullptr) *partitions = count > UINT64_MAX ? std::nullopt : std::optional<std::uint64_t>(count);
  const Wide elements = std::min<Wide>(in_slice * std::min<Wide>(tail, Wide{UINT64_MAX} + 1), Wide{UINT64_MAX} + 1);
  // 4-bit elements share bytes and an odd one takes a whole byte: 5 elements need 3 bytes.
  const Wide bytes = type.size_in_bits() == 4 ? elements / 2 + elements % 2 : elements * type.size_in_bytes();
  return bytes > UINT64_MAX ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(bytes));
}

// Meeting either limit is enough: the slice fits the SRAM address space, or it is at most
// FETCH_REREADS times the input slice. A slice without a size is rejected. The product is taken in
// 128 bits so that a large input slice cannot wrap it.
void check_stream_slice(std::string_view stage, std::optional<std::uint64_t> slice, std::uint64_t input_slice) {
  const std::uint64_t span = global_config().size_sram_slice_address_space;
  const unsigned __int128 reread = static_cast<unsigned __int128>(input_slice) * FETCH_REREADS;
  if (slice && (*slice <= span || *slice <= reread)) return;
  throw TuModelError(fmt::format(
      "{} would make {} bytes a slice from {} input bytes a slice: more than {} times "
      "them and than a slice's SRAM address space of {} bytes",
      stage, slice ? fmt::format("{}", *slice) : std::string("more than 2^64"), input_slice, FETCH_REREADS, span));
}

// Runs the fetch in a fixed order: validate the record against the inputs, size the output, walk
// the bytes of each input and slice, pad, expand through the lookup table, then convert. Sizes are
// checked first because the later steps index both buffers by slice number times slice size.
Tensor calculate(const FetchSequencer& f, std::span<const Buffer> inputs) {
  if (f.unverified) throw TuModelError("FetchSequencer is not verifed");
  const std::uint64_t expected = f.interleave ? 2 : 1;
  if (inputs.size() != expected)
    throw TuModelError(fmt::format("input_buffers.len() ({}) != {} ({})", inputs.size(), expected, expected));
  if (f.interleave && inputs[0].size() != inputs[1].size())
    throw TuModelError(
        fmt::format("input_buffers[0].len() ({}) != input_buffers[1].len() ({})", inputs[0].size(), inputs[1].size()));
  const Config& config = global_config();
  const std::uint64_t slices = config.num_slices;
  const ElementType type = f.sequencer.element_type;
  const BufferShape& source = source_shape(f);
  const BufferShape fetched = fetched_shape(f);
  const std::uint64_t in_slice = type.bytes_for_elements(source.slice_volume());
  // The product is formed in 128 bits, so a huge slice size cannot wrap around and match a small
  // buffer.
  for (const Buffer& b : inputs)
    if (b.size() != static_cast<unsigned __int128>(slices) * in_slice)
      throw TuModelError(
          fmt::format("an input SRAM image of {} bytes for {} slices of {} bytes", b.size(), slices, in_slice));
  // The loop sizes come from the record: the stream is bounded by the input
  // before it is sized and allocated.
  check_stream_slice("FetchSequencer", slice_bytes(fetched, type), in_slice);
  const std::uint64_t out_slice = type.bytes_for_elements(fetched.slice_volume());
  // The output is addressed as one region of out_slice bytes for each slice, so the shape must
  // have exactly that many partitions.
  if (fetched.partition_count() != slices)
    throw TuModelError(fmt::format("the fetched shape {} has {} partitions for {} slices", display(fetched),
                                   fetched.partition_count(), slices));
  const std::uint64_t out_total = fetched.size_in_bytes(type);

  Projection src = f.sequencer.projection;
  src.to_bytes(type);
  Projection dst = fetched.slice_strided_shape();
  dst.to_bytes(type);
  std::uint64_t interleave_stride = 0;
  // The walk runs once per input, so the interleave axis is taken out of the destination and its
  // byte stride remembered. Left in, it would make the destination count differ from the source's.
  // The label has to match the one used in sram_access_pattern.
  if (const auto pos = dst.position(AxisTag::make_label(AxisTagLabel::from_static("interleave")))) {
    interleave_stride = static_cast<std::uint64_t>(dst.axes[*pos].stride);
    dst.axes.erase(*pos, *pos + 1);
  }
  std::optional<ByteWalkTable> table;
  if (const auto* indirect = f.fetch_mode.get_if<FetchMode::IndirectLoop>()) {
    // The position is looked up after to_bytes, in the same projection that the walk receives,
    // since the table refers to its axis by index.
    const auto pos = src.position(indirect->indirect_axis);
    if (!pos) panic(std::string(UNWRAP_NONE));
    table = ByteWalkTable{*pos, indirect->indirect_indices};
  }
  std::uint64_t base_unit = 0;
  // A record read from a program is not verified again: its list must still
  // cover every slice before it is indexed.
  if (f.custom_bases && f.custom_bases->size() != slices)
    throw TuModelError(fmt::format("{} custom bases for {} slices", f.custom_bases->size(), slices));
  if (f.custom_bases) {
    check(!source.in_slice_shape.axes().empty(), "source has an in-slice axis");
    const std::uint64_t outer = source.in_slice_shape.axes()[0].size;
    check(outer != 0 && source.slice_volume() % outer == 0, "slice volume % outermost in-slice size == 0");
    // A custom base counts steps of the outermost in-slice axis. With a slice volume of 64 and an
    // outer size of 4 the unit is 16 elements, so base 3 starts at element 48.
    base_unit = source.slice_volume() / outer;
  }

  // Bytes that no walk writes, such as gaps between strided positions, stay zero unless padding
  // fills them.
  std::vector<std::uint8_t> out(out_total, 0);
  const std::span<std::byte> out_bytes(reinterpret_cast<std::byte*>(out.data()), out.size());
  for (std::uint64_t k = 0; k < inputs.size(); ++k) {
    const auto in_bytes = inputs[k].as_bytes();
    for (std::uint64_t s = 0; s < slices; ++s) {
      std::uint64_t base = 0;
      if (f.custom_bases) {
        base = type.bytes_for_elements(mul_or_panic((*f.custom_bases)[s], base_unit));
        check(base < in_slice, "custom base inside the slice");
      }
      // The view starts at the custom base and ends with its own slice, so a walk running past the
      // end meets the out-of-range handling of fetch_byte_walk rather than the next slice's data.
      const auto input = in_bytes.subspan(s * in_slice + base, in_slice - base);
      // The first input writes from the start of the slice, the second from one interleave stride
      // further: with a stride of 32 bytes its offset 0 lands on byte 32.
      const std::uint64_t shift = k * interleave_stride;
      check(shift <= out_slice, "interleave stride inside the slice");
      const auto output = out_bytes.subspan(s * out_slice + shift, out_slice - shift);
      fetch_byte_walk(src, input, dst, output, table, true);
    }
  }
  // Padding works on the buffer's own element layout, so it must come before the lookup and the
  // conversion change element widths. Padded elements then go through both like fetched ones.
  // out_bytes also views the current storage of out, which the assignments below replace, so it
  // must not be used after this call.
  apply_last_axis_padding(f, fetched, out_bytes, slices, out_slice);
  if (const auto* lookup = f.fetch_mode.get_if<FetchMode::TableLookUp>())
    out = table_lookup_expand(out, type.bytes_for_elements(1), lookup->table, lookup->value_type.size_in_bytes());
  const BufferShape shape = output_shape(f);
  out = convert_fetched(f, shape, std::move(out), slices);
  // The stream's storage becomes the tensor's, without a copy.
  return Tensor::with_buffer(shape, output_element_type(f), Buffer::from_vec(std::move(out)));
}

}  // namespace halcyte
