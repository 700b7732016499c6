#pragma once
// Grouped views over a tensor-unit contraction's axis lists, read by the
// executor's contraction, and its text form. A view is a chain of the
// record's lists in a fixed order; it allocates nothing and stays valid
// while the record lives.

#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "npu_ir/kernel_records.hpp"

namespace halcyte {

template <std::size_t N>
class AxisChain {
 public:
  using List = std::vector<TuContractionAxis>;

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TuContractionAxis;
    using difference_type = std::ptrdiff_t;
    using pointer = const TuContractionAxis*;
    using reference = const TuContractionAxis&;

    Iterator() = default;
    Iterator(const std::array<const List*, N>* lists, std::size_t list, std::size_t item)
        : lists_(lists), list_(list), item_(item) {
      skip_empty();
    }
    reference operator*() const { return (*(*lists_)[list_])[item_]; }
    pointer operator->() const { return &**this; }
    Iterator& operator++() {
      ++item_;
      skip_empty();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.list_ == b.list_ && a.item_ == b.item_; }

   private:
    void skip_empty() {
      while (list_ < N && item_ >= (*lists_)[list_]->size()) {
        ++list_;
        item_ = 0;
      }
    }
    const std::array<const List*, N>* lists_ = nullptr;
    std::size_t list_ = N;
    std::size_t item_ = 0;
  };

  explicit AxisChain(std::array<const List*, N> lists) : lists_(lists) {}
  Iterator begin() const { return Iterator(&lists_, 0, 0); }
  Iterator end() const { return Iterator(&lists_, N, 0); }

 private:
  std::array<const List*, N> lists_;
};

// Every list but `segments`, from `slice` to `lat`.
AxisChain<12> tu_contraction_axes(const TuContraction& c);
// `outer_acc` to `lat`.
AxisChain<10> tu_contraction_axes_tail(const TuContraction& c);
// `slice` and `gat`, apart.
std::pair<const std::vector<TuContractionAxis>&, const std::vector<TuContractionAxis>&> tu_contraction_axis_pair(
    const TuContraction& c);
// `outer_acc` to `mac_rows`.
AxisChain<7> tu_contraction_all_axes(const TuContraction& c);
// `dpe_reg_tile`, `dpe_elementwise`, `lat`.
AxisChain<3> tu_contraction_tail_axes(const TuContraction& c);

// The two element types on a line each, then a box table with a column per
// axis (an empty list takes one empty column): the list's label over its
// first column, then the tag, the size, and "I", "F", "O" for each clear flag.
std::string tu_contraction_text(const TuContraction& c);

}  // namespace halcyte
