// Running a pass-op program: the state built from the inputs, the passes in
// order, every node through the dispatch and the layout rules, and the
// values a later pass reads.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "npu_kernels/error.hpp"
#include "npu_kernels/pass_op.hpp"
#include "npu_kernels/pass_op_detail.hpp"
#include "tu_model/ostraval/valid_count.hpp"

namespace halcyte {

using namespace pass_op_detail;

// Runs one node on the state and reports where its result goes. The visitor has no catch-all, so a
// new PassOp alternative needs its own overload here. The shape is left to calculate_pass.
PassEnd evaluate_pass_ops(PassOpsState& state, const PassNode& node) {
  struct Dispatch {
    PassOpsState& state;
    const PassNode& node;
    PassEnd operator()(const PassOp::Ternary& op) const {
      ternary_node(state, node, op);
      return PassEnd::sram();
    }
    PassEnd operator()(const PassOp::Binary& op) const {
      binary_node(state, node, op);
      return PassEnd::sram();
    }
    PassEnd operator()(const PassOp::Unary& op) const {
      unary_node(state, node, op);
      return PassEnd::sram();
    }
    PassEnd operator()(const PassOp::WriteCache&) const {
      write_cache_node(state);
      return PassEnd::sram();
    }
    PassEnd operator()(const PassOp::FxpToFp& op) const {
      fxp_to_fp_node(state, op.int_width);
      return PassEnd::sram();
    }
    PassEnd operator()(const PassOp::FpToFxp& op) const {
      fp_to_fxp_node(state, op.int_width);
      return PassEnd::sram();
    }
    PassEnd operator()(const PassOp::Filter&) const { return filter_node(state, node); }
    // The lanes stay as they are; the Vrf end is the whole effect, and it obliges the node to be
    // the last of its pass.
    PassEnd operator()(const PassOp::WriteVrf&) const { return PassEnd::vrf(); }
    PassEnd operator()(const PassOp::Split&) const { return split_node(state, node); }
    PassEnd operator()(const PassOp::Concat&) const { return concat_node(state, node); }
    PassEnd operator()(const PassOp::LocalReduce&) const { return local_reduce_node(state, node); }
    PassEnd operator()(const PassOp::GlobalReduce&) const { return global_reduce_node(state, node); }
  };
  return node.pass_op.value.visit(Dispatch{state, node});
}

// Runs the nodes of one pass and, when some pass reads the result, stores it under the current
// pass index. calculate_passes may call this twice for one pass; the second store then replaces
// the first.
void calculate_pass(PassOpsState& state, const Pass& pass, bool reads_accumulator) {
  std::optional<PassEnd> last_end;
  // With an accumulator read node 0 is skipped, because accumulator_input has already built the
  // lanes and the shape.
  for (std::size_t k = reads_accumulator ? 1 : 0; k < pass.nodes.size(); ++k) {
    const PassNode& node = pass.nodes[k];
    const PassEnd end = evaluate_pass_ops(state, node);
    // Must follow the node, whose code still reads the shape of its input.
    state.shape = node_output_shape(node, state.shape);
    // Only an Sram result can be handed on to another node; a Vrf or VAcc end has to close the
    // pass.
    if (end.kind != PassEnd::Kind::Sram && k + 1 != pass.nodes.size())
      throw NpuKernelError(fmt::format("pass_end({}) == PassEnd::Sram || is_last_node({})", debug(end), "false"));
    last_end = end;
  }
  // local_reduce_node stores its rows by itself, so accumulator_input can find them even when this
  // returns early.
  if (!state.readers.contains(state.pass_index)) return;
  std::vector<PoEval> values;
  values.reserve(state.env.size());
  for (const auto& lane : state.env) values.push_back(lane.value);
  // Also covers a pass in which no node ran: its input is stored as its output.
  if (!last_end || last_end->kind != PassEnd::Kind::VAcc) {
    state.store_value(RhsId{RhsId::Pass{PassId{state.pass_index}}}, PassValue{std::move(values), state.shape});
    return;
  }
  BufferShape row_shape = state.shape;
  remove_acc_row(row_shape, "accumulator rows");
  const std::uint64_t rows = nonzero(last_end->num_rows, "num_rows");
  // Eight values in 2 rows give rows 0 and 1 of 4 values each. A length of 0 is refused below
  // because the loop steps by it.
  const std::uint64_t length = values.size() / rows;
  if (length == 0) throw NpuKernelError(fmt::format("{} lanes do not fill {} accumulator rows", values.size(), rows));
  std::uint64_t row = 0;
  for (std::size_t start = 0; start < values.size(); start += length, ++row) {
    const std::size_t end = std::min<std::size_t>(start + length, values.size());
    state.store_value(RhsId{RhsId::VAcc{PassId{state.pass_index}, RowId{row}}},
                      PassValue{{values.begin() + static_cast<std::ptrdiff_t>(start),
                                 values.begin() + static_cast<std::ptrdiff_t>(end)},
                                row_shape});
  }
}

namespace {

// Branch id 0 is only a start; branch_ids_by_position runs next and may replace it.
std::vector<PassLane> lanes_of(std::span<const PoEval> values) {
  std::vector<PassLane> lanes;
  lanes.reserve(values.size());
  for (const auto& v : values) lanes.push_back({0, v});
  return lanes;
}

// Alternates chunks of the two inputs: chunk_size 2 gives lhs 0 and 1, rhs 0 and 1, lhs 2 and 3,
// rhs 2 and 3. When one side runs out, the rest of the longer one follows in order.
void interleaved_input(PassOpsState& state, const RhsId::Interleaved& key) {
  const auto find = [&](InputId id, std::string_view side) -> const PassValue& {
    const PassValue* v = state.find_value(RhsId{RhsId::Input{id, RhsAllocType{RhsAllocType::Auto{}}}});
    if (v == nullptr) throw NpuKernelError(fmt::format("{} (InputId {}) not found", side, id.inner));
    return *v;
  };
  const PassValue& lhs = find(key.lhs, "lhs");
  const PassValue& rhs = find(key.rhs, "rhs");
  const std::uint64_t chunk = nonzero(key.chunk_size, "chunk_size");
  std::vector<PassLane> env;
  env.reserve(lhs.po_evals.size() + rhs.po_evals.size());
  for (std::size_t start = 0; start < std::max(lhs.po_evals.size(), rhs.po_evals.size()); start += chunk) {
    for (const auto* side : {&lhs.po_evals, &rhs.po_evals}) {
      for (std::size_t i = start; i < std::min<std::size_t>(start + chunk, side->size()); ++i)
        env.push_back({0, (*side)[i]});
    }
  }
  state.env = std::move(env);
  state.shape = lhs.shape;
  // The pair of chunks becomes a last in-slice axis of 2. accumulator_input puts its axis first
  // instead, as whole slices alternate there.
  state.shape.in_slice_shape.axes_mut().push_back(AxisTagSize{AxisTag{}, 2});
}

// Reads the rows of the highest pass index that stored any, at most two, in stored order. If
// passes 1 and 3 both stored rows, only those of pass 3 count.
void accumulator_input(PassOpsState& state, const VAccInputInfo& info) {
  std::optional<std::uint64_t> newest;
  for (const auto& [key, value] : state.values)
    if (const auto* v = key.get_if<RhsId::VAcc>()) newest = std::max(newest.value_or(0), v->inner.inner);
  if (!newest) throw NpuKernelError("an accumulator read without a stored accumulator row");
  std::vector<const PassValue*> rows;
  for (const auto& [key, value] : state.values) {
    const auto* v = key.get_if<RhsId::VAcc>();
    if (v != nullptr && v->inner.inner == *newest && rows.size() < 2) rows.push_back(&value);
  }
  std::vector<std::vector<PoEval>> used;
  for (const PassValue* row : rows) {
    // A copy, so that the broadcast below does not change the stored row.
    used.push_back(row->po_evals);
    if (!info.broadcast_read) continue;
    const std::uint64_t block = nonzero(info.inner_limit, "inner_limit");
    auto& values = used.back();
    // Spreads the first value of each block over the rest: an inner_limit of 4 turns a, b, c, d
    // into a, a, a, a. An incomplete last block is left alone.
    for (std::size_t start = 0; start + block <= values.size(); start += block)
      std::fill(values.begin() + static_cast<std::ptrdiff_t>(start + 1),
                values.begin() + static_cast<std::ptrdiff_t>(start + block), values[start]);
  }
  state.shape = rows.front()->shape;
  if (used.size() == 1) {
    state.env = lanes_of(used.front());
    return;
  }
  // Two rows alternate slice by slice. With a slice volume of 4, lanes 0 to 3 come from the first
  // row and 4 to 7 from the second, and the shape gains a leading axis of 2 to match.
  const std::uint64_t slice = nonzero(rows.front()->shape.slice_volume(), "accumulator row slice volume");
  std::vector<PoEval> merged;
  for (std::size_t start = 0; start < std::max(used[0].size(), used[1].size()); start += slice)
    for (const auto& values : used)
      for (std::size_t i = start; i < std::min<std::size_t>(start + slice, values.size()); ++i)
        merged.push_back(values[i]);
  state.env = lanes_of(merged);
  state.shape.in_slice_shape.axes_mut().insert(0, AxisTagSize{AxisTag{}, 2});
}

// An accumulator read takes precedence over custom_input. With neither, the lanes, their branch
// ids and the shape carry over from the previous pass.
void pass_input(PassOpsState& state, const Pass& pass) {
  if (pass.vacc_input_info) {
    accumulator_input(state, *pass.vacc_input_info);
  } else if (pass.custom_input) {
    // An interleaved key describes a view to be built from two inputs, so it is not looked up in
    // `values` itself.
    if (const auto* interleaved = pass.custom_input->get_if<RhsId::Interleaved>()) {
      interleaved_input(state, *interleaved);
    } else {
      const PassValue* v = state.find_value(*pass.custom_input);
      if (v == nullptr) throw NpuKernelError(fmt::format("custom input({}) not found", display(*pass.custom_input)));
      state.env = lanes_of(v->po_evals);
      state.shape = v->shape;
    }
  }
}

// Every product the shape library takes of `shape` (the aligned tail
// included) fits 64 bits; overflow is an error of the program.
void check_declared_volume(const BufferShape& shape) {
  std::uint64_t volume = 1;
  for (const TaggedShape* part : shape.parts())
    for (const AxisTagSize& axis : *part) volume = mul_or_error(volume, axis.size);
  // An alignment of 0 counts as 1, which lets a plain shape be checked without one.
  mul_or_error(volume, std::max<std::uint64_t>(shape.tail_shape_alignment, 1));
}

void branch_ids_by_position(PassOpsState& state, const Pass& pass) {
  if (const auto* count = pass.branch_by_position.get_if<BranchByPosition::WithCount>()) {
    std::uint64_t g = count->group_size;
    if (pass.vacc_input_info) {
      if (pass.nodes.empty()) throw NpuKernelError("a pass reading the accumulator without nodes");
      const auto* split = pass.nodes.front().pass_op.get_if<PassOp::Split>();
      // Halving takes 8 to 4, and 1 to 0, which the check below reports.
      if (split != nullptr && split->mode == SplitConcatMode::Bypass) g /= 2;
    }
    // Comes before the check, so a group size of 0 is no error when there are no lanes to number.
    if (state.env.empty()) return;
    nonzero(g, "branch group_size");
    // Ids alternate in runs of g. With g = 4, lanes 0 to 3 get 0, lanes 4 to 7 get 1, and lane 8
    // starts again at 0.
    for (std::size_t k = 0; k < state.env.size(); ++k) state.env[k].branch_id = k % (2 * g) >= g ? 1 : 0;
  } else if (const auto* valid = pass.branch_by_position.get_if<BranchByPosition::WithValid>()) {
    // Both shapes come from the program: their sizes are checked before the
    // shape library multiplies them, and the map (one flag per position of
    // the layout) is built only when it matches the lanes.
    check_declared_volume(valid->input_shape);
    check_declared_volume(BufferShape{valid->original_shape, {}, {}, 0});
    ValidCountWalk walk = valid_count_axes(generate_valid_counts(valid->input_shape, valid->original_shape));
    if (walk.allocated_volume != state.env.size())
      throw NpuKernelError(
          fmt::format("valid_map.len() ({}) != self.env.len() ({})", walk.allocated_volume, state.env.size()));
    const std::vector<bool> map = valid_count_bitmap(std::move(walk));
    for (std::size_t k = 0; k < map.size(); ++k) state.env[k].branch_id = map[k] ? 1 : 0;
  }
}

bool any_uncalculated(const std::vector<PassLane>& env) {
  return std::any_of(env.begin(), env.end(), [](const PassLane& l) { return !is_calculated(l.value); });
}

}  // namespace

// Each pass fetches its input, numbers the branches, checks the length and then runs. Numbering
// has to follow fetching, because freshly fetched lanes all start with id 0.
void calculate_passes(PassOpsState& state, std::span<const Pass> passes) {
  for (std::size_t i = 0; i < passes.size(); ++i) {
    const Pass& pass = passes[i];
    pass_input(state, pass);
    branch_ids_by_position(state, pass);
    const std::uint64_t volume = state.shape.storage_volume();
    if (state.env.size() != volume)
      throw NpuKernelError(fmt::format("invalid input length({} != {})", state.env.size(), volume));
    // Taken once the input and branch ids are settled, since the nodes change lanes and shape in
    // place and a second run must start from the same point.
    const std::vector<PassLane> env = state.env;
    const BufferShape shape = state.shape;
    // A cache does not outlive its pass. A Cached operand read ahead of WriteCache must find none,
    // not the values of the previous pass.
    state.cache.reset();
    // Set before the run, because results and accumulator rows are stored under this index.
    state.pass_index = i;
    calculate_pass(state, pass, pass.vacc_input_info.has_value());
    // Placeholders left at the end come from a Cached operand read before any WriteCache. The
    // second run starts from the snapshot but with the cache the first one wrote, so the cache
    // must not be reset in between.
    if (!any_uncalculated(state.env)) continue;
    state.env = env;
    state.shape = shape;
    calculate_pass(state, pass, pass.vacc_input_info.has_value());
    // The first run's cache did not supply a value either, and a third run is not tried.
    if (any_uncalculated(state.env)) throw NpuKernelError("calculation failed to complete with calculated cache");
  }
}

namespace {

// Which passes have their output read later, by the pass that stores it.
std::map<std::uint64_t, std::set<std::uint64_t>> program_readers(const PassOps& program) {
  // A list searched by key equality, like `values`, so one key collects its readers in a single
  // set.
  std::vector<std::pair<RhsId, std::set<std::uint64_t>>> keys;
  const auto record = [&](const RhsId& key, std::uint64_t reader) {
    for (auto& [k, set] : keys) {
      if (k == key) {
        set.insert(reader);
        return;
      }
    }
    keys.push_back({key, {reader}});
  };
  for (std::size_t p = 0; p < program.passes.size(); ++p) {
    const Pass& pass = program.passes[p];
    for (const auto& node : pass.nodes)
      for (const auto& branch : node.branches)
        if (branch.operand)
          if (const auto* load = branch.operand->get_if<RhsValue::Load>()) record(load->id, p);
    if (pass.custom_input) record(*pass.custom_input, p);
  }
  std::map<std::uint64_t, std::set<std::uint64_t>> readers;
  // Accumulator rows of one pass have separate keys, and the last one's set stays. calculate_pass
  // asks only whether the pass is present, not who reads it.
  for (auto& [key, set] : keys) {
    if (const auto* pass = key.get_if<RhsId::Pass>()) readers[pass->inner.inner] = set;
    if (const auto* vacc = key.get_if<RhsId::VAcc>()) readers[vacc->inner.inner] = set;
  }
  return readers;
}

// branch_of, with what a program can get wrong reported: an ordering
// comparison against a boundary of the other kind, reached because no
// earlier declaration held, and ids that do not fit in 32 bits.
std::optional<std::uint32_t> main_input_branch(std::span<const BranchDecl> decls, const PoValue& value) {
  const bool is_float = value.is<PoValue::PoF32>();
  // Looks for the first declaration whose boundary is of the other kind than the value. If there
  // is none, branch_of can take the whole list.
  for (std::size_t k = 0; k < decls.size(); ++k) {
    const InputCmp& cmp = decls[k].cmp;
    if (cmp.is<InputCmp::NotEqual>() || cmp.is<InputCmp::True>()) continue;
    const PoValue& boundary = cmp.value.visit([](const auto& c) -> const PoValue& {
      if constexpr (requires { c.boundary; }) {
        return c.boundary;
      } else {
        // Static because the visitor returns a reference, which would dangle with a local.
        static const PoValue NONE{};
        return NONE;
      }
    });
    if (boundary.is<PoValue::PoF32>() == is_float) continue;
    // Tries only the declarations ahead of the mismatch. If one of them holds, the mismatched
    // comparison is not reached and is no error.
    if (const auto id = branch_of(decls.first(k), value)) return id;
    // With the mismatch in the very first declaration nothing earlier can hold, and a NaN then
    // gets id 0 instead of the error.
    if (k == 0 && is_float && std::isnan(value.get_if<PoValue::PoF32>()->v)) return 0;
    throw NpuKernelError(fmt::format("branch boundary {} is not {}", display(boundary), is_float ? "f32" : "i32"));
  }
  return branch_of(decls, value);
}

}  // namespace

// Fills the state, runs the passes and returns the lanes left at the end. The readers have to be
// known before a pass decides whether to store, and the branch declarations before the main input
// becomes lanes.
std::vector<PoValue> run_pass_ops(PassOpsState& state, const PassOps& program,
                                  std::span<const std::vector<PoValue>> inputs,
                                  std::span<const BufferShape> input_shapes) {
  state.readers = program_readers(program);
  state.branch_decls = program.branches;
  for (const auto& decl : program.branches) id32(decl.id.inner, "branch id");
  if (inputs.empty()) throw NpuKernelError("at least one input required");
  if (inputs.size() != input_shapes.size())
    throw NpuKernelError(fmt::format("{} inputs with {} input shapes", inputs.size(), input_shapes.size()));
  if (program.input_alloc_types.empty()) throw NpuKernelError("at least one input_alloc_type required");
  if (program.input_alloc_types.size() != 1 && program.input_alloc_types.size() != inputs.size())
    throw NpuKernelError(
        fmt::format("{} inputs with {} input_alloc_types", inputs.size(), program.input_alloc_types.size()));

  const auto to_evals = [](const std::vector<PoValue>& values) {
    std::vector<PoEval> evals;
    evals.reserve(values.size());
    for (const auto& v : values) evals.push_back(po_eval(v));
    return evals;
  };
  // Input 0 is stored in full as well as turned into lanes, so a later load can read it whole.
  state.store_value(RhsId{RhsId::Input{InputId{0}, program.input_alloc_types.front()}},
                    PassValue{to_evals(inputs.front()), input_shapes.front()});
  state.env.clear();
  for (const auto& v : inputs.front()) {
    // A value that no declaration accepts gets no lane, so env can be shorter than the stored
    // input. calculate_passes compares the lane count with the shape before running each pass.
    if (const auto id = main_input_branch(state.branch_decls, v)) state.env.push_back({*id, po_eval(v)});
  }
  state.shape = input_shapes.front();
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    // A single allocation type belongs to input 0 alone; the others are then stored under Auto,
    // the type interleaved_input asks for.
    const RhsAllocType base =
        program.input_alloc_types.size() == 1 ? RhsAllocType{RhsAllocType::Auto{}} : program.input_alloc_types[i];
    state.store_value(RhsId{RhsId::Input{InputId{i}, base}}, PassValue{to_evals(inputs[i]), input_shapes[i]});
  }
  for (std::size_t k = 0; k < program.const_vectors.size(); ++k) {
    const auto& vector = program.const_vectors[k];
    PassValue value{{}, state.shape};
    if (!vector.empty()) {
      value.po_evals.reserve(state.env.size());
      // Repeats the vector to one value per starting lane: 3 elements over 8 lanes give 0, 1, 2,
      // 0, 1, 2, 0, 1. An empty vector is stored without values, which also avoids a modulo by
      // zero.
      for (std::size_t i = 0; i < state.env.size(); ++i) value.po_evals.push_back(po_eval(vector[i % vector.size()]));
    }
    state.store_value(RhsId{RhsId::ConstVector{ConstVectorId{k}}}, std::move(value));
  }
  calculate_passes(state, program.passes);

  std::vector<PoValue> out;
  out.reserve(state.env.size());
  for (const auto& lane : state.env) {
    if (const auto* i = std::get_if<PoValue::PoI32>(&lane.value)) {
      out.push_back(PoValue{*i});
    } else if (const auto* f = std::get_if<PoValue::PoF32>(&lane.value)) {
      out.push_back(PoValue{*f});
    } else {
      throw NpuKernelError("cannot unwrap uncalculated value");
    }
  }
  return out;
}

}  // namespace halcyte
