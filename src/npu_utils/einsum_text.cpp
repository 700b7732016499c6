/*
 * Evaluates two-operand einsum equations given as text, such as "ij,jk->ik", over strided array
 * views. Both public entry points go through check, which parses the text, validates the output
 * letters and ties each letter to one extent; later steps rely on those guarantees and do not test
 * again. Evaluation then folds letters repeated within an operand into a diagonal, labels the axes
 * by character code and contracts. Doubles are summed by a plain loop here, while the other
 * element types go to the einsum engine. A malformed equation or mismatched shape throws
 * EinsumEquationError before any element is read.
 */
#include "npu_utils/einsum_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "npu_alu/bf16_rounding.hpp"
#include "npu_utils/einsum_engine.hpp"

namespace halcyte {

namespace {

constexpr std::string_view ARROW = "->";

// Spelled out as ASCII ranges because std::isalpha depends on the locale and is undefined for
// negative char values.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True for an empty string, so parse tests the operands for emptiness itself and lets an empty
// output through.
bool all_letters(std::string_view s) { return std::all_of(s.begin(), s.end(), is_letter); }

// lhs and rhs are views into the caller's equation text, which must outlive this struct; output is
// owned because it may be built rather than cut from the text.
struct Equation {
  std::string_view lhs;
  std::string_view rhs;
  std::string output;
};

[[noreturn]] void fail(const char* message) { throw EinsumEquationError(message); }

// Splits at the first arrow, then at the first comma before it. A second comma, a space or an
// ellipsis stays inside a piece and is rejected by the letter test. "ij,ij->" is valid and asks
// for a full sum with no output axes.
Equation parse(std::string_view text) {
  const std::size_t arrow = text.find(ARROW);
  // With no arrow, find returns npos and substr(0, npos) takes the whole text.
  const std::string_view inputs = text.substr(0, arrow);
  const std::size_t comma = inputs.find(',');
  if (comma == std::string_view::npos) fail("Invalid string");
  Equation eq{inputs.substr(0, comma), inputs.substr(comma + 1), {}};
  if (eq.lhs.empty() || eq.rhs.empty() || !all_letters(eq.lhs) || !all_letters(eq.rhs)) fail("Invalid string");
  if (arrow != std::string_view::npos) {
    const std::string_view output = text.substr(arrow + ARROW.size());
    if (!all_letters(output)) fail("Invalid string");
    eq.output = std::string(output);
    return eq;
  }
  // The letters that occur once, in character-code order.
  std::array<int, 256> count{};
  for (const std::string_view side : {eq.lhs, eq.rhs})
    for (const char c : side) ++count[static_cast<unsigned char>(c)];
  // Counting runs over both operands together, so "ij,jk" yields "ik" and "ii,j" yields just "j".
  // Upper case sorts before lower case: "ba,Ca" yields "Cb".
  for (std::size_t c = 0; c < count.size(); ++c)
    if (count[c] == 1) eq.output.push_back(static_cast<char>(c));
  return eq;
}

// Ensures that each output letter is unique and occurs in an operand. einsum_result_shape depends
// on the second part: an unknown letter would still hold -1 there and turn into a huge unsigned
// extent.
void check_output(const Equation& eq) {
  std::array<bool, 256> seen{};
  for (const char c : eq.output) {
    bool& s = seen[static_cast<unsigned char>(c)];
    if (s) fail("Requested output has duplicate index");
    s = true;
    if (eq.lhs.find(c) == std::string_view::npos && eq.rhs.find(c) == std::string_view::npos)
      fail("Requested output contains an index not found in inputs");
  }
}

// The extent of every letter, 0 where absent; -1 marks "not yet seen".
using Extents = std::array<std::int64_t, 256>;

// Needs one shape entry per letter, which check establishes first. Calling it for both operands
// with the same table makes shared letters agree across them as well as within one. Sizes must be
// equal; an extent of 1 is not stretched to match.
void record_extents(std::string_view letters, const nd::Shape& shape, Extents& extents) {
  for (std::size_t k = 0; k < letters.size(); ++k) {
    std::int64_t& e = extents[static_cast<unsigned char>(letters[k])];
    const auto size = static_cast<std::int64_t>(shape.data()[k]);
    // The test is >= 0 because 0 is a legitimate recorded extent.
    if (e >= 0 && e != size) fail("repeated index with different size");
    e = size;
  }
}

// The operand's letters without repeats, and the operand over them: a letter
// repeated within the operand walks its diagonal, copied out here because a
// view cannot name it.
template <typename T>
struct Distinct {
  std::string letters;
  nd::Array<T> diagonal;  // empty unless a letter repeats
  nd::ArrayView<T> view;
};

// Fills out with one axis per distinct letter, in order of first appearance. The extent of the
// first occurrence suffices, as record_extents has already required the repeats to match.
template <typename T>
void make_distinct(std::string_view letters, const nd::ArrayView<T>& array, Distinct<T>& out) {
  std::vector<std::int64_t> strides;
  nd::Shape shape;
  for (std::size_t k = 0; k < letters.size(); ++k) {
    const std::size_t at = out.letters.find(letters[k]);
    if (at == std::string::npos) {
      out.letters.push_back(letters[k]);
      strides.push_back(array.strides().data()[k]);
      shape.push_back(array.shape().data()[k]);
    } else {
      // Stepping a repeated letter moves along all its axes at once, so their strides add up. For
      // "ii" over a row-major 3x3 array, strides 3 and 1 become 4, visiting offsets 0, 4 and 8.
      strides[at] += array.strides().data()[k];
    }
  }
  if (out.letters.size() == letters.size()) {
    // Without repeats nothing is copied, and the view still refers to the caller's array.
    out.view = array;
    return;
  }
  const T* base = array.data();
  out.diagonal = nd::Array<T>::from_shape_fn(shape, [&](std::span<const std::uint64_t> index) {
    std::int64_t offset = 0;
    for (std::size_t k = 0; k < index.size(); ++k) offset += static_cast<std::int64_t>(index[k]) * strides[k];
    return base[offset];
  });
  // The view refers to the array held in the same struct, so out must stay alive for as long as
  // the view is used.
  out.view = out.diagonal.view();
}

EinsumLabels labels_of(std::string_view letters) {
  EinsumLabels labels;
  for (const char c : letters) labels.push_back(static_cast<unsigned char>(c));
  return labels;
}

// The plain fold in the engine's order, over operands aligned to `axes`
// (outputs first): the full index walked row-major, so that each output
// position's terms are one contiguous run of the walk.
template <typename T>
nd::Array<T> fold_plain(const EinsumAxes& axes, std::size_t outputs, const nd::ArrayView<T>& lhs,
                        const nd::ArrayView<T>& rhs) {
  nd::Shape out_shape;
  for (std::size_t k = 0; k < outputs; ++k) out_shape.push_back(axes[k].size);
  nd::Array<T> result = nd::Array<T>::zeros(out_shape);
  std::uint64_t terms = 1;
  // This product cannot overflow, because check bounds the product of all extents.
  for (std::size_t k = outputs; k < axes.size(); ++k) terms *= axes[k].size;
  // Must come before the walk: a zero extent would make size - 1 wrap around below. An empty sum
  // leaves the zeros in place.
  if (result.len() == 0 || terms == 0) return result;
  T* out = result.data_mut();
  const std::size_t rank = axes.size();
  std::vector<std::uint64_t> index(rank, 0);
  std::int64_t lo = 0, ro = 0;
  const T* a = lhs.data();
  const T* b = rhs.data();
  for (std::uint64_t p = 0; p < result.len(); ++p) {
    T acc = T{0};
    for (std::uint64_t t = 0; t < terms; ++t) {
      acc = acc + a[lo] * b[ro];
      // Advances the index like an odometer, last axis fastest, keeping both offsets in step. With
      // size 3 and stride 2 the offset goes 0, 2, 4; the next step hits the size, takes back 2 * 2
      // to return to 0, and carries into the axis before. The index is not reset between output
      // positions, so the next one resumes where this run ended.
      for (std::size_t k = rank; k-- > 0;) {
        const auto ls = lhs.strides().data()[k], rs = rhs.strides().data()[k];
        if (++index[k] < axes[k].size) {
          lo += ls;
          ro += rs;
          break;
        }
        lo -= static_cast<std::int64_t>(axes[k].size - 1) * ls;
        ro -= static_cast<std::int64_t>(axes[k].size - 1) * rs;
        index[k] = 0;
      }
    }
    out[p] = acc;
  }
  return result;
}

// The equation checked against the operand shapes, with every letter's
// extent.
struct Checked {
  Equation eq;
  Extents extents;
};

// Ranks are compared before record_extents, which indexes the shapes by letter position.
Checked check(std::string_view equation, const nd::Shape& lhs, const nd::Shape& rhs) {
  Checked c{parse(equation), {}};
  check_output(c.eq);
  if (c.eq.lhs.size() != lhs.size() || c.eq.rhs.size() != rhs.size())
    fail("number of indices in one or more operands does not match dimensions of operand");
  c.extents.fill(-1);
  record_extents(c.eq.lhs, lhs, c.extents);
  record_extents(c.eq.rhs, rhs, c.extents);
  nd::Shape all;
  // Letters that do not occur keep -1 and are skipped; a letter used several times counts once.
  for (const std::int64_t e : c.extents)
    if (e >= 0) all.push_back(static_cast<std::uint64_t>(e));
  std::uint64_t span = 1;
  for (const std::uint64_t e : all) {
    // A zero extent counts as 1 so that it cannot hide the others: extents 0, 2^40 and 2^40 are
    // refused although their true product is 0.
    const auto next = checked_mul(span, std::max<std::uint64_t>(e, 1));
    if (!next || *next > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw EinsumEquationError(fmt::format("einsum extents {} span more than 2^63 - 1 terms", all));
    span = *next;
  }
  return c;
}

// A bf16 has the layout of the upper half of a float, so the shift is exact: bits 0x3F80 become
// 0x3F800000, which is 1.0.
float widen(bf16 x) { return std::bit_cast<float>(static_cast<std::uint32_t>(x.bits) << 16); }

// One bf16 term: the product and the sum each rounded back to bf16.
struct Bf16ProductSum {
  using lhs_type = bf16;
  using rhs_type = bf16;
  using result_type = bf16;
  // Rounding after each step makes the result depend on the order of the terms, since the running
  // sum never holds more than bf16 precision.
  bf16 operator()(bf16 acc, bf16 a, bf16 b) const {
    return bf16_keeping_subnormals(widen(acc) + widen(bf16_keeping_subnormals(widen(a) * widen(b))));
  }
};

}  // namespace

nd::Shape einsum_result_shape(std::string_view equation, const nd::Shape& lhs, const nd::Shape& rhs) {
  const Checked c = check(equation, lhs, rhs);
  nd::Shape out;
  for (const char letter : c.eq.output)
    out.push_back(static_cast<std::uint64_t>(c.extents[static_cast<unsigned char>(letter)]));
  return out;
}

// The locals a and b own any copied diagonals that the operands' views refer to, so they have to
// live until the contraction returns.
template <typename T>
nd::Array<T> einsum_evaluate(std::string_view equation, const nd::ArrayView<T>& lhs, const nd::ArrayView<T>& rhs) {
  const Equation eq = check(equation, lhs.shape(), rhs.shape()).eq;
  Distinct<T> a, b;
  make_distinct(eq.lhs, lhs, a);
  make_distinct(eq.rhs, rhs, b);
  Einsum<T, T> einsum(EinsumOperand<T>(a.view, labels_of(a.letters)), EinsumOperand<T>(b.view, labels_of(b.letters)),
                      labels_of(eq.output));
  const EinsumAxes axes = einsum.axis_sizes();
  const std::size_t outputs = eq.output.size();
  // The axes are taken before align_axes, which needs them to bring both operands into the shared
  // order that fold_plain walks. That fold handles empty sums itself, so the check for them sits
  // only in the other branch.
  if constexpr (std::is_same_v<T, double>) {
    align_axes(einsum.lhs, axes);
    align_axes(einsum.rhs, axes);
    return fold_plain(axes, outputs, einsum.lhs.array, einsum.rhs.array);
  } else {
    // The engine refuses a contracted extent of 0; the sums are empty.
    if (std::any_of(axes.begin() + static_cast<std::ptrdiff_t>(outputs), axes.end(),
                    [](const EinsumAxis& x) { return x.size == 0; })) {
      // For "ij,jk->ik" with shapes 2x0 and 0x3, this gives a 2x3 array of zeros.
      nd::Shape out_shape;
      for (std::size_t k = 0; k < outputs; ++k) out_shape.push_back(axes[k].size);
      return nd::Array<T>::zeros(out_shape);
    }
    if constexpr (std::is_same_v<T, bf16>)
      return einsum_contract(std::move(einsum), Bf16ProductSum{}, bf16{0});
    else
      return einsum_contract(std::move(einsum), ProductSum<T>{}, T{0});
  }
}

// The template body is defined in this source file, so other sources can link only against the
// element types instantiated here; a new type needs its own line.
template nd::Array<float> einsum_evaluate(std::string_view, const nd::ArrayView<float>&, const nd::ArrayView<float>&);
template nd::Array<bf16> einsum_evaluate(std::string_view, const nd::ArrayView<bf16>&, const nd::ArrayView<bf16>&);
template nd::Array<std::int32_t> einsum_evaluate(std::string_view, const nd::ArrayView<std::int32_t>&,
                                                 const nd::ArrayView<std::int32_t>&);
template nd::Array<double> einsum_evaluate(std::string_view, const nd::ArrayView<double>&,
                                           const nd::ArrayView<double>&);

}  // namespace halcyte
