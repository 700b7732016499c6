#include "npu_ir/wire_common.hpp"

#include "base/panic.hpp"

namespace halcyte {

ElementType Wire<ElementType>::read(PayloadReader& r) {
  auto rest = r.rest();
  const std::size_t before = rest.size();
  try {
    ElementType type = decode_element_type(rest);
    r.skip(before - rest.size());
    return type;
  } catch (const ElementTypeDecodeError& e) {
    // The element-type decoder uses the texts of this encoding; keep its kind.
    const bool io = e.message().starts_with("io error");
    throw DecodeError::of_kind(io ? DecodeError::Kind::Io : DecodeError::Kind::Custom, e.message());
  }
}

void Wire<ElementType>::write(PayloadWriter& w, const ElementType& v) {
  std::vector<std::uint8_t> bytes;
  encode(v, bytes);
  w.write_bytes(bytes);
}

std::string Wire<ElementType>::debug(const ElementType& v) { return halcyte::debug(v); }

AxisTag Wire<AxisTag>::read(PayloadReader& r) {
  switch (r.read_variant_index(3)) {
    case 0:
      return AxisTag();
    case 1:
      return AxisTag::make_label(AxisTagLabel(r.read_string()));
    default: {
      AxisTagLabel label(r.read_string());
      return AxisTag::make_label_stride(std::move(label), r.read_u64());
    }
  }
}

void Wire<AxisTag>::write(PayloadWriter& w, const AxisTag& v) {
  w.write_fixed<std::uint32_t>(static_cast<std::uint32_t>(v.variant().index()));
  if (const auto* label = v.label()) Wire<std::string>::write(w, std::string(label->str()));
  if (auto stride = v.stride()) w.write_fixed<std::uint64_t>(*stride);
}

std::string Wire<AxisTag>::debug(const AxisTag& v) { return halcyte::debug(v); }

AxisLabel Wire<AxisLabel>::read(PayloadReader& r) {
  return AxisLabel(static_cast<AxisLabel::Value>(r.read_variant_index(AxisLabel::COUNT)));
}

void Wire<AxisLabel>::write(PayloadWriter& w, const AxisLabel& v) {
  w.write_fixed<std::uint32_t>(static_cast<std::uint32_t>(v.index()));
}

std::string Wire<AxisLabel>::debug(const AxisLabel& v) { return halcyte::debug(v); }

Config Wire<Config>::read(PayloadReader& r) {
  // A short record fails on the first missing byte, as field-by-field reading would.
  if (r.remaining() < CONFIG_BINARY_SIZE) throw DecodeError::unexpected_end();
  return config_from_binary(r.take(CONFIG_BINARY_SIZE));
}

void Wire<Config>::write(PayloadWriter& w, const Config& v) { w.write_bytes(config_to_binary(v)); }

std::string Wire<Config>::debug(const Config& v) { return config_debug_text(v); }

TaggedShape Wire<TaggedShape>::read(PayloadReader& r) {
  auto axes = Wire<std::vector<AxisTagSize>>::read(r);
  TaggedAxes out;
  for (auto& axis : axes) out.push_back(std::move(axis));
  return TaggedShape(std::move(out));
}

void Wire<TaggedShape>::write(PayloadWriter& w, const TaggedShape& v) {
  w.write_count(v.ndim());
  for (const auto& axis : v) Wire<AxisTagSize>::write(w, axis);
}

std::string Wire<TaggedShape>::debug(const TaggedShape& v) { return halcyte::debug(v); }

BufferShape Wire<BufferShape>::read(PayloadReader& r) {
  PayloadReader::Nesting nesting(r);
  BufferShape shape;
  shape.partitioning_shape = Wire<TaggedShape>::read(r);
  shape.in_slice_shape = Wire<TaggedShape>::read(r);
  shape.tail_shape = Wire<TaggedShape>::read(r);
  shape.tail_shape_alignment = r.read_u64();
  return shape;
}

void Wire<BufferShape>::write(PayloadWriter& w, const BufferShape& v) {
  Wire<TaggedShape>::write(w, v.partitioning_shape);
  Wire<TaggedShape>::write(w, v.in_slice_shape);
  Wire<TaggedShape>::write(w, v.tail_shape);
  w.write_fixed<std::uint64_t>(v.tail_shape_alignment);
}

std::string Wire<BufferShape>::debug(const BufferShape& v) { return halcyte::debug(v); }

namespace {

[[noreturn]] void fail_pending_kind(std::string_view kind) {
  throw DecodeError::custom(fmt::format("{} records are not decoded yet", kind));
}

}  // namespace

ProjectionShape Wire<ProjectionShape>::read(PayloadReader&) { fail_pending_kind("ProjectionShape"); }

void Wire<ProjectionShape>::write(PayloadWriter&, const ProjectionShape&) {
  panic("ProjectionShape records are not encoded yet");
}

std::string Wire<ProjectionShape>::debug(const ProjectionShape& v) { return halcyte::debug(v); }

TensorShape Wire<TensorShape>::read(PayloadReader& r) {
  const auto kind = static_cast<ShapeKind>(r.read_variant_index(SHAPE_KIND_COUNT));
  switch (kind) {
    case ShapeKind::BufferShape:
      return TensorShape(Wire<BufferShape>::read(r));
    case ShapeKind::TaggedShape:
      return TensorShape(Wire<TaggedShape>::read(r));
    case ShapeKind::WrappedScalarShape:
      return TensorShape(WrappedScalarShape{});
    default:
      fail_pending_kind(kind_name(kind));
  }
}

void Wire<TensorShape>::write(PayloadWriter& w, const TensorShape& v) {
  w.write_fixed<std::uint32_t>(static_cast<std::uint32_t>(v.kind()));
  if (const auto* buffer = v.get_if<BufferShape>()) {
    Wire<BufferShape>::write(w, *buffer);
  } else if (const auto* tagged = v.get_if<TaggedShape>()) {
    Wire<TaggedShape>::write(w, *tagged);
  } else if (!v.is<WrappedScalarShape>()) {
    panic(fmt::format("{} records are not encoded yet", kind_name(v.kind())));
  }
}

std::string Wire<TensorShape>::debug(const TensorShape& v) { return halcyte::debug(v); }

}  // namespace halcyte
