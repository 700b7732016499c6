/*
 * Describes the primitive operators as one record struct per operator plus a wrapper that holds
 * exactly one of them. Each record names its wire fields through a macro, and the wrapper lists
 * the records in wire order. Code that handles an operator visits the wrapper's value and gets the
 * concrete record, as the people-readable text does. The declare macro at the end pairs with the
 * define macro in the source file.
 */
#pragma once
// The system's own element-wise, reduction and layout operators, carried by
// the `Primitive` operator option. Wire order is not alphabetical: `Tanh` (22)
// precedes `Reduce`, `Sqrt` (27) sits between `Slide` and `Stride`.
//
// Text forms: the structural debug form ("Slice { axis: 1, start: None, end:
// Some(3) }", "Reduce { axes: [0], op_kind: Max }"), and `display`, the form
// for people: "Slice\n axis: 1, start: None, end: Some(3)".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "npu_ir/wire_record.hpp"

namespace halcyte {

// The reductions a Reduce can apply. They are values of a field, separate from the element-wise
// operators that share names such as Add and Max.
HALCYTE_WIRE_UNIT_ENUM(PrimitiveReduceKind, Add, Sub, Mul, Div, Max, Min)

namespace primitive_operator_variants {
// Operators without parameters are empty records: the type alone carries the meaning, and the name
// given to the macro is what the text form prints.
struct Noop {
  HALCYTE_WIRE_RECORD(Noop)
};
struct Add {
  HALCYTE_WIRE_RECORD(Add)
};
struct BitAnd {
  HALCYTE_WIRE_RECORD(BitAnd)
};
struct BitCast {
  HALCYTE_WIRE_RECORD(BitCast)
};
struct Cast {
  HALCYTE_WIRE_RECORD(Cast)
};
struct Concat {
  std::uint64_t axis = 0;
  // The first macro argument is the record's name and the others are its fields, in the order in
  // which the debug form shows them. A field left out of this list would be unknown to the macro.
  HALCYTE_WIRE_RECORD(Concat, axis)
};
struct Cos {
  HALCYTE_WIRE_RECORD(Cos)
};
struct Div {
  HALCYTE_WIRE_RECORD(Div)
};
struct Erf {
  HALCYTE_WIRE_RECORD(Erf)
};
struct Exp {
  HALCYTE_WIRE_RECORD(Exp)
};
struct Gather {
  std::uint64_t axis = 0;
  HALCYTE_WIRE_RECORD(Gather, axis)
};
struct Log {
  HALCYTE_WIRE_RECORD(Log)
};
struct Max {
  HALCYTE_WIRE_RECORD(Max)
};
struct Min {
  HALCYTE_WIRE_RECORD(Min)
};
struct Mul {
  HALCYTE_WIRE_RECORD(Mul)
};
struct Neg {
  HALCYTE_WIRE_RECORD(Neg)
};
struct NegExp {
  HALCYTE_WIRE_RECORD(NegExp)
};
// One record pads a single axis, with separate amounts before and after. An axis of 4 with left 1
// and right 2 is shown as "Pad\n axis: 0 (left:(1) + right(2))" when the axis is 0.
struct Pad {
  std::uint64_t axis = 0;
  std::uint64_t left = 0;
  std::uint64_t right = 0;
  HALCYTE_WIRE_RECORD(Pad, axis, left, right)
};
struct Permute {
  std::vector<std::uint64_t> permutation{};
  HALCYTE_WIRE_RECORD(Permute, permutation)
};
struct Pow {
  HALCYTE_WIRE_RECORD(Pow)
};
struct Sigmoid {
  HALCYTE_WIRE_RECORD(Sigmoid)
};
struct Sin {
  HALCYTE_WIRE_RECORD(Sin)
};
struct Tanh {
  HALCYTE_WIRE_RECORD(Tanh)
};
// Several axes share one reduction kind. The list is written before the kind, both here and in the
// text form.
struct Reduce {
  std::vector<std::uint64_t> axes{};
  PrimitiveReduceKind op_kind{};
  HALCYTE_WIRE_RECORD(Reduce, axes, op_kind)
};
struct Reshape {
  // Signed, unlike the axis and window fields of the other records, so a negative entry can be
  // held without wrapping.
  std::vector<std::int64_t> sizes{};
  HALCYTE_WIRE_RECORD(Reshape, sizes)
};
struct Slice {
  std::uint64_t axis = 0;
  // Both bounds are optional and signed: an absent bound is a different value from 0, and a
  // negative one is representable.
  std::optional<std::int64_t> start{};
  std::optional<std::int64_t> end{};
  HALCYTE_WIRE_RECORD(Slice, axis, start, end)
};
struct Slide {
  std::uint64_t axis = 0;
  std::uint64_t window = 0;
  HALCYTE_WIRE_RECORD(Slide, axis, window)
};
struct Sqrt {
  HALCYTE_WIRE_RECORD(Sqrt)
};
struct Stride {
  std::uint64_t axis = 0;
  // Signed, whereas the window of Slide is unsigned.
  std::int64_t step = 0;
  HALCYTE_WIRE_RECORD(Stride, axis, step)
};
struct Sub {
  HALCYTE_WIRE_RECORD(Sub)
};
struct Tile {
  std::uint64_t axis = 0;
  std::uint64_t size = 0;
  HALCYTE_WIRE_RECORD(Tile, axis, size)
};
}  // namespace primitive_operator_variants

// The aliases let callers write PrimitiveOperator::Slice while the records live in a namespace of
// their own, which keeps short names such as Add and Max out of the enclosing one. A new operator
// needs a record, an alias here and an entry in the list below.
struct PrimitiveOperator {
  using Noop = primitive_operator_variants::Noop;
  using Add = primitive_operator_variants::Add;
  using BitAnd = primitive_operator_variants::BitAnd;
  using BitCast = primitive_operator_variants::BitCast;
  using Cast = primitive_operator_variants::Cast;
  using Concat = primitive_operator_variants::Concat;
  using Cos = primitive_operator_variants::Cos;
  using Div = primitive_operator_variants::Div;
  using Erf = primitive_operator_variants::Erf;
  using Exp = primitive_operator_variants::Exp;
  using Gather = primitive_operator_variants::Gather;
  using Log = primitive_operator_variants::Log;
  using Max = primitive_operator_variants::Max;
  using Min = primitive_operator_variants::Min;
  using Mul = primitive_operator_variants::Mul;
  using Neg = primitive_operator_variants::Neg;
  using NegExp = primitive_operator_variants::NegExp;
  using Pad = primitive_operator_variants::Pad;
  using Permute = primitive_operator_variants::Permute;
  using Pow = primitive_operator_variants::Pow;
  using Sigmoid = primitive_operator_variants::Sigmoid;
  using Sin = primitive_operator_variants::Sin;
  using Tanh = primitive_operator_variants::Tanh;
  using Reduce = primitive_operator_variants::Reduce;
  using Reshape = primitive_operator_variants::Reshape;
  using Slice = primitive_operator_variants::Slice;
  using Slide = primitive_operator_variants::Slide;
  using Sqrt = primitive_operator_variants::Sqrt;
  using Stride = primitive_operator_variants::Stride;
  using Sub = primitive_operator_variants::Sub;
  using Tile = primitive_operator_variants::Tile;
  // Position in this list is the wire number, counted from 0: Noop is 0, Tanh 22, Sqrt 27 and Tile
  // 30. Inserting or moving an entry renumbers those after it, so data written earlier would be
  // read as other operators.
  HALCYTE_WIRE_ENUM(PrimitiveOperator, Noop, Add, BitAnd, BitCast, Cast, Concat, Cos, Div, Erf, Exp, Gather, Log, Max,
                    Min, Mul, Neg, NegExp, Pad, Permute, Pow, Sigmoid, Sin, Tanh, Reduce, Reshape, Slice, Slide, Sqrt,
                    Stride, Sub, Tile)
};

std::string display(const PrimitiveOperator& op);

HALCYTE_WIRE_DECLARE(PrimitiveOperator)

}  // namespace halcyte
