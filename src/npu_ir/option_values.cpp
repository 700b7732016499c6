/*
 * Builds the short text forms of option values by plain formatting, keeping no state between
 * calls; the clipping text leaves its floats to display_f64.
 */
#include "npu_ir/option_values.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace halcyte {

std::string wire_debug_text(const UsizePair& pair) { return fmt::format("({}, {})", pair.first, pair.second); }

std::string display(const HeightWidth& hw) { return fmt::format("(H: {}, W: {})", hw.height, hw.width); }

std::string display(const Clipping& clipping) {
  return "(Min: " + display_f64(clipping.min) + ", Max: " + display_f64(clipping.max) + ")";
}

std::string display(DepthToSpaceMode mode) { return mode == DepthToSpaceMode::ColumnRowDepth ? "CRD" : "DCR"; }

std::string display(const std::vector<EinsumBroadcast>& broadcasts) {
  std::string out;
  // Anything but Broadcast prints D, and an empty list gives an empty string.
  for (auto b : broadcasts) out += b == EinsumBroadcast::Broadcast ? 'B' : 'D';
  return out;
}

}  // namespace halcyte
