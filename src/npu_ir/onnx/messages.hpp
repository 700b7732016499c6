#pragma once
// The ONNX messages as this system holds them: the onnx-ml schema at IR
// version 9, one plain record per message with the schema's fields in
// declaration order. The ONNX library reads these messages as proto2, where
// a field that is set differs from an absent one even when it holds 0 or "":
// an attribute `axis = 0` must not come back as "no axis". So every singular
// number, text and byte string is an OptionalScalar, and singular
// sub-messages and one-of values are optional too.
//
// Every message M offers `M::decode(bytes)`, `m.encode()` and
// `m.encoded_len()` (codec.cpp), default construction, deep copy and
// field-wise equality. These records are not the ONNX library's classes; the
// two meet only as bytes (shape_inference.hpp).
//
// Errors thrown: `OnnxDecodeError` from `decode`. Encoding cannot fail.

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "npu_ir/onnx/deep_ptr.hpp"

namespace halcyte {

// A protobuf decoding failure: its description and the (message, field) pairs
// it passed through, innermost first. Prints as
// "failed to decode Protobuf message: NodeProto.name: GraphProto.node: <description>".
class OnnxDecodeError : public Error {
 public:
  struct Context {
    std::string message;
    std::string field;
    friend bool operator==(const Context&, const Context&) = default;
  };
  OnnxDecodeError(std::string description, std::vector<Context> contexts,
                  std::source_location where = std::source_location::current());
  const std::string& description() const noexcept { return description_; }
  const std::vector<Context>& contexts() const noexcept { return contexts_; }

 private:
  std::string description_;
  std::vector<Context> contexts_;
};

// A singular number, enumeration, text or byte string with presence. Reading
// gives the value, the type's default when absent; assigning a value sets it,
// the default included. Records compare presence as well as the value.
template <typename T>
class OptionalScalar {
 public:
  OptionalScalar() = default;
  explicit OptionalScalar(T value) : value_(std::move(value)), present_(true) {}

  OptionalScalar& operator=(T value) {
    value_ = std::move(value);
    present_ = true;
    return *this;
  }

  bool has_value() const noexcept { return present_; }
  const T& value() const noexcept { return value_; }
  const T& operator*() const noexcept { return value_; }
  const T* operator->() const noexcept { return &value_; }
  operator const T&() const noexcept { return value_; }
  // Write access; the field counts as set from here on.
  T& mutable_value() noexcept {
    present_ = true;
    return value_;
  }
  void reset() {
    value_ = T{};
    present_ = false;
  }

  friend bool operator==(const OptionalScalar&, const OptionalScalar&) = default;
  // Compares the value only, as reading the field does.
  friend bool operator==(const OptionalScalar& a, const T& b) { return a.value_ == b; }

 private:
  T value_{};
  bool present_ = false;
};

// Bytes that a writer fills completely right after allocating them: its
// allocator leaves new elements unwritten instead of zeroing them, so a large
// encoding is not written twice.
template <typename T>
struct UnwrittenAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnwrittenAllocator<U>;
  };
  UnwrittenAllocator() = default;
  template <typename U>
  UnwrittenAllocator(const UnwrittenAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using EncodedBytes = std::vector<std::uint8_t, UnwrittenAllocator<std::uint8_t>>;

// The operations every message offers; M derives from OnnxMessage<M>.
template <typename M>
struct OnnxMessage {
  // The whole byte sequence is one message. Throws OnnxDecodeError.
  static M decode(std::span<const std::uint8_t> bytes);
  // Exactly encoded_len() bytes, fields in ascending number; every byte is
  // written.
  EncodedBytes encode() const;
  std::uint64_t encoded_len() const;

  friend bool operator==(const OnnxMessage&, const OnnxMessage&) = default;
};

// The ONNX tensor element types. Records hold the plain code, so codes
// outside 0..20 survive decoding, comparison and encoding unchanged.
enum class DataType : std::int32_t {
  Undefined = 0,
  Float = 1,
  Uint8 = 2,
  Int8 = 3,
  Uint16 = 4,
  Int16 = 5,
  Int32 = 6,
  Int64 = 7,
  String = 8,
  Bool = 9,
  Float16 = 10,
  Double = 11,
  Uint32 = 12,
  Uint64 = 13,
  Complex64 = 14,
  Complex128 = 15,
  Bfloat16 = 16,
  Float8e4m3fn = 17,
  Float8e4m3fnuz = 18,
  Float8e5m2 = 19,
  Float8e5m2fnuz = 20,
};
inline constexpr std::int32_t DATA_TYPE_COUNT = 21;

// The member of a code, none outside 0..20.
std::optional<DataType> data_type_from_code(std::int32_t code);
// "Float", "Uint8", ...
std::string_view data_type_name(DataType type);
// "Some(Float)" for a code that names a member, else "None".
std::string data_type_text(std::int32_t code);

struct StringStringEntryProto : OnnxMessage<StringStringEntryProto> {
  OptionalScalar<std::string> key;    // 1
  OptionalScalar<std::string> value;  // 2
  friend bool operator==(const StringStringEntryProto&, const StringStringEntryProto&) = default;
};

struct OperatorSetIdProto : OnnxMessage<OperatorSetIdProto> {
  OptionalScalar<std::string> domain;    // 1
  OptionalScalar<std::int64_t> version;  // 2
  friend bool operator==(const OperatorSetIdProto&, const OperatorSetIdProto&) = default;
};

struct TensorAnnotation : OnnxMessage<TensorAnnotation> {
  OptionalScalar<std::string> tensor_name;                           // 1
  std::vector<StringStringEntryProto> quant_parameter_tensor_names;  // 2
  friend bool operator==(const TensorAnnotation&, const TensorAnnotation&) = default;
};

// The nested messages are defined outside their parents and named inside
// them (TensorProto::Segment, TypeProto::Tensor, ...): a class nested in an
// incomplete class would not yet count as default-constructible there.

struct TensorProtoSegment : OnnxMessage<TensorProtoSegment> {
  OptionalScalar<std::int64_t> begin;  // 1
  OptionalScalar<std::int64_t> end;    // 2
  friend bool operator==(const TensorProtoSegment&, const TensorProtoSegment&) = default;
};

struct TensorProto : OnnxMessage<TensorProto> {
  using Segment = TensorProtoSegment;

  std::vector<std::int64_t> dims;                      // 1
  OptionalScalar<std::int32_t> data_type;              // 2
  std::optional<Segment> segment;                      // 3
  std::vector<float> float_data;                       // 4
  std::vector<std::int32_t> int32_data;                // 5
  std::vector<std::vector<std::uint8_t>> string_data;  // 6
  std::vector<std::int64_t> int64_data;                // 7
  OptionalScalar<std::string> name;                    // 8
  OptionalScalar<std::string> doc_string;              // 12
  OptionalScalar<std::vector<std::uint8_t>> raw_data;  // 9
  std::vector<StringStringEntryProto> external_data;   // 13
  OptionalScalar<std::int32_t> data_location;          // 14
  std::vector<double> double_data;                     // 10
  std::vector<std::uint64_t> uint64_data;              // 11
  friend bool operator==(const TensorProto&, const TensorProto&) = default;
};

struct SparseTensorProto : OnnxMessage<SparseTensorProto> {
  DeepPtr<TensorProto> values;     // 1
  DeepPtr<TensorProto> indices;    // 2
  std::vector<std::int64_t> dims;  // 3
  friend bool operator==(const SparseTensorProto&, const SparseTensorProto&) = default;
};

struct TensorShapeProtoDimension : OnnxMessage<TensorShapeProtoDimension> {
  // DimValue (field 1) or DimParam (field 2), in this order.
  using Value = std::variant<std::int64_t, std::string>;
  static constexpr std::size_t DIM_VALUE = 0;
  static constexpr std::size_t DIM_PARAM = 1;

  std::optional<Value> value;              // 1 or 2
  OptionalScalar<std::string> denotation;  // 3

  static TensorShapeProtoDimension dim_value(std::int64_t v) {
    TensorShapeProtoDimension d;
    d.value.emplace(std::in_place_index<DIM_VALUE>, v);
    return d;
  }
  static TensorShapeProtoDimension dim_param(std::string p) {
    TensorShapeProtoDimension d;
    d.value.emplace(std::in_place_index<DIM_PARAM>, std::move(p));
    return d;
  }
  friend bool operator==(const TensorShapeProtoDimension&, const TensorShapeProtoDimension&) = default;
};

struct TensorShapeProto : OnnxMessage<TensorShapeProto> {
  using Dimension = TensorShapeProtoDimension;

  std::vector<Dimension> dim;  // 1
  friend bool operator==(const TensorShapeProto&, const TensorShapeProto&) = default;
};

struct TypeProto;

struct TypeProtoTensor : OnnxMessage<TypeProtoTensor> {
  OptionalScalar<std::int32_t> elem_type;  // 1
  std::optional<TensorShapeProto> shape;   // 2
  friend bool operator==(const TypeProtoTensor&, const TypeProtoTensor&) = default;
};
struct TypeProtoSequence : OnnxMessage<TypeProtoSequence> {
  DeepPtr<TypeProto> elem_type;  // 1
  friend bool operator==(const TypeProtoSequence&, const TypeProtoSequence&) = default;
};
struct TypeProtoMap : OnnxMessage<TypeProtoMap> {
  OptionalScalar<std::int32_t> key_type;  // 1
  DeepPtr<TypeProto> value_type;          // 2
  friend bool operator==(const TypeProtoMap&, const TypeProtoMap&) = default;
};
struct TypeProtoOptional : OnnxMessage<TypeProtoOptional> {
  DeepPtr<TypeProto> elem_type;  // 1
  friend bool operator==(const TypeProtoOptional&, const TypeProtoOptional&) = default;
};
struct TypeProtoSparseTensor : OnnxMessage<TypeProtoSparseTensor> {
  OptionalScalar<std::int32_t> elem_type;  // 1
  std::optional<TensorShapeProto> shape;   // 2
  friend bool operator==(const TypeProtoSparseTensor&, const TypeProtoSparseTensor&) = default;
};
struct TypeProtoOpaque : OnnxMessage<TypeProtoOpaque> {
  OptionalScalar<std::string> domain;  // 1
  OptionalScalar<std::string> name;    // 2
  friend bool operator==(const TypeProtoOpaque&, const TypeProtoOpaque&) = default;
};

struct TypeProto : OnnxMessage<TypeProto> {
  using Tensor = TypeProtoTensor;
  using Sequence = TypeProtoSequence;
  using Map = TypeProtoMap;
  using Optional = TypeProtoOptional;
  using SparseTensor = TypeProtoSparseTensor;
  using Opaque = TypeProtoOpaque;

  // The kinds in declared order: TensorType (field 1), SequenceType (4),
  // MapType (5), OptionalType (9), SparseTensorType (8), OpaqueType (7).
  using Value = std::variant<Tensor, DeepPtr<Sequence>, DeepPtr<Map>, DeepPtr<Optional>, SparseTensor, Opaque>;
  static constexpr std::size_t TENSOR_TYPE = 0;
  static constexpr std::size_t SEQUENCE_TYPE = 1;
  static constexpr std::size_t MAP_TYPE = 2;
  static constexpr std::size_t OPTIONAL_TYPE = 3;
  static constexpr std::size_t SPARSE_TENSOR_TYPE = 4;
  static constexpr std::size_t OPAQUE_TYPE = 5;

  std::optional<Value> value;              // 1, 4, 5, 9, 8, 7
  OptionalScalar<std::string> denotation;  // 6

  friend bool operator==(const TypeProto&, const TypeProto&) = default;
};

struct ValueInfoProto : OnnxMessage<ValueInfoProto> {
  OptionalScalar<std::string> name;        // 1
  std::optional<TypeProto> type;           // 2
  OptionalScalar<std::string> doc_string;  // 3
  friend bool operator==(const ValueInfoProto&, const ValueInfoProto&) = default;
};

struct GraphProto;

struct AttributeProto : OnnxMessage<AttributeProto> {
  OptionalScalar<std::string> name;                // 1
  OptionalScalar<std::string> ref_attr_name;       // 21
  OptionalScalar<std::string> doc_string;          // 13
  OptionalScalar<std::int32_t> type;               // 20
  OptionalScalar<float> f;                         // 2
  OptionalScalar<std::int64_t> i;                  // 3
  OptionalScalar<std::vector<std::uint8_t>> s;     // 4
  DeepPtr<TensorProto> t;                          // 5
  DeepPtr<GraphProto> g;                           // 6
  DeepPtr<SparseTensorProto> sparse_tensor;        // 22
  DeepPtr<TypeProto> tp;                           // 14
  std::vector<float> floats;                       // 7
  std::vector<std::int64_t> ints;                  // 8
  std::vector<std::vector<std::uint8_t>> strings;  // 9
  std::vector<TensorProto> tensors;                // 10
  std::vector<GraphProto> graphs;                  // 11
  std::vector<SparseTensorProto> sparse_tensors;   // 23
  std::vector<TypeProto> type_protos;              // 15
  friend bool operator==(const AttributeProto&, const AttributeProto&) = default;
};

struct NodeProto : OnnxMessage<NodeProto> {
  std::vector<std::string> input;          // 1
  std::vector<std::string> output;         // 2
  OptionalScalar<std::string> name;        // 3
  OptionalScalar<std::string> op_type;     // 4
  OptionalScalar<std::string> domain;      // 7
  std::vector<AttributeProto> attribute;   // 5
  OptionalScalar<std::string> doc_string;  // 6
  friend bool operator==(const NodeProto&, const NodeProto&) = default;
};

struct GraphProto : OnnxMessage<GraphProto> {
  std::vector<NodeProto> node;                            // 1
  OptionalScalar<std::string> name;                       // 2
  std::vector<TensorProto> initializer;                   // 5
  std::vector<SparseTensorProto> sparse_initializer;      // 15
  OptionalScalar<std::string> doc_string;                 // 10
  std::vector<ValueInfoProto> input;                      // 11
  std::vector<ValueInfoProto> output;                     // 12
  std::vector<ValueInfoProto> value_info;                 // 13
  std::vector<TensorAnnotation> quantization_annotation;  // 14
  friend bool operator==(const GraphProto&, const GraphProto&) = default;
};

struct TrainingInfoProto : OnnxMessage<TrainingInfoProto> {
  std::optional<GraphProto> initialization;                    // 1
  std::optional<GraphProto> algorithm;                         // 2
  std::vector<StringStringEntryProto> initialization_binding;  // 3
  std::vector<StringStringEntryProto> update_binding;          // 4
  friend bool operator==(const TrainingInfoProto&, const TrainingInfoProto&) = default;
};

struct FunctionProto : OnnxMessage<FunctionProto> {
  OptionalScalar<std::string> name;              // 1
  std::vector<std::string> input;                // 4
  std::vector<std::string> output;               // 5
  std::vector<std::string> attribute;            // 6
  std::vector<AttributeProto> attribute_proto;   // 11
  std::vector<NodeProto> node;                   // 7
  OptionalScalar<std::string> doc_string;        // 8
  std::vector<OperatorSetIdProto> opset_import;  // 9
  OptionalScalar<std::string> domain;            // 10
  friend bool operator==(const FunctionProto&, const FunctionProto&) = default;
};

struct ModelProto : OnnxMessage<ModelProto> {
  OptionalScalar<std::int64_t> ir_version;             // 1
  std::vector<OperatorSetIdProto> opset_import;        // 8
  OptionalScalar<std::string> producer_name;           // 2
  OptionalScalar<std::string> producer_version;        // 3
  OptionalScalar<std::string> domain;                  // 4
  OptionalScalar<std::int64_t> model_version;          // 5
  OptionalScalar<std::string> doc_string;              // 6
  std::optional<GraphProto> graph;                     // 7
  std::vector<StringStringEntryProto> metadata_props;  // 14
  std::vector<TrainingInfoProto> training_info;        // 20
  std::vector<FunctionProto> functions;                // 25
  friend bool operator==(const ModelProto&, const ModelProto&) = default;
};

extern template struct OnnxMessage<StringStringEntryProto>;
extern template struct OnnxMessage<OperatorSetIdProto>;
extern template struct OnnxMessage<TensorAnnotation>;
extern template struct OnnxMessage<TensorProto::Segment>;
extern template struct OnnxMessage<TensorProto>;
extern template struct OnnxMessage<SparseTensorProto>;
extern template struct OnnxMessage<TensorShapeProto::Dimension>;
extern template struct OnnxMessage<TensorShapeProto>;
extern template struct OnnxMessage<TypeProto::Tensor>;
extern template struct OnnxMessage<TypeProto::Sequence>;
extern template struct OnnxMessage<TypeProto::Map>;
extern template struct OnnxMessage<TypeProto::Optional>;
extern template struct OnnxMessage<TypeProto::SparseTensor>;
extern template struct OnnxMessage<TypeProto::Opaque>;
extern template struct OnnxMessage<TypeProto>;
extern template struct OnnxMessage<ValueInfoProto>;
extern template struct OnnxMessage<AttributeProto>;
extern template struct OnnxMessage<NodeProto>;
extern template struct OnnxMessage<GraphProto>;
extern template struct OnnxMessage<TrainingInfoProto>;
extern template struct OnnxMessage<FunctionProto>;
extern template struct OnnxMessage<ModelProto>;

}  // namespace halcyte
