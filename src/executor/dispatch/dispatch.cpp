// The tables of the dispatch: one entry per operator kind, in variant order.
// This is the only file that is templated over the kinds; every entry is a
// thin call into the seam that arm/arms.hpp declares for its kind, and the
// members' bodies live in the family files under ops/, compiled apart.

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
#include "executor/dispatch/embedded_plans.hpp"
#include "tracing/span.hpp"

namespace halcyte {

namespace {

using Arm = Buffer (*)(const OperatorOption&, const TensorLookup&);
using Prepare = std::unique_ptr<const PreparedArm> (*)(const OperatorOption&, const TensorMap&);
using Plan = OperatorPlan (*)(const OperatorOption&, const TensorLookup&);
using CallsFor = CalledFor (*)(const OperatorOption&, const TensorLookup&);

template <typename A>
concept Prepares = requires {
  &arms::Arm<A>::prepare;
};

template <typename A>
concept StatesGeometry = requires {
  &arms::Arm<A>::calls_for;
};

// Every kind's seam in the form the tables take: a member of another form
// fails the build instead of leaving its kind unprepared or unplanned.
template <typename A>
constexpr bool seam_of_its_form() {
  static_assert(std::is_same_v<decltype(&arms::Arm<A>::calculate), Buffer (*)(const A&, const TensorLookup&)>,
                "Arm<Kind>::calculate takes the kind and a TensorLookup and gives a Buffer");
  static_assert(std::is_same_v<decltype(&arms::Arm<A>::plan), OperatorPlan (*)(const A&, const TensorLookup&)>,
                "Arm<Kind>::plan takes the kind and a TensorLookup and gives an OperatorPlan");
  if constexpr (Prepares<A>)
    static_assert(std::is_same_v<decltype(&arms::Arm<A>::prepare),
                                 std::unique_ptr<const PreparedArm> (*)(const A&, const TensorMap&)>,
                  "Arm<Kind>::prepare takes the kind and the declared TensorMap and gives a prepared arm");
  if constexpr (StatesGeometry<A>)
    static_assert(std::is_same_v<decltype(&arms::Arm<A>::calls_for), CalledFor (*)(const A&, const TensorLookup&)>,
                  "Arm<Kind>::calls_for takes the kind and a TensorLookup and gives a CalledFor");
  return true;
}

template <typename A>
Buffer run_arm(const OperatorOption& op, const TensorLookup& tensors) {
  return arms::Arm<A>::calculate(*op.get_if<A>(), tensors);
}

template <typename A>
std::unique_ptr<const PreparedArm> prepare_arm(const OperatorOption& op, const TensorMap& declared) {
  if constexpr (Prepares<A>) {
    return arms::Arm<A>::prepare(*op.get_if<A>(), declared);
  } else {
    return nullptr;
  }
}

// Every kind reads and writes its tensors at least once. An embedded
// model's plan is worked out once for its model and sizes.
template <typename A>
OperatorPlan plan_of(const OperatorOption& op, const TensorLookup& tensors) {
  if constexpr (std::is_same_v<A, OperatorOption::OnnxRuntime>) {
    return at_least(remembered_embedded_plan(*op.get_if<A>(), tensors), linear_plan(op, tensors));
  } else {
    return at_least(arms::Arm<A>::plan(*op.get_if<A>(), tensors), linear_plan(op, tensors));
  }
}

// The kinds the execution entry runs itself have no arm to state what they
// call for: it is what they run.
CalledFor entry_calls_for(const OperatorOption::SubGraph& op) { return InnerGraph{&op.inner}; }
CalledFor entry_calls_for(const OperatorOption::OnnxRuntime& op) { return EmbeddedModel{&op}; }

template <typename A>
concept EntryKind = requires(const A& kind) {
  entry_calls_for(kind);
};

template <typename A>
CalledFor calls_for_of(const OperatorOption& op, const TensorLookup& tensors) {
  if constexpr (EntryKind<A>) {
    return entry_calls_for(*op.get_if<A>());
  } else if constexpr (StatesGeometry<A>) {
    return arms::Arm<A>::calls_for(*op.get_if<A>(), tensors);
  } else {
    return {};
  }
}

template <typename Variant>
struct Kinds;
template <std::size_t InlineLimit, typename... Alts>
struct Kinds<BasicWireUnion<InlineLimit, Alts...>> {
  static constexpr std::array<Arm, sizeof...(Alts)> TABLE{&run_arm<Alts>...};
  static constexpr std::array<Prepare, sizeof...(Alts)> PREPARE{&prepare_arm<Alts>...};
  static constexpr std::array<Plan, sizeof...(Alts)> PLAN{&plan_of<Alts>...};
  static constexpr std::array<CallsFor, sizeof...(Alts)> CALLS_FOR{&calls_for_of<Alts>...};
  static constexpr bool OF_ITS_FORM = (seam_of_its_form<Alts>() && ...);
};

constexpr const auto& ARMS = Kinds<OperatorOption::Variant>::TABLE;
constexpr const auto& PREPARES = Kinds<OperatorOption::Variant>::PREPARE;
constexpr const auto& PLANS = Kinds<OperatorOption::Variant>::PLAN;
constexpr const auto& CALLS_FOR = Kinds<OperatorOption::Variant>::CALLS_FOR;
static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(ARMS)>> == OPERATOR_OPTION_COUNT);
static_assert(Kinds<OperatorOption::Variant>::OF_ITS_FORM);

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

OperatorPlan operator_plan(const OperatorOption& op, const TensorLookup& tensors) {
  return PLANS[op.index()](op, tensors);
}

CalledFor operator_calls_for(const OperatorOption& op, const TensorLookup& tensors) {
  return CALLS_FOR[op.index()](op, tensors);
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
