#pragma once
// The partitioned kinds whose three parts carry strides: `ProjectionShape`
// (a tensor projected onto the NPU's sliced memory) and `BufferStridedShape`
// (a buffer layout with explicit strides). Both are built on the strided
// addressing record `Projection`, which comes with the buffer-shape work;
// until then they are empty placeholders that hold their place in the kind
// order of `TensorShape`.

#include <string>

#include "base/text.hpp"

namespace halcyte {

struct ProjectionShape {
  friend bool operator==(const ProjectionShape&, const ProjectionShape&) = default;
};

struct BufferStridedShape {
  friend bool operator==(const BufferStridedShape&, const BufferStridedShape&) = default;
};

std::string display(const ProjectionShape& shape);
std::string debug(const ProjectionShape& shape, DebugForm form = DebugForm::Plain);
std::string display(const BufferStridedShape& shape);
std::string debug(const BufferStridedShape& shape, DebugForm form = DebugForm::Plain);

}  // namespace halcyte
