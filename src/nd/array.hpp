#pragma once
// N-dimensional arrays of dynamic rank.
//
// - `ArrayView<T>` (read-only) and `ArrayViewMut<T>`: a pointer to the element
//   at index (0, ..., 0), a shape (unsigned 64-bit lengths) and signed strides
//   in elements (0 on a broadcast axis, negative on a reversed one). Rank 0 is
//   one element. A view owns nothing: it must not outlive the data it points
//   at. Views are cheap values (up to INLINE_AXES axes without heap use);
//   constness is shallow, like a pointer's.
// - `Array<T>`: an owned array on shared `Memory` (memory.hpp): the storage,
//   the element offset of index 0 within it, shape and strides. The elements
//   of an array never overlap in memory.
//
// Copy on write. Arrays are values: a copy never changes when the original
// is written, and the original never changes when the copy is, whatever the
// order of the calls. Copies share storage until a write, by the sharing rule
// of memory.hpp:
// - Writes through the array (fill, assign) first give it storage of its own
//   when another holder (an array or a tensor buffer) shares it.
// - Access that lets the caller write later (view_mut, data_mut) does the
//   same and then marks the storage exclusive: from then on a copy of the
//   array copies the elements, so writes through that view or pointer reach
//   this array alone. The mark lasts for the life of the storage (moving the
//   array keeps it); an array built anew (zeros, from_vec, to_owned, a copy
//   of a marked array) starts unmarked. Read-only access (view, data, at)
//   never marks.
// - Views of a temporary array do not compile (`view() &&` is deleted, and
//   so are view_mut, data and data_mut): the view would outlive its elements.
// - Read-only access to the storage (`storage()`) gives a const Memory; the
//   storage leaves an array writable only by `std::move(a).into_storage()`,
//   which hands it to a new holder bound by the same rule.
// A view taken from an array stays valid until the array is destroyed,
// assigned to or mutably accessed, whichever comes first.
//
// Failures: a shape, strides or data that do not fit (too many elements, a
// view that reaches outside its data, a size mismatch, a reshape that does not
// fit) throw `ShapeError`. Misuse by the caller panics: an axis or index out of
// range ("index out of bounds: the len is L but the index is I"), a slice step
// of 0 or a slice bound past the axis, a list of axes that is not a
// permutation, zipped views of different shapes, an assignment from a source
// that cannot be broadcast.
//
// Thread-safety: as for any value type. Distinct arrays may be used from
// different threads even when they share storage; one array or view used
// from several threads needs all of them to only read.
//
// Element types: any trivially copyable type of 1, 2, 4 or 8 bytes; the
// system's storage types are listed in HALCYTE_FOR_EACH_STORAGE_TYPE (base/small_types.hpp).
// Copies and fills move elements as plain bytes.

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/small_types.hpp"
#include "nd/dims.hpp"
#include "nd/kernels.hpp"
#include "nd/layout.hpp"
#include "nd/memory.hpp"

namespace halcyte::nd {

template <typename T>
concept StorageType = std::is_trivially_copyable_v<T> && !std::is_const_v<T> && !std::is_volatile_v<T> &&
                      (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8) && alignof(T) <= sizeof(T);

template <StorageType T>
class ArrayView;
template <StorageType T>
class ArrayViewMut;
template <StorageType T>
class Array;

namespace detail {

// The data pointer of an array without elements: non-null, aligned, never read.
template <typename T>
T* dangling() noexcept {
  return reinterpret_cast<T*>(Memory::ALIGNMENT);
}

template <typename T>
const std::byte* bytes_of(const T* p) noexcept {
  return reinterpret_cast<const std::byte*>(p);
}
template <typename T>
std::byte* bytes_of(T* p) noexcept {
  return reinterpret_cast<std::byte*>(p);
}

// What views share: pointer, shape, strides, and the rewrites that return a
// view of the same kind (`Derived`) over the same elements.
template <typename P, typename Derived>
class ViewBase {
 public:
  using pointer = P;
  using reference = std::remove_pointer_t<P>&;

  const Shape& shape() const noexcept { return shape_; }
  const Strides& strides() const noexcept { return strides_; }
  std::size_t ndim() const noexcept { return shape_.size(); }
  // Number of elements (1 for rank 0).
  std::uint64_t len() const noexcept { return len_of(shape_); }
  bool is_empty() const noexcept { return len() == 0; }
  bool is_standard_layout() const { return nd::is_standard_layout(shape_, strides_); }
  bool is_contiguous() const { return nd::is_contiguous(shape_, strides_); }
  // The element at index (0, ..., 0); not dereferenceable when empty.
  P data() const noexcept { return ptr_; }

  // The element at `index`, or nullptr when the index has another rank or a
  // component past its axis.
  P get(std::span<const std::uint64_t> index) const noexcept {
    if (index.size() != shape_.size()) return nullptr;
    std::int64_t offset = 0;
    for (std::size_t k = 0; k < index.size(); ++k) {
      if (index[k] >= shape_.data()[k]) return nullptr;
      offset += static_cast<std::int64_t>(index[k]) * strides_.data()[k];
    }
    return ptr_ + offset;
  }
  // The element at `index`; panics like get() would return nullptr.
  reference at(std::span<const std::uint64_t> index) const {
    P p = get(index);
    if (p == nullptr) [[unlikely]]
      panic_bad_index(index, shape_);
    return *p;
  }
  reference at(std::initializer_list<std::uint64_t> index) const {
    return at(std::span<const std::uint64_t>(index.begin(), index.size()));
  }

  // One axis sliced: negative start/end count from the end, an absent end is
  // the length, an end below the start leaves the axis empty; start or end
  // past the axis, or step 0, panic. A positive step selects start,
  // start + step, ... below the end; a negative one selects end - 1,
  // end - 1 - |step|, ... not below the start (the axis reversed). The new
  // length is ceil((end - start) / |step|); the stride becomes stride * step,
  // or 0 on an axis left with at most one element.
  Derived slice_axis(std::size_t axis, const Slice& slice) const {
    Shape shape = shape_;
    Strides strides = strides_;
    const std::int64_t moved = nd::detail::slice_axis(shape, strides, axis, slice);
    return Derived(ptr_ + moved, std::move(shape), std::move(strides));
  }
  // The sub-view at `index` on `axis`, which disappears.
  Derived index_axis(std::size_t axis, std::uint64_t index) const { return indexed(axis, index, false); }
  // The same, keeping `axis` with length 1.
  Derived collapse_axis(std::size_t axis, std::uint64_t index) const { return indexed(axis, index, true); }
  // Axis i of the result is axis axes[i] of this view; `axes` must be a
  // permutation of 0..ndim-1 (an entry >= ndim panics with the
  // index-out-of-bounds text, a repeat or omission otherwise).
  Derived permuted_axes(std::span<const std::size_t> axes) const {
    Shape shape = shape_;
    Strides strides = strides_;
    nd::detail::permute_axes(shape, strides, axes);
    return Derived(ptr_, std::move(shape), std::move(strides));
  }
  Derived permuted_axes(std::initializer_list<std::size_t> axes) const {
    return permuted_axes(std::span<const std::size_t>(axes.begin(), axes.size()));
  }
  // The axes in reverse order (the transpose of a matrix).
  Derived reversed_axes() const {
    Shape shape = shape_;
    Strides strides = strides_;
    nd::detail::reverse_axes(shape, strides);
    return Derived(ptr_, std::move(shape), std::move(strides));
  }
  // The same elements in row-major order under another shape of the same
  // element count; throws ShapeError when the count differs or this view is
  // not in standard layout.
  Derived reshape(const Shape& shape) const {
    nd::detail::check_reshape(shape_, strides_, shape);
    return Derived(ptr_, shape, standard_strides(shape));
  }

 protected:
  ViewBase() = default;
  ViewBase(P ptr, Shape shape, Strides strides) : ptr_(ptr), shape_(std::move(shape)), strides_(std::move(strides)) {}

  Derived indexed(std::size_t axis, std::uint64_t index, bool keep) const {
    Shape shape = shape_;
    Strides strides = strides_;
    const std::int64_t moved = nd::detail::index_axis(shape, strides, axis, index, keep);
    return Derived(ptr_ + moved, std::move(shape), std::move(strides));
  }

  P ptr_ = dangling<std::remove_pointer_t<P>>();
  Shape shape_{0};
  Strides strides_{1};
};

}  // namespace detail

template <StorageType T>
class ArrayView : public detail::ViewBase<const T*, ArrayView<T>> {
  using Base = detail::ViewBase<const T*, ArrayView<T>>;

 public:
  using element_type = T;

  // An empty one-axis view.
  ArrayView() = default;
  ArrayView(const ArrayViewMut<T>& view);

  // A row-major view of `shape` over the start of `data`; throws ShapeError
  // when `data` is too short.
  static ArrayView from_data(std::span<const T> data, const Shape& shape) {
    return from_data(data, shape, standard_strides(shape), 0);
  }
  // A view whose index 0 is data[offset]; throws ShapeError (with the values)
  // unless every reachable element lies within `data`.
  static ArrayView from_data(std::span<const T> data, const Shape& shape, const Strides& strides,
                             std::uint64_t offset = 0) {
    detail::check_view_bounds(shape, strides, offset, data.size());
    return ArrayView(data.data() + offset, shape, strides);
  }

  // A new axis of `len` elements and stride 0 at `pos` (0..ndim; panics past
  // that). Every index along it reaches the same elements.
  ArrayView insert_axis(std::size_t pos, std::uint64_t len = 1) const {
    Shape shape = this->shape_;
    Strides strides = this->strides_;
    detail::insert_axis(shape, strides, pos, len);
    return ArrayView(this->ptr_, std::move(shape), std::move(strides));
  }
  // This view repeated to `shape` by the usual rule (axes aligned at the end;
  // an axis of length 1 stretches with stride 0; missing leading axes are
  // added with stride 0), or nullopt when the shapes are incompatible.
  std::optional<ArrayView> broadcast(const Shape& shape) const {
    Strides strides;
    if (!detail::broadcast_strides(this->shape_, this->strides_, shape, strides)) return std::nullopt;
    return ArrayView(this->ptr_, shape, std::move(strides));
  }

  // An owned copy: a view whose elements fill one contiguous block (any axis
  // order, either sign) is copied as that block and keeps its strides; any
  // other view is copied into row-major order.
  Array<T> to_owned() const;
  // An owned copy in row-major order, whatever this view's layout.
  Array<T> as_standard_layout() const;
  // The elements in row-major order of their indices.
  std::vector<T> to_vec() const;

 private:
  friend Base;
  friend class Array<T>;
  friend class ArrayViewMut<T>;
  ArrayView(const T* ptr, Shape shape, Strides strides) : Base(ptr, std::move(shape), std::move(strides)) {}
};

template <StorageType T>
class ArrayViewMut : public detail::ViewBase<T*, ArrayViewMut<T>> {
  using Base = detail::ViewBase<T*, ArrayViewMut<T>>;

 public:
  using element_type = T;

  ArrayViewMut() = default;

  static ArrayViewMut from_data(std::span<T> data, const Shape& shape) {
    return from_data(data, shape, standard_strides(shape), 0);
  }
  // As ArrayView::from_data. Overlapping layouts (a stride of 0 on a longer
  // axis) are accepted; writes to a shared element then overwrite each other.
  static ArrayViewMut from_data(std::span<T> data, const Shape& shape, const Strides& strides,
                                std::uint64_t offset = 0) {
    detail::check_view_bounds(shape, strides, offset, data.size());
    return ArrayViewMut(data.data() + offset, shape, strides);
  }

  ArrayView<T> view() const { return ArrayView<T>(*this); }

  // A new axis of length 1 at `pos` (0..ndim; panics past that).
  ArrayViewMut insert_axis(std::size_t pos) const {
    Shape shape = this->shape_;
    Strides strides = this->strides_;
    detail::insert_axis(shape, strides, pos, 1);
    return ArrayViewMut(this->ptr_, std::move(shape), std::move(strides));
  }

  // Every element set to `value`.
  void fill(const T& value) const {
    detail::fill_elements(sizeof(T), detail::bytes_of(this->ptr_), this->strides_, this->shape_, &value);
  }
  // Elements copied from `src`: of the same shape, index by index; of another
  // shape, broadcast to this one (a rank-0 source fills); a source that
  // cannot be broadcast panics. Overlap with `src` is allowed: the result is
  // as if `src` were read completely first.
  void assign(const ArrayView<T>& src) const {
    if (src.shape() == this->shape_) {
      copy_from(src);
      return;
    }
    std::optional<ArrayView<T>> stretched = src.broadcast(this->shape_);
    if (!stretched) [[unlikely]]
      panic(fmt::format("cannot broadcast shape {} to shape {}", src.shape(), this->shape_));
    copy_from(*stretched);
  }

 private:
  friend Base;
  friend class Array<T>;
  friend class ArrayView<T>;
  ArrayViewMut(T* ptr, Shape shape, Strides strides) : Base(ptr, std::move(shape), std::move(strides)) {}

  void copy_from(const ArrayView<T>& src) const {
    detail::copy_elements(sizeof(T), detail::bytes_of(this->ptr_), this->strides_, detail::bytes_of(src.data()),
                          src.strides(), this->shape_);
  }
};

template <StorageType T>
ArrayView<T>::ArrayView(const ArrayViewMut<T>& view) : Base(view.data(), view.shape(), view.strides()) {}

template <StorageType T>
class Array {
 public:
  using element_type = T;

  // An empty one-axis array without storage.
  Array() = default;
  // Shares the storage, or copies the elements when it is exclusive (see
  // the copy-on-write rule above).
  Array(const Array& other)
      : storage_(other.storage_), offset_(other.offset_), shape_(other.shape_), strides_(other.strides_) {
    if (storage_ && storage_->is_exclusive()) detach();
  }
  Array& operator=(const Array& other) {
    if (this != &other) *this = Array(other);
    return *this;
  }
  // The moved-from array is left empty, like a default one.
  Array(Array&& other) noexcept
      : storage_(std::move(other.storage_)),
        offset_(std::exchange(other.offset_, 0)),
        shape_(std::exchange(other.shape_, Shape{0})),
        strides_(std::exchange(other.strides_, Strides{1})) {}
  Array& operator=(Array&& other) noexcept {
    if (this != &other) {
      storage_ = std::move(other.storage_);
      offset_ = std::exchange(other.offset_, 0);
      shape_ = std::exchange(other.shape_, Shape{0});
      strides_ = std::exchange(other.strides_, Strides{1});
    }
    return *this;
  }
  ~Array() = default;

  // New row-major arrays. Each throws ShapeError when the shape has more than
  // 2^63 - 1 elements or its bytes exceed Memory::MAX_CAPACITY.
  static Array zeros(const Shape& shape) {
    const std::uint64_t bytes = checked_byte_len(shape, sizeof(T));
    return Array(Memory::allocate(bytes), 0, shape, standard_strides(shape));
  }
  static Array from_elem(const Shape& shape, const T& value) {
    Array a = zeros(shape);
    a.fill(value);
    return a;
  }
  // The elements of `values` in row-major order; throws ShapeError when their
  // number differs from the shape's element count.
  static Array from_vec(const Shape& shape, const std::vector<T>& values) {
    Array a = zeros(shape);
    if (values.size() != a.len()) [[unlikely]]
      throw ShapeError(fmt::format("shape {} holds {} elements but the data has {}", shape, a.len(), values.size()));
    if constexpr (std::is_same_v<T, bool>) {
      bool* out = a.writable();
      for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i];
    } else if (!values.empty()) {
      std::memcpy(a.writable(), values.data(), values.size() * sizeof(T));
    }
    return a;
  }
  // Element at index i is f(i), f taking std::span<const std::uint64_t> and
  // called once per index in row-major order.
  template <typename F>
  static Array from_shape_fn(const Shape& shape, F&& f) {
    Array a = zeros(shape);
    const std::uint64_t n = a.len();
    if (n == 0) return a;
    T* out = a.writable();
    const std::size_t rank = shape.size();
    Shape index(rank, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
      out[i] = f(index.span());
      for (std::size_t k = rank; k-- > 0;) {
        if (++index.data()[k] < shape.data()[k]) break;
        index.data()[k] = 0;
      }
    }
    return a;
  }
  // An array on existing storage: index 0 at element `offset` of `memory`,
  // which the array then shares (sharing rule 4 of memory.hpp); exclusive
  // memory that another holder keeps is copied instead. Throws ShapeError when
  // the elements reach past the memory's capacity, overlap each other, or the
  // first element is not aligned for T.
  static Array from_storage(std::shared_ptr<Memory> memory, std::uint64_t offset, const Shape& shape,
                            const Strides& strides) {
    check(memory != nullptr, "memory != nullptr");
    const auto address = reinterpret_cast<std::uintptr_t>(memory->data());
    if (address % alignof(T) != 0) [[unlikely]]
      throw ShapeError(fmt::format("storage at {:#x} is not aligned for elements of {} bytes", address, sizeof(T)));
    detail::check_view_bounds(shape, strides, offset, memory->capacity() / sizeof(T));
    detail::check_no_overlap(shape, strides);
    const bool shared_exclusive = memory->is_exclusive() && !Memory::held_alone(memory);
    Array a(std::move(memory), offset, shape, strides);
    if (shared_exclusive) a.detach();
    return a;
  }
  // Row-major on existing storage from its start.
  static Array from_storage(std::shared_ptr<Memory> memory, const Shape& shape) {
    return from_storage(std::move(memory), 0, shape, standard_strides(shape));
  }

  const Shape& shape() const noexcept { return shape_; }
  const Strides& strides() const noexcept { return strides_; }
  std::size_t ndim() const noexcept { return shape_.size(); }
  std::uint64_t len() const noexcept { return detail::len_of(shape_); }
  bool is_empty() const noexcept { return len() == 0; }
  bool is_standard_layout() const { return nd::is_standard_layout(shape_, strides_); }
  bool is_contiguous() const { return nd::is_contiguous(shape_, strides_); }

  // The storage, read-only (null for an array without storage: default or
  // moved-from), and the element offset of index 0 within it.
  const Memory* storage() const noexcept { return storage_.get(); }
  std::uint64_t offset() const noexcept { return offset_; }
  // The storage itself, for a new holder (a tensor buffer) that takes it
  // under the sharing rule of memory.hpp: it may be shared with other arrays
  // and may be exclusive. Read offset(), shape() and strides() first: the
  // array is left empty, like a moved-from one.
  std::shared_ptr<Memory> into_storage() && {
    Array gone = std::move(*this);
    return std::move(gone.storage_);
  }

  // The element at index 0.
  const T* data() const& noexcept {
    return storage_ ? reinterpret_cast<const T*>(storage_->data()) + offset_ : detail::dangling<const T>();
  }
  const T* data() const&& = delete;
  // The element at index 0, writable; marks the storage exclusive.
  T* data_mut() & {
    T* p = writable();
    if (storage_ && len() != 0) storage_->make_exclusive();
    return p;
  }
  T* data_mut() && = delete;

  ArrayView<T> view() const& { return ArrayView<T>(data(), shape_, strides_); }
  ArrayView<T> view() const&& = delete;
  // Marks the storage exclusive.
  ArrayViewMut<T> view_mut() & {
    T* p = data_mut();
    return ArrayViewMut<T>(p, shape_, strides_);
  }
  ArrayViewMut<T> view_mut() && = delete;
  const T& at(std::span<const std::uint64_t> index) const { return view().at(index); }
  const T& at(std::initializer_list<std::uint64_t> index) const { return view().at(index); }
  std::vector<T> to_vec() const { return view().to_vec(); }

  // This array in row-major order: shares the storage when it already is.
  Array as_standard_layout() const { return is_standard_layout() ? *this : view().as_standard_layout(); }
  // The elements in row-major order under another shape of the same count
  // (throws ShapeError otherwise); shares the storage when the array is in
  // standard layout.
  Array reshape(const Shape& shape) const {
    Array a = as_standard_layout();
    detail::check_reshape(a.shape_, a.strides_, shape);
    a.shape_ = shape;
    a.strides_ = standard_strides(shape);
    return a;
  }

  void fill(const T& value) { writable_view().fill(value); }
  // As ArrayViewMut::assign.
  void assign(const ArrayView<T>& src) { writable_view().assign(src); }

 private:
  friend class ArrayView<T>;
  Array(std::shared_ptr<Memory> storage, std::uint64_t offset, Shape shape, Strides strides)
      : storage_(std::move(storage)), offset_(offset), shape_(std::move(shape)), strides_(std::move(strides)) {}

  // The element at index 0 for a write that ends before the caller returns:
  // storage of its own first, no exclusive mark.
  T* writable() {
    if (storage_ && len() != 0 && !Memory::held_alone(storage_)) detach();
    return storage_ ? reinterpret_cast<T*>(storage_->data_mut()) + offset_ : detail::dangling<T>();
  }
  ArrayViewMut<T> writable_view() {
    T* p = writable();
    return ArrayViewMut<T>(p, shape_, strides_);
  }

  // Switches to a fresh, unmarked copy of the elements (in the same layout
  // when they fill one block, else row-major).
  void detach() {
    detail::OwnedParts parts = detail::owned_copy(sizeof(T), detail::bytes_of(data()), shape_, strides_, true);
    storage_ = std::move(parts.memory);
    offset_ = parts.offset;
    strides_ = std::move(parts.strides);
  }

  std::shared_ptr<Memory> storage_;
  std::uint64_t offset_ = 0;
  Shape shape_{0};
  Strides strides_{1};
};

template <StorageType T>
Array<T> ArrayView<T>::to_owned() const {
  detail::OwnedParts parts =
      detail::owned_copy(sizeof(T), detail::bytes_of(this->ptr_), this->shape_, this->strides_, true);
  return Array<T>(std::move(parts.memory), parts.offset, this->shape_, std::move(parts.strides));
}

template <StorageType T>
Array<T> ArrayView<T>::as_standard_layout() const {
  detail::OwnedParts parts =
      detail::owned_copy(sizeof(T), detail::bytes_of(this->ptr_), this->shape_, this->strides_, false);
  return Array<T>(std::move(parts.memory), parts.offset, this->shape_, std::move(parts.strides));
}

// ---------------------------------------------------------------------------
// Iteration. Every walk visits the elements in row-major order of their
// indices (last axis fastest), lane by lane: a lane is a run along the last
// axis, with axes of length 1 dropped and axes that are contiguous for every
// operand merged into longer lanes.

// Anything with data(), shape() and strides(): the views, and arrays (read-only).
template <typename V>
concept ViewLike = requires(const V& v) {
  v.data();
  { v.shape() } -> std::convertible_to<const Shape&>;
  { v.strides() } -> std::convertible_to<const Strides&>;
};

// A run of elements: element i is ptr[i * stride].
template <typename E>
struct Lane {
  E* ptr;
  std::int64_t stride;
  E& operator[](std::uint64_t i) const { return ptr[static_cast<std::int64_t>(i) * stride]; }
};

namespace detail {

[[noreturn]] void panic_zip_shapes(const Shape& a, const Shape& b);

template <ViewLike V>
using ElementOf = std::remove_pointer_t<decltype(std::declval<const V&>().data())>;

// Calls lane(len, offsets, steps) per lane, offsets and steps in elements per
// operand.
template <std::size_t N, typename F>
void walk_lanes(const Shape& full_shape, std::array<Strides, N>& strides, F&& lane) {
  Shape shape = full_shape;
  if (!plan_lanes(shape, strides)) return;
  std::array<std::int64_t, N> offsets{};
  std::array<std::int64_t, N> steps{};
  const std::size_t rank = shape.size();
  if (rank == 0) {
    lane(std::uint64_t{1}, offsets, steps);
    return;
  }
  const std::size_t inner = rank - 1;
  for (std::size_t i = 0; i < N; ++i) steps[i] = strides[i].data()[inner];
  const std::uint64_t lane_len = shape.data()[inner];
  Shape index(inner, 0);
  for (;;) {
    lane(lane_len, offsets, steps);
    std::size_t k = inner;
    for (;;) {
      if (k == 0) return;
      --k;
      if (++index.data()[k] < shape.data()[k]) {
        for (std::size_t i = 0; i < N; ++i) offsets[i] += strides[i].data()[k];
        break;
      }
      index.data()[k] = 0;
      const auto back = static_cast<std::int64_t>(shape.data()[k] - 1);
      for (std::size_t i = 0; i < N; ++i) offsets[i] -= strides[i].data()[k] * back;
    }
  }
}

template <typename F, typename... V, std::size_t... I>
void for_each_lane_impl(std::index_sequence<I...>, F& f, const V&... views) {
  constexpr std::size_t N = sizeof...(V);
  const Shape& shape = std::get<0>(std::tie(views...)).shape();
  ((views.shape() == shape ? void() : panic_zip_shapes(shape, views.shape())), ...);
  std::array<Strides, N> strides{views.strides()...};
  const auto pointers = std::make_tuple(views.data()...);
  walk_lanes<N>(shape, strides, [&](std::uint64_t len, const auto& offsets, const auto& steps) {
    f(len, Lane<ElementOf<V>>{std::get<I>(pointers) + offsets[I], steps[I]}...);
  });
}

}  // namespace detail

// f(len, Lane<E1>, ..., Lane<EN>) per lane of 1 to 4 views of one shape
// (panics otherwise), E being const T for read-only operands.
template <typename F, ViewLike... V>
void for_each_lane(F&& f, const V&... views) {
  static_assert(sizeof...(V) >= 1 && sizeof...(V) <= 4);
  detail::for_each_lane_impl(std::index_sequence_for<V...>{}, f, views...);
}

// f(element) for every element, in row-major order.
template <ViewLike V, typename F>
void for_each(const V& view, F&& f) {
  for_each_lane(
      [&f](std::uint64_t n, auto lane) {
        if (lane.stride == 1) {
          for (std::uint64_t i = 0; i < n; ++i) f(lane.ptr[i]);
        } else {
          for (std::uint64_t i = 0; i < n; ++i) f(lane[i]);
        }
      },
      view);
}

// f(a_element, b_element) for every index of two views of one shape.
template <ViewLike A, ViewLike B, typename F>
void zip_for_each(const A& a, const B& b, F&& f) {
  for_each_lane(
      [&f](std::uint64_t n, auto la, auto lb) {
        if (la.stride == 1 && lb.stride == 1) {
          for (std::uint64_t i = 0; i < n; ++i) f(la.ptr[i], lb.ptr[i]);
        } else {
          for (std::uint64_t i = 0; i < n; ++i) f(la[i], lb[i]);
        }
      },
      a, b);
}

// f(a_element, b_element, c_element) for every index of three views of one shape.
template <ViewLike A, ViewLike B, ViewLike C, typename F>
void zip_for_each(const A& a, const B& b, const C& c, F&& f) {
  for_each_lane(
      [&f](std::uint64_t n, auto la, auto lb, auto lc) {
        if (la.stride == 1 && lb.stride == 1 && lc.stride == 1) {
          for (std::uint64_t i = 0; i < n; ++i) f(la.ptr[i], lb.ptr[i], lc.ptr[i]);
        } else {
          for (std::uint64_t i = 0; i < n; ++i) f(la[i], lb[i], lc[i]);
        }
      },
      a, b, c);
}

template <StorageType T>
std::vector<T> ArrayView<T>::to_vec() const {
  std::vector<T> out;
  out.reserve(this->len());
  if constexpr (std::is_same_v<T, bool>) {
    for_each(*this, [&out](bool v) { out.push_back(v); });
  } else {
    out.resize(this->len());
    if (!out.empty())
      detail::copy_elements(sizeof(T), detail::bytes_of(out.data()), standard_strides(this->shape_),
                            detail::bytes_of(this->ptr_), this->strides_, this->shape_);
  }
  return out;
}

// The instances built once in array.cpp, one set per storage type; PREFIX
// is `extern` for the declarations here and empty for the definitions.
#define HALCYTE_ND_ARRAY_INSTANCES(PREFIX, T) \
  PREFIX template class ArrayView<T>;         \
  PREFIX template class ArrayViewMut<T>;      \
  PREFIX template class Array<T>;
#define HALCYTE_ND_ARRAY_EXTERN(T) HALCYTE_ND_ARRAY_INSTANCES(extern, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_ND_ARRAY_EXTERN)
#undef HALCYTE_ND_ARRAY_EXTERN

}  // namespace halcyte::nd
