/*
 * Implements reading, writing, printing and querying of operator options by looking up a record of
 * function pointers at the option's variant index. The lookup table is assembled on first use from
 * the chunks that operator_ops_chunk returns, and the codecs, accessors and display forms all go
 * through it. Input and output queries are built on two walks that call a visitor for each tensor
 * index and stop when it returns false. The axis operations are a smaller variant and are handled
 * here directly, without the table.
 */
#include "npu_ir/operator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <type_traits>
#include <utility>

#include "npu_ir/operator_ops.hpp"

namespace halcyte {

HALCYTE_WIRE_DEFINE(Operator)
HALCYTE_WIRE_DEFINE(SubGraph)

// ---- Value codecs ----

std::string Wire<AxisIndex>::debug(AxisIndex v) { return halcyte::debug(v); }

namespace {

// The axis operations in wire order; Permute is the one with a list.
template <typename Op>
struct AxisOpTraits;
// Gives the two-field operations one common shape, so a single template can read, write and print
// them. The field names are also turned into strings for the debug form. The accessors take a
// non-const reference, because reading assigns through them.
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
  // Two separate statements fix the reading order: the first field, then the second, as write
  // emits them.
  AxisOpTraits<Op>::first(op) = r.read_u64();
  AxisOpTraits<Op>::second(op) = r.read_u64();
  return op;
}

}  // namespace

AxisOperation Wire<AxisOperation>::read(PayloadReader& r) {
  // The case numbers are the variant positions that write emits, so they have to follow the order
  // of alternatives in AxisOperation. Seven is the number of alternatives, and the default arm
  // stands for index 6, Untile.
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
  // The alternative's index goes first as 32 bits, then its fields. A Split with axis 1 and
  // inner_size 4 is written as 1, 1, 4, the last two in 64 bits each.
  w.write_fixed<std::uint32_t>(static_cast<std::uint32_t>(v.variant().index()));
  std::visit(
      [&](const auto& op) {
        using Op = std::remove_cvref_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, AxisOperation::Permute>) {
          Wire<std::vector<std::uint64_t>>::write(w, op.permutation);
        } else {
          // The trait accessors want a mutable reference and the visited value is const, so a copy
          // is read instead.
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
          // A Split with axis 1 and inner_size 4 prints "Split { axis: 1, inner_size: 4 }".
          return fmt::format("{} {{ {}: {}, {}: {} }}", AxisOpTraits<Op>::NAME, AxisOpTraits<Op>::FIRST,
                             AxisOpTraits<Op>::first(copy), AxisOpTraits<Op>::SECOND, AxisOpTraits<Op>::second(copy));
        }
      },
      v.variant());
}

std::string Wire<AxisOperations>::debug(const AxisOperations& v) {
  return "AxisOperations { inner: " + Wire<std::vector<AxisOperation>>::debug(v.inner) + " }";
}

// The data is compared byte by byte through both ranges' ends, so buffers of different length are
// unequal without reading past the shorter one. It is reached only when shape and element type
// already agree.
bool same_tensor(const Tensor& a, const Tensor& b) {
  const auto bytes_a = a.buffer.as_bytes();
  const auto bytes_b = b.buffer.as_bytes();
  return a.shape == b.shape && a.element_type == b.element_type &&
         std::equal(bytes_a.begin(), bytes_a.end(), bytes_b.begin(), bytes_b.end()) && a.name == b.name &&
         a.source == b.source && a.buffer_type == b.buffer_type;
}

// Entries are paired in iteration order, and passing both end iterators makes maps of different
// size unequal.
bool operator==(const TensorMap& a, const TensorMap& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.first == y.first && same_tensor(x.second, y.second); });
}

// ---- The table of alternatives ----

const OperatorOps& operator_ops(std::size_t index) {
  using Table = std::array<const OperatorOps*, OPERATOR_OPTION_COUNT>;
  // A function-local static is initialised once even when several threads arrive together, and is
  // only read afterwards.
  static const Table TABLE = [] {
    Table table{};
    std::size_t next = 0;
    const auto add = [&](std::span<const OperatorOps> chunk) {
      // The position runs on across chunks, so the chunks have to deliver their records in variant
      // order without gaps: if chunk 0 holds 10 records, the first of chunk 1 lands at index 10.
      for (const OperatorOps& ops : chunk) table[next++] = &ops;
    };
    [&]<std::size_t... C>(std::index_sequence<C...>) { (add(operator_ops_chunk<C>()), ...); }
    (std::make_index_sequence<OPERATOR_OPS_CHUNKS>{});
    return table;
  }();
  // The index is not checked here; it has to be below OPERATOR_OPTION_COUNT.
  return *TABLE[index];
}

OperatorOption Wire<OperatorOption>::read(PayloadReader& r) {
  const std::uint32_t index = r.read_variant_index(OPERATOR_OPTION_COUNT);
  // Held until the payload has been read, because an option can contain further options:
  // OstravalCommandSpec boxes one and SubGraph holds whole operators.
  PayloadReader::Nesting nesting(r);
  return operator_ops(index).read(r);
}

void Wire<OperatorOption>::write(PayloadWriter& w, const OperatorOption& v) {
  w.write_fixed<std::uint32_t>(static_cast<std::uint32_t>(v.index()));
  operator_ops(v.index()).write(w, v);
}

std::string Wire<OperatorOption>::debug(const OperatorOption& v) { return operator_ops(v.index()).debug(v); }

// ---- Accessors ----

namespace {

// The callback always returns true, so the walk runs to its end and the list keeps the walk's
// order.
std::vector<TensorIndex> collect(bool (*walk)(const OperatorOption&, TensorIndexVisitor), const OperatorOption& op) {
  std::vector<TensorIndex> out;
  walk(op, [&](TensorIndex index) {
    out.push_back(index);
    return true;
  });
  return out;
}

// The `i`th index of a walk, if the walk has that many. The index and the
// flag are kept apart rather than in an optional: the entry asks for the
// first output on every call, and writing an optional's parts in the callback
// and reading it whole after stalls.
bool nth(bool (*walk)(const OperatorOption&, TensorIndexVisitor), const OperatorOption& op, std::uint64_t i,
         TensorIndex& found) {
  bool seen = false;
  walk(op, [&](TensorIndex index) {
    // Counts down to the wanted position: for i = 2 the first two indices are skipped and the
    // third, seen at 0, is kept. Returning false then ends the walk, so the wrapped counter is not
    // used again. A shorter walk leaves the flag false.
    if (i-- != 0) return true;
    found = index;
    seen = true;
    return false;
  });
  return seen;
}

}  // namespace

std::vector<TensorIndex> OperatorOption::inputs() const { return collect(operator_ops(index()).each_input, *this); }
std::vector<TensorIndex> OperatorOption::outputs() const { return collect(operator_ops(index()).each_output, *this); }

bool OperatorOption::each_input(TensorIndexVisitor each) const { return operator_ops(index()).each_input(*this, each); }
bool OperatorOption::each_output(TensorIndexVisitor each) const {
  return operator_ops(index()).each_output(*this, each);
}

TensorIndex OperatorOption::input(std::uint64_t i) const {
  TensorIndex found{};
  if (!nth(operator_ops(index()).each_input, *this, i, found))
    throw OperatorError(fmt::format("invalid input index#{}", i));
  return found;
}

TensorIndex OperatorOption::output(std::uint64_t i) const {
  TensorIndex found{};
  if (!nth(operator_ops(index()).each_output, *this, i, found))
    throw OperatorError(fmt::format("invalid output index#{}", i));
  return found;
}

std::optional<Clipping> OperatorOption::clipping() const { return operator_ops(index()).clipping(*this); }

bool OperatorOption::is_identity(const TensorMap& tensors) const {
  return operator_ops(index()).is_identity(*this, tensors);
}

// ---- Display forms; each alternative's own part is in operator_ops_impl.hpp ----

std::string display(const OperatorOption& option) { return operator_ops(option.index()).display(option); }

// A name "a/b" gives the option's text, then "name: a" and "  /b" on lines of their own. An empty
// name still gives a "name: " line, and a trailing slash gives a last line with only "  /".
std::string display(const Operator& op) {
  std::string out = display(op.option);
  out += '\n';
  std::string_view rest = op.name;
  bool first = true;
  while (true) {
    const auto slash = rest.find('/');
    out += first ? "name: " : "  /";
    // Without a further slash the length is npos, which makes substr take all that is left.
    out += rest.substr(0, slash);
    out += '\n';
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace halcyte
