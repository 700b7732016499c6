// The table of the dispatch: one entry per operator kind, in variant order.
// This is the only file that is templated over the kinds; every entry is a
// thin call into the arm that arm/arms.hpp declares for its kind, and the
// arms' bodies live in the family files under ops/, compiled apart. A kind
// whose family has not landed has no declared arm and stops here.

#include "executor/dispatch/dispatch.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "base/panic.hpp"
#include "executor/arm/arms.hpp"
#include "tracing/span.hpp"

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

using Prepare = std::unique_ptr<const PreparedArm> (*)(const OperatorOption&, const TensorMap&);

template <typename A>
concept HasPreparedArm = requires(const A& op, const TensorMap& declared) {
  { arms::prepare(op, declared) } -> std::same_as<std::unique_ptr<const PreparedArm>>;
};

template <typename A>
std::unique_ptr<const PreparedArm> prepare_arm(const OperatorOption& op, const TensorMap& declared) {
  if constexpr (HasPreparedArm<A>) {
    return arms::prepare(*op.get_if<A>(), declared);
  } else {
    return nullptr;
  }
}

using Need = OperatorNeed (*)(const OperatorOption&, const TensorLookup&);

template <typename A>
concept HasNeed = requires(const A& op, const TensorLookup& tensors) {
  { arms::need(op, tensors) } -> std::same_as<OperatorNeed>;
};

// A kind's statement adds what its fields multiply; every kind reads and
// writes its tensors at least once.
template <typename A>
OperatorNeed need_of(const OperatorOption& op, const TensorLookup& tensors) {
  const OperatorNeed linear = linear_need(op, tensors);
  if constexpr (HasNeed<A>) {
    const OperatorNeed own = arms::need(*op.get_if<A>(), tensors);
    return {std::max(own.work, linear.work), std::max(own.scratch, linear.scratch)};
  } else {
    return linear;
  }
}

// What the seam holds: the kinds whose arms prepare and the kinds that state
// their own need. A declaration the concepts above do not take (another
// return type, a parameter that is not const) would leave its kind
// unprepared, or held to the linear need, without a word; so each list must
// be the kinds the concepts find, and a kind that declares something of
// either name must declare it as they take it.
template <typename... Listed>
struct KindList {
  template <typename A>
  static constexpr bool HOLDS = (std::is_same_v<A, Listed> || ...);
};
using OO = OperatorOption;
using PreparingKinds = KindList<OO::Softmax, OO::Conv2d, OO::MatMul, OO::Gemm>;
using StatingKinds = KindList<OO::Add, OO::Sub, OO::Mul, OO::Div, OO::TopOne, OO::Sum, OO::Einsum, OO::LowLevelEinsum,
                              OO::LowLevelTuContraction, OO::Conv2d, OO::FullyConnected, OO::DepthwiseConv2d, OO::Conv,
                              OO::Conv2dTranspose, OO::MatMul, OO::Gemm, OO::MaxPool2d, OO::AveragePool2d, OO::Resize>;

// Any `arms::prepare` or `arms::need` that takes the kind, as declared or not.
template <typename A>
concept NamesPrepare = requires(A& op, TensorMap& declared) {
  arms::prepare(op, declared);
};
template <typename A>
concept NamesNeed = requires(A& op, TensorLookup& tensors) {
  arms::need(op, tensors);
};

template <typename A>
constexpr bool seam_as_listed() {
  static_assert(NamesPrepare<A> == HasPreparedArm<A>,
                "arms::prepare of this kind is not declared as the seam takes it");
  static_assert(HasPreparedArm<A> == PreparingKinds::HOLDS<A>, "the kinds that prepare are PreparingKinds");
  static_assert(NamesNeed<A> == HasNeed<A>, "arms::need of this kind is not declared as the seam takes it");
  static_assert(HasNeed<A> == StatingKinds::HOLDS<A>, "the kinds that state their need are StatingKinds");
  return true;
}

template <typename Variant>
struct Kinds;
template <std::size_t InlineLimit, typename... Alts>
struct Kinds<BasicWireUnion<InlineLimit, Alts...>> {
  static constexpr std::array<Arm, sizeof...(Alts)> TABLE{&run_arm<Alts>...};
  static constexpr std::array<Prepare, sizeof...(Alts)> PREPARE{&prepare_arm<Alts>...};
  static constexpr std::array<Need, sizeof...(Alts)> NEED{&need_of<Alts>...};
  static constexpr bool AS_LISTED = (seam_as_listed<Alts>() && ...);
};

constexpr const auto& ARMS = Kinds<OperatorOption::Variant>::TABLE;
constexpr const auto& PREPARES = Kinds<OperatorOption::Variant>::PREPARE;
constexpr const auto& NEEDS = Kinds<OperatorOption::Variant>::NEED;
static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(ARMS)>> == OPERATOR_OPTION_COUNT);
static_assert(Kinds<OperatorOption::Variant>::AS_LISTED);

// Once per operator, as each is prepared once.
void warn_unprepared(const OperatorOption& op, std::string_view why) {
  HALCYTE_EVENT(tracing::Level::Warn, PREPARE_TARGET,
                "preparing {} failed, so its requests take the plain dispatch: {}", op.name(), why);
}

// The arm of a kind without a preparation of its own: the dispatch, per
// request.
class DispatchArm final : public PreparedArm {
 public:
  explicit DispatchArm(const OperatorOption& op) : op_(op) {}
  Buffer compute(const TensorLookup& tensors) const override { return ARMS[op_.index()](op_, tensors); }

 private:
  const OperatorOption& op_;
};

}  // namespace

Buffer calculate_operator_option(const OperatorOption& op, const TensorLookup& tensors) {
  return ARMS[op.index()](op, tensors);
}

OperatorNeed operator_need(const OperatorOption& op, const TensorLookup& tensors) {
  return NEEDS[op.index()](op, tensors);
}

std::unique_ptr<const PreparedArm> prepare_operator_option(const OperatorOption& op, const TensorMap& declared) {
  // Whatever stops a preparation (tensors the arm would refuse, no memory)
  // is met again, in its own words, by the requests that reach the arm.
  std::unique_ptr<const PreparedArm> prepared;
  try {
    prepared = PREPARES[op.index()](op, declared);
  } catch (const Error& error) {
    warn_unprepared(op, error_chain(error));
  } catch (const Panic& stop) {
    warn_unprepared(op, "panicked: " + stop.message());
  } catch (const std::exception& other) {
    warn_unprepared(op, other.what());
  }
  if (prepared == nullptr) prepared = std::make_unique<DispatchArm>(op);
  return prepared;
}

}  // namespace halcyte
