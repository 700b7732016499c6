// Raw device operations against the stand-in HAL, every injected fault
// included.

#include "device_api/raw_npu.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "device_api/tests/log_lines.hpp"
#include "device_api/tests_hal/sim_env.hpp"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using sim::Step;
using sim::Task;

// Device 0 with the fused cores 0 to 1, which the messages below print as "npu:0:0-1".
const DeviceFile FILE = DeviceFile::from_path("/dev/npu0pe0-1");
// Without a third value the submission goes out as single scalar operands; with one it becomes a
// single triple, as a later test shows.
constexpr DeviceTaskBody COPY_TASK{0, 1, std::nullopt};

// Opens the device with the stand-in HAL's settings.
std::shared_ptr<RawNpu> open_with(const char* settings) {
  // The settings are in force while the device opens and end with this function. The tests rely on
  // the opened device keeping them, since most injected faults strike in later calls.
  testing::SimSettings scope(settings);
  return RawNpu::open(FILE);
}

// The status of a HalError::Hal thrown by `action`, or -1 when it threw none.
template <typename F>
std::int32_t hal_status(F&& action) {
  try {
    action();
  } catch (const HalError& error) {
    // A wrong kind is recorded without ending the function, so the caller still gets the code to
    // compare.
    EXPECT_EQ(error.kind(), HalError::Kind::Hal);
    return error.code();
  }
  // As -1 means that nothing was thrown, no case may expect -1 as an injected status. Other
  // negative codes work, such as the -4 of the queue base case.
  return -1;
}

// Byte i is i * 31 + seed modulo 256, so seed 1 gives 1, 32, 63 and so on. Neighbouring bytes
// differ, which exposes shifted data; the sequence repeats after 256 bytes, and seeds that are
// equal modulo 256 give the same bytes.
std::vector<std::byte> pattern(std::size_t size, unsigned seed) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>((i * 31 + seed) & 0xFF);
  return bytes;
}

// The operands the device operations sent, "(pe, task slot, index)" each,
// from their trace lines.
std::vector<std::string> sent_operands(testing::LogLines& log) {
  std::vector<std::string> sent;
  // Keeps the text from the first parenthesis on. A matching line without one would make substr
  // throw, since find then returns npos.
  for (const auto& line : log.containing("RawNpu::send_operand")) sent.push_back(line.substr(line.find('(')));
  return sent;
}

// One slot: input at 0, output at 4096; the task copies the input, fills 16
// bytes after the output and commits both.
struct Slot {
  static constexpr std::uint64_t SIZE = 8192;
  static constexpr std::uint64_t OUTPUT = 4096;
  // Directly behind the output: 4096 + 1024 = 5120. The 16 filled bytes end at 5136, well inside
  // the slot of 8192.
  static constexpr std::uint64_t FILLED = 5120;
  static constexpr std::uint64_t LENGTH = 1024;

  static std::vector<std::uint8_t> program() {
    // The commits come last so that they announce finished data, and the output is committed
    // before the filled bytes. Tests that look at commits by position depend on that order, and
    // those that count expect two commits per run.
    return testing::program_of({Task{0,
                                     1,
                                     std::nullopt,
                                     {Step::copy(0, OUTPUT, LENGTH), Step::fill(FILLED, 16, 0xAB),
                                      Step::commit(OUTPUT, LENGTH), Step::commit(FILLED, 16)}}});
  }
};

TEST(RawNpu, OpenReadsTheDevicesConfiguration) {
  const struct {
    const char* settings;
    const char* config;
    DeviceKind kind;
    // With the default type the text starts with "sim" whatever the configuration; with
    // type=tavrin it starts with the configuration's name. The number of dpes follows the
    // configuration in both cases.
    const char* description;
  } cases[] = {
      {"", "tavrin", DeviceKind::TAVRIN, "sim, 64dpes"},
      {"config=ostraval-4pe", "ostraval-4pe", DeviceKind::OSTRAVAL_4PE, "sim, 256dpes"},
      {"config=tavrin-2pe,type=tavrin", "tavrin-2pe", DeviceKind::TAVRIN_2PE, "tavrin-2pe, 128dpes"},
      {"config=16dpes,type=tavrin", "16dpes", DeviceKind::DPES_16, "16dpes, 16dpes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    testing::SimSettings scope(c.settings);
    const auto npu = RawNpu::open(FILE);
    EXPECT_EQ(npu->config(), *config_by_name(c.config));
    EXPECT_EQ(device_kind_of(*npu), c.kind);
    EXPECT_EQ(npu->description(), c.description);
    EXPECT_EQ(npu->device_id().text(), "npu:0:0-1");
    EXPECT_EQ(npu->npu_index(), 0);
    EXPECT_EQ(npu->device_file(), FILE);
  }
}

TEST(RawNpu, OpenFailures) {
  // A setting of the form fail=function:status makes that HAL function return the status. The last
  // two cases inject nothing: an unknown configuration and a delay that is not a number are
  // refused when the device is created.
  const struct {
    const char* settings;
    std::int32_t status;
  } cases[] = {
      {"fail=create_npu:5", 5},
      // The handle whose configuration cannot be read is destroyed again; the
      // leak checker at exit would report it otherwise.
      {"fail=npu_get_config:6", 6},
      {"config=nonesuch", HALCYTE_SIM_BAD_SETTINGS},
      {"delay_us=soon", HALCYTE_SIM_BAD_SETTINGS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(hal_status([&] { open_with(c.settings); }), c.status);
  }
  // The first case above has already shown that this setting throws, so what counts here is the
  // text. Unlike a failed library load, a HAL status keeps the kind passed in and appears as the
  // code.
  try {
    open_with("fail=create_npu:5");
  } catch (const HalError& error) {
    EXPECT_EQ(to_npu_api_error(error, DeviceId::from_device(FILE),
                               NpuApiErrorKind::of(NpuApiErrorKind::Tag::DeviceOpenFailed))
                  .message(),
              "fail to initialize the device (device: npu:0:0-1, code: 5)");
  }
}

TEST(RawNpu, ClosingTheLastHolderDestroysTheDevice) {
  testing::LogLines log;
  auto npu = open_with("");
  // The second holder keeps the device open past the first reset, so the line about closing may
  // appear after the second reset and must appear once.
  auto other = npu;
  npu.reset();
  EXPECT_TRUE(log.containing("has been closed").empty());
  other.reset();
  EXPECT_EQ(log.containing("has been closed"),
            std::vector<std::string>{" INFO [raw_npu] NPU (npu:0:0-1) has been closed"});
}

TEST(RawNpu, RoundTripThroughATask) {
  const auto npu = open_with("");
  const std::uint64_t base = npu->allocate_dram(Slot::SIZE);
  // Allocations start on a 4096-byte boundary.
  EXPECT_EQ(base % 4096, 0u);
  // The program has to be loaded before the submission; a task submitted without one is refused
  // with HALCYTE_SIM_NO_PROGRAM.
  npu->program_binary(Slot::program());
  const auto input = pattern(Slot::LENGTH, 1);
  npu->write_to_dram(input, base);
  npu->submit_task(base, COPY_TASK);

  // Room for 24 commits is more than the task makes, so a single wait can return both. Without a
  // limit it blocks until there is something to return.
  CommitBuffer commits(24);
  EXPECT_EQ(npu->wait_for_commit_all(std::nullopt, commits), 2u);
  ASSERT_EQ(commits.commits().size(), 2u);
  EXPECT_EQ(commits.commits()[0].addr, base + Slot::OUTPUT);
  EXPECT_EQ(commits.commits()[0].size, Slot::LENGTH);
  EXPECT_EQ(commits.commits()[1].addr, base + Slot::FILLED);
  EXPECT_EQ(commits.commits()[1].size, 16u);

  // The two ranges are read one after the other into a single buffer: the copy fills the first
  // 1024 bytes, the filled bytes take the last 16.
  std::vector<std::byte> output(Slot::LENGTH + 16);
  npu->read_from_dram(base + Slot::OUTPUT, output.data(), Slot::LENGTH);
  npu->read_from_dram(base + Slot::FILLED, output.data() + Slot::LENGTH, 16);
  EXPECT_TRUE(std::equal(input.begin(), input.end(), output.begin()));
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(output[Slot::LENGTH + i], std::byte{0xAB});

  // Nothing more to wait for.
  EXPECT_EQ(hal_status([&] { npu->wait_for_commit_all(0, commits); }), HALCYTE_HAL_STATUS_RETRY);
}

TEST(RawNpu, VectoredTransfersMoveEveryChunkInOrder) {
  const auto npu = open_with("");
  const std::uint64_t base = npu->allocate_dram(4096);
  auto first = pattern(100, 3);
  auto second = pattern(28, 9);
  // The write is split 100 + 28 and the later read 28 + 100. The differing cuts show that chunk
  // borders leave no trace on the device; the 128 bytes lie there without a gap.
  const std::array chunks{host_chunk(first.data(), 100), host_chunk(second.data(), 28)};
  // Starting 4 bytes into the region shows that a transfer need not begin on the allocation's
  // boundary.
  npu->write_to_dram_vector(chunks, base + 4);

  std::vector<std::byte> whole(128);
  npu->read_from_dram(base + 4, whole.data(), whole.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), whole.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), whole.begin() + 100));

  std::vector<std::byte> a(28);
  std::vector<std::byte> b(100);
  const std::array back{host_chunk(a.data(), 28), host_chunk(b.data(), 100)};
  npu->read_from_dram_vector(base + 4, back);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), whole.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), whole.begin() + 28));
}

TEST(RawNpu, SubmissionSendsTheOperandsOfTheArchitecture) {
  const struct {
    const char* settings;
    std::vector<std::string> operands;
    // How often the submission asks for the base of the profile queue. One lookup serves both
    // extra operands, indices 2 and 3, on ostraval; the other two configurations send the slot
    // base alone and need none.
    std::size_t queue_lookups;
  } cases[] = {
      {"config=tavrin", {"(0, 1, 0)", "(0, 1, 1)"}, 0},
      {"config=tavrin-b0", {"(0, 1, 0)", "(0, 1, 1)"}, 0},
      {"config=ostraval", {"(0, 1, 0)", "(0, 1, 1)", "(0, 1, 2)", "(0, 1, 3)"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const auto npu = open_with(c.settings);
    const std::uint64_t base = npu->allocate_dram(Slot::SIZE);
    npu->program_binary(Slot::program());
    // Captured from here on, so that the lines counted below come from the submission and not from
    // opening the device or loading the program.
    testing::LogLines log(tracing::Level::Trace);
    // The stand-in starts the task only when the operands are complete and,
    // on the second generation, name the base of profile queue 0.
    npu->submit_task(base, COPY_TASK);
    EXPECT_EQ(sent_operands(log), c.operands);
    EXPECT_EQ(log.containing("RawNpu::get_profile_queue_base(0, 0)").size(), c.queue_lookups);
    CommitBuffer commits(4);
    EXPECT_EQ(npu->wait_for_commit_all(std::nullopt, commits), 2u);
  }
}

TEST(RawNpu, TaskWithAnEntryIsOneTriple) {
  testing::LogLines log(tracing::Level::Trace);
  const auto npu = open_with("config=ostraval");
  // The one step is a commit, which moves no data. That lets the task run at a base that was not
  // obtained from allocate_dram.
  npu->program_binary(testing::program_of({Task{2, 3, 7, {Step::commit(0, 8)}}}));
  // Base: upper 32 bits 1, lower 32 bits 16.
  const std::uint64_t base = (std::uint64_t{1} << 32) | 16;
  npu->submit_task(base, DeviceTaskBody{2, 3, 7});
  CommitBuffer commits(24);
  ASSERT_EQ(npu->wait_for_commit_all(std::nullopt, commits), 1u);
  // The commit's offset is 0, so the address equals the base and proves that both halves arrived
  // in their places. Swapped halves would give 16 in the upper 32 bits and 1 in the lower.
  EXPECT_EQ(commits.commits()[0].addr, base);
  // Even on ostraval, where a task without an entry needs four scalars and a queue lookup, the
  // triple replaces them all.
  EXPECT_TRUE(sent_operands(log).empty());
  EXPECT_TRUE(log.containing("get_profile_queue_base").empty());
}

TEST(RawNpu, CommitsBecomeVisibleAfterTheDelay) {
  const auto npu = open_with("delay_us=1000000");
  const std::uint64_t base = npu->allocate_dram(Slot::SIZE);
  npu->program_binary(Slot::program());
  npu->submit_task(base, COPY_TASK);
  CommitBuffer commits(1);
  // The commits are due one second after the start, so a wait with a limit of 0 finds nothing yet.
  // The failed wait must also leave the buffer empty.
  EXPECT_EQ(hal_status([&] { npu->wait_for_commit_all(0, commits); }), HALCYTE_HAL_STATUS_RETRY);
  EXPECT_TRUE(commits.commits().empty());
  // A buffer of one takes the commits one wait at a time.
  EXPECT_EQ(npu->wait_for_commit_all(std::nullopt, commits), 1u);
  EXPECT_EQ(commits.commits()[0].addr, base + Slot::OUTPUT);
  EXPECT_EQ(npu->wait_for_commit_all(std::nullopt, commits), 1u);
  // The buffer was not cleared between the two waits. Finding the second commit at position 0
  // shows that a wait replaces what the buffer held.
  EXPECT_EQ(commits.commits()[0].addr, base + Slot::FILLED);
}

// The stand-in's poller sleeps towards a commit's time and spins the last
// stretch, and a task started meanwhile ends that spin to look again: still
// every commit shows no earlier than its time, whether the delay is shorter
// than the stretch, about as long or much longer.
TEST(RawNpu, ADelayedCommitShowsNoEarlierThanItsTime) {
  using Clock = std::chrono::steady_clock;
  const struct {
    const char* settings;
    std::chrono::microseconds delay;
  } cases[] = {{"delay_us=10", 10us}, {"delay_us=60", 60us}, {"delay_us=300", 300us}, {"delay_us=3000", 3000us}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const auto npu = open_with(c.settings);
    const std::uint64_t first = npu->allocate_dram(Slot::SIZE);
    const std::uint64_t second = npu->allocate_dram(Slot::SIZE);
    npu->program_binary(Slot::program());
    // Read before the submission, so the measured span is at least as long as the task's own. A
    // commit that shows on time therefore cannot fail the check, however slow the submission was.
    const Clock::time_point started = Clock::now();
    npu->submit_task(first, COPY_TASK);
    Clock::time_point second_started;
    std::thread starter([&] {
      // Half the delay puts the second start in the middle of the wait for the first task's
      // commits, for example about 1500 us into the 3000 us case.
      std::this_thread::sleep_for(c.delay / 2);
      second_started = Clock::now();
      npu->submit_task(second, COPY_TASK);
    });
    CommitBuffer commits(24);
    // Each task commits two addresses and the slots do not overlap, so four entries mean that
    // every commit of both tasks has been seen.
    std::map<std::uint64_t, Clock::duration> shown;  // by address, since its task started
    while (shown.size() < 4) {
      npu->wait_for_commit_all(std::nullopt, commits);
      // Read before the join below, so that waiting for the starter thread does not lengthen the
      // span and hide an early commit.
      const Clock::time_point now = Clock::now();
      for (const CommitInfo& commit : commits.commits()) {
        // The second region lies above the first, and the first task commits inside its own slot,
        // so comparing with the second base tells the tasks apart.
        const bool of_first = commit.addr < second;
        // The join orders the other thread's write of second_started before the read below;
        // without it the two would race. A second join would throw, hence the joinable check, as
        // the second task's two commits may come in separate waits.
        if (!of_first && starter.joinable()) starter.join();  // its start time is written
        shown[commit.addr] = now - (of_first ? started : second_started);
      }
      commits.clear();
    }
    if (starter.joinable()) starter.join();
    for (const auto& [addr, after] : shown) EXPECT_GE(after, c.delay) << "the commit at " << addr;
  }
}

TEST(RawNpu, LimitedWaitAnswersRetryBeforeALateCommit) {
  // In sliced mode the commit poller gets back to its wait requests long
  // before a slow task commits, however long its own limit.
  const auto npu = open_with("delay_us=60000000,full_waits=0");
  const std::uint64_t base = npu->allocate_dram(Slot::SIZE);
  npu->program_binary(Slot::program());
  npu->submit_task(base, COPY_TASK);
  CommitBuffer commits(24);
  EXPECT_EQ(hal_status([&] { npu->wait_for_commit_all(120000, commits); }), HALCYTE_HAL_STATUS_RETRY);
  EXPECT_TRUE(commits.commits().empty());
}

TEST(RawNpu, RetryStatusesThenTheCommit) {
  // The numbers after the function are the status, the first call to fail and how many calls fail:
  // calls 1 to 3 return 13.
  const auto npu = open_with("fail=npu_wait_for_commit_all:13:1:3");
  const std::uint64_t base = npu->allocate_dram(Slot::SIZE);
  npu->program_binary(Slot::program());
  npu->submit_task(base, COPY_TASK);
  CommitBuffer commits(24);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hal_status([&] { npu->wait_for_commit_all(100, commits); }), 13);
  // The fourth call gets both commits, so the failed waits took none of them away.
  EXPECT_EQ(npu->wait_for_commit_all(100, commits), 2u);
}

TEST(RawNpu, InjectedFaults) {
  using Npu = const RawNpu&;
  std::vector<std::byte> bytes(64);
  const struct {
    const char* label;
    const char* settings;
    // The action receives an open device and the base of an allocated slot, but no program is
    // loaded for it.
    std::function<void(Npu, std::uint64_t base)> action;
    std::int32_t status;
  } cases[] = {
      {"commit error", "fail=npu_wait_for_commit_all:7",
       [](Npu npu, std::uint64_t) {
         CommitBuffer commits(24);
         // No task was submitted, so this wait without a limit has nothing to return but the
         // injected status.
         npu.wait_for_commit_all(std::nullopt, commits);
       },
       7},
      {"interrupted", "fail=npu_wait_for_commit_all:10",
       [](Npu npu, std::uint64_t) {
         CommitBuffer commits(24);
         npu.wait_for_commit_all(10, commits);
       },
       HALCYTE_HAL_STATUS_INTERRUPTED},
      {"program", "fail=npu_program_binary:4", [](Npu npu, std::uint64_t) { npu.program_binary(Slot::program()); }, 4},
      {"second write", "fail=npu_write_to_dram:3:2",
       [&](Npu npu, std::uint64_t base) {
         // The trailing 2 in the setting makes the second call fail, so this first write has to go
         // through.
         npu.write_to_dram(bytes, base);
         npu.write_to_dram(bytes, base);
       },
       3},
      {"read", "fail=npu_read_from_dram:9",
       [&](Npu npu, std::uint64_t base) { npu.read_from_dram(base, bytes.data(), 64); }, 9},
      {"vector write", "fail=npu_write_to_dram_vector:21",
       [&](Npu npu, std::uint64_t base) { npu.write_to_dram_vector({}, base); }, 21},
      {"vector read", "fail=npu_read_from_dram_vector:22",
       [&](Npu npu, std::uint64_t base) { npu.read_from_dram_vector(base, {}); }, 22},
      {"allocation", "fail=npu_dram_alloc:3:2", [](Npu npu, std::uint64_t) { npu.allocate_dram(64); }, 3},
      {"triple", "fail=npu_send_operand_triple:12",
       [](Npu npu, std::uint64_t base) {
         // The third value, 5, selects the triple, which is the function set to fail. The fault
         // comes first, so the lack of a program does not matter.
         npu.submit_task(base, DeviceTaskBody{0, 1, 5});
       },
       12},
      {"queue base", "fail=npu_get_profile_queue_base:-4",
       [](Npu npu, std::uint64_t) { npu.get_profile_queue_base(0, 0); }, -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto npu = open_with(c.settings);
    // This is the first npu_dram_alloc call of each case, which is why the allocation case sets
    // its fault on the second. A fault on the first would throw here, outside hal_status.
    const std::uint64_t base = npu->allocate_dram(Slot::SIZE);
    EXPECT_EQ(hal_status([&] { c.action(*npu, base); }), c.status);
  }

  // Kept out of the table because the very first allocation has to fail. The message must carry
  // the size asked for and the HAL's status.
  const auto npu = open_with("fail=npu_dram_alloc:3");
  try {
    npu->allocate_dram(4096);
    ADD_FAILURE() << "expected a HalError";
  } catch (const HalError& error) {
    EXPECT_EQ(to_npu_api_error(error, npu->device_id(), NpuApiErrorKind::memory_alloc_failed(4096)).message(),
              "fail to allocate DRAM memory (required: 4096B, device: npu:0:0-1, code: 3)");
  }
}

TEST(RawNpu, FailingSubmissionStepSkipsTheLaterOnes) {
  const struct {
    const char* settings;
    std::int32_t status;
    // The operand whose call fails is still listed, because its trace line is written all the
    // same. In the first case scalar 2 fails, leaving two entries; in the second both base
    // operands go out and the lookup fails; in the third (0, 1, 2) fails and (0, 1, 3) is not
    // sent.
    std::vector<std::string> operands;
  } cases[] = {
      {"config=ostraval,fail=npu_send_operand_scalar:7:2", 7, {"(0, 1, 0)", "(0, 1, 1)"}},
      {"config=ostraval,fail=npu_get_profile_queue_base:11", 11, {"(0, 1, 0)", "(0, 1, 1)"}},
      {"config=ostraval,fail=npu_send_operand_scalar:8:3", 8, {"(0, 1, 0)", "(0, 1, 1)", "(0, 1, 2)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const auto npu = open_with(c.settings);
    testing::LogLines log(tracing::Level::Trace);
    // Neither memory nor a program is needed: each fault strikes before the fourth operand, and
    // the device starts the task once all four are there.
    EXPECT_EQ(hal_status([&] { npu->submit_task(HALCYTE_SIM_DRAM_FIRST_ADDRESS, COPY_TASK); }), c.status);
    EXPECT_EQ(sent_operands(log), c.operands);
  }
}

TEST(RawNpu, DeviceChecksBoundsProgramsAndOperands) {
  const auto npu = open_with("");
  const std::uint64_t first = npu->allocate_dram(100);
  const std::uint64_t second = npu->allocate_dram(4096);
  // A region of 100 bytes takes up 4096 in the address space, yet bounds follow the size asked
  // for: writing 101 bytes to it fails in the first case below.
  EXPECT_EQ(second, first + 4096);
  std::vector<std::byte> bytes(200);
  const struct {
    const char* label;
    std::function<void()> action;
    std::int32_t status;
  } cases[] = {
      {"write past a region",
       [&] {
         npu->write_to_dram({bytes.data(), 101}, first);
       },
       HALCYTE_SIM_OUT_OF_BOUNDS},
      {"read across two regions", [&] { npu->read_from_dram(second - 4, bytes.data(), 8); }, HALCYTE_SIM_OUT_OF_BOUNDS},
      {"below the first region",
       [&] {
         npu->write_to_dram({bytes.data(), 1}, 0);
       },
       HALCYTE_SIM_OUT_OF_BOUNDS},
      {"more than the device holds", [&] { npu->allocate_dram(std::uint64_t{1} << 31); }, HALCYTE_SIM_OUT_OF_MEMORY},
      {"nothing", [&] { npu->allocate_dram(0); }, HALCYTE_SIM_INVALID_ARGUMENT},
      {"task before any program", [&] { npu->submit_task(second, COPY_TASK); }, HALCYTE_SIM_NO_PROGRAM},
      {"not a program",
       [&] {
         npu->program_binary(std::vector<std::uint8_t>{1, 2, 3});
       },
       HALCYTE_SIM_BAD_PROGRAM},
      {"operand out of order", [&] { npu->send_operand(0, 1, 1, 0); }, HALCYTE_SIM_BAD_OPERAND},
  };
  // The cases share one device and run in order. The submission without a program depends on no
  // earlier case having loaded one, so a case that loads a valid program must not be placed before
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(hal_status(c.action), c.status);
  }

  // A task that leaves its slot runs none of its steps.
  npu->program_binary(testing::program_of(
      {Task{0, 1, std::nullopt, {Step::fill(0, 16, 0xEE), Step::copy(0, 4090, 16), Step::commit(0, 16)}}}));
  // The copy would end at 4090 + 16 = 4106, which is 10 bytes past the region of 4096.
  EXPECT_EQ(hal_status([&] { npu->submit_task(second, COPY_TASK); }), HALCYTE_SIM_OUT_OF_BOUNDS);
  EXPECT_EQ(hal_status([&] {
              npu->submit_task(second, DeviceTaskBody{0, 2, std::nullopt});
            }),
            HALCYTE_SIM_UNKNOWN_TASK);
  // The fill comes before the faulty copy, so a device that ran step by step would have left 0xEE
  // here. Zeros show that the whole task is checked before its first step, and the empty wait
  // below shows that its commit was dropped too.
  npu->read_from_dram(second, bytes.data(), 16);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], std::byte{0});
  CommitBuffer commits(24);
  EXPECT_EQ(hal_status([&] { npu->wait_for_commit_all(0, commits); }), HALCYTE_HAL_STATUS_RETRY);
}

TEST(RawNpu, TransfersOfFourGibibytesCannotBeExpressed) {
  const auto npu = open_with("");
  // One byte is enough as the target because the size is refused before anything is copied.
  std::byte one{};
  // One more than the largest 32-bit count, 4294967295; cut down to 32 bits it would become 0.
  const std::uint64_t size = std::uint64_t{1} << 32;
  EXPECT_PANIC(npu->read_from_dram(HALCYTE_SIM_DRAM_FIRST_ADDRESS, &one, size),
               "a transfer of 4294967296 bytes does not fit the HAL's 32-bit byte count");
}

TEST(RawNpu, ProfileQueueCallsAreAnswered) {
  // The profiler calls these through the table, not through RawNpu.
  testing::SimSettings scope("config=ostraval");
  const HalFunctionTable& hal = hal_function_table();
  halcyte_hal_npu* handle = nullptr;
  ASSERT_EQ(hal.create_npu()("npu0pe0-1", &handle), 0);
  std::uint64_t base = 0;
  // The queue's base can be asked for before the queue is allocated, whereas a pop at that point
  // is refused.
  EXPECT_EQ(hal.npu_get_profile_queue_base()(handle, 0, 0, &base), 0);
  EXPECT_GE(base, HALCYTE_SIM_DRAM_FIRST_ADDRESS);
  std::array<std::uint64_t, 4> records{};
  // The count works in both directions: it passes in the room for records, here 4, and returns how
  // many were taken, 0 for an empty queue.
  std::uint32_t count = static_cast<std::uint32_t>(records.size());
  EXPECT_EQ(hal.npu_profile_queue_pop()(handle, 0, 0, records.data(), &count), HALCYTE_SIM_INVALID_ARGUMENT);
  EXPECT_EQ(hal.npu_profile_queue_alloc()(handle, 0, 0, 4096), 0);
  EXPECT_EQ(hal.npu_profile_queue_pop()(handle, 0, 0, records.data(), &count), 0);
  EXPECT_EQ(count, 0u);
  // A queue can be allocated once until it is released, and released once; a repeat of either is
  // an invalid argument.
  EXPECT_EQ(hal.npu_profile_queue_alloc()(handle, 0, 0, 4096), HALCYTE_SIM_INVALID_ARGUMENT);
  EXPECT_EQ(hal.npu_profile_queue_dealloc()(handle, 0, 0), 0);
  EXPECT_EQ(hal.npu_profile_queue_dealloc()(handle, 0, 0), HALCYTE_SIM_INVALID_ARGUMENT);
  // This handle came straight from the table, so no RawNpu destroys it. The checks after its
  // creation do not end the test when they fail, so this call is still reached.
  hal.destroy_npu()(handle);
}

TEST(RawNpu, ConcurrentCallersLoseNoCommit) {
  const auto npu = open_with("config=ostraval");
  npu->program_binary(Slot::program());
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 50;
  std::vector<std::uint64_t> bases;
  // Each submitter has its own slot, which lets the commits be counted per thread by their
  // address.
  for (int t = 0; t < THREADS; ++t) bases.push_back(npu->allocate_dram(Slot::SIZE));

  std::map<std::uint64_t, int> committed;
  std::thread waiter([&] {
    CommitBuffer commits(24);
    // 4 threads with 50 rounds and two commits each make 400. A lost commit would leave the waiter
    // blocked rather than produce a wrong count.
    for (int seen = 0; seen < THREADS * ROUNDS * 2;) {
      seen += static_cast<int>(npu->wait_for_commit_all(std::nullopt, commits));
      // Counting the whole buffer after each wait is right because a wait replaces the earlier
      // contents. Until the join this thread alone touches the map.
      for (const CommitInfo& commit : commits.commits()) ++committed[commit.addr];
    }
  });
  std::vector<std::thread> submitters;
  for (int t = 0; t < THREADS; ++t) {
    submitters.emplace_back([&, t] {
      for (int round = 0; round < ROUNDS; ++round) {
        const auto input = pattern(Slot::LENGTH, static_cast<unsigned>(t * 1000 + round));
        npu->write_to_dram(input, bases[t]);
        // The threads address the same task slot, and on ostraval a submission is four operands.
        // They must not mix with another thread's, since the device refuses operands that are out
        // of order.
        npu->submit_task(bases[t], COPY_TASK);
      }
    });
  }
  for (auto& thread : submitters) thread.join();
  waiter.join();
  for (std::uint64_t base : bases) {
    EXPECT_EQ(committed[base + Slot::OUTPUT], ROUNDS);
    EXPECT_EQ(committed[base + Slot::FILLED], ROUNDS);
  }
}

// The stand-in's poller looks for a commit a while before it sleeps: tasks
// that land at once, while it looks, just after and long after must all
// reach it (a lost wake-up hangs the waiter).
TEST(RawNpu, CommitsLandingWhileThePollerLooksOrSleepsAreAllSeen) {
  const auto npu = open_with("config=ostraval");
  npu->program_binary(Slot::program());
  // The rounds share one slot and their commits repeat the same two addresses, so the test counts
  // commits instead of telling them apart.
  const std::uint64_t base = npu->allocate_dram(Slot::SIZE);
  // The look lasts 200 us: gaps well inside it, around its end and far past it.
  constexpr std::chrono::microseconds GAPS[] = {std::chrono::microseconds(0), std::chrono::microseconds(20),
                                                std::chrono::microseconds(190), std::chrono::microseconds(215),
                                                std::chrono::microseconds(800)};
  constexpr int ROUNDS = 100;
  std::thread submitter([&] {
    for (int round = 0; round < ROUNDS; ++round) {
      // The loop spins instead of sleeping because a sleep can overshoot by more than the
      // differences between these gaps. 100 rounds over five gaps try each one 20 times.
      const auto until = std::chrono::steady_clock::now() + GAPS[round % std::size(GAPS)];
      while (std::chrono::steady_clock::now() < until) {
      }
      npu->submit_task(base, COPY_TASK);
    }
  });
  CommitBuffer commits(24);
  // A wait may return one commit or several, so the sum counts, not the number of waits. The loop
  // stops at 200 or above, and the exact check at the end catches a commit reported twice.
  int seen = 0;
  while (seen < ROUNDS * 2) seen += static_cast<int>(npu->wait_for_commit_all(std::nullopt, commits));
  submitter.join();
  EXPECT_EQ(seen, ROUNDS * 2);
}

}  // namespace
}  // namespace halcyte
