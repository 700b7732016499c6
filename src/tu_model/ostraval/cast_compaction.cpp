/*
 * Narrows a buffer of 32-bit values to a smaller element type and writes them in zero-padded
 * output rows, with a shape that describes the result. The shape and the bytes are derived
 * separately, output_shape by regrouping axes and calculate by walking groups of values, and both
 * rest on the same two numbers: c values taken per group and rw elements per output row. A change
 * to either number in one function must be matched in the other. The row width comes from the
 * global configuration at each call, so that has to be set beforehand.
 */
#include "tu_model/ostraval/cast_compaction.hpp"

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/text.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_config/global.hpp"
#include "npu_ir/wire.hpp"
#include "tu_model/error.hpp"
#include "tu_model/sequencer.hpp"

namespace halcyte {

namespace {

const BufferShape& input_of(const CastCompaction& cast) {
  return stage_buffer_shape(cast.input_shape, "cast compaction input shape");
}

bool integer_output(ElementKind kind) {
  return kind == ElementKind::Int8 || kind == ElementKind::Bool || kind == ElementKind::Int4 ||
         kind == ElementKind::Int16;
}

bool float_output(ElementKind kind) {
  return kind == ElementKind::Bfloat16 || kind == ElementKind::Float16 || kind == ElementKind::Float8e4m3 ||
         kind == ElementKind::Float8e5m2;
}

std::uint64_t row_width() { return global_config().ve_max_access_width; }

// One converted value's bytes (1 or 2).
void convert(ElementKind kind, const std::byte* in, std::vector<std::uint8_t>& out) {
  // The same four bytes are copied out as an integer and as a float, and the output kind decides
  // which one is used. Copying avoids any alignment or aliasing demand on the byte buffer.
  std::int32_t i = 0;
  float f = 0;
  std::memcpy(&i, in, 4);
  std::memcpy(&f, in, 4);
  switch (kind) {
    case ElementKind::Int8:
    // Integers keep their low bits and do not saturate: 300 becomes 44.
    case ElementKind::Bool: out.push_back(static_cast<std::uint8_t>(i)); return;
    case ElementKind::Int4: {
      // Moves the low nibble to the top of a byte and shifts it back with its sign: 0x1C becomes
      // 0xC0, then 0xFC, which is -4. The value still fills a whole byte here.
      const auto high = static_cast<std::int8_t>(static_cast<std::uint8_t>(static_cast<std::uint32_t>(i) << 4));
      out.push_back(static_cast<std::uint8_t>(high >> 4));
      return;
    }
    case ElementKind::Int16:
      // Two-byte kinds are written low byte first.
      out.push_back(static_cast<std::uint8_t>(i));
      out.push_back(static_cast<std::uint8_t>(i >> 8));
      return;
    case ElementKind::Bfloat16: {
      const std::uint16_t b = f32_to_bf16(f).bits;
      out.push_back(static_cast<std::uint8_t>(b));
      out.push_back(static_cast<std::uint8_t>(b >> 8));
      return;
    }
    case ElementKind::Float16: {
      const std::uint16_t b = f32_to_f16(f).bits;
      out.push_back(static_cast<std::uint8_t>(b));
      out.push_back(static_cast<std::uint8_t>(b >> 8));
      return;
    }
    case ElementKind::Float8e4m3: out.push_back(f8_e4_from_f32(f).bits); return;
    case ElementKind::Float8e5m2: out.push_back(f8_e5_from_f32(f).bits); return;
    default: panic("internal error: entered unreachable code");
  }
}

}  // namespace

ElementType input_element_type(const CastCompaction& cast) {
  const ElementKind kind = cast.output_element_type.kind();
  if (integer_output(kind)) return ElementType::new_i32(1.0);
  if (float_output(kind)) return ElementType(ElementKind::Float32);
  throw TuModelError(fmt::format("unsupported output element type {}", display(cast.output_element_type)));
}

// Gives 2 for a 16-bit output, 4 for an 8-bit one and 8 for Int4. An unsupported kind panics here,
// so callers that want the TuModelError call input_element_type first.
std::uint64_t compaction_ratio(const CastCompaction& cast) {
  const ElementKind kind = cast.output_element_type.kind();
  if (!integer_output(kind) && !float_output(kind)) panic("called `Result::unwrap()` on an `Err` value");
  return 32 / cast.output_element_type.size_in_bits();
}

BufferShape output_shape(const CastCompaction& cast) {
  const BufferShape& input = input_of(cast);
  const std::uint64_t r = compaction_ratio(cast);
  std::vector<AxisTagSize> axes;
  for (const AxisTagSize& a : input.in_slice_shape.axes()) axes.push_back(a);
  for (const AxisTagSize& a : input.tail_shape.axes()) axes.push_back(a);
  const std::uint64_t k = input.in_slice_shape.ndim();
  const std::uint64_t a_align = input.tail_shape_alignment;
  const std::uint64_t vt = input.tail_volume();
  const std::uint64_t at = input.aligned_tail_volume();
  const std::uint64_t w = row_width();
  const std::uint64_t rw = w * r;
  // These defaults stand when the count reaches the ratio: output rows are then filled without
  // gaps, so the input's split and tail alignment still describe them.
  std::uint64_t split = k;
  std::uint64_t alignment = a_align;
  if (cast.compaction_count < r) {
    const std::uint64_t c = w * cast.compaction_count;
    if (c == 0) panic(std::string(DIVIDE_BY_ZERO));
    // Extents: tail row-major from stride 1, in-slice continuing from aT.
    std::vector<std::uint64_t> extent(axes.size());
    std::uint64_t stride = 1;
    for (std::size_t i = axes.size(); i-- > k;) {
      extent[i] = axes[i].size * stride;
      stride *= axes[i].size;
    }
    // In-slice strides start from the aligned tail volume, since the tail's padding lies between
    // in-slice steps.
    stride = at;
    for (std::size_t i = k; i-- > 0;) {
      extent[i] = axes[i].size * stride;
      stride *= axes[i].size;
    }
    // Finds the innermost axis whose extent is a whole number of groups, which is where a row
    // boundary can fall.
    std::optional<std::size_t> j;
    for (std::size_t i = axes.size(); i-- > 0;)
      if (extent[i] % c == 0) {
        j = i;
        break;
      }
    if (!j) {
      // An in-slice extent is a multiple of the aligned tail volume, so finding no axis is
      // accepted only when every axis is in the tail. A tail of 5 aligned to 8 with c = 8 and rw =
      // 32 then gets alignment 32.
      if (k != 0) panic("assertion failed: num_in_slice_axes == 0");
      split = 0;
      alignment = rw * (at / c);
    } else {
      const std::uint64_t q = extent[*j] / c;
      const bool padded = a_align != 0 && vt % a_align != 0;
      if (!padded) {
        alignment = rw;
        // With q at 1 the axis and everything inside it fill one group, so they become the tail,
        // even if the axis was in-slice before.
        if (q <= 1) {
          split = *j;
        } else {
          // The axis is cut so that its inner part completes one group. With c = 8, a tail axis of
          // 16 has q = 2 and becomes an in-slice 2 and a tail 8. A tail of {2, 12} has extent 24
          // and q = 3, which does not divide 2, so it is refused.
          if (axes[*j].size % q != 0) throw TuModelError("unable to split");
          AxisTagSize inner = axes[*j];
          const std::optional<AxisTagSize> outer = inner.split(axes[*j].size / q);
          if (!outer) throw TuModelError("unable to split");
          axes[*j] = inner;
          axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(*j), *outer);
          split = *j + 1;
        }
      } else if (k >= 1 && *j == k - 1 && at % c == 0) {
        split = k;
        alignment = rw * (at / c);
      } else if (q == 1 && *j == k && vt != 0 && at % vt == 0) {
        split = k;
        alignment = rw * (at / vt);
      } else {
        throw TuModelError("need to support multiple tail shape alignment in buffer shape");
      }
    }
  }
  BufferShape out{input.partitioning_shape, {}, {}, alignment};
  for (std::size_t i = 0; i < axes.size(); ++i)
    (i < split ? out.in_slice_shape : out.tail_shape).axes_mut().push_back(axes[i]);
  try {
    out.check_partitioning();
  } catch (const Error& e) {
    throw TuModelError(fmt::format("{}: {}", display(out), e.message()));
  }
  return out;
}

Tensor calculate(const CastCompaction& cast, const Buffer& input) {
  // Called only for its exception, so that an unsupported type is reported before compaction_ratio
  // would panic on it.
  input_element_type(cast);
  const std::uint64_t r = compaction_ratio(cast);
  // Keeps len at or below rw, without which the unsigned padding length below would wrap.
  if (cast.compaction_count > r)
    throw TuModelError(fmt::format("compaction count {} exceeds the compaction ratio {}", cast.compaction_count, r));
  const BufferShape shape = output_shape(cast);
  const BufferShape& in_shape = input_of(cast);
  const std::span<const std::byte> bytes = input.as_bytes();
  if (bytes.size() % 4 != 0) panic("input buffer size is not a multiple of 4 bytes");
  const std::uint64_t values = bytes.size() / 4;
  const std::uint64_t v = in_shape.in_slice_volume() * in_shape.aligned_tail_volume();
  // A zero slice volume would divide by zero in the reserve and keep the slice loop from
  // advancing.
  if (v == 0) panic("internal error: entered unreachable code");
  const std::uint64_t c = row_width() * cast.compaction_count;
  if (c == 0) panic(std::string(DIVIDE_BY_ZERO));
  const std::uint64_t rw = row_width() * r;
  const ElementKind kind = cast.output_element_type.kind();
  const std::uint64_t width = (kind == ElementKind::Int4) ? 1 : cast.output_element_type.size_in_bytes();
  std::vector<std::uint8_t> out;
  // Every slice's last group may be partial: at most one row more per slice.
  out.reserve((values / c + values / v + 1) * rw * width);
  for (std::uint64_t slice = 0; slice < values; slice += v) {
    const std::uint64_t end = std::min(values, slice + v);
    // Groups restart at each slice, so no row mixes two slices. With v = 12, c = 8 and rw = 32, a
    // slice gives 8 values and 24 zeros, then 4 values and 28 zeros.
    for (std::uint64_t g = slice; g < end; g += c) {
      const std::uint64_t len = std::min(c, end - g);
      for (std::uint64_t i = 0; i < len; ++i) convert(kind, bytes.data() + 4 * (g + i), out);
      out.insert(out.end(), (rw - len) * width, 0);
    }
  }
  // The bytes hold one Int4 value each at this point, hence the decoded type; encode_int4 has to
  // come last.
  Tensor tensor = Tensor::with_buffer(shape, cast.output_element_type.decoded(), Buffer::from_vec(std::move(out)));
  return std::move(tensor).encode_int4();
}

// Derives the input type and output shape afresh, so it fails on the same casts as those two
// functions.
std::string debug_text(const CastCompaction& cast) {
  return DebugRecord("CastCompaction")
      .field("input_shape", wire_debug(cast.input_shape))
      .field("input_element_type", wire_debug(input_element_type(cast)))
      .field("output_shape", debug(output_shape(cast)))
      .field("output_element_type", wire_debug(cast.output_element_type))
      .field("compaction_count", wire_debug(cast.compaction_count))
      .field("context_id", wire_debug(cast.context_id))
      .finish();
}

}  // namespace halcyte
