#pragma once
// The tag derivations a sliding of a contraction's input names: the frame
// ("/f") and window ("/w") tags of a slid axis, and the base tag an axis
// allocates by. Thin names over AxisTag's own derivations.

#include <optional>

#include "npu_ir_common/axis.hpp"

namespace halcyte {

// `Label` l gives l/f, `LabelStride` (l, c) gives (l/f, c); no tag for `None`.
inline std::optional<AxisTag> to_frame_tag(const AxisTag& tag) { return tag.with_f_suffix(); }
// As to_frame_tag, with "/w".
inline std::optional<AxisTag> to_window_tag(const AxisTag& tag) { return tag.with_w_suffix(); }
// The text before the first '/'; a `LabelStride` gets stride 1; `None` stays.
inline AxisTag base_tag(const AxisTag& tag) { return tag.base(); }

}  // namespace halcyte
