/*
 * Builds and checks descriptions of how a slice's data is fetched from SRAM, and derives the
 * shapes and element types of the resulting stream. The constructors fill in the record, and
 * table_lookup, gather and set_conversion each change one aspect of it and verify the whole again.
 * The derivations build on one another: fetched_shape feeds output_shape and the axis geometry,
 * which in turn feed the checks in verify. Table lookup has to come before a conversion, because
 * it changes the element type that is converted.
 */
#include "tu_model/ostraval/fetch_sequencer.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/shape_error.hpp"
#include "npu_utils/align.hpp"
#include "tu_model/axis_ops.hpp"
#include "tu_model/ostraval/fetch_detail.hpp"
#include "tu_model/text_forms.hpp"

namespace halcyte {
namespace {

bool is_tensor_loop(const FetchSequencer& f) { return f.fetch_mode.is<FetchMode::TensorLoop>(); }

}  // namespace

// Regroups a merged tail for words of w elements: the innermost in-slice
// axes (split where needed) join the tail until it holds whole words.
void split_tail_by_word(BufferShape& shape, std::uint64_t w) {
  // Each round moves one axis, or the inner part of one, so several may be needed. With a tail of
  // 6 and w = 8, an innermost axis of 12 is split into 3 and 4, giving a tail of 24. An axis of 2
  // moves whole, giving 12, and the next round looks for another factor of 2.
  while (checked_rem(shape.tail_volume(), w) != 0) {
    auto& in_slice = shape.in_slice_shape.axes_mut();
    if (in_slice.empty()) throw TensorShapeError("can't perform split_tail_by_word");
    // The smallest factor that completes the words: for a tail of 6 and w = 8 it is 8 / gcd(6, 8)
    // = 4.
    const std::uint64_t needed = w / std::gcd(shape.tail_volume(), w);
    AxisTagSize& last = in_slice.back();
    if (checked_rem(last.size, needed) == 0) {
      AxisTagSize inner{last.tag, needed};
      last.size /= needed;
      shape.tail_shape.axes_mut().insert(0, std::move(inner));
      // When the split used up the whole axis, the remaining outer part of size 1 is dropped.
      if (last.size == 1) in_slice.erase(in_slice.size() - 1);
    } else if (checked_rem(needed, last.size) == 0) {
      // Inserting at the front of the tail keeps the axis order, since the innermost in-slice axis
      // sits directly outside the tail.
      shape.tail_shape.axes_mut().insert(0, std::move(last));
      in_slice.erase(in_slice.size() - 1);
    } else {
      // Neither size divides the other, as with an axis of 3 where 4 is needed, so no split can
      // keep the elements in order.
      throw TensorShapeError("can't perform split_tail_by_word");
    }
  }
  // The tail is now a multiple of w, so this alignment adds no padding.
  shape.tail_shape_alignment = w;
}

namespace {

// The flag has to be cleared first, because verify returns at once while it is set.
void reverify(FetchSequencer& f) {
  f.unverified = false;
  verify(f);
}

}  // namespace

// Fills in the record without checking it, and verify skips it while the flag stays set. The first
// table_lookup, gather or set_conversion clears the flag and checks everything.
FetchSequencer new_unverified_fetch_sequencer(const BufferShape& source, const ElementType& type,
                                              std::optional<std::uint64_t> fetch_size,
                                              std::optional<Projection> projection) {
  const Config& config = global_config();
  FetchSequencer f;
  f.sequencer.source_shape = source;
  f.sequencer.element_type = type;
  // Stored in elements, not bytes: a fetch of 8 bytes of a 16-bit type gives 4. Without a given
  // size, a full SRAM word is fetched.
  f.sequencer.target_tail_shape_alignment = type.elements_in_bytes(fetch_size.value_or(config.sram_access_width));
  f.sequencer.projection = projection ? *std::move(projection) : source.slice_strided_shape();
  // Set whenever the caller names a size on a configuration that is not tavrin-like, even one
  // equal to the SRAM word. It switches off the projection alignment rules in verify.
  f.sequencer.custom_fetch_size = fetch_size.has_value() && !config.architecture_kind().is_tavrin_like();
  f.unverified = true;
  return f;
}

FetchSequencer new_fetch_sequencer(const BufferShape& source, const ElementType& type,
                                   std::optional<std::uint64_t> fetch_size, std::optional<Projection> projection) {
  FetchSequencer f = new_unverified_fetch_sequencer(source, type, fetch_size, std::move(projection));
  reverify(f);
  return f;
}

// A table lookup replaces each key by a table value, so what leaves the fetch has the value type,
// while the sequencer's own element type remains that of the keys.
ElementType fetched_element_type(const FetchSequencer& f) {
  if (const auto* table = f.fetch_mode.get_if<FetchMode::TableLookUp>()) return table->value_type;
  return f.sequencer.element_type;
}

// Only the two dequantizing conversions change the type; otherwise the fetched type passes
// through.
ElementType output_element_type(const FetchSequencer& f) {
  if (const auto* c = f.conversion.get_if<FetchConversion::DequantizePerTensor>()) return c->element_type;
  if (const auto* c = f.conversion.get_if<FetchConversion::DequantizePerAxis>()) return c->element_type;
  return fetched_element_type(f);
}

const BufferShape& source_shape(const FetchSequencer& f) { return sequencer_source_shape(f.sequencer); }

// Interleaving adds an axis of 2, innermost in the slice by default or directly outside the named
// axis: [A=3, B=4] interleaved at B becomes [A=3, interleave=2, B=4]. A named axis that is not
// among the in-slice axes panics.
BufferShape fetched_shape(const FetchSequencer& f) {
  BufferShape shape = target_shape(f.sequencer);
  if (!f.interleave) return shape;
  AxisTagSize axis{AxisTag::make_label(AxisTagLabel::from_static("interleave")), 2};
  auto& in_slice = shape.in_slice_shape.axes_mut();
  if (!f.interleave_axis) {
    in_slice.push_back(std::move(axis));
    return shape;
  }
  for (std::size_t k = 0; k < in_slice.size(); ++k)
    if (in_slice[k].tag == *f.interleave_axis) {
      in_slice.insert(k, std::move(axis));
      return shape;
    }
  panic(std::string(UNWRAP_NONE));
}

// Works in elements of the output type, so a changed packing factor is applied before the word
// size is compared.
BufferShape output_shape(const FetchSequencer& f) {
  BufferShape shape = fetched_shape(f);
  const ElementType fetched = fetched_element_type(f);
  const ElementType out = output_element_type(f);
  if (fetched.packing_factor() != out.packing_factor()) {
    shape.scale_up(fetched.packing_factor());
    shape.scale_down(out.packing_factor(), false);
  }
  const std::uint64_t w = out.elements_in_bytes(global_config().sram_access_width);
  if (checked_rem(shape.aligned_tail_volume(), w) != 0) {
    if (checked_rem(shape.slice_volume(), w) != 0)
      throw TuModelError("slice volume of output shape should be multiple of word size");
    // Only a padded tail is regrouped, with in-slice axes taking the place of the padding. A tail
    // that fills its alignment without completing a word is returned as it is.
    if (shape.tail_volume() != shape.aligned_tail_volume()) {
      shape.merge_tail();
      split_tail_by_word(shape, w);
    }
  }
  return shape;
}

// The stride is measured in the fetched stream, not in SRAM. For in-slice [A=3, B=5], tail [C=6]
// and a target alignment of 8, A has stride 40, B has 8 and C has 1.
std::pair<std::uint64_t, std::uint64_t> axis_size_and_stride(const FetchSequencer& f, const AxisSelector& selector) {
  const BufferShape shape = fetched_shape(f);
  StridedAxes axes;
  for (const auto& a : shape.in_slice_shape) axes.push_back(a);
  for (const auto& a : shape.tail_shape) axes.push_back(a);
  const AxisPosition p = resolve_axis_position(selector, axes.span());
  if (!p.found || p.position >= axes.size()) throw TuModelError("invalid axis");
  const std::uint64_t n_in = shape.in_slice_shape.ndim();
  std::uint64_t stride = 1;
  // One step of an in-slice axis passes the whole padded tail, so the tail volume is rounded up
  // here; tail axes start from 1 and see no padding.
  if (p.position < n_in) stride = align_up(shape.tail_volume(), f.sequencer.target_tail_shape_alignment);
  const std::uint64_t end = p.position < n_in ? n_in : axes.size();
  for (std::uint64_t k = p.position + 1; k < end; ++k) stride = mul_or_panic(stride, axes[k].size);
  return {axes[p.position].size, stride};
}

// Gathers the axes that the fetch mode, padding, conversion and interleaving refer to by position.
// verify requires each of them to line up with the fetch size.
std::vector<AxisSelector> preserved_axes(const FetchSequencer& f) {
  std::vector<AxisSelector> out;
  const auto* indirect = f.fetch_mode.get_if<FetchMode::IndirectLoop>();
  const auto* pad = f.padding.get_if<FetchPadding::LastAxisPad>();
  const auto* per_axis = f.conversion.get_if<FetchConversion::DequantizePerAxis>();
  if (indirect) out.emplace_back(indirect->indirect_axis);
  if (pad) {
    out.emplace_back(pad->last_axis);
    if (const auto* r = pad->right_padding.get_if<RightPadding::ValidCountPerAxis>())
      out.emplace_back(r->valid_count_axis);
  }
  if (per_axis) out.emplace_back(per_axis->axis);
  // The axes tested here are expected to exist in the fetched shape, so a failed lookup panics
  // instead of reaching the caller as an ordinary error.
  const auto unit_stride = [&](const AxisTag& tag) {
    try {
      return axis_size_and_stride(f, AxisSelector(tag)).second == 1;
    } catch (const Error& e) {
      panic_unwrap_err(error_chain(e));
    }
  };
  // An indirect or per-axis dequantized axis with stride 1 varies inside a single fetch, so the
  // last axis has to be preserved as well.
  if ((indirect && unit_stride(indirect->indirect_axis)) || (per_axis && unit_stride(per_axis->axis)))
    out.emplace_back(AxisSelector::Last{});
  if (f.interleave_axis) out.emplace_back(*f.interleave_axis);
  return out;
}

// Throws on the first broken rule and changes nothing. Shapes and access patterns are computed
// here only for the errors they raise, and their results are dropped.
void verify(const FetchSequencer& f) {
  if (f.unverified) return;
  const Config& config = global_config();
  const bool tavrin = config.architecture_kind().is_tavrin_like();
  const ElementType& type = f.sequencer.element_type;
  const std::uint64_t a = f.sequencer.target_tail_shape_alignment;
  const std::uint64_t w = config.sram_access_width;
  const std::uint64_t bits = type.size_in_bits();
  if (bits != 4 && bits != 8 && bits != 16 && bits != 32) throw TuModelError("invalid element type");
  const std::uint64_t fs = type.bytes_for_elements(a);
  const auto sizes = config.supported_fetch_sizes();
  if (std::find(sizes.begin(), sizes.end(), fs) == sizes.end()) throw TuModelError("invalid fetch size");
  const BufferShape& source = source_shape(f);
  if (tavrin && checked_rem(type.bytes_for_elements(source.tail_shape_alignment), w) != 0)
    throw TuModelError("invalid tail shape alignment for tavrin");
  if (tavrin && fs != w) throw TuModelError("invalid target tail shape alignment for tavrin");
  if (a == 0) throw TuModelError("invalid fetch size");
  (void)output_shape(f);
  if (fs < w) {
    const BufferShape fetched = fetched_shape(f);
    if (fetched.aligned_tail_volume() != fetched.tail_volume())
      throw TuModelError(fmt::format(
          "When fetch size is [1,2,4], aligned_tail_shape_volume and tail_volume should be equal. It means no bubble "
          "at tail(aligned_tail_shape_volume: {}, tail_volume: {})",
          fetched.aligned_tail_volume(), fetched.tail_volume()));
  }
  for (const AxisSelector& s : preserved_axes(f)) {
    std::pair<std::uint64_t, std::uint64_t> geometry;
    try {
      geometry = axis_size_and_stride(f, s);
    } catch (const Error& e) {
      panic_unwrap_err(error_chain(e));
    }
    const auto [size, stride] = geometry;
    // With an alignment of 8, a stride of 40 passes, and so does stride 1 with size 16, which
    // fills whole fetches. Stride 1 with size 12 fails, as a fetch would straddle two steps of the
    // next axis out.
    if (stride % a != 0 && !(stride == 1 && size % a == 0))
      throw TuModelError("preserved axes should be aligned to target_tail_shape_alignment");
  }
  if (tavrin && !is_tensor_loop(f)) throw TuModelError("the tavrin only support FetchMode::TensorLoop.");
  if (!f.sequencer.custom_fetch_size) {
    const auto e = static_cast<std::int64_t>(type.elements_in_bytes(w));
    check(e != 0, "e != 0");
    const Projection& p = f.sequencer.projection;
    const auto& axes = p.axes;
    // With fetches of whole SRAM words, each must start on a word boundary. So the offset has to
    // be a multiple of e, and either all strides are too or the innermost axis is contiguous.
    bool ok = p.offset % e == 0;
    const bool all_aligned = std::all_of(axes.begin(), axes.end(), [&](const auto& x) { return x.stride % e == 0; });
    ok = ok && (all_aligned || (!axes.empty() && axes[axes.size() - 1].stride == 1));
    // Misaligned axes must join without gaps, each outer stride equal to the inner stride times
    // the inner size. With e = 8, strides 4 and 1 pass when the inner size is 4 and fail when it
    // is 3.
    const auto run = first_misaligned_stride_axes(axes.span(), e);
    for (std::size_t k = 0; ok && k + 1 < run.size(); ++k)
      ok = wrapping_mul(run[k + 1].stride, static_cast<std::int64_t>(run[k + 1].size)) == run[k].stride;
    if (!ok) throw TuModelError(fmt::format("invalid projection:\n{}", display(p)));
  }
  {
    // A negative offset is tried from a base at the end of the slice's address space, counted in
    // SRAM words, instead of from 0.
    std::uint32_t base = 0;
    if (f.sequencer.projection.offset < 0) {
      try {
        if (config.size_sram_slice_address_space % w != 0)
          throw TuModelError(
              fmt::format("{} is not a multiple of the SRAM word", config.size_sram_slice_address_space));
        base = static_cast<std::uint32_t>(config.size_sram_slice_address_space / w);
      } catch (const Error&) {
        rethrow_with_context("SRAM words of the slice address space");
      }
    }
    const std::uint32_t bases[] = {base, base};
    (void)sram_access_pattern(f, std::span(bases, f.interleave ? 2 : 1));
  }
  // There must be one base per slice, each an index into the source's outermost in-slice axis: a
  // size of 4 allows 0 to 3. Several slices may share a base.
  if (f.custom_bases) {
    if (f.custom_bases->size() != config.num_slices)
      throw TuModelError(fmt::format("all slices should have custom base({})", debug_text(f)));
    if (source.in_slice_shape.ndim() == 0) throw TuModelError("there should be at least one axis in in-slice shape");
    const std::uint64_t outer = source.in_slice_shape.axes()[0].size;
    for (std::uint64_t b : *f.custom_bases)
      if (b >= outer)
        throw TuModelError(
            fmt::format("all custom base offsets should be less than outermost axis({})", debug_text(f)));
  }
}

// Requires plain tensor-loop mode, so it excludes gather and cannot be repeated. The arguments are
// all checked before the mode is stored, and a rejected one leaves f unchanged.
FetchSequencer& table_lookup(FetchSequencer& f, std::vector<std::uint8_t> table, const ElementType& value_type,
                             std::uint64_t table_dup_count) {
  if (!is_tensor_loop(f))
    throw TuModelError("FetchSequencer::gather or FetchSequencer::table_lookup should be called once");
  if (!f.conversion.is<FetchConversion::None>())
    throw TuModelError("FetchSequencer::table_lookup should be called before FetchSequencer::set_conversion");
  const std::uint64_t key = f.sequencer.element_type.size_in_bits();
  if (key != 8 && key != 16) throw TuModelError("key_size should be 1 or 2 byte");
  const std::uint64_t value = value_type.size_in_bits();
  if (value != 8 && value != 16 && value != 32) throw TuModelError("value_size should be 1, 2 or 4 byte");
  if (table_dup_count >= 16) throw TuModelError("table_dup_count must be smaller than 16");
  f.fetch_mode = FetchMode::TableLookUp{std::move(table), value_type, table_dup_count};
  reverify(f);
  return f;
}

// Unlike table_lookup, this may follow set_conversion, because an indirect loop leaves the fetched
// element type as it is.
FetchSequencer& gather(FetchSequencer& f, AxisTag axis, std::vector<std::uint16_t> indices) {
  if (!is_tensor_loop(f))
    throw TuModelError("FetchSequencer::gather or FetchSequencer::table_lookup should be called once");
  f.fetch_mode = FetchMode::IndirectLoop{std::move(axis), std::move(indices)};
  reverify(f);
  return f;
}

FetchSequencer& set_conversion(FetchSequencer& f, FetchConversion conversion) {
  if (!f.conversion.is<FetchConversion::None>())
    throw TuModelError("FetchSequencer::set_conversion should be called once");
  // The type pair is tried on a copy, so an unsupported conversion throws before f is touched.
  FetchSequencer probe = f;
  probe.conversion = std::move(conversion);
  // Passing None skips the type check and leaves the conversion open, so a later call can still
  // set one.
  if (!probe.conversion.is<FetchConversion::None>())
    (void)fetch_conversion_kind(fetched_element_type(probe), output_element_type(probe));
  f = std::move(probe);
  reverify(f);
  return f;
}

}  // namespace halcyte
