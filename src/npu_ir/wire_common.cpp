/*
 * Defines the binary form of the IR's shapes, axis data, element types and tensors, with a reader,
 * a writer and a debug text for each type. Control descends from TensorMap to Tensor, and from
 * there to its shape, element type and source, with one PayloadReader or PayloadWriter passed
 * along as the only shared state. The bytes carry no field names or separators, so each writer
 * must emit exactly the sequence its reader consumes. Enumerations start with a u32 index that
 * selects what follows, and lists start with a u64 count.
 */
#include "npu_ir/wire_common.hpp"

#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include "base/panic.hpp"

namespace halcyte {

// Hands the unread bytes to a decoder with its own cursor. That decoder shortens the local span,
// and the difference in length moves the reader: 100 bytes before and 95 after skip 5. When it
// throws, the reader has not moved, so a reported position is the start of the element type.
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
    // The kind is derived from the message prefix alone, so rewording the element-type decoder's
    // "io error" texts would turn Io errors into Custom ones.
    throw DecodeError::of_kind(io ? DecodeError::Kind::Io : DecodeError::Kind::Custom, e.message());
  }
}

void Wire<ElementType>::write(PayloadWriter& w, const ElementType& v) {
  std::vector<std::uint8_t> bytes;
  encode(v, bytes);
  w.write_bytes(bytes);
}

std::string Wire<ElementType>::debug(const ElementType& v) { return halcyte::debug(v); }

// Index 0 is a tag with no data, 1 carries a label text, and 2 carries a label text followed by a
// u64 stride.
AxisTag Wire<AxisTag>::read(PayloadReader& r) {
  switch (r.read_variant_index(3)) {
    case 0: return AxisTag();
    case 1: return AxisTag::make_label(AxisTagLabel(r.read_string()));
    default: {
      // The label gets its own statement because C++ leaves the evaluation order of function
      // arguments open, and the text must be consumed before the stride.
      AxisTagLabel label(r.read_string());
      return AxisTag::make_label_stride(std::move(label), r.read_u64());
    }
  }
}

void Wire<AxisTag>::write(PayloadWriter& w, const AxisTag& v) {
  // The position of the held alternative doubles as the wire index, so reordering the variant's
  // alternatives would change the format and break the case numbers in read.
  w.write_fixed<std::uint32_t>(static_cast<std::uint32_t>(v.variant().index()));
  if (const auto* label = v.label()) Wire<std::string>::write(w, std::string(label->str()));
  if (auto stride = v.stride()) w.write_fixed<std::uint64_t>(*stride);
}

std::string Wire<AxisTag>::debug(const AxisTag& v) { return halcyte::debug(v); }

AxisLabel Wire<AxisLabel>::read(PayloadReader& r) {
  // The range check runs before the cast, so no value at or above COUNT becomes a label. The
  // enumerators' numbers are the wire format.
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

// No count goes in front: the reader takes exactly CONFIG_BINARY_SIZE bytes, so config_to_binary
// has to produce that many.
void Wire<Config>::write(PayloadWriter& w, const Config& v) { w.write_bytes(config_to_binary(v)); }

std::string Wire<Config>::debug(const Config& v) { return config_debug_text(v); }

TaggedShape Wire<TaggedShape>::read(PayloadReader& r) {
  // On the wire this is a plain list of axes; it is decoded as a vector first and then moved axis
  // by axis into the container that TaggedShape takes.
  auto axes = Wire<std::vector<AxisTagSize>>::read(r);
  TaggedAxes out;
  for (auto& axis : axes) out.push_back(std::move(axis));
  return TaggedShape(std::move(out));
}

void Wire<TaggedShape>::write(PayloadWriter& w, const TaggedShape& v) {
  // The reader takes this number as the count of axes, so it must equal the number of axes the
  // loop below visits.
  w.write_count(v.ndim());
  for (const auto& axis : v) Wire<AxisTagSize>::write(w, axis);
}

std::string Wire<TaggedShape>::debug(const TaggedShape& v) { return halcyte::debug(v); }

namespace {

// The partitioned kinds: three parts, then the tail alignment. Buffer shapes
// hold tagged parts, projection and buffer-strided shapes projections.
template <typename T, typename Part>
T read_parts(PayloadReader& r) {
  // Holds one nesting level until the function returns or throws.
  PayloadReader::Nesting nesting(r);
  T shape;
  // The three parts share one type, so swapping two of these lines would still decode without an
  // error but fill the wrong fields. write_parts keeps the same order.
  shape.partitioning_shape = Wire<Part>::read(r);
  shape.in_slice_shape = Wire<Part>::read(r);
  shape.tail_shape = Wire<Part>::read(r);
  shape.tail_shape_alignment = r.read_u64();
  return shape;
}

// Part stands first so that callers name it and T is deduced from the argument, as in
// write_parts<TaggedShape>(w, v).
template <typename Part, typename T>
void write_parts(PayloadWriter& w, const T& v) {
  Wire<Part>::write(w, v.partitioning_shape);
  Wire<Part>::write(w, v.in_slice_shape);
  Wire<Part>::write(w, v.tail_shape);
  w.write_fixed<std::uint64_t>(v.tail_shape_alignment);
}

}  // namespace

BufferShape Wire<BufferShape>::read(PayloadReader& r) { return read_parts<BufferShape, TaggedShape>(r); }

void Wire<BufferShape>::write(PayloadWriter& w, const BufferShape& v) { write_parts<TaggedShape>(w, v); }

std::string Wire<BufferShape>::debug(const BufferShape& v) { return halcyte::debug(v); }

Projection Wire<Projection>::read(PayloadReader& r) {
  // Levels add up along the path: a Tensor, its TensorShape, a ProjectionShape and one Projection
  // inside it hold 4 of the 128 levels at once.
  PayloadReader::Nesting nesting(r);
  Projection out;
  const std::uint64_t count = r.read_u64();
  // Nothing is reserved from the count. An axis takes at least 20 bytes (size 8, stride 8, tag
  // index 4), so an inflated count soon fails with an unexpected end.
  wire_detail::read_items(
      r, count,
      [&] {
        AxisTagSizeStride axis;
        axis.size = r.read_u64();
        axis.stride = Wire<std::int64_t>::read(r);
        axis.tag = Wire<AxisTag>::read(r);
        return axis;
      },
      [&](AxisTagSizeStride&& axis) { out.axes.push_back(std::move(axis)); });
  // The offset follows the axes and is signed here, whereas StridedShape reads its offset as a
  // u64.
  out.offset = Wire<std::int64_t>::read(r);
  return out;
}

void Wire<Projection>::write(PayloadWriter& w, const Projection& v) {
  w.write_count(v.axes.size());
  for (const auto& axis : v.axes) {
    w.write_fixed<std::uint64_t>(axis.size);
    w.write_fixed<std::int64_t>(axis.stride);
    Wire<AxisTag>::write(w, axis.tag);
  }
  w.write_fixed<std::int64_t>(v.offset);
}

std::string Wire<Projection>::debug(const Projection& v) { return halcops::debug(v); }

AxisSizeMap Wire<AxisSizeMap>::read(PayloadReader& r) {
  // The map holds at most one entry per label, so nothing is reserved from
  // the count; every entry takes 12 bytes, which bounds the loop.
  const std::uint64_t count = r.read_u64();
  AxisSizeMap map;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The label precedes the size on the wire, so it is read before the insert call rather than
    // inside its argument list.
    const AxisLabel label = Wire<AxisLabel>::read(r);
    map.insert(label, r.read_u64());
  }
  return map;
}

void Wire<AxisSizeMap>::write(PayloadWriter& w, const AxisSizeMap& v) {
  // Two entries make 32 bytes: 8 for this count, then 4 for the label and 8 for the size of each.
  w.write_count(v.len());
  for (const auto& entry : v) {
    Wire<AxisLabel>::write(w, entry.label);
    w.write_fixed<std::uint64_t>(entry.size);
  }
}

std::string Wire<AxisSizeMap>::debug(const AxisSizeMap& v) { return halcyte::debug(v); }

nd::Shape Wire<nd::Shape>::read(PayloadReader& r) {
  const std::uint64_t count = r.read_u64();
  // Dividing avoids an overflow: a count of 2^61 times 8 wraps to 0 in 64 bits and would pass a
  // multiplied check. With 20 bytes left, 20 / 8 gives 2, so a count of 3 fails.
  if (count > r.remaining() / sizeof(std::uint64_t)) throw DecodeError::unexpected_end();
  const auto bytes = r.take(static_cast<std::size_t>(count) * sizeof(std::uint64_t));
  std::vector<std::uint64_t> sizes(static_cast<std::size_t>(count));
  // The sizes are copied because the payload need not be aligned for u64. An empty list skips the
  // call, since memcpy may not be given a null pointer even for zero bytes.
  if (count != 0) std::memcpy(sizes.data(), bytes.data(), bytes.size());
  return nd::Shape(std::span<const std::uint64_t>(sizes));
}

void Wire<nd::Shape>::write(PayloadWriter& w, const nd::Shape& v) {
  w.write_count(v.size());
  for (auto size : v) w.write_fixed<std::uint64_t>(size);
}

std::string Wire<nd::Shape>::debug(const nd::Shape& v) { return fmt::format("{}", v); }

DynamicShape Wire<DynamicShape>::read(PayloadReader& r) {
  // Index 0 carries only the number of dimensions, index 1 the sizes themselves.
  if (r.read_variant_index(2) == 0) return DynamicShape(DynamicShape::Undetermined{r.read_u64()});
  return DynamicShape(DynamicShape::Determined{Wire<nd::Shape>::read(r)});
}

void Wire<DynamicShape>::write(PayloadWriter& w, const DynamicShape& v) {
  // The indices are written by hand and must match the test in read. A determined shape of sizes 2
  // and 3 takes 28 bytes: the index 1 in 4, the count 2 in 8, and the sizes in 16.
  if (const auto* sizes = v.sizes()) {
    w.write_fixed<std::uint32_t>(1);
    Wire<nd::Shape>::write(w, *sizes);
  } else {
    w.write_fixed<std::uint32_t>(0);
    w.write_fixed<std::uint64_t>(std::get<DynamicShape::Undetermined>(v.variant()).ndim);
  }
}

std::string Wire<DynamicShape>::debug(const DynamicShape& v) { return halcyte::debug(v); }

StridedShape Wire<StridedShape>::read(PayloadReader& r) {
  PayloadReader::Nesting nesting(r);
  StridedShape shape;
  const std::uint64_t count = r.read_u64();
  // The count is still unproven here, so the reservation is capped by the bytes left and by 1 MiB
  // of items; a longer genuine list simply grows as its axes arrive.
  shape.axes.reserve(wire_detail::advance_reservation<AxisTagSizeStride>(count, r.remaining()));
  wire_detail::read_items(
      r, count, [&] { return Wire<AxisTagSizeStride>::read(r); },
      [&](AxisTagSizeStride&& axis) { shape.axes.push_back(std::move(axis)); });
  shape.offset = r.read_u64();
  return shape;
}

void Wire<StridedShape>::write(PayloadWriter& w, const StridedShape& v) {
  w.write_count(v.axes.size());
  for (const auto& axis : v.axes) Wire<AxisTagSizeStride>::write(w, axis);
  w.write_fixed<std::uint64_t>(v.offset);
}

std::string Wire<StridedShape>::debug(const StridedShape& v) { return halcyte::debug(v); }

ProjectionShape Wire<ProjectionShape>::read(PayloadReader& r) { return read_parts<ProjectionShape, Projection>(r); }

void Wire<ProjectionShape>::write(PayloadWriter& w, const ProjectionShape& v) { write_parts<Projection>(w, v); }

std::string Wire<ProjectionShape>::debug(const ProjectionShape& v) { return halcyte::debug(v); }

BufferStridedShape Wire<BufferStridedShape>::read(PayloadReader& r) {
  return read_parts<BufferStridedShape, Projection>(r);
}

void Wire<BufferStridedShape>::write(PayloadWriter& w, const BufferStridedShape& v) { write_parts<Projection>(w, v); }

std::string Wire<BufferStridedShape>::debug(const BufferStridedShape& v) { return halcyte::debug(v); }

TensorShape Wire<TensorShape>::read(PayloadReader& r) {
  // ShapeKind's numeric values are the wire indices, so renumbering the enumerators changes the
  // format.
  const auto kind = static_cast<ShapeKind>(r.read_variant_index(SHAPE_KIND_COUNT));
  PayloadReader::Nesting nesting(r);
  switch (kind) {
    case ShapeKind::LabeledShape: return Wire<LabeledShape>::read(r);
    case ShapeKind::LoweredActivationShape: return Wire<LoweredActivationShape>::read(r);
    case ShapeKind::LoweredFilterShape: return Wire<LoweredFilterShape>::read(r);
    case ShapeKind::LoweredBiasShape: return Wire<LoweredBiasShape>::read(r);
    case ShapeKind::LoweredTableShape: return Wire<LoweredTableShape>::read(r);
    case ShapeKind::UnlabeledShape: return Wire<UnlabeledShape>::read(r);
    case ShapeKind::DynamicShape: return Wire<DynamicShape>::read(r);
    case ShapeKind::ProjectionShape: return Wire<ProjectionShape>::read(r);
    case ShapeKind::BufferShape: return Wire<BufferShape>::read(r);
    case ShapeKind::TaggedShape: return Wire<TaggedShape>::read(r);
    case ShapeKind::StridedShape: return Wire<StridedShape>::read(r);
    // This kind has no data: the index is its whole encoding, and write leaves out the record to
    // match.
    case ShapeKind::WrappedScalarShape: return WrappedScalarShape{};
    case ShapeKind::BufferStridedShape: return Wire<BufferStridedShape>::read(r);
  }
  // Reached only if an index below SHAPE_KIND_COUNT has no case above. Without a `default`,
  // compilers can warn when a new enumerator is not handled.
  panic("shape kind out of range");
}

void Wire<TensorShape>::write(PayloadWriter& w, const TensorShape& v) {
  w.write_fixed<std::uint32_t>(static_cast<std::uint32_t>(v.kind()));
  // The type of the held record picks its codec at compile time, so a new alternative needs a Wire
  // specialisation, and its kind() must lead read to the same type.
  std::visit(
      [&](const auto& record) {
        using K = std::remove_cvref_t<decltype(record)>;
        if constexpr (!std::is_same_v<K, WrappedScalarShape>) Wire<K>::write(w, record);
      },
      v.inner());
}

std::string Wire<TensorShape>::debug(const TensorShape& v) { return halcyte::debug(v); }

TensorUid Wire<TensorUid>::read(PayloadReader& r) {
  switch (r.read_variant_index(3)) {
    case 0: return TensorUid{TensorUid::Onnx{r.read_string()}};
    case 1: {
      // Kept apart from the tensor number to fix the order: subgraph first, then tensor.
      const std::uint64_t subgraph = r.read_u64();
      return TensorUid{TensorUid::Tflite{subgraph, r.read_u64()}};
    }
    default: {
      std::string node = r.read_string();
      return TensorUid{TensorUid::PyTorch{std::move(node), r.read_u64()}};
    }
  }
}

void Wire<TensorUid>::write(PayloadWriter& w, const TensorUid& v) {
  // The alternatives must stay in the order Onnx, Tflite, PyTorch, because read maps 0, 1 and 2 to
  // them.
  w.write_fixed<std::uint32_t>(static_cast<std::uint32_t>(v.value.index()));
  if (const auto* onnx = std::get_if<TensorUid::Onnx>(&v.value)) {
    Wire<std::string>::write(w, onnx->name);
  } else if (const auto* tflite = std::get_if<TensorUid::Tflite>(&v.value)) {
    w.write_fixed<std::uint64_t>(tflite->subgraph);
    w.write_fixed<std::uint64_t>(tflite->tensor);
  } else {
    const auto& torch = std::get<TensorUid::PyTorch>(v.value);
    Wire<std::string>::write(w, torch.node);
    w.write_fixed<std::uint64_t>(torch.index);
  }
}

std::string Wire<TensorUid>::debug(const TensorUid& v) { return halcyte::debug(v); }

TensorSource Wire<TensorSource>::read(PayloadReader& r) {
  switch (r.read_variant_index(3)) {
    case 0: {
      // The level covers only this case; the other two sources hold no nested data and count no
      // level.
      PayloadReader::Nesting nesting(r);
      TensorSource::Some some;
      const std::uint64_t count = r.read_u64();
      some.tensor_uids.reserve(wire_detail::advance_reservation<TensorUid>(count, r.remaining()));
      wire_detail::read_items(
          r, count, [&] { return Wire<TensorUid>::read(r); },
          [&](TensorUid&& uid) { some.tensor_uids.insert(std::move(uid)); });
      return TensorSource{std::move(some)};
    }
    case 1: return TensorSource{TensorSource::None{}};
    default: return TensorSource{TensorSource::Unknown{}};
  }
}

void Wire<TensorSource>::write(PayloadWriter& w, const TensorSource& v) {
  // For None and Unknown these four bytes are the whole encoding; only Some adds a count and its
  // uids.
  w.write_fixed<std::uint32_t>(static_cast<std::uint32_t>(v.value.index()));
  if (const auto* some = std::get_if<TensorSource::Some>(&v.value)) {
    w.write_count(some->tensor_uids.size());
    for (const auto& uid : some->tensor_uids) Wire<TensorUid>::write(w, uid);
  }
}

std::string Wire<TensorSource>::debug(const TensorSource& v) {
  if (std::holds_alternative<TensorSource::None>(v.value)) return "None";
  if (std::holds_alternative<TensorSource::Unknown>(v.value)) return "Unknown";
  std::vector<std::string> uids;
  // The two other alternatives have returned by now, so std::get finds Some.
  for (const auto& uid : std::get<TensorSource::Some>(v.value).tensor_uids) uids.push_back(halcyte::debug(uid));
  return DebugRecord("Some").field("tensor_uids", wire_detail::debug_items("{", "}", uids)).finish();
}

Tensor Wire<Tensor>::read(PayloadReader& r) {
  PayloadReader::Nesting nesting(r);
  Tensor tensor;
  // Each field starts where the previous one ended, so moving one of these reads shifts everything
  // behind it. write follows the same order.
  tensor.shape = Wire<TensorShape>::read(r);
  tensor.element_type = Wire<ElementType>::read(r);
  // Copied out of the payload once (it may be unaligned and outlives nothing
  // of the decode); the buffer adopts the copy.
  const std::uint64_t count = r.read_u64();
  // Tests the count at its full 64 bits. Where size_t has 32 bits, 2^32 + 1 would narrow to 1 and
  // get past the check inside take.
  if (count > r.remaining()) throw DecodeError::unexpected_end();
  const auto bytes = r.take(static_cast<std::size_t>(count));
  tensor.buffer = Buffer::from_vec(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  tensor.name = r.read_string();
  tensor.source = Wire<TensorSource>::read(r);
  // An option tag comes first, and a buffer type follows only when that tag is 1.
  tensor.buffer_type = Wire<std::optional<BufferType>>::read(r);
  return tensor;
}

void Wire<Tensor>::write(PayloadWriter& w, const Tensor& v) {
  Wire<TensorShape>::write(w, v.shape);
  Wire<ElementType>::write(w, v.element_type);
  const auto bytes = v.buffer.as_bytes();
  // The count is in bytes, not elements: a buffer of four 32-bit values writes 16.
  w.write_count(bytes.size());
  w.write_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  Wire<std::string>::write(w, v.name);
  Wire<TensorSource>::write(w, v.source);
  Wire<std::optional<BufferType>>::write(w, v.buffer_type);
}

std::string Wire<Tensor>::debug(const Tensor& v) {
  return DebugRecord("Tensor")
      .field("shape", wire_debug(v.shape))
      .field("element_type", wire_debug(v.element_type))
      .field("buffer", v.buffer.debug_text())
      .field("name", wire_debug(v.name))
      .field("source", wire_debug(v.source))
      .field("buffer_type", wire_debug(v.buffer_type))
      .finish();
}

// The wrapper adds no bytes of its own. If an index occurs twice, the later tensor replaces the
// earlier one, as for every map codec here.
TensorMap Wire<TensorMap>::read(PayloadReader& r) { return TensorMap{Wire<std::map<TensorIndex, Tensor>>::read(r)}; }

void Wire<TensorMap>::write(PayloadWriter& w, const TensorMap& v) {
  // std::map iterates in key order, so the entries are written sorted by index, whatever order
  // they were inserted in.
  Wire<std::map<TensorIndex, Tensor>>::write(w, v.inner);
}

std::string Wire<TensorMap>::debug(const TensorMap& v) {
  return "TensorMap { inner: " + Wire<std::map<TensorIndex, Tensor>>::debug(v.inner) + " }";
}

}  // namespace halcyte
