// Filter lowering and unlowering: a fixed chain of splits, permutations and
// reshapes between a labeled N, C, H, W filter and the stored rows of the
// fetch network. Each step runs on an ElementGrid; the tensor takes the
// result at the end (an error leaves the tensor as it was).

#include <algorithm>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tensor_lowering_grid.hpp"
#include "npu_utils/align.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;
using lowering::div;
using lowering::exact_div;
using lowering::labeled;
using lowering::np2;
using lowering::required;
using lowering::reshape_to;

// Replaces the listed labels by their pieces; other axes stay.
ElementGrid::SplitRule pieces_for(std::initializer_list<std::pair<AxisLabel, AxisPieces>> rules) {
  // The braced list's backing array dies at the end of the caller's statement, while the returned
  // rule can live on, as it does in pack_lowered_filter; the closure therefore owns a copy.
  std::vector<std::pair<AxisLabel, AxisPieces>> table(rules);
  return [table](const AxisSizeEntry& e) -> AxisPieces {
    for (const auto& [label, pieces] : table)
      if (label == e.label) return pieces;
    return {e};
  };
}

// The size of `label` with the shape lookup's error when absent.
std::uint64_t size_of(const ElementGrid& g, AxisLabel label) { return labeled(g.map()).axis_size(label); }

// Derived values of a target filter shared by both directions.
struct FilterValues {
  // Group counts are rounded up to powers of two: 3 groups give gp = 4, and a count of 0 or 1
  // gives 1. b_al and in_al are batch and inner channel sizes after padding, equal to the plain
  // sizes unless the matching flag is set.
  std::uint64_t mac, gp, gjp, gfp, b_al, in_al, fnw;

  explicit FilterValues(const LoweredFilterShape& t) {
    const Config& config = global_config();
    mac = config.mac_width;
    gp = np2(t.original_groups);
    gjp = np2(t.original_groups_join);
    gfp = np2(t.original_groups_fork);
    b_al = t.batch_last ? align_up(t.reg_slice_out_slice_batch, mac) : t.reg_slice_out_slice_batch;
    const std::uint64_t in = t.dpe_slice_channel_inner;
    in_al = t.dp_channel_last ? align_up(in, std::min(np2(in), mac)) : in;
    fnw = config.aligned_fetch_network_width().first;
  }
};

// Carves the group axes Go and G out of the filter. G comes from C when join is the larger count,
// otherwise from N. With N = 12, groups = 3 and fork = 2, N becomes Go = 3, G = 2, N = 2, and Go
// is then padded to gp = 4. A count that doesn't divide its axis panics in exact_div.
void split_filter_groups(ElementGrid& g, std::uint64_t groups, std::uint64_t gp, std::uint64_t join, std::uint64_t fork,
                         std::uint64_t gmax) {
  const std::uint64_t n = size_of(g, L::N);
  const std::uint64_t per_group = exact_div(n, groups);
  const std::uint64_t c = size_of(g, L::C);
  const std::uint64_t c_per_join = exact_div(c, join);
  const std::uint64_t n_per_fork = exact_div(per_group, fork);
  if (fork < join)
    g.split(pieces_for({{L::N, {{L::Go, groups}, {L::N, per_group}}}, {L::C, {{L::G, join}, {L::C, c_per_join}}}}),
            true);
  else
    g.split(pieces_for({{L::N, {{L::Go, groups}, {L::G, fork}, {L::N, n_per_fork}}}}), true);
  // Padded groups are whole extra entries after the real ones, which lets merge_filter_groups_grid
  // drop them with keep_front.
  g.split(pieces_for({{L::G, {{L::G, gmax}}}, {L::Go, {{L::Go, gp}}}}), true);
}

// The stored rows: broadcast copies dropped, each (Go, Co, No) block
// flattened, padded to whole rows and dealt over Ho.
void pack_lowered_filter(ElementGrid& g, const LoweredFilterShape& t, const FilterValues& v) {
  const std::uint64_t t_ho = required(t.axis_size_map, L::Ho);
  const std::uint64_t t_co = required(t.axis_size_map, L::Co);
  const std::uint64_t t_no = required(t.axis_size_map, L::No);
  const std::uint64_t d = std::max<std::uint64_t>(t.reg_slice_out_slice_diag_broadcasted, 1);
  const std::uint64_t k = t.dpe_slice_volume();
  // a is one full turn over Ho, l the used cells of a block, l_al those cells rounded up to whole
  // turns. With t_ho = 4, fnw = 32 and l = 200, a is 128, l_al is 256 and Wo becomes 2.
  const std::uint64_t a = mul_or_panic(t_ho, v.fnw);
  const std::uint64_t l = mul_or_panic(mul_or_panic(v.b_al / d, t.reg_slice_out_slices), k);
  const std::uint64_t l_al = align_up(l, a);
  if (t.hw_broadcasted) {
    const std::vector<AxisSizeEntry> first{{L::H, 1}, {L::W, 1}};
    g.keep_front(first);
  }
  // Of a diagonal broadcast one block is stored, with Ho as scratch label for the position on the
  // diagonal. For C = 4, N = 8, d = 4: cd = 1 and nd_ = 2, N splits into N = 2 and Ho = 4, and
  // entry 0 of Ho and C is kept, leaving N = 2, C = 1.
  if (d > 1) {
    const AxisSizeMap dpe = t.storage_axis_size_map();
    const std::uint64_t cd = exact_div(required(dpe, L::C), d);
    const std::uint64_t nd_ = exact_div(required(dpe, L::N), d);
    if (cd != 1 && nd_ != 1) throw TensorError(fmt::format("c:{} or n:{} should be 1", cd, nd_));
    const AxisLabel split = cd == 1 ? L::N : L::C;
    const AxisLabel other = cd == 1 ? L::C : L::N;
    const std::uint64_t kept = cd == 1 ? nd_ : cd;
    ElementGrid::SplitRule rule = pieces_for({{split, {{split, kept}, {L::Ho, d}}}});
    g.reshape(regroup_by_rule(g.map(), rule).map);
    const std::vector<AxisSizeEntry> first{{L::Ho, 1}, {other, 1}};
    g.keep_front(first);
    AxisSizeMap reduced = dpe;
    reduced.get_mut(L::C) = cd;
    reduced.get_mut(L::N) = nd_;
    if (t.hw_broadcasted) {
      reduced.get_mut(L::H) = 1;
      reduced.get_mut(L::W) = 1;
    }
    g.reshape(reduced);
  }
  reshape_to(g, {{L::Go, v.gp}, {L::Co, t_co}, {L::No, t_no}, {L::W, l}});
  const std::vector<std::uint64_t> extents{v.gp, t_co, t_no, l_al};
  g.fit(extents, true);
  // With Ho between Wo and W, consecutive rows go to consecutive Ho entries. For fnw = 32 and t_ho
  // = 4, cell 150 of a block lands at Wo = 1, Ho = 0, W = 22.
  reshape_to(g, {{L::Go, v.gp}, {L::Co, t_co}, {L::No, t_no}, {L::Wo, l_al / a}, {L::Ho, t_ho}, {L::W, v.fnw}});
  g.permute_to(AxisMap{L::Ho, L::Go, L::Co, L::No, L::Wo, L::W});
}

// Runs the forward chain: dilate W, split off groups, partition by layout, merge G into Co or No,
// then order the axes as in the storage map and pack. In between, Co, No and Wo hold working sizes
// that can differ from the target's entries of the same name; the batch-last branch, for example,
// gives No the size t_co.
void lower_filter_grid(ElementGrid& g, const LoweredFilterShape& t) {
  const std::uint64_t t_co = required(t.axis_size_map, L::Co);
  const std::uint64_t t_no = required(t.axis_size_map, L::No);
  const FilterValues v(t);
  const std::uint64_t gmax = std::max(v.gjp, v.gfp);
  const std::uint64_t rsos = t.reg_slice_out_slices;
  const std::uint64_t rows = mul_or_panic(mul_or_panic(t.reg_slices, rsos), v.b_al);
  const std::uint64_t ch = mul_or_panic(t.dpe_slice_channel_outer, v.in_al);
  const std::uint64_t h = t.dpe_slice_height, w = t.dpe_slice_width;
  const bool channel_partitioned = t.filter_layout == FilterLayout::ChannelPartitioned;
  // The share of the fork groups that goes to Wo when there are more of them than rsos. With gfp =
  // 8, rsos = 4 and t_no = 4, fw is 2, and no below is 4 / (8 / 2) = 1.
  const std::uint64_t fw = channel_partitioned ? std::min(t_no, div(v.gfp + rsos - 1, rsos)) : 1;

  g.dilate(L::W, t.width_dilation);
  split_filter_groups(g, t.original_groups, v.gp, t.original_groups_join, t.original_groups_fork, gmax);

  if (channel_partitioned) {
    const std::uint64_t no = exact_div(rsos, div(v.gfp, fw));
    g.split(
        pieces_for(
            {{L::W, {{L::W, w}}},
             {L::H, {{L::H, h}}},
             {L::C, {{L::Co, exact_div(t_co, v.gjp)}, {L::C, t.dpe_slice_channel_outer * t.dpe_slice_channel_inner}}},
             {L::N, {{L::No, no}, {L::Wo, div(t_no, fw)}, {L::N, v.b_al}}}}),
        true);
    g.split(pieces_for({{L::C, {{L::C, ch}}}}), true);
  } else if (t.batch_last) {
    // Separate steps, so that padding is added inside a block and not across blocks. Wo is the
    // inner piece in the second one, so batch entries alternate over it: with t_no = 4, entry 6 of
    // a block goes to N = 1, Wo = 2.
    g.split(pieces_for({{L::N, {{L::No, t_co}, {L::N, t.dpe_slice_original_batch}}}}), true);
    g.split(pieces_for({{L::N, {{L::N, v.b_al}, {L::Wo, t_no}}}}), true);
    g.split(pieces_for({{L::W, {{L::W, w}}},
                        {L::H, {{L::H, h}}},
                        {L::C, {{L::C, ch}}},
                        {L::N, {{L::Co, div(v.b_al, v.mac)}, {L::N, v.mac}}}}),
            true);
  } else {
    g.split(
        pieces_for({{L::C, {{L::Co, exact_div(t.dpe_slice_channel_outer, v.gjp)}, {L::C, t.dpe_slice_channel_inner}}}}),
        true);
    const std::uint64_t per_fork = exact_div(t_co, v.gfp);
    // A short batch keeps its length here and is padded by the next split; a longer one is cut.
    const std::vector<AxisSizeEntry> batch{{L::N, std::min(size_of(g, L::N), mul_or_panic(per_fork, rows))}};
    g.keep_front(batch);
    g.split(pieces_for({{L::W, {{L::W, w}}},
                        {L::H, {{L::H, h}}},
                        {L::C, {{L::C, v.in_al}}},
                        {L::N, {{L::No, per_fork}, {L::N, rows}}}}),
            true);
    g.split(pieces_for({{L::N, {{L::N, v.b_al}, {L::Wo, t_no}}}}), true);
  }

  // G is a single axis of size max(gjp, gfp), which can stand for a join or a fork but not both.
  if (v.gjp != 1 && v.gfp != 1)
    throw TensorError(fmt::format("group_join_partitions({}) == 1 || group_fork_partitions({}) == 1", v.gjp, v.gfp));
  // A reshape merges neighbours, so the two orders put G directly before the axis it is folded
  // into: Co for a join, No for a fork.
  if (v.gjp > v.gfp) {
    g.permute_to(AxisMap{L::Go, L::No, L::Wo, L::N, L::G, L::Co, L::C, L::H, L::W});
    const std::uint64_t co = mul_or_panic(g.size(L::G), g.size(L::Co));
    reshape_to(g, {{L::Go, g.size(L::Go)},
                   {L::No, g.size(L::No)},
                   {L::Wo, g.size(L::Wo)},
                   {L::N, g.size(L::N)},
                   {L::Co, co},
                   {L::C, g.size(L::C)},
                   {L::H, g.size(L::H)},
                   {L::W, g.size(L::W)}});
  } else {
    g.permute_to(AxisMap{L::Go, L::G, L::No, L::Wo, L::N, L::Co, L::C, L::H, L::W});
    // With G = 8, fw = 2, No = 1 and Wo = 2 the merged sizes are No = 4 and Wo = 4; fork group 5
    // at old Wo = 1 ends at No = 2, Wo = 3.
    const std::uint64_t no = mul_or_panic(div(g.size(L::G), fw), g.size(L::No));
    const std::uint64_t wo = mul_or_panic(fw, g.size(L::Wo));
    reshape_to(g, {{L::Go, g.size(L::Go)},
                   {L::No, no},
                   {L::Wo, wo},
                   {L::N, g.size(L::N)},
                   {L::Co, g.size(L::Co)},
                   {L::C, g.size(L::C)},
                   {L::H, g.size(L::H)},
                   {L::W, g.size(L::W)}});
  }

  const AxisSizeMap dpe = t.storage_axis_size_map();
  g.permute_to(dpe.labels());
  g.reshape(dpe);
  pack_lowered_filter(g, t, v);
  lowering::check_map(g.map(), t.axis_size_map);
}

// Go and G folded into N and C: Go cut to `groups`, G to max(join, fork).
void merge_filter_groups_grid(ElementGrid& g, std::uint64_t groups, std::uint64_t join, std::uint64_t fork) {
  // The returned indices are dropped; the calls are there for the lookup error when Go or G is
  // missing.
  labeled(g.map()).axis_index(L::Go);
  labeled(g.map()).axis_index(L::G);
  const std::vector<AxisSizeEntry> kept{{L::Go, groups}, {L::G, std::max(join, fork)}};
  g.keep_front(kept);
  if (join > fork)
    g.permute_to(AxisMap{L::Go, L::N, L::G, L::C, L::H, L::W});
  else
    g.permute_to(AxisMap{L::Go, L::G, L::N, L::C, L::H, L::W});
  // The volumes agree only when the smaller of join and fork is 1, because G holds just the
  // larger. With groups = 2, join = 4, fork = 1, N = 8 and C = 16 the result is N = 16, C = 64.
  const std::uint64_t n = size_of(g, L::N), c = size_of(g, L::C), h = size_of(g, L::H), w = size_of(g, L::W);
  reshape_to(
      g, {{L::N, mul_or_panic(mul_or_panic(fork, groups), n)}, {L::C, mul_or_panic(join, c)}, {L::H, h}, {L::W, w}});
}

// Of every `dilation` cells of W only the first stays; W ends at `width`.
void undilate_width_grid(ElementGrid& g, std::uint64_t width, std::uint64_t dilation) {
  if (dilation == 1) return;
  const AxisMap order = g.map().labels();
  // W has to be innermost for the regrouping. The order names four axes, so groups must be merged
  // beforehand.
  g.permute_to(AxisMap{L::N, L::H, L::C, L::W});
  AxisSizeMap kept = g.map();
  const std::uint64_t span = mul_or_panic(width, dilation);
  // With width = 3 and dilation = 2, a run of 6 cells becomes Wo = 3, W = 2, and cells 0, 2 and 4
  // stay. W must hold exactly width * dilation cells, or the reshape to kept can't match in
  // volume.
  reshape_to(g, {{L::H, div(kept.volume(), span)}, {L::Wo, width}, {L::W, dilation}});
  const std::vector<AxisSizeEntry> first{{L::W, 1}};
  g.keep_front(first);
  kept.get_mut(L::W) = width;
  g.reshape(kept);
  g.permute_to(order);
}

// Inverts lower_filter_grid in five phases. group_partitions selects the power-of-two group
// counts, which keep padded groups in the result, instead of the original ones, which drop them.
// Padding has to be cut at the level where it was added, before a merge buries it between real
// cells.
void unlower_filter_grid(ElementGrid& g, const LoweredFilterShape& t, const LabeledShape& target, bool group_partitions,
                         const ElementType& type) {
  const FilterValues v(t);
  const std::uint64_t groups = group_partitions ? v.gp : t.original_groups;
  const std::uint64_t join = group_partitions ? v.gjp : t.original_groups_join;
  const std::uint64_t fork = group_partitions ? v.gfp : t.original_groups_fork;
  const std::uint64_t diag = t.reg_slice_out_slice_diag_broadcasted;
  const std::uint64_t bd = v.b_al / std::max<std::uint64_t>(diag, 1);
  const std::uint64_t valid = mul_or_panic(mul_or_panic(t.dpe_slice_volume(), t.reg_slice_out_slices), bd);
  const AxisSizeMap d0 = t.storage_axis_size_map();
  const bool channel_partitioned = t.filter_layout == FilterLayout::ChannelPartitioned;
  const std::uint64_t fork_wo =
      channel_partitioned ? std::min(t.reg_slices, div(v.gfp + t.reg_slice_out_slices - 1, t.reg_slice_out_slices)) : 1;

  // Phase 1: the valid part of every packed row, in DPE order.
  g.permute_to(AxisMap{L::Go, L::Co, L::No, L::Wo, L::Ho, L::W});
  reshape_to(g, {{L::Go, v.gp},
                 {L::Co, g.size(L::Co)},
                 {L::No, g.size(L::No)},
                 {L::W, mul_or_panic(mul_or_panic(g.size(L::Wo), g.size(L::Ho)), v.fnw)}});
  const std::vector<AxisSizeEntry> row{{L::W, valid}};
  g.keep_front(row);
  AxisSizeMap d = d0;
  if (t.hw_broadcasted) {
    d.get_mut(L::H) = 1;
    d.get_mut(L::W) = 1;
  }
  if (diag > 1) {
    d.get_mut(L::C) = required(d, L::C) / diag;
    d.get_mut(L::N) = required(d, L::N) / diag;
  }
  g.reshape(d);

  // Phase 2: the broadcast forms written out again.
  if (t.hw_broadcasted) {
    g.repeat(L::H, required(d0, L::H));
    g.repeat(L::W, required(d0, L::W));
    d.get_mut(L::H) = required(d0, L::H);
    d.get_mut(L::W) = required(d0, L::W);
  }
  if (diag > 1) {
    const std::uint64_t c = required(d, L::C), n = required(d, L::N);
    if (c != 1 && n != 1) throw TensorError(fmt::format("c:{} or n:{} should be 1", c, n));
    // Off-diagonal cells take the grid's one fill value, so zero points that differ, such as {3,
    // 3, 5}, are refused.
    if (type.is_quantized()) {
      const std::vector<std::int32_t> zero_points = type.zero_points();
      if (std::adjacent_find(zero_points.begin(), zero_points.end(), std::not_equal_to<>()) != zero_points.end())
        throw TensorError("all the zero-points should be the same");
    }
    const AxisLabel unit = c == 1 ? L::N : L::C;
    const AxisLabel wide = c == 1 ? L::C : L::N;
    // Ho goes right after unit, matching the piece order in pack_lowered_filter. For C = 1, N = 2
    // and diag = 4 the expansion gives N = 2, Ho = 4, C = 4, which the last reshape joins to N =
    // 8, C = 4.
    AxisSizeMap relabeled;
    for (const AxisSizeEntry& e : g.map()) {
      relabeled.insert(e.label, e.size);
      if (e.label == unit) relabeled.insert(L::Ho, 1);
    }
    g.reshape(relabeled);
    g.expand_block_diagonal(L::Ho, wide, diag);
    d.get_mut(L::C) = mul_or_panic(diag, c);
    d.get_mut(L::N) = mul_or_panic(diag, n);
    g.reshape(d);
  }

  // Phase 3: the group axis split out again.
  AxisSizeMap grouped;
  // G goes in before the axis it is taken from, as it was the outer part of the merge. With gfp =
  // 8 and fork_wo = 2, No gives up G = 4; the remaining factor of 2 sits in Wo until phase 4.
  for (const AxisSizeEntry& e : g.map()) {
    if (v.gjp > v.gfp && e.label == L::Co) {
      grouped.insert(L::G, v.gjp);
      grouped.insert(L::Co, exact_div(e.size, v.gjp));
    } else if (v.gjp <= v.gfp && e.label == L::No) {
      const std::uint64_t share = div(v.gfp, fork_wo);
      grouped.insert(L::G, share);
      grouped.insert(L::No, exact_div(e.size, share));
    } else {
      grouped.insert(e.label, e.size);
    }
  }
  g.reshape(grouped);

  // Phase 4: the filter layout's partitions merged into N and C.
  const std::uint64_t dob = t.dpe_slice_original_batch;
  if (channel_partitioned) {
    g.permute_to(AxisMap{L::Go, L::G, L::No, L::Wo, L::N, L::Co, L::C, L::H, L::W});
    const std::vector<AxisSizeEntry> channels{
        {L::C, mul_or_panic(t.dpe_slice_channel_outer, t.dpe_slice_channel_inner)}};
    g.keep_front(channels);
    reshape_to(g, {{L::Go, g.size(L::Go)},
                   {L::G, mul_or_panic(fork_wo, g.size(L::G))},
                   {L::N, mul_or_panic(div(mul_or_panic(g.size(L::No), g.size(L::Wo)), fork_wo), g.size(L::N))},
                   {L::C, mul_or_panic(g.size(L::Co), g.size(L::C))},
                   {L::H, g.size(L::H)},
                   {L::W, g.size(L::W)}});
    // With forks, the original batch is spread over G and rounded up: dob = 10 and G = 4 give 3. A
    // G that stands for joins doesn't divide the batch.
    const std::vector<AxisSizeEntry> batch{{L::N, v.gfp > 1 ? div(dob + g.size(L::G) - 1, g.size(L::G)) : dob}};
    g.keep_front(batch);
  } else if (t.batch_last) {
    // Peels the splits off in reverse. With mac = 32, a slice batch of 10, Wo = 4 and an original
    // batch of 38, Co and N merge to 32, are cut to 10, merge with Wo to 40 and are cut to 38;
    // then No is folded in.
    g.permute_to(AxisMap{L::Go, L::G, L::No, L::Co, L::N, L::Wo, L::C, L::H, L::W});
    reshape_to(g, {{L::Go, g.size(L::Go)},
                   {L::G, g.size(L::G)},
                   {L::No, g.size(L::No)},
                   {L::Wo, g.size(L::Wo)},
                   {L::N, mul_or_panic(g.size(L::Co), g.size(L::N))},
                   {L::C, g.size(L::C)},
                   {L::H, g.size(L::H)},
                   {L::W, g.size(L::W)}});
    const std::vector<AxisSizeEntry> batch{{L::N, t.reg_slice_out_slice_batch}};
    g.keep_front(batch);
    reshape_to(g, {{L::Go, g.size(L::Go)},
                   {L::G, g.size(L::G)},
                   {L::No, g.size(L::No)},
                   {L::N, mul_or_panic(g.size(L::N), g.size(L::Wo))},
                   {L::C, g.size(L::C)},
                   {L::H, g.size(L::H)},
                   {L::W, g.size(L::W)}});
    const std::vector<AxisSizeEntry> original{{L::N, dob}};
    g.keep_front(original);
    reshape_to(g, {{L::Go, g.size(L::Go)},
                   {L::G, g.size(L::G)},
                   {L::N, mul_or_panic(g.size(L::No), g.size(L::N))},
                   {L::C, g.size(L::C)},
                   {L::H, g.size(L::H)},
                   {L::W, g.size(L::W)}});
  } else {
    g.permute_to(AxisMap{L::Go, L::G, L::No, L::N, L::Wo, L::Co, L::C, L::H, L::W});
    reshape_to(g, {{L::Go, g.size(L::Go)},
                   {L::G, g.size(L::G)},
                   {L::No, g.size(L::No)},
                   {L::N, mul_or_panic(g.size(L::N), g.size(L::Wo))},
                   {L::Co, g.size(L::Co)},
                   {L::C, g.size(L::C)},
                   {L::H, g.size(L::H)},
                   {L::W, g.size(L::W)}});
    // Both cuts come before No and Co are merged in; afterwards the padding would sit between
    // blocks, out of keep_front's reach.
    const std::vector<AxisSizeEntry> kept{{L::N, dob}, {L::C, t.dpe_slice_channel_inner}};
    g.keep_front(kept);
    reshape_to(g, {{L::Go, g.size(L::Go)},
                   {L::G, g.size(L::G)},
                   {L::N, mul_or_panic(g.size(L::No), g.size(L::N))},
                   {L::C, mul_or_panic(g.size(L::Co), g.size(L::C))},
                   {L::H, g.size(L::H)},
                   {L::W, g.size(L::W)}});
  }

  // Phase 5: groups, dilation and the target's order and sizes.
  merge_filter_groups_grid(g, groups, join, fork);
  undilate_width_grid(g, target.axis_size_map.get(L::W), t.width_dilation);
  g.permute_to(target.axis_size_map.labels());
  g.keep_front(target.axis_size_map.entries());
  lowering::check_map(g.map(), target.axis_size_map);
}

}  // namespace

void Tensor::lower_filter(const LoweredFilterShape& target) {
  ElementGrid grid = lowering::grid_of(*this);
  lower_filter_grid(grid, target);
  lowering::store(*this, std::move(grid), TensorShape(target));
}

}  // namespace halcyte

namespace halcyte {

void Tensor::unlower_filter(const LabeledShape& target, bool group_partitions) {
  // Points into this tensor's own shape, so it must not be used after store, which replaces that
  // shape.
  const LoweredFilterShape* lowered = shape.get_if<LoweredFilterShape>();
  if (lowered == nullptr) throw TensorError(fmt::format("tensor shape({}) should be a lowered filter.", shape));
  ElementGrid grid = lowering::grid_of(*this);
  unlower_filter_grid(grid, *lowered, target, group_partitions, element_type);
  lowering::store(*this, std::move(grid), TensorShape(target));
}

void Tensor::undilate_width(std::uint64_t width, std::uint64_t dilation) {
  // Returning here leaves the shape as it is, whereas the normal path ends with a plain labeled
  // shape.
  if (dilation == 1) return;
  ElementGrid grid = lowering::grid_of(*this);
  undilate_width_grid(grid, width, dilation);
  TensorShape result = lowering::labeled(grid.map());
  lowering::store(*this, std::move(grid), std::move(result));
}

void Tensor::merge_filter_groups(std::uint64_t groups, std::uint64_t join, std::uint64_t fork) {
  ElementGrid grid = lowering::grid_of(*this);
  merge_filter_groups_grid(grid, groups, join, fork);
  // Built before the call, because grid is moved in that argument list and the order of evaluation
  // there isn't fixed.
  TensorShape result = lowering::labeled(grid.map());
  lowering::store(*this, std::move(grid), std::move(result));
}

}  // namespace halcyte
