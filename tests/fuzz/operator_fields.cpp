/*
 * Walks the fields of an operator option through compile-time type dispatch and either numbers its
 * tensors, empties its tensor lists, or collects closures that change one field in place. The
 * public functions at the end start a Walker at the operator's current alternative, and the walk
 * recurses through records, enums, options, pairs, boxes and lists. The closures hold references
 * into the operator they were collected from, so that operator must stay alive and keep its layout
 * until the chosen closure has run. For this reason the leaves are collected anew in every call
 * that needs them, and at most one change is applied per collection.
 */
#include "tests/fuzz/operator_fields.hpp"

#include <fmt/format.h>

#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/fuzz/element_types.hpp"

namespace halcyte::testing {
namespace {

// These traits let walk() pick a branch at compile time: the primary template answers false, and
// the partial specialization answers true for the matching wrapper.
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsPair : std::false_type {};
template <typename A, typename B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <typename T>
struct IsBox : std::false_type {};
template <typename T>
struct IsBox<Box<T>> : std::true_type {};

// How deep nested records are walked: the command records nest deeply, and
// what matters to an arm sits near the top.
constexpr int MAX_DEPTH = 8;
// Elements of a list walked one by one.
constexpr std::size_t MAX_ELEMENTS = 4;

const double EDGE_FLOATS[] = {0.0,
                              -0.0,
                              1.0,
                              -1.0,
                              0.5,
                              1e-30,
                              1e30,
                              -1e30,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::denorm_min()};

// The order matters in two places. The integer branch of walk() draws its small values as indices
// 0 to 3, and it builds negatives from index 1 upward, which relies on zero being the first entry.
const std::uint64_t EDGE_NUMBERS[] = {0,
                                      1,
                                      2,
                                      3,
                                      7,
                                      64,
                                      255,
                                      4096,
                                      std::uint64_t{1} << 20,
                                      std::uint64_t{1} << 31,
                                      std::uint64_t{1} << 32,
                                      std::uint64_t{1} << 40,
                                      std::uint64_t{1} << 63,
                                      std::numeric_limits<std::uint64_t>::max() - 1,
                                      std::numeric_limits<std::uint64_t>::max()};

const std::uint8_t EDGE_AXES[] = {0, 1, 2, 3, 4, 5, 7, 255};

std::string edge_text(std::mt19937_64& random) {
  static const char* const values[] = {"",     "x",   "N",   "ij",   "ij,jk->ik",
                                       "nchw", "...", "C_2", "Co/i", "an axis name longer than any subscript would be"};
  return values[random() % std::size(values)];
}

// One changeable place: its path and the change, which tells the new value;
// a place of a number, a flag, an enumeration or a tensor also has its edge
// values one by one, for a sweep.
struct Leaf {
  std::string path;
  std::function<std::string(std::mt19937_64&)> change;
  // Zero for a leaf that has no sweep. Such a leaf is still open to random changes.
  std::size_t edges = 0;
  // Empty when `edges` is zero, so it may be called only with an index below `edges`.
  std::function<std::string(std::size_t)> set_edge;
};

// The walk has three modes. A non-null `next_number` writes fresh tensor numbers,
// `clear_tensor_lists` empties lists of tensors, and with neither set the walk changes nothing
// itself and only fills `leaves`.
class Walker {
 public:
  // `tensors` are the indices a tensor field may take (besides a missing
  // one); without them the walker only numbers tensor fields.
  Walker(std::span<const TensorIndex> tensors, std::uint64_t* next_number)
      : tensors_(tensors), next_number_(next_number) {}

  // Lists of tensors are emptied as they are met, instead of anything else.
  bool clear_tensor_lists = false;
  std::uint64_t cleared = 0;

  // The closures refer to fields of the walked value, not to the walker, so they may outlive the
  // walker but not the value. Running one that resizes a list or resets an option can invalidate
  // the references held by others.
  std::vector<Leaf> leaves;

  template <typename T>
  void walk(T& value, const std::string& path, int depth) {
    // Depth 8 is still walked and depth 9 is not. List elements, option contents, pair halves,
    // boxes, alternatives and record members each cost one level.
    if (depth > MAX_DEPTH) return;
    // While clearing, only types that can contain a list are entered; a plain value has nothing to
    // empty.
    if (clear_tensor_lists && !(IsVector<T>::value || WireEnum<T> || WireRecord<T> || IsOptional<T>::value ||
                                IsBox<T>::value || IsPair<T>::value))
      return;
    if constexpr (std::is_same_v<T, TensorIndex>) {
      if (next_number_) {
        // Numbers follow the order of the walk: starting at 5, the first tensor met gets 5, the
        // second gets 6, and the caller's counter is left at 7.
        value = TensorIndex{(*next_number_)++};
        return;
      }
      // Each tensor the operator names, or one no tensor has.
      edge_leaf(path, tensors_.size() + 1, [tensors = tensors_, &value](std::size_t k) {
        // With three tensors, k from 0 to 2 picks one of them and k = 3 gives index 999. The
        // capture copies the span rather than the walker's `this`, because the closure runs after
        // the walker is gone; the array behind the span must still exist then.
        value = k < tensors.size() ? tensors[k] : TensorIndex{999};
        return fmt::format("tensor {}", value.inner);
      });
    } else if constexpr (std::is_same_v<T, bool>) {
      // bool has to be tested before is_integral_v, which is true for it as well. Its single edge
      // is a flip, so applying it twice restores the old value.
      edge_leaf(path, 1, [&value](std::size_t) {
        value = !value;
        return fmt::format("{}", value);
      });
    } else if constexpr (std::is_integral_v<T>) {
      // The edges, then for a signed field their negatives.
      const std::size_t count = std::size(EDGE_NUMBERS) * (std::is_signed_v<T> ? 2 : 1) - (std::is_signed_v<T> ? 1 : 0);
      const auto set = [&value](std::size_t k) {
        // k past the edges: the negative of edge k - (edges - 1), 1 and up.
        const bool negative = k >= std::size(EDGE_NUMBERS);
        std::uint64_t n = EDGE_NUMBERS[negative ? k - (std::size(EDGE_NUMBERS) - 1) : k];
        // Two's complement negation in unsigned arithmetic, which cannot overflow. For k = 15 the
        // index is 15 - 14 = 1, n becomes 2^64 - 1, and the cast to a signed type gives -1. Narrow
        // types keep just the low bits, so several edges may give them the same value.
        if (negative) n = ~n + 1;
        value = static_cast<T>(n);
        return fmt::format("{}", value);
      };
      // Not built with edge_leaf(), because the random change is weighted while the sweep still
      // visits the edges evenly.
      leaves.push_back({path,
                        [set, count](std::mt19937_64& random) {
                          // The small values half of the time, a negative a third of the time.
                          std::size_t k = random() % 2 ? random() % 4 : random() % std::size(EDGE_NUMBERS);
                          // The first test holds for signed fields alone. Adding 14 moves an edge
                          // to its negative: k = 3 becomes 17, which set() turns into -3, and the
                          // largest, 14, becomes 28, the last valid index.
                          if (count > std::size(EDGE_NUMBERS) && k > 0 && random() % 3 == 0)
                            k += std::size(EDGE_NUMBERS) - 1;
                          return set(k);
                        },
                        count, set});
    } else if constexpr (std::is_floating_point_v<T>) {
      edge_leaf(path, std::size(EDGE_FLOATS), [&value](std::size_t k) {
        value = static_cast<T>(EDGE_FLOATS[k]);
        return fmt::format("{}", value);
      });
    } else if constexpr (std::is_enum_v<T>) {
      // An enumeration without wire_names() gets no leaf. For the others, the position of a name
      // in the list is used as the enumerator's value.
      if constexpr (requires { wire_names(T{}); }) {
        edge_leaf(path, wire_names(T{}).size(), [&value](std::size_t k) {
          value = static_cast<T>(k);
          return std::string(wire_names(T{})[k]);
        });
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      leaf(path, [&value](std::mt19937_64& random) {
        value = edge_text(random);
        return fmt::format("{:?}", value);
      });
    } else if constexpr (std::is_same_v<T, AxisIndex>) {
      edge_leaf(path, std::size(EDGE_AXES), [&value](std::size_t k) {
        value = AxisIndex{EDGE_AXES[k]};
        return fmt::format("axis {}", value.value);
      });
    } else if constexpr (std::is_same_v<T, AxisLabel>) {
      leaf(path, [&value](std::mt19937_64& random) {
        value = ALL_AXIS_LABELS[random() % ALL_AXIS_LABELS.size()];
        return std::string(value.short_name());
      });
    } else if constexpr (std::is_same_v<T, AxisSizeMap>) {
      walk_axis_sizes(value, path);
    } else if constexpr (std::is_same_v<T, ElementType>) {
      leaf(path, [&value](std::mt19937_64& random) {
        value = edge_element_type(random);
        return display(value);
      });
    } else if constexpr (IsVector<T>::value) {
      walk_list(value, path, depth);
    } else if constexpr (IsOptional<T>::value) {
      // Renumbering leaves an option as it is, set or not, and numbers just what a set one
      // contains.
      if (!next_number_ && std::is_default_constructible_v<typename T::value_type>) {
        leaf(path, [&value](std::mt19937_64&) {
          if (value) {
            value.reset();
            return std::string("None");
          }
          // The enclosing test is an ordinary `if`, so this body is compiled for value types
          // without a default constructor too; the inner `if constexpr` keeps emplace() out of
          // those.
          if constexpr (std::is_default_constructible_v<typename T::value_type>) value.emplace();
          return std::string("Some(default)");
        });
      }
      // The contents add their own leaves under the option's path. Those refer into the contained
      // value, and resetting the option would end its lifetime.
      if (value) walk(*value, path, depth + 1);
    } else if constexpr (IsPair<T>::value) {
      walk(value.first, path + ".0", depth + 1);
      walk(value.second, path + ".1", depth + 1);
    } else if constexpr (IsBox<T>::value) {
      if (value.has_value()) walk(*value, path, depth + 1);
    } else if constexpr (std::is_same_v<T, OperatorOption> || std::is_same_v<T, Operator> ||
                         std::is_same_v<T, SubGraph> || std::is_same_v<T, TensorMap> || std::is_same_v<T, Tensor>) {
      // A nested operator or graph is a program of its own.
    } else if constexpr (WireEnum<T>) {
      value.value.visit([&](const auto& alternative) {
        using A = std::remove_cvref_t<decltype(alternative)>;
        // The visitor receives the alternative as const, and the cast lets walk() write to it.
        // This is valid because the callers pass an operator that is not const itself.
        walk(const_cast<A&>(alternative), path + "." + std::string(A::WIRE_NAME), depth + 1);
      });
    } else if constexpr (WireRecord<T>) {
      WireRecordTraits<T>::visit(value, [&](std::string_view field, auto& member) {
        walk(member, path + "." + std::string(field), depth + 1);
      });
    }
  }

 private:
  void leaf(const std::string& path, std::function<std::string(std::mt19937_64&)> change) {
    leaves.push_back({path, std::move(change), 0, {}});
  }
  // Makes the random change out of the same setter as the sweep, so both reach the same values,
  // here with equal odds for each k.
  void edge_leaf(const std::string& path, std::size_t edges, std::function<std::string(std::size_t)> set) {
    leaves.push_back({path, [set, edges](std::mt19937_64& random) { return set(random() % edges); }, edges, set});
  }

  // A shape carried in a field (a model shape, an original shape) sizes
  // what some arms allocate: each size takes every edge in the sweep.
  void walk_axis_sizes(AxisSizeMap& map, const std::string& path) {
    // The sizes and labels of a shape hold no tensor index, so there is nothing to renumber.
    if (next_number_) return;
    for (std::size_t i = 0; i < map.len(); ++i) {
      const auto set = [&map, i](std::size_t k) {
        // The entry is looked up by index on each call instead of being held by reference, and the
        // text reports the size read back from the map.
        map.entries_mut()[i].size = EDGE_NUMBERS[k];
        return fmt::format("{}", map.entries()[i].size);
      };
      leaves.push_back({fmt::format("{}[{}].size", path, i),
                        [&map, i](std::mt19937_64& random) {
                          map.entries_mut()[i].size = edge_number(random);
                          return fmt::format("{}", map.entries()[i].size);
                        },
                        std::size(EDGE_NUMBERS), set});
    }
    leaf(path + ".labels", [&map](std::mt19937_64& random) {
      // Another label in one place, which may repeat one already there.
      std::vector<AxisSizeEntry> entries(map.entries().begin(), map.entries().end());
      // An empty map first gets one entry, since the modulo below needs a size above zero.
      if (entries.empty()) entries.push_back({AxisLabel::C, 1});
      entries[random() % entries.size()].label = ALL_AXIS_LABELS[random() % ALL_AXIS_LABELS.size()];
      map = AxisSizeMap::from_pairs(entries);
      return debug(map);
    });
  }

  template <typename E>
  void walk_list(std::vector<E>& list, const std::string& path, int depth) {
    if constexpr (std::is_same_v<E, TensorIndex>) {
      if (clear_tensor_lists) {
        cleared += list.size();
        list.clear();
        return;
      }
    }
    if (next_number_) {
      if constexpr (std::is_same_v<E, TensorIndex>) {
        // An empty list would give the loop below nothing to number. With the counter at 5, the
        // two new elements become 5 and 6.
        if (list.empty()) list.resize(2);
      }
    } else {
      // Growing or shrinking the list can invalidate the references held by the leaves of its
      // elements, so no other leaf of the same collection should run after this one.
      leaf(path + ".len", [&list](std::mt19937_64& random) {
        switch (random() % 4) {
          case 0: list.clear(); break;
          case 1:
            if (!list.empty()) list.pop_back();
            break;
          case 2:
            if (!list.empty()) {
              const E last = list.back();
              list.push_back(last);
            }
            break;
          default:
            // Numbers grow by 1 to 8 edge values, and default-constructible elements by 1 to 8
            // defaults. With any other element type the list stays as it was.
            if constexpr (std::is_arithmetic_v<E>) {
              for (std::uint64_t n = 1 + random() % 8; n > 0; --n) list.push_back(static_cast<E>(edge_number(random)));
            } else if constexpr (std::is_default_constructible_v<E>) {
              list.resize(list.size() + 1 + random() % 8);
            }
            break;
        }
        return fmt::format("{} elements", list.size());
      });
    }
    // Renumbering takes the whole list, as a skipped element would keep its old number. Otherwise
    // a list of ten is walked from [0] to [3], which bounds the number of leaves.
    const std::size_t count = next_number_ ? list.size() : std::min(list.size(), MAX_ELEMENTS);
    for (std::size_t i = 0; i < count; ++i) walk(list[i], fmt::format("{}[{}]", path, i), depth + 1);
  }

  std::span<const TensorIndex> tensors_;
  std::uint64_t* next_number_;
};

}  // namespace

std::uint64_t edge_number(std::mt19937_64& random) {
  // The small values half of the time: a zero or a one is where a size
  // divides or an axis vanishes.
  if (random() % 2) return random() % 4;
  // The full table includes 0 to 3 again, so small values come up in somewhat more than half of
  // the draws.
  return EDGE_NUMBERS[random() % std::size(EDGE_NUMBERS)];
}

std::uint64_t renumber_tensors(OperatorOption& op, std::uint64_t next) {
  // The walker advances the by-value parameter through this pointer, so `next` ends as the first
  // unused number: from 10, three tensors make the function return 13.
  Walker walker({}, &next);
  op.value.visit([&](const auto& alternative) {
    using A = std::remove_cvref_t<decltype(alternative)>;
    walker.walk(const_cast<A&>(alternative), std::string(A::WIRE_NAME), 0);
  });
  return next;
}

std::uint64_t clear_tensor_lists(OperatorOption& op) {
  Walker walker({}, nullptr);
  walker.clear_tensor_lists = true;
  op.value.visit([&](const auto& alternative) {
    using A = std::remove_cvref_t<decltype(alternative)>;
    walker.walk(const_cast<A&>(alternative), std::string(A::WIRE_NAME), 0);
  });
  return walker.cleared;
}

namespace {

// The leaves of `op`, whose changes write into `op`.
std::vector<Leaf> leaves_of(OperatorOption& op, std::span<const TensorIndex> tensors) {
  Walker walker(tensors, nullptr);
  op.value.visit([&](const auto& alternative) {
    using A = std::remove_cvref_t<decltype(alternative)>;
    walker.walk(const_cast<A&>(alternative), std::string(A::WIRE_NAME), 0);
  });
  // A member of a local object is not moved implicitly on return, so without std::move the vector
  // and its closures would be copied.
  return std::move(walker.leaves);
}

}  // namespace

std::size_t field_edges(const OperatorOption& op, std::span<const TensorIndex> tensors) {
  // Collecting leaves needs a mutable operator. No change is run on the copy; it only supplies the
  // fields to count, so the result depends on which options are set and how long the lists are.
  OperatorOption copy = op;
  std::size_t count = 0;
  for (const Leaf& leaf : leaves_of(copy, tensors)) count += leaf.edges;
  return count;
}

// Treats the edges of the leaves as one sequence. With leaves of 3, 0 and 2 edges, k = 4 becomes 1
// after the first, stays 1 after the second, and sets edge 1 of the third. The write stays in
// `op`, so a sweep that wants independent cases starts each k from an unchanged operator. A k past
// the end changes nothing and returns an empty string.
std::string set_field_edge(OperatorOption& op, std::span<const TensorIndex> tensors, std::size_t k) {
  for (Leaf& leaf : leaves_of(op, tensors)) {
    if (k < leaf.edges) return leaf.path + " = " + leaf.set_edge(k);
    k -= leaf.edges;
  }
  return "";
}

std::string mutate_operator_field(OperatorOption& op, std::span<const TensorIndex> tensors, std::mt19937_64& random) {
  std::vector<Leaf> leaves = leaves_of(op, tensors);
  if (leaves.empty()) return "";
  // The draw is even over leaves, not over top-level fields, so a field with many nested leaves is
  // changed more often than a single flag.
  Leaf& leaf = leaves[random() % leaves.size()];
  const std::string value = leaf.change(random);
  return leaf.path + " = " + value;
}

}  // namespace halcyte::testing
