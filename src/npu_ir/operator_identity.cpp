// Whether an operator leaves its first input unchanged, so that the executor
// can hand the input's buffer on without computing.

#include <algorithm>

#include "npu_ir/operator.hpp"

namespace halcyte {

namespace {

using OO = OperatorOption;

// Visitor that OperatorOption::is_identity applies to the held alternative. It borrows the tensor
// map by reference, so it must not outlive that call.
struct Identity {
  const TensorMap& tensors;

  bool shapes_equal(TensorIndex input, TensorIndex output) const {
    const Tensor& in = tensors.try_get(input);
    return in.shape == tensors.try_get(output).shape;
  }
  bool types_equal(TensorIndex input, TensorIndex output) const {
    const Tensor& in = tensors.try_get(input);
    return in.element_type == tensors.try_get(output).element_type;
  }

  template <typename V>
  bool operator()(const V& v) const {
    // The branches must be if constexpr: they read fields such as perm or input_slice that other
    // alternatives need not have, and a discarded branch is not instantiated.
    if constexpr (std::is_same_v<V, OO::Bridge> || std::is_same_v<V, OO::Noop>) {
      return true;
    } else if constexpr (std::is_same_v<V, OO::Concatenation> || std::is_same_v<V, OO::LowLevelConcatenation> ||
                         std::is_same_v<V, OO::Coalesce>) {
      // Joining a single input yields that input; with two inputs, or none, the answer is false.
      return v.inputs.size() == 1;
    } else if constexpr (std::is_same_v<V, OO::Quantize> || std::is_same_v<V, OO::Dequantize> ||
                         std::is_same_v<V, OO::Retype>) {
      return types_equal(v.input, v.output);
    } else if constexpr (std::is_same_v<V, OO::Requantize>) {
      // Once the types match, the input's range also describes the output, so one range check is
      // enough.
      if (!types_equal(v.input, v.output)) return false;
      const ElementType& type = tensors.try_get(v.input).element_type;
      // Types without a single per-tensor range (per-channel, raw) are computed.
      if (type.traits().is_raw) return false;
      const auto ranges = type.min_maxes();
      // This also rejects an empty list, which keeps ranges[0] below valid.
      if (ranges.size() != 1) return false;
      // Clipping must cover the whole range: a range of -1 to 1 passes under clipping -6 to 6 but
      // fails under 0 to 6, where negative values would change.
      return v.clipping.min <= ranges[0].first && ranges[0].second <= v.clipping.max;
    } else if constexpr (std::is_same_v<V, OO::Reshape> || std::is_same_v<V, OO::Transpose> ||
                         std::is_same_v<V, OO::Slice> || std::is_same_v<V, OO::Pad> ||
                         std::is_same_v<V, OO::LowLevelPad> || std::is_same_v<V, OO::Repartition> ||
                         std::is_same_v<V, OO::TensorDmaRepartition> || std::is_same_v<V, OO::Broadcast> ||
                         std::is_same_v<V, OO::AlignedRepartition> || std::is_same_v<V, OO::LowLevelExpand> ||
                         std::is_same_v<V, OO::LowLevelReshape> || std::is_same_v<V, OO::LowLevelSlice>) {
      return shapes_equal(v.input, v.output);
    } else if constexpr (std::is_same_v<V, OO::LowLevelTranspose> || std::is_same_v<V, OO::LowLevelTranspose2>) {
      return v.input_slice.empty() && v.output_slice.empty() && shapes_equal(v.input, v.output);
    } else if constexpr (std::is_same_v<V, OO::LowLevelBroadcast>) {
      return v.original_input_shape == v.original_output_shape && shapes_equal(v.input, v.output);
    } else if constexpr (std::is_same_v<V, OO::LowLevelIntraPad>) {
      return v.output_pad.empty();
    } else if constexpr (std::is_same_v<V, OO::LowLevelMask>) {
      return v.size == 0;
    } else if constexpr (std::is_same_v<V, OO::Permute>) {
      // A perm of {0, 1, 2} passes, {0, 2, 1} fails at i = 1, and an empty one counts as identity.
      for (std::size_t i = 0; i < v.perm.size(); ++i)
        if (v.perm[i] != i) return false;
      return true;
    } else {
      // Alternatives not named above are computed: a needless false costs a computation, while a
      // wrong true would hand on wrong data.
      return false;
    }
  }
};

}  // namespace

bool OperatorOption::is_identity(const TensorMap& tensors) const { return value.visit(Identity{tensors}); }

}  // namespace halcyte
