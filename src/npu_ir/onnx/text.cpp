/*
 * Prints ONNX type messages as one-line structural text and maps element-type codes to names. The
 * debug overloads call one another downwards: value info prints its type, a type prints its value
 * through debug_kind, and a sequence, map or optional comes back to the type overload for its
 * element, so nested types recurse. Absent parts print as None and present ones as Some(...). All
 * functions build new strings and share only a constant name table.
 */
#include "npu_ir/onnx/text.hpp"

#include <array>

#include <fmt/format.h>

#include "base/text.hpp"

namespace halcyte {
namespace {

// Indexed by the numeric element-type code, so the order matters: position 1 is Float and position
// 7 is Int64. More names than DATA_TYPE_COUNT would not compile; fewer would leave empty names at
// the end.
constexpr std::array<std::string_view, DATA_TYPE_COUNT> DATA_TYPE_NAMES = {
    "Undefined", "Float",      "Uint8",    "Int8",         "Uint16",         "Int16",      "Int32",
    "Int64",     "String",     "Bool",     "Float16",      "Double",         "Uint32",     "Uint64",
    "Complex64", "Complex128", "Bfloat16", "Float8e4m3fn", "Float8e4m3fnuz", "Float8e5m2", "Float8e5m2fnuz",
};

// Works for anything that tests as a bool and dereferences, which lets std::optional and DeepPtr
// share it. The inner printer runs only when a value is present.
template <typename T, typename F>
std::string debug_option(const T& value, F&& inner) {
  return value ? "Some(" + inner(*value) + ")" : "None";
}

std::string debug_shape_option(const std::optional<TensorShapeProto>& shape) {
  return debug_option(shape, [](const TensorShapeProto& s) { return debug(s); });
}

// This closes the recursion: a sequence of tensors prints a TypeProto inside the Sequence record
// of the outer TypeProto.
std::string debug_type_option(const DeepPtr<TypeProto>& type) {
  return debug_option(type, [](const TypeProto& t) { return debug(t); });
}

// "Tensor { elem_type: 1, shape: ... }" and the same for SparseTensor.
template <typename Kind>
std::string debug_shaped(std::string_view name, const Kind& kind) {
  // The element type prints as a bare number with no Some(...) around it, while the shape goes
  // through the option form and can read None.
  return DebugRecord(name)
      .field("elem_type", fmt::format("{}", *kind.elem_type))
      .field("shape", debug_shape_option(kind.shape))
      .finish();
}

// "TensorType(Tensor { ... })" and its siblings.
std::string debug_kind(const TypeProto::Value& value) {
  // One overload per kind of type; std::visit needs a match for every alternative, so a new kind
  // without an overload stops the build. The recursive kinds arrive behind a DeepPtr and are read
  // through it.
  struct Printer {
    std::string operator()(const TypeProto::Tensor& t) const { return "TensorType(" + debug_shaped("Tensor", t) + ")"; }
    std::string operator()(const DeepPtr<TypeProto::Sequence>& s) const {
      return "SequenceType(" + DebugRecord("Sequence").field("elem_type", debug_type_option(s->elem_type)).finish() +
             ")";
    }
    std::string operator()(const DeepPtr<TypeProto::Map>& m) const {
      return "MapType(" +
             DebugRecord("Map")
                 .field("key_type", fmt::format("{}", *m->key_type))
                 .field("value_type", debug_type_option(m->value_type))
                 .finish() +
             ")";
    }
    std::string operator()(const DeepPtr<TypeProto::Optional>& o) const {
      return "OptionalType(" + DebugRecord("Optional").field("elem_type", debug_type_option(o->elem_type)).finish() +
             ")";
    }
    std::string operator()(const TypeProto::SparseTensor& t) const {
      return "SparseTensorType(" + debug_shaped("SparseTensor", t) + ")";
    }
    std::string operator()(const TypeProto::Opaque& o) const {
      return "OpaqueType(" +
             DebugRecord("Opaque").field("domain", debug_str(*o.domain)).field("name", debug_str(*o.name)).finish() +
             ")";
    }
  };
  return std::visit(Printer{}, value);
}

}  // namespace

// The range check comes before the cast, so negative codes and codes from DATA_TYPE_COUNT upwards
// give nullopt and never become a DataType that would index past the name table.
std::optional<DataType> data_type_from_code(std::int32_t code) {
  if (code < 0 || code >= DATA_TYPE_COUNT) return std::nullopt;
  return static_cast<DataType>(code);
}

// There is no bounds check here; the value should come from data_type_from_code or be a named
// enumerator.
std::string_view data_type_name(DataType type) { return DATA_TYPE_NAMES[static_cast<std::size_t>(type)]; }

// Code 7 gives "Some(Int64)" and code -1 gives "None".
std::string data_type_text(std::int32_t code) {
  const auto type = data_type_from_code(code);
  return type ? fmt::format("Some({})", data_type_name(*type)) : "None";
}

std::string debug(const TensorShapeProto::Dimension& dimension) {
  std::string value = "None";
  if (dimension.value) {
    // The index test picks the alternative that std::get then reads, so DIM_VALUE has to be
    // position 0; otherwise get would throw. A size of 3 prints Some(DimValue(3)), and a symbolic
    // size prints its string inside DimParam.
    value = dimension.value->index() == TensorShapeProto::Dimension::DIM_VALUE
                ? fmt::format("Some(DimValue({}))", std::get<0>(*dimension.value))
                : fmt::format("Some(DimParam({}))", debug_str(std::get<1>(*dimension.value)));
  }
  return DebugRecord("Dimension").field("denotation", debug_str(*dimension.denotation)).field("value", value).finish();
}

std::string debug(const TensorShapeProto& shape) {
  return DebugRecord("TensorShapeProto")
      .field("dim", debug_list(shape.dim, [](const TensorShapeProto::Dimension& d) { return debug(d); }))
      .finish();
}

// The value is optional: a type with none set prints "value: None" and debug_kind is not called.
std::string debug(const TypeProto& type) {
  return DebugRecord("TypeProto")
      .field("denotation", debug_str(*type.denotation))
      .field("value", debug_option(type.value, debug_kind))
      .finish();
}

std::string debug(const ValueInfoProto& info) {
  return DebugRecord("ValueInfoProto")
      .field("name", debug_str(*info.name))
      .field("type", debug_option(info.type, [](const TypeProto& t) { return debug(t); }))
      .field("doc_string", debug_str(*info.doc_string))
      .finish();
}

std::string debug(const OperatorSetIdProto& entry) {
  return DebugRecord("OperatorSetIdProto")
      .field("domain", debug_str(*entry.domain))
      .field("version", fmt::format("{}", *entry.version))
      .finish();
}

std::string debug(std::span<const OperatorSetIdProto> entries) {
  return debug_list(entries, [](const OperatorSetIdProto& e) { return debug(e); });
}

}  // namespace halcyte
