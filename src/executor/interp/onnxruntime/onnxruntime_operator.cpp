#include "executor/interp/onnxruntime/onnxruntime_operator.hpp"

#include <fmt/format.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "async/thread.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/parallel_loop.hpp"
#include "tracing/log.hpp"

namespace halcyte {

namespace {

using A = OrtApi;

// The process-wide allocator's name queries.
std::mutex& name_lock() {
  static std::mutex m;
  return m;
}

using Env = OrtHandle<ort::Env, A::ReleaseEnv>;
using Options = OrtHandle<ort::SessionOptions, A::ReleaseSessionOptions>;
using Session = OrtHandle<ort::Session, A::ReleaseSession>;
using MemoryInfo = OrtHandle<ort::MemoryInfo, A::ReleaseMemoryInfo>;
using TypeInfo = OrtHandle<ort::TypeInfo, A::ReleaseTypeInfo>;
using ShapeInfo = OrtHandle<ort::TensorTypeAndShapeInfo, A::ReleaseTensorTypeAndShapeInfo>;
using Value = OrtHandle<ort::Value, A::ReleaseValue>;
using RunOptions = OrtHandle<ort::RunOptions, A::ReleaseRunOptions>;

constexpr std::string_view LOG_OWNER = "onnxruntime";

// The tracing core's level of a line of the library's log.
tracing::Level project_level(int severity) {
  switch (severity) {
    case ort::LOGGING_VERBOSE: return tracing::Level::Trace;
    case ort::LOGGING_INFO: return tracing::Level::Debug;
    case ort::LOGGING_WARNING: return tracing::Level::Warn;
    default: return tracing::Level::Error;
  }
}

// The most verbose severity whose lines the tracing core takes now.
int library_level() {
  for (int severity = ort::LOGGING_VERBOSE; severity < ort::LOGGING_FATAL; ++severity)
    if (tracing::enabled_for(project_level(severity), LOG_OWNER)) return severity;
  return ort::LOGGING_FATAL;
}

void log_line(void*, int severity, const char*, const char*, const char*, const char* message) {
  // Called from the library's threads, through its C interface: nothing may
  // leave.
  try {
    // A line of its own: some messages end in a line break.
    std::string_view text = message == nullptr ? std::string_view() : std::string_view(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    HALCYTE_LOG_AT(project_level(severity), LOG_OWNER, "{}", text);
  } catch (...) {
  }
}

// A year: past it a limit is no limit, and the clock's arithmetic stays in
// range.
constexpr std::uint64_t MOST_LIMIT_MS = std::uint64_t{365} * 24 * 3600 * 1000;

std::chrono::milliseconds limit_of(std::uint64_t work, std::chrono::milliseconds base) {
  const std::uint64_t seconds = work / RUN_RATE;
  const std::uint64_t work_ms =
      seconds >= MOST_LIMIT_MS ? MOST_LIMIT_MS : seconds * 1000 + work % RUN_RATE * 1000 / RUN_RATE;
  const auto base_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(base.count(), 0));
  return std::chrono::milliseconds(std::min(std::min(base_ms, MOST_LIMIT_MS) + work_ms, MOST_LIMIT_MS));
}

using CountFn = ort::Status* (*)(const ort::Session*, std::size_t*);
using NameFn = ort::Status* (*)(const ort::Session*, std::size_t, ort::Allocator*, char**);

std::string take_name(const OrtApi& api, ort::Allocator* allocator, char* name) {
  std::string out(name);
  api.fn<ort::Status* (*)(ort::Allocator*, void*)>(A::AllocatorFree)(allocator, name);
  return out;
}

ort::Allocator* default_allocator(const OrtApi& api) {
  ort::Allocator* allocator = nullptr;
  api.check(api.fn<ort::Status* (*)(ort::Allocator**)>(A::GetAllocatorWithDefaultOptions)(&allocator));
  return allocator;
}

// The names at `positions`, or all of them; one query under the lock.
std::vector<std::string> names(const OrtApi& api, const ort::Session* session, A::Slot count_slot, A::Slot name_slot,
                               const std::vector<std::size_t>* positions = nullptr) {
  const std::lock_guard guard(name_lock());
  ort::Allocator* allocator = default_allocator(api);
  std::vector<std::size_t> all;
  if (positions == nullptr) {
    std::size_t n = 0;
    api.check(api.fn<CountFn>(count_slot)(session, &n));
    for (std::size_t i = 0; i < n; ++i) all.push_back(i);
    positions = &all;
  }
  std::vector<std::string> out;
  out.reserve(positions->size());
  for (const std::size_t i : *positions) {
    char* name = nullptr;
    api.check(api.fn<NameFn>(name_slot)(session, i, allocator, &name));
    out.push_back(take_name(api, allocator, name));
  }
  return out;
}

// The width in bytes of a supported element type.
std::uint64_t element_width(int code) {
  switch (code) {
    case ort::ELEMENT_FLOAT:
    case ort::ELEMENT_INT32: return 4;
    case ort::ELEMENT_INT64: return 8;
    case ort::ELEMENT_UINT8:
    case ort::ELEMENT_INT8:
    case ort::ELEMENT_BOOL: return 1;
    default: throw ExecutorError("not implemented: " + ort::element_type_name(code));
  }
}

std::vector<std::int64_t> dimensions(const OrtApi& api, const ort::TensorTypeAndShapeInfo* info) {
  std::size_t rank = 0;
  api.check(
      api.fn<ort::Status* (*)(const ort::TensorTypeAndShapeInfo*, std::size_t*)>(A::GetDimensionsCount)(info, &rank));
  std::vector<std::int64_t> dims(rank);
  api.check(api.fn<ort::Status* (*)(const ort::TensorTypeAndShapeInfo*, std::int64_t*, std::size_t)>(A::GetDimensions)(
      info, dims.data(), rank));
  return dims;
}

int element_type(const OrtApi& api, const ort::TensorTypeAndShapeInfo* info) {
  int code = 0;
  api.check(api.fn<ort::Status* (*)(const ort::TensorTypeAndShapeInfo*, int*)>(A::GetTensorElementType)(info, &code));
  return code;
}

// A tensor over `buffer`'s own memory.
Value to_ort_tensor(const OrtApi& api, const Buffer& buffer, const std::vector<std::int64_t>& dims,
                    const ort::MemoryInfo* memory, int code) {
  const std::uint64_t width = element_width(code);
  if (buffer.size() % width != 0)
    throw ExecutorError(fmt::format("an input buffer of {} B is no whole number of {}-byte {} elements", buffer.size(),
                                    width, ort::element_type_name(code)));
  Value value(api);
  // The library only reads inputs; the call takes a non-const pointer.
  void* data = buffer.size() == 0 ? nullptr : const_cast<std::byte*>(buffer.as_bytes().data());
  api.check(api.fn<ort::Status* (*)(const ort::MemoryInfo*, void*, std::size_t, const std::int64_t*, std::size_t, int,
                                    ort::Value**)>(A::CreateTensorWithDataAsOrtValue)(
      memory, data, (buffer.size() / width) * width, dims.data(), dims.size(), code, value.out()));
  return value;
}

// The output's data, copied, and its dimensions.
void from_ort_tensor(const OrtApi& api, ort::Value* value, OnnxRuntimeResult& result) {
  ShapeInfo info(api);
  api.check(api.fn<ort::Status* (*)(const ort::Value*, ort::TensorTypeAndShapeInfo**)>(A::GetTensorTypeAndShape)(
      value, info.out()));
  nd::Shape sizes;
  for (const std::int64_t d : dimensions(api, info.get())) {
    if (d < 0) throw ExecutorError("out of range integral type conversion attempted");
    sizes.push_back(static_cast<std::uint64_t>(d));
  }
  const int code = element_type(api, info.get());
  std::size_t count = 0;
  api.check(api.fn<ort::Status* (*)(const ort::TensorTypeAndShapeInfo*, std::size_t*)>(A::GetTensorShapeElementCount)(
      info.get(), &count));
  const std::uint64_t width = element_width(code);
  void* data = nullptr;
  api.check(api.fn<ort::Status* (*)(ort::Value*, void**)>(A::GetTensorMutableData)(value, &data));
  Buffer copy = BufferMemory::allocate(count * width);
  if (count != 0) std::memcpy(copy.as_bytes_mut().data(), data, count * width);
  result.buffers.push_back(std::move(copy));
  result.shapes.emplace_back(UnlabeledShape{std::move(sizes)});
}

// The session's threads, the caller's among them: as many as the executor's
// own loops take here, and no more than the CPUs the caller may run on (its
// pool's threads start on the caller's CPUs) nor the process's.
int session_threads() {
  const auto arena = static_cast<std::size_t>(std::max(parallel_workers(), 1));
  const std::size_t limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return static_cast<int>(std::min({arena, limit, usable_cpus(), calling_thread_cpus()}));
}

// Given a number of threads, the library's pool threads keep the caller's
// CPUs; left to choose, it pins one to each core of the machine. Its runs are
// sequential, so it makes no pool for running nodes side by side. Its pool
// threads wait without spinning: a spinning one takes a whole CPU from the
// work beside it.
Options session_options(const OrtApi& api, int log_level) {
  using EntryFn = ort::Status* (*)(ort::SessionOptions*, const char*, const char*);
  Options options(api);
  api.check(api.fn<ort::Status* (*)(ort::SessionOptions**)>(A::CreateSessionOptions)(options.out()));
  api.check(api.fn<EntryFn>(A::AddSessionConfigEntry)(options.get(), "session.use_env_allocators", "1"));
  api.check(
      api.fn<ort::Status* (*)(ort::SessionOptions*, int)>(A::SetIntraOpNumThreads)(options.get(), session_threads()));
  api.check(api.fn<EntryFn>(A::AddSessionConfigEntry)(options.get(), "session.intra_op.allow_spinning", "0"));
  api.check(
      api.fn<ort::Status* (*)(ort::SessionOptions*, int)>(A::SetSessionLogSeverityLevel)(options.get(), log_level));
  return options;
}

// The process's environment, made once: the library keeps one for the
// process whoever asks, and releasing it would tear down what sessions on
// other threads still use. Never released: the library's own statics are
// gone by the time ours would release it at exit.
ort::Env* process_env(const OrtApi& api) {
  static ort::Env* const env = [&api] {
    Env made(api);
    api.check(api.fn<ort::Status* (*)(ort::LoggingFunction, void*, int, const char*, ort::Env**)>(
        A::CreateEnvWithCustomLogger)(log_line, nullptr, library_level(), "", made.out()));
    api.check(api.fn<ort::Status* (*)(const ort::Env*)>(A::DisableTelemetryEvents)(made.get()));
    return std::exchange(*made.out(), nullptr);
  }();
  return env;
}

// The library keeps one environment for the process, and a session takes the
// environment's CPU allocator when it is made: each session is made while
// its own allocator is the one registered, and keeps it when it is
// unregistered for the next.
std::mutex& allocator_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

// A session's memory: the heap's, each block counted against the session's
// grant as the library asks for it and given back as the library frees it.
// A kept session holds nothing between calls, and a run pays for no arena's
// upkeep (an arena's shrinking as each run ended cost a one-node run as
// much again as the run). Calls at once on one session share its grant. A
// block past the grant throws, as the library's own arena does past its
// limit: the run fails and the call says so.
class SessionAllocator {
 public:
  SessionAllocator(const OrtApi& api, std::uint64_t grant) : memory_(api), grant_(grant) {
    api.check(api.fn<ort::Status* (*)(int, int, ort::MemoryInfo**)>(A::CreateCpuMemoryInfo)(
        ort::DEVICE_ALLOCATOR, ort::MEM_TYPE_DEFAULT, memory_.out()));
    face_.table = {ort::ALLOCATOR_VERSION, &alloc, &free, &info};
    face_.self = this;
  }
  SessionAllocator(const SessionAllocator&) = delete;
  SessionAllocator& operator=(const SessionAllocator&) = delete;

  ort::Allocator* table() noexcept { return &face_.table; }
  const ort::MemoryInfo* memory() const noexcept { return memory_.get(); }

 private:
  // The table first, so that the library's pointer to it is one to this.
  struct Face {
    ort::Allocator table;
    SessionAllocator* self;
  };
  // The library's kernels read at 64-byte alignment: a block is taken from
  // malloc with room to align it within, where it starts and what it
  // counted kept before it.
  static constexpr std::size_t ALIGNMENT = 64;
  struct Header {
    void* start;
    std::uint64_t taken;
  };

  static SessionAllocator& of(const ort::Allocator* table) { return *reinterpret_cast<const Face*>(table)->self; }

  static void* alloc(ort::Allocator* table, std::size_t size) {
    if (size == 0) return nullptr;
    SessionAllocator& a = of(table);
    if (size > a.grant_ || a.grant_ - size < ALIGNMENT + sizeof(Header))
      throw std::runtime_error(fmt::format("a block of {} B is past the session's {} B", size, a.grant_));
    const std::uint64_t taken = size + ALIGNMENT + sizeof(Header);
    const std::uint64_t held = a.held_.fetch_add(taken, std::memory_order_relaxed) + taken;
    if (held > a.grant_) {
      a.held_.fetch_sub(taken, std::memory_order_relaxed);
      throw std::runtime_error(fmt::format("a block of {} B is past the session's {} B, {} B of which its runs hold",
                                           size, a.grant_, held - taken));
    }
    void* start = std::malloc(taken);
    if (start == nullptr) {
      a.held_.fetch_sub(taken, std::memory_order_relaxed);
      throw std::bad_alloc();
    }
    const auto first = reinterpret_cast<std::uintptr_t>(start) + sizeof(Header);
    auto* block = reinterpret_cast<std::byte*>((first + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT);
    const Header header{start, taken};
    std::memcpy(block - sizeof(Header), &header, sizeof header);
    return block;
  }

  static void free(ort::Allocator* table, void* block) {
    if (block == nullptr) return;
    Header header{};
    std::memcpy(&header, static_cast<std::byte*>(block) - sizeof(Header), sizeof header);
    of(table).held_.fetch_sub(header.taken, std::memory_order_relaxed);
    std::free(header.start);
  }

  static const ort::MemoryInfo* info(const ort::Allocator* table) { return of(table).memory_.get(); }

  Face face_{};
  MemoryInfo memory_;
  std::uint64_t grant_;
  std::atomic<std::uint64_t> held_{0};
};

namespace {

// The session's allocator registered with the environment while the session
// is made, which takes it.
class Registered {
 public:
  Registered(const OrtApi& api, ort::Env* env, SessionAllocator& allocator)
      : api_(api), env_(env), allocator_(allocator) {
    api.check(api.fn<ort::Status* (*)(ort::Env*, ort::Allocator*)>(A::RegisterAllocator)(env, allocator.table()));
  }
  ~Registered() {
    ort::Status* status =
        api_.fn<ort::Status* (*)(ort::Env*, const ort::MemoryInfo*)>(A::UnregisterAllocator)(env_, allocator_.memory());
    if (status != nullptr) api_.fn<void (*)(ort::Status*)>(A::ReleaseStatus)(status);
  }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;

 private:
  const OrtApi& api_;
  ort::Env* env_;
  SessionAllocator& allocator_;
};

}  // namespace

std::vector<std::size_t> onnxruntime_input_positions(const OrtApi& api, const ort::Session* session) {
  const std::vector<std::string> initializers =
      names(api, session, A::SessionGetOverridableInitializerCount, A::SessionGetOverridableInitializerName);
  const std::vector<std::string> inputs = names(api, session, A::SessionGetInputCount, A::SessionGetInputName);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (std::find(initializers.begin(), initializers.end(), inputs[i]) == initializers.end()) kept.push_back(i);
  return kept;
}

RunWatchdog& RunWatchdog::process() {
  static RunWatchdog& watchdog = *new RunWatchdog(onnxruntime_api());
  return watchdog;
}

RunWatchdog::RunWatchdog(const OrtApi& api) : api_(api) {
  std::thread([this] { watch(); }).detach();
}

void RunWatchdog::start(Watch& watch) {
  const std::lock_guard guard(mutex_);
  watches_.emplace(watch.deadline, &watch);
  // The thread looks again at `waking_`: only a deadline before it wakes it.
  // Runs that end in time leave it asleep until then.
  if (watch.deadline < waking_) {
    waking_ = watch.deadline;
    wake_.notify_one();
  }
}

bool RunWatchdog::stop(Watch& watch) {
  const std::lock_guard guard(mutex_);
  if (!watch.fired) watches_.erase(std::pair(watch.deadline, &watch));
  return watch.fired;
}

void RunWatchdog::watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const Clock::time_point now = Clock::now();
    while (!watches_.empty() && watches_.begin()->first <= now) {
      Watch& due = *watches_.begin()->second;
      watches_.erase(watches_.begin());
      due.fired = true;
      // Under the lock: the run's options live until its watch is stopped.
      ort::Status* status = api_.fn<ort::Status* (*)(ort::RunOptions*)>(A::RunOptionsSetTerminate)(due.options);
      if (status != nullptr) api_.fn<void (*)(ort::Status*)>(A::ReleaseStatus)(status);
    }
    if (!watches_.empty()) {
      waking_ = watches_.begin()->first;
      wake_.wait_until(lock, waking_);
    } else if (waking_ > now) {
      // The run it woke for has ended: it keeps its time, so that the runs
      // that come before then, of later deadlines, need not wake it.
      wake_.wait_until(lock, waking_);
    } else {
      waking_ = Clock::time_point::max();
      wake_.wait(lock);
    }
  }
}

// A kept input as the session declares it: a tensor's dimensions and element
// type, or the kind of value it is instead.
struct EmbeddedSession::Input {
  std::size_t position = 0;
  std::string name;
  bool tensor = true;
  int kind = ort::TYPE_TENSOR;
  std::vector<std::int64_t> dims;
  int code = 0;
};

EmbeddedSession::EmbeddedSession(std::span<const std::byte> model, std::uint64_t grant)
    : api_(onnxruntime_api()),
      allocator_(std::make_unique<SessionAllocator>(api_, grant)),
      session_(api_),
      grant_(grant),
      log_level_(library_level()),
      memory_(api_) {
  const OrtApi& api = api_;
  ort::Env* env = process_env(api);
  {
    const std::lock_guard guard(allocator_lock());
    const Registered registered(api, env, *allocator_);
    const Options options = session_options(api, log_level_);
    api.check(
        api.fn<ort::Status* (*)(const ort::Env*, const void*, std::size_t, const ort::SessionOptions*, ort::Session**)>(
            A::CreateSessionFromArray)(env, model.data(), model.size(), options.get(), session_.out()));
  }
  const std::vector<std::size_t> kept = onnxruntime_input_positions(api, session_.get());
  const std::vector<std::string> input_names =
      names(api, session_.get(), A::SessionGetInputCount, A::SessionGetInputName, &kept);
  inputs_.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    Input& input = inputs_.emplace_back();
    input.position = kept[i];
    input.name = input_names[i];
    TypeInfo type(api);
    api.check(api.fn<ort::Status* (*)(const ort::Session*, std::size_t, ort::TypeInfo**)>(A::SessionGetInputTypeInfo)(
        session_.get(), kept[i], type.out()));
    const ort::TensorTypeAndShapeInfo* info = nullptr;
    api.check(api.fn<ort::Status* (*)(const ort::TypeInfo*, const ort::TensorTypeAndShapeInfo**)>(
        A::CastTypeInfoToTensorInfo)(type.get(), &info));
    if (info == nullptr) {
      input.tensor = false;
      api.check(
          api.fn<ort::Status* (*)(const ort::TypeInfo*, int*)>(A::GetOnnxTypeFromTypeInfo)(type.get(), &input.kind));
      continue;
    }
    input.dims = dimensions(api, info);
    input.code = element_type(api, info);
  }
  output_names_ = names(api, session_.get(), A::SessionGetOutputCount, A::SessionGetOutputName);
  for (const std::string& n : output_names_) output_pointers_.push_back(n.c_str());
  api.check(api.fn<ort::Status* (*)(int, int, ort::MemoryInfo**)>(A::CreateCpuMemoryInfo)(0, 0, memory_.out()));
}

EmbeddedSession::~EmbeddedSession() = default;

EmbeddedSession::RunOptions EmbeddedSession::spare_run_options() const {
  {
    const std::lock_guard guard(spare_lock_);
    if (!spare_options_.empty()) {
      RunOptions taken = std::move(spare_options_.back());
      spare_options_.pop_back();
      return taken;
    }
  }
  RunOptions made(api_);
  api_.check(api_.fn<ort::Status* (*)(ort::RunOptions**)>(A::CreateRunOptions)(made.out()));
  return made;
}

void EmbeddedSession::keep_run_options(RunOptions options) const {
  const std::lock_guard guard(spare_lock_);
  if (spare_options_.size() < MOST_SPARE_OPTIONS) spare_options_.push_back(std::move(options));
}

OnnxRuntimeResult EmbeddedSession::run(std::span<const std::reference_wrapper<const Buffer>> buffers,
                                       std::span<const std::reference_wrapper<const TensorShape>> shapes,
                                       std::uint64_t work, std::chrono::milliseconds base) const {
  return run(buffers, shapes, work, base, {});
}

OnnxRuntimeResult EmbeddedSession::run(std::span<const std::reference_wrapper<const Buffer>> buffers,
                                       std::span<const std::reference_wrapper<const TensorShape>> shapes,
                                       std::uint64_t work, std::chrono::milliseconds base,
                                       std::span<const std::optional<PresetOutput>> presets) const {
  const OrtApi& api = api_;
  if (buffers.size() < inputs_.size())
    throw ExecutorError(fmt::format("the model has {} inputs, the operator gives {}", inputs_.size(), buffers.size()));
  // The values point into the buffers, which the caller holds until the run
  // is over.
  std::vector<Value> inputs;
  std::vector<const char*> in_names;
  std::vector<const ort::Value*> in_values;
  inputs.reserve(inputs_.size());
  in_names.reserve(inputs_.size());
  in_values.reserve(inputs_.size());
  std::vector<std::int64_t> dims;
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    const Input& input = inputs_[i];
    if (!input.tensor)
      throw ExecutorError(fmt::format("'{}' is not a tensor but {}", input.name, ort::value_kind_name(input.kind)));
    if (i < shapes.size()) {
      const TensorShape& shape = shapes[i].get();
      dims.clear();
      for (const std::uint64_t size : shape.sizes()) {
        if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          throw ExecutorError("out of range integral type conversion attempted");
        dims.push_back(static_cast<std::int64_t>(size));
      }
      if (dims.size() != input.dims.size())
        throw ExecutorError(fmt::format("input '{}' has {} dimensions, its shape {} has {}", input.name,
                                        input.dims.size(), debug(shape), dims.size()));
      for (std::size_t k = 0; k < dims.size(); ++k)
        if (input.dims[k] != -1 && input.dims[k] != dims[k])
          throw ExecutorError(
              fmt::format("{} is not compatitble shape with [{}]", debug(shape), fmt::join(input.dims, ", ")));
    } else {
      dims = input.dims;
    }
    inputs.push_back(to_ort_tensor(api, buffers[i].get(), dims, memory_.get(), input.code));
    in_names.push_back(input.name.c_str());
    in_values.push_back(inputs.back().get());
  }

  std::vector<ort::Value*> raw(output_names_.size(), nullptr);
  // The outputs laid out before the run, and the values over them.
  std::vector<std::optional<Buffer>> laid_out(raw.size());
  std::vector<Value> preset_values;
  for (std::size_t i = 0; i < raw.size() && i < presets.size(); ++i) {
    if (!presets[i]) continue;
    std::uint64_t count = 1;
    for (const std::int64_t d : presets[i]->dims) count *= static_cast<std::uint64_t>(d);
    laid_out[i] = BufferMemory::allocate(count * element_width(presets[i]->code));
    preset_values.push_back(to_ort_tensor(api, *laid_out[i], presets[i]->dims, memory_.get(), presets[i]->code));
    raw[i] = preset_values.back().get();
  }
  RunOptions run_options = spare_run_options();
  // A run logs at its session's level unless the tracing core now takes
  // other lines: a logger of its own costs the run more than the rest of
  // its options.
  const int level = library_level();
  if (level != log_level_)
    api.check(
        api.fn<ort::Status* (*)(ort::RunOptions*, int)>(A::RunOptionsSetRunLogSeverityLevel)(run_options.get(), level));
  const std::chrono::milliseconds limit = limit_of(work, base);
  RunWatchdog& watchdog = RunWatchdog::process();
  const RunWatchdog::Clock::time_point began = RunWatchdog::Clock::now();
  RunWatchdog::Watch watch{run_options.get(), began + limit};
  watchdog.start(watch);
  ort::Status* status =
      api.fn<ort::Status* (*)(ort::Session*, const ort::RunOptions*, const char* const*, const ort::Value* const*,
                              std::size_t, const char* const*, std::size_t, ort::Value**)>(A::Run)(
          session_.get(), run_options.get(), in_names.data(), in_values.data(), in_values.size(),
          output_pointers_.data(), output_pointers_.size(), raw.data());
  const bool ended = watchdog.stop(watch);
  // Options as they were made serve the next run; ended ones stay ended.
  if (!ended && level == log_level_) keep_run_options(std::move(run_options));
  // Owned before anything can throw; the preset ones are owned already.
  std::vector<Value> outputs;
  outputs.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    outputs.emplace_back(api);
    if (!laid_out[i]) *outputs.back().out() = raw[i];
  }
  if (status != nullptr && !ended && !preset_values.empty() && RunWatchdog::Clock::now() - began < limit / 2) {
    // Whatever it was, the run without presets says it as an unprepared
    // call would; the two together hold the call to 1.5 times its limit.
    api.fn<void (*)(ort::Status*)>(A::ReleaseStatus)(status);
    return run(buffers, shapes, work, base, {});
  }
  try {
    api.check(status);
  } catch (const OnnxRuntimeError&) {
    if (ended)
      std::throw_with_nested(ExecutorError(
          fmt::format("OnnxRuntime ended its call: the embedded model's run went past the {} ms its plan allows ({} "
                      "element operations at {} a second, and {} ms)",
                      limit.count(), work, RUN_RATE, base.count())));
    std::throw_with_nested(
        ExecutorError(fmt::format("the embedded model's run failed within its {} B of host memory", grant_)));
  }
  OnnxRuntimeResult result;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (!laid_out[i]) {
      from_ort_tensor(api, outputs[i].get(), result);
      continue;
    }
    nd::Shape sizes;
    for (const std::int64_t d : presets[i]->dims) sizes.push_back(static_cast<std::uint64_t>(d));
    result.buffers.push_back(*std::move(laid_out[i]));
    result.shapes.emplace_back(UnlabeledShape{std::move(sizes)});
  }
  return result;
}

OnnxRuntimeResult calculate_onnxruntime_operator(std::span<const std::byte> model,
                                                 std::span<const std::reference_wrapper<const Buffer>> buffers,
                                                 std::span<const std::reference_wrapper<const TensorShape>> shapes,
                                                 std::uint64_t grant, std::uint64_t work,
                                                 std::chrono::milliseconds base) {
  return EmbeddedSession(model, grant).run(buffers, shapes, work, base);
}

}  // namespace halcyte
