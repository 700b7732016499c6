/*
 * Holds two parallel descriptions of vector-engine work as plain value records. VePass describes a
 * pass largely through axis tags and buffer shapes, Pass through ids, strides and limits, and
 * PassOps gathers the passes of a program with its inputs, branches and constants. Both families
 * nest alike: a pass holds nodes, a node holds one operation and a list of branches, and a branch
 * holds its operands and validity. Where a record is a choice, its alternatives live in a
 * `_variants` namespace and are re-exposed as nested aliases, which lets names such as Cached and
 * Load recur.
 */
#pragma once
// Vector-engine passes (`VePass`, carried by second-generation execute
// commands) and pass-op programs (`PassOps`, evaluated by the CPU executor),
// with the operation kinds of the vector ALU they share with the tensor
// kernels. The IR calls `VeTile`, `VeSlice` and `PassTile` "Tile" and "Slice".
//
// A `Branch` operand travels as one of four forms and is held as `RhsValue`:
// `Cached` and `CachedWithBranch` both become `Cached` (with the branch the
// latter carries).
//
// Text forms beyond the structural debug form: `display` of `PoValue` ("3i",
// "0.5f"), of `InputCmp` ("<= abs(3i)", "true"), of a `BranchDecl` ("2: != 0i"),
// and the operator texts of `VectorUnaryOp` ("neg_exp") and
// `VectorLocalReduceOp` ("+_fxp_sat").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "npu_ir/option_values.hpp"
#include "npu_ir/wire_common.hpp"
#include "npu_ir/wire_record.hpp"

namespace halcyte {

// Operation kinds of the vector ALU.

HALCYTE_WIRE_UNIT_ENUM(VectorTernaryOp, FmaF)

HALCYTE_WIRE_UNIT_ENUM(VectorBinaryOp, BitAnd, BitOr, BitXor, LeftShift, LogicRightShift, ArithRightShift, AddFxp,
                       AddFxpSat, SubFxp, SubFxpSat, LeftShiftSat, MulFxp, MulInt, ArithRightShiftRound, AddF, SubF,
                       MulF, DivF, MinF, MaxF, AbsMinF, AbsMaxF, MinI, MaxI, AbsMinI, AbsMaxI)

HALCYTE_WIRE_UNIT_ENUM(VectorUnaryOp, Exp, NegExp, Sqrt, Tanh, Sigmoid, Erf, Log, Sin, Cos, NegF)

HALCYTE_WIRE_UNIT_ENUM(VectorLocalReduceOp, LocalReduceAddFxpSat, LocalReduceAddF, LocalReduceMaxI, LocalReduceMaxF,
                       LocalReduceMinI, LocalReduceMinF)

HALCYTE_WIRE_UNIT_ENUM(VectorGlobalReduceOp, GlobalReduceMulF, GlobalReduceAddFxp, GlobalReduceAddFxpSat,
                       GlobalReduceAddF, GlobalReduceMaxI, GlobalReduceMaxF, GlobalReduceMinI, GlobalReduceMinF)

HALCYTE_WIRE_UNIT_ENUM(SplitConcatMode, Bypass, Buffering)

HALCYTE_WIRE_UNIT_ENUM(StoreMode, Blocking, Snoop)

// Shared by both families.

// The vector-engine ALU that runs a node (0 to 30), a branch, a branch group
// and a validity; they travel as their u64 and print "AluId(3)". A branch's
// validity lists are lists of BranchId.
using AluId = IdNumber<"AluId">;
using BranchId = IdNumber<"BranchId">;
using GroupId = IdNumber<"GroupId">;
using ValidId = IdNumber<"ValidId">;

namespace po_value_variants {
struct PoI32 {
  std::int32_t v = 0;
  HALCYTE_WIRE_RECORD(PoI32, v)
};
struct PoF32 {
  float v = 0;
  HALCYTE_WIRE_RECORD(PoF32, v)
};
}  // namespace po_value_variants

// A 32-bit constant that carries its own type, so an integer 3 and a float 3 are different values;
// display tells them apart by an i or f suffix. The display code counts on there being exactly
// these two alternatives.
struct PoValue {
  using PoI32 = po_value_variants::PoI32;
  using PoF32 = po_value_variants::PoF32;
  HALCYTE_WIRE_ENUM(PoValue, PoI32, PoF32)
};

namespace input_cmp_variants {
struct NotEqual {
  PoValue boundary{};
  HALCYTE_WIRE_RECORD(NotEqual, boundary)
};
struct LessOrEqual {
  PoValue boundary{};
  HALCYTE_WIRE_RECORD(LessOrEqual, boundary)
};
struct GreaterOrEqual {
  PoValue boundary{};
  HALCYTE_WIRE_RECORD(GreaterOrEqual, boundary)
};
// Has the same single field as LessOrEqual, so only the alternative tells them apart; display
// marks this one by writing the boundary inside abs(...).
struct LessOrEqualUnsigned {
  PoValue boundary{};
  HALCYTE_WIRE_RECORD(LessOrEqualUnsigned, boundary)
};
struct GreaterOrEqualUnsigned {
  PoValue boundary{};
  HALCYTE_WIRE_RECORD(GreaterOrEqualUnsigned, boundary)
};
// Has no boundary, so code that reads one from a comparison has to handle this alternative
// separately.
struct True {
  HALCYTE_WIRE_RECORD(True)
};
}  // namespace input_cmp_variants

struct InputCmp {
  using NotEqual = input_cmp_variants::NotEqual;
  using LessOrEqual = input_cmp_variants::LessOrEqual;
  using GreaterOrEqual = input_cmp_variants::GreaterOrEqual;
  using LessOrEqualUnsigned = input_cmp_variants::LessOrEqualUnsigned;
  using GreaterOrEqualUnsigned = input_cmp_variants::GreaterOrEqualUnsigned;
  using True = input_cmp_variants::True;
  HALCYTE_WIRE_ENUM(InputCmp, NotEqual, LessOrEqual, GreaterOrEqual, LessOrEqualUnsigned, GreaterOrEqualUnsigned, True)
};

// Pairs a branch id with a comparison. GenBranch, BranchFetchInfo and PassOps all use this record,
// so a field added here reaches both pass families.
struct BranchDecl {
  BranchId id{};
  InputCmp cmp{};
  HALCYTE_WIRE_RECORD(BranchDecl, id, cmp)
};

namespace rhs_alloc_type_variants {
struct Auto {
  HALCYTE_WIRE_RECORD(Auto)
};
struct Custom {
  std::uint64_t base = 0;
  HALCYTE_WIRE_RECORD(Custom, base)
};
}  // namespace rhs_alloc_type_variants

// Custom with base 0 is not Auto: only the alternative tells whether a base was given. Used for
// cache writes, for input operands and for the inputs of a program.
struct RhsAllocType {
  using Auto = rhs_alloc_type_variants::Auto;
  using Custom = rhs_alloc_type_variants::Custom;
  HALCYTE_WIRE_ENUM(RhsAllocType, Auto, Custom)
};

// Vector-engine passes.

namespace ve_input_shape_variants {
struct SramLhs {
  BufferShape shape{};
  HALCYTE_WIRE_RECORD(SramLhs, shape)
};
struct VaccLhs {
  bool multi_row = false;
  BufferShape shape{};
  HALCYTE_WIRE_RECORD(VaccLhs, multi_row, shape)
};
}  // namespace ve_input_shape_variants

// Both alternatives carry a shape, but only VaccLhs has multi_row, so the alternative must be
// known before the flag is read.
struct VeInputShape {
  using SramLhs = ve_input_shape_variants::SramLhs;
  using VaccLhs = ve_input_shape_variants::VaccLhs;
  HALCYTE_WIRE_ENUM(VeInputShape, SramLhs, VaccLhs)
};

namespace gen_branch_variants {
struct WithNone {
  HALCYTE_WIRE_RECORD(WithNone)
};
struct WithLog {
  HALCYTE_WIRE_RECORD(WithLog)
};
struct WithBranchDecls {
  std::vector<BranchDecl> branch_decls{};
  HALCYTE_WIRE_RECORD(WithBranchDecls, branch_decls)
};
}  // namespace gen_branch_variants

// Counterpart of BranchFetchInfo. WithLog is empty here, where the pass-op form carries a
// BranchLogger, and the declarations are a bare list rather than a BranchDecls wrapper.
struct GenBranch {
  using WithNone = gen_branch_variants::WithNone;
  using WithLog = gen_branch_variants::WithLog;
  using WithBranchDecls = gen_branch_variants::WithBranchDecls;
  HALCYTE_WIRE_ENUM(GenBranch, WithNone, WithLog, WithBranchDecls)
};

namespace aug_branch_variants {
struct WithNone {
  HALCYTE_WIRE_RECORD(WithNone)
};
struct WithCount {
  std::uint64_t group_size = 0;
  HALCYTE_WIRE_RECORD(WithCount, group_size)
};
struct WithValid {
  HALCYTE_WIRE_RECORD(WithValid)
};
}  // namespace aug_branch_variants

// Counterpart of BranchByPosition. WithValid is empty here; the input and original shapes that the
// pass-op alternative carries are fields of VePass itself.
struct AugBranch {
  using WithNone = aug_branch_variants::WithNone;
  using WithCount = aug_branch_variants::WithCount;
  using WithValid = aug_branch_variants::WithValid;
  HALCYTE_WIRE_ENUM(AugBranch, WithNone, WithCount, WithValid)
};

namespace ve_pass_op_variants {
struct Ternary {
  VectorTernaryOp op{};
  std::vector<std::uint64_t> position{};
  HALCYTE_WIRE_RECORD(Ternary, op, position)
};
struct Binary {
  VectorBinaryOp op{};
  std::vector<std::uint64_t> position{};
  bool acc_proceed_always = false;
  HALCYTE_WIRE_RECORD(Binary, op, position, acc_proceed_always)
};
struct Unary {
  VectorUnaryOp op{};
  HALCYTE_WIRE_RECORD(Unary, op)
};
struct WriteCache {
  RhsAllocType cache_alloc_type{};
  HALCYTE_WIRE_RECORD(WriteCache, cache_alloc_type)
};
struct FxpToFp {
  std::uint32_t int_width = 0;
  HALCYTE_WIRE_RECORD(FxpToFp, int_width)
};
struct FpToFxp {
  std::uint32_t int_width = 0;
  HALCYTE_WIRE_RECORD(FpToFxp, int_width)
};
struct Filter {
  bool reduce = false;
  // Independent of reduce: the record can hold a tag with the flag off, or no tag with it on.
  std::optional<AxisTag> in_slice_reduce_axis_tag{};
  HALCYTE_WIRE_RECORD(Filter, reduce, in_slice_reduce_axis_tag)
};
struct WriteVrf {
  HALCYTE_WIRE_RECORD(WriteVrf)
};
struct Split {
  SplitConcatMode mode{};
  HALCYTE_WIRE_RECORD(Split, mode)
};
struct Concat {
  SplitConcatMode mode{};
  HALCYTE_WIRE_RECORD(Concat, mode)
};
// Names the reduced axes by tag, where the pass-op record of the same name gives an outer and an
// inner stride. ops is a list, unlike the single op of GlobalReduce, so one node can carry several
// local reductions.
struct LocalReduce {
  std::vector<VectorLocalReduceOp> ops{};
  std::vector<AxisTag> reduce_axes{};
  bool store = false;
  StoreMode store_mode{};
  HALCYTE_WIRE_RECORD(LocalReduce, ops, reduce_axes, store, store_mode)
};
struct GlobalReduce {
  VectorGlobalReduceOp op{};
  std::uint64_t reduction_ratio = 0;
  bool broadcast = false;
  HALCYTE_WIRE_RECORD(GlobalReduce, op, reduction_ratio, broadcast)
};
struct FxpAsFp {
  HALCYTE_WIRE_RECORD(FxpAsFp)
};
struct FpAsFxp {
  HALCYTE_WIRE_RECORD(FpAsFxp)
};
}  // namespace ve_pass_op_variants

// PassOp reuses these records except FpToFxp and LocalReduce, so changing a shared one changes
// both families. The twelve alternatives of PassOp have the same names and positions as the first
// twelve here; FxpAsFp and FpAsFxp exist for vector-engine nodes alone.
struct VePassOp {
  using Ternary = ve_pass_op_variants::Ternary;
  using Binary = ve_pass_op_variants::Binary;
  using Unary = ve_pass_op_variants::Unary;
  using WriteCache = ve_pass_op_variants::WriteCache;
  using FxpToFp = ve_pass_op_variants::FxpToFp;
  using FpToFxp = ve_pass_op_variants::FpToFxp;
  using Filter = ve_pass_op_variants::Filter;
  using WriteVrf = ve_pass_op_variants::WriteVrf;
  using Split = ve_pass_op_variants::Split;
  using Concat = ve_pass_op_variants::Concat;
  using LocalReduce = ve_pass_op_variants::LocalReduce;
  using GlobalReduce = ve_pass_op_variants::GlobalReduce;
  using FxpAsFp = ve_pass_op_variants::FxpAsFp;
  using FpAsFxp = ve_pass_op_variants::FpAsFxp;
  HALCYTE_WIRE_ENUM(VePassOp, Ternary, Binary, Unary, WriteCache, FxpToFp, FpToFxp, Filter, WriteVrf, Split, Concat,
                    LocalReduce, GlobalReduce, FxpAsFp, FpAsFxp)
};

namespace ve_valid_ids_variants {
struct ValidBranch {
  std::vector<BranchId> ids{};
  HALCYTE_WIRE_RECORD(ValidBranch, ids)
};
struct ValidGroup {
  GroupId id{};
  HALCYTE_WIRE_RECORD(ValidGroup, id)
};
// One byte, so eight flags at most, whereas ValidBranch holds a list of any length.
struct ValidBitmap {
  std::uint8_t bitmap = 0;
  HALCYTE_WIRE_RECORD(ValidBitmap, bitmap)
};
struct ValidAlways {
  HALCYTE_WIRE_RECORD(ValidAlways)
};
}  // namespace ve_valid_ids_variants

// ValidAlways has no match in ValidIds, so a conversion to the pass-op form cannot go alternative
// for alternative.
struct VeValidIds {
  using ValidBranch = ve_valid_ids_variants::ValidBranch;
  using ValidGroup = ve_valid_ids_variants::ValidGroup;
  using ValidBitmap = ve_valid_ids_variants::ValidBitmap;
  using ValidAlways = ve_valid_ids_variants::ValidAlways;
  HALCYTE_WIRE_ENUM(VeValidIds, ValidBranch, ValidGroup, ValidBitmap, ValidAlways)
};

using VrfId = IdNumber<"VrfId">;

using VaccId = IdNumber<"VaccId">;

using BrLogId = IdNumber<"BrLogId">;

namespace ve_load_id_variants {
struct Vrf {
  VrfId id{};
  HALCYTE_WIRE_RECORD(Vrf, id)
};
struct Vacc {
  VaccId id{};
  std::uint64_t row_id = 0;
  HALCYTE_WIRE_RECORD(Vacc, id, row_id)
};
struct BrLog {
  BrLogId id{};
  HALCYTE_WIRE_RECORD(BrLog, id)
};
}  // namespace ve_load_id_variants

// Each alternative has its own id type, so VrfId 2 and VaccId 2 are not interchangeable values.
// Vacc also carries a row, held as a bare number, while RhsId::VAcc uses RowId.
struct VeLoadId {
  using Vrf = ve_load_id_variants::Vrf;
  using Vacc = ve_load_id_variants::Vacc;
  using BrLog = ve_load_id_variants::BrLog;
  HALCYTE_WIRE_ENUM(VeLoadId, Vrf, Vacc, BrLog)
};

namespace axis_pos_variants {
struct WithInnerAxis {
  AxisTag tag{};
  HALCYTE_WIRE_RECORD(WithInnerAxis, tag)
};
struct InnerMostTail {
  HALCYTE_WIRE_RECORD(InnerMostTail)
};
struct InnerMostInSlice {
  HALCYTE_WIRE_RECORD(InnerMostInSlice)
};
}  // namespace axis_pos_variants

// Only WithInnerAxis refers to an axis and so carries a tag; the other two positions need none.
struct AxisPos {
  using WithInnerAxis = axis_pos_variants::WithInnerAxis;
  using InnerMostTail = axis_pos_variants::InnerMostTail;
  using InnerMostInSlice = axis_pos_variants::InnerMostInSlice;
  HALCYTE_WIRE_ENUM(AxisPos, WithInnerAxis, InnerMostTail, InnerMostInSlice)
};

// The string "Tile" is the IR name and is independent of the C++ name. PassTile maps to "Tile" too
// but has other fields, so the two structs need different C++ names, and renaming one must leave
// its string alone.
struct VeTile {
  AxisPos axis_pos{};
  AxisTag axis{};
  std::uint64_t size = 0;
  HALCYTE_WIRE_RECORD_AS(VeTile, "Tile", axis_pos, axis, size)
};

struct VeSlice {
  AxisTag axis{};
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  HALCYTE_WIRE_RECORD_AS(VeSlice, "Slice", axis, offset, size)
};

namespace ve_rhs_variants {
struct Const {
  PoValue v{};
  HALCYTE_WIRE_RECORD(Const, v)
};
// The filter is an optional group id, whereas RhsValue::Cached holds an optional ValidIds, which
// can be a branch list, a group or a bitmap.
struct Cached {
  std::optional<GroupId> write_cache_filter{};
  HALCYTE_WIRE_RECORD(Cached, write_cache_filter)
};
struct Load {
  VeLoadId id{};
  std::optional<BufferShape> reshape_as{};
  std::vector<VeTile> tiles{};
  std::vector<VeSlice> slices{};
  // Absent and 0 are different states, so presence has to be tested before the value is used.
  std::optional<std::uint64_t> stride{};
  HALCYTE_WIRE_RECORD(Load, id, reshape_as, tiles, slices, stride)
};
}  // namespace ve_rhs_variants

struct VeRhs {
  using Const = ve_rhs_variants::Const;
  using Cached = ve_rhs_variants::Cached;
  using Load = ve_rhs_variants::Load;
  HALCYTE_WIRE_ENUM(VeRhs, Const, Cached, Load)
};

// operand can be a constant, a cached value or a load, while operand2 can only be a constant.
// Either may be absent, and the record does not rule out operand2 without operand.
struct VePassBranch {
  std::optional<VeRhs> operand{};
  std::optional<PoValue> operand2{};
  VeValidIds valid_branch_ids{};
  HALCYTE_WIRE_RECORD(VePassBranch, operand, operand2, valid_branch_ids)
};

// One operation with its branches. They all share pass_op; what varies from branch to branch is
// the operands and the validity. An empty alu_id is different from AluId 0, which is a valid
// number.
struct VePassNode {
  std::optional<AluId> alu_id{};
  VePassOp pass_op{};
  std::vector<VePassBranch> branches{};
  HALCYTE_WIRE_RECORD(VePassNode, alu_id, pass_op, branches)
};

// The input always has a shape and an element type, while the output and the cache hold each
// property as a separate optional. An output shape can thus be present without an output element
// type, so each is tested on its own.
struct VePass {
  VeInputShape input_shape{};
  ElementType input_element_type{ElementKind::Float32};
  std::optional<BufferShape> branch_log{};
  std::optional<BufferShape> cache_shape{};
  std::optional<ElementType> cache_element_type{};
  std::optional<std::uint64_t> cache_size_in_8way{};
  std::optional<TaggedShape> original_shape{};
  std::optional<BufferShape> output_shape{};
  std::optional<ElementType> output_element_type{};
  std::vector<VePassNode> nodes{};
  GenBranch gen_branch{};
  AugBranch aug_branch{};
  bool write_log = false;
  bool is_split_concat_noop = false;
  bool is_buffering_split_concat_without_local_reduce = false;
  std::uint64_t segments = 0;
  std::uint64_t num_branch_ids = 0;
  HALCYTE_WIRE_RECORD(VePass, input_shape, input_element_type, branch_log, cache_shape, cache_element_type,
                      cache_size_in_8way, original_shape, output_shape, output_element_type, nodes, gen_branch,
                      aug_branch, write_log, is_split_concat_noop, is_buffering_split_concat_without_local_reduce,
                      segments, num_branch_ids)
};

HALCYTE_WIRE_DECLARE(VePass)

// Pass-op programs.

HALCYTE_WIRE_UNIT_ENUM(PoType, Int32, Float32)

namespace branch_logger_variants {
struct NotReady {
  HALCYTE_WIRE_RECORD(NotReady)
};
struct Ready {
  std::uint64_t branch_logger_base = 0;
  std::uint64_t branch_logger_limit = 0;
  HALCYTE_WIRE_RECORD(Ready, branch_logger_base, branch_logger_limit)
};
}  // namespace branch_logger_variants

// Ready with base 0 and limit 0 is still Ready: the alternative, not the numbers, tells whether a
// range is present.
struct BranchLogger {
  using NotReady = branch_logger_variants::NotReady;
  using Ready = branch_logger_variants::Ready;
  HALCYTE_WIRE_ENUM(BranchLogger, NotReady, Ready)
};

struct BranchDecls {
  std::vector<BranchDecl> inner{};
  HALCYTE_WIRE_TUPLE(BranchDecls, inner)
};

namespace branch_fetch_info_variants {
struct WithNone {
  HALCYTE_WIRE_RECORD(WithNone)
};
struct WithLog {
  BranchLogger branch_logger{};
  HALCYTE_WIRE_RECORD(WithLog, branch_logger)
};
struct WithBranchDecls {
  BranchDecls branch_decls{};
  HALCYTE_WIRE_RECORD(WithBranchDecls, branch_decls)
};
}  // namespace branch_fetch_info_variants

// WithLog holds a BranchLogger that may be NotReady, so choosing it does not by itself give a base
// and a limit.
struct BranchFetchInfo {
  using WithNone = branch_fetch_info_variants::WithNone;
  using WithLog = branch_fetch_info_variants::WithLog;
  using WithBranchDecls = branch_fetch_info_variants::WithBranchDecls;
  HALCYTE_WIRE_ENUM(BranchFetchInfo, WithNone, WithLog, WithBranchDecls)
};

// Wrapped as WriteLog for Pass::write_log; VePass has a plain bool of that name, without a logger.
struct WriteLogValue {
  BranchLogger branch_logger{};
  HALCYTE_WIRE_RECORD(WriteLogValue, branch_logger)
};

using WriteLog = IndexedOption<WriteLogValue>;

namespace branch_by_position_variants {
struct WithNone {
  HALCYTE_WIRE_RECORD(WithNone)
};
struct WithCount {
  std::uint64_t group_size = 0;
  HALCYTE_WIRE_RECORD(WithCount, group_size)
};
struct WithValid {
  BufferShape input_shape{};
  TaggedShape original_shape{};
  HALCYTE_WIRE_RECORD(WithValid, input_shape, original_shape)
};
struct WithCustomWrite {
  std::uint64_t vrf_address = 0;
  HALCYTE_WIRE_RECORD(WithCustomWrite, vrf_address)
};
}  // namespace branch_by_position_variants

// Pass has no shape fields, so WithValid carries both shapes itself; filling it from an AugBranch
// also takes the shapes of the VePass. WithCustomWrite has no counterpart in AugBranch.
struct BranchByPosition {
  using WithNone = branch_by_position_variants::WithNone;
  using WithCount = branch_by_position_variants::WithCount;
  using WithValid = branch_by_position_variants::WithValid;
  using WithCustomWrite = branch_by_position_variants::WithCustomWrite;
  HALCYTE_WIRE_ENUM(BranchByPosition, WithNone, WithCount, WithValid, WithCustomWrite)
};

struct VAccInputInfo {
  std::uint64_t outer_limit = 0;
  std::uint64_t outer_stride = 0;
  std::uint64_t inner_limit = 0;
  bool broadcast_read = false;
  HALCYTE_WIRE_RECORD(VAccInputInfo, outer_limit, outer_stride, inner_limit, broadcast_read)
};

using InputId = IdNumber<"InputId">;

using RowId = IdNumber<"RowId">;

using ConstVectorId = IdNumber<"ConstVectorId">;

namespace rhs_id_variants {
struct Input {
  InputId inner{};
  RhsAllocType base{};
  HALCYTE_WIRE_RECORD(Input, inner, base)
};
// Names a pass by id. It is not the Pass record further down; the namespace keeps the two apart,
// and inside RhsId the plain name Pass means this one.
struct Pass {
  PassId inner{};
  HALCYTE_WIRE_RECORD(Pass, inner)
};
struct VAcc {
  PassId inner{};
  RowId row_id{};
  HALCYTE_WIRE_RECORD(VAcc, inner, row_id)
};
// Holds only an id; a program's constant vectors are kept in PassOps::const_vectors, outside the
// pass.
struct ConstVector {
  ConstVectorId inner{};
  HALCYTE_WIRE_RECORD(ConstVector, inner)
};
// Both sides are InputId, so this alternative cannot name a pass or a constant vector. One
// chunk_size serves both sides, and there is no allocation type as in Input.
struct Interleaved {
  InputId lhs{};
  InputId rhs{};
  std::uint64_t chunk_size = 0;
  HALCYTE_WIRE_RECORD(Interleaved, lhs, rhs, chunk_size)
};
}  // namespace rhs_id_variants

struct RhsId {
  using Input = rhs_id_variants::Input;
  using Pass = rhs_id_variants::Pass;
  using VAcc = rhs_id_variants::VAcc;
  using ConstVector = rhs_id_variants::ConstVector;
  using Interleaved = rhs_id_variants::Interleaved;
  HALCYTE_WIRE_ENUM(RhsId, Input, Pass, VAcc, ConstVector, Interleaved)
};

struct PassTile {
  std::uint64_t chunk_size = 0;
  std::uint64_t tiles = 0;
  std::uint64_t stride = 0;
  HALCYTE_WIRE_RECORD_AS(PassTile, "Tile", chunk_size, tiles, stride)
};

namespace valid_ids_variants {
struct ValidBranch {
  std::vector<BranchId> ids{};
  HALCYTE_WIRE_RECORD(ValidBranch, ids)
};
struct ValidGroup {
  GroupId id{};
  HALCYTE_WIRE_RECORD(ValidGroup, id)
};
struct ValidBitmap {
  std::uint8_t bitmap = 0;
  HALCYTE_WIRE_RECORD(ValidBitmap, bitmap)
};
}  // namespace valid_ids_variants

// A separate type from VeValidIds even where the fields match, so a value has to be rebuilt, not
// assigned, when it moves between the families.
struct ValidIds {
  using ValidBranch = valid_ids_variants::ValidBranch;
  using ValidGroup = valid_ids_variants::ValidGroup;
  using ValidBitmap = valid_ids_variants::ValidBitmap;
  HALCYTE_WIRE_ENUM(ValidIds, ValidBranch, ValidGroup, ValidBitmap)
};

// The wire form of a pass-op operand, read into `RhsValue`.

namespace serialized_rhs_value_variants {
struct Const {
  PoValue v{};
  HALCYTE_WIRE_RECORD(Const, v)
};
struct Cached {
  HALCYTE_WIRE_RECORD(Cached)
};
struct CachedWithBranch {
  std::optional<ValidIds> branch{};
  HALCYTE_WIRE_RECORD(CachedWithBranch, branch)
};
// Field for field the same as the held Load, and converted by position in pass_records.cpp. A new
// field belongs in both records and both conversions, as an initialiser left out at the end just
// keeps the default.
struct Load {
  RhsId id{};
  PassTile tile{};
  std::vector<PassTile> rest_tiles{};
  HALCYTE_WIRE_RECORD(Load, id, tile, rest_tiles)
};
}  // namespace serialized_rhs_value_variants

struct SerializedRhsValue {
  using Const = serialized_rhs_value_variants::Const;
  using Cached = serialized_rhs_value_variants::Cached;
  using CachedWithBranch = serialized_rhs_value_variants::CachedWithBranch;
  using Load = serialized_rhs_value_variants::Load;
  HALCYTE_WIRE_ENUM(SerializedRhsValue, Const, Cached, CachedWithBranch, Load)
};

// A pass-op operand in memory; travels as `SerializedRhsValue`.

namespace rhs_value_variants {
struct Const {
  PoValue v{};
  HALCYTE_WIRE_RECORD(Const, v)
};
// No branch and a ValidBranch with an empty list are different: the first is written as Cached,
// the second as CachedWithBranch.
struct Cached {
  std::optional<ValidIds> branch{};
  HALCYTE_WIRE_RECORD(Cached, branch)
};
// Has at least one tile by construction: the first sits in tile and the others in rest_tiles, so a
// load with three tiles has two in rest_tiles. Code that walks the tiles must start with tile.
struct Load {
  RhsId id{};
  PassTile tile{};
  std::vector<PassTile> rest_tiles{};
  HALCYTE_WIRE_RECORD(Load, id, tile, rest_tiles)
};
}  // namespace rhs_value_variants

struct RhsValue {
  using Const = rhs_value_variants::Const;
  using Cached = rhs_value_variants::Cached;
  using Load = rhs_value_variants::Load;
  HALCYTE_WIRE_ENUM(RhsValue, Const, Cached, Load)
};

// Unlike VePass and PassOps, whose codecs come from HALCYTE_WIRE_DEFINE, this one has read, write
// and debug written by hand in pass_records.cpp, since the held and travelling forms differ. The
// declaration stands ahead of Branch, which holds an RhsValue.
HALCYTE_WIRE_DECLARE(RhsValue)

// The variants a pass node shares with a vector-engine node are the same
// records; only these two differ.
namespace pass_op_variants {
// Adds an element type to the vector-engine record, so building one from that record has to supply
// it or the Float32 default stays.
struct FpToFxp {
  std::uint32_t int_width = 0;
  ElementType element_type{ElementKind::Float32};
  HALCYTE_WIRE_RECORD(FpToFxp, int_width, element_type)
};
struct LocalReduce {
  std::vector<VectorLocalReduceOp> ops{};
  std::uint64_t reduction_outer_stride = 0;
  std::uint64_t reduction_inner_stride = 0;
  bool store = false;
  StoreMode store_mode{};
  HALCYTE_WIRE_RECORD(LocalReduce, ops, reduction_outer_stride, reduction_inner_stride, store, store_mode)
};
}  // namespace pass_op_variants

struct PassOp {
  using Ternary = ve_pass_op_variants::Ternary;
  using Binary = ve_pass_op_variants::Binary;
  using Unary = ve_pass_op_variants::Unary;
  using WriteCache = ve_pass_op_variants::WriteCache;
  using FxpToFp = ve_pass_op_variants::FxpToFp;
  using FpToFxp = pass_op_variants::FpToFxp;
  using Filter = ve_pass_op_variants::Filter;
  using WriteVrf = ve_pass_op_variants::WriteVrf;
  using Split = ve_pass_op_variants::Split;
  using Concat = ve_pass_op_variants::Concat;
  using LocalReduce = pass_op_variants::LocalReduce;
  using GlobalReduce = ve_pass_op_variants::GlobalReduce;
  HALCYTE_WIRE_ENUM(PassOp, Ternary, Binary, Unary, WriteCache, FxpToFp, FpToFxp, Filter, WriteVrf, Split, Concat,
                    LocalReduce, GlobalReduce)
};

// Has two validity fields where VePassBranch has one: valid_ids, a plain list, and
// valid_branch_ids, which can also be a group or a bitmap. Nothing in the record keeps them in
// step, so code that changes one has to consider the other.
struct Branch {
  std::vector<BranchId> valid_ids{};
  std::optional<RhsValue> operand{};
  std::optional<PoValue> operand2{};
  ValidIds valid_branch_ids{};
  HALCYTE_WIRE_RECORD(Branch, valid_ids, operand, operand2, valid_branch_ids)
};

struct PassNode {
  std::optional<AluId> alu_id{};
  PassOp pass_op{};
  std::vector<Branch> branches{};
  HALCYTE_WIRE_RECORD(PassNode, alu_id, pass_op, branches)
};

struct Pass {
  std::vector<PassNode> nodes{};
  BranchFetchInfo branch_fetch_info{};
  BranchByPosition branch_by_position{};
  WriteLog write_log{};
  // Takes any RhsId alternative, so it can name another pass or a constant vector as well as a
  // program input.
  std::optional<RhsId> custom_input{};
  std::optional<VAccInputInfo> vacc_input_info{};
  std::uint64_t segments = 0;
  std::uint64_t num_branch_ids = 0;
  HALCYTE_WIRE_RECORD(Pass, nodes, branch_fetch_info, branch_by_position, write_log, custom_input, vacc_input_info,
                      segments, num_branch_ids)
};

// Input types, allocation types and shapes are three separate lists, and the record does not force
// equal lengths; code that adds or removes an input has to keep them in step.
struct PassOps {
  std::vector<BranchDecl> branches{};
  std::vector<PoType> input_types{};
  std::vector<RhsAllocType> input_alloc_types{};
  std::vector<BufferShape> input_shapes{};
  std::vector<Pass> passes{};
  bool output_initial_zero = false;
  // Left out of the debug listing, as are the allocation types, passes and constant vectors, so
  // two programs with the same listing can still differ.
  bool aux_flag = false;
  // Each PoValue carries its own type, so the record does not force an inner vector to be all
  // integers or all floats.
  std::vector<std::vector<PoValue>> const_vectors{};
  HALCYTE_WIRE_RECORD(PassOps, branches, input_types, input_alloc_types, input_shapes, passes, output_initial_zero,
                      aux_flag, const_vectors)
};

HALCYTE_WIRE_DECLARE(PassOps)

// A program's debug form is its compact listing: the branches, input types
// and shapes, and whether the output starts from zero, on four lines.
std::string wire_debug_text(const PassOps& program);

// "-3i", "0.5f" (the shortest form that reads back, no exponent).
std::string display(const PoValue& value);
// "!= 0i", "<= abs(3i)", "true".
std::string display(const InputCmp& cmp);
// An entry of a program's branch listing: "2: >= 1.5f".
std::string display(const BranchDecl& decl);
// "exp", "neg_exp", ... "neg_f".
std::string_view op_text(VectorUnaryOp op);
// "+_fxp_sat", "+", "max_i", "max_f", "min_i", "min_f".
std::string_view op_text(VectorLocalReduceOp op);

}  // namespace halcyte
