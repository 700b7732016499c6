// The table of the dispatch: one entry per operator kind, in variant order.
// This is the only file that is templated over the kinds; every entry is a
// thin call into the arm that arm/arms.hpp declares for its kind, and the
// arms' bodies live in the family files under ops/, compiled apart. A kind
// whose family has not landed has no declared arm and stops here.

#include "executor/dispatch/dispatch.hpp"

#include <array>
#include <tuple>
#include <utility>

#include "base/panic.hpp"
#include "executor/arm/arms.hpp"

namespace halcyte {

namespace {

using Arm = Buffer (*)(const OperatorOption&, const TensorLookup&);

template <typename A>
concept HasArm = requires(const A& op, const TensorLookup& tensors) {
  { arms::calculate(op, tensors) } -> std::same_as<Buffer>;
};

template <typename A>
Buffer run_arm(const OperatorOption& op, const TensorLookup& tensors) {
  if constexpr (HasArm<A>) {
    return arms::calculate(*op.get_if<A>(), tensors);
  } else {
    not_implemented(op.name());
  }
}

template <typename Variant>
struct Kinds;
template <std::size_t InlineLimit, typename... Alts>
struct Kinds<BasicWireUnion<InlineLimit, Alts...>> {
  static constexpr std::array<Arm, sizeof...(Alts)> TABLE{&run_arm<Alts>...};
};

constexpr const auto& ARMS = Kinds<OperatorOption::Variant>::TABLE;
static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(ARMS)>> == OPERATOR_OPTION_COUNT);

}  // namespace

Buffer calculate_operator_option(const OperatorOption& op, const TensorLookup& tensors) {
  return ARMS[op.index()](op, tensors);
}

}  // namespace halcyte
