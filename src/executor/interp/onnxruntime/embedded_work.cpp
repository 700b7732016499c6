#include "executor/interp/onnxruntime/embedded_work.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "executor/arm/plan.hpp"
#include "npu_ir/onnx/messages.hpp"
#include "npu_ir/onnx/shape_inference.hpp"

namespace halcyte {

namespace {

// Initializers past this size go to shape inference as declarations: their
// values only matter where they are shapes, which are short.
constexpr std::uint64_t INFERRED_INITIALIZER_BYTES = 4096;
// The kernel taps a model's windows may walk exactly, all together; past
// them a window's landing taps are bounded instead (every tap lands), so a
// model of many large kernels costs no more than its size to count.
constexpr std::uint64_t EXACT_TAPS = std::uint64_t{1} << 20;
// What one iteration of a Loop or a Scan costs the library beside its body's
// nodes (binding the carried values, running the body's steps): about a
// microsecond, a thousand element operations and more. A loop of many
// iterations over a body of nothing is work too.
constexpr std::uint64_t ITERATION_WORK = 1024;

using Amounts = EmbeddedModelWork;

Amounts operator+(const Amounts& a, const Amounts& b) {
  return {add_amounts({a.work, b.work}), add_amounts({a.useful, b.useful})};
}

struct ValueType {
  std::int32_t elem_type = 0;
  std::optional<nd::Shape> sizes;
};

std::uint64_t volume(std::span<const std::uint64_t> sizes) {
  std::uint64_t v = 1;
  for (const std::uint64_t s : sizes) v = multiply_amounts({v, s});
  return v;
}

std::uint64_t elements_of(const ValueType* type) {
  return type != nullptr && type->sizes ? volume_of(*type->sizes) : 0;
}

// The bytes of one element of an ONNX type; 1 for types without a width
// (strings, unknown codes).
std::uint64_t element_bytes(std::int32_t code) {
  switch (static_cast<DataType>(code)) {
    case DataType::Uint16:
    case DataType::Int16:
    case DataType::Float16:
    case DataType::Bfloat16: return 2;
    case DataType::Float:
    case DataType::Int32:
    case DataType::Uint32: return 4;
    case DataType::Int64:
    case DataType::Double:
    case DataType::Uint64:
    case DataType::Complex64: return 8;
    case DataType::Complex128: return 16;
    default: return 1;
  }
}

std::optional<nd::Shape> sizes_of(std::span<const std::int64_t> dims) {
  nd::Shape sizes;
  for (const std::int64_t d : dims) {
    if (d < 0) return std::nullopt;
    sizes.push_back(static_cast<std::uint64_t>(d));
  }
  return sizes;
}

std::optional<nd::Shape> sizes_of(const TensorShapeProto& shape) {
  nd::Shape sizes;
  for (const TensorShapeProto::Dimension& d : shape.dim) {
    if (!d.value || d.value->index() != TensorShapeProto::Dimension::DIM_VALUE) return std::nullopt;
    const std::int64_t v = std::get<TensorShapeProto::Dimension::DIM_VALUE>(*d.value);
    if (v < 0) return std::nullopt;
    sizes.push_back(static_cast<std::uint64_t>(v));
  }
  return sizes;
}

template <typename Info>
auto* tensor_type(Info& info) {
  using Tensor = std::conditional_t<std::is_const_v<Info>, const TypeProto::Tensor, TypeProto::Tensor>;
  if (!info.type || !info.type->value || info.type->value->index() != TypeProto::TENSOR_TYPE)
    return static_cast<Tensor*>(nullptr);
  return &std::get<TypeProto::TENSOR_TYPE>(*info.type->value);
}

ValueType type_of(const ValueInfoProto& info) {
  const TypeProto::Tensor* tensor = tensor_type(info);
  if (tensor == nullptr) return {};
  return {*tensor->elem_type, tensor->shape ? sizes_of(*tensor->shape) : std::nullopt};
}

ValueType type_of(const TensorProto& tensor) { return {*tensor.data_type, sizes_of(tensor.dims)}; }

// A one-element int64 tensor's value.
std::optional<std::int64_t> scalar_of(const TensorProto& tensor) {
  if (*tensor.data_type != static_cast<std::int32_t>(DataType::Int64)) return std::nullopt;
  const std::optional<nd::Shape> sizes = sizes_of(tensor.dims);
  if (!sizes || volume_of(*sizes) != 1) return std::nullopt;
  if (tensor.int64_data.size() == 1) return tensor.int64_data[0];
  const std::vector<std::uint8_t>& raw = *tensor.raw_data;
  if (raw.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = (v << 8) | raw[i];
  return static_cast<std::int64_t>(v);
}

bool default_domain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

const AttributeProto* attribute(const NodeProto& node, std::string_view name) {
  for (const AttributeProto& a : node.attribute)
    if (*a.name == name) return &a;
  return nullptr;
}

std::optional<std::int64_t> int_attribute(const NodeProto& node, std::string_view name) {
  const AttributeProto* a = attribute(node, name);
  return a != nullptr && a->i.has_value() ? std::optional<std::int64_t>(*a->i) : std::nullopt;
}

std::span<const std::int64_t> ints_attribute(const NodeProto& node, std::string_view name) {
  const AttributeProto* a = attribute(node, name);
  return a != nullptr ? std::span<const std::int64_t>(a->ints) : std::span<const std::int64_t>();
}

std::string text_attribute(const NodeProto& node, std::string_view name) {
  const AttributeProto* a = attribute(node, name);
  if (a == nullptr) return {};
  return std::string(a->s->begin(), a->s->end());
}

const GraphProto* graph_attribute(const NodeProto& node, std::string_view name) {
  const AttributeProto* a = attribute(node, name);
  return a != nullptr && a->g ? a->g.get() : nullptr;
}

// The names a graph knows, its own before its enclosing graphs'.
class Scope {
 public:
  Scope(const GraphProto& graph, const Scope* outer) : outer_(outer) {
    for (const TensorProto& t : graph.initializer) {
      types_.try_emplace(*t.name, type_of(t));
      if (const auto v = scalar_of(t)) scalars_.try_emplace(*t.name, *v);
    }
    // A declaration without sizes gives way to one with them (an output
    // declared bare, its value inferred).
    for (const auto* list : {&graph.input, &graph.output, &graph.value_info})
      for (const ValueInfoProto& info : *list) {
        const auto [it, inserted] = types_.try_emplace(*info.name, type_of(info));
        if (!inserted && !it->second.sizes) it->second = type_of(info);
      }
    for (const NodeProto& node : graph.node) {
      if (*node.op_type != "Constant" || !default_domain(*node.domain) || node.output.empty()) continue;
      if (const AttributeProto* value = attribute(node, "value"); value != nullptr && value->t) {
        types_.try_emplace(node.output[0], type_of(*value->t));
        if (const auto v = scalar_of(*value->t)) scalars_.try_emplace(node.output[0], *v);
      } else if (const auto v = int_attribute(node, "value_int")) {
        scalars_.try_emplace(node.output[0], *v);
      }
    }
  }

  const ValueType* type(std::string_view name) const {
    for (const Scope* s = this; s != nullptr; s = s->outer_)
      if (const auto it = s->types_.find(name); it != s->types_.end()) return &it->second;
    return nullptr;
  }
  std::optional<std::int64_t> scalar(std::string_view name) const {
    for (const Scope* s = this; s != nullptr; s = s->outer_) {
      if (const auto it = s->scalars_.find(name); it != s->scalars_.end()) return it->second;
      // A name the inner graph makes hides the outer one.
      if (s->types_.contains(name)) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  const Scope* outer_;
  std::unordered_map<std::string_view, ValueType> types_;
  std::unordered_map<std::string_view, std::int64_t> scalars_;
};

const ValueType* input_type(const NodeProto& node, const Scope& scope, std::size_t i) {
  return i < node.input.size() && !node.input[i].empty() ? scope.type(node.input[i]) : nullptr;
}

const ValueType* output_type(const NodeProto& node, const Scope& scope, std::size_t i) {
  return i < node.output.size() && !node.output[i].empty() ? scope.type(node.output[i]) : nullptr;
}

const nd::Shape* known_sizes(const ValueType* type) { return type != nullptr && type->sizes ? &*type->sizes : nullptr; }

// How far before an axis's start its first window starts, or, cropped,
// after it.
struct AxisPadding {
  std::uint64_t before = 0;
  std::uint64_t crop = 0;  // a negative padding
};

// How a window node pads: given pads, or padding the sizes decide.
enum class PadRule { Given, SameUpper, SameLower, Valid };

PadRule pad_rule(const NodeProto& node) {
  const std::string rule = text_attribute(node, "auto_pad");
  if (rule == "SAME_UPPER") return PadRule::SameUpper;
  if (rule == "SAME_LOWER") return PadRule::SameLower;
  if (rule == "VALID") return PadRule::Valid;
  return PadRule::Given;
}

// For a padding the sizes decide, what the windows `spread` over past the
// `covered` axis, split in two (the larger half after the end for
// SAME_UPPER).
AxisPadding padding_before(PadRule rule, std::span<const std::int64_t> pads, std::size_t axis, std::size_t rank,
                           std::uint64_t spread, std::uint64_t covered) {
  switch (rule) {
    case PadRule::Valid: return {};
    case PadRule::SameUpper:
    case PadRule::SameLower: {
      const std::uint64_t total = spread > covered ? spread - covered : 0;
      return {rule == PadRule::SameUpper ? total / 2 : total - total / 2, 0};
    }
    case PadRule::Given: break;
  }
  if (pads.size() != 2 * rank) return {};
  const std::int64_t p = pads[axis];
  // Negated as unsigned: the most negative value has no signed negation.
  return p >= 0 ? AxisPadding{static_cast<std::uint64_t>(p), 0} : AxisPadding{0, 0 - static_cast<std::uint64_t>(p)};
}

// A window attribute of `rank` positive entries, 1 each when absent; none
// when it is malformed (the run refuses the node).
std::optional<std::vector<std::uint64_t>> window_steps_of(const NodeProto& node, std::string_view name,
                                                          std::size_t rank) {
  const std::span<const std::int64_t> given = ints_attribute(node, name);
  if (given.empty()) return std::vector<std::uint64_t>(rank, 1);
  if (given.size() != rank) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (const std::int64_t v : given) {
    if (v <= 0) return std::nullopt;
    out.push_back(static_cast<std::uint64_t>(v));
  }
  return out;
}

class Counter {
 public:
  Counter(std::int64_t opset, std::uint64_t stored_bytes) : opset_(opset), stored_bytes_(stored_bytes) {}

  Amounts graph(const GraphProto& graph, const Scope* outer) {
    const Scope scope(graph, outer);
    Amounts total;
    for (const NodeProto& node : graph.node) total = total + this->node(node, scope);
    return total;
  }

 private:
  Amounts node(const NodeProto& node, const Scope& scope) {
    const Amounts plain = linear(node, scope);
    if (!default_domain(*node.domain)) return plain + subgraphs(node, scope);
    const std::string& op = *node.op_type;
    if (op == "Loop") return plain + loop(node, scope);
    if (op == "Scan") return plain + scan(node, scope);
    if (op == "If") return plain + branches(node, scope);
    // Its result is made before it works: one past the run's memory ends
    // the run there, so what it declares is no work the run can do.
    if (!storable(node, scope)) return {};
    std::optional<Amounts> counted;
    if (op == "MatMul" || op == "MatMulInteger" || op == "QLinearMatMul" || op == "Gemm")
      counted = product(node, scope);
    else if (op == "Conv" || op == "ConvInteger" || op == "QLinearConv")
      counted = convolution(node, scope, op == "QLinearConv" ? 3 : 1);
    else if (op == "ConvTranspose")
      counted = transposed_convolution(node, scope);
    else if (op == "MaxPool" || op == "AveragePool" || op == "LpPool")
      counted = pooling(node, scope);
    else if (op == "NonMaxSuppression")
      counted = suppression(node, scope);
    return counted ? plain + *counted : plain + subgraphs(node, scope);
  }

  // Every element of the node's distinct tensors once.
  static Amounts linear(const NodeProto& node, const Scope& scope) {
    std::vector<std::string_view> names;
    names.reserve(node.input.size() + node.output.size());
    for (const auto* list : {&node.input, &node.output})
      for (const std::string& name : *list)
        if (!name.empty()) names.push_back(name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::uint64_t elements = 0;
    for (const std::string_view name : names) elements = add_amounts({elements, elements_of(scope.type(name))});
    return {elements, elements};
  }

  // Whether each of the node's tensors of known sizes fits the run's
  // memory.
  bool storable(const NodeProto& node, const Scope& scope) const {
    for (const auto* list : {&node.input, &node.output})
      for (const std::string& name : *list) {
        const ValueType* t = name.empty() ? nullptr : scope.type(name);
        if (known_sizes(t) != nullptr &&
            multiply_amounts({elements_of(t), element_bytes(t->elem_type)}) > stored_bytes_)
          return false;
      }
    return true;
  }

  // The graphs of a node that runs each once (at most).
  Amounts subgraphs(const NodeProto& node, const Scope& scope) {
    Amounts total;
    for (const AttributeProto& a : node.attribute) {
      if (a.g) total = total + graph(*a.g, &scope);
      for (const GraphProto& g : a.graphs) total = total + graph(g, &scope);
    }
    return total;
  }

  // M x N x K: the output's elements times the reduced length.
  static std::optional<Amounts> product(const NodeProto& node, const Scope& scope) {
    const nd::Shape* a = known_sizes(input_type(node, scope, 0));
    const ValueType* y = output_type(node, scope, 0);
    if (a == nullptr || a->size() == 0 || known_sizes(y) == nullptr) return std::nullopt;
    std::uint64_t k = (*a)[a->size() - 1];
    if (*node.op_type == "Gemm") {
      if (a->size() != 2) return std::nullopt;
      k = int_attribute(node, "transA").value_or(0) != 0 ? (*a)[0] : (*a)[1];
    }
    const std::uint64_t macs = multiply_amounts({elements_of(y), k});
    return Amounts{macs, macs};
  }

  // The taps that land along one axis, exactly while the model's exact taps
  // last.
  std::uint64_t landing(std::uint64_t size, std::uint64_t positions, std::uint64_t kernel, std::uint64_t stride,
                        std::uint64_t dilation, AxisPadding padding) {
    if (kernel <= exact_taps_left_) {
      exact_taps_left_ -= kernel;
      return landing_taps(size, positions, kernel, stride, dilation, padding.before, padding.crop);
    }
    return multiply_amounts({positions, std::min(kernel, size)});
  }

  // A window of `kernel` over the spatial axes of `in` giving `out`, both
  // of rank + 2; the product of the taps that land along each axis.
  // `transposed`: input positions feed the outputs (the roles swap).
  std::optional<std::uint64_t> landing_taps_of(const NodeProto& node, const nd::Shape& in, const nd::Shape& out,
                                               std::span<const std::uint64_t> kernel, bool transposed) {
    const std::size_t rank = kernel.size();
    const auto strides = window_steps_of(node, "strides", rank);
    const auto dilations = window_steps_of(node, "dilations", rank);
    if (!strides || !dilations) return std::nullopt;
    const std::span<const std::int64_t> pads = ints_attribute(node, "pads");
    PadRule rule = pad_rule(node);
    // A transposed window given its output's sizes pads as the sizes leave.
    if (transposed && rule == PadRule::Given && !ints_attribute(node, "output_shape").empty())
      rule = PadRule::SameLower;
    const std::span<const std::int64_t> output_padding = ints_attribute(node, "output_padding");
    std::uint64_t landed = 1;
    for (std::size_t i = 0; i < rank; ++i) {
      const std::uint64_t s = (*strides)[i], d = (*dilations)[i], k = kernel[i];
      const std::uint64_t x = in[2 + i], y = out[2 + i];
      const std::uint64_t reach = k == 0 ? 0 : add_amounts({multiply_amounts({k - 1, d}), 1});
      AxisPadding padding;
      if (!transposed) {
        padding =
            padding_before(rule, pads, i, rank, add_amounts({multiply_amounts({y == 0 ? 0 : y - 1, s}), reach}), x);
        landed = multiply_amounts({landed, landing(x, y, k, s, d, padding)});
      } else {
        const std::uint64_t extra =
            i < output_padding.size() && output_padding[i] > 0 ? static_cast<std::uint64_t>(output_padding[i]) : 0;
        padding = padding_before(rule, pads, i, rank,
                                 add_amounts({multiply_amounts({x == 0 ? 0 : x - 1, s}), extra, reach}), y);
        landed = multiply_amounts({landed, landing(y, x, k, s, d, padding)});
      }
    }
    return landed;
  }

  // Sizes of a window node: x, w (or none) and y of one rank of at least 3.
  struct WindowSizes {
    const nd::Shape* x = nullptr;
    const nd::Shape* y = nullptr;
  };
  static std::optional<WindowSizes> window_sizes(const NodeProto& node, const Scope& scope) {
    const nd::Shape* x = known_sizes(input_type(node, scope, 0));
    const nd::Shape* y = known_sizes(output_type(node, scope, 0));
    if (x == nullptr || y == nullptr || x->size() < 3 || y->size() != x->size()) return std::nullopt;
    return WindowSizes{x, y};
  }

  // Output times taps (a group's input channels times the kernel's); the
  // useful part the taps that land on the input.
  std::optional<Amounts> convolution(const NodeProto& node, const Scope& scope, std::size_t weight) {
    const auto sizes = window_sizes(node, scope);
    const nd::Shape* w = known_sizes(input_type(node, scope, weight));
    if (!sizes || w == nullptr || w->size() != sizes->x->size()) return std::nullopt;
    const std::span<const std::uint64_t> kernel(w->data() + 2, w->size() - 2);
    const auto landed = landing_taps_of(node, *sizes->x, *sizes->y, kernel, false);
    if (!landed) return std::nullopt;
    const std::uint64_t taps = volume(std::span<const std::uint64_t>(w->data() + 1, w->size() - 1));
    const std::uint64_t group_depth = (*w)[1];
    return Amounts{multiply_amounts({volume_of(*sizes->y), taps}),
                   multiply_amounts({(*sizes->y)[0], (*sizes->y)[1], group_depth, *landed})};
  }

  // Input times taps (a group's output channels times the kernel's).
  std::optional<Amounts> transposed_convolution(const NodeProto& node, const Scope& scope) {
    const auto sizes = window_sizes(node, scope);
    const nd::Shape* w = known_sizes(input_type(node, scope, 1));
    if (!sizes || w == nullptr || w->size() != sizes->x->size()) return std::nullopt;
    const std::span<const std::uint64_t> kernel(w->data() + 2, w->size() - 2);
    const auto landed = landing_taps_of(node, *sizes->x, *sizes->y, kernel, true);
    if (!landed) return std::nullopt;
    const std::uint64_t taps = volume(std::span<const std::uint64_t>(w->data() + 1, w->size() - 1));
    return Amounts{multiply_amounts({volume_of(*sizes->x), taps}),
                   multiply_amounts({(*sizes->x)[0], (*sizes->x)[1], (*w)[1], *landed})};
  }

  // Output times the window.
  std::optional<Amounts> pooling(const NodeProto& node, const Scope& scope) {
    const auto sizes = window_sizes(node, scope);
    if (!sizes) return std::nullopt;
    const std::span<const std::int64_t> given = ints_attribute(node, "kernel_shape");
    if (given.size() != sizes->x->size() - 2) return std::nullopt;
    std::vector<std::uint64_t> kernel;
    for (const std::int64_t k : given) {
      if (k < 0) return std::nullopt;
      kernel.push_back(static_cast<std::uint64_t>(k));
    }
    const auto landed = landing_taps_of(node, *sizes->x, *sizes->y, kernel, false);
    if (!landed) return std::nullopt;
    return Amounts{multiply_amounts({volume_of(*sizes->y), volume(kernel)}),
                   multiply_amounts({(*sizes->y)[0], (*sizes->y)[1], *landed})};
  }

  // For each batch and class, each box against every box it may keep
  // (what is kept is compared with the class's candidates), and the order
  // of its boxes by score. An absent cap keeps none; one the run gives may
  // keep every box.
  static std::optional<Amounts> suppression(const NodeProto& node, const Scope& scope) {
    const nd::Shape* scores = known_sizes(input_type(node, scope, 1));
    if (scores == nullptr || scores->size() != 3) return std::nullopt;
    const std::uint64_t boxes = (*scores)[2];
    std::uint64_t kept = 0;
    if (node.input.size() > 2 && !node.input[2].empty()) {
      const std::optional<std::int64_t> cap = scope.scalar(node.input[2]);
      kept = !cap ? boxes : *cap > 0 ? std::min(boxes, static_cast<std::uint64_t>(*cap)) : 0;
    }
    const std::uint64_t ordering = multiply_amounts({boxes, static_cast<std::uint64_t>(std::bit_width(boxes))});
    const std::uint64_t per_class = add_amounts({multiply_amounts({boxes, kept}), ordering});
    const std::uint64_t all = multiply_amounts({(*scores)[0], (*scores)[1], per_class});
    return Amounts{all, all};
  }

  // A body run `iterations` times, each costing at least ITERATION_WORK, as
  // useful for the `stored` of them the run can keep.
  static Amounts repeated(const Amounts& once, std::uint64_t iterations, std::uint64_t stored) {
    return {multiply_amounts({iterations, add_amounts({once.work, ITERATION_WORK})}),
            multiply_amounts({stored, add_amounts({once.useful, ITERATION_WORK})})};
  }

  // The iterations `bytes` a piece of stored data per iteration can carry.
  std::uint64_t carried(std::uint64_t iterations, std::uint64_t bytes) const {
    return std::min(iterations, stored_bytes_ / std::max<std::uint64_t>(bytes, 1));
  }

  Amounts loop(const NodeProto& node, const Scope& scope) {
    const GraphProto* body = graph_attribute(node, "body");
    if (body == nullptr) return {};
    const Amounts once = graph(*body, &scope);
    std::optional<std::int64_t> trips;
    if (!node.input.empty() && !node.input[0].empty()) trips = scope.scalar(node.input[0]);
    if (!trips) return once;
    const std::uint64_t iterations = *trips > 0 ? static_cast<std::uint64_t>(*trips) : 0;
    // The body gives the condition, the carried values, then the scan
    // outputs, which keep every iteration: the run ends where it can keep
    // no more.
    const std::size_t carried_values = node.input.size() > 2 ? node.input.size() - 2 : 0;
    if (body->output.size() <= 1 + carried_values) return repeated(once, iterations, iterations);
    std::uint64_t bytes = 0;
    const Scope body_scope(*body, &scope);
    for (std::size_t i = 1 + carried_values; i < body->output.size(); ++i) {
      const ValueType* t = body_scope.type(*body->output[i].name);
      const std::uint64_t elements = known_sizes(t) != nullptr ? elements_of(t) : 1;
      bytes = add_amounts({bytes, multiply_amounts({elements, element_bytes(t != nullptr ? t->elem_type : 0)})});
    }
    return repeated(once, iterations, carried(iterations, bytes));
  }

  Amounts scan(const NodeProto& node, const Scope& scope) {
    const GraphProto* body = graph_attribute(node, "body");
    if (body == nullptr) return {};
    const Amounts once = graph(*body, &scope);
    const std::optional<std::int64_t> count = int_attribute(node, "num_scan_inputs");
    if (!count || *count <= 0 || static_cast<std::uint64_t>(*count) > node.input.size()) return once;
    const std::size_t first = node.input.size() - static_cast<std::size_t>(*count);
    const std::span<const std::int64_t> axes = ints_attribute(node, "scan_input_axes");
    std::optional<std::uint64_t> length;
    std::uint64_t bytes = 0;
    for (std::size_t j = first; j < node.input.size(); ++j) {
      const ValueType* t = input_type(node, scope, j);
      const nd::Shape* sizes = known_sizes(t);
      std::optional<std::uint64_t> steps;
      if (sizes != nullptr && opset_ < 9) {
        // Batches of sequences: both axes are stepped through.
        if (sizes->size() >= 2) steps = multiply_amounts({(*sizes)[0], (*sizes)[1]});
      } else if (sizes != nullptr) {
        std::int64_t axis = j - first < axes.size() ? axes[j - first] : 0;
        const auto rank = static_cast<std::int64_t>(sizes->size());
        if (axis < 0) axis += rank;
        if (axis >= 0 && axis < rank) steps = (*sizes)[static_cast<std::size_t>(axis)];
      }
      if (!steps) {
        bytes = add_amounts({bytes, element_bytes(t != nullptr ? t->elem_type : 0)});
        continue;
      }
      if (!length) length = steps;
      const std::uint64_t per_step = *steps == 0 ? 0 : volume_of(*sizes) / *steps;
      bytes = add_amounts({bytes, multiply_amounts({per_step, element_bytes(t->elem_type)})});
    }
    if (!length) return once;
    return repeated(once, *length, carried(*length, bytes));
  }

  // The branch that runs is not known: the larger of each amount.
  Amounts branches(const NodeProto& node, const Scope& scope) {
    Amounts most;
    for (const std::string_view name : {"then_branch", "else_branch"})
      if (const GraphProto* branch = graph_attribute(node, name)) {
        const Amounts a = graph(*branch, &scope);
        most = {std::max(most.work, a.work), std::max(most.useful, a.useful)};
      }
    return most;
  }

  std::int64_t opset_;
  std::uint64_t stored_bytes_;
  std::uint64_t exact_taps_left_ = EXACT_TAPS;
};

std::int64_t default_opset(const ModelProto& model) {
  for (const OperatorSetIdProto& entry : model.opset_import)
    if (default_domain(*entry.domain)) return *entry.version;
  return 0;
}

ValueInfoProto declaration_of(const TensorProto& initializer) {
  TypeProto::Tensor tensor;
  tensor.elem_type = *initializer.data_type;
  auto& shape = tensor.shape.emplace();
  for (const std::int64_t d : initializer.dims) shape.dim.push_back(TensorShapeProto::Dimension::dim_value(d));
  ValueInfoProto info;
  info.name = *initializer.name;
  info.type.emplace().value.emplace(std::in_place_index<TypeProto::TENSOR_TYPE>, std::move(tensor));
  return info;
}

// The graph inputs the operator feeds (those that are no initializers) take
// its sizes, where their rank agrees (else the run refuses them).
void feed_sizes(GraphProto& graph, std::span<const std::optional<nd::Shape>> input_sizes) {
  std::unordered_set<std::string_view> initializers;
  for (const TensorProto& t : graph.initializer) initializers.insert(*t.name);
  std::size_t fed = 0;
  for (ValueInfoProto& input : graph.input) {
    if (initializers.contains(*input.name)) continue;
    if (fed == input_sizes.size()) break;
    const std::optional<nd::Shape>& sizes = input_sizes[fed++];
    TypeProto::Tensor* tensor = tensor_type(input);
    if (!sizes || tensor == nullptr || (tensor->shape && tensor->shape->dim.size() != sizes->size())) continue;
    TensorShapeProto shape;
    for (const std::uint64_t s : *sizes) {
      if (s > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return;
      shape.dim.push_back(TensorShapeProto::Dimension::dim_value(static_cast<std::int64_t>(s)));
    }
    tensor->shape = std::move(shape);
  }
}

// Large initializers become declared inputs: shape inference reads only
// their types.
void declare_large_initializers(GraphProto& graph) {
  std::unordered_set<std::string> inputs;
  for (const ValueInfoProto& input : graph.input) inputs.insert(*input.name);
  std::vector<TensorProto> kept;
  for (TensorProto& t : graph.initializer) {
    if (t.encoded_len() <= INFERRED_INITIALIZER_BYTES) {
      kept.push_back(std::move(t));
      continue;
    }
    if (inputs.insert(*t.name).second) graph.input.push_back(declaration_of(t));
  }
  graph.initializer = std::move(kept);
}

// The bytes of what a graph's nodes make, of known sizes, and of what its
// nested graphs make once each, but for the names in `left_out`.
std::uint64_t made_bytes(const GraphProto& graph, const Scope* outer,
                         const std::unordered_set<std::string_view>& left_out) {
  const Scope scope(graph, outer);
  std::uint64_t bytes = 0;
  for (const NodeProto& node : graph.node) {
    for (const std::string& name : node.output) {
      const ValueType* t = name.empty() || left_out.contains(name) ? nullptr : scope.type(name);
      if (known_sizes(t) != nullptr)
        bytes = add_amounts({bytes, multiply_amounts({elements_of(t), element_bytes(t->elem_type)})});
    }
    for (const AttributeProto& a : node.attribute) {
      if (a.g) bytes = add_amounts({bytes, made_bytes(*a.g, &scope, {})});
      for (const GraphProto& g : a.graphs) bytes = add_amounts({bytes, made_bytes(g, &scope, {})});
    }
  }
  return bytes;
}

}  // namespace

EmbeddedModelCount::EmbeddedModelCount(std::span<const std::byte> model,
                                       std::span<const std::optional<nd::Shape>> input_sizes) {
  ModelProto decoded;
  try {
    decoded = ModelProto::decode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(model.data()), model.size()));
  } catch (const OnnxDecodeError&) {
    return;
  }
  if (!decoded.graph) return;
  feed_sizes(*decoded.graph, input_sizes);
  declare_large_initializers(*decoded.graph);
  // Where the library cannot infer, the model's own shapes are counted.
  try {
    ModelProto inferred = infer_shapes(decoded, false, false, true);
    if (inferred.graph) decoded = std::move(inferred);
  } catch (const ShapeInferenceError&) {
  } catch (const OnnxDecodeError&) {
  }
  model_ = std::make_unique<ModelProto>(std::move(decoded));
}

EmbeddedModelCount::~EmbeddedModelCount() = default;

std::uint64_t EmbeddedModelCount::intermediate_bytes() const {
  if (!model_) return 0;
  std::unordered_set<std::string_view> outputs;
  for (const ValueInfoProto& output : model_->graph->output) outputs.insert(*output.name);
  return made_bytes(*model_->graph, nullptr, outputs);
}

EmbeddedModelWork EmbeddedModelCount::work(std::uint64_t stored_bytes) const {
  if (!model_) return {};
  Counter counter(default_opset(*model_), stored_bytes);
  return counter.graph(*model_->graph, nullptr);
}

EmbeddedModelWork embedded_model_work(std::span<const std::byte> model,
                                      std::span<const std::optional<nd::Shape>> input_sizes,
                                      std::uint64_t stored_bytes) {
  return EmbeddedModelCount(model, input_sizes).work(stored_bytes);
}

}  // namespace halcyte
