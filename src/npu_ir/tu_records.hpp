/*
 * Defines the records that describe a tensor-unit program together with their wire form; apart
 * from one derived element type they hold data, not behaviour. A record names its travelling
 * fields in a HALCYTE_WIRE macro, and stages nest by value up to TensorUnit, the whole program.
 * Names declared in `tavrin` hide the outer ones, while those it does not redeclare, such as
 * Sequencer, are shared by both generations. The printer table at the end is the link to the model
 * above: the model fills it and the wire_debug_text overloads go through it.
 */
#pragma once
// The stage records of tensor-unit programs: the second generation's fetch
// side, operation side and write-back side with the program record
// `TensorUnit`, and (in namespace `tavrin`) the shorter first-generation
// forms of the same stages. Optional stages travel as option<T> (a u8 tag);
// the `Option...` settings, `PadCount` and `OptionInitialShiftDim` travel as
// two-variant enumerations (`IndexedOption`).
//
// The records print in the structural debug form in wire order, except
// those whose forms show values the tensor-unit model computes: the model
// installs those printers (`install_tu_text_forms`, at the end).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "npu_ir/wire_common.hpp"
#include "npu_ir/wire_record.hpp"
#include "npu_isa/isa.hpp"

namespace halcyte {

// Shared by many stages.

namespace execution_context_variants {
// Enumerations with payloads are built in two steps: payload records in a `..._variants`
// namespace, then a struct that aliases and lists them. The separate namespaces let names such as
// None and ContractionByAdd recur in several enumerations without a clash.
struct Main {
  bool dual_channel = false;
  // The macro list decides what travels and in which order, not the member declaration. A member
  // missing from the list stays off the wire, as FetchSequencer::unverified does, so a new field
  // needs both a declaration and an entry in the list.
  HALCYTE_WIRE_RECORD(Main, dual_channel)
};
// A variant without data still gets a record of its own, because the enumeration is a list of
// types.
struct Sub {
  HALCYTE_WIRE_RECORD(Sub)
};
}  // namespace execution_context_variants

// The aliases let callers write ExecutionContext::Main and let the macro list the variants by
// their short names. Stages that need a context hold their own copy beside the one in TensorUnit;
// the types do not tie the copies together.
struct ExecutionContext {
  using Main = execution_context_variants::Main;
  using Sub = execution_context_variants::Sub;
  HALCYTE_WIRE_ENUM(ExecutionContext, Main, Sub)
};

namespace context_id_variants {
struct Random {
  HALCYTE_WIRE_RECORD(Random)
};
// An inner value of 0 is an ordinary id, distinct from Random: the variant carries the choice, not
// a reserved number.
struct Id {
  std::uint64_t inner = 0;
  HALCYTE_WIRE_RECORD(Id, inner)
};
}  // namespace context_id_variants

struct ContextId {
  using Random = context_id_variants::Random;
  using Id = context_id_variants::Id;
  HALCYTE_WIRE_ENUM(ContextId, Random, Id)
};

// Held by WriteToRegisterFile, so one write record serves both kinds of register file and this
// value tells them apart.
HALCYTE_WIRE_UNIT_ENUM(RegisterFileType, TensorRegisterFile, VectorRegisterFile)

// The 256-bit slice map (npu_isa) travels as its eight words in order; a
// default map has every slice set.
template <>
struct Wire<SliceBitmap> {
  // Eight words of 32 bits give the 256 bits of the map. The specialization has to stay ahead of
  // CommitUnit, which holds a SliceBitmap: the language wants an explicit specialization declared
  // before the first use that would instantiate the general template.
  static SliceBitmap read(PayloadReader& r) { return SliceBitmap(Wire<std::array<std::uint32_t, 8>>::read(r)); }
  static void write(PayloadWriter& w, const SliceBitmap& v) { Wire<std::array<std::uint32_t, 8>>::write(w, v.words()); }
  static std::string debug(const SliceBitmap& v) { return Wire<std::array<std::uint32_t, 8>>::debug(v.words()); }
};
// Being inline, this is a single object across all translation units that include the header. The
// slice_bitmap of a default-built CommitUnit has the same value.
inline const SliceBitmap FULL_SLICE_BITMAP{};

// Shared by both generations and nested in the fetch, tensor-register-file and
// vector-register-file records, so a change to its fields changes the wire form of all of them.
// The target shape is not stored; a printer that shows it has to compute it.
struct Sequencer {
  TensorShape source_shape{};
  ElementType element_type{ElementKind::Float32};
  Projection projection{};
  std::uint64_t target_tail_shape_alignment = 0;
  // Set when the fetch size was given explicitly on the second generation.
  bool custom_fetch_size = false;
  HALCYTE_WIRE_RECORD(Sequencer, source_shape, element_type, projection, target_tail_shape_alignment, custom_fetch_size)
};

// A record around one number, so that PadCount can say "no padding" separately from a count. A
// present pad_count of 0 and an absent one are different values with different encodings.
struct PadCountValue {
  std::uint64_t pad_count = 0;
  HALCYTE_WIRE_RECORD(PadCountValue, pad_count)
};

using PadCount = IndexedOption<PadCountValue, "Padding">;

// The fetch side.

namespace fetch_mode_variants {
struct TensorLoop {
  HALCYTE_WIRE_RECORD(TensorLoop)
};
// Indices are 16 bits wide, so an entry can be at most 65535; a larger index would be cut down
// when converted to this type.
struct IndirectLoop {
  AxisTag indirect_axis{};
  std::vector<std::uint16_t> indirect_indices{};
  HALCYTE_WIRE_RECORD(IndirectLoop, indirect_axis, indirect_indices)
};
// The table travels as plain bytes, with the element type of its values beside it. The number of
// table bytes is therefore not the number of values unless a value takes one byte.
struct TableLookUp {
  std::vector<std::uint8_t> table{};
  ElementType value_type{ElementKind::Float32};
  std::uint64_t table_dup_count = 0;
  HALCYTE_WIRE_RECORD(TableLookUp, table, value_type, table_dup_count)
};
}  // namespace fetch_mode_variants

struct FetchMode {
  using TensorLoop = fetch_mode_variants::TensorLoop;
  using IndirectLoop = fetch_mode_variants::IndirectLoop;
  using TableLookUp = fetch_mode_variants::TableLookUp;
  HALCYTE_WIRE_ENUM(FetchMode, TensorLoop, IndirectLoop, TableLookUp)
};

namespace right_padding_variants {
struct None {
  HALCYTE_WIRE_RECORD(None)
};
// Carries counts without an axis, unlike ValidCountPerAxis, which names the axis its counts belong
// to. Both lists can be empty, and an empty list is still a different value from None.
struct FixedValidCount {
  std::vector<std::uint64_t> valid_counts{};
  HALCYTE_WIRE_RECORD(FixedValidCount, valid_counts)
};
struct ValidCountPerAxis {
  std::vector<std::uint64_t> valid_counts{};
  AxisTag valid_count_axis{};
  HALCYTE_WIRE_RECORD(ValidCountPerAxis, valid_counts, valid_count_axis)
};
}  // namespace right_padding_variants

// Used for the right side of the second generation's LastAxisPad. The tavrin form has a plain
// PadCount in that place, so the two paddings cannot be copied field by field.
struct RightPadding {
  using None = right_padding_variants::None;
  using FixedValidCount = right_padding_variants::FixedValidCount;
  using ValidCountPerAxis = right_padding_variants::ValidCountPerAxis;
  HALCYTE_WIRE_ENUM(RightPadding, None, FixedValidCount, ValidCountPerAxis)
};

namespace fetch_padding_variants {
struct None {
  HALCYTE_WIRE_RECORD(None)
};
// The two sides have different types: the left is an optional count, the right a choice of three
// forms. pad_value is 32 bits wide whatever the element type of the data being padded.
struct LastAxisPad {
  std::uint32_t pad_value = 0;
  AxisTag last_axis{};
  PadCount left_padding{};
  RightPadding right_padding{};
  HALCYTE_WIRE_RECORD(LastAxisPad, pad_value, last_axis, left_padding, right_padding)
};
}  // namespace fetch_padding_variants

struct FetchPadding {
  using None = fetch_padding_variants::None;
  using LastAxisPad = fetch_padding_variants::LastAxisPad;
  HALCYTE_WIRE_ENUM(FetchPadding, None, LastAxisPad)
};

namespace fetch_conversion_variants {
struct None {
  HALCYTE_WIRE_RECORD(None)
};
// Names one element type and no axis; DequantizePerAxis adds the axis. Neither variant carries
// scales or zero points, so this record alone does not give the numbers of a dequantization.
struct DequantizePerTensor {
  ElementType element_type{ElementKind::Float32};
  HALCYTE_WIRE_RECORD(DequantizePerTensor, element_type)
};
struct DequantizePerAxis {
  ElementType element_type{ElementKind::Float32};
  AxisTag axis{};
  HALCYTE_WIRE_RECORD(DequantizePerAxis, element_type, axis)
};
}  // namespace fetch_conversion_variants

struct FetchConversion {
  using None = fetch_conversion_variants::None;
  using DequantizePerTensor = fetch_conversion_variants::DequantizePerTensor;
  using DequantizePerAxis = fetch_conversion_variants::DequantizePerAxis;
  HALCYTE_WIRE_ENUM(FetchConversion, None, DequantizePerTensor, DequantizePerAxis)
};

// The second generation's fetch record. It adds fetch mode, conversion, interleaving and custom
// bases to what tavrin::FetchSequencer holds, and its padding is of a different type under the
// same name.
struct FetchSequencer {
  Sequencer sequencer{};
  // Absent and present-but-empty are different states: the optional's tag says whether a buffer
  // travels, and the buffer's own length may still be zero.
  std::optional<SharedBytes> buffer{};
  FetchMode fetch_mode{};
  FetchPadding padding{};
  FetchConversion conversion{};
  // The flag and the axis below travel independently, so four combinations can be encoded, among
  // them a set flag without an axis. Code that builds the record has to set both consistently.
  bool interleave = false;
  std::optional<AxisTag> interleave_axis{};
  // No bases at all and an empty list of bases are distinct values, so test has_value() before
  // looking at the size.
  std::optional<std::vector<std::uint64_t>> custom_bases{};
  // Not on the wire: set, the fetch stage refuses to run the sequencer.
  // Readers and constructors leave it cleared.
  bool unverified = false;
  HALCYTE_WIRE_RECORD(FetchSequencer, sequencer, buffer, fetch_mode, padding, conversion, interleave, interleave_axis,
                      custom_bases)
};

namespace broadcast_kind_variants {
struct Direct {
  HALCYTE_WIRE_RECORD(Direct)
};
// The broadcast variants hold counts of axes, not sizes or axis tags. A count means something only
// next to the input_shape of the FetchNetwork that holds it, so changing that shape calls for a
// look at the counts too.
struct InnerBroadcast {
  std::uint64_t num_inner_axes = 0;
  HALCYTE_WIRE_RECORD(InnerBroadcast, num_inner_axes)
};
struct OuterBroadcast {
  std::uint64_t num_outer_axes = 0;
  HALCYTE_WIRE_RECORD(OuterBroadcast, num_outer_axes)
};
struct Transpose {
  std::uint64_t num_dim0_axes = 0;
  std::uint64_t num_dim1_axes = 0;
  HALCYTE_WIRE_RECORD(Transpose, num_dim0_axes, num_dim1_axes)
};
// Same three fields as InterTranspose, in the same order. They stay separate types so that the
// variant tells them apart; the field values alone would not.
struct Dim0Broadcast {
  std::uint64_t num_dim0_axes = 0;
  std::uint64_t num_dim1_axes = 0;
  std::uint64_t num_dim0_chunk_axes = 0;
  HALCYTE_WIRE_RECORD(Dim0Broadcast, num_dim0_axes, num_dim1_axes, num_dim0_chunk_axes)
};
struct Dim1Broadcast {
  std::uint64_t num_dim0_axes = 0;
  std::uint64_t num_dim1_axes = 0;
  HALCYTE_WIRE_RECORD(Dim1Broadcast, num_dim0_axes, num_dim1_axes)
};
struct InterTranspose {
  std::uint64_t num_dim0_axes = 0;
  std::uint64_t num_dim1_axes = 0;
  std::uint64_t num_dim0_chunk_axes = 0;
  HALCYTE_WIRE_RECORD(InterTranspose, num_dim0_axes, num_dim1_axes, num_dim0_chunk_axes)
};
// Despite the Dim1 in its name it has a single inner-axis count, where Dim1Broadcast and
// CustomDim1Broadcast have one count for each of dim0 and dim1.
struct TransposedDim1Broadcast {
  std::uint64_t num_inner_axes = 0;
  HALCYTE_WIRE_RECORD(TransposedDim1Broadcast, num_inner_axes)
};
struct CustomDim1Broadcast {
  std::uint64_t num_dim0_axes = 0;
  std::uint64_t num_dim1_axes = 0;
  HALCYTE_WIRE_RECORD(CustomDim1Broadcast, num_dim0_axes, num_dim1_axes)
};
}  // namespace broadcast_kind_variants

// The second generation has nine forms, the tavrin enumeration of the same name four. Transpose
// exists in both with different payloads: two counts here, a single num_inner_axes there.
struct BroadcastKind {
  using Direct = broadcast_kind_variants::Direct;
  using InnerBroadcast = broadcast_kind_variants::InnerBroadcast;
  using OuterBroadcast = broadcast_kind_variants::OuterBroadcast;
  using Transpose = broadcast_kind_variants::Transpose;
  using Dim0Broadcast = broadcast_kind_variants::Dim0Broadcast;
  using Dim1Broadcast = broadcast_kind_variants::Dim1Broadcast;
  using InterTranspose = broadcast_kind_variants::InterTranspose;
  using TransposedDim1Broadcast = broadcast_kind_variants::TransposedDim1Broadcast;
  using CustomDim1Broadcast = broadcast_kind_variants::CustomDim1Broadcast;
  HALCYTE_WIRE_ENUM(BroadcastKind, Direct, InnerBroadcast, OuterBroadcast, Transpose, Dim0Broadcast, Dim1Broadcast,
                    InterTranspose, TransposedDim1Broadcast, CustomDim1Broadcast)
};

// Appears twice in a program that loads a register file: once directly in TensorUnit and once
// inside LoadRegisterFile. These are separate values, so editing one leaves the other as it was.
struct FetchNetwork {
  TensorShape input_shape{};
  ElementType element_type{ElementKind::Float32};
  std::uint64_t words_per_packet = 0;
  BroadcastKind broadcast_kind{};
  std::uint64_t flit_size = 0;
  bool feed_to_dpe = false;
  HALCYTE_WIRE_RECORD(FetchNetwork, input_shape, element_type, words_per_packet, broadcast_kind, flit_size, feed_to_dpe)
};

// Pairs the two fetch records for use as one value. TensorUnit does not go through this type; it
// holds the sequencer and the network as separate fields.
struct FetchUnit {
  FetchSequencer fetch_sequencer{};
  FetchNetwork fetch_network{};
  HALCYTE_WIRE_RECORD(FetchUnit, fetch_sequencer, fetch_network)
};

// One record for both generations: tavrin declares no version of its own, so its LoadRegisterFile
// uses this one. A field added here therefore changes the wire form of both.
struct WriteToRegisterFile {
  // Not derived from the record around it. LoadTensorRegisterFile and VectorRegisterFileUnit hold
  // the same LoadRegisterFile type, so whoever fills it must pick the matching register file here.
  RegisterFileType register_file_type{};
  TensorShape input_shape{};
  ElementType element_type{ElementKind::Float32};
  std::uint64_t data_offset = 0;
  std::uint64_t rf_offset = 0;
  std::uint64_t rf_size = 0;
  // This count and the valid count below are separate fields, and the record does not compare
  // them.
  std::uint64_t write_flits_per_period = 0;
  std::uint64_t write_valid_flits_per_period = 0;
  // Bytes of one flit as the write cuts the data.
  std::uint64_t flit_size = 0;
  HALCYTE_WIRE_RECORD(WriteToRegisterFile, register_file_type, input_shape, element_type, data_offset, rf_offset,
                      rf_size, write_flits_per_period, write_valid_flits_per_period, flit_size)
};

// Combines how the data arrives, where it is written and, optionally, the bytes themselves. It
// serves the tensor register file and the vector register file alike.
struct LoadRegisterFile {
  FetchNetwork fetch_network{};
  WriteToRegisterFile write_to_rf{};
  std::optional<SharedBytes> buffer{};
  HALCYTE_WIRE_RECORD(LoadRegisterFile, fetch_network, write_to_rf, buffer)
};

// Adds the row count and the context to the general load. The tavrin record of this name has
// neither and consists of the load alone.
struct LoadTensorRegisterFile {
  LoadRegisterFile load_register_file{};
  std::uint64_t mac_rows = 0;
  ExecutionContext execution_context{};
  HALCYTE_WIRE_RECORD(LoadTensorRegisterFile, load_register_file, mac_rows, execution_context)
};

// The write without a fetch network or buffer in front of it, in contrast to
// LoadTensorRegisterFile. It is used through OptionWriteToTensorRegisterFile, the last field of
// TensorUnit.
struct WriteToTensorRegisterFile {
  WriteToRegisterFile write_to_register_file{};
  std::uint64_t mac_rows = 0;
  HALCYTE_WIRE_RECORD(WriteToTensorRegisterFile, write_to_register_file, mac_rows)
};

using OptionWriteToTensorRegisterFile = IndexedOption<WriteToTensorRegisterFile>;

// The operation side.

namespace initial_operation_variants {
// Elements of FeedBuffer::operations. That is a vector, so several can be combined and their order
// is kept on the wire; swapping a pad and a slice gives a different record.
struct ZeroPadLeft {
  std::uint64_t amount = 0;
  HALCYTE_WIRE_RECORD(ZeroPadLeft, amount)
};
struct Slice {
  std::uint64_t offset = 0;
  HALCYTE_WIRE_RECORD(Slice, offset)
};
}  // namespace initial_operation_variants

struct InitialOperation {
  using ZeroPadLeft = initial_operation_variants::ZeroPadLeft;
  using Slice = initial_operation_variants::Slice;
  HALCYTE_WIRE_ENUM(InitialOperation, ZeroPadLeft, Slice)
};

// Both generations use this record in their FeedBuffer. frame_sizes is a list while the window
// size and the step are single numbers, so the one window and step stand beside however many frame
// sizes there are.
struct Sliding {
  std::uint64_t window_size = 0;
  std::vector<std::uint64_t> frame_sizes{};
  std::uint64_t step = 0;
  HALCYTE_WIRE_RECORD(Sliding, window_size, frame_sizes, step)
};

// Dimension 0 is a valid payload, which is why absence is expressed by the option around it and
// not by a zero.
struct OptionInitialShiftDimValue {
  std::uint64_t initial_shift_dim = 0;
  HALCYTE_WIRE_RECORD(OptionInitialShiftDimValue, initial_shift_dim)
};

using OptionInitialShiftDim = IndexedOption<OptionInitialShiftDimValue>;

// The first five fields match tavrin::FeedBuffer in type and order; the last three exist in this
// generation alone. A converter from the tavrin form has to choose values for those three.
struct FeedBuffer {
  TensorShape input_shape{};
  ElementType element_type{ElementKind::Float32};
  std::vector<InitialOperation> operations{};
  Sliding sliding{};
  std::vector<std::uint64_t> tilings{};
  std::uint64_t num_channels = 0;
  bool input_transpose = false;
  OptionInitialShiftDim initial_shift_dim{};
  HALCYTE_WIRE_RECORD(FeedBuffer, input_shape, element_type, operations, sliding, tilings, num_channels,
                      input_transpose, initial_shift_dim)
};

HALCYTE_WIRE_UNIT_ENUM(SequencingMode, Mode0, Mode1, Mode2)

struct TensorRegisterFileSequencer {
  // Reuses the common Sequencer, including its custom_fetch_size flag, even though this record
  // describes reads from the register file and not a fetch from memory.
  Sequencer sequencer{};
  // The row count also appears in LoadTensorRegisterFile and DotProductEngine. Each record keeps
  // its own copy and none is computed from another, so a change has to be made in all of those
  // present.
  std::uint64_t mac_rows = 0;
  SequencingMode mode{};
  // Set: an Int4 register file is read as one value per byte.
  bool decode_int4 = false;
  HALCYTE_WIRE_RECORD(TensorRegisterFileSequencer, sequencer, mac_rows, mode, decode_int4)
};

namespace head_contraction_mode_variants {
struct None {
  HALCYTE_WIRE_RECORD(None)
};
// Lists the axes one by one, so they need not be neighbours. The tail form has a single count
// instead, which can describe a run of axes but not a selection.
struct ContractionByAdd {
  std::vector<std::uint64_t> axes{};
  HALCYTE_WIRE_RECORD(ContractionByAdd, axes)
};
// Has no payload, unlike the tail variant of the same name, which has an axis count. Code shared
// between head and tail cannot assume the same members.
struct ContractionByMax {
  HALCYTE_WIRE_RECORD(ContractionByMax)
};
}  // namespace head_contraction_mode_variants

struct HeadContractionMode {
  using None = head_contraction_mode_variants::None;
  using ContractionByAdd = head_contraction_mode_variants::ContractionByAdd;
  using ContractionByMax = head_contraction_mode_variants::ContractionByMax;
  HALCYTE_WIRE_ENUM(HeadContractionMode, None, ContractionByAdd, ContractionByMax)
};

namespace tail_contraction_mode_variants {
struct None {
  HALCYTE_WIRE_RECORD(None)
};
struct ContractionByAdd {
  std::uint64_t num_axes = 0;
  HALCYTE_WIRE_RECORD(ContractionByAdd, num_axes)
};
struct ContractionByMax {
  std::uint64_t num_axes = 0;
  HALCYTE_WIRE_RECORD(ContractionByMax, num_axes)
};
}  // namespace tail_contraction_mode_variants

// A zero num_axes under either contraction is still a different value from None and is encoded as
// a different variant.
struct TailContractionMode {
  using None = tail_contraction_mode_variants::None;
  using ContractionByAdd = tail_contraction_mode_variants::ContractionByAdd;
  using ContractionByMax = tail_contraction_mode_variants::ContractionByMax;
  HALCYTE_WIRE_ENUM(TailContractionMode, None, ContractionByAdd, ContractionByMax)
};

HALCYTE_WIRE_UNIT_ENUM(AccMajorMode, RowMajor, ColMajor)

struct DotProductEngine {
  // The input shape alone is stored. The output shape follows from the contraction modes and is
  // left to the model's printer, one reason this record has a slot in TuTextForms.
  TensorShape input_shape{};
  ElementType input_element_type{ElementKind::Float32};
  ElementType filter_element_type{ElementKind::Float32};
  HeadContractionMode head_contraction_mode{};
  TailContractionMode tail_contraction_mode{};
  std::uint64_t mac_rows = 0;
  AccMajorMode acc_major_mode{};
  HALCYTE_WIRE_RECORD(DotProductEngine, input_shape, input_element_type, filter_element_type, head_contraction_mode,
                      tail_contraction_mode, mac_rows, acc_major_mode)
};

// The three records belong together: TensorUnit has one optional for all of them, so a program has
// either the whole operation side or none of it.
struct OperationUnit {
  FeedBuffer feed_buffer{};
  TensorRegisterFileSequencer tensor_register_file_sequencer{};
  DotProductEngine dot_product_engine{};
  HALCYTE_WIRE_RECORD(OperationUnit, feed_buffer, tensor_register_file_sequencer, dot_product_engine)
};

// Five modes here against two in tavrin, where they are called Add and Max without the Gat prefix.
// Mapping between the generations has to go by meaning, not by name.
HALCYTE_WIRE_UNIT_ENUM(GatContractionMode, GatAdd, GatMax, GatMin, GatMul, GatAddSat)

namespace promotion_info_variants {
struct None {
  HALCYTE_WIRE_RECORD(None)
};
// An empty destination list remains a PartialBroadcast and is not turned into None.
struct PartialBroadcast {
  std::vector<std::uint64_t> destinations{};
  HALCYTE_WIRE_RECORD(PartialBroadcast, destinations)
};
}  // namespace promotion_info_variants

struct PromotionInfo {
  using None = promotion_info_variants::None;
  using PartialBroadcast = promotion_info_variants::PartialBroadcast;
  HALCYTE_WIRE_ENUM(PromotionInfo, None, PartialBroadcast)
};

namespace gat_valid_count_variants {
struct None {
  HALCYTE_WIRE_RECORD(None)
};
// Keeps a shape as tagged axis sizes, the element type also used by
// LocalVectorReduceTree::original_shape, and not as a TensorShape like input_shape.
struct OriginalShape {
  std::vector<AxisTagSize> shape{};
  HALCYTE_WIRE_RECORD(OriginalShape, shape)
};
}  // namespace gat_valid_count_variants

struct GatValidCount {
  using None = gat_valid_count_variants::None;
  using OriginalShape = gat_valid_count_variants::OriginalShape;
  HALCYTE_WIRE_ENUM(GatValidCount, None, OriginalShape)
};

struct GlobalAdderTree {
  TensorShape input_shape{};
  ElementType element_type{ElementKind::Float32};
  GatContractionMode contraction_mode{};
  std::uint64_t num_contraction_axes = 0;
  std::vector<std::uint64_t> promoted_axes{};
  // The two numbers of a tuple have no names here, so writers and readers have to agree on them by
  // position. Swapping them compiles without a warning because both have the same type.
  std::vector<std::tuple<AxisTag, std::uint64_t, std::uint64_t>> output_padding{};
  PromotionInfo promotion_info{};
  GatValidCount valid_count{};
  ExecutionContext context{};
  ContextId context_id{};
  HALCYTE_WIRE_RECORD(GlobalAdderTree, input_shape, element_type, contraction_mode, num_contraction_axes, promoted_axes,
                      output_padding, promotion_info, valid_count, context, context_id)
};

// Used in two ways: VectorRegisterFileIndexer holds a value directly, while VectorEngine wraps it
// in OptionOstravalAlu because it may have none.
HALCYTE_WIRE_UNIT_ENUM(OstravalAlu, Tavrin, LogicAnd, LogicOr, LogicXor, LogicLshift, LogicRshift, FxpAdd, FxpLshift,
                       FxpMul, FxpRshift, FpFma, FpFpu, FpExp, FpMul0, FpMul1, FpDiv, ClipAdd, ClipMin, ClipMax)

HALCYTE_WIRE_UNIT_ENUM(ReadMode, ContiguousRead, BroadcastRead)

struct TileAxisSize {
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  HALCYTE_WIRE_RECORD(TileAxisSize, index, size)
};

// Reuses Sequencer for the access pattern and adds the unit it serves and the tiling.
// tile_axis_size pairs an index with a size, so tiled axes can be listed sparsely, without an
// entry for each axis.
struct VectorRegisterFileIndexer {
  Sequencer sequencer{};
  OstravalAlu indexer_module{};
  ReadMode read_mode{};
  std::vector<TileAxisSize> tile_axis_size{};
  HALCYTE_WIRE_RECORD(VectorRegisterFileIndexer, sequencer, indexer_module, read_mode, tile_axis_size)
};

struct OptionVectorRegisterFileIndexerValue {
  VectorRegisterFileIndexer indexer{};
  HALCYTE_WIRE_RECORD(OptionVectorRegisterFileIndexerValue, indexer)
};

using OptionVectorRegisterFileIndexer = IndexedOption<OptionVectorRegisterFileIndexerValue>;

// Each read entry is itself optional, so a position can stay occupied without an indexer. With
// three entries of which the second is unset, the vector still has length 3 and the third keeps
// index 2; dropping unset entries would shift it to 1.
struct VectorRegisterFileSequencer {
  std::vector<OptionVectorRegisterFileIndexer> read_indexer{};
  OptionVectorRegisterFileIndexer write_indexer{};
  HALCYTE_WIRE_RECORD(VectorRegisterFileSequencer, read_indexer, write_indexer)
};

// Joins the load with the indexers that use the loaded data. The load is not optional here: a
// program with this unit always carries a LoadRegisterFile, at least a default-built one.
struct VectorRegisterFileUnit {
  LoadRegisterFile load_vector_register_file{};
  VectorRegisterFileSequencer vector_register_file_sequencer{};
  HALCYTE_WIRE_RECORD(VectorRegisterFileUnit, load_vector_register_file, vector_register_file_sequencer)
};

// Describes shape and element type, not contents. The bytes, if they travel with the program, are
// in the buffer of LoadRegisterFile.
struct OptionRegisterFileValue {
  TensorShape register_shape{};
  ElementType register_element_type{ElementKind::Float32};
  HALCYTE_WIRE_RECORD(OptionRegisterFileValue, register_shape, register_element_type)
};

using OptionRegisterFile = IndexedOption<OptionRegisterFileValue>;

HALCYTE_WIRE_UNIT_ENUM(VectorEngineOperation, Identity, ContractionByAdd, ContractionBySub, ContractionByMul,
                       ContractionByDiv, TuRequantize, BiasAdd, TuAdd, CacheTest)

struct OptionClipValue {
  std::int8_t clip_min = 0;
  std::int8_t clip_max = 0;
  HALCYTE_WIRE_RECORD(OptionClipValue, clip_min, clip_max)
};

using OptionClip = IndexedOption<OptionClipValue>;

// Holds a list of types, so together with the option around it there are three states: absent,
// present with no types, and present with one or more.
struct OptionElementTypesValue {
  std::vector<ElementType> element_type{};
  HALCYTE_WIRE_RECORD(OptionElementTypesValue, element_type)
};

using OptionElementTypes = IndexedOption<OptionElementTypesValue>;

// The input and output types are required once the parameters are present; the filter types remain
// optional inside them. A reader has to test the outer option first and then the inner one.
struct OptionQuantizationParametersValue {
  ElementType input_element_type{ElementKind::Float32};
  OptionElementTypes filter_element_type{};
  ElementType output_element_type{ElementKind::Float32};
  HALCYTE_WIRE_RECORD(OptionQuantizationParametersValue, input_element_type, filter_element_type, output_element_type)
};

using OptionQuantizationParameters = IndexedOption<OptionQuantizationParametersValue>;

struct OptionOstravalAluValue {
  OstravalAlu ostraval_alu{};
  HALCYTE_WIRE_RECORD(OptionOstravalAluValue, ostraval_alu)
};

using OptionOstravalAlu = IndexedOption<OptionOstravalAluValue>;

// The register file, clip, quantization parameters and ALU are independent options beside the
// operation. The type does not enforce which of them a given operation needs, so that rule belongs
// to the code that builds or runs the record.
struct VectorEngine {
  TensorShape input_shape{};
  ElementType element_type{ElementKind::Float32};
  OptionRegisterFile register_file{};
  VectorEngineOperation operation{};
  OptionClip clip{};
  OptionQuantizationParameters quantization_parameters{};
  OptionOstravalAlu ostraval_alu{};
  std::uint64_t group_size = 0;
  ExecutionContext context{};
  ContextId context_id{};
  HALCYTE_WIRE_RECORD(VectorEngine, input_shape, element_type, register_file, operation, clip, quantization_parameters,
                      ostraval_alu, group_size, context, context_id)
};

HALCYTE_WIRE_UNIT_ENUM(LvContractionMode, LvAdd, LvAddSat, LvMax, LvMin)

struct LocalVectorReduceTree {
  // The shape the stage receives, while original_shape below is kept as tagged axis sizes. The two
  // have different types and cannot be compared directly.
  TensorShape input_shape{};
  std::vector<AxisTagSize> original_shape{};
  ElementType element_type{ElementKind::Float32};
  LvContractionMode contraction_mode{};
  ExecutionContext context{};
  ContextId context_id{};
  HALCYTE_WIRE_RECORD(LocalVectorReduceTree, input_shape, original_shape, element_type, contraction_mode, context,
                      context_id)
};

// The write-back side.

struct CastCompaction {
  // The output element type is stored but the input's is not: the record alone does not tell what
  // is being cast, and that has to come from the stage before it.
  TensorShape input_shape{};
  ElementType output_element_type{ElementKind::Float32};
  std::uint64_t compaction_count = 0;
  ContextId context_id{};
  HALCYTE_WIRE_RECORD(CastCompaction, input_shape, output_element_type, compaction_count, context_id)
};

namespace transpose_option_variants {
// Means a transpose stage that is present but does not swap. An empty transpose_engine in
// TensorUnit is another value with another encoding, so code looking for "no transpose" has to
// consider both.
struct TransposeNone {
  HALCYTE_WIRE_RECORD(TransposeNone)
};
struct SwapLastAxes {
  std::uint64_t num_target_axes = 0;
  HALCYTE_WIRE_RECORD(SwapLastAxes, num_target_axes)
};
struct SwapFragmentedLastAxes {
  std::uint64_t num_target_axes = 0;
  std::uint64_t num_fragment_outer_axes = 0;
  HALCYTE_WIRE_RECORD(SwapFragmentedLastAxes, num_target_axes, num_fragment_outer_axes)
};
}  // namespace transpose_option_variants

struct TransposeOption {
  using TransposeNone = transpose_option_variants::TransposeNone;
  using SwapLastAxes = transpose_option_variants::SwapLastAxes;
  using SwapFragmentedLastAxes = transpose_option_variants::SwapFragmentedLastAxes;
  HALCYTE_WIRE_ENUM(TransposeOption, TransposeNone, SwapLastAxes, SwapFragmentedLastAxes)
};

// Both shapes are stored here, so a change to the option or the input shape does not update
// output_shape; the code making the change has to do so.
struct TransposeEngine {
  TransposeOption option{};
  TensorShape input_shape{};
  TensorShape output_shape{};
  ElementType element_type{ElementKind::Float32};
  ExecutionContext context{};
  ContextId context_id{};
  HALCYTE_WIRE_RECORD(TransposeEngine, option, input_shape, output_shape, element_type, context, context_id)
};

HALCYTE_WIRE_UNIT_ENUM(CommitConversion, NoCommitConversion, CommitF32ToBf16, CommitF32ToBf16Relu)

struct PaddingInfo {
  std::uint64_t left = 0;
  std::uint64_t right = 0;
  HALCYTE_WIRE_RECORD(PaddingInfo, left, right)
};

namespace axis_info_variants {
// Carries the tag, size and origin of an axis. The tavrin Leaf is empty, so converting from that
// form has to find this data elsewhere.
struct Leaf {
  AxisTagSize axis_tag_size{};
  std::uint64_t origin = 0;
  HALCYTE_WIRE_RECORD(Leaf, axis_tag_size, origin)
};
// outer and inner are plain numbers, not nested AxisInfo values. That keeps axis_info_map a flat
// list and the type free of recursion, which a by-value variant could not contain.
struct Merged {
  std::uint64_t outer = 0;
  std::uint64_t inner = 0;
  AxisTagSize axis_tag_size{};
  HALCYTE_WIRE_RECORD(Merged, outer, inner, axis_tag_size)
};
}  // namespace axis_info_variants

struct AxisInfo {
  using Leaf = axis_info_variants::Leaf;
  using Merged = axis_info_variants::Merged;
  HALCYTE_WIRE_ENUM(AxisInfo, Leaf, Merged)
};

// The write-back record and the one stage on this side that is not optional in TensorUnit. Its
// debug text is written by hand in the source file, so a field added here has to be added there as
// well.
struct CommitUnit {
  TensorShape input_shape{};
  ElementType input_element_type{ElementKind::Float32};
  CommitConversion conversion{};
  // Next to the conversion and num_in_slice_axes this is one of the fields without a counterpart
  // in tavrin::CommitUnit.
  std::uint64_t valid_count = 0;
  std::uint64_t num_in_slice_axes = 0;
  // This vector and the two below are separate lists with their own lengths; the record does not
  // require them to agree.
  std::vector<std::uint64_t> axis_order{};
  std::vector<PaddingInfo> padding_info_map{};
  std::vector<AxisInfo> axis_info_map{};
  std::uint64_t output_tail_shape_alignment = 0;
  ExecutionContext execution_context{};
  SliceBitmap slice_bitmap{};
  HALCYTE_WIRE_RECORD(CommitUnit, input_shape, input_element_type, conversion, valid_count, num_in_slice_axes,
                      axis_order, padding_info_map, axis_info_map, output_tail_shape_alignment, execution_context,
                      slice_bitmap)

  // Bfloat16 under a conversion, else the input type unchanged.
  ElementType output_element_type() const {
    // Any conversion gives Bfloat16, with or without Relu: Float32 under CommitF32ToBf16Relu
    // becomes Bfloat16, and Float32 under NoCommitConversion stays Float32. A new CommitConversion
    // value with another target type would need its own case, or it would be reported as Bfloat16.
    return conversion == CommitConversion::NoCommitConversion ? input_element_type : ElementType(ElementKind::Bfloat16);
  }
};

// Prints the written element type after the input's and leaves out the slice
// map.
std::string wire_debug_text(const CommitUnit& unit);

// The program.

struct TensorUnit {
  // Fetch sequencer, fetch network and commit unit are plain members, so each program has them;
  // the eight stages between are optional and can be left out one by one. Test an optional before
  // reading it, since dereferencing an empty one is undefined.
  FetchSequencer fetch_sequencer{};
  FetchNetwork fetch_network{};
  std::optional<LoadTensorRegisterFile> load_tensor_register_file{};
  std::optional<OperationUnit> operation_unit{};
  std::optional<GlobalAdderTree> global_adder_tree{};
  std::optional<VectorRegisterFileUnit> vector_register_file_unit{};
  std::optional<VectorEngine> vector_engine{};
  std::optional<LocalVectorReduceTree> local_vector_reduce_tree{};
  std::optional<CastCompaction> cast_compaction{};
  std::optional<TransposeEngine> transpose_engine{};
  CommitUnit commit_unit{};
  // Stored, not computed from the commit unit, so it has to be set again when a change to a stage
  // alters the result shape.
  TensorShape output_shape{};
  // The place of global_adder_tree before vector_engine in the record is fixed, whatever this flag
  // holds.
  bool gat_after_ve = false;
  ExecutionContext context{};
  ContextId context_id{};
  // Uses the two-variant form and not std::optional like the stages above, so it is tested and
  // encoded differently from them.
  OptionWriteToTensorRegisterFile write_to_tensor_register_file{};
  HALCYTE_WIRE_RECORD(TensorUnit, fetch_sequencer, fetch_network, load_tensor_register_file, operation_unit,
                      global_adder_tree, vector_register_file_unit, vector_engine, local_vector_reduce_tree,
                      cast_compaction, transpose_engine, commit_unit, output_shape, gat_after_ve, context, context_id,
                      write_to_tensor_register_file)
};

HALCYTE_WIRE_DECLARE(TensorUnit)

namespace tavrin {

namespace fetch_padding_variants {
// From here the names of the first generation hide the outer ones. Order matters: a tavrin type
// used before its own declaration would silently resolve to the second-generation type of that
// name and compile with the wrong layout.
struct None {
  HALCYTE_WIRE_RECORD(None)
};
// Has no pad value, and both sides are plain optional counts.
struct LastAxisPad {
  AxisTag last_axis{};
  PadCount left_padding{};
  PadCount right_padding{};
  HALCYTE_WIRE_RECORD(LastAxisPad, last_axis, left_padding, right_padding)
};
}  // namespace fetch_padding_variants

struct FetchPadding {
  using None = fetch_padding_variants::None;
  using LastAxisPad = fetch_padding_variants::LastAxisPad;
  HALCYTE_WIRE_ENUM(FetchPadding, None, LastAxisPad)
};

// FetchPadding here is the tavrin type declared just above, whereas Sequencer is the common outer
// one.
struct FetchSequencer {
  Sequencer sequencer{};
  std::optional<SharedBytes> buffer{};
  FetchPadding padding{};
  HALCYTE_WIRE_RECORD(FetchSequencer, sequencer, buffer, padding)
};

namespace broadcast_kind_variants {
struct Direct {
  HALCYTE_WIRE_RECORD(Direct)
};
struct InnerBroadcast {
  std::uint64_t num_inner_axes = 0;
  HALCYTE_WIRE_RECORD(InnerBroadcast, num_inner_axes)
};
struct OuterBroadcast {
  std::uint64_t num_outer_axes = 0;
  HALCYTE_WIRE_RECORD(OuterBroadcast, num_outer_axes)
};
// A single count, where the second generation's Transpose has one for dim0 and one for dim1.
struct Transpose {
  std::uint64_t num_inner_axes = 0;
  HALCYTE_WIRE_RECORD(Transpose, num_inner_axes)
};
}  // namespace broadcast_kind_variants

struct BroadcastKind {
  using Direct = broadcast_kind_variants::Direct;
  using InnerBroadcast = broadcast_kind_variants::InnerBroadcast;
  using OuterBroadcast = broadcast_kind_variants::OuterBroadcast;
  using Transpose = broadcast_kind_variants::Transpose;
  HALCYTE_WIRE_ENUM(BroadcastKind, Direct, InnerBroadcast, OuterBroadcast, Transpose)
};

// Field for field like the outer FetchNetwork except for the type of broadcast_kind. That is
// enough to make them unrelated types, each with its own printer slot.
struct FetchNetwork {
  TensorShape input_shape{};
  ElementType element_type{ElementKind::Float32};
  std::uint64_t words_per_packet = 0;
  BroadcastKind broadcast_kind{};
  std::uint64_t flit_size = 0;
  bool feed_to_dpe = false;
  HALCYTE_WIRE_RECORD(FetchNetwork, input_shape, element_type, words_per_packet, broadcast_kind, flit_size, feed_to_dpe)
};

struct FetchUnit {
  FetchSequencer fetch_sequencer{};
  FetchNetwork fetch_network{};
  HALCYTE_WIRE_RECORD(FetchUnit, fetch_sequencer, fetch_network)
};

// Mixes generations on purpose of layout: fetch_network is the tavrin record, write_to_rf the
// common one. The three fields match the outer LoadRegisterFile in name and order.
struct LoadRegisterFile {
  FetchNetwork fetch_network{};
  WriteToRegisterFile write_to_rf{};
  std::optional<SharedBytes> buffer{};
  HALCYTE_WIRE_RECORD(LoadRegisterFile, fetch_network, write_to_rf, buffer)
};

// Same content as LoadVectorRegisterFile; the separate types keep a tensor load from being passed
// where a vector load is expected. The printer table has no slot for either.
struct LoadTensorRegisterFile {
  LoadRegisterFile load_register_file{};
  HALCYTE_WIRE_RECORD(LoadTensorRegisterFile, load_register_file)
};

struct LoadVectorRegisterFile {
  LoadRegisterFile load_register_file{};
  HALCYTE_WIRE_RECORD(LoadVectorRegisterFile, load_register_file)
};

// Elements of operations and the sliding record are the shared outer types, so a change to
// InitialOperation or Sliding reaches this form too.
struct FeedBuffer {
  TensorShape input_shape{};
  ElementType element_type{ElementKind::Float32};
  std::vector<InitialOperation> operations{};
  Sliding sliding{};
  std::vector<std::uint64_t> tilings{};
  HALCYTE_WIRE_RECORD(FeedBuffer, input_shape, element_type, operations, sliding, tilings)
};

// Lacks the sequencing mode and the Int4 decoding flag of the outer record.
struct TensorRegisterFileSequencer {
  Sequencer sequencer{};
  std::uint64_t mac_rows = 0;
  HALCYTE_WIRE_RECORD(TensorRegisterFileSequencer, sequencer, mac_rows)
};

namespace head_contraction_mode_variants {
struct None {
  HALCYTE_WIRE_RECORD(None)
};
// Named Add where the outer enumeration says ContractionByAdd; the payload, a list of axes, is the
// same.
struct Add {
  std::vector<std::uint64_t> axes{};
  HALCYTE_WIRE_RECORD(Add, axes)
};
struct Max {
  HALCYTE_WIRE_RECORD(Max)
};
}  // namespace head_contraction_mode_variants

struct HeadContractionMode {
  using None = head_contraction_mode_variants::None;
  using Add = head_contraction_mode_variants::Add;
  using Max = head_contraction_mode_variants::Max;
  HALCYTE_WIRE_ENUM(HeadContractionMode, None, Add, Max)
};

namespace tail_contraction_mode_variants {
struct None {
  HALCYTE_WIRE_RECORD(None)
};
struct Add {
  std::uint64_t num_axes = 0;
  HALCYTE_WIRE_RECORD(Add, num_axes)
};
struct Max {
  std::uint64_t num_axes = 0;
  HALCYTE_WIRE_RECORD(Max, num_axes)
};
}  // namespace tail_contraction_mode_variants

struct TailContractionMode {
  using None = tail_contraction_mode_variants::None;
  using Add = tail_contraction_mode_variants::Add;
  using Max = tail_contraction_mode_variants::Max;
  HALCYTE_WIRE_ENUM(TailContractionMode, None, Add, Max)
};

// Holds everything the outer record does except acc_major_mode, but its contraction modes are the
// tavrin enumerations, so they need converting variant by variant.
struct DotProductEngine {
  TensorShape input_shape{};
  ElementType input_element_type{ElementKind::Float32};
  ElementType filter_element_type{ElementKind::Float32};
  HeadContractionMode head_contraction_mode{};
  TailContractionMode tail_contraction_mode{};
  std::uint64_t mac_rows = 0;
  HALCYTE_WIRE_RECORD(DotProductEngine, input_shape, input_element_type, filter_element_type, head_contraction_mode,
                      tail_contraction_mode, mac_rows)
};

struct OperationUnit {
  FeedBuffer feed_buffer{};
  TensorRegisterFileSequencer tensor_register_file_sequencer{};
  DotProductEngine dot_product_engine{};
  HALCYTE_WIRE_RECORD(OperationUnit, feed_buffer, tensor_register_file_sequencer, dot_product_engine)
};

HALCYTE_WIRE_UNIT_ENUM(GatContractionMode, Add, Max)

struct GlobalAdderTree {
  TensorShape input_shape{};
  ElementType element_type{ElementKind::Float32};
  GatContractionMode contraction_mode{};
  std::uint64_t num_contraction_axes = 0;
  std::vector<std::uint64_t> promoted_axes{};
  HALCYTE_WIRE_RECORD(GlobalAdderTree, input_shape, element_type, contraction_mode, num_contraction_axes, promoted_axes)
};

// Whether to transpose is a bool here, not a TransposeOption, so the record cannot say which kind
// of swap is meant.
struct TransposeEngine {
  bool enabled = false;
  TensorShape input_shape{};
  TensorShape output_shape{};
  ElementType element_type{ElementKind::Float32};
  HALCYTE_WIRE_RECORD(TransposeEngine, enabled, input_shape, output_shape, element_type)
};

namespace axis_info_variants {
// Empty, so an axis that was not merged carries no tag or size of its own in this form.
struct Leaf {
  HALCYTE_WIRE_RECORD(Leaf)
};
struct Merged {
  std::uint64_t outer = 0;
  std::uint64_t inner = 0;
  HALCYTE_WIRE_RECORD(Merged, outer, inner)
};
}  // namespace axis_info_variants

struct AxisInfo {
  using Leaf = axis_info_variants::Leaf;
  using Merged = axis_info_variants::Merged;
  HALCYTE_WIRE_ENUM(AxisInfo, Leaf, Merged)
};

// The order differs from the outer CommitUnit: the tail alignment comes before the axis lists here
// and after them there. There is one element type and no conversion, so output and input type are
// not distinguished.
struct CommitUnit {
  TensorShape input_shape{};
  ElementType element_type{ElementKind::Float32};
  std::uint64_t output_tail_shape_alignment = 0;
  std::vector<std::uint64_t> axis_order{};
  std::vector<PaddingInfo> padding_info_map{};
  std::vector<AxisInfo> axis_info_map{};
  HALCYTE_WIRE_RECORD(CommitUnit, input_shape, element_type, output_tail_shape_alignment, axis_order, padding_info_map,
                      axis_info_map)
};

}  // namespace tavrin

// ---- Text forms with computed values.
//
// Several records print values that only the tensor-unit model computes
// (output shapes, output element types, a sequencer's target shape) and leave
// out fields that do not print. npu_ir sits below that model, so the model
// installs its printers here; until then, and for a slot left empty, a record
// prints its structural form.

template <typename T>
using TuTextForm = std::string (*)(const T&);

// To give another record a computed form, add a slot here, a wire_debug_text declaration below and
// its definition through computed_text. Slots are plain function pointers, so a printer cannot
// carry captured state; what it shows has to come from the record or from globals.
struct TuTextForms {
  TuTextForm<Sequencer> sequencer = nullptr;
  TuTextForm<FetchSequencer> fetch_sequencer = nullptr;
  TuTextForm<FetchNetwork> fetch_network = nullptr;
  TuTextForm<WriteToRegisterFile> write_to_register_file = nullptr;
  TuTextForm<LoadTensorRegisterFile> load_tensor_register_file = nullptr;
  TuTextForm<TensorRegisterFileSequencer> tensor_register_file_sequencer = nullptr;
  TuTextForm<FeedBuffer> feed_buffer = nullptr;
  TuTextForm<DotProductEngine> dot_product_engine = nullptr;
  TuTextForm<CastCompaction> cast_compaction = nullptr;
  TuTextForm<tavrin::FetchSequencer> tavrin_fetch_sequencer = nullptr;
  TuTextForm<tavrin::TensorRegisterFileSequencer> tavrin_tensor_register_file_sequencer = nullptr;
  TuTextForm<tavrin::FetchNetwork> tavrin_fetch_network = nullptr;
  TuTextForm<tavrin::FeedBuffer> tavrin_feed_buffer = nullptr;
  TuTextForm<tavrin::DotProductEngine> tavrin_dot_product_engine = nullptr;
};

// Makes `forms` the printers of every thread from now on; `forms` must live
// as long as the process prints (a static table), nullptr goes back to the
// structural forms. A printer must not throw: what it cannot compute it
// prints in the value's place.
void install_tu_text_forms(const TuTextForms* forms) noexcept;
// Returns nullptr while the structural forms are in use. An install replaces the whole table and
// does not merge slots, so this is the way to keep the previous table and put it back later.
const TuTextForms* installed_tu_text_forms() noexcept;

// Declared here so that callers see these overloads with the records. Each one reads the table
// again when called, so a later install changes the text of the next call, not of strings already
// returned.
std::string wire_debug_text(const Sequencer& v);
std::string wire_debug_text(const FetchSequencer& v);
std::string wire_debug_text(const FetchNetwork& v);
std::string wire_debug_text(const WriteToRegisterFile& v);
std::string wire_debug_text(const LoadTensorRegisterFile& v);
std::string wire_debug_text(const TensorRegisterFileSequencer& v);
std::string wire_debug_text(const FeedBuffer& v);
std::string wire_debug_text(const DotProductEngine& v);
std::string wire_debug_text(const CastCompaction& v);
namespace tavrin {
// These stay in the namespace of their argument types, where argument-dependent lookup finds them
// from an unqualified call anywhere.
std::string wire_debug_text(const FetchSequencer& v);
std::string wire_debug_text(const TensorRegisterFileSequencer& v);
std::string wire_debug_text(const FetchNetwork& v);
std::string wire_debug_text(const FeedBuffer& v);
std::string wire_debug_text(const DotProductEngine& v);
}  // namespace tavrin

}  // namespace halcyte
