// Biases and lookup tables between their plain vectors and the lowered
// layouts, through the element grid.

#include <algorithm>
#include <cstring>
#include <vector>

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
using lowering::required;
using lowering::reshape_to;

constexpr std::uint64_t TABLE_ENTRIES = 256;

// Reverses every group of four bytes: the most significant byte of a
// little-endian 32-bit entry comes first, and back.
void reverse_words(std::span<std::byte> bytes) {
  // A tail shorter than four bytes stays as it is. Reversing twice restores the bytes, so lowering
  // and unlowering share this.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) std::reverse(bytes.begin() + i, bytes.begin() + i + 4);
}

// Views the same bits as cells of 1 byte or else 4, without converting values, so `map` must have
// bytes / width cells: 1024 bytes give 1024 cells or 256 words. Holding `g` by value keeps the
// span alive until the copy is done.
ElementGrid bytes_as(ElementGrid g, AxisSizeMap map, std::size_t width) {
  const std::span<std::byte> bytes = g.bytes_mut();
  const nd::Shape sizes = map.sizes();
  if (width == 1) {
    std::vector<std::uint8_t> v(bytes.size());
    std::memcpy(v.data(), bytes.data(), bytes.size());
    return ElementGrid(std::move(map), nd::Array<std::uint8_t>::from_vec(sizes, v), 0);
  }
  std::vector<std::int32_t> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return ElementGrid(std::move(map), nd::Array<std::int32_t>::from_vec(sizes, v), 0);
}

}  // namespace

// Makes one copy of the table per port, cuts 32-bit entries into bytes, makes one copy per No,
// then splits and permutes the axes into the lowered order. The tensor is not changed until the
// map has matched the target.
void Tensor::lower_table(const LoweredTableShape& target) {
  const Config& config = global_config();
  const std::uint64_t ports = config.num_table_ports;
  const nd::Shape sizes = shape.sizes();
  if (sizes.size() != 1 || sizes[0] != TABLE_ENTRIES) {
    std::string listed;
    for (std::uint64_t s : sizes) listed += (listed.empty() ? "" : ", ") + std::to_string(s);
    throw TensorError(fmt::format("Unlowered table shape([{}]) should be [{}]", listed, TABLE_ENTRIES));
  }
  ElementGrid g = lowering::grid_of(*this, AxisSizeMap{{L::W, 1}, {L::H, TABLE_ENTRIES}});
  g.repeat(L::H, ports);
  ElementType type = element_type;
  std::uint64_t b = 1;
  switch (element_type.kind()) {
    case ElementKind::Float32:
    case ElementKind::Int32:
      reverse_words(g.bytes_mut());
      g = bytes_as(std::move(g), {{L::N, 1}, {L::H, ports}, {L::W, TABLE_ENTRIES}, {L::C, 4}}, 1);
      // The cells are raw bytes from here on, so the tensor becomes i8 and its former type is not
      // kept; unlower_table has to be told it.
      type = ElementType::new_i8(0, 1.0);
      b = 4;
      break;
    case ElementKind::Uint8:
    case ElementKind::Int8: reshape_to(g, {{L::N, 1}, {L::H, ports}, {L::W, TABLE_ENTRIES}, {L::C, 1}}); break;
    default: panic(fmt::format("internal error: entered unreachable code: {}", debug(element_type)));
  }
  // C moves ahead of H and W so that equal byte positions lie together: the first bytes of all
  // entries of all ports, then the second bytes, and so on.
  g.permute_to(AxisMap{L::N, L::C, L::H, L::W});
  const AxisSizeMap layout = lowered_table_axis_size_map(TABLE_ENTRIES * ports * b, b);
  auto size = [&](AxisLabel label) { return required(layout, label); };
  g.repeat(L::N, size(L::No));
  // A reshape keeps the element order, so the splits are listed in the N, C, H, W order left by
  // the permute: Co and C divide the bytes, Ho to W the ports and entries.
  reshape_to(g, {{L::No, size(L::No)},
                 {L::Co, size(L::Co)},
                 {L::C, size(L::C)},
                 {L::Ho, size(L::Ho)},
                 {L::H, size(L::H)},
                 {L::N, size(L::N)},
                 {L::Wo, size(L::Wo)},
                 {L::W, size(L::W)}});
  g.permute_to(AxisMap{L::No, L::Wo, L::Co, L::Ho, L::N, L::C, L::H, L::W});
  const LoweredTableShape lowered = LoweredTableShape::create(size(L::No), size(L::Wo) * size(L::Co) * size(L::Ho),
                                                              size(L::C) * size(L::N) * size(L::H), size(L::W));
  g.reshape(lowered.axis_size_map);
  lowering::check_map(g.map(), target.axis_size_map);
  element_type = std::move(type);
  lowering::store(*this, std::move(g), TensorShape(LoweredTableShape{target.axis_size_map}));
}

// Inverts lower_table, keeping one replica and one port. `entry_type` is used just for 32-bit
// entries; a table of 8-bit entries keeps the tensor's own type.
void Tensor::unlower_table(ElementType entry_type) {
  const LoweredTableShape* table = shape.get_if<LoweredTableShape>();
  if (table == nullptr) throw TensorError(fmt::format("tensor shape({}) should be a lowered table.", shape));
  const AxisSizeMap& m = table->axis_size_map;
  // No is left out because it counts replicas. With 2 ports, a total of 2048 gives 2048 / 2 / 256
  // = 4 bytes per entry, and 512 gives 1.
  const std::uint64_t total = mul_or_panic(mul_or_panic(required(m, L::Wo), required(m, L::H)), required(m, L::W));
  const std::uint64_t ports = global_config().num_table_ports;
  const std::uint64_t count = div(div(total, ports), TABLE_ENTRIES);
  const AxisSizeMap layout = lowered_table_axis_size_map(total, count);
  auto size = [&](AxisLabel label) { return required(layout, label); };
  ElementGrid g = lowering::grid_of(*this);
  reshape_to(g, {{L::No, size(L::No)},
                 {L::Wo, size(L::Wo)},
                 {L::Co, size(L::Co)},
                 {L::Ho, size(L::Ho)},
                 {L::N, size(L::N)},
                 {L::C, size(L::C)},
                 {L::H, size(L::H)},
                 {L::W, size(L::W)}});
  // Undoes the last permute of lower_table, so the pieces of each axis are neighbours again and
  // the next reshape can merge them.
  g.permute_to(AxisMap{L::No, L::Co, L::C, L::Ho, L::H, L::N, L::Wo, L::W});
  reshape_to(g, {{L::N, g.size(L::No)},
                 {L::C, g.size(L::Co) * g.size(L::C)},
                 {L::H, g.size(L::Ho) * g.size(L::H)},
                 {L::W, g.size(L::Wo) * g.size(L::N) * g.size(L::W)}});
  const std::vector<AxisSizeEntry> first_replica{{L::N, 1}};
  g.keep_front(first_replica);
  // C goes innermost to bring the four bytes of an entry side by side, which reverse_words and
  // bytes_as rely on.
  g.permute_to(AxisMap{L::N, L::H, L::W, L::C});
  ElementType type = element_type;
  if (g.size(L::C) == 4 && g.width() == 1) {
    reverse_words(g.bytes_mut());
    const AxisSizeMap words{{L::N, g.size(L::N)}, {L::H, g.size(L::H)}, {L::W, g.size(L::W)}, {L::C, 1}};
    g = bytes_as(std::move(g), words, 4);
    type = std::move(entry_type);
  }
  reshape_to(g, {{L::H, g.size(L::H)}, {L::W, g.size(L::W)}});
  // lower_table gives each port the same table, so the first one is enough; the others are not
  // compared with it.
  const std::vector<AxisSizeEntry> first_port{{L::H, 1}};
  g.keep_front(first_port);
  reshape_to(g, {{L::W, g.size(L::W)}});
  lowering::check_map(g.map(), AxisSizeMap{{L::W, TABLE_ENTRIES}});
  element_type = std::move(type);
  lowering::store(*this, std::move(g), labeled(AxisSizeMap{{L::W, TABLE_ENTRIES}}));
}

void Tensor::lower_bias(const LoweredBiasShape& target) {
  const AxisSizeMap& m = target.axis_size_map;
  const std::uint64_t t_ho = required(m, L::Ho), t_wo = required(m, L::Wo), t_c = required(m, L::C);
  const std::uint64_t g = target.original_group, gp = target.group_partitions(), ow = target.original_width;
  const nd::Shape sizes = shape.sizes();
  check(!sizes.empty(), "bias has an axis");
  // The elements must divide evenly over the groups, else this panics: 48 elements in 4 groups
  // give 12 each.
  const std::uint64_t m_per_group = exact_div(sizes[0], g);
  const AxisSizeMap groups{{L::G, g}, {L::W, m_per_group}};
  TensorShape probe = shape;
  probe.reshape(labeled(groups));  // the reshape error for a bias with more elements
  ElementGrid grid = lowering::grid_of(*this, groups);
  const std::uint64_t width = mul_or_panic(t_wo, ow);
  // Brings the grid to gp rows of t_wo * ow cells: with t_wo 2 and ow 10, a row of 12 becomes 20,
  // the new cells holding the grid's fill value.
  grid.fit(std::vector<std::uint64_t>{gp, width}, false);
  reshape_to(grid, {{L::G, gp}, {L::W, width}});
  if (target.broadcasted) {
    // The broadcast form stores t_c cells per Wo step instead of ow, so just the front of each row
    // is kept; unlower_bias repeats it back to the width.
    const std::vector<AxisSizeEntry> kept{{L::W, mul_or_panic(t_wo, t_c)}};
    grid.keep_front(kept);
    reshape_to(grid, {{L::Ho, 1}, {L::Go, gp}, {L::Wo, t_wo}, {L::W, t_c}, {L::H, 1}});
  } else {
    reshape_to(grid, {{L::Ho, 1}, {L::Go, gp}, {L::Wo, t_wo}, {L::W, ow}, {L::H, 1}});
  }
  const std::uint64_t stored_w = required(m, L::W);
  // W must be whole runs of t_c before it can split into W and C: ow 10 with t_c 4 and stored_w 3
  // gives 12 cells, two of them fill.
  grid.fit(std::vector<std::uint64_t>{1, 1, 1, mul_or_panic(stored_w, t_c), 1}, false);
  reshape_to(grid, {{L::Ho, 1}, {L::Go, gp}, {L::Wo, t_wo}, {L::W, stored_w}, {L::C, t_c}, {L::H, 1}});
  grid.repeat(L::Ho, t_ho);
  grid.permute_to(AxisMap{L::Ho, L::Go, L::Wo, L::W, L::H, L::C});
  lowering::check_map(grid.map(), m);
  lowering::store(*this, std::move(grid), TensorShape(target));
}

void Tensor::unlower_bias(std::uint64_t groups, std::uint64_t channels) {
  const LoweredBiasShape* bias = shape.get_if<LoweredBiasShape>();
  if (bias == nullptr) throw TensorError(fmt::format("tensor shape({}) should be a lowered bias.", shape));
  const LoweredBiasShape lowered = *bias;
  const AxisSizeMap& m = lowered.axis_size_map;
  const std::uint64_t wo = required(m, L::Wo), c = required(m, L::C);
  ElementGrid grid = lowering::grid_of(*this);
  // C moves next to W so that the reshape can merge the two into one run, undoing the split made
  // by lower_bias.
  grid.permute_to(AxisMap{L::Ho, L::Go, L::Wo, L::W, L::C, L::H});
  reshape_to(grid, {{L::Ho, required(m, L::Ho)},
                    {L::Go, lowered.group_partitions()},
                    {L::Wo, wo},
                    {L::W, mul_or_panic(required(m, L::W), c)},
                    {L::H, required(m, L::H)}});
  // Rounds up so that the repeats cover the width: original_width 10 and c 4 give 3 repeats, at
  // least 12 cells, which keep_front then cuts to 10.
  if (lowered.broadcasted) grid.repeat(L::W, div(lowered.original_width + c - 1, c));
  // Drops the Ho copies, the groups added as padding and the fill at the end of W. Wo is not
  // listed and stays whole, as the next reshape needs.
  const std::vector<AxisSizeEntry> kept{{L::Ho, 1}, {L::Go, groups}, {L::W, lowered.original_width}, {L::H, 1}};
  grid.keep_front(kept);
  reshape_to(grid, {{L::W, groups}, {L::H, mul_or_panic(lowered.original_width, wo)}});
  // `channels` counts the elements of one group: 4 rows of 20 cells cut to 12 leave the 48 of the
  // plain bias.
  const std::vector<AxisSizeEntry> first{{L::H, channels}};
  grid.keep_front(first);
  reshape_to(grid, {{L::W, mul_or_panic(channels, groups)}});
  lowering::store(*this, std::move(grid), labeled(AxisSizeMap{{L::W, mul_or_panic(channels, groups)}}));
}

}  // namespace halcyte
