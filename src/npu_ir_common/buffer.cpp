/*
 * Keeps a logical byte size over a reference-counted memory block and copies the block only when
 * sharing has to end. Copies of a buffer share its block until one of them asks for write access,
 * which clones a block that is not held alone; a block marked exclusive is cloned as soon as the
 * buffer is copied. Byte access checks the size against the capacity, and typed views first check
 * the span of their layout against the size. The debug text prints the bytes in rows, up to a
 * limit read from the environment.
 */
#include "npu_ir_common/buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/checked.hpp"
#include "base/text.hpp"

namespace halcyte {
namespace {

constexpr std::string_view LINE_LIMIT_VARIABLE = "BUFFER_TRACE_LINE_LIMIT";
constexpr std::uint64_t DEFAULT_LINE_LIMIT = 1000000;
constexpr std::uint64_t BYTES_PER_LINE = 20;

// Every block of storage with nothing in it shares this one.
const std::shared_ptr<nd::Memory>& empty_memory() {
  // Moved-from buffers fall back to this block, so mem_ is not left null by a move.
  static const std::shared_ptr<nd::Memory> empty = nd::Memory::allocate(0);
  return empty;
}

[[noreturn]] void panic_range_end(std::uint64_t end, std::uint64_t len) {
  panic(fmt::format("range end index {} out of range for slice of length {}", end, len));
}

// Unsigned decimal with an optional leading '+'; the text of the failure.
std::uint64_t parse_line_limit(std::string_view value) {
  const auto fail = [&](std::string_view kind) -> std::uint64_t {
    // The panic does not return; the declared result type only lets callers write return
    // fail(...).
    panic(fmt::format("{}:{} cannot be parsed: {}", LINE_LIMIT_VARIABLE, value, kind));
  };
  if (value.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint64_t n = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    // Overflow is remembered instead of reported at once, so a bad character further on still
    // yields the invalid digit message.
    if (!overflow &&
        (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<unsigned>(c - '0'), &n)))
      overflow = true;
  }
  if (overflow) return fail("number too large to fit in target type");
  return n;
}

std::uint64_t line_limit() {
  const char* raw = std::getenv(LINE_LIMIT_VARIABLE.data());
  if (raw == nullptr) return DEFAULT_LINE_LIMIT;
  const std::string_view value(raw);
  if (!is_valid_utf8(value)) panic(fmt::format("value of {} is not a string", LINE_LIMIT_VARIABLE));
  return parse_line_limit(value);
}

}  // namespace

// ---- ShapeWithStride

std::optional<std::uint64_t> ShapeWithStride::checked_span() const {
  // Zero lengths are handled first because the strided sum below takes len - 1, which would wrap,
  // and because a zero makes the span 0 even if the other lengths overflow.
  for (const std::uint64_t len : shape)
    if (len == 0) return 0;
  if (stride.empty()) {
    std::uint64_t n = 1;
    for (const std::uint64_t len : shape)
      if (__builtin_mul_overflow(n, len, &n)) return std::nullopt;
    return n;
  }
  check_eq(stride.size(), shape.size());
  std::uint64_t n = 1;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    std::uint64_t reach = 0;
    // The span is one more than the offset of the last element: shape [2, 3] with strides [4, 1]
    // gives 1 + 1*4 + 2*1 = 7.
    if (__builtin_mul_overflow(shape.data()[k] - 1, stride.data()[k], &reach) || __builtin_add_overflow(n, reach, &n))
      return std::nullopt;
  }
  return n;
}

// The same computation as checked_span, but overflow panics instead of giving an empty optional.
std::uint64_t ShapeWithStride::span() const {
  for (const std::uint64_t len : shape)
    if (len == 0) return 0;
  std::uint64_t n = 1;
  if (stride.empty()) {
    for (const std::uint64_t len : shape) n = mul_or_panic(n, len);
    return n;
  }
  check_eq(stride.size(), shape.size());
  for (std::size_t k = 0; k < shape.size(); ++k)
    n = add_or_panic(n, mul_or_panic(shape.data()[k] - 1, stride.data()[k]));
  return n;
}

nd::Strides ShapeWithStride::element_strides() const {
  if (stride.empty()) return nd::standard_strides(shape);
  check_eq(stride.size(), shape.size());
  nd::Strides out;
  for (const std::uint64_t s : stride) {
    // A larger stride would turn negative in the signed form.
    check(s <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), "stride <= i64::MAX");
    out.push_back(static_cast<std::int64_t>(s));
  }
  return out;
}

// ---- BufferMemory

Buffer BufferMemory::allocate(std::uint64_t size) { return Buffer(nd::Memory::allocate(size), size); }

std::shared_ptr<nd::Memory> BufferMemory::clone(const nd::Memory& memory) {
  // The whole capacity is copied, not just a buffer's size, so bytes beyond the size survive a
  // clone and can be exposed later by set_size.
  auto copy = nd::Memory::allocate_for_overwrite(memory.capacity());
  if (memory.capacity() != 0) std::memcpy(copy->data_mut(), memory.data(), memory.capacity());
  return copy;
}

// ---- Buffer

Buffer::Buffer() : mem_(empty_memory()) {}

Buffer::Buffer(std::shared_ptr<nd::Memory> memory, std::uint64_t size) : mem_(std::move(memory)), size_(size) {
  check(mem_ != nullptr, "memory != nullptr");
  check(size_ <= mem_->capacity(), "size <= self.mem.capacity");
  // An exclusive block must not be shared between holders, so if the caller kept a pointer of its
  // own, this buffer takes a copy.
  if (mem_->is_exclusive() && !nd::Memory::held_alone(mem_)) mem_ = BufferMemory::clone(*mem_);
}

Buffer::Buffer(const Buffer& other)
    : mem_(other.mem_->is_exclusive() ? BufferMemory::clone(*other.mem_) : other.mem_), size_(other.size_) {}

Buffer& Buffer::operator=(const Buffer& other) {
  // The copy is completed in a temporary before being moved in, so a failing clone leaves this
  // buffer as it was.
  if (this != &other) *this = Buffer(other);
  return *this;
}

Buffer::Buffer(Buffer&& other) noexcept
    : mem_(std::exchange(other.mem_, empty_memory())), size_(std::exchange(other.size_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    mem_ = std::exchange(other.mem_, empty_memory());
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::shared_ptr<nd::Memory> Buffer::into_memory() && {
  size_ = 0;
  return std::exchange(mem_, empty_memory());
}

void Buffer::set_size(std::uint64_t size) {
  // Only the bound moves and no bytes are written; growing exposes whatever the block already
  // holds there.
  check(size <= mem_->capacity(), "size <= self.mem.capacity");
  size_ = size;
}

nd::Memory& Buffer::writable() {
  if (!nd::Memory::held_alone(mem_)) mem_ = BufferMemory::clone(*mem_);
  return *mem_;
}

nd::Memory& Buffer::make_mut() {
  // Separating from other holders must come before the marking, otherwise a block still shared
  // with other buffers would become exclusive.
  nd::Memory& m = writable();
  m.make_exclusive();
  return m;
}

std::span<const std::byte> Buffer::as_bytes() const& {
  if (size_ > mem_->capacity()) panic_range_end(size_, mem_->capacity());
  return {mem_->data(), static_cast<std::size_t>(size_)};
}

std::span<std::byte> Buffer::as_bytes_mut() & {
  // The pointer has to come from make_mut, which may replace mem_ with a clone.
  std::byte* data = make_mut().data_mut();
  if (size_ > mem_->capacity()) panic_range_end(size_, mem_->capacity());
  return {data, static_cast<std::size_t>(size_)};
}

void Buffer::check_width_multiple(std::uint64_t bytes, std::size_t width) {
  if (width > 1) check_eq(bytes % width, std::uint64_t{0});
}

std::uint64_t Buffer::slice_len(std::size_t width) const {
  check_width_multiple(size_, width);
  // Size and capacity must both divide evenly: size 12 in capacity 16 gives 3 elements at width 4,
  // while width 8 panics on the size.
  check_width_multiple(mem_->capacity(), width);
  const std::uint64_t n = size_ / width;
  const std::uint64_t len = mem_->capacity() / width;
  if (n > len) panic_range_end(n, len);
  return n;
}

std::shared_ptr<const std::vector<std::byte>> Buffer::into_bytes() && {
  const std::span<const std::byte> bytes = as_bytes();
  // The bytes are copied out before the reset below, which may release the block the span points
  // into.
  auto out = std::make_shared<const std::vector<std::byte>>(bytes.begin(), bytes.end());
  *this = Buffer();
  return out;
}

void Buffer::check_view_range(const ShapeWithStride& layout, std::uint64_t offset, std::size_t width) const {
  (void)as_bytes();
  const std::optional<std::uint64_t> span = layout.checked_span();
  std::uint64_t end = 0;
  // Offset and span count elements, and only their sum is scaled to bytes: offset 2, span 4 and
  // width 4 end at byte 24, which a buffer of size 24 still accepts. The operands must stay in
  // this order, as each uses the end computed before it; overflow in either step counts as out of
  // range.
  if (!span || __builtin_add_overflow(offset, *span, &end) || __builtin_mul_overflow(end, width, &end) || end > size_)
    throw BufferError(fmt::format("shape range exceeds the buffer({}):\n{}", size_, layout));
}

nd::Array<i4> Buffer::view_i4(const ShapeWithStride& layout, std::uint64_t offset) const {
  // Offset and layout count 4-bit elements, two per stored byte. The view refers to this local
  // vector, so the result has to be an owned array.
  const std::vector<i4> values = unpack_int4();
  const std::optional<std::uint64_t> span = layout.checked_span();
  std::uint64_t end = 0;
  if (!span || __builtin_add_overflow(offset, *span, &end) || end > values.size())
    throw BufferError("shape range exceeds the buffer");
  return nd::ArrayView<i4>::from_data(values, layout.shape, layout.element_strides(), offset).to_owned();
}

nd::Array<std::int32_t> Buffer::to_array(const ShapeWithStride& layout, std::uint64_t offset) const {
  return view<std::int32_t>(layout, offset).to_owned();
}

std::vector<i4> Buffer::unpack_int4() const {
  const std::span<const std::byte> bytes = as_bytes();
  std::vector<i4> out;
  out.reserve(bytes.size() * 2);
  for (const std::byte b : bytes) {
    const di4 pair{static_cast<std::uint8_t>(b)};
    // The low half comes first, so byte k supplies elements 2k and 2k + 1.
    out.push_back(pair.low());
    out.push_back(pair.high());
  }
  return out;
}

Buffer Buffer::unpack_for_element_type(const ElementType& type) const {
  // Int4 data becomes a new buffer with one i4 per value; other types get a plain copy of this
  // buffer, which shares the block unless it is exclusive.
  if (type.kind() == ElementKind::Int4) return from_vec(unpack_int4());
  return *this;
}

std::string Buffer::debug_text() const {
  const std::span<const std::byte> bytes = as_bytes();
  // Returning before the limit is read means an empty buffer prints even when the variable is
  // malformed.
  if (bytes.empty()) return "empty";
  const std::uint64_t limit = line_limit();
  std::string out;
  // Rounds up so a partial row counts: 45 bytes give (45 + 19) / 20 = 3 rows, the last with 5
  // bytes.
  const std::uint64_t lines = (bytes.size() + BYTES_PER_LINE - 1) / BYTES_PER_LINE;
  const std::uint64_t shown = std::min(lines, limit);
  for (std::uint64_t line = 0; line < shown; ++line) {
    const std::size_t first = static_cast<std::size_t>(line * BYTES_PER_LINE);
    const std::size_t last = std::min(bytes.size(), first + static_cast<std::size_t>(BYTES_PER_LINE));
    out += '[';
    for (std::size_t i = first; i < last; ++i) {
      if (i != first) out += ", ";
      fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(bytes[i]));
    }
    out += "]\n";
  }
  // Marks rows cut off by the limit; a limit of 0 prints this line alone.
  if (shown < lines) out += "......\n";
  return out;
}

}  // namespace halcyte
