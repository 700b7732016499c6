// Moving elements between buffers through strided shapes.

#include "npu_ir_common/tensor_gather.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "npu_ir_common/tensor_fill.hpp"

namespace halcyte {

namespace {

// Positions of a strided shape: the product of its sizes (1 without axes).
std::uint64_t position_count(const Projection& shape) {
  std::uint64_t n = 1;
  for (const AxisTagSizeStride& axis : shape.axes) {
    n = mul_or_panic(n, axis.size);
  }
  return n;
}

// The element at a signed offset, or null outside the source.
template <typename T>
const T* element_at(std::span<const T> source, std::uint64_t raw_offset) {
  const auto offset = static_cast<std::int64_t>(raw_offset);
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= source.size()) return nullptr;
  return &source[static_cast<std::size_t>(offset)];
}

// A destination element no source element reaches holds zero bytes: a
// block that did not start zeroed gets them written.
template <typename T>
void miss(T& element, bool unwritten) {
  if (unwritten) std::memset(static_cast<void*>(&element), 0, sizeof(T));
}

// What a gather reads: a buffer's elements, or runs of them joined in order.
template <typename T>
class GatherSource {
 public:
  explicit GatherSource(std::span<const T> elements) : elements_(elements), size_(elements.size()) {}

  GatherSource(std::span<const T> elements, const BufferRuns& runs)
      : elements_(elements), starts_(runs.starts), length_(runs.length), joined_(true) {
    for (const std::uint64_t start : runs.starts)
      if (start > elements.size() || runs.length > elements.size() - start)
        panic(fmt::format("a run of {} elements at {} leaves a source of {}", runs.length, start, elements.size()));
    size_ = mul_or_panic(std::uint64_t{runs.starts.size()}, runs.length);
  }

  std::int64_t size() const { return static_cast<std::int64_t>(size_); }

  // The element at a signed offset, or null outside the source.
  const T* at(std::uint64_t raw_offset) const {
    if (!joined_) return element_at(elements_, raw_offset);
    const auto offset = static_cast<std::int64_t>(raw_offset);
    if (offset < 0 || static_cast<std::uint64_t>(offset) >= size_) return nullptr;
    const auto k = static_cast<std::uint64_t>(offset);
    return &elements_[static_cast<std::size_t>(starts_[k / length_] + k % length_)];
  }

  // n elements from `offset` on, all inside the source.
  void copy(T* out, std::uint64_t offset, std::uint64_t n) const {
    if (!joined_) {
      std::memcpy(out, elements_.data() + offset, n * sizeof(T));
      return;
    }
    while (n > 0) {
      const std::uint64_t within = offset % length_;
      const std::uint64_t piece = std::min(n, length_ - within);
      std::memcpy(out, elements_.data() + starts_[offset / length_] + within, piece * sizeof(T));
      out += piece;
      offset += piece;
      n -= piece;
    }
  }

 private:
  std::span<const T> elements_;
  std::span<const std::uint64_t> starts_;
  std::uint64_t length_ = 0;
  std::uint64_t size_ = 0;
  bool joined_ = false;
};

// Rounds the axis at `position` up to a multiple of n and splits it into
// (size / n, stride * n) and (n, stride).
void split_rounded(Projection& shape, std::uint64_t position, std::uint64_t n) {
  halcops::round_up_size(shape.axes[position], n);
  const bool split = shape.split_axis(position, n).has_value();
  check(split, "split of a rounded axis");
}

// Sizes and strides (in elements), outermost first, of a row-major walk.
struct Walk {
  std::vector<std::uint64_t> sizes;
  std::vector<std::int64_t> strides;
};

// The number of positions at the end of `walk` that are adjacent elements
// (innermost stride 1 and every merged stride equal to the run below it);
// length-1 axes are dropped first since they never move the walk.
std::uint64_t contiguous_run(Walk& walk) {
  Walk kept;
  for (std::size_t k = 0; k < walk.sizes.size(); ++k)
    if (walk.sizes[k] != 1) {
      kept.sizes.push_back(walk.sizes[k]);
      kept.strides.push_back(walk.strides[k]);
    }
  walk = std::move(kept);
  std::uint64_t run = 1;
  for (std::size_t k = walk.sizes.size(); k-- > 0;) {
    if (walk.strides[k] != static_cast<std::int64_t>(run)) break;
    run *= walk.sizes[k];
  }
  return run;
}

// `walk` regrouped into runs of `chunk` adjacent positions (chunk divides its
// contiguous run): the axes that step from one run to the next.
Walk chunk_steps(const Walk& walk, std::uint64_t chunk) {
  Walk steps;
  std::uint64_t covered = 1;
  std::size_t k = walk.sizes.size();
  while (covered % chunk != 0 || covered < chunk) covered *= walk.sizes[--k];
  for (std::size_t j = 0; j < k; ++j) {
    steps.sizes.push_back(walk.sizes[j]);
    steps.strides.push_back(walk.strides[j]);
  }
  steps.sizes.push_back(covered / chunk);
  steps.strides.push_back(static_cast<std::int64_t>(chunk));
  return steps;
}

// Offsets of a walk, one position at a time, wrapping as OffsetSequence's do.
class Odometer {
 public:
  explicit Odometer(const Walk& walk) : walk_(walk), index_(walk.sizes.size(), 0) {}
  std::int64_t offset() const { return offset_; }
  void step() {
    for (std::size_t k = index_.size(); k-- > 0;) {
      offset_ = wrapping_add(offset_, walk_.strides[k]);
      if (++index_[k] < walk_.sizes[k]) return;
      offset_ = wrapping_sub(offset_, wrapping_mul(static_cast<std::int64_t>(index_[k]), walk_.strides[k]));
      index_[k] = 0;
    }
  }

 private:
  const Walk& walk_;
  std::vector<std::uint64_t> index_;
  std::int64_t offset_ = 0;
};

// The copy of gather_from_buffer when both sides have adjacent elements in
// runs longer than one: one memcpy per common run, element by element only
// where a run leaves the source. False when there is no such run.
template <typename T>
bool gather_runs(const Projection& view, const GatherSource<T>& source_elements, const nd::ArrayViewMut<T>& destination,
                 bool unwritten) {
  if (destination.len() == 0) return false;
  Walk from;
  for (const AxisTagSizeStride& axis : view.axes) {
    from.sizes.push_back(axis.size);
    from.strides.push_back(axis.stride);
  }
  Walk to{std::vector<std::uint64_t>(destination.shape().begin(), destination.shape().end()),
          std::vector<std::int64_t>(destination.strides().begin(), destination.strides().end())};
  const std::uint64_t chunk = std::gcd(contiguous_run(from), contiguous_run(to));
  if (chunk <= 1) return false;
  const Walk from_steps = chunk_steps(from, chunk);
  const Walk to_steps = chunk_steps(to, chunk);
  Odometer source(from_steps);
  Odometer target(to_steps);
  const std::int64_t size = source_elements.size();
  for (std::uint64_t c = destination.len() / chunk; c > 0; --c) {
    T* out = destination.data() + target.offset();
    const std::int64_t at = wrapping_add(view.offset, source.offset());
    if (at >= 0 && at <= size - static_cast<std::int64_t>(chunk)) {
      source_elements.copy(out, static_cast<std::uint64_t>(at), chunk);
    } else {
      for (std::uint64_t j = 0; j < chunk; ++j) {
        const T* in = source_elements.at(static_cast<std::uint64_t>(wrapping_add(at, static_cast<std::int64_t>(j))));
        if (in != nullptr)
          out[j] = *in;
        else
          miss(out[j], unwritten);
      }
    }
    source.step();
    target.step();
  }
  return true;
}

}  // namespace

template <TensorElement T>
void read_strided_rows(const Projection& shape, const Buffer& source, std::uint64_t chunk_size, std::uint64_t skip,
                       std::uint64_t take, const nd::ArrayViewMut<T>& destination) {
  const std::span<const T> elements = source.as_slice<T>();
  if (chunk_size == 0) panic("chunk_size must not be 0");
  check_index(0, destination.ndim());
  const std::uint64_t positions = position_count(shape);
  const std::uint64_t rows = destination.shape()[0];
  const std::uint64_t row_len = rows == 0 ? 0 : destination.len() / rows;
  // Every row and window is checked before the first write.
  const std::uint64_t source_rows = positions / chunk_size + (positions % chunk_size != 0 ? 1 : 0);
  if (source_rows != rows)
    panic(fmt::format("{} source rows of {} positions for {} destination rows", source_rows, chunk_size, rows));
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint64_t length = std::min(chunk_size, positions - r * chunk_size);
    const std::uint64_t window = length > skip ? std::min(take, length - skip) : 0;
    if (window != row_len)
      panic(fmt::format("source row {} gives {} elements for a destination row of {}", r, window, row_len));
  }
  halcops::OffsetSequence offsets = shape.offsets();
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint64_t length = std::min(chunk_size, positions - r * chunk_size);
    offsets.advance_by(std::min(skip, length));
    nd::for_each(destination.index_axis(0, r), [&](T& out) {
      if (const T* in = element_at(elements, *offsets.next())) out = *in;
    });
    offsets.advance_by(length - std::min(skip, length) - row_len);
  }
}

namespace {

// The tensor's buffer anew, its element k (row-major) the source's element
// at the k-th offset of `view`; `runs` null reads the source's own elements.
void gather_into(Tensor& tensor, const Projection& view, const Buffer& source_in, const BufferRuns* runs) {
  // The source may be this tensor's own buffer, which is replaced below.
  const bool own = &source_in == &tensor.buffer;
  const Buffer held = own ? std::move(tensor.buffer) : Buffer();
  const Buffer& source = own ? held : source_in;
  const std::uint64_t bytes = tensor.size_in_bytes();
  tensor.buffer = Buffer();
  std::optional<FreshBlock> block;
  visit_storage(tensor.element_type, [&]<typename T>() {
    if (!accepts<T>(tensor.element_type.kind())) {
      tensor.buffer = FreshBlock(bytes, true).into_buffer();
      (void)tensor.array_view<T>();  // the type error
    }
    ArrayLayout layout = tensor.shape.array_layout();
    const std::uint64_t offset = layout.offset;
    // A layout that covers the block exactly has every byte written below,
    // so its block needs no zeroing first; one with gaps keeps them zero.
    const bool unwritten = covers_block(layout, sizeof(T), bytes);
    block.emplace(bytes, !unwritten);
    const nd::ArrayViewMut<T> destination =
        block->view<T>(ShapeWithStride{std::move(layout.sizes), std::move(layout.strides)}, offset);
    const GatherSource<T> elements =
        runs == nullptr ? GatherSource<T>(source.as_slice<T>()) : GatherSource<T>(source.as_slice<T>(), *runs);
    if (position_count(view) != destination.len())
      panic(fmt::format("a view of {} positions for {} elements", position_count(view), destination.len()));
    if (gather_runs(view, elements, destination, unwritten)) return;
    halcops::OffsetSequence offsets = view.offsets();
    nd::for_each(destination, [&](T& out) {
      if (const T* in = elements.at(*offsets.next()))
        out = *in;
      else
        miss(out, unwritten);
    });
  });
  tensor.buffer = std::move(*block).into_buffer();
}

// A projection's axes as one strided shape; the parts' own offsets are not
// part of the addressing.
Projection projection_view(const TensorShape& shape) {
  const ProjectionShape* projection = shape.get_if<ProjectionShape>();
  if (projection == nullptr) throw TensorError(fmt::format("tensor shape({}) should be a projection.", shape));
  Projection view;
  for (const Projection* part : {&projection->partitioning_shape, &projection->in_slice_shape, &projection->tail_shape})
    for (const AxisTagSizeStride& axis : part->axes) view.axes.push_back(axis);
  return view;
}

}  // namespace

void Tensor::gather_from_buffer(const Projection& view, const Buffer& source) {
  gather_into(*this, view, source, nullptr);
}

void Tensor::gather_projection(const Buffer& source) { gather_from_buffer(projection_view(shape), source); }

void gather_projection_runs(Tensor& tensor, const Buffer& source, const BufferRuns& runs) {
  gather_into(tensor, projection_view(tensor.shape), source, &runs);
}

void Tensor::split_projection_axis(const AxisTag& tag, std::uint64_t n) {
  ProjectionShape* projection = shape.get_if<ProjectionShape>();
  if (projection == nullptr) throw TensorError(fmt::format("tensor shape({}) should be a projection.", display(shape)));
  // The old layout as one strided shape over all axes of the three parts.
  const ProjectionShape laid = projection->to_buffer_shape().to_projection_shape();
  Projection view;
  for (const Projection* part : {&laid.partitioning_shape, &laid.in_slice_shape, &laid.tail_shape})
    for (const AxisTagSizeStride& axis : part->axes) view.axes.push_back(axis);
  std::uint64_t position = 0;
  while (position < view.axes.size() && !(view.axes[position].tag == tag)) ++position;
  if (position == view.axes.size()) throw TensorError(fmt::format("tag({}) not found", display(tag)));
  if (n == 0) panic(std::string(DIVIDE_BY_ZERO));

  split_rounded(view, position, n);
  std::uint64_t local = position;
  for (Projection* part : {&projection->partitioning_shape, &projection->in_slice_shape, &projection->tail_shape}) {
    if (local < part->axes.size()) {
      split_rounded(*part, local, n);
      break;
    }
    local -= part->axes.size();
  }
  gather_from_buffer(view, buffer);
}

#define HALCYTE_TENSOR_ROWS_DEFINE(T) HALCYTE_TENSOR_ROWS_INSTANCES(, T)
HALCYTE_FOR_EACH_STORAGE_TYPE(HALCYTE_TENSOR_ROWS_DEFINE)
#undef HALCYTE_TENSOR_ROWS_DEFINE

}  // namespace halcyte
