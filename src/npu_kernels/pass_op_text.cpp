// Display forms of pass-op keys, operands and programs, and the pass table.
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "npu_ir_common/text_table_borders.hpp"
#include "npu_isa/isa.hpp"
#include "npu_kernels/error.hpp"
#include "npu_kernels/pass_op.hpp"

namespace halcyte {

namespace {

std::string input_id(InputId id) { return fmt::format("InputId {}", id.inner); }

// Takes the spelling from Wire<T>, so enum names in the table follow the wire traits and need no
// second list here.
template <typename T>
std::string name_of(const T& v) {
  return Wire<T>::debug(v);
}

}  // namespace

// Picks one overload of Text per key alternative, and the overload set has to cover each
// alternative for visit to compile. An interleave of inputs 1 and 2 with chunk_size 8 gives
// "Interleave(InputId 1, InputId 2, chunk_size=8)".
std::string display(const RhsId& key) {
  struct Text {
    std::string operator()(const RhsId::Input& k) const {
      return input_id(k.inner) + " base " + Wire<RhsAllocType>::debug(k.base);
    }
    std::string operator()(const RhsId::Pass& k) const { return fmt::format("PassId {} Out", k.inner.inner); }
    std::string operator()(const RhsId::VAcc& k) const {
      return fmt::format("PassId {} VAcc[R{}]", k.inner.inner, k.row_id.inner);
    }
    std::string operator()(const RhsId::ConstVector& k) const { return fmt::format("ConstVectorId {}", k.inner.inner); }
    std::string operator()(const RhsId::Interleaved& k) const {
      return fmt::format("Interleave({}, {}, chunk_size={})", input_id(k.lhs), input_id(k.rhs), k.chunk_size);
    }
  };
  return key.value.visit(Text{});
}

// Tests for Const and Cached first and then treats what remains as a Load, dereferencing get_if
// without a null test. A further alternative of RhsValue needs its own branch above that
// dereference.
std::string display(const RhsValue& operand) {
  if (const auto* c = operand.get_if<RhsValue::Const>()) return display(c->v);
  if (operand.is<RhsValue::Cached>()) return "Cached";
  const auto& load = *operand.get_if<RhsValue::Load>();
  std::string out = display(load.id) + " ";
  // Fewer than 2 tiles means no repetition, so nothing is printed for it. For tiles 4, chunk_size
  // 2 and stride 1 the text is "tile(4x, 2, stride=1)".
  const auto tile_text = [](const PassTile& t) {
    if (t.tiles < 2) return std::string();
    return fmt::format("tile({}x, {}, stride={})", t.tiles, t.chunk_size, t.stride);
  };
  out += tile_text(load.tile);
  for (const auto& t : load.rest_tiles) out += ", " + tile_text(t);
  return out;
}

// Renders each declaration first, since fmt::join needs a range that outlives the format call. The
// alternate form puts one declaration on each line, the other one keeps them on a single line.
std::string display_branch_decls(std::span<const BranchDecl> decls, bool alternate) {
  std::vector<std::string> items;
  items.reserve(decls.size());
  for (const auto& d : decls) items.push_back(display(d));
  return fmt::format("{}", fmt::join(items, alternate ? "\n" : ", "));
}

// The short form is the wire debug text alone. The alternate form puts a header of branches, input
// types and shapes above pass_table, so an NpuKernelError thrown for a malformed node also leaves
// through here.
std::string display(const PassOps& program, bool alternate) {
  if (!alternate) return wire_debug_text(program);
  std::vector<std::string> types;
  for (const auto t : program.input_types) types.push_back(name_of(t));
  std::vector<std::string> shapes;
  for (const auto& s : program.input_shapes) shapes.push_back(debug(s));
  return fmt::format("branches: {}\ninput_types: {}\ninput_shapes:\n{}\noutput_initial_zero: {}\n",
                     display_branch_decls(program.branches, alternate), fmt::join(types, ", "), fmt::join(shapes, "\n"),
                     program.output_initial_zero) +
         pass_table(program);
}

namespace {

// Gives one character per declared branch when the validity is a list of ids: ids 0 and 2 with 4
// declarations become "X_X_". Groups and bitmaps are printed by value and ignore the declaration
// count.
std::string validity_cell(const ValidIds& validity, std::size_t declarations) {
  if (const auto* b = validity.get_if<ValidIds::ValidBranch>()) {
    std::string cell(declarations, '_');
    // The bounds test keeps an id beyond the declarations from writing past the end of the cell;
    // such an id leaves no mark in the table.
    for (const BranchId id : b->ids)
      if (id.inner < declarations) cell[id.inner] = 'X';
    return cell;
  }
  if (const auto* g = validity.get_if<ValidIds::ValidGroup>()) return fmt::format("Group{}", g->id.inner);
  // Reached only when the other two alternatives are ruled out, which is why the pointer is used
  // unchecked. A bitmap of 5 prints as "Bitmap 0b101".
  return fmt::format("Bitmap {:#b}", validity.get_if<ValidIds::ValidBitmap>()->bitmap);
}

// Returns a reference into the branch, so the result must not outlive it. Binary and Ternary rows
// go through here because their text has no form without an operand.
const RhsValue& table_operand(const Branch& branch) {
  if (!branch.operand) throw NpuKernelError("a branch without operand has no table row");
  return *branch.operand;
}

// Reorders the candidates by index: position {1, 0} with count 2 prints the second candidate
// before the first. Entries of position past count are ignored, while a short position or an index
// outside the candidates throws.
std::string pick_operands(std::span<const std::string> candidates, std::span<const std::uint64_t> position,
                          std::size_t count) {
  if (position.size() < count)
    throw NpuKernelError(fmt::format("position [{}] has fewer than {} entries", fmt::join(position, ", "), count));
  // Views suffice because they point into the caller's candidate strings, which live until the
  // joined text has been built.
  std::vector<std::string_view> picked;
  for (std::size_t i = 0; i < count; ++i) {
    if (position[i] >= candidates.size())
      throw NpuKernelError(fmt::format("position entry {} names no operand", position[i]));
    picked.push_back(candidates[position[i]]);
  }
  return fmt::format("{}", fmt::join(picked, ", "));
}

// (operation cell, branch cell) rows of one node.
std::vector<std::pair<std::string, std::string>> node_rows(const PassNode& node, std::size_t declarations) {
  // Branch cell for operations whose row does not depend on node.branches: 3 declarations give
  // "XXX".
  const std::string all(declarations, 'X');
  std::vector<std::pair<std::string, std::string>> rows;
  // Adds one row per branch, pairing the operation text with that branch's validity. A node with
  // no branches therefore yields no rows on the Ternary, Binary and Unary paths.
  const auto per_branch = [&](auto&& text) {
    for (const auto& branch : node.branches)
      rows.emplace_back(text(branch), validity_cell(branch_validity(branch), declarations));
  };
  if (const auto* t = node.pass_op.get_if<PassOp::Ternary>()) {
    per_branch([&](const Branch& b) {
      // The pointer is null both for a missing operand2 and for an i32 one, so the single test
      // below rejects the two cases alike.
      const auto* c = b.operand2 ? b.operand2->get_if<PoValue::PoF32>() : nullptr;
      if (c == nullptr) throw NpuKernelError("a Ternary operand2 is not f32");
      // The array order is the meaning of position: 0 selects "$0", 1 the operand and 2 operand2.
      // Changing the order would swap the printed arguments without any error.
      const std::string candidates[] = {"$0", display(table_operand(b)), display_f32(c->v) + "f"};
      return "FmaF(" + pick_operands(candidates, t->position, 3) + ")";
    });
  } else if (const auto* bin = node.pass_op.get_if<PassOp::Binary>()) {
    per_branch([&](const Branch& b) {
      const std::string candidates[] = {"$0", display(table_operand(b))};
      return name_of(bin->op) + "(" + pick_operands(candidates, bin->position, 2) + ")";
    });
  } else if (const auto* u = node.pass_op.get_if<PassOp::Unary>()) {
    // A missing operand is legal for a Unary and reads as "$0", whereas table_operand throws for
    // the operations with two or three arguments.
    per_branch([&](const Branch& b) {
      return name_of(u->op) + "(" + (b.operand ? display(*b.operand) : std::string("$0")) + ")";
    });
  } else if (const auto* wc = node.pass_op.get_if<PassOp::WriteCache>()) {
    rows.emplace_back("WriteCache(" + Wire<RhsAllocType>::debug(wc->cache_alloc_type) + ")", all);
  } else if (const auto* f2 = node.pass_op.get_if<PassOp::FxpToFp>()) {
    rows.emplace_back(fmt::format("FxpToFp(int_width={})", f2->int_width), all);
  } else if (const auto* f3 = node.pass_op.get_if<PassOp::FpToFxp>()) {
    rows.emplace_back(fmt::format("FpToFxp(int_width={})", f3->int_width), all);
  } else if (const auto* filter = node.pass_op.get_if<PassOp::Filter>()) {
    // The single row takes its validity from the first branch, so the list must be checked before
    // front(), which is undefined on an empty vector.
    if (node.branches.empty()) throw NpuKernelError("a Filter node without branches has no table row");
    rows.emplace_back(fmt::format("Filter(reduce={})", filter->reduce),
                      validity_cell(branch_validity(node.branches.front()), declarations));
  } else if (node.pass_op.is<PassOp::WriteVrf>()) {
    rows.emplace_back("WriteVrf()", all);
  } else if (const auto* split = node.pass_op.get_if<PassOp::Split>()) {
    rows.emplace_back("Split(" + name_of(split->mode) + ")", all);
  } else if (const auto* concat = node.pass_op.get_if<PassOp::Concat>()) {
    rows.emplace_back("Concat(" + name_of(concat->mode) + ")", all);
  } else if (const auto* local = node.pass_op.get_if<PassOp::LocalReduce>()) {
    std::vector<std::string> ops;
    for (const auto op : local->ops) ops.push_back(name_of(op));
    rows.emplace_back(
        fmt::format("[{}](reduction={}/{},store={},store_mode={})", fmt::join(ops, ", "), local->reduction_outer_stride,
                    local->reduction_inner_stride, local->store, name_of(local->store_mode)),
        all);
  } else {
    // Last alternative, dereferenced without a test. A new PassOp kind needs its own branch before
    // this else, or the null pointer would be read here.
    const auto& global = *node.pass_op.get_if<PassOp::GlobalReduce>();
    rows.emplace_back(fmt::format("{}(reduction_ratio={},broadcast={})", name_of(global.op), global.reduction_ratio,
                                  global.broadcast),
                      all);
  }
  return rows;
}

}  // namespace

// Emits a heading row per pass, then the rows of its nodes in program order. The branch count is
// taken once from the program so that the validity cells share one width.
std::string pass_table(const PassOps& program) {
  TextTable table;
  const std::size_t declarations = program.branches.size();
  for (std::size_t i = 0; i < program.passes.size(); ++i) {
    const Pass& pass = program.passes[i];
    table.add_row(
        {TableCell{fmt::format("Pass {}", i)},
         TableCell{pass.custom_input ? display(*pass.custom_input) : std::string(), CellAlign::Center, true, 2}});
    for (const auto& node : pass.nodes) {
      std::string alu;
      // Without an alu_id the cell stays empty. An index that maps to VE_ALU_NO_STAGE is still
      // printed, with the raw id, so a bad id shows up in the table instead of stopping the dump.
      if (node.alu_id) {
        const VeAlu kind = alu_op_from_index(node.alu_id->inner);
        alu = kind == VE_ALU_NO_STAGE ? "unknown alu(" + Wire<AluId>::debug(*node.alu_id) + ")"
                                      : std::string(ve_alu_name(kind));
      }
      for (auto& [operation, branch] : node_rows(node, declarations)) {
        // Exchanging with an empty string shows the ALU name on the node's first row only; a plain
        // move would leave the string in an unspecified state for the following rows.
        table.add_row({TableCell{std::exchange(alu, std::string())}, TableCell{std::move(operation)},
                       TableCell{std::move(branch)}});
      }
    }
  }
  return render(table, DOUBLE_BORDERS);
}

}  // namespace halcyte
