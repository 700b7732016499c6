// Bounded, seeded mutations of configuration texts: the reader must end every
// one with a record or a ConfigError. A watchdog thread guards each case: a
// reader that runs past its time or grows the process past its memory bound
// stops the test program with the input that did it, instead of taking the
// machine (a YAML library that loops allocating would).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.hpp"
#include "npu_config/builtin.hpp"
#include "npu_config/config.hpp"

namespace halcyte {
namespace {

constexpr auto CASE_TIME = std::chrono::seconds(5);
constexpr std::uint64_t CASE_MEMORY = std::uint64_t{512} << 20;  // above the resident size at the start
constexpr int CASES_PER_TEXT = 300;

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Watches one case at a time; ends the process when a case breaks a bound.
class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void arm(const std::string& input) {
    const std::lock_guard lock(mutex_);
    input_ = input;
    memory_limit_ = resident_bytes() + CASE_MEMORY;
    deadline_ = std::chrono::steady_clock::now() + CASE_TIME;
    armed_ = true;
  }
  void disarm() {
    const std::lock_guard lock(mutex_);
    armed_ = false;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(5));
      if (!armed_) continue;
      const bool late = std::chrono::steady_clock::now() > deadline_;
      const bool large = resident_bytes() > memory_limit_;
      if (late || large) {
        std::fprintf(stderr, "configuration reader %s on this input:\n%s\n",
                     late ? "ran past its time" : "grew past its memory bound", input_.c_str());
        std::fflush(stderr);
        std::_Exit(3);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool armed_ = false;
  std::string input_;
  std::uint64_t memory_limit_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

// YAML's punctuation weighs heavily among inserted characters: faults of a
// YAML parser hide in its structure, not in the letters of a key.
std::string mutate(std::string text, std::mt19937_64& rng) {
  static constexpr std::string_view STRUCTURE = ",:-?[]{}&*!|>'\"%@`#~ \t\n";
  const auto pick = [&rng](std::size_t n) {
    return n == 0 ? std::size_t{0} : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const int steps = 1 + static_cast<int>(pick(4));
  for (int s = 0; s < steps; ++s) {
    const std::size_t at = pick(text.size() + 1);
    switch (pick(5)) {
      case 0:
        text.insert(at, 1, STRUCTURE[pick(STRUCTURE.size())]);
        break;
      case 1:
        if (at < text.size()) text[at] = STRUCTURE[pick(STRUCTURE.size())];
        break;
      case 2:
        if (at < text.size()) text.erase(at, 1 + pick(8));
        break;
      case 3:
        if (at < text.size()) text[at] = static_cast<char>(pick(256));
        break;
      default: {
        const std::size_t from = pick(text.size() + 1);
        text.insert(at, text.substr(from, 1 + pick(32)));
      }
    }
  }
  return text;
}

std::vector<std::string> seed_texts() {
  std::vector<std::string> texts;
  for (const BuiltinConfigText& builtin : builtin_config_texts()) texts.emplace_back(builtin.text);
  for (const auto& entry : std::filesystem::directory_iterator(std::string(HALCYTE_TEST_DATA_DIR) + "/configs")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    texts.push_back(bytes.str());
  }
  return texts;
}

TEST(ConfigYamlMutation, EveryMutatedTextGivesARecordOrAConfigError) {
  const std::vector<std::string> texts = seed_texts();
  ASSERT_GE(texts.size(), 12u);
  Watchdog watchdog;
  std::mt19937_64 rng(20261217);
  int read = 0;
  int refused = 0;
  for (const std::string& original : texts) {
    for (int c = 0; c < CASES_PER_TEXT; ++c) {
      const std::string input = mutate(original, rng);
      watchdog.arm(input);
      try {
        (void)config_from_yaml_text(input);
        ++read;
      } catch (const ConfigError&) {
        ++refused;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not a ConfigError: " << e.what() << "\non this input:\n" << input;
      } catch (const Panic& p) {
        ADD_FAILURE() << "panicked: " << p.message() << "\non this input:\n" << input;
      }
      watchdog.disarm();
    }
  }
  // Both outcomes occur, or the mutations would not reach the reader's paths.
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace halcyte
