/*
 * Turns a Program into bytes and back. Encoding appends the fields through Writer in layout order;
 * decoding walks the same order with Reader, whose position is the only cursor. Reader's getters
 * do no bounds checks, so decode_program must first establish room, with need or with a count
 * check. Because reserved, unused and trailing bytes are rejected, whatever decodes successfully
 * encodes back to the same bytes.
 */
#include "sim/program_format.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace halcyte::sim {
namespace {

class Writer {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) { little(v, 2); }
  void u32(std::uint32_t v) { little(v, 4); }
  void u64(std::uint64_t v) { little(v, 8); }
  void zeros(std::size_t n) { bytes_.insert(bytes_.end(), n, 0); }
  // Moves the buffer out, so a Writer is finished after this call.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  void little(std::uint64_t v, int n) {
    // Lowest byte first, whatever the host's byte order: 4096 written as a u16 gives 0x00, 0x10.
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> bytes_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::size_t position() const { return pos_; }
  // Fails unless `n` more bytes are there.
  void need(std::size_t n, const char* what) const {
    if (remaining() < n)
      throw ProgramFormatError(
          fmt::format("truncated program: {} needs {} bytes at offset {}, {} remain", what, n, pos_, remaining()));
  }
  void skip(std::size_t n) { pos_ += n; }
  std::uint8_t u8() { return bytes_[pos_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(little(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
  std::uint64_t u64() { return little(8); }
  // Checks the bytes before moving past them, so the offset in the message is that of the
  // offending byte, counted from the start of the program. The caller must have made sure that n
  // bytes remain.
  void reserved(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (bytes_[pos_ + i] != 0)
        throw ProgramFormatError(fmt::format("reserved byte at offset {} is not zero", pos_ + i));
    pos_ += n;
  }

 private:
  std::uint64_t little(int n) {
    std::uint64_t v = 0;
    // The byte is widened to 64 bits before the shift, because a u64 shifts its last byte by 56,
    // more than an int can hold.
    for (int i = 0; i < n; ++i) v |= std::uint64_t{bytes_[pos_ + static_cast<std::size_t>(i)]} << (8 * i);
    pos_ += static_cast<std::size_t>(n);
    return v;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

TaskKey task_key(const Task& task) { return {task.pe_id, task.task_info_index, task.entry}; }

std::vector<std::uint8_t> encode_program(const Program& program) {
  Writer w;
  for (std::uint8_t b : PROGRAM_MAGIC) w.u8(b);
  w.u16(PROGRAM_VERSION);
  w.zeros(2);
  w.u32(static_cast<std::uint32_t>(program.tasks.size()));
  w.zeros(4);
  for (const Task& task : program.tasks) {
    w.u8(task.pe_id);
    w.u8(task.task_info_index);
    // The flag keeps an entry of 0 distinct from no entry, as both write 0 in the entry field.
    w.u8(task.entry ? 1 : 0);
    w.zeros(1);
    w.u32(task.entry.value_or(0));
    w.u32(static_cast<std::uint32_t>(task.steps.size()));
    w.zeros(4);
    for (const Step& step : task.steps) {
      w.u8(static_cast<std::uint8_t>(step.op));
      w.u8(step.fill_value);
      w.zeros(6);
      w.u64(step.src);
      w.u64(step.dst);
      w.u64(step.size);
    }
  }
  return w.take();
}

Program decode_program(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  r.need(PROGRAM_HEADER_SIZE, "the header");
  // The header check above has to come first: it guarantees the four bytes this comparison reads
  // from the input.
  if (!std::equal(std::begin(PROGRAM_MAGIC), std::end(PROGRAM_MAGIC), bytes.begin()))
    throw ProgramFormatError("not a stand-in NPU program (bad magic)");
  r.skip(sizeof PROGRAM_MAGIC);
  const std::uint16_t version = r.u16();
  if (version != PROGRAM_VERSION)
    throw ProgramFormatError(
        fmt::format("program version {} is not supported (expected {})", version, PROGRAM_VERSION));
  r.reserved(2);
  const std::uint32_t task_count = r.u32();
  r.reserved(4);
  // Every task takes at least its head, so a count the bytes cannot hold
  // fails before anything is allocated.
  if (task_count > r.remaining() / PROGRAM_TASK_HEAD_SIZE)
    throw ProgramFormatError(fmt::format("{} tasks cannot fit in the {} bytes that remain", task_count, r.remaining()));
  Program program;
  program.tasks.reserve(task_count);
  // Keys of the tasks decoded so far, kept only to detect repeats.
  std::set<TaskKey> keys;
  for (std::uint32_t t = 0; t < task_count; ++t) {
    // Still needed after the count check, which allowed for heads only: the steps of earlier tasks
    // may have used up the room.
    r.need(PROGRAM_TASK_HEAD_SIZE, "a task");
    Task task;
    task.pe_id = r.u8();
    task.task_info_index = r.u8();
    const std::uint8_t has_entry = r.u8();
    if (has_entry > 1) throw ProgramFormatError(fmt::format("task {}: has_entry is {}, not 0 or 1", t, has_entry));
    r.reserved(1);
    const std::uint32_t entry = r.u32();
    if (has_entry == 1) {
      task.entry = entry;
    } else if (entry != 0) {
      // Task has no place for such a value, so accepting it would lose it silently.
      throw ProgramFormatError(fmt::format("task {}: an entry of {} without has_entry", t, entry));
    }
    const std::uint32_t step_count = r.u32();
    r.reserved(4);
    // This one check covers the reads of all the steps below, so the loop needs no check of its
    // own. Dividing the remainder avoids overflow in a product: with 160 bytes left, 5 steps pass
    // and 6 fail.
    if (step_count > r.remaining() / PROGRAM_STEP_SIZE)
      throw ProgramFormatError(
          fmt::format("task {}: {} steps cannot fit in the {} bytes that remain", t, step_count, r.remaining()));
    task.steps.reserve(step_count);
    for (std::uint32_t s = 0; s < step_count; ++s) {
      Step step;
      const std::uint8_t op = r.u8();
      // The range test must precede the cast, so that step.op holds one of the three named ops.
      if (op < static_cast<std::uint8_t>(StepOp::Copy) || op > static_cast<std::uint8_t>(StepOp::Commit))
        throw ProgramFormatError(fmt::format("task {} step {}: unknown op {}", t, s, op));
      step.op = static_cast<StepOp>(op);
      step.fill_value = r.u8();
      r.reserved(6);
      step.src = r.u64();
      step.dst = r.u64();
      step.size = r.u64();
      // Only a fill may carry a fill byte and only a copy a source. A commit may therefore have
      // neither, while dst and size are accepted with any value for every op.
      if ((step.op != StepOp::Fill && step.fill_value != 0) || (step.op != StepOp::Copy && step.src != 0))
        throw ProgramFormatError(fmt::format("task {} step {}: a field its op does not use is not zero", t, s));
      task.steps.push_back(step);
    }
    // The optional entry is part of the key, so tasks for PE 0, slot 1 without an entry and with
    // entry 7 can coexist.
    if (!keys.insert(task_key(task)).second)
      throw ProgramFormatError(
          fmt::format("task {}: a second task for PE {}, task slot {}", t, task.pe_id, task.task_info_index));
    program.tasks.push_back(std::move(task));
  }
  if (r.remaining() != 0) throw ProgramFormatError(fmt::format("{} bytes after the last task", r.remaining()));
  return program;
}

}  // namespace halcyte::sim
