#include "npu_ir/operator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

namespace halcyte {

HALCYTE_WIRE_DEFINE(OperatorOption)
HALCYTE_WIRE_DEFINE(Operator)
HALCYTE_WIRE_DEFINE(SubGraph)

// ---- Value codecs ----

std::string Wire<AxisIndex>::debug(AxisIndex v) { return halcyte::debug(v); }

namespace {

// The axis operations in wire order; Permute is the one with a list.
template <typename Op>
struct AxisOpTraits;
#define HALCYTE_AXIS_OP(T, a, b)                             \
  template <>                                                \
  struct AxisOpTraits<AxisOperation::T> {                    \
    static constexpr std::string_view NAME = #T;             \
    static constexpr std::string_view FIRST = #a;            \
    static constexpr std::string_view SECOND = #b;           \
    static auto& first(AxisOperation::T& v) { return v.a; }  \
    static auto& second(AxisOperation::T& v) { return v.b; } \
  };
HALCYTE_AXIS_OP(Pad, axis, padding)
HALCYTE_AXIS_OP(Split, axis, inner_size)
HALCYTE_AXIS_OP(Slice, axis, slicing)
HALCYTE_AXIS_OP(Merge, outer_axis, inner_size)
HALCYTE_AXIS_OP(Tile, axis, amount)
HALCYTE_AXIS_OP(Untile, axis, amount)
#undef HALCYTE_AXIS_OP

template <typename Op>
AxisOperation read_pair_op(PayloadReader& r) {
  Op op{};
  AxisOpTraits<Op>::first(op) = r.read_u64();
  AxisOpTraits<Op>::second(op) = r.read_u64();
  return op;
}

}  // namespace

AxisOperation Wire<AxisOperation>::read(PayloadReader& r) {
  switch (r.read_variant_index(7)) {
    case 0: return read_pair_op<AxisOperation::Pad>(r);
    case 1: return read_pair_op<AxisOperation::Split>(r);
    case 2: return AxisOperation::Permute{Wire<std::vector<std::uint64_t>>::read(r)};
    case 3: return read_pair_op<AxisOperation::Slice>(r);
    case 4: return read_pair_op<AxisOperation::Merge>(r);
    case 5: return read_pair_op<AxisOperation::Tile>(r);
    default: return read_pair_op<AxisOperation::Untile>(r);
  }
}

void Wire<AxisOperation>::write(PayloadWriter& w, const AxisOperation& v) {
  w.write_fixed<std::uint32_t>(static_cast<std::uint32_t>(v.variant().index()));
  std::visit(
      [&](const auto& op) {
        using Op = std::remove_cvref_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, AxisOperation::Permute>) {
          Wire<std::vector<std::uint64_t>>::write(w, op.permutation);
        } else {
          auto copy = op;
          w.write_fixed<std::uint64_t>(AxisOpTraits<Op>::first(copy));
          w.write_fixed<std::uint64_t>(AxisOpTraits<Op>::second(copy));
        }
      },
      v.variant());
}

std::string Wire<AxisOperation>::debug(const AxisOperation& v) {
  return std::visit(
      [](const auto& op) -> std::string {
        using Op = std::remove_cvref_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, AxisOperation::Permute>) {
          return "Permute { permutation: " + Wire<std::vector<std::uint64_t>>::debug(op.permutation) + " }";
        } else {
          auto copy = op;
          return fmt::format("{} {{ {}: {}, {}: {} }}", AxisOpTraits<Op>::NAME, AxisOpTraits<Op>::FIRST,
                             AxisOpTraits<Op>::first(copy), AxisOpTraits<Op>::SECOND, AxisOpTraits<Op>::second(copy));
        }
      },
      v.variant());
}

std::string Wire<AxisOperations>::debug(const AxisOperations& v) {
  return "AxisOperations { inner: " + Wire<std::vector<AxisOperation>>::debug(v.inner) + " }";
}

bool same_tensor(const Tensor& a, const Tensor& b) {
  const auto bytes_a = a.buffer.as_bytes();
  const auto bytes_b = b.buffer.as_bytes();
  return a.shape == b.shape && a.element_type == b.element_type &&
         std::equal(bytes_a.begin(), bytes_a.end(), bytes_b.begin(), bytes_b.end()) && a.name == b.name &&
         a.source == b.source && a.buffer_type == b.buffer_type;
}

bool operator==(const TensorMap& a, const TensorMap& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.first == y.first && same_tensor(x.second, y.second); });
}

// ---- Accessors ----

namespace {

using Indices = std::vector<TensorIndex>;

void append(Indices& out, const Indices& more) { out.insert(out.end(), more.begin(), more.end()); }
void append(Indices& out, const std::optional<TensorIndex>& maybe) {
  if (maybe) out.push_back(*maybe);
}

// The catalogue's rule: tensor fields in order, `output`/`outputs` apart.
template <typename V>
void generic_tensors(const V& v, Indices* inputs, Indices* outputs) {
  WireRecordTraits<V>::visit(v, [&](std::string_view field, const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    const bool is_output = field == "output" || field == "outputs";
    Indices* target = is_output ? outputs : inputs;
    if (target == nullptr) return;
    if constexpr (std::is_same_v<F, TensorIndex>) {
      target->push_back(f);
    } else if constexpr (std::is_same_v<F, Indices> || std::is_same_v<F, std::optional<TensorIndex>>) {
      append(*target, f);
    }
  });
}

const OperatorOption::OstravalCommand& spec_command(const OperatorOption::OstravalCommandSpec& spec) {
  const auto* command = spec.inner->get_if<OperatorOption::OstravalCommand>();
  if (command == nullptr) throw OperatorError("inner must be OstravalCommand");
  return *command;
}

Indices command_inputs(const OperatorOption::OstravalCommand& c) {
  Indices out = c.sram_inputs;
  append(out, c.trf);
  append(out, c.vrfs);
  append(out, c.lookup_table);
  append(out, c.custom_base);
  append(out, c.custom_snoop_bitmap);
  append(out, c.vacc);
  append(out, c.branch_log);
  append(out, c.vrf_cache_scratchpad);
  if (c.shared_output) out.push_back(c.shared_output->inner);
  return out;
}

Indices command_outputs(const OperatorOption::OstravalCommand& c) {
  Indices out;
  append(out, c.outputs.main_output);
  append(out, c.outputs.vacc_outputs);
  append(out, c.outputs.branch_log_output);
  return out;
}

struct InputsOf {
  template <typename V>
  Indices operator()(const V& v) const {
    Indices out;
    generic_tensors(v, &out, nullptr);
    return out;
  }
  Indices operator()(const OperatorOption::LowLevelTranspose& v) const {
    Indices out{v.input};
    if (const auto* custom = v.broadcast_type.get_if<BroadcastType::Custom>()) out.push_back(custom->snoop_bitmap);
    return out;
  }
  Indices operator()(const OperatorOption::Einsum& v) const { return v.inputs; }
  Indices operator()(const OperatorOption::LowLevelPassOps& v) const {
    Indices out = v.inputs;
    for (const auto& [pass, tensor] : v.scratchpads) out.push_back(tensor);
    return out;
  }
  Indices operator()(const OperatorOption::OstravalCommand& v) const { return command_inputs(v); }
  Indices operator()(const OperatorOption::OstravalCommandSpec& v) const { return command_inputs(spec_command(v)); }
  Indices operator()(const OperatorOption::Aten& v) const {
    Indices out = v.inputs;
    append(out, tensor_attributes(v.inner));
    return out;
  }
};

struct OutputsOf {
  template <typename V>
  Indices operator()(const V& v) const {
    Indices out;
    generic_tensors(v, nullptr, &out);
    return out;
  }
  Indices operator()(const OperatorOption::OstravalCommand& v) const { return command_outputs(v); }
  Indices operator()(const OperatorOption::OstravalCommandSpec& v) const { return command_outputs(spec_command(v)); }
};

}  // namespace

std::vector<TensorIndex> OperatorOption::inputs() const { return value.visit(InputsOf{}); }
std::vector<TensorIndex> OperatorOption::outputs() const { return value.visit(OutputsOf{}); }

TensorIndex OperatorOption::input(std::uint64_t i) const {
  const Indices all = inputs();
  if (i >= all.size()) throw OperatorError(fmt::format("invalid input index#{}", i));
  return all[i];
}

TensorIndex OperatorOption::output(std::uint64_t i) const {
  const Indices all = outputs();
  if (i >= all.size()) throw OperatorError(fmt::format("invalid output index#{}", i));
  return all[i];
}

std::optional<Clipping> OperatorOption::clipping() const {
  return value.visit([](const auto& v) -> std::optional<Clipping> {
    if constexpr (requires { v.clipping; }) {
      return v.clipping;
    } else {
      return std::nullopt;
    }
  });
}

}  // namespace halcyte
