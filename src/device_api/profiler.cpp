/*
 * Carries profile records from the device's queue to the decoders over a data channel, while
 * callers steer the decoder thread over a command channel. `run_reader` sends each non-empty pop
 * as a list and ends a normal stop with an empty one; `DecoderLoop` takes at most one command per
 * turn and then decodes what has arrived. Until a first task submission its turns leave records
 * waiting in the data channel. A stop runs from the caller inwards: the command goes out, the
 * decoder drains, stops the reader and joins it, and the caller joins the decoder. `Impl::outcome`
 * brings the result back and is read after that join.
 */
#include "device_api/profiler.hpp"

#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "async/channel.hpp"
#include "base/panic.hpp"
#include "device_api/npu_api.hpp"
#include "tracing/log.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte {
namespace {

constexpr std::string_view PROFILER_OWNER = "profiler";
constexpr std::uint16_t PROFILE_PE = 0;
constexpr std::uint32_t PROFILE_QUEUE = 0;
// Pops of a whole buffer each, at most, once the reader is told to stop.
constexpr std::size_t PROFILE_FINAL_POPS = 16;

// Looks each function up in the HAL table at the call and hands its status back unchanged, so it
// is `run_reader` that decides what a failure means.
class HalProfileQueues final : public ProfileQueueDevice {
 public:
  HalProfileQueues(halcyte_hal_npu* handle, std::shared_ptr<const void> keep_open)
      : handle_(handle), keep_open_(std::move(keep_open)) {}
  std::int32_t alloc(std::uint16_t pe_id, std::uint32_t queue, std::uint32_t capacity) override {
    return hal_function_table().npu_profile_queue_alloc()(handle_, pe_id, queue, capacity);
  }
  std::int32_t pop(std::uint16_t pe_id, std::uint32_t queue, std::uint64_t* records, std::uint32_t* count) override {
    return hal_function_table().npu_profile_queue_pop()(handle_, pe_id, queue, records, count);
  }
  std::int32_t dealloc(std::uint16_t pe_id, std::uint32_t queue) override {
    return hal_function_table().npu_profile_queue_dealloc()(handle_, pe_id, queue);
  }

 private:
  halcyte_hal_npu* handle_;
  // Never read, held only for its lifetime: `run_reader` holds this object through `queues`, so
  // the owner of the handle cannot close it under a running pop.
  std::shared_ptr<const void> keep_open_;
};

// A list of records, or what went wrong; the reader's last message is an
// empty list.
using ReaderMessage = std::variant<std::vector<std::uint64_t>, ProfilerError>;
struct StopSignal {};

struct SetProgram {
  ProfileProgram program;
};
struct TaskSubmitted {
  std::uint64_t dram_base;
  WallTime submitted_at;
};
struct StopCommand {};
using Command = std::variant<SetProgram, TaskSubmitted, StopCommand>;

// Body of the reader thread, which reports through the data channel alone. A failed pop does not
// end it: the error is sent and polling goes on until the decoder, which gives up at the first
// error it takes out, stops it.
void run_reader(std::shared_ptr<ProfileQueueDevice> queues, std::uint32_t capacity, std::chrono::nanoseconds pause,
                Sender<ReaderMessage> data, Receiver<StopSignal> control) {
  std::vector<std::uint64_t> buffer(capacity, 0);
  const auto send = [&](ReaderMessage message) { return data.try_send(std::move(message)) == SendStatus::Sent; };
  // A failed allocation leaves no queue to release, so the thread just ends. `activate` does not
  // see the failure; it reaches the caller later as the decoder's outcome.
  if (const std::int32_t status = queues->alloc(PROFILE_PE, PROFILE_QUEUE, capacity)) {
    send(ProfilerError::npu_error(status));
    return;
  }
  // How many records it sent (0 for none or an error), or nothing when the
  // decoder has gone.
  const auto pop_and_send = [&]() -> std::optional<std::uint32_t> {
    std::uint32_t count = capacity;
    const std::int32_t status = queues->pop(PROFILE_PE, PROFILE_QUEUE, buffer.data(), &count);
    // A count beyond the buffer is refused before the buffer is read, even with status 0. With a
    // capacity of 8192, a count of 8192 is sent on, while 8193 becomes an error with
    // PROFILE_POP_OVERFLOW_STATUS.
    if (status == 0 && count <= capacity) {
      // An empty pop must send nothing: on this channel an empty list means that the queue has
      // been released, and `stop` would end its wait too early.
      if (count == 0) return 0;
      if (!send(std::vector<std::uint64_t>(buffer.begin(), buffer.begin() + count))) return std::nullopt;
      return count;
    }
    if (!send(ProfilerError::npu_error(status != 0 ? status : PROFILE_POP_OVERFLOW_STATUS))) return std::nullopt;
    return 0;
  };
  for (;;) {
    const Received<StopSignal> stop = control.try_recv();
    if (stop.status == RecvStatus::Ready) {
      // What the device queued since the last pop (the last tasks' records,
      // when the device closes right after them) goes too, before the queue
      // is released; a device that keeps queueing is not followed for ever.
      for (std::size_t pops = 0; pops < PROFILE_FINAL_POPS; ++pops) {
        const std::optional<std::uint32_t> sent = pop_and_send();
        if (!sent) return;
        // An empty or failed pop ends the final rounds early. At a capacity of 8192 the 16 rounds
        // carry at most 131072 records.
        if (*sent == 0) break;
      }
      break;
    }
    if (stop.status == RecvStatus::Closed) {
      send(ProfilerError(ProfilerError::Kind::ProfilerChannelDisconnected));
      break;
    }
    // The decoder has gone: nobody wants the records any more.
    if (!pop_and_send()) return;
    std::this_thread::sleep_for(pause);
  }
  // `stop` blocks until it receives an error or the empty list, so both ways out from here have to
  // send one of them.
  if (const std::int32_t status = queues->dealloc(PROFILE_PE, PROFILE_QUEUE)) {
    HALCYTE_WARN(PROFILER_OWNER, "failed to deallocate profile queue: {}", HalError::hal(status).message());
    send(ProfilerError::npu_error(status));
    return;
  }
  send(std::vector<std::uint64_t>{});
}

// The decoder's ends of one reader's two channels, with its thread. The thread has to be joined
// before a Reader is destroyed, since destroying a joinable std::thread terminates the process;
// `~DecoderLoop` sees to that.
struct Reader {
  Receiver<ReaderMessage> data;
  Sender<StopSignal> control;
  std::thread thread;
};

// The decoder thread's state: its readers, its decoders and the drain pass
// that keeps its place between loop turns.
class DecoderLoop {
 public:
  DecoderLoop(Receiver<Command> commands, std::chrono::nanoseconds interval, std::vector<Reader> readers,
              std::vector<ProfileDecoder> decoders)
      : commands_(std::move(commands)),
        interval_(interval),
        readers_(std::move(readers)),
        decoders_(std::move(decoders)) {
    records_.reserve(8192);
  }
  DecoderLoop(const DecoderLoop&) = delete;
  DecoderLoop& operator=(const DecoderLoop&) = delete;
  // Readers still running are stopped and waited for, so that none outlives
  // the decoder.
  ~DecoderLoop() {
    for (Reader& reader : readers_) {
      // The send result is ignored because after a normal `stop` the signal has already gone out.
      // Signal and close both come before the join, which would otherwise wait for a reader that
      // is still polling.
      reader.control.try_send(StopSignal{});
      reader.data.close();
      if (reader.thread.joinable()) reader.thread.join();
    }
  }

  // Ends with nothing only by way of `stop`; the other exits carry an error. Commands are handled
  // in channel order, so a program sent ahead of a submission is in place when that submission is
  // looked at.
  std::optional<ProfilerError> run() {
    for (;;) {
      Received<Command> command = commands_.try_recv();
      if (command.status == RecvStatus::Closed) return ProfilerError(ProfilerError::Kind::ProfilerChannelDisconnected);
      if (command) {
        if (auto* set = std::get_if<SetProgram>(&*command.value)) {
          for (ProfileDecoder& decoder : decoders_) decoder.set_program(set->program);
        } else if (auto* task = std::get_if<TaskSubmitted>(&*command.value)) {
          // One refusal, such as a submission that arrives before any program, ends the whole
          // decoder thread and becomes its outcome.
          for (ProfileDecoder& decoder : decoders_)
            if (auto refused = decoder.task_submitted(task->dram_base, task->submitted_at)) return refused;
          // Set once every decoder has accepted the submission and never cleared, so from here on
          // each turn drains.
          synchronised_ = true;
        } else {
          return stop();
        }
      }
      if (synchronised_)
        if (auto error = drain()) return error;
      std::this_thread::sleep_for(interval_);
    }
  }

 private:
  // Drains first, so that records already delivered are decoded ahead of the late ones and the pop
  // order holds. It then signals each reader and collects its remaining lists before decoding them
  // in one go.
  std::optional<ProfilerError> stop() {
    if (auto error = drain()) return error;
    std::vector<std::uint64_t> late;
    for (Reader& reader : readers_) {
      if (reader.control.try_send(StopSignal{}) != SendStatus::Sent)
        return ProfilerError(ProfilerError::Kind::ProfilerChannelSendError);
      // Records popped since the last pass, and its last pops, are decoded
      // too; the empty list says the queue has been released.
      for (;;) {
        std::optional<ReaderMessage> message = reader.data.recv_blocking();
        if (!message) return ProfilerError(ProfilerError::Kind::ProfilerChannelDisconnected);
        if (auto* error = std::get_if<ProfilerError>(&*message)) return std::move(*error);
        const auto& list = std::get<std::vector<std::uint64_t>>(*message);
        if (list.empty()) break;
        late.insert(late.end(), list.begin(), list.end());
      }
    }
    // Behind a record still waiting for its submission, which no longer
    // comes, nothing can be placed.
    if (suspended_ || late.empty()) return std::nullopt;
    // The drain above was not suspended, so `decode` has emptied `records_` and nothing is
    // overwritten. The cursor has to go back to zero, because `decode` leaves it past the end of
    // the old records.
    records_ = std::move(late);
    next_record_ = 0;
    next_decoder_ = 0;
    return decode();
  }

  // One resumable pass: take what the readers sent, then decode it in order
  // with every decoder. A record that cannot be placed yet suspends the pass
  // at that record and decoder; the next pass starts there and reads nothing
  // new before the suspended records are done.
  std::optional<ProfilerError> drain() {
    if (!suspended_) {
      for (Reader& reader : readers_) {
        std::vector<std::uint64_t> collected;
        for (;;) {
          Received<ReaderMessage> message = reader.data.try_recv();
          if (message.status == RecvStatus::Empty) break;
          if (message.status == RecvStatus::Closed) {
            HALCYTE_ERROR(PROFILER_OWNER, "NPU profiler channel disconnected");
            return ProfilerError(ProfilerError::Kind::ProfilerChannelDisconnected);
          }
          // An error ends the pass before anything is decoded, so lists gathered ahead of it in
          // the same pass are dropped with it.
          if (auto* error = std::get_if<ProfilerError>(&*message.value)) {
            HALCYTE_ERROR(PROFILER_OWNER, "NPU profiler has error: {}", error->message());
            return std::move(*error);
          }
          const auto& list = std::get<std::vector<std::uint64_t>>(*message.value);
          collected.insert(collected.end(), list.begin(), list.end());
        }
        records_.insert(records_.end(), collected.begin(), collected.end());
      }
      next_record_ = 0;
      next_decoder_ = 0;
    }
    return decode();
  }

  // Decodes the record buffer from where the last pass stopped, as a drain
  // pass does.
  std::optional<ProfilerError> decode() {
    // The cursor lives in members, and `next_decoder_` returns to zero only when the record
    // advances, so a resumed pass neither skips nor repeats work. With three records of which
    // record 1 cannot be placed yet, record 0 is decoded, the pass returns with `next_record_` at
    // 1, and the next call starts there.
    for (; next_record_ < records_.size(); ++next_record_, next_decoder_ = 0) {
      for (; next_decoder_ < decoders_.size(); ++next_decoder_) {
        std::optional<ProfilerError> failure = decode_profile_events(decoders_[next_decoder_], records_[next_record_]);
        if (!failure) continue;
        if (failure->kind() == ProfilerError::Kind::ProfilerNotSynchronized) {
          suspended_ = true;
          // Waiting is not a failure: returning nothing lets `run` go on to the command that may
          // bring the missing submission.
          return std::nullopt;
        }
        // Any other failure is final, so the undecoded rest is discarded and `run` ends with this
        // error.
        records_.clear();
        suspended_ = false;
        return failure;
      }
    }
    records_.clear();
    suspended_ = false;
    return std::nullopt;
  }

  Receiver<Command> commands_;
  std::chrono::nanoseconds interval_;
  std::vector<Reader> readers_;
  std::vector<ProfileDecoder> decoders_;
  bool synchronised_ = false;
  std::vector<std::uint64_t> records_;
  std::size_t next_record_ = 0;
  std::size_t next_decoder_ = 0;
  bool suspended_ = false;
};

class DeviceProfilerAdapter final : public NpuProfiler {
 public:
  explicit DeviceProfilerAdapter(std::shared_ptr<DeviceProfiler> profiler) : profiler_(std::move(profiler)) {}

  void set_program(const DeviceId& device, const ProgramImage& program) override {
    std::shared_ptr<const ProfileDescription> description = program.program_description;
    if (!description) description = std::make_shared<const ProfileDescription>();
    try {
      profiler_->set_program(make_profile_program(device, program.model_id, std::move(description)));
    } catch (const ProfilerError& error) {
      panic(fmt::format("failed to hand the program to the NPU profiler of {}: {}", device.text(), error.message()));
    }
  }
  void submitted(std::uint64_t dram_base, std::chrono::system_clock::time_point at) override {
    profiler_->task_submitted(dram_base, at);
  }

 private:
  std::shared_ptr<DeviceProfiler> profiler_;
};

}  // namespace

std::shared_ptr<NpuProfiler> activate_device_profiler(std::shared_ptr<RawNpu> raw,
                                                      std::chrono::nanoseconds poll_interval) {
  ProfilerSettings settings;
  settings.poll_interval = poll_interval;
  // `raw` goes in twice: once for its handle and once, as a shared_ptr to const void, as the owner
  // that keeps this handle open.
  std::shared_ptr<ProfileQueueDevice> queues = hal_profile_queues(raw->hal_handle(), raw);
  return std::make_shared<DeviceProfilerAdapter>(
      DeviceProfiler::activate(std::move(queues), raw->config(), hal_type(), raw->device_id(), settings));
}

std::shared_ptr<ProfileQueueDevice> hal_profile_queues(halcyte_hal_npu* handle, std::shared_ptr<const void> keep_open) {
  return std::make_shared<HalProfileQueues>(handle, std::move(keep_open));
}

struct DeviceProfiler::Impl {
  Sender<Command> commands;
  std::thread decoder;
  // Needs no lock: the thread writes it before ending and `deactivate` reads it after the join,
  // which orders the two.
  std::optional<ProfilerError> outcome;  // written by the decoder thread as it ends
};

std::shared_ptr<DeviceProfiler> DeviceProfiler::activate(std::shared_ptr<ProfileQueueDevice> queues,
                                                         const Config& config, HalType hal, const DeviceId& device,
                                                         ProfilerSettings settings) {
  ProfileDecoder decoder(config, hal);
  // Has to come before the cast to 32 bits below, which would turn a capacity of 4294967296 into
  // 0.
  if (settings.capacity > std::numeric_limits<std::uint32_t>::max())
    panic(fmt::format("Profiler buffer size must be less than or equal to {}",
                      std::numeric_limits<std::uint32_t>::max()));
  HALCYTE_INFO(PROFILER_OWNER, "Activate profiler for [{}]", device.text());

  auto [data_tx, data_rx] = unbounded_channel<ReaderMessage>();
  auto [control_tx, control_rx] = channel<StopSignal>(1);
  std::vector<Reader> readers;
  readers.push_back(Reader{data_rx, control_tx,
                           std::thread(run_reader, std::move(queues), static_cast<std::uint32_t>(settings.capacity),
                                       settings.poll_pause, std::move(data_tx), std::move(control_rx))});
  std::vector<ProfileDecoder> decoders;
  decoders.push_back(std::move(decoder));

  auto [commands_tx, commands_rx] = unbounded_channel<Command>();
  auto impl = std::make_unique<Impl>();
  impl->commands = std::move(commands_tx);
  auto loop = std::make_unique<DecoderLoop>(std::move(commands_rx), settings.poll_interval, std::move(readers),
                                            std::move(decoders));
  // The spans go to the subscriber of the device's opener, whichever thread
  // decodes them.
  std::shared_ptr<tracing::Subscriber> subscriber = tracing::current_shared();
  // The thread holds a bare pointer to Impl. It stays valid because `~DeviceProfiler` goes through
  // `deactivate`, which joins the thread before `impl_` is freed.
  impl->decoder =
      std::thread([loop = std::move(loop), subscriber = std::move(subscriber), impl = impl.get()]() mutable {
        std::optional<ProfilerError> outcome;
        {
          const tracing::ScopedDefault scope(subscriber);
          outcome = loop->run();
          // Destroying the loop here stops and joins the reader before this thread reports its
          // outcome, and does so while the activating subscriber is still current.
          loop.reset();
        }
        if (outcome)
          HALCYTE_ERROR(PROFILER_OWNER, "profiler thread should be terminated successfully: {}", outcome->message());
        impl->outcome = std::move(outcome);
      });
  return std::shared_ptr<DeviceProfiler>(new DeviceProfiler(device, std::move(impl)));
}

DeviceProfiler::DeviceProfiler(DeviceId device, std::unique_ptr<Impl> impl)
    : device_id_(device), impl_(std::move(impl)) {}

DeviceProfiler::~DeviceProfiler() { deactivate(); }

void DeviceProfiler::set_program(ProfileProgram program) {
  // Two cases end in the same error: after `deactivate` the thread is no longer joinable, while a
  // decoder that ended by itself still is, and there the failed send tells.
  if (!impl_->decoder.joinable() ||
      impl_->commands.try_send(Command(SetProgram{std::move(program)})) != SendStatus::Sent)
    throw ProfilerError(ProfilerError::Kind::ProfilerChannelSendError);
}

void DeviceProfiler::task_submitted(std::uint64_t dram_base, WallTime submitted_at) {
  if (!impl_->decoder.joinable() ||
      impl_->commands.try_send(Command(TaskSubmitted{dram_base, submitted_at})) != SendStatus::Sent)
    throw ProfilerError(ProfilerError::Kind::ProfilerChannelSendError);
}

std::optional<ProfilerError> DeviceProfiler::deactivate() {
  if (!impl_->decoder.joinable()) return std::nullopt;
  HALCYTE_INFO(PROFILER_OWNER, "Deactivate profiler for [{}]", device_id_.text());
  // The send fails when the decoder has already ended, in which case the join returns at once. The
  // error the decoder left behind takes precedence; the send error is returned only when there is
  // none.
  const bool sent = impl_->commands.try_send(Command(StopCommand{})) == SendStatus::Sent;
  impl_->decoder.join();
  impl_->commands = Sender<Command>();
  std::optional<ProfilerError> outcome = std::exchange(impl_->outcome, std::nullopt);
  if (!outcome && !sent) outcome = ProfilerError(ProfilerError::Kind::ProfilerChannelSendError);
  return outcome;
}

}  // namespace halcyte
